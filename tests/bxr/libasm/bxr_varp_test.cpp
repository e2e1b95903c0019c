// The per-thread client block and the process block: a new block's defaults,
// one block per thread made on first use and released when the thread ends
// (every handle and record it owns, a handle the caller handed in excepted)
// or when the process exits (a forked child), the keys of the media-database
// and client-cache blocks, and the accessors with their refusals.
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/media/clientcache.h"
#include "bxr/lib/media/index.h"
#include "bxr/lib/media/mif.h"
#include "bxr/lib/media/mmd.h"
#include "bxr/lib/savestream.h"
#include "bxr/lib/storage/isave.h"
#include "bxr/libbqp/bqp_state.h"
#include "liblocal/kp_alloc.h"
#include "liblocal/kpinit.h"
#include "liblocal/liblocal_vars.h"
#include "tests/bxr/lib/trackedclnt.h"

#include <algorithm>
#include <atomic>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

using kptest::tracked_clnt;

// The cases fill blocks with handles that report their own destruction, then end the blocks
// through bxr_t_clean, the end of a thread or the exit of a process, and compare the reports. A
// handle from tracked_clnt adds to a counter or writes a letter to a descriptor when it is
// destroyed; the index and plug-in callbacks add to global counters, which each case resets before
// use. The test thread's own block lives on between cases unless the exit processing is run, so
// many cases work on a block or a thread of their own. A forked child is used where the process
// itself has to end.
bool all_bits_set(const kpui_t &id)
{
    for (uint8_t b : id.bytes)
        if (b != 0xff) return false;
    return true;
}

// An index back end whose release counts and frees the handle (from several threads).
std::atomic<int> index_frees{0};
// Frees both allocations that fill_block makes for the handle, the session data first because its
// pointer lies in the handle. The block reaches this function through the funcs table.
void counting_free_handle(index_handle *h)
{
    ++index_frees;
    free(h->sess_data);
    free(h);
}
// Built in a lambda so that the table can be const with one member set; the other function
// pointers stay null.
const index_funcs counting_funcs = [] {
    index_funcs f{};
    f.index_free_handle = counting_free_handle;
    return f;
}();

// The plug-in library's slot is registered by its own start-up; this program
// may leave that file out of the link, so it registers the slot itself.
const bool bqp_slot_registered = (bqp_thread_slot_register(), true);

// A plug-in session object that counts its release.
std::atomic<int> bqp_releases{0};
// Frees the object that fill_block allocates for session_obj. The counter is atomic because
// several threads may end at once.
void release_bqp_obj(void *obj)
{
    ++bqp_releases;
    free(obj);
}

// Fills a block with one of everything it owns; each handle counts into destroyed.
void fill_block(bxr_t *t, int *destroyed)
{
    // Strings are heap copies, not literals, because the block frees them when it is cleaned.
    t->rm_host = xstrdup("rm.example");
    t->rm_clnt = tracked_clnt(destroyed);
    t->bxr_clnt = tracked_clnt(destroyed);
    t->bxr_server = xstrdup("server.example");
    bxr_sc *sc = &t->bxr_sc;
    sc->start_cb_data = (char *)xmalloc(BXR_START_BUF_SIZE);
    sc->ss_fullname = xstrdup("a save set");
    sc->index_clnt = tracked_clnt(destroyed);
    index_handle *ih = (index_handle *)xcalloc(1, sizeof *ih);
    ih->sess_data = xmalloc(16);
    // The table is static and only pointed at, while the handle and its session data are on the
    // heap and belong to the block.
    ih->funcs = &counting_funcs;
    sc->index_handle = ih;
    mm_handle *mm = (mm_handle *)xcalloc(1, sizeof *mm);
    mm->clnt = tracked_clnt(destroyed);
    mm->host = xstrdup("mm.example");
    sc->bxr_mm_handle = mm;
    sc->clone_session = tracked_clnt(destroyed);
    isave_state *is = (isave_state *)xcalloc(1, sizeof *is);
    // Success is a null result here. A failed ASSERT returns from fill_block only, so a caller
    // that must stop wraps the call.
    ASSERT_EQ(shmem_create(0, 8192, 0, 0, &is->chunkfile), nullptr);
    sc->isave = is;
    vallist_add(&t->servers, "s1");
    vallist_add(&t->servers, "s2");
    // Written without a test for null, so the plug-in slot has to be registered before the block
    // is made.
    t->bqp_state->server = xstrdup("bqp.example");
    t->bqp_state->session_obj = xmalloc(8);
    t->bqp_state->session_obj_release = release_bqp_obj;
    attrlist_set(&t->bqp_state->session_attrs, "a", "1");
    attrlist_set(&t->bqp_state->stats_attrs, "b", "2");
    t->disp_conns->server = xstrdup("disp0");
    t->disp_conns->clnts[0] = tracked_clnt(destroyed);
    // Slots 0 and 6 are filled and those between are left empty, so a release that stopped at the
    // first empty slot would miss a handle.
    t->disp_conns->clnts[6] = tracked_clnt(destroyed);
    disp_info *second = (disp_info *)xcalloc(1, sizeof *second);
    second->server = xstrdup("disp1");
    second->clnts[3] = tracked_clnt(destroyed);
    // Links a second record behind the one the block was made with, so the release has to follow
    // the chain and clear each record's slots.
    t->disp_conns->next = second;
    attrlist_set(&t->dfa_si_attrs, "BXR_DFA_SI_DEVICE_PATH", "/p");
    init_deviceless_backup_st(&t->p_deviceless_backup_st);
    t->traceid = xstrdup("trace");
    t->trace_context = xstrdup("context");
    err_dup2(err_setstr(1, 5, "storage failed"), &t->sqldb_err);
}
// Must agree with fill_block: the connections rm_clnt, bxr_clnt, index_clnt, the media handle's
// clnt and clone_session make 5, and the three dispatcher slots make 8.
constexpr int kHandlesInFilledBlock = 8;

