#include "approved_run.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "dailylog/shared_daily_log.h"
#include "platform/machine_root.h"
#include "platform/unique_fd.h"

extern char** environ;

namespace quistral {

namespace {

void Log(const std::string& text) { SharedDailyLog::Instance().Write(LOG_ALWAYS_40, 4, "%s", text.c_str()); }

// What a run for another user keeps of the environment pkexec left: the display to show the
// dialog on, the language of its texts, and root's own machine root (pkexec clears QEL_ROOT; a
// root that set it is root's choice). The toolkit's platform only by one of these names.
bool Kept(const std::string& entry) {
    const std::string name = entry.substr(0, entry.find('='));
    const std::string value = entry.size() > name.size() ? entry.substr(name.size() + 1) : std::string();
    for (const char* keep : {"DISPLAY", "XAUTHORITY", "LANG", "LANGUAGE", "TERM", "PKEXEC_UID", "QEL_ROOT"})
        if (name == keep) return true;
    if (name.rfind("LC_", 0) == 0) return true;
    return name == "QT_QPA_PLATFORM" && (value == "xcb" || value == "offscreen");
}

void KeepOnlyRootsEnvironment() {
    std::vector<std::string> kept;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e)
        if (Kept(*e)) kept.emplace_back(*e);
    ::clearenv();
    for (const std::string& entry : kept) ::putenv(::strdup(entry.c_str()));
    ::setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
    ::setenv("HOME", "/root", 1);
    ::setenv("USER", "root", 1);
    ::setenv("LOGNAME", "root", 1);
}

bool MemberOfInstallsGroup(uid_t uid, std::string* why) {
    const gid_t group = platform::ClientGroupId();
    if (group == 0) {
        *why = "the install's group " + platform::ClientGroupName() + " does not exist";
        return false;
    }
    passwd pw{};
    passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
        *why = "user " + std::to_string(uid) + " does not exist";
        return false;
    }
    int count = 256;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0) count = 0;
    for (int i = 0; i < count; ++i)
        if (groups[static_cast<std::size_t>(i)] == group) return true;
    *why = std::string("user ") + pw.pw_name + " is not a member of the install's group " +
           platform::ClientGroupName();
    return false;
}

}  // namespace

uid_t ApprovedFor() {
    const char* text = std::getenv("PKEXEC_UID");
    if (::getuid() != 0 || text == nullptr || *text == '\0') return 0;
    char* end = nullptr;
    const unsigned long uid = std::strtoul(text, &end, 10);
    return end != nullptr && *end == '\0' && uid > 0 && uid < 0xFFFFFFFFul ? static_cast<uid_t>(uid) : 0;
}

void AdoptInstallsMachineRoot(const std::string& programDir) {
    if (ApprovedFor() == 0 || std::getenv("QEL_ROOT") != nullptr) return;
    const std::string path = programDir + "/" + kMachineRootRecord;
    const platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 ||
        (st.st_mode & 022) != 0)
        return;
    char text[4096] = {};
    const ssize_t n = ::read(fd.Get(), text, sizeof(text) - 1);
    std::string root(text, n > 0 ? static_cast<std::size_t>(n) : 0);
    while (!root.empty() && root.back() == '\n') root.pop_back();
    if (root.size() < 2 || root[0] != '/' || root.find('\n') != std::string::npos) return;
    ::setenv("QEL_ROOT", root.c_str(), 1);
    platform::ResetMachineRoot();
}

bool PrepareApprovedRun(const std::string& programDir, std::string* refusal) {
    const uid_t caller = ApprovedFor();
    if (caller == 0) return true;
    KeepOnlyRootsEnvironment();
    AdoptInstallsMachineRoot(programDir);
    // The group as the install recorded it in the machine root, never as a caller could name it.
    platform::ResetMachineRoot();
    std::string why;
    if (MemberOfInstallsGroup(caller, &why)) return true;
    Log("[InitInstance] refused: " + why);
    *refusal = "Quistral: refused: " + why + "\n";
    return false;
}

}  // namespace quistral
