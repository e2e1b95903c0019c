// The recover reader of AES sections: byte 0 picks the key source (even: the
// default key only, odd: the recover program's key list as well), the rest
// is the section body, decrypted in a fresh context.
#include "bxr/libasm/asmcrypt.h"
#include "fuzz/fuzzinput.h"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kpfuzz::input in(data, size);
    uint8_t mode = in.byte();
    std::string body = in.rest();
    if (mode & 1) {
        aes_key_list_lock_init();
        set_encrypt_hook(aes_key_list_lookup);
    } else {
        set_encrypt_hook(nullptr);
    }
    asdf_aes_ctx ctx = {};
    uint32_t ilen = body.size() >= 8 ? (uint32_t)(uint8_t)body[4] << 24 | (uint32_t)(uint8_t)body[5] << 16 |
                                           (uint32_t)(uint8_t)body[6] << 8 | (uint8_t)body[7]
                                     : 0;
    /* the section loop gives the inner length plus 16 bytes of room, as here */
    if (ilen > (1u << 20)) ilen = (uint32_t)body.size();
    std::vector<char> out((size_t)ilen + 16 + 8);
    asdf_hdr *o = (asdf_hdr *)out.data();
    o->length = ilen + 16;
    asdf_hdr h = {0x1900, (uint32_t)body.size()};
    asdf_hdr *r = aes_decrypt_section(&h, body.data(), o, &ctx);
    if (r != nullptr) kpfuzz::check(r->length == ilen, "the inner section has its recorded length");
    asdf_aes_ctx_reset(&ctx);
    return 0;
}
