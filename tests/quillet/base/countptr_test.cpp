// Reference counts, counted handles, queue elements, condition waits and the
// object graph output.
#include "quillet/base/countptr.h"
#include "quillet/base/ustring.h"

#include <atomic>
#include <errno.h>
#include <gtest/gtest.h>
#include <memory>
#include <stdio.h>
#include <string>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

// Counts how many objects of its kind are destroyed.
class tracked : public countptr
{
  public:
    explicit tracked(std::atomic<int> *deaths) : deaths(deaths) {}
    ~tracked() override { ++*deaths; }

  private:
    std::atomic<int> *deaths;
};

TEST(CountptrTest, LastHandleDeletesTheObject)
{
    std::atomic<int> deaths{0};
    tracked *t = new tracked(&deaths);
    EXPECT_EQ(t->getrefcount(), 0);
    {
        refcounter<tracked> a(t);
        EXPECT_EQ(t->getrefcount(), 1);
        {
            refcounter<tracked> b(a);
            EXPECT_EQ(t->getrefcount(), 2);
        }
        EXPECT_EQ(t->getrefcount(), 1);
        EXPECT_EQ(deaths, 0);
    }
    EXPECT_EQ(deaths, 1);
}

TEST(CountptrTest, AssignmentCountsOnlyRealChanges)
{
    std::atomic<int> deaths{0};
    tracked *t = new tracked(&deaths);
    refcounter<tracked> a(t), b(t);
    EXPECT_EQ(t->getrefcount(), 2);
    a = a;
    a = b;
    EXPECT_EQ(t->getrefcount(), 2);

    refcounter<tracked> empty;
    empty.release();
    EXPECT_TRUE(empty.isnull());
    a = empty;
    EXPECT_EQ(t->getrefcount(), 1);
    b = empty;
    EXPECT_EQ(deaths, 1);

    refcounter<tracked> c(new tracked(&deaths));
    refcounter<tracked> d(std::move(c));
    EXPECT_TRUE(c.isnull());
    EXPECT_EQ(d->getrefcount(), 1);
    tracked *raw = d.exchange(nullptr); // the caller takes over the reference
    EXPECT_TRUE(d.isnull());
    EXPECT_EQ(raw->delref(), 0);
    EXPECT_EQ(deaths, 2);
}

TEST(CountptrTest, AdoptAndMoveHandOverReferencesWithoutExtraCounts)
{
    std::atomic<int> deaths{0};
    tracked *first = new tracked(&deaths);
    refcounter<tracked> a;
    a.adopt(first);
    EXPECT_EQ(first->getrefcount(), 1);
    refcounter<tracked> keep(a);
    a.adopt(new tracked(&deaths)); // the first object stays with keep
    EXPECT_EQ(first->getrefcount(), 1);
    EXPECT_EQ(a->getrefcount(), 1);
    EXPECT_EQ(deaths, 0);

    keep = std::move(a); // keep drops the first object and takes a's
    EXPECT_TRUE(a.isnull());
    EXPECT_EQ(deaths, 1);
    EXPECT_EQ(keep->getrefcount(), 1);
    {
        refcounter<tracked> other(keep);
        EXPECT_EQ(keep->getrefcount(), 2);
    } // a shared release leaves the object
    EXPECT_EQ(keep->getrefcount(), 1);
    EXPECT_EQ(deaths, 1);
    keep.release(); // the only reference
    EXPECT_EQ(deaths, 2);
}

TEST(CountptrTest, OverReleaseIsLoggedAndNotFreed)
{
    std::atomic<int> deaths{0};
    // Never held by a handle; on the heap, as every counted object is.
    std::unique_ptr<tracked> t(new tracked(&deaths));
    testing::internal::CaptureStderr();
    EXPECT_EQ(t->delref(), -1);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("too many delrefs count=-1"), std::string::npos) << log;
    EXPECT_EQ(deaths, 0);
    EXPECT_EQ(t->addref(), 0);
}

TEST(CountptrTest, ConcurrentHandlesReleaseExactlyOnce)
{
    std::atomic<int> deaths{0};
    for (int round = 0; round < 20; round++) {
        refcounter<tracked> shared(new tracked(&deaths));
        std::vector<std::thread> threads;
        std::vector<refcounter<tracked>> own(8, shared);
        for (int i = 0; i < 8; i++) {
            threads.emplace_back([&own, i] {
                for (int k = 0; k < 1000; k++) {
                    refcounter<tracked> copy(own[i]);
                    copy.release();
                }
                own[i].release();
            });
        }
        shared.release();
        for (std::thread &t : threads)
            t.join();
    }
    EXPECT_EQ(deaths, 20);
}

