// Tests of the QMSF container: its own edge cases over a file of the test's
// folder, the transport's failures becoming the sticky error, and a whole
// directory tree written, closed and read back.
#include "quillet/base/file.h"
#include "quillet/base/memman.h"
#include "quillet/base/xslots.h"
#include "quillet/container/qmsf_container.h"
#include "quillet/container/qmsf_format.h"
#include "quillet/container/udirelem.h"
#include "quillet/direlem/dataextents.h"
#include "quillet/direlem/direlem.h"
#include "quillet/direlem/location.h"
#include "quillet/base/filemem.h"
#include "tests/quillet/container/containertest.h"
#include "tests/quillet/logcapture.h"
#include "tests/support/freshprocess.h"
#include "tests/support/tempdir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{

// The container under test.
typedef qmsf_container testcontainer;
using kptest::slotbits;

// A transport over an operating-system file: appended to when writing, read
// from a position it keeps when reading. It can be closed (counted), can
// refuse to seek, and can break once more than limit bytes were appended,
// by throwing or by entering its error state.
class osfile : public filebase
{
  public:
    osfile(const std::string &path, bool writing)
    {
        bool ok = writing ? f.create(ustring(path.c_str()), O_RDWR | O_TRUNC, 0600)
                          : f.open(ustring(path.c_str()), O_RDONLY);
        if (!ok) throw std::runtime_error("cannot open " + path);
        total = f.maxoff();
    }

    int closes = 0;       // close calls
    bool seekable = true; // answers isseekable
    int64_t limit = -1;   // appends beyond this many bytes fail; -1 never
    bool throws = false;  // a failing append throws instead of setting the error state
    bool broken = false;  // the error state
    int64_t pos = 0;      // read position

    ustring desc() const override { return ustring("osfile"); }
    uint32_t size() const override { return (uint32_t)total; }
    uint64_t size64() const override { return (uint64_t)total; }
    bool isinmemory() const override { return false; }
    unsigned char *data() override { return nullptr; }
    const unsigned char *cdata() const override { return nullptr; }
    void setdata(const void *) override { throw std::logic_error("osfile::setdata"); }
    void getslice(uint32_t off, uint32_t n, void *dst) const override
    {
        const_cast<file &>(f).read(n, off, dst);
    }
    void setslice(uint32_t, uint32_t, const void *) override { throw std::logic_error("osfile::setslice"); }

    void append(const void *buf, uint32_t n) override
    {
        fileref piece;
        piece.create_filemem_copy(buf, n);
        append(piece);
    }
    void append(const fileref &src) override
    {
        if (broken) return;
        if (limit >= 0 && total + (int64_t)src.size64() > limit) {
            if (throws) throw std::runtime_error("appliance write refused");
            broken = true;
            return;
        }
        f.append(src);
        total += (int64_t)src.size64();
    }
    bool iserror(uint32_t) const override { return broken; }

    int32_t readfilenext(uint32_t n, void *dst) override
    {
        uint32_t r = f.read(n, pos, dst);
        pos += r;
        return (int32_t)r;
    }
    int32_t readfile(uint32_t n, fileoffset offset, void *dst) override
    {
        return (int32_t)f.read(n, offset, dst);
    }
    bool isseekable() const override { return seekable; }
    fileoffset seek(fileoffset position) override
    {
        if (!seekable || position < 0) return -1;
        pos = position;
        return pos;
    }
    bool closeable() const override { return true; }
    bool isclosed() const override { return shut; }
    void close() override
    {
        closes++;
        shut = true;
        f.close();
    }

  private:
    file f;
    int64_t total = 0;
    bool shut = false;
};

std::string contentof(const std::string &path)
{
    std::string s;
    FILE *fp = fopen(path.c_str(), "rb");
    if (fp == nullptr) return s;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, fp)) > 0)
        s.append(buf, n);
    fclose(fp);
    return s;
}

std::string bytes(const fileref &f)
{
    ustring u;
    f.getdata(u);
    return std::string(u.c_str(), (size_t)u.length());
}

fileref mem(const std::string &s)
{
    fileref f;
    f.create_filemem_copy(s.data(), (uint32_t)s.size());
    return f;
}

DIRELEM element(const char *name, bool dir, uint64_t inode)
{
    DIRELEM e;
    e.setname(ustring(name));
    e.set_isdir(dir);
    e.set_unixattrs(dir ? 0755 : 0644, 0, 0);
    e.set_inode64(inode);
    return e;
}

