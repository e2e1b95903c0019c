// The save-file bookkeeping without peers: the end status in bytes or minus
// KB as a table, the end of the save stream (the final "no more files" word,
// a stream that cannot take it fails the save set), and the media marks of
// sf_end: none for sessions without marks or for client direct, and a mark
// that cannot be sent fails the save set and is reported once. The marks
// reaching a storage node are proved against the media-daemon stand-in in
// tests/bxr/lib/bxrsvr/bxrdirect_start_test.cpp. Also the cut-off check
// where no continuation is due or possible, a continuation that cannot
// flush, and the output folder of a name as a table; continued save sets
// against a media daemon are proved in sscont_test.cpp.
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/bxrsvr/savefile.h"
#include "bxr/lib/media/bxrprog.h"
#include "bxr/lib/media/mmd.h"
#include "bxr/lib/savestream.h"
#include "liblocal/debug.h"
#include "rpc/lib/xdr_fr.h"
#include "tests/support/fdcapture.h"
#include "tests/support/tempdir.h"

#include <fstream>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

std::string sent; // what the test stream's sink was handed
char sink_buf[1024];

char *sink(XDR *, char *buf, unsigned int *len, const char *buf2, unsigned int len2)
{
    if (buf != nullptr) sent.append(buf, *len);
    if (buf2 != nullptr) sent.append(buf2, len2);
    *len = sizeof sink_buf;
    return sink_buf;
}

struct SaveFile : ::testing::Test {
    bxr_t *t = get_bxr_t_varp();
    bxr_sc *sc = &t->bxr_sc;
    uint32_t interval = Mark_interval;
    kptest::tempdir dir;
    void SetUp() override
    {
        sent.clear();
        bxr_sc_init(sc);
    }
    void TearDown() override
    {
        if (sc->sc_xdrs.x_ops != nullptr) xdr_destroy(&sc->sc_xdrs);
        memset(&sc->sc_xdrs, 0, sizeof sc->sc_xdrs);
        free(sc->bxr_mm_handle);
        sfhead_free(&sc->sfhead);
        bxr_sc_init(sc);
        t->dfa = 0;
        Mark_interval = interval;
    }
    void open_stream()
    {
        ASSERT_TRUE(xdrfrw2_create(&sc->sc_xdrs, nullptr, sink));
        xdr_control(&sc->sc_xdrs, XDR_CTL_BYTECOUNTER, &sc->ss_size);
    }
};

TEST_F(SaveFile, EndStatusInBytesOrMinusKilobytes)
{
    struct {
        uint64_t size, earlier_kb;
        int64_t expect;
    } cases[] = {
        {0, 0, 0},
        {2147483647ull, 0, 2147483647ll},
        {2147483648ull, 0, -2097152ll}, // one byte more: minus the KB
        {1025, 5, -7},                  // continued: earlier KB plus this set's, rounded up
        {5000000000ull, 0, -4882813ll}, // beyond 32 bits
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.size);
        sc->ss_size = c.size;
        sc->ss_total_kb = c.earlier_kb;
        sc->ss_files = 12;
        sc->ss_start_time = (int64_t)time(nullptr);
        ctxstatus_v2 st;
        ASSERT_EQ(gen_ctxstatus(sc, &st, 0), 1);
        EXPECT_EQ((int64_t)st.cs_size, c.expect);
        EXPECT_EQ(st.cs_nfiles, 12);
        EXPECT_GE(st.when, 0);
    }
}

TEST_F(SaveFile, EndOfStreamWritesTheLastWordOrFailsTheSaveSet)
{
    ASSERT_NO_FATAL_FAILURE(open_stream());
    ASSERT_TRUE(xdr_putbytes(&sc->sc_xdrs, "abcd", 4));
    ctxstatus_v2 st;
    ASSERT_EQ(gen_ctxstatus(sc, &st, 1), 1);
    EXPECT_EQ(sent, std::string("abcd") + std::string(4, '\0'));
    EXPECT_EQ(st.cs_size, 4u); // the counter was detached before the last word
    EXPECT_EQ(sc->sc_error, 0u);

    // No stream to end: the save set has failed, though the status is still filled in.
    xdr_destroy(&sc->sc_xdrs);
    memset(&sc->sc_xdrs, 0, sizeof sc->sc_xdrs);
    sc->ss_size = 10;
    EXPECT_EQ(gen_ctxstatus(sc, &st, 1), 0);
    EXPECT_EQ(sc->sc_error, 1u);
    EXPECT_EQ(st.cs_size, 10u);
}

