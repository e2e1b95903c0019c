// The client plug-in library's objects and log: the validity checks of every
// record as one table (sound, null, wrong cookie, missing routine), the
// attribute lists with their letter-case and order rules and their
// conversions to and from library lists, the error conversion, the text
// tables, the state setters that keep copies, and the log's level filter,
// line form and failed-check lines.
#include "bxr/libbqp/bqp_util.h"
#include "liblocal/kp_thread.h"

#include <functional>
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

namespace
{

TEST(BqpRecords, CallRecordValidityChecks)
{
    bqp_backup_st *b = bqp_backup_st_new();
    bqp_recover_st *r = bqp_recover_st_new();
    bqp_policy_st *p = bqp_policy_st_new();
    bqp_job_st *j = bqp_job_st_new();
    struct {
        const char *name;
        uint8_t *cookie;
        void **routine;
        std::function<int(bool)> check; // false: the check of a null record
    } records[] = {
        {"backup", &b->cookie, (void **)&b->pfn_init,
         [&](bool real) { return bqp_is_valid_backup_st(real ? b : nullptr); }},
        {"recover", &r->cookie, (void **)&r->pfn_free,
         [&](bool real) { return bqp_is_valid_recover_st(real ? r : nullptr); }},
        {"policy", &p->cookie, (void **)&p->pfn_free,
         [&](bool real) { return bqp_is_valid_policy_st(real ? p : nullptr); }},
        {"job", &j->cookie, (void **)&j->pfn_free,
         [&](bool real) { return bqp_is_valid_job_st(real ? j : nullptr); }},
    };
    for (auto &rec : records) {
        EXPECT_EQ(checked([&] { return rec.check(true); }), 1) << rec.name;
        EXPECT_TRUE(Lines.empty()) << rec.name;
        EXPECT_EQ(checked([&] { return rec.check(false); }), 0) << rec.name;
        uint8_t good = *rec.cookie;
        *rec.cookie = good ^ 0xff;
        EXPECT_EQ(checked([&] { return rec.check(true); }), 0) << rec.name;
        EXPECT_TRUE(logged("ASSERT(has_valid_cookie)")) << rec.name;
        *rec.cookie = good;
        void *routine = *rec.routine;
        *rec.routine = nullptr;
        EXPECT_EQ(checked([&] { return rec.check(true); }), 0) << rec.name;
        EXPECT_FALSE(logged("has_valid_cookie")) << rec.name;
        *rec.routine = routine;
    }
    // every member a record owns goes with it (the leak checker counts)
    b->server = strdup("s");
    b->bqpattrs = bqp_attr_list_new();
    b->vmware_proxy = bqp_vmware_proxy_new();
    b->vmware_proxy->vm_uuid = strdup("u");
    b->ssid_file = strdup("/f");
    r->end_params = bqp_attr_list_new();
    attrlist_set(&r->aux_files, "SSID auxiliary files", "a");
    r->zqip_hostname = strdup("ip");
    p->pool = strdup("pool");
    j->attrs = attrlist_build("x", "1", nullptr, nullptr);
    j->ssname = strdup("n");
    b->pfn_free(b);
    r->pfn_free(r);
    p->pfn_free(p);
    j->pfn_free(j);
}

// A plug-in list of name, value pairs.
bqp_attr_list *plist(std::vector<std::pair<const char *, const char *>> pairs)
{
    bqp_attr_list *l = bqp_attr_list_new();
    for (auto &kv : pairs)
        l->pfn_set(l, kv.first, kv.second);
    return l;
}

std::vector<std::pair<const char *, const char *>> proxy_attrs(const char *device, bool moref = true)
{
    std::vector<std::pair<const char *, const char *>> v = {{"vm_uuid", "4201"},
                                                            {"vm_name", "web1"},
                                                            {"vcenter_hostname", "vc.example"},
                                                            {"proxy_hostname", "proxy1"},
                                                            {"mmdb-oruvel-vqd-id", "a1"},
                                                            {"mmdb-oruvel-client-id", "c1"},
                                                            {"mmdb-oruvel-workorder-id", "w1"},
                                                            {"backup_device", device}};
    if (moref) v.push_back({"vm_moref", "vm-12"});
    return v;
}

TEST(BqpRecords, BackupSetUpByType)
{
    bqp_fill_text_tables();
    struct {
        uint32_t type;
        std::vector<std::pair<const char *, const char *>> attrs;
        int code;          // error code, 0 for none
        const char *text;  // a part of the error's text
        uint32_t progress; // the ssid-file progress flag afterwards (starting from 7)
        bool proxy;        // a proxy record was made
    } cases[] = {
        {1, {}, 0, "", 1, false},
        {2, proxy_attrs("Dovrel"), 0, "", 1, true},
        {2, proxy_attrs("PELD"), 0, "", 0, true},
        {2, proxy_attrs("Dovrel", false), 55010,
         "invalid attribute list, required attributes for \"vmware proxy backup\" missing", 7, true},
        {3, {}, 0, "", 7, false},
        {0, {}, 55011, "invalid backup type", 7, false},
        {4, {}, 55011, "invalid backup type", 7, false},
    };
    for (auto &c : cases) {
        bqp_backup_st *b = bqp_backup_st_new();
        b->type = c.type;
        bqp_attr_list *attrs = plist(c.attrs);
        bqp_set_ssid_file_progress(7);
        errinfo *err = b->pfn_init(b, attrs);
        EXPECT_EQ(err != nullptr ? err->code : 0, c.code) << c.type;
        if (err != nullptr) {
            EXPECT_NE(std::string(err->text).find(c.text), std::string::npos) << err->text;
            err_free(err);
        }
        EXPECT_EQ(bqp_get_ssid_file_progress(), c.progress) << c.type;
        ASSERT_EQ(b->vmware_proxy != nullptr, c.proxy) << c.type;
        if (c.proxy) {
            EXPECT_STREQ(b->vmware_proxy->vm_uuid, "4201") << "the values present are copied";
            EXPECT_STREQ(b->vmware_proxy->agent_job_id, "w1");
            char *name = bqp_vm_ssname(b->vmware_proxy);
            EXPECT_STREQ(name, "vm:4201:vc.example");
            free(name);
        }
        attrs->pfn_free(attrs);
        b->pfn_free(b);
    }
    bqp_backup_st *b = bqp_backup_st_new();
    b->type = 1;
    bqp_attr_list *bad = bqp_attr_list_new();
    bad->cookie = 0;
    errinfo *err = bqp_backup_st_init(b, bad);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->code, 55010);
    err_free(err);
    bad->cookie = BQP_COOKIE_ATTR_LIST;
    bad->pfn_free(bad);
    b->pfn_free(b);
    EXPECT_EQ(bqp_vmware_proxy_init(nullptr, nullptr), nullptr) << "a null proxy is only reported";
}

