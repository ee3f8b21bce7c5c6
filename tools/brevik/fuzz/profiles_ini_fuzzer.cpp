// The profiles.ini reader over arbitrary bytes: an accepted file gives only walkable paths within
// the bounds, a refused one a reason and no profiles.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "brevik/profiles_ini.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<brevik::FirefoxProfile> profiles;
    std::string error;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (!brevik::ParseProfilesIni(text, &profiles, &error)) {
        if (!profiles.empty() || error.empty() || error.find('\n') != std::string::npos) std::abort();
        return 0;
    }
    if (profiles.size() > brevik::kMaxFirefoxProfiles) std::abort();
    for (const auto& p : profiles) {
        if (p.path.empty() || (p.path[0] == '/') == p.relative) std::abort();
        if (p.path.find("/../") != std::string::npos || p.path.find("//") != std::string::npos) std::abort();
        for (char c : p.path)
            if (static_cast<unsigned char>(c) < 0x20 && c != '\t') std::abort();
    }
    return 0;
}
