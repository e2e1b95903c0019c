// The client plug-in library's objects and log: the validity checks of every
// record as one table (sound, null, wrong cookie, missing routine), the
// attribute lists with their letter-case and order rules and their
// conversions to and from library lists, the error conversion, the text
// tables, the state setters that keep copies, and the log's level filter,
// line form and failed-check lines.
#include "bxr/libbqp/bqp_util.h"
#include "liblocal/kp_thread.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace
{

std::vector<std::string> Lines;

void capture(const char *line)
{
    Lines.push_back(line);
}

bool logged(const std::string &part)
{
    for (const auto &l : Lines)
        if (l.find(part) != std::string::npos) return true;
    return false;
}

// Runs check with every line of level 6 or lower captured; true when it was valid.
template <class F> int checked(F check)
{
    Lines.clear();
    bqp_set_log_options(6, capture);
    Lines.clear();
    return check();
}

TEST(BqpUtil, RecordValidityChecks)
{
    bqp_errinfo *err = bqp_errinfo_new(13, "invalid parameters");
    bqp_attr_list *list = bqp_attr_list_new();
    bqp_value_list *values = bqp_value_list_new();
    bqp_device_info *dev = bqp_device_info_new();
    bqp_backup_out_st *bout = bqp_backup_out_st_new();
    bqp_recover_out_st *rout = bqp_recover_out_st_new();
    struct record {
        const char *name;
        uint8_t *cookie;
        void **routine; // the routine whose absence makes the record invalid
        int (*check)(const void *);
    } records[] = {
        {"errinfo", &err->cookie, (void **)&err->pfn_free,
         [](const void *p) { return bqp_is_valid_errinfo((const bqp_errinfo *)p); }},
        {"attr list", &list->cookie, (void **)&list->pfn_get_value,
         [](const void *p) { return bqp_is_valid_attr_list((const bqp_attr_list *)p); }},
        {"value list", &values->cookie, (void **)&values->pfn_add,
         [](const void *p) { return bqp_is_valid_value_list((const bqp_value_list *)p); }},
        {"device info", &dev->cookie, (void **)&dev->pfn_free,
         [](const void *p) { return bqp_is_valid_device_info((const bqp_device_info *)p); }},
        {"backup out", &bout->cookie, (void **)&bout->pfn_free,
         [](const void *p) { return bqp_is_valid_backup_out_st((const bqp_backup_out_st *)p); }},
        {"recover out", &rout->cookie, (void **)&rout->pfn_free,
         [](const void *p) { return bqp_is_valid_recover_out_st((const bqp_recover_out_st *)p); }},
    };
    const void *objects[] = {err, list, values, dev, bout, rout};
    for (size_t i = 0; i < sizeof records / sizeof records[0]; i++) {
        const record &r = records[i];
        const void *obj = objects[i];
        EXPECT_EQ(checked([&] { return r.check(obj); }), 1) << r.name;
        EXPECT_TRUE(Lines.empty()) << r.name << ": " << (Lines.empty() ? "" : Lines[0]);

        EXPECT_EQ(checked([&] { return r.check(nullptr); }), 0) << r.name;
        EXPECT_TRUE(logged("ASSERT(valid) failed in bxr/libbqp/bqp_util: ")) << r.name;

        uint8_t good = *r.cookie;
        *r.cookie = 0x55;
        EXPECT_EQ(checked([&] { return r.check(obj); }), 0) << r.name;
        EXPECT_TRUE(logged("ASSERT(has_valid_cookie) failed")) << r.name;
        EXPECT_TRUE(logged("ASSERT(valid) failed")) << r.name;
        *r.cookie = good;

        void *routine = *r.routine;
        *r.routine = nullptr;
        EXPECT_EQ(checked([&] { return r.check(obj); }), 0) << r.name;
        EXPECT_FALSE(logged("has_valid_cookie")) << r.name << ": the cookie is sound";
        EXPECT_TRUE(logged("ASSERT(valid) failed")) << r.name;
        *r.routine = routine;
    }
    // the output records also answer for their members
    bqp_attr_list *params = bout->out_params;
    params->cookie = 0;
    EXPECT_EQ(checked([&] { return bqp_is_valid_backup_out_st(bout); }), 0);
    params->cookie = BQP_COOKIE_ATTR_LIST;
    rout->ss_attrs->cookie = 0;
    EXPECT_EQ(checked([&] { return bqp_is_valid_recover_out_st(rout); }), 0);
    rout->ss_attrs->cookie = BQP_COOKIE_ATTR_LIST;
    EXPECT_EQ(checked([&] { return bqp_is_valid_errinfo(nullptr); }), 0);
    EXPECT_TRUE(logged("ASSERT(errinfo) failed"));

    bout->savetime = strdup("1700000000");
    bout->device_info->password = strdup("secret");
    bout->out_params->pfn_set(bout->out_params, "ssid_file", "/p");
    rout->ss_name = strdup("name");
    rout->ssid_str = strdup("id");
    rout->ss_client = strdup("client");
    values->pfn_add(values, "v");
    err->pfn_free(err);
    list->pfn_free(list);
    values->pfn_free(values);
    dev->pfn_free(dev);
    bout->pfn_free(bout);
    rout->pfn_free(rout); // whatever is left shows in the leak checker
}

std::string attr_text(attrlist l)
{
    std::string s;
    for (const attr *a = l; a != nullptr; a = a->next) {
        s += std::string(s.empty() ? "" : ";") + a->name + "=";
        for (const val *v = a->values; v != nullptr; v = v->next)
            s += std::string(v == a->values ? "" : ",") + v->text;
    }
    return s;
}

TEST(BqpUtil, AttributeListsAndTheirConversions)
{
    bqp_attr_list *l = bqp_attr_list_new();
    l->pfn_set(l, "Pool", "first");
    l->pfn_set(l, "POOL", "second");
    l->pfn_set(l, "empty", "");
    EXPECT_STREQ(l->pfn_get_value(l, "pool"), "second");
    EXPECT_EQ(l->pfn_get_value(l, "none"), nullptr);
    EXPECT_EQ(checked([&] { return l->pfn_get_value(l, "") == nullptr; }), 1);
    EXPECT_TRUE(logged("ASSERT(VALID_STR(key)) failed"));
    EXPECT_EQ(checked([&] {
                  l->pfn_set(l, "k", nullptr);
                  return l->pfn_get_value(l, "k") == nullptr;
              }),
              1);
    EXPECT_TRUE(logged("ASSERT(value) failed"));

    attrlist plain = bqp_attr_list_to_attrlist(l, 0);
    EXPECT_EQ(attr_text(plain), "POOL=first") << "one attribute, the earliest value, the case stored first";
    attrlist starred = bqp_attr_list_to_attrlist(l, 1);
    EXPECT_EQ(attr_text(starred), "*POOL=first");
    bqp_attr_list *copy = bqp_attr_list_dup(l);
    EXPECT_STREQ(copy->pfn_get_value(copy, "pool"), "first") << "the copy's chain is reversed";

    bqp_attr_list *none = bqp_attr_list_new();
    EXPECT_EQ(bqp_attr_list_to_attrlist(none, 0), nullptr);
    none->pfn_set(none, "only", "");
    EXPECT_EQ(bqp_attr_list_to_attrlist(none, 1), nullptr);
    EXPECT_EQ(bqp_attr_list_to_attrlist(nullptr, 0), nullptr);
    EXPECT_EQ(bqp_attr_list_dup(nullptr), nullptr);

    attrlist from = nullptr;
    attrlist_add(&from, "*backup_device", "Dovrel");
    attrlist_add(&from, "*backup_device", "");
    attrlist_add(&from, "*backup_device", "peld");
    attrlist_set(&from, "novalue", nullptr);
    bqp_attr_list *back = bqp_attr_list_new();
    EXPECT_EQ(bqp_attrs_from_attrlist(from, back, 1), back);
    int n = 0;
    for (const bqp_attr *a = back->attrs; a != nullptr; a = a->next, n++)
        EXPECT_STREQ(a->key, "backup_device");
    EXPECT_EQ(n, 2) << "the empty value is left out";
    EXPECT_STREQ(back->pfn_get_value(back, "backup_device"), "peld");
    bqp_attr_list *kept = bqp_attrs_from_attrlist(from, bqp_attr_list_new(), 0);
    EXPECT_STREQ(kept->pfn_get_value(kept, "*backup_device"), "peld");

    bqp_value_list *v = bqp_value_list_new();
    for (const char *t : {"a", "b", "c"})
        v->pfn_add(v, t);
    std::string order;
    for (const bqp_value *x = v->values; x != nullptr; x = x->next)
        order += x->value;
    EXPECT_EQ(order, "cba");

    for (attrlist a : {plain, starred, from})
        attrlist_free(a);
    for (bqp_attr_list *a : {l, copy, none, back, kept})
        a->pfn_free(a);
    v->pfn_free(v);
}

TEST(BqpUtil, LibraryErrorsKeepTheirNumberAndText)
{
    struct {
        int code;
        int want;
    } cases[] = {{55013, 13}, {20008, 8}, {15002, 2}, {0, 0}};
    for (const auto &c : cases) {
        errinfo e = {};
        e.code = c.code;
        e.text = (char *)"the text";
        Lines.clear();
        bqp_set_log_options(4, capture);
        bqp_errinfo *b = bqp_errinfo_from_errinfo(&e);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->code, c.want) << c.code;
        EXPECT_STREQ(b->text, "the text");
        EXPECT_TRUE(logged(": the text")) << "errors handed back are logged at level 2";
        b->pfn_free(b);
    }
    EXPECT_EQ(bqp_errinfo_from_errinfo(nullptr), nullptr);
}

