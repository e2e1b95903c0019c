// Preparing block-based save sets on ext4 images made by mkfs (listed in a
// mount table of the test's own) with the in-memory driver: the level and
// capture switches decided in server-independent mode and from the client
// resource of a resource database stand-in on 127.0.0.1, the environment
// switches, the volume's support checks with their alerts, the registry
// (a name prepared twice, refused names), and the image size questions.
#include "agent/backup/bbcapture/BlockSaveVars.h"
#include "agent/backup/bbcapture/WriteTracker.h"
#include "agent/backup/main/ErrorAlert.h"
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/rap/rap_client.h"
#include "bxr/lib/resdb/svcdb.h"
#include "liblocal/kp_mount.h"
#include "liblocal/kp_msgprint.h"
#include "platform/wtdriver/wtdriver.h"
#include "quillet/base/errfailure.h"
#include "rpc/lib/auth.h"
#include "rpc/lib/gsskrzmv1.h"
#include "rpc/lib/rpc_state.h"
#include "tests/bxr/lib/media/mmdb_standin.h"
#include "tests/bxr/lib/resdb/resdb_standin.h"
#include "tests/support/loopback_names.h"
#include "tests/support/tempdir.h"

#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <stdlib.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace
{

std::vector<long> printed;
int recordMessage(const char *, long msgid, long, long, long, long)
{
    printed.push_back(msgid);
    return 0;
}

const uint8_t kDriverUuid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
// These are unset before and after each test, and again for each row of the server-independent
// table, so a switch left by one case cannot decide the next.
const char *const kSwitchVariables[] = {"BXR_MAST", "BXR_BBB_INCR_UNLIMIT", "BXR_BBB_NO_SHADOW",
                                        "BXR_BBB_NO_FILESYSTEM_PARSER", "BXR_BBB_NO_WRITETRACKING"};

// Answers each request for a session key with an error, so the server tests need no key daemon.
errinfo *no_session_key(gsskrzmv1_credential *, const gsskrzmv1_cred *)
{
    return err_setstr(ERR_TYPE_GSS, 12003, "no key daemon in the test");
}

struct BlockSaveVars : ::testing::Test {
    kptest::tempdir d;
    // Members initialise in declaration order, so the directory d has to stay declared above this
    // path, which is built from it.
    std::string mtab = d.file("mtab"), table;
    kp_mount_methods m = {};
    // The host callback hands out pointers into this map. Inserting into a std::map does not move
    // existing entries, so a pointer given for one volume stays valid when another name gets its
    // alert.
    std::map<std::string, ErrorAlert> alerts;
    std::vector<std::string> steps;
    void SetUp() override
    {
        wtdriver_reset();
        wtdriver_set_version(8, 5, 268, "8.5.268\n");
        WriteTrackerDriverMethods methods = {wtdriver_open, wtdriver_request, wtdriver_close};
        writetracker_driver_config(&methods);
        printed.clear();
        msg_callback_set(recordMessage, nullptr);
        // Only the pointer is stored here, so mtab must keep its text unchanged for as long as the
        // mount configuration refers to m.
        m.mtab_path = mtab.c_str();
        for (const char *v : kSwitchVariables)
            unsetenv(v);
        // Both callbacks capture this fixture, which is why TearDown replaces the host with an
        // empty one before the object goes away.
        set_blocksave_host({[this](const std::string &n) { return &alerts[n]; },
                            [this](const std::string &text) { steps.push_back(text); }});
        get_bxr_t_varp()->si_mode = 1;
    }
    void TearDown() override
    {
        // Prepared names are held outside the fixture, so they are dropped here while the host
        // callbacks, mount table and driver of this test are still configured.
        free_all_blocksavevars();
        set_blocksave_host({});
        for (const char *v : kSwitchVariables)
            unsetenv(v);
        get_bxr_t_varp()->si_mode = 0;
        msg_callback_set(nullptr, nullptr);
        kp_mount_config(nullptr);
        writetracker_driver_config(nullptr);
    }
    // The mount point of a new ext4 image listed as the type; tracked by the driver when asked.
    std::string volume(const std::string &name, const std::string &type = "ext4", bool tracked = true)
    {
        // The directory is created but nothing is mounted on it; only the row in the mount table
        // ties it to the image.
        std::string img = d.file(name), dir = d.file(name + ".mnt");
        mkdir(dir.c_str(), 0755);
        // The image is always formatted as ext4, whatever type the caller passes. The type reaches
        // only the mount table, so a "btrfs" case tests what the table says and not what the image
        // holds.
        EXPECT_EQ(
            system(("truncate -s 16M " + img + " && mkfs.ext4 -q -F " + img + " >/dev/null 2>&1").c_str()),
            0);
        // Rows accumulate, so volumes made earlier in the same test stay listed when the file is
        // rewritten.
        table += img + " " + dir + " " + type + " rw 0 0\n";
        // The temporary stream is destroyed at the end of this statement, so the table is flushed
        // and closed before the mount code is pointed at it.
        std::ofstream(mtab) << table;
        kp_mount_config(&m);
        if (tracked) wtdriver_track(img.c_str(), kDriverUuid);
        return dir;
    }
    // The message number of what init_blocksavevars threw; 0 for success.
    long prepare(blocksave_options &o, const std::string &name)
    {
        // Only errfailure is translated; another exception type would leave prepare() and fail the
        // test. The options go in by reference, and callers check what the preparation wrote back
        // into them.
        try {
            init_blocksavevars(o, name.c_str(), 0);
            return 0;
        } catch (const errfailure &x) {
            return long(x.info()->stx.msgnum);
        }
    }
};

TEST_F(BlockSaveVars, ServerIndependentSwitchesComeFromTheEnvironment)
{
    // In rows with a nonzero message number the last three columns are placeholders, since the
    // loop moves on before comparing them.
    struct {
        std::vector<const char *> env;
        const char *type; // the file system the mount table names
        bool tracked;
        long fails; // message number, 0 for success
        int noShadow, noParser, ignoreTracking;
    } cases[] = {
        {{"BXR_BBB_NO_SHADOW"}, "ext4", true, 0, 1, 0, 0},
        {{"BXR_BBB_NO_SHADOW"}, "ext4", false, 0, 1, 0, 1}, // no driver for the volume: full
        {{"BXR_BBB_NO_SHADOW", "BXR_BBB_NO_WRITETRACKING"}, "ext4", true, 0, 1, 0, 1},
        {{}, "ext4", true, 118222, 0, 0, 0}, // an image file is on no volume manager
        {{"BXR_BBB_NO_SHADOW"}, "btrfs", true, 117661, 0, 0, 0},
        {{"BXR_BBB_NO_SHADOW", "BXR_BBB_NO_FILESYSTEM_PARSER"}, "btrfs", true, 0, 1, 1, 0},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(n);
        for (const char *v : kSwitchVariables)
            unsetenv(v);
        // The value is empty on purpose: the rows expect the mere presence of a variable to throw
        // its switch.
        for (const char *v : c.env)
            setenv(v, "", 1);
        // Each row gets a new volume (v0, v1 and so on), because preparing a name already
        // registered would return the earlier record.
        std::string name = volume("v" + std::to_string(n++), c.type, c.tracked);
        blocksave_options o;
        o.clientName = "client1";
        o.levelName = "incr";
        o.levelNumber = 10;
        printed.clear();
        ASSERT_EQ(prepare(o, name), c.fails);
        blocksavedata *r = find_blocksavevars(name.c_str());
        if (c.fails != 0) {
            EXPECT_EQ(r, nullptr) << "a failed preparation registers nothing";
            EXPECT_STREQ(alerts[name].errorCode, "ABF0004");
            EXPECT_STREQ(alerts[name].arguments[0].argumentValue, name.c_str());
            continue;
        }
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(is_scheduled_backup(), 1);
        EXPECT_EQ(r->levelName, "incr");
        EXPECT_EQ(r->levelNumber, 10);
        // This test passes no previous time and expects 1 in the record; the server test passes a
        // real time and expects it back unchanged.
        EXPECT_EQ(r->providedTime, 1);
        // No address was given in the options, so the client name takes its place.
        EXPECT_EQ(r->clientAddress, "client1");
        EXPECT_EQ(r->throttle, 100);
        EXPECT_EQ(r->incrThreshold, 0) << "unlimited incrementals without a server";
        EXPECT_NE(r->volume, nullptr);
        EXPECT_EQ(r->noShadow, c.noShadow);
        EXPECT_EQ(r->noFsParser, c.noParser);
        EXPECT_EQ(r->ignoreTracking, c.ignoreTracking);
        // Untracked rows expect 1 as well: the record keeps the level asked for, and
        // ignoreTracking alone tells them apart.
        EXPECT_EQ(is_block_level_incr(name.c_str()), 1);
        // The message belongs to a volume the driver does not track. The row that sets
        // BXR_BBB_NO_WRITETRACKING on a tracked volume also ends with ignoreTracking 1, yet
        // expects no message.
        EXPECT_EQ(std::count(printed.begin(), printed.end(), 127187L), c.tracked ? 0 : 1);
        // Calling back() on an empty vector is undefined, so this has to stop the test first.
        ASSERT_FALSE(steps.empty());
        EXPECT_NE(steps.back().find("write tracker driver for the backup '" + name + "'"), std::string::npos);
    }
}

TEST_F(BlockSaveVars, ANameIsPreparedOnceAndABlankNameIsRefused)
{
    // Without this switch an image file fails with 118222, as the table in the test above shows.
    setenv("BXR_BBB_NO_SHADOW", "", 1);
    std::string name = volume("v");
    blocksave_options o;
    o.clientName = "client1";
    o.throttle = 40;
    ASSERT_EQ(prepare(o, name), 0);
    EXPECT_EQ(o.levelName, "full") << "a scheduled save without a level is a full";
    blocksavedata *first = find_blocksavevars(name.c_str());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->throttle, 40);
    blocksave_options other;
    other.clientName = "another";
    other.levelName = "incr";
    // The second preparation reports success but its options are ignored: the same record stays,
    // still with client1 and full.
    EXPECT_EQ(prepare(other, name), 0);
    EXPECT_EQ(find_blocksavevars(name.c_str()), first);
    EXPECT_EQ(first->clientName, "client1");
    EXPECT_EQ(first->levelName, "full");
    // A leading blank is enough for refusal, even with a path after it.
    for (const char *bad : {"", " ", " /mnt"})
        EXPECT_EQ(prepare(o, bad), 188840) << "'" << bad << "'";
    EXPECT_EQ(find_blocksavevars((name + "/").c_str()), nullptr) << "names match exactly";
}

