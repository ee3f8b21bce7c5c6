// TwLogonRecord: a logon's parameters (server, user, password) and its results (session,
// addresses, routes, gateways). The logon's thread writes them; the timer, the tunnel and the
// status window read them at any time, so every field but the two atomics is reached through
// Lock(), which holds the record's lock for as long as its result lives.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "engine/adapter_setup.h"
#include "engine/session_addresses.h"
#include "platform/types.h"

namespace engine {

// One gateway of a logon answer: where to register and the ticket to show there.
struct GatewayEntry {
    DWORD address = 0;  // host order
    std::string ticket;
};

// What tests and the status window read of a logon.
struct LogonResult : SessionAddresses {
    DWORD sessionId = 0;
    std::vector<ResourceRoute> routes;
    int cipherSelector = 3;
    std::string text1, text2, certSerial, certName, gatewayText;
    bool registerFresh = false, registerRelogon = false;
};

class TwLogonRecord {
public:
    struct Fields {
        std::string serverName;
        WORD serverPort = 443;
        std::string user, password, domain, hardwareId;
        LogonResult results;
        std::vector<GatewayEntry> gateways;
        bool useStatic = false;
        std::int64_t logonTime = 0;  // seconds since 1970, when the session began
    };
    class Locked {
    public:
        Locked(std::mutex& lock, Fields& fields) : m_lock(lock), m_fields(&fields) {}
        Fields* operator->() const { return m_fields; }

    private:
        std::unique_lock<std::mutex> m_lock;
        Fields* m_fields;
    };
    Locked Lock() { return Locked(m_lock, m_fields); }

    std::atomic<DWORD> serverAddress{0xFFFFFFFFu};  // network order, all ones: unknown
    std::atomic<DWORD> sessionId{0};

private:
    std::mutex m_lock;
    Fields m_fields;
};

}  // namespace engine
