// The work of a kelsave run against the appliance stand-in: the engine's
// records made from a work order, the read-ahead values they get, the
// clean-up of what failed assets left on the data target, the size
// estimate, and the identifiers of a self-service run.
#include "agent/backuprun/WorkOrder.h"
#include "bxr/lib/bxrdirs.h"
#include "liblocal/kp_file.h"
#include "liblocal/kp_rapcrypt.h"
#include "tests/bxr/lib/support/standin_root.h"
#include "tests/support/installroot.h"
#include "tests/support/loopback_names.h"
#include "tests/support/tempdir.h"
#include "tests/support/textfiles.h"

#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

using kptest::command_output;
using kptest::slurp;

// One asset entry; size and createContainer as texts, extra members appended.
std::string entry(const std::string &name, const std::string &size = "100", const std::string &extra = "")
{
    return "{\"containerName\": \"c\", \"assetName\": \"" + name + "\", \"naturalId\": \"n-" + name +
           "\", \"ssid\": \"\", \"taskId\": \"t-" + name + "\", \"sizeInBytes\": \"" + size +
           "\", \"mountedOnPath\": \"/m\", \"mountType\": \"ext4\", \"mountVersion\": \"1\", "
           "\"createContainer\": \"true\"" +
           extra + "}";
}

// The install folders over /opt with the appliance library, and the
// appliance stand-in "zq1" with the storage unit "su1" and the user
// "backup" of password "right"; a run context connected to it.
struct work : ::testing::Test {
    kptest::installroot opt;
    kptest::tempdir dir;
    std::string install, appliance, unit;
    BackupRunContext ctx;

    void SetUp() override
    {
        if (!opt.ok()) GTEST_SKIP() << "no private /opt: " << opt.why();
        kptest::name_v6_loopback();
        install = opt.folder("quenapps/fileward");
        for (const char *sub : {"lib", "tmp", "logs", "settings"})
            opt.folder(std::string("quenapps/fileward/") + sub);
        ASSERT_EQ(symlink(KP_PLATFORM_LIBDIR "/libQuoralink.so", (install + "/lib/libQuoralink.so").c_str()),
                  0);
        appliance = dir.path() + "/appliance";
        for (const char *d : {"", "/zq1", "/zq1/su1", "/zq1/.zqpstub"})
            mkdir((appliance + d).c_str(), 0755);
        unit = appliance + "/zq1/su1";
        FILE *p = popen("openssl passwd -6 -salt kpsalt12 right", "r");
        ASSERT_NE(p, nullptr);
        char hash[256] = {0};
        ASSERT_NE(fgets(hash, sizeof hash, p), nullptr);
        pclose(p);
        hash[strcspn(hash, "\n")] = '\0';
        std::ofstream(appliance + "/zq1/.zqpstub/users") << "backup:" << hash << ":su1\n";
        setenv("ZQPSTUB_AUTOCREATE", "0", 1);
        kptest::standin_root(appliance);
        bxr_backup_server_type_set(BXR_INST_FWDQUORALINK);
        set_zq_process_libs((install + "/lib").c_str());
        reset_backup_front();
        backup_front().manualMode = true;
        backup_front().traceContext = "label1";
        std::string pw = "right";
        rap_crypt_keyed(&pw[0], rap_default_key());
        for (auto &a : std::vector<std::pair<const char *, std::string>>{{"BXR_DFA_SI_ZQ_HOST", "zq1"},
                                                                         {"BXR_DFA_SI_ZQ_USER", "backup"},
                                                                         {"BXR_DFA_SI_DEVICE_PATH", "/su1"},
                                                                         {"BXR_DFA_SI_ZQ_PASSWORD", pw}})
            attrlist_set(&ctx.options, a.first, a.second.c_str());
        setup_client_attributes(ctx);
    }
    void TearDown() override
    {
        cleanup_run(ctx);
        set_zq_process_libs(nullptr);
        unsetenv("ZQPSTUB_AUTOCREATE");
    }

