// The de-duplication context of a recover stream, its save sets served by a
// media-database stand-in on 127.0.0.1: a stream holding a save set whose
// "*De-duplication" is "Yes" gets the context with that save set's attributes
// and the server, the attributes go into the recover's application list, a
// server-independent session gets none; the context's session is ended
// normally, or aborted when asked or at a quit; a stream thread that fails
// after making the context ends it, and the join waits for a thread of its own
// to be done.
#include "agentbase/agentbus/progress.h"
#include "bxr/browser/recoverlist.h"
#include "bxr/browser/recoverstreams.h"
#include "bxr/lib/bxrsvr/bxrsession.h"
#include "bxr/lib/media/mmdb_conn.h"
#include "bxr/lib/media/objrec.h"
#include "bxr/libasm/asm_t.h"
#include "liblocal/kp_dbgintr.h"
#include "rpc/lib/xdr_untyped.h"
#include "tests/bxr/lib/media/mmdb_recordsvc.h"
#include "tests/support/fdcapture.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

namespace
{

struct DedupContext : recordsvc::World {
    kptest::tempdir dir;
    attrlist plain_attrs = nullptr, dedup_attrs = nullptr, no_attrs = nullptr;
    kpui_t plain, dedup, declined, unknown;
    char *saved_server = nullptr;
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(recordsvc::World::SetUp());
        plain_attrs = attrlist_build("*FILESYSTEM", "/fs", nullptr, nullptr);
        dedup_attrs = attrlist_build("*De-duplication", "Yes", nullptr, "*De-duplication host", "node1",
                                     nullptr, "*Domain", "dom", nullptr, nullptr);
        no_attrs = attrlist_build("*De-duplication", "No", nullptr, nullptr);
        plain = serve(plain_attrs);
        dedup = serve(dedup_attrs);
        declined = serve(no_attrs);
        unknown = recordsvc::id(KPUI_TYPE_SAVESET, recordsvc::Next_id++);
        // the stream thread points its media-database client at the recover server: the stand-in's
        saved_server = RecoverServer;
        RecoverServer = strdup("localhost");
        mif_t *m = get_mif_t_varp();
        free(m->server);
        m->server = strdup("localhost");
        Recover = recover_state{};
        attrlist_free(recover_app_attrs);
        recover_app_attrs = attrlist_build("application", "fs", nullptr, nullptr);
        Quit = 0;
    }
    void TearDown() override
    {
        Quit = 0;
        Recover = recover_state{};
        attrlist_free(recover_app_attrs);
        recover_app_attrs = nullptr;
        free(RecoverServer);
        RecoverServer = saved_server;
        mif_t *m = get_mif_t_varp();
        free(m->server);
        m->server = nullptr;
        mmdb_control(0);
        recordsvc::World::TearDown();
        attrlist_free(plain_attrs);
        attrlist_free(dedup_attrs);
        attrlist_free(no_attrs);
    }
    kpui_t serve(attrlist al)
    {
        ss_t s = {};
        s.ss_ssid = recordsvc::id(KPUI_TYPE_SAVESET, recordsvc::Next_id++);
        s.ss_time = 1000;
        s.ss_al = al;
        std::lock_guard<std::mutex> g(recordsvc::db().m);
        recordsvc::db().sss.push_back(s);
        return s.ss_ssid;
    }
    // A stream (heap) whose recover list names these save sets in order.
    static recstream_info *stream(const std::vector<kpui_t> &ssids)
    {
        recstream_info *s = (recstream_info *)calloc(1, sizeof *s);
        s->name = strdup("127.0.0.1");
        s->w[0] = 7;
        s->w[1] = 42;
        rlist_t **tail = &s->rlist;
        for (const kpui_t &id : ssids) {
            rlist_t *l = (rlist_t *)calloc(1, sizeof *l);
            l->ssid = id;
            *tail = l;
            tail = &l->next;
        }
        return s;
    }
    static void free_stream(recstream_info *s)
    {
        __krzm_xdr_free_pointer(xdr_untyped<recstream_info, xdr_recstream_info>, s);
    }
    // A dedup session with no engine behind it, as the first hash section would have started it.
    static oqasm_session *idle_session()
    {
        oqasm_session *s = (oqasm_session *)calloc(1, sizeof *s);
        s->pid = -1;
        return s;
    }
};

