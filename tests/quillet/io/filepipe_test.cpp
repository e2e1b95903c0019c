// Ordered pipes: a table of chunk orders (reordered, duplicated, overlapping,
// behind the stream) through a consumer; many producers; backup-stream
// conversion and filtering; the socket output against a reader that takes
// small pieces; stdio output errors that stay reported; the tee.
#include "quillet/base/ustring.h"
#include "quillet/io/filepipe.h"
#include "tests/quillet/io/filebytes.h"
#include "tests/quillet/logcapture.h"
#include "tests/support/tempdir.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <random>
#include <string.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

using kptest::mem;
using kptest::content;

// Appends the chunks it accepts to a string in the order the pipe hands them over, so a test can
// compare the string with the expected stream. The string is not owned and must outlive the pipe.
class collector : public filepipeconsumer
{
  public:
    explicit collector(std::string *out, int failat = -1) : out(out), failat(failat) {}
    int consume(const fileref &chunk) override
    {
        // failat is a zero-based call number: 1 lets the first chunk through and fails the second.
        // calls starts at 0 and counts up, so the default of -1 matches no call.
        if (calls++ == failat) return -1;
        *out += content(chunk);
        return 0;
    }
    std::string *out;
    int failat;
    int calls = 0;
};

// Byte i depends only on i % 26, so a chunk written at the wrong place shows as wrong letters
// unless it moved by a multiple of 26.
std::string stream(size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; i++)
        s.push_back((char)('a' + i % 26));
    return s;
}

} // namespace

TEST(filepipe, ChunkOrdersTable)
{
    struct put {
        int offset;
        int length;
    };
    struct ordercase {
        const char *what;
        std::vector<put> puts;
        int expectedlength; // bytes of stream(…) written in order
        bool error;         // a chunk was dropped
        int pendingafter;   // bytes never written
    } cases[] = {
        {"in order", {{0, 10}, {10, 10}, {20, 5}}, 25, false, 0},
        {"reversed", {{20, 5}, {10, 10}, {0, 10}}, 25, false, 0},
        {"gap then filled", {{0, 5}, {10, 5}, {5, 5}}, 15, false, 0},
        {"same offset twice", {{10, 5}, {10, 5}, {0, 10}}, 15, true, 0},
        {"overlapping", {{0, 10}, {5, 10}, {15, 5}}, 10, true, 5},
        {"overlap pending", {{5, 10}, {8, 10}, {0, 5}}, 15, true, 0},
        {"behind the stream", {{0, 10}, {3, 4}}, 10, false, 4},
        {"gap never filled", {{0, 5}, {10, 5}}, 5, false, 5},
    };
    kptest::logcapture log;
    std::string all = stream(64);
    // Where a row expects an error, a chunk was dropped because the stream had passed its start:
    // in "overlap pending" the chunk at 5 carries the stream to 15, so the one at 8 no longer
    // fits. A chunk that is behind on arrival stays pending and sets no error yet, as in "behind
    // the stream".
    for (const ordercase &c : cases) {
        SCOPED_TRACE(c.what);
        std::string out;
        fileref pipe;
        // out is declared before pipe and so is destroyed after it, which keeps the consumer's
        // pointer valid while the handle lives.
        create_filepipedump(pipe, new collector(&out));
        filepipebase *p = static_cast<filepipebase *>(pipe.get());
        for (const put &u : c.puts)
            pipe->setslice64(u.offset, mem(all.substr((size_t)u.offset, (size_t)u.length)));
        EXPECT_EQ(all.substr(0, (size_t)c.expectedlength), out);
        EXPECT_EQ(c.error, pipe->iserror(2));
        EXPECT_EQ(c.pendingafter, p->pendingbytes());
        EXPECT_EQ(c.expectedlength, p->gettotal());
    }
    EXPECT_TRUE(log.has("Out of order chunk, 3 < 10"));
    // This comes from "same offset twice": after 0 to 10 and the first copy at 10 the stream
    // stands at 15, where the second copy cannot go.
    EXPECT_TRUE(log.has("filepipe::process_list pel->offset:10 != nextoffset:15"));
    EXPECT_TRUE(log.has("Total of 1 chunks unflushed"));
}

TEST(filepipe, ThreeChunksCountersAndAppend)
{
    std::string out;
    fileref pipe;
    create_filepipedump(pipe, new collector(&out));
    filepipebase *p = static_cast<filepipebase *>(pipe.get());
    std::string all = stream(150);
    pipe->setslice64(100, mem(all.substr(100, 50)));
    EXPECT_EQ("", out);
    pipe->setslice64(0, mem(all.substr(0, 50)));
    EXPECT_EQ(all.substr(0, 50), out);
    pipe->setslice64(50, mem(all.substr(50, 50)));
    EXPECT_EQ(all, out);
    EXPECT_EQ(0, p->pendingbytes());
    // The peak counts a chunk that is just arriving along with those waiting: 50 bytes held for
    // offset 100 plus 50 new ones make 100.
    EXPECT_EQ(100, p->maxpendingbytes());
    pipe.append_fileref(mem("XYZ")); // at the highest offset announced
    EXPECT_EQ(all + "XYZ", out);
}

