#include "engine/certificate_text.h"

#include "platform/code_page.h"

namespace engine {

void SplitCertificateText(std::string_view text, std::string* serial, std::string* name) {
    serial->clear();
    name->clear();
    const std::size_t plus = text.find('+');
    if (plus == std::string_view::npos) return;
    *serial = std::string(text.substr(0, plus));
    // The name is UTF-8 on the wire, as the suite keeps its texts: bad bytes are replaced, and the
    // 127-byte limit never cuts a character.
    *name = platform::CutUtf8(platform::ValidUtf8(text.substr(plus + 1)), 127);
}

}  // namespace engine
