// Tests of the input stream parser base: reads from a memory region and from
// a pipe with a tee, positions and alignment, holes of the extents list, the
// push-back, the control attributes of an entry, and damaged or short input.
#include "quillet/container/parsestream.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "quillet/container/paxrec.h"
#include "quillet/base/runstage.h"
#include "tests/quillet/container/containertest.h"
#include "tests/quillet/outputcapture.h"

using kptest::bytesof;
using kptest::contentof;

namespace {

class ParseStream : public ::testing::Test {
protected:
    // The exit code is kept in static state, so without the reset a failure provoked here would
    // show in the next test.
    void TearDown() override { RunStage::reset(); }
    kptest::outputcapture out;
};

// A parser over a memory region.
struct memparser {
    // The name "&-1" gives a descriptor number, as "&N" does in the pipe test; -1 opens nothing,
    // and the bytes come from the memory source instead.
    explicit memparser(const std::string &bytes, int32_t format = streamformat::TAR, int32_t block = 512)
        : p(ustring("&-1"), format, block, 0, 0, ustring())
    {
        // A constructor cannot use the ASSERT macros, since they return from the function, so a
        // refused source is only recorded as a failure.
        EXPECT_TRUE(p.setmemorysource(bytesof(bytes)));
    }
    parsestream p;
};

TEST_F(ParseStream, FormatNamesAndBlockSize)
{
    EXPECT_EQ(streamformat::fromname(ustring("ovqtar")), 4);
    EXPECT_EQ(streamformat::fromname(ustring("NDMP-QLX")), 4);
    EXPECT_EQ(streamformat::fromname(ustring("dump")), 9);
    EXPECT_EQ(streamformat::fromname(ustring("cpio")), -1);
    EXPECT_EQ(streamformat::name(10), ustring("ndmp-garnetta"));
    // A block size of 100 is replaced and reported, not refused: the parser stays usable with 512.
    memparser m("", streamformat::TAR, 100);
    EXPECT_EQ(m.p.blocksize(), 512);
    EXPECT_TRUE(out.has("<7242>Invalid blocksize specified (100), changed to 512"));
    parsestream in(ustring(), streamformat::TAR, 512, 0, 0, ustring());
    EXPECT_EQ(in.inputfd(), 0) << "an empty input name is standard input";
    parsestream missing(ustring("/nonexistent/stream"), streamformat::TAR, 512, 0, 0, ustring());
    EXPECT_LT(missing.inputfd(), 0);
    EXPECT_TRUE(out.has("<6977>Could not open input stream '/nonexistent/stream'"));
    fileref b;
    EXPECT_EQ(missing.readdata(nullptr, 10), -1);
}

TEST_F(ParseStream, GetdataPositionsAlignmentAndEnd)
{
    // Two blocks: 100 data bytes with 412 of padding, then "next" at 512 followed by 508 more
    // bytes, 1024 in all.
    memparser m(std::string(100, 'a') + std::string(412, '\0') + "next" + std::string(508, 'z'));
    fileref b;
    EXPECT_EQ(m.p.getdata(100, b, "data"), 100);
    EXPECT_EQ(contentof(b), std::string(100, 'a'));
    EXPECT_EQ(m.p.position(), 100);
    m.p.align2blocksize();
    EXPECT_EQ(m.p.position(), 512);
    EXPECT_EQ(m.p.getdata(4, b, "data"), 4);
    EXPECT_EQ(contentof(b), "next");
    // Resets only the alignment count; the stream position stays at 516. The 8 bytes reported next
    // then give position 524 but alignment position 8.
    m.p.zero_alignpos();
    m.p.bytes_externally_read(8);
    EXPECT_EQ(m.p.position(), 524);
    EXPECT_EQ(m.p.alignposition(), 8);
    // The parser already has its memory source, and a second one is refused.
    EXPECT_FALSE(m.p.setmemorysource(bytesof("x")));
    // The 8 externally read bytes were only counted, not taken from the memory region, so all 508
    // remaining bytes still arrive.
    EXPECT_EQ(m.p.getdata(1000, b, "data"), 508) << "the end of the input ends the read";
    EXPECT_TRUE(m.p.hitend());
    EXPECT_FALSE(m.p.haserror());
}

TEST_F(ParseStream, PipeInputWithTeeAndReadError)
{
    int in[2], tee[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(tee), 0);
    ASSERT_EQ(write(in[1], "hello world", 11), 11);
    // Without this close the last read would wait for more input instead of returning 0.
    close(in[1]);
    {
        parsestream p(ustring(("&" + std::to_string(in[0])).c_str()), streamformat::TAR, 512, 0, 0,
                      ustring(("&" + std::to_string(tee[1])).c_str()));
        fileref b;
        EXPECT_EQ(p.getdata(5, b, "data"), 5);
        char buf[16];
        // A request for 16 returns the 6 bytes left after the first 5; a short read is no error.
        EXPECT_EQ(p.readdata(buf, 16), 6);
        EXPECT_EQ(std::string(buf, 6), " world");
        EXPECT_EQ(p.readdata(buf, 16), 0);
    }
    EXPECT_TRUE(out.has("<7238>Stream complete: 11 bytes read from stream"));
    // The zero fill also terminates the 11 copied bytes, which the string built from `copy` below
    // relies on.
    char copy[32] = {0};
    EXPECT_EQ(read(tee[0], copy, sizeof copy), 11);
    EXPECT_EQ(std::string(copy), "hello world");
    close(tee[0]);

    // A descriptor that fails after data was read: unexpected end, exit code 157.
    int fd = ::open("/proc/self/mem", O_RDONLY);
    // Opening succeeds, but a read at offset 0 fails because address 0 is normally not mapped,
    // which gives a descriptor that breaks on its first read.
    ASSERT_GE(fd, 0);
    parsestream bad(ustring(("&" + std::to_string(fd)).c_str()), streamformat::TAR, 512, 0, 0, ustring());
    // Makes the parser count 10 bytes as already read; the same number appears as bytepos in the
    // message.
    bad.bytes_externally_read(10);
    fileref b;
    // The failure yields 0 bytes like an ordinary end, so a caller has to ask `haserror` to tell
    // them apart.
    EXPECT_EQ(bad.getdata(16, b, "data"), 0);
    EXPECT_TRUE(bad.haserror());
    EXPECT_EQ(bad.errortext(), ustring("Found unexpected end of stream"));
    EXPECT_TRUE(out.has("<7670>Found unexpected end of stream bytepos:10"));
    EXPECT_EQ(RunStage::exitcode(), 157u);
}

TEST_F(ParseStream, ExtentsHolesAndZeroFill)
{
    // The stream holds only the extent's 100 bytes. "tail" lies behind them and must not be handed
    // out as part of the object.
    memparser m(std::string(100, 'd') + "tail");
    dataextents e;
    e.enter((int64_t)4096, (int64_t)100);
    e.set_filesize(8192);
    m.p.setextents(e);
    EXPECT_TRUE(m.p.hasextents());
    // Filled with 'x' so that the zeros checked below can only come from the read.
    std::string buf(8192, 'x');
    // One call does not cross from a hole into data: 8192 are requested, but the read stops at
    // 4096 where the extent begins.
    EXPECT_EQ(m.p.readdata(&buf[0], 8192), 4096);
    EXPECT_EQ(buf.substr(0, 4096), std::string(4096, '\0'));
    EXPECT_EQ(m.p.readdata(&buf[0], 8192), 100) << "the read is cut at the extent's end";
    EXPECT_EQ(buf.substr(0, 100), std::string(100, 'd'));
    fileref hole;
    EXPECT_EQ(m.p.readwithholes(&buf[0], 8192, hole), 0) << "past the extents: a hole up to the total size";
    // Data ends at 4096 + 100 = 4196, so the hole covers the remaining 3996 bytes. It is returned
    // as an object and the byte count stays 0.
    EXPECT_EQ(hole.size64(), 8192u - 4196);
    EXPECT_TRUE(hole.get()->isfilezero());

    m.p.set_maxzerofill(-5);
    EXPECT_EQ(m.p.maxzerofill(), -1);
    // 2^40 is cut to the largest signed 32-bit value, whereas the negative value above became -1.
    m.p.set_maxzerofill((int64_t)1 << 40);
    EXPECT_EQ(m.p.maxzerofill(), 2147483647);
}

TEST_F(ParseStream, PushBackAndHeaderFormats)
{
    memparser m(std::string(1024, '\0'), streamformat::NONE);
    DIRELEMp e(new DIRELEM());
    e->setname(ustring("pushed"));
    // The entry and its two attachments come back together from the next `getentry`, which empties
    // the push-back and reads nothing from the stream.
    m.p.pushback(e, bytesof("alt"), bytesof("stub"));
    EXPECT_TRUE(m.p.haspushback());
    DIRELEMp got;
    fileref alt, stub;
    ASSERT_TRUE(m.p.getentry(got, alt, stub));
    EXPECT_EQ(got->getname(), ustring("pushed"));
    EXPECT_EQ(contentof(alt), "alt");
    EXPECT_EQ(contentof(stub), "stub");
    EXPECT_FALSE(m.p.haspushback());
    EXPECT_FALSE(m.p.getentry(got, alt, stub)) << "a format without a header parser gives no entry";
    // One block in total: the pushed entry cost nothing, and the failed call consumed its 512-byte
    // header.
    EXPECT_EQ(m.p.position(), 512);

    memparser o(std::string(1024, 'h'), streamformat::OVQTAR);
    EXPECT_FALSE(o.p.getentry(got, alt, stub));
    EXPECT_TRUE(out.has("<6999>Stream error: Invalid OVQTAR entry"));
    RunStage::reset();

    // Only 300 bytes are there for a 512-byte header, so the message names both the request and
    // what arrived.
    memparser s(std::string(300, 'h'), streamformat::NONE);
    EXPECT_FALSE(s.p.getentry(got, alt, stub));
    EXPECT_TRUE(out.has("<7672>Invalid header in readandparseheader (request=512, read=300)"));
}

TEST_F(ParseStream, ControlAttributes)
{
    // `message` is a part of the expected output, and an empty one skips that check; `isfile` is
    // the result wanted from `init`.
    struct kase {
        const char *what;
        std::vector<std::pair<const char *, const char *>> attrs;
        bool isfile;
        const char *message;
        unsigned exitcode;
    };
    // Value 32 turns the entry into a notice, not a file. A message without a level is shown at
    // level 3, and messagelevel 1 replaces that. Codes 101 and 7 leave the exit code at 0, while
    // 10005 gives 155 and 102 gives 171. With neither text nor code, a general error is reported.
    std::vector<kase> cases{
        {"plain", {{"ORUVEL.headflags", "1"}}, true, "", 0},
        {"message", {{"ORUVEL.headflags", "32"}, {"ORUVEL.message", "hi there"}}, false,
         "3 <40000>Received the following message from data source: hi there", 0},
        {"message level", {{"ORUVEL.headflags", "32"}, {"ORUVEL.message", "x"}, {"ORUVEL.messagelevel", "1"}}, false,
         "1 <40000>", 0},
        {"error code", {{"ORUVEL.headflags", "32"}, {"ORUVEL.message.oqerrorcode", "10005"}}, false,
         "(155) from data source", 155},
        {"cannot open", {{"ORUVEL.headflags", "32"}, {"ORUVEL.message.oqerrorcode", "101"}}, false,
         "<40002>Data source unable to open", 0},
        {"pool", {{"ORUVEL.headflags", "32"}, {"ORUVEL.message.oqerrorcode", "102"}}, false,
         "<40003>Incorrect Stored-on pool specified.", 171},
        {"other code", {{"ORUVEL.headflags", "32"}, {"ORUVEL.message.oqerrorcode", "7"}}, false,
         "<40004>Received error code 7 from data source", 0},
        {"neither", {{"ORUVEL.headflags", "32"}}, false, "<7304>Error processing file", 0},
    };
    for (const kase &k : cases) {
        SCOPED_TRACE(k.what);
        // Exit code and captured lines must both start empty: the 155 of "error code" would
        // otherwise fail "cannot open", which expects 0.
        RunStage::reset();
        out.lines().clear();
        memparser m("");
        DIRELEM e;
        paxrec attrs;
        for (auto &a : k.attrs) attrs.setbytes(ustring(a.first), ustring(a.second));
        EXPECT_EQ(m.p.init(e, attrs, 0), k.isfile);
        if (*k.message) {
            EXPECT_TRUE(out.has(k.message)) << out.all();
        }
        EXPECT_EQ(RunStage::exitcode(), k.exitcode);
    }
    memparser m("");
    DIRELEM e;
    paxrec attrs;
    // 68 is 64 + 4. Without the 32 bit the entry stays a file, but it is marked internal, and of
    // the two bits in mask 0x30 only 0x20 is set.
    attrs.setbytes(ustring("ORUVEL.headflags"), ustring("68"));
    EXPECT_TRUE(m.p.init(e, attrs, 0));
    EXPECT_TRUE(e.isinternal());
    EXPECT_EQ(e.get_extattr3() & 0x30, 0x20);

    // System information: read and not a file; a short one is reported and kept.
    memparser si(std::string(10, 's'));
    DIRELEM info;
    info.set_nominalsize(10);
    paxrec sys;
    sys.setbytes(ustring("ORUVEL.headflags"), ustring("16"));
    // False because `init` consumed the object itself; position 10 shows that its content was
    // taken from the stream.
    EXPECT_FALSE(si.p.init(info, sys, 10));
    EXPECT_EQ(si.p.position(), 10);
    memparser shortinfo(std::string(4, 's'));
    // With only 4 of the 10 bytes available, the result turns to true, so the caller still gets
    // the entry.
    EXPECT_TRUE(shortinfo.p.init(info, sys, 10));
    EXPECT_TRUE(out.has("<7673>Unable to read systeminfo object of size 10, received 4"));
}

} // namespace
