// Printable log texts: controls escaped, each conversion of a format on its own.
#include "platform/log_text.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>

namespace platform {
namespace {

void AppendEscaped(std::string* out, unsigned char byte) {
    static constexpr char kHex[] = "0123456789abcdef";
    out->append("\\x");
    out->push_back(kHex[byte >> 4]);
    out->push_back(kHex[byte & 0x0F]);
}

// Length of the well-formed UTF-8 character at text[0] (no overlong form, no surrogate, at most
// U+10FFFF), its code in *code; 0 otherwise.
std::size_t DecodeChar(std::string_view text, std::uint32_t* code) {
    const auto b0 = static_cast<unsigned char>(text[0]);
    std::size_t length;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2, *code = b0 & 0x1Fu;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3, *code = b0 & 0x0Fu;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4, *code = b0 & 0x07u;
    } else {
        return 0;
    }
    if (text.size() < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if ((b & 0xC0) != 0x80) return 0;
        *code = (*code << 6) | (b & 0x3Fu);
    }
    static constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (*code < kSmallest[length] || *code > 0x10FFFF || (*code >= 0xD800 && *code <= 0xDFFF)) return 0;
    return length;
}

// Unicode's format characters (category Cf) and the line and paragraph separators. A reader's
// terminal or editor acts on them: U+202E turns the rest of a line around, so that a forged
// "[Lunther,...]" reads right while its bytes say otherwise, and a zero-width space makes two
// different names look alike.
bool IsHiddenFormat(std::uint32_t c) {
    static constexpr struct {
        std::uint32_t first, last;
    } kRanges[] = {{0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
                   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
                   {0x200B, 0x200F},   {0x2028, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
                   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
                   {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
                   {0xE0020, 0xE007F}};
    for (const auto& r : kRanges) {
        if (c < r.first) return false;
        if (c <= r.last) return true;
    }
    return false;
}

// Length of the UTF-8 character at text[0] when it is a well-formed one that shows as itself: no
// C1 control, no hidden format character; 0 otherwise.
std::size_t PrintableCharLength(std::string_view text) {
    std::uint32_t code = 0;
    const std::size_t length = DecodeChar(text, &code);
    if (length == 0) return 0;
    if (code <= 0x9F) return 0;  // C1 controls (CSI, OSC...) act like their ESC forms
    return IsHiddenFormat(code) ? 0 : length;
}

// The printf length modifier of one conversion, for taking its argument with the right type.
enum class Size { kNone, kChar, kShort, kLong, kLongLong, kMax, kSize, kDiff, kLongDouble };

// One conversion "%[flags][width][.precision][length]conv" (no positional '$'); '*' widths are
// taken from `args` and written in as numbers. Returns false when the format is not understood.
struct Conversion {
    std::string spec;  // the conversion alone, ready for snprintf
    Size size = Size::kNone;
    char conv = 0;
};

bool ParseConversion(const char** cursor, va_list* args, Conversion* c) {
    const char* p = *cursor + 1;  // past '%'
    c->spec = "%";
    while (*p != '\0' && std::strchr("-+ #0'I", *p) != nullptr) c->spec.push_back(*p++);
    for (int field = 0; field < 2; ++field) {
        if (field == 1) {
            if (*p != '.') break;
            c->spec.push_back(*p++);
        }
        if (*p == '*') {
            c->spec += std::to_string(va_arg(*args, int));
            ++p;
        }
        while (*p >= '0' && *p <= '9') c->spec.push_back(*p++);
    }
    if (*p == '$') return false;
    static constexpr struct {
        const char* text;
        Size size;
    } kSizes[] = {{"hh", Size::kChar},    {"ll", Size::kLongLong},  {"h", Size::kShort}, {"l", Size::kLong},
                  {"q", Size::kLongLong}, {"L", Size::kLongDouble}, {"j", Size::kMax},   {"z", Size::kSize},
                  {"Z", Size::kSize},     {"t", Size::kDiff}};
    for (const auto& s : kSizes) {
        const std::size_t n = std::strlen(s.text);
        if (std::strncmp(p, s.text, n) == 0) {
            c->spec.append(p, n);
            c->size = s.size;
            p += n;
            break;
        }
    }
    if (*p == '\0' || std::strchr("diouxXcspfFeEgGaAnm", *p) == nullptr) return false;
    c->conv = *p;
    c->spec.push_back(*p);
    *cursor = p + 1;
    return true;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
template <typename T>
int FormatOne(std::string* out, const std::string& spec, T value) {
    char small[128];
    int n = std::snprintf(small, sizeof small, spec.c_str(), value);
    if (n < 0) return n;
    if (static_cast<std::size_t>(n) < sizeof small) {
        out->assign(small, static_cast<std::size_t>(n));
        return n;
    }
    out->assign(static_cast<std::size_t>(n) + 1, '\0');
    n = std::snprintf(out->data(), out->size(), spec.c_str(), value);
    out->resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return n;
}

bool FormatWhole(std::string* out, const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    out->clear();
    if (n < 0) return false;
    std::string text(static_cast<std::size_t>(n) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, args);
    text.resize(static_cast<std::size_t>(n));
    *out = PrintableText(text);
    return true;
}
#pragma GCC diagnostic pop

// Takes the conversion's argument from `args` and formats it into *text.
int FormatArgument(const Conversion& c, va_list* args, std::string* text) {
    switch (c.conv) {
        case 'd':
        case 'i':
            switch (c.size) {
                case Size::kLong: return FormatOne(text, c.spec, va_arg(*args, long));
                case Size::kLongLong: return FormatOne(text, c.spec, va_arg(*args, long long));
                case Size::kMax: return FormatOne(text, c.spec, va_arg(*args, intmax_t));
                case Size::kSize: return FormatOne(text, c.spec, va_arg(*args, ssize_t));
                case Size::kDiff: return FormatOne(text, c.spec, va_arg(*args, ptrdiff_t));
                default: return FormatOne(text, c.spec, va_arg(*args, int));
            }
        case 'o':
        case 'u':
        case 'x':
        case 'X':
            switch (c.size) {
                case Size::kLong: return FormatOne(text, c.spec, va_arg(*args, unsigned long));
                case Size::kLongLong: return FormatOne(text, c.spec, va_arg(*args, unsigned long long));
                case Size::kMax: return FormatOne(text, c.spec, va_arg(*args, uintmax_t));
                case Size::kSize: return FormatOne(text, c.spec, va_arg(*args, std::size_t));
                case Size::kDiff: return FormatOne(text, c.spec, va_arg(*args, ptrdiff_t));
                default: return FormatOne(text, c.spec, va_arg(*args, unsigned));
            }
        case 'c':
            return c.size == Size::kLong ? FormatOne(text, c.spec, va_arg(*args, wint_t))
                                         : FormatOne(text, c.spec, va_arg(*args, int));
        case 's':
            return c.size == Size::kLong ? FormatOne(text, c.spec, va_arg(*args, const wchar_t*))
                                         : FormatOne(text, c.spec, va_arg(*args, const char*));
        case 'p': return FormatOne(text, c.spec, va_arg(*args, void*));
        case 'n':
            (void)va_arg(*args, void*);
            text->clear();
            return 0;
        case 'm': text->assign(std::strerror(errno)); return 0;
        default:
            return c.size == Size::kLongDouble ? FormatOne(text, c.spec, va_arg(*args, long double))
                                               : FormatOne(text, c.spec, va_arg(*args, double));
    }
}

}  // namespace

std::size_t HiddenFormatLength(std::string_view text) {
    if (text.empty()) return 0;
    std::uint32_t code = 0;
    const std::size_t length = DecodeChar(text, &code);
    return length > 0 && IsHiddenFormat(code) ? length : 0;
}

std::string PrintableText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte >= 0x20 && byte < 0x7F) {
            out.push_back(static_cast<char>(byte));
            ++i;
        } else if (const std::size_t n = byte >= 0x80 ? PrintableCharLength(text.substr(i)) : 0; n > 0) {
            out.append(text.substr(i, n));
            i += n;
        } else {
            AppendEscaped(&out, byte);
            ++i;
        }
    }
    return out;
}

bool FormatPrintable(std::string* out, const char* format, va_list args) {
    const int savedErrno = errno;
    out->clear();
    va_list rest;
    va_copy(rest, args);
    const char* p = format;
    std::string piece;
    bool ok = true;
    while (*p != '\0') {
        if (*p != '%') {
            const char* next = std::strchr(p, '%');
            const std::size_t n = next != nullptr ? static_cast<std::size_t>(next - p) : std::strlen(p);
            out->append(p, n);
            p += n;
            continue;
        }
        if (p[1] == '%') {
            out->push_back('%');
            p += 2;
            continue;
        }
        Conversion c;
        errno = savedErrno;
        if (!ParseConversion(&p, &rest, &c)) {
            // A form this walk does not take apart (positional arguments): the whole text is
            // made printable instead, the format's own line end included.
            va_end(rest);
            errno = savedErrno;
            return FormatWhole(out, format, args);
        }
        if (FormatArgument(c, &rest, &piece) < 0) {
            ok = false;
            break;
        }
        out->append(PrintableText(piece));
    }
    va_end(rest);
    errno = savedErrno;
    return ok;
}

}  // namespace platform
