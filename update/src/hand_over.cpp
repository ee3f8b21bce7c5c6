#include "glimrow/hand_over.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

bool Carried(std::string_view name) {
    for (const char* listed : kRestartEnvironment)
        if (name == listed) return true;
    return false;
}

}  // namespace

std::string WriteHandOver(const std::string& password, bool session) {
    std::string text = password + "\n";
    if (!session) return text;
    for (const char* name : kRestartEnvironment) {
        const char* value = std::getenv(name);
        if (value == nullptr || *value == '\0' || std::strlen(value) > kRestartEnvironmentMax ||
            std::strpbrk(value, "\r\n") != nullptr)
            continue;
        text += std::string(name) + "=" + value + "\n";
    }
    return text;
}

UpdateHandOver ParseHandOver(std::string_view text) {
    UpdateHandOver out;
    if (text.size() > kHandOverMax) text = text.substr(0, kHandOverMax);
    std::size_t nl = text.find('\n');
    out.password = std::string(text.substr(0, std::min({nl, text.size(), kHandOverPasswordMax})));
    while (nl != std::string_view::npos && nl + 1 < text.size()) {
        const std::size_t end = text.find('\n', nl + 1);
        if (end == std::string_view::npos) break;  // a line cut short is not taken
        const std::string_view line = text.substr(nl + 1, end - nl - 1);
        nl = end;
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos || line.size() - eq - 1 > kRestartEnvironmentMax ||
            line.find_first_of(std::string_view("\0\r", 2)) != std::string_view::npos ||
            !Carried(line.substr(0, eq)))
            continue;
        out.session.emplace_back(line);
    }
    return out;
}

namespace {

bool RestartEntry(std::string_view entry) {
    const std::size_t eq = entry.find('=');
    return eq != 0 && eq != std::string_view::npos && entry.substr(0, eq) != kRestartMarker;
}

}  // namespace

std::string WriteRestartEnvironment(const char* const* environment) {
    std::string text;
    for (const char* const* e = environment; e != nullptr && *e != nullptr; ++e) {
        const std::string_view entry(*e);
        if (!RestartEntry(entry) || text.size() + entry.size() + 1 > kRestartEnvironmentFileMax) continue;
        text.append(entry).push_back('\0');
    }
    return text;
}

std::vector<std::string> ParseRestartEnvironment(std::string_view text) {
    std::vector<std::string> entries;
    if (text.size() > kRestartEnvironmentFileMax) text = text.substr(0, kRestartEnvironmentFileMax);
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\0', at);
        if (end == std::string_view::npos) break;  // cut short
        const std::string_view entry = text.substr(at, end - at);
        if (RestartEntry(entry)) entries.emplace_back(entry);
        at = end + 1;
    }
    return entries;
}
