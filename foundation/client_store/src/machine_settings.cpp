// The machine's store made of its parts: which part holds which of the client's values, what
// stays root's, and the moving of values an earlier version kept.
#include "client_store/machine_settings.h"

#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/client_settings.h"
#include "platform/debug_output.h"
#include "platform/machine_root.h"
#include "platform/secure_dir.h"
#include "platform/settings_store.h"
#include "platform/text_util.h"
#include "platform/user_place.h"

namespace client_store {

using namespace platform;

namespace {

// The client's key, writable by the client's group, less what the client never writes and
// privileged code or every user's GUI relies on: folders programs are loaded from or write into,
// libraries and programs to load or run, where updates come from.
constexpr const char* kClientKeyLower = "software\\morvane\\qelclient";
constexpr const char* kRootValuesOfClientKey[] = {"installdir",       "logonhelper",      "cleancachepolicy",
                                                  "updateserveraddr", "updateserverport", "version"};
constexpr const char* kRootSubKeyOfClientKey = "software\\morvane\\qelclient\\extensions";
// Values of the client key that are secrets of the client's user (the proxy's password, the
// remembered logon password and those of the gateway history): an earlier version kept them in the
// group's part, whence they are removed.
constexpr const char* kPrivateValuesOfClientKey[] = {"proxypass", "qelpassword", "historypasswords"};
// Every other value of the client key is the caller's own (its secrets, the gateway certificates it
// trusts, what its client does, its session id): nothing of it is shared with the group.
// A member's client keeps the policy it received itself; root's keeps it in the root part.
constexpr const char* kMemberValuesOfRootList[] = {"cleancachepolicy"};

// Root's own place: <root>/own, a folder of root's alone (0700), so that nobody can read
// root's secrets or plant side files beside its part, as the client folder would let the group.
std::string RootPlace(std::string* why) {
    const std::string place = MachineRoot() + "/own";
    return EnsureSecureDir(place, SecureDirRule{0700}, why) ? place : std::string();
}

// `name` is a value of the client key itself that is one of `values` (lower-case).
template <std::size_t N>
bool ClientKeyValueIn(const std::string& keyLower, const std::string& name, const char* const (&values)[N]) {
    if (keyLower != kClientKeyLower) {
        return false;
    }
    const std::string lower = platform::Lower(name);
    for (const char* value : values) {
        if (lower == value) {
            return true;
        }
    }
    return false;
}

// `lower` is `key` or lies below it.
bool AtOrBelow(const std::string& lower, const std::string& key) {
    return lower == key ||
           (lower.size() > key.size() && lower.compare(0, key.size(), key) == 0 && lower[key.size()] == '\\');
}

bool InClientTree(const std::string& lower) {
    return AtOrBelow(lower, kClientKeyLower) && !AtOrBelow(lower, kRootSubKeyOfClientKey);
}

// The key or one of its sub-keys is in the client part.
bool ReachesClientTree(const std::string& lower) {
    const std::string client = kClientKeyLower;
    return lower.empty() || InClientTree(lower) ||
           (client.size() > lower.size() && client.compare(0, lower.size(), lower) == 0 &&
            client[lower.size()] == '\\');
}

// Appends the names of `more` that `names` lacks (compared case-insensitively).
void MergeNames(std::vector<std::string>* names, const std::vector<std::string>& more) {
    for (const std::string& n : more) {
        bool seen = false;
        for (const std::string& have : *names) {
            seen = seen || platform::Lower(have) == platform::Lower(n);
        }
        if (!seen) {
            names->push_back(n);
        }
    }
}

// A root value of the client key (see kRootValuesOfClientKey) for a caller who is a member or root.
bool IsRootValue(const std::string& keyLower, const std::string& name, bool member) {
    return ClientKeyValueIn(keyLower, name, kRootValuesOfClientKey) &&
           !(member && ClientKeyValueIn(keyLower, name, kMemberValuesOfRootList));
}

bool IsSecret(const std::string& keyLower, const std::string& name) {
    return ClientKeyValueIn(keyLower, name, kPrivateValuesOfClientKey);
}

// Copies into `to` what `from` holds below `key` and `to` lacks (its own values win), but for root
// values.
void CopyMissing(SettingsStore& from, SettingsStore& to, const std::string& key) {
    const std::string lower = platform::Lower(key);
    if (!InClientTree(lower) || from.OpenKey(key) != kRegOk) {
        return;
    }
    to.CreateKey(key);
    std::vector<std::string> names;
    if (from.EnumValues(key, &names) == kRegOk) {
        for (const std::string& name : names) {
            DWORD type = REG_NONE;
            DWORD size = 0;
            if (IsRootValue(lower, name, true) ||
                to.QueryValue(key, name, nullptr, nullptr, &size) == kRegOk ||
                from.QueryValue(key, name, &type, nullptr, &size) != kRegOk) {
                continue;
            }
            std::vector<std::uint8_t> bytes(size == 0 ? 1 : size);
            if (from.QueryValue(key, name, &type, bytes.data(), &size) == kRegOk) {
                to.SetValue(key, name, type, bytes.data(), size);
            }
        }
    }
    if (from.EnumKeys(key, &names) == kRegOk) {
        for (const std::string& sub : names) CopyMissing(from, to, key + "\\" + sub);
    }
}

// The machine's store: the root part, the group's part and the caller's own part, each value in the
// part these rules give it.
class MachineStore final : public SettingsStore {
public:
    MachineStore(std::unique_ptr<SettingsStore> rootPart, std::unique_ptr<SettingsStore> groupPart,
                 std::unique_ptr<SettingsStore> ownPart, bool member)
        : m_root(std::move(rootPart)),
          m_client(std::move(groupPart)),
          m_private(std::move(ownPart)),
          m_member(member) {}

