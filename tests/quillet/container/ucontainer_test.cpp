// Tests of the container base: flag checks, sticky errors, error texts, the
// counted handle, closing the transport and the file cache.
#include "quillet/container/ucontainer.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "quillet/base/xslots.h"
#include "quillet/base/filemem.h"
#include "tests/quillet/logcapture.h"
#include "tests/support/tempdir.h"
#include "tests/quillet/container/containertest.h"

namespace {

using kptest::slotbits;

// A memory transport that can be closed, counting its closes; it may throw on close.
class closingfile : public filemem {
public:
    // The counter is borrowed: the file keeps the pointer and never frees it, so the int must
    // outlive the file and the container that closes it.
    closingfile(int *closes, bool throws, bool startclosed)
        : filemem(0u), closes(closes), throws(throws), isshut(startclosed)
    {
    }
    bool closeable() const override { return true; }
    bool isclosed() const override { return isshut; }
    void close() override
    {
        // The throw comes before the count and the flag, so a failed close leaves the counter as
        // it was and isclosed() still false.
        if (throws) throw std::runtime_error("appliance session lost");
        (*closes)++;
        isshut = true;
    }

private:
    int *closes;
    bool throws;
    bool isshut;
};

// The least form that lets the base be exercised: every format and element
// operation is unimplemented, and the entry check reports the held error.
class testform : public ucontainer::base {
public:
    // 2 and 1 are the media and container id, which come back in the log as "media:2
    // containerid:1"; the flags go to the base unchecked, so a test can build a container with
    // refused ones.
    testform(uint64_t flags, const fileref &t) : ucontainer::base(flags, 2, 1, nullptr)
    {
        // The base constructor gets no transport, so it is attached here, before a test can reach
        // the container.
        settransport(t);
        live++;
    }
    ~testform() override { live--; }

    using ucontainer::base::check_exit;
    using ucontainer::base::check_set;

    // Number of testform objects alive, raised in the constructor and lowered in the destructor;
    // it shows when the last handle really deletes the container, which the reference count alone
    // can't.
    static int live;

    int check_init(const char *, bool) override { return error_returned; }
    fileoffset reserved_bytes_pending() override { return -1; }
    fileoffset get_curroffset() override { return 0; }

    // 33 is the code each int-returning element operation below answers with, so a test that meets
    // another code knows it came from the base.
    int begindir(DIRELEM &) override { return 33; }
    int begindircontent(DIRELEM &) override { return 33; }
    int synthbegindir(location &, DIRELEM &) override { return 33; }
    int enddir(DIRELEM &, int) override { return 33; }
    int synthenddir(location &, DIRELEM &, int) override { return 33; }
    int beginfile(DIRELEM &, fileoffset, bool) override { return 33; }
    int beginfile(DIRELEM &, dataextents &, bool) override { return 33; }
    int continuefile(DIRELEM &, fileoffset, fileoffset) override { return 33; }
    int continuefile(DIRELEM &) override { return 33; }
    int endfile(DIRELEM &, int, int) override { return 33; }
    int beginmeta(DIRELEM &, fileoffset, const ucontainer::metainfo &) override { return 33; }
    int continuemeta(DIRELEM &, fileoffset, int, const ucontainer::metainfo &) override { return 33; }
    int endmeta(DIRELEM &, int, const ucontainer::metainfo &, int) override { return 33; }
    int appenddata(const fileref &, fileoffset) override { return 33; }
    int reservedata(fileoffset, fileref &) override { return 33; }
    int synthdata(location &, int) override { return 33; }
    int copydir(DIRELEM &) override { return 33; }
    int copyfile(DIRELEM &, const ustring &, const ustring &) override { return 33; }
    int beginfile_xcontents(DIRELEM &) override { return 33; }
    int synthobj(DIRELEM &) override { return 33; }
    int synthobj(DIRELEM &, udirelemp &) override { return 33; }
    int synthobj(DIRELEM &, udirelemp &, const ustring &, bool) override { return 33; }

