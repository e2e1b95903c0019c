// Client-file index records: the index record both ways in both versions,
// time conditions and lookup keys by their types and limits, reply unions
// with an unknown status, hostile counts and lengths, replies cut short
// anywhere (released without leaks), and the stubs over a recording handle.
// Every record type byte for byte (every reply arm, every optional present and
// absent): a filled record, the bytes its routine writes, decoded back and
// written again; every stub's procedure number, time-out and argument bytes.
#include "bxr/lib/media/bxrfx_clnt.h"
#include "bxr/lib/media/bxrfx_rec.h"
#include "rpc/lib/xdr_liblocal.h"
#include "tests/bxr/lib/media/fakeclnt.h"

#include <functional>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

namespace
{

// One routine of this shape serves encoding, decoding and releasing, and the x_op of the XDR
// handle picks which. The helpers below lean on that: encode, recode and release take the same
// routine and differ in the handle they give it. T is deduced from both the routine and the
// object, so the two must agree exactly; for xdr_idxrec6p T is itself a pointer type.
template <class T> using filter = bool_t (*)(XDR *, T *);

// Runs the routine over a memory stream and copies out just the bytes written. When the routine
// refuses the object, out keeps what it held before, so callers must not read it after a false
// result.
template <class T> bool encode(filter<T> f, T *obj, std::string *out)
{
    // 1 << 18 is 262144 bytes, more than the largest record here needs. 10000 path keys of "/a"
    // take 12 bytes apiece, about 120000 in total, and one key above the limit would still fit, so
    // a refusal at 10001 keys comes from the count and not from a full buffer.
    std::vector<char> buf(1 << 18);
    XDR x;
    __krzm_xdrmem_create(&x, buf.data(), (unsigned)buf.size(), XDR_ENCODE);
    if (!f(&x, obj)) return false;
    *out = std::string(buf.data(), xdr_getpos(&x));
    return true;
}

// Frees what decoding allocated inside obj, not obj itself. Use it only on decoded records: the
// hand-filled ones point at string literals and member arrays, which must not reach free.
template <class T> void release(filter<T> f, T *obj)
{
    XDR fr;
    // The operation is the one field set, because releasing walks the object and touches no
    // stream; the rest of the handle stays uninitialised.
    fr.x_op = XDR_FREE;
    f(&fr, obj);
}

// Decodes wire into a zeroed record, encodes it again and releases it; false when decoding fails.
template <class T> bool recode(filter<T> f, std::string wire, std::string *out)
{
    // The record must start zeroed. XDR decoding allocates where it finds a null pointer and
    // writes through one that is not null, and the release below would free whatever stray
    // pointers a partly decoded record still held.
    T obj;
    memset(&obj, 0, sizeof obj);
    XDR x;
    __krzm_xdrmem_create(&x, wire.data(), (unsigned)wire.size(), XDR_DECODE);
    // Decoding has to use up the whole input, so bytes left over count as failure just like bytes
    // missing. This is how a routine that reads one field too few is caught.
    bool ok = f(&x, &obj) && xdr_getpos(&x) == wire.size();
    // The second encoding must come before the release, since it reads the strings and arrays the
    // decoder allocated.
    if (ok) ok = encode(f, &obj, out);
    // Runs after a failed decoding too, because fields read before the failure may already own
    // memory.
    release(f, &obj);
    return ok;
}

// Four bytes with the highest first, as XDR sends integers: word(68) is 00 00 00 44. Negative
// 32-bit values are passed in their two's complement form, so -2 is written as word(0xFFFFFFFE).
std::string word(uint32_t v)
{
    char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    return std::string(b, 4);
}

// XDR sends a 64-bit value as two words, the high one first: hyper(0x100000001) equals word(1) +
// word(1).
std::string hyper(uint64_t v)
{
    return word(uint32_t(v >> 32)) + word(uint32_t(v));
}

// Builds a counted string or counted opaque: the length, the bytes without a terminating zero,
// then zero bytes up to a multiple of four. The outer % 4 keeps a length that is already a
// multiple from gaining four more: "uasm" gets no padding, "xlate" gets three bytes, and an empty
// string is the length word alone.
std::string text(const std::string &s)
{
    return word((uint32_t)s.size()) + s + std::string((4 - s.size() % 4) % 4, '\0');
}

// Holds one index record with its fields filled, one nearly empty, and a pointer array over both.
// The records point into this same object, so it must stay where it was built and outlive their
// use; a copy would still point at the members of the first one.
struct records {
    char fid[6] = {1, 2, 3, 4, 5, 6};
    char cattr[3] = {'a', 'b', 'c'};
    // A chain of two entries, "uasm" first and "xlate" behind it through the third field. On the
    // wire an entry is a zero word for its null first pointer, a one before the name, the name
    // itself, then a presence word that says whether another entry follows.
    asmrec ar2 = {nullptr, (char *)"xlate", nullptr}, ar1 = {nullptr, (char *)"uasm", &ar2};
    idxrec6 r1, r2;
    idxrec6p ptrs[3];

    records()
    {
        memset(&r1, 0, sizeof r1);
        // Does not fit 32 bits on purpose: version 6 writes it as the words 1 and 1, version 5
        // keeps only the low word and writes 1.
        r1.sr_id = 0x100000001ull;
        r1.sr_size = 4096;
        r1.sr_savetime = 1700000000;
        r1.sr_appid = 68;
        r1.sr_filename = (char *)"/data/home/a.txt";
        // Six bytes, so the file id needs two bytes of padding on the wire; the three attribute
        // bytes below need one. Lengths that are no multiple of four make the padding visible in
        // the expected bytes.
        r1.fileid_len = sizeof fid;
        r1.fileid_val = fid;
        r1.sr_ar = &ar1;
        r1.sr_catype = 4;
        r1.clientattr_len = sizeof cattr;
        r1.clientattr_val = cattr;
        // Everything but the file name stays zero or null here, which gives the shortest form:
        // zero lengths and a false presence word for the module records.
        memset(&r2, 0, sizeof r2);
        r2.sr_filename = (char *)"/";
        // The null in the middle is a legal element. Arrays of records send a presence word per
        // element, so the count stays 3 and the hole becomes a single zero word between the two
        // records.
        ptrs[0] = &r1, ptrs[1] = nullptr, ptrs[2] = &r2;
    }
};

// Compares the start and the end of the record separately, leaving the module chain in the middle
// to the field checks after decoding.
TEST(BxrfxRec, IndexRecordWireOrder)
{
    records f;
    std::string wire;
    ASSERT_TRUE(encode(xdr_idxrec6, &f.r1, &wire));
    // The fixed part comes to 28 bytes (three 64-bit values and one word), the name adds 4 + 16,
    // the file id 4 + 6 + 2 and the presence word 4, so head covers the first 64 bytes.
    std::string head = hyper(0x100000001ull) + hyper(4096) + hyper(1700000000) + word(68) +
                       text("/data/home/a.txt") + text(std::string(f.fid, 6)) + word(1);
    EXPECT_EQ(wire.substr(0, head.size()), head);
    // The last 12 bytes are the word for sr_catype, the length 3, and "abc" with one zero byte.
    EXPECT_EQ(wire.substr(wire.size() - 12), word(4) + text("abc"));
    // Decoded back field for field.
    idxrec6 back;
    // Needed for the reason given in recode: the decoder must see null pointers before it will
    // allocate.
    memset(&back, 0, sizeof back);
    XDR x;
    __krzm_xdrmem_create(&x, wire.data(), (unsigned)wire.size(), XDR_DECODE);
    ASSERT_TRUE(xdr_idxrec6(&x, &back));
    EXPECT_EQ(back.sr_id, f.r1.sr_id);
    EXPECT_EQ(back.sr_savetime, f.r1.sr_savetime);
    EXPECT_STREQ(back.sr_filename, "/data/home/a.txt");
    // Stops the test on a wrong length, so that the memcmp below cannot read past what was
    // decoded.
    ASSERT_EQ(back.fileid_len, 6u);
    EXPECT_EQ(memcmp(back.fileid_val, f.fid, 6), 0);
    // The checks on sr_ar and on its next pointer are assertions because the following lines
    // dereference them.
    ASSERT_NE(back.sr_ar, nullptr);
    EXPECT_STREQ(back.sr_ar->ar_name, "uasm");
    ASSERT_NE(back.sr_ar->next, nullptr);
    EXPECT_STREQ(back.sr_ar->next->ar_name, "xlate");
    EXPECT_EQ(back.sr_catype, 4u);
    EXPECT_EQ(back.clientattr_len, 3u);
    release(xdr_idxrec6, &back);
    // A record without module records sends a false presence word.
    ASSERT_TRUE(encode(xdr_idxrec6, &f.r2, &wire));
    // Read in order: id, size and save time as 64-bit zeros, the application id, the name "/",
    // then zero words for the file id length, the module records, sr_catype and the attribute
    // length.
    EXPECT_EQ(wire,
              hyper(0) + hyper(0) + hyper(0) + word(0) + text("/") + word(0) + word(0) + word(0) + word(0));
}

// Shows both directions of the 32-bit form: wide values lose their high word when sent, and the
// 32-bit words are widened again when read, the counters without sign and the time with it.
TEST(BxrfxRec, Version5IndexRecordWidens)
{
    records f;
    // Chosen so that all three leading words come out as FFFFFFFF: 0x1FFFFFFFF loses its high 1,
    // 0xFFFFFFFF fits exactly, and -1 has the same bits. Decoding must then tell them apart by the
    // type of the field alone.
    f.r1.sr_id = 0x1FFFFFFFFull;
    f.r1.sr_size = 0xFFFFFFFFull;
    f.r1.sr_savetime = -1;
    std::string wire;
    ASSERT_TRUE(encode(xdr_v5idxrec, &f.r1, &wire));
    EXPECT_EQ(wire.substr(0, 16), word(0xFFFFFFFF) + word(0xFFFFFFFF) + word(0xFFFFFFFF) + word(68));
    idxrec6 back;
    memset(&back, 0, sizeof back);
    XDR x;
    __krzm_xdrmem_create(&x, wire.data(), (unsigned)wire.size(), XDR_DECODE);
    ASSERT_TRUE(xdr_v5idxrec(&x, &back));
    // The id does not come back as 0x1FFFFFFFF, since the high word was never sent. Widening it
    // with a sign would give 0xFFFFFFFFFFFFFFFF instead of 4294967295.
    EXPECT_EQ(back.sr_id, 4294967295u);
    EXPECT_EQ(back.sr_size, 4294967295u);
    // The same word FFFFFFFF must be read as signed here, otherwise times before 1970 would turn
    // into dates far in the future.
    EXPECT_EQ(back.sr_savetime, -1);
    EXPECT_STREQ(back.sr_filename, "/data/home/a.txt");
    release(xdr_v5idxrec, &back);
    // The status record: three 32-bit counters.
    bxrfx_stat st = {0x100000005ull, 6, 7};
    // The first counter, 0x100000005, is sent as 5, the low word only, in the same way as the
    // record id above.
    ASSERT_TRUE(encode(xdr_bxrfx5_stat, &st, &wire));
    EXPECT_EQ(wire, word(5) + word(6) + word(7));
}

// The match value decides which of the fields go on the wire. Every case fills both the single
// time and the range, so a routine that picks the wrong one shows up in the bytes.
TEST(BxrfxRec, TimeConditionsByMatch)
{
    // With no condition, only the match word is sent. A range sends its two 64-bit ends in version
    // 6, while version 5 has no range form and sends match 8 with the single time like its other
    // conditions.
    struct {
        enum_t match;
        std::string v6, v5;
    } cases[] = {
        {BXRFX_TM_NONE, word(0), word(0)},
        {BXRFX_TM_GE, word(5) + hyper(1700000000), word(5) + word(1700000000)},
        {BXRFX_TM_RANGE, word(8) + hyper(10) + hyper(20), word(8) + word(1700000000)},
        {BXRFX_TM_LE2, word(7) + hyper(1700000000), word(7) + word(1700000000)},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.match);
        // The range {10, 20} differs from the single time, so the expected bytes tell which of the
        // two was written.
        bxrfx6_qtime q6 = {c.match, 1700000000, {10, 20}};
        bxrfx_qtime q5 = {c.match, 1700000000};
        std::string wire, back;
        ASSERT_TRUE(encode(xdr_bxrfx6_qtime, &q6, &wire));
        EXPECT_EQ(wire, c.v6);
        // Fields that were not sent come back as zero. The comparison still holds, because the
        // second encoding skips the same fields.
        EXPECT_TRUE(recode(xdr_bxrfx6_qtime, wire, &back));
        EXPECT_EQ(back, wire);
        ASSERT_TRUE(encode(xdr_bxrfx_qtime, &q5, &wire));
        EXPECT_EQ(wire, c.v5);
        EXPECT_TRUE(recode(xdr_bxrfx_qtime, wire, &back));
        EXPECT_EQ(back, wire);
    }
}

