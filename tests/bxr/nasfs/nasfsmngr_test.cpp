// The connection manager: arguments are validated in their order, a system
// mount is refused without a backend, a refused share is tried six times in
// all and a server that does not answer is waited for; connections are kept
// by id, replaced (the old one disconnected), pooled, shared by position and
// released, against a real NFS server on the loopback address.
#include "bxr/nasfs/nasfsmngr.h"
#include "tests/bxr/nasfs/nasmsgs.h"
#include "tests/libbqnfs/ganesha.h"
#include "tests/support/freshprocess.h"

#include <chrono>
#include <signal.h>
#include <thread>

using namespace nasfslib;

namespace
{

std::string text(errinfo *e)
{
    std::string t = e != nullptr && e->text != nullptr ? e->text : "";
    if (e != nullptr) err_free(e);
    return t;
}

NasfsConnArgs argsFor(const std::string &exp, const std::string &proto = "nasfs_nfsv3")
{
    NasfsConnArgs a;
    a.protocol = proto;
    a.server = "127.0.0.1";
    a.mountpoint = "/mnt/share";
    a.exportpath = exp;
    return a;
}

TEST(NasfsMngr, ValidatesArgumentsInOrder)
{
    struct {
        const char *server, *exp, *mnt, *proto, *want; // want null: valid
        nasfsProtocol code;
    } cases[] = {
        {"", "", "", "", "Failed to create nasfs connection, server name is empty", UNKNOWN},
        {"", "/e", "/m", "", "Failed to create nasfs connection, server name is empty", UNKNOWN},
        {"s", "", "/m", "nasfs_nfsv3", "Failed to create nasfs connection, export path name is empty",
         UNKNOWN},
        {"s", "/e", "", "nasfs_nfsv3", "Failed to create nasfs connection, mount point name is empty",
         UNKNOWN},
        {"s", "/e", "/m", "", "Failed to create nasfs connection, protocol name is empty", UNKNOWN},
        {"s", "/e", "/m", "nfs", "Input protocol 'nfs' is invalid", UNKNOWN},
        {"s", "/e", "/m", "NASFS_NFSV3", "Input protocol 'NASFS_NFSV3' is invalid", UNKNOWN},
        {"s", "/e", "/m", "nasfs_nfsv3", nullptr, NFSV3},
        {"s", "/e", "/m", "nasfs_systemmount", nullptr, SYSTEMMOUNT},
        {"s", "/e", "/m", "nasfs_cifs", nullptr, CIFS},
    };
    auto m = NasfsMngr::getInstance();
    EXPECT_EQ(m, NasfsMngr::getInstance());
    for (auto &c : cases) {
        nastest::messages msgs;
        NasfsConnArgs a;
        a.server = c.server;
        a.exportpath = c.exp;
        a.mountpoint = c.mnt;
        a.protocol = c.proto;
        std::string err;
        bool ok = m->validateArgs(a, err);
        if (c.want == nullptr) {
            EXPECT_TRUE(ok) << c.proto << ": " << err;
            EXPECT_EQ(msgs.all().size(), 0u);
            EXPECT_EQ(m->maxConnections(), c.code <= NFSV4 ? 32 : 1);
        } else {
            EXPECT_FALSE(ok);
            EXPECT_EQ(err, c.want);
            EXPECT_EQ(msgs.all(), std::vector<std::string>{std::string(c.want) + ".\n"});
        }
    }
}

TEST(NasfsMngr, SystemMountIsRefusedInConnect)
{
    auto m = NasfsMngr::getInstance();
    std::string err;
    EXPECT_FALSE(m->connect(argsFor("/e", "nasfs_systemmount"), err, 1));
    EXPECT_EQ(err, "Failed to create nasfs connection, protocol 'nasfs_systemmount' has no NAS backend");
    EXPECT_FALSE(m->lookup(1, err));
    EXPECT_EQ(err, "No connection found for input id.1");
    EXPECT_FALSE(m->lookup(4711, err));
    EXPECT_EQ(err, "No connection found for input id.4711");
    EXPECT_FALSE(m->lookup(-3, err));
    EXPECT_EQ(err, "No connection found for input id.-3");
}

TEST(NasfsMngr, PoolArgumentsWithoutConnecting)
{
    auto m = NasfsMngr::getInstance();
    struct {
        int32_t bufsize, want;
        bool message;
    } cases[] = {{0, 512, true}, {1025, 512, true}, {-5, 512, true}, {1, 1, false}, {1024, 1024, false}};
    for (auto &c : cases) {
        nastest::messages msgs;
        NasfsConnArgs a = argsFor("/e");
        a.bufsize = c.bufsize;
        a.count = 0;
        std::string err;
        EXPECT_FALSE(m->openPool(a, err));
        EXPECT_EQ(err, "Failed to set connection number for connection pool");
        EXPECT_EQ(m->readDirBufferSize(), c.want) << c.bufsize;
        EXPECT_EQ(msgs.count("Setting read dir buffer size to default value 512.\n"), c.message ? 1 : 0);
        EXPECT_EQ(msgs.count("Connection attempt failed"), 0);
        EXPECT_EQ(m->size(), 0u);
    }
    std::string err;
    EXPECT_FALSE(m->takeFree(err));
}

struct mngr : ::testing::Test {
    nfstest::server srv;
    std::shared_ptr<NasfsMngr> m = NasfsMngr::getInstance();
    std::string err;
    void TearDown() override { m->releaseAll(); }
};

TEST_F(mngr, RetriesAShareTheServerRefusesSixTimes)
{
    nastest::messages msgs;
    EXPECT_FALSE(m->connectWithRetry(argsFor(srv.sys + "-none"), err, 7));
    EXPECT_EQ(err.rfind("Failed to create nasfs connection with server '127.0.0.1' using protocol "
                        "'nasfs_nfsv3' error :Failed to create nfsv3 connection for Nasfs operation: ",
                        0),
              0u)
        << err;
    std::vector<std::string> want;
    for (int i = 1; i <= 5; i++)
        want.push_back("Connection attempt failed for share /mnt/share retrying " + std::to_string(i) +
                       " times.\n");
    EXPECT_EQ(msgs.all(), want);
    EXPECT_EQ(m->size(), 0u);
}

TEST_F(mngr, WaitsForAServerThatDoesNotAnswerAndConnectsWhenItIsBack)
{
    // The manager keeps the buffer size of an earlier pool; the fixture's server holds the NFS port here.
    if (!kptest::in_fresh_process(KP_NETNS_RUN)) return;
    srv.stop();
    nastest::messages msgs;
    const std::string waiting =
        "The NAS server 127.0.0.1 does not answer for the share /mnt/share: connecting again for up to 60 seconds.\n";
    bool ok = false;
    std::thread t([&] { ok = m->connectWithRetry(argsFor(srv.sys), err, 7); });
    // The server comes back once the manager says that it waits for it.
    while (msgs.count(waiting) == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    srv.start();
    t.join();
    EXPECT_TRUE(ok) << err;
    EXPECT_EQ(msgs.all(), std::vector<std::string>{waiting});
    auto b = m->lookup(7, err);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->getId(), 7);
    EXPECT_EQ(m->readDirBufferSize(), 512);
}

TEST_F(mngr, ReplacingAnIdDisconnectsTheOldBackend)
{
    ASSERT_TRUE(m->connect(argsFor(srv.sys), err, 5)) << err;
    auto first = m->lookup(5, err);
    ASSERT_TRUE(m->connect(argsFor(srv.sys), err, 5)) << err;
    auto second = m->lookup(5, err);
    ASSERT_TRUE(second);
    EXPECT_NE(first, second);
    EXPECT_EQ(m->size(), 1u);
    // The old one was disconnected: a second disconnect finds no connection.
    EXPECT_EQ(text(first->nasfs_disconnect()),
              "Unable to close connection handle, invalid connection handle.");

    // Closed while another still holds it (a thread that shares it): it leaves the map but stays
    // connected for that holder, and goes once no one holds it.
    m->closeConnection(5);
    EXPECT_EQ(m->size(), 0u);
    EXPECT_FALSE(m->lookup(5, err));
    std::weak_ptr<Nasfsbase> held = second;
    EXPECT_EQ(text(second->nasfs_disconnect()), "") << "it was still connected";
    second.reset();
    m->closeConnection(5); // nothing there: only what no one holds any more is let go
    EXPECT_TRUE(held.expired());
}

TEST_F(mngr, SharesByPositionInIdOrder)
{
    for (int32_t id = 108; id >= 101; id--)
        ASSERT_TRUE(m->connect(argsFor(srv.sys), err, id)) << err;
    auto b = m->getShared(argsFor(srv.sys), err, 21);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->getId(), 106); // 21 mod 8 = 5, the sixth in ascending order
    EXPECT_EQ(m->getShared(argsFor(srv.sys), err, -1)->getId(), 108); // 2^64-1 mod 8 = 7
    // Other protocols share nothing.
    std::string err2;
    EXPECT_TRUE(m->validateArgs(argsFor(srv.sys, "nasfs_cifs"), err2));
    EXPECT_FALSE(m->getShared(argsFor(srv.sys, "nasfs_cifs"), err2, 21));
    EXPECT_EQ(err2, "");