TEST(filepipe, ManyProducersOutOfOrder)
{
    std::string out;
    fileref pipe;
    create_filepipedump(pipe, new collector(&out));
    const int chunks = 400, chunksize = 97, producers = 8;
    std::string all = stream((size_t)chunks * chunksize);
    std::vector<int> order(chunks);
    for (int i = 0; i < chunks; i++)
        order[(size_t)i] = i;
    std::shuffle(order.begin(), order.end(), std::mt19937(7));
    std::vector<std::thread> threads;
    for (int t = 0; t < producers; t++) {
        threads.emplace_back([&, t] {
            // Producer t takes entries t, t + 8, t + 16 and so on, so the eight threads share out
            // the 400 chunks, 50 apiece, without handing one in twice.
            for (int i = t; i < chunks; i += producers) {
                int c = order[(size_t)i];
                pipe->setslice64((fileoffset)c * chunksize,
                                 mem(all.substr((size_t)c * chunksize, chunksize)));
            }
        });
    }
    // The threads use locals of this test by reference, so they must end before out is compared.
    // collector has no lock of its own and relies on the pipe to run it for one chunk at a time.
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(all, out);
    EXPECT_FALSE(pipe->iserror(2));
}

TEST(filepipe, ConsumerFailureIsReported)
{
    std::string out;
    fileref pipe;
    create_filepipedump(pipe, new collector(&out, 1));
    pipe->setslice64(0, mem("ab"));
    EXPECT_FALSE(pipe->iserror(2));
    pipe->setslice64(2, mem("cd"));
    EXPECT_TRUE(pipe->iserror(2));
    fileref none;
    create_filepipedump(none, nullptr);
    none->setslice64(0, mem("x"));
    EXPECT_TRUE(none->iserror(2));
}

namespace
{
// Drops a 2-byte head of every raw chunk: enough to see raw and converted
// offsets part.
class headdropper : public pipeconverter
{
  public:
    // A chunk must hold at least 2 bytes, since substr throws when its start lies past the end.
    void feed(const fileref &chunk) override { ready += content(chunk).substr(2); }
    int available() override { return (int)ready.size(); }
    // What is handed out is also removed from ready, so the next call continues behind it.
    fileref take(int n) override
    {
        fileref r = mem(ready.substr(0, (size_t)n));
        ready.erase(0, (size_t)n);
        return r;
    }
    void setntfs(bool on) override { ntfs = on; }
    std::string ready;
    bool ntfs = false;
};
// The pipe class is given the address of this object, hence the static lifetime. makeconverter
// ignores its argument and returns a new converter per call.
struct headdroppers final : filepipebase::convertersource {
    pipeconverter *makeconverter(bool) override { return new headdropper; }
} headdroppersource;
} // namespace

TEST(filepipe, BackupStreamConversionAndFilter)
{
    kptest::logcapture log;
    std::string out;
    {
        fileref pipe;
        create_filepipedump(pipe, new collector(&out));
        filepipebase *p = static_cast<filepipebase *>(pipe.get());
        // A pipe writer installs its converter for the life of the process.
        filepipebase::setconvertersource(nullptr);
        p->signalNtfsSourceToNonNtfsTarget(true); // no converter installed
        EXPECT_FALSE(p->ntfsmode());
        filepipebase::setconvertersource(&headdroppersource);
        p->signalNtfsSourceToNonNtfsTarget(true);
        EXPECT_TRUE(p->ntfsmode());
        p->setslice64(0, mem("hhABCD"), true);
        p->setslice64(6, mem("hhEF"), true);
        EXPECT_EQ("ABCDEF", out);
        // Raw and converted offsets part here: 6 + 4 = 10 raw bytes came in, and with 2 dropped
        // from each chunk 4 + 2 = 6 went out.
        EXPECT_EQ(6, p->gettotal());
        EXPECT_EQ(10, p->inputoffset());
        // An archive object after the stream starts at the output offset.
        p->setslice64(6, mem("plain"), false);
        EXPECT_EQ("ABCDEFplain", out);
        EXPECT_TRUE(log.has("Found archive object boundary") || p->gettotal() == 11);
        EXPECT_EQ(11, p->gettotal());
        // The two modes are never on together.
        p->signalMacOSXSourceToNonMacOSXTarget(true);
        EXPECT_FALSE(p->ntfsmode());
        EXPECT_TRUE(p->macmode());
        // The source is a process-wide setting, so it is cleared again before other pipes are
        // made.
        filepipebase::setconvertersource(nullptr);
    }
    out.clear();
    fileref pipe;
    create_filepipedump(pipe, new collector(&out));
    filepipebase *p = static_cast<filepipebase *>(pipe.get());
    p->signalMacOSXSourceToNonMacOSXTarget(true);
    p->setslice64(0, mem("data"), false);
    p->setslice64(4, mem("macstream"), true);
    // In this mode a chunk marked as stream data is swallowed, yet it still counts as input: 4 + 9
    // = 13.
    EXPECT_EQ("data", out);
    EXPECT_EQ(13, p->inputoffset());
}