TEST(BxrVarp, NewBlockHasTheDefaults)
{
    // The global is read while the block is made, so a value other than the default shows that it
    // was taken over. It is put back at once, before another block can pick it up.
    Bxr_read_size = 131072;
    bxr_t *t = bxr_t_init();
    Bxr_read_size = BXR_READ_SIZE_DEFAULT;
    EXPECT_EQ(t->bxr_cid, UINT64_MAX);
    EXPECT_EQ(t->jobd_seq, 1024u);
    EXPECT_EQ(t->jobd_timeout[0], 60);
    EXPECT_EQ(t->jobd_timeout[1], 0);
    EXPECT_TRUE(all_bits_set(t->bxr_sc.bxr_ssid));
    // The members are copied into one integer type, so a single loop can compare fields of
    // different widths and name the one that is wrong.
    struct {
        const char *name;
        uint64_t got, want;
    } members[] = {
        {"rm_enabled", t->rm_enabled, 1},
        {"ssnchn_owned", t->ssnchn_owned, 1},
        {"end_job_on_close", t->end_job_on_close, 1},
        {"send_end_attrs", t->send_end_attrs, 1},
        {"indication_second", (uint64_t)t->indication_second, 1},
        {"read_size", t->read_size, 131072},
        {"client_namespace", t->client_namespace, 1},
        {"sc_stream_flag", (uint64_t)t->bxr_sc.sc_stream_flag, 1},
        {"volumes_version", (uint64_t)t->volumes_version, 0},
        {"jobid", t->jobid, 0},
        {"session_open", t->session_open, 0},
        {"ss_cutoff", t->bxr_sc.ss_cutoff, 0},
        {"rm_handle_given", t->rm_handle_given, 0},
    };
    for (const auto &m : members)
        EXPECT_EQ(m.got, m.want) << m.name;
    // ASSERT rather than EXPECT, because the lines below follow the pointer.
    ASSERT_NE(t->read_tune, nullptr);
    EXPECT_EQ(t->read_tune->resize_pending, 1u);
    EXPECT_EQ(t->read_tune->done, 0u);
    ASSERT_NE(t->read_tune->class_bytes, nullptr);
    for (int i = 0; i < BXR_READ_TUNE_CLASSES; ++i) {
        EXPECT_EQ(
            t->read_tune->class_time[i] + t->read_tune->class_reads[i] + t->read_tune->class_per_read[i], 0);
        EXPECT_EQ(t->read_tune->class_bytes[i], 0u);
    }
    ASSERT_NE(t->bqp_state, nullptr);
    EXPECT_EQ(t->bqp_state->target_kind, 0);
    ASSERT_NE(t->disp_conns, nullptr);
    EXPECT_EQ(t->disp_conns->next, nullptr);
    EXPECT_EQ(t->disp_conns->server, nullptr);
    EXPECT_EQ(t->p_deviceless_backup_st, nullptr);
    EXPECT_EQ(t->bxr_sc.isave, nullptr);
    EXPECT_STREQ(t->contfile_name, "");
    bxr_t_clean(t);
    // A null block is accepted and nothing happens.
    bxr_t_clean(nullptr);
}

