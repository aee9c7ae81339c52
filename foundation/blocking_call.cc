#include "foundation/blocking_call.h"

#include <pthread.h>

#include <cerrno>

namespace trx {
namespace {

constexpr size_t kStackBytes = 8u << 20;

struct CallState {
  const std::function<bool()>* call;
  bool result = false;
  int error = 0;
};

void* RunCall(void* arg) {
  auto* state = static_cast<CallState*>(arg);
  errno = 0;
  state->result = (*state->call)();
  state->error = errno;
  return nullptr;
}

}  // namespace

bool RunOnOwnThread(const std::function<bool()>& call) {
  if (!call) {
    errno = EINVAL;
    return false;
  }
  CallState state{&call};
  // pthread directly rather than std::thread: a failed creation must come back as a result,
  // not as an exception this library cannot catch.
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc != 0) {
    errno = rc;
    return false;
  }
  pthread_attr_setstacksize(&attr, kStackBytes);
  pthread_t thread;
  rc = pthread_create(&thread, &attr, RunCall, &state);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    errno = rc;
    return false;
  }
  pthread_join(thread, nullptr);
  if (!state.result) errno = state.error;
  return state.result;
}

}  // namespace trx
