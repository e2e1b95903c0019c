// Immediate-mode and direct-file requests against the loopback stand-in
// daemon: set-ups and their refusals (an empty name or size releases the
// reply), chunk references arriving in order, pre-commits, room and error
// reports, retrieves and byte counts; immediate clones only for a daemon on
// this host and never once the marker file was seen; the server-independent
// substitutes (file names from the attributes, the final size check); and the
// folder numbers of a direct file.
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/media/mmd_xfer.h"
#include "bxr/lib/media/zqlayout.h"
#include "bxr/lib/media/zqmmdb.h"
#include "bxr/lib/storage/dfinfo.h"
#include "bxr/lib/storage/dfsave.h"
#include "liblocal/kp_attrlist.h"
#include "tests/bxr/lib/media/mmd_xfer_standin.h"
#include "tests/support/tempdir.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <string.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>

namespace
{

using mmdbxdr::thunk;
using xferstandin::daemon;
using xferstandin::handle;
using MmdXferNetns = xferstandin::netns;

// A null result maps to 0, so a call that unexpectedly succeeds fails the comparison with its
// message number and nothing is dereferenced. The errinfo is only read here, not released.
int msgnum(errinfo *e)
{
    return e != nullptr ? e->stx.msgnum : 0;
}

// Every byte gets the same value, so comparing bytes[0] is enough to recognise the id later:
// id(0x42) is found again as 0x42 in the daemon's recorded set-up.
kpui_t id(uint8_t b)
{
    kpui_t k;
    memset(k.bytes, b, sizeof k.bytes);
    return k;
}

// A client-direct save record as the storage layer makes it: zero-filled, with its save set's id.
struct df_record {
    dfile_info_t rec;
    // The descriptor is set to -1 after the zero fill because 0 is a valid descriptor and would
    // pass for an open file.
    explicit df_record(ssid_t ssid)
    {
        memset(&rec, 0, sizeof rec);
        rec.ssid = ssid;
        rec.fd = -1;
    }
};

const dfile_info_t *df(const df_record &r)
{
    return &r.rec;
}

// Reads the option from the client's own socket. If it cannot be read the result stays -1, so a
// check for 0 (off) does not pass by accident. Callers compare with 0 and not with 1, as only zero
// or non-zero matters.
int nodelay(CLIENT *c)
{
    int fd = -1;
    CLNT_CONTROL(c, CLGET_FD, &fd);
    int on = -1;
    socklen_t len = sizeof on;
    getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len);
    return on;
}

