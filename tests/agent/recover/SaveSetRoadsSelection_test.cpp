// The save-set road of kelrecover's recover client roads with the media
// database kept on the appliance stand-in (a local folder; save sets written
// as index sessions leave them): in server-independent mode (the bxr_t flag
// set) three backup identifiers of which the second is missing, a
// block-based save set with an extra operand, a selection whose recovery
// fails keeping a failing status; in the client-direct form outside it (only
// the recover client told) the backup identifier that does not parse or is
// not found, a block-based backup whose only copy is not on a disk; the
// usage refusals without a selection; and the multiple-backups check at the
// end of a server-independent block-based run.
#include "agent/recover/BlockRecovery.h"
#include "agent/recover/RecoverCommandLine.h"
#include "agent/recover/SaveSetRoads.h"
#include "bxr/browser/browsetree.h"
#include "bxr/browser/indexbrowse.h"
#include "bxr/browser/recoverattrs.h"
#include "bxr/browser/recoverlist.h"
#include "bxr/browser/recoversession.h"
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/bxrsvr/bxrsession.h"
#include "bxr/lib/media/mmdb_conn.h"
#include "bxr/lib/media/mmdb_reply.h"
#include "bxr/lib/media/mmdb_ss.h"
#include "liblocal/kp_kpui.h"
#include "quillet/base/errfailure.h"
#include "tests/agent/recover/savesetroad.h"
#include "tests/bxr/lib/media/zqindex_fixture.h"
#include "tests/support/fdcapture.h"
#include "tests/support/loopback_names.h"

#include <gtest/gtest.h>
#include <map>
#include <sqlite3.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <unistd.h>
#include <vector>

// Defined by the roads: the operands getopt left on the command line.
std::vector<std::string> &recover_road_operands();

