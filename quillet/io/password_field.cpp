// The credential field of account messages.

#include "quillet/io/password_field.h"

#include "liblocal/kp_funcname.h"
#include "quillet/base/debug.h"
#include "quillet/base/output.h"
#include "quillet/io/password.h"

#include <openssl/rand.h>
#include <string.h>

namespace
{

// Fills a fixed credential field with text or digest bytes and turns it back into a digest, a text
// or a decoded password. The setters clear the field first, so nothing of an earlier value remains
// and a refused input leaves the field empty; the readers choose their result by mode. Problems go
// to the trace and, when a global output exists, to that output as well.
int hexval(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void tell(int channel, const char *text)
{
    debug::print("%s", text);
    if (output *o = output::global()) o->print(channel, "%s", text);
}

} // namespace

void password_field::clear()
{
    mode = EMPTY;
    memset(data, 0, sizeof data);
}

bool password_field::set(const ustring &text)
{
    clear();
    if (text.empty()) return true;
    // Tested before the length, since a digest form has 45 characters ("enc{", 40 digits, "}") and
    // would fail the limit of 28 bytes below.
    if (password::isencoded(text)) {
        sethash(password::todigest(text));
        return true;
    }
    if (text.length() > MAXTEXT) {
        // Cutting it would make a different password; the length alone is told.
        debug::print("%s: a text of %d bytes is longer than %d and is refused", KP_FUNC, text.length(),
                     (int)MAXTEXT);
        if (output *o = output::global())
            o->print(1, "The password is longer than %d bytes and cannot be sent.", (int)MAXTEXT);
        return false;
    }
    memcpy(data, text.c_str(), (size_t)text.length());
    mode = TEXT;
    return true;
}

void password_field::sethash(const hashcode &h)
{
    clear();
    memcpy(data, h.bytes, hashcode::length);
    mode = DIGEST;
}

bool password_field::sethex(const ustring &hex)
{
    clear();
    if (hex.empty()) return true;
    const char *t = hex.c_str();
    int n = hex.length();
    if (n % 2 != 0) {
        tell(3, "Invalid hex content.  String must contain a multiple of 2 characters.");
        return false;
    }
    // The whole text is checked before a byte is stored, so a bad character near the end cannot
    // leave half a digest behind.
    for (int i = 0; i < n; i++)
        if (hexval(t[i]) < 0) {
            tell(3, "Invalid hex content.  String must contain hexadecimal digits only.");
            return false;
        }
    // The first digit of a pair is the high half: "4f" gives 4 << 4 | 15, which is 0x4F. Digits
    // after the 64th are checked above but not stored.
    for (int i = 0; i + 1 < n && i / 2 < DATA; i += 2)
        data[i / 2] = (unsigned char)(hexval(t[i]) << 4 | hexval(t[i + 1]));
    mode = DIGEST;
    return true;
}

hashcode password_field::hash() const
{
    if (mode == TEXT) return lowhash_digest(data, hashcode::length);
    if (mode == DIGEST) return hashcode(data);
    return hashcode();
}

hashcode password_field::texthash() const
{
    return mode == TEXT ? lowhash_digest(data, hashcode::length) : hashcode();
}

ustring password_field::text() const
{
    if (mode == TEXT) return ustring((const char *)data, (int)strnlen((const char *)data, sizeof data));
    return hashcode(data).hexdigest();
}

ustring password_field::plaintext() const
{
    if (mode != TEXT) return ustring();
    return password::get(text(), false);
}

void random_binary_password(hashcode &out)
{
    if (RAND_bytes(out.bytes, hashcode::length) != 1) {
        // Never hand out a predictable password.
        debug::error("random_binary_password: the random generator failed");
        // The function returns nothing, so the null code is the caller's sign of failure.
        out = hashcode();
    }
}