    int getobj(udirelemp &, fileoffset &) override { return 33; }
    int getobj(udirelemp &, bool &, bool) override { return 33; }
    int peekobj(udirelemp &, fileoffset &) override { return 33; }
    int getdata(fileoffset, fileref &) override { return 33; }
    int getdata(fileref &, fileoffset, fileoffset) override { return 33; }
    int skipdata() override { return 33; }
    // Passes on the base's own field instead of a fixed answer, so consumer_defaults can see the
    // value the base starts with.
    fileoffset get_bytes_remaining() override { return fr_bytes_remaining; }
    int getdata(fileoffset, fileref &, fileoffset &) override { return 33; }

    int optionalf() override { return 33; }
    int addobj(const ustring &, udirelemp &, fileoffset, uint32_t, fileoffset &, const dataextents &) override
    {
        return 33;
    }
    int adddirobj(udirelemp &, uint32_t, fileoffset &, const dataextents &) override { return 33; }
    int finishdirheader(udirelemp &) override { return 33; }
    int appendobj(udirelemp &, const fileref &, fileoffset &) override { return 33; }
    int appenddataf(const fileref &) override { return 33; }
    // Operations that return a bool or an offset have no room for the code 33, so they fail with
    // false or -1.
    bool setdataf(fileoffset, const fileref &, fileoffset) override { return false; }
    bool reservedataf(fileref &, fileoffset, fileoffset) override { return false; }
    bool getentry(udirelemp &, bool &) override { return false; }
    fileoffset getdataf(fileoffset, fileref &, int) override { return -1; }
    int formatkind() override { return 0; }
};

int testform::live = 0;


// Both masks are bits of slot 11: the first turns on the container lines, the second the line for
// each successful exit.
const int32_t containertracing = 0x800000;
const int32_t calltracing = 0x1000000;

// Makes a transport whose closes can be counted. Declare the counter before the container handle,
// because the destructor of the last handle may still close the transport and write to it.
fileref closing(int *closes, bool throws = false, bool startclosed = false)
{
    return fileref(new closingfile(closes, throws, startclosed));
}

TEST(ucontainer, construction_flags_give_their_codes)
{
    // Many rows with 0x2 carry two refused bits, to fix which check wins: 0x2 | 0x8 | 0x4 gives 28
    // for the 0x8, while 0x4 beside 0x8000 gives 29. Both or neither of the two lowest bits give
    // 27. Some bits are refused on one side only: 0x40 | 0x80 gives 41 with 0x1 but 0 with 0x2.
    struct {
        uint64_t flags;
        int code;
    } cases[] = {
        {0x3, 27},          {0x0, 27},         {0x2 | 0x8 | 0x4, 28}, {0x2 | 0x4 | 0x8000, 29},
        {0x2 | 0x8000 | 0x20, 70}, {0x2 | 0x20 | 0x200, 40}, {0x2 | 0x200 | 0x400, 54}, {0x2 | 0x400 | 0x800, 55},
        {0x2 | 0x800, 56},  {0x2 | 0x100 | 0x1000 | 0x2000, 0}, {0x1 | 0x40 | 0x80, 41}, {0x1 | 0x80, 42},
        {0x201, 0},         {0x1 | 0x4 | 0x8 | 0x20 | 0x800 | 0x8000, 0}, {0x2 | 0x40 | 0x80, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(ucontainer::base::checkflags(c.flags), c.code) << std::hex << c.flags;
    }
}

TEST(ucontainer, bad_flags_make_a_container_that_answers_with_its_flag_error)
{
    kptest::tempdir dir;
    kptest::logcapture log(dir.file("debug.log"));
    // The capture must start before the container is built, since the message is written during
    // construction.
    testing::internal::CaptureStderr();
    ucontainer::basep c(new testform(0x2 | 0x8, fileref()));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("INTERNAL: Invalid flags for container 28 - sort directories flags invalid during parsing"),
              std::string::npos)
        << err;
    // The constructor doesn't throw on bad flags; it keeps the code as the container's error, and
    // the setters below return it instead of doing their work.
    EXPECT_EQ(c->get_error(), 28);
    EXPECT_TRUE(c->has_error());
    EXPECT_EQ(c->set_diskmedia_container_list(stringlist()), 28);
    EXPECT_EQ(c->set_objects_prefix_path("objs"), 28);
    EXPECT_EQ(c->getdiskmedia().size(), 0u);
}

TEST(ucontainer, first_error_sticks_and_later_ones_are_only_logged)
{
    kptest::tempdir dir;
    kptest::logcapture log(dir.file("debug.log"));
    int closes = 0;
    ucontainer::basep h(new testform(0x201, closing(&closes)));
    // The handle owns the container; this plain pointer only borrows it, to reach check_exit and
    // check_set, which testform makes public. It is valid as long as h holds the object.
    testform *c = static_cast<testform *>(h.get());

    EXPECT_EQ(c->check_exit("begindir", 8), 8);
    EXPECT_TRUE(log.has("ucontainer::base::set_error_returned changing error_returned from 0 - success to "
                        "8 - direlem not specified called by 'begindir'"));
    // A call that ends well neither clears the held error nor hides it: its exit still returns 8.
    EXPECT_EQ(c->check_exit("enddir", 0), 8);
    EXPECT_EQ(c->check_exit("beginfile", 18), 8);
    EXPECT_TRUE(log.has("ucontainer::base::check_set subsequent error 18 - beginfile or continuefile without "
                        "endfile from beginfile not being set because we already have this error 8 - direlem "
                        "not specified"));
    // An ordinary end is not worth a line unless containers are traced.
    EXPECT_EQ(c->check_exit("getdata", 35), 8);
    EXPECT_FALSE(log.has("subsequent error 35"));
    {
        // The same call as before, now with tracing on, so the bit alone accounts for the new
        // lines. The braces limit the life of the setting.
        slotbits t(11, containertracing);
        EXPECT_EQ(c->check_exit("getdata", 35), 8);
        EXPECT_TRUE(log.has("subsequent error 35 - end of file from getdata"));
        EXPECT_TRUE(log.has("ucontainer::base::check_exit getdata() returning 8"));
    }
    // The caller's name is kept with the first code, so it is still "begindir" after enddir,
    // beginfile and getdata have passed through check_exit.
    ustring caller;
    EXPECT_EQ(c->get_error_caller(caller), 8);
    EXPECT_STREQ(caller.c_str(), "begindir");
    EXPECT_EQ(c->set_diskmedia_container_list(stringlist()), 8);
}

TEST(ucontainer, padding_report_and_end_of_file_follow_their_own_rules)
{
    kptest::tempdir dir;
    kptest::logcapture log(dir.file("debug.log"));
    int closes = 0;
    ucontainer::basep h(new testform(0x1, closing(&closes)));
    testform *c = static_cast<testform *>(h.get());

    // 80 is a report: logged, never sticky.
    EXPECT_EQ(c->check_exit("endfile", 80), 0);
    // has_error() is checked before the 35 below, which does stick and would hide whether 80 had
    // been kept.
    EXPECT_FALSE(c->has_error());
    EXPECT_TRUE(log.has("subsequent error 80 - padded a file with zeros"));

    // A first 35 sticks, without a change line when containers are not traced.
    EXPECT_EQ(c->check_set("getdata", 35), 35);
    EXPECT_FALSE(log.has("changing error_returned"));
}

TEST(ucontainer, call_tracing_logs_successful_exits)
{
    kptest::tempdir dir;
    kptest::logcapture log(dir.file("debug.log"));
    int closes = 0;
    ucontainer::basep h(new testform(0x1, closing(&closes)));
    testform *c = static_cast<testform *>(h.get());
    EXPECT_EQ(c->check_exit("appenddata", 0), 0);
    // The absence has to be checked before tracing is turned on, because the traced call below
    // writes this very line.
    EXPECT_FALSE(log.has("check_exit appenddata() returning 0"));
    slotbits t(11, calltracing);
    EXPECT_EQ(c->check_exit("appenddata", 0), 0);
    EXPECT_TRUE(log.has("ucontainer::base::check_exit appenddata() returning 0"));
}

TEST(ucontainer, error_texts)
{
    // The texts are compared whole, so the double space in 38 is part of what is expected. A
    // negative code gives a text without its number, unlike a code past the end of the table.
    struct {
        int code;
        const char *text;
    } cases[] = {
        {0, "0 - success"},
        {35, "35 - end of file"},
        {38, "38 - pax generate cannot specify  flags include sysinfo objects"},
        {80, "80 - padded a file with zeros because we were unable to read all data"},
        {81, "81 - unable to set container info"},
        {-1, "unknown error"},
    };
    for (const auto &c : cases) EXPECT_STREQ(ucontainer_errortext(c.code).c_str(), c.text) << c.code;
    // Outside the table the number is still shown.
    EXPECT_EQ(std::string(ucontainer_errortext(82).c_str()).rfind("82 - ", 0), 0u);
}

TEST(ucontainer, handle_counts_and_last_release_closes_transport_once)
{
    kptest::tempdir dir;
    kptest::logcapture log(dir.file("debug.log"));
    int closes = 0;
    {
        ucontainer::basep a(new testform(0x201, closing(&closes)));
        EXPECT_FALSE(a->isclosed());
        EXPECT_EQ(a->getrefcount(), 1);
        // Self-assignment with a single reference: a handle that dropped its old object before
        // taking the new one would go from 1 to 0 and delete the container it is about to keep.
        a = a;
        EXPECT_EQ(a->getrefcount(), 1);
        ucontainer::basep b(a);
        EXPECT_EQ(a->getrefcount(), 2);
        // Both handles already hold the same container, so one reference is given up and one
        // taken, and the count stays 2.
        b = a;
        EXPECT_EQ(a->getrefcount(), 2);
        a->close_container();
        EXPECT_EQ(closes, 1);
        EXPECT_TRUE(a->isclosed());
        // A second close finds the container closed and leaves the transport alone, so the count
        // stays 1.
        a->close_container();
        EXPECT_EQ(closes, 1);
        // Gives up one of two references; b still holds the container, so live stays 1 until the
        // block ends.
        a.release();
        EXPECT_EQ(testform::live, 1);
        // A writing container destroyed without this mark logs "container not finalized", which
        // the last check rules out.
        b->finalized = true;
    }
    EXPECT_EQ(testform::live, 0);
    EXPECT_EQ(closes, 1);
    EXPECT_FALSE(log.has("container not finalized"));
}

TEST(ucontainer, destruction_closes_an_open_transport_and_reports_unfinalized_writers)
{
    kptest::tempdir dir;
    kptest::logcapture log(dir.file("debug.log"));
    slotbits t(11, containertracing);
    int closes = 0;
    {
        ucontainer::basep w(new testform(0x201, closing(&closes)));
        // A null transport takes the other path on destruction: it accounts for the "isnull:1" and
        // "transport is not closeable" lines, while w accounts for "closing transport".
        ucontainer::basep r(new testform(0x2, fileref()));
        // A reading container is finalized from the start.
        EXPECT_TRUE(r->finalized);
        EXPECT_FALSE(w->finalized);
    }
    EXPECT_EQ(closes, 1);
    EXPECT_TRUE(log.has("ucontainer::base() media:2 containerid:1"));
    EXPECT_TRUE(log.has("ucontainer::~base() isnull:1"));
    EXPECT_TRUE(log.has("ucontainer::base::close_container closing transport"));
    EXPECT_TRUE(log.has("ucontainer::base::close_container, transport is not closeable"));
    // Both containers have id 1, so a count of exactly 1 shows that the reader was not reported
    // along with the writer.
    EXPECT_EQ(log.count("ucontainer::base::~base container not finalized containerid:1"), 1);
}

TEST(ucontainer, transport_already_closed_is_not_closed_again)
{
    kptest::tempdir dir;
    kptest::logcapture log(dir.file("debug.log"));
    slotbits t(11, containertracing);
    int closes = 0;
    ucontainer::basep c(new testform(0x2, closing(&closes, false, true)));
    // A container over a closed transport starts closed: close_container does nothing.
    EXPECT_TRUE(c->isclosed());
    // This is the only handle, so the destructor runs here and its log lines are in place for the
    // checks below.
    c.release();
    EXPECT_EQ(closes, 0);
    EXPECT_FALSE(log.has("closing transport"));
}

TEST(ucontainer, a_transport_that_throws_on_close_becomes_a_sticky_io_error)
{
    kptest::tempdir dir;
    kptest::logcapture log(dir.file("debug.log"));
    int closes = 0;
    ucontainer::basep c(new testform(0x201, closing(&closes, true)));
    EXPECT_NO_THROW(c->close_container());
    // The exception is caught inside close_container and turned into code 32; its own text
    // survives only in the log.
    EXPECT_EQ(c->get_error(), 32);
    EXPECT_TRUE(log.has("appliance session lost"));
    c->finalized = true;
    // Releasing must not throw either, and the transport is not closed twice.
    EXPECT_NO_THROW(c.release());
}

TEST(ucontainer, skip_checksums_switch_is_reported)
{
    kptest::tempdir dir;
    kptest::logcapture log(dir.file("debug.log"));
    // The bit must be set before the container is built, as the constructor is what reports it.
    slotbits t(29, 0x4000);
    ucontainer::basep c(new testform(0x2, fileref()));
    EXPECT_TRUE(log.has("ucontainer::base() will skip checksums"));
}

TEST(ucontainer, consumer_defaults)
{
    ucontainer::basep c(new testform(0x2, fileref()));
    ucontainer::base *b = c.get();
    // testform overrides neither seek_in_object nor get_objoffset, so these two answers are the
    // base's own.
    EXPECT_EQ(b->seek_in_object(0, 0), 33);
    EXPECT_EQ(b->get_objoffset(), -1);
    EXPECT_EQ(b->zqrhandle, -1);
    EXPECT_EQ(b->get_bytes_remaining(), 0);
}

TEST(ucontainer, disk_media_list_and_prefix_path_are_stored)
{
    int closes = 0;
    ucontainer::basep c(new testform(0x1, closing(&closes)));
    stringlist names;
    names.push_back("c1.qmsf");
    names.push_back("c2.qmsf");
    EXPECT_EQ(c->set_diskmedia_container_list(names), 0);
    ASSERT_EQ(c->getdiskmedia().size(), 2u);
    EXPECT_STREQ(c->getdiskmedia()[1].c_str(), "c2.qmsf");
    EXPECT_EQ(c->set_objects_prefix_path("a/b"), 0);
    // The prefix is kept split into its path elements: "a/b" gives two.
    EXPECT_EQ(c->getobjectsprefix().numelems(), 2);
    c->finalized = true;
}

TEST(ucontainer, push_dirnames_pushes_last_path_first)
{
    kptest::tempdir dir;
    kptest::logcapture log(dir.file("debug.log"));
    ucontainer::basep c(new testform(0x2, fileref()));
    stringlist paths;
    paths.push_back("/a/b");
    paths.push_back("c//d");
    c->push_dirnames(paths);
    const stringlist &d = c->getdirnames();
    std::string all;
    // Brackets around each name make an empty one visible: "c//d" gives c, an empty name and d,
    // and "/a/b" gives "/", a and b. The paths go in last first, but the names within a path keep
    // their order.
    for (uint32_t i = 0; i < d.size(); i++) all += std::string("[") + d[i].c_str() + "]";
    EXPECT_EQ(all, "[c][][d][/][a][b]");
    // After both paths there are 3 + 3 = 6 names, and the one pushed last is 'b'.
    EXPECT_TRUE(log.has("begin dir name is 'b', size '6'"));
}

TEST(object_cache, evicts_least_recently_used_and_keys_differ_in_case)
{
    object_cache<ustring, int> cache(2);
    int v = 0;
    cache.insert("A", 1);
    cache.insert("b", 2);
    EXPECT_FALSE(cache.lookup("a", v)); // another client's path, not this one
    // A hit also counts as a use: it makes "A" newer than "b", although "A" was inserted first,
    // and so decides which one the next insert evicts.
    EXPECT_TRUE(cache.lookup("A", v));
    EXPECT_EQ(v, 1);
    cache.insert("c", 3); // "b" is the least recent
    EXPECT_FALSE(cache.lookup("b", v));
    EXPECT_TRUE(cache.lookup("c", v));
    EXPECT_EQ(v, 3);
    // The cache is full here with "A" and "c"; an insert under a key it holds changes the value
    // and leaves the size at 2.
    cache.insert("A", 10); // replaces, no eviction
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_TRUE(cache.lookup("A", v));
    EXPECT_EQ(v, 10);

    // With capacity 0 an insert keeps nothing, so such a cache is simply switched off.
    object_cache<ustring, int> none(0);
    none.insert("x", 1);
    EXPECT_EQ(none.size(), 0u);
}

} // namespace
