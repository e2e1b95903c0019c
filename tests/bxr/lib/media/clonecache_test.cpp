// The clone device cache over a resource database in memory and a loopback
// media database: which devices a pool collects (its own list, or every
// writable device that can clone into it), the storage nodes' filter, the
// eight lists by device kind and mount, the volume tests (exact pool for a
// stand-alone device, any case in a jukebox), the order by v_amount2, the
// jukebox slots, and the reset of assignments.
#include "bxr/lib/media/clonecache.h"
#include "tests/bxr/lib/media/memresdb.h"
#include "tests/bxr/lib/media/mmdb_recordsvc.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace
{

int parse_volid(const char *text, volid_t *id)
{
    return string_to_kpui(text, id, nullptr) >= 0;
}

class CloneCache : public recordsvc::World
{
  protected:
    kptest::memresdb rdb;
    std::deque<std::string> texts;

    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(World::SetUp());
        rdb.add(attrlist_build("type", "BXR", nullptr, "name", "srv", nullptr, nullptr));
    }
    // A volume of the daemon with its name, pool, flags and v_amount2; returns its id text.
    const char *vol(const char *name, const char *pool, uint32_t flags, uint64_t amount)
    {
        recordsvc::vspec v = {"Dovrel", "disk", 0, flags, pool};
        kpui_t id = add_vol(v);
        std::lock_guard<std::mutex> g(recordsvc::db().m);
        names.push_back(name);
        recordsvc::db().vols.back().v_name = (char *)names.back().c_str();
        recordsvc::db().vols.back().v_amount2 = amount;
        char buf[KPUI_STRING_SIZE];
        texts.push_back(kpui_to_string(&id, buf, 1));
        return texts.back().c_str();
    }
    void device(const char *name, const char *family, const char *mtype, const char *volid,
                const char *volname = nullptr, const char *ndmp = "No", const char *jukebox = nullptr,
                const char *pool = nullptr, const char *readonly = "No")
    {
        attrlist a = attrlist_build("type", "BXR device", nullptr, "name", name, nullptr, "read only",
                                    readonly, nullptr, "enabled", "Yes", nullptr, "suspected device", "No",
                                    nullptr, "media family", family, nullptr, "media type", mtype, nullptr,
                                    "ndmp", ndmp, nullptr, nullptr);
        if (volid) attrlist_set(&a, "volume id", volid);
        if (volname) attrlist_set(&a, "volume name", volname);
        if (jukebox) attrlist_set(&a, "parent jukebox", jukebox);
        if (pool) attrlist_set(&a, "volume pool", pool);
        rdb.add(a);
    }
    void snode(const char *name, std::vector<const char *> devices)
    {
        attrlist a = attrlist_build("type", "BXR Storage Node", nullptr, "name", name, nullptr, "enabled",
                                    "Yes", nullptr, nullptr);
        for (const char *d : devices)
            attrlist_add(&a, "list of configured devices", d);
        rdb.add(a);
    }
    void pool(const char *name, std::vector<const char *> devices)
    {
        attrlist a = attrlist_build("type", "BXR pool", nullptr, "name", name, nullptr, nullptr);
        for (const char *d : devices)
            attrlist_add(&a, "devices", d);
        rdb.add(a);
    }
    dev_vol_cache_ctx *build(const char *p, const char *sn = nullptr)
    {
        dev_vol_cache_ctx *c = (dev_vol_cache_ctx *)calloc(1, sizeof *c);
        build_pool_dev_vol_cache(&rdb.db, nullptr, p, sn, c, parse_volid);
        return c;
    }
    static std::string devs(const dev_cache_list &l)
    {
        std::string s;
        int n = 0;
        for (dev_cache_entry *d = l.head; d != nullptr; d = d->next, n++)
            s += std::string(s.empty() ? "" : ",") + d->device;
        // The back links agree with the forward ones.
        std::string back;
        for (dev_cache_entry *d = l.tail; d != nullptr; d = d->prev)
            back = std::string(d->device) + (back.empty() ? "" : ",") + back;
        EXPECT_EQ(back, s);
        EXPECT_EQ(n, l.count);
        return s;
    }
};

