// Attribute strings (name: "value"; ...) as a save record or a peer hands
// them over: the input is the string. What parses must pack and parse back
// to the same names and values.
#include "bxr/lib/storage/attrstr.h"

#include "fuzz/fuzzinput.h"

#include <stdlib.h>
#include <string>

namespace
{

// The attributes that hold a value, as "name\0value\0" pairs in list order.
std::string valued(attrlist l)
{
    std::string out;
    for (attr *a = l; a != nullptr; a = a->next)
        if (a->values != nullptr) out += std::string(a->name) + '\0' + a->values->text + '\0';
    return out;
}

attrlist parse(const std::string &text)
{
    std::string copy = text; // cut in place
    attrlist l = nullptr;
    errinfo *e = bxr_attr_unpack(&copy[0], &l);
    if (e != nullptr) {
        kpfuzz::check(text.empty() && l == nullptr, "only an empty string is refused");
        err_free(e);
    }
    return l;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text((const char *)data, size);
    text = text.c_str(); // the string ends at its first NUL, as a C caller hands it
    attrlist first = parse(text);

    char *packed = nullptr;
    kpfuzz::check(bxr_attr_pack(first, &packed) == 0, "pack");
    kpfuzz::check((packed != nullptr) == !valued(first).empty(), "packed only when a value is held");
    if (packed != nullptr) {
        attrlist again = parse(packed);
        kpfuzz::check(valued(again) == valued(first), "packed string parses back");
        attrlist_free(again);
        free(packed);
    }

    // A list pointer that is already set is refused and left alone.
    attrlist set = attrlist_build("held", "1", nullptr, nullptr);
    std::string copy = text.empty() ? std::string("a: \"1\"; ") : text;
    errinfo *e = bxr_attr_unpack(&copy[0], &set);
    kpfuzz::check(e != nullptr && valued(set) == std::string("held\0"
                                                             "1\0",
                                                             7),
                  "a set list is refused");
    err_free(e);
    attrlist_free(set);
    attrlist_free(first);
    return 0;
}