TEST_F(MmdXferNetns, ImmediateModeSetUpAndChunkReferences)
{
    daemon d;
    ASSERT_GT(d.port, 0);
    handle c(d.port);
    ASSERT_NE(c.h.clnt, nullptr);

    ichunk_setup_results r;
    ASSERT_EQ(mm_ichunk_setup(&c.h, id(5), &r), nullptr);
    EXPECT_STREQ(r.shm_name, "/kp-chunks");
    EXPECT_EQ(r.size, 1048576ul);
    EXPECT_EQ(r.hdr_off, 64ul);
    // The decoded reply owns its name, so it has to be released through its own filter before r is
    // used again for the refused set-ups below.
    __krzm_xdr_free(thunk<ichunk_setup_results, xdr_ichunk_setup_results>, &r);

    // No shared file offered, or a size of 0: immediate mode is refused (type 2, value 10) and nothing kept.
    for (auto offer : {std::make_pair(std::string(""), 1048576ul), std::make_pair(std::string("/x"), 0ul)}) {
        d.shm_name = offer.first;
        d.shm_size = offer.second;
        // The same r is passed in for both offers: an empty name with a good size, then a good
        // name with size 0. Either one alone is enough for a refusal.
        errinfo *e = mm_ichunk_setup(&c.h, id(5), &r);
        ASSERT_NE(e, nullptr);
        // The code packs several numbers in decimal: the value is the last three digits and the
        // type is what remains after dividing by 10000. A code of 20010, for example, gives value
        // 10 and type 2.
        EXPECT_EQ(e->code % 1000, 10);
        EXPECT_EQ(e->code / 10000, 2);
        EXPECT_EQ(r.shm_name, nullptr);
    }

    // The second field is the record index, numbered 0 to 2 here and continued with 3 and 4 by the
    // single references, so the daemon's list shows both that nothing was lost and that the order
    // held.
    ichunk_t three[3] = {{0xFFFFFFFFu, 0, 0, 4096}, {0xFFFFFFFFu, 1, 0, 100}, {7, 2, 0, 16}};
    ASSERT_EQ(mm_ichunk(&c.h, id(5), 3, three), nullptr);
    ichunk_t one = {0xFFFFFFFFu, 3, 32, 64};
    ASSERT_EQ(mm_one_ichunk(&c.h, id(5), &one), nullptr);
    // Only the index changes, so the fifth reference still carries offset 32, which is checked at
    // the end.
    one.recidx = 4;
    ASSERT_EQ(mm_one_ichunk(&c.h, id(5), &one), nullptr);
    ASSERT_EQ(mm_bufferdone(&c.h), nullptr);
    // The sync comes before the lock is taken, and the lock is then held while the daemon's
    // records are read.
    ASSERT_TRUE(c.sync());
    std::lock_guard<std::mutex> g(d.mutex);
    // Three references from the one mm_ichunk call and two from the mm_one_ichunk calls make five
    // entries, whichever call carried them.
    ASSERT_EQ(d.ichunks.size(), 5u);
    for (uint32_t i = 0; i < 5; i++) {
        EXPECT_EQ(d.ichunks[i].recidx, i);
    }
    EXPECT_EQ(d.ichunks[2].nfiles, 7u);
    EXPECT_EQ(d.ichunks[4].off, 32u);
    EXPECT_EQ(d.bufferdone, 1);
}

TEST_F(MmdXferNetns, ImmediateClonesOnlyWithADaemonOnThisHost)
{
    // The marker is looked for under this directory, as debug/noimmediate, so the variable has to
    // be set before the first mm_iclone_setup call.
    setenv("BXR_DIR_PATH", dir.path().c_str(), 1);
    daemon d;
    handle c(d.port);
    // This reply is built by hand around a string literal, so unlike a decoded one it must not go
    // through the XDR free.
    ichunk_setup_results r = {(char *)"/kp-chunks", 4096, 0, 0, 0};
    // Another host: 0 without any call, and no-delay off.
    c.h.host = strdup("elsewhere.invalid");
    // No-delay is switched on first; otherwise finding it off after the call would not show that
    // the call had cleared it.
    CLNT_CONTROL(c.h.clnt, CLSET_NODELAY, (void *)1);
    EXPECT_EQ(mm_iclone_setup(&c.h, &r), 0);
    EXPECT_EQ(nodelay(c.h.clnt), 0);
    // This host: the daemon's answer, and no-delay follows it.
    free(c.h.host);
    // A null host is taken as this host, so the next call does reach the daemon. Clearing the
    // pointer also keeps the handle from holding freed memory.
    c.h.host = nullptr;
    EXPECT_EQ(mm_iclone_setup(&c.h, &r), 1);
    EXPECT_NE(nodelay(c.h.clnt), 0);
    d.iclone = false;
    EXPECT_EQ(mm_iclone_setup(&c.h, &r), 0);
    EXPECT_EQ(nodelay(c.h.clnt), 0);
    // A null handle is answered with 0, like a refusal, and adds nothing to the count below.
    EXPECT_EQ(mm_iclone_setup(nullptr, &r), 0);
    ASSERT_TRUE(c.sync());
    {
        // The inner block releases the mutex before the next request goes to the daemon.
        std::lock_guard<std::mutex> g(d.mutex);
        // Four calls were made but only two reached the daemon: the ones with a null host,
        // answered 1 and then 0. The foreign host and the null handle were turned down on the
        // client side.
        EXPECT_EQ(std::count(d.procs.begin(), d.procs.end(), MM_ICLONE_SETUP_PROC), 2);
    }
    // The marker is looked for only once: appearing later changes nothing.
    mkdir((dir.path() + "/debug").c_str(), 0755);
    fclose(fopen((dir.path() + "/debug/noimmediate").c_str(), "w"));
    d.iclone = true;
    EXPECT_EQ(mm_iclone_setup(&c.h, &r), 1);
    unsetenv("BXR_DIR_PATH");
}

