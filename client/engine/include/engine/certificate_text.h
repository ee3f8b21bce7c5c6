// The logon answer's certificate text: the serial and the name of the client certificate the
// gateway asks the registration for.
#pragma once
#include <string>
#include <string_view>

namespace engine {

// Splits the text "serial+name" at the first '+'; a text without '+' leaves both empty. The name
// is cut to 127 bytes.
void SplitCertificateText(std::string_view text, std::string* serial, std::string* name);

}  // namespace engine
