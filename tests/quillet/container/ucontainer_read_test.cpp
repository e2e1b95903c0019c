// Tests of the reading side of the container base over a form that replays a
// scripted list of entries and data, and of the extent maps it reads.
#include "quillet/container/ucontainer.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "quillet/base/xslots.h"
#include "quillet/direlem/dataextents.h"
#include "quillet/container/udirelem.h"
#include "quillet/direlem/location.h"
#include "quillet/base/filemem.h"
#include "tests/quillet/logcapture.h"
#include "tests/support/tempdir.h"
#include "tests/quillet/container/containertest.h"

namespace {

// Drives the reading half of a container with a scripted form, so each test decides which entries,
// bytes and failures reach it. getobj and peekobj draw entries through getentry, getdata and
// skipdata draw bytes through getdataf, and the tests check the numeric answers: 0 for success, 35
// at the end of an object's data, 1 at the end of the stream, other codes for refusals and
// failures. Errors stay with the container, so many cases build a new one. A handle must be
// released before it is passed to getobj again. The constants here are the head flags that open a
// level, close one, or continue the previous object.
const uint64_t descend = 0x1, ascend = 0x2, cont = 0x400;

// One scripted entry: the element getentry hands out and the bytes its data holds.
struct entry {
    udirelemp element;
    std::string data;
};

// A reading form whose getentry and getdataf replay a script.
class scriptform : public ucontainer::base {
public:
    // The parameters hide the members of the same name, so std::move(script) empties the argument
    // and not the member being built.
    scriptform(uint64_t flags, int kind, std::vector<entry> script)
        : base(flags, 2, 1, nullptr), kind(kind), script(std::move(script))
    {
    }

    int kind;                           // formatkind answered
    std::vector<entry> script;          // what getentry hands out, in order
    size_t next = 0;                    // next script entry
    std::string cur;                    // data of the current entry
    size_t pos = 0;                     // bytes of it handed out
    bool throwing = false;              // getentry throws
    bool failing = false;               // getdataf answers -1
    // With this set, a skip reports 0 bytes although data was left, so the container cannot count
    // skipped bytes from the answer.
    bool seeks = false;                 // skips hand out nothing, like a seeking transport
    std::vector<int> dataflags;         // flag of each getdataf
    std::vector<fileoffset> datamax;    // maximum of each getdataf
    std::vector<bool> endflags;         // end flag given to each getentry

    int check_init(const char *, bool) override { return error_returned; }
    fileoffset reserved_bytes_pending() override { return -1; }
    fileoffset get_curroffset() override { return 0; }
    int formatkind() override { return kind; }

    bool getentry(udirelemp &element, bool &end) override
    {
        // Thrown before anything is recorded or advanced, so a failed call leaves no end flag and
        // the script position is unchanged.
        if (throwing) throw std::runtime_error("session dropped");
        endflags.push_back(end);
        // An exhausted script leaves element untouched and answers false, which the container
        // reports as 1.
        if (next >= script.size()) return false;
        element = script[next].element;
        // Data and position change together with the element; unread bytes of the previous entry
        // are dropped here, as getdataf serves the current entry alone.
        cur = script[next].data;
        pos = 0;
        next++;
        return true;
    }
    fileoffset getdataf(fileoffset maximum, fileref &data, int flag) override
    {
        // Recorded ahead of every early return, so failing and seeking calls show up in the lists
        // too.
        dataflags.push_back(flag);
        datamax.push_back(maximum);
        if (failing) return -1;
        if (maximum <= 0) return 0;
        if (flag == 1 && seeks) {
            pos = cur.size();
            return 0;
        }
        // Hands out at most what is left: with 5 bytes and a maximum of 2, successive calls give
        // 2, 2, 1 and then 0.
        size_t n = std::min((size_t)maximum, cur.size() - pos);
        if (n == 0) {
            // Data is released at the end so that the caller does not keep the previous piece.
            data.release();
            return 0;
        }
        data.create_filemem_copy(cur.data() + pos, (uint32_t)n);
        pos += n;
        return (fileoffset)n;
    }

