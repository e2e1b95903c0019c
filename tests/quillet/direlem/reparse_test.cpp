// Reparse points: the type table, the options and the decisions they drive,
// the reparse records of an element (written, read back, read from damaged
// bytes, read from the older form, read by the packed-record reader), and the
// lists and dumps.
#include "quillet/direlem/direlem.h"
#include "quillet/direlem/dirrec_views.h"
#include "quillet/direlem/reparse.h"
#include "quillet/options/uapp.h"
#include "tests/quillet/logcapture.h"
#include "tests/quillet/outputcapture.h"

#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <string>
#include <vector>

namespace
{

using kptest::outputcapture;

// Turns the trace on for one test and restores the defaults afterwards.
class tracing
{
  public:
    // The switch is static state of ReparsePoints, so the object must be declared before the calls
    // whose trace lines a test looks up in its logcapture.
    tracing() { ReparsePoints::settracing(true); }
    ~tracing()
    {
        ReparsePoints::settracing(false);
        // The restore options are static too. Without this reset, a mode or traversal limit set by
        // one test would still steer the decisions made in the next test of the same process.
        ReparsePoints::SetRestoreOptions(ReparsePoints::mode_linksandtargets, 0, false, false, false, 0);
    }
};

// The text is copied into a std::string before the temporary image goes away, and comparisons in
// the tests are then by content and print readably.
std::string img(const upath &p)
{
    return p.unix_image().c_str();
}

// A kind-46 payload exactly as long as bytes says, so that a read past it is
// a sanitizer finding.
fileref payload(const std::vector<unsigned char> &bytes)
{
    fileref f;
    // The size handed over is the vector's own, not one rounded up. An empty vector gives a
    // payload of 0 bytes, which the "empty" case of the damaged records relies on.
    f.create_filemem_copy(bytes.data(), (uint32_t)bytes.size());
    return f;
}

// Builds the current record by hand, so the saver can be checked against it and damaged forms can
// be made. storedlen is written as given and is not derived from target: rec46(0, 200, "/abc", 1)
// is 6 + 4 + 4 = 14 bytes long but claims a target of 200. No terminator follows the target.
std::vector<unsigned char> rec46(uint16_t type, uint16_t storedlen, const std::string &target, uint32_t attrs)
{
    // The vector starts zeroed, which supplies the leading u16 0. Type then goes to offset 2 and
    // the stored length to offset 4, both in the byte order of the host.
    std::vector<unsigned char> b(6);
    memcpy(&b[2], &type, 2);
    memcpy(&b[4], &storedlen, 2);
    b.reserve(b.size() + target.size());
    b.insert(b.end(), target.begin(), target.end());
    // The attributes follow the target directly, with no padding. After "/abc" they start at
    // offset 10, which is not a multiple of 4, so they are moved as bytes and not through a
    // uint32_t pointer.
    unsigned char a[4];
    memcpy(a, &attrs, 4);
    b.insert(b.end(), a, a + 4);
    return b;
}

// Works on its own copy of the bytes. n must not exceed the size, since the iterator would
// otherwise move before the beginning.
std::vector<unsigned char> cut(std::vector<unsigned char> bytes, size_t n)
{
    bytes.erase(bytes.end() - (long)n, bytes.end());
    return bytes;
}

// Builds the older record: a u32 type, then text that runs to the end of the payload. No length is
// stored, and a terminator is present only when text itself contains one.
std::vector<unsigned char> rec18(uint32_t type, const std::string &text)
{
    std::vector<unsigned char> b(4);
    memcpy(&b[0], &type, 4);
    b.reserve(b.size() + text.size());
    b.insert(b.end(), text.begin(), text.end());
    return b;
}

// Appends the record directly to the element's list, bypassing SaveReparsePointDataToDirelem. That
// is how the tests get damaged payloads and several records of one kind into an element, which
// saving would refuse or replace.
void addrecord(DIRELEM &e, int32_t kind, const std::vector<unsigned char> &bytes)
{
    dirrecref r(new dirrec(kind));
    r->setdata(payload(bytes));
    e.dirrecs()->add(r);
}

int count46(const DIRELEM &e)
{
    int n = 0;
    for (size_t i = 0; i < e.dirrecs()->size(); i++)
        if (e.dirrecs()->at(i)->kind == dirrec::KIND_REPARSE2) n++;
    return n;
}

} // namespace

