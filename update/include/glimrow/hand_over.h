// What the client hands over to the update program on its standard input, never on a command
// line: the password's line, then for a start through the administrator prompt the session values
// the restarted client needs, one "NAME=value" a line. The update program, then root, passes those
// values to the client it starts as that member and uses them for nothing else.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "glimrow/glimrow.h"

// The names a hand-over may carry, each value at most kRestartEnvironmentMax bytes.
inline constexpr const char* kRestartEnvironment[] = {
    "DISPLAY",        "XAUTHORITY",       "WAYLAND_DISPLAY",     "XDG_RUNTIME_DIR",
    "XDG_STATE_HOME", "XDG_SESSION_TYPE", "XDG_CURRENT_DESKTOP", "DBUS_SESSION_BUS_ADDRESS",
    "QT_QPA_PLATFORM"};
inline constexpr std::size_t kRestartEnvironmentMax = 1024;
inline constexpr std::size_t kHandOverPasswordMax = 512;
// The most a reader takes in: a longer text is cut there.
inline constexpr std::size_t kHandOverMax =
    kHandOverPasswordMax + 1 + std::size(kRestartEnvironment) * (kRestartEnvironmentMax + 64);

struct UpdateHandOver {
    std::string password;
    std::vector<std::string> session;  // "NAME=value" of the names above
};

// The text for `password`, with this process's values of the names above when `session` (those
// empty, too long or holding a line break are left out).
GLIMROW_API std::string WriteHandOver(const std::string& password, bool session);
// The password (its line, at most kHandOverPasswordMax bytes) and the entries of the names above
// with a value within the bound and no CR or NUL; other lines, and a last line without its end,
// are not taken.
GLIMROW_API UpdateHandOver ParseHandOver(std::string_view text);
