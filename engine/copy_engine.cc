/*
 * Front-end wrapper that forwards each call to a Tarvonix engine it owns, along with the drive
 * table that engine reads. Members are built in declaration order, drive table first, and the
 * engine receives its raw pointer. They are destroyed in reverse, so the engine goes before the
 * table it refers to. Queries read the engine's plan, error text or listing buffer, and SetSpeed
 * writes the engine's speed atomics directly.
 */
#include "engine/copy_engine.h"

#include "drives/drive_table.h"
#include "engine/error_text.h"
#include "engine/list_lines.h"
#include "engine/tarvonix.h"

namespace trx {

// The initializer list relies on driveTable being declared first, so driveTable.get() is valid
// when the engine is built.
CopyEngine::CopyEngine(FileSys* fileSys, DriveKeyRegistry* driveKeys)
    : driveTable(std::make_unique<DriveTable>(DiskSources(), driveKeys)),
      engine(std::make_unique<Tarvonix>(fileSys, driveTable.get())) {}

CopyEngine::~CopyEngine() = default;

void CopyEngine::SetBackgroundHooks(BackgroundFn begin, BackgroundFn end) {
  engine->SetBackgroundHooks(begin, end);
}

bool CopyEngine::PrepareRun(RunRequest* req, const std::vector<std::string>& srcList,
                            const std::vector<std::string>& dstList,
                            const std::vector<std::string>& includeList,
                            const std::vector<std::string>& excludeList) {
  return engine->PrepareRun(req, srcList, dstList, includeList, excludeList);
}

// Reads the plan that PrepareRun left, so it is meaningful only after a successful prepare.
uint64_t CopyEngine::DiskMask() const { return engine->Plan().diskMask; }
int32_t CopyEngine::CpuAffinity() const { return engine->Plan().req.cpuAffinity; }

void CopyEngine::SetThreadProcessors(int first, int second) {
  engine->SetThreadProcessors(first, second);
}

bool CopyEngine::StartRun(RunStats* initial) { return engine->StartRun(initial); }
bool CopyEngine::SuspendRun() { return engine->SuspendRun(); }
bool CopyEngine::ResumeRun() { return engine->ResumeRun(); }
void CopyEngine::AbortRun(bool automatic) { engine->AbortRun(automatic); }
void CopyEngine::EndRun() { engine->EndRun(); }

void CopyEngine::SetSpeed(int32_t waitLevel, bool lowIo) {
  // Relaxed stores suffice: each word is read on its own, and nothing else is published with it.
  engine->waitLv.store(waitLevel, std::memory_order_relaxed);
  engine->lowIo.store(lowIo, std::memory_order_relaxed);
}

void CopyEngine::GetStats(RunStats* stats, bool withPath) const {
  engine->GetStats(stats, withPath);
}

size_t CopyEngine::ErrorTextSize() const { return engine->Errors().Size(); }

size_t CopyEngine::CopyErrorText(size_t from, std::string* out) const {
  return engine->Errors().CopyFrom(from, out);
}

bool CopyEngine::CopyErrorParts(std::vector<ErrorLineParts>* out) const {
  return engine->Errors().CopyParts(out);
}

size_t CopyEngine::ListBytesWaiting() const {
  // A run without listing output has no buffer; both this and DrainList then report 0.
  const ListBuf* buf = engine->ListOutput();
  return buf != nullptr ? buf->Used() : 0;
}

size_t CopyEngine::DrainList(std::string* out) {
  ListBuf* buf = engine->ListOutput();
  return buf != nullptr ? buf->Drain(out) : 0;
}

}  // namespace trx