// In this table a directory type is also a link type, while 5 is a link without being a directory.
// A value beyond the table, such as 0xFFFFFFFF, must get the same answers as 13 and not index past
// the names.
TEST(reparse, TypeNamesAndClasses)
{
    struct {
        uint32_t type;
        const char *name;
        bool dir;
        bool link;
    } cases[] = {
        {0, "REPARSE_USER_SYMLINK_DIR", true, true},
        {1, "REPARSE_USER_DIR_JUNCTION", true, true},
        {2, "REPARSE_SYSTEM_DIR_JUNCTION", true, true},
        {3, "REPARSE_NONE", false, false},
        {4, "REPARSE_USER_MOUNT_POINT", true, true},
        {5, "REPARSE_USER_SYMLINK_FILE", false, true},
        {6, "REPARSE_SYSTEM_SYMLINK_DIR", true, true},
        {7, "REPARSE_DEDUP", false, false},
        {8, "REPARSE_DFS", false, false},
        {9, "REPARSE_SIS", false, false},
        {10, "REPARSE_CLUSTERSHAREDVOL", true, true},
        {11, "REPARSE_UNKNOWN_MSFT", false, false},
        {12, "REPARSE_NON_MSFT", false, false},
        {13, "REPARSE_UNKNOWN", false, false},
        {0xFFFFFFFFu, "REPARSE_UNKNOWN", false, false},
    };
    for (const auto &c : cases) {
        EXPECT_STREQ(ReparsePoints::TypeName(c.type), c.name) << c.type;
        EXPECT_EQ(ReparsePoints::IsDirectoryType(c.type), c.dir) << c.type;
        EXPECT_EQ(ReparsePoints::IsLinkType(c.type), c.link) << c.type;
    }
}

TEST(reparse, SavedRecordReadsBackAndIsReplaced)
{
    kptest::logcapture log;
    tracing on;
    DIRELEM e;
    e.setpath(upath("/vol/junction"));
    ASSERT_TRUE(ReparsePoints::SaveReparsePointDataToDirelem(e, upath("/vol/target dir"), 1, 0x10));

    // The payload's layout: u16 0, u16 type, u16 length, the target, u32 attributes.
    fileref p;
    ASSERT_TRUE(dirrec_pack::packbase(e.dirrecs(), dirrec::KIND_REPARSE2).get(p));
    // "/vol/target dir" has 15 characters, so the whole payload is 6 + 15 + 4 = 25 bytes.
    std::vector<unsigned char> expect = rec46(1, 15, "/vol/target dir", 0x10);
    // The sizes must agree before the memcmp below, which reads expect.size() bytes from the
    // payload. ASSERT ends the test here if they differ.
    ASSERT_EQ(p.size(), expect.size());
    EXPECT_EQ(memcmp(p.data(), expect.data(), expect.size()), 0);

    upath target;
    // 99 is no value the record holds, so the checks below prove that the lookup wrote both
    // outputs.
    uint32_t type = 99, attrs = 99;
    ASSERT_TRUE(ReparsePoints::GetReparsePointDataFromDirelem(e, target, type, &attrs));
    EXPECT_EQ(type, 1u);
    EXPECT_EQ(img(target), "/vol/target dir");
    EXPECT_EQ(attrs, 0x10u);
    EXPECT_TRUE(
        log.has("ReparsePoints::SaveReparsePointDataToDirelem(/vol/junction) target='/vol/target dir', "
                "type=REPARSE_USER_DIR_JUNCTION, targAttrs='0x00000010'"))
        << log.all();
    EXPECT_TRUE(
        log.has("ReparsePoints::GetReparsePointDataFromDirelem(/vol/junction) returning target='/vol/target "
                "dir', type=REPARSE_USER_DIR_JUNCTION, targAttrs='0x00000010'"))
        << log.all();

    // A second save replaces the record; a copy of the element keeps the old one.
    DIRELEM before(e);
    ASSERT_TRUE(ReparsePoints::SaveReparsePointDataToDirelem(e, upath("rel/file"), 5, 0));
    EXPECT_EQ(count46(e), 1);
    // The attributes are optional: a null pointer for them is accepted and the rest is still
    // returned.
    ASSERT_TRUE(ReparsePoints::GetReparsePointDataFromDirelem(e, target, type, nullptr));
    EXPECT_EQ(type, 5u);
    EXPECT_EQ(img(target), "rel/file");
    ASSERT_TRUE(ReparsePoints::GetReparsePointDataFromDirelem(before, target, type, &attrs));
    EXPECT_EQ(type, 1u);

    // Delete removes every kind-46 record; the lookup then answers NONE and false.
    addrecord(e, dirrec::KIND_REPARSE2, rec46(0, 1, "x", 0));
    ReparsePoints::DelReparsePointDataFromDirelem(e);
    EXPECT_EQ(count46(e), 0);
    EXPECT_TRUE(log.has("ReparsePoints::DelReparsePointDataFromDirelem(/vol/junction)")) << log.all();
    // Set to a nonzero value so that the 0 expected below shows the failed lookup clearing the
    // output, not leaving it alone.
    attrs = 7;
    EXPECT_FALSE(ReparsePoints::GetReparsePointDataFromDirelem(e, target, type, &attrs));
    EXPECT_EQ(type, (uint32_t)ReparsePoints::REPARSE_NONE);
    EXPECT_EQ(attrs, 0u);
    EXPECT_TRUE(
        log.has("ReparsePoints::GetReparsePointDataFromDirelem(/vol/junction) is a reparse point but didn't "
                "have a matching DIRREC"))
        << log.all();
}