TEST_F(CloneCache, DevicesByKindAndMount)
{
    pool("P", {"rd=sn1:dd1", "dd2", "cloud", "tape1", "nd1", "other", "notonnode"});
    device("rd=sn1:dd1", "disk", "Dovrel", vol("V1", "P", 0, 30), "V1");
    device("dd2", "disk", "ambrisol", vol("V2", "P", 0, 10));
    device("cloud", "disk", "ZQ Cloud Tier", vol("V3", "P", 0, 20), "V3");
    device("tape1", "tape", "LTO", vol("V4", "P", 0, 5), "V4");
    device("nd1", "tape", "LTO", vol("V5", "P", 0, 5), "V5", "Yes");
    device("other", "disk", "adv_file", vol("V6", "P", 0, 5));
    device("notonnode", "disk", "Dovrel", vol("V7", "P", 0, 5), "V7");
    snode("sn1", {"rd=sn1:dd1", "dd2", "cloud", "tape1", "nd1", "other"});

    dev_vol_cache_ctx *c = build("P");
    EXPECT_EQ(devs(c->zq_mounted), "cloud,rd=sn1:dd1"); // ascending v_amount2
    EXPECT_EQ(devs(c->zq_unmounted), "dd2");
    EXPECT_EQ(devs(c->dev_mounted), "tape1");
    EXPECT_EQ(devs(c->dev_unmounted), "other");
    EXPECT_EQ(devs(c->ndmp_mounted), "nd1");
    EXPECT_EQ(devs(c->ndmp_unmounted), "");
    EXPECT_EQ(c->n_zq_mounted, 2);
    EXPECT_EQ(c->n_zq_unmounted, 1);
    EXPECT_EQ(c->n_dev_mounted, 1);
    EXPECT_EQ(c->n_dev_unmounted, 1);
    EXPECT_EQ(c->n_ndmp_mounted, 1);
    EXPECT_EQ(c->nentries, 6);
    EXPECT_EQ(c->zq_mounted.head->svc_type, 6u);
    EXPECT_EQ(c->zq_mounted.head->svc_class, 4u);
    EXPECT_EQ(c->zq_mounted.tail->svc_type, 4u);
    EXPECT_STREQ(c->zq_mounted.tail->snode, "sn1"); // the host part of the device name
    EXPECT_STREQ(c->zq_mounted.head->snode, "srv"); // no host part: the server
    EXPECT_EQ(c->ndmp_mounted.head->svc_type, 1u);
    EXPECT_EQ(c->ndmp_mounted.head->svc_class, 1u);
    EXPECT_STREQ(c->zq_unmounted.head->vol->v_name, "V2");
    free_dev_vol_cache_ctx(c);
}

TEST_F(CloneCache, StandAloneVolumesMustBeUsableInThePoolExactly)
{
    struct {
        const char *pool;
        uint32_t flags;
        bool taken;
    } cases[] = {{"P", 0, true},
                 {"p", 0, false},
                 {"Q", 0, false},
                 {"P", VF_FULL, false},
                 {"P", VF_RECYCLABLE, false},
                 {"P", VF_READONLY, false},
                 {"P", VF_MANUAL_RECYCLABLE, true}};
    std::vector<const char *> names;
    int i = 0;
    for (const auto &c : cases) {
        texts.push_back("d" + std::to_string(i++));
        names.push_back(texts.back().c_str());
        device(names.back(), "disk", "Dovrel", vol(names.back(), c.pool, c.flags, 1), "x");
    }
    pool("P", names);
    snode("sn", names);
    dev_vol_cache_ctx *c = build("P");
    EXPECT_EQ(devs(c->zq_mounted), "d0,d6");
    free_dev_vol_cache_ctx(c);
}

