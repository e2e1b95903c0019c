// Passwords in their three forms: plain text held to the engine's rules; the
// digest form "enc{" + 40 hexadecimal digits + "}"; and the encoded form, 80
// hexadecimal digits of a 40-byte cipher block keyed to this host.
//
// Keys of the encoded form, tried by the decoder in this order:
// - the cluster key (when asked first): the digest of a key text that is the
//   same on every node of a cluster (a setting, see password_setclusterkey);
// - the secret key: 20 random bytes kept in a file that only the owner (root
//   for the engine) may read, made on first use (password_setkeyfile). New
//   secrets are encoded with it, so an encoded password is no longer bound to
//   public facts of the host;
// - the machine key: the digest of eth0's hardware address, or of the host's
//   fully qualified name when the address cannot be read. Texts stored in
//   this form before the secret key existed still decode.
// No password, encoded password or key is ever written to a trace.
//
// Thread safety: the functions work on their arguments; the settings
// (cluster key, key file, identity source) are set at start-up or in tests.
#pragma once

#include "quillet/base/ustring.h"
#include "quillet/base/lowhash.h"

#include <stddef.h>
#include <stdint.h>

namespace password
{
// ---- rules ----
bool isundefined(const ustring &text);
bool tooshort(const ustring &text); // under 6 bytes
bool toolong(const ustring &text);  // 32 bytes or more
bool hasdigit(const ustring &text);
bool hasalpha(const ustring &text);
bool isascii(const ustring &text);
// A byte in 0-44, '/', 58-64, 91-94, '`' or 123-127.
bool hasinvalidchar(const ustring &text);

// ---- digest form ----
// The text itself when it does not begin with "enc{"; its 40 digits when it
// is a well-formed digest form; otherwise empty.
ustring storeddigest(const ustring &text);
// A well-formed digest form.
bool isencoded(const ustring &text);
// The digest of a digest form (or of 40 plain hexadecimal digits); else the null code.
hashcode todigest(const ustring &text);

// ---- checks ----
bool isacceptable(const ustring &text);
// "Password is valid" or the first rule the text breaks.
ustring checkmessage(const ustring &text);

// ---- use ----
// An 80-digit encoded text that decodes (to at most 31 bytes) is replaced by its plain text.
void decodeinplace(ustring &text);
// The text decoded; a digest form is refused (empty) unless keepdigest.
ustring get(const ustring &text, bool keepdigest);
} // namespace password

// ---- the cipher (0 on success; codes 1 to 17 as listed in password.cpp) ----
int encodepassword(const char *plain, char *out, size_t outsize, bool clusteraware);
int encodepasswordwithhash(const char *plain, const char *hashkey, char *out, size_t outsize);
int decodepassword(const char *encoded, char *out, size_t outsize, bool clusterfirst);
int decodepasswordwithhash(const char *encoded, const char *hashkey, char *out, size_t outsize);
int _encodepassword(const char *plain, char *out, size_t outsize, const unsigned char key[20]);
int _decodepassword(const char *encoded, char *out, size_t outsize, const unsigned char key[20]);
// The machine key (clusteraware: the cluster key).
void machineid(unsigned char out[20], bool clusteraware);

// The cipher block's outer layers, for the cipher and its tests: seal mixes a
// 40-byte block with the key, scrambles it and writes 80 digits and a zero
// (out needs 81 bytes); open reverses that (1 for a text that is not 80
// characters, 2 for a character that is no hexadecimal digit).
void password_sealblock(const unsigned char block[40], const unsigned char key[20], char out[81]);
int password_openblock(const char *encoded, const unsigned char key[20], unsigned char block[40]);
// Where the spread plain bytes, the recorded length and the random byte sit.
enum : int { PASSWORD_LENGTH_BYTE = 37, PASSWORD_RANDOM_BYTE = 23, PASSWORD_SLOTS = 38 };
extern const uint8_t password_positions[PASSWORD_SLOTS];

// ---- settings ----
// The cluster key text (the same on every node); the default is the text
// earlier releases used, so that their encoded passwords still decode.
void password_setclusterkey(const ustring &text);
// The secret key file; empty: the install's resource folder, "password.key".
void password_setkeyfile(const ustring &path);
// Reads (or, when create, makes) the secret key; false when there is no
// usable file (missing, not a regular file, not the owner's alone, wrong size).
bool password_secretkey(unsigned char out[20], bool create);
// Where the machine key's facts come from (tests inject their own): the
// hardware address of an interface (throws unix_exception when unreadable)
// and the host's fully qualified name.
struct password_identity {
    uint64_t (*hwaddr)(const ustring &ifname);
    ustring (*fqdn)();
};
// Installs source (null: the host's own facts); returns the previous one.
password_identity password_setidentity(const password_identity *source);