TEST(reparse, TargetLongerThanTheLimitIsNotSaved)
{
    DIRELEM e;
    // The system's longest link target is kept; one byte more is not.
    std::string longest(4095, 'a'), over(4096, 'a');
    // The refused save comes first, on an element without records, so the count of 0 shows that
    // nothing partial was added. The same element then accepts the target of 4095 bytes.
    EXPECT_FALSE(ReparsePoints::SaveReparsePointDataToDirelem(e, upath(ustring(over)), 0, 0));
    EXPECT_EQ(count46(e), 0);
    ASSERT_TRUE(ReparsePoints::SaveReparsePointDataToDirelem(e, upath(ustring(longest)), 0, 0));
    upath target;
    uint32_t type = 3;
    ASSERT_TRUE(ReparsePoints::GetReparsePointDataFromDirelem(e, target, type, nullptr));
    EXPECT_EQ(img(target), longest);
}

TEST(reparse, OlderFormGivesTypeAndTextWithoutAttributes)
{
    kptest::logcapture log;
    tracing on;
    // The older form is limited to 1023 bytes of text. At 1024 the lookup still succeeds with the
    // type but returns an empty target, not a shortened one. A terminator inside the payload is
    // dropped: the five bytes of "/a/b" plus its zero give four characters. Three bytes cannot
    // hold the u32 type, so that case fails with type 3.
    struct {
        const char *what;
        std::vector<unsigned char> bytes;
        bool ok;
        uint32_t type;
        std::string target;
    } cases[] = {
        {"text", rec18(0, "/srv/share"), true, 0, "/srv/share"},
        {"text with terminator", rec18(5, std::string("/a/b\0", 5)), true, 5, "/a/b"},
        {"longest text", rec18(1, std::string(1023, 't')), true, 1, std::string(1023, 't')},
        {"text over the limit: type only", rec18(1, std::string(1024, 't')), true, 1, ""},
        {"no text", rec18(4, ""), true, 4, ""},
        {"too short for a type", {1, 0, 0}, false, 3, ""},
    };
    for (const auto &c : cases) {
        DIRELEM e;
        e.setpath(upath("/old"));
        addrecord(e, dirrec::KIND_REPARSE, c.bytes);
        upath target;
        // 77 is neither an expected type nor an expected attribute value, so a lookup that forgets
        // to write an output shows up in every case, the failing one included.
        uint32_t type = 77, attrs = 77;
        EXPECT_EQ(ReparsePoints::GetReparsePointDataFromDirelem(e, target, type, &attrs), c.ok) << c.what;
        EXPECT_EQ(type, c.type) << c.what;
        EXPECT_EQ(img(target), c.target) << c.what;
        // This record has no room for attributes, so the caller gets 0 and not whatever the
        // variable held before.
        EXPECT_EQ(attrs, 0u) << c.what;
    }
    EXPECT_TRUE(
        log.has("ReparsePoints::GetReparsePointDataFromDirelem(/old) has no current reparse record, trying "
                "the older form"))
        << log.all();
}