TEST(CountptrTest, ComponentsStartUnlinkedWithKeyZero)
{
    component *c = new component;
    EXPECT_EQ(c->previous, nullptr);
    EXPECT_EQ(c->next, nullptr);
    EXPECT_EQ(c->key(), 0);
    refcounter<component> h(c);
    EXPECT_EQ(c->getrefcount(), 1);
    component *many = new component[3];
    delete[] many;
}

struct waitstate {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
    bool ready = false;
};

TEST(ConditionTest, TimedWaitEndsAfterItsTime)
{
    // The deadline lies 1.5 s after some moment between the two readings of the clock.
    struct timeval before, after;
    gettimeofday(&before, nullptr);
    struct timespec d = condition::deadline_after(1500);
    gettimeofday(&after, nullptr);
    double at = (double)d.tv_sec + d.tv_nsec / 1e9;
    EXPECT_GE(at, (double)before.tv_sec + before.tv_usec / 1e6 + 1.5 - 0.001);
    EXPECT_LE(at, (double)after.tv_sec + after.tv_usec / 1e6 + 1.5 + 0.001);
    EXPECT_LT(d.tv_nsec, 1000000000L);

    waitstate w;
    pthread_mutex_lock(&w.mutex);
    EXPECT_EQ(condition::timedwait(&w.cond, &w.mutex, 20), ETIMEDOUT);
    pthread_mutex_unlock(&w.mutex);
}

TEST(ConditionTest, WaitUnderALockTimeOutTracesEachPeriodAndHandsItBack)
{
    // Nobody signals: each expired period comes back as a wake-up (so a
    // caller whose signal came between two periods rechecks its predicate
    // instead of waiting for ever), and periods in a row keep counting.
    waitstate w;
    locktimeout = 1;
    testing::internal::CaptureStderr();
    pthread_mutex_lock(&w.mutex);
    int first = condition::wait(&w.cond, &w.mutex, false);
    int second = condition::wait(&w.cond, &w.mutex, false);
    pthread_mutex_unlock(&w.mutex);
    std::string log = testing::internal::GetCapturedStderr();
    locktimeout = 0;
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 0);
    EXPECT_NE(log.find("condition::wait timeout=1"), std::string::npos) << log;
    EXPECT_NE(log.find("iter=1"), std::string::npos) << log;
    EXPECT_NE(log.find("iter=2"), std::string::npos) << log;
}

TEST(ConditionTest, WaitWithoutTimeOutNeverTraces)
{
    waitstate w;
    testing::internal::CaptureStderr();
    pthread_mutex_lock(&w.mutex);
    // The waker gets the lock only once the wait has given it up: the signal
    // always finds the wait under way.
    std::thread waker([&w] {
        pthread_mutex_lock(&w.mutex);
        w.ready = true;
        pthread_cond_signal(&w.cond);
        pthread_mutex_unlock(&w.mutex);
    });
    int rc = 0;
    while (!w.ready && rc == 0)
        rc = condition::wait(&w.cond, &w.mutex, false);
    pthread_mutex_unlock(&w.mutex);
    std::string log = testing::internal::GetCapturedStderr();
    waker.join();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(log.find("condition::wait"), std::string::npos) << log;
}

// A node that refers to one other node.
class node : public countptr
{
  public:
    explicit node(const char *name) : name(name), peer(nullptr) {}
    void label(ustring &out) const override { out = name; }
    void dotchildren(graphstate &state) const override
    {
        if (peer) dotedge(state, peer, "red", "peer");
    }
    const char *name;
    const node *peer;
};

std::string dotof(const graphable &g)
{
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    g.dot(f, "start");
    fclose(f);
    std::string out(buf, len);
    free(buf);
    return out;
}

size_t occurrences(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

TEST(GraphableTest, DefaultObjectWritesOneNode)
{
    countptr plain;
    std::string dot = dotof(plain);
    ustring name;
    plain.nodename(name);
    EXPECT_EQ(dot, "digraph G {\n\tstart -> " + name.tostdstring() + ";\n\t" + name.tostdstring() +
                       " [label=\"???\",style=filled,color=white];\n}\n");
}

TEST(GraphableTest, CyclesWriteEachNodeOnce)
{
    node a("a"), b("b");
    a.peer = &b;
    b.peer = &a;
    std::string dot = dotof(a);
    EXPECT_EQ(occurrences(dot, "[label=\"a\""), 1u) << dot;
    EXPECT_EQ(occurrences(dot, "[label=\"b\""), 1u) << dot;
    EXPECT_EQ(occurrences(dot, "[label=\"peer\", color=red]"), 2u) << dot;
    // A node's line follows the lines of what it reaches.
    EXPECT_LT(dot.find("[label=\"b\""), dot.find("[label=\"a\""));
}

} // namespace