TEST(BxrVarp, SaveContextResetGivesItsDefaults)
{
    bxr_sc sc;
    // Fills the structure with a pattern, so a member that the reset leaves out does not pass as
    // zero by chance. The pointers are garbage at this point, so the reset must overwrite them
    // without following them.
    memset(&sc, 0x5a, sizeof sc);
    bxr_sc_init(&sc);
    EXPECT_EQ(sc.sc_stream_flag, 1);
    EXPECT_TRUE(all_bits_set(sc.bxr_ssid));
    EXPECT_EQ(sc.ss_files, 0u);
    EXPECT_EQ(sc.cr_mode, 0u);
    EXPECT_EQ(sc.isave, nullptr);
    EXPECT_EQ(sc.sfhead.sf_saverec.sr_filename, nullptr);
    EXPECT_STREQ(sc.ss_name, "");
}

TEST(BxrVarp, CleanReleasesEverythingTheBlockOwns)
{
    // Leaks of what is not counted here show in the leak checker.
    int destroyed = 0;
    // Other cases add to these counters as well, so they start from 0 here.
    index_frees = bqp_releases = 0;
    bxr_t *t = bxr_t_init();
    ASSERT_NO_FATAL_FAILURE(fill_block(t, &destroyed));
    bxr_t_clean(t);
    EXPECT_EQ(destroyed, kHandlesInFilledBlock);
    EXPECT_EQ(index_frees, 1);
    EXPECT_EQ(bqp_releases, 1);
}

TEST(BxrVarp, HandleGivenByTheCallerSurvivesClean)
{
    int destroyed = 0;
    CLIENT *given = tracked_clnt(&destroyed);
    bxr_t *t = bxr_t_init();
    t->rm_clnt = given;
    // Marks the connection as the caller's, so the clean leaves it open.
    t->rm_handle_given = 1;
    bxr_t_clean(t);
    EXPECT_EQ(destroyed, 0);
    // The count goes from 0 to 1 only here, which shows that the clean neither destroyed the
    // handle nor lost it.
    clnt_destroy_with_auth(&given);
    EXPECT_EQ(destroyed, 1);
}

TEST(BxrVarp, EachThreadHasItsOwnBlockReleasedWhenTheThreadEnds)
{
    bxr_t *mine = get_bxr_t_varp();
    EXPECT_EQ(getBxrVarp(), mine);
    EXPECT_EQ(bxr_getsc(), &mine->bxr_sc);
    // Values that no new block has. The threads below must not see them, and they must still be
    // here after those threads have ended.
    mine->jobid = 77;
    mine->jobd_seq = 5;

    constexpr int kThreads = 4;
    // Sized before the first thread starts and never resized, so each thread can keep the address
    // of its own element.
    std::vector<int> destroyed(kThreads, 0);
    std::vector<bxr_t *> seen(kThreads, nullptr);
    std::vector<int> fresh(kThreads, 0); // not vector<bool>: its bits share words
    std::vector<std::thread> threads;
    index_frees = bqp_releases = 0;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            bxr_t *t = get_bxr_t_varp();
            seen[i] = t;
            // Read before fill_block changes anything: the defaults 0 and 1024 instead of 77 and
            // 5, and the same block on a second call.
            fresh[i] = t->jobid == 0 && t->jobd_seq == 1024 && get_bxr_t_varp() == t;
            fill_block(t, &destroyed[i]);
        });
    // The destructors of a thread's storage keys run before the thread counts as ended, so after
    // join its block is released and the counters are final.
    for (auto &th : threads)
        th.join();
    for (int i = 0; i < kThreads; ++i) {
        // Compared with the test thread's block only. Two of the threads may well have had the
        // same address, if one ended before the other asked for its block.
        EXPECT_NE(seen[i], mine) << i;
        EXPECT_TRUE(fresh[i]) << i;
        EXPECT_EQ(destroyed[i], kHandlesInFilledBlock) << i;
    }
    EXPECT_EQ(index_frees, kThreads);
    EXPECT_EQ(bqp_releases, kThreads);
    EXPECT_EQ(get_bxr_t_varp(), mine);
    EXPECT_EQ(mine->jobid, 77u);
    EXPECT_EQ(mine->jobd_seq, 5u);
}

