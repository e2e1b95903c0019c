// The index connection of a direct session: the retry rule of the index-only
// set-up as a table, five refused attempts against the authentication
// stand-in (four waits, then 5777), a refusal not worth a retry, and NDMP
// dump indexing over an index session of the test's own back end (records
// take the tape position; a lost record fails the end).
#include "bxr/lib/bxrsvr/bxrindex.h"
#include "bxr/lib/bxrsvr/bxrsession.h"
#include "bxr/lib/media/index.h"
#include "bxr/lib/media/index_sd.h"
#include "bxr/lib/rap/bxr_auth.h"
#include "rpc/lib/auth.h"
#include "rpc/lib/gsskrzmv1.h"
#include "rpc/lib/rpc_state.h"
#include "tests/bxr/lib/support/authsvc.h"
#include "tests/bxr/lib/support/unixauth.h"
#include "tests/support/fdcapture.h"
#include "tests/support/loopback_names.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>
#include <memory>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

namespace
{

std::vector<unsigned> waits;
void record_wait(unsigned s)
{
    waits.push_back(s);
}

size_t count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        n++;
    return n;
}

TEST(BxrIndex, RetryRule)
{
    struct {
        int code;
        bool retried;
    } cases[] = {
        {23008, true}, {25008, true},  {24012, true},  {22012, false}, {-13, true},
        {13005, true}, {75008, false}, {25010, false}, {0, false},
    };
    for (auto &c : cases) {
        EXPECT_EQ(bxr_index_retryable(c.code), c.retried ? 1 : 0) << c.code;
    }
    EXPECT_STREQ(index_vers_str(), "6");
}

using kptest::no_session_key;

// Every peer allows AUTH_UNIX alone: the stand-ins hold no key of their own.
using kptest::unix_table;

struct BxrIndexSetup : ::testing::Test {
    void SetUp() override
    {
        gsskrzmv1_set_ssnkey_source(no_session_key);
        krzm_auth_set_retry_wait(10);
        auth.route();
        set_global_auth_methods(&unix_table);
        krzm_authinit(nullptr, "bxrd", 1, nullptr);
        waits.clear();
        index_sd_set_wait(record_wait);
    }
    void TearDown() override
    {
        index_sd_set_wait(nullptr);
        bxr_exit();
        set_global_auth_methods(nullptr);
        auth_.reset();
        rpc_lib_t_clean_afteruse();
    }
    // Runs the index-only set-up with every authentication answered by code; returns what it printed.
    std::string refused(int code, errinfo **e)
    {
        kptest::auth_step s;
        s.status = 2;
        s.code = code;
        auth.script(KRZM_AUTH, std::vector<kptest::auth_step>(20, s));
        kptest::fdcapture err(2, dir.file("stderr"));
        *e = bxr_index_connect_setup("localhost", "client-a", BXR_INDEX_SAVE);
        return err.finish();
    }
    struct names {
        names() { kptest::name_v6_loopback(); }
    } names_;
    kptest::tempdir dir;
    std::unique_ptr<kptest::auth_standin> auth_{new kptest::auth_standin};
    kptest::auth_standin &auth = *auth_;
};

TEST_F(BxrIndexSetup, FiveAttemptsTwoSecondsApartThenGivesUp)
{
    errinfo *e = nullptr;
    std::string said = refused(25008, &e);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, 25008) << e->text;
    EXPECT_EQ(waits, (std::vector<unsigned>{2, 2, 2, 2}));
    EXPECT_EQ(count(said, "Waiting 2 seconds, then retrying the operation"), 4u) << said;
    EXPECT_EQ(count(said, "Brellix server localhost: "), 4u) << said;
    EXPECT_EQ(count(said, "Cannot open "), 1u) << said;
    EXPECT_NE(said.find("session with localhost"), std::string::npos) << said;
    bxr_t *t = get_bxr_t_varp();
    EXPECT_EQ(t->session_open, 1u); // left in direct mode
    EXPECT_STREQ(t->bxr_sc.bxr_idxname, "client-a");
    EXPECT_STREQ(t->bxr_server, "localhost");
    EXPECT_EQ(t->bxr_sc.index_clnt, nullptr);
    EXPECT_EQ(t->bxr_sc.index_handle, nullptr);
}

TEST_F(BxrIndexSetup, AnErrorNotWorthARetryEndsAtOnce)
{
    errinfo *e = nullptr;
    std::string said = refused(22012, &e);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, 22012);
    EXPECT_TRUE(waits.empty());
    EXPECT_EQ(count(said, "Waiting"), 0u) << said;
    EXPECT_EQ(count(said, "Cannot open "), 1u) << said;
}

// ---- NDMP dump indexing over a back end of the test ----

struct store_log {
    std::vector<std::pair<uint64_t, uint64_t>> stored; // offset, length
    std::vector<std::string> names;
    int fail_from = -1; // stores from this one on fail
    int ends = 0;
    errinfo *end_error = nullptr;
} logx;

