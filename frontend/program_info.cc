/*
 * Builds the program's fixed texts: the product string, the start-up banner with library notices
 * and the CR LF usage text, and the self-information block. SelfInfoText takes the digest as an
 * argument, so a caller first runs SelfDigestHex, which hashes the running executable with
 * XXH3-128, and passes its hex or "00" in. BuildTimeText and ToolchainText are filled at compile
 * time from the preprocessor's date, time and compiler macros, so they describe the build, not the
 * run.
 */
#include "frontend/program_info.h"

#include "frontend/process_setup.h"

#include <xxhash.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "foundation/sys_file.h"

namespace trx {
namespace {

// __DATE__ is "Mmm dd yyyy", __TIME__ "hh:mm:ss"; the build line shows yyyy/mm/dd hh:mm:ss.
std::string BuildTimeText() {
  // Twelve three-letter names packed end to end: name i starts at offset 3*i, so "Mar" matches at
  // i = 2 and gives month 3; a date matching none leaves month 0.
  static const char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  const char* date = __DATE__;
  int month = 0;
  for (int i = 0; i < 12; ++i) {
    if (std::strncmp(date, kMonths + 3 * i, 3) == 0) month = i + 1;
  }
  // The day field sits at offset 4 and is space-padded below 10; atoi skips that leading space,
  // and both atoi calls stop at the next space.
  int day = std::atoi(date + 4);
  int year = std::atoi(date + 7);
  char text[64];
  // The %02d fields pad month and day to two digits, so day 7 of month 3 prints as "/03/07".
  std::snprintf(text, sizeof text, "%04d/%02d/%02d %s", year, month, day, __TIME__);
  return text;
}

std::string ToolchainText() {
#if defined(__clang__)
  return std::string("clang ") + __clang_version__;
#elif defined(__GNUC__)
  return std::string("GCC ") + __VERSION__;
#else
  return "unknown compiler";
#endif
}

}  // namespace

std::string ProductText() { return std::string("Tarvonix ver") + VersionText() + PlatformTag(); }

const char* AdminSuffix() { return IsAdmin() ? " (Admin)" : ""; }

const char* LegalNotice() { return "Copyright (C) 2026 The trx developers. All rights reserved."; }

const std::string& UsageText() {
  // Built once on the first call and kept for the life of the process, so the returned reference
  // stays valid.
  static const std::string text =
      "Usage: trx\r\n"
      "    [/cmd=(diff | noexist_only | update | force_copy | exist_diff | exist_update | sync | "
      "sync_update | move | move_noexist | delete | verify | verify_read | verify_check)]\r\n"
      "\r\n"
      "    [/include=\"...\"] [/exclude=\"...\"]\r\n"
      "    [/from_date=\"...\"] [/to_date=\"...\"]\r\n"
      "    [/min_size=\"...\"] [/max_size=\"...\"]\r\n"
      "\r\n"
      "    [/srcfile=pathlist_file] [/srcfile_w=unicode_pathlist_file]\r\n"
      "    [/speed=(full|autoslow|9-1|suspend)] [/auto_slow] [/low_io]\r\n"
      "\r\n"
      "    [/auto_close] [/force_close] [/open_window]\r\n"
      "    [/error_stop] [/no_exec] [/force_start[=N]]\r\n"
      "    [/balloon[=true|false]]\r\n"
      "    [/no_ui] [/no_confirm_del] [/no_confirm_stop]\r\n"
      "    [/ini=fname]\r\n"
      "\r\n"
      "    [/acl] [/stream] [/reparse] [/verify]\r\n"
      "    [/linkdest] [/recreate]\r\n"
      "    [/wipe_del] [/skip_empty_dir]\r\n"
      "    [/max_delete=N] [/max_delete_pct=P] [/force_sync_empty]\r\n"
      "\r\n"
      "    [/dlsvt=(none|auto|always)]\r\n"
      "    [/verifyinfo]\r\n"
      "    [/time_allow=N(ms)]\r\n"
      "    [/disk_mode=(diff|same|auto)]\r\n"
      "    [/bufsize=N(MB)] [/estimate]\r\n"
      "    [/log] [/filelog] [/logfile=fname] [/utf8]\r\n"
      "    [/json=path]\r\n"
      "    [/job=jobname] [/postproc=postproc_name]\r\n"
      "\r\n"
      "    from_file_or_dir  [/to=dest_dir]";
  return text;
}

std::string BannerAndUsage() {
  static const char kLibraries[] =
      "  xxHash Library\r\n"
      "    Copyright (c) 2012-2021 Yann Collet. All rights reserved. (BSD 2-Clause License)\r\n"
      "  OpenSSL libcrypto\r\n"
      "    Copyright (c) 1998-2024 The OpenSSL Project Authors. (Apache License 2.0)\r\n"
      "  libcurl\r\n"
      "    Copyright (c) 1996-2023 Daniel Stenberg, <daniel@haxx.se>, and many contributors. "
      "(curl License)";
  // Unlike ProductText, which appends the platform tag directly, this joins version and tag with a
  // space; the library notices follow the legal line, and an empty indented line comes before the
  // usage text.
  std::string text;
  text += kProgramName;
  text += " ver";
  text += VersionText();
  text += " ";
  text += PlatformTag();
  text += "\n  ";
  text += LegalNotice();
  text += "\n";
  text += kLibraries;
  text += "\n  \n  ";
  text += UsageText();
  text += "\n\n";
  return text;
}

std::string SelfInfoText(const std::string& xxh3Hex) {
  std::string text;
  text += std::string(kProgramName) + " ver" + VersionText() + " " + PlatformTag() + "\n";
  text += std::string("    ") + LegalNotice() + "\n";
  text += "    Build: " + BuildTimeText() + "\n";
  text += "    xxh3 : " + xxh3Hex + "\n";
  text += "    " + ToolchainText() + "\n";
  return text;
}

std::string SelfDigestHex() {
  UniqueFd fd;
  // Every failure gives the same "00": opening the executable, creating or resetting the hash
  // state, or reading.
  if (OpenFile("/proc/self/exe", kOpenRead, &fd).Failed()) return "00";
  XXH3_state_t* state = XXH3_createState();
  if (state == nullptr || XXH3_128bits_reset(state) != XXH_OK) {
    XXH3_freeState(state);
    return "00";
  }
  static constexpr size_t kChunk = 1 << 20;
  // A single 1 MiB buffer is reused for every read; the loop ends when ReadSome reports zero
  // bytes.
  std::string buffer(kChunk, '\0');
  bool ok = true;
  for (;;) {
    size_t got = 0;
    if (ReadSome(fd.Get(), buffer.data(), kChunk, &got).Failed()) {
      ok = false;
      break;
    }
    if (got == 0) break;
    XXH3_128bits_update(state, buffer.data(), got);
  }
  // The state is finalised and freed before the read result is checked, so a failed read does not
  // leak it.
  XXH128_hash_t hash = XXH3_128bits_digest(state);
  XXH3_freeState(state);
  if (!ok) return "00";
  XXH128_canonical_t canonical;
  XXH128_canonicalFromHash(&canonical, hash);
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  // The canonical form holds the 16 digest bytes most significant first; each becomes two
  // lower-case digits, high nibble first (byte 0x3c gives "3c"), so the result has 32 characters.
  for (unsigned char byte : canonical.digest) {
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0xF];
  }
  return hex;
}

}  // namespace trx