TEST(BxrVarp, MediaDatabaseAndClientCacheBlocksArePerThread)
{
    mif_t *m = get_mif_t_varp();
    cc_t *c = get_cc_t_varp();
    EXPECT_EQ(get_mif_t_varp(), m);
    EXPECT_EQ(getMifVarp(), m);
    EXPECT_EQ(get_cc_t_varp(), c);
    EXPECT_EQ(m->clnt, nullptr);
    EXPECT_EQ(c->cc_client, nullptr);

    int destroyed = 0;
    mif_t *other_m = nullptr;
    cc_t *other_c = nullptr;
    std::thread th([&] {
        other_m = get_mif_t_varp();
        other_c = get_cc_t_varp();
        other_m->clnt = tracked_clnt(&destroyed);
        // The strings are heap copies for the blocks to free; only the connection is counted.
        other_m->server = xstrdup("mdb.example");
        other_c->cc_client = xstrdup("client");
        other_c->cc_indexpath_server = xstrdup("srv");
    });
    th.join();
    // Both pointers are stale after the join and are compared as addresses only. The test thread's
    // blocks still exist, so no other block can have had their addresses.
    EXPECT_NE(other_m, m);
    EXPECT_NE(other_c, c);
    EXPECT_EQ(destroyed, 1); // the thread's media-database block was released with its connection
    EXPECT_EQ(get_mif_t_varp(), m);
}

// Runs body in a forked child that then exits normally; returns the bytes the
// child's handles wrote while they were destroyed, and its exit status.
std::string bytes_destroyed_at_child_exit(void (*body)(int fd), int *status)
{
    int p[2];
    // The text is returned in place of the bytes, so the caller's comparison fails and shows the
    // reason.
    if (pipe(p) != 0) return "pipe failed";
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        body(p[1]);
        // exit and not _exit, as the blocks are released by the exit processing that _exit would
        // skip.
        exit(0);
    }
    // The parent must give up its own writing end. Otherwise read would wait for ever, since the
    // pipe ends only when the last writer has closed it.
    close(p[1]);
    std::string got;
    char buf[16];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0)
        got.append(buf, (size_t)n);
    close(p[0]);
    waitpid(pid, status, 0);
    return got;
}

TEST(BxrVarp, BlocksOfTheExitingThreadAreReleasedAtExit)
{
    int status = -1;
    std::string got = bytes_destroyed_at_child_exit(
        [](int fd) {
            get_bxr_t_varp()->rm_clnt = tracked_clnt(nullptr, fd, 't');
            get_mif_t_varp()->clnt = tracked_clnt(nullptr, fd, 'm');
            // Has no handle to report; it only has to exist, so that the exit processing meets
            // this kind of block too.
            get_cc_t_varp();
            get_bxr_p_varp()->p_clnt = tracked_clnt(nullptr, fd, 'p');
        },
        &status);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Only which blocks were released matters, not their order, so the letters are sorted before
    // the comparison.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, "mpt");
}

TEST(BxrVarp, KeysAndProcessBlockAreMadeAgainAfterTheLibraryExitProcessing)
{
    int destroyed = 0;
    bxr_t *old = get_bxr_t_varp();
    // Differs from the default 1024, so a block that survived the exit processing would be
    // recognised below.
    old->jobd_seq = 7;
    old->rm_clnt = tracked_clnt(&destroyed);
    get_mif_t_varp()->clnt = tracked_clnt(&destroyed);
    get_cc_t_varp();
    bxr_p *oldp = get_bxr_p_varp();
    oldp->p_clnt = tracked_clnt(&destroyed);

    // Exit processing outside the library's own exit path destroys the keys too.
    kp_atexit_disable();
    kp_atexit_execute_and_remove_all();
    kp_atexit_enable();
    // One connection each from the thread block, the media-database block and the process block.
    EXPECT_EQ(destroyed, 3);
    EXPECT_EQ(Key_bxr_t_varp, nullptr);
    EXPECT_EQ(Key_mif_t_varp, nullptr);
    EXPECT_EQ(Key_cc_t_varp, nullptr);
    EXPECT_EQ(Global_bxr_p_varp, nullptr);
    // Each of the four flags is back at 1, so the next accessor call makes its key or block anew.
    EXPECT_EQ(bxr_t_needs_init + mif_t_needs_init + cc_t_needs_init + bxr_p_needs_init, 4);

    // A new block has 1024 here, where the old one had 7. The old pointers must not be used any
    // more.
    EXPECT_EQ(get_bxr_t_varp()->jobd_seq, 1024u);
    EXPECT_NE(Key_bxr_t_varp, nullptr);
    EXPECT_EQ(get_mif_t_varp()->clnt, nullptr);
    EXPECT_NE(get_bxr_p_varp(), nullptr);
    EXPECT_EQ(get_bxr_p_varp()->p_clnt, nullptr);
}

