// The writer thread: takes the requests of the ring in sequence order and
// creates and writes the destination: directories, files and their data, times,
// modes and extra data, links and special files.
#pragma once

#include "engine/run_context.h"

namespace trx {

class Writer {
 public:
  explicit Writer(const RunContext& context);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // The writer thread's body: handles requests until REQ_EOF has been handled
  // or the run is aborted, releasing every request it took.
  void Run();

 private:
  RunContext ctx;
};

}  // namespace trx
