#include "engine/tarvonix.h"

#include "foundation/path_array.h"
#include "foundation/tick.h"

namespace trx {

void LiveTotals::Clear() {
  for (auto& counter : counters) counter.store(0, std::memory_order_relaxed);
}

RunTotals LiveTotals::Snapshot() const {
  int64_t v[kRunTotalsCount];
  for (int i = 0; i < kRunTotalsCount; ++i) v[i] = counters[i].load(std::memory_order_relaxed);
  auto at = [&v](Total which) { return v[static_cast<int>(which)]; };
  RunTotals t;
  t.readDirs = at(Total::readDirs);
  t.readFiles = at(Total::readFiles);
  t.readAclFiles = at(Total::readAclFiles);
  t.readTrans = at(Total::readTrans);
  t.writeDirs = at(Total::writeDirs);
  t.writeFiles = at(Total::writeFiles);
  t.linkFiles = at(Total::linkFiles);
  t.writeStreams = at(Total::writeStreams);
  t.writeTrans = at(Total::writeTrans);
  t.verifyFiles = at(Total::verifyFiles);
  t.verifyTrans = at(Total::verifyTrans);
  t.delDirs = at(Total::delDirs);
  t.delFiles = at(Total::delFiles);
  t.delTrans = at(Total::delTrans);
  t.skipDirs = at(Total::skipDirs);
  t.skipFiles = at(Total::skipFiles);
  t.skipTrans = at(Total::skipTrans);
  t.filterSrcSkips = at(Total::filterSrcSkips);
  t.filterDelSkips = at(Total::filterDelSkips);
  t.filterDstSkips = at(Total::filterDstSkips);
  t.moveKeepFiles = at(Total::moveKeepFiles);
  t.rErrDirs = at(Total::rErrDirs);
  t.rErrFiles = at(Total::rErrFiles);
  t.rErrTrans = at(Total::rErrTrans);
  t.wErrDirs = at(Total::wErrDirs);
  t.wErrFiles = at(Total::wErrFiles);
  t.wErrTrans = at(Total::wErrTrans);
  t.dErrDirs = at(Total::dErrDirs);
  t.dErrFiles = at(Total::dErrFiles);
  t.dErrTrans = at(Total::dErrTrans);
  t.rStreamErrTrans = at(Total::rStreamErrTrans);
  t.rStreamErrFiles = at(Total::rStreamErrFiles);
  t.wStreamErrTrans = at(Total::wStreamErrTrans);
  t.wStreamErrFiles = at(Total::wStreamErrFiles);
  t.openRetries = at(Total::openRetries);
  t.errStops = at(Total::errStops);
  // The sums are formed from the copies, so they always agree with their parts.
  t.errFiles = t.rErrFiles + t.wErrFiles + t.dErrFiles;
  t.errDirs = t.rErrDirs + t.wErrDirs + t.dErrDirs;
  t.errTrans = t.rErrTrans + t.wErrTrans + t.dErrTrans;
  return t;
}

Tarvonix::Tarvonix(FileSys* fs, DriveTable* drives) : fileSys(fs), driveTable(drives) {}

Tarvonix::~Tarvonix() { EndRun(); }

bool Tarvonix::StartRun(RunStats* initial) {
  preTotal.Clear();
  total.Clear();
  curTotal = (plan.req.flags & CF_ESTIMATE) != 0 ? &preTotal : &total;
  // The reader, writer, deleter and digest threads come with the copy pipeline; until then a
  // run must not look as if it had started.
  Fatal("StartRun: the copy pipeline is not built yet");
  if (initial != nullptr) GetStats(initial, false);
  EndRun();
  return false;
}

void Tarvonix::GetStats(RunStats* stats, bool withPath) const {
  stats->estimating = estimating.load(std::memory_order_relaxed) ? 1 : 0;
  stats->syncDelPass = syncDelPass.load(std::memory_order_relaxed) ? 1 : 0;
  stats->preTotal = preTotal.Snapshot();
  stats->total = total.Snapshot();
  uint64_t now = Tick64();
  uint64_t start = startTick.load(std::memory_order_relaxed);
  uint64_t execStart = execStartTick.load(std::memory_order_relaxed);
  stats->elapsedMs = start != 0 && now > start ? static_cast<uint32_t>(now - start) : 0;
  stats->execElapsedMs =
      execStart != 0 && now > execStart ? static_cast<uint32_t>(now - execStart) : 0;
  stats->sameDisk = plan.sameDisk ? 1 : 0;
  stats->errorPolicy = errorPolicy.load(std::memory_order_relaxed);
  stats->waitLv = waitLv.load(std::memory_order_relaxed);
  stats->errorText = &errorText;
  // No writer walks a destination yet, so there is no current path to show.
  if (withPath) stats->curDstPath.clear();
}

void Tarvonix::EndRun() {
  aborted.store(1, std::memory_order_relaxed);
  estimating.store(false, std::memory_order_relaxed);
  syncDelPass.store(false, std::memory_order_relaxed);
  startTick.store(0, std::memory_order_relaxed);
  execStartTick.store(0, std::memory_order_relaxed);
  plan.srcList.clear();
  plan.dstList.clear();
  plan.sources.clear();
  if (prepared) {
    SetPathCaseSensitive(savedCaseSense);
    prepared = false;
  }
}

}  // namespace trx