    void MoveEarlierValues();

    LONG CreateKey(const std::string& keyPath) override;
    LONG OpenKey(const std::string& keyPath) override;
    LONG DeleteKey(const std::string& keyPath) override;
    LONG DeleteValue(const std::string& keyPath, const std::string& name) override;
    LONG SetValue(const std::string& keyPath, const std::string& name, DWORD type, const void* data,
                  DWORD size) override;
    LONG QueryValue(const std::string& keyPath, const std::string& name, DWORD* type, void* data,
                    DWORD* size) override;
    LONG EnumKeys(const std::string& keyPath, std::vector<std::string>* names) override;
    LONG EnumValues(const std::string& keyPath, std::vector<std::string>* names) override;

private:
    using List = LONG (SettingsStore::*)(const std::string&, std::vector<std::string>*);
    // The part that holds `name` of the key (lower-case path) for reads and writes.
    SettingsStore& PartFor(const std::string& keyLower, const std::string& name);
    LONG EnumMerged(const std::string& keyPath, std::vector<std::string>* names, List list);

    std::unique_ptr<SettingsStore> m_root;
    std::unique_ptr<SettingsStore> m_client;   // the group's part
    std::unique_ptr<SettingsStore> m_private;  // the caller's own part
    bool m_member = false;                     // the caller is not root
};

// Once per own part: what an earlier version kept for the caller in its own file in the group's
// folder (private-<euid>.db), only when that is the caller's own plain file, is read as its main
// file stands (a journal beside it, in the group's folder, could be another member's) and then
// removed. Nothing of the group's part is taken: any member may have written it. The secrets an
// earlier version left there go.
void MachineStore::MoveEarlierValues() {
    if (!m_private->Usable() || m_private->UserVersion() != 0) return;
    const uid_t me = ::geteuid();
    const std::string client = ClientSettingsDbPath();
    const std::string old = client.substr(0, client.rfind('/')) + "/private-" + std::to_string(me) + ".db";
    if (IsOwnPrivateFile(old, me)) {
        const auto earlier = SettingsStore::Snapshot(old);
        if (earlier->Usable()) CopyMissing(*earlier, *m_private, client_settings::kClientKey);
        for (const char* suffix : {"", "-wal", "-shm", "-journal"}) ::unlink((old + suffix).c_str());
    }
    if (m_client->Usable()) {
        for (const char* secret : {client_settings::kProxyPass, client_settings::kQelPassword,
                                   client_settings::kHistoryPasswords}) {
            m_client->DeleteValue(client_settings::kClientKey, secret);
        }
    }
    m_private->SetUserVersion(1);
}

}  // namespace

std::shared_ptr<SettingsStore> Machine() {
    static std::mutex mutex;
    static std::shared_ptr<MachineStore> store;
    static std::string storePath;
    std::lock_guard<std::mutex> lock(mutex);
    std::string path = SettingsDbPath();
    if (!store || path != storePath) {
        auto rootPart = SettingsStore::RootPart();
        const bool member = UsesUserPlace();
        auto clientPart = SettingsStore::GroupPart();
        std::string why;
        const std::string place = member ? UserPlace(&why) : RootPlace(&why);
        std::unique_ptr<SettingsStore> privatePart;
        if (place.empty()) {
            DebugOutput("private settings refused: " + why);
        } else {
            // Every root program opens root's part: its write-ahead log must outlive each of them,
            // as the root part's does.
            privatePart = SettingsStore::OwnPart(place, !member);
        }
        const LONG refused = ::geteuid() == 0 ? kRegGeneralFailure : kRegAccessDenied;
        if (!clientPart) {
            // Still split: client writes are refused rather than put into the root part. A user
            // outside the client's group may not open its folder at all.
            clientPart = SettingsStore::Refusing(refused);
        }
        if (!privatePart) {
            // The caller's values are refused rather than put where the group could read or write them.
            privatePart = SettingsStore::Refusing(refused);
        }
        store = std::make_shared<MachineStore>(std::move(rootPart), std::move(clientPart),
                                               std::move(privatePart), member);
        store->MoveEarlierValues();
        storePath = path;
    }
    return store;
}

std::unique_ptr<SettingsStore> MachineDefaults() { return SettingsStore::RootPart(); }

namespace {

SettingsStore& MachineStore::PartFor(const std::string& keyLower, const std::string& name) {
    if (!InClientTree(keyLower) || IsRootValue(keyLower, name, m_member)) return *m_root;
    return *m_private;
}

// ---------------------------------------------------------------------------------------------
// The store's calls, each on the part that holds its key or value.

LONG MachineStore::CreateKey(const std::string& keyPath) {
    std::string lower;
    if (!SettingsStore::LowerKeyPath(keyPath, &lower)) {
        return kRegInvalidParameter;
    }
    if (!InClientTree(lower)) return m_root->CreateKey(keyPath);
    return m_private->CreateKey(keyPath);
}

LONG MachineStore::OpenKey(const std::string& keyPath) {
    std::string lower;
    if (!SettingsStore::LowerKeyPath(keyPath, &lower)) {
        return kRegInvalidParameter;
    }
    LONG rc = m_root->OpenKey(keyPath);
    if (rc == kRegOk || !ReachesClientTree(lower)) {
        return rc;
    }
    // No caller sees a key of the group's part below the client key: they are the caller's own.
    const bool clientSeen = !InClientTree(lower) || lower == kClientKeyLower;
    return (clientSeen && m_client->OpenKey(keyPath) == kRegOk) || m_private->OpenKey(keyPath) == kRegOk
               ? kRegOk
               : rc;
}

LONG MachineStore::DeleteKey(const std::string& keyPath) {
    std::string lower;
    if (!SettingsStore::LowerKeyPath(keyPath, &lower) || lower.empty()) {
        return kRegInvalidParameter;
    }
    LONG rootRc = m_root->DeleteKey(keyPath);
    if (!ReachesClientTree(lower) || (rootRc != kRegOk && rootRc != kRegFileNotFound)) {
        return rootRc;
    }
    LONG clientRc = m_client->DeleteKey(keyPath);
    const bool privateGone = m_private->DeleteKey(keyPath) == kRegOk;
    if (clientRc == kRegFileNotFound && (rootRc == kRegOk || privateGone)) {
        return kRegOk;
    }
    return clientRc;
}

LONG MachineStore::DeleteValue(const std::string& keyPath, const std::string& name) {
    std::string lower;
    if (!SettingsStore::LowerKeyPath(keyPath, &lower)) {
        return kRegInvalidParameter;
    }
    SettingsStore& part = PartFor(lower, name);
    LONG rc = part.DeleteValue(keyPath, name);
    if (&part == m_root.get() || (rc != kRegOk && rc != kRegFileNotFound)) {
        return rc;
    }
    if (&part == m_private.get() && IsSecret(lower, name)) {
        // A copy from before secrets had a part of their own would come back on the next read.
        LONG shared = m_client->DeleteValue(keyPath, name);
        if (shared != kRegOk && shared != kRegFileNotFound) {
            return shared;
        }
        rc = rc == kRegOk ? rc : shared;
    }
    // A copy from before the split would come back on the next read.
    LONG legacy = m_root->DeleteValue(keyPath, name);
    if (legacy == kRegOk || legacy == kRegFileNotFound) {
        return legacy == kRegOk ? kRegOk : rc;
    }
    return legacy;
}

LONG MachineStore::SetValue(const std::string& keyPath, const std::string& name, DWORD type, const void* data,
                            DWORD size) {
    std::string lower;
    if (!SettingsStore::LowerKeyPath(keyPath, &lower)) {
        return kRegInvalidParameter;
    }
    SettingsStore& part = PartFor(lower, name);
    LONG rc = part.SetValue(keyPath, name, type, data, size);
    if (rc == kRegOk && &part == m_private.get() && IsSecret(lower, name)) {
        // The group-readable copy from before goes, now that the secret has its own place.
        m_client->DeleteValue(keyPath, name);
    }
    return rc;
}

LONG MachineStore::QueryValue(const std::string& keyPath, const std::string& name, DWORD* type, void* data,
                              DWORD* size) {
    std::string lower;
    if (!SettingsStore::LowerKeyPath(keyPath, &lower)) {
        return kRegInvalidParameter;
    }
    SettingsStore& part = PartFor(lower, name);
    LONG rc = part.QueryValue(keyPath, name, type, data, size);
    // What the group's part holds is never taken for a value of the caller's own: any member may
    // have written it. Where the caller has none, root's part answers: the install's values, and
    // those written before the parts were split.
    if (rc == kRegFileNotFound && &part != m_root.get())
        rc = m_root->QueryValue(keyPath, name, type, data, size);
    return rc;
}

LONG MachineStore::EnumKeys(const std::string& keyPath, std::vector<std::string>* names) {
    return EnumMerged(keyPath, names, &SettingsStore::EnumKeys);
}

LONG MachineStore::EnumValues(const std::string& keyPath, std::vector<std::string>* names) {
    return EnumMerged(keyPath, names, &SettingsStore::EnumValues);
}

LONG MachineStore::EnumMerged(const std::string& keyPath, std::vector<std::string>* names, List list) {
    std::string lower;
    if (!SettingsStore::LowerKeyPath(keyPath, &lower) || names == nullptr) {
        return kRegInvalidParameter;
    }
    LONG rc = ((*m_root).*list)(keyPath, names);
    if (!ReachesClientTree(lower) || (rc != kRegOk && rc != kRegFileNotFound)) {
        return rc;
    }
    bool any = rc == kRegOk;
    for (SettingsStore* part : {m_private.get(), m_client.get()}) {
        std::vector<std::string> more;
        // Of the group's part a caller sees nothing of the client's: any member may have written it.
        if (part == m_client.get() && InClientTree(lower)) continue;
        if ((part->*list)(keyPath, &more) == kRegOk) {
            if (!any) names->clear();
            MergeNames(names, more);
            any = true;
        }
    }
    return any ? kRegOk : rc;
}

}  // namespace

}  // namespace client_store
