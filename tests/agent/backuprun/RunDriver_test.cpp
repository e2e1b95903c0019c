// The end of a kelsave run without a data target: the status of the whole
// job from the work order's entries and the assets' results, the path of
// the response file, the sub-assets of a sliced asset and the preparation of
// a disaster-recovery asset.
#include "agent/backuprun/RunDriver.h"

#include "bxr/lib/bxrdirs.h"
#include "quillet/base/bcdutility.h"

#include <gtest/gtest.h>

namespace
{

AssetResult result(const char *natural, const char *task, int status)
{
    AssetResult r;
    r.naturalId = natural;
    r.taskId = task;
    r.status = status;
    r.saveSetId = std::string("1") + natural;
    r.assetPath = std::string("/") + natural;
    return r;
}

} // namespace

TEST(RunDriver, TheJobStatusCountsEveryEntryOfTheWorkOrder)
{
    struct {
        const char *name;
        std::vector<int> statuses; // one asset per entry, in order
        std::vector<std::string> reasons;
        int expected;
        std::vector<std::string> naturals = {}; // a result's own natural id, when the run computed another
    } cases[] = {
        {"all succeeded", {1, 1, 1}, {"", "", ""}, 0},
        {"one of three failed", {1, 0, 1}, {"", "", ""}, 2},
        {"one invalid", {1, 13, 1}, {"", "", ""}, 2},
        {"all failed", {0, 0, 0}, {"", "", ""}, 1},
        {"one cancelled, the rest succeeded", {1, 3, 1}, {"", "", ""}, 4},
        {"one skipped for its reason", {1, 1, 1}, {"", "No previous backup found", ""}, 2},
        {"every entry skipped", {1, 1}, {"No previous backup found", "No previous backup found"}, 1},
        {"a failed result under the identifier the run computed", {1, 0}, {"", ""}, 2, {"n0", "computed"}},
        {"every result under computed identifiers, all failed", {0, 0}, {"", ""}, 1, {"c0", "c1"}},
        {"an entry that left no result", {1, -1, 1}, {"", "", ""}, 2},
        {"no entry left a result", {-1, -1}, {"", ""}, 1},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        RunResults results;
        std::list<AssetResultEntry> entries;
        for (size_t i = 0; i < c.statuses.size(); ++i) {
            std::string n = "n" + std::to_string(i), t = "t" + std::to_string(i);
            if (c.reasons[i].empty() && c.statuses[i] >= 0) {
                std::string own = i < c.naturals.size() ? c.naturals[i] : n;
                AssetResult r = result(own.c_str(), t.c_str(), c.statuses[i]);
                results.records[r.saveSetId] = r;
            }
            entries.push_back({"/" + n, t, n, c.reasons[i]});
        }
        results.assetCount = entries.size();
        EXPECT_EQ(job_status(&results, &entries), c.expected);
    }
    // An early failure has neither results nor entries.
    EXPECT_EQ(job_status(nullptr, nullptr), 1);
    RunResults none;
    EXPECT_EQ(job_status(&none, nullptr), 1);
}

TEST(RunDriver, AnAssetKeptWithoutSomeOfItsEntriesIsNoPlainSuccess)
{
    struct {
        const char *name;
        std::vector<int> statuses;
        std::vector<uint64_t> failed; // entries of each asset not backed up
        int expected;
    } cases[] = {
        {"every entry of every asset backed up", {1, 1}, {0, 0}, 0},
        {"one file of one asset not backed up", {1, 1}, {0, 1}, 5},
        {"one asset failed, another incomplete", {0, 1}, {0, 1}, 2},
        {"one cancelled, another incomplete", {3, 1}, {0, 1}, 4},
        {"the only asset failed with entries not backed up", {0}, {3}, 1},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        RunResults results;
        std::list<AssetResultEntry> entries;
        for (size_t i = 0; i < c.statuses.size(); ++i) {
            std::string n = "n" + std::to_string(i), t = "t" + std::to_string(i);
            AssetResult r = result(n.c_str(), t.c_str(), c.statuses[i]);
            r.failedEntries = c.failed[i];
            results.records[r.saveSetId] = r;
            entries.push_back({"/" + n, t, n, ""});
        }
        results.assetCount = entries.size();
        EXPECT_EQ(job_status(&results, &entries), c.expected);
    }
}

TEST(RunDriver, TheResponseFileSitsBesideTheWorkOrder)
{
    const std::pair<const char *, const char *> paths[] = {
        {"/w/job.json", "/w/job_response.json"},
        {"/w/order.json.bak.json", "/w/order.json.bak_response.json"},
        {"/w/order", "/w/order_response.json"},
        {"/w/x.json.d/req", "/w/x.json.d/req_response.json"},
    };
    for (auto &p : paths)
        EXPECT_EQ(response_file_path(p.first), p.second) << p.first;
}