TEST_F(BlockSaveVars, ImageSizes)
{
    setenv("BXR_BBB_NO_SHADOW", "", 1);
    std::string name = volume("v");
    blocksave_options o;
    ASSERT_EQ(prepare(o, name), 0);
    struct {
        uint64_t bytes, kib;
    } cases[] = {{0, 0}, {1, 1}, {1024, 1}, {1025, 2}, {uint64_t(5) << 40, uint64_t(5) << 30}};
    for (const auto &c : cases) {
        // The size is set directly in the record, as no save runs here. Kibibytes round up, so
        // 1025 bytes give 2, and the last row gives 5368709120, which does not fit in 32 bits.
        find_blocksavevars(name.c_str())->imageSize = c.bytes;
        EXPECT_EQ(get_backup_image_size(name.c_str()), c.bytes);
        // Starting from 7 shows that the call really stores its result, including the 0 of the
        // first row.
        uint64_t kib = 7;
        EXPECT_EQ(get_backup_image_size_kb(name.c_str(), &kib), nullptr);
        EXPECT_EQ(kib, c.kib) << c.bytes;
    }
    EXPECT_TRUE(printed.empty());
    // Zero is a valid size for a prepared volume, so an unknown name is answered with the largest
    // value instead.
    EXPECT_EQ(get_backup_image_size("/unknown"), UINT64_MAX);
    EXPECT_EQ(printed, std::vector<long>{188794});
    EXPECT_STREQ(alerts["/unknown"].errorCode, "ABF0004");
    uint64_t kib = 7;
    errinfo *e = get_backup_image_size_kb("/other", &kib);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 188794);
    // On failure the output keeps the caller's value.
    EXPECT_EQ(kib, 7u);
    err_free(e);
    EXPECT_EQ(is_block_level_incr("/unknown"), 0);
    EXPECT_EQ(get_previous_backup_volume_id("client1", name.c_str(), 5, nullptr), nullptr)
        << "no previous backup is asked without a server";
}