errinfo *fake_store(index_handle *, idxrec6 *r, int)
{
    int n = (int)(logx.stored.size() + logx.names.size());
    if (logx.fail_from >= 0 && n >= logx.fail_from) {
        logx.names.push_back(r->sr_filename ? r->sr_filename : "");
        return err_setstr(ERR_TYPE_RPC, 55012, "index store refused");
    }
    logx.stored.push_back({r->sr_id, r->sr_size});
    return nullptr;
}
errinfo *fake_end(index_handle *h, int)
{
    logx.ends++;
    free(h);
    return logx.end_error;
}
void fake_free(index_handle *h)
{
    free(h);
}

index_funcs fake_funcs()
{
    index_funcs f;
    memset(&f, 0, sizeof f);
    f.index_store = fake_store;
    f.index_end = fake_end;
    f.index_free_handle = fake_free;
    return f;
}

struct BxrDmpix : ::testing::Test {
    void SetUp() override
    {
        logx = store_log();
        funcs = fake_funcs();
        bxr_t *t = get_bxr_t_varp();
        // The appliance-kept index in server-independent mode: the connection is only forgotten.
        t->si_mode = 1;
        bxr_sc *sc = &t->bxr_sc;
        sc->index_clnt = reinterpret_cast<CLIENT *>(&marker);
        index_handle *h = static_cast<index_handle *>(calloc(1, sizeof *h));
        h->funcs = &funcs;
        sc->index_handle = h;
        sc->index_error = 0;
        sc->sf_end_fn = dmpix_record_store;
    }
    void TearDown() override
    {
        bxr_t *t = get_bxr_t_varp();
        index_destroy();
        t->si_mode = 0;
        sfhead_free(&t->bxr_sc.sfhead);
        memset(&t->bxr_sc.sfhead, 0, sizeof t->bxr_sc.sfhead);
    }
    void file(const char *name, uint64_t off, uint64_t len)
    {
        bxr_sc *sc = &get_bxr_t_varp()->bxr_sc;
        free(sc->sfhead.sf_saverec.sr_filename);
        sc->sfhead.sf_saverec.sr_filename = strdup(name);
        bxrdmpix_set_tape_position(off, len);
        EXPECT_EQ(sc->sf_end_fn(), 1); // the stream always goes on
    }
    index_funcs funcs;
    int marker = 0;
    kptest::tempdir dir;
};

TEST_F(BxrDmpix, RecordsTakeTheTapePositionAndTheEndSucceeds)
{
    file("/a", 0, 512);
    file("/b", 5000000000ull, 1024); // offsets beyond 32 bits
    EXPECT_EQ(logx.stored, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 512}, {5000000000ull, 1024}}));
    EXPECT_EQ(bxrdmpix_index_end(), nullptr);
    EXPECT_EQ(logx.ends, 1);
    bxr_sc *sc = &get_bxr_t_varp()->bxr_sc;
    EXPECT_EQ(sc->index_handle, nullptr);
    EXPECT_EQ(sc->index_clnt, nullptr);
    // Nothing open: success without an end.
    EXPECT_EQ(bxrdmpix_index_end(), nullptr);
    EXPECT_EQ(logx.ends, 1);
}

TEST_F(BxrDmpix, LostRecordsFailTheEndAndOnlyTheFirstIsPrinted)
{
    logx.fail_from = 1;
    kptest::fdcapture err(2, dir.file("stderr"));
    file("/a", 0, 512);
    file("/b", 512, 512);
    file("/c", 1024, 512);
    std::string said = err.finish();
    EXPECT_EQ(count(said, "index store refused"), 1u) << said;
    EXPECT_EQ(logx.names, (std::vector<std::string>{"/b", "/c"}));
    EXPECT_EQ(get_bxr_t_varp()->bxr_sc.index_error, 2u);
    errinfo *e = bxrdmpix_index_end();
    ASSERT_NE(e, nullptr); // an index with lost records is no success
    EXPECT_NE(std::string(e->text).find("2 index records"), std::string::npos) << e->text;
    EXPECT_EQ(logx.ends, 1);
    err_free(e);
}

TEST_F(BxrDmpix, TheEndsOwnErrorIsReturned)
{
    logx.end_error = err_setstr(ERR_TYPE_RPC, 55013, "end refused");
    file("/a", 0, 1);
    errinfo *e = bxrdmpix_index_end();
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->text, "end refused");
}

TEST_F(BxrDmpix, IndexEndAndCloseForgetTheSession)
{
    bxr_sc *sc = &get_bxr_t_varp()->bxr_sc;
    bxr_index_connect_close(); // end operation 1; the appliance connection is forgotten
    EXPECT_EQ(logx.ends, 1);
    EXPECT_EQ(sc->index_handle, nullptr);
    EXPECT_EQ(sc->index_clnt, nullptr);
    // With no session, bxr_index_end gives the index client's own error.
    errinfo *e = bxr_index_end();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 141627);
}

} // namespace