    int optionalf() override { return 33; }
    int addobj(const ustring &, udirelemp &, fileoffset, uint32_t, fileoffset &, const dataextents &) override
    {
        return 33;
    }
    int adddirobj(udirelemp &, uint32_t, fileoffset &, const dataextents &) override { return 33; }
    int finishdirheader(udirelemp &) override { return 33; }
    int appendobj(udirelemp &, const fileref &, fileoffset &) override { return 33; }
    int appenddataf(const fileref &) override { return 33; }
    bool setdataf(fileoffset, const fileref &, fileoffset) override { return false; }
    bool reservedataf(fileref &, fileoffset, fileoffset) override { return false; }
};

udirelemp elem(const char *name, bool isdir, int64_t size, uint64_t headflags)
{
    // The element belongs to the udirelemp from the start; entries copied out of a script refer to
    // the same element, which lets tests compare pointers.
    udirelemp e(new udirelem(ustring(name), isdir, size));
    e->setheadflags(headflags);
    return e;
}

entry dir(const char *name, uint64_t headflags)
{
    return entry{elem(name, true, 0, headflags), ""};
}

entry file(const char *name, const std::string &data, int64_t size = -2, uint64_t headflags = 0)
{
    // The default is -2 because -1 is itself a size under test, meaning unknown. Any other value
    // is declared as given, even when it disagrees with the data: "abcd" declared as 10 makes a
    // stream that ends early.
    return entry{elem(name, false, size == -2 ? (int64_t)data.size() : size, headflags), data};
}

std::string bytes(const fileref &f)
{
    ustring u;
    f.getdata(u);
    // Built with an explicit length, so zero bytes in the data do not cut the comparison short.
    return std::string(u.c_str(), (size_t)u.length());
}

std::string stack(const ucontainer::base &c)
{
    std::string s;
    const stringlist &d = c.getdirnames();
    // The brackets keep an empty name visible: a stack holding just the root prints "[]", while an
    // empty stack prints nothing.
    for (uint32_t i = 0; i < d.size(); i++) s += std::string("[") + d[i].c_str() + "]";
    return s;
}

// A stream of a root, a directory a with files f (5 bytes) and e (empty),
// the closing entries, and the root's closing entry.
std::vector<entry> tree()
{
    // The closing entry for f carries ascend but is no directory, so it must leave the stack
    // alone; the expected output still shows [a] after it. The closing entries of a and the root
    // take one level off each.
    return {dir("/", descend),        dir("a", descend),        file("f", "hello"), file("e", ""),
            file("f", "", 0, ascend), dir("a", ascend),         dir("/", ascend)};
}

// Reads a whole container, one line per getobj: name, size, stack, path and
// the object's data in pieces of 2 bytes.
std::string readall(ucontainer::base &c)
{
    std::string out;
    // The bound turns a container that never reports an end into a wrong string instead of an
    // endless loop.
    for (int guard = 0; guard < 50; guard++) {
        // A new handle for each round, since getobj refuses one that still holds an object.
        udirelemp e;
        fileoffset size = 0;
        int rc = c.getobj(e, size);
        if (rc != 0) {
            out += "rc" + std::to_string(rc);
            break;
        }
        // The stack is read after getobj, so a directory that opens a level already appears in its
        // own line, and one that closes a level is already gone from it.
        out += std::string(e->getname().c_str()) + ":" + std::to_string(size) + stack(c);
        if (c.getflags() & ucontainer::flag_path_from_dirstack) out += std::string(" ") + e->getpath().image('/').c_str();
        // Closing entries are excluded besides directories, because the one for f is a plain file
        // without data to read.
        if (!e->isdir() && !e->isAscend()) {
            out += " <";
            for (;;) {
                fileref piece;
                int d = c.getdata(2, piece);
                if (d != 0) {
                    out += ">" + std::to_string(d);
                    break;
                }
                out += bytes(piece) + ",";
            }
        }
        out += "\n";
    }
    return out;
}

// Runs the same tree under three flag sets. The final 1 must also remain readable through
// get_error.
TEST(ucontainer_read, objects_levels_and_data_follow_the_stream)
{
    kptest::tempdir tmp;
    kptest::logcapture log(tmp.file("debug.log"));
    struct {
        uint64_t flags;
        const char *expected;
    } cases[] = {
        {0x2,
         "/:0[]\n"
         "a:0[][a]\n"
         "f:5[][a] <he,ll,o,>35\n"
         "e:0[][a] <>35\n"
         "f:0[][a]\n"
         "a:0[]\n"
         "/:0\n"
         "rc1"},
        // Closing entries are never handed out, yet the stack still shrinks.
        {0x2 | 0x80,
         "/:0[]\n"
         "a:0[][a]\n"
         "f:5[][a] <he,ll,o,>35\n"
         "e:0[][a] <>35\n"
         "rc1"},
        // The root's empty name makes every path start with one slash.
        {0x2 | 0x80 | 0x100,
         "/:0[] /\n"
         "a:0[][a] /a\n"
         "f:5[][a] /a/f <he,ll,o,>35\n"
         "e:0[][a] /a/e <>35\n"
         "rc1"},
    };
    for (const auto &c : cases) {
        ucontainer::basep h(new scriptform(c.flags, 3, tree()));
        EXPECT_EQ(readall(*h), c.expected) << std::hex << c.flags;
        EXPECT_EQ(h->get_error(), 1);
    }
    // The logged size is the depth with the named level included: 1 once the root is entered, and
    // 2 for a as it closes, before it is taken off.
    EXPECT_TRUE(log.has("begin dir name is '', size '1'"));
    EXPECT_TRUE(log.has("end dir name is 'a', size '2'"));
}

// The first read returns all 3 bytes with 0, although nothing remains; 35 comes with the following
// call. From then on skipdata answers 35 as well, until getobj moves to g and sets the error back
// to 0.
TEST(ucontainer_read, end_of_data_is_cleared_by_the_next_getobj_only)
{
    ucontainer::basep h(new scriptform(0x2, 3, {file("f", "abc"), file("g", "xy")}));
    udirelemp e;
    fileoffset size = 0;
    ASSERT_EQ(h->getobj(e, size), 0);
    fileref d;
    ASSERT_EQ(h->getdata(100, d), 0);
    EXPECT_EQ(bytes(d), "abc");
    EXPECT_EQ(h->get_bytes_remaining(), 0);
    EXPECT_EQ(h->getdata(100, d), 35);
    EXPECT_EQ(h->get_error(), 35);
    EXPECT_EQ(h->skipdata(), 35);
    e.release();
    ASSERT_EQ(h->getobj(e, size), 0);
    EXPECT_STREQ(e->getname().c_str(), "g");
    EXPECT_EQ(h->get_error(), 0);
}

// Both ways of asking with a filled handle give 9. Releasing the handle afterwards does not help:
// the error sticks, and g is not handed out.
TEST(ucontainer_read, a_handle_that_still_holds_an_object_is_refused_for_good)
{
    for (int op = 0; op < 2; op++) {
        ucontainer::basep h(new scriptform(0x2, 3, {file("f", "abc"), file("g", "xy")}));
        udirelemp e;
        fileoffset size = 0;
        ASSERT_EQ(h->getobj(e, size), 0);
        EXPECT_EQ(op == 0 ? h->getobj(e, size) : h->peekobj(e, size), 9);
        e.release();
        EXPECT_EQ(h->getobj(e, size), 9);
        EXPECT_TRUE(e.isnull());
    }
}

// The bytes that exist are delivered with 0 first, and the shortfall shows on the next call. With
// 10 declared and 4 present, 6 remain; an unknown size stays at -1 and is not counted down.
TEST(ucontainer_read, data_shorter_than_declared_ends_by_format)
{
    struct {
        int kind;
        int64_t declared;
        int lastcode;
        int64_t remaining;
    } cases[] = {
        {3, 10, 35, 6},  // QMSF: an early end of the object's data
        {2, 10, 1, 6},   // raw: the end of the stream
        {3, -1, 35, -1}, // unknown size: the data simply ends
    };
    for (const auto &c : cases) {
        ucontainer::basep h(new scriptform(0x2, c.kind, {file("f", "abcd", c.declared)}));
        udirelemp e;
        fileoffset size = 0;
        ASSERT_EQ(h->getobj(e, size), 0);
        EXPECT_EQ(size, c.declared);
        fileref d;
        ASSERT_EQ(h->getdata(100, d), 0);
        EXPECT_EQ(h->getdata(100, d), c.lastcode) << c.kind << " " << c.declared;
        EXPECT_EQ(h->get_bytes_remaining(), c.remaining);
        fileoffset at = 0;
        // The form of getdata that also gives an offset must repeat the same code.
        EXPECT_EQ(h->getdata(1, d, at), c.lastcode);
    }
}

// Peeking twice yields one and the same element without advancing, and getobj then hands out that
// element with its data still unread. Only the handle passed in has to be empty, so p1 and p2 may
// keep theirs.
TEST(ucontainer_read, peeked_object_is_handed_out_again)
{
    ucontainer::basep h(new scriptform(0x2, 3, {file("f", "abc"), file("g", "xy")}));
    udirelemp p1, p2, g;
    fileoffset s1 = 0, s2 = 0, sg = 0;
    ASSERT_EQ(h->peekobj(p1, s1), 0);
    ASSERT_EQ(h->peekobj(p2, s2), 0);
    EXPECT_EQ(p1.get(), p2.get());
    EXPECT_EQ(s1, 3);
    EXPECT_EQ(s2, 3);
    ASSERT_EQ(h->getobj(g, sg), 0);
    EXPECT_EQ(g.get(), p1.get());
    EXPECT_EQ(sg, 3);
    fileref d;
    ASSERT_EQ(h->getdata(10, d), 0);
    EXPECT_EQ(bytes(d), "abc");
    EXPECT_EQ(h->getdata(10, d), 35);
    // The end of the data does not keep the next object from being looked at.
    udirelemp p3;
    ASSERT_EQ(h->peekobj(p3, s1), 0);
    EXPECT_STREQ(p3->getname().c_str(), "g");
    EXPECT_EQ(s1, 2);
    // g still holds f here; without the release the next getobj would answer 9.
    g.release();
    ASSERT_EQ(h->getobj(g, sg), 0);
    EXPECT_EQ(g.get(), p3.get());
}

// Peeking this way returns no size, so the remaining count is -1 before and after 3 bytes are
// read, and the end is found from the form's empty answer.
TEST(ucontainer_read, second_getobj_form_passes_end_flag_and_peek_leaves_size_unknown)
{
    // The plain pointer is kept beside h to reach the script's records and switches; h holds the
    // form itself.
    auto *form = new scriptform(0x2, 3, {file("f", "abc")});
    ucontainer::basep h(form);
    udirelemp e;
    bool end = true;
    ASSERT_EQ(h->getobj(e, end, true), 0);
    ASSERT_EQ(form->endflags.size(), 1u);
    EXPECT_TRUE(form->endflags[0]);
    EXPECT_EQ(h->get_bytes_remaining(), -1);
    fileref d;
    ASSERT_EQ(h->getdata(10, d), 0);
    EXPECT_EQ(h->getdata(10, d), 35);
    EXPECT_EQ(h->get_bytes_remaining(), -1);
}

TEST(ucontainer_read, continued_object_keeps_its_offset)
{
    // The -2 stands in for the default size so that the head flag after it can be given.
    ucontainer::basep h(new scriptform(0x2, 3, {file("f", "abc"), file("f", "de", -2, cont)}));
    udirelemp e;
    // Starts at a value no read would give, so the check on 387 cannot pass unless getdata writes
    // it. The first entry supplied 3 bytes, hence the continued one begins at 3 and not at 0.
    fileoffset size = 0, at = -5;
    fileref d;
    ASSERT_EQ(h->getobj(e, size), 0);
    ASSERT_EQ(h->getdata(10, d), 0);
    e.release();
    ASSERT_EQ(h->getobj(e, size), 0);
    ASSERT_EQ(h->getdata(10, d, at), 0);
    EXPECT_EQ(at, 3);
    EXPECT_EQ(bytes(d), "de");
}

// After 4 of 30 bytes, 26 are left. A plain form hands them out and a seeking one answers 0 at
// once, yet both must end with 35 and 0 remaining.
TEST(ucontainer_read, skipdata_passes_the_rest_of_an_object)
{
    for (bool seeks : {false, true}) {
        auto *form = new scriptform(0x2, 3, {file("f", std::string(30, 'x')), file("g", "z")});
        form->seeks = seeks;
        ucontainer::basep h(form);
        udirelemp e;
        fileoffset size = 0;
        fileref d;
        ASSERT_EQ(h->getobj(e, size), 0);
        ASSERT_EQ(h->getdata(4, d), 0);
        EXPECT_EQ(h->skipdata(), 35) << seeks;
        EXPECT_EQ(h->get_bytes_remaining(), 0);
        EXPECT_EQ(form->dataflags.back(), 1);
        // The skip asks for a fixed 10485760 bytes even though just 26 remain.
        EXPECT_EQ(form->datamax.back(), 10485760);
        e.release();
        ASSERT_EQ(h->getobj(e, size), 0);
        ASSERT_EQ(h->getdata(4, d), 0);
        EXPECT_EQ(bytes(d), "z");
    }
}

// Unlike the end of data, these errors are not cleared by getobj. A -1 from getdataf becomes 26
// and persists after the form works again; an exception from getentry is caught, logged with its
// text and becomes 32.
TEST(ucontainer_read, parser_failures_stick)
{
    {
        auto *form = new scriptform(0x2, 3, {file("f", "abc")});
        ucontainer::basep h(form);
        udirelemp e;
        fileoffset size = 0;
        ASSERT_EQ(h->getobj(e, size), 0);
        form->failing = true;
        fileref d;
        EXPECT_EQ(h->getdata(2, d), 26);
        form->failing = false;
        EXPECT_EQ(h->getdata(2, d), 26);
        e.release();
        EXPECT_EQ(h->getobj(e, size), 26);
    }
    {
        kptest::tempdir tmp;
        kptest::logcapture log(tmp.file("debug.log"));
        auto *form = new scriptform(0x2, 3, {file("f", "abc")});
        form->throwing = true;
        ucontainer::basep h(form);
        udirelemp e;
        fileoffset size = 0;
        EXPECT_EQ(h->getobj(e, size), 32);
        EXPECT_TRUE(e.isnull());
        EXPECT_TRUE(log.has("session dropped"));
        EXPECT_EQ(h->skipdata(), 32);
    }
}

// An image of the given extents in the binary form.
fileref extentsimage(std::initializer_list<std::pair<int64_t, int64_t>> list, int64_t filesize)
{
    dataextents m;
    // Entered in the order given, which the test of disordered extents depends on.
    for (const auto &p : list) m.enter(p.first, p.second);
    m.set_filesize(filesize);
    fileref out;
    out.create_filelist(0);
    m.image(out);
    return out;
}

entry sparsefile(const char *name, const fileref &image, const std::string &data)
{
    // The declared 1000 matches neither the data nor the extents, so the reported size reveals
    // which source the container used.
    entry en = file(name, data, 1000);
    en.element->attrs.setfile("ORUVEL.restoredextents", image);
    return en;
}

// The data is packed, without the gap between extents, so the size is 10 + 5 = 15. Reads of 8 stop
// at an extent's end: 8 bytes at 0, 2 at 8, then 5 at 100.
TEST(ucontainer_read, restored_extents_are_read_by_their_offsets)
{
    kptest::tempdir tmp;
    kptest::logcapture log(tmp.file("debug.log"));
    std::string data = "0123456789ABCDE";
    fileref image = extentsimage({{0, 10}, {100, 5}}, 200);
    ucontainer::basep h(new scriptform(0x2, 3, {sparsefile("s", image, data)}));
    udirelemp e;
    fileoffset size = 0;
    ASSERT_EQ(h->getobj(e, size), 0);
    EXPECT_EQ(size, 15);
    EXPECT_TRUE(log.has("Object 's' has restored extents (2)"));

    std::vector<fileoffset> offsets;
    std::string got;
    int rc = 0;
    for (int i = 0; i < 10 && rc == 0; i++) {
        fileref d;
        fileoffset at = -1;
        rc = h->getdata(8, d, at);
        if (rc == 0) {
            offsets.push_back(at);
            got += bytes(d);
        }
    }
    EXPECT_EQ(rc, 35);
    EXPECT_EQ(offsets, (std::vector<fileoffset>{0, 8, 100}));
    EXPECT_EQ(got, data);

    // The other ways of reading refuse such an object.
    for (int way = 0; way < 2; way++) {
        // A new container for each way, so that the first refusal cannot be mistaken for the
        // second. Neither call can tell the caller where the bytes belong, and both answer 36.
        ucontainer::basep h2(new scriptform(0x2, 3, {sparsefile("s", image, data)}));
        udirelemp e2;
        ASSERT_EQ(h2->getobj(e2, size), 0);
        fileref d;
        EXPECT_EQ(way == 0 ? h2->getdata(8, d) : h2->skipdata(), 36);
    }
}

TEST(ucontainer_read, restored_extents_out_of_order_refuse_the_object)
{
    kptest::tempdir tmp;
    kptest::logcapture log(tmp.file("debug.log"));
    std::string data = "0123456789ABCDE";
    // The first list runs backwards; in the second, the extent at 5 overlaps the one covering 0 to
    // 9. Both images are readable, so the object is refused with 29 instead of being read as a
    // whole.
    for (auto image : {extentsimage({{100, 5}, {0, 10}}, 200), extentsimage({{0, 10}, {5, 5}}, 200)}) {
        ucontainer::basep h(new scriptform(0x2, 3, {sparsefile("s", image, data)}));
        udirelemp e;
        fileoffset size = 0;
        EXPECT_EQ(h->getobj(e, size), 29);
    }
    EXPECT_TRUE(log.has("Refusing restored extents of 's'"));
}

// An image that cannot be read is ignored, in contrast to one with disordered extents: the
// declared 1000 stands, and the getdata without an offset works instead of answering 36.
TEST(ucontainer_read, unusable_restored_extents_leave_the_object_whole)
{
    fileref badmagic;
    // The string is a temporary that ends with this statement, so its bytes have to be copied.
    badmagic.create_filemem_copy(std::string(48, '\x01').data(), 48);
    fileref headeronly = extentsimage({{0, 4}}, 10);
    headeronly = headeronly.slice(0, 40); // the header and half an extent
    for (const fileref &img : {badmagic, headeronly}) {
        ucontainer::basep h(new scriptform(0x2, 3, {sparsefile("s", img, "abcd")}));
        udirelemp e;
        fileoffset size = 0;
        ASSERT_EQ(h->getobj(e, size), 0);
        EXPECT_EQ(size, 1000);
        fileref d;
        EXPECT_EQ(h->getdata(8, d), 0);
        EXPECT_EQ(bytes(d), "abcd");
    }
}

} // namespace