TEST(reparse, DamagedCurrentRecordIsRefusedWithoutReadingPastIt)
{
    kptest::logcapture log;
    tracing on;
    std::string t1023(1023, 'x'), t4095(4095, 'x');
    // A record is sound when 6 + stored length + 4 fits the payload and the length is at most
    // 4095. For "/abc" the payload has 14 bytes: length 5 would need 15, and the cut record has
    // 13. The 4096 case is consistent in itself, so it is the limit that refuses it. With 0xFFFF
    // the sum is 65545, which would wrap to 9 in 16 bits and seem to fit, so it tests the width of
    // the arithmetic.
    struct {
        const char *what;
        std::vector<unsigned char> bytes;
        bool ok;
    } cases[] = {
        {"sound", rec46(0, 4, "/abc", 1), true},
        {"target of the older limit", rec46(0, 1023, t1023, 1), true},
        {"longest target", rec46(0, 4095, t4095, 1), true},
        {"length past the payload", rec46(0, 200, "/abc", 1), false},
        {"length one past the payload", rec46(0, 5, "/abc", 1), false},
        {"attributes cut off", cut(rec46(0, 4, "/abc", 1), 1), false},
        {"target over the limit", rec46(0, 4096, std::string(4096, 'x'), 1), false},
        {"header only", {0, 0, 0, 0, 4, 0}, false},
        {"empty", {}, false},
        {"stored length 0xFFFF", rec46(0, 0xFFFF, "/abc", 1), false},
    };
    for (const auto &c : cases) {
        DIRELEM e;
        addrecord(e, dirrec::KIND_REPARSE2, c.bytes);
        upath target;
        uint32_t type = 9, attrs = 9;
        EXPECT_EQ(ReparsePoints::GetReparsePointDataFromDirelem(e, target, type, &attrs), c.ok) << c.what;
        if (c.ok) {
            EXPECT_EQ(type, 0u) << c.what;
            EXPECT_EQ(attrs, 1u) << c.what;
        } else {
            // A refusal leaves no half-read values behind: type becomes REPARSE_NONE, the
            // attributes 0 and the target empty, although the bytes did hold a type and some
            // target text in several cases.
            EXPECT_EQ(type, 3u) << c.what;
            EXPECT_EQ(attrs, 0u) << c.what;
            EXPECT_TRUE(target.isempty()) << c.what;
        }
    }
    // The trace names both sizes, here those of the "length past the payload" case: 14 bytes
    // present, 200 claimed.
    EXPECT_TRUE(log.has("refused a reparse record of 14 bytes with a target of 200 bytes")) << log.all();

    // A refused current record leaves the older one to answer.
    DIRELEM both;
    // A length of 300 over a four-byte target is refused. Type 6 and "/older" below can therefore
    // come only from the second record, since the first one carries type 0.
    addrecord(both, dirrec::KIND_REPARSE2, rec46(0, 300, "/abc", 1));
    addrecord(both, dirrec::KIND_REPARSE, rec18(6, "/older"));
    upath target;
    uint32_t type = 0;
    ASSERT_TRUE(ReparsePoints::GetReparsePointDataFromDirelem(both, target, type, nullptr));
    EXPECT_EQ(type, 6u);
    EXPECT_EQ(img(target), "/older");
}

