// Stream transforms: the buffer's fence, fillers and compaction; bounded and
// unbounded pass-throughs; and the backup-read walk over synthetic streams
// (stream headers with data, alternate and sparse streams, strip-only,
// breakpoint marks, truncated headers, an Office archive with an appendage);
// the pipe converter, and the output stream pipe that installs it and
// switches it per entry.
#include "quillet/container/ovqtarpipe.h"
#include "quillet/container/streamtransform.h"
#include "quillet/container/streamtransform_backupread.h"
#include "quillet/direlem/direlem.h"
#include "quillet/io/filepipe.h"
#include "tests/quillet/container/containertest.h"
#include "tests/quillet/container/streamdrive.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace
{

using kptest::bytesof;
using kptest::contentof;

TEST(StreamtransformTest, PassThroughBoundedAndUnbounded)
{
    std::string data(80, 'x');
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (char)('a' + i % 26);
    // A limit of 0 means no bound. With 100 the 80 bytes still come out, but finish is false
    // because 20 are missing. With 50 and blocks of 9 the bound falls inside the sixth block
    // (bytes 45 to 53), and the input beyond it is neither an error nor output.
    struct {
        int64_t limit;
        size_t block;
        bool ok;
        size_t out;
    } cases[] = {{0, 7, true, 80}, {100, 13, false, 80}, {50, 9, true, 50}, {80, 80, true, 80}};
    for (auto &c : cases) {
        Streamtransform t(true, c.limit);
        kptest::driveresult r = kptest::drive(t, data, c.block);
        EXPECT_EQ(r.ok, c.ok) << c.limit;
        EXPECT_EQ(r.out, data.substr(0, c.out)) << c.limit;
    }
}

TEST(StreamtransformTest, BufferFenceTakeCompactAndMarks)
{
    pStreambuffer b(new Streambuffer());
    Streamtransform t(true, 0);
    EXPECT_TRUE(t.readyslice(*b, 0, 1).isnull());
    EXPECT_EQ(b->frontmark().offset, 0);
    EXPECT_EQ(b->frontmark().kind, 0);

    t.feed(*b, bytesof("hello "));
    t.feed(*b, bytesof("world"));
    EXPECT_EQ(t.ready(*b), 11);
    EXPECT_EQ(contentof(t.readyslice(*b, 3, 5)), "lo wo");
    EXPECT_TRUE(t.takeready(*b, 12).isnull()); // fewer ready: nothing taken
    EXPECT_EQ(contentof(t.takeready(*b, 8)), "hello wo");
    EXPECT_EQ(b->nextOutputOffset, 8u);
    // compact drops the 8 bytes already taken and moves their count into bufferOffset, so
    // bufferOffset + nextOutputOffset stays 8, the position in the whole stream.
    b->compact();
    EXPECT_EQ(b->nextOutputOffset, 0u);
    EXPECT_EQ(b->bufferOffset, 8);
    EXPECT_EQ(contentof(t.takeready(*b, 3)), "rld");

    // Insert and remove at the fence; a record spanning pieces is joined.
    b->append(bytesof("abc"));
    // append, unlike feed, leaves the new bytes unprocessed behind the fence, where insert and
    // remove count their offsets from the fence. The insert gives aXYbcdef, and remove(4, 2) then
    // takes c and d, one byte from each appended piece.
    b->append(bytesof("def"));
    ASSERT_TRUE(b->insert(1, "XY", 2));
    ASSERT_TRUE(b->remove(4, 2));
    // A removal of nothing is refused, and so is one that reaches past the end: 5 + 2 is more than
    // the 6 bytes left.
    EXPECT_FALSE(b->remove(0, 0));
    EXPECT_FALSE(b->remove(5, 2));
    EXPECT_EQ(std::string((const char *)b->inputview(), 6), "aXYbef");

    // Marks are kept as stream positions. 11 bytes have passed the fence, 8 of them compacted
    // away, so the mark at the fence reads 11.
    b->pushmarkatfence(3);
    b->pushmark(99, 2);
    EXPECT_EQ(b->frontmark().offset, 11);
    b->popmark();
    EXPECT_EQ(b->frontmark().kind, 2);
}

TEST(StreamtransformTest, FixedBufferPassesButRefusesRewrites)
{
    fileref src = bytesof("0123456789");
    pStreambuffer b(new Streambuffer(src));
    EXPECT_TRUE(b->isfixed());
    EXPECT_FALSE(b->insert(0, "x", 1));
    EXPECT_FALSE(b->remove(0, 1));
    Streamtransform t(true, 0);
    t.start(*b);
    t.process(*b);
    EXPECT_EQ(contentof(t.takeready(*b, 10)), "0123456789");
    EXPECT_TRUE(t.finish(*b));

    // A dropping transform cannot do its work over it: it fails, it does not pass bytes.
    pStreambuffer f(new Streambuffer(src));
    // keep is bounded to the first 4 of the 10 bytes, which leaves 6 for dropper to refuse. The
    // failure shows as isdone together with a false isok, so a caller that looks at isdone alone
    // would miss it.
    Streamtransform keep(true, 4), dropper(true, 0);
    keep.start(*f);
    keep.process(*f);
    dropper.setdrop();
    dropper.start(*f);
    dropper.process(*f);
    EXPECT_TRUE(dropper.isdone());
    EXPECT_FALSE(dropper.isok());
}

TEST(BackupReadTest, StripOnlyKeepsMainDataAndMarksFollowRecords)
{
    std::string alt(10, 'A'), main(100, 'M');
    // With a 20-byte header per record, the four records take 33, 120, 20 and 27 bytes, 200 in
    // total. The main data sits in the second one, id 1.
    std::string s = kptest::brrecord(4, "alt", alt) + kptest::brrecord(1, "", main) +
                    kptest::brrecord(9, "", "") + kptest::brrecord(8, "sp", std::string(5, 'S'));
    // Blocks of 1 and 7 split headers, names and contents, while 4096 brings the stream in one
    // feed; the result must be the same.
    for (size_t block : {1, 7, 64, 4096}) {
        StreamtransformBackupRead strip(false, 1, true);
        kptest::driveresult r = kptest::drive(strip, s, block);
        EXPECT_TRUE(r.ok) << block;
        EXPECT_EQ(r.out, main) << block;

        StreamtransformBackupRead whole(false, 1, false);
        r = kptest::drive(whole, s, block);
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.out, s) << block;
        EXPECT_EQ(whole.consumed(), (int64_t)s.size());
        // The second record starts at 33 and its content at 53, so marks are expected at 33, 53,
        // 153 and 173. Kind 3 stands at the start of a record and kind 2 at the main data. The
        // first record gets no mark.
        int64_t second = 20 + 3 + 10, data = second + 20;
        std::vector<Streambuffer::mark> want = {{second, 3}, {data, 2}, {data + 100, 3}, {data + 120, 3}};
        ASSERT_EQ(r.marks.size(), want.size()) << block;
        for (size_t i = 0; i < want.size(); i++) {
            EXPECT_EQ(r.marks[i].offset, want[i].offset) << i;
            EXPECT_EQ(r.marks[i].kind, want[i].kind) << i;
        }
    }
}

