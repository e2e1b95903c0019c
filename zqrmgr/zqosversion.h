// The appliance's operating-system version text and the version record the
// session layer, the replicator and the storage access layer compare.
#pragma once
#include <stdint.h>

// 36 bytes, the layout of the library's own version record.
struct zqr_version_record {
    uint8_t major;  // first number
    uint8_t minor;  // second number
    uint8_t third;  // third number
    uint8_t fourth; // fourth number
    char build[32]; // build text, at most 31 characters and a NUL
};
static_assert(sizeof(zqr_version_record) == 36, "version record layout");

// Fills rec from a version text such as "Dovrel OS 7.13.0.0-1" or
// "Data target OS 7.10.1.0-123": whatever product text stands before the
// numbers is skipped, then four numbers separated by '.', the fourth followed
// by '-' and the build text. text may be null. Never fails: a text that does
// not parse leaves rec all zero.
void parse_appliance_os_version(const char *text, zqr_version_record &rec);

// The session layer's name for the same reader.
inline void parse_zqos_version(const char *text, zqr_version_record &rec)
{
    parse_appliance_os_version(text, rec);
}
