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

// The client's environment as it comes back after an update root applied: the client records
// it in its own place (kRestartEnvironmentFile, the user's own private file) at every start, and
// the client root restarts as that user, marked by kRestartMarker and nothing of the caller's,
// takes it back and runs again with it (its language, its display, what its token modules need).
// Root neither reads nor writes the file.
inline constexpr const char* kRestartMarker = "QEL_RESTARTED_BY_UPDATE";
inline constexpr const char* kRestartEnvironmentFile = "restart-environment";
inline constexpr std::size_t kRestartEnvironmentFileMax = 256 * 1024;
// "NAME=value" entries, each ended by a NUL, as /proc/<pid>/environ has them: the entries of
// `environment` with a name (not empty, without '=') that is not the marker; an entry that would
// take the whole past kRestartEnvironmentFileMax is left out.
GLIMROW_API std::string WriteRestartEnvironment(const char* const* environment);
// The entries of such a text: each ended by its NUL, with a name (not empty, without '=') that is
// not the marker; an entry cut short or without a name is not taken; text past the bound is not
// read.
GLIMROW_API std::vector<std::string> ParseRestartEnvironment(std::string_view text);
// This process's environment into <own place>/kRestartEnvironmentFile (a user's process only,
// written beside and renamed over it, 0600); false with *error when it was not written.
GLIMROW_API bool RecordRestartEnvironment(std::string* error = nullptr);
// The recorded entries, taken once (the file is removed): false with *error when there is none
// that is this user's own private file, or it is larger than the bound.
GLIMROW_API bool TakeRestartEnvironment(std::vector<std::string>* entries, std::string* error = nullptr);
// At the start of a client root restarted after an update (kRestartMarker set, a user's process):
// runs this program again with `argv` and the environment the user's client recorded, and does not
// return then. Returns true when the start goes on as it is (no marker, root, or exec failed after
// a record was taken), false when the client should not run: marked, nothing recorded and no
// display to show a window on (an invisible client of the user's would log on by itself).
GLIMROW_API bool ResumeAfterUpdate(char** argv, std::string* error = nullptr);
