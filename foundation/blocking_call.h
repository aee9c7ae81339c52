// Running a blocking call on a thread of its own while the caller waits for it (finish-action
// commands are started this way, so nothing of the call's thread state leaks into the caller's).
#pragma once

#include <functional>

namespace trx {

// Runs call on a newly created thread (8 MiB stack) and blocks until that thread ends.
// Returns call's result. When call returns false, the errno it left becomes the caller's errno.
// Returns false with errno set when the thread cannot be created (call is then not run).
bool RunOnOwnThread(const std::function<bool()>& call);

}  // namespace trx
