/*
 * Renders a run's statistics snapshot as text: the CRLF-separated summary block, the "Finished."
 * result line and the error-count text. BuildStatusText picks one layout by the run's state. The
 * layouts are the estimating pre-count, a delete run, a verify run, or the copy-style block, which
 * may add skip, delete and verify lines. Rates come from FilesPerSecondOf and TransferRateOf,
 * which take zero milliseconds as one, so an instant snapshot never divides by zero; the local
 * helpers only format those numbers. No state is kept between calls, so any snapshot can be
 * rendered at any time.
 */
#include "frontend/status_text.h"

#include <cstdarg>
#include <cstdio>

#include "frontend/console_out.h"

namespace trx {
namespace {

std::string Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

std::string Printf(const char* format, ...) {
  // vsnprintf cuts longer output to fit this 1024-byte buffer and still ends it with a zero, so
  // the returned text has at most 1023 characters.
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

std::string FilesPerSecond(int64_t count, uint32_t ms) {
  return FormatRate(FilesPerSecondOf(count, ms));
}

// Bytes per second in 1000- or 1024-based megabytes, with its unit text.
std::string TransferRate(int64_t bytes, uint32_t ms, bool binaryUnits, const char** unit) {
  *unit = binaryUnits ? "MiB/s" : "MB/s";
  return FormatRate(TransferRateOf(bytes, ms, binaryUnits));
}

}  // namespace

double FilesPerSecondOf(int64_t count, uint32_t ms) {
  // Example: 250 files in 2000 ms gives 250 * 1000 / 2000 = 125 files per second; with ms 0 the
  // divisor is 1, so the rate is count * 1000.
  return static_cast<double>(count) * 1000.0 / (ms == 0 ? 1 : ms);
}

double TransferRateOf(int64_t bytes, uint32_t ms, bool binaryUnits) {
  double base = binaryUnits ? 1024.0 : 1000.0;
  // Bytes per millisecond are divided by the base, scaled by 1000 to seconds, then divided by the
  // base again: 10,485,760 bytes in 2000 ms with binaryUnits gives 5242.88 / 1024 * 1000 / 1024 =
  // 5 MiB/s.
  return static_cast<double>(bytes) / (ms == 0 ? 1 : ms) / base * 1000.0 / base;
}

std::string BuildStatusText(const RunStats& stats, const StatusTextInfo& info) {
  const RunTotals& t = stats.total;
  // Receives the unit text from TransferRate and is read only after a TransferRate call has set
  // it.
  const char* c = nullptr;
  if (stats.estimating) {
    const RunTotals& p = stats.preTotal;
    // While estimating, the pre-count shows what a delete run would remove, or what any other mode
    // would read, with the elapsed time so far.
    bool del = info.mode == CopyMode::Delete;
    return Printf(
        "---- Estimating ... ----\r\nPreTrans = %s MiB\r\nPreFiles = %s (%s)\r\nPreTime  = "
        "%s\r\nPreRate  = %s files/s",
        FormatMiB(del ? p.delTrans : p.readTrans).c_str(),
        FormatCount(del ? p.delFiles : p.readFiles).c_str(),
        FormatCount(del ? p.delDirs : p.readDirs).c_str(), FormatDuration(stats.elapsedMs).c_str(),
        FilesPerSecond(del ? p.delFiles : p.readFiles, stats.elapsedMs).c_str());
  }
  if (info.mode == CopyMode::Delete) {
    std::string text =
        Printf("TotalDel   = %s MiB\r\nDelFiles   = %s (%s)\r\nTotalTime  = %s\r\n",
               FormatMiB(t.delTrans).c_str(), FormatCount(t.delFiles).c_str(),
               FormatCount(t.delDirs).c_str(), FormatDuration(stats.execElapsedMs).c_str());
    // A listing delete run stops after the totals, with no file rate or overwrite line, so its
    // text keeps the trailing CRLF.
    if (info.listing) return text;
    text += "FileRate   = " + FilesPerSecond(t.delFiles, stats.execElapsedMs) + " files/s";
    // The overwrite rate appears only when a wipe bit is set; it divides writeTrans, the bytes
    // overwritten, by the execution time.
    if (info.flags & (CF_WIPE_DEL | CF_WIPE_NSA)) {
      std::string rate = TransferRate(t.writeTrans, stats.execElapsedMs, info.binaryUnits, &c);
      text += "\r\nOverWrite  = " + rate + " " + c;
    }
    return text;
  }
  // A verify run shows only what was read for verification, with no time or rate lines.
  if (info.mode == CopyMode::Verify) {
    return "VerifyRead = " + FormatMiB(t.verifyTrans) +
           " MiB\r\nVerifyFiles= " + FormatCount(t.verifyFiles);
  }
  bool linkDest = (info.flags & CF_LINKDEST) != 0;
  std::string files = FormatCount(t.writeFiles);
  // With CF_LINKDEST the count reads "written/linked", e.g. "12/3".
  if (linkDest) files += "/" + FormatCount(t.linkFiles);
  std::string text;
  if (info.listing) {
    text = "TotalSize  = " + FormatMiB(t.writeTrans) + " MiB\r\n";
  } else {
    text = "TotalRead  = " + FormatMiB(t.readTrans) +
           " MiB\r\nTotalWrite = " + FormatMiB(t.writeTrans) + " MiB\r\n";
  }
  text += "TotalFiles = " + files + " (" + FormatCount(t.writeDirs) + ")\r\n";
  if (t.skipFiles != 0 || t.skipDirs != 0) {
    // During the sync delete pass the skip labels end in 'D' ("TotalSkipD"); otherwise a space
    // keeps them as wide as the other labels.
    char d = stats.syncDelPass ? 'D' : ' ';
    text += Printf("TotalSkip%c = %s MiB\r\nSkipFiles%c = %s (%s)\r\n", d,
                   FormatMiB(t.skipTrans).c_str(), d, FormatCount(t.skipFiles).c_str(),
                   FormatCount(t.skipDirs).c_str());
  }
  if (t.delFiles != 0 || t.delDirs != 0) {
    text += "TotalDel   = " + FormatMiB(t.delTrans) +
            " MiB\r\nDelFiles   = " + FormatCount(t.delFiles) + " (" + FormatCount(t.delDirs) +
            ")\r\n";
  }
  if (info.listing) {
    text += "TotalTime  = " + FormatDuration(stats.elapsedMs) + "\r\n";
  } else {
    // In TestWrite mode the transfer rate uses the bytes read, if any were read; otherwise it uses
    // the bytes written. TransRate divides by elapsedMs, while FileRate divides by execElapsedMs.
    int64_t moved =
        (info.mode == CopyMode::TestWrite && t.readTrans != 0) ? t.readTrans : t.writeTrans;
    std::string rate = TransferRate(moved, stats.elapsedMs, info.binaryUnits, &c);
    text += "TotalTime  = " + FormatDuration(stats.elapsedMs) + "\r\nTransRate  = " + rate + " " +
            c + "\r\nFileRate   = " + FilesPerSecond(t.writeFiles, stats.execElapsedMs) +
            " files/s";
  }
  // Either verify bit adds the verification totals after the rate lines, without a trailing CRLF.
  if (info.verifyFlags & (VF_VERIFY | VF_VERIFY_BOTH)) {
    text += "\r\nVerifyRead = " + FormatMiB(t.verifyTrans) +
            " MiB\r\nVerifyFiles= " + FormatCount(t.verifyFiles);
  }
  return text;
}

std::string BuildResultText(const RunStats& stats, bool listing, const LocalTime& endTime) {
  const RunTotals& t = stats.total;
  std::string text = "Finished.";
  // A listing run always shows the error counts, even when both are zero; other runs show them
  // only when a file or directory failed.
  if (listing || t.errFiles != 0 || t.errDirs != 0) {
    text += " (ErrorFiles : " + FormatCount(t.errFiles) +
            "  ErrorDirs : " + FormatCount(t.errDirs) + ")";
  }
  // Month, day and time fields are zero-padded to two digits, e.g. 2024/03/07 09:05:00.
  return text + Printf("\r\n  (%d/%02d/%02d %02d:%02d:%02d)", endTime.year, endTime.month,
                       endTime.day, endTime.hour, endTime.minute, endTime.second);
}

std::string BuildErrorCountText(const RunStats& stats) {
  return "(ErrFiles : " + FormatCount(stats.total.errFiles) +
         " / ErrDirs : " + FormatCount(stats.total.errDirs) + ")";
}

}  // namespace trx