// The key type governs both the layout and how many keys are allowed: up to BXRFX6_MAX_KEYS for a
// key list, one for a prefix, and any count for the type without keys, which sends none of them.
TEST(BxrfxRec, LookupKeysByTypeAndLimit)
{
    // Holds one key more than the limit, so even the case that has to be refused describes an
    // array that really has that many elements.
    std::vector<bxrfx6_filter_key> keys(BXRFX6_MAX_KEYS + 1);
    for (auto &k : keys)
        k = {LOOKUP_KEY_PATH, (char *)"/a", nullptr};
    bxrfx6_lookup_keys lk;
    memset(&lk, 0, sizeof lk);
    std::string wire, back;
    // Types 4 and 0 lie just outside the known values 1 to 3 and must be refused although their
    // key count is zero.
    struct {
        enum_t type;
        uint32_t nkeys;
        bool ok;
    } cases[] = {
        {LOOKUP_TYPE_KEYS, BXRFX6_MAX_KEYS, true},
        {LOOKUP_TYPE_KEYS, BXRFX6_MAX_KEYS + 1, false},
        {LOOKUP_TYPE_PREFIX, 1, true},
        {LOOKUP_TYPE_PREFIX, 2, false},
        {LOOKUP_TYPE_NOKEYS, 5, true},
        {4, 0, false},
        {0, 0, false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.nkeys));
        lk.type = c.type;
        // The count 5 with LOOKUP_TYPE_NOKEYS must be ignored: the keys are not part of that form,
        // so neither the count nor the array is written.
        lk.keys.keys_len = c.nkeys;
        lk.keys.keys_val = keys.data();
        // The return type and the levels are filled for every case, but a prefix sends only the
        // levels and a key list only the return type.
        lk.ret_type = LOOKUP_RET_LATEST;
        lk.level = 1;
        lk.level_comp = 1;
        EXPECT_EQ(encode(xdr_bxrfx6_lookup_keys, &lk, &wire), c.ok);
        // A refused encoding leaves wire with the bytes of an earlier case, so there is nothing to
        // compare.
        if (!c.ok) continue;
        if (c.type == LOOKUP_TYPE_NOKEYS) {
            EXPECT_EQ(wire, word(3));
        }
        if (c.type == LOOKUP_TYPE_PREFIX) {
            // The words are the type, the level, its comparison, the key count and the key's own
            // type, followed by the path. Several of them are 1 here; the prefix row of the record
            // table further down uses level 3 and comparison 2, which settles their order.
            EXPECT_EQ(wire, word(2) + word(1) + word(1) + word(1) + word(1) + text("/a"));
        }
        EXPECT_TRUE(recode(xdr_bxrfx6_lookup_keys, wire, &back));
        EXPECT_EQ(back, wire);
    }
    // Decoding counts above the limits fails: 10001 keys, 2 prefix keys, an unknown type.
    std::string many = word(1) + word(BXRFX6_MAX_KEYS + 1);
    // Key type 3 carries no data, so one word makes a complete key. With the return type added
    // after the loop the input is well formed apart from its count, and running out of bytes
    // cannot be what makes it fail.
    for (int i = 0; i <= BXRFX6_MAX_KEYS; i++)
        many += word(3);
    many += word(1);
    EXPECT_FALSE(recode(xdr_bxrfx6_lookup_keys, many, &back));
    // A complete prefix record, type 2 with both levels at 1 and two keys of type 3, so that only
    // the count of 2 is wrong.
    EXPECT_FALSE(
        recode(xdr_bxrfx6_lookup_keys, word(2) + word(1) + word(1) + word(2) + word(3) + word(3), &back));
    EXPECT_FALSE(recode(xdr_bxrfx6_lookup_keys, word(9), &back));
    // A file-id key carries an optional id; any other key type nothing.
    char id[2] = {7, 8};
    // The id bytes are counted, not terminated by a zero, so the length 2 must be given with them.
    bxrfx_fid fid = {2, id};
    bxrfx6_filter_key k = {LOOKUP_KEY_FILEID, nullptr, &fid};
    ASSERT_TRUE(encode(xdr_bxrfx6_filter_key, &k, &wire));
    // After the key type comes a presence word, then the counted id: 2, 1, 2, and the two bytes
    // with two zeros. A null pointer would end the key after a presence word of zero.
    EXPECT_EQ(wire, word(2) + word(1) + text(std::string(id, 2)));
    k = {9, nullptr, nullptr};
    // The query filter takes the same record type as the filter key. An unrecognised key type is
    // not an error here, unlike an unrecognised lookup type: the type word is simply sent alone.
    ASSERT_TRUE(encode(xdr_bxrfx6_query_filter, &k, &wire));
    EXPECT_EQ(wire, word(9));
}

// Checks the limit of 100 time conditions on the sending and on the receiving side, each time
// first at the limit or with otherwise complete data.
TEST(BxrfxRec, MultiQueryTimeConditionLimit)
{
    // One condition above the limit, so raising the length to 101 below still describes real
    // elements.
    std::vector<bxrfx6_qtime> qt(BXRFX6_MAX_QTIMES + 1, bxrfx6_qtime{BXRFX_TM_EQ, 5, {0, 0}});
    bxrfx6_multi_query q;
    memset(&q, 0, sizeof q);
    q.appid = 68;
    // The type without keys shrinks the key part to a single word, which leaves the count of time
    // conditions at a fixed place, in the fourth word.
    q.keys.type = LOOKUP_TYPE_NOKEYS;
    q.max_recs = 500;
    q.qtimes.qtimes_val = qt.data();
    std::string wire, back;
    q.qtimes.qtimes_len = BXRFX6_MAX_QTIMES;
    ASSERT_TRUE(encode(xdr_bxrfx6_multi_query, &q, &wire));
    EXPECT_EQ(wire.substr(0, 16), word(68) + word(3) + word(500) + word(100));
    EXPECT_TRUE(recode(xdr_bxrfx6_multi_query, wire, &back));
    q.qtimes.qtimes_len = BXRFX6_MAX_QTIMES + 1;
    EXPECT_FALSE(encode(xdr_bxrfx6_multi_query, &q, &wire));
    std::string over = word(68) + word(3) + word(500) + word(101);
    // A condition without a time is one zero word, so 101 of them complete the input and the count
    // alone is at fault.
    for (int i = 0; i < 101; i++)
        over += word(0);
    EXPECT_FALSE(recode(xdr_bxrfx6_multi_query, over, &back));
}

