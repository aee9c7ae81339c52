// Running helper programs from tests: argv only, never through a shell, so test paths with any
// bytes stay one argument. CI runs as root, who passes every permission check; a test that
// needs a refusal runs the command as the unprivileged uid/gid 65534 with setpriv.
#pragma once

#include <string>
#include <vector>

namespace trx::test {

// The uid and gid permission tests drop to ("nobody" / "nogroup" on Debian).
constexpr unsigned kNobodyId = 65534;

// Runs argv[0] (searched in PATH) with the given arguments and waits for it. Standard output
// and error are collected into *output when it is not null (else they go to /dev/null).
// Returns the exit status, 128 + signal for a killed child, or -1 when it could not be started.
int RunCommand(const std::vector<std::string>& argv, std::string* output = nullptr);

// The argv that runs argv as uid/gid 65534 without supplementary groups and without any
// capability: {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", argv...}.
std::vector<std::string> AsNobody(const std::vector<std::string>& argv);

// True when the process is root and setpriv can drop to 65534 (a quick probe, cached).
bool CanRunAsNobody();

// True when a program of that name is found in PATH.
bool HaveTool(const std::string& name);

}  // namespace trx::test

namespace trx::test {

// Runs body in a forked child that has dropped to uid/gid 65534 (no groups, no capabilities)
// when the process is root, or as it is otherwise, and returns the child's result: body's
// return value (0..125), 126 when the child could not drop privileges, 127 when it died. Only
// for bodies that make system calls and return: no GoogleTest assertions inside.
int RunInChildAsNobody(int (*body)(void* ctx), void* ctx);

}  // namespace trx::test
