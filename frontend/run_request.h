// Turning the run parameters and the settings into the engine's run request.
#pragma once

#include <string>
#include <vector>

#include "engine/engine.h"
#include "frontend/command_table.h"
#include "frontend/run_form.h"

namespace trx {

class Settings;

struct RunRequestContext {
  bool listing = false;        // the run lists instead of copying (verify modes)
  bool consoleMode = true;     // output mode 3
  bool verifyCommand = false;  // /cmd= named a verify mode
};

// The request fields and bits the form and the settings give; the filter
// bounds stay "none" (BuildFilters sets them).
RunRequest BuildRunRequest(const RunForm& form, const Settings& settings, const CommandRow& row,
                           const RunRequestContext& context);

// The verify flags: one digest bit from the hash setting, the verification kind,
// the verify-error action and the information-stream bits. 0 when neither
// verification nor digests are used.
uint32_t BuildVerifyFlags(const RunForm& form, const Settings& settings, const CommandRow& row,
                          bool listing);

// The filter lists and bounds of a run with filters on: the pattern texts cut
// at ";" (double quotes group and are removed), the date and size texts parsed
// while the extended filter is on. Returns false with *error set to the text to
// report when a date or size text is malformed.
struct RunFilterLists {
  std::vector<std::string> includeList, excludeList;
};
bool BuildFilters(const RunForm& form, int64_t nowFileTime, RunRequest* request,
                  RunFilterLists* lists, std::string* error);

}  // namespace trx