TEST_F(MmdXferNetns, TheMarkerFileSwitchesImmediateClonesOffForGood)
{
    setenv("BXR_DIR_PATH", dir.path().c_str(), 1);
    ASSERT_EQ(mkdir((dir.path() + "/debug").c_str(), 0755), 0);
    std::string marker = dir.path() + "/debug/noimmediate";
    fclose(fopen(marker.c_str(), "w"));
    daemon d;
    handle c(d.port);
    ichunk_setup_results r = {(char *)"/kp-chunks", 4096, 0, 0, 0};
    EXPECT_EQ(mm_iclone_setup(&c.h, &r), 0);
    // Finding the marker clears this global, and the call after the unlink still answers 0:
    // removing the file does not bring immediate clones back.
    EXPECT_EQ(Clone_immediate, 0);
    unlink(marker.c_str());
    EXPECT_EQ(mm_iclone_setup(&c.h, &r), 0);
    EXPECT_EQ(nodelay(c.h.clnt), 0);
    ASSERT_TRUE(c.sync());
    std::lock_guard<std::mutex> g(d.mutex);
    // The daemon would have agreed, as its default answer in the test above is 1. A count of 0
    // shows that the marker is honoured before any request is sent.
    EXPECT_EQ(std::count(d.procs.begin(), d.procs.end(), MM_ICLONE_SETUP_PROC), 0);
    unsetenv("BXR_DIR_PATH");
}