TEST(reparse, RestoreOptionsDriveLinkAndContentDecisions)
{
    kptest::logcapture log;
    tracing on;
    // The arguments are mode, traversal limit, dereference, one-file-system, and the two values
    // read back through flag5() and value6(). The trace line shows the first four, with the flags
    // as 1 and 0.
    ReparsePoints::SetRestoreOptions(1, 10, true, false, true, 6);
    EXPECT_TRUE(log.has("ReparsePoints::SetRestoreOptions() to 1, 10, 1 0")) << log.all();
    EXPECT_EQ(ReparsePoints::traversallimit(), 10u);
    EXPECT_TRUE(ReparsePoints::flag5());
    EXPECT_EQ(ReparsePoints::value6(), 6u);
    // A mode above 2 keeps the mode and still takes the rest.
    ReparsePoints::SetRestoreOptions(3, 4, false, true, false, 0);
    // Still 1 from the first call, while the limit has moved from 10 to 4, so a bad mode does not
    // make the whole call void.
    EXPECT_EQ(ReparsePoints::restoremode(), 1u);
    EXPECT_EQ(ReparsePoints::traversallimit(), 4u);
    EXPECT_TRUE(ReparsePoints::onefilesystem());

    // Mode 0 restores a link type both as link and with contents, mode 1 as link without contents,
    // mode 2 with contents alone. Type 3 is no link and has its contents restored in all three
    // modes. Type 8 in mode 1 gets neither.
    struct {
        uint32_t mode;
        uint32_t type;
        bool aslink;
        bool contents;
    } cases[] = {
        {0, 0, true, true},  {0, 5, true, true},   {0, 3, false, true}, {0, 7, false, true},
        {1, 0, true, false}, {1, 10, true, false}, {1, 3, false, true}, {1, 8, false, false},
        {2, 0, false, true}, {2, 5, false, true},  {2, 3, false, true}, {2, 12, false, true},
    };
    for (const auto &c : cases) {
        // The decisions take the mode from the static options and not from an argument, so it has
        // to be set again before each case is asked.
        ReparsePoints::SetRestoreOptions(c.mode, 0, false, false, false, 0);
        EXPECT_EQ(ReparsePoints::RestoreAsLink(c.type), c.aslink) << c.mode << "/" << c.type;
        EXPECT_EQ(ShouldRestoreContentsOfReparsePoint(upath("/l"), upath("/t"), c.type), c.contents)
            << c.mode << "/" << c.type;
    }
    // The loop ended in mode 2, where a link's contents are restored as well. Mode 1 is needed for
    // types 0 and 3 to give the different answers 'F' and 'T' in the trace.
    ReparsePoints::SetRestoreOptions(1, 0, false, false, false, 0);
    ShouldRestoreContentsOfReparsePoint(upath("/l0"), upath("/t"), 0);
    ShouldRestoreContentsOfReparsePoint(upath("/l3"), upath("/t"), 3);
    EXPECT_TRUE(log.has("ShouldRestoreContentsOfReparsePoint(/l0): Returning 'F'")) << log.all();
    EXPECT_TRUE(log.has("ShouldRestoreContentsOfReparsePoint(/l3): Returning 'T'")) << log.all();
}

