// Clone requests over a clone device cache built by hand: the order in which
// save sets are assigned (mounted devices, jukebox volumes, devices to mount,
// empty slots), the zone and storage-node tests, the rejections and their
// messages, the hand-over of every assignment in list order, the id lines,
// the RPS record round trip and its refusals, the RPS switch, and the other
// save sets of a bundle from a loopback media database.
#include "bxr/lib/media/clonereq.h"
#include "bxr/lib/rap/mmdb_xdrutil.h"
#include "tests/bxr/lib/media/memresdb.h"
#include "tests/bxr/lib/media/mmdb_recordsvc.h"
#include "tests/support/loopback_names.h"

#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <string>
#include <vector>

namespace
{

// The save set id of number n, made once for each n: an id also carries the
// second it was made in, and the volumes' ids must equal the parsed ones.
kpui_t ssid(uint64_t n)
{
    static std::map<uint64_t, kpui_t> made;
    auto at = made.find(n);
    if (at == made.end()) {
        kpui_t k;
        kpui_create64(&k, KPUI_TYPE_SAVESET, n);
        at = made.emplace(n, k).first;
    }
    return at->second;
}

int parse_id(const char *text, kpui_t *id, uint64_t *)
{
    if (strncmp(text, "ss", 2) != 0) return 0;
    *id = ssid(strtoull(text + 2, nullptr, 10));
    return 1;
}

vol_t *newvol(const char *name, std::vector<int> holds = {})
{
    vol_t *v = (vol_t *)calloc(1, sizeof *v);
    v->v_name = strdup(name);
    v->v_ssids.ssids_t_len = (uint32_t)holds.size();
    v->v_ssids.ssids_t_val = holds.empty() ? nullptr : (kpui_t *)calloc(holds.size(), sizeof(kpui_t));
    for (size_t i = 0; i < holds.size(); i++)
        v->v_ssids.ssids_t_val[i] = ssid(holds[i]);
    return v;
}

template <class L, class E> void append(L &l, E *e)
{
    e->prev = l.tail;
    if (l.tail)
        l.tail->next = e;
    else
        l.head = e;
    l.tail = e;
    l.count++;
}

dev_cache_entry *dev(dev_cache_list &l, int &counter, const char *name, const char *host, vol_t *vol,
                     const char *zone = nullptr)
{
    dev_cache_entry *d = (dev_cache_entry *)calloc(1, sizeof *d);
    d->device = strdup(name);
    d->snode = strdup(host);
    d->rdz = zone ? strdup(zone) : nullptr;
    d->vol = vol;
    append(l, d);
    counter++;
    return d;
}

jb_cache_entry *jukebox(jb_cache_list &l, int &counter, const char *name, const char *host, uint32_t nempty,
                        std::vector<vol_t *> vols, const char *zone = nullptr)
{
    jb_cache_entry *j = (jb_cache_entry *)calloc(1, sizeof *j);
    j->name = strdup(name);
    j->snode = strdup(host);
    j->rdz = zone ? strdup(zone) : nullptr;
    j->nempty = nempty;
    for (vol_t *v : vols) {
        jb_vol_entry *e = (jb_vol_entry *)calloc(1, sizeof *e);
        e->vol = v;
        e->jb = j;
        append(j->vols, e);
        j->nusable++;
    }
    append(l, j);
    counter++;
    return j;
}

std::string texts(vallist l)
{
    std::string s;
    for (val *v = l; v != nullptr; v = v->next)
        s += std::string(s.empty() ? "" : ",") + v->text;
    return s;
}

// The printed lines without the time stamp that leads each.
std::string untimed(const std::string &s)
{
    return std::regex_replace(s, std::regex("(^|\n)[0-9]{4}-[0-9]{2}-[0-9]{2}T[^ ]* "), "$1");
}

struct Cache {
    dev_vol_cache_ctx *c = (dev_vol_cache_ctx *)calloc(1, sizeof *c);
    ~Cache() { free_dev_vol_cache_ctx(c); }
};

class CloneReq : public ::testing::Test
{
  protected:
    void SetUp() override { kptest::name_v6_loopback(); }
};

TEST_F(CloneReq, SaveSetsGoToTheFirstFreePlaceInOrder)
{
    Cache k;
    dev_vol_cache_ctx *c = k.c;
    dev_cache_entry *zq = dev(c->zq_mounted, c->n_zq_mounted, "zq1", "sn1", newvol("Z1", {1, 2, 3}));
    dev_cache_entry *tape = dev(c->dev_mounted, c->n_dev_mounted, "tape1", "sn1", newvol("T1", {2, 3}));
    jb_cache_entry *jb =
        jukebox(c->jukeboxes, c->n_jukeboxes, "JB", "sn1", 1, {newvol("J1", {3, 4}), newvol("J2", {4})});
    dev_cache_entry *un = dev(c->zq_unmounted, c->n_zq_unmounted, "zq2", "sn1", newvol("Z2", {3, 4, 5}));
    vallist ids = vallist_build("ss9", "ss1", "ss2", "ss3", "ss4", "ss5", "bogus", "", nullptr);
    vallist rejected = nullptr;
    testing::internal::CaptureStderr();
    validate_split_request("srv", nullptr, nullptr, c, ids, &rejected, parse_id);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(texts(zq->sslist), "ss9,ss4,ss5");    // not on Z1
    EXPECT_EQ(texts(tape->sslist), "ss1");          // on Z1, not on T1
    EXPECT_EQ(texts(jb->vols.head->sslist), "ss2"); // on Z1 and T1: the first jukebox volume without it
    EXPECT_EQ(texts(jb->vols.tail->sslist), "ss3"); // J1 holds ss3
    EXPECT_EQ(texts(un->sslist), "");
    EXPECT_EQ(texts(jb->sslist), "");
    EXPECT_EQ(zq->nss, 3u);
    EXPECT_EQ(texts(rejected), "bogus,");
    EXPECT_NE(err.find("the save set ID bogus is not available"), std::string::npos) << err;
    EXPECT_NE(err.find("the save set ID ? is not available"), std::string::npos) << err;
    EXPECT_EQ(c->any_matched, 1);
    vallist_free(rejected);
    rejected = nullptr;

    // A save set on every mounted volume and every jukebox volume: a device to mount, then a slot to label.
    vallist hard = vallist_build("ss3", "ss4", nullptr);
    zq->vol->v_ssids.ssids_t_val[0] = ssid(4);
    tape->vol->v_ssids.ssids_t_val[0] = ssid(4);
    testing::internal::CaptureStderr();
    validate_split_request("srv", nullptr, nullptr, c, hard, &rejected, parse_id);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(texts(zq->sslist), "");               // cleared by the new validation
    EXPECT_EQ(texts(jb->vols.tail->sslist), "ss3"); // J2 lacks ss3
    EXPECT_EQ(texts(un->sslist), "");               // Z2 holds ss3, ss4
    EXPECT_EQ(texts(jb->sslist), "ss4");            // the empty slot
    EXPECT_EQ(rejected, nullptr);
    jb->nempty = 0;
    testing::internal::CaptureStderr();
    validate_split_request("srv", nullptr, nullptr, c, hard, &rejected, parse_id);
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(texts(rejected), "ss4");
    EXPECT_NE(err.find("Cannot find any devices to use for cloning ss4. Skipping cloning!"),
              std::string::npos);
    vallist_free(rejected);
    vallist_free(hard);
    vallist_free(ids);
}

TEST_F(CloneReq, ZonesAndStorageNodes)
{
    struct {
        const char *entry_zone, *zone;
        const char *host;
        std::vector<const char *> snodes; // empty: no list
        bool assigned;
    } cases[] = {
        {nullptr, nullptr, "sn1", {}, true},
        {nullptr, "z1", "sn1", {}, true}, // an entry without zone passes every zone
        {"", "z1", "sn1", {}, true},
        {"z1", "z1", "sn1", {}, true},
        {"z1", "z2", "sn1", {}, false},
        {"z1", nullptr, "sn1", {}, false},
        {"z1", "Z1", "sn1", {}, false},
        {nullptr, nullptr, "sn1", {"other", "SN1"}, true},
        {nullptr, nullptr, "sn1", {"other"}, false},
        {nullptr, nullptr, "srv", {"", "bxrserverhost"}, true},
        {nullptr, nullptr, "sn1", {"BXRSERVERHOST"}, false},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(std::string(t.entry_zone ? t.entry_zone : "-") + " " + (t.zone ? t.zone : "-") + " " +
                     t.host);
        Cache k;
        dev_cache_entry *d = dev(k.c->zq_mounted, k.c->n_zq_mounted, "d", t.host, newvol("V"), t.entry_zone);
        vallist sn = nullptr;
        for (const char *s : t.snodes)
            vallist_add(&sn, s);
        vallist ids = vallist_build("ss1", nullptr), rejected = nullptr;
        testing::internal::CaptureStderr();
        validate_split_request("srv", sn, t.zone, k.c, ids, &rejected, parse_id);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(d->nss, t.assigned ? 1u : 0u);
        EXPECT_EQ(k.c->any_matched, t.assigned ? 1 : 0);
        EXPECT_EQ(texts(rejected), t.assigned ? "" : "ss1");
        vallist_free(rejected);
        vallist_free(ids);
        vallist_free(sn);
    }
}

TEST_F(CloneReq, AKindWithoutDevicesRejectsTheWholeRequest)
{
    Cache k;
    dev(k.c->ndmp_mounted, k.c->n_ndmp_mounted, "nd", "sn1", newvol("N"));
    vallist ids = vallist_build("ss1", "ss2", nullptr), rejected = nullptr;
    k.c->any_matched = 1;
    testing::internal::CaptureStderr();
    validate_split_request("srv", nullptr, nullptr, k.c, ids, &rejected, parse_id);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(texts(rejected), "ss1,ss2");
    EXPECT_EQ(k.c->any_matched, 0);
    EXPECT_NE(err.find("no clone device is available"), std::string::npos);
    vallist_free(rejected);
    rejected = nullptr;

    // The NDMP request uses it.
    validate_split_ndmp_request("srv", nullptr, nullptr, k.c, ids, &rejected, parse_id);
    EXPECT_EQ(rejected, nullptr);
    EXPECT_EQ(texts(k.c->ndmp_mounted.head->sslist), "ss1,ss2");

    // Missing arguments: nothing happens.
    validate_split_request(nullptr, nullptr, nullptr, k.c, ids, &rejected, parse_id);
    validate_split_request("srv", nullptr, nullptr, k.c, ids, &rejected, nullptr);
    EXPECT_EQ(rejected, nullptr);
    EXPECT_EQ(k.c->ndmp_mounted.head->nss, 2u);
    vallist_free(ids);
}

struct call {
    int type, flag;
    std::string vol, device, host, ids;
};

struct recorder {
    std::vector<call> calls;
    int fail_at = -1;
};

errinfo *record(void *data, int type, int flag, vol_t *vol, const char *device, const char *host, void *value,
                vallist ids)
{
    recorder *r = (recorder *)data;
    EXPECT_EQ(value, (void *)&r->calls);
    r->calls.push_back(
        {type, flag, vol ? vol->v_name : "-", device ? device : "-", host ? host : "-", texts(ids)});
    if ((int)r->calls.size() == r->fail_at) return msg_create(1, 55000, "refused");
    return nullptr;
}

TEST_F(CloneReq, AssignmentsAreHandedOverInListOrder)
{
    Cache k;
    dev_vol_cache_ctx *c = k.c;
    dev_cache_entry *d;
    d = dev(c->zq_mounted, c->n_zq_mounted, "zq1", "h1", newvol("Z1"));
    vallist_add(&d->sslist, "ss1"), d->nss = 1;
    dev(c->zq_mounted, c->n_zq_mounted, "zq-idle", "h1", newvol("Z0"));
    d = dev(c->dev_mounted, c->n_dev_mounted, "t1", "h2", newvol("T1"));
    vallist_add(&d->sslist, "ss2"), d->nss = 1;
    jb_cache_entry *j = jukebox(c->jukeboxes, c->n_jukeboxes, "JB", "h3", 1, {newvol("J1"), newvol("J2")});
    vallist_add(&j->vols.tail->sslist, "ss3"), j->vols.tail->nss = 1;
    vallist_add(&j->sslist, "ss4"), j->nss = 1;
    d = dev(c->zq_unmounted, c->n_zq_unmounted, "zq2", "h4", newvol("Z2"));
    vallist_add(&d->sslist, "ss5"), vallist_add(&d->sslist, "ss6"), d->nss = 2;
    d = dev(c->dev_unmounted, c->n_dev_unmounted, "t2", "h5", newvol("T2"));
    vallist_add(&d->sslist, "ss7"), d->nss = 1;

    recorder r;
    testing::internal::CaptureStderr();
    EXPECT_EQ(preprocess_clone_request(c, &r.calls, 6, record, &r), nullptr);
    std::string err = untimed(testing::internal::GetCapturedStderr());
    std::vector<call> want = {{6, 4, "Z1", "zq1", "h1", "ss1"}, {0, 0, "T1", "t1", "h2", "ss2"},
                              {0, 0, "J2", "-", "h3", "ss3"},   {6, 4, "Z2", "-", "h4", "ss5,ss6"},
                              {0, 0, "T2", "-", "h5", "ss7"},   {0, 0, "-", "-", "h3", "ss4"}};
    ASSERT_EQ(r.calls.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(r.calls[i].type, want[i].type);
        EXPECT_EQ(r.calls[i].flag, want[i].flag);
        EXPECT_EQ(r.calls[i].vol, want[i].vol);
        EXPECT_EQ(r.calls[i].device, want[i].device);
        EXPECT_EQ(r.calls[i].host, want[i].host);
        EXPECT_EQ(r.calls[i].ids, want[i].ids);
    }
    EXPECT_NE(err.find("assign clone request to zq2, but it needs mount volume Z2 for:\nss5, ss6;"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("assign clone request to JB, but it needs label and mount volume for:\nss4;"),
              std::string::npos)
        << err;

    // A regular type gives flag 0; the first error stops the walk.
    recorder r2;
    r2.fail_at = 2;
    errinfo *e = preprocess_clone_request(c, &r2.calls, 0, record, &r2);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->text, "refused");
    err_free(e);
    ASSERT_EQ(r2.calls.size(), 2u);
    EXPECT_EQ(r2.calls[0].flag, 0);

    e = preprocess_clone_request(nullptr, nullptr, 0, record, &r2);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 108646);
    err_free(e);
    e = preprocess_ndmp_clone_request(c, nullptr, 0, record, nullptr);
    ASSERT_NE(e, nullptr);
    err_free(e);
}