TEST_F(MmdXferNetns, DirectFileSaveRequests)
{
    daemon d;
    handle c(d.port);
    df_record rec(id(0x42));
    attrlist attrs = nullptr;
    attrlist_add(&attrs, "client", "c1");

    dfa_setup_reply sr;
    ASSERT_EQ(mm_direct_file_setup_save(&c.h, df(rec), attrs, &sr), nullptr);
    EXPECT_STREQ(sr.name, "/dev1/ss/4242");
    ASSERT_NE(sr.names, nullptr);
    EXPECT_STREQ(sr.names->text, "/dev1/ss/4242.alt");
    __krzm_xdr_free(thunk<dfa_setup_reply, xdr_dfa_setup_reply>, &sr);
    // A recover set-up is identified by its session number where a save uses the save set id; the
    // daemon records 812 as rsid together with DF_RECOVER.
    ASSERT_EQ(mm_direct_file_setup_recover(&c.h, 812, attrs, &sr), nullptr);
    __krzm_xdr_free(thunk<dfa_setup_reply, xdr_dfa_setup_reply>, &sr);

    char *name = nullptr;
    // The returned name belongs to the caller and is released with plain free, unlike the set-up
    // reply, which needs its XDR filter.
    ASSERT_EQ(mm_direct_file_save(&c.h, df(rec), &name), nullptr);
    EXPECT_STREQ(name, "/dev1/ss/4242");
    free(name);

    // Interim reports are one-way; the final check answers whether the byte count is the daemon's.
    d.df_expected = 1000004;
    // The last argument marks a progress report. Its byte count does not match the expected
    // 1000004, and no answer is looked at; only the two final checks after it are compared,
    // 1000000 giving 0 and 1000004 giving 1.
    mm_direct_file_precommit(&c.h, df(rec), 10000001, 1);
    EXPECT_EQ(mm_direct_file_precommit(&c.h, df(rec), 1000000, 0), 0);
    EXPECT_EQ(mm_direct_file_precommit(&c.h, df(rec), 1000004, 0), 1);
    d.room = 4096;
    // The limit is inclusive: with 4096 bytes of room a request for 4096 is granted and one for
    // 4097 is not.
    EXPECT_EQ(mm_direct_file_more_room(&c.h, df(rec), 4096), 1);
    EXPECT_EQ(mm_direct_file_more_room(&c.h, df(rec), 4097), 0);
    EXPECT_EQ(mm_direct_file_save_error(&c.h, df(rec), "disk full"), 1);
    // The result is the daemon's answer and not a sign of delivery: the second report returns 0,
    // yet "again" is among the recorded errors below.
    d.save_error_answer = false;
    EXPECT_EQ(mm_direct_file_save_error(&c.h, df(rec), "again"), 0);

    // No direct file: each request has its own message and leaves nothing behind.
    d.df_name = "";
    EXPECT_EQ(msgnum(mm_direct_file_setup_save(&c.h, df(rec), attrs, &sr)), 86916);
    EXPECT_EQ(sr.name, nullptr);
    EXPECT_EQ(sr.names, nullptr);
    EXPECT_EQ(msgnum(mm_direct_file_save(&c.h, df(rec), &name)), 86917);
    // name still held the pointer freed above, so null here proves that the failed call cleared
    // it. Without that, a caller freeing it after an error would free it twice.
    EXPECT_EQ(name, nullptr);
    attrlist_free(attrs);

    ASSERT_TRUE(c.sync());
    std::lock_guard<std::mutex> g(d.mutex);
    // The third set-up is the refused one: the request did reach the daemon, and the client turned
    // its empty name into message 86916.
    ASSERT_EQ(d.setups.size(), 3u);
    EXPECT_EQ(d.setups[0].mode, DF_SAVE);
    EXPECT_EQ(d.setups[0].ssid.bytes[0], 0x42);
    EXPECT_EQ(d.setups[1].mode, DF_RECOVER);
    EXPECT_EQ(d.setups[1].rsid, 812u);
    for (char s : d.seps) {
        EXPECT_EQ(s, '/');
    }
    // The one-way report is counted too, and comes first, so it was neither dropped nor overtaken
    // by the calls that wait for an answer.
    ASSERT_EQ(d.precommits.size(), 3u);
    EXPECT_EQ(d.precommits[0], std::make_pair((uint64_t)10000001, (bool_t)1));
    EXPECT_EQ(d.precommits[2], std::make_pair((uint64_t)1000004, (bool_t)0));
    EXPECT_EQ(d.save_errors, (std::vector<std::string>{"disk full", "again"}));
}

TEST_F(MmdXferNetns, DirectFileRetrieveAndByteCounts)
{
    daemon d;
    handle c(d.port);
    dirct_file_rlist_t r;
    ASSERT_EQ(mm_direct_file_retrieve(&c.h, 77, &r), nullptr);
    EXPECT_EQ(r.rsid, 77u);
    EXPECT_STREQ(r.name, "/dev1/ss/4242");
    ASSERT_NE(r.rlist, nullptr);
    EXPECT_EQ(r.rlist->first, 7);
    ASSERT_NE(r.rlist->chunks, nullptr);
    EXPECT_EQ(r.rlist->chunks->chunks_val[0].end, 8192u);
    // One call releases the whole reply: the name, the record list and the chunk ranges hanging
    // from it.
    __krzm_xdr_free(thunk<dirct_file_rlist_t, xdr_dirct_file_rlist_t>, &r);
    // These reports return nothing, so their arrival, order and session can only be checked in
    // what the daemon recorded.
    mm_direct_file_retrieve_bcnt(&c.h, 77, 524288);
    mm_direct_file_retrieve_bcnt(&c.h, 77, 1048576);
    d.df_name = "";
    EXPECT_EQ(msgnum(mm_direct_file_retrieve(&c.h, 78, &r)), 86918);
    // The failed retrieve leaves both pointers null, so r needs no release after an error.
    EXPECT_EQ(r.rlist, nullptr);
    EXPECT_EQ(r.name, nullptr);
    ASSERT_TRUE(c.sync());
    std::lock_guard<std::mutex> g(d.mutex);
    EXPECT_EQ(d.bcnts, (std::vector<uint64_t>{524288, 1048576}));
    EXPECT_EQ(d.bcnt_sessions, (std::vector<uint32_t>{77, 77}));
}

