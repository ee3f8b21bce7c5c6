#include "glimrow/client_update_check.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "dailylog/shared_daily_log.h"
#include "platform/clock_wait.h"
#include "platform/process.h"
#include "platform/user_place.h"

namespace {

void Log(const std::string& text) {
    SharedDailyLog::Instance().Write(LOG_CLIENT_LOGIN, 4, "%s", text.c_str());
}

}  // namespace

TwClientUpdateCheck::TwClientUpdateCheck(ClientUpdateUi& ui, ClientUpdateTiming timing,
                                         const platform::Clock& clock)
    : m_ui(ui),
      m_timing(timing),
      m_clock(clock),
      m_abandoned(std::make_shared<std::atomic<bool>>(false)),
      m_refusedRequired(std::make_shared<std::atomic<bool>>(false)),
      m_untrusted(std::make_shared<std::atomic<bool>>(false)) {}

TwClientUpdateCheck::~TwClientUpdateCheck() {
    if (m_thread.joinable()) m_thread.join();
}

bool TwClientUpdateCheck::UpdateProgramRunning(const std::string& programDir) {
    std::string dir = programDir;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    if (dir.empty() || dir.front() != '/') return false;
    // Only an update program that can replace this client's files: root's, or the client's own
    // user's, run from this folder (a process of that name elsewhere, another user's, or one
    // started by a relative name replaces nothing here).
    const platform::AllowedUsers users{true, ::geteuid(), static_cast<gid_t>(-1)};
    auto updateName = [](const std::string& name) {
        return strcasecmp(name.c_str(), "Quistral") == 0 || strcasecmp(name.c_str(), "Quistral.exe") == 0 ||
               strcasecmp(name.c_str(), "UpdateSetup.exe") == 0;
    };
    for (const auto& p : platform::ListProcesses()) {
        // Both the program and the name the process goes by: a helper forked from the update
        // program that never execs (the service layer's monitor of a service it restarted) keeps
        // the program but calls itself otherwise, and outlives the update by far.
        if (!updateName(p.name) || !updateName(p.task)) continue;
        for (const char* program : {"/Quistral", "/UpdateSetup.exe"}) {
            if (platform::IsInstalledProgram(p.pid, dir + program, users)) return true;
        }
    }
    return false;
}

TwClientUpdateCheck::Start TwClientUpdateCheck::StartUpdateProgram(const ClientUpdateRequest& request) {
    std::string dir = request.programDir;
    if (!dir.empty() && dir.back() == '/') dir.pop_back();
    std::vector<std::string> argv{dir + "/Quistral", "Client"};
    argv.insert(argv.end(), request.clientArgs.begin(), request.clientArgs.end());
    // Replacing root's files needs root: a member's start goes through the administrator prompt.
    const bool elevated = ::geteuid() != 0;
    platform::SpawnOptions options;
    options.directory = dir;
    options.detached = !elevated;
    int fds[2] = {-1, -1};
    if ((elevated || !request.password.empty()) && ::pipe2(fds, O_CLOEXEC) == 0) options.stdinFd = fds[0];
    const pid_t pid =
        elevated ? platform::SpawnAsAdministrator(argv, options) : platform::Spawn(argv, options);
    if (fds[0] >= 0) {
        ::close(fds[0]);
        // A few KiB at most: the pipe takes it whole.
        const std::string text = WriteHandOver(request.password, elevated);
        if (pid > 0) platform::WriteToChildPipe(fds[1], text);
        ::close(fds[1]);
    }
    if (!elevated) return pid > 0 ? Start::kStarted : Start::kFailed;
    if (pid <= 0) {
        Log("[SSLClientCheckUpdate] no administrator prompt here (pkexec cannot be started)");
        return Start::kRefused;
    }
    std::mutex lock;
    std::condition_variable cv;
    for (;;) {
        int code = -1;
        const platform::ElevatedStart outcome = platform::ElevatedStartOutcome(pid, "Quistral", &code);
        if (outcome == platform::ElevatedStart::kStarted) {
            Log("[SSLClientCheckUpdate] the update program runs with the administrator's approval");
            return Start::kStarted;
        }
        if (outcome == platform::ElevatedStart::kRefused) {
            Log("[SSLClientCheckUpdate] the update was not approved by an administrator (pkexec exit " +
                std::to_string(code) + ")");
            return Start::kRefused;
        }
        m_ui.Pump();
        std::unique_lock<std::mutex> l(lock);
        platform::WaitOn(m_clock, l, cv, m_timing.pumpMs, [] { return false; });
    }
}

