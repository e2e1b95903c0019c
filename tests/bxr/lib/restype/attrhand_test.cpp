// Attribute handlers: one table of value checks (what each handler keeps,
// rewrites or refuses, and with which message), the describe step of each
// typed handler, and the base behaviour on update and retrieval.
#include "bxr/lib/resdb/reshand.h"
#include "bxr/lib/restype/attrhand.h"
#include "bxr/lib/restype/typeinfo.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>
#include <string>

namespace
{

std::string values(const vallist l)
{
    std::string out;
    for (const val *v = l; v != nullptr; v = v->next) {
        if (!out.empty()) out += "|";
        out += v->text;
    }
    return out;
}

int msgnum(const errinfo *e)
{
    return e != nullptr ? e->stx.msgnum : 0;
}

// Runs fn for op on an attribute "a" holding the '|'-separated values (none for "-").
struct outcome {
    int msg;
    std::string values;
};

outcome run(rap_handler_fn fn, void *data, resinfo *info, const char *vals, int op)
{
    attr *a = attr_new("a", nullptr);
    if (strcmp(vals, "-") != 0) {
        std::string s = vals;
        size_t at = 0;
        for (;;) {
            size_t bar = s.find('|', at);
            vallist_add(&a->values,
                        s.substr(at, bar == std::string::npos ? std::string::npos : bar - at).c_str());
            if (bar == std::string::npos) break;
            at = bar + 1;
        }
    }
    attrlist stored = attrlist_build("type", "T", nullptr, nullptr);
    errinfo *e = fn(data, &stored, a, op, nullptr, info);
    outcome o = {msgnum(e), values(a->values)};
    if (e != nullptr) err_free(e);
    attr_elem_free(a);
    attrlist_free(stored);
    return o;
}

} // namespace

