// The client-file index records byte for byte: a row for every record type
// (every reply arm, every optional present and absent), each a filled record
// and the bytes its routine writes, decoded back and written again to the same
// bytes and released; and every client stub over a recording handle: its
// procedure number, its time-out and the bytes of its argument record.
#include "bxr/lib/media/bxrfx_clnt.h"
#include "bxr/lib/media/bxrfx_rec.h"
#include "tests/bxr/lib/media/fakeclnt.h"

#include <functional>
#include <gtest/gtest.h>
#include <string.h>
#include <string>
#include <vector>

namespace
{

// The one signature of an XDR routine. The stream's x_op decides whether a call writes, reads or
// releases the record, so encode and recode can run the same routine in all three modes.
template <class T> using filter = bool_t (*)(XDR *, T *);

// Runs f over obj in encode mode and cuts the output to the bytes written. obj is not const
// because an XDR routine takes a mutable pointer whatever its direction.
template <class T> bool encode(filter<T> f, T *obj, std::string *out)
{
    // 64 KiB is the ceiling for one record: the memory stream cannot grow, so a larger record
    // makes f return false here instead of being cut short. Raise it if a bigger sample is added.
    std::vector<char> buf(1 << 16);
    XDR x;
    __krzm_xdrmem_create(&x, buf.data(), (unsigned)buf.size(), XDR_ENCODE);
    // On failure out is left as the caller had it, so callers have to look at the return value
    // before they use the string.
    if (!f(&x, obj)) return false;
    *out = std::string(buf.data(), xdr_getpos(&x));
    return true;
}

// Decodes wire into a zeroed record, encodes it again and releases it; false when decoding fails.
template <class T> bool recode(filter<T> f, std::string wire, std::string *out)
{
    // T is deduced from the filter alone, so the decoded type is the one the routine was written
    // for.
    T obj;
    // The zeroing is required, not tidiness. An XDR decoder allocates storage where it finds a
    // null pointer and writes through a pointer that is already set, so leftover stack bytes would
    // be used as addresses. It also lets the release below run after a decode that stopped half
    // way, since members not reached are still null.
    memset(&obj, 0, sizeof obj);
    XDR x;
    // wire is taken by value because the stream wants a mutable char pointer. The caller's string,
    // which is compared later, cannot change.
    __krzm_xdrmem_create(&x, wire.data(), (unsigned)wire.size(), XDR_DECODE);
    // The routine must also consume the wire exactly. A decoder that drops a trailing field would
    // return true, and the position check is what turns that into a failure. The position is read
    // after f has run, which the order of the && guarantees.
    bool ok = f(&x, &obj) && xdr_getpos(&x) == wire.size();
    // The second encode has to come before the release, because obj still points at the strings
    // and arrays that the decoder allocated.
    if (ok) ok = encode(f, &obj, out);
    // Freeing neither reads nor writes wire bytes, so this stream gets an operation and no buffer.
    XDR fr;
    fr.x_op = XDR_FREE;
    // Runs whether or not the decode succeeded, so that a partly filled record is released too.
    // Its result does not count towards ok.
    f(&fr, &obj);
    return ok;
}

// Two lowercase digits per byte, high half first and no separators, the same form as the expected
// literals: the byte 0x5A becomes "5a".
std::string hex(const std::string &s)
{
    static const char d[] = "0123456789abcdef";
    std::string h;
    // The loop variable must be unsigned. With a signed char, 0xff would be -1, and both the shift
    // and the table index would go negative.
    for (unsigned char c : s) {
        h += d[c >> 4];
        h += d[c & 15];
    }
    return h;
}

// Sample values shared by both tests. The members point at one another and at the byte arrays
// inside the same object, so a copied or moved fixture would still refer to the old one; keep it
// in place for as long as its records are in use. Copying a single record out of it, as the rows
// do, is fine because the pointers still lead back here.
struct fixture {
    // The byte arrays have lengths 6, 3, 5 and 2, none a multiple of four, so the XDR zero padding
    // shows in the expected bytes. These six are written as 00000006 010203040506 0000.
    char fid[6] = {1, 2, 3, 4, 5, 6};
    char cattr[3] = {'a', 'b', 'c'};
    char hb[5] = {'h', 'a', 'n', 'd', 'l'};
    char ab[2] = {'A', 'B'};
    // A two-node list: ar1 leads to ar2, which ends it. On the wire a node is preceded by the word
    // 1 and the end of the list is the word 0. The null first member is written as a zero word,
    // and the name as a 1 followed by its length and text.
    asmrec ar2 = {nullptr, (char *)"xlate", nullptr}, ar1 = {nullptr, (char *)"uasm", &ar2};
    idxrec6 r1, r2;
    idxrec6p ptrs[3];
    bxrfx_fid f2 = {2, ab};
    bxrfx_handle h = {5, hb};
    bxrfx_last cur;
    // One query with its optional file id and a time condition, and next to it one without either.
    // Together they cover the present and the absent form of the pointer: 00000001 and the id, or
    // a lone 00000000.
    bxrfx6_query q6 = {(char *)"/data", &f2, 68, {BXRFX_TM_EQ, 7, {0, 0}}};
    bxrfx6_query q6n = {(char *)"/", nullptr, 0, {BXRFX_TM_NONE, 0, {0, 0}}};
    bxrfx6_search s6 = {(char *)"one", (char *)"three", 9, {BXRFX_TM_RANGE, 0, {1, 2}}};
    bxrfx_query q5 = {(char *)"client", &f2, {BXRFX_TM_LT, 1700000000}};
    bxrfx_query q5n = {(char *)"c", nullptr, {BXRFX_TM_NONE, 0}};
    // The type selects which of the two pointers is written. The path key gives 00000001 and the
    // string; the file id key gives 00000002, a presence word and the id.
    bxrfx6_filter_key keys[2] = {{LOOKUP_KEY_PATH, (char *)"/data", nullptr},
                                 {LOOKUP_KEY_FILEID, nullptr, &f2}};
    // One condition takes its value from the pair and the other from the single time, so the array
    // holds elements of different wire size: 20 bytes for the range and 12 for the other.
    bxrfx6_qtime qts[2] = {{BXRFX_TM_RANGE, 0, {1, 2}}, {BXRFX_TM_GE, 5, {0, 0}}};
    bxrfx6_multi_query mq;
    bxrfx6_one_lookup_res one[2];
    // The second entry has empty strings at its start and end. An empty string is just the length
    // word 00000000, with no text or padding after it.
    bxrfx_sinfo si[2] = {{(char *)"a", (char *)"b", 1, BXRFX_STYPE_SAVE, (char *)"c", (char *)"d"},
                         {(char *)"", (char *)"e", 0, BXRFX_STYPE_PURGE, (char *)"f", (char *)""}};
    // The second time is negative to show sign handling. As 64 bits -5 is fffffffffffffffb, and in
    // the version 5 records, which carry 32 bits, it is fffffffb.
    int64_t tv[2] = {1700000000, -5};
    idxrec6a recs;
    // Must start as null, because attrlist_add in the constructor extends whatever list this
    // points to.
    attrlist attrs = nullptr;

