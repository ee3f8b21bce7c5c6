// The settings store on SQLite. Keys are rows named by their full path in lower case (the
// comparison key) plus the spelling they were created with; values hang off the lower-case key
// path. Every call is one transaction; writers start with BEGIN IMMEDIATE so that the busy
// handler (not a deadlock between two upgrading readers) decides who waits.
#include "settings_store_db.h"

#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/client_settings.h"
#include "platform/debug_output.h"
#include "platform/machine_root.h"
#include "platform/secure_dir.h"
#include "platform/sqlite_place_vfs.h"
#include "platform/unique_fd.h"
#include "platform/user_place.h"
#include "wait_deadline.h"

namespace platform {

namespace settings_db {

// Backslash-separated, empty components (leading, trailing, doubled backslashes) dropped. Invalid
// beyond kMaxKeyDepth components or kMaxKeyNameLength characters in one, found without building
// the whole of an oversized path.
KeyPath Normalise(const std::string& path) {
    KeyPath kp;
    std::size_t pos = 0;
    std::size_t depth = 0;
    while (pos <= path.size()) {
        std::size_t end = path.find('\\', pos);
        if (end == std::string::npos) {
            end = path.size();
        }
        if (end > pos) {
            std::string part = path.substr(pos, end - pos);
            if (part.size() > kMaxKeyNameLength || ++depth > kMaxKeyDepth) {
                return kp;
            }
            if (!kp.spelled.empty()) {
                kp.spelled.push_back('\\');
            }
            kp.spelled += part;
        }
        pos = end + 1;
    }
    if (kp.spelled.find('\0') != std::string::npos) {
        return kp;
    }
    kp.lower = platform::Lower(kp.spelled);
    kp.valid = true;
    return kp;
}

std::string ParentOf(const std::string& path) {
    std::size_t cut = path.rfind('\\');
    return cut == std::string::npos ? std::string() : path.substr(0, cut);
}

std::string LeafOf(const std::string& path) {
    std::size_t cut = path.rfind('\\');
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

}  // namespace settings_db

namespace {

using settings_db::kBusyTimeoutMs;
using settings_db::kMaxValueSize;
using settings_db::kRegExpandSz;

// All paths strictly below `lower` sort between "<lower>\" and "<lower>]" (']' follows '\').
std::string SubtreeLow(const std::string& lower) { return lower.empty() ? std::string() : lower + "\\"; }
std::string SubtreeHigh(const std::string& lower) {
    return lower.empty() ? std::string("\x7f") : lower + "]";
}

}  // namespace

// A user's own part is reached through the place's open descriptor ("/proc/self/fd/<n>/settings.db",
// user_place.h), and every file of the database through it too (sqlite_place_vfs.h).
bool SettingsStore::Impl::Open(const std::string& path, bool noFollow) {
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
    if (noFollow) {
        flags |= SQLITE_OPEN_NOFOLLOW;
    }
    if (sqlite3_open_v2(path.c_str(), &db, flags, SqlitePlaceVfs()) != SQLITE_OK) {
        sqlite3_close(db);
        db = nullptr;
        return false;
    }
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    if (sqlite3_db_readonly(db, "main") == 1) {
        // Somebody else's part (opened read-only because we may not write it): its owner set it
        // up; writes give access denied.
        return true;
    }
    // Switching to WAL needs a moment of exclusive access; another process opening the same
    // new database at the same instant can make it report busy once more.
    detail::Deadline deadline(kBusyTimeoutMs);
    for (;;) {
        int rc = SQLITE_OK;
        if (Exec("PRAGMA journal_mode=WAL", &rc) && Exec("PRAGMA synchronous=NORMAL", &rc)) {
            break;
        }
        if (!IsBusy(rc) || deadline.Expired()) {
            sqlite3_close(db);
            db = nullptr;
            return false;
        }
        ::usleep(10000);
    }
    LONG rc = Transaction(true, [this](int* failed) -> LONG {
        const char* schema =
            "CREATE TABLE IF NOT EXISTS keys(path_l TEXT PRIMARY KEY, parent_l TEXT NOT NULL,"
            " name TEXT NOT NULL);"
            "CREATE INDEX IF NOT EXISTS keys_parent ON keys(parent_l);"
            "CREATE TABLE IF NOT EXISTS vals(key_l TEXT NOT NULL, name_l TEXT NOT NULL,"
            " name TEXT NOT NULL, type INTEGER NOT NULL, data BLOB NOT NULL,"
            " PRIMARY KEY(key_l, name_l));";
        Exec(schema, failed);
        return kRegOk;
    });
    if (rc != kRegOk) {
        sqlite3_close(db);
        db = nullptr;
        return false;
    }
    return true;
}

bool SettingsStore::Impl::OpenSnapshot(const std::string& path) {
    std::string uri = "file:";
    for (char c : path) {
        if (c == '%' || c == '?' || c == '#') {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(c));
            uri += hex;
        } else {
            uri += c;
        }
    }
    uri += "?immutable=1";
    const int flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_FULLMUTEX;
    if (sqlite3_open_v2(uri.c_str(), &db, flags, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        db = nullptr;
        return false;
    }
    return true;
}

int SettingsStore::Impl::UserVersion() {
    std::lock_guard<std::mutex> lock(mutex);
    Stmt s(db, "PRAGMA user_version");
    return s.Ok() && s.Step() == SQLITE_ROW ? sqlite3_column_int(s.Get(), 0) : -1;
}

void SettingsStore::Impl::SetUserVersion(int version) {
    std::lock_guard<std::mutex> lock(mutex);
    Exec(("PRAGMA user_version=" + std::to_string(version)).c_str());
}

SettingsStore::Impl::~Impl() {
    if (db != nullptr) {
        sqlite3_close(db);
    }
}

SettingsStore::SettingsStore(const std::string& dbPath) : m_impl(std::make_unique<Impl>()) {
    m_impl->Open(dbPath, false);
}

SettingsStore::SettingsStore(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

SettingsStore::SettingsStore() : m_impl(std::make_unique<Impl>()) {}

SettingsStore::~SettingsStore() = default;

// The client part for this process. Root makes its folder (root:<client group>, setgid so that
// every file in it gets the group, sticky so that no member removes or replaces root's files)
// and its database file (0660); members only open what root made. Null when it is not usable.
std::unique_ptr<SettingsStore::Impl> SettingsStore::Impl::OpenClientPart() {
    const std::string path = ClientSettingsDbPath();
    const std::string dir = path.substr(0, path.rfind('/'));
    const bool root = ::geteuid() == 0;
    std::string why;
    if (!EnsureSecureDir(dir, SecureDirRule{03770, root ? ClientGroupId() : static_cast<gid_t>(-1)}, &why)) {
        DebugOutput("client settings refused: " + why);
        return nullptr;
    }
    const UniqueFd fd(CreateFileExclusive(dir, "settings.db", 0660));
    if (fd) {
        ::fchmod(fd.Get(), 0660);  // past the umask
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
        (st.st_uid != 0 && st.st_uid != ::geteuid())) {
        DebugOutput("client settings refused: " + path + " is not a plain file of root");
        return nullptr;
    }
    auto part = std::make_unique<Impl>();
    if (!part->Open(path, true)) {
        return nullptr;
    }
    if (root) {
        // Root's write-ahead log stays between sessions, so no member gets to create it.
        int persist = 1;
        sqlite3_file_control(part->db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    }
    return part;
}

// The root part (<root>/settings.db), only root's to write. Root's write-ahead log and its index
// stay between sessions: a user, who may only read this part, could not open it at all once the
// last writer had closed it (the service's state and the machine's values are read from it).
std::unique_ptr<SettingsStore::Impl> SettingsStore::Impl::OpenRootPart() {
    MakeDirs(MachineRoot());
    auto part = std::make_unique<Impl>();
    part->Open(SettingsDbPath(), true);
    if (::geteuid() == 0 && part->db != nullptr) {
        int persist = 1;
        sqlite3_file_control(part->db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    }
    return part;
}

// The caller's own part: "settings.db" in its own place (a member's place, root's <root>/own),
// its journal and side files beside it in that 0700 folder, where nobody else can create them. The
// file and every side file found must be the caller's own plain files; anything else there is
// refused, never adopted.
std::unique_ptr<SettingsStore::Impl> SettingsStore::Impl::OpenUserPart(const std::string& place) {
    const std::string path = place + "/" + kUserSettingsFileName;
    // Made 0600 before SQLite opens it (its side files take the main file's mode).
    const UniqueFd made(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        const std::string file = path + suffix;
        struct stat st {};
        if (::lstat(file.c_str(), &st) != 0) {
            if (errno == ENOENT) continue;
            DebugOutput("private settings refused: " + file + " cannot be examined");
            return nullptr;
        }
        if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != ::geteuid()) {
            DebugOutput("private settings refused: " + file + " is not a plain file of this user");
            return nullptr;
        }
        if ((st.st_mode & 077) != 0 && ::chmod(file.c_str(), 0600) != 0) return nullptr;
    }
    auto part = std::make_unique<Impl>();
    if (!part->Open(path, true)) {
        DebugOutput("private settings refused: " + path + " cannot be opened");
        return nullptr;
    }
    return part;
}
LONG SettingsStore::Impl::CreateKey(const std::string& keyPath) {
    KeyPath kp = Normalise(keyPath);
    if (!kp.valid) {
        return kRegInvalidParameter;
    }
    std::lock_guard<std::mutex> lock(mutex);
    return Transaction(true, [&](int* failed) -> LONG {
        EnsureKey(kp, failed);
        return kRegOk;
    });
}

LONG SettingsStore::Impl::OpenKey(const std::string& keyPath) {
    KeyPath kp = Normalise(keyPath);
    if (!kp.valid) {
        return kRegInvalidParameter;
    }
    std::lock_guard<std::mutex> lock(mutex);
    return Transaction(
        false, [&](int* failed) -> LONG { return KeyExists(kp.lower, failed) ? kRegOk : kRegFileNotFound; });
}

LONG SettingsStore::Impl::DeleteKey(const std::string& keyPath) {
    KeyPath kp = Normalise(keyPath);
    if (!kp.valid || kp.lower.empty()) {
        return kRegInvalidParameter;  // the hive root cannot be deleted
    }
    std::lock_guard<std::mutex> lock(mutex);
    return Transaction(true, [&](int* failed) -> LONG {
        if (!KeyExists(kp.lower, failed)) {
            return kRegFileNotFound;
        }
        Stmt k(db, "DELETE FROM keys WHERE path_l = ?1 OR (path_l >= ?2 AND path_l < ?3)");
        Stmt v(db, "DELETE FROM vals WHERE key_l = ?1 OR (key_l >= ?2 AND key_l < ?3)");
        if (!k.Ok() || !v.Ok()) {
            *failed = SQLITE_ERROR;
            return kRegGeneralFailure;
        }
        for (Stmt* s : {&k, &v}) {
            s->Text(1, kp.lower).Text(2, SubtreeLow(kp.lower)).Text(3, SubtreeHigh(kp.lower));
            if (!Impl::Done(s->Step(), failed)) {
                return kRegGeneralFailure;
            }
        }
        return kRegOk;
    });
}

LONG SettingsStore::Impl::DeleteValue(const std::string& keyPath, const std::string& name) {
    KeyPath kp = Normalise(keyPath);
    if (!kp.valid) {
        return kRegInvalidParameter;
    }
    std::lock_guard<std::mutex> lock(mutex);
    return Transaction(true, [&](int* failed) -> LONG {
        if (!KeyExists(kp.lower, failed)) {
            return kRegFileNotFound;
        }
        Stmt s(db, "DELETE FROM vals WHERE key_l = ?1 AND name_l = ?2");
        if (!s.Ok()) {
            *failed = s.PrepareRc();
            return kRegGeneralFailure;
        }
        if (!Impl::Done(s.Text(1, kp.lower).Text(2, platform::Lower(name)).Step(), failed)) {
            return kRegGeneralFailure;
        }
        return sqlite3_changes(db) > 0 ? kRegOk : kRegFileNotFound;
    });
}

LONG SettingsStore::Impl::SetValue(const std::string& keyPath, const std::string& name, DWORD type,
                                   const void* data, DWORD size) {
    KeyPath kp = Normalise(keyPath);
    // Value names are at most 16383 characters and, being C strings on Windows, hold no zero.
    if (!kp.valid || (data == nullptr && size != 0) || size > kMaxValueSize || name.size() > 16383 ||
        name.find('\0') != std::string::npos) {
        return kRegInvalidParameter;
    }
    std::string bytes(static_cast<const char*>(data), static_cast<const char*>(data) + (data ? size : 0));
    if ((type == REG_SZ || type == kRegExpandSz) && (bytes.empty() || bytes.back() != '\0')) {
        // Stored terminated, so that every reader gets a terminated string back whatever the
        // writer passed.
        bytes.push_back('\0');
    }
    std::lock_guard<std::mutex> lock(mutex);
    return Transaction(true, [&](int* failed) -> LONG {
        if (!EnsureKey(kp, failed)) {
            return kRegGeneralFailure;
        }
        // An existing value keeps the spelling of its name and its place in the enumeration.
        Stmt s(db,
               "INSERT INTO vals(key_l, name_l, name, type, data) VALUES(?1, ?2, ?3, ?4, ?5)"
               " ON CONFLICT(key_l, name_l) DO UPDATE SET type = excluded.type, data = excluded.data");
        if (!s.Ok()) {
            *failed = s.PrepareRc();
            return kRegGeneralFailure;
        }
        s.Text(1, kp.lower).Text(2, platform::Lower(name)).Text(3, name).Int(4, type);
        s.Blob(5, bytes.data(), static_cast<int>(bytes.size()));
        Impl::Done(s.Step(), failed);
        return kRegOk;
    });
}

LONG SettingsStore::Impl::QueryValue(const std::string& keyPath, const std::string& name, DWORD* type,
                                     void* data, DWORD* size) {
    KeyPath kp = Normalise(keyPath);
    if (!kp.valid || (data != nullptr && size == nullptr)) {
        return kRegInvalidParameter;
    }
    std::lock_guard<std::mutex> lock(mutex);
    return Transaction(false, [&](int* failed) -> LONG {
        Stmt s(db, "SELECT type, data FROM vals WHERE key_l = ?1 AND name_l = ?2");
        if (!s.Ok()) {
            *failed = s.PrepareRc();
            return kRegGeneralFailure;
        }
        int rc = s.Text(1, kp.lower).Text(2, platform::Lower(name)).Step();
        if (rc != SQLITE_ROW) {
            Impl::Done(rc, failed);
            return kRegFileNotFound;
        }
        DWORD storedType = static_cast<DWORD>(sqlite3_column_int64(s.Get(), 0));
        const void* blob = sqlite3_column_blob(s.Get(), 1);
        DWORD length = static_cast<DWORD>(sqlite3_column_bytes(s.Get(), 1));
        if (type != nullptr) {
            *type = storedType;
        }
        if (data == nullptr) {
            if (size != nullptr) {
                *size = length;
            }
            return kRegOk;
        }
        if (*size < length) {
            *size = length;
            return kRegMoreData;
        }
        if (length > 0) {
            std::memcpy(data, blob, length);
        }
        *size = length;
        return kRegOk;
    });
}

LONG SettingsStore::Impl::EnumKeys(const std::string& keyPath, std::vector<std::string>* names) {
    KeyPath kp = Normalise(keyPath);
    if (!kp.valid || names == nullptr) {
        return kRegInvalidParameter;
    }
    std::lock_guard<std::mutex> lock(mutex);
    return Transaction(false, [&](int* failed) -> LONG {
        return ListNames(kp.lower, "SELECT name FROM keys WHERE parent_l = ?1 ORDER BY path_l", names,
                         failed);
    });
}

LONG SettingsStore::Impl::EnumValues(const std::string& keyPath, std::vector<std::string>* names) {
    KeyPath kp = Normalise(keyPath);
    if (!kp.valid || names == nullptr) {
        return kRegInvalidParameter;
    }
    std::lock_guard<std::mutex> lock(mutex);
    return Transaction(false, [&](int* failed) -> LONG {
        // In the order they were first set, as the registry lists them.
        return ListNames(kp.lower, "SELECT name FROM vals WHERE key_l = ?1 ORDER BY rowid", names, failed);
    });
}

// ---------------------------------------------------------------------------------------------
// The parts of the machine's store, and the calls on this store's one database.

std::unique_ptr<SettingsStore> SettingsStore::RootPart() {
    return std::unique_ptr<SettingsStore>(new SettingsStore(Impl::OpenRootPart()));
}

std::shared_ptr<SettingsStore> SettingsStore::MachineRootPart() {
    static std::mutex mutex;
    static std::shared_ptr<SettingsStore> store;
    static std::string storePath;
    std::lock_guard<std::mutex> lock(mutex);
    std::string path = SettingsDbPath();
    if (!store || path != storePath) {
        store = RootPart();
        storePath = path;
    }
    return store;
}

std::unique_ptr<SettingsStore> SettingsStore::GroupPart() {
    auto part = Impl::OpenClientPart();
    return part ? std::unique_ptr<SettingsStore>(new SettingsStore(std::move(part))) : nullptr;
}

std::unique_ptr<SettingsStore> SettingsStore::OwnPart(const std::string& place, bool keepLog) {
    auto part = Impl::OpenUserPart(place);
    if (!part) return nullptr;
    if (keepLog) {
        int persist = 1;
        sqlite3_file_control(part->db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    }
    return std::unique_ptr<SettingsStore>(new SettingsStore(std::move(part)));
}

std::unique_ptr<SettingsStore> SettingsStore::Snapshot(const std::string& path) {
    auto part = std::make_unique<Impl>();
    part->OpenSnapshot(path);
    return std::unique_ptr<SettingsStore>(new SettingsStore(std::move(part)));
}

std::unique_ptr<SettingsStore> SettingsStore::Refusing(LONG code) {
    auto part = std::make_unique<Impl>();
    part->unusable = code;
    return std::unique_ptr<SettingsStore>(new SettingsStore(std::move(part)));
}

bool SettingsStore::Usable() const { return m_impl->db != nullptr; }

int SettingsStore::UserVersion() { return m_impl->UserVersion(); }

void SettingsStore::SetUserVersion(int version) { m_impl->SetUserVersion(version); }

bool SettingsStore::LowerKeyPath(const std::string& keyPath, std::string* lower) {
    KeyPath kp = Normalise(keyPath);
    *lower = kp.lower;
    return kp.valid;
}

LONG SettingsStore::CreateKey(const std::string& keyPath) { return m_impl->CreateKey(keyPath); }

LONG SettingsStore::OpenKey(const std::string& keyPath) { return m_impl->OpenKey(keyPath); }

LONG SettingsStore::DeleteKey(const std::string& keyPath) { return m_impl->DeleteKey(keyPath); }

LONG SettingsStore::DeleteValue(const std::string& keyPath, const std::string& name) {
    return m_impl->DeleteValue(keyPath, name);
}

LONG SettingsStore::SetValue(const std::string& keyPath, const std::string& name, DWORD type,
                             const void* data, DWORD size) {
    return m_impl->SetValue(keyPath, name, type, data, size);
}

LONG SettingsStore::QueryValue(const std::string& keyPath, const std::string& name, DWORD* type, void* data,
                               DWORD* size) {
    return m_impl->QueryValue(keyPath, name, type, data, size);
}

LONG SettingsStore::EnumKeys(const std::string& keyPath, std::vector<std::string>* names) {
    return m_impl->EnumKeys(keyPath, names);
}

LONG SettingsStore::EnumValues(const std::string& keyPath, std::vector<std::string>* names) {
    return m_impl->EnumValues(keyPath, names);
}

}  // namespace platform
