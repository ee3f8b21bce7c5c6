// Texts as the suite's logs write them. A log line is one line of printable text whatever its
// arguments carry: a gateway's refusal, a policy rule, a file name or a user name may hold a line
// end that forges another program's line, or terminal controls that act on whoever reads the log.
// Every log formats through here, so no caller has to clean its arguments.
//
// Pure functions, thread-safe, no errors.
#pragma once
#include <cstdarg>
#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// `text` with every control character (C0, DEL, the C1 range), every hidden format character (below)
// and every byte that is not part of a UTF-8 character written as "\xNN" (one per byte); other
// characters, non-ASCII ones included, as they are. The result is valid UTF-8 without control or
// hidden format characters.
std::string PrintableText(std::string_view text);

// The length of the UTF-8 character at the start of `text` when it is a hidden format character:
// one that shows nothing itself but reorders, hides or breaks the text around it (bidi embeddings,
// overrides, isolates and marks; zero-width spaces and joiners; the byte order mark; the line and
// paragraph separators; the other format characters of Unicode). 0 for anything else.
std::size_t HiddenFormatLength(std::string_view text);

// printf formatting in which the text each conversion produces goes through PrintableText; the
// format's own text is kept as it stands (a log's format may end its line). "%n" writes nothing.
// false when a conversion failed (the C library's error); *out then holds what came before it.
bool FormatPrintable(std::string* out, const char* format, va_list args)
    __attribute__((format(printf, 2, 0)));

}  // namespace platform