// In a forked child with every thread-storage key of the process taken,
// the first use of a block; returns what the child wrote on standard error.
std::string key_failure_in_child(void (*use)(void), int *status)
{
    int p[2];
    if (pipe(p) != 0) return "pipe failed";
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        // Keys an earlier test of this process made go first, as after the library's exit processing.
        kp_atexit_disable();
        kp_atexit_execute_and_remove_all();
        kp_atexit_enable();
        get_liblocal_t_varp(); // the portability library's own block, so its error path has its key
        pthread_key_t k;
        // Takes keys until the system refuses one, so the next attempt by anyone in this process
        // fails.
        while (pthread_key_create(&k, nullptr) == 0) {
        }
        // Redirected after the preparation, so the pipe carries only what the call under test
        // writes.
        dup2(p[1], 2);
        use();
        // Reached only if use returns. The case expects status 1, so the 0 given here would make
        // it fail.
        _exit(0);
    }
    close(p[1]);
    std::string got;
    char buf[256];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0)
        got.append(buf, (size_t)n);
    close(p[0]);
    waitpid(pid, status, 0);
    return got;
}

TEST(BxrVarp, KeyThatCannotBeMadeEndsTheProcessWithItsMessage)
{
    struct {
        void (*use)(void);
        const char *message;
    } cases[] = {
        {[] { get_bxr_t_varp(); }, "create_thread_key_bxr: unable to create thread-local storage key.\n"},
        {[] { get_mif_t_varp(); }, "create_thread_key_mif: unable to create thread-local storage key.\n"},
        {[] { get_cc_t_varp(); }, "create_thread_key_cc: unable to create thread-local storage key.\n"},
    };
    // Each accessor needs a child of its own, because the first failure ends the process.
    for (const auto &c : cases) {
        int status = -1;
        std::string err = key_failure_in_child(c.use, &status);
        ASSERT_TRUE(WIFEXITED(status)) << c.message;
        EXPECT_EQ(WEXITSTATUS(status), 1) << c.message;
        EXPECT_EQ(err, c.message);
    }
}

TEST(BxrVarp, ProcessBlockIsMadeOnceWithItsLocks)
{
    bxr_p *p = get_bxr_p_varp();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(Global_bxr_p_varp, p);
    bxr_p *other = nullptr;
    std::thread th([&] { other = get_bxr_p_varp(); });
    th.join();
    EXPECT_EQ(other, p);
    for (kp_mutex *m : {p->bxr_p_lock, p->bxr_p_lock2, p->bxr_p_lock3}) {
        // A result of 0 means the lock was taken. ASSERT keeps the unlock from running on a lock
        // that is not held.
        ASSERT_EQ(kp_mutex_lock(m), 0u);
        EXPECT_EQ(kp_mutex_unlock(m), 0u);
    }
    EXPECT_EQ(p->tracked_files, nullptr);
    EXPECT_EQ(p->console_in, nullptr);

    set_bxr_localdb((struct resdb *)p); // any address: the block only borrows it
    EXPECT_EQ(get_bxr_localdb(), (struct resdb *)p);
    // Takes the borrowed address out again, so nothing after this case can follow it as a
    // database.
    set_bxr_localdb(nullptr);
    set_ignore_user_token(1);
    EXPECT_EQ(get_ignore_user_token(), 1);
    set_get_res_rdz_handler([](const char *, attrlist) -> char * { return nullptr; });
    EXPECT_NE(p->get_res_rdz_handler, nullptr);
}