TEST(BackupReadTest, DamagedStreamsFinishFalse)
{
    std::string good = kptest::brrecord(1, "", "data");
    // A whole record is 24 bytes. The cuts leave 11 bytes of a second 20-byte header, 3 of 4
    // content bytes, and 4 of 8 name characters.
    struct {
        const char *what;
        std::string input;
    } cases[] = {
        {"inside a header", good + good.substr(0, 11)},
        {"inside a record's content", good.substr(0, good.size() - 1)},
        {"inside a name", kptest::brrecord(4, "longname", "x").substr(0, 24)},
    };
    for (auto &c : cases) {
        StreamtransformBackupRead t(false, 1, false);
        EXPECT_FALSE(kptest::drive(t, c.input, 5).ok) << c.what;
    }
    // No input at all ends on a record boundary, so it counts as complete.
    StreamtransformBackupRead empty(false, 1, false);
    EXPECT_TRUE(kptest::drive(empty, "", 5).ok);
}

TEST(BackupReadTest, OfficeExtensionIsExact)
{
    EXPECT_TRUE(is_office_zip_extension(".docx"));
    EXPECT_TRUE(is_office_zip_extension(".xlsb"));
    EXPECT_FALSE(is_office_zip_extension(".DOCX"));
    EXPECT_FALSE(is_office_zip_extension(".zip"));
    EXPECT_FALSE(is_office_zip_extension(""));
}