namespace
{

bool has(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

size_t count_of(const std::string &text, const std::string &part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        n++;
    return n;
}

// The backup identifier text of the save set saved at t (the long form, read alike in both modes).
// Made once for each t: an identifier also carries the second it was made in, and a test
// that names one twice must not see two.
std::string id_of(int64_t t)
{
    static std::map<int64_t, std::string> made;
    auto at = made.find(t);
    if (at != made.end()) return at->second;
    kpui_t id;
    kpui_create64(&id, KPUI_TYPE_SAVESET, (uint64_t)t);
    char buf[KPUI_STRING_SIZE];
    return made[t] = kpui_to_long_string(&id, buf, sizeof buf);
}

const int64_t FILE_BASED = 1000, MISSING = 1500, FILE_BASED_2 = 2000, BLOCK_BASED = 3000,
              BLOCK_BASED_2 = 4000;

// The recovery of listed files from several block-based backups, as the block-based recovery calls it.
std::vector<std::string> multipleIds;
std::string multipleList;
bool multipleFails = false;
void recover_multiple(const char *, vallist ids, const char *, const char *listInput, attrlist)
{
    multipleIds.clear();
    for (val *v = ids; v != nullptr; v = v->next)
        multipleIds.push_back(v->text);
    multipleList = listInput != nullptr ? listInput : "";
    if (multipleFails)
        errfailure::raise(msg_create(103320, 55000, "Encountered errors while doing recover operation.\n"));
}

class Selection : public zqfix::Appliance
{
  protected:
    recover_option_state options;
    recover_run_state run;
    char home[4096] = "";

    void SetUp() override
    {
        kptest::name_v6_loopback();
        ASSERT_NO_FATAL_FAILURE(zqfix::Appliance::SetUp());
        ASSERT_NE(getcwd(home, sizeof home), nullptr);
        std::string fbb = save_set(FILE_BASED, {"/data/a"}, nullptr, 0, "/data");
        ASSERT_FALSE(fbb.empty());
        rewrite_ss(fbb, FILE_BASED, "/data", {{"annotation", "once"}});
        fbb = save_set(FILE_BASED_2, {"/data/b"}, nullptr, 0, "/data");
        ASSERT_FALSE(fbb.empty());
        rewrite_ss(fbb, FILE_BASED_2, "/data", {{"annotation", "twice"}});
        std::string bbb = save_set(BLOCK_BASED, {"/vol1"}, nullptr, 0, "/vol1");
        ASSERT_FALSE(bbb.empty());
        rewrite_ss(bbb, BLOCK_BASED, "/vol1",
                   {{"*BlockBasedBackup", "Yes"}, {"*VHDX_GUID", "1234"}, {"annotation", "twice"}});
        bbb = save_set(BLOCK_BASED_2, {"/vol1"}, nullptr, 0, "/vol1");
        ASSERT_FALSE(bbb.empty());
        rewrite_ss(bbb, BLOCK_BASED_2, "/vol1", {{"*BlockBasedBackup", "Yes"}, {"*VHDX_GUID", "1235"}});
        set_recover_attrs(attrs);
        reset_recover_client_settings();
        recover_road_operands().clear();
        options.server = "localhost";
        options.local_host = "client-a";
        set_recover_client("client-a");
        set_client_namespace(NS_UNIX);
        Recover = recover_state{};
        Recover.catch_signals = 1;
        Dest[0] = '\0';
        Indexbr_retrieve = 0;
    }
    void TearDown() override
    {
        EXPECT_EQ(chdir(home), 0);
        ss_free(run.save_set);
        run.save_set = nullptr;
        bbb_recover_ctx_free(run.bbb_ctx);
        run.bbb_ctx = nullptr;
        if (Root != nullptr) {
            free_entries(&Root->e_child);
            freeentry(Root);
            Root = nullptr;
        }
        free_recover_list();
        free(Recover.common_path);
        Recover = recover_state{};
        free_recover_session();
        set_recover_attrs(nullptr);
        reset_recover_client_settings();
        recover_road_operands().clear();
        get_bxr_t_varp()->si_mode = 0;
        mmdb_deactivate();
        mmdb_server(nullptr);
        mmdb_set_server_independent(0, nullptr);
        zqfix::Appliance::TearDown();
    }

    // The save-set record of the save set at t in the record file path gets name and these attributes.
    void rewrite_ss(const std::string &path, int64_t t, const char *name,
                    const std::map<std::string, std::string> &values)
    {
        ss_t ss{};
        ss.ss_time = t;
        ss.ss_name = const_cast<char *>(name);
        ss.ss_host = const_cast<char *>("client-a");
        ss.ss_size = 5000; // not empty: the recover by backup ID sets it up
        ss.ss_nfiles = 1;
        for (const auto &kv : values)
            attrlist_set(&ss.ss_al, kv.first.c_str(), kv.second.c_str());
        char *buf = nullptr;
        uint32_t len = 0;
        ASSERT_TRUE(index_encode_exact(xdr_untyped<ss_t, xdr_ss_t>, &ss, &buf, &len));
        attrlist_free(ss.ss_al);
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open(local(path).c_str(), &db), SQLITE_OK);
        sqlite3_stmt *st = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, "UPDATE tbl_ss_records SET xdr = ?, ss_name = ? WHERE ss_time = ?",
                                     -1, &st, nullptr),
                  SQLITE_OK);
        sqlite3_bind_blob(st, 1, buf, (int)len, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 2, name, -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(st, 3, t);
        EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
        EXPECT_EQ(sqlite3_changes(db), 1);
        sqlite3_finalize(st);
        sqlite3_close(db);
        free(buf);
    }

    // Server-independent mode: the bxr_t flag and the recover client both.
    void server_independent()
    {
        run.server_independent = true;
        run.client_independent = true;
        get_bxr_t_varp()->si_mode = 1;
    }
    // The client-direct form: only the recover client is in server-independent mode.
    void client_direct()
    {
        run.server_independent = false;
        run.client_independent = true;
        get_bxr_t_varp()->si_mode = 0;
    }
    void select(std::vector<std::string> ids)
    {
        options.backup_ids = ids;
        options.backup_id_count = (int32_t)ids.size();
        options.last_backup_id = ids.empty() ? "" : ids.back();
        options.selection_given = !ids.empty();
        recover_client_settings().save_set_ids_given = !ids.empty();
    }
    // Runs the road; its standard error and output together.
    std::string road() { return kptest::save_set_road_said(dir, options, run); }
};

