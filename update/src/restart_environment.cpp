// The client's own record of its environment for its restart after an update (hand_over.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "glimrow/hand_over.h"
#include "platform/unique_fd.h"
#include "platform/user_place.h"

extern char** environ;

namespace {

std::string FilePath(std::string* error) {
    std::string why;
    const std::string place = ::geteuid() == 0 ? std::string() : platform::UserPlace(&why);
    if (place.empty() && error != nullptr)
        *error = ::geteuid() == 0 ? "root's run has no place of its own" : "no place of this user's: " + why;
    return place.empty() ? place : place + "/" + kRestartEnvironmentFile;
}

}  // namespace

bool RecordRestartEnvironment(std::string* error) {
    const std::string path = FilePath(error);
    if (path.empty()) return false;
    std::string temporary = path + ".XXXXXX";
    const platform::UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
    const std::string text = WriteRestartEnvironment(environ);
    bool ok = fd && ::fchmod(fd.Get(), 0600) == 0 &&
              ::write(fd.Get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ok = ok && ::rename(temporary.c_str(), path.c_str()) == 0;
    if (!ok) {
        if (fd) ::unlink(temporary.c_str());
        if (error != nullptr) *error = "cannot write " + path;
    }
    return ok;
}

bool TakeRestartEnvironment(std::vector<std::string>* entries, std::string* error) {
    entries->clear();
    const std::string path = FilePath(error);
    if (path.empty()) return false;
    const platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    // Only what this user's client wrote: a planted link, a shared or larger file is not taken.
    if (!fd || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        st.st_nlink != 1 || (st.st_mode & 077) != 0 ||
        st.st_size > static_cast<off_t>(kRestartEnvironmentFileMax)) {
        if (error != nullptr) *error = "no recorded environment of this user's own in " + path;
        return false;
    }
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    for (ssize_t n; got < text.size() && (n = ::read(fd.Get(), text.data() + got, text.size() - got)) > 0;)
        got += static_cast<std::size_t>(n);
    text.resize(got);
    // Taken once: a later start of the client is a start of its own.
    ::unlink(path.c_str());
    *entries = ParseRestartEnvironment(text);
    return true;
}

bool ResumeAfterUpdate(char** argv, std::string* error) {
    if (std::getenv(kRestartMarker) == nullptr || ::geteuid() == 0) return true;
    ::unsetenv(kRestartMarker);
    std::vector<std::string> entries;
    if (!TakeRestartEnvironment(&entries, error) || entries.empty())
        return std::getenv("DISPLAY") != nullptr || std::getenv("WAYLAND_DISPLAY") != nullptr;
    std::vector<char*> envp;
    for (std::string& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);
    ::execve("/proc/self/exe", argv, envp.data());
    if (error != nullptr) *error = "cannot run again with the recorded environment";
    return true;
}
