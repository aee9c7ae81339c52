// The command-line option parser: fills the controller's run parameters from
// the arguments, applies a saved job, and begins the run.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <string_view>

#include "foundation/path_array.h"
#include "foundation/str_util.h"
#include "foundation/text_conv.h"
#include "frontend/console_out.h"
#include "frontend/json_result.h"
#include "frontend/main_dlg.h"
#include "frontend/option_classify.h"
#include "frontend/option_value.h"
#include "frontend/path_list.h"
#include "frontend/program_info.h"
#include "frontend/text_util.h"
#include "settings/jobs.h"

namespace trx {
namespace {

// How an option's name may be followed: kSwitch matches the bare name or the name plus "=value",
// kValue needs "=" and takes what follows it, and kExact matches only the bare name.
enum class OptKind { kSwitch, kValue, kExact };

// clang-format off
enum class Opt {
  // Each id is named by exactly one entry of kOptions, and Apply switches on it; a new option
  // needs an id, a table entry and a case there.
  kUpdOnly, kCmd, kJob, kBufSize, kFileLog, kLogFile, kLog, kReparse, kForceStart,
  kSkipEmptyDir, kErrorStop, kEstimate, kVerify, kAutoSlow, kSpeed, kLowIo, kOverwriteDel,
  kWipeDel, kAcl, kStream, kLinkDest, kRecreate, kVerifyInfo, kSrcFileW, kSrcFile,
  kOpenWindow, kAutoClose, kForceClose, kNoExec, kBalloon, kDiskMode, kInclude, kExclude,
  kFromDate, kToDate, kMinSize, kMaxSize, kNoConfirmDel, kNoConfirmStop, kPostProc, kDlsvt,
  kTimeAllow, kUpdated, kSelfInfo, kNew, kTo, kNoUi, kIni, kMaxDelete, kMaxDeletePct,
  kForceSyncEmpty,
  kJson,
};
// clang-format on

struct OptionDef {
  // Compared, ignoring case, as a prefix of the text after the option's first character.
  // MatchOption then checks what follows the name.
  std::string_view name;
  OptKind kind;
  Opt id;
};

// Tried in this order; the first match is applied.
constexpr OptionDef kOptions[] = {
    {"upd_only", OptKind::kSwitch, Opt::kUpdOnly},
    {"cmd", OptKind::kValue, Opt::kCmd},
    {"job", OptKind::kValue, Opt::kJob},
    {"bufsize", OptKind::kValue, Opt::kBufSize},
    {"filelog", OptKind::kSwitch, Opt::kFileLog},
    {"logfile", OptKind::kValue, Opt::kLogFile},
    {"log", OptKind::kSwitch, Opt::kLog},
    {"reparse", OptKind::kSwitch, Opt::kReparse},
    {"force_start", OptKind::kSwitch, Opt::kForceStart},
    {"skip_empty_dir", OptKind::kSwitch, Opt::kSkipEmptyDir},
    {"error_stop", OptKind::kSwitch, Opt::kErrorStop},
    {"estimate", OptKind::kSwitch, Opt::kEstimate},
    {"verify", OptKind::kSwitch, Opt::kVerify},
    {"auto_slow", OptKind::kSwitch, Opt::kAutoSlow},
    {"speed", OptKind::kValue, Opt::kSpeed},
    {"low_io", OptKind::kSwitch, Opt::kLowIo},
    {"overwrite_del", OptKind::kSwitch, Opt::kOverwriteDel},
    {"wipe_del", OptKind::kSwitch, Opt::kWipeDel},
    {"acl", OptKind::kSwitch, Opt::kAcl},
    {"stream", OptKind::kSwitch, Opt::kStream},
    {"linkdest", OptKind::kSwitch, Opt::kLinkDest},
    {"recreate", OptKind::kSwitch, Opt::kRecreate},
    {"verifyinfo", OptKind::kSwitch, Opt::kVerifyInfo},
    {"srcfile_w", OptKind::kValue, Opt::kSrcFileW},
    {"srcfile", OptKind::kValue, Opt::kSrcFile},
    {"open_window", OptKind::kSwitch, Opt::kOpenWindow},
    {"auto_close", OptKind::kSwitch, Opt::kAutoClose},
    {"force_close", OptKind::kSwitch, Opt::kForceClose},
    {"no_exec", OptKind::kSwitch, Opt::kNoExec},
    {"balloon", OptKind::kSwitch, Opt::kBalloon},
    {"disk_mode", OptKind::kValue, Opt::kDiskMode},
    {"include", OptKind::kValue, Opt::kInclude},
    {"exclude", OptKind::kValue, Opt::kExclude},
    {"from_date", OptKind::kValue, Opt::kFromDate},
    {"to_date", OptKind::kValue, Opt::kToDate},
    {"min_size", OptKind::kValue, Opt::kMinSize},
    {"max_size", OptKind::kValue, Opt::kMaxSize},
    {"no_confirm_del", OptKind::kSwitch, Opt::kNoConfirmDel},
    {"no_confirm_stop", OptKind::kSwitch, Opt::kNoConfirmStop},
    {"postproc", OptKind::kValue, Opt::kPostProc},
    {"dlsvt", OptKind::kValue, Opt::kDlsvt},
    {"time_allow", OptKind::kValue, Opt::kTimeAllow},
    {"updated", OptKind::kSwitch, Opt::kUpdated},
    {"selfinfo", OptKind::kSwitch, Opt::kSelfInfo},
    {"new", OptKind::kExact, Opt::kNew},
    {"to", OptKind::kValue, Opt::kTo},
    {"no_ui", OptKind::kSwitch, Opt::kNoUi},
    {"ini", OptKind::kValue, Opt::kIni},
    {"max_delete", OptKind::kValue, Opt::kMaxDelete},
    {"max_delete_pct", OptKind::kValue, Opt::kMaxDeletePct},
    {"force_sync_empty", OptKind::kSwitch, Opt::kForceSyncEmpty},
    {"json", OptKind::kValue, Opt::kJson},
};

// The switches that only turn one run parameter on or off (a value of 0 turns it off).
struct FormSwitch {
  Opt id;
  // A pointer to a bool member of RunForm. Apply writes through it as form.*field.
  bool RunForm::*field;
};
// Holds exactly the ids that Apply's switch group sends here, so keep both lists in step.
// kOverwriteDel and kWipeDel both set wipeDelete, so the later of the two on the command line
// wins.
constexpr FormSwitch kFormSwitches[] = {
    {Opt::kLog, &RunForm::logEnabled},
    {Opt::kReparse, &RunForm::reparse},
    {Opt::kSkipEmptyDir, &RunForm::skipEmptyDir},
    {Opt::kVerify, &RunForm::verify},
    {Opt::kLowIo, &RunForm::lowIo},
    {Opt::kOverwriteDel, &RunForm::wipeDelete},
    {Opt::kWipeDel, &RunForm::wipeDelete},
    {Opt::kAcl, &RunForm::acl},
    {Opt::kStream, &RunForm::altStream},
    {Opt::kRecreate, &RunForm::recreate},
    {Opt::kVerifyInfo, &RunForm::verifyInfo},
    {Opt::kBalloon, &RunForm::balloon},
    {Opt::kNoConfirmDel, &RunForm::noConfirmDel},
    {Opt::kNoConfirmStop, &RunForm::noConfirmStop},
    {Opt::kForceSyncEmpty, &RunForm::forceSyncEmpty},
};

// Linear search. It gives nullptr for an id not in kFormSwitches, so it may only be called with an
// id that is listed there.
bool RunForm::*FormSwitchField(Opt id) {
  for (const FormSwitch& entry : kFormSwitches) {
    if (entry.id == id) return entry.field;
  }
  return nullptr;
}

// Titles passed to dlg.ReportError: this one for option misuse, kOptionErrorTitle for files that
// cannot be read or written.
constexpr char kIllegalCommandTitle[] = "Illegal Command";
constexpr char kOptionErrorTitle[] = "Option error";

// Matches option (in its "/name..." form) against def. *rest receives what
// follows the name: for a switch "" or "=value", for a value option the value.
bool MatchOption(std::string_view option, const OptionDef& def, std::string_view* rest) {
  // Drops the option's leading character. For "/Job=daily" against "job" (kValue), body is
  // "Job=daily", after is "=daily" and *rest becomes "daily".
  std::string_view body = option.substr(1);
  if (!StartsWithIgnoreCase(body, def.name)) return false;
  std::string_view after = body.substr(def.name.size());
  switch (def.kind) {
    case OptKind::kSwitch:
      // The name must end at "=" or at the end of the text, so "log" does not match "/logfile=x"
      // and "srcfile" does not match "/srcfile_w=x". Table order therefore does not decide between
      // such prefixes. "/verify" gives rest "", "/verify=0" gives "=0" (ParseOptionValue skips the
      // "="), and "/verifyx" gives no match.
      if (!after.empty() && after[0] != '=') return false;
      *rest = after;
      return true;
    case OptKind::kValue:
      // A bare "/job" matches nothing, so FindOption returns nullptr and the argument is reported
      // as not recognized. "/to=" matches with an empty value.
      if (after.empty() || after[0] != '=') return false;
      *rest = after.substr(1);
      return true;
    // Only "/new" itself. "/new=1" matches no entry.
    case OptKind::kExact: *rest = {}; return after.empty();
  }
  // Reached only for a value outside the three kinds.
  return false;
}

// *rest means something only when a definition is returned: the kExact test clears it even when it
// fails.
const OptionDef* FindOption(std::string_view option, std::string_view* rest) {
  for (const OptionDef& def : kOptions) {
    if (MatchOption(option, def, rest)) return &def;
  }
  return nullptr;
}

// Absolute form of a path argument; the argument unchanged when that fails.
std::string FullPathOr(const std::string& path) {
  // The absolute path goes in full; on failure the argument is returned as given, possibly
  // relative.
  std::string full;
  if (!FullPath(path, &full)) return path;
  return full;
}

// The speed level a /speed= value names: a word or a number up to 10 (above is full speed).
int SpeedLevelOf(const std::string& value) {
  // Words are compared ignoring case. An unknown word or a negative number reaches
  // ParseOptionValue, which gives the fallback kSpeedFull.
  if (EqualsIgnoreCase(value, "full")) return kSpeedFull;
  if (EqualsIgnoreCase(value, "autoslow")) return kSpeedAutoSlow;
  if (EqualsIgnoreCase(value, "suspend")) return kSpeedSuspend;
  int v = ParseOptionValue(value, kSpeedFull);
  // Any number above kSpeedAutoSlow is taken as full speed.
  return v > kSpeedAutoSlow ? kSpeedFull : v;
}

// One parse of one command line; its fields are the parser's locals.
class OptionParser {
 public:
  // Keeps references to the controller and the argument list. ParseCommandLine builds and runs the
  // parser within one call, so both outlive it.
  OptionParser(TMainDlg& controller, const std::vector<std::string>& commandLine)
      : dlg(controller), args(commandLine) {}

