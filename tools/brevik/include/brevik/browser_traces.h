// The desktop's browsers and their traces: history, typed addresses, cookies and cache of the
// Firefox family (the profiles ~/.mozilla/firefox/profiles.ini names) and of the Chromium family
// ($XDG_CONFIG_HOME/chromium and .../google-chrome, profiles "Default" and "Profile N"). What the
// user keeps stays: bookmarks and the history rows they hold, saved logins, preferences,
// extensions and every other file.
//
// A profile a running browser holds is left whole: a Firefox profile whose "lock" link
// ("IP:+PID") names a live process or whose ".parentlock" carries another process's lock; every
// profile of a Chromium-family browser whose "SingletonLock" link ("host-PID") names a live
// process. A lock naming an ended process holds nothing. Every folder is reached from the home
// without following links (trace_folders.h); profiles elsewhere are left alone. Each profile
// outcome goes to the daily log. Thread-safe (no state); `stopping` ends the work between profiles.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <string>

namespace brevik {

struct BrowserTraceResult {
    int cleaned = 0;  // profiles cleaned (each of their databases cleaned or absent)
    int inUse = 0;    // profiles left whole: a running browser holds them
    int skipped = 0;  // profiles left alone or not cleaned completely (see the log)
};

// The live process holding a lock link whose target is `target`: its pid; 0 when the process has
// ended; -1 when the target names no process (the lock is then taken as held).
pid_t LockHolder(const std::string& target, const char* separator);

BrowserTraceResult CleanFirefoxTraces(const std::string& home, int busyTimeoutMs,
                                      const std::atomic<bool>& stopping);
BrowserTraceResult CleanChromiumTraces(const std::string& home, int busyTimeoutMs,
                                       const std::atomic<bool>& stopping);

}  // namespace brevik
