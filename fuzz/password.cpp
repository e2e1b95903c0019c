// Passwords as they arrive from work orders, option files and account
// messages: the first text is a password or an encoded password, the second a
// hash key. The rules and the digest form take any text; the decoder either
// refuses the text or gives a plain text that fits its output, which encodes
// and decodes back to itself; the credential field takes the text as
// hexadecimal digits or as a password without reading past its area.
#include "quillet/io/password.h"

#include "fuzz/enginestart.h"
#include "fuzz/fuzzinput.h"
#include "quillet/io/password_field.h"

#include <string.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kpfuzz::input in(data, size);
    std::string text = in.text();
    std::string hashkey = in.rest();
    ustring u(text.c_str());

    ustring message = password::checkmessage(u);
    kpfuzz::check(!message.empty(), "a message for every text");
    kpfuzz::check(!password::isacceptable(u) || message == ustring("Password is valid"),
                  "acceptable is valid");
    hashcode d = password::todigest(u);
    if (password::isencoded(u))
        kpfuzz::check(d == hashcode::fromhex(ustring(text.substr(4, 40).c_str())), "digest");

    if (!hashkey.empty()) {
        char out[40];
        memset(out, 0x7f, sizeof out);
        int rc = decodepasswordwithhash(text.c_str(), hashkey.c_str(), out, sizeof out);
        if (rc == 0) {
            size_t n = strnlen(out, sizeof out);
            kpfuzz::check(n < sizeof out, "the plain text fits its output");
            char again[81], back[40];
            kpfuzz::check(encodepasswordwithhash(out, hashkey.c_str(), again, sizeof again) == 0,
                          "re-encodes");
            kpfuzz::check(decodepasswordwithhash(again, hashkey.c_str(), back, sizeof back) == 0 &&
                              strcmp(back, out) == 0,
                          "round trip");
        } else {
            kpfuzz::check(rc == 1 || rc == 2 || rc == 10 || rc == 11 || (rc >= 12 && rc <= 17),
                          "a listed code");
        }
    }

    password_field f;
    if (f.sethex(u)) kpfuzz::check(f.isset() == !text.empty(), "digits make a digest");
    if (f.set(u) && f.mode == password_field::TEXT)
        kpfuzz::check(f.text().length() <= 28, "at most 28 bytes");
    return 0;
}
