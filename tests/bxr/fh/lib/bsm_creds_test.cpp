// The appliance credential look-ups over a resource-database stand-in (one
// per server name), the virtual-disk credentials of a module's request from
// each source in turn, and the media-pool matching of save sets and cover
// members against the loopback media-database stand-in.
#include "bxr/fh/lib/bsm_creds.h"
#include "bxr/lib/media/mmdb_reply.h"
#include "bxr/lib/rap/rapcrypt.h"
#include "liblocal/kp_rapcrypt.h"
#include "tests/bxr/lib/media/memresdb.h"
#include "tests/bxr/lib/media/mmdb_standin.h"

#include <gtest/gtest.h>
#include <map>
#include <stdlib.h>
#include <string>

namespace
{

std::map<std::string, kptest::memresdb *> g_servers;

errinfo *open_standin(const char *server, resdb **db)
{
    auto it = g_servers.find(server);
    if (it == g_servers.end()) return msg_create(0, 33005, "no such server %s", STX_KIND_TEXT, server);
    *db = &it->second->db;
    return nullptr;
}

attrlist device(const char *name, const char *mtype, const char *host, const char *user, const char *pw,
                const char *volid = nullptr, const char *pool = nullptr, const char *dai = nullptr)
{
    attrlist a = nullptr;
    attrlist_set(&a, "type", "BXR device");
    attrlist_set(&a, "media family", "disk");
    attrlist_set(&a, "name", name);
    if (mtype) attrlist_set(&a, "media type", mtype);
    if (host) attrlist_set(&a, "hosts", host);
    if (user) attrlist_set(&a, "remote user", user);
    if (pw) attrlist_set(&a, "password", pw);
    if (volid) attrlist_set(&a, "long volume id", volid);
    if (pool) attrlist_set(&a, "volume pool", pool);
    if (dai) attrlist_set(&a, "device access information", dai);
    return a;
}

std::string longid(const kpui_t &id)
{
    char buf[64];
    kpui_to_long_string(&id, buf, sizeof buf);
    return buf;
}

struct Creds : ::testing::Test {
    kptest::memresdb one, two;
    void SetUp() override
    {
        g_servers = {{"bx1", &one}, {"bx2", &two}};
        bsm_set_resdb_opener(open_standin);
    }
    void TearDown() override
    {
        bsm_set_resdb_opener(nullptr);
        g_servers.clear();
    }
};

struct Outs {
    char *mtype = nullptr, *host = nullptr, *user = nullptr, *pw = nullptr, *dev = nullptr;
    ~Outs()
    {
        free(mtype);
        free(host);
        free(user);
        free(pw);
        free(dev);
    }
};

} // namespace

TEST_F(Creds, DeviceLookupsByKindAndTheirErrors)
{
    one.add(device("zqdev1", "ambrisol", "zq1", "alice", "pw1", nullptr, nullptr, "zqa:/su/dev1"));
    one.add(device("dov1", "Dovrel", nullptr, "bob", "pw2", nullptr, nullptr, "zqb:/su/dev2"));
    one.add(device("tape1", "LTO", "zq9", "carol", "pw3"));
    one.add(device("half", "ambrisol", "zq5", nullptr, "pw5"));
    struct {
        int kind;
        const char *key;
        int msgnum;
        const char *host, *user, *dev;
    } rows[] = {
        {ZQ_LOOKUP_DEVICE, "zqdev1", 0, "zq1", "alice", "/su/dev1"},
        {ZQ_LOOKUP_DEVICE, "dov1", 0, "zqb", "bob", "/su/dev2"}, // host from the access information
        {ZQ_LOOKUP_HOST, "zq1", 0, "zq1", "alice", "/su/dev1"},
        {ZQ_LOOKUP_DEVICE, "tape1", 130081, nullptr, nullptr, nullptr},
        {ZQ_LOOKUP_DEVICE, "nothere", 133109, nullptr, nullptr, nullptr},
        {ZQ_LOOKUP_DEVICE, "half", 130083, nullptr, nullptr, nullptr},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.key);
        Outs o;
        errinfo *e = getZQDeviceAccessInfo("bx1", r.kind, r.key, &o.mtype, &o.host, &o.user, &o.pw, &o.dev);
        if (r.msgnum == 0) {
            ASSERT_EQ(e, nullptr) << e->text;
            EXPECT_STREQ(o.host, r.host);
            EXPECT_STREQ(o.user, r.user);
            EXPECT_STREQ(o.dev, r.dev);
        } else {
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(e->stx.msgnum, r.msgnum);
            err_free(e);
        }
    }
    Outs o;
    errinfo *e = getZQDeviceAccessInfo(nullptr, 0, "zqdev1", &o.mtype, &o.host, &o.user, &o.pw, &o.dev);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 128214);
    err_free(e);
}

