// Tests of the backup list: record layout and decoding, ordering, lookups,
// range filtering, request matching, printing, and damaged server images.

#include "quillet/base/ustringlist.h"
#include "quillet/direlem/roothashlist.h"
#include "quillet/base/pluginid.h"
#include "tests/quillet/logcapture.h"
#include "tests/support/streamcapture.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

namespace
{

// Ticks per second; one tick is 100 nanoseconds.
const uint64_t TICKS = 10000000ULL;
// Engine time of Unix seconds s.
uint64_t ft(uint64_t s)
{
    // 11644473600 is the number of seconds from 1601 to 1970. For 2020-01-01 the sum is
    // 13222310400 seconds, which gives 132223104000000000 ticks, or 0x1d5c03669050000.
    return (s + 11644473600ULL) * TICKS;
}
const uint64_t T2020 = ft(1577836800);  // 2020-01-01 00:00:00 UTC
const uint64_t PAST = ft(1000000000);   // long expired
const uint64_t FUTURE = ft(4102444800); // 2100

float asfloat(uint32_t w)
{
    float f;
    // Copying the bytes reinterprets the bits without breaking the aliasing rules. A cast to float
    // would convert the number instead.
    memcpy(&f, &w, 4);
    return f;
}
uint32_t floatword(float f)
{
    uint32_t w;
    memcpy(&w, &f, 4);
    return w;
}

hashcode hashof(unsigned char b)
{
    // Twenty equal bytes make the hash easy to recognise in output: hashof(4) prints as "04"
    // twenty times.
    unsigned char bytes[20];
    memset(bytes, b, sizeof bytes);
    return hashcode(bytes);
}

// Builds a used record in the newer format. An expiry of 0 means that it does not expire. The root
// hash comes from the low byte of labelnum, so numbers that differ by 256 would share a hash.
roothashlistrec rec(uint32_t labelnum, uint64_t created, uint64_t expires = 0, uint32_t extraflags = 0)
{
    roothashlistrec r;
    r.flags = roothashlistrec::F_USED | extraflags;
    r.labelnum = labelnum;
    r.created = created;
    r.expires = expires;
    r.roothash = hashof((unsigned char)labelnum);
    r.backupword = roothashlistrec::W_NEWFORMAT;
    snprintf(r.label.text, sizeof r.label.text, "label%u", labelnum);
    return r;
}

// Puts records into slots 0.. without the sorting of add.
void fill(roothashlist &l, const std::vector<roothashlistrec> &recs)
{
    // A failed ASSERT returns from this helper alone, not from the test. That is why callers wrap
    // it in ASSERT_NO_FATAL_FAILURE. The vector position becomes the slot index that later checks
    // rely on.
    for (size_t i = 0; i < recs.size(); i++)
        ASSERT_TRUE(l.setAt(recs[i], (uint32_t)i));
}

std::vector<uint32_t> labelnums(const roothashlist &l)
{
    std::vector<uint32_t> r;
    // Walks the capacity, not the record count, so free slots appear as 0. That value is
    // unambiguous for added records because add refuses labelnum 0.
    for (uint32_t i = 0; i < l.header()->recMax; i++) {
        roothashlistrec x;
        l.getrecord(&x, i);
        r.push_back(x.isused() ? x.labelnum : 0);
    }
    return r;
}

using kptest::streamtext;

} // namespace

TEST(roothashlistrec, LayoutIsTheLittleEndianWireImage)
{
    // The bytes of each multi-byte value differ, so a swapped byte order or a shifted field
    // changes at least one of the checked positions.
    roothashlistrec r =
        rec(0x01020304, 0x1112131415161718ULL, 0x2122232425262728ULL, roothashlistrec::F_TYPEVALID);
    r.totalbytes = 0x3132333435363738LL;
    r.zqrindex = 0x41;
    r.backuptype = 0x42;
    r.label = rhlLabel("abc", nullptr, 0x51, 0x52);
    // One record is 116 bytes. The checks place created at 4, the root hash at 12, labelnum at 40,
    // expires at 44, the label at 52 and totalbytes at 104. Several 64-bit fields start at offsets
    // that are not multiples of 8, so the record has to stay packed.
    unsigned char b[116];
    memcpy(b, &r, sizeof b);
    EXPECT_EQ(b[0], 0x01);
    EXPECT_EQ(b[3], 0x01); // bit 24
    EXPECT_EQ(b[4], 0x18);
    EXPECT_EQ(b[11], 0x11);
    EXPECT_EQ(b[12], 0x04); // root hash, first byte = low byte of the labelnum
    EXPECT_EQ(b[39], 0x80); // backupword bit 31
    EXPECT_EQ(b[40], 0x04);
    EXPECT_EQ(b[43], 0x01);
    EXPECT_EQ(b[44], 0x28);
    EXPECT_EQ(b[51], 0x21);
    EXPECT_EQ(std::string((const char *)b + 52), "abc");
    EXPECT_EQ(b[101], 0); // taghash without a tag
    EXPECT_EQ(b[102], 0x51);
    EXPECT_EQ(b[103], 0x52);
    EXPECT_EQ(b[104], 0x38);
    EXPECT_EQ(b[111], 0x31);
    EXPECT_EQ(b[112], 0x41);
    EXPECT_EQ(b[113], 0x42);
}

