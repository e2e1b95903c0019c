// The storage node that reads a volume, over a directory resource database
// of storage nodes, devices, jukeboxes, pools, clients and restricted data
// zones, with the volume records served by a loopback media database: the
// jukebox choice (storage-node preference, recover mode, NDMP marking, pool
// restriction, disabled devices, zones), the devices holding a volume, its
// location and the client's recover storage nodes, and the zone look-ups.
#include "bxr/lib/media/snodes.h"
#include "bxr/lib/storage/jbhost.h"
#include "tests/bxr/lib/media/dirresdb.h"
#include "tests/bxr/lib/media/mmdb_recordsvc.h"

#include <deque>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string>

namespace
{

// Takes over a heap string from the library: copies the text, frees the original and returns "-"
// for null. That lets a table row write "no answer" as an ordinary expected value, and the caller
// must not touch the pointer afterwards.
std::string own(char *s)
{
    std::string r = s != nullptr ? s : "-";
    free(s);
    return r;
}

// The resources are chosen so that each rule gives a different host. The node4 host owns devices
// but has no storage-node resource, p1 names a device on node3 that is in no jukebox, and z1 holds
// node2 as a storage node but only one device of node1.
struct StorageNodes : recordsvc::Fixture {
    kptest::dirresdb s;
    // Owns the text behind the char pointers in the served volume records. It must stay a deque:
    // push_back leaves existing elements in place, while a growing vector would move short strings
    // and leave the records with dangling pointers.
    std::deque<std::string> texts;
    // The zone list last read, owned by the fixture. Tests pass it on but never free it.
    reslist *zones = nullptr;