// Covers the shape shared by the replies: a status word that selects either the result or the
// error. An unknown status has no form at all and must fail in both directions.
TEST(BxrfxRec, RepliesBothWaysAndUnknownStatus)
{
    records f;
    bxrfx_last cur;
    // The cursor is 32 opaque bytes of fixed size, so it travels without a length word. A repeated
    // byte value makes it easy to find in the output.
    memset(cur.bl_bytes, 0x5A, sizeof cur.bl_bytes);
    bxrfx6_lookup_res lr;
    memset(&lr, 0, sizeof lr);
    lr.status = BXRSTATUS_OK;
    lr.last = &cur;
    lr.recs = {3, f.ptrs};
    std::string wire, back;
    ASSERT_TRUE(encode(xdr_bxrfx6_lookup_res, &lr, &wire));
    // The 48 bytes are the status, the cursor's presence word, its 32 bytes, the record count and
    // the presence word of the first record: 4 + 4 + 32 + 4 + 4.
    EXPECT_EQ(wire.substr(0, 48), word(0) + word(1) + std::string(32, 0x5A) + word(3) + word(1));
    ASSERT_TRUE(recode(xdr_bxrfx6_lookup_res, wire, &back));
    EXPECT_EQ(back, wire);
    // An absent cursor: the lookup is complete.
    lr.last = nullptr;
    lr.recs = {0, nullptr};
    ASSERT_TRUE(encode(xdr_bxrfx6_lookup_res, &lr, &wire));
    // A complete lookup without records is still three words: status, no cursor, and a count of
    // zero.
    EXPECT_EQ(wire, word(0) + word(0) + word(0));
    // Every reply union: status 1 carries an error, status 2 fails to decode.
    std::string err = word(1) + word(83001) + text("index down");
    std::string bad = word(2) + word(0) + word(0) + word(0) + word(0);
// Runs one reply routine against both inputs, with #F naming the routine in a failure. For the
// error input only the success of the round trip is checked, not the bytes it gives back.
#define BOTH(F)                                                                                              \
    EXPECT_TRUE(recode(F, err, &back)) << #F;                                                                \
    EXPECT_FALSE(recode(F, bad, &back)) << #F;
    BOTH(xdr_bxrstat);
    BOTH(xdr_bxrstat_lst);
    BOTH(xdr_bxrfx_start_res);
    BOTH(xdr_bxrfx6_lookup_res);
    BOTH(xdr_bxrfx6_one_lookup_res);
    BOTH(xdr_bxrfx6_multi_lookup_res);
    BOTH(xdr_bxrfx6_info_res);
    BOTH(xdr_bxrfx_lookup_res);
    BOTH(xdr_bxrfx_info_res);
    BOTH(xdr_bxrfx_sessions_res);
#undef BOTH
    // The sending side must refuse status 2 as well, so that a reply with a status of no known
    // form never reaches the wire.
    bxrstat st = {2, {}};
    EXPECT_FALSE(encode(xdr_bxrstat, &st, &wire));
    // A decoded error keeps its code and text.
    bxrstat es;
    // Decoded by hand instead of through recode, because recode releases its record before
    // returning and the code and text could not be looked at afterwards.
    memset(&es, 0, sizeof es);
    XDR x;
    __krzm_xdrmem_create(&x, err.data(), (unsigned)err.size(), XDR_DECODE);
    ASSERT_TRUE(xdr_bxrstat(&x, &es));
    EXPECT_EQ(es.err.code, 83001);
    EXPECT_STREQ(es.err.text, "index down");
    release(xdr_bxrstat, &es);
}

// Input that lies about its size must fail cleanly, and so must input that stops early. Failure
// here also means releasing the parts already decoded, which recode does after each attempt.
TEST(BxrfxRec, HostileCountsAndCutReplies)
{
    records f;
    std::string back;
    // Counts and lengths far beyond the bytes held are refused before allocation.
    EXPECT_FALSE(recode(xdr_idxrec6a, word(0x7FFFFFFF) + word(1), &back));
    // A length this close to the top of the 32-bit range is also a trap for arithmetic: adding
    // even 16 to 0xFFFFFFF0 wraps to zero in 32 bits, so the bound must be checked before the
    // length is used in sums.
    EXPECT_FALSE(recode(xdr_bxrfx_handle, word(0xFFFFFFF0) + word(0), &back));
    EXPECT_FALSE(recode(xdr_bxrfx6_multi_lookup_res, word(0) + word(0) + word(BXRFX6_MAX_KEYS + 1), &back));
    // The count 0x40000000 times an element size of four is already 0x100000000, which is zero in
    // 32 bits. Multiplying before checking the count could therefore end in a tiny allocation.
    EXPECT_FALSE(recode(xdr_bxrfx_sessions_res, word(0) + word(0x40000000), &back));
    // A name above 1536 bytes is refused.
    std::string longname = text(std::string(1537, 'n'));
    EXPECT_FALSE(recode(xdr_BXRFX_START_6_args, longname + word(0) + word(0), &back));
    // The longest name allowed, 1536 bytes, followed by two zero words for the two remaining
    // arguments. It shows that the refusal above comes from the one extra byte and not from the
    // rest of the record.
    EXPECT_TRUE(recode(xdr_BXRFX_START_6_args, text(std::string(1536, 'n')) + word(0) + word(0), &back));
    // A lookup reply and a multi-lookup reply cut at every word fail and leave nothing allocated.
    bxrfx_last cur;
    memset(cur.bl_bytes, 1, sizeof cur.bl_bytes);
    // One answer with records and one with an error inside a reply that succeeds as a whole: each
    // answer has its own status. The cuts below thus fall inside the records, the cursor and the
    // error text alike.
    bxrfx6_one_lookup_res one[2];
    memset(one, 0, sizeof one);
    one[0].recs = {3, f.ptrs};
    one[1].status = BXRSTATUS_FAIL;
    one[1].err.code = 5;
    one[1].err.text = (char *)"no such file";
    bxrfx6_multi_lookup_res mr;
    memset(&mr, 0, sizeof mr);
    mr.last = &cur;
    mr.res = {2, one};
    std::string wire;
    ASSERT_TRUE(encode(xdr_bxrfx6_multi_lookup_res, &mr, &wire));
    // (a decoded error is sent again with its fields after the text, so only success is compared)
    ASSERT_TRUE(recode(xdr_bxrfx6_multi_lookup_res, wire, &back));
    // XDR data moves in units of four bytes, so stepping by four cuts at each unit boundary. The
    // last cut lacks just one word and still has to fail.
    for (size_t n = 0; n < wire.size(); n += 4)
        EXPECT_FALSE(recode(xdr_bxrfx6_multi_lookup_res, wire.substr(0, n), &back)) << n;
    // The version 5 lookup reply uses its own routine for the short records but the same pointer
    // array, including its null element, and goes through the same cuts.
    bxrfx_lookup_res l5;
    memset(&l5, 0, sizeof l5);
    l5.recs = {3, f.ptrs};
    ASSERT_TRUE(encode(xdr_bxrfx_lookup_res, &l5, &wire));
    for (size_t n = 0; n < wire.size(); n += 4)
        EXPECT_FALSE(recode(xdr_bxrfx_lookup_res, wire.substr(0, n), &back)) << n;
}

