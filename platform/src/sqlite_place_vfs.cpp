#include "platform/sqlite_place_vfs.h"

#include <sqlite3.h>

#include <cstring>

namespace platform {
namespace {

constexpr const char* kProcFd = "/proc/self/fd/";
sqlite3_vfs* g_baseVfs = nullptr;

int FullPathname(sqlite3_vfs* vfs, const char* name, int size, char* out) {
    if (std::strncmp(name, kProcFd, std::strlen(kProcFd)) != 0) {
        return g_baseVfs->xFullPathname(vfs, name, size, out);
    }
    const std::size_t length = std::strlen(name);
    if (size <= 0 || length >= static_cast<std::size_t>(size)) return SQLITE_CANTOPEN;
    std::memcpy(out, name, length + 1);
    return SQLITE_OK;
}

}  // namespace

const char* SqlitePlaceVfs() {
    static const char* name = [] {
        static sqlite3_vfs vfs;
        g_baseVfs = sqlite3_vfs_find(nullptr);
        if (g_baseVfs == nullptr) return static_cast<const char*>(nullptr);
        vfs = *g_baseVfs;  // its app data too: the unix VFS finds its locking style there
        vfs.pNext = nullptr;
        vfs.zName = "qel-place";
        vfs.xFullPathname = FullPathname;
        return sqlite3_vfs_register(&vfs, 0) == SQLITE_OK ? vfs.zName : static_cast<const char*>(nullptr);
    }();
    return name;
}

}  // namespace platform