    void SetUp() override
    {
        // An ASSERT that fails in the base SetUp returns only from that function. The macro
        // carries the failure up, so nothing here runs on a half-built base.
        ASSERT_NO_FATAL_FAILURE(recordsvc::Fixture::SetUp());
        kptest::dirresdb::resolve();
        s.add("BXR Storage Node", "node1", {{"clone storage nodes", {"node2", "node3"}}});
        s.add("BXR Storage Node", "node2");
        s.add("BXR Storage Node", "node3");
        s.add("BXR device", "rd=node1:/dev/a", {{"enabled", {"Yes"}}});
        s.add("BXR device", "rd=node2:/dev/b", {{"enabled", {"Yes"}}});
        s.add("BXR device", "rd=node4:/dev/e", {{"enabled", {"No"}}});
        s.add("BXR device", "rd=node4:/dev/n (NDMP)", {{"enabled", {"Yes"}}});
        s.add("BXR jukebox", "jb1", {{"devices", {"rd=node1:/dev/a", "rd=node2:/dev/b"}}});
        s.add("BXR jukebox", "jb2", {{"devices", {"rd=node4:/dev/e"}}});
        s.add("BXR jukebox", "jb3", {{"devices", {"rd=node4:/dev/n (NDMP)", "rd=node1:/dev/a"}}});
        s.add("BXR jukebox", "jb4");
        s.add("BXR jukebox", "jb5", {{"devices", {"/dev/x"}}});
        s.add("BXR pool", "p1", {{"devices", {"rd=node3:/dev/c"}}});
        s.add("BXR client", "c1", {{"storage nodes", {"node2", "node1"}}});
        s.add("BXR client", "c2", {{"storage nodes", {"node1"}}});
        s.add("BXR client", "c3", {{"storage nodes", {"node2"}}, {"recover storage nodes", {"node1"}}});
        s.add("BXR client", "c4", {{"storage nodes", {"node4", "node1"}}});
        s.add("BXR client", "c5", {{"storage nodes", {"node3"}}});
        // A client with the same name as a storage node. As node3 lists no clone storage nodes,
        // the clone look-up falls back to this client's storage nodes and finds node1.
        s.add("BXR client", "node3", {{"storage nodes", {"node1"}}});
        s.add("BXR restricted data zone", "z1",
              {{"storage node", {"node2"}}, {"device", {"rd=node1:/dev/v"}}, {"client", {"c1", "c2"}}});
    }
    void TearDown() override
    {
        reslist_free(zones);
        // The look-ups keep a device list between calls, outside the fixture. A call without a
        // database or a volume asks for its release instead of a search; if the list stayed, the
        // next test would be answered from this test's devices.
        loc_volid_2(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0,
                    nullptr);
        recordsvc::Fixture::TearDown();
    }
    // Returns a pointer that stays valid until the fixture is destroyed, also after later calls.
    const char *keep(const std::string &t)
    {
        texts.push_back(t);
        return texts.back().c_str();
    }
    // A volume served by the media database.
    kpui_t volume(const char *name, const char *pool = nullptr, const char *location = nullptr)
    {
        vol_t r = {};
        r.v_volid = recordsvc::id(KPUI_TYPE_64, recordsvc::Next_id++); // its short text names it
        r.v_name = (char *)keep(name);
        r.v_pool = pool != nullptr ? (char *)keep(pool) : nullptr;
        r.v_location = location != nullptr ? (char *)keep(location) : nullptr;
        // The record list is shared with the media database service, so it is changed only under
        // its mutex. The guard is held until the function returns.
        std::lock_guard<std::mutex> g(recordsvc::db().m);
        recordsvc::db().vols.push_back(r);
        return r.v_volid;
    }
    // Reads the zones again on each call and frees the list of the call before, so a pointer from
    // an earlier call is dead after the next one. Passing a null volume list asks for zones
    // without naming volumes.
    reslist *read_zones()
    {
        reslist_free(zones);
        // Cleared before the read, so that a call that fails leaves null and not a freed pointer
        // for TearDown to free again.
        zones = nullptr;
        errinfo *e = get_rdzs_for_volumes(s.db, nullptr, &zones);
        EXPECT_EQ(e, nullptr);
        err_free(e);
        return zones;
    }
};

TEST_F(StorageNodes, JukeboxVolumeGoesToTheChosenStorageNode)
{
    volume("VP", "p1");
    // A null client, volume or user zone means that the argument is not given, and a host of "-"
    // means that a null result is expected. The field zoned decides whether the zone list is
    // passed at all; user_zone matters in the rows that pass it.
    struct {
        const char *client, *jukebox, *volume, *devtype;
        bool zoned;
        const char *user_zone;
        // With 4 the client's recover storage nodes are tried before its storage nodes. Client c3
        // shows both on jb1: its recover node node1 is chosen with 4, its storage node node2 with
        // 0.
        int mode;
        const char *host;
    } rows[] = {
        {"c1", "jb1", nullptr, "adv_file", false, nullptr, 0, "node2"}, // the client's first storage node
        {"c3", "jb1", nullptr, "adv_file", false, nullptr, 4, "node1"}, // recover storage nodes first
        {"c3", "jb1", nullptr, "adv_file", false, nullptr, 0, "node2"},
        {"c2", "jb1", nullptr, "adv_file", false, nullptr, 4, "node1"}, // none: the storage nodes
        {"c4", "jb3", nullptr, "adv_file", false, nullptr, 0, "node1"}, // an NDMP device is skipped
        {"c4", "jb3", nullptr, "ndmp", false, nullptr, 0, "node4"},     // and only it serves NDMP
        {"c1", "jb1", "VP", "adv_file", false, nullptr, 0, "node3"},    // the pool's devices only
        {"c4", "jb2", nullptr, "adv_file", false, nullptr, 0, "node4"}, // disabled: still the last resort
        {"c1", "rd=node4:jb9", nullptr, "adv_file", false, nullptr, 0, "node4"}, // unknown jukebox
        {"c1", "jb9", nullptr, "adv_file", false, nullptr, 0, "-"},
        {"c1", "jb4", nullptr, "adv_file", false, nullptr, 0, "-"},        // no devices
        {nullptr, "jb5", nullptr, "adv_file", false, nullptr, 0, "bxsrv"}, // a device on the server
        {"c1", "jb5", nullptr, "adv_file", false, nullptr, 0, "-"},
        {"c1", "jb1", nullptr, "adv_file", true, nullptr, 0, "node1"}, // node2 is in a zone of its own
        {"c1", "jb1", nullptr, "adv_file", true, "z1", 0, "node2"},
        {"c5", "jb1", nullptr, "adv_file", true, nullptr, 0, "node1"}, // read host node1; zones pass it
    };
    // The zoned rows for c1 show the whole rule. Its list is node2, then node1, and jb1 has a
    // device on each. Without zones node2 wins; with zones and no user zone node2 is left out
    // because z1 holds it, so node1 is next; with user zone z1 node2 is allowed again.
    for (const auto &r : rows) {
        char *h = jukebox_device_host_2(s.db, r.client, "bxsrv", r.jukebox, r.volume, r.devtype,
                                        r.zoned ? read_zones() : nullptr, r.user_zone, r.mode);
        EXPECT_EQ(own(h), r.host) << (r.client ? r.client : "-") << " " << r.jukebox << " " << r.devtype
                                  << " " << r.mode << (r.zoned ? " zoned" : "");
    }
    // The shorter form has no zone arguments, yet its answer for c1 on jb1 is that of the zoned
    // row without a user zone, node1, and not the node2 of the first row.
    EXPECT_EQ(own(jukebox_device_host(s.db, "c1", "bxsrv", "jb1", nullptr, "adv_file", 0)), "node1");
}

TEST_F(StorageNodes, VolumeIsReadWhereItIsMountedOrKnown)
{
    struct vol {
        const char *name, *location;
    };
    s.add("BXR device", "rd=node1:/dev/v", {{"volume name", {"VZ"}}, {"media type", {"adv_file"}}});
    s.add("BXR device", "rd=node2:/dev/m", {{"volume name", {"vm"}}, {"media type", {"Dovrel"}}});
    s.add("BXR device", "rd=node3:/dev/f", {{"volume name", {"VF"}}, {"media type", {"adv_file"}}});
    s.add("BXR device", "/dev/l", {{"volume name", {"VL"}}, {"media type", {"adv_file"}}});
    // Two devices report the same volume VD and differ in their NDMP mark, so the "ndmp" filter
    // alone decides that node4 is the answer.
    s.add("BXR device", "rd=node3:/dev/pd", {{"volume name", {"VD"}}, {"ndmp", {"No"}}});
    s.add("BXR device", "rd=node4:/dev/nd", {{"volume name", {"VD"}}, {"ndmp", {"Yes"}}});
    // Created before its device, because the device resource below must carry the text of this id.
    kpui_t cos = volume("VC");
    char idtext[KPUI_STRING_SIZE];
    kpui_to_string(&cos, idtext, 0);
    // The device's volume name deliberately differs from VC, so the row that uses this volume can
    // find node3 only through the volume id.
    s.add("BXR device", "rd=node3:/dev/cos",
          {{"volume name", {"other"}}, {"volume id", {idtext}}, {"media type", {"Velmora COS"}}});
    // Each call of volume() in the rows serves a new record with an id of its own, so the rows
    // that repeat a name are separate volumes which match the same device by name. The devices are
    // all added before the first look-up, since a list once read is reused.
    struct {
        kpui_t id;
        const char *filter, *client;
        bool zoned;
        int ok;
        const char *host;
    } rows[] = {
        {volume("VM"), nullptr, nullptr, false, 1, "node2"}, // the volume name in any case
        {volume("VM"), "dovrel", nullptr, false, 1, "node2"},
        {volume("VF"), "dovrel", "c3", false, 1, "node1"}, // no Dovrel device: the client's node
        {volume("VF"), nullptr, nullptr, false, 1, "node3"},
        {cos, nullptr, nullptr, false, 1, "node3"},          // by id on an object-store device
        {volume("VL"), nullptr, nullptr, false, 1, "bxsrv"}, // no host part: the server
        {volume("VD"), "ndmp", nullptr, false, 1, "node4"},  // only NDMP devices
        {volume("VJ", nullptr, "jb1"), nullptr, nullptr, false, 1, "node1"}, // its jukebox's read host
        {volume("VN"), nullptr, "c3", false, 1, "node1"}, // the client's recover storage node
        {volume("VN"), nullptr, "c5", false, 1, "bxsrv"}, // none valid: the server
        {volume("VZ"), nullptr, nullptr, true, 0, "-"},   // the device is in a zone
        {volume("VZ"), nullptr, nullptr, false, 1, "node1"},
    };
    for (const auto &r : rows) {
        char *snode = nullptr, *name = nullptr;
        // A fresh cache for each row, so that no row is answered from a device list read for
        // another one.
        loc_volid_cache slots = {};
        // In the zoned VZ row the only device with the volume is in z1 and no user zone is given.
        // The look-up then returns 0 with no host; it does not fall back to the server as it does
        // for a volume that no device holds.
        int ok = loc_volid_2(s.db, r.filter, &snode, &name, "bxsrv", r.client, &r.id,
                             r.zoned ? read_zones() : nullptr, nullptr, 0, &slots);
        EXPECT_EQ(ok, r.ok) << r.host;
        std::string got = own(snode);
        EXPECT_EQ(got, r.host) << (r.filter ? r.filter : "-") << " " << (r.client ? r.client : "-");
        if (ok) {
            EXPECT_NE(own(name), "-");
        }
        // A zero id with a cache is the release call: it returns 1 although nothing is looked up,
        // and must leave the cache without devices. It runs for failed look-ups too.
        kpui_t zero = {};
        EXPECT_EQ(loc_volid_2(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &zero, nullptr, nullptr,
                              0, &slots),
                  1);
        EXPECT_EQ(slots.devices, nullptr);
    }
}

TEST_F(StorageNodes, DeviceListIsKeptUntilReleased)
{
    // The same volume is asked for three times: before its device exists, after the device is
    // added, and after the release. Only the third answer changes, from bxsrv to node1, which
    // shows that adding a resource does not refresh the kept list.
    kpui_t v = volume("VK");
    char *snode = nullptr, *name = nullptr;
    EXPECT_EQ(loc_volid(s.db, nullptr, &snode, &name, "bxsrv", nullptr, &v, 0), 1);
    EXPECT_EQ(own(snode), "bxsrv"); // mounted nowhere yet
    free(name);
    snode = name = nullptr;
    s.add("BXR device", "rd=node1:/dev/k", {{"volume name", {"VK"}}});
    EXPECT_EQ(loc_volid(s.db, nullptr, &snode, &name, "bxsrv", nullptr, &v, 0), 1);
    EXPECT_EQ(own(snode), "bxsrv"); // the kept list does not show the new device
    free(name);
    snode = name = nullptr;
    // With a zero id the call releases the kept list, so the next look-up has to read the devices
    // again.
    kpui_t zero = {};
    EXPECT_EQ(loc_volid(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &zero, 0), 1);
    EXPECT_EQ(loc_volid(s.db, nullptr, &snode, &name, "bxsrv", nullptr, &v, 0), 1);
    EXPECT_EQ(own(snode), "node1");
    free(name);
}

TEST_F(StorageNodes, ZonesAndStorageNodeLookups)
{
    // Starts at a value that is neither answer, so the first row also proves that the look-up
    // writes it.
    int valid = -1;
    char *name = nullptr;
    // A candidate is reduced to its short name, so node1.example matches node1, and BXRSERVERHOST
    // stands for the server passed in. The name node4 fails although devices use it, because no
    // storage-node resource has that name.
    struct {
        const char *candidate;
        int valid;
        const char *name;
    } rows[] = {
        {"node1.example", 1, "node1"}, {"BXRSERVERHOST", 1, "bxsrv"}, {"node4", 0, "-"}, {"", 0, "-"}};
    for (const auto &r : rows) {
        name = nullptr;
        errinfo *e = is_valid_snode(s.db, "bxsrv", r.candidate, &valid, &name);
        EXPECT_EQ(e, nullptr);
        EXPECT_EQ(valid, r.valid) << r.candidate;
        EXPECT_EQ(own(name), r.name) << r.candidate;
    }
    // Without a database the call reports an error object instead of "not valid", and the caller
    // has to free it.
    errinfo *e = is_valid_snode(nullptr, nullptr, "node1", &valid, &name);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 112698);
    err_free(e);