TEST(rhlLabel, CutsLongTextsAndHashesTheTag)
{
    std::string sixty(60, 'x');
    rhlLabel l(sixty.c_str(), "tag1", 7, 9);
    // The text field has 49 bytes, 48 for characters and one for the terminator, so 12 of the 60
    // characters are dropped.
    EXPECT_EQ(strlen(l.text), 48u);
    EXPECT_EQ(l.str(), ustring(std::string(48, 'x')));
    hashcode h = lowhash_digest("tag1", 4);
    // A taghash of 0 stands for "no tag". A tag whose digest happens to start with 0 is therefore
    // stored as 1.
    EXPECT_EQ(l.taghash, h.bytes[0] != 0 ? h.bytes[0] : 1);
    EXPECT_EQ(l.aux1, 7);
    EXPECT_EQ(l.aux2, 9);
    EXPECT_EQ(rhlLabel("a", "", 0, 0).taghash, 0);

    kptest::logcapture log;
    // A null text is logged and gives an empty label, but the two aux values are still stored.
    rhlLabel none(nullptr, nullptr, 1, 2);
    EXPECT_EQ(none.text[0], 0);
    EXPECT_EQ(none.aux1, 1);
    EXPECT_TRUE(log.has("rhlLabel::rhlLabel  Invalid (NULL) pointer."));

    // The limit lies between 48 and 49 characters; a null pointer does not count as too long.
    struct {
        std::string text;
        bool toolong;
    } cases[] = {{"", false},
                 {std::string(48, 'a'), false},
                 {std::string(49, 'a'), true},
                 {std::string(200, 'a'), true}};
    for (auto &c : cases)
        EXPECT_EQ(rhlLabel::isTooLong(c.text.c_str()), c.toolong) << c.text.size();
    EXPECT_FALSE(rhlLabel::isTooLong(nullptr));

    const rhlLabel &u = rhlLabel::unset();
    for (int i = 0; i < 49; i++)
        ASSERT_EQ((unsigned char)u.text[i], 0xFF);
    EXPECT_EQ(u.taghash + u.aux1 + u.aux2, 0);
    // All 49 bytes are 0xFF, so there is no terminator to stop at. The length of 48 shows that str
    // is bounded by the field.
    EXPECT_EQ(u.str().length(), 48); // read within its bounds although unterminated
}

TEST(backupinfo, DecodesBothForms)
{
    roothashlistrec old;
    // Daily and type bits are set on purpose, so that the zero results below show that they are
    // ignored in the older form.
    old.flags = 1 | roothashlistrec::F_DAILY | roothashlistrec::F_TYPEVALID;
    old.backuptype = 3;
    struct {
        float total, present;
        // The percentage is the part of the total that is not already present: (200 - 50) / 200
        // gives 75. A zero total must not be divided by, and zero or negative totals give 0.
        int percent;
    } olds[] = {{0, 50, 0}, {200, 50, 75}, {100, 100, 0}, {-5, 1, 0}};
    for (auto &c : olds) {
        old.totalbytes32 = c.total;
        // The older form keeps a float in this word. A positive float has its sign bit, bit 31,
        // clear, and that same bit marks the newer format, so 50.0 is recognised as old.
        old.backupword = floatword(c.present);
        backupinfo bi(old);
        EXPECT_FALSE(bi.newformat);
        EXPECT_EQ(bi.ispresentbytes, c.present);
        EXPECT_EQ(bi.percentnew, c.percent) << c.total << " " << c.present;
        // Nothing else is decoded from an older record.
        EXPECT_EQ(bi.retentiontype.bits, 0);
        EXPECT_EQ(bi.backuptype.type(), 0u);
        EXPECT_EQ(bi.pidnum, 0u);
    }

    roothashlistrec r = rec(1, T2020, 0, roothashlistrec::F_WEEKLY | roothashlistrec::F_YEARLY);
    // The word packs several values: the percentage starts at bit 24 below the format bit, app
    // consistency at bit 20, the tier at bit 16, and the low 16 bits hold pidnum. 99 fits in the
    // seven bits up to bit 30.
    r.backupword = roothashlistrec::W_NEWFORMAT | (99u << 24) | roothashlistrec::W_SEALINPROGRESS |
                   (3u << 20) | roothashlistrec::W_ENCRYPTED | roothashlistrec::W_NODIRECTRESTORE |
                   (2u << 16) | 3001;
    r.zqrindex = 5;
    r.backuptype = 8;
    backupinfo bi(r);
    EXPECT_TRUE(bi.newformat);
    // In the newer form the word holds bit fields, so there is no float to report and the value is
    // 0.
    EXPECT_EQ(bi.ispresentbytes, 0);
    EXPECT_EQ(bi.pidnum, 3001u);
    EXPECT_EQ(bi.percentnew, 99);
    EXPECT_TRUE(bi.isencrypted && bi.sealinprogress && bi.nodirectrestore);
    EXPECT_EQ(bi.tier, 2u);
    EXPECT_EQ(bi.appconsistent.value(), 3);
    EXPECT_EQ(bi.retentiontype.bits, retentiontypes::weekly | retentiontypes::yearly);
    EXPECT_EQ(bi.sealstate.text(), ustring("INPROGRESS"));
    // Type and appliance index count only with flags bit 24.
    EXPECT_EQ(bi.backuptype.type(), 0u);
    EXPECT_EQ(bi.zqrindex, 0);
    // The record is decoded a second time with nothing but this flag changed, so the different
    // type and index come from the flag alone.
    r.flags |= roothashlistrec::F_TYPEVALID;
    backupinfo typed(r);
    EXPECT_EQ(typed.backuptype.type(), 8u);
    EXPECT_EQ(typed.zqrindex, 5);

    // Percentages past what 8 signed bits hold do not trap.
    old.totalbytes32 = 1e-30f;
    old.backupword = floatword(1e30f);
    backupinfo huge(old);
    EXPECT_FALSE(huge.newformat);
}