TEST(BxrVarp, ProcessBlockCleanReleasesItsHandleAndStreams)
{
    int destroyed = 0;
    // bxr_p_init publishes its new block in the global, so the address of the earlier block has to
    // be kept here or it would be lost.
    bxr_p *saved = Global_bxr_p_varp; // a block made directly replaces the published one
    bxr_p *p = bxr_p_init();
    p->p_clnt = tracked_clnt(&destroyed);
    // A real stream, for the clean to close.
    p->console_out = tmpfile();
    vallist_add(&p->tracked_files, "/a");
    bxr_p_clean(p);
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(Global_bxr_p_varp, nullptr);
    // Put back by hand, because the clean leaves the global null and does not know the earlier
    // block.
    Global_bxr_p_varp = saved;
    bxr_p_clean(nullptr);
}

TEST(BxrVarp, ServerNameComesFromTheOptionsThenTheArgument)
{
    // With neither name given the result is 0 and the server stays "old". An empty text counts the
    // same as null, and the options win when both are given.
    struct {
        const char *opts, *arg;
        int result;
        const char *after;
    } cases[] = {
        {"", "", 0, "old"},      {nullptr, nullptr, 0, "old"},
        {nullptr, "", 0, "old"}, {"fromopts", "arg", 1, "fromopts"},
        {"", "arg", 1, "arg"},   {nullptr, "arg", 1, "arg"},
    };
    for (const auto &c : cases) {
        // Sets a known name before each row, so that after shows whether the row changed it and
        // does not depend on the row before.
        ASSERT_EQ(set_bxr_server_bxrvarp("old", nullptr), 1);
        EXPECT_EQ(set_bxr_server_bxrvarp(c.opts, c.arg), c.result) << (c.opts ? c.opts : "null");
        EXPECT_STREQ(get_bxr_server(), c.after);
    }
    // The block's own name handed back in.
    EXPECT_EQ(set_bxr_server_bxrvarp(get_bxr_server(), nullptr), 1);
    EXPECT_STREQ(get_bxr_server(), "arg");
}

TEST(BxrVarp, WorkerThreadTakesOverItsParentsSettings)
{
    bxr_t *parent = get_bxr_t_varp();
    // A plain copy of the members, used only to put the numbers back at the end. Its pointers are
    // shared with the live block and must not be freed through it.
    bxr_t was = *parent;
    set_bxr_server_bxrvarp(nullptr, "parent.example");
    parent->si_mode = 1;
    parent->bxr_sc.index_namespace = 3;
    parent->appid = 1;
    parent->dfa = 1;
    parent->fastcopy = 1;
    parent->ds_segmentation = 9;
    // Not one of the settings a worker takes over: the thread below must still have 0.
    parent->jobid = 42;

    bool ok = false;
    std::thread th([&] {
        // A null parent is refused and leaves the thread's block as it was, without a server name.
        EXPECT_EQ(set_bxr_t_varp_for_nwt(nullptr), 0);
        EXPECT_EQ(get_bxr_server(), nullptr);
        EXPECT_EQ(set_bxr_t_varp_for_nwt(parent), 1);
        bxr_t *t = get_bxr_t_varp();
        // The name must be equal in text but lie at another address, since each block frees its
        // own copy.
        ok = t->bxr_server != parent->bxr_server && strcmp(t->bxr_server, "parent.example") == 0 &&
             t->si_mode == 1 && t->bxr_sc.index_namespace == 3 && t->appid == 1 && t->dfa == 1 &&
             t->fastcopy == 1 && t->ds_segmentation == 9 && t->jobid == 0;
    });
    th.join();
    EXPECT_TRUE(ok);
    // Source and target are the same block here, so the server name must survive being replaced by
    // itself.
    EXPECT_EQ(set_bxr_t_varp_for_nwt(parent), 1); // onto itself
    EXPECT_STREQ(get_bxr_server(), "parent.example");
    // The thread's block outlives the case.
    free(parent->bxr_server);
    // Set to null at once, because the block goes on living and would otherwise free the name
    // again or hand it out.
    parent->bxr_server = nullptr;
    parent->si_mode = was.si_mode;
    parent->bxr_sc.index_namespace = was.bxr_sc.index_namespace;
    parent->appid = was.appid;
    parent->dfa = was.dfa;
    parent->fastcopy = was.fastcopy;
    parent->ds_segmentation = was.ds_segmentation;
    parent->jobid = was.jobid;
}