    EXPECT_EQ(own(find_recover_snode_from_client(s.db, "bxsrv", "c3")), "node1");
    EXPECT_EQ(own(find_recover_snode_from_client(s.db, "bxsrv", "c9")), "-");
    EXPECT_EQ(own(find_recover_snode_from_client(s.db, nullptr, "c3")), "-");
    // The look-up compares values of the named attribute. Zone z1 lists node2 as a storage node;
    // node1 occurs there only inside a device name, which does not count.
    EXPECT_EQ(own(get_attr_rdz_name(s.db, nullptr, "storage node", "node2")), "z1");
    EXPECT_EQ(own(get_attr_rdz_name(s.db, nullptr, "storage node", "node1")), "-");

    vallist clones = get_clone_snodes_by_snode(s.db, nullptr, "node1");
    ASSERT_NE(clones, nullptr);
    // The first value of the list is checked: node1 names node2 and then node3, and that order is
    // kept.
    EXPECT_STREQ(clones->text, "node2");
    vallist_free(clones);
    clones = get_clone_snodes_by_snode(s.db, nullptr, "node3"); // none of its own: the client's
    ASSERT_NE(clones, nullptr);
    EXPECT_STREQ(clones->text, "node1");
    vallist_free(clones);
    EXPECT_EQ(get_clone_snodes_by_snode(nullptr, nullptr, "node1"), nullptr);

    // No database is not an error here: the call returns null and leaves the list null.
    reslist *z = nullptr;
    EXPECT_EQ(get_rdzs_for_volumes(nullptr, nullptr, &z), nullptr);
    EXPECT_EQ(z, nullptr);
    // The name comes from the "BXR" resource, so there is none until that resource is added. It is
    // then returned whole, without cutting the domain.
    EXPECT_EQ(own(get_servername_from_rap(s.db, nullptr)), "-");
    s.add("BXR", "bxsrv.example");
    EXPECT_EQ(own(get_servername_from_rap(s.db, nullptr)), "bxsrv.example");
}

} // namespace
