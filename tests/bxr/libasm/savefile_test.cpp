// The save-file bookkeeping without peers: the end status in bytes or minus
// KB as a table, the end of the save stream (the final "no more files" word,
// a stream that cannot take it fails the save set), and the media marks of
// sf_end: none for sessions without marks or for client direct, and a mark
// that cannot be sent fails the save set and is reported once. The marks
// reaching a storage node are proved against the media-daemon stand-in in
// tests/bxr/lib/bxrsvr/bxrdirect_start_test.cpp.
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/bxrsvr/bxrprog.h"
#include "bxr/lib/media/mmd.h"
#include "bxr/libasm/savefile.h"
#include "bxr/libasm/savestream.h"
#include "rpc/lib/xdr_fr.h"
#include "tests/support/fdcapture.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <string>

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
    open_stream();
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
    open_stream();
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