TEST(AttrHandlers, CheckTable)
{
    vallist yesno = vallist_build("Yes", "No", nullptr);
    vallist range = vallist_build("1", "10", nullptr);
    struct row {
        const char *what;
        rap_handler_fn fn;
        void *data;
        uint32_t flags;
        const char *defaults; // "" none
        const char *in;
        int msg;
        const char *out;
    } rows[] = {
        {"limit cuts", hand_limitstring, (void *)(intptr_t)10, 0, "", "abcdefghijklmno", 84917, "abcdefg..."},
        {"limit keeps", hand_limitstring, (void *)(intptr_t)10, 0, "", "abcdefghij", 0, "abcdefghij"},
        {"choice any case", hand_choice, yesno, 0, "", "yes", 0, "yes"},
        {"choice removes", hand_choice, yesno, 0, "", "yes|maybe", 100024, "yes"},
        {"choice nullok empty", hand_choice, yesno, ATTRF_NULLOK, "", "", 0, "-"},
        {"number ten digits", hand_number, nullptr, 0, "", "9999999999", 0, "9999999999"},
        {"number minus", hand_number, nullptr, 0, "", "-1", 84920, "-"},
        {"number letter", hand_number, nullptr, 0, "", "12a", 84920, "-"},
        {"number eleven digits", hand_number, nullptr, 0, "", "12345678901", 84919, "-"},
        {"uint64 max", hand_uint64, nullptr, 0, "", "18446744073709551615", 0, "18446744073709551615"},
        {"uint64 over", hand_uint64, nullptr, 0, "", "18446744073709551616", 84921, "-"},
        {"uint64 text", hand_uint64, nullptr, 0, "", "x", 84920, "-"},
        {"range in", hand_range, range, 0, "", "5", 0, "5"},
        {"range out", hand_range, range, 0, "", "5|11", 87038, "5"},
        {"range text", hand_range, range, 0, "", "five", 84923, "-"},
        {"time short", hand_time, nullptr, 0, "", "7:5", 0, "07:05"},
        {"time hour 24", hand_time, nullptr, 0, "", "24:00", 71175, "24:00"},
        {"time no colon", hand_time, nullptr, 0, "", "0700", 71174, "0700"},
        {"port 0", hand_port, nullptr, 0, "", "0", 0, "0"},
        {"port max", hand_port, nullptr, 0, "", "65535", 0, "65535"},
        {"port over", hand_port, nullptr, 0, "", "65536", 85708, "65536"},
        {"port empty", hand_port, nullptr, 0, "", "-", 88002, "-"},
        {"port nullok empty", hand_port, nullptr, ATTRF_NULLOK, "", "-", 0, "-"},
        {"unreserved 1023", hand_unreserved_port, nullptr, 0, "", "1023", 85707, "1023"},
        {"unreserved 1024", hand_unreserved_port, nullptr, 0, "", "1024", 0, "1024"},
        {"address ok", hand_address, nullptr, 0, "", "10.1.2.3", 0, "10.1.2.3"},
        {"address bad", hand_address, nullptr, 0, "", "10.1.2.300", 85706, "10.1.2.300"},
        {"prefix ok", hand_address_with_prefix, nullptr, 0, "", "10.0.0.0/8", 0, "10.0.0.0/8"},
        {"prefix missing", hand_address_with_prefix, nullptr, 0, "", "10.0.0.0", 89237, "10.0.0.0"},
        {"date ok", hand_bxrdate, nullptr, 0, "", "tomorrow", 0, "tomorrow"},
        {"date bad", hand_bxrdate, nullptr, 0, "", "not a date at all", 11528, "-"},
        {"single", hand_string, nullptr, ATTRF_SINGLE, "", "one|two", 84913, "one"},
        {"needs value", hand_string, nullptr, 0, "d1|d2", "-", 84912, "d1|d2"},
        {"nullok empty", hand_string, nullptr, ATTRF_NULLOK, "", "", 0, "-"},
        {"fixed", hand_string, nullptr, ATTRF_FIXED_TO_DEFAULTS, "x|y", "z", 32877, "x|y"},
        {"yesno rewrite", hand_yesno, nullptr, 0, "", "yEs", 0, "Yes"},
    };
    for (const row &c : rows) {
        resinfo *info = resinfo_new();
        info->ri_name = strdup("a");
        info->ri_flags = c.flags;
        if (*c.defaults) {
            std::string d = c.defaults;
            size_t bar = d.find('|');
            vallist_add(&info->ri_defaults, d.substr(0, bar).c_str());
            if (bar != std::string::npos) vallist_add(&info->ri_defaults, d.substr(bar + 1).c_str());
        }
        errinfo *e = c.fn(c.data, nullptr, nullptr, HANDOP_TYPEATTR, nullptr, info);
        EXPECT_EQ(e, nullptr) << c.what;
        if (c.fn == hand_yesno) info->ri_flags &= ~(uint32_t)ATTRF_SINGLE;
        outcome o = run(c.fn, c.data, info, c.in, HANDOP_CHECKATTR);
        EXPECT_EQ(o.msg, c.msg) << c.what;
        EXPECT_EQ(o.values, strcmp(c.out, "-") == 0 ? "" : c.out) << c.what;
        resinfo_free(info);
    }
    vallist_free(yesno);
    vallist_free(range);
}

TEST(AttrHandlers, ChoiceMessageNamesValidValues)
{
    vallist yesno = vallist_build("Yes", "No", nullptr);
    resinfo *info = resinfo_new();
    info->ri_name = strdup("a");
    EXPECT_EQ(hand_choice(yesno, nullptr, nullptr, HANDOP_TYPEATTR, nullptr, info), nullptr);
    EXPECT_STREQ(info->ri_type, "choice");
    EXPECT_TRUE(info->ri_flags & ATTRF_FIXED);
    attr *a = attr_new("a", "maybe");
    attrlist stored = nullptr;
    errinfo *e = hand_choice(nullptr, &stored, a, HANDOP_CHECKATTR, nullptr, info);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->text, "'maybe' invalid choice for 'a', valid values are 'Yes,No'.");
    err_free(e);
    attr_elem_free(a);
    resinfo_free(info);
    info = resinfo_new();
    e = hand_choice(nullptr, nullptr, nullptr, HANDOP_TYPEATTR, nullptr, info);
    EXPECT_EQ(msgnum(e), 84918);
    err_free(e);
    resinfo_free(info);
    vallist_free(yesno);
}

