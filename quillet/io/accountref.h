// Account reference texts: "ref{" + the 40 lower-case hexadecimal digits of
// an account's hash code + "}", and the checked form with 8 check digits
// before the closing brace. The readers take texts from users and peers: a
// text that is not exactly one of the two forms gives the null hash code.
//
// Thread safety: pure functions.
#pragma once

#include "quillet/base/ustring.h"
#include "quillet/base/lowhash.h"

// Longer than 4 bytes, begins with "ref{" and ends with '}'.
bool isaccountref(const ustring &text);
// "ref{%s}" with the hash code's 40 digits.
ustring accountref(const hashcode &h);
// The hash code of a 45-byte reference; the null hash code otherwise.
hashcode accountref_hash(const ustring &text);
// "ref{%s%s}" with the 40 digits and 8 check digits.
ustring accountref_checked(const hashcode &h);
// The hash code of a checked reference (case of "ref{" and of the digits
// ignored); the null hash code when the text or its check digits are wrong.
hashcode accountref_hash_checked(const ustring &text);
