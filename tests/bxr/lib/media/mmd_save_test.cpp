// Save sessions against the loopback stand-in daemon: a save set started,
// fed with two-buffer and plain chunk records, marked and sent arrives byte
// for byte; sends answered "retry" are waited out and forced from the ninth
// attempt on; starts that fail ask for a later retry; older daemons get the
// job id; the keep-alive and the broken flag; the checkpoint, status, hand-off
// and active-session requests. Server independent: the save-set record in
// the appliance-kept index on the local-folder appliance is completed with
// the stream's size, its end time and its flags, and takes status notes.
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/media/mmd_save.h"
#include "bxr/lib/media/zqindex_lookup.h"
#include "bxr/lib/media/zqrecdb.h"
#include "liblocal/kp_attrlist.h"
#include "tests/bxr/lib/media/mmd_xfer_standin.h"
#include "tests/bxr/lib/media/zqindex_fixture.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <string>
#include <sys/socket.h>
#include <time.h>

namespace
{

using mmdbxdr::thunk;
using xferstandin::daemon;
using xferstandin::handle;
using MmdSaveNetns = xferstandin::netns;

int msgnum(errinfo *e)
{
    return e != nullptr ? e->stx.msgnum : 0;
}

kpui_t id(uint8_t b)
{
    kpui_t k;
    memset(k.bytes, b, sizeof k.bytes);
    return k;
}

std::string pattern(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = (char)((i * 131 + seed * 7 + (i >> 9)) & 0xff);
    return s;
}

TEST_F(MmdSaveNetns, ASaveSetArrivesByteForByte)
{
    daemon d;
    ASSERT_GT(d.port, 0);
    handle c(d.port);
    ASSERT_NE(c.h.clnt, nullptr);
    ss_t ss = {};
    ssid_t ssid = Not_kpui;
    ASSERT_EQ(mm_sstart(&c.h, &ss, 1700000400, &ssid), nullptr);
    EXPECT_EQ(memcmp(&ssid, &d.next_ssid, sizeof ssid), 0);
    EXPECT_EQ(memcmp(&ss.ss_ssid, &d.next_ssid, sizeof ssid), 0);
    EXPECT_EQ(ss.ss_time, 1700000500);

    // Buffers of the save stream as its output callback hands them over: two parts, either may be empty.
    std::string expect;
    struct part {
        size_t a, b;
    } parts[] = {{8192, 0}, {0, 4096}, {1000, 3000}, {524288, 65536}, {4, 4}};
    unsigned seed = 0;
    for (const part &p : parts) {
        std::string a = pattern(p.a, seed++), b = pattern(p.b, seed++);
        mm_chunk2_t ch = {ssid, a.data(), (uint32_t)a.size(), b.data(), (uint32_t)b.size()};
        ASSERT_EQ(mm_chunk2(&c.h, &ch), nullptr);
        expect += a + b;
        if (seed == 4) {
            ASSERT_EQ(mm_mark(&c.h, ssid, 2), nullptr);
        }
    }
    std::string plain = pattern(12, 99);
    chunk_t ck = {(uint32_t)plain.size(), plain.data()};
    ASSERT_EQ(mm_chunk(&c.h, ssid, &ck), nullptr);
    expect += plain;
    ASSERT_EQ(mm_send(&c.h, ssid, 0, 5), nullptr);

    std::lock_guard<std::mutex> g(d.mutex);
    EXPECT_EQ(d.data.size(), expect.size());
    EXPECT_TRUE(d.data == expect);
    EXPECT_EQ(d.marks, (std::vector<uint64_t>{2}));
    EXPECT_EQ(d.forces, (std::vector<bool_t>{0}));
    EXPECT_EQ(d.send_files, (std::vector<uint64_t>{5}));
    EXPECT_EQ(d.empty_chunks, 0);
}

TEST(MmdSave, TheEncoderRefusesWhatDoesNotFitTheWireForm)
{
    mm_chunk2_t big = {id(1), "", UINT32_MAX, "", 1};
    char buf[64];
    XDR x;
    __krzm_xdrmem_create(&x, buf, sizeof buf, XDR_ENCODE);
    EXPECT_FALSE(xdr_mm_chunk2(&x, &big)); // the sum of both lengths must fit 32 bits
    mm_chunk2_t ok = {id(1), "abcd", 4, "ef", 2};
    __krzm_xdrmem_create(&x, buf, sizeof buf, XDR_ENCODE);
    ASSERT_TRUE(xdr_mm_chunk2(&x, &ok));
    // The id, the length 6 and the six bytes without padding.
    uint32_t len;
    memcpy(&len, buf + 20, 4);
    EXPECT_EQ(ntohl(len), 6u);
    EXPECT_EQ(std::string(buf + 24, 6), "abcdef");
    EXPECT_EQ(xdr_getpos(&x), 30u);
    __krzm_xdrmem_create(&x, buf, sizeof buf, XDR_DECODE);
    EXPECT_FALSE(xdr_mm_chunk2(&x, &ok));
}

TEST_F(MmdSaveNetns, RetryAnswersToASendAreWaitedOutAndThenForced)
{
    daemon d;
    handle c(d.port);
    d.send_retries = 8;
    ASSERT_EQ(mm_send(&c.h, id(4), 0, 3), nullptr);
    {
        std::lock_guard<std::mutex> g(d.mutex);
        std::vector<bool_t> want(8, 0);
        want.push_back(1);
        EXPECT_EQ(d.forces, want);
        d.forces.clear();
    }
    // In clone mode a retry answer fails at once (type 0, code 2), unless send_2 is told to keep trying.
    c.h.clone_mode = 1;
    d.send_retries = 1;
    errinfo *e = mm_send(&c.h, id(4), 1, 3);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code % 1000, 2);
    d.send_retries = 1;
    send_reply r;
    e = mm_send_2(&c.h, id(4), 0, 3, nullptr, 0, &r);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code % 1000, 2);
    attrlist attrs = nullptr;
    attrlist_add(&attrs, "sent", "v1");
    d.send_retries = 1;
    ASSERT_EQ(mm_send_2(&c.h, id(4), 0, 3, attrs, 1, &r), nullptr);
    EXPECT_EQ(r.value, 77);
    EXPECT_STREQ(attrlist_getvalue(r.attrs, "answer"), "yes");
    __krzm_xdr_free(thunk<send_reply, xdr_send_reply>, &r);
    // A refusal is the daemon's error.
    d.send_status = MM_FAILURE;
    e = mm_send_2(&c.h, id(4), 0, 3, attrs, 1, &r);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->text, "send refused");
    EXPECT_EQ(r.attrs, nullptr);
    attrlist_free(attrs);
    std::lock_guard<std::mutex> g(d.mutex);
    EXPECT_EQ(d.forces, (std::vector<bool_t>{1, 0, 0, 0, 0}));
    EXPECT_EQ(d.send_attrs, (std::vector<std::string>{"", "v1", "v1", "v1"}));
}

