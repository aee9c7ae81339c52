// Beginning a run from the run parameters.
#include "foundation/str_util.h"
#include "frontend/filter_values.h"
#include "frontend/main_dlg.h"

namespace trx {
namespace {

// The date and size bounds a run's filters are checked with; false after the
// format error has been reported.
bool CheckDateSizeFilters(TMainDlg& dlg, const RunForm& form) {
  if (!form.filter || !form.extendedFilter) return true;
  int64_t now = FileTimeNow();
  int64_t value = 0;
  bool given = false;
  if (!ParseFilterDate(form.fromDateText, DateBound::kFrom, now, &value, &given) ||
      !ParseFilterDate(form.toDateText, DateBound::kTo, now, &value, &given)) {
    dlg.ReportError(kIllegalDateText);
    return false;
  }
  if (!ParseFilterSize(form.minSizeText, &value, &given) ||
      !ParseFilterSize(form.maxSizeText, &value, &given)) {
    dlg.ReportError(kIllegalSizeText);
    return false;
  }
  return true;
}

}  // namespace

bool TMainDlg::BeginRun(uint32_t /*flags*/) {
  const CommandRow* row = SelectedRow();
  if (row == nullptr || !row->IsModeRow()) {
    ReportError(std::string(row ? row->displayText : "?") + " is not a command that runs");
    return false;
  }
  if (!CheckDateSizeFilters(*this, form)) return false;
  // The copy engine is not part of this build yet: say so rather than pretend.
  ReportError("Not started: the copy engine is not built yet (command \"" +
              std::string(row->name) + "\")");
  return false;
}

}  // namespace trx