TEST(BackupReadTest, OfficeDataThatIsNoZipPassesUnchanged)
{
    // The content starts like a ZIP signature but differs from that of an end record in its fourth
    // byte. At blocks of 3 its first byte, at offset 20, arrives apart from the rest, so the
    // decision cannot rest on one block.
    std::string s =
        kptest::brrecord(1, "", "PK\x05\x07 not an archive at all") + kptest::brrecord(3, "", "ea");
    StreamtransformBackupRead t(true, 1, false);
    kptest::driveresult r = kptest::drive(t, s, 3);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.out, s);
}

TEST(BackupReadTest, PipeConverterStripsStreamChunks)
{
    StreamtransformBackupRead::installpipeconverter();
    std::string main(300, 'q');
    std::string s = kptest::brrecord(2, "", "security") + kptest::brrecord(1, "", main);
    std::string got;
    class sink : public filepipeconsumer
    {
      public:
        explicit sink(std::string &out) : out(out) {}
        int consume(const fileref &chunk) override
        {
            out += contentof(chunk);
            return 0;
        }
        std::string &out;
    };
    {
        fileref pipe;
        create_filepipedump(pipe, new sink(got));
        // Set before the first put, so the security record at the head of the stream is already
        // stripped.
        pipe->signalNtfsSourceToNonNtfsTarget(true);
        for (size_t off = 0; off < s.size(); off += 50)
            pipe_put(pipe, (fileoffset)off, bytesof(s.substr(off, 50)), true);
        EXPECT_TRUE(pipe->commit());
    }
    // The converter source is static; clearing it keeps the converter out of later tests.
    filepipebase::setconvertersource(nullptr);
    EXPECT_EQ(got, main);
}

// The output stream pipe installs the converter, so its entries can switch
// the conversion of the pipe they are written to: on for an element whose
// flag bits 0 or 1 say it carries backup-read data, off for one without them.
TEST(BackupReadTest, TheOutputPipeSwitchesTheConversionPerEntry)
{
    class sink : public filepipeconsumer
    {
      public:
        int consume(const fileref &) override { return 0; }
    };
    filepipebase::setconvertersource(nullptr);
    // Without a converter the switch stays off.
    {
        fileref pipe;
        create_filepipedump(pipe, new sink());
        pipe->signalNtfsSourceToNonNtfsTarget(true);
        EXPECT_FALSE(static_cast<filepipebase *>(pipe.get())->ntfsmode());
    }
    fileref pipe;
    create_filepipedump(pipe, new sink());
    filepipebase *p = static_cast<filepipebase *>(pipe.get());
    {
        ovqtarpipe out(pipe, 0, 0, ustring("/"), false, false, ustring());
        // The flags alternate so that each entry has to undo the state left by the one before. 4
        // is neither bit 0 nor bit 1, so it must switch the conversion off.
        struct {
            uint32_t winattr; // bit 0 or 1: backup-read data
            bool converted;
        } cases[] = {{1, true}, {0, false}, {2, true}, {4, false}};
        int n = 0;
        for (const auto &c : cases) {
            DIRELEM e;
            std::string name = "f" + std::to_string(n++);
            e.setname(ustring(name.c_str()));
            e.set_unixattrs(0100644, 0, 0);
            e.set_nominalsize(10);
            e.set_winattr(c.winattr);
            fileref data, alt, stub, spare;
            ASSERT_TRUE(out.addfile(e, ustring(name.c_str()), data, alt, stub, spare, 0, ustring(), 0));
            // addfile has already made the switch when it returns, before the entry's data is
            // written.
            EXPECT_EQ(p->ntfsmode(), c.converted) << c.winattr;
            data.get()->setslice64(0, bytesof(std::string(10, 'x')));
        }
        fileoffset end = 0;
        out.padd_end(end);
        EXPECT_TRUE(pipe->commit());
    }
    filepipebase::setconvertersource(nullptr);
}

} // namespace
