/*
 * Sorts each command-line argument into a known option, an unknown option, a path or the end of
 * the options. The name before "=" is matched, ignoring case, against a fixed list. An unknown
 * "/name" is treated as a path only when its name is empty, contains "/", or names an existing
 * entry.
 */
#include "frontend/option_classify.h"

#include "foundation/sys_file.h"
#include "frontend/text_util.h"

namespace trx {
namespace {

// Every option name this build offers. "/runas=" and "/tx_shell_ext1" belong to
// the windowed build and are unknown here.
// clang-format off
constexpr std::string_view kOptionNames[] = {
    "upd_only",     "cmd",          "job",           "bufsize",    "filelog",   "logfile",
    "log",          "reparse",      "force_start",   "skip_empty_dir", "error_stop", "estimate",
    "verify",       "auto_slow",    "speed",         "low_io",     "overwrite_del", "wipe_del",
    "acl",          "stream",       "linkdest",      "recreate",   "verifyinfo", "srcfile_w",
    "srcfile",      "open_window",  "auto_close",    "force_close", "no_exec",  "balloon",
    "disk_mode",    "include",      "exclude",       "from_date",  "to_date",   "min_size",
    "max_size",     "no_confirm_del", "no_confirm_stop", "postproc", "dlsvt",   "time_allow",
    "updated",      "selfinfo",     "new",           "to",         "no_ui",     "ini",
    "max_delete",   "max_delete_pct", "force_sync_empty",
    "json",
};
// clang-format on

std::string_view NameOf(std::string_view optionBody) {
  // "log=a.txt" gives "log", "log" gives "log", and "=x" gives an empty name.
  size_t eq = optionBody.find('=');
  return eq == std::string_view::npos ? optionBody : optionBody.substr(0, eq);
}

// For an absolute argument such as "/tmp", the working-directory descriptor does not affect the
// lookup.
bool Exists(std::string_view path) { return EntryExistsAt(WorkingDirFd(), std::string(path)); }

}  // namespace

std::span<const std::string_view> KnownOptionNames() { return kOptionNames; }

bool IsKnownOptionName(std::string_view name) {
  // This is a linear scan, so "LOG" and "Log" both match "log".
  for (std::string_view known : kOptionNames) {
    if (EqualsIgnoreCase(known, name)) return true;
  }
  return false;
}

ClassifiedArg ClassifyArg(std::string_view arg) {
  if (arg == "--") return {ArgKind::kEndOfOptions, {}};
  // "--log=x" becomes "/log=x". An unknown "--name" is never treated as a path, and the bare "--"
  // was handled above.
  if (arg.size() > 2 && arg.substr(0, 2) == "--") {
    std::string_view body = arg.substr(2);
    if (IsKnownOptionName(NameOf(body))) return {ArgKind::kOption, "/" + std::string(body)};
    return {ArgKind::kUnknownOption, {}};
  }
  if (arg.empty() || arg[0] != '/') return {ArgKind::kPath, {}};
  std::string_view name = NameOf(arg.substr(1));
  if (IsKnownOptionName(name)) return {ArgKind::kOption, std::string(arg)};
  // "/home/a" (name "home/a") and "/=x" (empty name) are paths.
  if (name.empty() || name.find('/') != std::string_view::npos) return {ArgKind::kPath, {}};
  // The known-name test comes first, so "/log" stays an option even when a file "/log" exists.
  // "/tmp" that exists is a path; a missing "/foo" is an unknown option.
  if (Exists(arg)) return {ArgKind::kPath, {}};
  return {ArgKind::kUnknownOption, {}};
}

}  // namespace trx
