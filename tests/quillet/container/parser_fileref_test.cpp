// Extent file and file-object pipe: a sparse object read from a stream of
// its data ranges with the gaps and the tail supplied as zeros, a source that
// runs dry, and a pipe whose writes and failures reach its target.
#include "quillet/container/filerefpipe.h"
#include "quillet/container/parser_fileref.h"
#include "tests/quillet/container/containertest.h"

#include <gtest/gtest.h>
#include <string>

namespace
{

using kptest::bytesof;
using kptest::contentof;

// Stops at a count of 0 or below, so a read error looks the same as the end; the `sizeof buf` cap
// keeps a larger step from overrunning the buffer.
std::string readall(parser_fileref &f, uint32_t step)
{
    std::string out;
    char buf[64];
    for (;;) {
        int32_t n = f.readfilenext(std::min<uint32_t>(step, sizeof buf), buf);
        if (n <= 0) break;
        out.append(buf, (size_t)n);
    }
    return out;
}

TEST(ParserFilerefTest, RangesWithImpliedZeros)
{
    dataextents two;
    // Data covers 0-10 and 20-25; the gap 10-20 and the tail 25-30 exist only through the extents
    // and the file size.
    two.enter((int64_t)0, (int64_t)10);
    two.enter((int64_t)20, (int64_t)5);
    two.set_filesize(30);
    dataextents none;
    none.set_filesize(8);
    std::string z10(10, '\0'), z5(5, '\0');
    struct {
        const char *what;
        const dataextents &ext;
        int64_t start;
        // `source` holds just the data bytes from `start` on. Starting at 12 leaves 8 zeros of the
        // gap, 5 data bytes and 5 tail zeros, hence a size of 18.
        std::string source, want;
        uint64_t size;
    } cases[] = {
        {"from 0", two, 0, "0123456789abcde", "0123456789" + z10 + "abcde" + z5, 30},
        {"from 5", two, 5, "56789abcde", "56789" + z10 + "abcde" + z5, 25},
        {"from the first gap", two, 12, "abcde", std::string(8, '\0') + "abcde" + z5, 18},
        {"no extents", none, 0, "", std::string(8, '\0'), 8},
        {"source runs dry", two, 0, "0123", "0123", 30},
    };
    for (auto &c : cases) {
        // Step 3 does not divide the 10-byte ranges, so reads meet their borders mid-step; 64
        // exceeds the whole object.
        for (uint32_t step : {1u, 3u, 64u}) {
            kptest::seqfile *src = new kptest::seqfile(c.source);
            parser_fileref g(fileref(src), c.ext, c.start);
            // The size comes from the extents, not the source: the dry source still reports 30
            // though only 4 bytes arrive.
            EXPECT_EQ(g.size64(), c.size) << c.what;
            EXPECT_EQ(readall(g, step), c.want) << c.what << " step " << step;
        }
    }
    parser_fileref n(fileref(), none, 0);
    EXPECT_EQ(std::string(n.desc().c_str()), "parser_fileref(size=8 extents=[Z{0,8}]");
    parser_fileref t(fileref(), two, 0);
    EXPECT_EQ(std::string(t.desc().c_str()), "parser_fileref(size=30 extents=[D{0,10}, D{20,5}, D{30,0}]");
}

// A target whose failure a test switches on and whose commits are counted.
class target : public kptest::reservingfile
{
  public:
    bool failing = false;
    int commits = 0;
    bool iserror(uint32_t) const override { return failing; }
    bool commit() override
    {
        // Counted before the result is chosen, so a refused commit counts too.
        commits++;
        return !failing;
    }
};

TEST(FilerefpipeTest, WritesReachTargetAndFailuresAreReported)
{
    // The raw pointer is kept to switch the failure on later, while `tf` holds the object.
    target *t = new target();
    fileref tf(t);
    fileref p(new filerefpipe(tf, false, false));
    p->setslice64(0, bytesof("hello "));
    p->setslice64(6, bytesof("world"));
    EXPECT_EQ(contentof(tf), "hello world");
    EXPECT_EQ(p->writefile(3, 0, "HEL"), 3);
    EXPECT_EQ(contentof(tf), "HELlo world");
    char buf[4];
    // Reading back through this pipe is refused in both forms, although the target holds data.
    EXPECT_EQ(p->readfile(4, 0, buf), -1);
    EXPECT_EQ(p->readfilenext(4, buf), -1);
    EXPECT_FALSE(p->iserror(2));
    EXPECT_TRUE(p->commit());

    t->failing = true;
    EXPECT_TRUE(p->iserror(2));
    EXPECT_FALSE(p->commit());
    // One commit succeeded and one failed; both were passed on.
    EXPECT_EQ(t->commits, 2);

    fileref lost(new filerefpipe(fileref(), false, false));
    EXPECT_TRUE(lost->iserror(2));
    EXPECT_FALSE(lost->commit());
}

} // namespace
