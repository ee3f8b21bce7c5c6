// Who may change the machine's network through the service, and root's own record of the table
// from before that client's session.
//
// Routes, addresses, name servers and interface switches are the whole machine's. The pipe lets
// every member of the client group in, so a command that changes them is taken only from the
// install's client (its program link, not its name) run by the user of the active seat: logind's
// record of seat0. On a machine that keeps no seat, the first client that takes the network holds
// it until its process ends; another user's client is refused meanwhile. Root's own processes may
// always (they could change the table themselves).
//
// The client that takes the network (at the start of each logon, "ChangeAdapteLevel", or with its
// first command when none holds it) is its owner: root saves the forwarding table as it is then,
// in root's own folder, and the watchdog restores from that record when the owner's process ends.
// The client's own logoff ends the record when it takes its address off the adapter. Nothing a
// member writes is ever read back as a route.
//
// Thread-safety: all members may be called from any thread.
#pragma once
#include <sys/types.h>

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/local_pipe.h"
#include "platform/process_handle.h"
#include "platform/route_table.h"
#include "service/route_table_file.h"

namespace service {

// <machine root>/lunther/SystemRouteTable.dat: root's record, in a folder only root may use (made
// 0700 when missing). Empty when that folder is refused.
std::string SessionRecordPath();

// The root part's value naming one more program (an absolute path) that counts as the install's
// client, beside VornClient in the service's own folder: set by root only.
constexpr const char* kClientProgramValue = "ClientProgram";

struct NetworkClientRules {
    // Whether process `pid` runs one of the install's client programs as `uid`. Empty: its program
    // link is VornClient beside the service's own program or the root part's kClientProgramValue.
    std::function<bool(pid_t pid, uid_t uid)> isClient;
    // The active seat's user; false when the machine keeps no seat. Empty: FindActiveSessionUser.
    std::function<bool(uid_t* uid)> activeUser;
    std::string recordPath;  // empty: SessionRecordPath()
};

// The client that holds the network, as the pipe verified it.
struct NetworkOwner {
    pid_t pid = 0;  // 0: none
    ClientRouteFile place;
    bool placeKnown = false;
};

class NetworkClients;
// The session id ("SessionId") of the client that holds the network, from its own part of the
// settings (a member's read with that member's rights, only as its own private file); 0 when no
// client holds the network or it keeps none. Nothing of the group's part is read.
long OwnerSessionId(NetworkClients& clients);

class NetworkClients {
public:
    explicit NetworkClients(platform::RouteTable& routes, NetworkClientRules rules = {});

    // Decides whether `peer` may run `command`, one that changes the network; false (logged with
    // the reason) when refused. An admitted client may become the owner, and the record is taken
    // or ended as the file comment says, before the command runs.
    bool Admit(const platform::PeerCredentials& peer, std::string_view command);

    // The owner while its process runs (pid 0 when none does).
    NetworkOwner Owner();
    const std::string& RecordPath() const { return m_recordPath; }

private:
    bool OwnerAliveLocked() const;
    bool Refuse(const platform::PeerCredentials& peer, std::string_view command, const char* why);
    void TakeOwnership(const platform::PeerCredentials& peer, platform::ProcessHandle process);
    void TakeRecord();

    platform::RouteTable& m_routes;
    NetworkClientRules m_rules;
    std::string m_recordPath;
    std::mutex m_lock;
    NetworkOwner m_owner;
    uid_t m_ownerUid = 0;
    platform::ProcessHandle m_ownerProcess;
};

}  // namespace service