TEST_F(DedupContext, FirstDeduplicatedSaveSetOfTheStreamGivesItsAttributes)
{
    kpui_t zero = {};
    struct {
        const char *what;
        std::vector<kpui_t> ssids;
        int found;
    } cases[] = {
        {"after a plain one", {plain, dedup}, 1},
        {"named twice", {dedup, dedup}, 1},
        {"behind an unknown id and a zero id", {unknown, zero, dedup}, 1},
        {"only plain and declined ones", {plain, declined}, 0},
        {"an unknown id", {unknown}, 0},
        {"no recover list", {}, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        recstream_info *s = stream(c.ssids);
        attrlist got = nullptr;
        EXPECT_EQ(dedup_stream_attrs(s, &got), c.found);
        if (c.found) {
            ASSERT_NE(got, nullptr);
            EXPECT_STREQ(attrlist_getvalue(got, "*De-duplication"), "Yes");
            EXPECT_STREQ(attrlist_getvalue(got, "*De-duplication host"), "node1");
        } else {
            EXPECT_EQ(got, nullptr);
        }
        attrlist_free(got);
        free_stream(s);
    }
    attrlist got = nullptr;
    EXPECT_EQ(dedup_stream_attrs(nullptr, &got), 0);
    EXPECT_EQ(got, nullptr);
}

TEST_F(DedupContext, DeduplicatedStreamGetsTheContextAndItsAttributesGoToTheRecover)
{
    recover_stream_rec r = {};
    r.stream = stream({plain, dedup});
    EXPECT_EQ(recover_stream_dedup_open(&r), 1);
    EXPECT_EQ(r.has_dedup, 1);
    EXPECT_STREQ(r.dedup.server, "localhost");
    EXPECT_STREQ(attrlist_getvalue(r.dedup.attrs, "*De-duplication"), "Yes");
    EXPECT_EQ(r.dedup.inst.session, nullptr); // the first hash section starts it
    EXPECT_STREQ(attrlist_getvalue(recover_app_attrs, "*De-duplication"), "Yes");
    EXPECT_STREQ(attrlist_getvalue(recover_app_attrs, "*Domain"), "dom");
    EXPECT_STREQ(attrlist_getvalue(recover_app_attrs, "application"), "fs");
    recover_stream_dedup_end(&r, 0);
    EXPECT_EQ(r.has_dedup, 0);
    EXPECT_EQ(r.dedup.attrs, nullptr);
    free_stream(r.stream);

    // nothing de-duplicated, or a server-independent session: no context, the list unchanged
    attrlist_free(recover_app_attrs);
    recover_app_attrs = nullptr;
    recover_stream_rec p = {};
    p.stream = stream({plain, declined});
    EXPECT_EQ(recover_stream_dedup_open(&p), 0);
    free_stream(p.stream);
    Recover.server_independent = 1;
    recover_stream_rec si = {};
    si.stream = stream({dedup});
    EXPECT_EQ(recover_stream_dedup_open(&si), 0);
    EXPECT_EQ(si.has_dedup, 0);
    free_stream(si.stream);
    EXPECT_EQ(recover_app_attrs, nullptr);
}

TEST_F(DedupContext, SessionIsEndedNormallyOrAbortedWhenAskedOrAtAQuit)
{
    struct {
        const char *what;
        int abort;
        int quit;
        bool aborted;
    } cases[] = {
        {"normal end", 0, 0, false},
        {"aborting end", 1, 0, true},
        {"normal end at a quit", 0, 1, true},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        recover_stream_rec r = {};
        r.stream = stream({dedup});
        ASSERT_EQ(recover_stream_dedup_open(&r), 1);
        r.dedup.inst.session = idle_session();
        Quit = c.quit;
        kptest::fdcapture err(2, dir.file("stderr"));
        recover_stream_dedup_end(&r, c.abort);
        std::string said = err.finish();
        Quit = 0;
        EXPECT_EQ(r.dedup.inst.session, nullptr);
        EXPECT_EQ(r.has_dedup, 0);
        EXPECT_NE(said.find("De-Dupe session closed successfully"), std::string::npos) << said;
        EXPECT_EQ(said.find("De-Dupe session is aborting") != std::string::npos, c.aborted) << said;
        free_stream(r.stream);
    }
    // without a context nothing is ended
    recover_stream_rec none = {};
    kptest::fdcapture err(2, dir.file("stderr"));
    recover_stream_dedup_end(&none, 1);
    EXPECT_EQ(err.finish(), "");
}

// A stream whose reader cannot be bound fails after its context was made: the context is ended with it.
TEST_F(DedupContext, FailedStreamThreadEndsItsContext)
{
    get_bxr_t_varp()->si_mode = 1; // the binding looks for a direct-file reader this test has none of
    recover_stream_rec *r = (recover_stream_rec *)calloc(1, sizeof *r);
    r->stream = stream({dedup});
    r->prompt_fd = -1;
    char mode = *asm_mode_ptr();
    *asm_mode_ptr() = 'r';
    kptest::fdcapture out(1, dir.file("stdout"));
    kptest::fdcapture err(2, dir.file("stderr"));
    uint64_t result = recover_stream_thread(r);
    std::string said = err.finish();
    out.finish();
    get_bxr_t_varp()->si_mode = 0;
    *asm_mode_ptr() = mode;
    EXPECT_EQ(result, 2u);
    EXPECT_EQ(r->done, 1);
    EXPECT_NE(said.find("Recover of rsid 42 failed"), std::string::npos) << said;
    EXPECT_STREQ(attrlist_getvalue(recover_app_attrs, "*De-duplication"), "Yes"); // the context was made
    EXPECT_EQ(r->has_dedup, 0);
    EXPECT_EQ(r->dedup.attrs, nullptr);
    EXPECT_EQ(r->stream, nullptr);
    free(r);
}

// A thread of its own that stops at once, another stream having failed a file: the join waits for it to
// say it is done and reports its result.
TEST_F(DedupContext, TheJoinWaitsForAStartedThreadAndReportsItsFailure)
{
    recover_stream_rec *r = (recover_stream_rec *)calloc(1, sizeof *r);
    r->stream = stream({plain});
    r->prompt_fd = -1;
    r->stop_on_error = 1;
    r->parent_module_state = get_asm_t_varp();
    Recover.n.failed_files = 1;
    r->thread = kp_thread_new(recover_stream_thread, r);
    ASSERT_NE(r->thread, nullptr);
    ASSERT_EQ(kp_thread_start(r->thread), 0u);
    r->started = 1;
    errinfo *e = join_recover_threads(r);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->text, "One or more recover threads failed to exit successfully");
    err_free(e);
}

} // namespace