TEST_F(SaveFile, MarksAreLeftOutWhereTheSessionTakesNone)
{
    struct {
        bool no_marks, dfa, handle;
    } cases[] = {{true, false, true}, {false, true, true}, {false, false, false}};
    Mark_interval = 100;
    for (auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.no_marks) + std::to_string(c.dfa) + std::to_string(c.handle));
        sc->no_marks = c.no_marks;
        t->dfa = c.dfa;
        free(sc->bxr_mm_handle);
        sc->bxr_mm_handle = c.handle ? static_cast<mm_handle *>(calloc(1, sizeof(mm_handle))) : nullptr;
        sc->sf_file_start = 0;
        sc->ss_size = 500;
        sc->since_mark = 0;
        kptest::fdcapture err(2, dir.file("stderr"));
        EXPECT_EQ(sf_end(), 1);
        EXPECT_EQ(err.finish(), "");
        EXPECT_EQ(sc->since_mark, 0u); // the count starts again all the same
        EXPECT_EQ(sc->sc_error, 0u);
    }
}

TEST_F(SaveFile, AMarkThatCannotBeSentFailsTheSaveSetOnce)
{
    Mark_interval = 100;
    ASSERT_NO_FATAL_FAILURE(open_stream());
    sc->bxr_mm_handle = static_cast<mm_handle *>(calloc(1, sizeof(mm_handle))); // no connection
    sc->ss_files = 1;
    sc->ss_size = 300;
    {
        kptest::fdcapture err(2, dir.file("stderr1"));
        EXPECT_EQ(sf_end(), 1); // the file itself is ended; the save set has failed
        std::string said = err.finish();
        EXPECT_NE(said.find("mm mark failed"), std::string::npos) << said;
    }
    EXPECT_EQ(sc->sc_error, 1u);
    EXPECT_EQ(sc->since_mark, 0u);
    EXPECT_EQ(sc->sfhead.sf_saverec.sr_size, 300u);
    sc->sf_file_start = 300;
    sc->ss_size = 700;
    kptest::fdcapture err(2, dir.file("stderr2"));
    EXPECT_EQ(sf_end(), 1);
    EXPECT_EQ(err.finish(), ""); // reported once
    EXPECT_EQ(sc->sfhead.sf_saverec.sr_id, 300u);
    EXPECT_EQ(sc->sfhead.sf_saverec.sr_size, 400u);
}

TEST_F(SaveFile, AStreamThatCannotFlushForAMarkFailsTheSaveSet)
{
    Mark_interval = 100;
    sc->bxr_mm_handle = static_cast<mm_handle *>(calloc(1, sizeof(mm_handle)));
    sc->ss_size = 300;
    kptest::fdcapture err(2, dir.file("stderr"));
    EXPECT_EQ(sf_end(), 1);
    std::string said = err.finish();
    EXPECT_NE(said.find("mm failed"), std::string::npos) << said;
    EXPECT_EQ(sc->sc_error, 1u);
}

} // namespace

namespace
{

TEST_F(SaveFile, NoContinuationWhereTheSaveTakesNoCutOff)
{
    struct {
        bool dfa, no_cutoff;
        int64_t savetime;
        uint64_t cutoff, size;
    } cases[] = {
        {true, false, 1700000000, 1024, 5000},  // client direct
        {false, true, 1700000000, 1024, 5000},  // cut-off check switched off
        {false, false, 0, 1024, 5000},          // no save set open
        {false, false, 1700000000, 0, 5000},    // no cut-off
        {false, false, 1700000000, 1024, 1023}, // below it
    };
    for (auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.dfa) + std::to_string(c.no_cutoff) + " " + std::to_string(c.size));
        t->dfa = c.dfa;
        t->no_ss_cutoff = c.no_cutoff;
        sc->savetime = c.savetime;
        sc->ss_cutoff = c.cutoff;
        sc->ss_size = c.size;
        EXPECT_EQ(check_ss_cutoff(&sc->sc_xdrs), 1);
        EXPECT_EQ(sc->ss_size, c.size); // nothing was cut
        EXPECT_EQ(sc->cont_count, 0u);
    }
    t->no_ss_cutoff = 0;
    sc->sc_error = 1;
    EXPECT_EQ(check_ss_cutoff(&sc->sc_xdrs), 0);
}

TEST_F(SaveFile, ContinuationOfAFailedSaveContextDoesNothing)
{
    sc->sc_error = 1;
    sc->ss_size = 5000;
    sc->in_cutoff = 1;
    EXPECT_EQ(sscont(&sc->sc_xdrs, 0), nullptr);
    EXPECT_EQ(sc->in_cutoff, 0u);
    EXPECT_EQ(sc->ss_size, 5000u);
    EXPECT_EQ(sc->cont_count, 0u);
}

TEST_F(SaveFile, AStreamThatCannotFlushFailsTheContinuation)
{
    // No stream: the cut is made, but the flush before the new save set fails the save context.
    sc->savetime = 1700000000;
    sc->ss_cutoff = 1024;
    sc->ss_size = 2000;
    sc->ss_files = 2;
    kptest::fdcapture err(2, dir.file("stderr"));
    EXPECT_EQ(check_ss_cutoff(&sc->sc_xdrs), 0);
    std::string said = err.finish();
    EXPECT_NE(said.find("Failed to continue save set"), std::string::npos) << said;
    EXPECT_EQ(sc->sc_error, 1u);
    EXPECT_EQ(sc->in_cutoff, 0u);
    EXPECT_EQ(sc->ss_total_kb, 2u); // the finished set is counted
    EXPECT_EQ(sc->ss_total_files, 2u);
}