TEST(filepipesock, SocketOutputReachesASlowReaderWhole)
{
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    int small = 4096;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    std::string all = stream(1 << 20);
    std::string got;
    // Reading must run beside the pipe's writes: 1 MiB is far more than the small send buffer
    // holds, so a write without a reader would block.
    std::thread reader([&] {
        char buf[1000];
        while (got.size() < all.size()) {
            ssize_t r = read(sv[1], buf, sizeof buf);
            // Zero or a negative result ends the loop, so once the pipe has closed its end a short
            // delivery fails the comparison instead of hanging.
            if (r <= 0) break;
            got.append(buf, (size_t)r);
        }
    });
    {
        fileref pipe;
        create_filepipesock(pipe, sv[0], true);
        pipe->setslice64(512 * 1024, mem(all.substr(512 * 1024)));
        pipe->setslice64(0, mem(all.substr(0, 512 * 1024)));
        EXPECT_FALSE(pipe->iserror(2));
        kptest::logcapture log;
        char b[4] = {0};
        EXPECT_EQ(0, pipe->writefile(4, 0, b));
        EXPECT_TRUE(log.has("filepipesock::writefile cannot seek to requested offset 0"));
        EXPECT_TRUE(pipe->iserror(2));
        pipe->commit(); // closes the descriptor
    }
    reader.join();
    close(sv[1]);
    EXPECT_EQ(all, got);
}

TEST(filepipe, StdioOutputAndStickyErrors)
{
    kptest::tempdir dir;
    std::string path = dir.file("out");
    FILE *f = fopen(path.c_str(), "w+");
    ASSERT_NE(nullptr, f);
    {
        fileref pipe;
        create_filepipe(pipe, f, true);
        std::string big = stream(50000);
        pipe->setslice64(10, mem(big));
        pipe->setslice64(0, mem("0123456789"));
        EXPECT_TRUE(pipe->commit());
        char back[10];
        EXPECT_EQ(10, pipe->readfile(10, 0, back));
        EXPECT_EQ("0123456789", std::string(back, 10));
        EXPECT_FALSE(pipe->iserror(2));
    }
    // Opened anew after the pipe's handle has gone, so the size is what reached the file: 10 +
    // 50000.
    FILE *r = fopen(path.c_str(), "r");
    ASSERT_NE(nullptr, r);
    fseek(r, 0, SEEK_END);
    EXPECT_EQ(50010, ftell(r));
    fclose(r);

    // A stream that cannot be written: the error stays through later reads.
    FILE *ro = fopen(path.c_str(), "r");
    ASSERT_NE(nullptr, ro);
    fileref pipe;
    create_filepipe(pipe, ro, true);
    pipe->setslice64(0, mem(stream(100000)));
    EXPECT_TRUE(pipe->iserror(2));
    char b[4];
    pipe->readfile(4, 0, b);
    EXPECT_TRUE(pipe->iserror(2));
    EXPECT_FALSE(pipe->commit());

    fileref none;
    create_filepipe(none, nullptr, false);
    // With no stream the pipe is in error from the start, before a chunk arrives.
    EXPECT_TRUE(none->iserror(2));
    none->setslice64(0, mem("x"));
    EXPECT_EQ(0, none->writefile(1, 0, "x"));
}

TEST(fileteeout, SecondaryFailureShowsInIserror)
{
    kptest::logcapture log;
    std::string out;
    fileref primary, secondary, tee;
    create_filepipedump(primary, new collector(&out));
    // A pipe on a null stream is in error at once, which makes it a ready failing secondary; the
    // primary must still receive the data.
    create_filepipe(secondary, nullptr, false);
    create_fileteeout(tee, primary, secondary);
    tee->setslice64(0, mem("abc"));
    EXPECT_EQ("abc", out);
    EXPECT_TRUE(tee->iserror(2));
    EXPECT_EQ(3, tee->gettotal());
    EXPECT_FALSE(tee->commit());
    EXPECT_TRUE(log.has("fileteeout::fileteeout(filepipedump,filepipe)"));
    fileref lone;
    create_fileteeout(lone, fileref(), fileref());
    EXPECT_EQ(-1, lone->writefile(1, 0, "x"));
    EXPECT_TRUE(lone->commit());
}
