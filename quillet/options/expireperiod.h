// Retention periods: texts NAME=N (days, weeks, months or years) turned into
// expiry times, and expire policies (dailies=..., weeklies=..., monthlies=...,
// yearlies=..., none=...) turned into the expiry of a backup of given
// retention types. Calendar arithmetic is in UTC on engine times (100-ns
// ticks since 1601-01-01); month ends map to month ends and days past the end
// of a shorter month are clamped to its last day.
//
// Thread safety: pure functions of their arguments (and of the clock).
#pragma once

#include "quillet/base/datetime.h"
#include "quillet/base/ustring.h"
#include "quillet/base/ustringlist.h"

#include <stdint.h>

// Splits text at its first '=' into a unit name (days 0, weeks 1, months 2,
// years 3, any letter case) and a value read with strtol base 0. False when
// either side is empty or the name is unknown.
bool parse_period(const ustring &text, int32_t &type, int64_t &value);
// Days of month (1..12) in year; -1 for another month.
int days_in_month(int64_t year, int month);

class expireperiod
{
  public:
    enum : int32_t { DAYS = 0, WEEKS = 1, MONTHS = 2, YEARS = 3 };

    static bool isvalid_period(const ustring &text);
    // result := now moved by n units (backward for n < 0); days := whole days
    // between result and now (for months and years: and the clock). With
    // local, result is shifted by the zone offset recorded at start-up. False
    // for an unknown type, a zero or too large day count, or a year out of range.
    static bool calculate_period(const datetime &now, int32_t type, int64_t n, datetime &result,
                                 int32_t &days, bool local = false);
    // Whole days from now to n units ahead; false for n < 0.
    static bool days_until(int32_t type, int64_t n, int32_t &days);
    // The moment n units before now; false for n < 0.
    static bool time_before(int32_t type, int64_t n, datetime &result);
    // calculate_period in the local form.
    static bool local_time_after(const datetime &now, int32_t type, int64_t n, datetime &result);
    // Every entry NAME=UNIT=N with a known NAME and a valid period; true when empty.
    static bool isvalid_policy_list(const stringlist &list);
    // The expiry of a backup of the given retention-type bits made at base:
    // base for an empty list, 0 for no expiry or no match.
    static datetime get_policy_expire(const stringlist &list, const datetime &base, uint8_t types);
};