TEST_F(CloneReq, NdmpAssignmentsCarryTheTypeAndFlagOne)
{
    Cache k;
    dev_vol_cache_ctx *c = k.c;
    dev_cache_entry *d = dev(c->ndmp_mounted, c->n_ndmp_mounted, "nd1", "h1", newvol("N1"));
    vallist_add(&d->sslist, "ss1"), d->nss = 1;
    jb_cache_entry *j = jukebox(c->ndmp_jukeboxes, c->n_ndmp_jukeboxes, "NJB", "h2", 1, {newvol("NJ")});
    vallist_add(&j->vols.head->sslist, "ss2"), j->vols.head->nss = 1;
    vallist_add(&j->sslist, "ss3"), j->nss = 1;
    d = dev(c->ndmp_unmounted, c->n_ndmp_unmounted, "nd2", "h3", newvol("N2"));
    vallist_add(&d->sslist, "ss4"), d->nss = 1;
    recorder r;
    testing::internal::CaptureStderr();
    EXPECT_EQ(preprocess_ndmp_clone_request(c, &r.calls, 1, record, &r), nullptr);
    testing::internal::GetCapturedStderr();
    std::vector<std::string> want = {"N1 nd1 h1 ss1", "NJ - h2 ss2", "N2 - h3 ss4", "- - h2 ss3"};
    ASSERT_EQ(r.calls.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_EQ(r.calls[i].vol + " " + r.calls[i].device + " " + r.calls[i].host + " " + r.calls[i].ids,
                  want[i]);
        EXPECT_EQ(r.calls[i].type, 1);
        EXPECT_EQ(r.calls[i].flag, 1);
    }
}

