// The Firefox family's "profiles.ini": which profile folders a user has. The file is the user's,
// but written by whatever program touched it last, so it is read as outside input: the whole file
// is refused, with the reason, when any line of it is malformed, and every length is bounded.
// Pure functions, thread-safe.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace brevik {

constexpr std::size_t kMaxProfilesIniBytes = 64 * 1024;
constexpr std::size_t kMaxProfilesIniLine = 4096;
constexpr std::size_t kMaxFirefoxProfiles = 64;

struct FirefoxProfile {
    std::string section;  // "Profile0", ...
    std::string path;     // as written; relative: below the profiles.ini folder
    bool relative = false;
};

// The [ProfileN] sections of `text`. A profile's Path= is relative when IsRelative=1, absolute
// otherwise; neither may hold "." or ".." components or be empty. Other sections ([General],
// [Install...]) are read for their syntax only. false, with a one-line reason in *error (naming the
// line), when the text is malformed: a line that is no section, key=value, comment or blank, a
// control character, a repeated section or key, a profile without Path=, an IsRelative other than
// 0 or 1, too long a line, too many profiles or too large a file. *profiles is then empty.
bool ParseProfilesIni(std::string_view text, std::vector<FirefoxProfile>* profiles, std::string* error);

}  // namespace brevik
