// Root's run of the update program for another user, as pkexec starts it: an administrator
// approved the program, never its arguments or the caller's environment. Such a run takes from the
// caller only its own fixed command words; everything else that would steer it comes from the
// install (its machine root beside the programs, its group, its update server).
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

namespace quistral {

// The user an administrator approved this run for (pkexec's PKEXEC_UID in a process of root);
// 0 when root started it for itself or the caller is no root.
uid_t ApprovedFor();

// The install's record of its machine root beside the programs, a plain file of root nobody
// else may write: taken in a run for another user that has no machine root of root's own.
constexpr const char* kMachineRootRecord = "machine-root";
void AdoptInstallsMachineRoot(const std::string& programDir);

// Before the toolkit starts, in a run for another user: the environment becomes root's fixed one
// plus the display, the language and the machine root (a toolkit platform only by a name of a
// fixed few, never a plugin path or style), and the caller must be a member of the install's group
// (recorded in the machine root). false, with *refusal for the standard error, when it is not: the
// run then ends at once. true for every other run, which keeps its environment.
bool PrepareApprovedRun(const std::string& programDir, std::string* refusal);

// The command line the toolkit sees: the program's name alone, so no caller's word can name a
// platform plugin, its folder, a style or any other option of the toolkit's.
class ToolkitArguments {
public:
    ToolkitArguments() : m_argv{m_name, nullptr} {}
    int& Count() { return m_argc; }
    char** Values() { return m_argv; }

private:
    char m_name[9] = "Quistral";
    int m_argc = 1;
    char* m_argv[2];
};

}  // namespace quistral