TEST_F(CloneReq, IdLinesAndServiceTypes)
{
    vallist l = vallist_build("a", "", "b", "c", "d", "e", "", nullptr);
    testing::internal::CaptureStderr();
    print_vallist(l, 2, 4);
    EXPECT_EQ(untimed(testing::internal::GetCapturedStderr()), "a, b, c, d, \ne;\n");
    testing::internal::CaptureStdout();
    print_vallist(l, 1, 0);
    EXPECT_EQ(untimed(testing::internal::GetCapturedStdout()), "a, \nb, \nc, \nd, \ne;\n");
    vallist_free(l);

    const char *names[] = {"Regular", "NDMP", "Path2tape", "File service", "ZQ", "Snapshot", "ZQCT", "None"};
    for (int i = 0; i < 8; i++)
        EXPECT_STREQ(svctype_tostr(i), names[i]);
    EXPECT_STREQ(svctype_tostr(8), "Unknown");
    EXPECT_STREQ(svctype_tostr(-1), "Unknown");
}

TEST_F(CloneReq, RpsRecordRoundTripAndRefusals)
{
    struct {
        const char *server;
        int op;
        int msgnum; // 0: decodes
    } cases[] = {{"localhost", 1, 0},     {"localhost", 4, 0}, {"localhost", 0, 71784},
                 {"localhost", 5, 71784}, {"", 1, 71299},      {"bad name!", 1, 71299},
                 {nullptr, 2, 71299}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.server ? c.server : "-") + " " + std::to_string(c.op));
        rps_info_t in;
        memset(&in, 0, sizeof in);
        in.name[0] = const_cast<char *>(c.server ? c.server : "");
        in.name[1] = const_cast<char *>("client");
        in.name[2] = const_cast<char *>("");
        in.text = const_cast<char *>("text");
        in.op = c.op;
        in.v1 = 77;
        if (c.server == nullptr) in.name[0] = const_cast<char *>("");
        char *buf = nullptr;
        unsigned int size = 0;
        ASSERT_EQ(encode_rps_info(&in, &buf, &size), nullptr);
        ASSERT_GT(size, 0u);
        rps_info_t *out = nullptr;
        errinfo *e = decode_rps_info(buf, size, &out);
        if (c.msgnum == 0) {
            ASSERT_EQ(e, nullptr);
            ASSERT_NE(out, nullptr);
            EXPECT_STREQ(out->name[0], c.server);
            EXPECT_STREQ(out->name[1], "client");
            EXPECT_EQ(out->op, c.op);
            EXPECT_EQ(out->v1, 77);
            __krzm_xdr_free(mmdbxdr::thunk<rps_info_t, xdr_rps_info_t>, out);
            free(out);
        } else {
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(e->stx.msgnum, c.msgnum);
            EXPECT_EQ(out, nullptr);
            err_free(e);
        }
        free(buf);
    }

    rps_info_t *out = nullptr;
    errinfo *e = decode_rps_info("\0\0\0\1", 4, &out); // cut short
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 71298);
    err_free(e);
    rps_info_t held;
    out = &held;
    e = decode_rps_info("", 0, &out);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->text, "Incorrect parm to decode_rps_info\n");
    err_free(e);
    e = encode_rps_info(nullptr, nullptr, nullptr);
    ASSERT_NE(e, nullptr);
    err_free(e);
}