TEST_F(MmdSaveNetns, SaveSetStartsAndTheirFailures)
{
    daemon d;
    handle c(d.port);
    ss_t ss = {};
    ssid_t ssid = Not_kpui;
    struct row {
        int status;
        int code;
    } rows[] = {{MM_FAILURE, 55000}, {MM_RETRY, -13}};
    for (const row &r : rows) {
        d.sstart_status = r.status;
        errinfo *e = mm_sstart(&c.h, &ss, 0, &ssid);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->code, r.code);
        EXPECT_STREQ(e->text, "no device for the save");
        EXPECT_TRUE(kpui_is_notid(&ssid));
    }
    d.sstart_status = MM_SUCCESS;
    attrlist attrs = nullptr;
    attrlist_add(&attrs, "job", "1");
    ASSERT_EQ(mm_job_sstart(&c.h, &ss, 0, &ssid, attrs), nullptr);
    // An older daemon without procedure 65 gets procedure 55 with the job id.
    d.sstartnew_2_served = false;
    get_bxr_t_varp()->jobid = 4711;
    ssid = Not_kpui;
    ASSERT_EQ(mm_job_sstart(&c.h, &ss, 0, &ssid, attrs), nullptr);
    EXPECT_EQ(memcmp(&ssid, &d.next_ssid, sizeof ssid), 0);

    // Clone starts: clone mode only, and without traffic otherwise.
    sstart_ext_info *info = nullptr;
    ssid_cid_lst ids = {nullptr, id(2), 9};
    size_t before;
    {
        std::lock_guard<std::mutex> g(d.mutex);
        before = d.procs.size();
    }
    EXPECT_EQ(msgnum(mm_job_sstart_ext(&c.h, &ids, attrs, &info)), 116149);
    ASSERT_TRUE(c.sync());
    c.h.clone_mode = 1;
    ASSERT_EQ(mm_job_sstart_ext(&c.h, &ids, attrs, &info), nullptr);
    ASSERT_NE(info, nullptr);
    ASSERT_NE(info->infos, nullptr);
    EXPECT_EQ(info->infos->v, 3);
    ASSERT_NE(info->ssids, nullptr);
    __krzm_xdr_free(thunk<sstart_ext_info, xdr_sstart_ext_info>, info);
    free(info);
    info = nullptr;
    d.sstart_status = MM_RETRY;
    errinfo *e = mm_job_sstart_ext(&c.h, &ids, attrs, &info);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, -13);
    EXPECT_EQ(info, nullptr);
    attrlist_free(attrs);
    // A connection that fails is no retry-later answer: the transport's error, and no id.
    signal(SIGPIPE, SIG_IGN);
    c.h.clone_mode = 0;
    int fd = -1;
    CLNT_CONTROL(c.h.clnt, CLGET_FD, &fd);
    ASSERT_EQ(shutdown(fd, SHUT_RDWR), 0);
    ssid = Not_kpui;
    e = mm_sstart(&c.h, &ss, 0, &ssid);
    ASSERT_NE(e, nullptr);
    EXPECT_NE(e->code, -13);
    EXPECT_TRUE(kpui_is_notid(&ssid));
    EXPECT_NE(mm_send(&c.h, ssid, 0, 1), nullptr);
    std::lock_guard<std::mutex> g(d.mutex);
    EXPECT_EQ(d.jobids, (std::vector<uint32_t>{4711}));
    EXPECT_EQ(d.procs[before], MM_NULL_PROC); // the refused clone start sent nothing
}