// A writing container over a new file of the folder, and its transport.
struct writer {
    writer(const kptest::tempdir &dir, uint64_t flags = 0x201, const char *name = "container.1.qmsf")
        : path(dir.file(name)), t(new osfile(path, true)), transport(t),
          c(new testcontainer(transport, flags, 2, 1, nullptr, false))
    {
        c->finalized = true;
    }
    std::string path;
    osfile *t;
    fileref transport;
    ucontainer::basep c;
};

// A reading container over a file written before.
struct reader {
    reader(const std::string &path, bool cache = false, uint64_t flags = 0x2)
        : t(new osfile(path, false)), transport(t),
          c(new testcontainer(transport, flags, 2, 1, nullptr, cache))
    {
    }
    osfile *t;
    fileref transport;
    ucontainer::basep c;
};

const std::string terminator("\0\0\0\0", 4);
const std::string fivebytes = "hello";

// Writes the root with one file f of the given data.
void writeonefile(ucontainer::base &c, const std::string &content)
{
    DIRELEM root = element("/", true, 2);
    DIRELEM f = element("f", false, 12);
    ASSERT_EQ(c.begindir(root), 0);
    ASSERT_EQ(c.begindircontent(root), 0);
    ASSERT_EQ(c.beginfile(f, (fileoffset)content.size(), false), 0);
    if (!content.empty()) {
        ASSERT_EQ(c.appenddata(mem(content), -1), 0);
    }
    ASSERT_EQ(c.endfile(f, 0, 0), 0);
    ASSERT_EQ(c.enddir(root, 0), 0);
}

// Takes objects until one that is not a directory and not a closing entry.
int nextfile(ucontainer::base &c, udirelemp &e, fileoffset &size)
{
    for (int guard = 0; guard < 20; guard++) {
        e.release();
        int rc = c.getobj(e, size);
        if (rc != 0) return rc;
        if (!e->isdir() && !e->isAscend()) return 0;
    }
    return -1;
}

TEST(qmsf_container, closing_twice_writes_the_terminator_once)
{
    kptest::tempdir dir;
    kptest::logcapture log(dir.file("debug.log"));
    slotbits t(11, 0x800000);
    writer w(dir);
    w.c->close_container();
    w.c->close_container();
    EXPECT_EQ(w.t->closes, 1);
    EXPECT_EQ(log.count("qmsf_container::close_container w/ closed:0"), 1);
    EXPECT_EQ(log.count("qmsf_container::close_container w/ closed:1"), 1);
    EXPECT_EQ(contentof(w.path), terminator);
    w.c.release();
    EXPECT_EQ(contentof(w.path), terminator);

    // And the empty container reads as the end of the stream at once.
    reader r(w.path);
    udirelemp e;
    fileoffset size = 0;
    EXPECT_EQ(r.c->getobj(e, size), 1);
    EXPECT_TRUE(e.isnull());
}

TEST(qmsf_container, a_writer_that_failed_gets_no_terminator)
{
    kptest::tempdir dir;
    kptest::logcapture log(dir.file("debug.log"));
    writer w(dir);
    DIRELEM bad = element("a/b", true, 3);
    EXPECT_EQ(w.c->begindir(bad), 13);
    w.c->close_container();
    EXPECT_EQ(w.t->closes, 1);
    EXPECT_EQ(contentof(w.path), "");
}

