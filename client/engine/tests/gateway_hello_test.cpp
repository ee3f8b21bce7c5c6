// The plain-text part of a gateway connection: the proxy's CONNECT request and answers, the
// gateway's welcome and its refusals, the certificate text and the resource page's user name,
// with random and truncated input.
#include <gtest/gtest.h>

#include <random>

#include "engine/certificate_text.h"
#include "engine/gateway_hello.h"
#include "engine/resource_page.h"

namespace engine {
namespace {

TEST(GatewayHelloTest, ProxyRequestCarriesCredentialsOnlyWhenBothAreGiven) {
    const std::string plain = BuildProxyConnect("198.51.100.10", 443, "", "secret");
    EXPECT_EQ(plain,
              "CONNECT 198.51.100.10:443 HTTP/1.0\r\nUser-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Windows "
              "NT 5.1; "
              "SV1)\r\nHost: 198.51.100.10\r\nContent-Length: 0\r\nProxy-Connection: Keep-Alive\r\nPragma: "
              "no-cache\r\n\r\n");
    const std::string auth = BuildProxyConnect("198.51.100.10", 443, "Aladdin", "open sesame");
    EXPECT_NE(auth.find("Proxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n\r\n"),
              std::string::npos);
    // Long credentials stay on one header line.
    const std::string longer =
        BuildProxyConnect("198.51.100.10", 443, std::string(127, 'u'), std::string(127, 'p'));
    const std::size_t at = longer.find("Basic ");
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(longer.find("\r\n", at), longer.size() - 4);
}

TEST(GatewayHelloTest, WelcomeAndItsRefusals) {
    int status = 0;
    EXPECT_EQ(ReadHelloAnswer("HTTP 200 OK\r\n\r\n", &status), HelloAnswer::kWelcome);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(ReadHelloAnswer("HTTP 200 OK\r\nContent-Length: 0\r\n\r\n", &status), HelloAnswer::kWelcome);
    EXPECT_EQ(ReadHelloAnswer("HTTP/1.1 200 OK\r\n\r\n", &status), HelloAnswer::kNegative);
    EXPECT_EQ(ReadHelloAnswer("SSH-2.0-x\r\n\r\n", &status), HelloAnswer::kNotHttp);
    EXPECT_EQ(ReadHelloAnswer("HTTP\r\n\r\n", &status), HelloAnswer::kNoStatus);
    EXPECT_EQ(ReadHelloAnswer("HTTP x\r\n\r\n", &status), HelloAnswer::kNoStatus);
    EXPECT_EQ(ReadHelloAnswer("HTTP 200 OK\r\nContent-Length: ten\r\n\r\n", &status),
              HelloAnswer::kBadLength);
    EXPECT_EQ(ReadHelloAnswer("HTTP 503 Busy\r\n\r\n", &status), HelloAnswer::kOtherStatus);
    EXPECT_EQ(status, 503);
    EXPECT_EQ(ReadHelloAnswer("HTT", &status), HelloAnswer::kIncomplete);
    EXPECT_EQ(ReadHelloAnswer("HTTP 200 OK\r\n", &status), HelloAnswer::kIncomplete);
}

TEST(GatewayHelloTest, CertificateTextAndUserName) {
    std::string serial, name;
    SplitCertificateText("1092+CN=alice+x", &serial, &name);
    EXPECT_EQ(serial, "1092");
    EXPECT_EQ(name, "CN=alice+x");
    SplitCertificateText("no plus here", &serial, &name);
    EXPECT_TRUE(serial.empty() && name.empty());
    SplitCertificateText("1+" + std::string(300, 'n'), &serial, &name);
    EXPECT_EQ(name.size(), 127u);
    // UTF-8 on the wire: the limit never cuts a character, and a byte that is no UTF-8 is replaced.
    std::string chinese;
    for (int i = 0; i < 43; ++i) chinese += "张";
    SplitCertificateText("1+" + chinese, &serial, &name);
    EXPECT_EQ(name, chinese.substr(0, 42 * 3));
    SplitCertificateText("1+CN=\xFF", &serial, &name);
    EXPECT_EQ(name, "CN=\xEF\xBF\xBD");

    // As the tray's copy has it: '+' stands, the rest as escapes, within a 512-byte field.
    EXPECT_EQ(EncodeUserNameForQuery("a+b@corp.example"), "a+b%40corp%2Eexample");
    EXPECT_EQ(EncodeUserNameForQuery("\xe5\xbc\xa0"), "%E5%BC%A0");
    EXPECT_EQ(EncodeUserNameForQuery("\xe5 +", 64, false), "%e5%20+");
    const std::string cut = EncodeUserNameForQuery(std::string(300, '@'));
    EXPECT_EQ(cut.size(), 510u) << "only whole escapes within 512 bytes";
    EXPECT_EQ(EncodeUserNameForQuery(std::string(600, '+')).size(), 511u) << "room for the zero";
}

TEST(GatewayHelloTest, RandomAndTruncatedAnswersNeverReadPastTheirEnd) {
    std::mt19937 random(1234);
    const std::string samples[] = {"HTTP 200 OK\r\nContent-Length: 12\r\n\r\n",
                                   "HTTP/1.1 200 Connection established\r\n\r\n",
                                   "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n"};
    int status = 0;
    for (const std::string& s : samples) {
        for (std::size_t n = 0; n <= s.size(); ++n) {
            const std::string cut = s.substr(0, n);
            ReadHelloAnswer(cut, &status);
        }
    }
    for (int i = 0; i < 5000; ++i) {
        std::string text(random() % 80, '\0');
        for (char& c : text)
            c = random() % 4 == 0 ? "HTP 20\r\n:"[random() % 10] : static_cast<char>(random());
        const HelloAnswer h = ReadHelloAnswer(text, &status);
        if (h == HelloAnswer::kWelcome) {
            EXPECT_EQ(text.rfind("HTTP 200 OK", 0), 0u);
        }
        std::string serial, name;
        SplitCertificateText(text, &serial, &name);
        EXPECT_LE(EncodeUserNameForQuery(text, 64).size(), 64u);
    }
}

}  // namespace
}  // namespace engine
