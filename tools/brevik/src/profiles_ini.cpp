// The profiles.ini reader.
#include "brevik/profiles_ini.h"

#include <map>
#include <set>

#include "platform/text_util.h"

namespace brevik {
namespace {

// Only space and tab are blanks here: any other control character refuses the line.
std::string_view Trim(std::string_view s) { return platform::TrimView(s, " \t"); }

bool IsProfileSection(std::string_view name) {
    constexpr std::string_view kPrefix = "Profile";
    if (name.size() <= kPrefix.size() || name.substr(0, kPrefix.size()) != kPrefix) return false;
    for (char c : name.substr(kPrefix.size()))
        if (c < '0' || c > '9') return false;
    return true;
}

// A Path= the cleaner can walk: named components only (a trailing slash aside), none "." or "..",
// and absolute exactly when IsRelative says so.
bool PlainPath(std::string_view path, bool relative) {
    if (path.empty() || (path.front() == '/') == relative) return false;
    if (!relative) path.remove_prefix(1);
    if (!path.empty() && path.back() == '/') path.remove_suffix(1);
    if (path.empty()) return false;
    for (;;) {
        const std::size_t end = path.find('/');
        const std::string_view part = path.substr(0, end);
        if (part.empty() || part == "." || part == "..") return false;
        if (end == std::string_view::npos) return true;
        path.remove_prefix(end + 1);
    }
}

struct Section {
    std::string name;
    std::size_t line = 0;
    std::map<std::string, std::string> keys;
};

bool FinishProfile(const Section& s, std::vector<FirefoxProfile>* out, std::string* error) {
    const auto path = s.keys.find("Path");
    const auto relative = s.keys.find("IsRelative");
    const std::string at = "line " + std::to_string(s.line) + ": [" + s.name + "] ";
    if (path == s.keys.end()) {
        *error = at + "has no Path=";
        return false;
    }
    if (relative != s.keys.end() && relative->second != "0" && relative->second != "1") {
        *error = at + "has IsRelative= other than 0 or 1";
        return false;
    }
    FirefoxProfile p{s.name, path->second, relative != s.keys.end() && relative->second == "1"};
    if (!PlainPath(p.path, p.relative)) {
        *error = at + (p.relative ? "has a relative Path= that is empty, absolute or holds . or .."
                                  : "has an absolute Path= that is not absolute or holds . or ..");
        return false;
    }
    if (out->size() == kMaxFirefoxProfiles) {
        *error = at + "is one profile more than " + std::to_string(kMaxFirefoxProfiles);
        return false;
    }
    out->push_back(std::move(p));
    return true;
}

bool ParseLines(std::string_view text, std::vector<FirefoxProfile>* profiles, std::string* error) {
    std::set<std::string> seen;
    Section current;
    bool inSection = false;
    std::size_t number = 0;
    auto finish = [&] {
        return !inSection || !IsProfileSection(current.name) || FinishProfile(current, profiles, error);
    };
    while (!text.empty()) {
        ++number;
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const std::string at = "line " + std::to_string(number) + ": ";
        if (line.size() > kMaxProfilesIniLine) {
            *error = at + "longer than " + std::to_string(kMaxProfilesIniLine) + " bytes";
            return false;
        }
        for (char ch : line) {
            const auto c = static_cast<unsigned char>(ch);
            if ((c < 0x20 && c != '\t') || c == 0x7f) {
                *error = at + "holds a control character";
                return false;
            }
        }
        line = Trim(line);
        if (line.empty() || line.front() == ';' || line.front() == '#') continue;
        if (line.front() == '[') {
            const std::string_view name =
                line.size() > 2 && line.back() == ']' ? Trim(line.substr(1, line.size() - 2)) : "";
            if (name.empty() || name.find_first_of("[]") != std::string_view::npos) {
                *error = at + "a section header that is not [name]";
                return false;
            }
            if (!finish()) return false;
            if (!seen.insert(std::string(name)).second) {
                *error = at + "section [" + std::string(name) + "] appears twice";
                return false;
            }
            current = Section{std::string(name), number, {}};
            inSection = true;
            continue;
        }
        const std::size_t eq = line.find('=');
        const std::string key(Trim(line.substr(0, eq == std::string_view::npos ? 0 : eq)));
        if (eq == std::string_view::npos || key.empty()) {
            *error = at + "neither a section, a key=value line nor a comment";
            return false;
        }
        if (!inSection) {
            *error = at + "key " + key + " before any section";
            return false;
        }
        if (!current.keys.emplace(key, std::string(Trim(line.substr(eq + 1)))).second) {
            *error = at + "key " + key + " appears twice in [" + current.name + "]";
            return false;
        }
    }
    return finish();
}

}  // namespace

bool ParseProfilesIni(std::string_view text, std::vector<FirefoxProfile>* profiles, std::string* error) {
    profiles->clear();
    error->clear();
    if (text.size() > kMaxProfilesIniBytes) {
        *error = "larger than " + std::to_string(kMaxProfilesIniBytes) + " bytes";
        return false;
    }
    constexpr std::string_view kBom = "\xEF\xBB\xBF";
    if (text.substr(0, kBom.size()) == kBom) text.remove_prefix(kBom.size());
    if (!ParseLines(text, profiles, error)) {
        profiles->clear();
        return false;
    }
    return true;
}

}  // namespace brevik