    std::string order(const std::string &entries)
    {
        std::string path = dir.file("order.json");
        std::ofstream(path) << "{\"version\": \"1.0\", \"maxprefetchers\": \"4\", \"container\": [" << entries
                            << "]}";
        backup_front().workOrderPath = path;
        return path;
    }
    // Every file below the storage unit, relative to it, sorted.
    std::string files() { return command_output("cd '" + unit + "' && find . -type f | sort"); }
};

TEST_F(work, EachEntryBackedUpGetsARecordUnderItsNewSaveSetId)
{
    order(entry("/a", "2048",
                ", \"maxprefetchmb\": \"7\", \"filters\": [{\"type\": \"EXCLUSION\", "
                "\"logical_operator\": \"AND\", \"conditions\": []}]") +
          ", " + entry("/b", "10"));
    BackupWork w;
    read_trace_context(w, ctx);
    read_backup_options(ctx, w);
    ASSERT_EQ(w.optionRecords.size(), 2u);
    EXPECT_EQ(w.assetNames, (std::vector<std::string>{"/a", "/b"}));
    ASSERT_EQ(w.assetResults.size(), 2u);
    for (const AssetResultEntry &r : w.assetResults)
        EXPECT_EQ(r.reason, "") << r.assetName;
    std::map<std::string, const savesetinfo *> byName;
    for (auto &r : w.optionRecords) {
        EXPECT_EQ(r.first, r.second->savesetid) << "each record is kept under its own id";
        byName[r.second->assetname.c_str()] = r.second;
    }
    const savesetinfo &a = *byName.at("/a");
    const savesetinfo &b = *byName.at("/b");
    EXPECT_NE(a.savesetid, b.savesetid);
    EXPECT_EQ(std::string(a.taskid.c_str()), "t-/a");
    EXPECT_EQ(std::string(a.naturalid.c_str()), "n-/a");
    EXPECT_EQ(a.stats->expectedbytes.get(), 2048.0);
    EXPECT_EQ(b.stats->expectedbytes.get(), 10.0);
    // The entry's own read-ahead value wins over the work order's; an absent one takes it.
    const AssetOptionExtras &ea = w.extras.at(a.savesetid.c_str());
    const AssetOptionExtras &eb = w.extras.at(b.savesetid.c_str());
    EXPECT_EQ(ea.prefetchMb, 7);
    EXPECT_EQ(eb.prefetchMb, 16);
    EXPECT_EQ(ea.prefetchers, 4);
    EXPECT_EQ(ea.mountPath, "/m");
    // The entry's filters are registered under its new id, and only there; an entry
    // without filters has none (an empty inclusion list would take in nothing).
    EXPECT_EQ(w.filters.exclusions.at(a.savesetid.c_str()).size(), 1u);
    EXPECT_EQ(w.filters.exclusions.count(b.savesetid.c_str()), 0u);
    EXPECT_EQ(w.filters.inclusions.count(a.savesetid.c_str()), 0u);
    EXPECT_EQ(w.filters.inclusions.count(b.savesetid.c_str()), 0u);
    EXPECT_EQ(w.filters.has_filters(a.savesetid.c_str()), 1);
    EXPECT_EQ(w.filters.has_filters(b.savesetid.c_str()), 0);
    EXPECT_STREQ(attrlist_getvalue(ctx.clientAttributes, "threshold_generation"), "1");
    // Both ids are reserved on the appliance: their stubs are there.
    for (const savesetinfo *r : {&a, &b})
        EXPECT_NE(files().find("/" + std::string(r->savesetid.c_str()) + "\n"), std::string::npos) << files();
}

