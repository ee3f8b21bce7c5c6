// The hand-over root's update program reads from a member's client: any text is read, never a
// crash; what is taken is the password's line within its bound and entries of the listed names
// only, each within its bound and free of line breaks and NULs, in the order they came.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "glimrow/hand_over.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const UpdateHandOver got = ParseHandOver(text);
    if (got.password.size() > kHandOverPasswordMax || got.password.find('\n') != std::string::npos ||
        text.substr(0, got.password.size()) != got.password)
        std::abort();
    std::size_t at = got.password.size();
    for (const std::string& entry : got.session) {
        const std::size_t eq = entry.find('=');
        if (eq == std::string::npos || entry.size() - eq - 1 > kRestartEnvironmentMax ||
            entry.find_first_of(std::string("\0\r\n", 3)) != std::string::npos)
            std::abort();
        bool listed = false;
        for (const char* name : kRestartEnvironment)
            listed = listed || std::string_view(entry).substr(0, eq) == name;
        if (!listed) std::abort();
        // Each entry is a whole line of the text, after the one before it.
        const std::size_t found = text.find("\n" + entry + "\n", at);
        if (found == std::string_view::npos) std::abort();
        at = found + 1 + entry.size();
    }
    return 0;
}
