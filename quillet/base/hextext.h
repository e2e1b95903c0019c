// Hex text of bytes.
#pragma once

#include "quillet/base/ustring.h"

// The value 0-15 of one hex digit; 0 (reported) for any other character.
int hexdigit_value(int c);
// Decodes text, two digits a byte, into buffer (zeroed first); the number of
// bytes written, 0 for a text longer than 2 * length or of odd length.
int hex_to_bytes(const ustring &text, void *buffer, int length);
// Two lower-case hex digits per byte; "" for a length of 0.
ustring bytes_to_hex(const void *buffer, int length);
