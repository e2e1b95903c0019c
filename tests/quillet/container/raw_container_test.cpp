// Raw container over in-memory transports: offsets of appended objects,
// positional writes, reservations, reads capped at 256 MiB and cut to what
// arrived, the location stamped on each entry, seeks, a failing transport,
// the media-description constructor, and a file written by the builder and
// read back through the container core.
#include "quillet/container/raw_container.h"
#include "quillet/container/udirelem.h"
#include "quillet/direlem/direlem.h"
#include "quillet/direlem/location.h"
#include "tests/quillet/container/containertest.h"

#include <gtest/gtest.h>
#include <string>

namespace
{

using kptest::bytesof;
using kptest::contentof;
typedef raw_container testraw;

// A growable transport whose error state a test switches on, that records the
// length of each sequential read, and that seeks.
class faultyfile : public kptest::reservingfile
{
  public:
    bool failing = false;
    uint32_t lastread = 0;
    fileoffset readpos = 0;
    bool iserror(uint32_t) const override { return failing; }
    bool isseekable() const override { return true; }
    fileoffset seek(fileoffset to) override
    {
        // A seek to exactly the end is accepted, and the next read then gets 0 bytes. Refusing
        // anything beyond keeps readpos from passing the size, which the subtraction in
        // readfilenext relies on.
        if (to > (fileoffset)size64()) return -1;
        readpos = to;
        return to;
    }
    int32_t readfilenext(uint32_t n, void *dst) override
    {
        // Records the length asked for, before it is cut to what is left, so a test can see the
        // container's own cap.
        lastread = n;
        uint32_t m = (uint32_t)std::min<fileoffset>(n, (fileoffset)size() - readpos);
        getslice((uint32_t)readpos, m, dst);
        readpos += m;
        return (int32_t)m;
    }
};

// Members initialise in declaration order: the file first, then the handle around it, then the
// container built on that handle. The bare pointer f stays available so tests can fill the file or
// switch on its error behind the container's back.
struct rawfixture {
    faultyfile *f = new faultyfile();
    fileref transport{f};
    ucontainer::basep c;
    explicit rawfixture(uint64_t flags = 0x1) : c(new testraw(transport, flags, 2, 7))
    {
        c->finalized = true;
    }
    // The cast holds because the constructor stores nothing but a testraw in c.
    raw_container &raw() { return *static_cast<raw_container *>(c.get()); }
};

TEST(RawContainerTest, AppendsWritesAndReservationsMoveTheOffset)
{
    rawfixture x;
    udirelemp e(new udirelem(ustring("a"), false, 3));
    // Starts at a value no append could yield, so the 0 expected below must have been written by
    // appendobj.
    fileoffset at = -5;
    EXPECT_EQ(x.raw().appendobj(e, bytesof("abc"), at), 0);
    EXPECT_EQ(at, 0);
    EXPECT_EQ(x.raw().appendobj(e, bytesof("defgh"), at), 0);
    EXPECT_EQ(at, 3);
    EXPECT_TRUE(x.raw().setdataf(0, bytesof("ij"), -1));
    EXPECT_EQ(x.raw().get_curroffset(), 10);
    // Overwrites "bc" inside the 10 bytes already stored. The length stays 10, yet the running
    // offset still grows by the 2 bytes written, from 10 to 12, hence dataremaining of 10 - 12 =
    // -2.
    EXPECT_TRUE(x.raw().setdataf(0, bytesof("XY"), 1));
    EXPECT_EQ(x.raw().get_curroffset(), 12);
    EXPECT_EQ(contentof(x.transport), "aXYdefghij");
    EXPECT_EQ(x.raw().datalength(), 10);
    EXPECT_EQ(x.raw().dataremaining(), -2);

    fileref region;
    // The offset moves by the 4 reserved bytes, 12 to 16, whatever position is passed.
    EXPECT_TRUE(x.raw().reservedataf(region, 10, 4));
    EXPECT_EQ(region.size(), 4u);
    EXPECT_EQ(x.raw().get_curroffset(), 16);
    // A zero-length reservation succeeds but leaves the handle null, replacing the region it held.
    EXPECT_TRUE(x.raw().reservedataf(region, 0, 0));
    EXPECT_TRUE(region.isnull());

    EXPECT_EQ(x.raw().formatkind(), 2);
    EXPECT_EQ(x.raw().reserved_bytes_pending(), -1);
    EXPECT_EQ(x.raw().optionalf(), 33);
    EXPECT_EQ(x.raw().addobj("a", e, 3, 0, at, dataextents()), 0);
}

TEST(RawContainerTest, BuilderWritesDataAndCoreReadsItBack)
{
    rawfixture w;
    DIRELEM f;
    f.setname(ustring("f"));
    ASSERT_EQ(w.c->beginfile(f, 11, false), 0);
    ASSERT_EQ(w.c->appenddata(bytesof("hello "), -1), 0);
    ASSERT_EQ(w.c->appenddata(bytesof("world"), -1), 0);
    ASSERT_EQ(w.c->endfile(f, 0, 0), 0);
    // Only the data reaches the transport; the entry's name "f" is not stored.
    EXPECT_EQ(contentof(w.transport), "hello world");

    faultyfile *src = new faultyfile();
    src->append("hello world", 11);
    fileref in(src);
    ucontainer::basep rd(new testraw(in, 0x2, 2, 7));
    udirelemp e;
    fileoffset size = 0;
    ASSERT_EQ(rd->getobj(e, size), 0);
    // The stream carries no length, so the size is reported as -1 here and by the entry itself.
    EXPECT_EQ(size, -1);
    EXPECT_EQ((int64_t)e->file_size(), -1);
    EXPECT_EQ(e->getsize(), -1);
    location l = e->location();
    EXPECT_EQ(l.format, 2u);
    EXPECT_EQ(l.media, 2u);
    EXPECT_EQ(l.containerid, 7u);
    EXPECT_EQ(l.abs_offset, 0);
    EXPECT_EQ(l.header_size, 0);
    std::string got;
    fileref piece;
    int rc;
    // Eleven bytes in steps of 4 leave a last piece of 3.
    while ((rc = rd->getdata(4, piece)) == 0)
        got += contentof(piece);
    EXPECT_EQ(rc, 35); // end of the object's data
    // The call that ends the loop can carry bytes too, so its piece must be added or the tail
    // could be lost.
    got += contentof(piece);
    EXPECT_EQ(got, "hello world");
}

TEST(RawContainerTest, ReadsAreCappedAndCutToWhatArrived)
{
    rawfixture x(0x2);
    x.f->append("0123456789", 10);
    fileref data;
    EXPECT_EQ(x.raw().getdataf(0, data, 0), 0);
    EXPECT_TRUE(data.isnull());
    EXPECT_EQ(x.f->lastread, 0u);
    EXPECT_EQ(x.raw().getdataf(4, data, 0), 4);
    EXPECT_EQ(contentof(data), "0123");
    // Of 300 MiB wanted, 256 MiB is requested from the transport, and the result shrinks to the 6
    // bytes left after the first read.
    EXPECT_EQ(x.raw().getdataf(300LL << 20, data, 0), 6);
    EXPECT_EQ(x.f->lastread, 256u << 20);
    EXPECT_EQ(contentof(data), "456789");
}

TEST(RawContainerTest, SeeksResetReadingState)
{
    rawfixture x(0x2);
    x.f->append("abcdef", 6);
    EXPECT_EQ(x.c->seekobj(3, 0), 0);
    EXPECT_EQ(x.raw().get_curroffset(), 3);
    fileref data;
    EXPECT_EQ(x.raw().getdataf(10, data, 0), 3);
    EXPECT_EQ(contentof(data), "def");
    // Beyond the 6 bytes, so the transport's seek returns -1 and the container answers 32. The
    // offset of 3 checked next also shows that getdataf did not advance it.
    EXPECT_EQ(x.c->seekobj(99, 0), 32);
    EXPECT_EQ(x.raw().get_curroffset(), 3); // a failed move changes nothing

    rawfixture y(0x2);
    udirelemp none;
    EXPECT_EQ(y.c->seekobj(none), 8);

    ucontainer::basep plain(new testraw(bytesof("xyz"), 0x2, 2, 1));
    // Without seek support even a move to 0 is refused, with 33 rather than the 32 of a failed
    // seek.
    EXPECT_EQ(plain->can_seek(), 0);
    EXPECT_EQ(plain->seekobj(0, 0), 33);
}

TEST(RawContainerTest, FailingTransportStopsEveryOperation)
{
    rawfixture x;
    // Set after construction, so the container starts out sound and each operation meets the error
    // itself, reporting it with its own code.
    x.f->failing = true;
    udirelemp e(new udirelem(ustring("a"), false, 3));
    fileoffset at;
    EXPECT_EQ(x.raw().appenddataf(bytesof("x")), 32);
    EXPECT_EQ(x.raw().appendobj(e, bytesof("x"), at), 25);
    EXPECT_FALSE(x.raw().setdataf(0, bytesof("x"), -1));
    fileref data;
    EXPECT_EQ(x.raw().getdataf(5, data, 0), -1);
    DIRELEM f;
    f.setname(ustring("f"));
    EXPECT_EQ(x.c->beginfile(f, 1, false), 2);
    // The failure is kept in the container as well as returned.
    EXPECT_EQ(x.c->get_error(), 2);

    ucontainer::basep none(new testraw(fileref(), 0x2, 2, 1));
    udirelemp got;
    fileoffset size;
    EXPECT_EQ(none->getobj(got, size), 2);
}

TEST(RawContainerTest, MediaDescriptionConstructor)
{
    // Static, so the lambda can use them without captures.
    static fileref opened;
    static std::string lastdesc;
    static bool lastwrite;
    // The opener is set for the class, not for one container, so it stays in force until it is
    // replaced below.
    raw_container::setmediaopener([](const ustring &desc, bool write, fileref &out) {
        lastdesc = desc.c_str();
        lastwrite = write;
        if (desc == ustring("bad")) return false;
        out = opened = fileref(new kptest::reservingfile());
        return true;
    });
    struct {
        const char *desc;
        uint64_t flags;
        int error;
        bool write;
    } cases[] = {
        {" /x", 0x1, 0, true}, {" /x", 0x2, 0, false}, {" /x", 0x3, 2, false}, {"bad", 0x1, 2, true}};
    for (auto &c : cases) {
        ucontainer::basep r(new testraw(ustring(c.desc), c.flags, 3, 1));
        r->finalized = true;
        EXPECT_EQ(r->get_error(), c.error) << c.desc << " " << c.flags;
        // The write column means nothing for 0x3, where both modes are asked for at once and the
        // container ends with error 2.
        if (c.flags != 0x3) {
            EXPECT_EQ(lastwrite, c.write);
        }
        if (c.error == 0) {
            EXPECT_EQ(r->appenddataf(bytesof("z")), 0);
        }
    }
    // This is the file from the second row. "bad" returns before opened is assigned, and a call
    // for 0x3 would have left an empty file here, so that row never reached the opener.
    EXPECT_EQ(contentof(opened), "z");
    // Without an opener a description opens nothing.
    raw_container::setmediaopener(nullptr);
    ucontainer::basep r(new testraw(ustring(" /proc/self/no-such-container"), 0x2, 3, 1));
    EXPECT_EQ(r->get_error(), 2);
    // Drops the static handle now, since it would otherwise keep the file until the program exits.
    opened.release();
}

} // namespace
