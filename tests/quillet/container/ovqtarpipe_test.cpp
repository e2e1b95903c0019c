// Tests of the output stream pipe and the ovqtar writer: streams laid out
// entry by entry through the engine's ordered (and asynchronous) pipes into a
// file, with the reserved slices filled out of order afterwards, compared
// with a byte fixture checked by hand; padding, links, tee and the flow
// control figure.
#include "quillet/container/ovqtarpipe.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "quillet/direlem/direlem.h"
#include "quillet/direlem/dirrec_views.h"
#include "tests/quillet/container/ovqtarfixture.h"
#include "tests/quillet/container/containertest.h"
#include "tests/quillet/outputcapture.h"
#include "tests/support/tempdir.h"
#include "quillet/io/filepipe.h"

using kptest::bytesof;
using kptest::contentof;
using kptest::fixture_block;

namespace {

DIRELEM element(const char *name, uint16_t mode, uint64_t size, uint32_t mtime = 0x5f000000)
{
    DIRELEM e;
    e.setname(ustring(name));
    e.set_isdir((mode & S_IFMT) == S_IFDIR);
    e.set_unixattrs(mode, 1000, 100);
    e.set_nominalsize(size);
    e.set_base_mtime(mtime);
    return e;
}

std::string readfile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A dump-style pipe: 1024-byte blocks, a fixed header text per entry.
class blockpipe : public pipe_control {
public:
    explicit blockpipe(const fileref &out) : pipe_control(1024, FORMAT_DUMP, out) {}
    bool fail = false;
    bool fillheader(fileref &header, fileoffset &filesize, fileoffset &, fileoffset &, const DIRELEM &e,
                    const ustring &, int, const ustring &, fileoffset) override
    {
        if (fail) return false;
        header.create_filemem_cstr("HDR");
        filesize = (fileoffset)e.file_size();
        return true;
    }
};

struct laidout {
    fileref data, alt, stub, spare;
};

bool add(pipe_control &p, const DIRELEM &e, const char *path, laidout &l, int ftype = 0, const char *link = "")
{
    return p.addfile(e, ustring(path), l.data, l.alt, l.stub, l.spare, ftype, ustring(link), 0);
}

class OvqtarPipe : public ::testing::Test {
protected:
    kptest::tempdir dir;
    kptest::outputcapture out;

