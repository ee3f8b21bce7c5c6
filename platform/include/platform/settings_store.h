// The settings store: registry semantics on SQLite. Key paths are backslash-separated and
// compared case-insensitively ("SOFTWARE\\Morvane" and "Software\\morvane" are one key); value
// names are case-insensitive too. Hives are not modelled: paths are those the suite uses under
// HKEY_LOCAL_MACHINE. Several threads and processes may read and write at once (WAL, busy
// time-out of 10 s, whole transactions retried when still busy); every call is one transaction.
// An object may be shared by threads (calls are serialised on its connection).
//
// The machine's store is made of parts (the root part, <root>/settings.db, only root's to write; the
// client group's part, <root>/client/settings.db; the caller's own part in its own 0700 place). This
// store opens each part and keeps it; which part holds which value is the client's to say
// (client_store/machine_settings.h), over the calls below, which a store of parts overrides.
//
// Bounds: key paths of at most 512 components of at most 255 characters, value names of at most
// 16383 characters, values of at most 1 MiB; beyond them calls give kRegInvalidParameter.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/types.h"

namespace platform {

// Result codes as the Windows registry functions give them.
constexpr LONG kRegOk = 0;
constexpr LONG kRegFileNotFound = 2;  // key or value missing
constexpr LONG kRegAccessDenied = 5;
constexpr LONG kRegInvalidParameter = 87;
constexpr LONG kRegMoreData = 234;          // buffer too small; *size holds the size needed
constexpr LONG kRegGeneralFailure = 1359;   // the database could not be used
constexpr LONG kRegUnsupportedType = 1630;  // Get{String,Dword}: the value has another type

// Value types.
constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;

// A member's own part of the store, in the member's own place (user_place.h).
constexpr const char* kUserSettingsFileName = "settings.db";

class SettingsStore {
public:
    // Opens (and creates) the database at `dbPath`. When that fails every call returns
    // kRegGeneralFailure.
    explicit SettingsStore(const std::string& dbPath);
    virtual ~SettingsStore();
    SettingsStore(const SettingsStore&) = delete;
    SettingsStore& operator=(const SettingsStore&) = delete;

    // The root part of the current machine root, shared; re-opened when QEL_ROOT changed since the
    // last call, so tests can switch roots. For the system's own keys (services, drivers): the
    // client's values are the client's store's to place (client_store::Machine()).
    static std::shared_ptr<SettingsStore> MachineRootPart();
    // The parts of the current machine root's store. The root part (SettingsDbPath()): root's
    // write-ahead log stays between sessions, so a user, who may only read it, can open it once the
    // last writer has closed it.
    static std::unique_ptr<SettingsStore> RootPart();
    // The client group's part (ClientSettingsDbPath()). Root makes its folder and file; members
    // only open what root made. Null when it is not usable.
    static std::unique_ptr<SettingsStore> GroupPart();
    // The caller's own part, kUserSettingsFileName in `place`, a 0700 folder of the caller's. The
    // file and each side file must be the caller's own plain files, never adopted otherwise. With
    // `keepLog` its write-ahead log outlives the process. Null when refused.
    static std::unique_ptr<SettingsStore> OwnPart(const std::string& place, bool keepLog);
    // `path` read only as its main file stands, its journal and side files ignored.
    static std::unique_ptr<SettingsStore> Snapshot(const std::string& path);
    // A store without a database whose every call gives `code`.
    static std::unique_ptr<SettingsStore> Refusing(LONG code);

    // The database opened.
    bool Usable() const;
    // The database's own version number (0 when new; -1 when it cannot be read).
    int UserVersion();
    void SetUserVersion(int version);
    // The lower-case comparison form of a key path; false beyond the bounds.
    static bool LowerKeyPath(const std::string& keyPath, std::string* lower);

    // Creates the key and its parents.
    virtual LONG CreateKey(const std::string& keyPath);
    // kRegOk when the key exists, else kRegFileNotFound.
    virtual LONG OpenKey(const std::string& keyPath);
    // Deletes the key, its values and its sub-keys.
    virtual LONG DeleteKey(const std::string& keyPath);
    virtual LONG DeleteValue(const std::string& keyPath, const std::string& name);

    // Sets a value; creates the key (and parents) when missing. REG_SZ data should include
    // its terminating zero, as with the Windows call; one is added when it is missing.
    virtual LONG SetValue(const std::string& keyPath, const std::string& name, DWORD type, const void* data,
                          DWORD size);
    // Windows semantics: `type` and `data` may be null; with `data` null, *size receives the size
    // and kRegOk is returned; when *size is too small, *size receives the size needed and
    // kRegMoreData is returned. REG_SZ values come back with their terminating zero.
    virtual LONG QueryValue(const std::string& keyPath, const std::string& name, DWORD* type, void* data,
                            DWORD* size);

    // Conveniences over the two calls above. GetString accepts REG_SZ (and REG_EXPAND_SZ) and drops
    // the terminating zero; GetDword accepts 4-byte REG_DWORD or REG_BINARY values; other types
    // give kRegUnsupportedType.
    LONG SetString(const std::string& keyPath, const std::string& name, const std::string& value);
    LONG GetString(const std::string& keyPath, const std::string& name, std::string* value);
    LONG SetDword(const std::string& keyPath, const std::string& name, DWORD value);
    LONG GetDword(const std::string& keyPath, const std::string& name, DWORD* value);
    LONG SetBinary(const std::string& keyPath, const std::string& name, const std::vector<std::uint8_t>& v);
    LONG GetBinary(const std::string& keyPath, const std::string& name, std::vector<std::uint8_t>* v);

    // Names of direct sub-keys / values, in the spelling they were created with.
    virtual LONG EnumKeys(const std::string& keyPath, std::vector<std::string>* names);
    virtual LONG EnumValues(const std::string& keyPath, std::vector<std::string>* names);

protected:
    // A store of other stores: no database of its own.
    SettingsStore();

private:
    struct Impl;
    explicit SettingsStore(std::unique_ptr<Impl> impl);

    std::unique_ptr<Impl> m_impl;
};

}  // namespace platform