  // Returns true when a run was begun or parsing ended early (/upd_only, /selfinfo). *attempted is
  // set only just before BeginRun is called.
  bool Run(bool* attempted);

 private:
  // Applies one option. Returns false after reporting an error; sets done when
  // parsing ends here with a true result.
  bool Apply(const std::string& arg, const std::string& option, bool* done);
  // The options whose value needs more than one step.
  bool ApplyCommand(const std::string& arg, const std::string& name);
  void ApplyFileLog(std::string_view rest);
  bool ApplyLinkDest(std::string_view rest);
  bool ApplyTimeAllow(const std::string& arg, const std::string& value);
  bool ApplyDeleteLimit(Opt id, const std::string& value);
  bool ApplyJson(const std::string& value);
  bool ApplyEndRules(size_t next, bool* attempted);
  // Sources from the arguments after the options; returns the index of the first argument
  // that is not one.
  size_t CollectSources(size_t next);
  // The one "/to=" allowed after the sources. false after reporting any other argument.
  bool ApplyTrailingDest(size_t next);
  void ApplyJob(int index);
  void ReportNotRecognized(const std::string& arg, bool usageInConsole);
  bool ReadPathListOption(std::string_view file, bool utf16);

  TMainDlg& dlg;
  // A reference into the controller's form: every option writes straight into the run parameters,
  // and those writes stay even when a later argument makes parsing fail.
  RunForm& form = dlg.form;
  const std::vector<std::string>& args;
  // Collects sources from /srcfile and /srcfile_w lists first, then from the trailing path
  // arguments.
  PathArray srcPaths{0, 10000};
  bool openWindow = false;
  bool noExec = false;
  // -1 means no /estimate was given. ApplyEndRules then uses 0.
  int estimateGiven = -1;
  // -1 means no /job was applied. Any other value keeps the job's sources and destination from
  // being cleared.
  int jobIndex = -1;
  bool updateNotice = false;
  // Set only when /ini is the sole argument after the program name.
  bool iniOnly = false;
  // A /to before the sources keeps destDir from being cleared by ApplyEndRules.
  bool destGiven = false;
  bool patternFilterGiven = false;
  bool dateSizeFilterGiven = false;
  bool pathsOnly = false;  // a bare "--" was seen
};

// args[0] is not an option: both passes start at index 1.
bool OptionParser::Run(bool* attempted) {
  // The output mode is settled first, so that every report of this parse goes
  // where /no_ui asks. Only the unattended modes 1 and 2 exist without windows.
  for (size_t i = 1; i < args.size(); ++i) {
    ClassifiedArg c = ClassifyArg(args[i]);
    // Only options before the first path or "--" are searched for /no_ui.
    if (c.kind == ArgKind::kPath || c.kind == ArgKind::kEndOfOptions) break;
    std::string_view rest;
    // Unknown options are skipped here; the second pass reports them.
    if (c.kind != ArgKind::kOption) continue;
    const OptionDef* def = FindOption(c.option, &rest);
    if (def == nullptr || def->id != Opt::kNoUi) continue;
    // "/no_ui" gives 1 and "/no_ui=2" gives 2. Any other value leaves the output mode as it was,
    // and each accepted /no_ui overrides the one before.
    int mode = ParseOptionValue(rest, 1);
    if (mode == 1 || mode == 2) SetOutputMode(mode);
  }

  size_t i = 1;
  for (; i < args.size(); ++i) {
    ClassifiedArg c = ClassifyArg(args[i]);
    // i is moved past "--", so CollectSources starts at the first path, and pathsOnly makes it
    // take every remaining argument.
    if (c.kind == ArgKind::kEndOfOptions) {
      pathsOnly = true;
      ++i;
      break;
    }
    // The first path ends the options; i stays on it for CollectSources.
    if (c.kind == ArgKind::kPath) break;
    if (c.kind == ArgKind::kUnknownOption) {
      ReportNotRecognized(args[i], true);
      return false;
    }
    bool done = false;
    if (!Apply(args[i], c.option, &done)) return false;
    // /upd_only and /selfinfo return here, so the end rules do not apply, no run begins and
    // *attempted stays untouched.
    if (done) return true;
  }
  return ApplyEndRules(i, attempted);
}

// The usage text is added only when asked and when output goes to the console. /cmd and
// /time_allow pass false.
void OptionParser::ReportNotRecognized(const std::string& arg, bool usageInConsole) {
  std::string message = EscapeForDisplay(arg) + " is not recognized.\r\n";
  if (usageInConsole && OutputMode() == kOutputConsole) message += "\r\n" + UsageText();
  dlg.ReportError(message, kIllegalCommandTitle);
}

// Lines of the list are added unchanged, not made absolute as trailing path arguments are. On
// failure srcPaths is left as it was.
bool OptionParser::ReadPathListOption(std::string_view file, bool utf16) {
  std::string whyNot;
  if (ReadPathList(std::string(file), utf16, &srcPaths, &whyNot)) return true;
  dlg.ReportError("Can't open: " + EscapeForDisplay(file) + " (" + whyNot + ")", kOptionErrorTitle);
  return false;
}

// Options run in command-line order, so a later option overrides an earlier one that sets the same
// field.
bool OptionParser::Apply(const std::string& arg, const std::string& option, bool* done) {
  std::string_view rest;
  const OptionDef* def = FindOption(option, &rest);
  // ClassifyArg saw an option, but no definition matches, for example "/job" without "=".
  if (def == nullptr) {
    ReportNotRecognized(arg, true);
    return false;
  }
  const std::string value(rest);
  // Switches default to 1: "/verify" gives 1, "/verify=0" and "/verify=false" give 0, and
  // "/verify=abc" falls back to 1.
  auto flag = [&](int fallback = 1) { return ParseOptionValue(rest, fallback); };
  switch (def->id) {
    case Opt::kUpdOnly:
      // Self-update is not part of this build: the close request follows at once.
      form.closeMode = CloseMode::kUpdateOnly;
      *done = true;
      return true;
    case Opt::kCmd: return ApplyCommand(arg, value);
    // The job is applied at once, so options after /job override its fields and options before it
    // may be overwritten by it.
    case Opt::kJob: {
      int index = dlg.settings.FindJob(value);
      if (index < 0) {
        dlg.ReportError("Specified Job can not be found: " + EscapeForDisplay(value),
                        kIllegalCommandTitle);
        return false;
      }
      jobIndex = index;
      ApplyJob(index);
      return true;
    }
    // The switches that only turn one run parameter on or off.
    case Opt::kLog:
    case Opt::kReparse:
    case Opt::kSkipEmptyDir:
    case Opt::kVerify:
    case Opt::kLowIo:
    case Opt::kOverwriteDel:
    case Opt::kWipeDel:
    case Opt::kAcl:
    case Opt::kStream:
    case Opt::kRecreate:
    case Opt::kVerifyInfo:
    case Opt::kBalloon:
    case Opt::kNoConfirmDel:
    case Opt::kNoConfirmStop:
    case Opt::kForceSyncEmpty: form.*FormSwitchField(def->id) = flag() != 0; return true;
    // Kept as text; it is not checked here.
    case Opt::kBufSize: form.bufferMiBText = value; return true;
    case Opt::kFileLog: ApplyFileLog(rest); return true;
    case Opt::kLogFile:
      form.logPath = value;
      form.logInUserDir = false;
      return true;
    case Opt::kForceStart: {
      // A number above 1 is the limit of runs for this run.
      int v = flag();
      // For example, "/force_start=3" stores 3 as the limit, while "/force_start" or "=1" leaves
      // the limit as it was.
      if (v > 1) form.maxRunOverride = v;
      form.forceStart = ForceStartFromNumber(v);
      return true;
    }
    // The flag is inverted: "/error_stop" makes the run stop on errors, and "/error_stop=0" makes
    // it nonstop.
    case Opt::kErrorStop: form.nonstop = flag() == 0; return true;
    // Kept until ApplyEndRules, which compares it with the saved estimate setting.
    case Opt::kEstimate: estimateGiven = flag(); return true;
    case Opt::kAutoSlow: form.speedLevel = flag() != 0 ? kSpeedAutoSlow : kSpeedFull; return true;
    case Opt::kSpeed: form.speedLevel = SpeedLevelOf(value); return true;
    case Opt::kLinkDest: return ApplyLinkDest(rest);
    case Opt::kSrcFileW: return ReadPathListOption(value, true);
    case Opt::kSrcFile: return ReadPathListOption(value, false);
    case Opt::kOpenWindow: openWindow = flag() != 0; return true;
    case Opt::kAutoClose:
      // A later /auto_close does not undo /force_close.
      if (form.closeMode != CloseMode::kForce) {
        // Once closeMode is kForce, /auto_close is ignored whatever its value.
        form.closeMode = flag() != 0 ? CloseMode::kAfterRun : CloseMode::kStay;
      }
      return true;
    case Opt::kForceClose: form.closeMode = CloseMode::kForce; return true;
    case Opt::kNoExec: noExec = flag() != 0; return true;
    // Matched ignoring case; any other word, including an empty one, gives kAuto.
    case Opt::kDiskMode:
      form.diskMode = EqualsIgnoreCase(value, "same")   ? DiskMode::kSame
                      : EqualsIgnoreCase(value, "diff") ? DiskMode::kDiff
                                                        : DiskMode::kAuto;
      return true;
    case Opt::kInclude:
      form.includeText = value;
      // Any pattern filter turns form.filter on in ApplyEndRules.
      patternFilterGiven = true;
      return true;
    case Opt::kExclude:
      form.excludeText = value;
      patternFilterGiven = true;
      return true;
    case Opt::kFromDate:
      form.fromDateText = value;
      // Any date or size filter turns on both form.filter and form.extendedFilter in
      // ApplyEndRules.
      dateSizeFilterGiven = true;
      return true;
    case Opt::kToDate:
      form.toDateText = value;
      dateSizeFilterGiven = true;
      return true;
    case Opt::kMinSize:
      form.minSizeText = value;
      dateSizeFilterGiven = true;
      return true;
    case Opt::kMaxSize:
      form.maxSizeText = value;
      dateSizeFilterGiven = true;
      return true;
    case Opt::kPostProc:
      // An unmatched name is ignored.
      dlg.settings.ResolvePostProc(value, &form.finishAction);
      return true;
    case Opt::kDlsvt:
      // Any other word leaves the mode as it was.
      if (EqualsIgnoreCase(value, "none")) form.dstTimeMode = DstTimeMode::kNever;
      if (EqualsIgnoreCase(value, "auto")) form.dstTimeMode = DstTimeMode::kWhenCoarse;
      if (EqualsIgnoreCase(value, "always")) form.dstTimeMode = DstTimeMode::kAlways;
      return true;
    case Opt::kTimeAllow: return ApplyTimeAllow(arg, value);
    case Opt::kMaxDelete:
    case Opt::kMaxDeletePct: return ApplyDeleteLimit(def->id, value);
    case Opt::kUpdated:
      updateNotice = true;
      // noExec makes ApplyEndRules report the usage text and return false without beginning a run.
      noExec = true;
      return true;
    case Opt::kSelfInfo:
      ConsolePrint(SelfInfoText(SelfDigestHex()));
      // Parsing ends here, and the end rules are not applied.
      form.closeMode = CloseMode::kInfoOnly;
      *done = true;
      return true;
    // Accepted and nothing more is done.
    case Opt::kNew: return true;
    case Opt::kTo:
      form.destDir = value;
      destGiven = true;
      return true;
    // Already applied by the first pass of Run.
    case Opt::kNoUi: return true;
    case Opt::kJson: return ApplyJson(value);
    case Opt::kIni:
      // Only "/ini" as the sole argument counts; with other arguments it does nothing.
      if (args.size() == 2) {
        noExec = true;
        iniOnly = true;
      }
      return true;
  }
  return true;
}

bool OptionParser::ApplyCommand(const std::string& arg, const std::string& name) {
  // A name with no row is reported without the usage text.
  int row = FindCommandRow(dlg.activeTable, name);
  if (row < 0) {
    ReportNotRecognized(arg, false);
    return false;
  }
  form.commandRow = row;
  form.verifyCommand = ModeIsVerify(dlg.activeTable[static_cast<size_t>(row)].mode);
  return true;
}

void OptionParser::ApplyFileLog(std::string_view rest) {
  // rest is "" or "=text". "/filelog" and "/filelog=TRUE" pick an automatic name, "/filelog=FALSE"
  // turns the log off, and "/filelog=run.log" names the file.
  std::string_view text = rest.empty() ? rest : rest.substr(1);
  if (text.empty() || EqualsIgnoreCase(text, "TRUE")) {
    form.fileLogMode = FileLogMode::kAutoName;
  } else if (EqualsIgnoreCase(text, "FALSE")) {
    form.fileLogMode = FileLogMode::kOff;
  } else {
    form.fileLogMode = FileLogMode::kGivenName;
    form.fileLogName = std::string(text);
  }
}

bool OptionParser::ApplyLinkDest(std::string_view rest) {
  // A negative size is refused like a small one (taken as unsigned it is above 1).
  int v = IsNegativeOptionValue(rest) ? -1 : ParseOptionValue(rest, 1);
  // "/linkdest" gives 1 and "=0" gives 0, both kept. "=500000" stores 500000 as the table size and
  // turns linkDest on. "=1000" and "=-5" are refused.
  if (static_cast<unsigned>(v) > 1) {
    if (v < 300000) {
      dlg.ReportError("Too small(<300000) hashtable for linkdest", kIllegalCommandTitle);
      return false;
    }
    form.linkHashSize = v;
    v = 1;
  }
  form.linkDest = v != 0;
  return true;
}

bool OptionParser::ApplyTimeAllow(const std::string& arg, const std::string& value) {
  int64_t ms = 0;
  // A grace that is not a number would silently become 0: refuse it instead.
  if (!ParseSignedDecimal(value, &ms)) {
    ReportNotRecognized(arg, false);
    return false;
  }
  form.timeAllowMs = ms;
  return true;
}

bool OptionParser::ApplyDeleteLimit(Opt id, const std::string& value) {
  // A limit that is not a whole number would silently become none: refuse it instead.
  int64_t v = 0;
  // Both limits refuse negatives here. "=50" is accepted as a percentage, while "=101" and "=abc"
  // are refused; max_delete accepts any count that fits int64_t.
  bool ok = ParseSignedDecimal(value, &v) && v >= 0;
  if (id == Opt::kMaxDeletePct) {
    if (!ok || v > 100) {
      dlg.ReportError("Not a percentage(0-100) for max_delete_pct: " + EscapeForDisplay(value),
                      kIllegalCommandTitle);
      return false;
    }
    form.maxDeletePct = static_cast<int>(v);
    return true;
  }
  if (!ok) {
    dlg.ReportError("Not a count(0 or more) for max_delete: " + EscapeForDisplay(value),
                    kIllegalCommandTitle);
    return false;
  }
  form.maxDelete = v;
  return true;
}

bool OptionParser::ApplyJson(const std::string& value) {
  // Checked now, so that a run is never made whose result cannot be written.
  std::string path = FullPathOr(value);
  std::string problem = JsonPathProblem(path);
  if (!problem.empty()) {
    dlg.ReportError("Can't write the result to: " + EscapeForDisplay(value) + " (" + problem + ")",
                    kOptionErrorTitle);
    return false;
  }
  form.jsonPath = path;
  return true;
}

void OptionParser::ApplyJob(int index) {
  const JobRecord& job = dlg.settings.jobs[static_cast<size_t>(index)];
  int row = FindCommandRow(dlg.activeTable, job.cmd);
  // A job whose command has no row changes nothing. Apply has already recorded jobIndex, though.
  if (row < 0) return;
  // Applying the job that is already named only clears jobName and leaves every field as it is.
  if (form.jobName == job.title) {
    form.jobName.clear();
    return;
  }
  form.jobName = job.title;
  form.commandRow = row;
  form.estimate = job.estimate_mode != 0;
  form.verify = job.verify != 0;
  form.nonstop = job.ignore_error != 0;
  form.wipeDelete = job.overwrite_del != 0;
  form.acl = job.acl != 0;
  form.altStream = job.stream != 0;
  form.filter = job.filter != 0;
  form.diskMode = DiskModeFromNumber(job.disk_mode);
  // These sources stay unless trailing paths or a /srcfile list replace them in CollectSources.
  form.sources = SplitSources(job.src);
  form.destDir = job.dst;
  form.includeText = job.include_filter;
  form.excludeText = job.exclude_filter;
  form.fromDateText = job.fromdate_filter;
  form.toDateText = job.todate_filter;
  form.minSizeText = job.minsize_filter;
  form.maxSizeText = job.maxsize_filter;
  // A negative limit in the file means none, as it does on the command line.
  form.maxDelete = job.max_delete < 0 ? -1 : job.max_delete;
  // Percentages above 100 are capped: 150 becomes 100.
  form.maxDeletePct = job.max_delete_pct < 0 ? -1 : std::min(job.max_delete_pct, 100);
  form.forceSyncEmpty = job.force_sync_empty != 0;
  bool anyDateSize = !job.fromdate_filter.empty() || !job.todate_filter.empty() ||
                     !job.minsize_filter.empty() || !job.maxsize_filter.empty();
  // Also forced on when the global setting extend_filter is set, even without a date or size
  // filter.
  form.extendedFilter = (job.filter != 0 && anyDateSize) || dlg.settings.extend_filter != 0;
}

size_t OptionParser::CollectSources(size_t next) {
  // Every following path (after "--" every argument).
  for (; next < args.size(); ++next) {
    // Outside "--" mode, a later "--" switches to it and is itself skipped.
    if (!pathsOnly) {
      ClassifiedArg c = ClassifyArg(args[next]);
      if (c.kind == ArgKind::kEndOfOptions) {
        pathsOnly = true;
        continue;
      }
      // The first argument that is neither a path nor "--" stops collection; its index goes to
      // ApplyTrailingDest.
      if (c.kind != ArgKind::kPath) break;
    }
    srcPaths.AddPath(FullPathOr(args[next]));
  }
  // Sources are replaced only when at least one was collected, from a list or from paths, so a
  // job's sources otherwise stay.
  if (srcPaths.Count() > 0) {
    form.sources.clear();
    for (int k = 0; k < srcPaths.Count(); ++k) form.sources.push_back(srcPaths.Path(k));
  }
  return next;
}

bool OptionParser::ApplyTrailingDest(size_t next) {
  // Nothing after the sources is fine.
  if (next >= args.size()) return true;
  ClassifiedArg c = ClassifyArg(args[next]);
  std::string_view rest;
  const OptionDef* def = c.kind == ArgKind::kOption ? FindOption(c.option, &rest) : nullptr;
  // The leftover must be a single "/to=" and the last argument. "a /to=x b" and "a /job=x" are
  // both refused.
  if (next + 1 != args.size() || def == nullptr || def->id != Opt::kTo) {
    dlg.ReportError("", "Too few/many argument");
    return false;
  }
  std::string given(rest);
  std::string full = given.empty() ? given : FullPathOr(given);
  // A trailing "/" in the given path is kept even if the absolute form lost it: "/to=out/" stays a
  // directory path ending in "/".
  if (!given.empty() && given.back() == '/' && (full.empty() || full.back() != '/')) {
    full += '/';
  }
  form.destDir = full;
  return true;
}

bool OptionParser::ApplyEndRules(size_t next, bool* attempted) {
  // Every command-line run goes without these confirmations, whatever /no_confirm_del or
  // /no_confirm_stop gave.
  form.noConfirmStop = true;
  form.noConfirmDel = true;

  // Without a job, /updated or a sole /ini, the sources come only from this command line. destDir
  // is cleared as well unless /to came before them.
  if (jobIndex == -1 && !updateNotice && !iniOnly) {
    form.sources.clear();
    if (!destGiven) form.destDir.clear();
  }
  // Sources must be collected first: their end index is where the trailing /to is looked for.
  if (!ApplyTrailingDest(CollectSources(next))) return false;
  if (dateSizeFilterGiven && !form.extendedFilter) form.extendedFilter = true;
  // commandRow comes from /cmd, from the job or from the form as it was, and must index
  // activeTable.
  const CommandRow* row = &dlg.activeTable[static_cast<size_t>(form.commandRow)];
  // Nothing to do: no source, or a command that needs a destination but has none.
  if (form.sources.empty() || (!ModeHasNoDestination(row->mode) && form.destDir.empty())) {
    noExec = true;
  }
  if (patternFilterGiven || dateSizeFilterGiven) form.filter = true;
  int estimate = estimateGiven != -1 ? estimateGiven : 0;
  // form.estimate changes only when the requested value differs from the saved setting. With
  // estimate_mode 1 and no /estimate it becomes false; when they agree it keeps the job's or
  // form's value.
  if (estimate != dlg.settings.estimate_mode) form.estimate = estimate != 0;

  // Without windows there is nothing to show: a command line with nothing to
  // execute is a usage error in every output mode.
  if (noExec) {
    dlg.ReportError(UsageText());
    return false;
  }
  *attempted = true;
  return dlg.BeginRun(kBeginCommandLine);
}

}  // namespace

// A fresh parser for each call, so no state carries over between command lines.
bool TMainDlg::ParseCommandLine(const std::vector<std::string>& commandLine, bool* attempted) {
  OptionParser parser(*this, commandLine);
  return parser.Run(attempted);
}

}  // namespace trx