    std::vector<std::shared_ptr<Nasfsbase>> held;
    for (int32_t id = 101; id <= 108; id++)
        held.push_back(m->lookup(id, err));
    m->releaseAll();
    EXPECT_EQ(m->size(), 0u);
    for (auto &h : held)
        EXPECT_EQ(text(h->nasfs_disconnect()),
                  "Unable to close connection handle, invalid connection handle.");
    // The library was shut down and comes up again with the next connection.
    EXPECT_TRUE(m->connect(argsFor(srv.sys), err, 1)) << err;
}

TEST_F(mngr, PoolOpensAtMost32AndHandsThemOutInOrder)
{
    // Its closed connections hold most reserved ports for a minute, so it runs in a network of its own.
    if (!kptest::in_fresh_process(KP_NETNS_RUN)) return;
    for (int32_t count : {40, -1}) {
        NasfsConnArgs a = argsFor(srv.sys);
        a.count = count;
        a.bufsize = 64;
        ASSERT_TRUE(m->openPool(a, err)) << err;
        EXPECT_EQ(m->size(), 32u) << count;
        EXPECT_EQ(m->readDirBufferSize(), 64);
        for (int32_t want = 0; want < 3; want++) {
            auto b = m->takeFree(err);
            ASSERT_TRUE(b);
            EXPECT_EQ(b->getId(), want);
        }
        m->giveBack(0);
        for (int32_t want = 3; want < 32; want++)
            EXPECT_EQ(m->takeFree(err)->getId(), want);
        EXPECT_EQ(m->takeFree(err)->getId(), 0);
        EXPECT_FALSE(m->takeFree(err));
        m->releaseAll();
    }
}

} // namespace