TEST(BxrVarp, AConnectedSocketBecomesTheResourceManagerConnectionOnce)
{
    // Runs in a thread of its own, so the adopted connection goes with that thread's block and the
    // test thread's block stays without one.
    std::thread th([] {
        // A connected loopback pair: sv[0] is the adopted end.
        int lsn = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(lsn, 0);
        struct sockaddr_in peer;
        memset(&peer, 0, sizeof peer);
        peer.sin_family = AF_INET;
        peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t plen = sizeof peer;
        ASSERT_EQ(bind(lsn, (struct sockaddr *)&peer, sizeof peer), 0);
        ASSERT_EQ(listen(lsn, 2), 0);
        // The address was bound with port 0, which lets the system choose a free one. Reading it
        // back gives the port that connect and the adoption below need.
        ASSERT_EQ(getsockname(lsn, (struct sockaddr *)&peer, &plen), 0);
        int sv[2];
        sv[0] = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_EQ(connect(sv[0], (struct sockaddr *)&peer, sizeof peer), 0);
        sv[1] = accept(lsn, nullptr, nullptr);
        ASSERT_GE(sv[1], 0);
        close(lsn);
        char host[] = "rm.example";
        char empty[] = "";
        char *h = host, *e = empty, *none = nullptr;
        int missing = -1;
        // Each row spoils one argument and keeps the others good: no host pointer, a host pointer
        // to null, an empty host, no address, no socket pointer, and a socket of -1.
        struct {
            char **host;
            struct sockaddr *address;
            int *sock;
        } refused[] = {{nullptr, (struct sockaddr *)&peer, &sv[0]}, {&none, (struct sockaddr *)&peer, &sv[0]},
                       {&e, (struct sockaddr *)&peer, &sv[0]},      {&h, nullptr, &sv[0]},
                       {&h, (struct sockaddr *)&peer, nullptr},     {&h, (struct sockaddr *)&peer, &missing}};
        for (auto &r : refused)
            EXPECT_EQ(set_bxr_t_varp_for_recv_mmd(r.host, r.address, r.sock), 0);
        bxr_t *t = get_bxr_t_varp();
        // None of the six refusals may leave a connection behind, or the real call below would
        // find one already there.
        EXPECT_EQ(t->rm_clnt, nullptr);
        ASSERT_EQ(set_bxr_t_varp_for_recv_mmd(&h, (struct sockaddr *)&peer, &sv[0]), 1);
        ASSERT_NE(t->rm_clnt, nullptr);
        EXPECT_STREQ(t->rm_host, "rm.example");
        // The block has its own copy of the name, as host is an array on this stack.
        EXPECT_NE(t->rm_host, host);
        CLIENT *first = t->rm_clnt;
        char other[] = "other.example";
        char *o = other;
        // A second connection also gives 1, although the block keeps the first one together with
        // its host name.
        EXPECT_EQ(set_bxr_t_varp_for_recv_mmd(&o, (struct sockaddr *)&peer, &sv[1]), 1);
        EXPECT_EQ(t->rm_clnt, first); // kept, not replaced
        EXPECT_STREQ(t->rm_host, "rm.example");
        // This end was not adopted, so closing it is left to the case.
        close(sv[1]);
        // The thread's end releases the client (the leak checker sees the rest).
    });
    th.join();
}

TEST(BxrVarp, DevicelessRecordIsMadeUnsetAndDestroyedOnce)
{
    destroy_deviceless_backup(); // none yet: nothing happens
    bxr_t *t = get_bxr_t_varp();
    init_deviceless_backup_st(&t->p_deviceless_backup_st);
    ASSERT_NE(t->p_deviceless_backup_st, nullptr);
    // This value marks the operation as not yet chosen in a new record; the remaining members
    // checked here are zero.
    EXPECT_EQ(t->p_deviceless_backup_st->op_type, 0x80000000u);
    EXPECT_EQ(t->p_deviceless_backup_st->deviceless, 0u);
    for (uint8_t b : t->p_deviceless_backup_st->ssid.bytes)
        EXPECT_EQ(b, 0);
    destroy_deviceless_backup();
    // The pointer is cleared along with the record, which is why the second call below finds
    // nothing to destroy.
    EXPECT_EQ(t->p_deviceless_backup_st, nullptr);
    destroy_deviceless_backup();
}