TEST(roothashlistrec, TotalBytesAndSealState)
{
    roothashlistrec r = rec(1, T2020);
    // The two totals differ so the source of a result can be told apart. Passing true prefers the
    // 64-bit value, while false uses the float with its fraction dropped, 1234.75 to 1234.
    r.totalbytes32 = 1234.75f;
    r.totalbytes = 5000000000LL;
    EXPECT_EQ(r.totalBytes(true), 5000000000LL);
    EXPECT_EQ(r.totalBytes(false), 1234);
    // An unterminated label makes totalBytes ignore the 64-bit field and fall back to the float.
    memset(r.label.text, 'z', sizeof r.label.text); // a server label without terminator
    EXPECT_EQ(r.totalBytes(true), 1234);
    // The terminator is restored first, so the next fallback can be blamed on the zero 64-bit
    // total and not on the label.
    r.label.text[48] = 0;
    r.totalbytes = 0;
    EXPECT_EQ(r.totalBytes(true), 1234);
    // Converting NaN or an out-of-range float to an integer is undefined in C++. The expected
    // results pin explicit handling: NaN becomes 0, and 1e30, far above the 64-bit maximum of
    // about 9.2e18, is clamped.
    r.totalbytes32 = asfloat(0x7FC00000); // not a number
    EXPECT_EQ(r.totalBytes(false), 0);
    r.totalbytes32 = 1e30f;
    EXPECT_EQ(r.totalBytes(false), INT64_MAX);

    EXPECT_TRUE(r.isSealComplete());
    EXPECT_FALSE(r.isSealStale());
    r.backupword |= roothashlistrec::W_SEALINPROGRESS;
    EXPECT_TRUE(r.isSealInProgress());
    EXPECT_TRUE(r.isSealStale()); // 2020 is long ago
    time_t now = time(nullptr);
    // Staleness depends on age against the current clock. A seal started one hour ago is still
    // fresh, while one from 2020 is stale.
    r.created = ft((uint64_t)now - 3600);
    EXPECT_FALSE(r.isSealStale());
}

TEST(roothashlistrec, KeyTexts)
{
    // Five ticks are half a microsecond: visible in the hexadecimal key 1 but lost in the date
    // texts, which stop at whole seconds.
    roothashlistrec r = rec(42, T2020 + 5);
    EXPECT_EQ(r.keyText(1, 0), ustring::sprintf("%016lx", (unsigned long)(T2020 + 5)));
    EXPECT_EQ(r.keyText(2, 0), ustring("label42"));
    EXPECT_EQ(r.keyText(3, 0), ustring("0000042"));
    EXPECT_EQ(r.keyText(4, 0), ustring("20200101_000000-UTC"));
    EXPECT_EQ(r.keyText(0, 7), ustring("20200101_000000-UTC"));
    // Local time depends on the machine's zone, so just the length is checked: 8 date digits, an
    // underscore and 6 time digits make 15.
    EXPECT_EQ(r.keyText(5, 2).length(), 15); // local, no zone
    EXPECT_TRUE(r.keyText(5, 1).length() > 16);
    EXPECT_TRUE(r.keyText(6, 0).empty());
}

TEST(roothashlist, CapacityHeaderAndNeutralResultsWithoutStorage)
{
    roothashlist sized(4);
    ASSERT_TRUE(sized.hasstorage());
    EXPECT_EQ(sized.header()->recSize, 116u);
    EXPECT_EQ(sized.header()->version, 3);
    EXPECT_EQ(sized.header()->type, 2);
    EXPECT_EQ(sized.header()->recCnt, 0u);

    kptest::logcapture log;
    // Default construction gives a list without storage. Calls on it must return their neutral
    // value (false, 0 or -1) or do nothing, and must not touch a header.
    roothashlist none;
    EXPECT_FALSE(none.add(rec(1, T2020)));
    EXPECT_FALSE(none.hide());
    EXPECT_EQ(none.mostRecentTime(), 0u);
    EXPECT_EQ(none.nextOldestAfterTime(0), 0u);
    EXPECT_FALSE(none.setAt(rec(1, T2020), 0));
    EXPECT_EQ(none.findByTime(T2020), -1);
    // Both outputs start with junk, so the checks below prove that a failed lookup clears them.
    uint64_t t = 7;
    char hex[41] = "x";
    EXPECT_EQ(none.nthValid(0, &t, hex), -1);
    EXPECT_EQ(t, 0u);
    EXPECT_EQ(hex[0], 0);
    EXPECT_FALSE(none.applyRange("0", "0", 0));
    EXPECT_EQ(none.reserved0(), 0);
    none.sort(1);
    none.terminateLabels();
    none.unlockAll();
    for (const char *text :
         {"roothashlist::add  empty list", "roothashlist::hide  empty list",
          "roothashlist::mostRecentTime  empty list", "roothashlist::nextOldestAfterTime  empty list"})
        EXPECT_TRUE(log.has(text)) << text;
    none.print();
    EXPECT_TRUE(log.has("BackupList Empty"));
    for (int format : {0, 2, 3, 8})
        EXPECT_EQ(streamtext([&](FILE *f) { none.printTo(f, format, "", true); }), "") << format;
}

