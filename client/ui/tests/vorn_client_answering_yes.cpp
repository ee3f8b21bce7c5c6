// The GUI client as its main builds it, offscreen, with the person at the screen played by a test:
// every question is answered yes, and questions and messages are printed on a line each
// ("question: [caption] text -> yes", "message: [caption] text"). The system tests install it as
// the install's "VornClient", so that what a yes starts runs from where it runs on a user's machine.
#include <unistd.h>

#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "glimrow/hand_over.h"
#include "vorn/ui_services.h"
#include "vorn/vorn_client.h"

namespace {

class AnswerYes final : public vorn::Prompter {
public:
    void Message(const std::string& text, const std::string& caption, vorn::BoxIcon) override {
        std::printf("message: [%s] %s\n", caption.c_str(), text.c_str());
        std::fflush(stdout);
    }
    bool AskYesNo(const std::string& text, const std::string& caption, vorn::BoxIcon) override {
        std::printf("question: [%s] %s -> yes\n", caption.c_str(), text.c_str());
        std::fflush(stdout);
        return true;
    }
};

}  // namespace

int main(int argc, char** argv) {
    // As main.cpp: brought back after an update in the user's own recorded environment.
    std::string error;
    if (!ResumeAfterUpdate(argv, &error) && std::getenv("QT_QPA_PLATFORM") == nullptr) {
        std::fprintf(stderr, "VornClient: not started after the update: %s\n", error.c_str());
        return 0;
    }
    if (::geteuid() != 0) RecordRestartEnvironment();
    std::vector<std::string> args(argv, argv + argc);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    AnswerYes answers;
    return vorn::RunVornClient(std::move(args), true, &answers);
}
