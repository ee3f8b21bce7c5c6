// The GUI watchdog and the restore of the saved route table.
#include "platform/client_settings.h"
#include "service/gui_watchdog.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <strings.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>

#include "platform/clock_wait.h"
#include "platform/filter_device.h"
#include "platform/machine_root.h"
#include "platform/process.h"
#include "client_store/machine_settings.h"
#include "platform/settings_store.h"
#include "platform/user_place.h"
#include "service/route_command.h"
#include "service/route_table_file.h"
#include "service_log.h"

namespace service {
namespace {

constexpr const char* kTag = "[CheckGUIThread::CheckRouteList]";

RouteRecord RecordOf(const MIB_IPFORWARDROW& r) {
    return RouteRecord{r.dwForwardDest,    r.dwForwardMask, r.dwForwardNextHop,
                       r.dwForwardIfIndex, r.dwForwardType, r.dwForwardMetric1};
}

struct LostRoute {
    MIB_IPFORWARDROW row;
    bool isDefault;
};

// A route through a next hop goes in only while a route on the link reaches that hop: the routes
// on the link come first, and a route that fails is tried again as long as another one went in
// since (the one it needed may have come later in the saved order).
void AddLostRoutes(platform::RouteTable& table, std::vector<LostRoute> lost) {
    std::stable_partition(lost.begin(), lost.end(), [](const LostRoute& l) {
        return l.row.dwForwardType == platform::MIB_IPROUTE_TYPE_DIRECT || l.row.dwForwardNextHop == 0;
    });
    for (bool progress = true; progress && !lost.empty();) {
        progress = false;
        std::vector<LostRoute> failed;
        for (const LostRoute& l : lost) {
            const auto& s = l.row;
            RouteRecord record = RecordOf(s);
            DWORD rc = 0;
            if (l.isDefault) {
                record.destination = record.mask = 0;
                rc = ApiAddRoute(table, record);
                SVC_LOG("%s ApiAddRoute default return %d, lasterror=%d", kTag, static_cast<int>(rc),
                        static_cast<int>(rc));
            } else {
                // With the protocol it was saved with: a connected route comes back as the kernel's.
                rc = ApiAddRoute(table, record,
                                 s.dwForwardProto == platform::MIB_IPPROTO_LOCAL
                                     ? platform::MIB_IPPROTO_LOCAL
                                     : platform::MIB_IPPROTO_NETMGMT);
                SVC_LOG("%s ApiAddRoute return %d, lasterror=%d", kTag, static_cast<int>(rc),
                        static_cast<int>(rc));
            }
            if (rc == 0 || rc == platform::kErrorObjectAlreadyExists) {
                progress = true;
            } else {
                failed.push_back(l);
            }
        }
        lost.swap(failed);
    }
}

}  // namespace

int FindClients(const std::string& programName, const ClientProcessView& view, std::vector<pid_t>* found,
                std::vector<pid_t>* refused) {
    found->clear();
    if (refused != nullptr) refused->clear();
    const auto processes = view.list ? view.list() : platform::ListProcesses();
    if (processes.empty()) {
        SVC_LOG("[CheckGUIExist] CreateToolhelp32Snapshot fail, errorcode=%d.", errno);
        return 0;
    }
    const auto rootOf = view.machineRoot ? view.machineRoot : platform::ProcessMachineRoot;
    const auto netOf = view.netNamespace ? view.netNamespace : platform::ProcessNetNamespace;
    // The install's client is the program beside the service's own, whatever a process calls itself.
    const std::string program = !programName.empty() && programName.front() == '/'
                                    ? programName
                                    : platform::ProgramDir() + "/" + programName;
    const std::string name = program.substr(program.rfind('/') + 1);
    const std::string withExe = name + ".exe";
    const platform::AllowedUsers users{true, static_cast<uid_t>(-1), platform::ClientGroupId()};
    const auto isClient = view.isClient ? view.isClient : [&](pid_t pid) {
        return platform::IsInstalledProgram(pid, program, users);
    };
    std::string ownRoot;
    platform::NamespaceId ownNet;
    bool ownKnown = false;
    for (const auto& p : processes) {
        if (strcasecmp(p.name.c_str(), name.c_str()) != 0 &&
            strcasecmp(p.name.c_str(), withExe.c_str()) != 0) {
            continue;
        }
        // Our own machine is looked up only once a client of that name is found.
        if (!ownKnown) {
            if (!rootOf(0, &ownRoot) || !netOf(0, &ownNet)) return 0;
            ownKnown = true;
        }
        std::string root;
        platform::NamespaceId net;
        // A client whose machine cannot be read (it ended meanwhile) is not ours.
        if (!rootOf(p.pid, &root) || !netOf(p.pid, &net)) continue;
        if (!(net == ownNet && platform::SameFolder(root, ownRoot))) continue;
        if (isClient(p.pid)) {
            found->push_back(p.pid);
        } else if (refused != nullptr) {
            refused->push_back(p.pid);
        }
    }
    return found->empty() ? 2 : 1;
}

int CheckGUIExist(const std::string& programName, const ClientProcessView& view, pid_t* found) {
    std::vector<pid_t> clients;
    const int state = FindClients(programName, view, &clients);
    if (state == 1 && found != nullptr) *found = clients.front();
    return state;
}

DWORD GetServerAddr() { return GetServerAddr(*client_store::Machine()); }

DWORD GetServerAddr(platform::SettingsStore& settings) {
    std::string text;
    platform::SettingsStore* store = &settings;
    if (store->OpenKey(platform::client_settings::kClientKey) != platform::kRegOk) {
        SVC_LOG("[GetServerAddr] open key error");
        return 0;
    }
    if (store->GetString(platform::client_settings::kClientKey, platform::client_settings::kServerAddr,
                         &text) != platform::kRegOk ||
        text.empty() || text.size() > 256) {
        SVC_LOG("[GetServerAddr] query ServerAddr error");
        return 0;
    }
    in_addr a{};
    if (inet_pton(AF_INET, text.c_str(), &a) == 1) return a.s_addr;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    if (getaddrinfo(text.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return 0;
    const DWORD address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(found);
    return address;
}

DWORD GetProxyAddr() { return GetProxyAddr(*client_store::Machine()); }

DWORD GetProxyAddr(platform::SettingsStore& settings) {
    platform::SettingsStore* store = &settings;
    const char* key = platform::client_settings::kClientKey;
    std::string text;
    if (store->GetString(key, platform::client_settings::kUseProxy, &text) != platform::kRegOk ||
        strcasecmp(text.c_str(), "yes") != 0)
        return 0;
    if (store->GetString(key, platform::client_settings::kProxyAddr, &text) != platform::kRegOk ||
        text.size() > 256)
        return 0;
    in_addr a{};
    return inet_pton(AF_INET, text.c_str(), &a) == 1 ? a.s_addr : 0;
}

DWORD SetAdapterMediaDisconnect() {
    auto device = platform::FilterDevice::Open();
    if (!device) {
        SVC_LOG("[CheckGUIThread::SetAdapterMediaDisconnect] 获取网卡句柄失败.");
        return 0;
    }
    TW_MEDIA_STATUS status{};
    std::memcpy(status.mac, kVirtualAdapterMac, 6);
    status.state = 0;
    DWORD returned = 0;
    const BOOL media = device->DeviceIoControl(IOCTL_NDIS_FILTER_SET_MEDIA_STATUS, &status, sizeof(status),
                                               nullptr, 0, &returned);
    SVC_LOG("[CheckGUIThread::SetAdapterMediaDisconnect] return %d.", media);
    const BOOL stop =
        device->DeviceIoControl(IOCTL_NDIS_FILTER_STOP_CAPTURE, nullptr, 0, nullptr, 0, &returned);
    SVC_LOG("[StopCapture] DeviceIoControl STOP_CAPTURE Status %s", stop ? "TRUE" : "FALSE");
    return static_cast<DWORD>(stop);
}

void CheckRouteList(platform::RouteTable& table, const std::vector<MIB_IPFORWARDROW>& saved,
                    DWORD virtualIndex, DWORD gateway, const std::vector<DWORD>& otherHosts) {
    std::vector<MIB_IPFORWARDROW> current;
    if (table.ReadForwardRows(&current) != platform::kErrorSuccess) {
        SVC_LOG("[GetSystemRouteTable] the forwarding table cannot be read");
        return;
    }
    // The "found" marks live beside the rows: a saved row's own fields stay as they were saved.
    std::vector<bool> found(saved.size(), false);
    bool realDefaultRoute = false;
    for (const auto& r : current) {
        if (r.dwForwardDest == 0 && r.dwForwardIfIndex != virtualIndex) {
            SVC_LOG("%s当前默认路由下一跳=%08X, IF=%d", kTag, r.dwForwardNextHop,
                    static_cast<int>(r.dwForwardIfIndex));
            realDefaultRoute = true;
            continue;
        }
        bool matched = false;
        for (std::size_t i = 0; i < saved.size() && !matched; ++i) {
            const auto& s = saved[i];
            if (s.dwForwardDest == r.dwForwardDest && s.dwForwardMask == r.dwForwardMask &&
                s.dwForwardNextHop == r.dwForwardNextHop) {
                found[i] = matched = true;
            }
        }
        const bool gatewayHostRoute =
            r.dwForwardMask == 0xFFFFFFFFu && r.dwForwardDest != 0 &&
            (r.dwForwardDest == gateway ||
             std::find(otherHosts.begin(), otherHosts.end(), r.dwForwardDest) != otherHosts.end());
        if (!matched && (r.dwForwardIfIndex == virtualIndex || gatewayHostRoute)) {
            SVC_LOG("%s New Route, Need delete, dest%08X, mask%08X, GW%08X, 路由if%d, 虚if%d", kTag,
                    r.dwForwardDest, r.dwForwardMask, r.dwForwardNextHop,
                    static_cast<int>(r.dwForwardIfIndex), static_cast<int>(virtualIndex));
            const DWORD rc = ApiDeleteRoute(table, RecordOf(r));
            SVC_LOG("%s ApiDeleteRoute return %d, lasterror=%d", kTag, static_cast<int>(rc),
                    static_cast<int>(rc));
        }
    }
    std::vector<LostRoute> lost;
    for (std::size_t i = 0; i < saved.size(); ++i) {
        const auto& s = saved[i];
        if (s.dwForwardDest != 0) {
            if (!found[i]) {
                SVC_LOG("%s Lost Route, Need add, dst%08X, index=%d", kTag, s.dwForwardDest,
                        static_cast<int>(s.dwForwardIfIndex));
                lost.push_back({s, false});
            }
        } else if (realDefaultRoute) {
            SVC_LOG("%s当前路由表中存在非虚网卡默认路由", kTag);
        } else {
            SVC_LOG("%s Lost default Route, Need add,nexthop=%08X, index=%d", kTag, s.dwForwardNextHop,
                    static_cast<int>(s.dwForwardIfIndex));
            lost.push_back({s, true});
        }
    }
    AddLostRoutes(table, std::move(lost));
}

namespace {

// The last client's route file, kept in root's part of the store, so that a service started after
// the client died (killed while the service was down) still finds a member's file.
constexpr const char* kWatchdogKey = "SOFTWARE\\Morvane\\Lunther\\Watchdog";

void RememberClient(const ClientRouteFile& client) {
    auto store = client_store::Machine();
    store->SetString(kWatchdogKey, "RouteFile", client.path);
    store->SetString(kWatchdogKey, "Place", client.place);
    store->SetDword(kWatchdogKey, "Uid", static_cast<DWORD>(client.uid));
    store->SetDword(kWatchdogKey, "Gid", static_cast<DWORD>(client.gid));
}

bool RememberedClient(ClientRouteFile* client) {
    auto store = client_store::Machine();
    DWORD uid = 0, gid = 0;
    if (store->GetString(kWatchdogKey, "RouteFile", &client->path) != platform::kRegOk ||
        store->GetString(kWatchdogKey, "Place", &client->place) != platform::kRegOk ||
        store->GetDword(kWatchdogKey, "Uid", &uid) != platform::kRegOk ||
        store->GetDword(kWatchdogKey, "Gid", &gid) != platform::kRegOk || client->path.empty())
        return false;
    client->uid = static_cast<uid_t>(uid);
    client->gid = static_cast<gid_t>(gid);
    return true;
}

}  // namespace

GuiWatchdog::GuiWatchdog(const ServiceFacilities& facilities, WatchdogOptions options)
    : m_f(facilities),
      m_options(std::move(options)),
      m_fixedFile(!m_options.routeFile.empty()),
      m_fixedAddresses(m_options.gatewayAddress != nullptr) {
    NetworkClients* clients = m_options.clients;
    if (m_options.routeFile.empty())
        m_options.routeFile = clients != nullptr ? clients->RecordPath() : RouteTableFilePath();
    if (!m_options.checkGui && !m_options.findGui && !m_options.findClients && clients != nullptr) {
        // The processes are looked through once, for clients that run as the service starts, which
        // are then followed by their pidfds; afterwards the client that holds the network is the
        // one the pipe verified.
        auto found = std::make_shared<std::vector<std::pair<pid_t, platform::UniqueFd>>>();
        m_options.findClients = [clients, found, scanned = false](std::vector<pid_t>* pids,
                                                                  std::vector<pid_t>* refused) mutable {
            if (!scanned) {
                scanned = true;
                const int state = FindClients(kGuiProgramName, {}, pids, refused);
                for (const pid_t pid : *pids)
                    found->emplace_back(
                        pid, platform::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))));
                return state;
            }
            std::erase_if(*found, [](const auto& f) {
                pollfd p{f.second.Get(), POLLIN, 0};
                return !f.second || ::poll(&p, 1, 0) != 0;
            });
            for (const auto& f : *found) pids->push_back(f.first);
            const pid_t owner = clients->Owner().pid;
            if (owner != 0 && std::find(pids->begin(), pids->end(), owner) == pids->end())
                pids->push_back(owner);
            return pids->empty() ? 2 : 1;
        };
    } else if (!m_options.checkGui && !m_options.findGui && !m_options.findClients) {
        m_options.findClients = [](std::vector<pid_t>* pids, std::vector<pid_t>* refused) {
            return FindClients(kGuiProgramName, {}, pids, refused);
        };
    }
    if (!m_options.mediaDisconnect) m_options.mediaDisconnect = SetAdapterMediaDisconnect;
    if (!m_options.gatewayAddress) m_options.gatewayAddress = [] { return GetServerAddr(); };
    if (!m_options.proxyAddress) m_options.proxyAddress = [] { return GetProxyAddr(); };
}

