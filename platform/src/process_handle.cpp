#include "platform/process_handle.h"

#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace platform {

ProcessHandle ProcessHandle::Verified(pid_t pid, const std::function<bool(pid_t)>& isIt) {
    ProcessHandle h;
    if (pid <= 1) return h;
    UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!fd) return h;
    h.m_fd = std::move(fd);
    h.m_pid = pid;
    // Checked after the pidfd is held: a process that had not ended after the look was the one
    // looked at, and is the one the pidfd names.
    if (!isIt(pid) || h.Ended(0)) return ProcessHandle();
    return h;
}

ProcessHandle ProcessHandle::OfProgram(pid_t pid, const std::string& program) {
    return Verified(pid, [&](pid_t p) { return RunsProgramFile(p, program); });
}

bool ProcessHandle::Signal(int signal) const {
    if (!m_fd) return false;
    return ::syscall(SYS_pidfd_send_signal, m_fd.Get(), signal, nullptr, 0u) == 0;
}

bool ProcessHandle::Ended(DWORD timeoutMs) const {
    if (!m_fd) return true;
    const int wait = timeoutMs > INT_MAX ? -1 : static_cast<int>(timeoutMs);
    pollfd p{m_fd.Get(), POLLIN, 0};
    int rc;
    while ((rc = ::poll(&p, 1, wait)) < 0 && errno == EINTR) {
    }
    return rc == 1;
}

bool RunsProgramFile(pid_t pid, const std::string& program) {
    if (pid <= 0 || program.empty()) return false;
    char link[PATH_MAX + 16];
    const ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), link, sizeof link - 1);
    if (n <= 0) return false;
    std::string running(link, static_cast<std::size_t>(n));
    char resolved[PATH_MAX];
    // A removed file cannot be resolved any more: its path is taken as written.
    const std::string expected = ::realpath(program.c_str(), resolved) != nullptr ? resolved : program;
    return running == expected || running == expected + " (deleted)";
}

}  // namespace platform
