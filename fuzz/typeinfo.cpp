// Type descriptions and attribute values as a resource database or a peer
// hands them over. The first byte picks an attribute handler, the second the
// operation, the third how many of the texts that follow (NUL-ended) form
// the type description of one attribute (its name first, then kind, flags
// text, help and defaults); the rest are the values of the attribute being
// handled. The description must settle after one round through its text form,
// its flags text must read the same twice, and the handler runs as a served
// type runs it: described first, then the operation.
#include "bxr/lib/restype/typeinfo.h"

#include "bxr/lib/resdb/reshand.h"
#include "bxr/lib/restype/attrhand.h"
#include "fuzz/fuzzinput.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

namespace
{

std::string texts(const attr *a)
{
    std::string out = a->name;
    for (const val *v = a->values; v != nullptr; v = v->next)
        out += std::string(1, '\0') + v->text;
    return out;
}

void run_flags(const char *text)
{
    std::string copy = text;
    char *cls = nullptr, *sub = nullptr, *cls2 = nullptr, *sub2 = nullptr;
    int weight = 0, weight2 = 0;
    uint32_t bits = info_getflags(&copy[0], &cls, &sub, &weight);
    kpfuzz::check(copy == text, "flags text left as it was");
    uint32_t again = info_getflags(&copy[0], &cls2, &sub2, &weight2);
    kpfuzz::check(bits == again && weight == weight2 && std::string(cls ? cls : "-") == (cls2 ? cls2 : "-") &&
                      std::string(sub ? sub : "-") == (sub2 ? sub2 : "-"),
                  "flags text reads the same twice");
    (void)info_getflags(&copy[0], nullptr, nullptr, nullptr);
    free(cls);
    free(sub);
    free(cls2);
    free(sub2);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kpfuzz::input in(data, size);
    uint8_t pick = in.byte();
    uint8_t oppick = in.byte();
    uint8_t ninfo = in.byte();
    std::string name = in.text();
    attr *desc = attr_new(name.c_str(), nullptr);
    for (int i = 0; i < ninfo && in.left() > 0; i++)
        vallist_add(&desc->values, in.text().c_str());
    attr *handled = attr_new(name.c_str(), nullptr);
    while (in.left() > 0)
        vallist_add(&handled->values, in.text().c_str());

    if (desc->values != nullptr && desc->values->next != nullptr) run_flags(desc->values->next->text);

    resinfo *info = resinfo_from_info("fuzz type", desc);
    attr *once = resinfo_to_info(info);
    resinfo *info2 = resinfo_from_info("fuzz type", once);
    attr *twice = resinfo_to_info(info2);
    resinfo *info3 = resinfo_from_info("fuzz type", twice);
    attr *thrice = resinfo_to_info(info3);
    kpfuzz::check(texts(twice) == texts(thrice), "type description settles in its text form");

    static const char *const stat_names[] = {"saves", "", "recovers"};
    static const int32_t stat_values[] = {7, -1, 2147483647};
    svc_stat_rec stats = {stat_names, stat_values, 2, 0};
    static const char *const server_names[16] = {"a", "b", "c", "d", "e", "f", "g", "h",
                                                 "i", "j", "k", "l", "m", "n", "o", "p"};
    svc_server_counters counters;
    memset(&counters, 0xff, sizeof counters);
    svc_server_stat_rec server_stats = {server_names, &counters, 0};
    vallist range = vallist_build("1", "100", nullptr);
    vallist choices = vallist_build("yes", "no", "", nullptr);
    struct {
        rap_handler_fn fn;
        void *data;
    } const handlers[] = {
        {hand_attr, nullptr},
        {hand_string, (void *)"default"},
        {hand_rostring, nullptr},
        {hand_limitstring, (void *)(intptr_t)8},
        {hand_choice, choices},
        {hand_choice, nullptr},
        {hand_number, (void *)(intptr_t)7},
        {hand_uint64, nullptr},
        {hand_range, range},
        {hand_range, nullptr},
        {hand_user_RO_string, nullptr},
        {hand_user_RO_number, nullptr},
        {hand_user_RO_choice, choices},
        {hand_user_RO_yesno, nullptr},
        {hand_user_RO_text, nullptr},
        {hand_time, nullptr},
        {hand_bxrdate, nullptr},
        {hand_address, nullptr},
        {hand_unreserved_port, nullptr},
        {hand_port, nullptr},
        {hand_address_with_prefix, nullptr},
        {hand_statistics, &stats},
        {hand_server_statistics, &server_stats},
        {hand_legacy_crypt_support, nullptr},
    };
    static const int ops[] = {HANDOP_CHECKATTR, HANDOP_UPDATEATTR, HANDOP_RETREVATTR, HANDOP_INITATTR,
                              HANDOP_CREATERES, HANDOP_UPDATERES,  HANDOP_CHECKRES,   HANDOP_TYPEATTR};
    const auto &h = handlers[pick % (sizeof handlers / sizeof handlers[0])];
    attrlist stored = attrlist_build("type", "fuzz type", nullptr, nullptr);
    attrlist_add(&stored, name.c_str(), "stored value");
    for (int op : {HANDOP_TYPEATTR, ops[oppick % (sizeof ops / sizeof ops[0])]}) {
        errinfo *e = h.fn(h.data, &stored, handled, op, nullptr, info);
        if (e != nullptr) err_free(e);
    }
    // A handler called without a type description refuses, it does not guess.
    errinfo *e = h.fn(h.data, &stored, handled, HANDOP_CHECKATTR, nullptr, nullptr);
    if (e != nullptr) err_free(e);

    attrlist_free(stored);
    vallist_free(range);
    vallist_free(choices);
    for (attr *a : {desc, handled, once, twice, thrice})
        attr_elem_free(a);
    for (resinfo *r : {info, info2, info3})
        resinfo_free(r);
    return 0;
}
