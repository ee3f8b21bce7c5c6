// One pipe request as a client makes it, for tests that run it as another user: netsh_send
// <pipe> <command> [hold]. Exits 0 when a reply came, 10 when it was the refusal; with "hold" it
// then waits until it is killed, so that it stays the client that sent the command.
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/local_pipe.h"
#include "service/netsh_pipe.h"

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    auto client = platform::LocalPipeClient::Connect(argv[1]);
    if (!client.Connected()) return 3;
    std::uint8_t code[service::kAccessCodeSize];
    service::FillAccessCode(code);
    const std::string command = std::string(argv[2]) + "\n";
    if (!client.Send(code, sizeof code) || !client.Send(command.data(), command.size())) return 4;
    std::vector<std::uint8_t> reply;
    platform::UniqueFd fd;
    bool closed = false;
    if (!client.Receive(service::kMaxReplySize, 10000, &reply, &fd, &closed) || reply.empty()) return 5;
    if (std::string(reply.begin(), reply.end()) == service::kReplyRefused) return 10;
    if (argc > 3 && std::strcmp(argv[3], "hold") == 0) {
        for (;;) ::pause();
    }
    return 0;
}