    // An ordered pipe over a new file of the folder.
    fileref pipeto(const std::string &name, int &fd)
    {
        fd = ::open(dir.file(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        fileref f;
        create_filepipesock(f, fd, true);
        return f;
    }
};

TEST_F(OvqtarPipe, HandCheckedStreamThroughTheOrderedPipe)
{
    int fd = -1;
    fileoffset end = 0;
    {
        ovqtarpipe p(pipeto("s", fd), 0, 0, ustring(""), false, false, ustring());
        EXPECT_EQ(p.pathprefix(), ustring("/"));
        EXPECT_TRUE(out.has("<7223>Generating Marrow tar stream to path \"/\""));
        laidout a, d;
        ASSERT_TRUE(add(p, element("a", 0100644, 1000), "a", a));
        EXPECT_EQ(p.pendingpad(), 24);
        ASSERT_TRUE(add(p, element("d", 040755, 0), "d", d));
        EXPECT_EQ(d.data.get(), nullptr) << "a directory reserves no data";
        p.padd_end(end);
        // The data is filled last, in two pieces and out of order.
        ASSERT_EQ(a.data.size64(), 1000u);
        a.data.get()->setslice64(600, bytesof(std::string(400, 'y')));
        a.data.get()->setslice64(0, bytesof(std::string(600, 'x')));
        EXPECT_FALSE(p.output_failed());
        EXPECT_TRUE(p.output().get()->commit());
    }
    std::string s = readfile(dir.file("s"));
    ASSERT_EQ((fileoffset)s.size(), end);
    ASSERT_EQ(s.size(), 515u + 1000 + 24 + 515 + 1024);
    EXPECT_EQ(s.substr(0, 209), fixture_block());
    EXPECT_EQ(s.substr(209, 303), std::string(303, '\0'));
    EXPECT_EQ(s.substr(512, 3), std::string("/a\0", 3));
    EXPECT_EQ(s.substr(515, 1000), std::string(600, 'x') + std::string(400, 'y'));
    EXPECT_EQ(s.substr(1515, 24), std::string(24, '\0'));
    std::string dirhead = s.substr(1539, 515);
    EXPECT_EQ(dirhead[68], '5');
    EXPECT_EQ(dirhead.substr(24, 24), std::string(22, ' ') + std::string("0\0", 2));
    EXPECT_EQ(dirhead.substr(512, 3), std::string("/d\0", 3));
    EXPECT_EQ(s.substr(2054), std::string(1024, '\0'));
}

TEST_F(OvqtarPipe, EntryKindsAndPadding)
{
    fileref mem(new kptest::reservingfile());
    ovqtarpipe p(mem, 0, 0, ustring("backup"), false, false, ustring());
    EXPECT_EQ(p.pathprefix(), ustring("/backup"));
    struct kase {
        const char *what;
        DIRELEM e;
        int ftype;
        const char *link;
        char flag;
        fileoffset datasize; // reserved data bytes
        int32_t pad;         // owed zero bytes
        std::string after;   // bytes right after the header (link target)
    };
    std::vector<kase> cases{
        {"file of 1024", element("f", 0100644, 1024), 0, "", '0', 1024, 0, ""},
        {"empty file", element("e", 0100644, 0), 0, "", '0', 0, 0, ""},
        {"hard link", element("h", 0100644, 5000), 1, "/backup/f", '1', 0, 0, "/backup/f"},
        {"symbolic link", element("l", 0120777, 3), 2, "tgt", '2', 0, 0, "tgt"},
        {"fifo", element("p", 010644, 0), 0, "", '0', 0, 0, ""},
        {"char device", element("c", 020644, 0), 0, "", 'C', 0, 0, ""},
        {"block device", element("b", 060644, 0), 0, "", 'B', 0, 0, ""},
        {"socket", element("s", 0140644, 0), 0, "", '0', 0, 0, ""},
    };
    for (kase &k : cases) {
        SCOPED_TRACE(k.what);
        fileoffset start = p.curroffset();
        laidout l;
        ASSERT_TRUE(add(p, k.e, k.e.getname().c_str(), l, k.ftype, k.link));
        EXPECT_EQ((fileoffset)l.data.size64(), k.datasize);
        EXPECT_EQ(l.alt.get(), nullptr);
        EXPECT_EQ(l.stub.get(), nullptr);
        if (k.flag == '0' && k.ftype == 0) {
            EXPECT_EQ(p.pendingpad(), k.pad);
        }
        std::string all = contentof(mem);
        ASSERT_GE(all.size(), (size_t)start + 512);
        std::string head = all.substr((size_t)start);
        EXPECT_EQ(head[68], k.flag);
        uint32_t pathlen = 8 + (uint32_t)k.e.getname().length();
        if (!k.after.empty()) {
            EXPECT_EQ(head.substr(513 + pathlen, k.after.size()), k.after);
        }
        if (k.ftype == 1) {
            EXPECT_EQ(head.substr(24, 24), std::string(21, ' ') + std::string("11\0", 3));
        }
    }
    fileoffset end = 0;
    p.padd_end(end);
    EXPECT_EQ(end, p.curroffset());
}

TEST_F(OvqtarPipe, AltDataStubDataAndDevices)
{
    fileref mem(new kptest::reservingfile());
    ovqtarpipe p(mem, 0, 0, ustring("/"), true, false, ustring());
    DIRELEM e = element("x", 0100644, 100);
    dirrec_pack::ovqtar_altdata(e.dirrecs()).set(40, 0);
    dirrec_pack::ovqtar_stubdata(e.dirrecs()).set(30, 0); // index 0: the element's own hash
    laidout l;
    ASSERT_TRUE(add(p, e, "x", l));
    EXPECT_EQ(l.stub.get()->getoffset(), 0) << "the stub region precedes the header";
    EXPECT_EQ(l.stub.size64(), 30u);
    EXPECT_EQ(l.alt.get()->getoffset(), 30 + 515);
    EXPECT_EQ(l.alt.size64(), 40u);
    EXPECT_EQ(l.data.get()->getoffset(), 30 + 515 + 40);
    std::string head = contentof(mem).substr(30);
    EXPECT_EQ(head[68], '8');
    EXPECT_EQ(head.substr(73, 2), "43") << "i18n version";

    DIRELEM nostub = element("y", 0100644, 1);
    dirrec_pack::ovqtar_stubdata(nostub.dirrecs()).set(30, 5);
    laidout m;
    ASSERT_TRUE(add(p, nostub, "y", m));
    EXPECT_EQ(m.stub.get(), nullptr);
    EXPECT_TRUE(out.has("<7407>ovqtarpipe::fillheader cannot find enough dephashes"));

    DIRELEM dev = element("c", 020600, 0);
    dev.set_rdev((0x345u << 20) | (4u << 8) | 0x12);
    fileoffset start = p.curroffset() + p.pendingpad();
    laidout n;
    ASSERT_TRUE(add(p, dev, "c", n));
    std::string dh = contentof(mem).substr((size_t)start);
    EXPECT_EQ(dh.substr(139, 8), std::string("      4\0", 8));
    char minor[9];
    snprintf(minor, sizeof minor, "%7o", 0x34512u);
    EXPECT_EQ(dh.substr(147, 8), std::string(minor, 8));
}

TEST_F(OvqtarPipe, BlockPaddingEndAndHeaderFailure)
{
    fileref mem(new kptest::reservingfile());
    blockpipe b(mem);
    fileoffset end = 0;
    b.padd_end(end);
    EXPECT_EQ(end, 2048);
    ovqtarpipe o(fileref(new kptest::reservingfile()), 0, 0, ustring("/"), false, false, ustring());
    o.padd_end(end);
    EXPECT_EQ(end, 1024);

    fileref mem2(new kptest::reservingfile());
    blockpipe c(mem2);
    c.set_curroffset(700);
    c.fillblock();
    EXPECT_EQ(c.curroffset(), 1024);
    c.fillblock();
    EXPECT_EQ(c.curroffset(), 1024);
    laidout l;
    ASSERT_TRUE(add(c, element("f", 0100644, 10), "f", l));
    EXPECT_EQ(c.curroffset(), 1024 + 3 + 10);
    c.fail = true;
    laidout m;
    EXPECT_FALSE(add(c, element("g", 0100644, 10), "g", m));
    EXPECT_EQ(c.curroffset(), 2048) << "only the previous entry's padding";
    EXPECT_EQ(m.data.get(), nullptr);
    fileref x;
    EXPECT_FALSE(c.reserve_more_data(element("g", 0100644, 1), ustring("g"), 0, 10, x));
}

TEST_F(OvqtarPipe, DescriptorOutputWithBufferingThreadAndTee)
{
    int fd1 = ::open(dir.file("one").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int fd2 = ::open(dir.file("two").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd1, 0);
    ASSERT_GE(fd2, 0);
    {
        ovqtarpipe p(fileref(), 0, 0, ustring("/"), false, false, ustring());
        ASSERT_TRUE(p.init_fileref(ustring(("&" + std::to_string(fd1)).c_str()), 1, 0, true));
        ASSERT_TRUE(p.tee(ustring(("&" + std::to_string(fd2)).c_str())));
        EXPECT_TRUE(out.has("<12484>Teeing output to &"));
        laidout a, b;
        ASSERT_TRUE(add(p, element("a", 0100644, 3000), "a", a));
        ASSERT_TRUE(add(p, element("b", 0100644, 7), "b", b));
        fileoffset end = 0;
        p.padd_end(end);
        b.data.get()->setslice64(0, bytesof("bbbbbbb"));
        a.data.get()->setslice64(0, bytesof(std::string(3000, 'a')));
        EXPECT_TRUE(p.output().get()->commit());
        EXPECT_EQ(end, 515 + 3000 + 72 + 515 + 7 + 505 + 1024);
    }
    std::string one = readfile(dir.file("one"));
    EXPECT_EQ(one.size(), (size_t)(515 + 3000 + 72 + 515 + 7 + 505 + 1024));
    EXPECT_EQ(one, readfile(dir.file("two")));
    EXPECT_EQ(one.substr(515, 3000), std::string(3000, 'a'));
    EXPECT_EQ(one.substr(515 + 3072 + 515, 7), "bbbbbbb");

    ovqtarpipe bad(fileref(), 0, 0, ustring("/"), false, false, ustring());
    EXPECT_FALSE(bad.init_fileref(ustring("&987"), 0, 0, true));
}

TEST_F(OvqtarPipe, FlowControlFollowsWhatThePipeWrote)
{
    int fd = -1;
    ovqtarpipe p(pipeto("f", fd), 0, 0, ustring("/"), false, false, ustring());
    laidout a, b;
    ASSERT_TRUE(add(p, element("a", 0100644, 512), "a", a));
    ASSERT_TRUE(add(p, element("b", 0100644, 512), "b", b));
    // The headers of a are written; its data not yet, so b's header waits too.
    EXPECT_EQ(p.reserved_bytes_pending(), 2 * (515 + 512) - 515);
    a.data.get()->setslice64(0, bytesof(std::string(512, 'a')));
    EXPECT_EQ(p.reserved_bytes_pending(), 512);
    b.data.get()->setslice64(0, bytesof(std::string(512, 'b')));
    EXPECT_EQ(p.reserved_bytes_pending(), 0);
}

TEST(OvqtarNames, HardLinkTargets)
{
    kptest::outputcapture out;
    ovqtarpipe plain(fileref(), 0, 0, ustring("/backup"), false, false, ustring());
    EXPECT_EQ(plain.hardlinktarget(ustring("dir/f")), ustring("/backup/dir/f"));
    ovqtarpipe ndmp(fileref(), 0, 0, ustring("/"), false, false, ustring("vol"));
    EXPECT_EQ(ndmp.hardlinktarget(ustring("/vol_2Fa/x/y")), ustring("vol/a/x/y"));
}

} // namespace