TEST_F(CloneCache, APoolWithoutDevicesCollectsWhatCanCloneIntoIt)
{
    pool("P", {});
    device("t1", "tape", "LTO", vol("T1", "P", 0, 1), "T1");
    device("f1", "disk", "file", vol("F1", "P", 0, 2), "F1");
    device("v1", "disk", "Velmora COS", vol("C1", "P", 0, 3), "C1", "No", nullptr, "P");
    device("v2", "disk", "Velmora COS", vol("C2", "P", 0, 4), "C2", "No", nullptr, "Q");
    device("o1", "optical", "magneto", vol("O1", "P", 0, 5), "O1");
    device("r1", "disk", "Dovrel", vol("R1", "P", 0, 6), "R1", "No", nullptr, nullptr, "Yes"); // read only
    snode("sn", {"t1", "f1", "v1", "v2", "o1", "r1"});
    dev_vol_cache_ctx *c = build("P");
    EXPECT_EQ(devs(c->dev_mounted), "t1,f1,v1");
    EXPECT_EQ(c->nentries, 3);
    free_dev_vol_cache_ctx(c);

    // Only the named storage node's devices count.
    snode("sn2", {"f1"});
    c = build("P", "sn2");
    EXPECT_EQ(devs(c->dev_mounted), "f1");
    free_dev_vol_cache_ctx(c);
}

TEST_F(CloneCache, EqualAmountsKeepTheirOrderOfArrival)
{
    pool("P", {"a", "b", "c", "d"});
    device("a", "disk", "Dovrel", vol("A", "P", 0, 7), "A");
    device("b", "disk", "Dovrel", vol("B", "P", 0, 3), "B");
    device("c", "disk", "Dovrel", vol("C", "P", 0, 7), "C");
    device("d", "disk", "Dovrel", vol("D", "P", 0, 7), "D");
    snode("sn", {"a", "b", "c", "d"});
    dev_vol_cache_ctx *c = build("P");
    EXPECT_EQ(devs(c->zq_mounted), "b,a,c,d");
    free_dev_vol_cache_ctx(c);
}

