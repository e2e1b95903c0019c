// Base64 text as the stored values carry it, decoded in place: the decoded
// length follows from the alphabet run at the front, nothing is written past
// the text, and the bytes encode and decode back to themselves.
#include "bxr/lib/resdb/bxrtext.h"
#include "fuzz/fuzzinput.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 65536) return 0;
    std::string text((const char *)data, size);
    size_t run = 0;
    while (run < text.size() && base64_char_value((unsigned char)text[run]) >= 0)
        run++;
    std::string buf = text + '\0' + "GUARD";
    size_t len = 99;
    base64_dec(&buf[0], &len);
    kpfuzz::check(len == run * 6 / 8, "decoded length follows the alphabet run");
    kpfuzz::check(buf.compare(text.size() + 1, 5, "GUARD") == 0, "nothing written past the text");
    std::string bytes(buf.data(), len);
    char *enc = nullptr;
    long n = base64_enc(bytes.data(), &enc, bytes.size(), 0);
    kpfuzz::check(n >= 0 && enc != nullptr, "decoded bytes encode");
    size_t back = 0;
    base64_dec(enc, &back);
    kpfuzz::check(std::string(enc, back) == bytes, "encoded bytes decode back");
    free(enc);
    return 0;
}
