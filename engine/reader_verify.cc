// The reader's side of the verify commands: Verify compares the digests of files that agree
// by size and date; verify_read shows each file's verify information, verify_check digests the
// file again and checks it against that information.
#include <algorithm>
#include <cstring>

#include "engine/compare_rules.h"
#include "engine/engine_internal.h"
#include "engine/error_text.h"
#include "engine/file_entry.h"
#include "engine/list_lines.h"
#include "engine/make_digest.h"
#include "engine/reader.h"
#include "engine/reader_verify.h"
#include "engine/tarvonix.h"
#include "engine/verify_error_action.h"
#include "engine/verify_info.h"

namespace trx {

// Built on first use only. The IO queue depth is maxOvlNum clamped to 1..64, so 0 gives 1 and 100
// gives 64.
Reader::VerifyTools& Reader::Tools() {
  if (verifyTools == nullptr) {
    verifyTools = std::make_unique<VerifyTools>();
    verifyTools->queue =
        fs->MakeIoQueue(static_cast<uint32_t>(std::clamp(plan.req.maxOvlNum, 1, 64)));
  }
  return *verifyTools;
}

namespace {

// The chunk is digestSize when positive, else readSize, and never under 64 KiB: a 16 KiB readSize
// still reads 64 KiB chunks. The aborted flag lets a digest read stop with the run.
DigestReadOpts ReadOpts(const RunPlan& plan, const std::atomic<int32_t>* aborted) {
  DigestReadOpts opts;
  opts.chunkSize =
      std::max<int64_t>(plan.digestSize > 0 ? plan.digestSize : plan.readSize, 64 * 1024);
  opts.maxInFlight = std::clamp(plan.req.maxOvlNum, 1, 64);
  opts.osBuffered = (plan.req.flags & CF_READ_OSBUF) != 0;
  opts.followLinks = (plan.req.flags & CF_FOLLOW_REPARSE) != 0;
  opts.aborted = aborted;
  return opts;
}

}  // namespace

bool Reader::VerifyFile(Level& level, FileEntry* e, FileEntry* dst) {
  // Directories and other kinds pass through here with only the abort check.
  if (e->kind != EntryKind::kFile && !e->IsReparse()) return !Aborted();
  // Only a pair that agrees by size and date is compared by content; the rest is shown.
  bool differs = DecideFile(e, dst);
  if (Aborted()) return false;
  // A differing pair, a missing destination or a kind mismatch is listed as skipped.
  // CompareDigests reports and counts its own failures, so its result is dropped.
  if (differs || dst == nullptr || dst->kind != e->kind) {
    engine->ListLine(SrcPathOf(e->Name()), LK_SKIP, e->mtime, e->size);
    return true;
  }
  (void)CompareDigests(level, *e, *dst);
  return !Aborted();
}

// Digests both sides with the algorithm chosen by verifyFlags. A match is counted and listed with
// its digest. Otherwise an error is counted, the failing side or the mismatch is reported, and an
// alert line is listed. Returns true only on a match.
bool Reader::CompareDigests(Level& level, const FileEntry& e, const FileEntry& dst) {
  VerifyTools& tools = Tools();
  const int algorithm = DigestIdFromVerifyFlags(plan.req.verifyFlags);
  // The hashers are kept across files and initialised again only when the algorithm changes.
  if (tools.src.Id() != algorithm && !tools.src.Init(algorithm)) {
    engine->Fatal("Can't intialize hash");
    return false;
  }
  if (tools.dst.Id() != algorithm && !tools.dst.Init(algorithm)) {
    engine->Fatal("Can't intialize hash");
    return false;
  }
  const DigestReadOpts opts = ReadOpts(plan, &engine->aborted);
  // A link that is not followed is digested as the link itself, on both sides.
  const bool isLink = e.IsReparse() && !followLinks;
  const std::string dstShown = DstPathOf(dst.Name());
  DigestReadResult srcResult, dstResult;
  // On two disks the writer digests the destination meanwhile, each disk read by its own side.
  DstDigestJob job;
  job.dir = &level.dstDir;
  job.name = std::string(dst.Name());
  job.size = dst.size;
  job.isLink = isLink;
  job.algorithm = algorithm;
  job.opts = opts;
  // Posting is skipped for an alternate source. After a post, the pipeline is woken so the writer
  // takes up the job.
  const bool posted = curSrc != nullptr && !curSrc->alternate && engine->dstDigests.Post(&job);
  if (posted) ctx.pipeline->WakeAll();
  bool srcOk = MakeDigest(fs, tools.queue.get(), level.srcDir, e.Name(), e.size, isLink, opts,
                          &tools.src, &srcResult);
  Count(Total::verifyTrans, srcResult.bytes);
  bool dstOk = false;
  // Stays the local hasher's output when the reader digests the destination itself.
  const uint8_t* dstDigest = tools.dst.Output();
  // When the posted job is waited out, its digest is used, and dstOk also needs srcOk. Otherwise
  // the reader reads the destination itself, but only after a good source digest.
  if (posted && engine->dstDigests.Wait(*ctx.control)) {
    dstOk = srcOk && job.ok;
    dstDigest = job.digest;
  } else if (srcOk && !Aborted()) {
    dstOk = MakeDigest(fs, tools.queue.get(), level.dstDir, dst.Name(), dst.size, isLink, opts,
                       &tools.dst, &dstResult);
  }
  if (Aborted()) return false;
  const size_t size = DigestSize(algorithm);
  // Compares just the algorithm's digest length.
  if (srcOk && dstOk && std::memcmp(tools.src.Output(), dstDigest, size) == 0) {
    Count(Total::verifyFiles, 1);
    ListDigest digest{DigestName(algorithm), tools.src.Output(), size};
    engine->ListLine(dstShown, LK_VERIFYOK | (isLink ? LK_LINK : 0), dst.mtime, dst.size, &digest);
    return true;
  }
  Count(Total::rErrFiles, 1);
  // The first failing step is the one reported: a source failure hides the destination's state.
  if (!srcOk) {
    Report("Can't get src digest", SrcPathOf(e.Name()), kErrNoSysText, SysErr());
  } else if (!dstOk) {
    Report("Can't get dst digest", dstShown, kErrNoSysText, SysErr());
  } else {
    VerifyFailure failure;
    failure.algorithm = algorithm;
    failure.expected = tools.src.Output();
    failure.actual = dstDigest;
    Report(VerifyErrorBaseText(failure), dstShown, kErrNoSysText, SysErr());
  }
  engine->ListLine(dstShown, LK_BLANK | LK_ALERT);
  return false;
}

bool Reader::CheckVerifyInfo(Level& level, const FileEntry& e) {
  VerifyTools& tools = Tools();
  // Each directory's heading is written once, before its first file; lastHeading holds the
  // directory shown last.
  if (tools.lastHeading != srcPath) {
    tools.lastHeading = srcPath;
    engine->VerifyLine(srcPath, {}, 0);
  }
  const std::string_view name = e.Name();
  constexpr uint32_t kIndent = VR_INDENT2;
  if (e.IsReparse() && !followLinks) {
    engine->VerifyLine(name, {}, kIndent | VR_SYMLINK);
    return !Aborted();
  }
  std::string record;
  SysErr err;
  // No readable, non-empty record means no information. It is shown but not counted as an error.
  if (!ReadVerifyInfo(fs, level.srcDir, name, &record, &err) || record.empty()) {
    engine->VerifyLine(name, {}, kIndent | VR_NOINFO);
    return !Aborted();
  }
  // The display mode stops once the record is shown.
  if (plan.req.mode == CopyMode::VerifyInfoDisp) {
    engine->VerifyLine(name, record, kIndent | VR_INFO);
    return !Aborted();
  }
  VerifyInfo info;
  if (!ParseVerifyInfo(record, &info)) {
    engine->VerifyLine(name, record, kIndent | VR_INFOERR);
    return !Aborted();
  }
  // A file that does not match its record is a damaged file: counted, so the run says so.
  auto mismatch = [&](uint32_t label) {
    engine->VerifyLine(name, record, kIndent | label);
    engine->ListLine(SrcPathOf(name), LK_BLANK | LK_ALERT | LK_VERIFYINFO, e.mtime, e.size);
    Count(Total::rErrFiles, 1);
    return !Aborted();
  };
  // The size is checked first, so a file of the wrong size is never read.
  if (info.size != e.size) return mismatch(VR_SIZENG);
  // The algorithm comes from the record, not from the run's verify flags.
  if (tools.src.Id() != info.algorithm && !tools.src.Init(info.algorithm)) {
    engine->Fatal("Can't intialize hash");
    return false;
  }
  DigestReadResult result;
  bool ok = MakeDigest(fs, tools.queue.get(), level.srcDir, name, e.size, false,
                       ReadOpts(plan, &engine->aborted), &tools.src, &result);
  Count(Total::verifyTrans, result.bytes);
  if (Aborted()) return false;
  // A read failure counts as an error, but it is not listed as a damaged file.
  if (!ok) {
    engine->VerifyLine(name, record, kIndent | VR_READERR);
    Count(Total::rErrFiles, 1);
    return !Aborted();
  }
  // Compares the new digest with the record's digest over that algorithm's digest length.
  if (std::memcmp(tools.src.Output(), info.digest, DigestSize(info.algorithm)) != 0) {
    return mismatch(VR_VERIFYNG);
  }
  Count(Total::verifyFiles, 1);
  engine->VerifyLine(name, record, kIndent | VR_VERIFYOK);
  return !Aborted();
}

}  // namespace trx