TEST(reparse, TraversalFollowsOnlyWhatTheOptionsAllow)
{
    kptest::logcapture log;
    tracing on;
    // The limit stops traversal once depth has reached it: a junction at depth 9 with limit 10 is
    // followed, at depth 10 it is not. Types 7 and 9 skip that check, as depth 50 against limits
    // of 1 and 0 shows. For type 0 both flags matter: it needs dereference, and one-file-system
    // still stops it when the target is on another volume.
    struct {
        const char *what;
        uint32_t type;
        int depth;
        uint32_t limit;
        bool deref;
        bool onefs;
        bool traverse;
        const char *line; // expected output line, "" for none
    } cases[] = {
        {"symlink dereferenced", 0, 0, 10, true, false, true, ""},
        {"symlink on one file system", 0, 0, 10, true, true, false,
         "3 Not traversing '/vol/p' due to 'one-file-system' flag"},
        {"symlink not dereferenced", 0, 0, 10, false, false, false,
         "3 Not traversing '/vol/p' since it's a 'REPARSE_USER_SYMLINK_DIR' and 'dereference' flag not "
         "specified"},
        {"file symlink not dereferenced", 5, 0, 10, false, false, false,
         "since it's a 'REPARSE_USER_SYMLINK_FILE' and 'dereference'"},
        {"junction", 1, 9, 10, false, false, true, ""},
        {"mount point", 4, 0, 1, false, false, true, ""},
        {"limit reached", 1, 10, 10, true, false, false, ""},
        {"dedup ignores the limit", 7, 50, 1, false, true, true, ""},
        {"single-instance ignores the limit", 9, 50, 0, false, false, true, ""},
        {"distributed file system", 8, 0, 10, true, false, false,
         "3 Not traversing '/vol/p' since it's of type 'REPARSE_DFS'"},
        {"system junction", 2, 0, 10, true, false, false, "since it's of type 'REPARSE_SYSTEM_DIR_JUNCTION'"},
        {"non-msft: silent", 12, 0, 10, true, false, false, ""},
    };
    for (const auto &c : cases) {
        // A fresh capture for each case, so that a line written by an earlier case can neither
        // satisfy nor spoil the checks below.
        outputcapture out;
        ReparsePoints::SetRestoreOptions(0, c.limit, c.deref, c.onefs, false, 0);
        EXPECT_EQ(ShouldTraverseReparsePoint(upath("/vol/p"), c.type, upath("/other/t"), c.depth), c.traverse)
            << c.what;
        // An empty line in the table is a check of its own: the case must produce no output at
        // all. Stopping at the limit is such a case, and is reported in the trace alone.
        if (*c.line) {
            EXPECT_TRUE(outputcapture::has(c.line)) << c.what << "\n" << outputcapture::all();
        } else {
            EXPECT_TRUE(outputcapture::lines().empty()) << c.what << "\n" << outputcapture::all();
        }
    }
    EXPECT_TRUE(log.has("Reparse Point Traversal limit reached -- not traversing '/vol/p'")) << log.all();
    EXPECT_TRUE(log.has("ShouldTraverseReparsePoint(/vol/p): Traversing ('--one-file-system' not specified)"))
        << log.all();
    // A directory point is compared from its parent; here never on one volume.
    EXPECT_TRUE(log.has("PathsOnSameVolume(/vol, /other/t) called")) << log.all();
    EXPECT_TRUE(log.has("PathsOnSameVolume() Paths ARE NOT on same volume")) << log.all();
}

TEST(reparse, NothingOnThisPlatformIsAReparsePoint)
{
    kptest::tempdir dir;
    {
        outputcapture out;
        // The constructor does the scan and writes the summary line, so the capture has to exist
        // before it.
        ReparsePoints volume(upath(ustring(dir.path())));
        EXPECT_TRUE(volume.points().empty());
        EXPECT_TRUE(outputcapture::has("3 Processed 0 Reparse Points on " + dir.path() +
                                       " (0 were non-msft, 0 were WinDedup or WinSIS)"))
            << outputcapture::all();
    }
    // The link's target does not exist, which does not matter, because a link can be made and
    // examined without it. Even a real symbolic link is answered with REPARSE_NONE here, and the
    // element gets neither the mark nor a record.
    ASSERT_EQ(symlink("elsewhere", dir.file("link").c_str()), 0);
    DIRELEM e;
    EXPECT_EQ(ReparsePoints::ReadFromPath(upath(ustring(dir.file("link"))), e),
              (uint32_t)ReparsePoints::REPARSE_NONE);
    EXPECT_FALSE(e.extflag5());
    EXPECT_EQ(e.dirrecs()->size(), 0u);
}