// With a backup server: the client resource's words and the manual (client-initiated) level.
struct BlockSaveVarsServer : BlockSaveVars {
    std::unique_ptr<kptest::resdb_standin> agent; // the authentication service
    std::unique_ptr<kptest::resdb_standin> db;
    void SetUp() override
    {
        // The base SetUp switches server-independent mode on, so it must run before the next line
        // switches it off.
        BlockSaveVars::SetUp();
        get_bxr_t_varp()->si_mode = 0;
        kptest::name_v6_loopback();
        gsskrzmv1_set_ssnkey_source(no_session_key);
        krzm_auth_set_retry_wait(10);
        rap_set_retry_unit(20);
        krzm_authinit(nullptr, nullptr, 7, nullptr);
        agent.reset(new kptest::resdb_standin(390113, 1));
        agent->route();
    }
    void TearDown() override
    {
        Svcdb_cleanup();
        db.reset();
        agent.reset();
        rpc_lib_t_clean_afteruse();
        BlockSaveVars::TearDown();
    }
};

TEST_F(BlockSaveVarsServer, TheClientResourceSwitchesCapture)
{
    // The threshold is 38 unless the client resource carries BXR_BBB_INCR_UNLIMIT, which makes it
    // 0 as in server-independent mode.
    struct {
        std::vector<std::string> words; // its "application information"; "-" for no client resource
        bool mast;
        long fails;
        int noShadow, noParser, ignoreTracking, threshold;
    } cases[] = {
        {{"BXR_BBB_NO_SHADOW"}, true, 0, 1, 0, 0, 38},
        {{"BXR_BBB_NO_SHADOW", "BXR_BBB_NO_FILESYSTEM_PARSER", "BXR_BBB_NO_WRITETRACKING",
          "BXR_BBB_INCR_UNLIMIT"},
         true,
         0,
         1,
         1,
         1,
         0},
        {{"BXR_BBB_NO_SHADOW "}, true, 118222, 0, 0, 0, 0}, // a trailing blank switches nothing
        {{"BXR_BBB_NO_SHADOW"}, false, 0, 1, 0, 1, 38},     // client initiated: full, no tracking
        {{"-"}, true, 117660, 0, 0, 0, 0},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(n);
        db.reset();
        db.reset(new kptest::resdb_standin());
        db->route();
        if (c.words.front() != "-")
            db->add({{"type", {"BXR client"}}, {"name", {"client1"}}, {"application information", c.words}});
        if (c.mast)
            setenv("BXR_MAST", "", 1);
        else
            unsetenv("BXR_MAST");
        std::string name = volume("v" + std::to_string(n++));
        blocksave_options o;
        o.clientName = "client1";
        o.clientAddress = "client1";
        o.serverName = "localhost";
        o.levelName = c.mast ? "incr" : "";
        o.levelNumber = c.mast ? 10 : 0;
        o.previousTime = 1700000000;
        printed.clear();
        ASSERT_EQ(prepare(o, name), c.fails);
        Svcdb_cleanup();
        blocksavedata *r = find_blocksavevars(name.c_str());
        if (c.fails != 0) {
            EXPECT_EQ(r, nullptr);
            continue;
        }
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->noShadow, c.noShadow);
        EXPECT_EQ(r->noFsParser, c.noParser);
        EXPECT_EQ(r->ignoreTracking, c.ignoreTracking);
        EXPECT_EQ(r->incrThreshold, c.threshold);
        EXPECT_EQ(r->providedTime, 1700000000);
        EXPECT_EQ(r->levelName, c.mast ? "incr" : "full");
        // For a client-initiated save the two names differ: the caller's options come back as
        // manual while the record says full.
        EXPECT_EQ(o.levelName, c.mast ? "incr" : "manual");
        EXPECT_EQ(std::count(printed.begin(), printed.end(), 127186L), c.mast ? 0 : 1);
    }
}