TEST_F(MmdSaveNetns, KeepAlivesStopOnceTheSaveIsBroken)
{
    signal(SIGPIPE, SIG_IGN);
    daemon d;
    handle c(d.port);
    bxr_t *t = get_bxr_t_varp();
    t->bxr_sc.bxr_mm_handle = &c.h;
    t->bxr_sc.bxr_ssid = id(6);
    bxr_save_inactivity_keepalive();
    bxr_save_inactivity_keepalive();
    ASSERT_TRUE(c.sync());
    {
        std::lock_guard<std::mutex> g(d.mutex);
        EXPECT_EQ(d.empty_chunks, 2);
    }
    // After a failed chunk send nothing more goes out.
    t->mm_broken = 1;
    bxr_save_inactivity_keepalive();
    ASSERT_TRUE(c.sync());
    {
        std::lock_guard<std::mutex> g(d.mutex);
        EXPECT_EQ(d.empty_chunks, 2);
    }
    // A connection that can no longer send: the keep-alive marks the save broken.
    t->mm_broken = 0;
    int fd = -1;
    CLNT_CONTROL(c.h.clnt, CLGET_FD, &fd);
    ASSERT_EQ(shutdown(fd, SHUT_WR), 0);
    bxr_save_inactivity_keepalive();
    EXPECT_EQ(t->mm_broken, 1u);
    t->bxr_sc.bxr_mm_handle = nullptr;
    t->mm_broken = 0;
}

TEST_F(MmdSaveNetns, CheckpointStatusHandOffAndActiveSession)
{
    daemon d;
    handle c(d.port);
    ASSERT_EQ(mm_cr_update(&c.h, id(1), 10, 4096), nullptr);
    d.cr_status = MM_RETRY; // retry-later is taken as done
    ASSERT_EQ(mm_cr_update(&c.h, id(1), 11, 8192), nullptr);
    d.cr_status = MM_FAILURE;
    errinfo *e = mm_cr_update(&c.h, id(1), 12, 8192);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->text, "checkpoint refused");
    d.cr_served = false; // a storage node without checkpoints
    e = mm_cr_update(&c.h, kpui_t{}, 0, 0);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code % 1000, (int)RPC_PROCUNAVAIL);

    get_bxr_t_varp()->bxr_sc.bxr_ssid = id(8);
    ASSERT_EQ(mm_set_backup_status(&c.h, 5, 100, nullptr, 2), nullptr);
    EXPECT_NE(mm_set_backup_status(&c.h, 9, 100, nullptr, 2), nullptr);
    ASSERT_EQ(mm_setup_save_session(&c.h, "pool", 3), nullptr);

    handoff_info hi = {1, 2, 3, 4};
    ASSERT_EQ(mm_handoff(&c.h, 7, &hi, id(1)), nullptr);
    EXPECT_EQ(hi.c, 1003u);
    d.handoff_status = MM_FAILURE;
    EXPECT_NE(mm_handoff(&c.h, 8, &hi, id(1)), nullptr);
    EXPECT_EQ(hi.c, 1003u);

    activesession_reply ar;
    ASSERT_EQ(mm_get_active_sessionid(&c.h, nullptr, &ar), nullptr);
    EXPECT_STREQ(attrlist_getvalue(ar.attrs, "session id"), "12");
    __krzm_xdr_free(thunk<activesession_reply, xdr_activesession_reply>, &ar);
    d.active_status = MM_FAILURE;
    e = mm_get_active_sessionid(&c.h, nullptr, &ar);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->text, "no active session");
    d.active_status = MM_RETRY;
    e = mm_get_active_sessionid(&c.h, nullptr, &ar);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code % 1000, 2);

    ASSERT_TRUE(c.sync());
    std::lock_guard<std::mutex> g(d.mutex);
    EXPECT_EQ(d.cr_updates.size(), 3u);
    EXPECT_EQ(d.statuses, (std::vector<int>{5, 9}));
    ASSERT_EQ(d.setup_sessions.size(), 1u);
    EXPECT_EQ(d.setup_sessions[0], std::make_pair(std::string("pool"), 3u));
    EXPECT_EQ(d.handoffs, (std::vector<handoff_cmd>{7, 8}));
}

