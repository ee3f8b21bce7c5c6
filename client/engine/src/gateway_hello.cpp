#include "engine/gateway_hello.h"

#include <strings.h>

#include <cctype>
#include <cstdio>

#include "prendle/proxy_handshake.h"

namespace engine {

namespace {

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

}  // namespace

std::string BuildProxyConnect(const std::string& address, int port, const std::string& user,
                              const std::string& password) {
    // The socket engine's request, the one every proxy road of the suite sends.
    const std::string credentials =
        !user.empty() && !password.empty() ? user + ":" + password : std::string();
    return prendle::BuildProxyRequest(address, static_cast<unsigned>(port), credentials);
}

HelloAnswer ReadHelloAnswer(std::string_view answer, int* status) {
    *status = 0;
    if (answer.size() < 4) return HelloAnswer::kIncomplete;
    if (!StartsWithNoCase(answer, "HTTP")) return HelloAnswer::kNotHttp;
    const std::size_t end = answer.find("\r\n\r\n");
    if (end == std::string_view::npos) return HelloAnswer::kIncomplete;
    const std::string_view head = answer.substr(0, end + 2);
    const std::size_t blank = head.find(' ');
    const std::size_t lineEnd = head.find("\r\n");
    if (blank == std::string_view::npos || blank > lineEnd) return HelloAnswer::kNoStatus;
    std::size_t i = blank + 1;
    long code = 0;
    std::size_t digits = 0;
    while (i < lineEnd && std::isdigit(static_cast<unsigned char>(head[i])) && digits < 9) {
        code = code * 10 + (head[i] - '0');
        ++i;
        ++digits;
    }
    if (digits == 0) return HelloAnswer::kNoStatus;
    *status = static_cast<int>(code);
    static constexpr std::string_view kLength = "Content-Length: ";
    for (std::size_t pos = lineEnd + 2; pos < head.size();) {
        const std::size_t next = head.find("\r\n", pos);
        const std::string_view line = head.substr(pos, next - pos);
        if (StartsWithNoCase(line, kLength)) {
            const std::string_view value = line.substr(kLength.size());
            if (value.empty() || value.size() > 9) return HelloAnswer::kBadLength;
            for (char c : value) {
                if (!std::isdigit(static_cast<unsigned char>(c))) return HelloAnswer::kBadLength;
            }
        }
        pos = next + 2;
    }
    if (code != 200) return HelloAnswer::kOtherStatus;
    return answer.substr(0, sizeof kGatewayWelcome - 1) == kGatewayWelcome ? HelloAnswer::kWelcome
                                                                           : HelloAnswer::kNegative;
}

}  // namespace engine
