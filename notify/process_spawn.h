// Starting the programs of a finish action (commands, the sound player, the power command)
// and waiting for them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/sys_err.h"

namespace trx {

struct ProgramStart {
  // Look the program up in PATH when it holds no "/"; otherwise argv[0] is its path.
  bool searchPath = false;
  // Not waited for: standard input, output and error on /dev/null and a session of its own, so
  // that it holds nothing of this process (a pipe reading its output ends with it) and no
  // terminal signal meant for this process reaches it. Otherwise it shares all of them.
  bool detached = false;
};

// Starts argv[0] with argv and this process's environment. The program starts with an empty
// signal mask and every signal at its default action, whatever this process holds back or
// ignores. Returns its process id, or -1 with *err set when it could not be started.
int64_t StartProgram(const std::vector<std::string>& argv, const ProgramStart& how, SysErr* err);

// True once the started program pid has ended (it is then reaped); false while it runs.
bool ProgramEnded(int64_t pid);

}  // namespace trx
