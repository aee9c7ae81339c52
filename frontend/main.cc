// The entry point of trx: prepares the process, creates the controller and runs
// the main thread's event loop until the controller closes it.
#include <string>
#include <vector>

#include "engine/file_sys.h"
#include "frontend/console_out.h"
#include "frontend/event_loop.h"
#include "frontend/main_dlg.h"
#include "frontend/process_setup.h"
#include "frontend/program_info.h"
#include "notify/http_client.h"

int main(int argc, char** argv) {
  // Before anything can open a file: fds 0-2, ignored write signals, file limit.
  if (!trx::PrepareProcess()) return 255;
  // The HTTP library (the webhook's) starts while the process has one thread; a failure shows
  // only when a request is made.
  trx::InitHttpClient();
  trx::SetUserAgent(trx::ProductText());
  trx::EventLoop loop;
  // The stop signals keep their default action until a run starts its threads:
  // whatever the process waits for before then (a lock, a slow file), a stop
  // signal ends it.
  if (!loop.Init()) {
    trx::WriteErrorLine("Can't initialize...");
    return 255;
  }
  trx::TMainDlg dlg(&loop, trx::FileSys::Default());
  if (!dlg.Create(std::vector<std::string>(argv, argv + argc))) return 255;
  dlg.PostStart();
  int status = loop.Run(&dlg);
  // The shell sees -1 as 255.
  return status & 0xFF;
}