int GuiWatchdog::Look(std::vector<pid_t>* pids) {
    pids->clear();
    int state = 0;
    if (m_options.findClients) {
        std::vector<pid_t> refused;
        state = m_options.findClients(pids, &refused);
        std::set<pid_t> now(refused.begin(), refused.end());
        for (const pid_t pid : refused) {
            if (m_refused.count(pid) == 0)
                SVC_LOG(
                    "[CheckGUIExist] process %d is not this install's client of a user of the suite, "
                    "not watched",
                    static_cast<int>(pid));
        }
        m_refused.swap(now);
    } else if (m_options.findGui) {
        pid_t pid = 0;
        state = m_options.findGui(&pid);
        if (state == 1) pids->push_back(pid);
    } else {
        state = m_options.checkGui();
    }
    if (state == 1 && pids->empty()) pids->push_back(0);
    return state;
}

std::vector<pid_t> GuiWatchdog::ClientPids() const {
    std::vector<pid_t> pids;
    for (const auto& [pid, client] : m_running) {
        if (pid > 0) pids.push_back(pid);
    }
    return pids;
}

void GuiWatchdog::Begin() {
    SVC_LOG("[CheckGUIThread::Execute] Exam GUI .");
    m_previous = 0;
    std::vector<pid_t> pids;
    const int state = Look(&pids);
    if (state == 1) {
        // Each one's end restores, from the file it wrote.
        for (const pid_t pid : pids) {
            SVC_LOG("[CheckGUIThread::Execute] GUI running.");
            m_running[pid] = NoteClient(pid);
        }
        m_previous = 1;
        return;
    }
    // Not knowing whether a client runs, nothing is touched; a client's logon writes a new file.
    if (state != 2) return;
    SVC_LOG("[CheckGUIThread::Execute] no client runs at start.");
    if (!Restore(Watched{})) m_retry.push_back(Watched{});
    m_previous = m_retry.empty() ? 2 : 1;
}

