// The TLS cipher lists the client offers a gateway: the server connection's default list and the
// list a logon answer's cipher-suite selector names for the registration.
//
// All functions are pure and thread-safe.
#pragma once

namespace engine {

// The cipher list offered for a cipher-suite selector, and its log name. The null and export
// lists of selectors 0 and 1 are never offered: they get the default list (`downgraded` set).
struct CipherChoice {
    const char* logName;
    const char* list;
    bool downgraded = false;
};
CipherChoice CipherListForSelector(int selector);
// The default list (the server connection).
const char* DefaultCipherList();

}  // namespace engine