// Spells out the argument records from words and strings, so the order of the fields can be read
// here; the later table holds the same kind of data as plain hex.
TEST(BxrfxRec, ArgumentRecords)
{
    records f;
    char hb[5] = {'h', 'a', 'n', 'd', 'l'};
    bxrfx_handle h = {5, hb};
    // A handle is counted opaque data: the length 5, five bytes and three zero bytes, 12 in all.
    std::string H = text(std::string(hb, 5));
    bxrfx6_query q = {(char *)"/data", nullptr, 68, {BXRFX_TM_NONE, 0, {0, 0}}};
    // The missing file id costs one zero word between the name and the application id, and the
    // time condition without a time costs another.
    std::string Q = text("/data") + word(0) + word(68) + word(0);
    bxrfx_query q5 = {(char *)"/data", nullptr, {BXRFX_TM_GT, 1700000000}};
    // The version 5 query has no application id of its own, so the match word 3 and its 32-bit
    // time follow directly after the absent file id.
    std::string Q5 = text("/data") + word(0) + word(3) + word(1700000000);
    std::string wire, back;
// The object is copied into a local because the routines need an address and most arguments are
// temporaries. Braced objects must be wrapped in parentheses, as the preprocessor would otherwise
// split them at their commas. The assertion returns from the whole test, so later checks do not
// run on stale bytes.
#define CHECK(F, OBJ, BYTES)                                                                                 \
    do {                                                                                                     \
        auto o = OBJ;                                                                                        \
        ASSERT_TRUE(encode(F, &o, &wire)) << #F;                                                             \
        EXPECT_EQ(wire, BYTES) << #F;                                                                        \
        EXPECT_TRUE(recode(F, wire, &back)) << #F;                                                           \
        EXPECT_EQ(back, wire) << #F;                                                                         \
    } while (0)
    CHECK(xdr_BXRFX_START_6_args, (BXRFX_START_6_args{(char *)"client", 68, BXRFX_STYPE_SAVE}),
          text("client") + word(68) + word(1));
    CHECK(xdr_BXRFX_END_6_args, (BXRFX_END_6_args{h, BXRFX_ENDOP_NORMAL}), H + word(1));
    CHECK(xdr_BXRFX_STORE_6_args, (BXRFX_STORE_6_args{h, 0, nullptr}), H + word(0) + word(0));
    // The zero word after the handle is the absent cursor, which is optional. The query is
    // required and has no presence word, so its name follows at once.
    CHECK(xdr_BXRFX_LOOKUP_6_args, (BXRFX_LOOKUP_6_args{h, nullptr, &q, 1000}), H + word(0) + Q + word(1000));
    CHECK(xdr_BXRFX_INFO_6_args, (BXRFX_INFO_6_args{(char *)"c", &q}), text("c") + Q);
    CHECK(xdr_BXRFX_MANAGE_6_args, (BXRFX_MANAGE_6_args{(char *)"c", BXRFXMANAGE_CROSSCHECK}),
          text("c") + word(1));
    CHECK(xdr_BXRFX_SET_6_args, (BXRFX_SET_6_args{h, nullptr}), H + word(0));
    CHECK(xdr_BXRFX_MULTI_STORE_6_args, (BXRFX_MULTI_STORE_6_args{h, nullptr}), H + word(0));
    CHECK(xdr_BXRFX_START_args, (BXRFX_START_args{(char *)"c", 7, BXRFX_STYPE_READ}),
          text("c") + word(7) + word(0));
    CHECK(xdr_BXRFX_DELETE_args, (BXRFX_DELETE_args{h, &q5, 1}), H + Q5 + word(1));
    CHECK(xdr_BXRFX_LOOKUP_args, (BXRFX_LOOKUP_args{h, nullptr, &q5, 9}), H + word(0) + Q5 + word(9));
    // The signed argument -2 goes out as FFFFFFFE and must survive the round trip without losing
    // its sign bits.
    CHECK(xdr_BXRFX_MANAGE_args, (BXRFX_MANAGE_args{(char *)"c", 1, 1, -2, 0}),
          text("c") + word(1) + word(1) + word(0xFFFFFFFE) + word(0));
    CHECK(xdr_BXRFX_INFO_args, (BXRFX_INFO_args{(char *)"c", 3, &q5}), text("c") + word(3) + Q5);
    CHECK(xdr_BXRFX_FLUSH_args, (BXRFX_FLUSH_args{(char *)"c"}), text("c"));
#undef CHECK
    // Required queries cannot be sent missing.
    BXRFX_LOOKUP_6_args missing = {h, nullptr, nullptr, 1};
    // There is no encoding for an absent query, since no presence word exists for it. The routine
    // has to return false for the null pointer rather than follow it.
    EXPECT_FALSE(encode(xdr_BXRFX_LOOKUP_6_args, &missing, &wire));
    // The store arguments of version 5 carry the short record, then the bool.
    BXRFX_STORE_args s5 = {h, f.r2, 1};
    ASSERT_TRUE(encode(xdr_BXRFX_STORE_args, &s5, &wire));
    // Version 5 always sends a record here, so there is no presence word in front of it; the
    // version 6 store takes a pointer and writes one. The short record has four leading words
    // instead of three 64-bit values and a word.
    EXPECT_EQ(wire, H + word(0) + word(0) + word(0) + word(0) + text("/") + word(0) + word(0) + word(0) +
                        word(0) + word(1));
}

// The recording handle: every stub waits BXRFX_CALL_TIMEOUT; arguments that fail to encode leave args as it
// was.
struct fakeclnt : mediatest::fakeclnt {
    fakeclnt() : mediatest::fakeclnt(BXRFX_CALL_TIMEOUT, false) {}
};

// Follows a session through the stubs in order: start gives the handle that the later calls pass
// on, and its result is released only at the end.
TEST(BxrfxClnt, StubsSendTheirFieldsAndReleaseFailures)
{
    records f;
    fakeclnt fc;
    bxrfx_start_res sr;
    // The canned reply a successful start decodes: status 0 and a handle of two bytes.
    fc.reply = word(0) + text("H1");
    // On success a stub returns the result buffer it was given, which is why the pointers are
    // compared.
    ASSERT_EQ(clntbxrfx_start_6_6((char *)"client", 68, BXRFX_STYPE_SAVE, &fc.clnt, &sr), &sr);
    EXPECT_EQ(fc.proc, (uint32_t)BXRFX_START_6);
    EXPECT_EQ(fc.args, text("client") + word(68) + word(1));
    ASSERT_EQ(sr.handle.bxrfx_handle_len, 2u);
    // Copies the length and the pointer, not the bytes, so h is valid only until sr is released at
    // the end of the test.
    bxrfx_handle h = sr.handle;
    // A lookup whose reply carries records but fails after decoding: buffer released and zeroed.
    bxrfx6_query q = {(char *)"/data", nullptr, 68, {BXRFX_TM_NONE, 0, {0, 0}}};
    // Left uninitialised on purpose: if its pointer is null after the failed call, the stub itself
    // has cleared the buffer.
    bxrfx6_lookup_res lr;
    bxrfx6_lookup_res ok;
    memset(&ok, 0, sizeof ok);
    ok.recs = {3, f.ptrs};
    // The reply bytes come from the same routine the stub decodes with, which gives it three
    // records, one of them null, to allocate and then to release.
    ASSERT_TRUE(encode(xdr_bxrfx6_lookup_res, &ok, &fc.reply));
    fc.after = RPC_TIMEDOUT;
    EXPECT_EQ(clntbxrfx_lookup_6_6(h, nullptr, &q, 100, &fc.clnt, &lr), nullptr);
    EXPECT_EQ(lr.recs.idxrec6a_val, nullptr);
    EXPECT_EQ(fc.proc, (uint32_t)BXRFX_LOOKUP_6);
    fc.after = RPC_SUCCESS;
    // The reply set above serves again. Only the status given after decoding has changed, so the
    // two calls differ in nothing but the outcome.
    ASSERT_EQ(clntbxrfx_lookup_6_6(h, nullptr, &q, 100, &fc.clnt, &lr), &lr);
    EXPECT_EQ(lr.last, nullptr) << "complete";
    // Guards the element accesses below; a shorter array would make them read out of bounds.
    ASSERT_EQ(lr.recs.idxrec6a_len, 3u);
    EXPECT_STREQ(lr.recs.idxrec6a_val[0]->sr_filename, "/data/home/a.txt");
    EXPECT_EQ(lr.recs.idxrec6a_val[1], nullptr);
    // After a success the caller owns the decoded records and has to release them, whereas the
    // failed call above left nothing to free.
    release(xdr_bxrfx6_lookup_res, &lr);
    // Flush of version 5 has no reply; multi-store returns the stored count.
    fc.reply.clear();
    EXPECT_TRUE(clntbxrfx_flush_5((char *)"client", &fc.clnt));
    EXPECT_EQ(fc.proc, (uint32_t)BXRFX_FLUSH);
    EXPECT_EQ(fc.args, text("client"));
    // Status 0 followed by the count; the reply repeats no records.
    fc.reply = word(0) + word(3);
    bxrstat_lst sl;
    idxrec6a recs = {3, f.ptrs};
    ASSERT_EQ(clntbxrfx_multi_store_6_6(h, &recs, &fc.clnt, &sl), &sl);
    EXPECT_EQ(sl.count, 3u);
    EXPECT_EQ(fc.proc, (uint32_t)BXRFX_MULTI_STORE_6);
    fc.reply = word(0);
    bxrstat st;
    // This status stays set for both calls that follow. The end stub reports it as a null pointer,
    // the null stub, which has no result buffer, as zero.
    fc.after = RPC_PROCUNAVAIL;
    EXPECT_EQ(clntbxrfx_end_6_6(h, BXRFX_ENDOP_NORMAL, &fc.clnt, &st), nullptr);
    EXPECT_FALSE(clntbxrfx_null_6_6(&fc.clnt));
    // Must stay last, because h points at the handle bytes this frees.
    release(xdr_bxrfx_start_res, &sr);
}

// Turns bytes into lower-case hex, two digits per byte, so a mismatch prints readably. The
// expected strings have to be in lower case as well.
std::string hex(const std::string &s)
{
    static const char d[] = "0123456789abcdef";
    std::string h;
    // The loop variable is unsigned because a byte such as 0xFF would be -1 in a signed char, and
    // shifting that would index before the digit table.
    for (unsigned char c : s) {
        h += d[c >> 4];
        h += d[c & 15];
    }
    return h;
}