TEST(qmsf_container, transport_failures_become_the_sticky_error)
{
    struct {
        bool throws; // the transport throws rather than entering its error state
        bool atdata; // the failure hits the data's body, else the file's header
        int code;
    } cases[] = {
        {false, true, 32},
        {true, true, 32},
        {false, false, 6},
        {true, false, 6},
    };
    for (const auto &c : cases) {
        kptest::tempdir dir;
        kptest::logcapture log(dir.file("debug.log"));
        writer w(dir);
        DIRELEM root = element("/", true, 2);
        DIRELEM f = element("f", false, 12);
        ASSERT_EQ(w.c->begindir(root), 0);
        ASSERT_EQ(w.c->begindircontent(root), 0);
        std::string before = contentof(w.path);
        if (c.atdata) {
            ASSERT_EQ(w.c->beginfile(f, 100, false), 0);
            before = contentof(w.path);
            // Room for the data section's header, not for its body.
            w.t->limit = (int64_t)before.size() + 20;
        } else {
            w.t->limit = (int64_t)before.size() + 4;
        }
        w.t->throws = c.throws;
        int rc = 0;
        if (c.atdata)
            EXPECT_NO_THROW(rc = w.c->appenddata(mem(std::string(100, 'x')), -1));
        else
            EXPECT_NO_THROW(rc = w.c->beginfile(f, 100, false));
        EXPECT_EQ(rc, c.code) << c.throws << c.atdata;
        EXPECT_EQ(w.c->get_error(), c.code);
        EXPECT_EQ(w.c->endfile(f, 0, 0), c.code);
        EXPECT_NO_THROW(w.c->close_container());
        EXPECT_EQ(w.t->closes, 1);
        // Nothing was written after the failure, the terminator included.
        size_t written = contentof(w.path).size();
        EXPECT_LE(written, (size_t)w.t->limit);
        EXPECT_EQ(written, before.size() + (c.atdata ? 8 : 0)) << c.throws << c.atdata;
    }
}

TEST(qmsf_container, containers_come_from_their_own_pool)
{
    if (!kptest::in_fresh_process()) return; // the memory mode is fixed once per process
    memman::init(memman::STATS, "unit");
    {
        ucontainer::basep c(new testcontainer(0, 0x2, 3, 1, false));
        const allocstats *s = memman::classstats("qmsf_container", true);
        ASSERT_NE(s, nullptr);
        EXPECT_GE(s->curbyte, sizeof(qmsf_container));
    }
    EXPECT_EQ(memman::classstats("qmsf_container", true)->curbyte, 0u);
}

TEST(qmsf_container, container_without_transport)
{
    kptest::tempdir dir;
    kptest::logcapture log(dir.file("debug.log"));
    {
        ucontainer::basep c(new testcontainer(0, 0x2, 3, 1, false));
        EXPECT_FALSE(c->isclosed());
        EXPECT_EQ(c->get_error(), 0);
        EXPECT_EQ(c->can_seek(), 0);
        EXPECT_EQ(c->seekobj(0, 0), 33);
    }
    {
        // A stream object that cannot choose its direction fails the container.
        ucontainer::basep c(new testcontainer(0, 0x3, 3, 1, false));
        c->finalized = true;
        EXPECT_EQ(c->get_error(), 2);
        udirelemp e;
        fileoffset size = 0;
        EXPECT_EQ(c->getobj(e, size), 2);
        ustring caller;
        c->get_error_caller(caller);
        EXPECT_STREQ(caller.c_str(), "qmsf_container constructor");
    }
}

TEST(qmsf_container, format_edges)
{
    kptest::tempdir dir;
    kptest::logcapture log(dir.file("debug.log"));
    {
        writer w(dir);
        EXPECT_EQ(w.c->optionalf(), 33);
        EXPECT_EQ(w.c->formatkind(), 3);
        DIRELEM root = element("/", true, 2);
        DIRELEM f = element("f", false, 12);
        ASSERT_EQ(w.c->begindir(root), 0);
        ASSERT_EQ(w.c->begindircontent(root), 0);
        ASSERT_EQ(w.c->beginfile(f, 10, false), 0);
        fileoffset before = w.c->get_curroffset();
        fileref region;
        EXPECT_TRUE(w.c->reservedataf(region, 0, 0));
        EXPECT_EQ(region.size64(), 0u);
        EXPECT_EQ(w.c->get_error(), 0);
        EXPECT_GE(w.c->get_curroffset(), before);
        fileref none;
        EXPECT_EQ(w.c->getdataf(0, none, 0), 0);
        EXPECT_TRUE(none.isnull());
        EXPECT_EQ(w.c->getdataf(-1, none, 0), -1);
        // A directory header that is not open cannot be finished.
        udirelemp copy(new udirelem(root));
        EXPECT_EQ(w.c->finishdirheader(copy), 73);
    }
    {
        // The full-path form writes no closing directory objects.
        writer w(dir, 0x1001, "full.qmsf");
        udirelemp d(new udirelem(element("d", true, 5)));
        fileoffset at = -7;
        fileoffset before = w.c->get_curroffset();
        EXPECT_EQ(w.c->adddirobj(d, 0x102, at, dataextents::empty()), 0);
        EXPECT_EQ(w.c->get_curroffset(), before);
        EXPECT_EQ(at, -7);
        EXPECT_EQ(w.c->adddirobj(d, 0x1, at, dataextents::empty()), 0);
        EXPECT_GT(w.c->get_curroffset(), before);
    }
}