TEST(roothashlist, AddChecksLabelAndKeepsListSorted)
{
    kptest::logcapture log;
    roothashlist l(5);
    // The refused record must not use up a slot, hence the count of 0 afterwards.
    EXPECT_FALSE(l.add(rec(0, T2020)));
    EXPECT_TRUE(log.has("roothashlist::add undefined labelnum"));
    EXPECT_EQ(l.count(), 0u);

    // The times are deliberately out of order. Of the valid records, label 3 (+200) must come
    // before label 1 (+300); label 2 is older than both but has expired, so it goes behind them.
    ASSERT_TRUE(l.add(rec(1, T2020 + 300)));
    ASSERT_TRUE(l.add(rec(2, T2020 + 100, PAST))); // expired
    ASSERT_TRUE(l.add(rec(3, T2020 + 200)));
    ASSERT_TRUE(l.add(rec(4, T2020 + 50, 0, roothashlistrec::F_EXCLUDED))); // never valid
    EXPECT_EQ(l.count(), 4u);
    std::vector<uint32_t> order = labelnums(l);
    // Valid oldest first, then the invalid ones (either order), then the free slot.
    EXPECT_EQ(order[0], 3u);
    EXPECT_EQ(order[1], 1u);
    EXPECT_TRUE((order[2] == 2 && order[3] == 4) || (order[2] == 4 && order[3] == 2));
    EXPECT_EQ(order[4], 0u);

    // Fills the fifth and last slot. The next add has no room, returns false and leaves the count
    // at 5.
    ASSERT_TRUE(l.add(rec(5, T2020)));
    EXPECT_FALSE(l.add(rec(6, T2020)));
    EXPECT_EQ(l.count(), 5u);
}

TEST(roothashlist, SortDirectionsAndExpiry)
{
    roothashlist l(4);
    ASSERT_NO_FATAL_FAILURE(
        fill(l, {rec(1, T2020 + 10), rec(2, T2020 + 30, PAST), rec(3, T2020 + 20, FUTURE)}));
    // Direction 1 is newest first among valid records: label 3 (+20), then 1 (+10). Label 2 has
    // the newest time but is expired, so it follows them in both directions.
    l.sort(1);
    EXPECT_EQ(labelnums(l), (std::vector<uint32_t>{3, 1, 2, 0}));
    l.sort(0);
    EXPECT_EQ(labelnums(l), (std::vector<uint32_t>{1, 3, 2, 0}));
    // Without the expiry rule label 2 (+30) takes its place by time alone.
    l.sortIgnoringExpiry(1);
    EXPECT_EQ(labelnums(l), (std::vector<uint32_t>{2, 3, 1, 0}));
    // A negative direction sorts oldest first, like 0.
    l.sortIgnoringExpiry(-7);
    EXPECT_EQ(labelnums(l), (std::vector<uint32_t>{1, 3, 2, 0}));
    EXPECT_EQ(l.count(), 3u);
}

TEST(roothashlist, LookupsByTime)
{
    // 4567 ticks are 456.7 microseconds, so this time lies inside the first second of 2020 but is
    // not a whole second.
    const uint64_t sub = T2020 + 4567; // a sub-second creation time
    roothashlist l(6);
    // The slots are not sorted, so the expected indexes in the table are the positions in this
    // list. The last two records share one creation time to test which is chosen.
    ASSERT_NO_FATAL_FAILURE(fill(l, {rec(1, sub), rec(2, T2020 + 2 * TICKS, PAST),
                                     rec(3, T2020 + 5 * TICKS, 0, roothashlistrec::F_EXCLUDED),
                                     rec(4, T2020 + 9 * TICKS), rec(5, T2020 + 9 * TICKS)}));
    // A whole-second time matches a record anywhere in that second, while a time with a fraction
    // has to match exactly. So T2020 finds slot 0 but T2020 + 1 finds nothing. The exact lookup
    // does not widen to the second and, like the one including expired records, still finds slot
    // 1.
    struct {
        const char *what;
        uint64_t t;
        int bytime, includingexpired, exact;
    } cases[] = {
        {"whole second finds the sub-second record", T2020, 0, 0, -1},
        {"exact sub-second time", sub, 0, 0, 0},
        {"other sub-second time of that second", T2020 + 1, -1, -1, -1},
        {"expired record", T2020 + 2 * TICKS, -1, 1, 1},
        {"excluded record", T2020 + 5 * TICKS, -1, -1, -1},
        {"first of two equal times", T2020 + 9 * TICKS, 3, 3, 3},
        {"time 0", 0, -1, -1, -1},
        {"no record at all", T2020 + 100 * TICKS, -1, -1, -1},
    };
    for (auto &c : cases) {
        EXPECT_EQ(l.findByTime(c.t), c.bytime) << c.what;
        EXPECT_EQ(l.findByTimeIncludingExpired(c.t), c.includingexpired) << c.what;
        EXPECT_EQ(l.findByExactTime(c.t), c.exact) << c.what;
    }

    // Slots 3 and 4 have the same time, so the hash has to decide; a lookup by time alone gives 3.
    EXPECT_EQ(l.findByTimeAndHash(hashof(5), T2020 + 9 * TICKS), 4);
    // The whole-second rule holds here too, as the record was created 4567 ticks after T2020.
    EXPECT_TRUE(l.containsTimeAndHash(hashof(1), T2020));
    EXPECT_FALSE(l.containsTimeAndHash(hashof(9), T2020));
    EXPECT_FALSE(l.containsTimeAndHash(hashof(2), T2020 + 2 * TICKS)); // expired

    // Starts at a value that is no valid result, so the index written by the call can be
    // recognised.
    int32_t index = 99;
    // The unary plus turns the packed field into a temporary value. EXPECT_EQ takes its arguments
    // by reference, and a reference cannot be bound to a packed field.
    EXPECT_EQ(+l.recordByTime(T2020 + 2 * TICKS, index, true).labelnum, 2u);
    EXPECT_EQ(index, 1);
    const roothashlistrec &none = l.recordByTime(T2020 + 2 * TICKS, index, false);
    EXPECT_EQ(index, -1);
    // A miss returns the shared empty record by reference, so the address itself is compared.
    // Callers can test the index or isused.
    EXPECT_EQ(&none, &roothashlist::emptyrecord());
    EXPECT_FALSE(none.isused());
}

