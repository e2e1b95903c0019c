// The enumerations of the engine's option tables whose values are chosen by
// name (enumflag<T>). Each enumeration's names live in the process-wide name
// map of its enumflag, filled during static initialisation by the file of the
// table that uses it.
#pragma once

#include <stdint.h>

namespace utar_flags_enums
{

// Time-stamp format of the logs (option logtimeformat): "default", "iso".
enum logformat_type : int32_t { logformat_default = 0, logformat_iso = 1 };

// Time zone of log time stamps (option logtimezone): "default", "local",
// "utc" and its synonym "gmt".
enum logzone_type : int32_t { logzone_default = 0, logzone_local = 1, logzone_utc = 2 };

// How a change-journal backup is made (option tidewrit-mode):
// "try_synthetic_full", "force_level0_full", "synthetic_full_only".
enum tidewrit_mode_type : int32_t {
    tidewrit_try_synthetic_full = 0,
    tidewrit_force_level0_full = 1,
    tidewrit_synthetic_full_only = 2
};

} // namespace utar_flags_enums