int TwClientUpdateCheck::CheckUpdate(const ClientUpdateRequest& request, const std::atomic<bool>& cancel) {
    // The list goes where this user may write it: the program folder is root's.
    std::string why;
    const std::string listDir = platform::UserFilePath("", request.programDir, &why);
    if (listDir.empty()) {
        Log("[CheckUpdate] no folder for the update list: " + why);
        return cancel.load() ? -1 : 0;
    }
    CGlimrow lib(listDir.c_str(), m_timing.net);
    auto abandoned = m_abandoned;
    auto ui = [&](auto fn) {
        if (!abandoned->load()) fn();
    };
    auto cancelled = [&] {
        if (!cancel.load()) return false;
        Log("[CheckUpdate] logon cancelled");
        lib.CloseConnect();
        return true;
    };
    ui([&] { m_ui.ShowCheckText(241); });
    std::string server = request.server;
    if (lib.ConnectServer(server.data(), request.port) != 0) {
        Log("cUpdate.ConnectServer failed");
        return cancelled() ? -1 : 0;
    }
    if (cancelled()) return -1;
    ui([&] { m_ui.ShowCheckText(240); });
    char remote[] = "/download/sslvpn/default/ClientUpdateList.txt", local[] = "UpdateList.txt";
    if (unsigned long rc = lib.GetUpdateList(remote, local)) {
        Log("[CheckUpdate] GetUpdateList failed " + std::to_string(rc));
        if (rc == ERROR_UPD_CERTIFICATE) m_untrusted->store(true);
        return cancelled() ? -1 : 0;
    }
    if (cancelled()) return -1;
    ui([&] { m_ui.ShowCheckText(239); });
    if (lib.ParseUpdate(local) != 0) {
        Log("[CheckUpdate] ParseUpdate failed");
        return cancelled() ? -1 : 0;
    }
    if (cancelled()) return -1;
    ui([&] { m_ui.ShowCheckText(238); });
    if (lib.CheckUpdate(request.version.c_str()) == 0) {
        Log("[CheckUpdate] no update");
        return cancelled() ? -1 : 0;
    }
    const char* offered = lib.GetUpdateVersion();
    m_offered = offered != nullptr ? offered : "";
    if (!m_notApproved.empty() && m_offered == m_notApproved) {
        Log("[CheckUpdate] update " + m_offered + " was not approved by an administrator, not offered again");
        return cancelled() ? -1 : 0;
    }
    lib.CloseConnect();
    if (abandoned->load()) return 0;
    m_offeredForced = lib.IsForceUpdate();
    if (m_offeredForced) {
        if (!m_ui.AskYesNo(243)) {
            Log("[CheckUpdate] required update refused");
            m_refusedRequired->store(true);
            ui([&] { m_ui.ShowMessage(236); });
            return -1;
        }
    } else if (!m_ui.AskYesNo(lib.IsNeedUninst() ? 242 : 237)) {
        return 0;
    }
    if (cancelled()) return -1;
    if (lib.SetServerAddr(local, server.data(), request.port) != 0) {
        ui([&] { m_ui.AskYesNo(234); });
        return -1;
    }
    return 1;
}

bool TwClientUpdateCheck::Run(const ClientUpdateRequest& request, const std::atomic<bool>& cancel,
                              int* result) {
    *result = 0;
    m_lastRefused = false;
    m_lastUntrusted = false;
    if (UpdateProgramRunning(request.programDir)) {
        Log("[SSLClientCheckUpdate] an update program runs");
        *result = -1;
        return false;
    }
    if (m_thread.joinable()) m_thread.join();
    m_refusedRequired->store(false);
    m_untrusted->store(false);
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto outcome = std::make_shared<std::atomic<int>>(0);
    m_abandoned->store(false);
    m_thread = std::thread([this, request, &cancel, done, outcome] {
        outcome->store(CheckUpdate(request, cancel));
        done->store(true);
    });
    platform::ClockDeadline deadline(m_clock, m_timing.limitMs);
    std::mutex lock;
    std::condition_variable cv;
    while (!done->load()) {
        if (deadline.Expired()) {
            Log("[SSLClientCheckUpdate] CheckUpdate timeout");
            m_abandoned->store(true);
            break;
        }
        m_ui.Pump();
        std::unique_lock<std::mutex> l(lock);
        platform::WaitOn(m_clock, l, cv, m_timing.pumpMs, [&] { return done->load(); });
    }
    int ret = done->load() ? outcome->load() : 0;
    m_lastRefused = ret == -1 && m_refusedRequired->load();
    m_lastUntrusted = done->load() && m_untrusted->load();
    Log("[SSLClientCheckUpdate] m_nCheckUpdRet=" + std::to_string(ret));
    if (ret == -1 || cancel.load()) {
        *result = -1;
        return false;
    }
    if (ret != 1) return true;
    m_ui.ClearCheckText();
    switch (StartUpdateProgram(request)) {
        case Start::kStarted: *result = 1; return false;
        case Start::kRefused:
            m_ui.ShowMessage(245);
            if (m_offeredForced) {
                // The gateway requires this version: the installed one may not log on, and the
                // next logon asks again, as a required update the user refused does.
                Log("[SSLClientCheckUpdate] required update not applied, no logon");
                m_lastRefused = true;
                *result = -1;
                return false;
            }
            // The installed version logs on, and this version is not asked about again.
            m_notApproved = m_offered;
            return true;
        case Start::kFailed: break;
    }
    Log("[SSLClientCheckUpdate] the update program could not be started");
    m_ui.ShowMessage(230);
    *result = -1;
    return false;
}