TEST_F(CloneReq, RpsSwitchOfTheServer)
{
    struct {
        const char *value;
        int fail;
        int disabled;
    } cases[] = {{"Yes", 0, 1}, {"yes", 0, 1}, {"No", 0, 0}, {nullptr, 0, 0}, {"Yes", 1, 0}};
    for (const auto &c : cases) {
        kptest::memresdb rdb;
        attrlist a = attrlist_build("type", "BXR", nullptr, "name", "srv", nullptr, nullptr);
        if (c.value) attrlist_set(&a, "Disable RPS Clone", c.value);
        rdb.add(a);
        rdb.fail_queries = c.fail;
        EXPECT_EQ(is_rps_disabled(&rdb.db, nullptr), c.disabled) << (c.value ? c.value : "-");
    }
    EXPECT_EQ(is_rps_disabled(nullptr, nullptr), 0);
    EXPECT_EQ(is_rps_clone_capable(nullptr), 0);
}

class CloneBundle : public recordsvc::World
{
  protected:
    std::deque<attrlist> lists;
    ~CloneBundle() override
    {
        for (attrlist a : lists)
            attrlist_free(a);
    }
    ss_t bundled(const kpui_t &vol, const char *bundle)
    {
        ss_t s = make_ss({{0, {vol}}});
        attrlist a = bundle ? attrlist_build("save set bundle", bundle, nullptr, nullptr) : nullptr;
        lists.push_back(a);
        s.ss_al = a;
        std::lock_guard<std::mutex> g(recordsvc::db().m);
        recordsvc::db().sss.push_back(s);
        return s;
    }
};