TEST(roothashlist, MostRecentAndNextOldest)
{
    roothashlist l(5);
    ASSERT_NO_FATAL_FAILURE(
        fill(l, {rec(1, T2020 + 10), rec(2, T2020 + 50, PAST),
                 rec(3, T2020 + 40, 0, roothashlistrec::F_EXCLUDED), rec(4, T2020 + 30)}));
    // The records at +50 (expired) and +40 (excluded) are newer but not valid, which leaves +30.
    EXPECT_EQ(l.mostRecentTime(), T2020 + 30);
    // Expired and excluded records still count for the next oldest.
    EXPECT_EQ(l.nextOldestAfterTime(T2020 + 10), T2020 + 30);
    // The result is the smallest creation time strictly greater than the argument, so a record's
    // own time is not returned for itself. Past the newest record the result is 0.
    EXPECT_EQ(l.nextOldestAfterTime(T2020 + 30), T2020 + 40);
    EXPECT_EQ(l.nextOldestAfterTime(T2020 + 40), T2020 + 50);
    EXPECT_EQ(l.nextOldestAfterTime(T2020 + 50), 0u);
    EXPECT_EQ(l.nextOldestAfterTime(0), T2020 + 10);

    roothashlist expired(2);
    ASSERT_NO_FATAL_FAILURE(fill(expired, {rec(1, T2020, PAST)}));
    EXPECT_EQ(expired.mostRecentTime(), 0u);
}

TEST(roothashlist, NthValid)
{
    roothashlist onlyexpired(3);
    ASSERT_NO_FATAL_FAILURE(fill(onlyexpired, {rec(1, T2020, PAST)}));
    uint64_t t = 1;
    char hex[41];
    // The single record is expired, so there is no valid record 0, and the time is reset from 1 to
    // 0.
    EXPECT_EQ(onlyexpired.nthValid(0, &t, hex), -1);
    EXPECT_EQ(t, 0u);

    roothashlist l(5);
    ASSERT_NO_FATAL_FAILURE(fill(l, {rec(1, T2020, PAST), rec(2, T2020 + 3 * TICKS),
                                     rec(3, T2020 + 4 * TICKS, 0, roothashlistrec::F_EXCLUDED),
                                     rec(4, T2020 + 7 * TICKS + 123)}));
    // Counting skips the expired slot 0 and the excluded slot 2, so n = 0 is slot 1 and n = 1 is
    // slot 3. The time comes back in Unix seconds, which drops the extra 123 ticks: 1577836800 +
    // 7.
    ASSERT_EQ(l.nthValid(1, &t, hex), 0);
    EXPECT_EQ(t, 1577836807u);
    // The hash is written as 40 hexadecimal digits plus a terminator, so the caller's buffer needs
    // 41 bytes.
    EXPECT_EQ(std::string(hex), "0404040404040404040404040404040404040404");
    ASSERT_EQ(l.nthValid(0, &t, hex), 0);
    EXPECT_EQ(t, 1577836803u);
    // With two valid records n = 2 is the first index out of range. A null output pointer is
    // refused even when n is valid.
    struct {
        int n;
        bool nulltime, nullhash;
    } bad[] = {{2, false, false}, {3, false, false}, {-1, false, false},
               {4, false, false}, {0, true, false},  {0, false, true}};
    for (auto &c : bad)
        EXPECT_EQ(l.nthValid(c.n, c.nulltime ? nullptr : &t, c.nullhash ? nullptr : hex), -1) << c.n;
}

TEST(roothashlist, SlotEditsHideTerminateUnlock)
{
    roothashlist l(3);
    roothashlistrec a = rec(7, T2020, 0, roothashlistrec::F_LOCKED);
    memset(a.label.text, 'q', sizeof a.label.text);
    ASSERT_NO_FATAL_FAILURE(fill(l, {a, rec(8, T2020 + 1)}));
    // A record with labelnum 0 written over a used slot keeps the slot's number, here 8, and
    // replaces the other data such as the creation time.
    roothashlistrec noname = rec(0, T2020 + 2);
    ASSERT_TRUE(l.setAt(noname, 1));
    roothashlistrec got;
    l.getrecord(&got, 1);
    EXPECT_EQ(+got.labelnum, 8u);
    EXPECT_EQ(+got.created, T2020 + 2);
    // Slot 3 is one past the capacity of 3; the refused write leaves the count at 2.
    EXPECT_FALSE(l.setAt(noname, 3));
    EXPECT_EQ(l.count(), 2u);

    l.terminateLabels();
    l.unlockAll();
    EXPECT_TRUE(l.hide());
    l.getrecord(&got, 0);
    // The label held 49 characters without a terminator; ending it in the last byte leaves 48.
    EXPECT_EQ(strlen(got.label.text), 48u);
    EXPECT_EQ(got.flags & roothashlistrec::F_LOCKED, 0u);
    // Covers the free third slot as well, so hide must leave a null root hash in each slot of the
    // list.
    for (uint32_t i = 0; i < 3; i++) {
        l.getrecord(&got, i);
        EXPECT_TRUE(got.roothash.isnull());
    }
}

