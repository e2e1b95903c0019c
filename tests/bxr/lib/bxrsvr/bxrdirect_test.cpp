// The direct save of a backup server session: the client-direct choice, the
// index flush decisions, the binding in server-independent mode, the set-up
// refused by the authentication stand-in, and (under netns-run, against the
// loopback media stand-in) the traditional data path from bxr_save to
// bxr_end byte for byte, a failed save set ending with 100737, and the
// checkpoint flush with and without checkpoint restart on the storage node.
#include "bxr/lib/bxrsvr/bxrdirect.h"
#include "bxr/lib/bxrsvr/bxrindex.h"
#include "bxr/lib/bxrsvr/bxrsession.h"
#include "bxr/lib/media/index.h"
#include "bxr/lib/media/mmd_save.h"
#include "bxr/lib/rap/bxr_auth.h"
#include "bxr/lib/storage/dfsave.h"
#include "liblocal/kp_kpui.h"
#include "rpc/lib/auth.h"
#include "rpc/lib/gsskrzmv1.h"
#include "rpc/lib/rpc_state.h"
#include "rpc/lib/xdr_fr.h"
#include "tests/bxr/lib/bxrsvr/bxrd_standin.h"
#include "tests/bxr/lib/media/mmd_xfer_standin.h"
#include "tests/bxr/lib/support/authsvc.h"
#include "tests/bxr/lib/support/unixauth.h"
#include "tests/support/loopback_names.h"

#include <gtest/gtest.h>
#include <memory>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

namespace
{

// The match ignores case, and a value that is neither yes nor no, such as "maybe", an empty string
// or null, falls back instead of failing.
TEST(BxrDirect, ClientDirectChoice)
{
    struct {
        const char *value;
        int choice;
    } cases[] = {{"Yes", BXR_DFA_REQUIRED}, {"yes", BXR_DFA_REQUIRED},      {"No", BXR_DFA_NO},
                 {"NO", BXR_DFA_NO},        {"Fallback", BXR_DFA_FALLBACK}, {"maybe", BXR_DFA_FALLBACK},
                 {"", BXR_DFA_FALLBACK},    {nullptr, BXR_DFA_FALLBACK}};
    for (auto &c : cases) {
        EXPECT_EQ(bxr_dfa_choice(c.value), c.choice) << (c.value ? c.value : "(none)");
    }
}

// Stands in for the index back end's lookup. It echoes the requested time into a fresh record, so
// the caller can tell that its argument came through, and the caller must free that record.
errinfo *last_rec(index_handle *, int64_t t, idxrec6 **rec)
{
    *rec = static_cast<idxrec6 *>(calloc(1, sizeof(idxrec6)));
    (*rec)->sr_savetime = t;
    return nullptr;
}

TEST(BxrDirect, IndexFlushDecisionsAndTheLastRecord)
{
    // This is the thread's own session state, not a copy, so whatever a case sets here must be put
    // back before the next case runs.
    bxr_sc *sc = &get_bxr_t_varp()->bxr_sc;
    idxrec6 r;
    memset(&r, 0, sizeof r);
    r.sr_filename = (char *)"/a";
    sc->index_reserve = 0;
    EXPECT_EQ(bxr_index_will_flush(nullptr), 0);
    EXPECT_EQ(bxr_index_will_flush(&r), 1); // no reserve: every record
    sc->index_reserve = 64;
    EXPECT_EQ(bxr_index_will_flush(&r), 1); // no index buffer has room
    sc->index_reserve = 0;

    idxrec6 *out = nullptr;
    errinfo *e = bxr_get_last_file_by_time(5, &out); // no index session
    ASSERT_NE(e, nullptr);
    // Only the last three digits are compared, so the part of the code above them may vary.
    EXPECT_EQ(e->code % 1000, 22);
    index_funcs f;
    memset(&f, 0, sizeof f);
    f.index_get_last_rec6 = last_rec;
    index_handle h;
    memset(&h, 0, sizeof h);
    h.funcs = &f;
    sc->index_handle = &h;
    // Never filled in; its address merely makes the out-pointer non-null for the rejected call.
    idxrec6 held;
    out = &held;
    e = bxr_get_last_file_by_time(5, &out); // the out-pointer must hold null
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code % 1000, 22);
    out = nullptr;
    ASSERT_EQ(bxr_get_last_file_by_time(1700000000, &out), nullptr);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->sr_savetime, 1700000000);
    free(out);
    // The handle and its function table live on this stack frame, so the session must drop the
    // pointer before the case returns.
    sc->index_handle = nullptr;
}