// Each request has to cope with no connection by itself. Those that return an errinfo give message
// 4160, those that return an int give 0, and the byte count report, which returns nothing, just
// has to come back. No daemon is needed, so the plain TEST is used.
TEST(MmdXfer, WithoutAHandle)
{
    df_record rec(id(1));
    dfa_setup_info info = {DF_SAVE, id(1), 0};
    dfa_setup_reply sr = {};
    dirct_file_rlist_t r = {};
    char *name = nullptr;
    ichunk_setup_results res = {};
    ichunk_t one = {};
    mm_handle empty = {}; // a handle whose connection is gone counts as none
    for (mm_handle *h : {(mm_handle *)nullptr, &empty}) {
        EXPECT_EQ(msgnum(mm_direct_file_setup(h, &info, nullptr, &sr)), 4160);
        EXPECT_EQ(msgnum(mm_direct_file_save(h, df(rec), &name)), 4160);
        EXPECT_EQ(msgnum(mm_direct_file_retrieve(h, 1, &r)), 4160);
        EXPECT_EQ(msgnum(mm_ichunk_setup(h, id(1), &res)), 4160);
        EXPECT_EQ(msgnum(mm_ichunk(h, id(1), 1, &one)), 4160);
        EXPECT_EQ(msgnum(mm_one_ichunk(h, id(1), &one)), 4160);
        EXPECT_EQ(msgnum(mm_bufferdone(h)), 4160);
        EXPECT_EQ(mm_direct_file_precommit(h, df(rec), 10, 0), 0);
        EXPECT_EQ(mm_direct_file_more_room(h, df(rec), 10), 0);
        EXPECT_EQ(mm_direct_file_save_error(h, df(rec), "x"), 0);
        mm_direct_file_retrieve_bcnt(h, 1, 10);
    }
}

// Switches the shared bxr_t to server-independent mode, in which the requests are answered
// locally. The mode and the byte and proxy fields set by the tests are put back afterwards,
// because the tests outside this fixture rely on the normal path.
struct MmdXferSi : ::testing::Test {
    void SetUp() override { get_bxr_t_varp()->si_mode = 1; }
    void TearDown() override
    {
        bxr_t *t = get_bxr_t_varp();
        t->si_mode = 0;
        t->bxr_sc.ss_size = 0;
        t->end_by_proxy = 0;
    }
};

