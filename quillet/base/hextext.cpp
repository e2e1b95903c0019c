// Hex text of bytes.
#include "quillet/base/hextext.h"

#include "quillet/base/debug.h"
#include "quillet/base/outputlog.h"

#include <string.h>

// Turns bytes into hex digits and back, with hexdigit_value decoding one digit at a time for
// hex_to_bytes. A bad digit is reported and then counts as 0, so the byte count that hex_to_bytes
// returns does not show it.
int hexdigit_value(int c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    ustring text = ustring::sprintf("Invalid hex character (0x%02x) in intval", c & 0xFF);
    if (const uflags_outputlog *log = outputlog_current(); log != nullptr && log->printlevel != nullptr)
        log->printlevel(1, 0, text.c_str());
    debug::error("%s", text.c_str());
    return 0;
}

int hex_to_bytes(const ustring &text, void *buffer, int length)
{
    // Clearing comes before the checks, so a rejected text leaves zeros and a short one leaves a
    // zero tail.
    if (length > 0) memset(buffer, 0, (size_t)length);
    int len = text.length();
    if (length < 0 || len > 2 * length) return 0;
    if (len % 2 != 0) {
        const char *msg = "Invalid hex content.  String must contain a multiple of 2 characters.";
        if (const uflags_outputlog *log = outputlog_current(); log != nullptr && log->printlevel != nullptr)
            log->printlevel(3, 0, msg);
        debug::print("%s", msg);
        return 0;
    }
    unsigned char *out = (unsigned char *)buffer;
    // The first digit is the high half: "4f" gives 4 << 4 | 15, which is 79.
    for (int i = 0; i < len / 2; i++)
        out[i] = (unsigned char)(hexdigit_value(text.at(2 * i)) << 4 | hexdigit_value(text.at(2 * i + 1)));
    return len / 2;
}

ustring bytes_to_hex(const void *buffer, int length)
{
    if (length <= 0) return ustring();
    static const char digits[] = "0123456789abcdef";
    const unsigned char *in = (const unsigned char *)buffer;
    ustring r;
    char *out = r.newbuffer(2 * length);
    for (int i = 0; i < length; i++) {
        // High half first, matching hex_to_bytes: 79 is written as 4f.
        out[2 * i] = digits[in[i] >> 4];
        out[2 * i + 1] = digits[in[i] & 0xF];
    }
    return r;
}
