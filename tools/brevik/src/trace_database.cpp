// The browsers' databases, opened only as the user's own.
#include "brevik/trace_database.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <sstream>

#include "platform/sqlite_place_vfs.h"

namespace brevik {
namespace {

constexpr const char* kProcFd = "/proc/self/fd/";  // files reached through their folder's descriptor

enum class FileState { kAbsent, kOwn, kForeign };

FileState StateOf(int dirFd, const std::string& name) {
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? FileState::kAbsent : FileState::kForeign;
    }
    const bool own = S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1;
    return own ? FileState::kOwn : FileState::kForeign;
}

// Why the database may not be taken as the user's own; empty when it may.
std::string Unadoptable(int dirFd, const std::string& name) {
    struct stat folder {};
    if (::fstat(dirFd, &folder) != 0 || folder.st_uid != ::geteuid() ||
        (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return "its folder is not the user's alone";
    if (StateOf(dirFd, name) != FileState::kOwn) return "not a regular file of the user with a single name";
    for (const char* side : {"-journal", "-wal", "-shm"}) {
        if (StateOf(dirFd, name + side) == FileState::kForeign)
            return std::string("its ") + (side + 1) +
                   " file is not a regular file of the user with a single name";
    }
    return {};
}

class Db {
public:
    ~Db() { sqlite3_close(m_db); }
    bool Open(const std::string& path, int busyTimeoutMs) {
        const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_PRIVATECACHE;
        if (sqlite3_open_v2(path.c_str(), &m_db, flags, platform::SqlitePlaceVfs()) != SQLITE_OK)
            return false;
        sqlite3_busy_timeout(m_db, busyTimeoutMs);
        return true;
    }
    bool Exec(const char* sql) { return sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }
    bool HasTables(const char* tables) {
        std::istringstream names(tables);
        std::string table;
        while (names >> table) {
            sqlite3_stmt* s = nullptr;
            const char* sql = "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?";
            bool found = sqlite3_prepare_v2(m_db, sql, -1, &s, nullptr) == SQLITE_OK &&
                         sqlite3_bind_text(s, 1, table.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK &&
                         sqlite3_step(s) == SQLITE_ROW;
            sqlite3_finalize(s);
            if (!found) return false;
        }
        return true;
    }
    int Changes() { return sqlite3_changes(m_db); }
    std::string Error() { return m_db != nullptr ? sqlite3_errmsg(m_db) : "out of memory"; }

private:
    sqlite3* m_db = nullptr;
};

}  // namespace

TraceDbResult CleanTraceDatabase(int dirFd, const std::string& name, const std::vector<TraceStatement>& steps,
                                 int busyTimeoutMs) {
    TraceDbResult result;
    if (StateOf(dirFd, name) == FileState::kAbsent) return result;
    result.reason = Unadoptable(dirFd, name);
    if (!result.reason.empty()) {
        result.outcome = TraceDbOutcome::kRefused;
        return result;
    }
    result.outcome = TraceDbOutcome::kFailed;
    Db db;
    const std::string path = kProcFd + std::to_string(dirFd) + "/" + name;
    // secure_delete: the rows' bytes do not stay behind in freed pages.
    if (!db.Open(path, busyTimeoutMs) || !db.Exec("PRAGMA secure_delete = ON") ||
        !db.Exec("BEGIN IMMEDIATE")) {
        result.reason = db.Error();
        return result;
    }
    int ran = 0;
    for (const TraceStatement& step : steps) {
        if (!db.HasTables(step.tables)) continue;
        if (!db.Exec(step.sql)) {
            result.reason = db.Error();
            db.Exec("ROLLBACK");
            return result;
        }
        ++ran;
        result.rows += db.Changes();
    }
    if (ran == 0) {
        result.reason = "none of the tables it should hold is there";
        db.Exec("ROLLBACK");
        return result;
    }
    if (!db.Exec("COMMIT")) {
        result.reason = db.Error();
        db.Exec("ROLLBACK");
        return result;
    }
    result.outcome = TraceDbOutcome::kCleaned;
    result.reason.clear();
    return result;
}

}  // namespace brevik