TEST(qmsf_container, seek_in_object_arguments)
{
    kptest::tempdir dir;
    kptest::logcapture log(dir.file("debug.log"));
    std::string content = "0123456789";
    writer w(dir);
    ASSERT_NO_FATAL_FAILURE(writeonefile(*w.c, content));
    w.c->close_container();

    struct {
        fileoffset offset;
        int how;
        int code;
        fileoffset position; // offset in the object afterwards
    } cases[] = {
        {0, 0, 0, 0},    // where it stands: nothing moves
        {4, 0, 0, 4},    //
        {3, 1, 0, 3},    // relative to the position (0 here)
        {-1, 0, 79, 0},  // a negative target
        {0, 5, 79, 0},   // no such way of seeking
        {0, 2, 0, 10},   // to the end: the ordinary end is not kept
        {50, 0, 78, 10}, // the object ends first
    };
    for (const auto &c : cases) {
        reader r(w.path);
        udirelemp e;
        fileoffset size = 0;
        ASSERT_EQ(nextfile(*r.c, e, size), 0);
        ASSERT_EQ(size, 10);
        EXPECT_EQ(r.c->seek_in_object(c.offset, c.how), c.code) << c.offset << " " << c.how;
        EXPECT_EQ(r.c->get_objoffset(), c.position) << c.offset << " " << c.how;
        EXPECT_EQ(r.c->get_error(), c.code);
        if (c.code == 0 && c.how != 2) {
            fileref d;
            ASSERT_EQ(r.c->getdata(100, d), 0);
            EXPECT_EQ(bytes(d), content.substr((size_t)c.position));
        }
    }

    // The getdata form with an offset seeks first; a transport that cannot seek refuses.
    {
        reader r(w.path);
        udirelemp e;
        fileoffset size = 0;
        ASSERT_EQ(nextfile(*r.c, e, size), 0);
        fileref d;
        ASSERT_EQ(r.c->getdata(d, 3, 6), 0);
        EXPECT_EQ(bytes(d), "678");
    }
    {
        reader r(w.path);
        r.t->seekable = false;
        udirelemp e;
        fileoffset size = 0;
        ASSERT_EQ(nextfile(*r.c, e, size), 0);
        EXPECT_EQ(r.c->can_seek(), 0);
        EXPECT_EQ(r.c->seek_in_object(2, 0), 33);
    }
}

TEST(qmsf_container, seekobj_returns_to_an_object)
{
    kptest::tempdir dir;
    kptest::logcapture log(dir.file("debug.log"));
    writer w(dir);
    ASSERT_NO_FATAL_FAILURE(writeonefile(*w.c, fivebytes));
    w.c->close_container();

    reader r(w.path);
    udirelemp e;
    fileoffset size = 0;
    ASSERT_EQ(nextfile(*r.c, e, size), 0);
    fileref d;
    ASSERT_EQ(r.c->getdata(100, d), 0);
    ASSERT_TRUE(e->getdataloc());
    udirelemp again = e;
    fileoffset objstart = e->getdataloc()->abs_offset;
    EXPECT_GT(objstart, 0);
    ASSERT_EQ(r.c->seekobj(again), 0);
    EXPECT_EQ(r.c->get_bytes_remaining(), 0);
    EXPECT_EQ(r.c->get_objoffset(), 0);
    e.release();
    ASSERT_EQ(r.c->getobj(e, size), 0);
    EXPECT_STREQ(e->getname().c_str(), "f");
    EXPECT_EQ(size, 5);
    ASSERT_EQ(r.c->getdata(100, d), 0);
    EXPECT_EQ(bytes(d), fivebytes);

    // The reader's object cache forgets an object on request.
    {
        reader cached(w.path, true);
        udirelemp f;
        ASSERT_EQ(nextfile(*cached.c, f, size), 0);
        const qmsf &q = static_cast<qmsf_container *>(cached.c.get())->getqmsf();
        size_t held = q.getcachesize();
        ASSERT_GT(held, 0u);
        cached.c->release_location(*f->getdataloc());
        EXPECT_EQ(q.getcachesize(), held - 1);
    }

    udirelemp none;
    EXPECT_EQ(r.c->seekobj(none), 8);
    EXPECT_EQ(r.c->get_error(), 8);
}