// Adds handles, queries, keys and replies to the two records, mostly in pairs with the optional
// parts present and absent. Many members point at others, so a fixture must not be copied; a
// copy's destructor would also free the same attribute list a second time.
struct fixture : records {
    char hb[5] = {'h', 'a', 'n', 'd', 'l'};
    char ab[2] = {'A', 'B'};
    bxrfx_fid f2 = {2, ab};
    bxrfx_handle h = {5, hb};
    bxrfx_last cur;
    // Every optional part is present here, while q6n below has neither file id nor time condition.
    // The same holds for q5 and q5n.
    bxrfx6_query q6 = {(char *)"/data", &f2, 68, {BXRFX_TM_EQ, 7, {0, 0}}};
    bxrfx6_query q6n = {(char *)"/", nullptr, 0, {BXRFX_TM_NONE, 0, {0, 0}}};
    bxrfx6_search s6 = {(char *)"one", (char *)"three", 9, {BXRFX_TM_RANGE, 0, {1, 2}}};
    bxrfx_query q5 = {(char *)"client", &f2, {BXRFX_TM_LT, 1700000000}};
    bxrfx_query q5n = {(char *)"c", nullptr, {BXRFX_TM_NONE, 0}};
    bxrfx6_filter_key keys[2] = {{LOOKUP_KEY_PATH, (char *)"/data", nullptr},
                                 {LOOKUP_KEY_FILEID, nullptr, &f2}};
    bxrfx6_qtime qts[2] = {{BXRFX_TM_RANGE, 0, {1, 2}}, {BXRFX_TM_GE, 5, {0, 0}}};
    bxrfx6_multi_query mq;
    bxrfx6_one_lookup_res one[2];
    // The second session has empty strings at its start and end. They are sent as a length word of
    // zero, with no bytes and no presence word.
    bxrfx_sinfo si[2] = {{(char *)"a", (char *)"b", 1, BXRFX_STYPE_SAVE, (char *)"c", (char *)"d"},
                         {(char *)"", (char *)"e", 0, BXRFX_STYPE_PURGE, (char *)"f", (char *)""}};
    // The negative time checks sign handling in both widths: -5 is fffffffffffffffb as 64 bits and
    // fffffffb in the version 5 list.
    int64_t tv[2] = {1700000000, -5};
    idxrec6a recs;
    attrlist attrs = nullptr;

    fixture()
    {
        recs = {3, ptrs};
        memset(cur.bl_bytes, 0x5A, sizeof cur.bl_bytes);
        memset(&mq, 0, sizeof mq);
        mq.appid = 68;
        mq.keys.type = LOOKUP_TYPE_KEYS;
        mq.keys.keys = {2, keys};
        // The levels are not set, as a key list does not send them. On the wire it is the type,
        // the count, the keys and then this return type.
        mq.keys.ret_type = LOOKUP_RET_LATEST;
        mq.max_recs = 500;
        mq.qtimes = {2, qts};
        memset(one, 0, sizeof one);
        one[0].recs = {3, ptrs};
        // The failed answer comes last, so that a multi-lookup reply ends with its error text. The
        // check in the record table counts back from the end of the bytes and relies on this.
        one[1].status = BXRSTATUS_FAIL;
        one[1].err.code = 5;
        one[1].err.text = (char *)"no such file";
        // The list grows from a null pointer and is allocated by the call, unlike the other
        // members, so the destructor has to free it.
        attrlist_add(&attrs, "name", "value");
    }
    ~fixture() { attrlist_free(attrs); }
};

// The two functions hide the record type behind plain strings, which lets rows of different types
// share one array and one loop.
struct row {
    const char *name;
    std::function<bool(std::string *)> enc;
    std::function<bool(const std::string &, std::string *)> rec;
    const char *bytes;             // hex
    const char *errtext = nullptr; // the error text the bytes end with, if any
};

// Builds a row whose name is the routine and the object as written in the source. The object is
// evaluated when the function runs, not when the row is made, and the locals it names are captured
// by reference, so they must outlive the table. Objects with commas in braces need parentheses
// around them.
#define ROWE(F, OBJ, HEX, ERRTEXT)                                                                           \
    row                                                                                                      \
    {                                                                                                        \
#F " " #OBJ, [&](std::string *o) { auto v = OBJ; return encode(F, &v, o); },                         \
            [&](const std::string &w, std::string *o) { return recode(F, w, o); }, HEX, ERRTEXT       \
    }
// For records whose second encoding must equal the first one byte for byte.
#define ROW(F, OBJ, HEX) ROWE(F, OBJ, HEX, nullptr)