void GuiWatchdog::Round() {
    std::vector<pid_t> pids;
    const int state = Look(&pids);
    if (state == 0) return;
    for (const pid_t pid : pids) {
        if (m_running.count(pid) != 0) continue;
        // Said once per client seen, so that whoever ends it knows the watchdog will notice.
        SVC_LOG("[CheckGUIThread::Execute] GUI running.");
        m_running[pid] = NoteClient(pid);
    }
    std::vector<Watched> ended;
    for (auto it = m_running.begin(); it != m_running.end();) {
        if (std::find(pids.begin(), pids.end(), it->first) != pids.end()) {
            ++it;
            continue;
        }
        ended.push_back(it->second);
        it = m_running.erase(it);
    }
    // A restore that could not read its file is tried again once no client runs (one that runs
    // now may have written that file anew).
    std::vector<Watched> retry;
    if (m_running.empty()) retry.swap(m_retry);
    for (const Watched& client : ended) {
        SVC_LOG("[CheckGUIThread::Execute] GUI Exit.");
        retry.push_back(client);
    }
    const pid_t owner = m_options.clients != nullptr ? m_options.clients->Owner().pid : 0;
    for (const Watched& client : retry) {
        // Another client of the same user now runs on that file: its end restores from it. The
        // record is another client's session once another one holds the network.
        const bool taken =
            (owner != 0 && owner != client.pid) ||
            (client.fileKnown && std::any_of(m_running.begin(), m_running.end(), [&](const auto& running) {
                 return running.second.fileKnown && running.second.file.path == client.file.path;
             }));
        if (taken) {
            SVC_LOG("[CheckGUIThread::Execute] the route file is a running client's, its end restores");
        } else if (!Restore(client)) {
            m_retry.push_back(client);
        }
    }
    m_previous = m_running.empty() && m_retry.empty() ? 2 : 1;
}