TEST(roothashlist, ApplyRangeFilters)
{
    const uint32_t SEAL = roothashlistrec::W_NEWFORMAT | roothashlistrec::W_SEALINPROGRESS;
    // A range text of "0" sets no bound. The request bits used are 0x20 for expired, 0x40 for
    // locked and 0x80 for seals in progress. A word of 0 keeps the default from rec.
    struct {
        const char *what;
        uint64_t created, expires;
        uint32_t flags, word;
        const char *start, *stop;
        uint32_t request;
        bool kept;
    } cases[] = {
        {"plain record, open range", T2020, 0, 0, 0, "0", "0", 0, true},
        {"excluded", T2020, 0, roothashlistrec::F_EXCLUDED, 0, "0", "0", 0xFF, false},
        {"before start", T2020, 0, 0, 0, "1d5c036699d9680", "0", 0, false},
        {"start later in the same second", T2020, 0, 0, 0, "1d5c03669050005", "0", 0, true},
        {"after stop", T2020 + 2 * TICKS, 0, 0, 0, "0", "1d5c03669050000", 0, false},
        {"sub-second past stop still in its second", T2020 + 9, 0, 0, 0, "0", "1d5c03669050000", 0, true},
        {"seal in progress refused", T2020, 0, 0, SEAL, "0", "0", 0, false},
        {"seal in progress asked for", T2020, 0, 0, SEAL, "0", "0", 0x80, true},
        {"expired", T2020, PAST, 0, 0, "0", "0", 0, false},
        {"expired asked for", T2020, PAST, 0, 0, "0", "0", 0x20, true},
        {"expired, locked, locked asked for", T2020, PAST, roothashlistrec::F_LOCKED, 0, "0", "0", 0x40,
         true},
        {"expired, locked, not asked for", T2020, PAST, roothashlistrec::F_LOCKED, 0, "0", "0", 0, false},
        {"not yet expired", T2020, FUTURE, 0, 0, "0", "0", 0, true},
    };
    ASSERT_EQ(T2020, 0x1d5c03669050000ULL); // the range texts above are this time
    // Bounds are compared by whole second. The start 1d5c036699d9680 is 0x989680, or 10000000
    // ticks, after T2020 and drops the record, while a start just 5 ticks later falls in the same
    // second and keeps it.
    for (auto &c : cases) {
        roothashlist l(2);
        roothashlistrec r = rec(1, c.created, c.expires, c.flags | roothashlistrec::F_MONTHLY);
        if (c.word) r.backupword = c.word;
        ASSERT_NO_FATAL_FAILURE(fill(l, {r}));
        ASSERT_TRUE(l.applyRange(c.start, c.stop, c.request)) << c.what;
        roothashlistrec got;
        l.getrecord(&got, 0);
        EXPECT_EQ(got.isused(), c.kept) << c.what;
        EXPECT_EQ(l.count(), c.kept ? 1u : 0u) << c.what;
        if (!c.kept) {
            // A dropped record loses its low 20 flag bits, which include the used bit, and keeps
            // the upper 12.
            EXPECT_EQ(+got.flags, (r.flags & 0xFFF00000u)) << c.what;
        }
    }
}

TEST(roothashlist, ApplyRangeReadsTheRangeImage)
{
    roothashlist l(3);
    ASSERT_NO_FATAL_FAILURE(
        fill(l, {rec(1, T2020), rec(2, T2020 + 10 * TICKS), rec(3, T2020 + 20 * TICKS, PAST)}));
    unsigned char range[140];
    memset(range, 'F', sizeof range); // names that fill their 64 bytes: no terminator
    // Copies 15 digits and the terminator, so the start is a normal string while the stop name
    // stays filled to its last byte.
    memcpy(range, "1d5c03669050000", 16);
    // The flags word sits at byte 132. The value 0x20 asks for expired records, which is why the
    // third one is kept and the count stays 3.
    uint32_t flags = 0x20;
    memcpy(range + 132, &flags, 4);
    const MSGX_RANGE_T *image = reinterpret_cast<const MSGX_RANGE_T *>(range);
    ASSERT_TRUE(l.applyRange(image));
    // A stop of 64 'F' digits reads as the largest number: no upper bound.
    EXPECT_EQ(l.count(), 3u);
    // The cast picks the overload that takes an image; a null image is refused.
    EXPECT_FALSE(l.applyRange(static_cast<const MSGX_RANGE_T *>(nullptr)));
}

TEST(roothashlist, MatchesListRequests)
{
    // The request keeps retention in five bits from bit 16, where 0x10 means "no retention", and
    // the backup type from bit 21.
    const uint32_t DAILY = 1u << 16, WEEKLY = 2u << 16, ALLRET = 0x1Fu << 16, NONE = 0x10u << 16;
    stringlist only;
    only.push_back("3001");
    pluginidlist plugins(only, false);
    pluginidlist emptyplugins;
    // One shared retention bit is enough for a match. A requested type also needs the record's
    // type-valid flag, so type 4 without that flag is refused. A null or empty plug-in list does
    // not filter.
    struct {
        const char *what;
        uint32_t recflags;
        uint8_t type;
        uint32_t pid;
        uint32_t request;
        const pluginidlist *plugins;
        bool ok;
    } cases[] = {
        {"plain request", 0, 0, 1001, 0, nullptr, true},
        {"partial refused", roothashlistrec::F_PARTIAL, 0, 1001, 0, nullptr, false},
        {"partial asked for", roothashlistrec::F_PARTIAL, 0, 1001, 0x10, nullptr, true},
        {"all retentions", roothashlistrec::F_YEARLY, 0, 1001, ALLRET, nullptr, true},
        {"shared retention bit", roothashlistrec::F_DAILY | roothashlistrec::F_WEEKLY, 0, 1001, WEEKLY,
         nullptr, true},
        {"other retention", roothashlistrec::F_DAILY, 0, 1001, WEEKLY, nullptr, false},
        {"none asked, none held", 0, 0, 1001, NONE, nullptr, true},
        {"none asked, daily held", roothashlistrec::F_DAILY, 0, 1001, NONE, nullptr, false},
        {"none or daily asked, daily held", roothashlistrec::F_DAILY, 0, 1001, NONE | DAILY, nullptr, true},
        {"retention asked, none held", 0, 0, 1001, DAILY, nullptr, false},
        {"type matches", roothashlistrec::F_TYPEVALID, 4, 1001, 4u << 21, nullptr, true},
        {"type differs", roothashlistrec::F_TYPEVALID, 5, 1001, 4u << 21, nullptr, false},
        {"type byte not valid", 0, 4, 1001, 4u << 21, nullptr, false},
        {"plug-in listed", 0, 0, 3001, 0, &plugins, true},
        {"plug-in not listed", 0, 0, 1001, 0, &plugins, false},
        {"empty plug-in list", 0, 0, 1001, 0, &emptyplugins, true},
    };
    for (auto &c : cases) {
        roothashlist l(1);
        roothashlistrec r = rec(1, T2020, 0, c.recflags);
        r.backuptype = c.type;
        // rec sets just the format bit here, so the id can be ORed into the low 16 bits without
        // mixing with an older value.
        r.backupword |= c.pid;
        ASSERT_NO_FATAL_FAILURE(fill(l, {r}));
        EXPECT_EQ(l.matches(0, c.request, c.plugins), c.ok) << c.what;
    }

    // The virtual form reads the request's flags word from its image.
    roothashlist l(1);
    ASSERT_NO_FATAL_FAILURE(fill(l, {rec(1, T2020, 0, roothashlistrec::F_PARTIAL)}));
    unsigned char range[136] = {};
    const MSGX_RANGE_T *image = reinterpret_cast<const MSGX_RANGE_T *>(range);
    // Calling through the base reference makes sure that the virtual override is the one reached.
    const listbase &base = l;
    EXPECT_FALSE(base.accept(0, image));
    // The lowest byte of the little-endian flags word; 0x10 asks for partial backups.
    range[132] = 0x10;
    EXPECT_TRUE(base.accept(0, image));

    kptest::logcapture log;
    // An index past the end is logged and judged as the empty record, so a true result does not
    // prove that the slot exists.
    EXPECT_TRUE(l.matches(5, 0, nullptr)); // the empty record passes a plain request
    EXPECT_TRUE(log.has("Unable to get index:5"));
}

