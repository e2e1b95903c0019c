// The runtime's process and thread blocks: the authentication-creation
// time-out, the capped descriptor table size, the creation error's embedded
// status, a thread's block released when the thread ends (its spare socket
// closed; the leak checker sees the rest), and the after-use clean-ups that
// give fresh blocks.
#include "liblocal/kpinit.h"
#include "rpc/lib/rpc_state.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace
{

// Only EBADF means closed; any other failure counts as open. Descriptor numbers are reused, so ask
// before anything else opens a file or socket.
bool fd_is_open(int fd)
{
    return fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

TEST(RpcState, AuthCreateTimeoutZeroOrLessMeansADay)
{
    struct {
        int64_t given;
        int64_t expected;
    } cases[] = {{0, 86400}, {-5, 86400}, {60, 60}, {1, 1}};
    rpc_p *p = get_rpc_p_varp();
    // The default of 1800 can be seen only while nothing has set the time-out on this process
    // block.
    EXPECT_EQ(p->auth_create_timeout_sec, 1800);
    for (const auto &c : cases) {
        // A nonzero value is planted so that the zero below proves the setter clears the
        // microseconds.
        p->auth_create_timeout_usec = 7;
        rpc_set_auth_create_timeout(c.given);
        EXPECT_EQ(p->auth_create_timeout_sec, c.expected) << c.given;
        EXPECT_EQ(p->auth_create_timeout_usec, 0) << c.given;
    }
}

TEST(RpcState, DescriptorTableSizeIsCappedAndComputedOnce)
{
    struct rlimit rl;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
    // The soft limit goes as high as allowed, up to 4096, so that the cap can show: a hard limit
    // of 4096 or more gives 1024, while a hard limit of 512 gives 512.
    rlim_t want = rl.rlim_max == RLIM_INFINITY || rl.rlim_max >= 4096 ? 4096 : rl.rlim_max;
    rl.rlim_cur = want;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
    int expected = want > 1024 ? 1024 : (int)want;
    EXPECT_EQ(__krzm_rpc_dtablesize(), expected);
    // The size was stored by the first call, so lowering the limit must not change it. The limit
    // of 64 stays in force for the tests that run after this one.
    rl.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
    EXPECT_EQ(__krzm_rpc_dtablesize(), expected);
}

TEST(RpcState, CreationErrorCopiesItsStatusExceptForPortMapperFailures)
{
    // The getter does the copying, so each case sets both statuses directly and then calls it.
    // With a port-mapper failure the embedded status already tells the cause and must survive.
    struct {
        enum clnt_stat status;
        enum clnt_stat embedded;
        enum clnt_stat expected_embedded;
    } cases[] = {
        {RPC_UNKNOWNHOST, RPC_SUCCESS, RPC_UNKNOWNHOST},
        {RPC_SYSTEMERROR, RPC_TIMEDOUT, RPC_SYSTEMERROR},
        {RPC_PMAPFAILURE, RPC_TIMEDOUT, RPC_TIMEDOUT},
        {RPC_PMAPFAILURE, RPC_PROGUNAVAIL, RPC_PROGUNAVAIL},
    };
    for (const auto &c : cases) {
        rpc_t *t = get_rpc_t_varp();
        t->createerr.cf_stat = c.status;
        t->createerr.cf_error.re_status = c.embedded;
        struct rpc_createerr *ce = __get_rpc_createerr();
        EXPECT_EQ(ce, &t->createerr);
        EXPECT_EQ(ce->cf_stat, c.status);
        EXPECT_EQ(ce->cf_error.re_status, c.expected_embedded) << c.status;
    }
}

TEST(RpcState, ThreadBlocksAreTheThreadsOwnAndReleasedWhenItEnds)
{
    rpc_t *mine = get_rpc_t_varp();
    EXPECT_EQ(get_rpc_t_varp(), mine);
    // A marker in the main thread's block, checked again at the end to show that no other thread
    // wrote there.
    mine->createerr.cf_stat = RPC_TIMEDOUT;

    // Each thread writes only its own element, and the main thread reads them after joining, so no
    // lock is needed.
    int spare[3] = {-1, -1, -1};
    std::thread threads[3];
    for (int i = 0; i < 3; i++)
        threads[i] = std::thread([i, &spare, mine] {
            rpc_t *t = get_rpc_t_varp();
            EXPECT_NE(t, mine);
            EXPECT_EQ(t->spare_fd, -1);
            EXPECT_EQ(t->createerr.cf_stat, RPC_SUCCESS);
            EXPECT_EQ(__get_svc_pollfd(), nullptr);
            EXPECT_EQ(__get_svc_max_pollfd(), 0);
            t->spare_fd = socket(AF_INET, SOCK_DGRAM, 0);
            spare[i] = t->spare_fd;
            // Using the error text gives the block a buffer that must also be released at the
            // thread's end.
            snprintf(rpc_get_errbuf(), RPC_ERRBUF_SIZE, "thread %d", i);
        });
    // A join returns only after the thread's key destructors have run, so the sockets can be
    // checked right after it.
    for (auto &th : threads)
        th.join();
    // The key's clean-up ran at each thread's end: its spare socket is closed,
    // and its error buffer and block are freed (the leak checker sees them).
    for (int fd : spare) {
        ASSERT_GE(fd, 0);
        EXPECT_FALSE(fd_is_open(fd)) << fd;
    }
    EXPECT_EQ(get_rpc_t_varp()->createerr.cf_stat, RPC_TIMEDOUT);
}

TEST(RpcState, AfterUseCleanupGivesAFreshThreadBlock)
{
    rpc_t *t = get_rpc_t_varp();
    t->spare_fd = socket(AF_INET, SOCK_DGRAM, 0);
    // The number is copied first because the clean-up releases the block, after which the old
    // pointer must not be used.
    int fd = t->spare_fd;
    ASSERT_GE(fd, 0);
    t->createerr.cf_stat = RPC_AUTHERROR;
    t->skip_host_auth = 1;
    snprintf(rpc_get_errbuf(), RPC_ERRBUF_SIZE, "old text");

    rpc_lib_t_clean_afteruse();
    EXPECT_FALSE(fd_is_open(fd));

    rpc_t *fresh = get_rpc_t_varp();
    EXPECT_EQ(fresh->spare_fd, -1);
    EXPECT_EQ(fresh->ssn_current_fd, -1);
    EXPECT_EQ(fresh->createerr.cf_stat, RPC_SUCCESS);
    EXPECT_EQ(fresh->skip_host_auth, 0);
    EXPECT_EQ(fresh->errbuf, nullptr);
    EXPECT_EQ(get_rpc_t_varp(), fresh);

    // A thread started after the new key was made still gets and drops its own block.
    int other = -1;
    std::thread([&other] {
        rpc_t *b = get_rpc_t_varp();
        b->spare_fd = other = socket(AF_INET, SOCK_DGRAM, 0);
    }).join();
    ASSERT_GE(other, 0);
    EXPECT_FALSE(fd_is_open(other));
}

// Counts the destroy calls on the method table; the last test expects exactly one over both
// process blocks.
int destroyed = 0;

void count_destroy(auth_methods *)
{
    destroyed++;
}

errinfo *no_lookup(auth_methods *, const struct sockaddr *, int *mask)
{
    *mask = 3;
    return nullptr;
}

const struct auth_methods_ops counting_ops = {no_lookup, count_destroy};

TEST(RpcState, AfterUseCleanupGivesAFreshProcessBlock)
{
    // The table may live on the stack because its destroy operation only counts and frees nothing.
    auth_methods table = {&counting_ops};
    rpc_p *p = get_rpc_p_varp();
    EXPECT_EQ(rpc_p_global, p);
    p->methods = &table;
    rpc_set_auth_create_timeout(60);
    p->gss_appid = 9;
    int fd = get_rpc_t_varp()->spare_fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);

    // This drops the calling thread's block along with the process block, as its closed socket
    // shows. The old process pointer is dead from here on.
    rpc_lib_p_clean_afteruse(p);
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(rpc_p_global, nullptr);
    EXPECT_FALSE(fd_is_open(fd));

    rpc_p *fresh = get_rpc_p_varp();
    EXPECT_EQ(rpc_p_global, fresh);
    EXPECT_EQ(fresh->methods, nullptr);
    EXPECT_EQ(fresh->auth_create_timeout_sec, 1800);
    EXPECT_EQ(fresh->gss_appid, 0);
    EXPECT_NE(fresh->lock, nullptr);
    // The first increment on a fresh block must give 2, whatever the old block had counted.
    EXPECT_EQ(kp_atomic_increment(fresh->session_id_counter), 2);
    EXPECT_EQ(get_rpc_t_varp()->spare_fd, -1);

    // Library exit releases the fresh block; the one released after use stays released.
    kp_atexit_execute_and_remove_all();
    EXPECT_EQ(rpc_p_global, nullptr);
    // The fresh block has no method table, so releasing it adds nothing to the count.
    EXPECT_EQ(destroyed, 1);
}

} // namespace