void NoteClientOfPipe(pid_t pid) {
    // The service's own exit request comes through the pipe too.
    if (pid <= 0 || pid == ::getpid()) return;
    ClientRouteFile found;
    if (!RouteTableFileOf(pid, &found)) {
        SVC_LOG("[CheckGUIThread::Execute] the route file of the pipe's client %d cannot be found",
                static_cast<int>(pid));
        return;
    }
    RememberClient(found);
}

GuiWatchdog::Watched GuiWatchdog::NoteClient(pid_t pid) {
    Watched client;
    client.pid = pid;
    if (m_fixedFile || pid <= 0) return client;
    if (!RouteTableFileOf(pid, &client.file)) {
        SVC_LOG("[CheckGUIThread::Execute] the client's route file cannot be found (pid %d)",
                static_cast<int>(pid));
        return client;
    }
    client.fileKnown = true;
    RememberClient(client.file);
    SVC_LOG("[CheckGUIThread::Execute] the client's route file: %s", client.file.path.c_str());
    return client;
}

void GuiWatchdog::RestoreResolver() {
    const DWORD dns = m_f.network.resolver->Restore();
    if (dns != 0)
        SVC_LOG("[CheckGUIThread::Execute] name servers not restored: %u", static_cast<unsigned>(dns));
}

