// The error report every engine thread calls, and the abort.
#include "engine/tarvonix.h"
#include "foundation/tick.h"

namespace trx {

ErrorOutcome Tarvonix::ReportError(std::string_view message, std::string_view path, uint32_t flags,
                                   SysErr err) {
  if (IsAborted()) return ErrorOutcome::kStop;
  bool fatal = (flags & kErrFatal) != 0;
  if (fatal) {
    aborted.store(1, std::memory_order_relaxed);
  } else if (estimating.load(std::memory_order_relaxed)) {
    return ErrorOutcome::kContinue;
  }
  if ((flags & kErrNoSysText) != 0) err = SysErr();
  bool modified = (flags & kErrModified) != 0;
  std::string line = FormatErrorLine(message, modified, err, path);
  errorText.AppendError(message, modified, err, path);
  // The per-file log (or the listing) shows the error where it happened among the entries.
  (void)ListLine(line, LK_RAW);

  uint32_t policy = errorPolicy.load(std::memory_order_relaxed);
  if (!fatal && (policy & IgnoreErrors) != 0) return ErrorOutcome::kContinue;

  ConfirmAnswer answer = ConfirmAnswer::kStop;
  if ((policy & AutoStop) == 0) {
    ErrConfirm confirm;
    confirm.message = line;
    confirm.allowContinue = !fatal;
    confirm.path = std::string(path);
    confirm.sysError = err.code;
    uint64_t asked = Tick64();
    RunNotifier* notifier = plan.req.notifyWnd;
    // Without anyone to ask, or when the question cannot be delivered, the run stops.
    if (notifier != nullptr &&
        notifier->SendNotify(plan.req.notifyMsg, NotifyKind::ConfirmNotify, &confirm)) {
      answer = confirm.result;
    }
    // Time spent waiting for the answer is not run time.
    if (startTick.load(std::memory_order_relaxed) != 0) {
      startTick.fetch_add(Tick64() - asked, std::memory_order_relaxed);
    }
  }
  // A fatal error can only stop the run, whatever the answer.
  if (fatal) answer = ConfirmAnswer::kStop;
  if (answer == ConfirmAnswer::kIgnoreAll) {
    errorPolicy.fetch_or(IgnoreErrors, std::memory_order_relaxed);
    return ErrorOutcome::kContinue;
  }
  // Anything but a known answer to go on stops the run.
  if (answer == ConfirmAnswer::kContinue) return ErrorOutcome::kContinue;
  AbortRun((policy & AutoStop) != 0);
  curTotal.load(std::memory_order_relaxed)->Add(Total::errStops, 1);
  return ErrorOutcome::kStop;
}

void Tarvonix::AbortRun(bool automatic) {
  int32_t expected = 0;
  if (!aborted.compare_exchange_strong(expected, 1, std::memory_order_relaxed)) return;
  std::string_view line = automatic ? " Aborted by User (automatic)" : " Aborted by User";
  errorText.AppendLine(line);
  if (!plan.listing) (void)ListLine(line, LK_RAW);
  // Every wait is bounded anyway; waking the waiters only makes the stop prompt.
  control.WakeGate();
  pipeline.WakeAll();
  openQueue.WakeAll();
}

ErrorOutcome Tarvonix::Fatal(std::string_view message, std::string_view path, SysErr err) {
  return ReportError(message, path, err.Failed() ? kErrFatal : kErrFatal | kErrNoSysText, err);
}

}  // namespace trx