int parse_kpui(const char *text, kpui_t *id, uint64_t *)
{
    return string_to_kpui(text, id, nullptr) >= 0;
}

TEST_F(CloneBundle, TheOtherSaveSetsOfABundleOnceEach)
{
    recordsvc::vspec v = {"Dovrel", "disk", 0, 0, "P"};
    kpui_t vid = add_vol(v);
    ss_t a = bundled(vid, "B1"), b = bundled(vid, "B1"), c = bundled(vid, "B1");
    ss_t other = bundled(vid, "B2");
    ss_t plain = bundled(vid, nullptr);
    (void)other;
    vol_t vol = {};
    vol.v_volid = vid;
    std::vector<kpui_t> ids = {a.ss_ssid, b.ss_ssid, c.ss_ssid, other.ss_ssid};
    vol.v_ssids.ssids_t_len = (uint32_t)ids.size();
    vol.v_ssids.ssids_t_val = ids.data();

    ssbundle_cache *cache = nullptr;
    vallist out = nullptr, out2 = nullptr;
    for (int round = 0; round < 3; round++)
        ASSERT_EQ(add_ssbundle_save_sets(&a, &vol, &cache, nullptr, &out, &out2, parse_kpui), 1);
    char bb[KPUI_STRING_SIZE], cb[KPUI_STRING_SIZE];
    std::string want =
        std::string(kpui_to_string(&b.ss_ssid, bb, 1)) + "," + kpui_to_string(&c.ss_ssid, cb, 1);
    EXPECT_EQ(texts(out), want);
    EXPECT_EQ(texts(out2), want);
    ASSERT_NE(cache, nullptr);
    EXPECT_EQ(cache->next, nullptr); // read once for the volume
    EXPECT_EQ(calls(MMDB_FETCHCVR_ID6_PROC), 1);

    // A save set left out is not added; a text that does not parse ends with 0; no bundle: 1 at once.
    vallist fresh = nullptr;
    ss_lst skip = {nullptr, &c};
    ASSERT_EQ(add_ssbundle_save_sets(&a, &vol, &cache, &skip, &fresh, nullptr, parse_kpui), 1);
    EXPECT_EQ(texts(fresh), kpui_to_string(&b.ss_ssid, bb, 1));
    vallist bad = vallist_build("junk", nullptr);
    EXPECT_EQ(add_ssbundle_save_sets(&a, &vol, &cache, nullptr, &bad, nullptr, parse_kpui), 0);
    EXPECT_EQ(add_ssbundle_save_sets(&plain, &vol, &cache, nullptr, &bad, nullptr, parse_kpui), 1);
    EXPECT_EQ(add_ssbundle_save_sets(&a, nullptr, &cache, nullptr, &bad, nullptr, parse_kpui), 0);
    vallist_free(bad);
    vallist_free(fresh);
    vallist_free(out);
    vallist_free(out2);
    free_ssbundle_cache(cache);
}

} // namespace