TEST(reparse, CreatingReparsePointsGivesPlatformResults)
{
    kptest::logcapture log;
    tracing on;
    // Deduplicated files (7) succeed without more work, and the link types 0, 1, 2, 4, 5 and 6
    // give 3. The rest give 6, including 10, although IsLinkType answers true for it, and 40,
    // which is beyond the type table.
    struct {
        uint32_t type;
        int result;
    } cases[] = {{7, 0}, {0, 3}, {1, 3}, {2, 3},  {4, 3},  {5, 3}, {6, 3},
                 {3, 6}, {8, 6}, {9, 6}, {10, 6}, {12, 6}, {40, 6}};
    for (const auto &c : cases)
        EXPECT_EQ(ReparsePoints::CreateReparsePoint(c.type, upath("/l"), upath("/t"), fileref(), 0x20),
                  c.result)
            << c.type;
    EXPECT_TRUE(log.has("ReparsePoints::CreateReparsePoint(), repType='REPARSE_DEDUP' link='/l' tgtpath='/t' "
                        "rpAttrs=0x00000020"))
        << log.all();
    // The element form answers true only for a point made (0) or found (1):
    // not possible (3) and unsupported (6) are failures, and nothing waits.
    for (const auto &c : cases) {
        DIRELEM e;
        e.setpath(upath("/e"));
        ReparsePoints::SaveReparsePointDataToDirelem(e, upath("/t"), c.type, 0);
        ReparsePoints::createflags flags;
        // All three flags start as true so that a false afterwards proves the call cleared it. A
        // caller may therefore reuse one createflags object without resetting it.
        flags.made = flags.existing = flags.deferred = true;
        EXPECT_EQ(ReparsePoints::CreateReparsePoint(e, flags, upath("/e")), c.result == 0) << c.type;
        EXPECT_EQ(flags.made, c.result == 0) << c.type;
        EXPECT_FALSE(flags.existing) << c.type;
        EXPECT_FALSE(flags.deferred) << c.type;
    }

    DIRELEM dedup, link, bare;
    dedup.setpath(upath("/d"));
    ReparsePoints::SaveReparsePointDataToDirelem(dedup, upath("/t"), 7, 0);
    ReparsePoints::SaveReparsePointDataToDirelem(link, upath("/t"), 0, 0);
    // One object serves all three calls below. made is true after the dedup element, so the false
    // after the link element shows that a failure does not keep the earlier success.
    ReparsePoints::createflags flags;
    flags.deferred = true;
    EXPECT_TRUE(ReparsePoints::CreateReparsePoint(dedup, flags, upath("/d")));
    EXPECT_TRUE(flags.made);
    EXPECT_FALSE(flags.deferred);
    EXPECT_FALSE(ReparsePoints::CreateReparsePoint(link, flags, upath("/l")));
    EXPECT_FALSE(flags.made);
    // An element without any reparse record has no type to create, which counts as failure and not
    // as nothing to do.
    EXPECT_FALSE(ReparsePoints::CreateReparsePoint(bare, flags, upath("/b")));
    EXPECT_TRUE(log.has("ReparsePoints::CreateReparsePoint() called for reparse point (/d).")) << log.all();

    EXPECT_EQ(ReparsePoints::restore_sislink(dedup), 0);
    EXPECT_TRUE(log.has("ReparsePoints::restore_sislink (/d)")) << log.all();
}