bool GuiWatchdog::Restore(const Watched& ended) {
    std::vector<MIB_IPFORWARDROW> saved;
    std::string error;
    // Root's own record of the table (a file given by the caller is taken as it stands). Only the
    // gateway and proxy, whose host routes go, are read from the client's own settings, as its user.
    ClientRouteFile client = ended.file;
    const bool perClient = !m_fixedFile && (ended.fileKnown || RememberedClient(&client));
    const std::string& path = m_options.routeFile;
    const RouteFileRead read =
        ReadRouteTableFile(path, &saved, &error, m_fixedFile ? static_cast<uid_t>(-1) : 0);
    DWORD gateway = 0, proxyAddress = 0;
    if (read == RouteFileRead::kOk && perClient && client.uid != 0 && !m_fixedAddresses) {
        const platform::ScopedFileIdentity as(client.uid, client.gid);
        const std::string own = client.place + "/" + platform::kUserSettingsFileName;
        if (platform::IsOwnPrivateFile(own, client.uid)) {
            platform::SettingsStore store(own);
            gateway = GetServerAddr(store);
            proxyAddress = GetProxyAddr(store);
        }
    } else if (read == RouteFileRead::kOk) {
        gateway = m_options.gatewayAddress();
        proxyAddress = m_options.proxyAddress();
    }
    // Name servers are machine-wide here: the client's are withdrawn whatever became of its route
    // file (one it could not save, or one that cannot be used, leaves them to the journal).
    switch (read) {
        case RouteFileRead::kMissing:
            SVC_LOG("[CheckGUIThread::Execute] Dont need recover.");
            // Name servers may have been changed before the routes were saved: a journal left
            // behind is undone (nothing happens without one), unless another client runs on them.
            if (m_running.empty()) RestoreResolver();
            return true;
        case RouteFileRead::kUnreadable:
            // Tried again next round.
            SVC_LOG("[CheckGUIThread::Execute] SystemRouteTable.dat CreateFile error %s, ignore recover.",
                    error.c_str());
            RestoreResolver();
            return false;
        case RouteFileRead::kMalformed:
            SVC_LOG("[CheckGUIThread::Execute] SystemRouteTable.dat size error (%s), ignore recover.",
                    error.c_str());
            RestoreResolver();
            return true;
        case RouteFileRead::kOk: break;
    }
    AdapterConfig adapter(m_f);
    std::vector<DWORD> proxy;
    if (proxyAddress != 0) proxy.push_back(proxyAddress);
    CheckRouteList(*m_f.network.routes, saved, adapter.VirtualAdapterIndex(), gateway, proxy);
    RestoreResolver();
    ::unlink(path.c_str());
    m_options.mediaDisconnect();
    return true;
}

