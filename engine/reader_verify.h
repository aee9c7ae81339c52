// What the reader keeps for the verify commands: the two digest objects, a read queue and
// where the last verify-information heading was shown.
#pragma once

#include <memory>
#include <string>

#include "engine/digest.h"
#include "engine/file_sys.h"
#include "engine/reader.h"

namespace trx {

struct Reader::VerifyTools {
  Digest src;
  Digest dst;
  std::unique_ptr<IoQueue> queue;
  std::string lastHeading;  // the directory whose heading line was shown last
};

}  // namespace trx
