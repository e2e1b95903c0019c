// Shared handles and their control blocks (reset protocol, deleters, copies
// dropped on many threads), the counted handle's single release, and the
// SQLite wrapper against a real database: a statement that does not compile,
// a constraint, and a write lock held by a second sqlite3 process.
#include "quillet/base/countptr.h"
#include "quillet/base/sharedptr.h"
#include "quillet/base/sqlitedb.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

namespace
{

struct tracked {
    static std::atomic<int> alive;
    int v;
    explicit tracked(int v = 0) : v(v) { alive++; }
    ~tracked() { alive--; }
};
std::atomic<int> tracked::alive{0};

TEST(SharedPtr, ControlBlockKinds)
{
    {
        auto a = velmo::make_shared<tracked>(7);
        velmo::shared_ptr<tracked> b(new tracked(8));
        int deleted = 0;
        velmo::shared_ptr<tracked> c(new tracked(9), [&](tracked *p) {
            deleted++;
            delete p;
        });
        EXPECT_EQ(tracked::alive, 3);
        EXPECT_EQ(a->v + b->v + c->v, 24);
        auto a2 = a;
        EXPECT_EQ(a.use_count(), 2);
        c.reset();
        EXPECT_EQ(deleted, 1);
        EXPECT_EQ(tracked::alive, 2);
        velmo::shared_ptr<unsigned char> arr(new unsigned char[16], velmo::array_deleter<unsigned char>());
        arr.get()[15] = 1;
    }
    EXPECT_EQ(tracked::alive, 0);
}

TEST(SharedPtr, ResetTakesOverTheCountedReference)
{
    auto a = velmo::make_shared<tracked>(1);
    velmo::impl_details::control *blk = a.control_block();
    EXPECT_EQ(blk->use_count(), 1);
    // The caller counts the new reference; resetting to the same block gives
    // back the old one, so the count stands where it was before.
    blk->addref();
    a.reset(a.get(), blk);
    EXPECT_EQ(blk->use_count(), 1);
    EXPECT_EQ(tracked::alive, 1);
    // A different block: the old one is released (and its object with it).
    auto b = velmo::make_shared<tracked>(2);
    b.control_block()->addref();
    a.reset(b.get(), b.control_block());
    EXPECT_EQ(tracked::alive, 1);
    EXPECT_EQ(a->v, 2);
    EXPECT_EQ(b.use_count(), 2);
    // exchange without strong gives up after losing; with an equal block it is a no-op.
    EXPECT_EQ(a.exchange(a.control_block(), false), b.control_block());
}

TEST(SharedPtr, CopiesDroppedOnManyThreads)
{
    auto root = velmo::make_shared<tracked>(3);
    std::vector<std::thread> ts;
    for (int t = 0; t < 8; t++)
        ts.emplace_back([&] {
            for (int i = 0; i < 2000; i++) {
                velmo::shared_ptr<tracked> c = root;
                velmo::shared_ptr<tracked> d = std::move(c);
                EXPECT_EQ(d->v, 3);
            }
        });
    for (auto &t : ts) t.join();
    EXPECT_EQ(root.use_count(), 1);
    root.reset();
    EXPECT_EQ(tracked::alive, 0);
}

struct counted : countptr {
    static std::atomic<int> destroyed;
    ~counted() override { destroyed++; }
};
std::atomic<int> counted::destroyed{0};

TEST(RefCounter, ConcurrentReleaseDropsOneReference)
{
    for (int round = 0; round < 200; round++) {
        counted *obj = new counted;
        refcounter<counted> keep(obj);
        refcounter<counted> shared(obj);
        EXPECT_EQ(obj->getrefcount(), 2);
        std::thread a([&] { shared.release(); });
        std::thread b([&] { shared.release(); });
        a.join();
        b.join();
        EXPECT_EQ(obj->getrefcount(), 1);
        shared.release(); // empty: nothing
        EXPECT_EQ(obj->getrefcount(), 1);
    }
    EXPECT_EQ(counted::destroyed, 200);
}

TEST(SqliteWrapper, StatementAndConstraintErrors)
{
    kptest::tempdir dir;
    sqlitedb db(dir.file("t.db").c_str());
    db.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT UNIQUE NOT NULL)");
    try {
        sqlite_statement(db.handle(), "SELEC nonsense");
        FAIL() << "no exception";
    } catch (const Exception &e) {
        EXPECT_EQ(e.errcode(), SQLITE_ERROR);
        EXPECT_NE(std::string(e.what()).find("syntax error"), std::string::npos);
    }
    auto ins = sqlite_statement(db.handle(), "INSERT INTO t (name) VALUES ('a')");
    EXPECT_EQ(sqlite_step(ins), SQLITE_DONE);
    auto again = sqlite_statement(db.handle(), "INSERT INTO t (name) VALUES ('a')");
    try {
        sqlite_step(again);
        FAIL() << "no exception";
    } catch (const Exception &e) {
        EXPECT_EQ(e.errcode(), SQLITE_CONSTRAINT_UNIQUE);
        EXPECT_NE(std::string(e.what()).find("UNIQUE"), std::string::npos);
    }
    // Statements outlive the copies handed around and are finalized once.
    auto sel = sqlite_statement(db.handle(), "SELECT count(*) FROM t");
    auto copy = sel;
    sel.reset();
    EXPECT_EQ(sqlite_step(copy), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(copy.get(), 0), 1);
    EXPECT_THROW(sqlitedb(dir.file("none/x.db").c_str(), SQLITE_OPEN_READWRITE), Exception);
}

TEST(SqliteWrapper, WriteLockOfAnotherProcess)
{
    kptest::tempdir dir;
    std::string path = dir.file("l.db");
    {
        sqlitedb db(path.c_str());
        db.exec("CREATE TABLE t (x)");
    }
    int in[2], out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        close(in[1]);
        close(out[0]);
        execlp("sqlite3", "sqlite3", path.c_str(), (char *)nullptr);
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    const char cmd[] = "BEGIN EXCLUSIVE;\nINSERT INTO t VALUES (1);\n.print locked\n";
    ASSERT_EQ(write(in[1], cmd, sizeof cmd - 1), (ssize_t)(sizeof cmd - 1));
    char buf[16] = {};
    ASSERT_GT(read(out[0], buf, sizeof buf - 1), 0) << "sqlite3 did not start";
    EXPECT_STREQ(buf, "locked\n");
    {
        sqlitedb db(path.c_str());
        try {
            // Preparing reads the schema, which the lock already refuses.
            auto ins = sqlite_statement(db.handle(), "INSERT INTO t VALUES (2)");
            sqlite_step(ins);
            FAIL() << "no exception";
        } catch (const Exception &e) {
            EXPECT_EQ(e.errcode() & 0xff, SQLITE_BUSY);
        }
    }
    close(in[1]);
    int status;
    waitpid(pid, &status, 0);
    close(out[0]);
}

} // namespace
