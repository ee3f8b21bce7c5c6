// The certificate store as the user who runs this sees it, for the test that runs it as members:
// looks for the certificate <subject> <serial hex> with a bound client context and nobody to
// choose. Exit code: ChooseCertificate's result (0, 1, 4), plus 10 when the user was offered a
// choice; 20 and up when the context could not be made.
#include <cstdio>
#include <string>
#include <vector>

#include "ssl_engine.h"
#include "tamberk/cert_prompt.h"

namespace {

class Nobody final : public tamberk::TwCertificatePrompt {
public:
    int ChooseCertificate(const std::vector<tamberk::TwCertificateChoice>& choices) override {
        offered = !choices.empty();
        return -1;
    }
    bool AskPin(const std::string&, std::string*) override { return false; }
    bool offered = false;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return 20;
    auto engine = std::make_shared<tamberk::TwSslEngine>();
    engine->Initialize(TW_SSL_PROTOCOL_TLSV1, nullptr);
    if (!engine->BindClient(argv[3], nullptr)) return 21;
    Nobody nobody;
    const int result = engine->ChooseCertificate(argv[1], argv[2], 1, &nobody);
    return result + (nobody.offered ? 10 : 0);
}