TEST(BxrDirect, FlushesWithoutAStreamOrAMediaHandle)
{
    bxr_t *t = get_bxr_t_varp();
    bxr_sc *sc = &t->bxr_sc;
    // Cleared first, so that the 1 checked below can only come from the flush itself.
    sc->sc_error = 0;
    errinfo *e = bxr_mm_xdr_flush();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 71484);
    EXPECT_EQ(e->code, 25012);
    EXPECT_EQ(sc->sc_error, 1u);

    // A stream that flushes, but no media handle for the checkpoint.
    sc->sc_error = 0;
    sc->start_cb_data = static_cast<char *>(malloc(BXR_CHUNK_SIZE));
    // With a working stream the flush gets past the check that gave 71484 and stops at the missing
    // media handle, with 71485.
    ASSERT_TRUE(xdrfrw2_create(&sc->sc_xdrs, nullptr, traditional_chunk_refill));
    e = bxr_mm_chunk_flush();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 71485);
    EXPECT_EQ(e->code, 55180);
    EXPECT_EQ(sc->sc_error, 1u);
    // With the save failed the refill sends nothing and hands the buffer back.
    unsigned int len = 7;
    // Relies on sc_error still being 1 from the failed checkpoint flush. The length starts at 7 so
    // that a refill which left it alone would show.
    EXPECT_EQ(traditional_chunk_refill(&sc->sc_xdrs, sc->start_cb_data, &len, nullptr, 0), sc->start_cb_data);
    EXPECT_EQ(len, (unsigned)BXR_CHUNK_SIZE);
    xdr_destroy(&sc->sc_xdrs);
    // Zeroed after the destroy, so a later case on this thread starts without a stream, as the
    // first half of this one did.
    memset(&sc->sc_xdrs, 0, sizeof sc->sc_xdrs);
    free(sc->start_cb_data);
    sc->start_cb_data = nullptr;
    sc->sc_error = 0;
}

TEST(BxrDirect, ServerIndependentBindingHasNoCredentials)
{
    bxr_t *t = get_bxr_t_varp();
    t->si_mode = 1;
    attrlist al = attrlist_build("auth mode", "save", nullptr, nullptr);
    // A deliberately wrong non-null start value: the null check below then proves that the call
    // wrote the pointer.
    kp_authgen_cred *creds = reinterpret_cast<kp_authgen_cred *>(&al); // overwritten
    krzmsvc_parms *svc = nullptr;
    ASSERT_EQ(acquire_mm_binding("zq1.example", nullptr, "bxrmmd", al, &creds, &svc), nullptr);
    EXPECT_EQ(creds, nullptr);
    ASSERT_NE(svc, nullptr);
    EXPECT_STREQ(svc->ksp_host, "zq1.example");
    EXPECT_STREQ(attrlist_getvalue(svc->ksp_attrs, "auth mode"), "save");
    EXPECT_NE(svc->ksp_attrs, al); // a copy
    // Frees the copied attributes along with the parameters, so the caller's list still needs its
    // own free.
    free_krzmsvc_parms(svc);
    attrlist_free(al);
    t->si_mode = 0;
}

using kptest::no_session_key;

// Every peer allows AUTH_UNIX alone: the stand-ins hold no key of their own.
using kptest::unix_table;

struct BxrDirectSetup : ::testing::Test {
    void SetUp() override
    {
        gsskrzmv1_set_ssnkey_source(no_session_key);
        krzm_auth_set_retry_wait(10);
        auth.route();
        set_global_auth_methods(&unix_table);
        krzm_authinit(nullptr, "bxrd", 1, nullptr);
        bxr_t *t = get_bxr_t_varp();
        free(t->bxr_server); // what an earlier case left on this thread
        // The thread state owns this string on the heap, which is why the old one is freed and the
        // new one duplicated.
        t->bxr_server = strdup("localhost");
        t->bxr_sc.savetime = 1700000000;
    }
    void TearDown() override
    {
        bxr_exit();
        set_global_auth_methods(nullptr);
        // From here the reference auth dangles; nothing may use it after the session and the
        // method table have been dropped above.
        auth_.reset();
        rpc_lib_t_clean_afteruse();
    }
    errinfo *setup(attrlist *list, uint32_t index_mode = 0)
    {
        return bxr_direct_save_setup("client-a", "/data", 1, CTX_SAVE, 0, 2, list, index_mode, 0);
    }
    struct names {
        names() { kptest::name_v6_loopback(); }
    } names_;
    std::unique_ptr<kptest::auth_standin> auth_{new kptest::auth_standin};
    kptest::auth_standin &auth = *auth_;
};