TEST_F(Creds, EachServerNameGetsItsOwnHandle)
{
    one.add(device("d", "ambrisol", "zq1", "alice", "pw1"));
    two.add(device("d", "ambrisol", "zq2", "bruno", "pw2"));
    for (const char *server : {"bx1", "bx2", "bx1"}) {
        Outs o;
        ASSERT_EQ(
            getZQDeviceAccessInfo(server, ZQ_LOOKUP_DEVICE, "d", &o.mtype, &o.host, &o.user, &o.pw, &o.dev),
            nullptr);
        EXPECT_STREQ(o.host, std::string(server) == "bx1" ? "zq1" : "zq2") << server;
    }
}

TEST_F(Creds, VolumeHostAndPoolFormsWantTheProtectionProduct)
{
    kpui_t vol = mmdbtest::vid(7), other = mmdbtest::vid(8);
    one.add(device("zq", "ambrisol", "zq1", "alice", "pw1", longid(vol).c_str(), "gold"));
    one.add(device("dv", "Dovrel", "zq2", "bob", "pw2", longid(other).c_str(), "silver"));
    Outs a;
    EXPECT_EQ(getZQVolumeAccessInfo("bx1", &a.host, &a.user, &a.pw, &a.dev, &vol), nullptr);
    EXPECT_STREQ(a.user, "alice");
    Outs b;
    errinfo *e = getZQVolumeAccessInfo("bx1", &b.host, &b.user, &b.pw, &b.dev, &other);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 133109); // the query asks for "ambrisol" devices only
    err_free(e);
    Outs c;
    EXPECT_EQ(getZQVDiskDeviceAccessInfo("bx1", &c.mtype, &c.host, &c.user, &c.pw, &c.dev, &other), nullptr);
    EXPECT_STREQ(c.mtype, "Dovrel");
    Outs d;
    EXPECT_EQ(getZQHostAccessInfo("bx1", "zq1", &d.user, &d.pw, &d.dev), nullptr);
    EXPECT_STREQ(d.pw, "pw1");
    kpui_t got;
    EXPECT_EQ(get_AMBRISOL_volid_from_mediapool("bx1", "gold", &got), nullptr);
    EXPECT_EQ(kpui_cmp(&got, &vol), 0);
    e = get_AMBRISOL_volid_from_mediapool("bx1", "silver", &got);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 180726);
    err_free(e);
    e = get_AMBRISOL_volid_from_mediapool("bx1", nullptr, &got);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 140173);
    err_free(e);
}

TEST_F(Creds, TheSnapshotBufferNamesTheHostByTechnology)
{
    one.add(device("a", "ambrisol", "10.0.0.5", "alice", "pw1"));
    one.add(device("b", "ambrisol", "arr7", "bob", "pw2"));
    struct {
        const char *tech, *buffer, *user;
    } rows[] = {
        {"MORLIX", "<snap><tgtZQ ip=\"10.0.0.5\" port=\"1\"/></snap>", "alice"},
        {"talviq", "<snap><TargetArrayDev>arr7:lun3</TargetArrayDev></snap>", "bob"},
    };
    for (const auto &r : rows) {
        ss_t *ss = mmdbtest::mkss(1, "c1", "/d", 1000);
        attrlist_set(&ss->ss_al, "*BXR_SNAPBUFFER", r.buffer);
        attrlist_set(&ss->ss_al, "*BXR_SNAP_TECH", r.tech);
        Outs o;
        errinfo *e = setupVDiskCredsFromSaveset("bx1", ss, &o.host, &o.user, &o.pw, &o.dev);
        EXPECT_EQ(e, nullptr) << r.tech;
        EXPECT_STREQ(o.user, r.user);
        ss_free(ss);
    }
    ss_t *bare = mmdbtest::mkss(2, "c1", "/d", 1000);
    Outs o;
    errinfo *e = setupVDiskCredsFromSaveset("bx1", bare, &o.host, &o.user, &o.pw, &o.dev);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 180729);
    err_free(e);
    ss_free(bare);
}

namespace
{

std::string value(attrlist a, const char *name)
{
    attr *x = attrlist_find(a, name);
    return x != nullptr && x->values != nullptr ? x->values->text : "<none>";
}

} // namespace

