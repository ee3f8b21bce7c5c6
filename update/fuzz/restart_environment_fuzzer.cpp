// The environment a user's client records for its restart after an update, read back by that
// client: any text is read, never a crash; what is taken are whole entries of the text, in order,
// each with a name that is neither empty nor the restart mark, within the bound.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "glimrow/hand_over.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::size_t at = 0;
    for (const std::string& entry : ParseRestartEnvironment(text)) {
        const std::size_t eq = entry.find('=');
        if (eq == 0 || eq == std::string::npos || entry.find('\0') != std::string::npos ||
            entry.substr(0, eq) == kRestartMarker)
            std::abort();
        // Each is a whole entry of the text, ended by its NUL, after the one before it, within the bound.
        // ("UG=" also ends the entry "=SUGUG=": only a match where an entry starts counts).
        const std::string_view whole(entry.data(), entry.size() + 1);
        std::size_t found = text.find(whole, at);
        while (found != std::string_view::npos && found != 0 && text[found - 1] != '\0')
            found = text.find(whole, found + 1);
        if (found == std::string_view::npos || found + entry.size() + 1 > kRestartEnvironmentFileMax)
            std::abort();
        at = found + entry.size() + 1;
    }
    // What is written is read back as it was.
    const std::string entries[] = {"LANG=en_GB.UTF-8", "A=b=c", "=x", std::string(kRestartMarker) + "=1"};
    const char* env[] = {entries[0].c_str(), entries[1].c_str(), entries[2].c_str(), entries[3].c_str(),
                         nullptr};
    if (ParseRestartEnvironment(WriteRestartEnvironment(env)) !=
        std::vector<std::string>{entries[0], entries[1]})
        std::abort();
    return 0;
}