TEST(BqpUtil, TextTables)
{
    bqp_fill_text_tables();
    EXPECT_STREQ(BQP_DEVICE_TYPE_STR[1], "Dovrel");
    EXPECT_STREQ(BQP_DEVICE_TYPE_STR[6], "other");
    EXPECT_STREQ(BQP_BACKUP_LEVEL_STR[0], "invalid backup level");
    EXPECT_STREQ(BQP_BACKUP_LEVEL_STR[5], "incr_synth_full");
    EXPECT_STREQ(BQP_BACKUP_LEVEL_STR[6], "0");
    EXPECT_STREQ(BQP_BACKUP_LEVEL_STR[15], "9");
    EXPECT_STREQ(BQP_ERR_ID_STR[BQP_ERR_INVALID_PARAMS], "invalid parameters");
    EXPECT_STREQ(BQP_ERR_ID_STR[22], "cannot get policy details");
}

TEST(BqpUtil, StateSettersKeepCopies)
{
    std::string server = "server1";
    bqp_set_server(server.c_str());
    server[0] = 'X';
    EXPECT_STREQ(bqp_get_server(), "server1");
    attrlist a = attrlist_build("pool", "p1", nullptr, nullptr);
    bqp_set_session_attrs(a);
    bqp_set_stats_attrs(a);
    attrlist_free(a);
    EXPECT_EQ(attr_text(bqp_get_session_attrs()), "pool=p1");
    EXPECT_EQ(attr_text(bqp_get_stats_attrs()), "pool=p1");
    bqp_set_stats_attrs(nullptr);
    EXPECT_EQ(bqp_get_stats_attrs(), nullptr);
    bqp_set_backup_session(1);
    bqp_set_target_kind(2);
    bqp_set_recover_clone_id(7);
    EXPECT_EQ(bqp_is_backup_session(), 1u);
    EXPECT_EQ(bqp_is_recover_session(), 0u);
    EXPECT_EQ(bqp_get_target_kind(), 2);
    EXPECT_EQ(bqp_get_recover_clone_id(), 7u);
    EXPECT_EQ(bqp_get_thread_state()->in_backup, 1u) << "the accessors reach the thread's own state";
    bqp_set_server(nullptr);
    EXPECT_EQ(bqp_get_server(), nullptr);
}