TEST_F(Creds, VirtualDiskCredentialsComeFromTheFirstSourceThatAnswers)
{
    one.add(device("zqdev", "ambrisol", "zqd", "devuser", "devpw"));
    one.add(device("dovdev", "Dovrel", "zqx", "u", "p"));
    one.add(device("hostdev", "ambrisol", "zqh", "hostuser", "hostpw"));
    struct {
        const char *label;
        std::vector<std::pair<const char *, const char *>> attrs;
        bool result;
        const char *host, *user;
    } rows[] = {
        {"not ambrisol", {{"BXR_SNAP_TYPE", "ovq-zephlo"}}, false, "<none>", "<none>"},
        {"device",
         {{"BXR_SNAP_TYPE", "ambrisol"}, {"ambrisol device", "zqdev"}, {"BXR_SERVER", "bx1"}},
         true,
         "zqd",
         "devuser"},
        {"device of another type falls to the host",
         {{"BXR_SNAP_TYPE", "ambrisol"},
          {"ambrisol device", "dovdev"},
          {"BXR_SERVER", "bx1"},
          {"zq vdisk host", "zqh"}},
         true,
         "zqh",
         "hostuser"},
        {"device without server",
         {{"BXR_SNAP_TYPE", "ambrisol"}, {"ambrisol device", "zqdev"}},
         false,
         "<none>",
         "<none>"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.label);
        SSAttrListHolder h;
        for (const auto &p : r.attrs)
            attrlist_set(&h.m_list, p.first, p.second);
        EXPECT_EQ(setupZQVDiskCredentials(&h, nullptr), r.result);
        EXPECT_EQ(value(h.m_list, "zq vdisk host"), r.host);
        EXPECT_EQ(value(h.m_list, "zq vdisk username"), r.user);
        if (r.result) {
            EXPECT_EQ(value(h.m_list, "BXR_FH_DO_PIT_VALIDATION"), "False");
        }
    }
}

TEST_F(Creds, SuppliedPasswordsAreDecryptedOnce)
{
    char enc[] = "supplied-pw";
    setrapcryptkey(rap_default_key());
    rap_crypt_single(enc);
    std::string obfuscated = enc;
    SSAttrListHolder h;
    attrlist_set(&h.m_list, "BXR_SNAP_TYPE", "AMBRISOL");
    attrlist_set(&h.m_list, "BXR_DFA_SI_ZQ_HOST", "zqs");
    attrlist_set(&h.m_list, "BXR_DFA_SI_ZQ_VDISK_USER", "su");
    attrlist_set(&h.m_list, "BXR_DFA_SI_ZQ_VDISK_PASSWORD", obfuscated.c_str());
    attrlist_set(&h.m_list, "BXR_ZQ_VDISK_RESTORE_POOLNAME", "rpool");
    ASSERT_TRUE(setupZQVDiskCredentials(&h, nullptr));
    EXPECT_EQ(value(h.m_list, "zq vdisk host"), "zqs");
    EXPECT_EQ(value(h.m_list, "zq vdisk password"), "supplied-pw");
    EXPECT_EQ(value(h.m_list, "zq vdisk restore pool"), "rpool");
    EXPECT_EQ(attrlist_find(h.m_list, "BXR_ZQ_VDISK_RESTORE_POOLNAME"), nullptr);
    // The second pass finds the remembered values and does not decrypt again.
    ASSERT_TRUE(setupZQVDiskCredentials(&h, nullptr));
    EXPECT_EQ(value(h.m_list, "zq vdisk password"), "supplied-pw");
}

TEST_F(Creds, TheEnvironmentIsTheLastSource)
{
    SSAttrListHolder h;
    attrlist_set(&h.m_list, "BXR_SNAP_TYPE", "ambrisol");
    EXPECT_FALSE(setupZQVDiskCredentials(&h, nullptr));
    setenv("ZQVDISK_HOSTNAME", "envhost", 1);
    setenv("ZQVDISK_USERNAME", "envuser", 1);
    setenv("ZQVDISK_PASSWORD", "envpw", 1);
    setenv("ZQVDISK_PORT", "8443", 1);
    EXPECT_TRUE(setupZQVDiskCredentials(&h, nullptr));
    EXPECT_EQ(value(h.m_list, "zq vdisk host"), "envhost");
    EXPECT_EQ(value(h.m_list, "zq vdisk port"), "8443");
    for (const char *n : {"ZQVDISK_HOSTNAME", "ZQVDISK_USERNAME", "ZQVDISK_PASSWORD", "ZQVDISK_PORT"})
        unsetenv(n);
}

