// The settings store's one database: key paths, statements, and the transactions every call runs
// in. Not for use outside the store.
#pragma once
#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/settings_store.h"
#include "platform/text_util.h"

namespace platform::settings_db {

constexpr int kBusyTimeoutMs = 10000;
constexpr int kBusyAttempts = 3;  // whole-transaction retries on top of the busy handler
constexpr DWORD kRegExpandSz = 2;
// Bounds as the registry has them: 512 levels, 255 characters per key name. Values are bounded
// far below the registry's "available memory", so nobody can grow the machine's store without end.
constexpr std::size_t kMaxKeyDepth = 512;
constexpr std::size_t kMaxKeyNameLength = 255;
constexpr DWORD kMaxValueSize = 1u << 20;

struct KeyPath {
    bool valid = false;
    std::string lower;    // comparison form: "software\morvane\qelclient"
    std::string spelled;  // as given, normalised: "Software\Morvane\QelClient"
};

// Backslash-separated, empty components (leading, trailing, doubled backslashes) dropped. Invalid
// beyond kMaxKeyDepth components or kMaxKeyNameLength characters in one.
KeyPath Normalise(const std::string& path);

std::string ParentOf(const std::string& path);
std::string LeafOf(const std::string& path);

class Stmt {
public:
    Stmt(sqlite3* db, const char* sql) { m_rc = sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr); }
    ~Stmt() { sqlite3_finalize(m_stmt); }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;
    bool Ok() const { return m_rc == SQLITE_OK && m_stmt != nullptr; }
    int PrepareRc() const { return m_rc; }
    Stmt& Text(int i, const std::string& s) {
        sqlite3_bind_text(m_stmt, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Stmt& Int(int i, std::int64_t v) {
        sqlite3_bind_int64(m_stmt, i, v);
        return *this;
    }
    Stmt& Blob(int i, const void* p, int n) {
        sqlite3_bind_blob(m_stmt, i, n > 0 ? p : "", n, SQLITE_TRANSIENT);
        return *this;
    }
    int Step() { return sqlite3_step(m_stmt); }
    sqlite3_stmt* Get() const { return m_stmt; }

private:
    sqlite3_stmt* m_stmt = nullptr;
    int m_rc = SQLITE_ERROR;
};

inline bool IsReadOnly(int rc) { return (rc & 0xff) == SQLITE_READONLY; }

inline bool IsBusy(int rc) {
    int primary = rc & 0xff;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

// A failure of the database, carried out of a transaction body.
struct DbError {
    int rc;
};
}  // namespace platform::settings_db

namespace platform {

using settings_db::IsBusy;
using settings_db::IsReadOnly;
using settings_db::kBusyAttempts;
using settings_db::KeyPath;
using settings_db::LeafOf;
using settings_db::Normalise;
using settings_db::ParentOf;
using settings_db::Stmt;

struct SettingsStore::Impl {
    std::mutex mutex;  // one connection, used by one thread at a time
    sqlite3* db = nullptr;
    LONG unusable = kRegGeneralFailure;  // every call's result when the database did not open

    bool Exec(const char* sql, int* rcOut = nullptr) {
        int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
        if (rcOut != nullptr) {
            *rcOut = rc;
        }
        return rc == SQLITE_OK;
    }

    // Runs `body` in a transaction; repeats it when another connection kept the database busy
    // beyond the busy handler's patience. body returns a registry code or -1 - sqlite rc.
    template <typename Body>
    LONG Transaction(bool write, Body&& body) {
        if (db == nullptr) {
            return unusable;
        }
        for (int attempt = 0; attempt < kBusyAttempts; ++attempt) {
            int rc = SQLITE_OK;
            if (!Exec(write ? "BEGIN IMMEDIATE" : "BEGIN", &rc)) {
                if (IsBusy(rc)) {
                    continue;
                }
                return IsReadOnly(rc) ? kRegAccessDenied : kRegGeneralFailure;
            }
            int failed = SQLITE_OK;
            LONG result = body(&failed);
            if (failed != SQLITE_OK) {
                Exec("ROLLBACK");
                if (IsBusy(failed)) {
                    continue;
                }
                return IsReadOnly(failed) ? kRegAccessDenied : kRegGeneralFailure;
            }
            if (result != kRegOk && write) {
                Exec("ROLLBACK");
                return result;
            }
            if (!Exec("COMMIT", &rc)) {
                Exec("ROLLBACK");
                if (IsBusy(rc)) {
                    continue;
                }
                return IsReadOnly(rc) ? kRegAccessDenied : kRegGeneralFailure;
            }
            return result;
        }
        return kRegGeneralFailure;
    }

    // Statement helpers that record a database failure in *failed.
    static bool Done(int rc, int* failed) {
        if (rc == SQLITE_DONE || rc == SQLITE_ROW) {
            return true;
        }
        *failed = rc == SQLITE_OK ? SQLITE_ERROR : rc;
        return false;
    }

    bool KeyExists(const std::string& lower, int* failed) {
        if (lower.empty()) {
            return true;  // the hive root always exists
        }
        Stmt s(db, "SELECT 1 FROM keys WHERE path_l = ?1");
        if (!s.Ok()) {
            *failed = s.PrepareRc();
            return false;
        }
        int rc = s.Text(1, lower).Step();
        Done(rc, failed);
        return rc == SQLITE_ROW;
    }

    // The names `sql` lists for an existing key (its ?1 is the key's lower-case path).
    LONG ListNames(const std::string& lower, const char* sql, std::vector<std::string>* names, int* failed) {
        names->clear();
        if (!KeyExists(lower, failed)) {
            return kRegFileNotFound;
        }
        Stmt s(db, sql);
        if (!s.Ok()) {
            *failed = s.PrepareRc();
            return kRegGeneralFailure;
        }
        s.Text(1, lower);
        int rc;
        while ((rc = s.Step()) == SQLITE_ROW) {
            const unsigned char* t = sqlite3_column_text(s.Get(), 0);
            names->emplace_back(t ? reinterpret_cast<const char*>(t) : "");
        }
        Done(rc, failed);
        return kRegOk;
    }

    // Inserts the key and every missing parent; existing keys keep their first spelling.
    bool EnsureKey(const KeyPath& kp, int* failed) {
        std::string spelled = kp.spelled;
        while (!spelled.empty()) {
            Stmt s(db, "INSERT OR IGNORE INTO keys(path_l, parent_l, name) VALUES(?1, ?2, ?3)");
            if (!s.Ok()) {
                *failed = s.PrepareRc();
                return false;
            }
            std::string lower = platform::Lower(spelled);
            s.Text(1, lower).Text(2, ParentOf(lower)).Text(3, LeafOf(spelled));
            if (!Done(s.Step(), failed)) {
                return false;
            }
            if (sqlite3_changes(db) == 0) {
                break;  // this key existed, so its parents do too
            }
            spelled = ParentOf(spelled);
        }
        return true;
    }

    ~Impl();
    // The parts of the machine's store; null when the part is not usable.
    static std::unique_ptr<Impl> OpenClientPart();
    static std::unique_ptr<Impl> OpenRootPart();
    static std::unique_ptr<Impl> OpenUserPart(const std::string& place);
    bool Open(const std::string& path, bool noFollow);
    // Opens `path` read only as it stands in its main file, its journal and side files ignored.
    bool OpenSnapshot(const std::string& path);
    int UserVersion();
    void SetUserVersion(int version);

    // The calls of the store on this one database.
    LONG CreateKey(const std::string& keyPath);
    LONG OpenKey(const std::string& keyPath);
    LONG DeleteKey(const std::string& keyPath);
    LONG DeleteValue(const std::string& keyPath, const std::string& name);
    LONG SetValue(const std::string& keyPath, const std::string& name, DWORD type, const void* data,
                  DWORD size);
    LONG QueryValue(const std::string& keyPath, const std::string& name, DWORD* type, void* data,
                    DWORD* size);
    LONG EnumKeys(const std::string& keyPath, std::vector<std::string>* names);
    LONG EnumValues(const std::string& keyPath, std::vector<std::string>* names);
};

}  // namespace platform
