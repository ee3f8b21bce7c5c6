// TwGatewayPin: the gateway certificates a user accepted, one per "host:port", kept in that user's
// own part of the settings (nobody else may choose what this user trusts). The first certificate a
// gateway presents is taken as it is (the verification policy has accepted it) and from then on
// expected; a changed one is taken only when the user agrees.
//
// Threads: Check runs on the logon's thread (it may ask the user).
#pragma once
#include <memory>
#include <optional>
#include <string>

#include "engine/ui_sink.h"
#include "platform/settings_store.h"
#include "platform/types.h"

namespace engine {

class TwGatewayPin {
public:
    // `settings` and `ui` must outlive the pin; `userKey` is the user's part of the settings.
    TwGatewayPin(std::shared_ptr<platform::SettingsStore> settings, std::string userKey, UiSink& ui);

    // The certificate `presented` (its fingerprint; empty: none) by `gateway`:`port`. Nothing when
    // it is trusted; else the text of the refusal (the logon fails on it).
    std::optional<std::string> Check(const std::string& gateway, WORD port, const std::string& presented);

private:
    void Keep(const std::string& key, const std::string& name, const std::string& presented);

    std::shared_ptr<platform::SettingsStore> m_settings;
    const std::string m_key;
    UiSink& m_ui;
};

}  // namespace engine
