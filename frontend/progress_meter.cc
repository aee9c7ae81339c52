/*
 * Turns run snapshots into a status line. ProgressOf picks the totals and the amount done, and
 * RateWindow keeps recent (time, done) samples for a smoothed rate. ProgressMeter ties them
 * together, holding the shown percentage and the last figures between Update calls. Reset returns
 * a meter to its initial state for another run.
 */
#include "frontend/progress_meter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "frontend/console_out.h"

namespace trx {

ProgressFigures ProgressOf(const RunStats& stats) {
  ProgressFigures f;
  if (stats.estimating != 0) return f;
  const RunTotals& now = stats.total;
  int64_t totalBytes = 0;
  int64_t totalFiles = 0;
  // Once the walk is done, the reader's counts are final and take precedence over the estimate;
  // with neither, there is nothing to measure against.
  if (stats.walkDone != 0) {
    totalBytes = now.readTrans;
    totalFiles = now.readFiles;
  } else if (stats.preTotal.writeTrans != 0 || stats.preTotal.writeFiles != 0) {
    totalBytes = stats.preTotal.writeTrans;
    totalFiles = stats.preTotal.writeFiles;
  } else {
    return f;
  }
  if (totalBytes > 0) {
    f.inBytes = true;
    f.total = totalBytes;
    f.done = now.writeTrans;
  } else if (totalFiles > 0) {
    f.inBytes = false;
    f.total = totalFiles;
    f.done = now.writeFiles;
  } else {
    return f;
  }
  // Clamping keeps the percentage within 0-100 when the writer's count overshoots an estimate.
  f.done = std::clamp<int64_t>(f.done, 0, f.total);
  f.known = true;
  return f;
}

void RateWindow::Add(uint64_t ms, int64_t done) {
  if (!samples.empty() && ms <= samples.back().ms) {
    samples.back().done = done;
    return;
  }
  samples.push_back({ms, done});
  // Keep one sample at or before the window's start, so the window spans all of it.
  while (samples.size() > 2 && samples[1].ms + kWindowMs <= ms) samples.pop_front();
}

bool RateWindow::PerSecond(double* rate) const {
  if (samples.size() < 2) return false;
  const Sample& first = samples.front();
  const Sample& last = samples.back();
  uint64_t span = last.ms - first.ms;
  if (span < kMinSpanMs || last.done <= first.done) return false;
  *rate = static_cast<double>(last.done - first.done) * 1000.0 / static_cast<double>(span);
  return true;
}

std::string FormatEta(uint64_t seconds) {
  char text[48];
  std::snprintf(text, sizeof text, "%llu:%02u:%02u",
                static_cast<unsigned long long>(seconds / 3600),
                static_cast<unsigned>(seconds / 60 % 60), static_cast<unsigned>(seconds % 60));
  return text;
}

std::string FormatProgressLine(int percent, const ProgressFigures& figures, int64_t etaSeconds) {
  char head[16];
  std::snprintf(head, sizeof head, "%3d%%", percent);
  std::string line = head;
  if (figures.inBytes) {
    line += " (" + FormatMiB(figures.done) + " / " + FormatMiB(figures.total) + " MiB)";
  } else {
    line += " (" + FormatCount(figures.done) + " / " + FormatCount(figures.total) + " files)";
  }
  if (etaSeconds >= 0) line += "  ETA " + FormatEta(static_cast<uint64_t>(etaSeconds));
  return line;
}

std::string ProgressMeter::Update(const RunStats& stats) {
  ProgressFigures f = ProgressOf(stats);
  if (!f.known) return {};
  // Bytes and files are different units, so a switch between them restarts the rate from empty
  // samples.
  if (f.inBytes != windowInBytes) {
    window.Clear();
    windowInBytes = f.inBytes;
  }
  // Samples are recorded during the quiet period too, so a rate can already be available when the
  // first line appears.
  window.Add(stats.execElapsedMs, f.done);
  last = f;
  if (stats.elapsedMs < kQuietMs) return {};
  // Below 100 % until the run says it has completed: the totals are only as good as the
  // estimate, and the last bytes written are not the end of the run.
  int percent = static_cast<int>(std::min<int64_t>(f.done * 100 / f.total, 99));
  shownPercent = std::max(shownPercent, percent);
  int64_t eta = -1;
  double rate = 0;
  // All written but not yet ended (a move removing its sources, say): no time left to guess.
  if (f.done < f.total && window.PerSecond(&rate)) {
    // With 600 units left at 100 per second the ETA is 6 s; ceil rounds any fraction up.
    eta = static_cast<int64_t>(std::ceil(static_cast<double>(f.total - f.done) / rate));
  }
  return FormatProgressLine(shownPercent, f, eta);
}

std::string ProgressMeter::Completed() const {
  if (!Shown()) return {};
  ProgressFigures f = last;
  f.done = f.total;
  return FormatProgressLine(100, f, -1);
}

void ProgressMeter::Reset() {
  window.Clear();
  windowInBytes = true;
  shownPercent = -1;
  last = ProgressFigures();
}

}  // namespace trx