// One line per object handed out: name, kind, size and stack depth, then
// its data read in pieces of 4 bytes, with the offset of its first piece.
std::string listobject(ucontainer::base &c, const udirelemp &e, fileoffset size)
{
    ucontainer::metainfo mi{0, -1};
    bool ismeta = e->getmetadata(mi);
    std::string line = std::string(e->getname().c_str()) + (e->isdir() ? " dir" : "") +
                       (e->isAscend() ? " end" : "") + (e->isContinue() ? " cont" : "") +
                       (ismeta ? " meta" + std::to_string(mi.type) + "." + std::to_string(mi.number) : "") +
                       " " + std::to_string(size) + " depth" + std::to_string(c.getdirnames().size());
    if (e->isdir() || e->isAscend()) return line;
    std::string got;
    fileoffset first = -1;
    int d = 0;
    for (;;) {
        fileref piece;
        fileoffset at = -1;
        d = c.getdata(4, piece, at);
        if (d != 0) break;
        if (first == -1) first = at;
        got += bytes(piece);
    }
    return line + " @" + std::to_string(first) + " [" + got + "] " + std::to_string(d);
}

TEST(qmsf_container, a_directory_tree_comes_back_as_written)
{
    kptest::tempdir dir;
    kptest::logcapture log(dir.file("debug.log"));
    std::string large(1048576 + 3, '\0');
    for (size_t i = 0; i < large.size(); i++)
        large[i] = (char)(i * 7 + i / 4096);
    std::string meta = "acl:rw";
    ucontainer::metainfo info{3, 7};

    writer w(dir);
    {
        ucontainer::base &c = *w.c;
        DIRELEM root = element("/", true, 2);
        DIRELEM a = element("a", true, 3);
        DIRELEM five = element("five", false, 10);
        DIRELEM empty = element("empty", false, 11);
        DIRELEM grow = element("grow", false, 14);
        DIRELEM big = element("big", false, 12);
        DIRELEM acl = element("acl", false, 13);
        ASSERT_EQ(c.begindir(root), 0);
        ASSERT_EQ(c.begindircontent(root), 0);
        ASSERT_EQ(c.begindir(a), 0);
        ASSERT_EQ(c.begindircontent(a), 0);
        ASSERT_EQ(c.beginfile(five, 5, false), 0);
        ASSERT_EQ(c.appenddata(mem(fivebytes), -1), 0);
        ASSERT_EQ(c.beginmeta(acl, (fileoffset)meta.size(), info), 0);
        ASSERT_EQ(c.appenddata(mem(meta), -1), 0);
        ASSERT_EQ(c.endmeta(acl, 0, info, 0), 0);
        ASSERT_EQ(c.endfile(five, 0, 0), 0);
        ASSERT_EQ(c.beginfile(empty, 0, false), 0);
        ASSERT_EQ(c.endfile(empty, 0, 0), 0);
        ASSERT_EQ(c.enddir(a, 0), 0);
        // A file whose size was not known: one data section per piece.
        ASSERT_EQ(c.beginfile(grow, -1, false), 0);
        ASSERT_EQ(c.appenddata(mem("abc"), -1), 0);
        ASSERT_EQ(c.appenddata(mem("de"), -1), 0);
        ASSERT_EQ(c.endfile(grow, 0, 0), 0);
        ASSERT_EQ(c.beginfile(big, (fileoffset)large.size(), false), 0);
        // Appended in pieces, as a backup reads a file.
        for (size_t at = 0; at < large.size(); at += 262144)
            ASSERT_EQ(c.appenddata(mem(large.substr(at, 262144)), -1), 0);
        ASSERT_EQ(c.endfile(big, 0, 0), 0);
        ASSERT_EQ(c.enddir(root, 0), 0);
        EXPECT_EQ(c.get_error(), 0);
        c.close_container();
        EXPECT_EQ(w.t->closes, 1);
    }

    for (bool cache : {false, true}) {
        reader r(w.path, cache);
        std::string lines;
        std::string bigdata;
        int rc = 0;
        for (int guard = 0; guard < 40; guard++) {
            udirelemp e;
            fileoffset size = 0;
            rc = r.c->getobj(e, size);
            if (rc != 0) break;
            if (e->getname() == ustring("big") && !e->isAscend()) {
                // Partly read, then a jump near the end, then the rest.
                lines += "big " + std::to_string(size);
                fileref piece;
                ASSERT_EQ(r.c->getdata(1000, piece), 0);
                bigdata = bytes(piece);
                ASSERT_EQ(r.c->seek_in_object(1048570, 0), 0);
                EXPECT_EQ(r.c->get_bytes_remaining(), 9);
                ASSERT_EQ(r.c->getdata(100, piece), 0);
                bigdata += bytes(piece);
                lines += " " + std::to_string(r.c->getdata(100, piece)) + "\n";
                continue;
            }
            lines += listobject(*r.c, e, size) + "\n";
        }
        EXPECT_EQ(rc, 1);
        EXPECT_EQ(lines, "/ dir 0 depth1\n"
                         "a dir 0 depth2\n"
                         "five 5 depth2 @0 [hello] 35\n"
                         "five meta3.7 6 depth2 @0 [acl:rw] 35\n"
                         "five end meta3.7 0 depth2\n"
                         "five end 0 depth2\n"
                         "empty 0 depth2 @-1 [] 35\n"
                         "empty end 0 depth2\n"
                         "a dir end 0 depth1\n"
                         "grow 3 depth1 @0 [abc] 35\n"
                         "grow cont 2 depth1 @3 [de] 35\n"
                         "grow end 0 depth1\n"
                         "big 1048579 35\n"
                         "big end 0 depth1\n"
                         "/ dir end 0 depth0\n")
            << "cache " << cache;
        EXPECT_EQ(bigdata, large.substr(0, 1000) + large.substr(1048570));
    }

    // Paths built from the directory stack, closing entries left out, and
    // every object's data skipped.
    reader r(w.path, false, 0x2 | 0x80 | 0x100);
    std::vector<std::string> paths;
    for (int guard = 0; guard < 40; guard++) {
        udirelemp e;
        fileoffset size = 0;
        int rc = r.c->getobj(e, size);
        if (rc != 0) {
            EXPECT_EQ(rc, 1);
            break;
        }
        EXPECT_FALSE(e->isAscend());
        paths.push_back(e->getpath().image('/').c_str());
        if (e->isdir()) continue;
        EXPECT_EQ(r.c->skipdata(), 35);
        EXPECT_EQ(r.c->get_bytes_remaining(), 0);
    }
    EXPECT_EQ(paths, (std::vector<std::string>{"/", "/a", "/a/five", "/a/five", "/a/empty", "/grow", "/grow",
                                               "/big"}));
}