TEST(MmdSave, WithoutAHandle)
{
    mm_handle empty = {};
    ss_t ss = {};
    ssid_t ssid = Not_kpui;
    chunk_t ck = {0, nullptr};
    mm_chunk2_t c2 = {id(1), nullptr, 0, nullptr, 0};
    handoff_info hi = {};
    activesession_reply ar = {};
    send_reply sr = {};
    // The start needs a handle to reconnect: its own warning.
    EXPECT_EQ(msgnum(mm_sstart(nullptr, &ss, 0, &ssid)), 38207);
    for (mm_handle *h : {(mm_handle *)nullptr, &empty}) {
        EXPECT_EQ(msgnum(mm_send(h, id(1), 0, 0)), 4160);
        EXPECT_EQ(msgnum(mm_send_2(h, id(1), 0, 0, nullptr, 0, &sr)), 4160);
        EXPECT_EQ(msgnum(mm_chunk(h, id(1), &ck)), 4160);
        EXPECT_EQ(msgnum(mm_chunk2(h, &c2)), 4160);
        EXPECT_EQ(msgnum(mm_mark(h, id(1), 0)), 4160);
        EXPECT_EQ(msgnum(mm_cr_update(h, id(1), 0, 0)), 4160);
        EXPECT_EQ(msgnum(mm_set_backup_status(h, 5, 0, nullptr, 0)), 4160);
        EXPECT_EQ(msgnum(mm_handoff(h, 1, &hi, id(1))), 4160);
        EXPECT_EQ(msgnum(mm_get_active_sessionid(h, nullptr, &ar)), 4160);
    }
    bxr_save_inactivity_keepalive(); // no handle in the thread block: nothing
    EXPECT_EQ(get_bxr_t_varp()->mm_broken, 0u);
}

