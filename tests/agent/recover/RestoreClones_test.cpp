// The clones a multi-stream block restore reads, made on the appliance
// stand-in: one per stream at the first free identifiers after the backup's,
// each clone's metadata database rewritten to name the clone (read back with
// sqlite3), the context's backup left as it was; a clone that fails half-way
// is still listed, so removing the listed clones leaves none behind.
#include "agent/recover/RecoverDataTarget.h"
#include "agent/recover/RestoreClones.h"
#include "agentbase/agentbus/progress.h"
#include "bxr/browser/recoverattrs.h"
#include "bxr/lib/bxrdirs.h"
#include "liblocal/kp_rapcrypt.h"
#include "tests/support/errcaught.h"
#include "tests/bxr/lib/support/standin_root.h"
#include "tests/bxr/lib/support/storedfiles.h"
#include "tests/support/freshprocess.h"
#include "tests/support/installroot.h"
#include "tests/support/tempdir.h"
#include "tests/support/textfiles.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string.h>
#include <string>

namespace
{

const uint64_t OWN = 1234567;

// Gives each test one stored backup, made of a data file and a metadata database, and a context
// that names it. The members are public because failing_clone_leaves_nothing, which is no member,
// works on them too.
struct RestoreClones : ::testing::Test {
    kptest::installroot root; // the agent's tmp folder, where a clone's metadata is rewritten
    kptest::tempdir dir;
    // Built from dir, so this and the next member must stay declared after it: members are
    // initialised in the order of their declaration.
    std::string meta = dir.path() + "/zq1/su/tag7/1/2.0/meta_rec/_ts10k_123";
    std::string data = dir.path() + "/zq1/su/tag7/1/2.0/data_ss/_ts10k_123";
    bbb_recover_ctx *ctx = nullptr;

