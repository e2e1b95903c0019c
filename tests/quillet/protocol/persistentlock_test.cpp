// The persistent server lock against a scripted server: a lock without server
// access refuses everything, a held lock is waited for (the waits go through
// a replaced wait function, so no clock is involved), an empty reply is not
// retried in a tight loop, and failed replies end in the error state.
#include "quillet/protocol/msgpack.h"
#include "quillet/protocol/persistentlock.h"
#include "quillet/direlem/hfs_info.h"
#include "tests/quillet/logcapture.h"
#include "tests/quillet/outputlines.h"

#include <deque>
#include <gtest/gtest.h>
#include <vector>

namespace
{

// Replies from memory, in order; every request is kept.
struct scriptedsync : hfs_sync {
    // Consumed from the front, one per request, so a test must queue replies in the order the lock
    // will ask for them.
    std::deque<message> replies;
    std::vector<message> requests;
    message request(message &m, int) override
    {
        message copy;
        // The copy is taken before the reply is chosen, so a request is recorded even when the
        // script has run out. In that case the caller gets a default message, the same thing an
        // empty server reply looks like.
        copy.copybody(m, true);
        requests.push_back(copy);
        if (replies.empty()) return message();
        message r = replies.front();
        replies.pop_front();
        return r;
    }
    void add(uint8_t error, const char *text = nullptr, bool transportfailed = false)
    {
        // Builds a reply the lock can accept as an answer: the R flag is set, the error code is
        // stored and the optional text becomes the message data. The E flag is separate from the
        // error code, so a reply can carry MSG_ERR_NONE and still count as failed.
        message r = message::newbody(MSGNO_REQUESTLOCK);
        r.setflags(message::FLAG_R, true);
        r.seterror(error);
        if (transportfailed) r.setflags(message::FLAG_E, true);
        if (text != nullptr) {
            fileref f;
            f.create_filemem_cstr(text);
            r.setdata(f);
        }
        replies.push_back(r);
    }
};

struct server : hfs_info {
    hfs_sync *sync = nullptr;
    hfs_serverinfo getHfsInfo(const ustring &name) const override
    {
        hfs_serverinfo i;
        // Other names get a record without a sync object, so a lock that asked for the wrong name
        // would end up in its error state.
        if (name == "vqd0") i.sync = sync;
        return i;
    }
};

struct owner : hfs_owner {
    hfs_info *access = nullptr;
    hfs_info *vaz() const override { return access; }
};

// The waiter is a plain function pointer without a context argument, so the recorded waits have to
// live at namespace scope. The fixture clears them before each test.
std::vector<unsigned> waits;
bool recordwait(unsigned ms)
{
    waits.push_back(ms);
    // With this result lockit goes on to its next request.
    return false;
}

struct persistentlocks : ::testing::Test {
    scriptedsync sync;
    server access;
    owner main;
    kptest::logcapture log;
    kptest::outputlines out;
    persistentlocks()
    {
        // Links the chain the lock follows, from owner to access to the scripted sync. The waiter
        // is global state, so the destructor must put it back or later tests would record into
        // this list.
        access.sync = &sync;
        main.access = &access;
        waits.clear();
        persistentlock::setwaiter(&recordwait);
    }
    ~persistentlocks() override { persistentlock::setwaiter(nullptr); }
};

} // namespace

TEST_F(persistentlocks, lock_without_server_access_refuses_everything)
{
    owner noaccess;
    hfs_info nosync; // the system's default: no synchronisation object
    owner withoutsync;
    withoutsync.access = &nosync;
    // Each row breaks the chain one link later: no owner, an owner without access, and access
    // without a sync object.
    struct Case {
        const hfs_owner *main;
        const char *line;
    } cases[] = {
        {nullptr, "bid 7 no main!"},
        {&noaccess, "bid 7 no vaz!"},
        {&withoutsync, "bid 7 no vaz->getHfsInfo(vqd0).sync!"},
    };
    for (const Case &c : cases) {
        persistentlock l(c.main, "merge-", 7);
        EXPECT_TRUE(l.error);
        EXPECT_TRUE(log.has(c.line)) << c.line;
        EXPECT_FALSE(l.lockit());
        EXPECT_FALSE(l.unlock());
    }
    // The log spans the whole loop, so three locks with one refused call each give a count of 3.
    EXPECT_EQ(log.count("persistentlock::lockit: error previously encountered - action not permitted"), 3);
    EXPECT_EQ(log.count("persistentlock::unlock: error previously encountered - action not permitted"), 3);
    EXPECT_TRUE(sync.requests.empty());
}