TEST(BxrVarp, SmallAccessorsReadAndWriteTheirMembers)
{
    bxr_t *t = get_bxr_t_varp();
    EXPECT_EQ(get_client_namespace(), 1);
    set_client_namespace(2);
    EXPECT_EQ(t->client_namespace, 2u);
    set_curr_mm_vers(505);
    EXPECT_EQ(get_curr_mm_vers(), 505u);
    set_ZeroSavetimes(1);
    EXPECT_EQ(t->zero_savetimes, 1u);
    t->jobid = 9;
    EXPECT_EQ(get_Bxrjobid(), 9u);
    t->magic1 = 1;
    EXPECT_EQ(is_magic1(), 1);

    EXPECT_EQ(is_immediate_save(), 0);
    // The answer depends only on whether the pointer is set, so a zeroed state is enough.
    t->bxr_sc.isave = (isave_state *)xcalloc(1, sizeof(isave_state));
    EXPECT_EQ(is_immediate_save(), 1);
    // Releases the state and clears the pointer, which turns the answer back to 0.
    isave_cleanup(t);
    EXPECT_EQ(is_immediate_save(), 0);

    char *h = setBxrVarp("rm1");
    // The return value is the block's own string and not a further copy, so the caller must not
    // free it.
    EXPECT_EQ(h, t->rm_host);
    EXPECT_STREQ(setBxrVarp(t->rm_host), "rm1"); // its own text handed back in
    // Null removes the name instead of keeping the old one.
    EXPECT_EQ(setBxrVarp(nullptr), nullptr);
    EXPECT_EQ(t->rm_host, nullptr);
}

// Slot hooks that count the states they make and free.
std::atomic<int> slot_creates{0};
std::atomic<int> slot_destroys{0};
// Counts, then makes the real state, so a block made under these hooks still has what the rest of
// the code expects in bqp_state.
void counting_create(bxr_t *t)
{
    ++slot_creates;
    t->bqp_state = bqp_thread_state_new();
}
// Clears the member after freeing it, so the block does not keep a stale pointer.
void counting_destroy(bxr_t *t)
{
    ++slot_destroys;
    bqp_thread_state_free(t->bqp_state);
    t->bqp_state = nullptr;
}

TEST(BxrVarp, SlotStateIsMadeAtThreadStartAndFreedOnceAtItsEnd)
{
    // Replaces the library's own hooks for the whole process, which is why the case ends by
    // registering those again.
    bxr_register_slot(BXR_SLOT_BQP, {counting_create, counting_destroy});
    slot_creates = slot_destroys = 0;
    bxr_t *t = bxr_t_init();
    EXPECT_EQ(slot_creates, 1);
    EXPECT_NE(t->bqp_state, nullptr);
    bxr_t_clean(t);
    EXPECT_EQ(slot_destroys, 1);

    constexpr int kThreads = 3;
    slot_creates = slot_destroys = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([] {
            // The second call must find the block of the first, so there is still one creation for
            // each thread.
            get_bxr_t_varp();
            get_bxr_t_varp();
        });
    for (auto &th : threads)
        th.join();
    // Both counts are final here, as the joins above have waited for the release of each thread's
    // block.
    EXPECT_EQ(slot_creates, kThreads);
    EXPECT_EQ(slot_destroys, kThreads);
    bqp_thread_slot_register();
}

TEST(BxrVarp, SlotWithoutRegistrationStaysNullAndFreesNothing)
{
    // Null hooks take the slot's registration away; making and cleaning a block must then pass
    // over the slot.
    bxr_register_slot(BXR_SLOT_BQP, {nullptr, nullptr});
    bxr_t *t = bxr_t_init();
    EXPECT_EQ(t->bqp_state, nullptr);
    bxr_t_clean(t);
    // Covers the same rule for a block that is made on first use and released at the end of its
    // thread.
    std::thread([] { EXPECT_EQ(get_bxr_t_varp()->bqp_state, nullptr); }).join();
    // Out of range: ignored.
    bxr_register_slot(BXR_SLOTS, {counting_create, counting_destroy});
    slot_creates = 0;
    // If the registration past the last slot had been taken, making this block would have counted
    // one creation.
    bxr_t_clean(bxr_t_init());
    EXPECT_EQ(slot_creates, 0);
    // Brings back the library's hooks, as later blocks need a plug-in state again.
    bqp_thread_slot_register();
}

} // namespace