TEST(BxrfxRecords, EveryRecordTypeWritesItsBytesAndReadsThemBack)
{
    fixture f;
    // Cleared before the code and the text are filled in, so the remaining fields hold no stray
    // values when the record is encoded.
    errinfo err = {};
    err.code = 83001;
    err.text = (char *)"index down";
    times64_t times = {2, f.tv};
    bxrfx6_lookup_keys prefix;
    memset(&prefix, 0, sizeof prefix);
    prefix.type = LOOKUP_TYPE_PREFIX;
    // The count of 1 takes only the path key from the shared array of two, since a prefix allows
    // no more.
    prefix.keys = {1, f.keys};
    prefix.level = 3;
    prefix.level_comp = 2;
    // Zero apart from its type, which is all that is sent for it: the row below expects the single
    // word 3.
    bxrfx6_lookup_keys nokeys;
    memset(&nokeys, 0, sizeof nokeys);
    nokeys.type = LOOKUP_TYPE_NOKEYS;
    const row rows[] = {
        ROW(xdr_idxrec6, f.r1,
            "00000001000000010000000000001000000000006553f10000000044000000102f646174612f686f6d652f612e747874"
            "000000060102030405060000000000010000000000000001000000047561736d00000001000000000000000100000005"
            "786c61746500000000000000000000040000000361626300"),
        ROW(xdr_idxrec6, f.r2,
            "00000000000000000000000000000000000000000000000000000000000000012f000000000000000000000000000000"
            "00000000"),
        ROW(xdr_idxrec6p, &f.r1,
            "0000000100000001000000010000000000001000000000006553f10000000044000000102f646174612f686f6d652f61"
            "2e747874000000060102030405060000000000010000000000000001000000047561736d000000010000000000000001"
            "00000005786c61746500000000000000000000040000000361626300"),
        ROW(xdr_idxrec6p, (idxrec6p) nullptr, "00000000"),
        ROW(xdr_idxrec6a, f.recs,
            "000000030000000100000001000000010000000000001000000000006553f10000000044000000102f646174612f686f"
            "6d652f612e747874000000060102030405060000000000010000000000000001000000047561736d0000000100000000"
            "0000000100000005786c6174650000000000000000000004000000036162630000000000000000010000000000000000"
            "0000000000000000000000000000000000000000000000012f00000000000000000000000000000000000000"),
        ROW(xdr_idxrec6a, (idxrec6a{0, nullptr}), "00000000"),
        ROW(xdr_v5idxrec, f.r1,
            "00000001000010006553f10000000044000000102f646174612f686f6d652f612e747874000000060102030405060000"
            "000000010000000000000001000000047561736d00000001000000000000000100000005786c61746500000000000000"
            "000000040000000361626300"),
        ROW(xdr_v5idxrec, f.r2,
            "00000000000000000000000000000000000000012f00000000000000000000000000000000000000"),
        ROW(xdr_saverecp, &f.r1,
            "0000000100000001000010006553f10000000044000000102f646174612f686f6d652f612e7478740000000601020304"
            "05060000000000010000000000000001000000047561736d00000001000000000000000100000005786c617465000000"
            "00000000000000040000000361626300"),
        ROW(xdr_saverecp, (saverecp) nullptr, "00000000"),
        ROW(xdr_sreca, f.recs,
            "000000030000000100000001000010006553f10000000044000000102f646174612f686f6d652f612e74787400000006"
            "0102030405060000000000010000000000000001000000047561736d00000001000000000000000100000005786c6174"
            "650000000000000000000004000000036162630000000000000000010000000000000000000000000000000000000001"
            "2f00000000000000000000000000000000000000"),
        ROW(xdr_bxrfx_fid, f.f2, "0000000241420000"),
        ROW(xdr_bxrfx_fid, (bxrfx_fid{0, nullptr}), "00000000"),
        ROW(xdr_bxrfx_handle, f.h, "0000000568616e646c000000"),
        ROW(xdr_bxrfx_last, f.cur, "5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a"),
        ROW(xdr_bxrfx6_timerange, (bxrfx6_timerange{-1, 0x100000002ll}), "ffffffffffffffff0000000100000002"),
        ROW(xdr_bxrfx6_qtime, (bxrfx6_qtime{BXRFX_TM_NONE, 1, {2, 3}}), "00000000"),
        ROW(xdr_bxrfx6_qtime, (bxrfx6_qtime{BXRFX_TM_EQ, 1, {2, 3}}), "000000010000000000000001"),
        ROW(xdr_bxrfx6_qtime, (bxrfx6_qtime{BXRFX_TM_RANGE, 1, {2, 3}}),
            "0000000800000000000000020000000000000003"),
        ROW(xdr_bxrfx_qtime, (bxrfx_qtime{BXRFX_TM_NONE, 1}), "00000000"),
        ROW(xdr_bxrfx_qtime, (bxrfx_qtime{BXRFX_TM_GT, -2}), "00000003fffffffe"),
        ROW(xdr_bxrfx6_query, f.q6,
            "000000052f6461746100000000000001000000024142000000000044000000010000000000000007"),
        ROW(xdr_bxrfx6_query, f.q6n, "000000012f000000000000000000000000000000"),
        ROW(xdr_bxrfx6_search, f.s6,
            "000000036f6e6500000000057468726565000000000000090000000800000000000000010000000000000002"),
        ROW(xdr_bxrfx_query, f.q5, "00000006636c69656e740000000000010000000241420000000000046553f100"),
        ROW(xdr_bxrfx_query, f.q5n, "00000001630000000000000000000000"),
        ROW(xdr_bxrfx6_filter_key, f.keys[0], "00000001000000052f64617461000000"),
        ROW(xdr_bxrfx6_filter_key, f.keys[1], "00000002000000010000000241420000"),
        ROW(xdr_bxrfx6_filter_key, (bxrfx6_filter_key{LOOKUP_KEY_FILEID, nullptr, nullptr}),
            "0000000200000000"),
        ROW(xdr_bxrfx6_filter_key, (bxrfx6_filter_key{7, nullptr, nullptr}), "00000007"),
        ROW(xdr_bxrfx6_query_filter, f.keys[0], "00000001000000052f64617461000000"),
        ROW(xdr_bxrfx6_lookup_keys, f.mq.keys,
            "000000010000000200000001000000052f646174610000000000000200000001000000024142000000000002"),
        ROW(xdr_bxrfx6_lookup_keys, prefix,
            "0000000200000003000000020000000100000001000000052f64617461000000"),
        ROW(xdr_bxrfx6_lookup_keys, nokeys, "00000003"),
        ROW(xdr_bxrfx6_multi_query, f.mq,
            "00000044000000010000000200000001000000052f646174610000000000000200000001000000024142000000000002"
            "000001f4000000020000000800000000000000010000000000000002000000050000000000000005"),
        ROW(xdr_bxrstat, (bxrstat{BXRSTATUS_OK, {}}), "00000000"),
        ROWE(xdr_bxrstat, (bxrstat{BXRSTATUS_FAIL, err}), "00000001000144390000000a696e64657820646f776e0000",
             "index down"),
        ROW(xdr_bxrstat_lst, (bxrstat_lst{BXRSTATUS_OK, 3, {}}), "0000000000000003"),
        ROWE(xdr_bxrstat_lst, (bxrstat_lst{BXRSTATUS_FAIL, 3, err}),
             "00000001000144390000000a696e64657820646f776e0000", "index down"),
        ROW(xdr_bxrfx_start_res, (bxrfx_start_res{BXRSTATUS_OK, f.h, {}}),
            "000000000000000568616e646c000000"),
        ROWE(xdr_bxrfx_start_res, (bxrfx_start_res{BXRSTATUS_FAIL, f.h, err}),
             "00000001000144390000000a696e64657820646f776e0000", "index down"),
        ROW(xdr_bxrfx6_lookup_res, (bxrfx6_lookup_res{BXRSTATUS_OK, &f.cur, f.recs, {}}),
            "00000000000000015a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a0000000300000001"
            "00000001000000010000000000001000000000006553f10000000044000000102f646174612f686f6d652f612e747874"
            "000000060102030405060000000000010000000000000001000000047561736d00000001000000000000000100000005"
            "786c61746500000000000000000000040000000361626300000000000000000100000000000000000000000000000000"
            "000000000000000000000000000000012f00000000000000000000000000000000000000"),
        ROW(xdr_bxrfx6_lookup_res, (bxrfx6_lookup_res{BXRSTATUS_OK, nullptr, {0, nullptr}, {}}),
            "000000000000000000000000"),
        ROWE(xdr_bxrfx6_lookup_res, (bxrfx6_lookup_res{BXRSTATUS_FAIL, &f.cur, f.recs, err}),
             "00000001000144390000000a696e64657820646f776e0000", "index down"),
        ROW(xdr_bxrfx6_one_lookup_res, f.one[0],
            "00000000000000030000000100000001000000010000000000001000000000006553f10000000044000000102f646174"
            "612f686f6d652f612e747874000000060102030405060000000000010000000000000001000000047561736d00000001"
            "000000000000000100000005786c61746500000000000000000000040000000361626300000000000000000100000000"
            "000000000000000000000000000000000000000000000000000000012f0000000000000000000000000000000000000"
            "0"),
        ROWE(xdr_bxrfx6_one_lookup_res, f.one[1], "00000001000000050000000c6e6f20737563682066696c65",
             "no such file"),
        ROWE(xdr_bxrfx6_multi_lookup_res, (bxrfx6_multi_lookup_res{BXRSTATUS_OK, &f.cur, {2, f.one}, {}}),
             "00000000000000015a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a000000020000000"
             "0000000030000000100000001000000010000000000001000000000006553f10000000044000000102f646174612f68"
             "6f6d652f612e747874000000060102030405060000000000010000000000000001000000047561736d0000000100000"
             "0000000000100000005786c617465000000000000000000000400000003616263000000000000000001000000000000"
             "00000000000000000000000000000000000000000000000000012f00000000000000000000000000000000000000000"
             "00001000000050000000c6e6f20737563682066696c65",
             "no such file"),
        ROW(xdr_bxrfx6_multi_lookup_res, (bxrfx6_multi_lookup_res{BXRSTATUS_OK, nullptr, {0, nullptr}, {}}),
            "000000000000000000000000"),
        ROWE(xdr_bxrfx6_multi_lookup_res,
             (bxrfx6_multi_lookup_res{BXRSTATUS_FAIL, nullptr, {0, nullptr}, err}),
             "00000001000144390000000a696e64657820646f776e0000", "index down"),
        ROW(xdr_bxrfx_stat, (bxrfx_stat{0x100000001ull, 2, 3}),
            "000000010000000100000000000000020000000000000003"),
        ROW(xdr_bxrfx5_stat, (bxrfx_stat{5, 6, 7}), "000000050000000600000007"),
        ROW(xdr_bxrfx6_info_res, (bxrfx6_info_res{BXRSTATUS_OK, {1, 2, 3}, {}}),
            "00000000000000000000000100000000000000020000000000000003"),
        ROWE(xdr_bxrfx6_info_res, (bxrfx6_info_res{BXRSTATUS_FAIL, {1, 2, 3}, err}),
             "00000001000144390000000a696e64657820646f776e0000", "index down"),
        ROW(xdr_bxrfx_times, times, "00000002000000006553f100fffffffffffffffb"),
        ROW(xdr_bxrfx_lookup_res, (bxrfx_lookup_res{BXRSTATUS_OK, &f.cur, f.recs, {}}),
            "00000000000000015a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a0000000300000001"
            "00000001000010006553f10000000044000000102f646174612f686f6d652f612e747874000000060102030405060000"
            "000000010000000000000001000000047561736d00000001000000000000000100000005786c61746500000000000000"
            "000000040000000361626300000000000000000100000000000000000000000000000000000000012f00000000000000"
            "000000000000000000000000"),
        ROWE(xdr_bxrfx_lookup_res, (bxrfx_lookup_res{BXRSTATUS_FAIL, nullptr, {0, nullptr}, err}),
             "00000001000144390000000a696e64657820646f776e0000", "index down"),
        ROW(xdr_bxrfx_info_res, (bxrfx_info_res{BXRSTATUS_OK, {1, 2, 3}, {}}),
            "00000000000000010000000200000003"),
        ROWE(xdr_bxrfx_info_res, (bxrfx_info_res{BXRSTATUS_FAIL, {1, 2, 3}, err}),
             "00000001000144390000000a696e64657820646f776e0000", "index down"),
        ROW(xdr_bxrfx_sinfo, f.si[0],
            "00000001610000000000000162000000000000010000000100000001630000000000000164000000"),
        ROW(xdr_bxrfx_sessions, (bxrfx_sessions{2, f.si}),
            "000000020000000161000000000000016200000000000001000000010000000163000000000000016400000000000000"
            "00000001650000000000000000000002000000016600000000000000"),
        ROW(xdr_bxrfx_sessions_res, (bxrfx_sessions_res{BXRSTATUS_OK, {2, f.si}, {}}),
            "000000000000000200000001610000000000000162000000000000010000000100000001630000000000000164000000"
            "0000000000000001650000000000000000000002000000016600000000000000"),
        ROWE(xdr_bxrfx_sessions_res, (bxrfx_sessions_res{BXRSTATUS_FAIL, {0, nullptr}, err}),
             "00000001000144390000000a696e64657820646f776e0000", "index down"),
        ROW(xdr_BXRFX_START_6_args, (BXRFX_START_6_args{(char *)"client", 68, BXRFX_STYPE_SAVE}),
            "00000006636c69656e7400000000004400000001"),
        ROW(xdr_BXRFX_END_6_args, (BXRFX_END_6_args{f.h, BXRFX_ENDOP_PURGE}),
            "0000000568616e646c00000000000002"),
        ROW(xdr_BXRFX_STORE_6_args, (BXRFX_STORE_6_args{f.h, 1, &f.r1}),
            "0000000568616e646c000000000000010000000100000001000000010000000000001000000000006553f10000000044"
            "000000102f646174612f686f6d652f612e74787400000006010203040506000000000001000000000000000100000004"
            "7561736d00000001000000000000000100000005786c61746500000000000000000000040000000361626300"),
        ROW(xdr_BXRFX_STORE_6_args, (BXRFX_STORE_6_args{f.h, 0, nullptr}),
            "0000000568616e646c0000000000000000000000"),
        ROW(xdr_BXRFX_DELETE_SS_6_args, (BXRFX_DELETE_SS_6_args{f.h, times}),
            "0000000568616e646c00000000000002000000006553f100fffffffffffffffb"),
        ROW(xdr_BXRFX_LOOKUP_6_args, (BXRFX_LOOKUP_6_args{f.h, &f.cur, &f.q6, 1000}),
            "0000000568616e646c000000000000015a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a"
            "000000052f6461746100000000000001000000024142000000000044000000010000000000000007000003e8"),
        ROW(xdr_BXRFX_LOOKUP_6_args, (BXRFX_LOOKUP_6_args{f.h, nullptr, &f.q6n, 1}),
            "0000000568616e646c00000000000000000000012f00000000000000000000000000000000000001"),
        ROW(xdr_BXRFX_DELETE_CLIENT_6_args, (BXRFX_DELETE_CLIENT_6_args{(char *)"gone"}), "00000004676f6e65"),
        ROW(xdr_BXRFX_MANAGE_6_args, (BXRFX_MANAGE_6_args{(char *)"c", BXRFXMANAGE_CROSSCHECK}),
            "000000016300000000000001"),
        ROW(xdr_BXRFX_INFO_6_args, (BXRFX_INFO_6_args{(char *)"c", &f.q6}),
            "0000000163000000000000052f646174610000000000000100000002414200000000004400000001000000000000000"
            "7"),
        ROW(xdr_BXRFX_SET_6_args, (BXRFX_SET_6_args{f.h, f.attrs}),
            "0000000568616e646c00000000000001000000046e616d65000000010000000576616c7565000000000000000000000"
            "0"),
        ROW(xdr_BXRFX_SET_6_args, (BXRFX_SET_6_args{f.h, nullptr}), "0000000568616e646c00000000000000"),
        ROW(xdr_BXRFX_MULTIKEY_LOOKUP_BY_RANGE_6_args,
            (BXRFX_MULTIKEY_LOOKUP_BY_RANGE_6_args{f.h, &f.mq, &f.cur}),
            "0000000568616e646c00000000000044000000010000000200000001000000052f646174610000000000000200000001"
            "000000024142000000000002000001f40000000200000008000000000000000100000000000000020000000500000000"
            "00000005000000015a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a"),
        ROW(xdr_BXRFX_MULTIKEY_LOOKUP_BY_RANGE_6_args,
            (BXRFX_MULTIKEY_LOOKUP_BY_RANGE_6_args{f.h, &f.mq, nullptr}),
            "0000000568616e646c00000000000044000000010000000200000001000000052f646174610000000000000200000001"
            "000000024142000000000002000001f40000000200000008000000000000000100000000000000020000000500000000"
            "0000000500000000"),
        ROW(xdr_BXRFX_MULTI_STORE_6_args, (BXRFX_MULTI_STORE_6_args{f.h, &f.recs}),
            "0000000568616e646c00000000000001000000030000000100000001000000010000000000001000000000006553f100"
            "00000044000000102f646174612f686f6d652f612e747874000000060102030405060000000000010000000000000001"
            "000000047561736d00000001000000000000000100000005786c61746500000000000000000000040000000361626300"
            "000000000000000100000000000000000000000000000000000000000000000000000000000000012f00000000000000"
            "000000000000000000000000"),
        ROW(xdr_BXRFX_MULTI_STORE_6_args, (BXRFX_MULTI_STORE_6_args{f.h, nullptr}),
            "0000000568616e646c00000000000000"),
        ROW(xdr_BXRFX_SEARCH_6_args, (BXRFX_SEARCH_6_args{f.h, &f.cur, &f.s6, 20}),
            "0000000568616e646c000000000000015a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a"
            "000000036f6e65000000000574687265650000000000000900000008000000000000000100000000000000020000001"
            "4"),
        ROW(xdr_BXRFX_SEARCH_6_args, (BXRFX_SEARCH_6_args{f.h, nullptr, &f.s6, 20}),
            "0000000568616e646c00000000000000000000036f6e6500000000057468726565000000000000090000000800000000"
            "00000001000000000000000200000014"),
        ROW(xdr_BXRFX_START_args, (BXRFX_START_args{(char *)"c", 0xFFFFFFFFul, BXRFX_STYPE_DELETE_SS}),
            "0000000163000000ffffffff00000003"),
        ROW(xdr_BXRFX_END_args, (BXRFX_END_args{f.h, BXRFX_ENDOP_FAILED}),
            "0000000568616e646c00000000000000"),
        ROW(xdr_BXRFX_STORE_args, (BXRFX_STORE_args{f.h, f.r1, 1}),
            "0000000568616e646c00000000000001000010006553f10000000044000000102f646174612f686f6d652f612e747874"
            "000000060102030405060000000000010000000000000001000000047561736d00000001000000000000000100000005"
            "786c6174650000000000000000000004000000036162630000000001"),
        ROW(xdr_BXRFX_DELETE_args, (BXRFX_DELETE_args{f.h, &f.q5, 1}),
            "0000000568616e646c00000000000006636c69656e740000000000010000000241420000000000046553f1000000000"
            "1"),
        ROW(xdr_BXRFX_DELETE_SS_args, (BXRFX_DELETE_SS_args{f.h, times, 0}),
            "0000000568616e646c000000000000026553f100fffffffb00000000"),
        ROW(xdr_BXRFX_UPDATE_args, (BXRFX_UPDATE_args{f.h, &f.q5n, f.r2}),
            "0000000568616e646c000000000000016300000000000000000000000000000000000000000000000000000000000001"
            "2f00000000000000000000000000000000000000"),
        ROW(xdr_BXRFX_LOOKUP_args, (BXRFX_LOOKUP_args{f.h, &f.cur, &f.q5, 9}),
            "0000000568616e646c000000000000015a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a"
            "00000006636c69656e740000000000010000000241420000000000046553f10000000009"),
        ROW(xdr_BXRFX_LOOKUP_args, (BXRFX_LOOKUP_args{f.h, nullptr, &f.q5n, 9}),
            "0000000568616e646c000000000000000000000163000000000000000000000000000009"),
        ROW(xdr_BXRFX_DELETE_CLIENT_args, (BXRFX_DELETE_CLIENT_args{(char *)"gone"}), "00000004676f6e65"),
        ROW(xdr_BXRFX_MANAGE_args, (BXRFX_MANAGE_args{(char *)"c", 1, 1, -2, 0}),
            "00000001630000000000000100000001fffffffe00000000"),
        ROW(xdr_BXRFX_INFO_args, (BXRFX_INFO_args{(char *)"c", 3, &f.q5}),
            "00000001630000000000000300000006636c69656e740000000000010000000241420000000000046553f100"),
        ROW(xdr_BXRFX_FLUSH_args, (BXRFX_FLUSH_args{(char *)"flushed"}), "00000007666c757368656400"),
    };
    // Each row goes from the object to bytes, compared with the table, and from the bytes through
    // decoding to a second set of bytes.
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        std::string wire, back;
        // Without bytes the rest of the loop has nothing to work on, so a failed encoding ends the
        // test.
        ASSERT_TRUE(r.enc(&wire));
        EXPECT_EQ(hex(wire), r.bytes);
        EXPECT_TRUE(r.rec(wire, &back));
        if (r.errtext == nullptr) {
            EXPECT_EQ(hex(back), hex(wire));
            continue;
        }
        // A decoded error is sent again with its fields after its text: the bytes before it and the text
        // compared.
        size_t n = strlen(r.errtext), tail = 4 + (n + 3) / 4 * 4;
        // The sizes are unsigned, so a wire shorter than the tail would wrap the subtraction below
        // to a huge offset.
        ASSERT_GE(wire.size(), tail);
        size_t at = wire.size() - tail;
        EXPECT_EQ(hex(back.substr(0, at)), hex(wire.substr(0, at)));
        // Skips the length word at the offset and compares the text alone, without its padding or
        // the fields that follow it in the second encoding.
        EXPECT_EQ(back.substr(at + 4, n), r.errtext);
    }
}