TEST(roothashlist, TextFormats)
{
    roothashlist l(3);
    // The expiry of 1600000000 is already past, and printing must still show the record. Three
    // extra ticks tell formats with the raw time from those with whole seconds.
    roothashlistrec r =
        rec(12, T2020 + 5 * TICKS + 3, ft(1600000000),
            roothashlistrec::F_DAILY | roothashlistrec::F_TYPEVALID | roothashlistrec::F_LOCKED);
    r.backupword = roothashlistrec::W_NEWFORMAT | (40u << 24) | (1u << 16) |
                   roothashlistrec::W_NODIRECTRESTORE | (2u << 20) | 1005;
    // The two totals differ, so the printed 2048 proves that the 64-bit one is used.
    r.totalbytes32 = 10;
    r.totalbytes = 2048;
    r.backuptype = 1;
    r.zqrindex = 2;
    roothashlistrec meta = rec(13, T2020, 0, roothashlistrec::F_TYPEVALID);
    meta.backuptype = 8;
    ASSERT_NO_FATAL_FAILURE(fill(l, {r, meta}));
    std::string root = hashof(12).hexdigest().tostdstring();

    std::string f5 = streamtext([&](FILE *f) { l.printTo(f, 5, nullptr, false); });
    EXPECT_EQ(f5, root + " 1577836805\n" + hashof(13).hexdigest().tostdstring() + " 1577836800\n");

    // The precise time is the tick count in hexadecimal: 0x1d5c03669050000 plus 5 seconds
    // (0x2faf080) plus 3 gives 0x1d5c0366bfff083, while --time holds whole Unix seconds.
    std::string f6 = streamtext([&](FILE *f) { l.printTo(f, 6, "", false); });
    EXPECT_NE(f6.find("--root=\"" + root +
                      "\" --time=\"1577836805\" --size=\"2048\" --percentnew=\"40\" "
                      "--retentiontype=\"daily\" --zqrindex=\"2\" --prectime=\"0x1d5c0366bfff083\"\n"),
              std::string::npos)
        << f6;

    // Format 0 leaves the metadata backup out unless everything is shown.
    std::string f0 = streamtext([&](FILE *f) { l.printTo(f, 0, ">", false); });
    EXPECT_EQ(f0.find("labelnum:  13"), std::string::npos);
    EXPECT_NE(
        f0.find(
            ">[0]  labelnum:  12  label:          label12  created: " +
            std::to_string(T2020 + 5 * TICKS + 3) +
            "  totalbytes: 2048 ispresentbytes: 0  pidnum: 1005  "
            "percentnew: 40  expires: 1600000000  partial: 0  retentiontype: daily  backuptype: Incremental  "
            "zqrindex: 2  locked: 1  direct_restore: 0  tier: 1  appconsistent: app sealstate: COMPLETE\n"),
        std::string::npos)
        << f0;
    std::string all0 = streamtext([&](FILE *f) { l.printTo(f, 0, nullptr, true); });
    EXPECT_NE(all0.find("[1]  labelnum:  13"), std::string::npos);

    std::string f7 = streamtext([&](FILE *f) { r.write(f, 7, 0, false); });
    EXPECT_EQ(f7, " 12            label12   1577836805  " + root +
                      "  2048  0  1005  40  1600000000  0  daily  2  1  0  1  app COMPLETE\n");

    // The flags 0x1140001 combine the used bit, the type-valid bit 24, and the daily and locked
    // bits, which make up 0x140000.
    std::string f8 = streamtext([&](FILE *f) { l.printTo(f, 8, nullptr, false); });
    EXPECT_NE(f8.find("backuplist Header:"), std::string::npos) << f8;
    EXPECT_NE(f8.find("    [0] (flags: 0x1140001)   id:  12  label:          label12  created: 1577836805 ("),
              std::string::npos)
        << f8;

    std::string f1 = streamtext([&](FILE *f) { r.write(f, 1, 0, false); });
    EXPECT_NE(f1.find("direct_restore:  0  tier: 1"), std::string::npos);
    EXPECT_EQ(f1.substr(f1.size() - 5), "<BR>\n");

    EXPECT_EQ(streamtext([&](FILE *f) { r.write(f, 9, 0, false); }), "Unsupported Format (9)\n");
    // An unused record writes nothing, even with everything shown.
    EXPECT_EQ(streamtext([&](FILE *f) { roothashlistrec().write(f, 5, 0, true); }), "");

    std::string line = r.line().tostdstring();
    // rfind with position 0 and result 0 tests for a prefix, so the rest of the line stays open.
    EXPECT_EQ(
        line.rfind("flags: 0x1140001  labelnum:  12  label:          label12  created: 1577836805  root: " +
                       root.substr(0, 10) + "...  totalbytes: 2048",
                   0),
        0u)
        << line;
}

