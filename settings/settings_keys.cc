/*
 * Each main-section key is tied to its Settings member, value type and write rule, in the order
 * the keys are written to the file. ReadMainSection and WriteMainSection walk the table through
 * MainSectionKeys and reach the fields through the member pointers. The disp_modes and win_pos
 * entries carry no pointer, because those fields are converted from text by kind.
 * kDefaultDispModes is the displayed-mode list used when the file has none.
 */
#include "settings/settings_keys.h"

#include <iterator>

#include "settings/settings.h"

namespace trx {
namespace {

// Each helper fills just the member pointer of its own type and leaves the other two null, so a
// key reaches only a field of its declared type.
constexpr SettingKey Int(const char* name, int Settings::*field, KeyWrite write) {
  return SettingKey{name, KeyType::kInt, write, field, nullptr, nullptr};
}
constexpr SettingKey Int64(const char* name, int64_t Settings::*field, KeyWrite write) {
  return SettingKey{name, KeyType::kInt64, write, nullptr, field, nullptr};
}
// String keys default to 32767 bytes, the same as kMaxIniStringBytes; driveMap, raidMap and
// status_font2 pass smaller limits that ReadMainSection hands to GetString.
constexpr SettingKey Str(const char* name, std::string Settings::*field, KeyWrite write,
                         size_t maxBytes = 32767) {
  return SettingKey{name, KeyType::kString, write, nullptr, nullptr, field, maxBytes};
}

// R keys are only read: never written nor removed, so a value edited into the file is kept and the
// default is never added. W keys are written on every save. D keys are written only while they
// differ from the default and removed when equal, so sound_cmd, for example, disappears from the
// file once emptied.
constexpr KeyWrite R = KeyWrite::kNever;
constexpr KeyWrite W = KeyWrite::kAlways;
constexpr KeyWrite D = KeyWrite::kUnlessDefault;

// WriteMainSection visits the keys in this order, ini_version first. The lastUpdCheck entry is
// read but then overridden by the second read in ReadMainSection. logfile is read-only, so a value
// changed in memory is never saved back.
const SettingKey kMainKeys[] = {
    Int("ini_version", &Settings::ini_version, W),
    Int("bufsize", &Settings::bufsize, W),
    Int("max_runnum", &Settings::max_runnum, W),
    Int("max_ovlnum3", &Settings::max_ovlnum3, W),
    Int("max_ovlsize", &Settings::max_ovlsize, W),
    Int("max_openfiles", &Settings::max_openfiles, R),
    Int("max_attrsize2", &Settings::max_attrsize2, R),
    Int("max_dirsize2", &Settings::max_dirsize2, R),
    Int("max_movesize", &Settings::max_movesize, R),
    Int("max_digestsize", &Settings::max_digestsize, R),
    Int("max_clustersize", &Settings::max_clustersize, R),
    Int("min_clustersize", &Settings::min_clustersize, R),
    Int("write_truncate", &Settings::write_truncate, R),
    Int64("nonbuf_minsize_ntfs2", &Settings::nonbuf_minsize_ntfs2, W),
    Int64("nonbuf_minsize_fat", &Settings::nonbuf_minsize_fat, W),
    Int64("timediff_grace", &Settings::timediff_grace, W),
    Int("is_readosbuf", &Settings::is_readosbuf, W),
    Int("writeshare_open", &Settings::writeshare_open, W),
    Int("max_history", &Settings::max_history, W),
    Str("def_copy_mode", &Settings::def_copy_mode, W),
    Str("shl_copy_mode", &Settings::shl_copy_mode, W),
    Str("drg_copy_mode", &Settings::drg_copy_mode, W),
    Int64("default_copy_flags", &Settings::default_copy_flags, R),
    Int64("default_copy_unflags", &Settings::default_copy_unflags, R),
    Int("skip_empty_dir", &Settings::skip_empty_dir, W),
    Int("force_start", &Settings::force_start, W),
    Int("ignore_error", &Settings::ignore_error, W),
    Int("estimate_mode", &Settings::estimate_mode, W),
    Int("disk_mode", &Settings::disk_mode, W),
    Int("netdrv_mode", &Settings::netdrv_mode, W),
    Int("acl_reset", &Settings::acl_reset, R),
    Int("is_toplevel", &Settings::is_toplevel, W),
    Int("is_errlog", &Settings::is_errlog, W),
    Int("filelog_mode", &Settings::filelog_mode, W),
    Int("filelog_flags", &Settings::filelog_flags, W),
    Int("aclerr_log", &Settings::aclerr_log, W),
    Int("streamerr_log", &Settings::streamerr_log, W),
    Int("debug_flags", &Settings::debug_flags, R),
    Int("debug_main_flags", &Settings::debug_main_flags, R),
    Int("test_mode", &Settings::test_mode, W),
    Int("is_samedir_rename", &Settings::is_samedir_rename, W),
    Int("exec_confirm", &Settings::exec_confirm, W),
    Int("lcid", &Settings::lcid, W),
    Int("wait_lv", &Settings::wait_lv, R),
    Int("is_autoslow_io2", &Settings::is_autoslow_io2, R),
    Int("speed_level", &Settings::speed_level, W),
    Int("priority", &Settings::priority, R),
    Int("lowIo", &Settings::lowIo, W),
    Int("overwrite_del", &Settings::overwrite_del, W),
    Int("acl", &Settings::acl, W),
    Int("stream", &Settings::stream, W),
    Int("verify", &Settings::verify, W),
    Int("no_sacl", &Settings::no_sacl, R),
    Int("notate2", &Settings::notate2, D),
    Int("cpuAffinity", &Settings::cpuAffinity, D),
    Int("preAlloc2", &Settings::preAlloc2, D),
    Int("sdcard_ovl", &Settings::sdcard_ovl, D),
    Int("use_overlapio", &Settings::use_overlapio, W),
    Int("hash_mode3", &Settings::hash_mode3, W),
    Int("verifyMode", &Settings::verifyMode, W),
    Int("verifyRemove", &Settings::verifyRemove, W),
    Int("verifyTimestamp", &Settings::verifyTimestamp, W),
    Int("verifyRecopySkip", &Settings::verifyRecopySkip, W),
    Int("verifyInfo", &Settings::verifyInfo, W),
    Int("hashAdd", &Settings::hashAdd, W),
    Int("nsa_del", &Settings::nsa_del, W),
    Int("deldir_with_filter", &Settings::deldir_with_filter, W),
    Int("move_attr", &Settings::move_attr, W),
    Int("serial_move", &Settings::serial_move, W),
    Int("serial_verify_move", &Settings::serial_verify_move, W),
    Int("del_sync", &Settings::del_sync, W),
    Int("reparse2", &Settings::reparse2, W),
    Int("linkdest", &Settings::linkdest, W),
    Int("max_linkhash", &Settings::max_linkhash, R),
    Int("allow_cont_fsize", &Settings::allow_cont_fsize, R),
    Int("recreate", &Settings::recreate, R),
    Int("extend_filter", &Settings::extend_filter, W),
    Int("taskbarMode", &Settings::taskbarMode, W),
    Int("finish_notify", &Settings::finish_notify, W),
    Int("finish_notify_tout", &Settings::finish_notify_tout, R),
    Int("prevent_sleep", &Settings::prevent_sleep, W),
    Int("dlsvt", &Settings::dlsvt, W),
    Int("large_fetch", &Settings::large_fetch, W),
    Int("dirsel", &Settings::dirsel, W),
    Int("updCheck", &Settings::updCheck, W),
    Int64("lastUpdCheck", &Settings::lastUpdCheck, W),
    Int("infoSpan2", &Settings::infoSpan2, W),
    Str("hookurl", &Settings::hookurl, W),
    Str("hookpost", &Settings::hookpost, W),
    SettingKey{"disp_modes", KeyType::kDispModes, W},
    SettingKey{"win_pos", KeyType::kWinPos, W},
    Str("driveMap", &Settings::driveMap, W, 1023),
    Str("raidMap", &Settings::raidMap, W, 1023),
    // A face name of at most 31 UTF-16 units of the original format, as UTF-8 bytes.
    Str("status_font2", &Settings::status_font2, W, 93),
    Int("status_fontsize", &Settings::status_fontsize, W),
    Str("sound_cmd", &Settings::sound_cmd, D),
    Str("hook_cafile", &Settings::hook_cafile, D),
    Int("hook_timeout", &Settings::hook_timeout, D),
    Str("io_pressure_file", &Settings::io_pressure_file, D),
    Str("logfile", &Settings::logfile, R),
};

}  // namespace

// Parsed into a sorted set, so the first save writes
// "delete,diff,force_copy,move,move_noexist,noexist_only,sep1,sync,update"; the order written here
// has no effect on the file.
const char kDefaultDispModes[] =
    "delete,diff,force_copy,move,noexist_only,sep1,sync,update,move_noexist";

// The span takes its length from the array's type, so an entry added to the table is read and
// written with no other change.
std::span<const SettingKey> MainSectionKeys() { return std::span<const SettingKey>(kMainKeys); }

}  // namespace trx
