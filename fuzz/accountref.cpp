// Account reference texts as users and peers give them: the input is the
// text. A code read from either form writes back as that form and reads back
// to the same code; anything else reads as the null code.
#include "quillet/io/accountref.h"

#include "fuzz/enginestart.h"
#include "fuzz/fuzzinput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kpfuzz::input in(data, size);
    ustring text(in.rest().c_str());
    hashcode plain = accountref_hash(text);
    if (!plain.isnull()) {
        kpfuzz::check(isaccountref(text) && text.length() == 45, "only a 45-byte reference reads");
        kpfuzz::check(accountref_hash(accountref(plain)) == plain, "plain form round trip");
    }
    hashcode checked = accountref_hash_checked(text);
    if (!checked.isnull()) {
        kpfuzz::check(text.length() >= 53, "a checked reference has 53 bytes at least");
        kpfuzz::check(accountref_hash_checked(accountref_checked(checked)) == checked,
                      "checked form round trip");
    }
    return 0;
}