TEST(RunDriver, EachSliceBecomesASubAssetReadFromItsCrawlDatabase)
{
    BackupRunContext ctx;
    savesetinfo record(ustring("/data"));
    record.assetname = "/data";
    record.level = 10;
    record.prevbackupid = "1700000000";
    std::list<std::pair<std::string, int64_t>> slices = {
        {"crawl/a.db", 100}, {"crawl/b.db", 200}, {"crawl/c.db", 300}};
    add_slice_backups(ctx, record, "1800000000", slices);
    ASSERT_EQ(record.subassets.size(), 3u);
    EXPECT_EQ(record.subassetcount, 3u);
    // Named by the save-set id and the position among the sorted names: the first is the asset itself.
    struct {
        const char *key, *name, *crawl;
        uint64_t size;
    } want[] = {{"1800000000_0", "/data", "crawl/a.db", 100},
                {"1800000000_1", "/data/_1", "crawl/b.db", 200},
                {"1800000000_2", "/data/_2", "crawl/c.db", 300}};
    for (auto &w : want) {
        SCOPED_TRACE(w.key);
        auto it = record.subassets.find(ustring(w.key));
        ASSERT_NE(it, record.subassets.end());
        const subassetinfo &sub = it->second;
        EXPECT_STREQ(sub.name.c_str(), w.name);
        EXPECT_EQ(sub.size, w.size);
        EXPECT_STREQ(sub.discovery.c_str(), w.crawl);
        EXPECT_STREQ(sub.crawldbname.c_str(), w.crawl);
        EXPECT_STREQ(sub.changelistpath.c_str(), w.crawl) << "an incremental reads the slice's changes there";
        EXPECT_STREQ(sub.prevbackupid.c_str(), "1700000000");
        EXPECT_EQ(sub.level, 10);
        EXPECT_EQ(sub.usefilter, 0);
    }
}

TEST(RunDriver, ADisasterRecoveryAssetIsPreparedForASystemRecoveryBackup)
{
    const char *tmp = find_bxrtmpdir();
    const std::string folder = std::string(tmp != nullptr ? tmp : ".") + "/fs_bcd_tmp-";
    struct {
        const char *path, *ssrOnly; // ssrOnly: "DFA_SI_DR_SSRONLY", null when not set
        bool recovery;
        const char *mountType;
    } cases[] = {
        {"DISASTER_RECOVERY:", nullptr, true, "BMR"},
        {"disaster_recovery:\\", "TRUE", true, "SSR"},
        {"DISASTER_RECOVERY:", "true", true, "BMR"},
        {"/data", "TRUE", false, ""},
        {"/DISASTER_RECOVERY:", nullptr, false, ""},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.path);
        attrlist attrs = nullptr;
        attrlist_set(&attrs, "CONTINUE_ON_ACCESS_DENIED", "TRUE");
        if (c.ssrOnly != nullptr) attrlist_set(&attrs, "DFA_SI_DR_SSRONLY", c.ssrOnly);
        CBackupBCDUtility::instance().tmppath = upath();
        savesetinfo record(ustring(c.path));
        EXPECT_EQ(prepare_disaster_recovery(&attrs, record, c.path), c.recovery);
        EXPECT_EQ(record.kind, c.recovery ? 1 : 6);
        EXPECT_STREQ(record.mounttype.c_str(), c.mountType);
        EXPECT_STREQ(attrlist_getvalue(attrs, "CONTINUE_ON_ACCESS_DENIED"), c.recovery ? "FALSE" : "TRUE")
            << "a system recovery backup stops where it may not read";
        std::string bcd = CBackupBCDUtility::instance().tmppath.image('/').c_str();
        if (c.recovery)
            EXPECT_EQ(bcd.rfind(folder, 0), 0u) << bcd << " is the boot-configuration copy's folder";
        else
            EXPECT_EQ(bcd, "") << "nothing prepared";
        attrlist_free(attrs);
    }
    CBackupBCDUtility::instance().tmppath = upath();
}

TEST(RunDriver, TheExportOfANetworkMountIsReadFromItsDevice)
{
    struct {
        const char *type, *device, *expected;
    } cases[] = {
        {"nfs", "127.0.0.1:/srv/exp", "/srv/exp"},
        {"nfs4", "server.example:/srv/exp/", "/srv/exp"},
        {"nfs", "[::1]:/", "/"},
        {"cifs", "//127.0.0.1/Share", "/share"},
        {"smb3", "//server/share/sub", "/share/sub"},
        {"cifs", "//server", ""},
        {"nfs", "no-colon", ""},
        {"ext4", "/dev/sda1", ""},
        {"tmpfs", "127.0.0.1:/srv/exp", ""},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.device);
        EXPECT_EQ(nas_mounted_export(c.type, c.device), c.expected);
    }
}