TEST(reparse, RecycleBinPaths)
{
    // The bin's name must be the second component and something must follow it: "/d/$RECYCLE.BIN"
    // itself is not inside the bin, and "/$RECYCLE.BIN/a/b" has the name one level too high. The
    // comparison respects case, so the lower-case form fails. A path of the Windows kind is
    // matched with the spelling "$Recycle.Bin" directly below the drive.
    struct {
        upath path;
        bool bin;
    } cases[] = {
        {upath("/d/$RECYCLE.BIN/S-1-5"), true},
        {upath("d/$RECYCLE.BIN/x/y"), true},
        {upath("/d/$RECYCLE.BIN"), false},
        {upath("/$RECYCLE.BIN/a/b"), false},
        {upath("/d/$recycle.bin/x"), false},
        {upath("C:\\$Recycle.Bin\\x", upath::windowskind), true},
        {upath("C:\\$Recycle.Bin", upath::windowskind), false},
        {upath(""), false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ReparsePoints::IsRecycleBinPath(c.path), c.bin) << img(c.path);
}

TEST(reparse, EntriesListsAndDumps)
{
    ReparsePoints::TargetEntry t(4, upath("/second"), upath("/target"), 0x400);
    upath second, target("/unchanged");
    uint32_t attrs = 0;
    // Get returns the type and fills in the rest. The second path is a required reference, while
    // attributes and target are pointers that may be null when the caller does not want them.
    EXPECT_EQ(t.Get(second, nullptr, nullptr), 4u);
    EXPECT_EQ(img(second), "/second");
    EXPECT_EQ(img(target), "/unchanged");
    EXPECT_EQ(t.Get(second, &attrs, &target), 4u);
    EXPECT_EQ(attrs, 0x400u);
    EXPECT_EQ(img(target), "/target");

    // The last case separates a stored 0 from an empty list, where looking for 0 must fail.
    struct {
        std::vector<uint32_t> list;
        uint32_t value;
        bool has;
    } cases[] = {{{}, 0, false}, {{3, 5, 5}, 5, true}, {{1, 2}, 3, false}, {{0}, 0, true}};
    for (const auto &c : cases)
        EXPECT_EQ(ReparsePoints::ListContains(c.list, c.value), c.has);

    kptest::logcapture log;
    // The map is ordered by path, which decides what the limit of 2 cuts off: /a and /b are
    // printed, /c is replaced by one "...more..." line.
    std::map<upath, ReparsePoints::LinkEntry> links;
    links.emplace(upath("/a"), ReparsePoints::LinkEntry(0, upath("/ta")));
    links.emplace(upath("/b"), ReparsePoints::LinkEntry(5, upath("/tb")));
    links.emplace(upath("/c"), ReparsePoints::LinkEntry(1, upath("/tc")));
    ReparsePoints::DumpLinks(links, "links:", 2);
    EXPECT_EQ(log.after("links:").size(), 1u);
    EXPECT_TRUE(log.has("  /a [REPARSE_USER_SYMLINK_DIR] -> /ta")) << log.all();
    EXPECT_TRUE(log.has("  /b [REPARSE_USER_SYMLINK_FILE] -> /tb")) << log.all();
    EXPECT_FALSE(log.has("/tc")) << log.all();
    EXPECT_EQ(log.count("  ...more..."), 1);

    log.clear();
    std::map<upath, ReparsePoints::TargetEntry> targets;
    targets.emplace(upath("/m"), t);
    ReparsePoints::DumpLinks(targets, "targets:", 5);
    EXPECT_TRUE(log.has("  /m [REPARSE_USER_MOUNT_POINT] targ='/target', targAttrs='0x00000400'"))
        << log.all();
    // The dump of a target entry leaves out its second path, so a maintainer will not find it in
    // the log.
    EXPECT_FALSE(log.has("/second")) << log.all();
    EXPECT_FALSE(log.has("...more...")) << log.all();
}

TEST(reparse, PackedRecordReaderLooksUpMarkedElements)
{
    kptest::logcapture log;
    tracing on;
    DIRELEM src;
    src.setname("lnk");
    ReparsePoints::SaveReparsePointDataToDirelem(src, upath("/the/target"), 0, 0);
    // The element is packed once and both passes below read the same bytes. The reparse record is
    // thus present in both, and the mark is the one thing that differs.
    fileref out;
    out.create_filelist(0);
    src.dolayout(out, false);

    for (bool marked : {false, true}) {
        log.clear();
        DIRELEM back;
        // The mark has to be set before initialize, because the lookup happens during that call.
        // Without it the record is not looked up, and the trace line is missing.
        back.set_extflag5(marked);
        // Reading starts at the beginning of the packed bytes in each pass. The name "lnk" comes
        // from them and is joined to the parent "/dir", giving the "/dir/lnk" of the trace line.
        uint64_t pos = 0;
        ASSERT_TRUE(back.initialize(out, pos, upath("/dir"), false));
        EXPECT_EQ(
            log.has("ReparsePoints::GetReparsePointDataFromDirelem(/dir/lnk) returning target='/the/target', "
                    "type=REPARSE_USER_SYMLINK_DIR"),
            marked)
            << log.all();
    }
}