TEST_F(work, AnEntryThatCannotBeUsedReservesNothing)
{
    struct {
        const char *name, *size, *extra;
    } cases[] = {
        {"a size that is no number", "many", ""},
        {"an empty size", "", ""},
        {"a size with more after its number", "12abc", ""},
        {"a negative size", "-5", ""},
        {"a size beyond 64 bits", "1e300", ""},
        {"a size of 2^63", "9223372036854775808", ""},
        {"a size that is not a number", "nan", ""},
        {"an infinite size", "inf", ""},
        {"a filter without its operator", "1", ", \"filters\": [{\"type\": \"EXCLUSION\"}]"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        order(entry("/a", c.size, c.extra));
        BackupWork w;
        read_trace_context(w, ctx);
        EXPECT_ANY_THROW(read_backup_options(ctx, w));
        EXPECT_EQ(w.optionRecords.size(), 0u);
        EXPECT_EQ(files(), "") << "nothing reserved on the appliance";
    }
}

TEST_F(work, TheSettingsFileDecidesTheReadAheadValues)
{
    order(entry("/a", "1", ", \"maxprefetchers\": \"9\", \"maxprefetchfilesizekb\": \"64\""));
    ctx.settings["--maxprefetchers"] = "2";
    ctx.settingsPrefetchers = 2;
    BackupWork w;
    read_trace_context(w, ctx);
    read_backup_options(ctx, w);
    ASSERT_EQ(w.extras.size(), 1u);
    const AssetOptionExtras &e = w.extras.begin()->second;
    EXPECT_EQ(e.prefetchers, 2) << "the settings file's value over the entry's and the work order's";
    EXPECT_EQ(e.prefetchFileSizeKb, 64);
    EXPECT_EQ(ctx.prefetchers, 2);
}

TEST_F(work, AnEntryOfTwoSlicesIsASliceBackupAndOneOfOneSliceIsNot)
{
    const std::string one = ", \"fileListLocationInZQ\": \"crawl/\", \"filePathHash\": "
                            "[{\"recFileName\": \"s0.db\", \"sizeInBytes\": 10}]";
    const std::string two = ", \"fileListLocationInZQ\": \"crawl\", \"filePathHash\": "
                            "[{\"recFileName\": \"s0.db\", \"sizeInBytes\": 10}, "
                            "{\"recFileName\": \"s1.db\", \"sizeInBytes\": 20}]";
    struct {
        const char *name;
        std::string extra;
        size_t subassets;
        const char *maxstreams; // "set_maxstreams_explicit" afterwards; null: not set
    } cases[] = {
        {"no slices", "", 0, nullptr},
        {"one slice", one, 0, nullptr},
        {"two slices", two, 2, "TRUE"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        attrlist_set(&ctx.clientAttributes, "set_maxstreams_explicit", "");
        order(entry("/a", "1", c.extra));
        BackupWork w;
        read_trace_context(w, ctx);
        read_backup_options(ctx, w);
        ASSERT_EQ(w.optionRecords.size(), 1u);
        const savesetinfo &r = *w.optionRecords.begin()->second;
        EXPECT_EQ(r.subassets.size(), c.subassets);
        EXPECT_EQ(r.subassetcount, (uint32_t)c.subassets);
        const char *v = attrlist_getvalue(ctx.clientAttributes, "set_maxstreams_explicit");
        EXPECT_STREQ(v != nullptr && *v != '\0' ? v : nullptr, c.maxstreams);
        if (c.subassets == 2) {
            // Each slice is read from its crawl database below the location the entry names.
            std::vector<std::string> crawls;
            for (auto &sub : r.subassets)
                crawls.push_back(sub.second.crawldbname.c_str());
            EXPECT_EQ(crawls, (std::vector<std::string>{"crawl/s0.db", "crawl/s1.db"}));
        }
    }
}

TEST_F(work, WhatAFailedAssetLeftIsRemovedAndASuccessfulOneKeepsItsFiles)
{
    order(entry("/ok") + ", " + entry("/bad"));
    BackupWork w;
    read_trace_context(w, ctx);
    read_backup_options(ctx, w);
    ASSERT_EQ(w.optionRecords.size(), 2u);
    std::string okId, badId;
    for (auto &r : w.optionRecords) {
        bool ok = r.second->assetname == ustring("/ok");
        r.second->status = ok ? savesetinfo::SUCCESS : savesetinfo::FAILURE;
        (ok ? okId : badId) = r.first.c_str();
    }
    mkdir((unit + "/appstaging").c_str(), 0755);
    for (const std::string &id : {okId, badId})
        std::ofstream(unit + "/appstaging/FS.label1." + id + ".manifest.json") << "{}";
    // Beside each id's stub, the empty files of the index layout that runs
    // before the stub-only reservation made: the failed id's go as well.
    for (const std::string &id : {okId, badId}) {
        std::string stub = command_output("cd '" + unit + "' && find . -type f -name " + id);
        ASSERT_FALSE(stub.empty()) << files();
        std::string client = unit + "/" + stub.substr(0, stub.rfind('/'));
        std::string bucket = "_ts10k_" + std::to_string(std::stoll(id) / 10000);
        std::string rec = client + "/0/2.0/meta_rec/" + bucket, ss = client + "/0/2.0/data_ss/" + bucket;
        ASSERT_EQ(system(("mkdir -p '" + rec + "' '" + ss + "'").c_str()), 0);
        for (const std::string &f :
             {rec + "/" + id + ".rec", rec + "/" + id + ".rec.lck", ss + "/" + id + ".ss"})
            std::ofstream(f).flush();
    }
    std::string before = files();
    remove_failed_asset_files(ctx, w.optionRecords);
    std::string after = files();

    // Every file of the failed id is gone, every other file stays.
    std::istringstream lines(before);
    std::string expected;
    for (std::string l; std::getline(lines, l);)
        if (l.find(badId) == std::string::npos) expected += l + "\n";
    EXPECT_EQ(after, expected) << before;
    EXPECT_NE(before.find(badId + ".rec"), std::string::npos) << before;
    EXPECT_NE(after.find(okId + ".rec"), std::string::npos) << after;
    EXPECT_NE(after.find("FS.label1." + okId + ".manifest.json"), std::string::npos) << after;
}

TEST_F(work, TheEstimateFollowsTheLevelAndTheFileSystemOfTheAsset)
{
    std::string folder = dir.path();
    std::string file = dir.file("regular");
    std::ofstream(file) << "x";
    struct {
        const char *name;
        std::string path;
        int level;
        double factor; // of the folder's used space
    } cases[] = {
        {"a folder at full level", folder, 0, 1.0},
        {"a regular file: its folder's file system", file, 0, 1.0},
        {"incremental without a previous backup", folder, 10, 0.3},
        {"the disaster-recovery asset", "DISASTER_RECOVERY:", 0, 0.0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        ctx.level = c.level;
        savesetinfo record(ustring(c.path.c_str()));
        // Other processes may write to the file system meanwhile: the estimate
        // lies between the used space measured before and after it.
        auto used = [&] {
            kpstatvfs now{};
            EXPECT_EQ(kp_statvfs(folder.c_str(), &now), 0);
            return ((double)now.f_blocks - (double)now.f_bfree) * (double)now.f_frsize;
        };
        double before = used();
        double size = estimate_backup_size(ctx, record, c.path);
        double after = used();
        EXPECT_GE(size, c.factor * std::min(before, after) * 0.99);
        EXPECT_LE(size, c.factor * std::max(before, after) * 1.01);
        EXPECT_EQ(record.stats->expectedbytes.get(), size);
    }
}

TEST_F(work, ASelfServiceRunGivesEveryAssetAnIdentifierOfItsOwn)
{
    BackupFrontState &front = backup_front();
    front.assets = {"/x", "/y", "/z"};
    front.jobId = "no-such-job";
    BackupWork w;
    read_work_order(ctx, w);
    EXPECT_FALSE(w.central);
    ASSERT_EQ(front.assetIds.size(), 3u);
    EXPECT_NE(front.assetIds[0], front.assetIds[1]);
    EXPECT_NE(front.assetIds[1], front.assetIds[2]);
    EXPECT_EQ(front.assetIds[0], w.filters.taskIds.at("/x"));
    // -H opens no progress handle: nothing is published.
    EXPECT_EQ(front.progressHandle, nullptr);
    // A task identifier of the command line stands for every asset.
    front.taskIds = {"T9"};
    BackupWork again;
    read_work_order(ctx, again);
    EXPECT_EQ(front.assetIds, (std::vector<std::string>{"T9", "T9", "T9"}));
}

} // namespace