using recorder = mediatest::fakeclnt;

// Bytes of an argument record through its routine.
template <class A> std::string argbytes(filter<A> f, A a)
{
    std::string w;
    EXPECT_TRUE(encode(f, &a, &w));
    return w;
}

// One stub call with what it must send. The arguments are encoded while the table is being built,
// separately from the call, so the stub's bytes are compared with an independent use of the
// argument record.
struct stub_row {
    const char *name;
    uint32_t proc;
    std::string args;                   // the bytes the stub must send
    std::function<bool(CLIENT *)> call; // the stub's answer: a result, or 1
};

// A stub with a result: the buffer on success, null and a zeroed buffer on failure.
template <class R> std::function<bool(CLIENT *)> with_result(std::function<R *(CLIENT *, R *)> stub)
{
    // The stub is captured by copy, as the returned function runs long after this parameter is
    // gone. Callers name R explicitly, because it cannot be deduced from a lambda.
    return [stub](CLIENT *c) { return mediatest::stub_result<R>(stub, c); };
}

// The trailing arguments are passed to the stub first, followed by the client handle and the
// result buffer, the order these stubs share. Stubs without a result or without arguments of their
// own do not fit this and are written out as plain rows.
#define STUB(STUB, PROC, ARGS, R, ...)                                                                       \
    stub_row                                                                                                 \
    {                                                                                                        \
#STUB, PROC, ARGS, with_result < R>([&](CLIENT *c, R *res) { return STUB(__VA_ARGS__, c, res); })    \
    }