TEST_F(persistentlocks, held_lock_is_waited_for_then_taken_and_released)
{
    const char *holder = "<holder session-id=\"s9\" client-addr=\"10.0.0.5\" client-id=\"c1\"/>";
    // Four replies drive one lockit call: two "locked", one timeout, then success. The three
    // refusals cause three waits of 30000 ms, and the timeout is handled like a held lock.
    sync.add(MSG_ERR_LOCKED, holder);
    sync.add(MSG_ERR_LOCKED, holder);
    sync.add(MSG_ERR_TIMEOUT, holder);
    sync.add(MSG_ERR_NONE);
    persistentlock l(&main, "merge-", 42);
    ASSERT_FALSE(l.error);
    // The key hashes the prefix joined with the decimal id, "merge-" and 42, which is 8
    // characters.
    EXPECT_EQ(l.key, lowhash_digest("merge-42", 8));
    EXPECT_TRUE(l.lockit());
    EXPECT_TRUE(l.locked);
    // The first "held" reply is not reported, the later ones are.
    EXPECT_EQ(
        out.count("Waiting for client c1 at IP 10.0.0.5 (sessionid s9) to finish before continuing merge."),
        2);
    EXPECT_EQ(waits, (std::vector<unsigned>{30000, 30000, 30000}));
    EXPECT_TRUE(out.has("Obtained lock. Proceeding with backup merge."));
    // Fatal on purpose, because the next lines index into the recorded requests.
    ASSERT_EQ(sync.requests.size(), 4u);
    message req = sync.requests[0];
    EXPECT_EQ(req.number(), MSGNO_REQUESTLOCK);
    EXPECT_EQ(req.kind(), 1);
    msgpack_base::packbase p(req);
    bool lock = false;
    hashcode sent;
    // In UNPACK mode the call fills lock and sent from the message. Since lock starts as false, a
    // true value must have come from the request.
    msgpack_c::requestlock(p, msgpack_base::UNPACK, lock, sent);
    EXPECT_TRUE(lock);
    EXPECT_EQ(sent, l.key);

    // A second lockit asks nothing.
    EXPECT_TRUE(l.lockit());
    EXPECT_TRUE(log.has("persistentlock::lockit: already locked; attempt #2"));
    EXPECT_EQ(sync.requests.size(), 4u);

    // Must be queued before unlock is called; with an empty queue unlock would receive an empty
    // message and fail.
    sync.add(MSG_ERR_NONE);
    EXPECT_TRUE(l.unlock());
    EXPECT_FALSE(l.locked);
    EXPECT_EQ(sync.requests.back().kind(), 0);
}

TEST_F(persistentlocks, empty_reply_is_retried_after_a_pause)
{
    // Pushed directly because add would build a message with a body and flags, which is not an
    // empty reply.
    sync.replies.push_back(message());
    sync.replies.push_back(message());
    sync.add(MSG_ERR_NONE);
    persistentlock l(&main, "p", 1);
    EXPECT_TRUE(l.lockit());
    EXPECT_EQ(log.count("persistentlock::lockit: empty message returned from the server"), 2);
    // Empty replies use their own wait constant, one pause for each of the two.
    EXPECT_EQ(waits, (std::vector<unsigned>{persistentlock::EMPTYWAIT_MS, persistentlock::EMPTYWAIT_MS}));
}

TEST_F(persistentlocks, failed_replies_end_in_the_error_state)
{
    {
        persistentlock l(&main, "p", 2);
        // Unlocking a lock that is not held returns false but leaves error clear, so the same
        // object can still try lockit afterwards.
        EXPECT_FALSE(l.unlock());
        EXPECT_TRUE(log.has("persistentlock::unlock: attempt #1 to unlock but lock is not set."));
        EXPECT_FALSE(l.error);
        sync.add(MSG_ERR_CMD_FAIL);
        EXPECT_FALSE(l.lockit());
        EXPECT_TRUE(l.error);
        EXPECT_TRUE(out.has("persistentlock::lockit: Error on lock '" +
                            std::string(l.key.shorthex().c_str()) + "': 'MSG_ERR_CMD_FAIL'"));
        // The error state is permanent for lockit: no reply is queued here and the call is
        // refused.
        EXPECT_FALSE(l.lockit());
    }
    struct Case {
        bool emptyreply;
        bool transportfailed;
        const char *line;
    } cases[] = {
        {false, true, "persistentlock::unlock: Error on unlock"},
        {true, false, "Empty unlock response message returned from the server"},
    };
    for (const Case &c : cases) {
        // The first reply is used up by lockit, and the one queued after it answers unlock. The
        // second row's default message and the first row's E flag both end in the error state,
        // even though no error code is set.
        sync.add(MSG_ERR_NONE);
        persistentlock l(&main, "p", 3);
        ASSERT_TRUE(l.lockit());
        if (c.emptyreply)
            sync.replies.push_back(message());
        else
            sync.add(MSG_ERR_NONE, nullptr, c.transportfailed);
        EXPECT_FALSE(l.unlock());
        EXPECT_TRUE(l.error);
        EXPECT_TRUE(out.has(c.line)) << c.line;
    }
}