TEST(BqpRecords, RecoverSetUpByType)
{
    bqp_fill_text_tables();
    struct {
        uint32_t type;
        int code;
        const char *proxy; // the caller's proxy host afterwards
    } cases[] = {{1, 0, nullptr}, {2, 0, "proxy9"}, {3, 0, nullptr}, {5, 55012, nullptr}};
    for (auto &c : cases) {
        bqp_recover_st *r = bqp_recover_st_new();
        r->type = c.type;
        bqp_attr_list *params = plist({{"proxy_hostname", "proxy9"}});
        errinfo *err = r->pfn_init(r, params);
        EXPECT_EQ(err != nullptr ? err->code : 0, c.code) << c.type;
        err_free(err);
        if (c.proxy != nullptr)
            EXPECT_STREQ(r->proxy_hostname, c.proxy);
        else
            EXPECT_EQ(r->proxy_hostname, nullptr);
        params->pfn_free(params);
        r->pfn_free(r);
    }
    bqp_recover_st *r = bqp_recover_st_new();
    r->type = 1;
    errinfo *err = bqp_recover_st_init(r, nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->code, 55010);
    err_free(err);
    r->pfn_free(r);
}

TEST(BqpRecords, PolicyWithoutParentJobNeedsItsWorkflowAndAction)
{
    bqp_fill_text_tables();
    bqp_backup_st *b = bqp_backup_st_new();
    b->policy = strdup("gold");
    bqp_policy_st *p = bqp_policy_st_new();
    errinfo *err = p->pfn_fill(b, p);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->code, 55022);
    EXPECT_STREQ(
        err->text,
        "cannot get policy details, could not determine pool, retention because of insufficient data for "
        "policy gold.");
    EXPECT_EQ(p->pool, nullptr);
    err_free(err);
    p->pfn_free(p);
    b->pfn_free(b);
}

TEST(BqpRecords, StatisticsAtStartAndAnEndWithoutSaveSetId)
{
    bqp_fill_text_tables();
    bqp_backup_st *b = bqp_backup_st_new();
    b->client = strdup("client1");
    b->server = strdup("server1");
    b->level = 1;
    b->savetime = 1700000000;
    b->retention_time = -5;
    b->bqpattrs = plist({{"backup_device", "Dovrel"}});
    bqp_send_backup_stats(b, BQP_JOB_SUCCEEDED, 0);
    EXPECT_EQ(
        attr_text(bqp_get_stats_attrs()),
        "Application name=BQ Client Plugin;Application version=1.0;Backup level=full;Backup or clone=Backup;"
        "Backup target type=Dovrel;Brellix server name=server1;Client name=client1;Retention time=-5;"
        "Savetime=1700000000;Start time=1700000000");
    bqp_send_backup_stats(b, BQP_JOB_FAILED, 1);
    attr *status = attrlist_find(bqp_get_stats_attrs(), "Success status");
    ASSERT_NE(status, nullptr) << "nothing is sent without a save-set id, and the statistics stay";
    EXPECT_STREQ(status->values->text, "failed");
    EXPECT_NE(attrlist_find(bqp_get_stats_attrs(), "End time"), nullptr);
    EXPECT_EQ(attrlist_find(bqp_get_stats_attrs(), "Clone ID"), nullptr);
    b->pfn_free(b);
}

TEST(BqpRecords, TerminatingWithoutAJobChannel)
{
    bqp_fill_text_tables();
    bqp_job_st *j = bqp_job_st_new();
    j->type = BQP_JOB_BACKUP;
    Lines.clear();
    bqp_set_log_options(6, capture);
    EXPECT_EQ(bqp_terminate_job(j), nullptr);
    EXPECT_TRUE(logged("bqp_terminate_job: session channel or jobid not found. Continuing..."));
    EXPECT_TRUE(logged("ASSERT(bxr_t_varp->ssnchn != NULL) failed"));
    j->pfn_free(j);
}

TEST(BqpRecords, FibreChannelHostNamesThatCannotBeLookedUp)
{
    for (const char *host : {(const char *)nullptr, "", " zfc1"}) {
        char *ip = nullptr;
        errinfo *err = bqp_get_zqhostname_from_zqfchost(host, &ip);
        ASSERT_NE(err, nullptr);
        EXPECT_EQ(err->code, 55001);
        EXPECT_EQ(err->stx.msgnum, 102594);
        EXPECT_STREQ(err->text,
                     "Invalid Dovrel FC hostname specified.            Unable to retrive Dovrel IP hostname");
        EXPECT_EQ(ip, nullptr);
        err_free(err);
    }
}

} // namespace