TEST_F(SaveFile, MarksWaitWhileAContinuationRuns)
{
    Mark_interval = 100;
    sc->bxr_mm_handle = static_cast<mm_handle *>(calloc(1, sizeof(mm_handle))); // a mark would fail
    sc->ss_size = 300;
    sc->in_cutoff = 1;
    EXPECT_EQ(sf_end(), 1);
    EXPECT_EQ(sc->sc_error, 0u);
    EXPECT_EQ(sc->sfhead.sf_saverec.sr_size, 300u);
}

TEST_F(SaveFile, EarlierSaveSetsCountInTheStatus)
{
    sc->ss_files = 3;
    sc->ss_total_files = 5;
    sc->ss_total_kb = 2;
    sc->ss_size = 10;
    sc->ss_start_time = (int64_t)time(nullptr);
    ctxstatus_v2 st;
    Debug = 1;
    testing::internal::CaptureStderr();
    ASSERT_EQ(gen_ctxstatus(sc, &st, 0), 1);
    std::string err = testing::internal::GetCapturedStderr();
    Debug = 0;
    EXPECT_EQ(st.cs_nfiles, 8);
    EXPECT_EQ((int64_t)st.cs_size, -3);
    // the summary counts the files of the earlier save sets too
    EXPECT_NE(err.find(", 8 file(s), took"), std::string::npos) << err;
}

TEST(OutputDirPath, FolderOfTheNameIsMade)
{
    kptest::tempdir dir;
    std::string base = dir.path();
    ASSERT_EQ(mkdir((base + "/exists").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((base + "/exists/db!01").c_str(), 0755), 0);
    {
        std::ofstream(base + "/afile") << "x";
    }
    ASSERT_EQ(mkdir((base + "/target").c_str(), 0755), 0);
    ASSERT_EQ(symlink((base + "/target").c_str(), (base + "/link").c_str()), 0);
    ASSERT_EQ(symlink((base + "/nowhere").c_str(), (base + "/dangling").c_str()), 0);
    std::string longname(12288, 'n');
    struct {
        const char *name;
        std::string folder;
        size_t size;
        int msg; // 0 success, -1 EINVAL, else the message expected
        std::string path, made;
    } cases[] = {
        {"db:01", base + "/out", 4096, 0, base + "/out/db!01", base + "/out/db!01"},
        {"db:01", base + "/exists", 4096, 0, base + "/exists/db!01", base + "/exists/db!01"},
        {"a:b:c", base + "/m/i/s", 4096, 0, base + "/m/i/s/a!b!c", base + "/m/i/s/a!b!c"},
        {"db:01", base + "/link", 4096, 85517, "", ""},  // never through a link
        {"db:01", base + "/afile", 4096, 85517, "", ""}, // through a file
        {"db", base + "/dangling", 4096, 85517, "", ""}, // nor a dangling one
        {"db:01", "/tmp/out", 10, 125503, "", ""},
        {longname.c_str(), base, 20000, 125501, "", ""},
        {"", base, 4096, -1, "", ""},
        {nullptr, base, 4096, -1, "", ""},
        {"db", "", 4096, -1, "", ""},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(std::string(c.name != nullptr ? c.name : "(null)").substr(0, 20) + " in " + c.folder);
        std::vector<char> buf(c.size);
        errinfo *e = make_output_dir_path(c.name, c.folder.empty() ? nullptr : c.folder.c_str(), buf.data(),
                                          buf.size());
        if (c.msg == 0) {
            ASSERT_EQ(e, nullptr) << e->text;
            EXPECT_EQ(std::string(buf.data()), c.path);
            struct stat st;
            ASSERT_EQ(stat(c.made.c_str(), &st), 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            EXPECT_EQ(st.st_mode & 0777, 0755u);
            continue;
        }
        ASSERT_NE(e, nullptr);
        if (c.msg == -1) {
            EXPECT_EQ(e->code % 1000, EINVAL);
            EXPECT_EQ(e->code / 10000, ERR_TYPE_SYSTEM);
        } else {
            EXPECT_EQ(e->stx.msgnum, c.msg) << e->text;
        }
        err_free(e);
    }
    EXPECT_EQ(make_output_dir_path("db", base.c_str(), nullptr, 10)->code % 1000, EINVAL);
    // Nothing was made where the links point.
    struct stat st;
    EXPECT_NE(stat((base + "/target/db!01").c_str(), &st), 0);
    EXPECT_NE(stat((base + "/nowhere").c_str(), &st), 0);
}

} // namespace
