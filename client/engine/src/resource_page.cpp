#include "engine/resource_page.h"

#include <cctype>

namespace engine {

std::string EncodeUserNameForQuery(std::string_view user, std::size_t limit, bool capital) {
    const char* digits = capital ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    for (char c : user) {
        const unsigned char b = static_cast<unsigned char>(c);
        if ((std::isalnum(b) && b < 0x80) || c == '+') {
            if (out.size() + 1 > limit) break;
            out += c;
        } else {
            if (out.size() + 3 > limit) break;
            out += '%';
            out += digits[b >> 4];
            out += digits[b & 15];
        }
    }
    return out;
}

}  // namespace engine
