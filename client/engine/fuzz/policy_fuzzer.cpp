// libFuzzer entry for the gateway's policy text: any text is parsed without fault, and every rule
// it yields is whole (a real range of ports, a direction, an action). Run:
//   engine_policy_fuzzer -max_len=4096 [corpus-dir]
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "engine/gateway_policy.h"

namespace {

// One store for the whole run, in a folder of its own that goes when the run ends.
class Store {
public:
    Store() {
        char dir[] = "/tmp/qel-policy-fuzz-XXXXXX";
        if (mkdtemp(dir) == nullptr) std::abort();
        m_dir = dir;
        m_policy = std::make_unique<engine::TwGatewayPolicy>(
            std::make_shared<platform::SettingsStore>(m_dir + "/s.db"));
    }
    ~Store() {
        m_policy.reset();  // closes the database before its folder goes
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;
    engine::TwGatewayPolicy& Policy() { return *m_policy; }

private:
    std::string m_dir;
    std::unique_ptr<engine::TwGatewayPolicy> m_policy;
};

engine::TwGatewayPolicy& Policy() {
    static Store store;
    return store.Policy();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    engine::TwGatewayPolicy& policy = Policy();
    if (!policy.ApplyPolicy(text.c_str())) std::abort();
    for (const engine::TwFilterRule& r : policy.Rules()) {
        if (r.beginPort > r.endPort || (r.beginPort == 0 && r.endPort == 0)) std::abort();
        if (r.direction != engine::TW_POLICY_DIR_IN && r.direction != engine::TW_POLICY_DIR_OUT) std::abort();
        if (r.action != engine::ACTION_BYPASS && r.action != engine::ACTION_DENY) std::abort();
    }
    engine::FirewallQuery q;
    q.protocol = 6;
    q.destinationPort = 80;
    policy.HandleFwPolicyCheck(q, 0);
    return 0;
}
