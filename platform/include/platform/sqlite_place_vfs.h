// An SQLite VFS for databases reached through an open folder descriptor.
#pragma once

namespace platform {

// The name of a VFS (for sqlite3_open_v2) that is SQLite's own but takes a path
// "/proc/self/fd/<n>/<name>" as it stands: SQLite would otherwise resolve it to the folder's name
// once and open the journal and side files by that name later, so that a folder renamed in the
// meantime (by another user, in a folder that user may write) could bring them somewhere else.
// Registered once per process, thread-safe; nullptr when it could not be registered.
const char* SqlitePlaceVfs();

}  // namespace platform
