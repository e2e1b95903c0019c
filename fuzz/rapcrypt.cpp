// The readers of stored attribute values and pass-phrase buffers: the first
// byte picks the value decryption (with a fixed 16-byte key) or the
// pass-phrase buffer; what decrypts must stay within the value's storage.
#include "bxr/lib/rap/rapcrypt.h"

#include "fuzz/fuzzinput.h"

#include <stdlib.h>
#include <string.h>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) return 0;
    static const unsigned char key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    std::string rest((const char *)data + 1, size - 1);
    if (data[0] % 2 == 0) {
        std::string text = rest.substr(0, strnlen(rest.c_str(), rest.size()));
        vallist list = nullptr;
        vallist_add(&list, text.c_str());
        errinfo *e = rap_s_decrypt_withkey(list, key, 16);
        kpfuzz::check(strlen(list->text) <= text.size(), "plain text within the value");
        if (e != nullptr) {
            kpfuzz::check(std::string(list->text) == text, "a refused value is unchanged");
            err_free(e);
        }
        vallist_free(list);
    } else {
        char *plain = aes_decrypt_with_sha_key((const unsigned char *)rest.data(), rest.size(), "phrase");
        if (plain != nullptr)
            kpfuzz::check(strlen(plain) <= rest.size() - 16, "plain text within the buffer");
        free(plain);
    }
    return 0;
}