namespace
{

// A save set with one clone on volume vol (0: a clone without fragments).
ss_t *on_volume(uint32_t n, uint32_t vol, bool pit)
{
    ss_t *s = mmdbtest::mkss(n, "c1", "/d", 5000, SSF_ENDED | (pit ? ZQ_SSF_PIT : 0));
    s->ss_clones.ss_clones_len = 1;
    s->ss_clones.ss_clones_val = static_cast<ssclone_t *>(calloc(1, sizeof(ssclone_t)));
    if (vol != 0) {
        s->ss_clones.ss_clones_val[0].ssc_frag.ssc_frag_len = 1;
        s->ss_clones.ss_clones_val[0].ssc_frag.ssc_frag_val =
            static_cast<ssfrag_t *>(calloc(1, sizeof(ssfrag_t)));
        s->ss_clones.ss_clones_val[0].ssc_frag.ssc_frag_val[0].ssf_volid = mmdbtest::vid(vol);
    }
    return s;
}

vol_t *pool_volume(uint32_t n, const char *pool)
{
    vol_t *v = mmdbtest::mkvol(n, ("v" + std::to_string(n)).c_str());
    v->v_pool = strdup(pool);
    return v;
}

std::string idtext(uint32_t n)
{
    return longid(mmdbtest::sid(n));
}

} // namespace

struct Pools : mmdbtest::StandinTest {
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(mmdbtest::StandinTest::SetUp());
        get_mif_t_varp()->server = strdup("localhost");
        addvol(pool_volume(1, "Gold"));
        addvol(pool_volume(2, "silver"));
    }
};

TEST_F(Pools, ASaveSetBelongsWhenAClonesVolumeIsInThePool)
{
    struct {
        const char *label;
        uint32_t vol;
        bool pit;
        const char *pool;
        int hint;
        bool want;
    } rows[] = {
        {"pool matched ignoring case", 1, true, "gold", ZQ_HINT_PIT, true},
        {"other pool", 2, true, "gold", ZQ_HINT_PIT, false},
        {"conventional with the snapshot hint", 1, false, "gold", ZQ_HINT_PIT, false},
        {"snapshot with the conventional hint", 1, true, "gold", ZQ_HINT_CONVENTIONAL, false},
        {"no fragments", 0, true, "gold", ZQ_HINT_PIT, false},
        {"unknown volume", 9, true, "gold", ZQ_HINT_PIT, false},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.label);
        ss_t *s = on_volume(10, r.vol, r.pit);
        EXPECT_EQ(doesSSbelongtoThePool(s, r.pool, r.hint), r.want);
        ss_free(s);
    }
    EXPECT_FALSE(doesSSbelongtoThePool(nullptr, "gold", ZQ_HINT_PIT));
}

TEST_F(Pools, ACoverSetsSecondMemberInThePoolIsChosen)
{
    add(on_volume(21, 2, true));
    add(on_volume(22, 1, true));
    ss_t *cover = mmdbtest::mkss(20, "c1", "/d", 5000);
    attrlist_set(&cover->ss_al, "*coverset", "Yes");
    attrlist_add(&cover->ss_al, "*connected savesets", idtext(21).c_str());
    attrlist_add(&cover->ss_al, "*connected savesets", idtext(22).c_str());
    ss_t *given = cover;
    EXPECT_EQ(FetchSSmatchingThePool(&given, "gold", ZQ_HINT_PIT), nullptr);
    ASSERT_NE(given, nullptr);
    EXPECT_EQ(given->ss_word, 22u);
    ss_free(given);

    // A member that points to its cover: the cover's members are tried.
    ss_t *cover2 = mmdbtest::mkss(30, "c1", "/d", 5000);
    attrlist_set(&cover2->ss_al, "*coverset", "Yes");
    attrlist_add(&cover2->ss_al, "*connected savesets", idtext(22).c_str());
    add(cover2);
    ss_t *member = on_volume(31, 2, true);
    attrlist_set(&member->ss_al, "*coverid", idtext(30).c_str());
    EXPECT_EQ(FetchSSmatchingThePool(&member, "gold", ZQ_HINT_PIT), nullptr);
    ASSERT_NE(member, nullptr);
    EXPECT_EQ(member->ss_word, 22u);
    ss_free(member);

    // None in the pool.
    ss_t *c3 = mmdbtest::mkss(40, "c1", "/d", 5000);
    attrlist_set(&c3->ss_al, "*coverset", "Yes");
    attrlist_add(&c3->ss_al, "*connected savesets", idtext(21).c_str());
    errinfo *e = FetchSSmatchingThePool(&c3, "gold", ZQ_HINT_PIT);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 141432);
    EXPECT_EQ(c3, nullptr);
    err_free(e);

    // A member without its cover's id.
    ss_t *orphan = on_volume(50, 2, true);
    e = FetchSSmatchingThePool(&orphan, "gold", ZQ_HINT_PIT);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 141430);
    EXPECT_EQ(orphan, nullptr);
    err_free(e);
}
