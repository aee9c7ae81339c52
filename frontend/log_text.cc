#include "frontend/log_text.h"

#include <cstdio>

#include "frontend/program_info.h"

namespace trx {
namespace {

const std::string kEqualsLine(49, '=');
const std::string kDashLine(49, '-');

}  // namespace

std::string FormatLogHeader(const LogHeaderInfo& info) {
  char line[256];
  const LocalTime& t = info.startTime;
  std::snprintf(line, sizeof line, "%s(ver%s%s) start at %d/%02d/%02d %02d:%02d:%02d\r\n",
                kProgramName, VersionText(), AdminSuffix(), t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  std::string text = kEqualsLine + "\r\n" + line;
  text += info.runText;
  bool showsFileLog = false;
  if (info.withFileLog && !info.fileLogName.empty()) {
    text += "<FileLog> " + info.fileLogName + "\r\n";
    showsFileLog = true;
  } else if (info.withLastFileLog && !info.lastFileLogName.empty()) {
    text += "<FileLog> " + info.lastFileLogName + "\r\n";
  }
  if (info.finishAction >= 1) {
    text += "<PostPrc> " + info.finishTitle + "\r\n" + kDashLine + "\r\n";
  } else if (!info.runText.empty() || showsFileLog) {
    text += kDashLine + "\r\n";
  }
  return text;
}

}  // namespace trx