TEST_F(Selection, OfThreeBackupIdsTheMissingSecondIsNamedTwiceAndDroppedAndTheFirstIsSelected)
{
    server_independent();
    const std::string first = id_of(FILE_BASED), second = id_of(MISSING), third = id_of(FILE_BASED_2);
    select({first, second, third});
    options.browse_time_given = true; // -t: the selection is made, then the recovery is refused
    std::string said = road();
    EXPECT_EQ(count_of(said, "No backup found with backup ID " + second + "\n"), 1u) << said;
    EXPECT_EQ(count_of(said, "Recovery from backup '" + second + "' failed.\n"), 1u) << said;
    EXPECT_FALSE(has(said, "No backup found with backup ID " + first)) << said;
    EXPECT_FALSE(has(said, "No backup found with backup ID " + third)) << said;
    EXPECT_EQ(options.backup_ids, (std::vector<std::string>{first, third}));
    ASSERT_NE(run.save_set, nullptr);
    EXPECT_EQ(run.save_set->ss_time, FILE_BASED) << "the first one found is the selected save set";
    EXPECT_EQ(options.last_backup_id, first);
    EXPECT_EQ(run.ids_given, 3u);
    EXPECT_EQ(run.ids_left, 2u);
    EXPECT_STREQ(get_recover_attr("Server independent savetime"), std::to_string(FILE_BASED_2).c_str())
        << "each record's save time in turn";
    // -t is not taken with a selection: the usage text, 255
    EXPECT_TRUE(has(said, "[-S ssid[/clone id]]...")) << said;
    EXPECT_EQ(run.status, 255);
}

TEST_F(Selection, NoBackupFoundEndsTheRunAndABadIdIsNamed)
{
    server_independent();
    select({"not-a-backup-id", id_of(MISSING)});
    std::string said = road();
    EXPECT_TRUE(has(said, "Backup ID 'not-a-backup-id' is not valid.\n")) << said;
    EXPECT_TRUE(has(said, "Recovery from backup 'not-a-backup-id' failed.\n")) << said;
    EXPECT_TRUE(has(said, "No backup found with backup ID " + id_of(MISSING))) << said;
    EXPECT_EQ(run.save_set, nullptr);
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.ids_left, 0u) << "not counted";
}