TEST_F(MmdXferSi, DirectFileSetUpNamesTheFileFromTheAttributes)
{
    mm_handle h = {};
    df_record rec(id(3));
    attrlist attrs = nullptr;
    dfa_setup_reply sr = {};
    // The handle has no connection, which is enough in this mode. The error comes from the empty
    // attribute list, before the path, client and save time are added.
    EXPECT_EQ(msgnum(mm_direct_file_setup_save(&h, df(rec), attrs, &sr)), 106852);
    attrlist_add(&attrs, "Server independent device path", "/su1/dev");
    attrlist_add(&attrs, "auth index", "client-a");
    attrlist_add(&attrs, "Server independent savetime", "1700000123");
    // With this application id the set-up still names the file; the retrieve test below uses the
    // same id and gets an empty name.
    get_bxr_t_varp()->appid = 14;
    ASSERT_EQ(mm_direct_file_setup_save(&h, df(rec), attrs, &sr), nullptr);
    char now[ZQ_PATH_SIZE], v1[ZQ_PATH_SIZE];
    // The expected names come from the path builder itself, called with 0 and 1 as its last
    // argument. The reply must carry the first form as its name and then both forms, in that
    // order, in its list.
    ASSERT_EQ(zq_mi_get_ss_path2(attrs, now, sizeof now, 0), nullptr);
    ASSERT_EQ(zq_mi_get_ss_path2(attrs, v1, sizeof v1, 1), nullptr);
    EXPECT_STREQ(sr.name, now);
    ASSERT_NE(sr.names, nullptr);
    EXPECT_STREQ(sr.names->text, now);
    ASSERT_NE(sr.names->next, nullptr);
    EXPECT_STREQ(sr.names->next->text, v1);
    // Were the two forms equal, the list checks above could not tell a correct order from a
    // swapped one.
    EXPECT_STRNE(now, v1);
    __krzm_xdr_free(thunk<dfa_setup_reply, xdr_dfa_setup_reply>, &sr);
    // A save time that is not a number: the path builder's error.
    attrlist_set(&attrs, "Server independent savetime", "soon");
    EXPECT_NE(mm_direct_file_setup_save(&h, df(rec), attrs, &sr), nullptr);
    EXPECT_EQ(sr.name, nullptr);
    attrlist_free(attrs);
    // A handle is still needed.
    EXPECT_EQ(msgnum(mm_direct_file_setup_save(nullptr, df(rec), attrs, &sr)), 4160);
}

TEST_F(MmdXferSi, TheFinalCheckWantsTheWholeStream)
{
    bxr_t *t = get_bxr_t_varp();
    df_record rec(id(3));
    // The final check wants exactly the saved size plus the 4 bytes of an XDR boolean, or the bare
    // size when ended by proxy. So 1000 saved bytes need 1004 written, 1000 and 1005 both fail,
    // and an empty save still needs 4. A progress report of 3 bytes is accepted without
    // comparison.
    struct row {
        uint64_t save_bytes;
        uint32_t proxy;
        uint64_t written;
        int progress;
        int answer;
    } rows[] = {
        {1000, 0, 1004, 0, 1}, // the stream's final boolean counts
        {1000, 0, 1000, 0, 0}, {1000, 0, 1005, 0, 0}, {1000, 1, 1000, 0, 1}, // ended by proxy: no boolean
        {1000, 1, 1004, 0, 0}, {0, 0, 4, 0, 1},       {1000, 0, 3, 1, 1},    // a progress report is taken
    };
    for (const row &r : rows) {
        t->bxr_sc.ss_size = r.save_bytes;
        t->end_by_proxy = r.proxy;
        EXPECT_EQ(mm_direct_file_precommit(nullptr, df(rec), r.written, r.progress), r.answer)
            << r.save_bytes << " " << r.proxy << " " << r.written;
    }
}

TEST_F(MmdXferSi, OtherRequestsAnswerAtOnce)
{
    df_record rec(id(3));
    char *name = nullptr;
    // The null handle does not give 4160 here as it does in normal mode: the mode decides first. A
    // save request is an error of its own, more room is refused, and an error report counts as
    // taken.
    EXPECT_EQ(msgnum(mm_direct_file_save(nullptr, df(rec), &name)), 102172);
    EXPECT_EQ(mm_direct_file_more_room(nullptr, df(rec), 1), 0);
    EXPECT_EQ(mm_direct_file_save_error(nullptr, df(rec), "x"), 1);
    mm_direct_file_retrieve_bcnt(nullptr, 1, 1);
    ichunk_setup_results res = {};
    // Immediate set-up and buffer-done succeed without doing anything on a connection, so a caller
    // can run the same sequence in both modes.
    EXPECT_EQ(mm_ichunk_setup(nullptr, id(1), &res), nullptr);
    EXPECT_EQ(mm_bufferdone(nullptr), nullptr);
    mm_handle h = {};
    EXPECT_EQ(mm_iclone_setup(&h, &res), 0);
}

