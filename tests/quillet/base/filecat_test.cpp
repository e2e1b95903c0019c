// Concatenations stay flat and slice into their members, the null file is a
// hole that transfers nothing, and the page cache evicts the page used longest
// ago and writes dirty pages back once.
#include "quillet/base/ustring.h"
#include "quillet/base/filecat.h"
#include "quillet/base/fileslice.h"
#include "tests/quillet/io/filebytes.h"
#include "tests/quillet/logcapture.h"

#include <gtest/gtest.h>
#include <string.h>
#include <string>

namespace
{

using kptest::mem;
using kptest::content;

// Counts the page transfers a cache makes to its source.
class countingfile : public filebase
{
  public:
    explicit countingfile(uint32_t n) : bytes(n, '\0') { len = (int32_t)n; }
    ustring desc() const override { return "countingfile"; }
    bool isinmemory() const override { return false; }
    unsigned char *data() override { return nullptr; }
    const unsigned char *cdata() const override { return nullptr; }
    void setdata(const void *) override {}
    void getslice(uint32_t off, uint32_t n, void *dst) const override
    {
        reads++;
        memcpy(dst, bytes.data() + off, n);
    }
    void setslice(uint32_t off, uint32_t n, const void *src) override
    {
        writes++;
        memcpy(bytes.data() + off, src, n);
    }
    std::string bytes;
    mutable int reads = 0;
    int writes = 0;
};

} // namespace

TEST(filecat, AppendFlattensAndSkipsEmpty)
{
    fileref inner, outer;
    inner.create_filecat(3);
    inner.append_fileref(mem("ab"));
    inner.append_fileref(mem("cde"));
    inner.append_fileref(mem("f"));
    outer.create_filecat(1);
    outer.append_fileref(inner);
    outer.append_fileref(fileref());
    outer.append_fileref(mem(""));
    EXPECT_EQ(3u, outer->numchildren());
    EXPECT_EQ(6u, outer.size());
    EXPECT_EQ("abcdef", content(outer));
    outer.append("gh", 2);
    EXPECT_EQ(4u, outer->numchildren());
    EXPECT_EQ("abcdefgh", content(outer));
}

TEST(filecat, SlicesAndRangesCrossMembers)
{
    fileref cat;
    cat.create_filecat(6);
    for (const char *s : {"0123", "4567", "89ab", "cdef", "ghij", "klmn"})
        cat.append_fileref(mem(s));
    // Inside one member: a slice of that member.
    fileref one = cat.slice(5, 2);
    EXPECT_EQ(0u, one->numchildren());
    EXPECT_EQ("56", content(one));
    fileref parent;
    uint32_t at = 0;
    EXPECT_TRUE(one->getsliceinfo(parent, at));
    EXPECT_EQ(cat->getchild(1).get(), parent.get());
    // Members 2 to 5 (from index 1): a concatenation of four.
    fileref span = cat.slice(6, 13);
    EXPECT_EQ(4u, span->numchildren());
    EXPECT_EQ("6789abcdefghi", content(span));

    char buf[8];
    memset(buf, 'x', sizeof buf);
    cat->getslice(3, 6, buf);
    EXPECT_EQ("345678xx", std::string(buf, 8));
    cat->setslice(7, 3, "XYZ");
    EXPECT_EQ("0123456XYZabcdefghijklmn", content(cat));
    cat->zeroslice(22, 2);
    EXPECT_EQ(std::string("0123456XYZabcdefghijkl\0\0", 24), content(cat));
    // Past the end: nothing is transferred.
    memset(buf, 'x', sizeof buf);
    cat->getslice(30, 4, buf);
    EXPECT_EQ("xxxxxxxx", std::string(buf, 8));
    EXPECT_EQ(*cat.dataptr(9), 'Z');
    EXPECT_EQ(3u, cat->inmemorylength(9));
}

TEST(filenull, IsAHoleThatTransfersNothing)
{
    fileref n;
    n.create_filenull(100);
    EXPECT_TRUE(n->ishole());
    EXPECT_EQ(100u, n.size());
    EXPECT_EQ("filenull", std::string(n->desc().c_str()));
    char buf[4] = {'a', 'b', 'c', 'd'};
    n->getslice(0, 4, buf);
    n->getdata(buf);
    EXPECT_EQ("abcd", std::string(buf, 4));
    n->setslice(0, 4, buf);
}

TEST(filecache, EvictsLeastRecentlyUsedAndWritesBackOnce)
{
    kptest::logcapture log;
    countingfile *src = new countingfile(5 * 4096);
    fileref source(src);
    {
        fileref cache;
        cache.create_filecache(source);
        EXPECT_EQ(5u * 4096, cache.size());
        cache->setslice(10, 3, "abc"); // page 0, dirty
        char b[3];
        for (uint32_t p = 1; p < 4; p++)
            cache->getslice(p * 4096, 1, b);
        cache->getslice(11, 2, b); // page 0 used again
        EXPECT_EQ("bc", std::string(b, 2));
        EXPECT_EQ(0, src->writes);
        cache->getslice(4 * 4096, 1, b); // evicts page 1, the oldest
        EXPECT_EQ(0, src->writes);
        cache->getslice(4096, 1, b); // page 1 again: a miss, evicts page 2
        filecache *fc = static_cast<filecache *>(cache.get());
        EXPECT_EQ(6u, fc->misscount());
        EXPECT_EQ(1u, fc->hitcount());
        // A write across a page boundary touches two pages.
        cache->setslice(4096 - 1, 2, "XY");
    }
    EXPECT_EQ(2, src->writes); // pages 0 and 1, once each, at destruction
    EXPECT_EQ("abc", src->bytes.substr(10, 3));
    EXPECT_EQ("XY", src->bytes.substr(4095, 2));
    EXPECT_TRUE(log.has("filecache hits=3 misses=6"));
}