    fixture()
    {
        // Clearing first gives the fields not set below a known value. The expected bytes depend
        // on that, since a plain C struct starts with indeterminate contents.
        memset(&r1, 0, sizeof r1);
        // Both halves are non-zero, so the two record forms can be told apart. xdr_idxrec6 writes
        // 00000001 00000001, while xdr_v5idxrec writes just the low word 00000001.
        r1.sr_id = 0x100000001ull;
        r1.sr_size = 4096;
        // 1700000000 is 0x6553f100. It fits in 32 bits, so the same digits appear in both forms,
        // with a zero word in front of them in the 64-bit one.
        r1.sr_savetime = 1700000000;
        r1.sr_appid = 68;
        r1.sr_filename = (char *)"/data/home/a.txt";
        r1.fileid_len = sizeof fid;
        r1.fileid_val = fid;
        r1.sr_ar = &ar1;
        r1.sr_catype = 4;
        r1.clientattr_len = sizeof cattr;
        r1.clientattr_val = cattr;
        // The sparse counterpart of r1: a name and nothing else. In the 64-bit form that is 28
        // zero bytes for id, size, time and application, 8 bytes for "/", and 16 zero bytes for
        // the two empty byte strings, the absent list and the zero type, 52 in all. The version 5
        // form needs 40.
        memset(&r2, 0, sizeof r2);
        r2.sr_filename = (char *)"/";
        // The null in the middle checks that a gap survives the trip: it is written as 00000000
        // between two entries that begin with 00000001, and the count stays 3.
        ptrs[0] = &r1, ptrs[1] = nullptr, ptrs[2] = &r2;
        recs = {3, ptrs};
        // A non-zero pattern makes the cursor easy to find in a long expected string. It is
        // written as raw bytes with no length in front of it, preceded by a presence word where a
        // record holds it by pointer.
        memset(cur.bl_bytes, 0x5A, sizeof cur.bl_bytes);
        memset(&mq, 0, sizeof mq);
        mq.appid = 68;
        // With this type the wire holds the type, the key array and ret_type. level and level_comp
        // keep their zeros and are not sent.
        mq.keys.type = LOOKUP_TYPE_KEYS;
        mq.keys.keys = {2, keys};
        mq.keys.ret_type = LOOKUP_RET_LATEST;
        // 500 appears as 000001f4 after the keys, followed by the count and entries of qtimes.
        mq.max_recs = 500;
        mq.qtimes = {2, qts};
        // Zero is also the value of BXRSTATUS_OK, so one[0] is a success without its status being
        // set. one[1] becomes the failing arm below.
        memset(one, 0, sizeof one);
        one[0].recs = {3, ptrs};
        one[1].status = BXRSTATUS_FAIL;
        one[1].err.code = 5;
        one[1].err.text = (char *)"no such file";
        // One attribute is enough to make the list non-empty. The rows that need an absent list
        // pass nullptr instead.
        attrlist_add(&attrs, "name", "value");
    }
    // The attribute list is the one thing here built by a library call, so it is the one thing to
    // release. The other pointers lead to string literals or to members.
    ~fixture() { attrlist_free(attrs); }
};

// The type of the record is hidden inside the two functions, which lets routines for unrelated
// structs sit in one array and go through one loop.
struct row {
    const char *name;
    std::function<bool(std::string *)> enc;
    std::function<bool(const std::string &, std::string *)> rec;
    // Written out by hand instead of being computed, so a change in a routine's output cannot
    // alter the expectation along with it.
    const char *bytes;             // hex
    const char *errtext = nullptr; // the error text the bytes end with, if any
};

// Builds a row from a routine, a sample and its bytes. OBJ is evaluated afresh into v on each
// encode, so the routine works on a shallow copy. T is deduced from both F and &v, so v must have
// the routine's own type; that is why null samples are cast, as in (idxrec6p) nullptr. A braced
// sample needs parentheses around it, or the preprocessor would split it at its commas. The
// lambdas capture by reference, so what OBJ names must outlive the row.
#define ROWE(F, OBJ, HEX, ERRTEXT)                                                                           \
    row                                                                                                      \
    {                                                                                                        \
#F " " #OBJ, [&](std::string *o) { auto v = OBJ; return encode(F, &v, o); },                         \
            [&](const std::string &w, std::string *o) { return recode(F, w, o); }, HEX, ERRTEXT       \
    }
// For records whose second encoding must equal the first in full. A record that ends in an error
// text goes through ROWE instead.
#define ROW(F, OBJ, HEX) ROWE(F, OBJ, HEX, nullptr)

TEST(BxrfxRecords, EveryRecordTypeWritesItsBytesAndReadsThemBack)
{
    // Declared before the rows because their lambdas refer to it. The same holds for the other
    // locals up to the array.
    fixture f;
    errinfo err = {};
    // 83001 is 0x00014439. The failing arm is then 00000001 for the status, 00014439 for the code,
    // 0000000a for the text length, and the ten characters of the text with two bytes of padding.
    err.code = 83001;
    err.text = (char *)"index down";
    times64_t times = {2, f.tv};
    // The prefix form has its own order on the wire: type 2, then level and level_comp, and after
    // them the keys. ret_type is not sent.
    bxrfx6_lookup_keys prefix;
    memset(&prefix, 0, sizeof prefix);
    prefix.type = LOOKUP_TYPE_PREFIX;
    // The count of 1 over a two-element array restricts the sample to the path key.
    prefix.keys = {1, f.keys};
    prefix.level = 3;
    prefix.level_comp = 2;
    // This type has no body: the record is the single word 00000003, whatever the other members
    // hold.
    bxrfx6_lookup_keys nokeys;
    memset(&nokeys, 0, sizeof nokeys);
    nokeys.type = LOOKUP_TYPE_NOKEYS;
    // Where a record has arms, the samples also fill the members that must stay off the wire. A
    // time of {EQ, 1, {2, 3}} gives 00000001 and the 64-bit 1, with no trace of the 2 and 3; the
    // RANGE sample gives 00000008 and those two, without the 1. Failed replies are handed a result
    // as well, and their bytes still go straight from the status to the error. A key type the
    // routine does not know, 7, is written as its type alone.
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
    // For each row: encode the sample, compare it with the literal, decode those bytes, encode the
    // decoded record and compare again. The literal catches a layout that changed, and the second
    // pass catches a reader that disagrees with the writer.
    for (const row &r : rows) {
        // The rows share the assertions below, so the trace is what tells which routine and sample
        // failed.
        SCOPED_TRACE(r.name);
        std::string wire, back;
        // Fatal, unlike the checks after it: without wire bytes there is nothing to compare or
        // decode.
        ASSERT_TRUE(r.enc(&wire));
        EXPECT_EQ(hex(wire), r.bytes);
        EXPECT_TRUE(r.rec(wire, &back));
        // No error text in the record means that decoding loses nothing, so the two encodings must
        // match to the last byte.
        if (r.errtext == nullptr) {
            EXPECT_EQ(hex(back), hex(wire));
            continue;
        }
        // A decoded error is sent again with its fields after its text: the bytes before it and the text
        // compared.
        size_t n = strlen(r.errtext), tail = 4 + (n + 3) / 4 * 4;
        // Guards the subtraction on the next line, which is unsigned and would wrap to a huge
        // offset if the record were shorter than its text.
        ASSERT_GE(wire.size(), tail);
        size_t at = wire.size() - tail;
        EXPECT_EQ(hex(back.substr(0, at)), hex(wire.substr(0, at)));
        // The + 4 steps over the length word, which is not compared because the text that comes
        // back may be longer than errtext. n limits the comparison to the original characters.
        EXPECT_EQ(back.substr(at + 4, n), r.errtext);
    }
}

using recorder = mediatest::fakeclnt;

// Bytes of an argument record through its routine.
template <class A> std::string argbytes(filter<A> f, A a)
{
    std::string w;
    // EXPECT and not ASSERT, because the fatal form returns without a value and cannot be used in
    // a function that returns a string. A failure is reported and an empty string goes into the
    // row.
    EXPECT_TRUE(encode(f, &a, &w));
    return w;
}

// What one stub must send, next to a call that makes it send. The expected bytes are computed when
// the array is built, before any stub runs.
struct stub_row {
    const char *name;
    uint32_t proc;
    std::string args;                   // the bytes the stub must send
    std::function<bool(CLIENT *)> call; // the stub's answer: a result, or 1
};

// A stub with a result: the buffer on success, null and a zeroed buffer on failure.
template <class R> std::function<bool(CLIENT *)> with_result(std::function<R *(CLIENT *, R *)> stub)
{
    // stub is captured by value since the returned function outlives this parameter. References
    // held inside it still belong to the test that made it.
    return [stub](CLIENT *c) {
        R res;
        // The non-zero fill gives the failure check its meaning: a stub that returned null without
        // clearing the buffer would leave 0x11 bytes behind.
        memset(&res, 0x11, sizeof res);
        R *got = stub(c, &res);
        if (got == nullptr) {
            // Compares the whole struct as raw bytes, padding included, so clearing a few fields
            // would not be enough.
            EXPECT_EQ(std::string((char *)&res, sizeof res), std::string(sizeof res, '\0'));
        } else {
            // The stub has to hand back the caller's own buffer. What the buffer holds after a
            // success is not examined.
            EXPECT_EQ(got, &res);
        }
        return got != nullptr;
    };
}

// The variable part is the stub's own arguments, which come before the handle and the result in
// its parameter list. R is spelled out because it cannot be deduced from a lambda that still has
// to be converted to std::function. The call captures by reference, so the names in the arguments
// must stay alive while the rows are used.
#define STUB(STUB, PROC, ARGS, R, ...)                                                                       \
    stub_row                                                                                                 \
    {                                                                                                        \
#STUB, PROC, ARGS, with_result < R>([&](CLIENT *c, R *res) { return STUB(__VA_ARGS__, c, res); })    \
    }

TEST(BxrfxStubs, EveryStubSendsItsProcedureItsTimeOutAndItsArgumentBytes)
{
    // The stubs read these samples when they are called in the loop, not when the rows are built,
    // so the fixture has to live to the end of the test.
    fixture f;
    times64_t times = {2, f.tv};
    // An array and not a literal, because the records and stubs take a mutable char pointer.
    char client[] = "client";
    // The values of a call stand twice in its row, once as an argument record and once as the
    // stub's parameters, and have to be changed together. Different values catch swapped
    // parameters: start is called with "client", 68 and a session type. The expected bytes come
    // from the same routines whose output the first test pins to literals. The null and flush
    // calls have no result buffer and report success by returning 1.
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
    // Thirteen calls for each of the two versions. The count makes a row that was dropped by
    // accident fail the test; change it when a stub is added.
    EXPECT_EQ(sizeof rows / sizeof rows[0], 26u);
    for (const stub_row &r : rows) {
        SCOPED_TRACE(r.name);
        // The reply status must not influence what is sent, so the procedure and argument checks
        // are repeated for the timed-out call.
        for (enum clnt_stat st : {RPC_SUCCESS, RPC_TIMEDOUT}) {
            // A new recorder for each call, so that a stub that sends nothing cannot pass on the
            // values left by the one before.
            recorder rec(BXRFX_CALL_TIMEOUT);
            rec.after = st;
            // Requires success in the first pass and failure in the second. For stubs with a
            // result, the buffer checks in with_result run inside this call.
            EXPECT_EQ(r.call(&rec.clnt), st == RPC_SUCCESS);
            EXPECT_EQ(rec.proc, r.proc);
            // Needed as well as the byte comparison: for a call without arguments the expected
            // string is empty, which would also match if the arguments had never been encoded.
            EXPECT_TRUE(rec.encoded);
            // Compared as hex so that a mismatch prints readable digits instead of raw bytes.
            EXPECT_EQ(hex(rec.args), hex(r.args));
        }
    }
    // A required query that is missing is not sent: the call fails with a zeroed result.
    recorder rec(BXRFX_CALL_TIMEOUT);
    // Left without an initial value, so a null pointer found in it afterwards must have been put
    // there by the stub.
    bxrfx6_lookup_res lr;
    // The first null, the cursor, is allowed: the LOOKUP_6 samples include one without it. The
    // second, the query, has no absent form in the record, so it is what makes the call fail.
    EXPECT_EQ(clntbxrfx_lookup_6_6(f.h, nullptr, nullptr, 1, &rec.clnt, &lr), nullptr);
    // Shows that the failure arose while the arguments were being encoded, and not from a status
    // returned after a complete request.
    EXPECT_FALSE(rec.encoded);
    EXPECT_EQ(lr.recs.idxrec6a_val, nullptr);
}

} // namespace