TEST_F(MmdXferSi, DirectFileRetrieveFromTheStoredRecoverSession)
{
    mm_handle h = {};
    dirct_file_rlist_t r = {};
    EXPECT_EQ(msgnum(mm_direct_file_retrieve(&h, 501, &r)), 102164); // no such session
    attrlist attrs = nullptr;
    attrlist_add(&attrs, "Server independent device path", "/su1/dev");
    attrlist_add(&attrs, "auth index", "client-a");
    attrlist_add(&attrs, "Server independent savetime", "1700000123");
    // The session now exists but has no record list, which must give a different message from an
    // unknown session number.
    dfa_set_rs_info(501, nullptr, attrs);
    EXPECT_EQ(msgnum(mm_direct_file_retrieve(&h, 501, &r)), 103066); // no record list
    dfa_remove_rs_info(501);

    // The two ranges sit in separate links of the chain, so the copy is only right if it follows
    // next and does not stop after the first link.
    clist_t ranges[2] = {{0, 4096, 0}, {8192, 16384, 0}};
    rchnk_t more = {1, &ranges[1], nullptr};
    rchnk_t chunks = {1, &ranges[0], &more};
    rlist_t stored = {&chunks, 9, id(0x21), 44, nullptr};
    dfa_set_rs_info(502, &stored, attrs);
    // The application id decides whether the reply is named: id 1 gets the built path and id 14 an
    // empty string. The comparison with "" also requires that the name is not null.
    struct row {
        int32_t appid;
        bool named;
    } rows[] = {{1, true}, {14, false}};
    for (const row &w : rows) {
        get_bxr_t_varp()->appid = w.appid;
        ASSERT_EQ(mm_direct_file_retrieve(&h, 502, &r), nullptr);
        EXPECT_EQ(r.rsid, 502u);
        EXPECT_EQ(r.ssid.bytes[0], 0x21);
        char path[ZQ_PATH_SIZE] = "";
        if (w.named) {
            ASSERT_EQ(zq_mi_get_ss_path2(attrs, path, sizeof path, 0), nullptr);
        }
        EXPECT_STREQ(r.name, path);
        ASSERT_NE(r.rlist, nullptr);
        EXPECT_EQ(r.rlist->first, 9);
        EXPECT_EQ(r.rlist->ssid.bytes[0], 0x21);
        // A copy of its own: the stored list stays the session's.
        ASSERT_NE(r.rlist->chunks, nullptr);
        EXPECT_NE(r.rlist->chunks, &chunks);
        ASSERT_NE(r.rlist->chunks->next, nullptr);
        EXPECT_EQ(r.rlist->chunks->next->chunks_val[0].end, 16384u);
        // The reply is freed in each round and the session asked again. If the reply shared links
        // with the stored list, the second round would walk freed memory.
        __krzm_xdr_free(thunk<dirct_file_rlist_t, xdr_dirct_file_rlist_t>, &r);
    }
    dfa_remove_rs_info(502);
    attrlist_free(attrs);
}

TEST(MmdXfer, FolderNumbersOfADirectFile)
{
    // Both folder numbers are below 100: the last two decimal digits of a number and the two
    // before them. The second row spells this out for 48, giving 48 and 0.
    struct row {
        uint32_t priv;
        uint32_t first, second;
    } rows[] = {{1234, 42, 30}, {0, 48 % 100, (48 / 100) % 100}};
    for (const row &r : rows) {
        kpui_t k = {};
        kpui_create_old(&k, KPUI_TYPE_OLD_VOLUME, r.priv, 0, 0);
        // Confirms that the id really carries the number under test, so a wrong folder below
        // points to the computation and not to the id.
        ASSERT_EQ(kpui_get_private(&k), r.priv);
        // Neither row expects 99, so an output that is left unwritten shows up as a failure.
        uint32_t a = 99, b = 99;
        mm_direct_file_compute_hashes(k, &a, &b);
        EXPECT_EQ(a, r.first) << r.priv;
        EXPECT_EQ(b, r.second) << r.priv;
    }
}

} // namespace
