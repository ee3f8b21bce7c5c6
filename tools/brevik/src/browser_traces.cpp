// The Firefox and Chromium families' traces.
#include "brevik/browser_traces.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "brevik/profiles_ini.h"
#include "brevik/trace_database.h"
#include "brevik/trace_folders.h"
#include "dailylog/shared_daily_log.h"

namespace brevik {
namespace {

// History goes with the pages only history holds; a page a bookmark or keyword holds stays, without
// its visits, visit count and typed mark. Origins and annotations of the removed pages follow them.
const std::vector<TraceStatement> kPlaces = {
    {"moz_historyvisits", "DELETE FROM moz_historyvisits"},
    {"moz_historyvisits_extra", "DELETE FROM moz_historyvisits_extra"},
    {"moz_inputhistory", "DELETE FROM moz_inputhistory"},
    {"moz_places_metadata", "DELETE FROM moz_places_metadata"},
    {"moz_places_metadata_search_queries", "DELETE FROM moz_places_metadata_search_queries"},
    {"moz_places moz_bookmarks moz_keywords",
     "DELETE FROM moz_places WHERE id NOT IN (SELECT fk FROM moz_bookmarks WHERE fk IS NOT NULL)"
     " AND id NOT IN (SELECT place_id FROM moz_keywords WHERE place_id IS NOT NULL)"},
    {"moz_places", "UPDATE moz_places SET typed = 0, visit_count = 0, last_visit_date = NULL"},
    {"moz_annos moz_places", "DELETE FROM moz_annos WHERE place_id NOT IN (SELECT id FROM moz_places)"},
    {"moz_origins moz_places",
     "DELETE FROM moz_origins WHERE id NOT IN (SELECT origin_id FROM moz_places WHERE origin_id IS NOT "
     "NULL)"},
};
const std::vector<TraceStatement> kFirefoxCookies = {{"moz_cookies", "DELETE FROM moz_cookies"}};
// Chromium keeps bookmarks in a file of their own: every page row is history (typed counts too).
const std::vector<TraceStatement> kChromiumHistory = {
    {"urls", "DELETE FROM urls"},
    {"visits", "DELETE FROM visits"},
    {"keyword_search_terms", "DELETE FROM keyword_search_terms"},
    {"visit_source", "DELETE FROM visit_source"},
    {"segments", "DELETE FROM segments"},
    {"segment_usage", "DELETE FROM segment_usage"},
    {"content_annotations", "DELETE FROM content_annotations"},
    {"context_annotations", "DELETE FROM context_annotations"},
    {"visited_links", "DELETE FROM visited_links"},
};
const std::vector<TraceStatement> kChromiumCookies = {{"cookies", "DELETE FROM cookies"}};

constexpr const char* kChromiumBrowsers[] = {"chromium", "google-chrome"};
constexpr std::size_t kMaxLinkTarget = 256;
constexpr int kMaxChromiumProfiles = 256;

bool ReadLinkAt(int dirFd, const char* name, std::string* target) {
    char buf[kMaxLinkTarget];
    const ssize_t n = ::readlinkat(dirFd, name, buf, sizeof buf);
    if (n < 0) return false;
    // A target cut short could end in another number: it names no process then.
    if (static_cast<std::size_t>(n) == sizeof buf)
        target->clear();
    else
        target->assign(buf, static_cast<std::size_t>(n));
    return true;
}

// A process other than this one holding a POSIX lock on the profile's ".parentlock".
pid_t ParentLockHolder(int profileFd) {
    platform::UniqueFd fd(::openat(profileFd, ".parentlock", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    struct flock query {};
    query.l_type = F_WRLCK;
    query.l_whence = SEEK_SET;
    if (::fcntl(fd.Get(), F_GETLK, &query) != 0 || query.l_type == F_UNLCK) return 0;
    return query.l_pid > 0 ? query.l_pid : -1;
}

std::string HolderText(pid_t holder) {
    return holder > 0 ? "process " + std::to_string(holder) : std::string("a lock that names no process");
}

pid_t FirefoxHolder(int profileFd) {
    std::string target;
    if (ReadLinkAt(profileFd, "lock", &target)) {
        const pid_t holder = LockHolder(target, ":+");
        if (holder != 0) return holder;
    }
    return ParentLockHolder(profileFd);
}

bool CleanDatabase(int dirFd, const std::string& shown, const char* name,
                   const std::vector<TraceStatement>& steps, int busyTimeoutMs) {
    const TraceDbResult r = CleanTraceDatabase(dirFd, name, steps, busyTimeoutMs);
    switch (r.outcome) {
        case TraceDbOutcome::kAbsent: return true;
        case TraceDbOutcome::kCleaned:
            TW_LOG(LOG_CLIENT_LOGIN, 4, "[Brevik]%s/%s: %d rows removed", shown.c_str(), name, r.rows);
            return true;
        case TraceDbOutcome::kRefused:
            TW_LOG(LOG_CLIENT_LOGIN, 4, "[Brevik]%s/%s left alone: %s", shown.c_str(), name,
                   r.reason.c_str());
            return false;
        case TraceDbOutcome::kFailed: break;
    }
    TW_LOG(LOG_CLIENT_LOGIN, 4, "[Brevik]%s/%s not cleaned: %s", shown.c_str(), name, r.reason.c_str());
    return false;
}

bool ReadProfilesIni(const std::string& home, const std::string& root,
                     std::vector<FirefoxProfile>* profiles) {
    platform::UniqueFd dir = OpenInsideHome(home, root);
    if (!dir) return false;
    platform::UniqueFd fd(
        ::openat(dir.Get(), "profiles.ini", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd) return false;
    if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        TW_LOG(LOG_CLIENT_LOGIN, 4, "[Brevik]%s/profiles.ini is not a file of the user: not read",
               root.c_str());
        return false;
    }
    std::string text(kMaxProfilesIniBytes + 1, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(fd.Get(), text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    text.resize(got);
    std::string error;
    if (!ParseProfilesIni(text, profiles, &error)) {
        TW_LOG(LOG_CLIENT_LOGIN, 4, "[Brevik]%s/profiles.ini refused: %s", root.c_str(), error.c_str());
        return false;
    }
    return true;
}

// 1 cleaned, 0 in use, -1 left alone or cleaned in part.
int CleanFirefoxProfile(const std::string& home, const std::string& root, const FirefoxProfile& p,
                        int busyTimeoutMs) {
    const std::string dir = p.relative ? root + "/" + p.path : p.path;
    platform::UniqueFd fd = OpenInsideHome(home, dir);
    if (!fd) {
        TW_LOG(LOG_CLIENT_LOGIN, 4,
               "[Brevik]firefox profile %s is no folder of the user inside the home: left alone",
               dir.c_str());
        return -1;
    }
    const pid_t holder = FirefoxHolder(fd.Get());
    if (holder != 0) {
        TW_LOG(LOG_CLIENT_LOGIN, 4, "[Brevik]firefox profile %s is in use by %s: left whole", dir.c_str(),
               HolderText(holder).c_str());
        return 0;
    }
    bool whole = CleanDatabase(fd.Get(), dir, "places.sqlite", kPlaces, busyTimeoutMs);
    whole = CleanDatabase(fd.Get(), dir, "cookies.sqlite", kFirefoxCookies, busyTimeoutMs) && whole;
    // Firefox keeps the cache of a profile below the profiles.ini folder in the cache home, under
    // the same relative path; a profile elsewhere keeps it inside.
    const std::string cache =
        p.relative ? XdgBase("XDG_CACHE_HOME", home, ".cache") + "/mozilla/firefox/" + p.path + "/cache2"
                   : dir + "/cache2";
    TW_LOG(LOG_CLIENT_LOGIN, 4, "[Brevik]cache szPath=%s", cache.c_str());
    EmptyDirectory(home, cache, false);
    return whole ? 1 : -1;
}

void Count(int outcome, BrowserTraceResult* r) {
    if (outcome > 0)
        ++r->cleaned;
    else if (outcome == 0)
        ++r->inUse;
    else
        ++r->skipped;
}

bool IsChromiumProfile(const std::string& name) {
    if (name == "Default") return true;
    if (name.size() < 9 || name.size() > 16 || name.compare(0, 8, "Profile ") != 0) return false;
    for (std::size_t i = 8; i < name.size(); ++i)
        if (name[i] < '0' || name[i] > '9') return false;
    return true;
}

std::vector<std::string> ChromiumProfiles(int browserFd) {
    std::vector<std::string> names;
    const int listFd = ::dup(browserFd);
    DIR* dir = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (dir == nullptr) {
        if (listFd >= 0) ::close(listFd);
        return names;
    }
    while (const dirent* e = ::readdir(dir)) {
        if (IsChromiumProfile(e->d_name) && names.size() < kMaxChromiumProfiles)
            names.emplace_back(e->d_name);
    }
    ::closedir(dir);
    return names;
}

bool CleanChromiumProfile(const std::string& home, int browserFd, const std::string& browserDir,
                          const char* browser, const std::string& profile, int busyTimeoutMs) {
    const std::string dir = browserDir + "/" + profile;
    platform::UniqueFd fd(
        ::openat(browserFd, profile.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.Get(), &st) != 0 || st.st_uid != ::geteuid()) {
        TW_LOG(LOG_CLIENT_LOGIN, 4, "[Brevik]%s is no folder of the user: left alone", dir.c_str());
        return false;
    }
    bool whole = CleanDatabase(fd.Get(), dir, "History", kChromiumHistory, busyTimeoutMs);
    whole = CleanDatabase(fd.Get(), dir, "Cookies", kChromiumCookies, busyTimeoutMs) && whole;
    platform::UniqueFd network(
        ::openat(fd.Get(), "Network", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (network)
        whole = CleanDatabase(network.Get(), dir + "/Network", "Cookies", kChromiumCookies, busyTimeoutMs) &&
                whole;
    const std::string cache =
        XdgBase("XDG_CACHE_HOME", home, ".cache") + "/" + browser + "/" + profile + "/Cache";
    TW_LOG(LOG_CLIENT_LOGIN, 4, "[Brevik]cache szPath=%s", cache.c_str());
    EmptyDirectory(home, cache, false);
    return whole;
}

}  // namespace

pid_t LockHolder(const std::string& target, const char* separator) {
    const std::size_t at = target.rfind(separator);
    if (at == std::string::npos) return -1;
    const std::string digits = target.substr(at + std::char_traits<char>::length(separator));
    if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    const pid_t pid = static_cast<pid_t>(std::stol(digits));
    if (pid <= 0) return -1;
    return ::kill(pid, 0) == 0 || errno == EPERM ? pid : 0;
}

BrowserTraceResult CleanFirefoxTraces(const std::string& home, int busyTimeoutMs,
                                      const std::atomic<bool>& stopping) {
    BrowserTraceResult result;
    const std::string root = home + "/.mozilla/firefox";
    std::vector<FirefoxProfile> profiles;
    if (!ReadProfilesIni(home, root, &profiles)) return result;
    for (const FirefoxProfile& p : profiles) {
        if (stopping) break;
        Count(CleanFirefoxProfile(home, root, p, busyTimeoutMs), &result);
    }
    return result;
}

BrowserTraceResult CleanChromiumTraces(const std::string& home, int busyTimeoutMs,
                                       const std::atomic<bool>& stopping) {
    BrowserTraceResult result;
    const std::string config = XdgBase("XDG_CONFIG_HOME", home, ".config");
    for (const char* browser : kChromiumBrowsers) {
        const std::string dir = config + "/" + browser;
        platform::UniqueFd fd = OpenInsideHome(home, dir);
        if (!fd) continue;
        const std::vector<std::string> profiles = ChromiumProfiles(fd.Get());
        std::string target;
        const pid_t holder = ReadLinkAt(fd.Get(), "SingletonLock", &target) ? LockHolder(target, "-") : 0;
        if (holder != 0) {
            TW_LOG(LOG_CLIENT_LOGIN, 4, "[Brevik]%s is in use by %s: its %zu profiles left whole",
                   dir.c_str(), HolderText(holder).c_str(), profiles.size());
            result.inUse += static_cast<int>(profiles.size());
            continue;
        }
        for (const std::string& profile : profiles) {
            if (stopping) return result;
            Count(CleanChromiumProfile(home, fd.Get(), dir, browser, profile, busyTimeoutMs) ? 1 : -1,
                  &result);
        }
    }
    return result;
}

}  // namespace brevik