// A file whose save file declares a size of half the largest offset and no
// data, then a continuation of it whose data section declares as much again.
std::string halfpieces()
{
    using namespace qmsfformat;
    const uint64_t half = 0x4000000000000005ull;
    xdrbuf b;
    b.put_sfhead(make_sfhead(ustring("f"), half, false));
    b.put_asdf_hdr(asdf_beginfile, markerlen_beginfile);
    b.put_marker(asdf_beginfile, 12);
    b.put_asdf_hdr(ASDF_END, 0);
    b.put_u32(0); // checksum word
    b.put_sfhead(make_sfhead(ustring("f"), half, false));
    b.put_asdf_hdr(asdf_largedata, half);
    return std::string((const char *)b.data(), b.size());
}

TEST(qmsf_container, declared_sizes_past_the_largest_offset_are_a_damaged_stream)
{
    kptest::tempdir dir;
    kptest::logcapture log(dir.file("debug.log"));
    std::string path = dir.file("container.1.qmsf");
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::string bytes = halfpieces();
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);

    reader r(path);
    udirelemp e;
    fileoffset size = 0, at = 0;
    ASSERT_EQ(r.c->getobj(e, size), 0);
    EXPECT_EQ(size, 0x4000000000000005);
    EXPECT_EQ(r.c->skipdata(), 35);
    e.release();
    // The continuation keeps the offset its first piece reached: adding its
    // size would pass the largest offset.
    ASSERT_EQ(r.c->getobj(e, size), 0);
    EXPECT_TRUE(e->isContinue());
    EXPECT_EQ(size, 0x4000000000000005);
    EXPECT_EQ(r.c->skipdata(), 26);
    EXPECT_EQ(r.c->get_error(), 26);
    fileref d;
    EXPECT_EQ(r.c->getdata(10, d, at), 26);
}

} // namespace
