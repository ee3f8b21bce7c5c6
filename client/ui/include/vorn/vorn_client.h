// The client program's body: real services, the language of the machine, the headless mode.
// Without a display (or on the offscreen platform) message boxes and state changes go to the
// standard output, and SIGTERM or SIGINT log off and end the client.
#pragma once
#include <string>
#include <vector>

namespace vorn {

class Prompter;

// `answers`, when given, takes the questions and messages of a headless run (tests playing the
// person at the screen); otherwise they go to the standard output, answered no.
int RunVornClient(std::vector<std::string> args, bool headless, Prompter* answers = nullptr);

}  // namespace vorn
