// VornClient: the GUI client. Without a display it runs on the offscreen platform, logs on by
// itself and prints its state changes.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <QApplication>

#include "glimrow/hand_over.h"
#include "vorn/vorn_client.h"

int main(int argc, char** argv) {
    // Brought back by root after an update: in the user's own environment, taken from the user's
    // own place, before anything reads it.
    std::string error;
    if (!ResumeAfterUpdate(argv, &error)) {
        std::fprintf(stderr, "VornClient: not started after the update: %s\n", error.c_str());
        return 0;
    }
    // What a later restart by an update gives back (a user's client only).
    if (::geteuid() != 0) RecordRestartEnvironment();
    std::vector<std::string> args(argv, argv + argc);
    const char* platformName = std::getenv("QT_QPA_PLATFORM");
    const bool noDisplay = !std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY");
    if (!platformName && noDisplay) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    const bool headless = noDisplay || (platformName && std::string(platformName) == "offscreen");
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    return vorn::RunVornClient(std::move(args), headless);
}
