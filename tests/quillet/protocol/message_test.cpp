// Server protocol messages: sharing and copying bodies, the flag word, the
// message table and error names, print forms, the wire header layout and the
// data-size limit with its flux window.
#include "quillet/base/filemem.h"
#include "quillet/protocol/message.h"
#include "quillet/protocol/messagetable.h"
#include "tests/quillet/logcapture.h"
#include "tests/support/tempdir.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <string.h>
#include <string>
#include <vector>

namespace
{

// Time in seconds that fakeclock() hands to message. TearDown does not put it back, so a test that
// moves it sets its own starting time before its first check.
int32_t fakenow = 1000000;
int32_t fakeclock()
{
    return fakenow;
}

// Fixture for state that outlives a single test: the maximum data size and the clock are set
// through static calls on message, so a change made in one test would reach the next one. TearDown
// undoes both after each test, including one that failed halfway.
class MessageTest : public testing::Test
{
  protected:
    void TearDown() override
    {
        // Has to be the same number that DataSizeLimitAtItsEdge expects as its starting limit, or
        // that test would depend on which tests ran before it.
        message::setmaxmessagedatasize(65412);
        message::setclock(nullptr);
    }

    // Makes a data part of n bytes. For n = 0 the memset is skipped, so data() is not asked for on
    // an object that holds no bytes.
    static fileref bytes(uint32_t n)
    {
        fileref f;
        f.create_filemem(n);
        if (n > 0) memset(f.data(), 0xAB, n);
        return f;
    }

