// password_field: the fixed 36-byte credential field of the server protocol's
// account messages: a mode word (0 empty, 1 text, 2 digest) and 32 data
// bytes. A text keeps at most 28 bytes so that at least 4 zero bytes end the
// area; a digest keeps its 20 bytes. The layout is copied byte for byte into
// messages.
//
// Thread safety: a plain value.
#pragma once

#include "quillet/base/ustring.h"
#include "quillet/base/lowhash.h"

#include <stdint.h>

class password_field
{
  public:
    enum : int32_t { EMPTY = 0, TEXT = 1, DIGEST = 2 };
    enum : int { DATA = 32, MAXTEXT = 28 };

    password_field() { clear(); }
    void clear();
    // Empty text: empty field. A digest form "enc{...}": its digest. Other
    // texts of at most 28 bytes: the text. A longer text is refused (the
    // field stays empty, false).
    bool set(const ustring &text);
    void sethash(const hashcode &h);
    // Hexadecimal digits, two a byte, at most 32 bytes: a digest. An odd
    // count or a character that is no digit leaves the field empty (false).
    bool sethex(const ustring &hex);
    bool isset() const { return mode != EMPTY; }
    // Text: the digest of the first 20 data bytes; digest: the bytes; empty: the null code.
    hashcode hash() const;
    // The digest of the first 20 data bytes for a text, else the null code.
    hashcode texthash() const;
    // Text: the text; otherwise the 40 digits of the first 20 data bytes.
    ustring text() const;
    // Text: the text decoded as a password (a digest form is refused, empty);
    // otherwise empty.
    ustring plaintext() const;

    int32_t mode;             // EMPTY, TEXT or DIGEST
    unsigned char data[DATA]; // text zero-filled, or digest then zeros
};
static_assert(sizeof(password_field) == 36, "credential field layout");

// 20 random bytes from the system's cryptographic generator.
void random_binary_password(hashcode &out);