TEST_F(BxrDirectSetup, RefusedBindingIsReturnedAndNothingIsHeld)
{
    kptest::auth_step refuse;
    refuse.status = 2;
    refuse.code = 22013;
    // Ten copies of the refusal, so that repeated attempts meet the same answer.
    auth.script(KRZM_PARMS, std::vector<kptest::auth_step>(10, refuse));
    attrlist list = attrlist_build("volume pool", "Default", nullptr, nullptr);
    errinfo *e = setup(&list);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, 22013) << e->text;
    bxr_t *t = get_bxr_t_varp();
    EXPECT_EQ(t->bxr_sc.bxr_mm_handle, nullptr);
    EXPECT_EQ(t->session_open, 0u);
    auto seen = auth.seen();
    ASSERT_FALSE(seen.empty());
    // The last request seen was for the storage daemon's service, so the set-up ended at that
    // binding.
    EXPECT_EQ(seen.back().service, "bxrmmd");
    attrlist_free(list);
}

TEST_F(BxrDirectSetup, UnreachableStorageNodeGives152632)
{
    // The service names a daemon on "svchost", which cannot be reached.
    attrlist list = nullptr;
    errinfo *e = setup(&list, 1);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 152632) << e->text;
    EXPECT_NE(std::string(e->text).find("Failed to connect to storage node on svchost"), std::string::npos)
        << e->text;
    bxr_t *t = get_bxr_t_varp();
    EXPECT_EQ(t->bxr_sc.bxr_mm_handle, nullptr);
    EXPECT_EQ(t->bxr_sc.sc_stream_flag, 0); // index mode 1: no index entries
    attrlist_free(list);
}

// ---- the data path against the loopback media daemon ----

using BxrDirectNetns = xferstandin::netns;

// Fills the whole identifier with one byte, so different arguments give different save set ids.
kpui_t id(uint8_t b)
{
    kpui_t k;
    memset(k.bytes, b, sizeof k.bytes);
    return k;
}

// The thread as a traditional direct save leaves it, on the stand-in's connection.
void traditional_session(xferstandin::handle &c, uint8_t ssid)
{
    bxr_t *t = get_bxr_t_varp();
    bxr_sc *sc = &t->bxr_sc;
    // Allocated on the heap because the session takes it over and bxr_end releases it.
    mm_handle *h = static_cast<mm_handle *>(calloc(1, sizeof *h));
    h->clnt = c.h.clnt;
    h->vers = c.h.vers;
    c.h.clnt = nullptr; // the session's now
    sc->bxr_mm_handle = h;
    t->session_open = 1;
    t->session_type = CTX_SAVE;
    sc->bxr_ssid = id(ssid);
    sc->ss_start_time = 1700000000;
    sc->start_cb_data = static_cast<char *>(malloc(BXR_CHUNK_SIZE));
    // A failed ASSERT only leaves this helper, so callers wrap the call in ASSERT_NO_FATAL_FAILURE
    // to stop as well.
    ASSERT_TRUE(xdrfrw2_create(&sc->sc_xdrs, nullptr, traditional_chunk_refill));
    dfile_info_t *dfi = static_cast<dfile_info_t *>(calloc(1, sizeof *dfi));
    // Copied from the session, so bxr_ssid has to be set before this.
    dfi->ssid = sc->bxr_ssid;
    sc->sc_xdrs.x_public = dfi;
    // Makes ss_size the stream's byte counter, which must follow the stream's creation; the size
    // reported by bxr_end is checked against it.
    xdr_control(&sc->sc_xdrs, XDR_CTL_BYTECOUNTER, &sc->ss_size);
}

// Builds the expected XDR form of a body: a big-endian length word, the bytes, then zeros up to a
// multiple of four. "one" becomes 00 00 00 03, the three letters and one zero, 8 bytes in all.
std::string counted(const std::string &b)
{
    std::string out(4, '\0');
    uint32_t n = (uint32_t)b.size();
    for (int i = 0; i < 4; i++)
        out[i] = (char)(n >> (24 - 8 * i));
    out += b;
    // The outer remainder keeps a length that is already a multiple of four from gaining four
    // needless zeros.
    out.append((4 - b.size() % 4) % 4, '\0');
    return out;
}

