// How the certificate store reaches the user when it needs a decision: the choice among the
// store's certificates and a token's PIN. The library itself shows nothing; its owner (the
// client's engine) answers through its user interface. Calls come on the thread that called
// ChooseCertificate and block it until the user answered.
#pragma once
#include <string>
#include <vector>

namespace tamberk {

// One certificate the user may choose: names in the "C=../CN=.." form, the serial as lowercase
// hex, validity in UTC, and where it is kept: the store's file name, or the token's label with
// `onToken` (the user sees "store: FILE" or "token: LABEL", in the user's language).
struct TwCertificateChoice {
    std::string subject;
    std::string issuer;
    std::string serial;
    std::string validFrom;
    std::string validTo;
    std::string store;
    bool onToken = false;
};

class TwCertificatePrompt {
public:
    // The index of the chosen certificate, or -1 when the user chose none.
    virtual int ChooseCertificate(const std::vector<TwCertificateChoice>& choices) = 0;
    // The PIN of the token `label`; false when the user gave none. The PIN is used once and
    // forgotten: never logged, never kept.
    virtual bool AskPin(const std::string& label, std::string* pin) = 0;

protected:
    ~TwCertificatePrompt() = default;
};

// True once this process gave up a token module that did not answer: a thread of the process may
// still be inside it, so the process should end without running the module's unload code (its
// library destructors run at exit()): _exit after its own clean-up. Thread-safe.
bool TokenModuleAbandoned();

}  // namespace tamberk
