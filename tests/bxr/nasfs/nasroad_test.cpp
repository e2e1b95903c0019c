// The agent's NAS connection source over the manager and the NFS version 3
// backend, against a real NFS server on the loopback address: nine walking
// threads get eight connections and one shared; every connection lists the
// exported tree as it is on disk; a reconnect closes only the thread's own
// connection, never one another thread lists through; a server that is gone
// or paused is waited for and serves again once back.
#include "agent/backup/nas/fwdNasLibConn.h"
#include "libbqnfs/nfs_librpc/nfs_rpc.h"
#include "tests/bxr/nasfs/nasmsgs.h"
#include "tests/libbqnfs/ganesha.h"
#include "tests/support/waiting.h"

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <signal.h>
#include <sys/syscall.h>
#include <thread>

using namespace nasfslib;

namespace
{

const char MNT[] = "/mnt/share";

json_t *params(const std::string &exp)
{
    json_t *o = json_object();
    json_object_set_new(o, "UseNasfsApi", json_string("true"));
    json_object_set_new(o, "naslibServer", json_string("127.0.0.1"));
    json_object_set_new(o, "naslibProto", json_string("nasfs_nfsv3"));
    json_object_set_new(o, "naslibExppath", json_string(exp.c_str()));
    json_object_set_new(o, "naslibMntpath", json_string(MNT));
    return o;
}

// The names below the mount point, read through b.
std::set<std::string> names(Nasfsbase &b)
{
    std::set<std::string> out;
    void *dir = nullptr;
    errinfo *e = b.nasfs_opendir(MNT, dir);
    if (e != nullptr) {
        ADD_FAILURE() << e->text;
        err_free(e);
        return out;
    }
    for (;;) {
        nasfs_dirent d;
        kpstat st;
        bool eof = false;
        e = b.nasfs_readdir(d, st, eof, dir);
        if (e != nullptr || eof) break;
        out.insert(d.d_name);
    }
    if (e != nullptr) err_free(e);
    e = b.nasfs_closedir(dir);
    if (e != nullptr) err_free(e);
    return out;
}

struct road : ::testing::Test {
    nfstest::server srv;
    std::set<std::string> want{".", ".."};
    void SetUp() override
    {
        for (int i = 0; i < 20; i++) {
            std::string n = "f" + std::to_string(i);
            std::ofstream(srv.sys + "/" + n) << n;
            want.insert(n);
        }
    }
    size_t held() { return NasfsMngr::getInstance()->size(); }
};

TEST_F(road, NineThreadsGetEightConnectionsAndOneShared)
{
    nastest::messages msgs;
    json_t *p = params(srv.sys);
    auto conn = std::make_unique<fwdNasLibConn>(p);
    json_decref(p);
    ASSERT_TRUE(conn->isNasLibEnabled());

    std::mutex m;
    std::condition_variable cv;
    int arrived = 0;
    std::vector<int32_t> tids(9);
    std::vector<std::shared_ptr<Nasfsbase>> got(9), again(9);
    std::vector<std::set<std::string>> listed(9);
    std::vector<std::thread> threads;
    for (int i = 0; i < 9; i++)
        threads.emplace_back([&, i] {
            tids[i] = (int32_t)syscall(SYS_gettid);
            got[i] = conn->getConnection(0);
            again[i] = conn->getConnection(0);
            if (got[i]) listed[i] = names(*got[i]);
            // Every thread stays alive until all have asked, so that their ids differ.
            std::unique_lock<std::mutex> g(m);
            arrived++;
            cv.notify_all();
            cv.wait(g, [&] { return arrived == 9; });
        });
    for (auto &t : threads)
        t.join();

    EXPECT_EQ(msgs.count("Successfully opened direct NASFS connection adding it to map.\n"), 8);
    // The ninth thread asked twice, and met the limit both times.
    EXPECT_EQ(msgs.count("Reached 8 connections, trying to get existing NASFS connection.\n"), 2);
    EXPECT_EQ(conn->openCount(), 8);
    EXPECT_EQ(held(), 8u);
    std::vector<int32_t> owners;
    int sharer = -1;
    for (int i = 0; i < 9; i++) {
        ASSERT_TRUE(got[i]) << i;
        EXPECT_EQ(again[i], got[i]) << "a thread that asks twice gets the same backend";
        EXPECT_EQ(listed[i], want) << i;
        if (got[i]->getId() == tids[i])
            owners.push_back(tids[i]);
        else
            sharer = i;
    }
    ASSERT_EQ(owners.size(), 8u);
    ASSERT_GE(sharer, 0);
    std::sort(owners.begin(), owners.end());
    EXPECT_EQ(got[sharer]->getId(), owners[(uint64_t)(int64_t)tids[sharer] % 8]);

    conn.reset();
    EXPECT_EQ(msgs.count("Releasing all NASFS connections.\n"), 1);
    EXPECT_EQ(held(), 0u);
}

TEST_F(road, ReconnectClosesOnlyTheThreadsOwnConnection)
{
    json_t *p = params(srv.sys);
    fwdNasLibConn conn(p);
    json_decref(p);
    std::string err;
    for (int32_t id = 101; id <= 108; id++)
        ASSERT_TRUE(conn.getConnection(id));
    auto shared = conn.getConnection(109);
    ASSERT_TRUE(shared);
    EXPECT_EQ(shared->getId(), 106); // 109 mod 8 = 5: the sixth in ascending order

    // The sharing thread's reconnect leaves the shared connection to its
    // owner and opens one of its own.
    nastest::messages msgs;
    auto own = conn.reconnect(109);
    ASSERT_TRUE(own);
    EXPECT_EQ(own->getId(), 109);
    EXPECT_EQ(msgs.count("Closing existing NASFS connection.\n"), 1);
    EXPECT_EQ(conn.openCount(), 8);
    EXPECT_EQ(held(), 9u);
    EXPECT_EQ(NasfsMngr::getInstance()->lookup(106, err), shared);
    EXPECT_EQ(names(*shared), want);
    EXPECT_EQ(names(*own), want);
    EXPECT_EQ(conn.getConnection(106), shared);

    // An owner's reconnect replaces its own connection.
    auto before = conn.getConnection(101);
    auto after = conn.reconnect(101);
    ASSERT_TRUE(after);
    EXPECT_NE(before, after);
    EXPECT_EQ(after->getId(), 101);
    EXPECT_EQ(conn.openCount(), 8);
    EXPECT_EQ(held(), 9u);
    EXPECT_EQ(names(*after), want);
    // A thread without a connection gets one; its later reconnects replace it.
    for (int i = 0; i < 5; i++)
        ASSERT_TRUE(conn.reconnect(110));
    EXPECT_EQ(conn.openCount(), 8);
    EXPECT_EQ(held(), 10u);
}

// The thread that shares a connection reconnects while the connection's
// owner is in the middle of a listing: the owner's listing goes on and its
// next one works, since nothing the owner holds was closed.
TEST_F(road, TwoThreadsListWhileTheSharingOneReconnects)
{
    json_t *p = params(srv.sys);
    fwdNasLibConn conn(p);
    json_decref(p);
    for (int32_t id = 101; id <= 108; id++)
        ASSERT_TRUE(conn.getConnection(id));
    ASSERT_EQ(conn.getConnection(109), conn.getConnection(106));

    std::mutex m;
    std::condition_variable cv;
    int step = 0; // 1: the owner has read its first entry; 2: the other has reconnected
    auto waitfor = [&](int s) {
        std::unique_lock<std::mutex> g(m);
        cv.wait(g, [&] { return step >= s; });
    };
    auto reach = [&](int s) {
        std::lock_guard<std::mutex> g(m);
        step = s;
        cv.notify_all();
    };
    std::set<std::string> first, second, other;
    std::string failure;
    bool kept = false;
    std::thread owner([&] {
        auto b = conn.getConnection(106);
        void *dir = nullptr;
        bool told = false;
        errinfo *e = b->nasfs_opendir(MNT, dir);
        for (bool eof = false; e == nullptr && !eof;) {
            nasfs_dirent d;
            kpstat st;
            e = b->nasfs_readdir(d, st, eof, dir);
            if (e == nullptr && !eof) first.insert(d.d_name);
            if (!told) {
                told = true;
                reach(1);
                waitfor(2);
            }
        }
        if (!told) reach(1);
        if (e != nullptr) {
            failure = e->text;
            err_free(e);
        }
        if (dir != nullptr && (e = b->nasfs_closedir(dir)) != nullptr) err_free(e);
        second = names(*b);
        kept = conn.getConnection(106) == b;
    });
    std::thread sharer([&] {
        waitfor(1);
        auto b = conn.reconnect(109);
        if (b) other = names(*b);
        reach(2);
    });
    owner.join();
    sharer.join();
    EXPECT_EQ(failure, "");
    EXPECT_EQ(first, want);
    EXPECT_EQ(second, want);
    EXPECT_EQ(other, want);
    EXPECT_TRUE(kept) << "the owner's connection stays its own";
    EXPECT_EQ(conn.openCount(), 8);
}

// The owner of a shared connection reconnects while the thread that shares
// it is in the middle of a listing: the listing goes on through the old
// connection, which is closed only once the sharer lets go of it, and the
// sharer's next request gets the owner's new connection.
TEST_F(road, AnOwnersReconnectLeavesTheSharersListingAndHandsItTheNewConnection)
{
    json_t *p = params(srv.sys);
    fwdNasLibConn conn(p);
    json_decref(p);
    for (int32_t id = 101; id <= 108; id++)
        ASSERT_TRUE(conn.getConnection(id));
    auto old = conn.getConnection(106);
    ASSERT_EQ(conn.getConnection(109), old);

    std::mutex m;
    std::condition_variable cv;
    int step = 0; // 1: the sharer has read its first entry; 2: the owner has reconnected
    auto waitfor = [&](int s) {
        std::unique_lock<std::mutex> g(m);
        cv.wait(g, [&] { return step >= s; });
    };
    auto reach = [&](int s) {
        std::lock_guard<std::mutex> g(m);
        step = s;
        cv.notify_all();
    };
    std::set<std::string> listed, owners;
    std::string failure;
    std::shared_ptr<Nasfsbase> renewed, next;
    std::thread sharer([&] {
        auto b = conn.getConnection(109);
        void *dir = nullptr;
        bool told = false;
        errinfo *e = b->nasfs_opendir(MNT, dir);
        for (bool eof = false; e == nullptr && !eof;) {
            nasfs_dirent d;
            kpstat st;
            e = b->nasfs_readdir(d, st, eof, dir);
            if (e == nullptr && !eof) listed.insert(d.d_name);
            if (!told) {
                told = true;
                reach(1);
                waitfor(2);
            }
        }
        if (!told) reach(1);
        if (e != nullptr) {
            failure = e->text;
            err_free(e);
        }
        if (dir != nullptr && (e = b->nasfs_closedir(dir)) != nullptr) err_free(e);
        next = conn.getConnection(109);
    });
    std::thread owner([&] {
        waitfor(1);
        renewed = conn.reconnect(106);
        if (renewed) owners = names(*renewed);
        reach(2);
    });
    owner.join();
    sharer.join();
    EXPECT_EQ(failure, "");
    EXPECT_EQ(listed, want);
    EXPECT_EQ(owners, want);
    ASSERT_TRUE(renewed);
    EXPECT_NE(renewed, old);
    EXPECT_EQ(next, renewed) << "the sharer is handed the owner's new connection";
    EXPECT_EQ(names(*next), want);
    EXPECT_EQ(conn.openCount(), 8);
}

// The line by which the manager says that it waits for the server.
const char WAITING[] =
    "The NAS server 127.0.0.1 does not answer for the share /mnt/share: connecting again for up to 60 seconds.\n";

// ask() on a thread of its own; back() once the manager says it waits for the server.
std::shared_ptr<Nasfsbase> whileWaiting(nastest::messages &msgs, const std::function<std::shared_ptr<Nasfsbase>()> &ask,
                                        const std::function<void()> &back)
{
    std::shared_ptr<Nasfsbase> got;
    std::thread t([&] { got = ask(); });
    kptest::waituntil([&] { return msgs.count(WAITING) == 1; });
    back();
    t.join();
    return got;
}

// A server that stops answering (paused with SIGSTOP, its sockets still
// taking connections) fails the listing once the client's time-out, made
// small here, has passed; nothing hangs and no listing comes out empty but
// successful. The reconnect waits for it and serves again once it goes on.
TEST_F(road, PausedServerFailsTheListingAndTheReconnectWaitsUntilItServesAgain)
{
    Nfs_rpc_timeout_ms = 200;
    json_t *p = params(srv.sys);
    fwdNasLibConn conn(p);
    json_decref(p);
    auto b = conn.getConnection(1);
    ASSERT_TRUE(b);
    ASSERT_EQ(names(*b), want);
    ASSERT_EQ(kill(srv.pid(), SIGSTOP), 0);
    kptest::waituntil([&] { return kptest::allthreadsstopped(srv.pid()); });
    {
        void *dir = nullptr;
        errinfo *e = b->nasfs_opendir(MNT, dir);
        size_t entries = 0;
        for (bool eof = false; e == nullptr && !eof;) {
            nasfs_dirent d;
            kpstat st;
            e = b->nasfs_readdir(d, st, eof, dir);
            if (e == nullptr && !eof) entries++;
        }
        EXPECT_NE(e, nullptr) << "a listing of " << entries << " entries from a paused server";
        err_free(e);
        if (dir != nullptr && (e = b->nasfs_closedir(dir)) != nullptr) err_free(e);
    }
    nastest::messages msgs;
    auto again = whileWaiting(
        msgs, [&] { return conn.reconnect(1); }, [&] { ASSERT_EQ(kill(srv.pid(), SIGCONT), 0); });
    ASSERT_TRUE(again);
    EXPECT_EQ(names(*again), want);
    EXPECT_EQ(msgs.count("Connection attempt failed"), 0);
    EXPECT_EQ(msgs.count("Unable to open NASFS connection"), 0);
    Nfs_rpc_timeout_ms = 0;
}

// A server that is gone is waited for, said once, and serves again once back.
TEST_F(road, ServerGoneIsWaitedForAndServesOnceBack)
{
    json_t *p = params(srv.sys);
    fwdNasLibConn conn(p);
    json_decref(p);
    srv.stop();
    nastest::messages msgs;
    auto b = whileWaiting(msgs, [&] { return conn.getConnection(1); }, [&] { srv.start(); });
    ASSERT_TRUE(b);
    EXPECT_EQ(names(*b), want);
    EXPECT_EQ(msgs.count(WAITING), 1);
    EXPECT_EQ(msgs.count("Connection attempt failed"), 0);
    EXPECT_EQ(msgs.count("Unable to open NASFS connection"), 0);
    EXPECT_EQ(conn.openCount(), 1);
}

} // namespace