    void SetUp() override
    {
        // A skip here leaves SetUp at once and the test body is not run, but TearDown still is,
        // with ctx still null.
        if (!root.ok()) GTEST_SKIP() << "no private /opt here: " << root.why();
        unsetenv("ZQPSTUB_FAULTS");
        kptest::standin_root(dir.path());
        set_zq_process_libs(KP_PLATFORM_LIBDIR);
        std::filesystem::create_directories(dir.path() + "/zq1/.zqpstub");
        std::filesystem::create_directories(meta);
        std::filesystem::create_directories(data);
        setenv("BXR_DIR_PATH", dir.path().c_str(), 1);
        std::string password = "s3cret";
        rap_crypt_keyed(password.data(), rap_default_key());
        set_recover_attrs(nullptr);
        set_recover_attr("BXR_DFA_SI_ZQ_HOST", "zq1");
        set_recover_attr("BXR_DFA_SI_ZQ_USER", "backup");
        set_recover_attr("password", password.c_str());
        set_recover_attr("BXR_DFA_SI_DEVICE_PATH", "su");
        set_recover_attr("BXR_DFA_SI_ZQTAG", "tag7");
        // These bytes are what each clone's data file is compared with later.
        std::ofstream(data + "/1234567.ss") << "the image of the backup";
        // The identifier stands in both rows of tbl_ss_records and in two columns of tbl_backups.
        // Two rows are needed so that a rewrite reaching only the first one would show.
        kptest::command_output("sqlite3 '" + meta +
                               "/1234567.rec' \"CREATE TABLE tbl_ss_records(ss_time, name); "
                               "INSERT INTO tbl_ss_records VALUES (1234567, 'a'), (1234567, 'b'); "
                               "CREATE TABLE tbl_backups(transactionID, startTime, files); "
                               "INSERT INTO tbl_backups VALUES (1234567, 1234567, 'own');\"");
        ctx = bbb_recover_ctx_new();
        // The identifier is given twice, as an allocated text and as a number, and the two must
        // agree.
        ctx->backupId = strdup("1234567");
        ctx->saveTime = (int64_t)OWN;
        // Quit is global to the process, so a value of 1 left by one test would cancel the clones
        // of the next.
        Quit = 0;
    }
    void TearDown() override
    {
        bbb_recover_ctx_free(ctx);
        ctx = nullptr;
        close_data_target();
        set_recover_attrs(nullptr);
        unsetenv("ZQPSTUB_FAULTS");
        Quit = 0;
    }
    // The query goes to the shell between double quotes. It may hold single quotes, but a double
    // quote, a dollar sign or a backquote in it would be taken by the shell. The result keeps
    // sqlite3's closing newline.
    std::string sql(uint64_t id, const std::string &query)
    {
        return kptest::command_output("sqlite3 '" + meta + "/" + std::to_string(id) + ".rec' \"" + query +
                                      "\"");
    }
    // The suffix picks the folder: ".ss" is looked for among the data files, anything else among
    // the metadata. has(1234568, ".rec") asks for 1234568.rec in meta.
    bool has(uint64_t id, const char *suffix)
    {
        return std::filesystem::exists((strcmp(suffix, ".ss") == 0 ? data : meta) + "/" + std::to_string(id) +
                                       suffix);
    }
};

TEST_F(RestoreClones, OneCloneAStreamEachNamingItself)
{
    if (!kptest::in_fresh_process()) return;
    // an existing data file and an existing metadata file each take their identifier
    std::ofstream(data + "/1234568.ss") << "another backup's";
    std::ofstream(meta + "/1234570.rec") << "another backup's";
    // caught turns an error thrown by the call into a pointer, null when the call ran to its end.
    // The text streamed after the assertion is evaluated only when it fails, so a null e is not
    // followed.
    errinfo *e = kptest::caught([&] { make_restore_clones(ctx, 3); });
    ASSERT_EQ(e, nullptr) << e->text;
    // 1234568 is taken by a data file and 1234570 by a metadata file, so three streams get
    // 1234569, 1234571 and 1234572. A gap is stepped over and does not lower the number of clones.
    EXPECT_EQ(restore_clone_ids(ctx), (std::vector<uint64_t>{1234569, 1234571, 1234572}));
    EXPECT_STREQ(ctx->backupId, "1234567");
    EXPECT_EQ(ctx->saveTime, (int64_t)OWN);
    for (uint64_t id : {1234569ull, 1234571ull, 1234572ull}) {
        const std::string n = std::to_string(id);
        EXPECT_EQ(kptest::stored_bytes(data + "/" + n + ".ss"), "the image of the backup");
        // With distinct, one line comes back only if both rows were given the clone's identifier;
        // a row left at 1234567 would add a second line.
        EXPECT_EQ(sql(id, "select distinct ss_time from tbl_ss_records"), n + "\n");
        EXPECT_EQ(sql(id, "select transactionID || ' ' || startTime from tbl_backups"), n + " " + n + "\n");
        // The column held 'own' in the backup and is replaced as a whole. Its three entries name
        // the stub, the metadata file and the data file, with paths that begin at tag7 and leave
        // out the zq1 and su folders above it.
        EXPECT_EQ(sql(id, "select files from tbl_backups"),
                  "{\"files\": [{\"file\": {\"name\": \"tag7/" + n +
                      "\", \"type\": \"stub\"}}, {\"file\": {\"name\": "
                      "\"tag7/1/2.0/meta_rec/_ts10k_123/" +
                      n +
                      ".rec\", \"type\": \"metadata\"}}, {\"file\": {\"name\": "
                      "\"tag7/1/2.0/data_ss/_ts10k_123/" +
                      n + ".ss\", \"type\": \"data\"}}]}\n");
        // The copy on which the metadata was rewritten must be gone from the agent's tmp folder.
        EXPECT_FALSE(std::filesystem::exists(std::string(find_filewardtmpdir()) + "/" + n + ".rec"));
    }
    // the backup's own files are untouched, the others' too
    EXPECT_EQ(sql(OWN, "select transactionID || files from tbl_backups"), "1234567own\n");
    EXPECT_EQ(kptest::slurp(meta + "/1234570.rec"), "another backup's");

    // removing the listed clones leaves the backup and the others' files alone
    std::vector<uint64_t> ids = restore_clone_ids(ctx);
    ASSERT_EQ(kptest::caught([&] { remove_clone_files("1234567", OWN, ids); }), nullptr);
    for (uint64_t id : {1234569ull, 1234571ull, 1234572ull}) {
        EXPECT_FALSE(has(id, ".ss")) << id;
        EXPECT_FALSE(has(id, ".rec")) << id;
    }
    EXPECT_TRUE(has(OWN, ".ss"));
    EXPECT_TRUE(has(1234568, ".ss"));
}

// The fault rules count the clone calls of one source: the third metadata
// clone, or the second data clone, is refused.
void failing_clone_leaves_nothing(RestoreClones &t, const char *faults, size_t listed)
{
    // The rule is set before standin_root is called again, as SetUp called it with the variable
    // unset. The parameter listed is the number of clones the context must name after the failure.
    setenv("ZQPSTUB_FAULTS", faults, 1);
    kptest::standin_root(t.dir.path());
    errinfo *e = kptest::caught([&] { make_restore_clones(t.ctx, 4); });
    ASSERT_NE(e, nullptr);
    err_free(e);
    EXPECT_EQ(restore_clone_ids(t.ctx).size(), listed);
    EXPECT_STREQ(t.ctx->backupId, "1234567");
    // The fault is lifted and the target closed before the removal, which therefore has to work
    // from the identifiers in the context alone.
    unsetenv("ZQPSTUB_FAULTS");
    close_data_target();
    std::vector<uint64_t> ids = restore_clone_ids(t.ctx);
    ASSERT_EQ(kptest::caught([&] { remove_clone_files("1234567", OWN, ids); }), nullptr);
    // No other file takes an identifier here, so four streams could have used only 1234568 to
    // 1234571, and looking at these four finds any leftover.
    for (uint64_t id = OWN + 1; id <= OWN + 4; id++) {
        EXPECT_FALSE(t.has(id, ".ss")) << id;
        EXPECT_FALSE(t.has(id, ".rec")) << id;
    }
    EXPECT_TRUE(t.has(OWN, ".ss") && t.has(OWN, ".rec"));
}

TEST_F(RestoreClones, AFailedMetadataCloneIsListedSoNothingStaysBehind)
{
    if (!kptest::in_fresh_process()) return;
    // The list holds two whole clones and the third, whose data file was made before its metadata
    // was refused. Were the third not listed, its .ss file would stay behind.
    failing_clone_leaves_nothing(*this, "zqp_clone(*.rec)#3=5005:busy", 3);
}

TEST_F(RestoreClones, AFailedDataCloneEndsTheClonesMadeBeforeIt)
{
    if (!kptest::in_fresh_process()) return;
    // The second clone fails at its data file and is not listed, which leaves only the first.
    failing_clone_leaves_nothing(*this, "zqp_clone(*.ss)#2=5005:busy", 1);
}

TEST_F(RestoreClones, NoStreamsMakeNoCloneAndAQuitCancels)
{
    if (!kptest::in_fresh_process()) return;
    EXPECT_EQ(kptest::caught([&] { make_restore_clones(ctx, 0); }), nullptr);
    EXPECT_EQ(ctx->cloneList, nullptr);
    // Set only after the call with 0 streams, which must succeed. The call for 2 streams has to
    // notice it before the first clone, so neither a list nor 1234568.ss may exist afterwards.
    Quit = 1;
    errinfo *e = kptest::caught([&] { make_restore_clones(ctx, 2); });
    ASSERT_NE(e, nullptr);
    EXPECT_NE(std::string(e->text).find("cancel signal received"), std::string::npos) << e->text;
    err_free(e);
    EXPECT_EQ(ctx->cloneList, nullptr);
    EXPECT_FALSE(has(OWN + 1, ".ss"));
}

} // namespace
