// The update check before a logon in a process of its own, for the test that runs it as a member
// of the client's group: checks https://localhost:<port> for a client of version <version> whose
// program folder is <programDir>, answers the first question with "no", then checks again and
// answers "yes" where no administrator can approve it (no pkexec to be found), then checks a third
// time. Says on standard error what it was asked and shown. Exit code: 1 asked whether to update
// (237) twice, told once that the update was not approved (245), the version not offered again and
// every logon let go on; 2 an update program was taken as running, 10 and up for anything else.
// With a fifth argument "required" the list requires the update: "yes" twice where no administrator
// can approve it is told each time and lets no logon go on (exit code 1 when so). With a fifth
// argument "pkexec=<folder>" the administrator prompt is <folder>/pkexec: "yes" is answered, and a
// prompt that ends by a signal is told as not approved (245), after the check's text went, and
// the logon goes on (exit code 1 when so).
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "glimrow/client_update_check.h"

namespace {

class Answering : public ClientUpdateUi {
public:
    void ShowCheckText(int stringId) override { text = stringId; }
    void ClearCheckText() override { text = 0; }
    int text = 0;       // the check's text shown now, 0 none
    int textTold = -1;  // ... when 245 was told
    bool AskYesNo(int stringId) override {
        asked.push_back(stringId);
        return yes;
    }
    bool yes = false;
    void ShowMessage(int stringId) override {
        shown.push_back(stringId);
        if (stringId == 245) textTold = text;
    }
    void Pump() override {}
    std::vector<int> asked;
    std::vector<int> shown;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5) return 20;
    Answering ui;
    ClientUpdateTiming timing;
    timing.pumpMs = 5;
    timing.limitMs = 20000;
    ClientUpdateRequest request;
    request.server = "localhost";
    request.port = static_cast<unsigned short>(std::atoi(argv[1]));
    request.programDir = argv[2];
    request.version = argv[3];
    request.clientArgs = {"-logon", "alice"};
    request.password = "secret";
    std::atomic<bool> cancel{false};
    int result = 0;
    TwClientUpdateCheck check(ui, timing);
    if (TwClientUpdateCheck::UpdateProgramRunning(request.programDir)) return 2;
    if (argc == 5 && std::string(argv[4]).rfind("pkexec=", 0) == 0) {
        ui.yes = true;
        ::setenv("PATH", argv[4] + 7, 1);
        const bool goOn = check.Run(request, cancel, &result);
        std::fprintf(stderr, "go on %d, result %d, text when told %d\n", goOn, result, ui.textTold);
        if (ui.asked != std::vector<int>{237} || ui.shown != std::vector<int>{245}) return 15;
        return goOn && result == 0 && ui.textTold == 0 ? 1 : 16;
    }
    if (argc == 5) {
        ui.yes = true;
        ::setenv("PATH", "/nonexistent", 1);
        int first = 0, second = 0;
        const bool goOn = check.Run(request, cancel, &first) || check.Run(request, cancel, &second);
        if (ui.asked != std::vector<int>{243, 243} || ui.shown != std::vector<int>{245, 245}) return 13;
        return !goOn && first == -1 && second == -1 ? 1 : 14;
    }
    const bool goOn = check.Run(request, cancel, &result);
    ui.yes = true;
    ::setenv("PATH", "/nonexistent", 1);
    int approved = 0, again = 0;
    const bool goOnUnapproved = check.Run(request, cancel, &approved);
    const bool goOnAgain = check.Run(request, cancel, &again);
    for (int id : ui.asked) std::fprintf(stderr, "asked %d\n", id);
    for (int id : ui.shown) std::fprintf(stderr, "shown %d\n", id);
    std::fprintf(stderr, "go on %d %d %d, result %d %d %d\n", goOn, goOnUnapproved, goOnAgain, result,
                 approved, again);
    if (ui.asked != std::vector<int>{237, 237}) return 10;
    if (ui.shown != std::vector<int>{245}) return 11;
    return goOn && goOnUnapproved && goOnAgain && result == 0 && approved == 0 && again == 0 ? 1 : 12;
}