TEST_F(Selection, ABlockBasedSaveSetTakesNoOperandsAndNoUsageError)
{
    struct {
        const char *what;
        std::vector<std::string> operands;
        bool usageError;
    } cases[] = {
        {"an extra operand", {"extra"}, false},
        {"a usage error", {}, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ss_free(run.save_set);
        run = recover_run_state{};
        server_independent();
        select({id_of(BLOCK_BASED)});
        recover_road_operands() = c.operands;
        options.usage_error = c.usageError;
        std::string said = road();
        EXPECT_TRUE(has(said, "Error parsing the arguments.\n")) << said;
        EXPECT_TRUE(has(said, "Usage:\n")) << said;
        EXPECT_TRUE(has(said,
                        " -S ssid[/clone id] [-s server] [-r Image recovery volume target] [-l Disk clone "
                        "pool]\n"))
            << said;
        EXPECT_EQ(run.status, 255);
        ASSERT_NE(run.save_set, nullptr);
        EXPECT_EQ(run.save_set->ss_time, BLOCK_BASED);
    }
}

TEST_F(Selection, AFailedRecoveryOfASelectionNeverEndsAsASuccess)
{
    // After "Failed to recover backup(s)" the road keeps a failing status.
    server_independent();
    select({id_of(FILE_BASED)});
    recover_road_operands() = {"data/a"}; // not absolute: the recover refuses it before asking the server
    std::string said = road();
    ASSERT_NE(Root, nullptr);
    ASSERT_NE(Root->e_child, nullptr) << "the selection was set up for the recover client";
    EXPECT_EQ(Root->e_child->e_savetime, FILE_BASED);
    EXPECT_TRUE(has(said, "Failed to recover backup(s) '")) << said;
    EXPECT_TRUE(has(said, "not an absolute path")) << said;
    EXPECT_NE(run.status, 0);
    EXPECT_EQ(run.status, 254);
}

TEST_F(Selection, AFailedDirectedRecoveryOfASelectionNeverEndsAsASuccess)
{
    // no server to grant the directed recovery: refused before anything is started
    server_independent();
    select({id_of(FILE_BASED)});
    recover_client_settings().directed = true;
    recover_client_settings().directed_target = "kp-no-such-host.invalid";
    options.answer = 'Y';
    std::string said = road();
    EXPECT_TRUE(has(said, "Failed to recover backup(s) 'Permission denied.")) << said;
    EXPECT_NE(run.status, 0);
    EXPECT_EQ(run.status, 254);
}

TEST_F(Selection, InRetrieveModeAnAnnotationSelectsTheOneSaveSetThatCarriesIt)
{
    struct {
        const char *annotation;
        const char *said;
    } cases[] = {
        // the one save set is checked for retrieval: a backup that is no archive is refused
        {"once", "Cannot retrieve backups\n"},
        {"twice", "More than one saveset has the annotation 'twice' on BXR server 'localhost'\n"},
        {"none", "Cannot find saveset with unique annotation 'none' on BXR server 'localhost'\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.annotation);
        run = recover_run_state{};
        server_independent();
        Indexbr_retrieve = 1;
        options.annotations = {c.annotation};
        options.selection_given = true;
        std::string said = road();
        Indexbr_retrieve = 0;
        EXPECT_TRUE(has(said, c.said)) << said;
        EXPECT_EQ(run.status, 255);
    }
}

TEST_F(Selection, OutsideServerIndependentModeTheLastBackupIdAloneIsFetched)
{
    struct {
        const char *what;
        std::string id;
        const char *said;
    } cases[] = {
        {"not valid", "no-such-form", "Saveset ID 'no-such-form' is not valid.\n"},
        {"not found", id_of(MISSING), "No Saveset found with saveset ID "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        run = recover_run_state{};
        client_direct();
        select({id_of(FILE_BASED), c.id});
        std::string said = road();
        EXPECT_TRUE(has(said, c.said)) << said;
        EXPECT_EQ(run.status, 255);
        EXPECT_EQ(run.save_set, nullptr);
        EXPECT_FALSE(run.job_registered) << "the recover client is in server-independent mode";
    }
}

TEST_F(Selection, ABlockBasedBackupOffDiskNeedsAStagingPoolOrAnImageTarget)
{
    // Outside server-independent mode the copy is located: this record has no disk clone.
    struct {
        const char *what;
        std::string target; // -r
        int status;
        const char *said;    // in the output
        const char *notSaid; // not in it
    } cases[] = {
        {"neither -l nor -r", "", 255,
         "Backup or clone '%s' found on a non disk device. Please invoke recover with -l [Disk clone pool to "
         "stage "
         "and recover]\n",
         nullptr},
        {"-r and a VHDX backup: read as it is", "/dev/kp-target", 255, "[-S ssid[/clone id]]...",
         "found on a non disk device"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ss_free(run.save_set);
        run = recover_run_state{};
        client_direct();
        select({id_of(BLOCK_BASED)});
        options.target_volume = c.target;
        options.browse_time_given = true; // stops the run before the recovery: the usage text, 255
        std::string said = road();
        std::string want = c.said;
        size_t at = want.find("%s");
        if (at != std::string::npos) want.replace(at, 2, id_of(BLOCK_BASED));
        EXPECT_TRUE(has(said, want)) << said;
        if (c.notSaid != nullptr) {
            EXPECT_FALSE(has(said, c.notSaid)) << said;
        }
        EXPECT_EQ(run.status, c.status);
    }
}

TEST_F(Selection, ServerIndependentBlockBasedBackupsGoToTheBlockBasedRecoveryAndTheEndCountsThem)
{
    // Listed files from the block-based backups the selection kept: the block-based recovery gets them
    // all; a backup that was not found leaves the run failed at the end (-1), and so does a failed
    // recovery.
    std::string list = dir.file("files.txt");
    FILE *f = fopen(list.c_str(), "w");
    fputs("/vol1/a\n", f);
    fclose(f);
    BlockRecoveryCalls calls;
    calls.recover_multiple = recover_multiple;
    struct {
        const char *what;
        std::vector<int64_t> given;
        bool fails;
        std::vector<int64_t> recovered;
        int32_t road, end;
    } cases[] = {
        {"two found", {BLOCK_BASED, BLOCK_BASED_2}, false, {BLOCK_BASED, BLOCK_BASED_2}, 0, 0},
        {"one of three missing",
         {BLOCK_BASED, MISSING, BLOCK_BASED_2},
         false,
         {BLOCK_BASED, BLOCK_BASED_2},
         0,
         -1},
        {"the recovery fails", {BLOCK_BASED, BLOCK_BASED_2}, true, {BLOCK_BASED, BLOCK_BASED_2}, -1, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        run = recover_run_state{};
        run.block_calls = &calls;
        server_independent();
        std::vector<std::string> ids, want;
        for (int64_t t : c.given)
            ids.push_back(id_of(t));
        for (int64_t t : c.recovered)
            want.push_back(id_of(t));
        select(ids);
        options.server = "localhost";
        options.input_path = list;
        options.input_from_file = true;
        multipleIds.clear();
        multipleFails = c.fails;
        std::string said = road();
        EXPECT_EQ(run.status, c.road) << said;
        EXPECT_EQ(multipleIds, want) << said;
        EXPECT_EQ(multipleList, list);
        kptest::fdcapture err(2, dir.file("stderr"));
        finish_recover_roads(options, run);
        said = err.finish();
        EXPECT_EQ(run.status, c.end) << said;
        EXPECT_EQ(has(said, "Unable to recover files from multiple backups.\n"),
                  c.given.size() != c.recovered.size())
            << said;
        set_recover_attrs(attrs);
        set_recover_client("client-a");
    }
}

TEST_F(Selection, TheEndOfAServerIndependentBlockBasedRunChecksForMultipleBackups)
{
    struct {
        const char *what;
        size_t given, left;
        std::string target;
        int32_t status;
    } cases[] = {
        {"one of two left, no -r", 2, 1, "", -1},
        {"stopped before the count", 3, 0, "", -1},
        {"both left", 2, 2, "", 0},
        {"one given", 1, 0, "", 0},
        {"with -r", 2, 1, "/dev/kp-target", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        run = recover_run_state{};
        server_independent();
        select({id_of(BLOCK_BASED)});
        options.backup_method = 0;
        options.browse_time_given = true;
        (void)road(); // makes it a block-based run
        run.ids_given = c.given;
        run.ids_left = c.left;
        run.status = 0;
        options.target_volume = c.target;
        kptest::fdcapture err(2, dir.file("stderr"));
        finish_recover_roads(options, run);
        std::string said = err.finish();
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(has(said, "Unable to recover files from multiple backups.\n"), c.status == -1) << said;
        EXPECT_EQ(run.save_set, nullptr) << "released";
        set_recover_attrs(attrs);
        set_recover_client("client-a");
    }
}

// ---- without a selection ----

struct Usage : ::testing::Test {
    kptest::tempdir dir;
    recover_option_state options;
    recover_run_state run;
    void SetUp() override
    {
        reset_recover_client_settings();
        recover_road_operands().clear();
        options.server = "localhost";
        options.local_host = "thishost";
        run.client_independent = true; // no recover job with a jobs daemon
        Indexbr_retrieve = 0;
    }
    void TearDown() override
    {
        reset_recover_client_settings();
        recover_road_operands().clear();
        Indexbr_retrieve = 0;
    }
    std::string road() { return kptest::save_set_road_said(dir, options, run); }
};

TEST_F(Usage, RefusedFormsPrintTheUsageAndEnd255)
{
    struct {
        const char *what;
        bool browse; // no -a
        std::vector<std::string> operands;
        std::string input; // -I
        bool usageError;
        bool retrieve;
        const char *said;
    } cases[] = {
        {"browse mode with two operands", true, {"/a", "/b"}, "", false, false, "Usage: "},
        {"browse mode with an input file", true, {}, "/tmp/list", false, false, "Usage: "},
        {"-a without paths", false, {}, "", false, false, "Usage: "},
        {"a usage error", true, {}, "", true, false, "Usage: "},
        {"retrieve mode", false, {}, "", false, true, "[-A annotation]... [path ...]\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        run = recover_run_state{};
        run.client_independent = true;
        options.browse_mode = c.browse;
        options.input_path = c.input;
        options.usage_error = c.usageError;
        recover_road_operands() = c.operands;
        Indexbr_retrieve = c.retrieve ? 1 : 0;
        std::string said = road();
        EXPECT_TRUE(has(said, c.said)) << said;
        if (!c.retrieve) {
            EXPECT_TRUE(has(said, "[-e exclude-file]... [dir]\n\tor\n")) << said;
            EXPECT_TRUE(has(said, "-R recover-target [-I input file]")) << said;
        }
        EXPECT_EQ(run.status, 255);
        EXPECT_FALSE(run.job_registered);
    }
}

TEST_F(Usage, AnImageTargetNeedsABackupId)
{
    options.target_volume = "/dev/kp-target";
    std::string said = road();
    EXPECT_TRUE(has(said,
                    "ERROR: Block Based Backup image recovery target volume was specified, but ssid[/clone "
                    "id] was not specified\n"))
        << said;
    EXPECT_EQ(run.status, 255);
}

} // namespace