// Server independent: the save-set record lives in the appliance-kept index of the local-folder appliance.
class MmdSaveSi : public zqfix::Appliance
{
  protected:
    void TearDown() override
    {
        bxr_t *t = get_bxr_t_varp();
        t->si_mode = 0;
        t->bxr_sc.index_handle = nullptr;
        t->end_by_proxy = 0;
        t->retention_lock_time = 0;
        Appliance::TearDown();
    }
    // A save of nbytes through the media operations, its data file written as the direct writer leaves it.
    void save(int64_t when, uint64_t nbytes, uint32_t proxy, attrlist extra)
    {
        attrlist_set(&attrs, "auth ssname long", "/data");
        attrlist_set(&attrs, "auth sstime 64-bit", std::to_string((long long)when).c_str());
        index_handle *h = session(1);
        ASSERT_NE(h, nullptr);
        bxr_t *t = get_bxr_t_varp();
        t->si_mode = 1;
        t->bxr_sc.index_handle = h;
        mm_handle mh = {};
        ss_t ss = {};
        ssid_t ssid = Not_kpui;
        errinfo *e = mm_job_sstart(&mh, &ss, 0, &ssid, extra);
        ASSERT_EQ(e, nullptr) << e->text;
        EXPECT_EQ(memcmp(&ssid, &ss.ss_ssid, sizeof ssid), 0);
        t->bxr_sc.savetime = ss.ss_time;
        XDR x{};
        x.x_op = XDR_FREE;
        xdr_ss_t(&x, &ss);
        char path[ZQ_PATH_SIZE];
        ASSERT_EQ(zq_get_ss_path2(h->clnt, when, path, sizeof path), nullptr);
        std::string l = local(path);
        ASSERT_EQ(system(("mkdir -p \"$(dirname '" + l + "')\" && head -c " + std::to_string(nbytes + 4) +
                          " /dev/zero > '" + l + "'")
                             .c_str()),
                  0);
        t->bxr_sc.ss_files = 3;
        t->bxr_sc.ss_size = nbytes;
        t->end_by_proxy = proxy;
        int64_t before = (int64_t)time(nullptr);
        e = mm_send(&mh, ssid, 0, 3);
        ASSERT_EQ(e, nullptr) << e->text;
        vallist notes = nullptr;
        vallist_add(&notes, "first");
        vallist_add(&notes, "second");
        e = mm_si_set_backup_status("*backup note", notes);
        vallist_free(notes);
        ASSERT_EQ(e, nullptr) << e->text;
        ss_lst *list = nullptr;
        ASSERT_EQ(index_lookup_ss_db_zq(h, nullptr, when, &list), nullptr);
        ASSERT_NE(list, nullptr);
        found = *list->ss;
        found_retention = attrlist_getvalue(list->ss->ss_al, "BXR_DFA_SI_ZQ_RETENTION") != nullptr;
        attr *note = attrlist_find(list->ss->ss_al, "*backup note");
        ASSERT_NE(note, nullptr);
        EXPECT_TRUE(attr_hasval(note, "first") && attr_hasval(note, "second"));
        EXPECT_GE(found.ss_endtime, before);
        zq_free_ss_list(list);
        ASSERT_EQ(index_end(h, 1), nullptr);
        t->bxr_sc.index_handle = nullptr;
    }
    ss_t found = {};
    bool found_retention = false;
};

TEST_F(MmdSaveSi, TheEndOfASaveCompletesItsRecord)
{
    struct row {
        uint64_t nbytes;
        uint32_t proxy;
        uint64_t size;
    } rows[] = {{10000, 0, 10004}, {10000, 1, 10000}};
    int64_t when = 1700000200;
    attrlist extra = nullptr;
    // A retention time that is not later than now is ignored: no lock, no attribute.
    attrlist_add(&extra, "BXR_DFA_SI_ZQ_RETENTION", "1000");
    for (const row &r : rows) {
        ASSERT_NO_FATAL_FAILURE(save(when, r.nbytes, r.proxy, extra));
        EXPECT_EQ(found.ss_size, r.size);
        EXPECT_EQ(found.ss_nfiles, 3u);
        EXPECT_NE(found.ss_flags & 0x4, 0u);
        EXPECT_FALSE(found_retention);
        EXPECT_EQ(get_bxr_t_varp()->retention_lock_time, 0);
        when += 100;
    }
    attrlist_free(extra);
}

TEST_F(MmdSaveSi, ARetentionTimeInTheFutureLocksTheDataFile)
{
    attrlist extra = nullptr;
    int64_t until = (int64_t)time(nullptr) + 86400;
    attrlist_add(&extra, "BXR_DFA_SI_ZQ_RETENTION", std::to_string((long long)until).c_str());
    ASSERT_NO_FATAL_FAILURE(save(1700000300, 512, 0, extra));
    EXPECT_EQ(get_bxr_t_varp()->retention_lock_time, until);
    EXPECT_TRUE(found_retention);
    attrlist_free(extra);
}

TEST_F(MmdSaveSi, ServerIndependentRefusalsAndNoTraffic)
{
    get_bxr_t_varp()->si_mode = 1;
    mm_handle mh = {};
    sstart_ext_info *info = nullptr;
    EXPECT_EQ(msgnum(mm_job_sstart_ext(&mh, nullptr, nullptr, &info)), 116148);
    mm_chunk2_t c2 = {id(1), "abcd", 4, nullptr, 0};
    EXPECT_EQ(mm_chunk2(nullptr, &c2), nullptr);
    EXPECT_EQ(mm_mark(nullptr, id(1), 1), nullptr);
    EXPECT_EQ(mm_cr_update(nullptr, id(1), 1, 1), nullptr);
    // No save set for the save time: the lookup finds nothing.
    index_handle *h = session(0);
    ASSERT_NE(h, nullptr);
    get_bxr_t_varp()->bxr_sc.index_handle = h;
    get_bxr_t_varp()->bxr_sc.savetime = 1600000000;
    errinfo *e = mm_send(nullptr, id(1), 0, 0);
    EXPECT_NE(e, nullptr);
    ASSERT_EQ(index_end(h, 1), nullptr);
}

} // namespace