TEST_F(BlockSaveVarsServer, AnUnreachableResourceDatabaseFailsThePreparation)
{
    setenv("BXR_MAST", "", 1);
    std::string name = volume("v");
    blocksave_options o;
    o.clientName = "client1";
    o.serverName = "localhost"; // nothing serves its resource database
    // The exact number is left open, since it comes from the failed connection; only the messages
    // counted below are fixed.
    EXPECT_NE(prepare(o, name), 0) << "the connection's own error";
    EXPECT_EQ(std::count(printed.begin(), printed.end(), 90276L), 1);
    EXPECT_EQ(find_blocksavevars(name.c_str()), nullptr);
    EXPECT_EQ(std::count(printed.begin(), printed.end(), 98275L), 1) << "no address: the host name is used";
}

// The preferred volume comes from the previous backup in the media-database stand-in.
using PreviousBackupVolume = mmdbtest::StandinTest;

TEST_F(PreviousBackupVolume, TheTargetVolumeOfThePreviousBackupIsPreferred)
{
    ss_t *prev = mmdbtest::mkss(1, "client1", "/vol", 1700000000);
    attrlist_set(&prev->ss_al, "*backup start time", "1700000000");
    attrlist_set(&prev->ss_al, "*SAVESET_VOLUME_ID", "vol-7");
    add(prev);
    // This save set has a start time but no volume identifier, so it is found and then refused
    // with 188793, unlike the 188792 of a time that matches nothing.
    ss_t *bare = mmdbtest::mkss(2, "client1", "/bare", 1700000000);
    attrlist_set(&bare->ss_al, "*backup start time", "1700000000");
    add(bare);
    struct {
        const char *name;
        int64_t time;
        long fails;
        const char *preferred;
    } cases[] = {
        {"/vol", 1700000000, 0, "vol-7"},
        {"/vol", 1700000001, 188792, nullptr}, // no backup at that time
        {"/bare", 1700000000, 188793, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        attrlist attrs = nullptr;
        errinfo *e = get_previous_backup_volume_id("client1", c.name, c.time, &attrs);
        EXPECT_EQ(e != nullptr ? e->stx.msgnum : 0, c.fails);
        err_free(e);
        const char *v = attrlist_getvalue(attrs, "ID of the preferred volume for backup");
        // EXPECT_STREQ accepts two null pointers as equal, so the failing rows also check that no
        // preferred volume was set.
        EXPECT_STREQ(v, c.preferred);
        attrlist_free(attrs);
    }
}

} // namespace
