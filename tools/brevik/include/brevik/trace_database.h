// Deleting a browser's traces from one of its SQLite databases, in the folder the caller opened.
// The database is the user's own and is taken only as it lies: a regular file of the user with a
// single name, never created, in a folder only the user may write; a journal, WAL or shared-memory
// file beside it that is a link, another user's or has a second name is not adopted (the database
// is then left as it is). Every file is opened through the folder's descriptor, so no rename on
// the way to the folder can redirect it. The deletes run in one transaction with secure deletion
// (freed pages zeroed), waiting for a browser's lock at most the busy time-out. Thread-safe (no
// state but SQLite's own VFS registration, made once).
#pragma once
#include <string>
#include <vector>

namespace brevik {

// One statement and the tables it needs (blank-separated); it is skipped when one is missing.
struct TraceStatement {
    const char* tables;
    const char* sql;
};

enum class TraceDbOutcome {
    kAbsent,   // no such database: nothing to do
    kCleaned,  // committed
    kRefused,  // not the user's own as described above; untouched
    kFailed,   // not a database of this kind, busy or broken; rolled back, untouched
};

struct TraceDbResult {
    TraceDbOutcome outcome = TraceDbOutcome::kAbsent;
    int rows = 0;        // rows the statements changed
    std::string reason;  // why it was refused or failed
};

// Runs the statements whose tables exist on database `name` of folder `dirFd`, all in one
// transaction; kFailed when none of them could run.
TraceDbResult CleanTraceDatabase(int dirFd, const std::string& name, const std::vector<TraceStatement>& steps,
                                 int busyTimeoutMs);

}  // namespace brevik
