// The network's owner among the pipe's clients, and root's record of the table before its session.
#include "service/network_client.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "client_store/machine_settings.h"
#include "platform/client_settings.h"
#include "platform/machine_root.h"
#include "platform/process.h"
#include "platform/secure_dir.h"
#include "platform/settings_store.h"
#include "platform/user_place.h"
#include "service/gui_watchdog.h"
#include "service/netshell_server.h"
#include "service/session_user.h"
#include "service_log.h"

namespace service {
namespace {

constexpr const char* kTag = "[NetShellServiceThread::Execute]";

bool StartsWith(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool InstalledClient(pid_t pid, uid_t uid) {
    const platform::AllowedUsers users{uid == 0, uid, static_cast<gid_t>(-1)};
    if (platform::IsInstalledProgram(pid, platform::ProgramDir() + "/" + kGuiProgramName, users)) return true;
    std::string other;
    if (client_store::Machine()->GetString(kServiceSettingsKey, kClientProgramValue, &other) !=
            platform::kRegOk ||
        other.empty() || other.front() != '/')
        return false;
    return platform::IsInstalledProgram(pid, other, users);
}

bool SeatUser(uid_t* uid) {
    SessionUser user;
    if (!FindActiveSessionUser(&user)) return false;
    *uid = user.uid;
    return true;
}

}  // namespace

std::string SessionRecordPath() {
    const std::string dir = platform::MachineRoot() + "/lunther";
    std::string why;
    if (!platform::EnsureSecureDir(dir, platform::SecureDirRule{0700}, &why)) {
        SVC_LOG("%s %s is refused: %s", kTag, dir.c_str(), why.c_str());
        return {};
    }
    return dir + "/" + kRouteTableFileName;
}

long OwnerSessionId(NetworkClients& clients) {
    const NetworkOwner owner = clients.Owner();
    if (owner.pid == 0 || !owner.placeKnown) return 0;
    const ClientRouteFile& client = owner.place;
    DWORD id = 0;
    if (client.uid == 0) {
        if (client_store::Machine()->GetDword(platform::client_settings::kClientKey,
                                              platform::client_settings::kSessionId, &id) != platform::kRegOk)
            return 0;
    } else {
        const platform::ScopedFileIdentity as(client.uid, client.gid);
        const std::string own = client.place + "/" + platform::kUserSettingsFileName;
        if (!platform::IsOwnPrivateFile(own, client.uid)) return 0;
        platform::SettingsStore store(own);
        if (store.GetDword(platform::client_settings::kClientKey, platform::client_settings::kSessionId,
                           &id) != platform::kRegOk)
            return 0;
    }
    return static_cast<long>(static_cast<std::int32_t>(id));
}

NetworkClients::NetworkClients(platform::RouteTable& routes, NetworkClientRules rules)
    : m_routes(routes), m_rules(std::move(rules)) {
    if (!m_rules.isClient) m_rules.isClient = InstalledClient;
    if (!m_rules.activeUser) m_rules.activeUser = SeatUser;
    m_recordPath = m_rules.recordPath.empty() ? SessionRecordPath() : m_rules.recordPath;
}

bool NetworkClients::OwnerAliveLocked() const { return !m_ownerProcess.Ended(0); }

NetworkOwner NetworkClients::Owner() {
    std::lock_guard<std::mutex> g(m_lock);
    return OwnerAliveLocked() ? m_owner : NetworkOwner{};
}

bool NetworkClients::Refuse(const platform::PeerCredentials& peer, std::string_view command,
                            const char* why) {
    SVC_LOG("%s refused from pid %d uid %u (%s): %s", kTag, static_cast<int>(peer.pid),
            static_cast<unsigned>(peer.uid), why, PrintableText(command).c_str());
    return false;
}

bool NetworkClients::Admit(const platform::PeerCredentials& peer, std::string_view command) {
    // Held before it is looked at, so that the owner followed is the very process verified.
    platform::ProcessHandle process = platform::ProcessHandle::Verified(
        peer.pid, [&](pid_t pid) { return m_rules.isClient(pid, peer.uid); });
    if (!process) {
        // Root's own tools may change the table; they hold no session.
        return peer.uid == 0 ? true : Refuse(peer, command, "not the install's client");
    }
    uid_t seat = 0;
    const bool seatKnown = m_rules.activeUser(&seat);
    if (peer.uid != 0 && seatKnown && seat != peer.uid)
        return Refuse(peer, command, "not the active seat's user");
    std::lock_guard<std::mutex> g(m_lock);
    const bool alive = OwnerAliveLocked();
    if (peer.uid != 0 && !seatKnown && alive && m_ownerUid != peer.uid)
        return Refuse(peer, command, "another user's client holds the network");
    const bool logon = StartsWith(command, "ChangeAdapteLevel");
    if (logon || !alive || m_ownerUid != peer.uid) {
        TakeOwnership(peer, std::move(process));
        if (logon || ::access(m_recordPath.c_str(), F_OK) != 0) TakeRecord();
    } else if (peer.pid == m_owner.pid && StartsWith(command, "netsh int ipv4 set address name=")) {
        // The client's own logoff has put the table back and takes its address off the adapter.
        if (::unlink(m_recordPath.c_str()) == 0)
            SVC_LOG("%s the session's record ends with the client's logoff", kTag);
    }
    return true;
}

void NetworkClients::TakeOwnership(const platform::PeerCredentials& peer, platform::ProcessHandle process) {
    m_ownerProcess = std::move(process);
    m_ownerUid = peer.uid;
    m_owner = NetworkOwner{};
    m_owner.pid = peer.pid;
    m_owner.placeKnown = RouteTableFileOf(peer.pid, &m_owner.place);
    SVC_LOG("%s the network's client is pid %d uid %u", kTag, static_cast<int>(peer.pid),
            static_cast<unsigned>(peer.uid));
    NoteClientOfPipe(peer.pid);
}

void NetworkClients::TakeRecord() {
    std::vector<MIB_IPFORWARDROW> rows;
    if (m_recordPath.empty() || m_routes.ReadForwardRows(&rows) != platform::kErrorSuccess ||
        !WriteRouteTableFile(m_recordPath, rows)) {
        SVC_LOG("%s the table before the session cannot be recorded: %s", kTag, std::strerror(errno));
        return;
    }
    SVC_LOG("%s the table before the session is recorded (%d rows)", kTag, static_cast<int>(rows.size()));
}

}  // namespace service