TEST(roothashlist, XmlFormatsAndDebugDump)
{
    roothashlist l(3);
    roothashlistrec meta = rec(13, T2020, 0, roothashlistrec::F_TYPEVALID);
    meta.backuptype = 8;
    // The 64-bit total is not set, so the output falls back to this float and prints it with two
    // decimals.
    meta.totalbytes32 = 1.5f;
    snprintf(meta.label.text, sizeof meta.label.text, "a<b");
    ASSERT_NO_FATAL_FAILURE(fill(l, {rec(12, T2020 + TICKS), meta}));

    std::string x = streamtext([&](FILE *f) { l.printTo(f, 2, "PRE:", false); });
    EXPECT_EQ(x.rfind("PRE:<backuplist", 0), 0u) << x;
    EXPECT_NE(x.find("version=\"3.0\""), std::string::npos);
    // Label 13 is a metadata backup of type 8, left out here and present in the next call, which
    // shows everything.
    EXPECT_NE(x.find("labelnum=\"12\""), std::string::npos);
    EXPECT_EQ(x.find("labelnum=\"13\""), std::string::npos);
    std::string all = streamtext([&](FILE *f) { l.printTo(f, 3, nullptr, true); });
    EXPECT_NE(all.find("labelnum=\"13\""), std::string::npos);
    EXPECT_NE(all.find("totalbytes=\"1.50\""), std::string::npos);
    EXPECT_NE(all.find("backuptype=\"Metadata"), std::string::npos) << all;
    EXPECT_EQ(all.find("a<b"), std::string::npos); // the label is escaped
    EXPECT_GT(std::count(all.begin(), all.end(), '\n'), 0);

    kptest::logcapture log;
    l.print();
    EXPECT_TRUE(log.has("BackupList Header:"));
    EXPECT_TRUE(log.has("BackupList Records: (2)"));
    // The list has three slots but two records, so the free slot must not be dumped.
    EXPECT_EQ(log.count("] (flags: "), 2);
    EXPECT_TRUE(log.has("labelnum:  12"));
}

TEST(roothashlist, DamagedServerImages)
{
    // A well-formed image of two records, one with a label that fills all 49
    // bytes, travels through a storage block.
    roothashlist good(2);
    // One of the two slots is filled. Its label has no terminator, so printing the copy must stop
    // at 48 characters and not run on into the following fields.
    roothashlistrec r = rec(3, T2020);
    memset(r.label.text, 'L', sizeof r.label.text);
    ASSERT_NO_FATAL_FAILURE(fill(good, {r}));
    fileref block;
    ASSERT_TRUE(good.tofileref(block));
    roothashlist copy(block);
    ASSERT_TRUE(copy.hasstorage());
    std::string text = streamtext([&](FILE *f) { copy.printTo(f, 7, nullptr, true); });
    EXPECT_NE(text.find(std::string(48, 'L') + "   "), std::string::npos);
    EXPECT_EQ(text.find(std::string(49, 'L')), std::string::npos);

    std::vector<unsigned char> image(good.imagesize());
    ASSERT_TRUE(good.copyimage(image.data()));
    // Cut short: the image claims more records than it carries.
    roothashlist shortimage(image.data(), (uint32_t)image.size() - 1);
    EXPECT_FALSE(shortimage.hasstorage());
    EXPECT_EQ(shortimage.findByTime(T2020), -1);
    // A header whose record count exceeds its capacity.
    std::vector<unsigned char> bad = image;
    uint32_t cnt = 3;
    // The record count is at byte 20 of the header; 3 is more than the capacity of 2.
    memcpy(bad.data() + 20, &cnt, 4);
    EXPECT_FALSE(roothashlist(bad.data(), (uint32_t)bad.size()).hasstorage());

    // A valid image of another record size is not read as backups.
    roothashlist nothing(static_cast<const void *>(nullptr), 0);
    EXPECT_FALSE(nothing.hasstorage());
    // A plain list with 64-byte records yields an image that is well formed but does not have the
    // 116-byte record size. Reading it as backups would take fields from the wrong places, so the
    // calls below must return their neutral results.
    listbase other(4, 64, 3);
    unsigned char small[64] = {1};
    ASSERT_TRUE(other.add(small));
    std::vector<unsigned char> otherimage(other.imagesize());
    other.copyimage(otherimage.data());
    roothashlist wrong(otherimage.data(), (uint32_t)otherimage.size());
    kptest::logcapture log;
    EXPECT_EQ(wrong.findByTime(T2020), -1);
    EXPECT_EQ(wrong.mostRecentTime(), 0u);
    EXPECT_FALSE(wrong.applyRange("0", "0", 0xFF));
    EXPECT_EQ(streamtext([&](FILE *f) { wrong.printTo(f, 5, nullptr, true); }), "");
    EXPECT_FALSE(wrong.setAt(r, 0));
}