CheckGUIThread::CheckGUIThread(const ServiceFacilities& facilities, WatchdogOptions options)
    : m_watchdog(facilities, std::move(options)), m_stopFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

CheckGUIThread::~CheckGUIThread() { StopAndWait(); }

unsigned long CheckGUIThread::Terminate() {
    {
        std::lock_guard<std::mutex> g(m_lock);
        TwThread::Terminate();
    }
    m_wake.notify_all();
    if (m_stopFd) {
        const std::uint64_t one = 1;
        (void)!::write(m_stopFd.Get(), &one, sizeof one);
    }
    return 1;
}

bool CheckGUIThread::WaitForClientExit(const std::vector<pid_t>& pids) {
    if (pids.empty() || !m_stopFd) return false;
    std::vector<platform::UniqueFd> clients;
    std::vector<pollfd> fds{{m_stopFd.Get(), POLLIN, 0}};
    for (const pid_t pid : pids) {
        clients.emplace_back(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
        // Gone already (ESRCH): the round comes at once.
        if (!clients.back()) return errno == ESRCH;
        fds.push_back({clients.back().Get(), POLLIN, 0});
    }
    for (;;) {
        if (m_StopRequest.load() != 0) return true;
        const int n = ::poll(fds.data(), fds.size(), -1);
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return false;
    }
}

unsigned long CheckGUIThread::Execute() {
    m_watchdog.Begin();
    m_previous = m_watchdog.Previous();
    const DWORD round = m_watchdog.Options().timing.watchdogRoundMs;
    const platform::Clock& clock =
        m_watchdog.Options().clock != nullptr ? *m_watchdog.Options().clock : platform::SystemClock();
    for (;;) {
        // Clients known by their processes are waited on (an end, or a stop request); otherwise, or
        // when that wait cannot be made, the next round comes on the clock.
        if (!WaitForClientExit(m_watchdog.ClientPids())) {
            std::unique_lock<std::mutex> g(m_lock);
            if (platform::WaitOn(clock, g, m_wake, round, [this] { return m_StopRequest.load() != 0; }))
                break;
        }
        if (m_StopRequest.load() != 0) break;
        m_watchdog.Round();
        m_previous = m_watchdog.Previous();
    }
    SVC_LOG("[CheckGUIThread::Execute] Check Exit.");
    return 0;
}

}  // namespace service
