// A process held by its pidfd: signals and waits reach exactly the process that was verified,
// never a later one that took its number after it ended.
#pragma once
#include <sys/types.h>

#include <functional>
#include <string>

#include "platform/types.h"
#include "platform/unique_fd.h"

namespace platform {

class ProcessHandle {
public:
    ProcessHandle() = default;
    ProcessHandle(ProcessHandle&&) noexcept = default;
    ProcessHandle& operator=(ProcessHandle&&) noexcept = default;

    // Holds `pid` when `isIt(pid)` (which looks at /proc/<pid>) says it is the process meant and
    // the process still runs after that look, so the look was at the process now held. Empty when
    // there is no such process, it is another one, or it ended meanwhile.
    static ProcessHandle Verified(pid_t pid, const std::function<bool(pid_t)>& isIt);
    // Verified by its program link: /proc/<pid>/exe is `program` (or `program` as it was before
    // it was replaced or removed).
    static ProcessHandle OfProgram(pid_t pid, const std::string& program);

    explicit operator bool() const { return m_fd.Valid(); }
    pid_t Pid() const { return m_pid; }
    // Sends `signal` to the process held; false when nothing is held or it has ended.
    bool Signal(int signal) const;
    // True once the process held has ended (a zombie has), waiting up to `timeoutMs` for it;
    // true when nothing is held.
    bool Ended(DWORD timeoutMs) const;

private:
    UniqueFd m_fd;
    pid_t m_pid = -1;
};

// Whether /proc/<pid>/exe names `program` (an absolute path, links in it resolved), also after the
// file was replaced or removed since the start.
bool RunsProgramFile(pid_t pid, const std::string& program);

}  // namespace platform