TEST(BqpUtil, LogLevelsLineFormAndFailedChecks)
{
    EXPECT_EQ(bqp_set_log_options(3, capture), nullptr);
    Lines.clear();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    bqp_log(0, 4, "a session summary");
    bqp_log(0, 3, "a warning");
    bqp_log(0, 2, "");
    BQP_CHECK("bxr/libbqp/bqp_intf", 1 == 2);
    bqp_print_message(2, "%2$s before %1$s", "one", "two");
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "") << "level 4 is above the thread's level 3";
    EXPECT_EQ(err.find("a session summary"), std::string::npos);
    std::string id = std::to_string((long long)(int64_t)kp_thread_id(kp_thread_self()));
    ASSERT_EQ(Lines.size(), 3u);
    EXPECT_EQ(Lines[0], "BQ Client Plugin, Thread-ID " + id + ": a warning");
    EXPECT_EQ(Lines[1].rfind("BQ Client Plugin, Thread-ID " + id +
                                 ": ASSERT(1 == 2) failed in bxr/libbqp/bqp_intf: ",
                             0),
              0u)
        << Lines[1];
    EXPECT_EQ(Lines[2], "BQ Client Plugin, Thread-ID " + id + ": two before one");
    EXPECT_NE(err.find("a warning"), std::string::npos) << err;
    EXPECT_NE(err.find("ASSERT(1 == 2) failed"), std::string::npos) << err;

    bqp_set_log_options(6, capture);
    Lines.clear();
    testing::internal::CaptureStdout();
    bqp_log(0, 6, "a detail");
    bqp_log(0, 9, "too fine");
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("a detail"), std::string::npos) << "levels 4 to 8 go to standard output";
    EXPECT_EQ(out.find("too fine"), std::string::npos);
    EXPECT_EQ(Lines.size(), 1u);
    bqp_set_log_options(0, nullptr);
    Lines.clear();
    bqp_log(0, 1, "an error");
    EXPECT_TRUE(Lines.empty()) << "level 0 writes nothing";
}

} // namespace