    // Declared before log because members are built in order of declaration and log's initializer
    // asks dir for its path. Destruction runs the other way round, so the capture ends before the
    // directory object does.
    kptest::tempdir dir;
    kptest::logcapture log{dir.file("log")};
};

// The order of the checks matters. image() on a null handle must leave it null, so it comes first.
// The getters that follow answer from a default body, and by the end the handle owns one, which is
// why the same image() call then prints a full line. The defaults are not all zero: localindex is
// -1 and the origin node is none.
TEST_F(MessageTest, EmptyHandleReadsAsDefaultBodyAndPrintsAsNullMessage)
{
    message m;
    EXPECT_STREQ(m.image().c_str(), "null message");
    EXPECT_TRUE(m.isnull()) << "printing must not create a body";
    EXPECT_EQ(m.number(), 0);
    EXPECT_EQ(m.error(), 0);
    EXPECT_EQ(m.flags(), 0u);
    EXPECT_EQ(m.localindex(), -1);
    EXPECT_TRUE(m.originnode().isnone());
    EXPECT_EQ(m.datasize(), 0u);
    EXPECT_STREQ(m.name().c_str(), "NO_MESSAGE");
    EXPECT_FALSE(m.isnull());
    EXPECT_STREQ(m.image().c_str(), "NO_MESSAGE=0 serial=0 seq=0 flags=:N:0 kind=0");
}

// Follows one body through its reference count: 1 for a, 2 with b, 3 with c, still 3 after the
// self-assignment, 2 once c moves to another body, and 1 when the inner block ends and b is gone.
TEST_F(MessageTest, CopiesShareTheBodyAndTheLastHandleFreesIt)
{
    message a = message::newbody(MSGNO_LOOKUP_PATH);
    // A plain pointer that takes no reference of its own, as the count of 1 below shows. It can be
    // read to the end of the test because a keeps the body alive.
    msg *body = a.ensure_body();
    EXPECT_EQ(body->getrefcount(), 1);
    {
        message b(a);
        message c;
        c = b;
        EXPECT_EQ(body->getrefcount(), 3);
        // A write through one handle is seen through the others: setters change the shared body in
        // place and do not split off a private copy. Code that needs its own body has to use
        // copybody.
        c.setserial(77);
        EXPECT_EQ(a.serial(), 77u);
        c = c; // self-assignment changes nothing
        EXPECT_EQ(body->getrefcount(), 3);
        // Assigning over a handle gives up its share of the old body, so the count drops from 3 to
        // 2, while a and b keep what they had.
        c = message::newbody(MSGNO_ECHO);
        EXPECT_EQ(body->getrefcount(), 2);
        EXPECT_EQ(c.number(), MSGNO_ECHO);
    }
    EXPECT_EQ(body->getrefcount(), 1);
    EXPECT_FALSE(log.has("refcount too small")) << log.all();
}

// The new*body factories take a message number, while highbody and lowbody leave it at 0 and
// choose just the class. The last check masks out the class bits and expects the rest of the flag
// word to be zero, so a factory that also set a letter flag or a flag value would fail.
TEST_F(MessageTest, FactoriesSetNumberAndPriorityClass)
{
    struct factorycase {
        message m;
        uint16_t number;
        uint32_t cls;
    } cases[] = {
        {message::newbody(MSGNO_HASH_IS_PRESENT), MSGNO_HASH_IS_PRESENT, message::CLASS_NORMAL},
        {message::newhighbody(MSGNO_GET_HASH_DATA), MSGNO_GET_HASH_DATA, message::CLASS_HIGH},
        {message::newlowbody(MSGNO_SYSLOG), MSGNO_SYSLOG, message::CLASS_LOW},
        {message::highbody(), 0, message::CLASS_HIGH},
        {message::lowbody(), 0, message::CLASS_LOW},
    };
    for (factorycase &c : cases) {
        EXPECT_FALSE(c.m.isnull());
        EXPECT_EQ(c.m.number(), c.number);
        EXPECT_EQ(c.m.priorityclass(), c.cls);
        EXPECT_EQ(c.m.flags() & ~message::CLASS_MASK, 0u);
    }
}

// Gives the source fields values that differ from one another and from the defaults, so that a
// field missed by copybody shows up in the byte comparison of the two headers. A new field in the
// body needs a setter call here, or its copying goes untested.
TEST_F(MessageTest, CopyBodyCopiesEveryFieldWithOrWithoutData)
{
    message src = message::newbody(MSGNO_GET_HASH_DATA);
    src.setserial(5);
    src.setseq(12345);
    src.setaux(6);
    src.setallflags(message::FLAG_R | message::FLAG_X);
    src.seterror(MSG_ERR_NOT_PRESENT);
    src.setkind(9);
    for (int i = 0; i < 7; i++)
        src.setarg(i, 100 + i);
    src.setstripeid(tstripeid(0x0001000200000003ULL));
    src.settargetstripeid(tstripeid(0x0001000200000004ULL));
    src.setoriginnode(tnodeid(0x00010002));
    src.setorigin(0x7F000001, 80);
    src.setextra(11);
    src.setlongtail(0x1122334455667788ULL);
    src.setlocalword(42);
    src.setlocalindex(3);
    src.setdata(bytes(10));

    message with, without;
    with.copybody(src, true);
    without.copybody(src, false);
    EXPECT_NE(with.ensure_body(), src.ensure_body());
    // Compares the header as raw bytes. localword and localindex are checked on their own below,
    // one on each copy, so both forms of the call have to carry them.
    EXPECT_EQ(memcmp(&with.ensure_body()->hdr, &src.ensure_body()->hdr, sizeof(msgheader)), 0);
    EXPECT_EQ(memcmp(&without.ensure_body()->hdr, &src.ensure_body()->hdr, sizeof(msgheader)), 0);
    EXPECT_EQ(with.localword(), 42u);
    EXPECT_EQ(without.localindex(), 3);
    // The same pointer means that a deep copy of the message is still shallow for its data: a
    // change to the data object through one message would be seen through the other.
    EXPECT_EQ(with.data().get(), src.data().get()) << "a copy with data shares the data object";
    EXPECT_EQ(without.datasize(), 0u);
    EXPECT_TRUE(without.data().isnull());

    // The copy is independent of the source from now on.
    with.setserial(99);
    EXPECT_EQ(src.serial(), 5u);

    // Copying from a null handle makes the destination null as well. The body that with held until
    // then is let go, and no default body is created in its place.
    message empty;
    with.copybody(empty, true);
    EXPECT_TRUE(with.isnull());
}

// The result describes the flags before the call, both when setting and when clearing. From 0x10,
// setting 0x30 gives false because 0x20 was missing. Setting it again gives true. Clearing 0x10
// gives true and leaves 0x20, and clearing it once more gives false. The last step shows that 0x20
// is the bit setwflag works on.
TEST_F(MessageTest, SetFlagsReportsWhetherEveryBitWasAlreadySet)
{
    message m;
    m.setallflags(0x10);
    EXPECT_FALSE(m.setflags(0x30, true));
    EXPECT_EQ(m.flags(), 0x30u);
    EXPECT_TRUE(m.setflags(0x30, true));
    EXPECT_TRUE(m.setflags(0x10, false));
    EXPECT_EQ(m.flags(), 0x20u);
    EXPECT_FALSE(m.setflags(0x10, false));
    EXPECT_TRUE(m.setwflag(false));
    EXPECT_EQ(m.flags(), 0u);
}

// The value sits above bit 19, so storing 5 adds 5 << 20 = 0x00500000 and leaves the low twenty
// bits alone: 0xFFFFFFFF becomes 0x005FFFFF. The old value is replaced, not combined with the new
// one by OR.
TEST_F(MessageTest, FlagValueUsesTheTopTwelveBitsOnly)
{
    message m;
    m.setallflags(0xFFFFFFFF);
    m.setflagvalue(5);
    EXPECT_EQ(m.flags(), 0x005FFFFFu);
    EXPECT_EQ(m.flagvalue(), 5u);
    m.setallflags(0x10);
    m.setflagvalue(5);
    EXPECT_STREQ(m.flagstext().c_str(), "P:N:5");
    m.setflags(message::FLAG_X, true);
    m.setextra(77);
    EXPECT_STREQ(m.flagstext().c_str(), "PX:N:77") << "with flag X the text shows extra";
}

// Class values 1, 2 and 3 print as L, N and H, and a class of 0 prints as N too, so an untouched
// flag word reads as normal. FLAG_X is masked out of the row with many letters because it would
// add its own letter and switch the last part of the text to extra.
TEST_F(MessageTest, FlagTextListsLettersInOrderThenTheClass)
{
    struct textcase {
        uint32_t flags;
        const char *text;
    } cases[] = {
        {0, ":N:0"},
        {0x3B3FF & ~message::FLAG_X, "ANBSPWRDECTUMF:N:0"},
        {1u << message::CLASS_SHIFT, ":L:0"},
        {2u << message::CLASS_SHIFT, ":N:0"},
        {3u << message::CLASS_SHIFT | message::FLAG_E | message::FLAG_R, "RE:H:0"},
        {0x4000 | 0xC0000, ":N:0"}, // bit 0x4000 has no letter, pad count is not shown
    };
    for (const textcase &c : cases) {
        message m;
        m.setallflags(c.flags);
        EXPECT_STREQ(m.flagstext().c_str(), c.text) << std::hex << c.flags;
    }
}

// In these rows an error other than MSG_ERR_NONE fails when flag E is clear. With E set the number
// decides: GET_HASH_DATA fails even without an error, while HASH_IS_PRESENT, ADD_HASH_DATA and
// ADD_COMP_DATA pass, also with errors such as MSG_ERR_UNNECESSARY or MSG_ERR_ENTER_INCOMPLETE.
TEST_F(MessageTest, IsOkDependsOnErrorFlagEAndNumber)
{
    struct okcase {
        uint16_t number;
        uint8_t error;
        uint32_t flags;
        bool ok;
    } cases[] = {
        {MSGNO_GET_HASH_DATA, MSG_ERR_NONE, 0, true},
        {MSGNO_GET_HASH_DATA, MSG_ERR_NONE, message::FLAG_E, false},
        {MSGNO_GET_HASH_DATA, MSG_ERR_MISC, 0, false},
        {MSGNO_HASH_IS_PRESENT, MSG_ERR_MISC, message::FLAG_E, true},
        {MSGNO_HASH_IS_PRESENT, MSG_ERR_NOT_PRESENT, 0, false},
        {MSGNO_ADD_HASH_DATA, MSG_ERR_NONE, message::FLAG_E, true},
        {MSGNO_ADD_HASH_DATA, MSG_ERR_UNNECESSARY, message::FLAG_E, true},
        {MSGNO_ADD_HASH_DATA, MSG_ERR_INVALID_PARAMETERS, 0, false},
        {MSGNO_ADD_COMP_DATA, MSG_ERR_ENTER_INCOMPLETE, message::FLAG_E, true},
        {MSGNO_ADD_COMP_DATA, MSG_ERR_UNNECESSARY, 0, false},
        {MSGNO_NO_MESSAGE, MSG_ERR_MISC, 0, false},
    };
    for (const okcase &c : cases) {
        message m = message::newbody(c.number);
        m.seterror(c.error);
        m.setallflags(c.flags);
        EXPECT_EQ(m.isok(), c.ok) << m.image().c_str();
    }
}

// Runs over the numbers 0 to 479 so that a number wrongly counted as client-only is noticed too.
// One group is client-only whatever the argument is. The other, history, counts only when the
// argument is false.
TEST_F(MessageTest, ClientOnlyNumbersWithAndWithoutHistory)
{
    for (uint32_t n = 0; n < 480; n++) {
        message m = message::newbody((uint16_t)n);
        bool worker = n == 280 || n == 346 || n == 410 || n == 411;
        bool history = n == 357 || n == 373 || n == 407 || (n >= 412 && n <= 416);
        EXPECT_EQ(m.isclientonly(true), worker) << n;
        EXPECT_EQ(m.isclientonly(false), worker || history) << n;
        if (worker || history) {
            // rfind with position 0 can match only at the start of the string, which makes this a
            // test for the prefix.
            EXPECT_EQ(std::string(m.name().c_str()).rfind("CLIENTONLY_", 0), 0u) << n;
        }
    }
}

// Numbers past the end of the table use its last row, so 480 and 65535 both print as UNKNOWN(479)
// and not with their own number. Row 104 lies inside the table but has no name, so it is formatted
// from its number.
TEST_F(MessageTest, NamesComeFromTheTableWithUnknownRowsFormatted)
{
    struct namecase {
        uint32_t number;
        const char *name;
    } cases[] = {
        {0, "NO_MESSAGE"},       {8, "ECHO"},          {104, "UNKNOWN(104)"}, {280, "CLIENTONLY_COMPUTEHASH"},
        {454, "REQUESTLOCK"},    {478, "RELOADCERTS"}, {479, "UNKNOWN(479)"}, {480, "UNKNOWN(479)"},
        {65535, "UNKNOWN(479)"},
    };
    for (const namecase &c : cases) {
        EXPECT_STREQ(message::numbername(c.number).c_str(), c.name) << c.number;
        if (c.number <= 0xFFFF) {
            EXPECT_STREQ(message::newbody((uint16_t)c.number).name().c_str(), c.name);
        }
    }
    // Counts the rows that have a real name. Giving a name to a row or taking one away changes
    // this total, so the 456 below has to change with it.
    int named = 0;
    for (uint32_t n = 0; n < staticmessageinfo::ROWS; n++)
        if (std::string(message::numbername(n).c_str()).rfind("UNKNOWN(", 0) != 0) named++;
    EXPECT_EQ(named, 456);
}

// Attributes are listed by index, and an index that is not listed must be false, so each row is
// checked in full. Row 104, which has no name, still carries attribute 11, as NO_MESSAGE does.
TEST_F(MessageTest, TableRowsCarryPriorityAndAttributes)
{
    // attrs: the attributes that are true for the row.
    struct rowcase {
        uint16_t number;
        uint32_t pri;
        std::vector<int> attrs;
    } cases[] = {
        {MSGNO_NO_MESSAGE, 0, {11}},
        {104, 0, {11}},
        {MSGNO_HASH_IS_PRESENT, 1, {0, 3, 9, 11}},
        {MSGNO_GETHFSCREATETIME, 26, {0}},
        {MSGNO_ECHO, 29, {2, 11, 14}},
        {MSGNO_HFSCHECK, 28, {6, 9, 11}},
        {MSGNO_MSG_CMD_IS_PRESENT, 26, {3, 13}},
        {MSGNO_HEARTBEAT, 28, {11, 12}},
        {MSGNO_XORWRITE_IOG, 6, {1, 2, 5, 11}},
        {MSGNO_SYSLOG, 26, {0, 14}},
        {MSGNO_CLIENTONLY_COMPUTEHASH, 0, {}},
        {MSGNO_SETSTATE, 7, {7, 8, 11}},
        {MSGNO_TRANSACTIONPENDING, 12, {2}},
        {MSGNO_GETLOCKS, 0, {11, 14}},
    };
    for (const rowcase &c : cases) {
        // The row is a reference into the static table, so it should not be kept across a call of
        // staticmessageinfo::free().
        const messageinfo &row = staticmessageinfo::row(c.number);
        EXPECT_EQ(row.pri, c.pri) << c.number;
        for (int a = 0; a < messageinfo::ATTRIBUTES; a++) {
            bool want = std::find(c.attrs.begin(), c.attrs.end(), a) != c.attrs.end();
            EXPECT_EQ(row.attribute[a], want) << c.number << " attribute " << a;
        }
        message m = message::newbody(c.number);
        EXPECT_EQ(m.priority(), c.pri);
        // The position in this list is the attribute number, so ismanage() stands for attribute 2
        // and iswaitforstripetosync() for attribute 6. Entries 3 and 4 are read from the row
        // itself, so the loop below exercises the accessors of the other thirteen.
        const bool viaaccessor[messageinfo::ATTRIBUTES] = {m.attribute0(),
                                                           m.attribute1(),
                                                           m.ismanage(),
                                                           row.attribute[3],
                                                           row.attribute[4],
                                                           m.attribute5(),
                                                           m.iswaitforstripetosync(),
                                                           m.attribute7(),
                                                           m.attribute8(),
                                                           m.attribute9(),
                                                           m.attribute10(),
                                                           m.attribute11(),
                                                           m.attribute12(),
                                                           m.attribute13(),
                                                           m.attribute14()};
        for (int a = 0; a < messageinfo::ATTRIBUTES; a++)
            EXPECT_EQ(viaaccessor[a], row.attribute[a]) << c.number << " attribute " << a;
    }
}

// The table is built on demand: after free(), a plain name look-up brings it back. The final
// free() leaves it unbuilt, which later tests do not notice because their own look-ups build it
// again.
TEST_F(MessageTest, TableCanBeFreedAndIsRebuiltOnTheNextLookUp)
{
    staticmessageinfo::build();
    EXPECT_TRUE(staticmessageinfo::isbuilt());
    staticmessageinfo::free();
    EXPECT_FALSE(staticmessageinfo::isbuilt());
    EXPECT_STREQ(message::numbername(MSGNO_SYSLOG).c_str(), "SYSLOG");
    EXPECT_TRUE(staticmessageinfo::isbuilt());
    staticmessageinfo::free();
}

// An update message is the narrower case here: ADD_HASH_DATA is both, GET_HASH_DATA is a
// controller message only, and ECHO is neither.
TEST_F(MessageTest, ControllerAndUpdateMessages)
{
    message add = message::newbody(MSGNO_ADD_HASH_DATA);
    EXPECT_TRUE(add.iscontrollermessage());
    EXPECT_TRUE(add.isupdatemessage());
    // Has to run before flag N is set below, because the capture keeps its lines and would no
    // longer be empty.
    EXPECT_TRUE(log.lines.empty()) << log.all();

    message get = message::newbody(MSGNO_GET_HASH_DATA);
    EXPECT_TRUE(get.iscontrollermessage());
    EXPECT_FALSE(get.isupdatemessage());
    // Flag N does not change the answer of iscontrollermessage. It only makes the call log a line
    // that holds the message's image.
    get.setflags(message::FLAG_N, true);
    EXPECT_TRUE(get.iscontrollermessage());
    EXPECT_TRUE(log.has("message::iscontrollermessage with NOREDIRECT GET_HASH_DATA=3 serial=0"))
        << log.all();

    message echo = message::newbody(MSGNO_ECHO);
    EXPECT_FALSE(echo.iscontrollermessage());
    EXPECT_FALSE(echo.isupdatemessage());
}

// Code 0 is MSG_ERR_MISC and code 1 is MSG_ERR_NONE, so the 0 in a fresh body does not mean
// success. A code without a text of its own falls back to its name, as 3 and 19 do, and a code
// without a name, such as 47 or 120, prints as a number in both forms.
TEST_F(MessageTest, ErrorNamesAndTexts)
{
    struct errcase {
        int code;
        const char *name;
        const char *text;
    } cases[] = {
        {0, "MSG_ERR_MISC", "MSG_ERR_MISC"},
        {1, "MSG_ERR_NONE", "ok"},
        {3, "MSG_ERR_INVALID_PARAMETERS", "MSG_ERR_INVALID_PARAMETERS"},
        {18, "MSG_ERR_NOT_PRESENT",
         "Could not locate requested information  (Missing data?  Invalid parameters?)"},
        {19, "MSG_ERR_CORRUPT_DATA", "MSG_ERR_CORRUPT_DATA"},
        {46, "MSG_ERR_NOT_SUPPORTED_YET", "Feature not implemented"},
        {47, "error (47)", "error (47)"},
        {56, "error (56)", "error (56)"},
        {57, "MSG_ERR_FORWARD", "MSG_ERR_FORWARD"},
        {96, "error (96)", "error (96)"},
        {118, "MSG_ERR_LOCKED", "Lock is already locked"},
        {119, "MSG_ERR_ENFORCEZQRBACKUP", "Reject peld only backup"},
        {120, "error (120)", "error (120)"},
        {255, "error (255)", "error (255)"},
    };
    for (const errcase &c : cases) {
        EXPECT_STREQ(msgerr_name(c.code).c_str(), c.name) << c.code;
        EXPECT_STREQ(message::errortext(c.code).c_str(), c.text) << c.code;
    }
    message m;
    m.seterror(MSG_ERR_AUTH_FAIL);
    EXPECT_STREQ(m.errorname().c_str(), "MSG_ERR_AUTH_FAIL");
}

// Flag X selects the long form, which adds the stripe ids, the origin and the priority but drops
// the serial. Flag R adds rsp= to both forms and turns TO into FROM in the long one, so the error
// of a request is not printed.
TEST_F(MessageTest, PrintFormsOfShortAndLongHeaders)
{
    message m = message::newbody(MSGNO_LOOKUP_PATH);
    m.setserial(17);
    // The sequence number is a double but is printed without decimals.
    m.setseq(123456789.4);
    m.setkind(2);
    m.setflagvalue(3);
    EXPECT_STREQ(m.image().c_str(), "LOOKUP_PATH=42 serial=17 seq=123456789 flags=:N:3 kind=2");

    m.setflags(message::FLAG_R, true);
    m.seterror(MSG_ERR_NOT_PRESENT);
    EXPECT_STREQ(m.image().c_str(),
                 "LOOKUP_PATH=42 serial=17 seq=123456789 flags=R:N:3 kind=2 rsp=MSG_ERR_NOT_PRESENT");

    message l = message::newhighbody(MSGNO_HASH_IS_PRESENT);
    l.setflags(message::FLAG_X, true);
    l.setstripeid(tstripeid(ustring("1.2-A")));
    l.setseq(7);
    l.setextra(4);
    EXPECT_STREQ(l.image().c_str(), "HASH_IS_PRESENT=1 TO stripeid=1.2-A targetstripeid=(none) "
                                    "origin=[(none),(none)] seq=7 flags=X:H:4 kind=0 pri=1");
    l.setflags(message::FLAG_R, true);
    l.seterror(MSG_ERR_NONE);
    l.setoriginnode(tnodeid(ustring("3.4")));
    l.setorigin(0x0A000102, 2049);
    EXPECT_STREQ(l.image().c_str(),
                 "HASH_IS_PRESENT=1 FROM stripeid=1.2-A targetstripeid=(none) "
                 "origin=[3.4,10.0.1.2:2049] seq=7 flags=RX:H:4 kind=0 pri=1 rsp=MSG_ERR_NONE");
    // The target stripe id is still none here while the stripe id is 1.2-A, and that already
    // counts as different.
    EXPECT_TRUE(l.targetdiffers());
    l.settargetstripeid(l.stripeid());
    EXPECT_FALSE(l.targetdiffers());
}

// Pins the header bytes, least significant first: number 0x0102 gives 02 at offset 24 and 01 at
// 25. The seven arguments fill 28 to 55. Each multi-byte value is made of differing bytes or read
// back whole, so a swapped or shifted field shows.
TEST_F(MessageTest, WireHeaderLaysOutFieldsAtTheirOffsets)
{
    message m = message::newbody(0x0102);
    m.setchecksum(0x11223344);
    m.setserial(0x55667788);
    m.setseq(2.0);
    m.setaux(0xA1A2A3A4);
    m.setallflags(message::FLAG_X);
    m.seterror(0x0C);
    m.setkind(0x0D);
    m.setarg(0, 0xB0B1B2B3);
    m.setarg(6, 0xC0C1C2C3);
    // Argument 7 would start at 28 + 7 * 4 = 56, where the stripe id begins. The check of offset
    // 56 below proves that the refused write left no trace there.
    m.setarg(7, 1); // out of range: refused
    m.setstripeid(tstripeid(0x0807060504030201ULL));
    m.settargetstripeid(tstripeid(0x1817161514131211ULL));
    m.setorigin(0xD0D1D2D3, 0xE0E1);
    m.setextra(0xF0F1F2F3);
    m.setlongtail(0x2827262524232221ULL);
    EXPECT_TRUE(log.has("message::setarg argument index 7 out of range"));

    unsigned char w[msg::LONGHEADER];
    memcpy(w, &m.ensure_body()->hdr, sizeof w);
    // Copies the bytes out instead of casting the pointer, because fields such as the one at
    // offset 82 are not aligned for their type.
    auto u32 = [&](int off) {
        uint32_t v;
        memcpy(&v, w + off, 4);
        return v;
    };
    auto u64 = [&](int off) {
        uint64_t v;
        memcpy(&v, w + off, 8);
        return v;
    };
    double seq;
    memcpy(&seq, w + 8, 8);
    EXPECT_EQ(u32(0), 0x11223344u);
    EXPECT_EQ(u32(4), 0x55667788u);
    EXPECT_EQ(seq, 2.0);
    EXPECT_EQ(u32(16), 0xA1A2A3A4u);
    EXPECT_EQ(u32(20), message::FLAG_X);
    EXPECT_EQ(w[24], 0x02);
    EXPECT_EQ(w[25], 0x01);
    EXPECT_EQ(w[26], 0x0C);
    EXPECT_EQ(w[27], 0x0D);
    EXPECT_EQ(u32(28), 0xB0B1B2B3u);
    EXPECT_EQ(u32(52), 0xC0C1C2C3u);
    EXPECT_EQ(u64(56), 0x0807060504030201ULL);
    EXPECT_EQ(u64(64), 0x1817161514131211ULL);
    EXPECT_EQ(u32(72), 0xFFFFFFFFu) << "origin node defaults to none";
    EXPECT_EQ(u32(76), 0xD0D1D2D3u);
    EXPECT_EQ(w[80], 0xE1);
    EXPECT_EQ(w[81], 0xE0);
    EXPECT_EQ(u32(82), 0xF0F1F2F3u);
    EXPECT_EQ(u64(86), 0x2827262524232221ULL);

    // The long header ends at 86 + 8 = 94. Without flag X only the part up to the stripe id
    // counts, which is 56 bytes. The size follows the flag at the time of the call, not the values
    // that were stored.
    EXPECT_EQ(m.ensure_body()->headersize(), 94u);
    m.setflags(message::FLAG_X, false);
    EXPECT_EQ(m.ensure_body()->headersize(), 56u);
    EXPECT_EQ(m.arg(7), 0u);
}

// Both checks include the limit itself. checkmsgsize takes header and data together, so with a
// limit of 1 a message of 95 bytes passes (94 + 1) and one of 96 does not.
TEST_F(MessageTest, DataSizeLimitAtItsEdge)
{
    EXPECT_EQ(message::maxmessagedatasize(), 65412u);
    EXPECT_TRUE(message::checkmaxmessagedatasize(0));
    EXPECT_TRUE(message::checkmaxmessagedatasize(65412));
    EXPECT_FALSE(message::checkmaxmessagedatasize(65413));
    EXPECT_FALSE(message::checkmaxmessagedatasize(0xFFFFFFFF));

    // Header plus data: 94 header bytes always pass; beyond that the data counts.
    message::setmaxmessagedatasize(0);
    EXPECT_TRUE(message::checkmsgsize(94));
    EXPECT_FALSE(message::checkmsgsize(95));
    message::setmaxmessagedatasize(1);
    EXPECT_TRUE(message::checkmsgsize(95));
    EXPECT_FALSE(message::checkmsgsize(96));
}

// Opening a window at 1000000 sets its end to 1000300. Until then sizes up to 100000 pass, though
// maxmessagedatasize() still reports 65412.
TEST_F(MessageTest, FluxWindowAcceptsLargerDataForThreeHundredSeconds)
{
    message::setclock(fakeclock);
    fakenow = 1000000;
    EXPECT_TRUE(message::changingmaxmessagedatasize(100000));
    EXPECT_TRUE(log.has("message::changingmaxmessagedatasize maxsize=100000 mmaxmessagedatasize=65412 "
                        "fluxmaxmessagedatasize=100000 fluxendtime=1000300"))
        << log.all();
    EXPECT_EQ(message::maxmessagedatasize(), 65412u) << "the window leaves the maximum alone";

    EXPECT_TRUE(message::checkmaxmessagedatasize(100000));
    EXPECT_TRUE(log.has("message::checkmaxmessagedatasize maxsize=100000 mmaxmessagedatasize=65412 "
                        "fluxmaxmessagedatasize=100000"));
    EXPECT_FALSE(message::checkmaxmessagedatasize(100001));

    // One second before the end a second change is refused and the open window stays as it was:
    // 70000 still passes under the old 100000.
    fakenow = 1000299;
    EXPECT_FALSE(message::changingmaxmessagedatasize(200000));
    EXPECT_TRUE(log.has("message::changingmaxmessagedatasize in progress maxsize=200000 "
                        "mmaxmessagedatasize=65412 fluxendtime=1000300"));
    EXPECT_TRUE(message::checkmaxmessagedatasize(70000));

    // The first check at the window's end closes it.
    fakenow = 1000300;
    EXPECT_FALSE(message::checkmaxmessagedatasize(70000));
    // Setting the clock back shows that closing is remembered. If the window were worked out from
    // its end time alone, 70000 would pass again here.
    fakenow = 1000000;
    EXPECT_FALSE(message::checkmaxmessagedatasize(70000)) << "the window stays closed";
    EXPECT_TRUE(message::checkmaxmessagedatasize(65412));

    // A smaller size than the maximum gives a window of the maximum itself.
    EXPECT_TRUE(message::changingmaxmessagedatasize(10));
    EXPECT_TRUE(log.has("fluxmaxmessagedatasize=65412 fluxendtime=1000300"));
    EXPECT_FALSE(message::checkmaxmessagedatasize(65413));
}

} // namespace