TEST_F(BxrDirectNetns, TraditionalSaveArrivesByteForByte)
{
    xferstandin::daemon d;
    ASSERT_GT(d.port, 0);
    xferstandin::handle c(d.port);
    ASSERT_NE(c.h.clnt, nullptr);
    ASSERT_NO_FATAL_FAILURE(traditional_session(c, 4));
    // The bodies cover padding, a long run and embedded zeros. The last needs its explicit length,
    // since a plain C string would end at its first byte.
    std::string bodies[3] = {"one", std::string(25000, 'x'), std::string("\0\1\2", 3)};
    std::string expect;
    for (auto &b : bodies) {
        bxrtest::body body{b};
        errinfo *e = bxr_save(bxrtest::xdr_body, &body);
        // The message is evaluated only when the check fails, so e->text is not read through a
        // null pointer.
        ASSERT_EQ(e, nullptr) << e->text;
        expect += counted(b);
    }
    ctxstatus_v2 st;
    errinfo *e = bxr_end(&st);
    ASSERT_EQ(e, nullptr) << e->text;
    // 8 + 25004 + 8 = 25020 bytes; the closing zero word brings what the daemon receives to 25024.
    EXPECT_EQ(st.cs_size, expect.size()); // the final "no more files" is not counted
    expect += std::string(4, '\0');
    std::lock_guard<std::mutex> g(d.mutex);
    EXPECT_EQ(d.data.size(), expect.size());
    // Compared as a plain truth value, so a mismatch does not print both 25 KB strings.
    EXPECT_TRUE(d.data == expect);
    EXPECT_EQ(d.send_files, std::vector<uint64_t>{0});
    EXPECT_EQ(get_bxr_t_varp()->bxr_sc.bxr_mm_handle, nullptr); // released
}

TEST_F(BxrDirectNetns, AFailedSaveSetEndsWith100737AndIsNotSent)
{
    xferstandin::daemon d;
    xferstandin::handle c(d.port);
    ASSERT_NO_FATAL_FAILURE(traditional_session(c, 5));
    bxrtest::body body{"data"};
    ASSERT_EQ(bxr_save(bxrtest::xdr_body, &body), nullptr);
    // Set by hand: the data went out without error, yet one index error is enough to fail the
    // whole save set.
    get_bxr_t_varp()->bxr_sc.index_error = 1;
    ctxstatus_v2 st;
    errinfo *e = bxr_end(&st);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 100737);
    EXPECT_NE(std::string(e->text).find("failed due to unrecoverable errors"), std::string::npos) << e->text;
    EXPECT_EQ(st.cs_size, 0u); // cleared on error
    EXPECT_EQ(get_bxr_t_varp()->bxr_sc.bxr_mm_handle, nullptr);
    std::lock_guard<std::mutex> g(d.mutex);
    EXPECT_TRUE(d.send_files.empty());
}

TEST_F(BxrDirectNetns, CheckpointFlushTellsTheStorageNode)
{
    xferstandin::daemon d;
    xferstandin::handle c(d.port);
    ASSERT_NO_FATAL_FAILURE(traditional_session(c, 6));
    bxr_sc *sc = &get_bxr_t_varp()->bxr_sc;
    bxrtest::body body{std::string(300, 'c')};
    ASSERT_EQ(bxr_save(bxrtest::xdr_body, &body), nullptr);
    sc->ss_files = 1;
    ASSERT_EQ(bxr_mm_chunk_flush(), nullptr);
    {
        // The lock ends with this block; held across the next flush, it could block the daemon's
        // thread while the flush waits for its answer.
        std::lock_guard<std::mutex> g(d.mutex);
        ASSERT_EQ(d.cr_updates.size(), 1u);
        // One file, from ss_files set above, and 304 bytes: the 4-byte length plus 300 of data,
        // which needs no padding.
        EXPECT_EQ(d.cr_updates[0], (std::pair<uint64_t, uint64_t>{1, 304}));
        EXPECT_EQ(d.data, counted(std::string(300, 'c')));
        d.cr_served = false; // a storage node without checkpoint restart
    }
    errinfo *e = bxr_mm_chunk_flush();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 101346);
    EXPECT_EQ(e->code, 55000);
    // The session was built by hand without a node name, so the message shows a question mark.
    EXPECT_NE(std::string(e->text).find("Storage node '?'"), std::string::npos) << e->text;
    EXPECT_EQ(sc->sc_error, 1u);
    // This case does not go through bxr_end, so the session is dropped here, while the daemon and
    // its connection still exist.
    bxr_exit();
}

} // namespace