TEST_F(CloneCache, JukeboxesTheirSlotsAndTheReset)
{
    pool("P", {"rd=sn1:jd1", "jd2", "nj1"});
    device("rd=sn1:jd1", "tape", "LTO", vol("L0", "P", VF_FULL, 1), "L0", "No",
           "jb"); // same jukebox, any case
    device("jd2", "TAPE", "LTO", vol("L9", "P", 0, 1), nullptr, "No", "JB");
    device("nj1", "disk", "Dovrel", vol("N0", "P", 0, 1), nullptr, "yes", "NJB");
    attrlist jbres = attrlist_build("type", "BXR jukebox", nullptr, "name", "JB", nullptr, nullptr);
    for (const char *s : {"L1", "-", "L2", "", "-", "L3", "L4", "L5", "missing"})
        attrlist_add(&jbres, "volumes", s);
    rdb.add(jbres);
    vol("L1", "p", 0, 50); // the pool's name in another case still counts in a jukebox
    vol("L2", "P", 0, 10);
    vol("L3", "P", VF_READONLY, 5);
    vol("L4", "Q", 0, 5);
    vol("L5", "P", 0, 50);
    rdb.add(attrlist_build("type", "BXR jukebox", nullptr, "name", "NJB", nullptr, nullptr));
    rdb.add(attrlist_build("type", "BXR restricted data zone", nullptr, "name", "zone1", nullptr, "jukebox",
                           "JB", nullptr, nullptr));
    snode("sn1", {"rd=sn1:jd1", "jd2", "nj1"});

    dev_vol_cache_ctx *c = build("P");
    ASSERT_EQ(c->jukeboxes.count, 1);
    jb_cache_entry *jb = c->jukeboxes.head;
    EXPECT_STREQ(jb->name, "JB");
    EXPECT_STREQ(jb->snode, "srv"); // of jd2, the first device met (names in sorted order)
    EXPECT_STREQ(jb->rdz, "zone1");
    EXPECT_EQ(jb->nempty, 2u);
    EXPECT_EQ(jb->nusable, 3u);
    std::string vols;
    for (jb_vol_entry *v = jb->vols.head; v != nullptr; v = v->next) {
        vols += std::string(vols.empty() ? "" : ",") + v->vol->v_name;
        EXPECT_EQ(v->jb, jb);
    }
    EXPECT_EQ(vols, "L2,L1,L5");
    std::string devices;
    for (val *v = jb->devices; v != nullptr; v = v->next)
        devices += std::string(devices.empty() ? "" : ",") + v->text;
    EXPECT_EQ(devices, "jd2,rd=sn1:jd1");
    EXPECT_EQ(c->n_jukeboxes, 1);
    ASSERT_EQ(c->ndmp_jukeboxes.count, 1);
    EXPECT_STREQ(c->ndmp_jukeboxes.head->name, "NJB");
    EXPECT_EQ(c->ndmp_jukeboxes.head->rdz, nullptr);
    EXPECT_EQ(c->n_ndmp_jukeboxes, 1);
    EXPECT_EQ(c->nentries, 2);

    // Assignments are cleared; entries stay.
    c->any_matched = 1;
    vallist_add(&jb->sslist, "1");
    jb->nss = 1;
    vallist_add(&jb->vols.head->sslist, "2");
    jb->vols.head->nss = 1;
    reset_dev_cache_ctx_sslist(c);
    EXPECT_EQ(c->any_matched, 0);
    EXPECT_EQ(jb->sslist, nullptr);
    EXPECT_EQ(jb->nss, 0u);
    EXPECT_EQ(jb->vols.head->sslist, nullptr);
    EXPECT_EQ(jb->vols.count, 3);
    free_dev_vol_cache_ctx(c);
}

TEST_F(CloneCache, ProblemsLeaveTheCacheEmptyOrTheItemOut)
{
    pool("P", {"good", "novolid", "badvolid", "unknownvol"});
    device("good", "disk", "Dovrel", vol("G", "P", 0, 1), "G");
    device("novolid", "disk", "Dovrel", nullptr, "X");
    device("badvolid", "disk", "Dovrel", "not an id", "X");
    kpui_t missing = recordsvc::id(KPUI_TYPE_VOLUME, 999999);
    char buf[KPUI_STRING_SIZE];
    device("unknownvol", "disk", "Dovrel", kpui_to_string(&missing, buf, 1), "X");

    // No storage node lists a device: empty.
    dev_vol_cache_ctx *c = build("P");
    EXPECT_EQ(c->nentries, 0);
    EXPECT_EQ(c->zq_mounted.head, nullptr);
    free_dev_vol_cache_ctx(c);

    snode("sn", {"good", "novolid", "badvolid", "unknownvol"});
    c = build("P");
    EXPECT_EQ(devs(c->zq_mounted), "good");
    free_dev_vol_cache_ctx(c);

    // No pool name, or no server name: empty; no handle and no server, or no parser: nothing touched.
    c = build(nullptr);
    EXPECT_EQ(c->nentries, 0);
    free_dev_vol_cache_ctx(c);
    dev_vol_cache_ctx keep;
    memset(&keep, 0x5a, sizeof keep);
    build_pool_dev_vol_cache(nullptr, nullptr, "P", nullptr, &keep, parse_volid);
    build_pool_dev_vol_cache(&rdb.db, nullptr, "P", nullptr, &keep, nullptr);
    EXPECT_EQ(keep.nentries, 0x5a5a5a5a);
    res_free(rdb.res.front()); // the server's own resource
    rdb.res.erase(rdb.res.begin());
    c = build("P");
    EXPECT_EQ(c->nentries, 0);
    free_dev_vol_cache_ctx(c);
}

} // namespace