TEST(AttrHandlers, BaseUpdateRetrieveAndDescribe)
{
    resinfo *info = resinfo_new();
    info->ri_name = strdup("a");
    info->ri_flags = ATTRF_RO;
    EXPECT_EQ(hand_string((void *)"dflt", nullptr, nullptr, HANDOP_TYPEATTR, nullptr, info), nullptr);
    EXPECT_STREQ(info->ri_type, "string");
    EXPECT_EQ(values(info->ri_defaults), "dflt");
    EXPECT_STREQ(info->ri_help, "No help information is available for this attribute.");
    EXPECT_EQ(run(hand_string, nullptr, info, "x", HANDOP_UPDATEATTR).msg, 2479);
    EXPECT_EQ(run(hand_user_RO_string, nullptr, info, "x", HANDOP_UPDATEATTR).msg, 0);
    EXPECT_EQ(run(hand_rostring, nullptr, info, "x", HANDOP_UPDATEATTR).msg, 0);
    EXPECT_TRUE(info->ri_flags & ATTRF_RO);

    // Retrieval fills an attribute without values from the stored resource.
    attrlist stored = attrlist_build("type", "T", nullptr, "a", "s1", "s2", nullptr, nullptr);
    attr *a = attr_new("a", nullptr);
    EXPECT_EQ(hand_attr(nullptr, &stored, a, HANDOP_RETREVATTR, nullptr, info), nullptr);
    EXPECT_EQ(values(a->values), "s1|s2");
    errinfo *e = hand_attr(nullptr, &stored, nullptr, HANDOP_CHECKATTR, nullptr, info);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->text, "Invalid argument for handling attribute '<NULL>', type 'T'");
    err_free(e);
    attr_elem_free(a);
    attrlist_free(stored);
    resinfo_free(info);
}

TEST(AttrHandlers, StatisticsValues)
{
    const char *names[] = {"calls", "", "errors"};
    int32_t counts[] = {4, 9, 1};
    svc_stat_rec rec = {names, counts, 2, 0};
    resinfo *info = resinfo_new();
    EXPECT_EQ(hand_statistics(&rec, nullptr, nullptr, HANDOP_TYPEATTR, nullptr, info), nullptr);
    EXPECT_EQ(info->ri_flags, (uint32_t)(ATTRF_RO | ATTRF_DYNAMIC));
    EXPECT_STREQ(info->ri_type, "statistics");
    rec.ss_start = time(nullptr) - 5;
    attr *a = attr_new("statistics", nullptr);
    attrlist stored = nullptr;
    EXPECT_EQ(hand_statistics(&rec, &stored, a, HANDOP_RETREVATTR, nullptr, info), nullptr);
    std::string v = values(a->values);
    EXPECT_EQ(v.substr(0, 10), "elapsed = ");
    EXPECT_NE(v.find("|calls = 4|errors = 1"), std::string::npos) << v;
    attr_elem_free(a);
    errinfo *e = hand_statistics(nullptr, nullptr, nullptr, HANDOP_TYPEATTR, nullptr, info);
    EXPECT_EQ(msgnum(e), 84925);
    err_free(e);
    resinfo_free(info);

    const char *snames[16] = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m", "n", "o", "p"};
    svc_server_counters c = {{-1, 2}, {1ull << 40, 3}, {5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, -16}};
    vallist s = svc_server_stats(snames, &c, 12);
    std::string sv = values(s);
    EXPECT_EQ(sv.substr(0, 46), "elapsed = 12|a = 4294967295|b = 2|c = 10995116");
    EXPECT_NE(sv.find("|p = -16"), std::string::npos) << sv;
    vallist_free(s);
}