// Version 6 stubs come first, then those of version 5. Each is called once with a working handle
// and once with one that times out.
TEST(BxrfxStubs, EveryStubSendsItsProcedureItsTimeOutAndItsArgumentBytes)
{
    fixture f;
    times64_t times = {2, f.tv};
    // An array and not a literal, because the stubs and argument records take a pointer to
    // non-const characters.
    char client[] = "client";
    const stub_row rows[] = {
        {"clntbxrfx_null_6_6", BXRFX_NULL_6, "", [](CLIENT *c) { return clntbxrfx_null_6_6(c) == 1; }},
        STUB(clntbxrfx_start_6_6, BXRFX_START_6,
             argbytes(xdr_BXRFX_START_6_args, BXRFX_START_6_args{client, 68, BXRFX_STYPE_SAVE}),
             bxrfx_start_res, client, 68, BXRFX_STYPE_SAVE),
        STUB(clntbxrfx_end_6_6, BXRFX_END_6,
             argbytes(xdr_BXRFX_END_6_args, BXRFX_END_6_args{f.h, BXRFX_ENDOP_PURGE}), bxrstat, f.h,
             BXRFX_ENDOP_PURGE),
        STUB(clntbxrfx_store_6_6, BXRFX_STORE_6,
             argbytes(xdr_BXRFX_STORE_6_args, BXRFX_STORE_6_args{f.h, 1, &f.r1}), bxrstat, f.h, 1, &f.r1),
        STUB(clntbxrfx_delete_ss_6_6, BXRFX_DELETE_SS_6,
             argbytes(xdr_BXRFX_DELETE_SS_6_args, BXRFX_DELETE_SS_6_args{f.h, times}), bxrstat, f.h, times),
        STUB(clntbxrfx_lookup_6_6, BXRFX_LOOKUP_6,
             argbytes(xdr_BXRFX_LOOKUP_6_args, BXRFX_LOOKUP_6_args{f.h, &f.cur, &f.q6, 1000}),
             bxrfx6_lookup_res, f.h, &f.cur, &f.q6, 1000),
        STUB(clntbxrfx_delete_client_6_6, BXRFX_DELETE_CLIENT_6,
             argbytes(xdr_BXRFX_DELETE_CLIENT_6_args, BXRFX_DELETE_CLIENT_6_args{client}), bxrstat, client),
        STUB(clntbxrfx_manage_6_6, BXRFX_MANAGE_6,
             argbytes(xdr_BXRFX_MANAGE_6_args, BXRFX_MANAGE_6_args{client, BXRFXMANAGE_CROSSCHECK}), bxrstat,
             client, BXRFXMANAGE_CROSSCHECK),
        STUB(clntbxrfx_info_6_6, BXRFX_INFO_6,
             argbytes(xdr_BXRFX_INFO_6_args, BXRFX_INFO_6_args{client, &f.q6}), bxrfx6_info_res, client,
             &f.q6),
        STUB(clntbxrfx_set_6_6, BXRFX_SET_6, argbytes(xdr_BXRFX_SET_6_args, BXRFX_SET_6_args{f.h, f.attrs}),
             bxrstat, f.h, f.attrs),
        STUB(clntbxrfx_multikey_lookup_by_range_6_6, BXRFX_MULTIKEY_LOOKUP_BY_RANGE_6,
             argbytes(xdr_BXRFX_MULTIKEY_LOOKUP_BY_RANGE_6_args,
                      BXRFX_MULTIKEY_LOOKUP_BY_RANGE_6_args{f.h, &f.mq, &f.cur}),
             bxrfx6_multi_lookup_res, f.h, &f.mq, &f.cur),
        STUB(clntbxrfx_multi_store_6_6, BXRFX_MULTI_STORE_6,
             argbytes(xdr_BXRFX_MULTI_STORE_6_args, BXRFX_MULTI_STORE_6_args{f.h, &f.recs}), bxrstat_lst, f.h,
             &f.recs),
        STUB(clntbxrfx_search_6_6, BXRFX_SEARCH_6,
             argbytes(xdr_BXRFX_SEARCH_6_args, BXRFX_SEARCH_6_args{f.h, &f.cur, &f.s6, 20}),
             bxrfx6_lookup_res, f.h, &f.cur, &f.s6, 20),
        {"clntbxrfx_null_5", BXRFX_NULL, "", [](CLIENT *c) { return clntbxrfx_null_5(c) == 1; }},
        STUB(clntbxrfx_start_5, BXRFX_START,
             argbytes(xdr_BXRFX_START_args, BXRFX_START_args{client, 0xFFFFFFFFul, BXRFX_STYPE_READ}),
             bxrfx_start_res, client, 0xFFFFFFFFul, BXRFX_STYPE_READ),
        STUB(clntbxrfx_end_5, BXRFX_END,
             argbytes(xdr_BXRFX_END_args, BXRFX_END_args{f.h, BXRFX_ENDOP_NORMAL}), bxrstat, f.h,
             BXRFX_ENDOP_NORMAL),
        STUB(clntbxrfx_store_5, BXRFX_STORE, argbytes(xdr_BXRFX_STORE_args, BXRFX_STORE_args{f.h, f.r1, 1}),
             bxrstat, f.h, f.r1, 1),
        STUB(clntbxrfx_delete_5, BXRFX_DELETE,
             argbytes(xdr_BXRFX_DELETE_args, BXRFX_DELETE_args{f.h, &f.q5, 1}), bxrstat, f.h, &f.q5, 1),
        STUB(clntbxrfx_delete_ss_5, BXRFX_DELETE_SS,
             argbytes(xdr_BXRFX_DELETE_SS_args, BXRFX_DELETE_SS_args{f.h, times, 1}), bxrstat, f.h, times, 1),
        STUB(clntbxrfx_update_5, BXRFX_UPDATE,
             argbytes(xdr_BXRFX_UPDATE_args, BXRFX_UPDATE_args{f.h, &f.q5, f.r2}), bxrstat, f.h, &f.q5, f.r2),
        STUB(clntbxrfx_lookup_5, BXRFX_LOOKUP,
             argbytes(xdr_BXRFX_LOOKUP_args, BXRFX_LOOKUP_args{f.h, &f.cur, &f.q5, 9}), bxrfx_lookup_res, f.h,
             &f.cur, &f.q5, 9),
        STUB(clntbxrfx_delete_client_5, BXRFX_DELETE_CLIENT,
             argbytes(xdr_BXRFX_DELETE_CLIENT_args, BXRFX_DELETE_CLIENT_args{client}), bxrstat, client),
        STUB(clntbxrfx_manage_5, BXRFX_MANAGE,
             argbytes(xdr_BXRFX_MANAGE_args, BXRFX_MANAGE_args{client, 1, 1, -2, 0}), bxrstat, client, 1, 1,
             -2, 0),
        STUB(clntbxrfx_info_5, BXRFX_INFO, argbytes(xdr_BXRFX_INFO_args, BXRFX_INFO_args{client, 3, &f.q5}),
             bxrfx_info_res, client, 3, &f.q5),
        {"clntbxrfx_sessions_5", BXRFX_SESSIONS, "",
         with_result<bxrfx_sessions_res>(
             [](CLIENT *c, bxrfx_sessions_res *r) { return clntbxrfx_sessions_5(c, r); })},
        {"clntbxrfx_flush_5", BXRFX_FLUSH, argbytes(xdr_BXRFX_FLUSH_args, BXRFX_FLUSH_args{client}),
         [&](CLIENT *c) { return clntbxrfx_flush_5(client, c) == 1; }},
    };
    // Thirteen stubs for each of the two versions. A row added or removed needs this number
    // changed with it, which keeps a stub from dropping out of the table unnoticed.
    EXPECT_EQ(sizeof rows / sizeof rows[0], 26u);
    for (const stub_row &r : rows) {
        SCOPED_TRACE(r.name);
        for (enum clnt_stat st : {RPC_SUCCESS, RPC_TIMEDOUT}) {
            // A new recorder for every call, so the procedure number and the arguments checked
            // below cannot be left over from an earlier one.
            recorder rec(BXRFX_CALL_TIMEOUT);
            rec.after = st;
            // The call reports true only when the stub gave its result, so it has to be true for
            // success and false for the time-out.
            EXPECT_EQ(r.call(&rec.clnt), st == RPC_SUCCESS);
            EXPECT_EQ(rec.proc, r.proc);
            // Holds for the time-out as well: the arguments are encoded before the call fails, so
            // the procedure and the bytes must be right in both rounds.
            EXPECT_TRUE(rec.encoded);
            EXPECT_EQ(hex(rec.args), hex(r.args));
        }
    }
    // A required query that is missing is not sent: the call fails with a zeroed result.
    recorder rec(BXRFX_CALL_TIMEOUT);
    // Not initialised, so the null pointer expected below can only come from the stub clearing the
    // buffer, even though no request was sent.
    bxrfx6_lookup_res lr;
    EXPECT_EQ(clntbxrfx_lookup_6_6(f.h, nullptr, nullptr, 1, &rec.clnt, &lr), nullptr);
    // Encoding stopped at the null query, so the recorder must not report a complete set of
    // arguments.
    EXPECT_FALSE(rec.encoded);
    EXPECT_EQ(lr.recs.idxrec6a_val, nullptr);
}

} // namespace
