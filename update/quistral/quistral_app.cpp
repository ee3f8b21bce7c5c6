#include "quistral_app.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "dailylog/shared_daily_log.h"
#include "glimrow/hand_over.h"
#include "platform/machine_root.h"
#include "platform/named_objects.h"
#include "platform/process.h"
#include "platform/process_handle.h"
#include "platform/service_control.h"
#include "platform/unique_fd.h"
#include "approved_run.h"
#include "update_texts.h"

namespace quistral {

namespace {

constexpr const char* kMutexName = "Global\\MorvaneQelCltUpdMutex";
constexpr const char* kCleanerEvent = "Global\\TerminateMorvaneBrevikEvent";
constexpr std::size_t kTokenMax = 128;

void Log(const std::string& text) { SharedDailyLog::Instance().Write(LOG_ALWAYS_40, 4, "%s", text.c_str()); }

bool StartNetworkService() {
    DWORD rc = platform::StartServiceByName(UpdateWorker::kNetworkService);
    return rc == 0 || rc == platform::kErrorServiceAlreadyRunning;
}

bool StopNetworkService() {
    platform::SERVICE_STATUS st{};
    DWORD rc =
        platform::ControlServiceByName(UpdateWorker::kNetworkService, platform::SERVICE_CONTROL_STOP, &st);
    return rc == 0 || rc == platform::kErrorServiceNotActive;
}

// What the client handed over on our standard input (never on a command line), read to its end
// or the bound.
UpdateHandOver ReadHandOver(int fd, DWORD timeoutMs) {
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return {};
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (text.size() < kHandOverMax) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buf[512];
        ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    return ParseHandOver(text);
}

// Starts the client with its arguments; a password goes to its standard input. The client comes
// back as the user whose client the update stopped, or who asked for the update through an
// administrator (`asUser`), never as root for them: such a client gets nothing of the caller's
// environment from root but the session values it handed over, and takes the rest back itself,
// as that user, from its own place (kRestartMarker). 0: root's own run.
void StartClient(const std::string& programDir, const std::vector<std::string>& args,
                 const UpdateHandOver& handOver, uid_t asUser) {
    std::vector<std::string> argv{programDir + "/VornClient"};
    argv.insert(argv.end(), args.begin(), args.end());
    platform::SpawnOptions options;
    options.directory = programDir;
    options.detached = true;
    if (asUser != 0) {
        passwd pw{};
        passwd* found = nullptr;
        std::vector<char> buf(16384);
        if (::getpwuid_r(asUser, &pw, buf.data(), buf.size(), &found) != 0 || !found) {
            Log("[InitInstance] no user " + std::to_string(asUser) + ": the client is not started");
            return;
        }
        options.uid = static_cast<int>(pw.pw_uid);
        options.gid = static_cast<int>(pw.pw_gid);
        if (asUser == ApprovedFor()) options.extraEnv = handOver.session;
        options.extraEnv.push_back(std::string(kRestartMarker) + "=1");
        Log("[InitInstance] the client comes back as user " + std::string(pw.pw_name));
    } else if (::getuid() != ::geteuid()) {
        // Installed set-user-id, we give the client back to the user who started us.
        options.uid = static_cast<int>(::getuid());
        options.gid = static_cast<int>(::getgid());
    }
    int pipeFds[2] = {-1, -1};
    if (!handOver.password.empty() && ::pipe2(pipeFds, O_CLOEXEC) == 0) options.stdinFd = pipeFds[0];
    pid_t pid = platform::Spawn(argv, options);
    if (pipeFds[0] >= 0) {
        ::close(pipeFds[0]);
        std::string line = handOver.password + "\n";
        if (pid > 0) platform::WriteToChildPipe(pipeFds[1], line);
        ::close(pipeFds[1]);
    }
    Log(pid > 0 ? "[InitInstance] client started" : "[InitInstance] the client could not be started");
}

// Whose client the update is about to stop: a user's (not root's) client of this install.
uid_t RunningClientsUser(const std::string& programDir) {
    std::vector<uid_t> users;
    InstalledClients(programDir, &users);
    for (const uid_t uid : users)
        if (uid != 0) return uid;
    return 0;
}

}  // namespace

CommandLine ParseCommandLine(const std::vector<std::string>& args) {
    CommandLine cl;
    if (args.empty()) {
        cl.action = CommandLine::Action::kStartServiceOnly;
        return cl;
    }
    const std::string& word = args[0];
    if (word == "CheckClient") {
        cl.mode = UpdateMode::kCheckClient;
    } else if (word == "Client") {
        cl.mode = UpdateMode::kClient;
    } else if (word == "Plugin") {
        cl.mode = UpdateMode::kPlugin;
    } else {
        return cl;
    }
    for (std::size_t i = 1; i < args.size(); ++i)
        if (!args[i].empty()) cl.rest.push_back(args[i]);
    if (cl.rest.empty()) {
        if (cl.mode == UpdateMode::kPlugin) cl.action = CommandLine::Action::kStartServiceOnly;
        return cl;
    }
    // The client's arguments are an option ("-logon ...", "-browserlogon ...").
    if (cl.mode == UpdateMode::kClient && cl.rest[0][0] != '-') return cl;
    cl.token = cl.rest[0].substr(0, kTokenMax);
    cl.action = CommandLine::Action::kRun;
    return cl;
}

std::string UsageNote(const std::vector<std::string>& args) {
    if (ParseCommandLine(args).action != CommandLine::Action::kEnd) return {};
    std::string note;
    if (args.size() == 1 && args[0] == "CheckClient")
        note =
            "Quistral: CheckClient needs one more word (any, it is handed to a full setup program when "
            "the update brings one), e.g.: Quistral CheckClient now\n";
    return note +
           "Usage: Quistral                        start the network service\n"
           "       Quistral CheckClient WORD       ask the update server of the last logon for a newer "
           "client, apply it (as root) and start the client\n"
           "       Quistral Client -logon USER -   the client's own start after its check (the password on "
           "standard input)\n"
           "       Quistral Plugin WORD            the plug-in's update\n";
}

bool StopCleaner(const std::string& programDir, const AppTiming& timing) {
    auto ev = platform::NamedEvent::Open(kCleanerEvent);
    if (!ev) {
        Log("[InitInstance] the cleaner is not running");
        return true;
    }
    ev->Set();
    Log("[InitInstance] setEvent(Global\\TerminateMorvaneBrevikEvent)");
    ev.reset();  // our own handle would keep the name alive
    auto start = std::chrono::steady_clock::now();
    auto elapsed = [&] {
        return static_cast<DWORD>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                .count());
    };
    bool killed = false;
    for (;;) {
        if (!killed && elapsed() > timing.cleanerKillAfterMs) {
            Log("[InitInstance] the cleaner did not end in time");
            killed = true;
            // Only the install's own cleaner: a process merely named so, or one that took the
            // number of a cleaner that just ended, is not ours to kill.
            const std::string cleaner = programDir + "/Brevik";
            for (const auto& p : platform::ListProcesses()) {
                if (strcasecmp(p.name.c_str(), "Brevik") != 0) continue;
                const auto held = platform::ProcessHandle::OfProgram(p.pid, cleaner);
                if (!held) continue;
                Log("[InitInstance] Find Brevik.exe PID=" + std::to_string(p.pid));
                if (!held.Signal(SIGKILL)) killed = false;  // tried again next round
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(timing.cleanerPollMs));
        if (!platform::NamedObjectExists(kCleanerEvent)) {
            Log("[InitInstance] the cleaner has ended");
            return true;
        }
        if (elapsed() > timing.cleanerGiveUpMs) {
            Log("[InitInstance] the cleaner may still run");
            return false;
        }
    }
}

// Named objects are open to every local user: a mark held by a process of neither this user nor
// root is no update program this one must wait for, and the user is told whose it is.
std::string ForeignHolderText() {
    platform::NamedObjectHolder h;
    if (!platform::FindNamedObjectHolder(kMutexName, &h) || !h.uidKnown || platform::HeldByUserOrRoot(h))
        return std::string();
    Log("[InitInstance] the update mark is held by pid " + std::to_string(h.pid) + " of user " + h.user);
    const std::string file = platform::NamedObjectFile(kMutexName);
    const std::string program = h.program.empty() ? "?" : h.program;
    if (IsChinese())
        return std::string("\n\n“") + kMutexName + "”被用户 " + h.user + " 的进程 " + std::to_string(h.pid) +
               "（" + program + "）占用，它不是升级程序。\n管理员可结束占用文件 " + file + " 的进程。";
    return std::string("\n\n\"") + kMutexName + "\" is held by process " + std::to_string(h.pid) + " (" +
           program + ") of user " + h.user + ", not by an update program.\nAn administrator can end the " +
           "process that holds the file " + file + ".";
}

namespace {

// The client's own arguments and what it handed over on standard input. "-logon user
// [password|-]": a password given here (by an old client) leaves the command line; "-" (or
// nothing) means it comes on standard input. The restarted client gets "-logon user -" and the
// password on its standard input. A run for another user keeps only the client's own options, each
// word bounded, and gives them to that user's client alone.
UpdateHandOver TakeClientWords(CommandLine& cl, const AppConfig& config, bool approved) {
    UpdateHandOver handOver;
    if (cl.action != CommandLine::Action::kRun || cl.mode != UpdateMode::kClient) return handOver;
    handOver = ReadHandOver(config.stdinFd, config.timing.passwordReadMs);
    if (cl.rest[0] == "-logon") {
        if (cl.rest.size() > 2 && cl.rest[2] != "-") handOver.password = cl.rest[2];
        if (cl.rest.size() >= 2) {
            cl.rest.resize(2);
            cl.rest.push_back("-");
        }
    }
    if (approved) {
        bool own = (cl.rest[0] == "-logon" || cl.rest[0] == "-browserlogon") && cl.rest.size() <= 5;
        for (const std::string& word : cl.rest) own = own && word.size() <= 256;
        if (!own) cl.rest.clear();
    }
    return handOver;
}

}  // namespace

int RunQuistral(const std::vector<std::string>& args, AppShell& shell, const AppConfig& config) {
    const uid_t approvedFor = ApprovedFor();
    SetChinese(ChooseChinese());
    Log(std::string("[CQuistralApp::InitInstance] langid=") + (IsChinese() ? "2052" : "1033"));
    auto mutex = platform::NamedMutex::Create(kMutexName, true);
    if (!mutex || mutex->AlreadyExisted()) {
        mutex.reset();
        shell.Message(
            Tr("There is an update progress running, please try again later.") + ForeignHolderText(),
            Tr("Update Tips"));
        return 0;
    }
    CommandLine cl = ParseCommandLine(args);
    const UpdateHandOver handOver = TakeClientWords(cl, config, approvedFor != 0);
    if (cl.action == CommandLine::Action::kStartServiceOnly) {
        StartNetworkService();
        return 0;
    }
    if (cl.action != CommandLine::Action::kRun) {
        const std::string usage = UsageNote(args);
        Log("[InitInstance] nothing to do: " + usage.substr(0, usage.find('\n')));
        std::fputs(usage.c_str(), stderr);
        return 0;
    }
    if (cl.mode == UpdateMode::kPlugin && !StopNetworkService()) {
        shell.Message(Tr("Unable to set service status, please close anti-virus softwares and try again."),
                      Tr("Update Tips"));
        StartNetworkService();
        return 0;
    }
    StopCleaner(config.programDir, config.timing);
    // Whose client the update stops, found before it is stopped: it comes back as that user.
    const uid_t clientUser = approvedFor != 0                 ? approvedFor
                             : cl.mode != UpdateMode::kPlugin ? RunningClientsUser(config.programDir)
                                                              : 0;

    UpdateConfig uc;
    uc.mode = cl.mode;
    uc.programDir = config.programDir;
    // A setup program an update brings runs as root: it gets our own word, never the caller's.
    uc.argToken = approvedFor != 0 ? (cl.mode == UpdateMode::kPlugin ? "Plugin" : "Client") : cl.token;
    uc.startTime = static_cast<std::uint32_t>(std::time(nullptr));
    uc.timing = config.updateTiming;
    uc.netTiming = config.netTiming;
    uc.approvedFor = approvedFor;
    if (uc.approvedFor != 0)
        Log("[InitInstance] started through pkexec for user " + std::to_string(uc.approvedFor));
    int result = shell.RunDialog(uc);
    Log("[InitInstance] dialog result " + std::to_string(result));

    // The restarted client must find the update over, or it would refuse to log on.
    mutex->Release();
    mutex.reset();
    // Nor may it take this process's last moments for an update in progress: the update is over,
    // and the process no longer goes by the update program's name.
    platform::SetTaskName("Quistral-done");
    if (cl.mode == UpdateMode::kPlugin) {
        StartNetworkService();
    } else if (result == 1 || cl.mode == UpdateMode::kClient) {
        // The client quit for the update: it comes back whatever the outcome.
        StartClient(config.programDir,
                    cl.mode == UpdateMode::kCheckClient ? std::vector<std::string>{} : cl.rest, handOver,
                    clientUser);
    }
    return 0;
}

}  // namespace quistral
