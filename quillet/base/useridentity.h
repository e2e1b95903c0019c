// The one text form of the user identity record that the account-layer
// messages of the server protocol and the locations of stored data carry:
// a user name, a numeric domain id and a word of privilege bits.
#pragma once

#include "quillet/base/ustring.h"

#include <stdint.h>
#include <stdio.h>

// The record as the protocol lays it out (40 bytes, host byte order).
struct useridentity {
    char username[32];   // NUL-terminated user name
    int32_t domainid;    // numeric domain id
    uint32_t privileges; // session-ticket privilege bits
};
static_assert(sizeof(useridentity) == 40, "user identity record");

// "username: %s,  domainid: %d,  privilege: %s" with the names of the set
// privilege bits, comma-separated.
ustring useridentitytext(const useridentity &record);
// "username: %s,  domainid: %d,  privlevel: %#x" as a trace line of the diagnostic log.
void useridentitydump(const useridentity &record);
// The same line, with its line feed, to out.
void useridentityprint(const useridentity &record, FILE *out);
// True when text holds a byte 0 to 44, a slash, a byte 58 to 64 or 91 to 94.
bool badnamechar(const char *text);
