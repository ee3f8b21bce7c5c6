// A stand-in for the client's first moments, for the test of the environment a user's client takes
// back when root restarts it after an update: "record" records this environment in the user's own
// place; "report <file>" (after taking back what was recorded, when marked) writes the values the
// test looks at into <file>.
#include <cstdlib>
#include <fstream>
#include <string>

#include "glimrow/hand_over.h"

int main(int argc, char** argv) {
    if (!ResumeAfterUpdate(argv)) return 3;
    if (argc == 2 && std::string(argv[1]) == "record") return RecordRestartEnvironment() ? 0 : 2;
    if (argc != 3 || std::string(argv[1]) != "report") return 20;
    auto value = [](const char* name) {
        const char* v = std::getenv(name);
        return std::string(name) + "=" + (v != nullptr ? v : "(none)") + "\n";
    };
    std::ofstream(argv[2]) << value("LANG") << value("SOFTHSM2_CONF") << value(kRestartMarker);
    return 0;
}
