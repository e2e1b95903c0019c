// Backup server program records and stubs: replies decoded from hand-built
// server bytes (fields checked, re-encoded byte for byte), damaged replies in
// one table (bounds, discriminants, cut short anywhere, released without
// leaks), and the stubs against the daemon stand-in over TCP on 127.0.0.1.
#include "bxr/lib/media/bxrclnt.h"
#include "rpc/lib/clnt_tcp.h"
#include "rpc/lib/xdr_liblocal.h"
#include "rpc/lib/xdr_untyped.h"
#include "tests/bxr/lib/bxrsvr/bxrd_standin.h"
#include "tests/bxr/lib/media/fakeclnt.h"
#include "tests/support/loopback_names.h"

#include <arpa/inet.h>
#include <functional>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

// Shape of an XDR coder for a record of type T. T is deduced from both the coder and the object
// pointer, so passing a record of the wrong type to encode, decode or release does not compile,
// whereas the untyped xdrproc form would accept it.
template <class T> using filter = bool_t (*)(XDR *, T *);

// Runs the coder over a memory stream and hands back exactly the bytes it wrote, taken from the
// stream position and not from the buffer size. Returns false when the coder refuses the record;
// *out then keeps its earlier contents, so check the result before looking at the bytes.
template <class T> bool encode(filter<T> f, T *obj, std::string *out)
{
    // 65536 bytes, far more than the records here need: 32 save set requests take 1028. A refusal
    // that a test expects therefore comes from a bound in the coder and not from a full buffer.
    std::vector<char> buf(1 << 16);
    XDR x;
    __krzm_xdrmem_create(&x, buf.data(), (unsigned)buf.size(), XDR_ENCODE);
    if (!f(&x, obj)) return false;
    *out = std::string(buf.data(), xdr_getpos(&x));
    return true;
}

// Frees what a decoded record points to, not the record itself. Only x_op is set, as a free pass
// moves no bytes; a coder called through here must not touch the stream when x_op is XDR_FREE. The
// coder's result is ignored.
template <class T> void release(filter<T> f, T *obj)
{
    XDR fr;
    fr.x_op = XDR_FREE;
    f(&fr, obj);
}

// Decodes a whole reply into *obj and is true only if the coder accepts it and stops exactly at
// the end. A coder that reads 16 of 20 bytes fails here even though it returned TRUE. Whatever the
// outcome, the caller still has to release *obj, since a failed decode may have allocated part of
// the record.
template <class T> bool decode(filter<T> f, const std::string &wire, T *obj)
{
    // XDR decoders allocate where they find a null pointer and fill the memory in place otherwise,
    // so leftover values would be written through. The zeroes also let release run after a decode
    // that stopped early: pointers not yet reached are null. Any earlier contents of *obj must be
    // released first, or they leak here.
    memset(obj, 0, sizeof *obj);
    XDR x;
    // The memory stream wants a writable pointer, so it gets a copy. The copy is gone when decode
    // returns, so a record must hold its own storage and not point into the wire bytes. An empty
    // wire works too: &w[0] is then the terminator, with a size of 0.
    std::string w = wire;
    __krzm_xdrmem_create(&x, &w[0], (unsigned)w.size(), XDR_DECODE);
    return f(&x, obj) && xdr_getpos(&x) == w.size();
}

// One XDR unit: 32 bits, most significant byte first, whatever the host's order. 4711 is 0x1267
// and gives the bytes 00 00 12 67. Negative numbers are passed in two's complement, so 0xFFFFFFFE
// stands for -2.
std::string word(uint32_t v)
{
    char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    return std::string(b, 4);
}

// XDR's 64-bit integer: the high word goes first, so 0x100000003 becomes 00000001 00000003.
// Swapping the halves would still give eight bytes and show up only in the decoded value.
std::string hyper(uint64_t v)
{
    return word(uint32_t(v >> 32)) + word(uint32_t(v));
}

// XDR's counted string: the length, the bytes, then zeroes up to a multiple of four. The length
// leaves out the padding: "refused" is a 7, seven bytes and one zero, 12 bytes in all. An empty
// string is just a zero word, and "a, b" needs no padding.
std::string xstr(const std::string &s)
{
    // The length word is itself four bytes, so padding the whole string to a multiple of four pads
    // the text correctly as well.
    std::string w = word((uint32_t)s.size()) + s;
    while (w.size() % 4)
        w += '\0';
    return w;
}

// A good status is a lone discriminant of 0 with no error after it.
const std::string OK = word(0);
// A failing status is discriminant 1, then the error as a code and a text: 4 + 4 + 12 = 20 bytes.
// This is the short form in which the error is sent; decoding turns it into a fuller one, so
// replies built on it do not re-encode to the same bytes by themselves.
const std::string FAIL = word(1) + word(98100) + xstr("refused");

// Covers the narrowing and widening of single fields, which a plain round trip could hide: each
// value is compared with a number worked out by hand.
TEST(BxrProg, SessionRepliesDecodeFieldByField)
{
    // ctxinfo_v2: status, session id, unused hyper, approved time (32 bits, sign-extended).
    ctxinfo_v2 ci;
    // 20 bytes: status 4, session id 4, the hyper 8 and the time 4. The 9 in the hyper is there so
    // that re-encoding proves the field is carried along and not zeroed.
    std::string w = OK + word(4711) + hyper(9) + word(0xFFFFFFFE);
    ASSERT_TRUE(decode(xdr_ctxinfo_v2, w, &ci));
    EXPECT_EQ(ci.sessid, 4711);
    // 0xFFFFFFFE read as unsigned would come out as 4294967294; the sign extension makes it -2,
    // and encoding has to cut it back to the same 32 bits for the comparison below.
    EXPECT_EQ(ci.savetime, -2);
    std::string again;
    ASSERT_TRUE(encode(xdr_ctxinfo_v2, &ci, &again));
    EXPECT_EQ(again, w);
    release(xdr_ctxinfo_v2, &ci);

    // ctxstatus_v2 with 64-bit counts.
    ctxstatus_v2 cs;
    // Both counts lie above 32 bits on purpose. If either were cut to 32 bits, 0x100000003 would
    // turn into 3 and 0x200000000 into 0.
    w = OK + hyper(0x100000003ull) + hyper(0x200000000ull) + word(5);
    ASSERT_TRUE(decode(xdr_ctxstatus_v2, w, &cs));
    EXPECT_EQ(cs.cs_nfiles, 0x100000003ll);
    EXPECT_EQ(cs.cs_size, 0x200000000ull);
    release(xdr_ctxstatus_v2, &cs);

    // A failing status carries its error and nothing is lost in the free.
    ASSERT_TRUE(decode(xdr_ctxstatus_v2, FAIL + hyper(0) + hyper(0) + word(0), &cs));
    // A failing status does not end the reply: the two counts and the last word follow it on the
    // wire as after a good one. That is why zeroes had to be appended to FAIL; without them the
    // decode would run out of bytes and return false.
    EXPECT_EQ(cs.stat.status, BXRSTATUS_FAIL);
    EXPECT_EQ(cs.stat.err.code, 98100);
    EXPECT_STREQ(cs.stat.err.text, "refused");
    release(xdr_ctxstatus_v2, &cs);
}

// Takes list-shaped replies through decode and encode and expects the very same bytes back. The
// records carry no error text apart from an empty one, so no error grows longer on the way, and
// the presence words, list ends and padding all have to be reproduced.
TEST(BxrProg, ListRepliesDecodeAndReencode)
{
    // The words in these rows mix values with presence flags. In the save reply they run: status
    // 0, list present 1, disposition present 1, the disposition (3, "v"), the record's 1, 2, 3,
    // then 0 for no further record and 0 for no further node, 44 bytes in total. In "snode two
    // nodes" the word after "dedup" says it has no values, the next ends the attribute list, and
    // the 1 announces the second node.
    struct {
        const char *what;
        std::string wire;
    } cases[] = {
        {"volumes", OK + word(2) + word(1) + xstr("a, b") + word(2) + xstr("c")},
        {"versions", OK + word(1) + word(3) + xstr("v") + word(0)},
        {"snode one node no caps", xstr("sn1") + word(0) + word(0)},
        {"snode two nodes", xstr("sn1") + word(1) + xstr("dedup") + word(0) + word(0) + word(1) +
                                xstr("sn2") + word(0) + word(0)},
        {"rstart with stream info",
         word(0) + xstr("") + word(0) + word(1) + xstr("s1") + word(7) + word(8) + word(0) + word(0)},
        {"save reply with one refused record",
         OK + word(1) + word(1) + word(3) + xstr("v") + word(1) + word(2) + word(3) + word(0) + word(0)},
        {"rdzinfo", word(0) + word(1) + word(1) + xstr("zone") + word(0)},
        {"datazone key", OK + std::string(32, 'k')},
    };
    // The row's name picks the reply type, because the types differ and cannot share one typed
    // call. A new row needs a matching branch: a name that fits none falls through to the last one
    // and is decoded as a data zone key.
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string what = c.what, again;
        bool ok = false;
        if (what == "volumes") {
            volumes_reply r;
            ok = decode(xdr_volumes_reply, c.wire, &r);
            // The fields are looked at only after a good decode, since vols_val may still be null
            // otherwise. From here on ok holds the result of the encode, so the single check after
            // the branches covers both directions.
            if (ok) {
                EXPECT_EQ(r.vols_len, 2u);
                EXPECT_STREQ(r.vols_val[0].volumes, "a, b");
                ok = encode(xdr_volumes_reply, &r, &again);
            }
            release(xdr_volumes_reply, &r);
        } else if (what == "versions") {
            versions_reply r;
            ok = decode(xdr_versions_reply, c.wire, &r) && encode(xdr_versions_reply, &r, &again);
            // Released even if the decode failed halfway: decode zeroed the record first, so the
            // free pass meets either allocated memory or null.
            release(xdr_versions_reply, &r);
        } else if (what.rfind("snode", 0) == 0) {
            snode_capabilities_list r;
            ok = decode(xdr_snode_capabilities_list, c.wire, &r);
            if (ok) {
                EXPECT_STREQ(r.name, "sn1");
                // One branch serves both snode rows. The word after the first node's attributes
                // decides: 0 leaves next null, 1 makes the decoder read a second node.
                EXPECT_EQ(r.next != nullptr, what == "snode two nodes");
                ok = encode(xdr_snode_capabilities_list, &r, &again);
            }
            release(xdr_snode_capabilities_list, &r);
            free(r.name);
        } else if (what.rfind("rstart", 0) == 0) {
            rstart_reply r;
            ok = decode(xdr_rstart_reply, c.wire, &r);
            if (ok) {
                // ASSERT rather than EXPECT, as the next line reads through the pointer. The list
                // before the stream info is absent in this row (word 0), and the 1 after it marks
                // the info as present.
                ASSERT_NE(r.rsi, nullptr);
                EXPECT_STREQ(r.rsi->name, "s1");
                ok = encode(xdr_rstart_reply, &r, &again);
            }
            release(xdr_rstart_reply, &r);
        } else if (what.rfind("save", 0) == 0) {
            save_reply r;
            ok = decode(xdr_save_reply, c.wire, &r);
            if (ok) {
                ASSERT_NE(r.errs, nullptr);
                // Two separate flags are involved: one for the list of refused records and one for
                // the disposition inside a node. A node may come without a disposition, so disp
                // has to be checked before use.
                ASSERT_NE(r.errs->disp, nullptr);
                EXPECT_STREQ(r.errs->disp->volumes, "v");
                ok = encode(xdr_save_reply, &r, &again);
            }
            release(xdr_save_reply, &r);
        } else if (what == "rdzinfo") {
            rdzinfo_reply r;
            ok = decode(xdr_rdzinfo_reply, c.wire, &r);
            if (ok) {
                ASSERT_NE(r.info.vals, nullptr);
                EXPECT_STREQ(r.info.vals->text, "zone");
                ok = encode(xdr_rdzinfo_reply, &r, &again);
            }
            release(xdr_rdzinfo_reply, &r);
        } else {
            // The key is 32 raw bytes with neither a length word nor padding, so the whole reply
            // is 36 bytes.
            datazone_key_reply r;
            ok = decode(xdr_datazone_key_reply, c.wire, &r) && encode(xdr_datazone_key_reply, &r, &again);
            release(xdr_datazone_key_reply, &r);
        }
        EXPECT_TRUE(ok);
        // After a failed decode again is still empty, so this reports a failure as well and prints
        // the bytes that were expected.
        EXPECT_EQ(again, c.wire);
    }
}

// Decoding each damaged reply fails, and so does every cut of a sound one; nothing leaks.
TEST(BxrProg, DamagedRepliesFail)
{
    // One version entry of 16 bytes: a word, the padded string "v" and a 0 for no save record.
    std::string verlist1 = word(3) + xstr("v") + word(0);
    std::string v101 = OK + word(101);
    // All 101 entries announced by the count really follow, 1616 bytes of them. The reply is sound
    // apart from its length, so the failure can only come from the bound on the count and not from
    // missing bytes.
    for (int i = 0; i < 101; i++)
        v101 += verlist1;
    struct {
        const char *what;
        std::string wire;
        // A plain function pointer is enough because the lambdas capture nothing. Each one names
        // its reply type, decodes, releases and returns the decode's result; the release comes
        // before the return so that a leak checker sees the partly built record freed.
        bool (*dec)(const std::string &);
    } cases[] = {
        {"101 versions", v101,
         [](const std::string &w) {
             versions_reply r;
             bool ok = decode(xdr_versions_reply, w, &r);
             release(xdr_versions_reply, &r);
             return ok;
         }},
        {"bxrstat discriminant 2", word(2),
         [](const std::string &w) {
             // The status has arms for 0 and 1. A 2 belongs to neither and has to be refused, not
             // read as some kind of failure.
             bxrstat r;
             bool ok = decode(xdr_bxrstat, w, &r);
             release(xdr_bxrstat, &r);
             return ok;
         }},
        {"snode more word 2", xstr("s") + word(0) + word(2),
         [](const std::string &w) {
             // The 2 stands where the list says whether another node follows. Sun RPC's usual
             // boolean decoder takes any nonzero word as true; here a word other than 0 or 1 has
             // to fail.
             snode_capabilities_list r;
             bool ok = decode(xdr_snode_capabilities_list, w, &r);
             release(xdr_snode_capabilities_list, &r);
             free(r.name);
             return ok;
         }},
        {"rdzinfo discriminant 3", word(3),
         [](const std::string &w) {
             rdzinfo_reply r;
             bool ok = decode(xdr_rdzinfo_reply, w, &r);
             release(xdr_rdzinfo_reply, &r);
             return ok;
         }},
        {"volumes count far past the bytes", OK + word(0x40000000) + word(1) + xstr("a"),
         [](const std::string &w) {
             // The count claims 1,073,741,824 entries while 12 bytes follow. The decode must fail
             // on the missing bytes, and the release then has to cope with a count that does not
             // match what was actually read.
             volumes_reply r;
             bool ok = decode(xdr_volumes_reply, w, &r);
             release(xdr_volumes_reply, &r);
             return ok;
         }},
        {"disposition volume name past 1536", OK + word(1) + word(1) + xstr(std::string(1537, 'x')),
         [](const std::string &w) {
             // All 1537 bytes and their padding are present, so the length, one past the limit of
             // 1536, is the only thing wrong.
             volumes_reply r;
             bool ok = decode(xdr_volumes_reply, w, &r);
             release(xdr_volumes_reply, &r);
             return ok;
         }},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(c.dec(c.wire));
    }
    // Every cut of a sound save reply with a refused record fails.
    std::string sound =
        OK + word(1) + word(1) + word(3) + xstr("v") + word(1) + word(2) + word(3) + word(0) + word(0);
    // The reply is 44 bytes long, so this tries 44 lengths from 0 to 43, cutting inside words,
    // strings and flags as well as between them. The uncut reply is left out, as it decodes
    // correctly.
    for (size_t n = 0; n < sound.size(); n++) {
        save_reply r;
        EXPECT_FALSE(decode(xdr_save_reply, sound.substr(0, n), &r)) << n;
        // How much was allocated depends on n: nothing for the first cuts, a list node and its
        // disposition for the later ones. Releasing after each cut shows that every such
        // half-built state can be freed.
        release(xdr_save_reply, &r);
    }
}

// Follows nested lists of the request and virtual machine replies by hand-built bytes, then
// damages the same bytes. The wire strings are built from named parts so that the offset of a
// single word can be computed further down.
TEST(BxrProg, RequestAndVirtualMachineRepliesDecodeAndReencode)
{
    // A request result: two responses, the first with one response entry carrying its node record.
    std::string info = word(5) + xstr("dev1") + word(2) + word(3) + word(1) + xstr("node1") + word(7) +
                       word(8) + word(1) + word(0) + word(0);
    // Seven number words, the third being -3, then a word 1, a 1 for "entries present", the 56
    // bytes of info and a final 1 saying that another response follows: 96 bytes. The last word is
    // the one the damaged form below replaces.
    std::string resp1 = word(1) + word(2) + word(0xFFFFFFFD) + word(4) + word(5) + word(6) + word(7) +
                        word(1) + word(1) + info + word(1);
    std::string resp2 =
        word(9) + word(9) + word(9) + word(0) + word(0) + word(0) + word(0) + word(0) + word(0) + word(0);
    // The first 1 selects the arm with responses, the second says the list is present. With the 96
    // and 40 bytes of the two responses the result is 144 bytes.
    std::string wire = word(1) + word(1) + resp1 + resp2;
    req_result_t r;
    ASSERT_TRUE(decode(xdr_req_result_t, wire, &r));
    ASSERT_NE(r.resp, nullptr);
    EXPECT_EQ(r.resp->i0, -3);
    EXPECT_EQ(r.resp->w3, 7u);
    ASSERT_NE(r.resp->infos, nullptr);
    EXPECT_STREQ(r.resp->infos->s0, "dev1");
    // The node record is optional within an entry; the 1 before "node1" in info is its presence
    // word.
    ASSERT_NE(r.resp->infos->mmd, nullptr);
    EXPECT_EQ(r.resp->infos->mmd->w1, 8u);
    ASSERT_NE(r.resp->next, nullptr);
    EXPECT_EQ(r.resp->next->w0, 9u);
    EXPECT_EQ(r.resp->next->next, nullptr);
    std::string back;
    ASSERT_TRUE(encode(xdr_req_result_t, &r, &back));
    EXPECT_EQ(back, wire);
    release(xdr_req_result_t, &r);
    // The error arm.
    ASSERT_TRUE(decode(xdr_req_result_t, word(0) + word(98100) + xstr("refused"), &r));
    // The meaning is the reverse of a bxrstat: in a request result 0 selects the error and 1 the
    // answer. FAIL could not be used here, since its leading 1 would be read as the arm with
    // responses.
    EXPECT_EQ(r.err.code, 98100);
    release(xdr_req_result_t, &r);

    // Virtual-machine errors: two entries, each a name, its record and its error.
    std::string vminfo = word(1) + word(2) + xstr("vm") + xstr("uuid") + word(0) + word(3) + word(4) +
                         word(5) + word(0) + word(6) + word(7);
    // Reply error 0 with an empty text, a 1 for the list, then the two entries joined by a 1.
    // After the 0 that ends the list come two more words, 1 and 77; finding 77 in w0 shows that
    // the decoder left the list at the right place.
    std::string errs = word(0) + xstr("") + word(1) + xstr("a") + vminfo + word(5) + xstr("gone") + word(1) +
                       xstr("b") + vminfo + word(6) + xstr("busy") + word(0) + word(1) + word(77);
    vmbackup_errors ve;
    ASSERT_TRUE(decode(xdr_vmbackup_errors, errs, &ve));
    ASSERT_NE(ve.errs, nullptr);
    EXPECT_STREQ(ve.errs->s0, "a");
    EXPECT_STREQ(ve.errs->info.s1, "uuid");
    EXPECT_EQ(ve.errs->info.w3, 7u);
    ASSERT_NE(ve.errs->next, nullptr);
    EXPECT_STREQ(ve.errs->next->err.text, "busy");
    EXPECT_EQ(ve.w0, 77u);
    // Errors re-encode in their full form: read back, the same fields.
    ASSERT_TRUE(encode(xdr_vmbackup_errors, &ve, &back));
    // back is a string of its own, so the record can be freed and then filled again from the bytes
    // it produced. Decoding into it without this release would lose the first list.
    release(xdr_vmbackup_errors, &ve);
    ASSERT_TRUE(decode(xdr_vmbackup_errors, back, &ve));
    ASSERT_NE(ve.errs, nullptr);
    ASSERT_NE(ve.errs->next, nullptr);
    EXPECT_EQ(ve.errs->err.code, 5);
    EXPECT_STREQ(ve.errs->next->s0, "b");
    EXPECT_EQ(ve.errs->next->next, nullptr);
    EXPECT_EQ(ve.w0, 77u);
    release(xdr_vmbackup_errors, &ve);

    // Damaged forms fail at every cut, and a more word or discriminant other than 0 and 1 fails.
    for (size_t n = 0; n < wire.size(); n++) {
        // r is used again on each pass. That works because decode clears it first and the release
        // below has already freed what the previous cut left behind.
        EXPECT_FALSE(decode(xdr_req_result_t, wire.substr(0, n), &r)) << n;
        release(xdr_req_result_t, &r);
    }
    for (size_t n = 0; n < errs.size(); n++) {
        EXPECT_FALSE(decode(xdr_vmbackup_errors, errs.substr(0, n), &ve)) << n;
        release(xdr_vmbackup_errors, &ve);
    }
    EXPECT_FALSE(decode(xdr_req_result_t, word(2), &r));
    release(xdr_req_result_t, &r);
    std::string bad = wire;
    // Offset 8 skips the arm and presence words; the more word is the last four bytes of resp1, so
    // with resp1 at 96 bytes this overwrites bytes 100 to 103. The rest of the reply stays sound,
    // so the changed 1 is the sole reason for the failure.
    bad.replace(8 + resp1.size() - 4, 4, word(2));
    EXPECT_FALSE(decode(xdr_req_result_t, bad, &r));
    release(xdr_req_result_t, &r);

    // The retrieve result keeps the stream just after the status for the caller.
    std::string ret = OK + word(0xABCD);
    // decode cannot be used for this type: it demands that all bytes are consumed, while here four
    // must remain, and its stream is gone on return. The result keeps a pointer to the stream, so
    // x has to outlive rr.
    XDR x;
    __krzm_xdrmem_create(&x, &ret[0], (unsigned)ret.size(), XDR_DECODE);
    retrieve_results rr;
    memset(&rr, 0, sizeof rr);
    ASSERT_TRUE(xdr_retrieve_results(&x, &rr));
    ASSERT_EQ(rr.xdrs, &x);
    uint32_t next = 0;
    // Reading on through rr.xdrs gives the word right after the status, which shows that the coder
    // neither skipped nor consumed anything beyond it.
    ASSERT_TRUE(__krzm_xdr_uint32_t(rr.xdrs, &next));
    EXPECT_EQ(next, 0xABCDu);
    release(xdr_retrieve_results, &rr);
    std::string none;
    // A stream pointer cannot be put on the wire, so the coder has to refuse XDR_ENCODE.
    EXPECT_FALSE(encode(xdr_retrieve_results, &rr, &none));
}

// Checks limits and layouts on the sending side, where a record that is too long must be refused
// before it reaches the server.
TEST(BxrProg, RequestBoundsAndWireForms)
{
    // One request more than the list may hold. Its 33 entries would need 1060 bytes and fit the
    // buffer easily, so the refusal comes from the bound. The same array then serves for 32 by
    // changing just the length.
    std::vector<ssreq> reqs(33, ssreq{1, 2, 3, 0});
    ssreqa a = {33, reqs.data()};
    std::string out;
    EXPECT_FALSE(encode(xdr_ssreqa, &a, &out));
    a.ssreqa_len = 32;
    ASSERT_TRUE(encode(xdr_ssreqa, &a, &out));
    // Four bytes of count plus 32 requests of 32 bytes: each request is four 64-bit numbers, 1028
    // bytes altogether.
    EXPECT_EQ(out.size(), 4u + 32 * 32);

    // The start record: the level plus 3 and the 32-bit times on the wire.
    ctxstart_pools_v2 cs = {CTX_SAVE, 0, 1ull << 33, 100, 200, (char *)"/data", 5, nullptr};
    // The 5 goes out unchanged: whoever fills the record has already added 3 to the level, the
    // coder does not. The size takes a full 64 bits, and the absent attribute list is a single 0
    // word at the end.
    ASSERT_TRUE(encode(xdr_ctxstart_pools_v2, &cs, &out));
    EXPECT_EQ(out, word(0) + word(0) + hyper(1ull << 33) + word(100) + word(200) + xstr("/data") + word(5) +
                       word(0));
}

// Lower-case hex, two digits a byte, to match the tables of expected bytes. The loop variable must
// be unsigned: as a signed char, 0xff would be -1 and shifting it would index before the start of
// digits.
std::string hex(const std::string &s)
{
    static const char digits[] = "0123456789abcdef";
    std::string h;
    for (unsigned char c : s) {
        h += digits[c >> 4];
        h += digits[c & 15];
    }
    return h;
}

// One record type (or arm, or optional present/absent): a filled record and the
// bytes its coder writes; decoding them and encoding again gives them back. An
// error decodes into its full form (its structured message), which re-encodes
// longer: errs names the record's errors, each checked against the error sent
// and put back in its sent form for the re-encoding.
struct wire_row {
    const char *what;
    const char *bytes; // hex
    // std::function hides the record's type, so that rows of many different types fit in one
    // vector. Both calls return the coder's success and pass the bytes back through the string.
    std::function<bool(std::string *)> enc;
    std::function<bool(const std::string &, std::string *)> redo; // null: encodes only
};

// Builds a table row for one record. The record is copied by value but not what it points to, so
// texts, lists and err must stay alive until the rows have been run. When errs is given, sent must
// be given too, as the lambda reads through it without a check.
template <class T>
wire_row row(const char *what, filter<T> f, T rec, const char *bytes,
             std::function<std::vector<errinfo *>(T *)> errs = nullptr, const errinfo *sent = nullptr)
{
    // The lambda is mutable because coders take a non-const record even when encoding; its
    // captured copy would otherwise be const.
    return {what, bytes, [f, rec](std::string *out) mutable { return encode(f, &rec, out); },
            [f, errs, sent](const std::string &w, std::string *again) {
                T back;
                bool ok = decode(f, w, &back);
                std::vector<errinfo *> es;
                std::vector<errinfo> held;
                // The pointers returned lead into back, so they are collected only after a good
                // decode and stay usable until it is released.
                if (ok && errs) es = errs(&back);
                for (errinfo *e : es) {
                    EXPECT_EQ(e->code, sent->code);
                    EXPECT_STREQ(e->text, sent->text);
                    // The decoded error is set aside and the sent one put in its place for the
                    // encoding. This is a plain struct copy, so for a moment back shares its text
                    // pointer with the test's own err.
                    held.push_back(*e);
                    *e = *sent;
                }
                ok = ok && encode(f, &back, again);
                // The decoded errors must be back in place before the release. Otherwise the free
                // pass would free the text of the test's err, a string literal, and the decoded
                // errors would leak.
                for (size_t i = 0; i < es.size(); i++)
                    *es[i] = held[i];
                release(f, &back);
                return ok;
            }};
}

// The inverse of hex: "0a" gives one byte of value 10. The loop stops at the terminator and
// ignores a lone last digit.
std::string unhex(const char *h)
{
    std::string s;
    for (size_t i = 0; h[i] && h[i + 1]; i += 2)
        s += char(std::stoi(std::string(h + i, 2), nullptr, 16));
    return s;
}

// Compares each record with a fixed byte string in both directions, so an accidental change of
// field order, width or sign in a coder shows up by name. The records use different values in
// neighbouring fields wherever possible, since two equal ones could be swapped unnoticed.
TEST(BxrProg, EveryRecordTypeKeepsItsBytes)
{
    // Record fields are plain char pointers, hence writable arrays instead of literals. The
    // lengths differ on purpose: 4 needs no padding, 3, 5 and 1 need one, three and three zeroes.
    static char text_a[] = "a, b", text_v[] = "vol", text_n[] = "/data", text_x[] = "x";
    // The first null ends the values of "pool", the second ends the list. On the wire that is 1,
    // "pool", 1, "Default", 0, 0: a flag before each item and a 0 at the end of either list.
    attrlist attrs = attrlist_build("pool", "Default", nullptr, nullptr);
    vallist vals = vallist_build("zone", "two", nullptr);
    errinfo err = {};
    err.code = 98100;
    err.text = (char *)"refused";
    // A zeroed status encodes as one word of 0; the error fields in it are not sent. fail below
    // sends its error as well.
    bxrstat ok = {};
    bxrstat fail = {BXRSTATUS_FAIL, err};
    disposition disp = {-2, text_a};
    ssaverec ssr = {1, 2, 3, 0, nullptr};
    saverec sr = {};
    sr.sr_id = 7;
    sr.sr_size = 8;
    sr.sr_savetime = 9;
    sr.sr_filename = text_n;
    static char fid[] = "fid1";
    saverec fidrec = {};
    // A file id is counted bytes, not a C string: the length is 4 although the array also holds a
    // terminator, and the row expects 00000004 66696431.
    fidrec.fileid_len = 4;
    fidrec.fileid_val = fid;
    // The same contents go through two coders. As an index record the numbers 7, 8 and 9 lead and
    // the name follows; as a save record in the olookup rows the encoding starts with the name and
    // the three numbers do not appear.
    idxrec6 ix = sr;
    // The second request has values beyond 32 bits: 1 << 40 must come out as 00000100 00000000.
    // The negative time of the first becomes fffffffffffffffb, sign-extended over both words.
    ssreq rq[2] = {{-5, 2, 3, 0}, {1ll << 40, 1ull << 41, 5, 0}};
    // The narrow form of the same request, four words of 32 bits. 0xFFFFFFFF checks that the
    // largest id is not mistaken for a negative number, and -5 shrinks to fffffffb.
    ssreq32 rq32[2] = {{-5, 3, 300, 0}, {7, 0xFFFFFFFFul, 1, 0}};
    verlist vl[2] = {{disp, &ssr}, {{3, text_v}, nullptr}};
    mverlist mvl[2] = {{disp, &ix}, {{3, text_v}, nullptr}};
    disposition disps[2] = {disp, {0, text_v}};
    // This older start record sends its size in 32 bits (1000 is 000003e8), unlike the v2 form
    // with its hyper. The -200 becomes ffffff38.
    ctxstart cs = {CTX_SAVE, 1, 1000, 100, -200, text_n, 5};
    rlist_t rl = {};
    rl.first = 1;
    rl.last = 2;
    recstream_info rsi = {};
    rsi.name = text_x;
    rsi.w[0] = 7;
    rsi.w[1] = 8;
    // Lists are built from the tail, as each node holds the address of the next. The tail has no
    // disposition and the head has one, so a single two-node row covers both cases.
    saveerrs se2 = {nullptr, ssr, nullptr};
    saveerrs se1 = {&disp, ssr, &se2};
    snode_capabilities_list sn2 = {text_v, nullptr, nullptr};
    snode_capabilities_list sn1 = {text_x, attrs, &sn2};
    mmdinfo_t mi = {text_n, 7, 8, 1};
    cl_response_info_t ri2 = {9, text_v, 0, 1, nullptr, nullptr, nullptr};
    // The head carries a node record, attributes and a successor while the tail has none of them,
    // so both values of each presence word occur in one row.
    cl_response_info_t ri1 = {5, text_x, 2, 3, &mi, attrs, &ri2};
    client_response_t cr2 = {9, 9, 9, 0, 0, 0, 0, 0, nullptr, nullptr};
    client_response_t cr1 = {1, 2, -3, 4, 5, 6, 7, 1, &ri1, &cr2};
    // Zeroed except for one text: on the wire it is a run of zero words with "vol" in the middle,
    // which fixes how many fields stand before and after it.
    cl_request_info_t cq2 = {};
    cq2.s0 = text_v;
    cl_request_info_t cq1 = {3, 1, 2,      1,      text_x, text_v, vals, text_n, text_a,
                             4, 5, text_x, text_v, text_n, -6,     vals, attrs,  &cq2};
    vmbackup_info vi = {1, 2, text_x, text_v, vals, 3, 4, 5, attrs, 6, 7};
    vmbackup_lst vm2 = {vi, nullptr};
    vmbackup_lst vm1 = {vi, &vm2};
    vmbackup_errlst ve2 = {text_v, vi, err, nullptr};
    vmbackup_errlst ve1 = {text_x, vi, err, &ve2};

    // Rows whose record carries err also pass a function that finds the errors in the decoded
    // record, plus &err to compare with. Without it the re-encoded error would be in its longer
    // form and the bytes would differ. A zeroed error needs no such help in the rows here.
    std::vector<wire_row> rows = {
        row("disposition", xdr_disposition, disp, "fffffffe00000004612c2062"),
        row("ssreq", xdr_ssreq, rq[1], "0000010000000000000002000000000000000000000000050000000000000000"),
        row("ssreq32", xdr_ssreq32, rq32[0], "fffffffb000000030000012c00000000"),
        row("ssreqa two", xdr_ssreqa, ssreqa{2, rq}, "00000002fffffffffffffffb0000000000000002000000000000000300000000000000000000010000000000000002000000000000000000000000050000000000000000"),
        row("ssreqa empty", xdr_ssreqa, ssreqa{0, nullptr}, "00000000"),
        row("ssreqa32 two", xdr_ssreqa32, ssreqa32{2, rq32}, "00000002fffffffb000000030000012c0000000000000007ffffffff0000000100000000"),
        row("verlist record present", xdr_verlist, vl[0], "fffffffe00000004612c20620000000100000001000000020000000300000000"),
        row("verlist record absent", xdr_verlist, vl[1], "0000000300000003766f6c0000000000"),
        row("mverlist record present", xdr_mverlist, mvl[0], "fffffffe00000004612c20620000000100000007000000080000000900000000000000052f6461746100000000000000000000000000000000000000"),
        row("mverlist record absent", xdr_mverlist, mvl[1], "0000000300000003766f6c0000000000"),
        row("ctxstart", xdr_ctxstart, cs, "0000000000000001000003e800000064ffffff38000000052f6461746100000000000005"),
        row("ctxstart_pools attributes present", xdr_ctxstart_pools, ctxstart_pools{cs, attrs}, "0000000000000001000003e800000064ffffff38000000052f64617461000000000000050000000100000004706f6f6c000000010000000744656661756c74000000000000000000"),
        row("ctxstart_pools attributes absent", xdr_ctxstart_pools, ctxstart_pools{cs, nullptr}, "0000000000000001000003e800000064ffffff38000000052f646174610000000000000500000000"),
        row("ctxstart_pools_v2 attributes present", xdr_ctxstart_pools_v2,
            ctxstart_pools_v2{CTX_CLONE, 2, 1ull << 33, -1, 300, text_n, 4, attrs}, "00000002000000020000000200000000ffffffff0000012c000000052f64617461000000000000040000000100000004706f6f6c000000010000000744656661756c74000000000000000000"),
        row("ctxstart_pools_v2 attributes absent", xdr_ctxstart_pools_v2,
            ctxstart_pools_v2{CTX_BROWSE, 0, 5, 6, 7, text_x, 3, nullptr}, "00000001000000000000000000000005000000060000000700000001780000000000000300000000"),
        row("ctxinfo", xdr_ctxinfo, ctxinfo{ok, -4711, 3, 1700000000}, "00000000ffffed99000000036553f100"),
        row("ctxinfo failing", xdr_ctxinfo, ctxinfo{fail, 0, 0, 0}, "0000000100017f34000000077265667573656400000000000000000000000000",
            std::function<std::vector<errinfo *>(ctxinfo *)>([](ctxinfo *r) { return std::vector<errinfo *>{&r->stat.err}; }), &err),
        row("ctxinfo_v2", xdr_ctxinfo_v2, ctxinfo_v2{ok, 4711, 1ull << 35, -2}, "00000000000012670000000800000000fffffffe"),
        row("ctxstatus", xdr_ctxstatus, ctxstatus{ok, 10, -11, 12}, "000000000000000afffffff50000000c"),
        row("ctxstatus_v2", xdr_ctxstatus_v2, ctxstatus_v2{fail, 1ll << 33, 1ull << 34, 5}, "0000000100017f340000000772656675736564000000000200000000000000040000000000000005",
            std::function<std::vector<errinfo *>(ctxstatus_v2 *)>([](ctxstatus_v2 *r) { return std::vector<errinfo *>{&r->stat.err}; }), &err),
        row("bxr_key name", xdr_bxr_key, bxr_key{BXR_KEY_NAME, text_n, {}}, "00000000000000052f64617461000000"),
        row("bxr_key file id", xdr_bxr_key, bxr_key{BXR_KEY_FILEID, nullptr, fidrec}, "000000010000000466696431"),
        row("bxr_key none", xdr_bxr_key, bxr_key{BXR_KEY_NONE, nullptr, {}}, "00000002"),
        row("bxr_qtime none", xdr_bxr_qtime, bxr_qtime{BXR_QTIME_NONE, 0}, "00000000"),
        row("bxr_qtime at", xdr_bxr_qtime, bxr_qtime{BXR_QTIME_AT, -3}, "00000001fffffffd"),
        row("versions_reply two", xdr_versions_reply, versions_reply{ok, 2, vl}, "0000000000000002fffffffe00000004612c206200000001000000010000000200000003000000000000000300000003766f6c0000000000"),
        row("versions_reply none", xdr_versions_reply, versions_reply{fail, 0, nullptr}, "0000000100017f3400000007726566757365640000000000",
            std::function<std::vector<errinfo *>(versions_reply *)>([](versions_reply *r) { return std::vector<errinfo *>{&r->stat.err}; }), &err),
        row("mversions_reply", xdr_mversions_reply, mversions_reply{1, 2, mvl}, "0000000100000002fffffffe00000004612c20620000000100000007000000080000000900000000000000052f64617461000000000000000000000000000000000000000000000300000003766f6c0000000000"),
        row("volumes_reply", xdr_volumes_reply, volumes_reply{ok, 2, disps}, "0000000000000002fffffffe00000004612c20620000000000000003766f6c00"),
        row("lookup_reply present", xdr_lookup_reply, lookup_reply{ok, &ssr}, "000000000000000100000001000000020000000300000000"),
        row("lookup_reply absent", xdr_lookup_reply, lookup_reply{fail, nullptr}, "0000000100017f3400000007726566757365640000000000",
            std::function<std::vector<errinfo *>(lookup_reply *)>([](lookup_reply *r) { return std::vector<errinfo *>{&r->stat.err}; }), &err),
        row("olookup_reply present", xdr_olookup_reply, olookup_reply{ok, &sr}, "0000000000000001000000052f6461746100000000000000000000000000000000000000"),
        row("olookup_reply absent", xdr_olookup_reply, olookup_reply{ok, nullptr}, "0000000000000000"),
        row("mlookup_reply present", xdr_mlookup_reply, mlookup_reply{ok, &ix}, "000000000000000100000007000000080000000900000000000000052f6461746100000000000000000000000000000000000000"),
        row("mlookup_reply absent", xdr_mlookup_reply, mlookup_reply{ok, nullptr}, "0000000000000000"),
        row("saveerrs two nodes", xdr_saveerrs, se1, "00000001fffffffe00000004612c20620000000100000002000000030000000000000001000000000000000100000002000000030000000000000000"),
        row("saveerrs one node", xdr_saveerrs, se2, "000000000000000100000002000000030000000000000000"),
        row("save_reply list present", xdr_save_reply, save_reply{fail, &se1}, "0000000100017f340000000772656675736564000000000100000001fffffffe00000004612c20620000000100000002000000030000000000000001000000000000000100000002000000030000000000000000",
            std::function<std::vector<errinfo *>(save_reply *)>([](save_reply *r) { return std::vector<errinfo *>{&r->stat.err}; }), &err),
        row("save_reply list absent", xdr_save_reply, save_reply{ok, nullptr}, "0000000000000000"),
        row("rstart_reply both present", xdr_rstart_reply, rstart_reply{{}, &rl, &rsi}, "000000000000000000000001000000000000000000000001000000000000000000000000000000000000000000000000000000020000000000000001000000017800000000000007000000080000000000000000"),
        row("rstart_reply both absent", xdr_rstart_reply, rstart_reply{err, nullptr, nullptr}, "00017f340000000772656675736564000000000000000000",
            std::function<std::vector<errinfo *>(rstart_reply *)>([](rstart_reply *r) { return std::vector<errinfo *>{&r->err}; }), &err),
        row("rstatus_reply present", xdr_rstatus_reply, rstatus_reply{{}, &rl}, "0000000000000000000000010000000000000000000000010000000000000000000000000000000000000000000000000000000200000000"),
        row("rstatus_reply absent", xdr_rstatus_reply, rstatus_reply{err, nullptr}, "00017f3400000007726566757365640000000000",
            std::function<std::vector<errinfo *>(rstatus_reply *)>([](rstatus_reply *r) { return std::vector<errinfo *>{&r->err}; }), &err),
        row("datazone_key_reply", xdr_datazone_key_reply,
            [&] {
                datazone_key_reply r = {ok, {}};
                // The key runs through the alphabet and starts over: 'a' to 'z' for the first 26
                // bytes, then 'a' to 'f'. A lost or shifted byte therefore shows, which a key of
                // equal bytes would hide.
                for (int i = 0; i < BXR_DZKEY_LEN; i++)
                    r.key[i] = char('a' + i % 26);
                return r;
            }(),
            "000000006162636465666768696a6b6c6d6e6f707172737475767778797a616263646566"),
        row("bxr_string_reply", xdr_bxr_string_reply, bxr_string_reply{ok, text_a}, "0000000000000004612c2062"),
        row("secret_qop_reply", xdr_secret_qop_reply, secret_qop_reply{ok, 3}, "0000000000000003"),
        row("deviceless_update_progress_params", xdr_deviceless_update_progress_params,
            deviceless_update_progress_params{{1, -2, 1ll << 40, 4}, attrs, 1, nullptr}, "0000000000000001fffffffffffffffe000001000000000000000000000000040000000100000004706f6f6c000000010000000744656661756c740000000000000000000000000100000000"),
        row("deviceless_update_saveset_params", xdr_deviceless_update_saveset_params,
            deviceless_update_saveset_params{nullptr, attrs}, "000000000000000100000004706f6f6c000000010000000744656661756c74000000000000000000"),
        row("deviceless_session_abort_params", xdr_deviceless_session_abort_params,
            deviceless_session_abort_params{1, attrs}, "000000010000000100000004706f6f6c000000010000000744656661756c74000000000000000000"),
        row("deviceless_ret", xdr_deviceless_ret, deviceless_ret{fail, attrs}, "0000000100017f340000000772656675736564000000000100000004706f6f6c000000010000000744656661756c74000000000000000000",
            std::function<std::vector<errinfo *>(deviceless_ret *)>([](deviceless_ret *r) { return std::vector<errinfo *>{&r->stat.err}; }), &err),
        row("rdzinfo", xdr_rdzinfo, rdzinfo{1, vals}, "0000000100000001000000047a6f6e65000000010000000374776f0000000000"),
        row("rdzinfo_reply ok", xdr_rdzinfo_reply, rdzinfo_reply{RDZINFO_OK, {0, vals}, {}}, "000000000000000000000001000000047a6f6e65000000010000000374776f0000000000"),
        row("rdzinfo_reply fail", xdr_rdzinfo_reply, rdzinfo_reply{RDZINFO_FAIL, {}, err}, "0000000100017f34000000077265667573656400",
            std::function<std::vector<errinfo *>(rdzinfo_reply *)>([](rdzinfo_reply *r) { return std::vector<errinfo *>{&r->err}; }), &err),
        row("bxr_auth_trust_op_arg", xdr_bxr_auth_trust_op_arg, bxr_auth_trust_op_arg{2, text_x, text_v, 9}, "00000002000000017800000000000003766f6c0000000009"),
        row("bxr_res_stat_request_t", xdr_bxr_res_stat_request_t, bxr_res_stat_request_t{1, 2, vals, text_n},
            "000000010000000200000001000000047a6f6e65000000010000000374776f0000000000000000052f64617461000000"),
        row("bxr_res_stat_result_t ok", xdr_bxr_res_stat_result_t, bxr_res_stat_result_t{1, {}, attrs}, "000000010000000100000004706f6f6c000000010000000744656661756c74000000000000000000"),
        row("bxr_res_stat_result_t fail", xdr_bxr_res_stat_result_t, bxr_res_stat_result_t{0, err, nullptr},
            "0000000000017f34000000077265667573656400",
            std::function<std::vector<errinfo *>(bxr_res_stat_result_t *)>([](bxr_res_stat_result_t *r) { return std::vector<errinfo *>{&r->err}; }), &err),
        row("snode_capabilities_list two nodes", xdr_snode_capabilities_list, sn1, "00000001780000000000000100000004706f6f6c000000010000000744656661756c740000000000000000000000000100000003766f6c000000000000000000"),
        row("snode_capabilities_list one node", xdr_snode_capabilities_list, sn2, "00000003766f6c000000000000000000"),
        row("mmdinfo_t", xdr_mmdinfo_t, mi, "000000052f64617461000000000000070000000800000001"),
        row("cl_response_info_t two nodes", xdr_cl_response_info_t, ri1, "000000050000000178000000000000020000000300000001000000052f646174610000000000000700000008000000010000000100000004706f6f6c000000010000000744656661756c74000000000000000000000000010000000900000003766f6c000000000000000001000000000000000000000000"),
        row("client_response_t two nodes", xdr_client_response_t, cr1, "0000000100000002fffffffd000000040000000500000006000000070000000100000001000000050000000178000000000000020000000300000001000000052f646174610000000000000700000008000000010000000100000004706f6f6c000000010000000744656661756c74000000000000000000000000010000000900000003766f6c0000000000000000010000000000000000000000000000000100000009000000090000000900000000000000000000000000000000000000000000000000000000"),
        row("req_result_t responses", xdr_req_result_t, req_result_t{1, {}, &cr1}, "00000001000000010000000100000002fffffffd000000040000000500000006000000070000000100000001000000050000000178000000000000020000000300000001000000052f646174610000000000000700000008000000010000000100000004706f6f6c000000010000000744656661756c74000000000000000000000000010000000900000003766f6c0000000000000000010000000000000000000000000000000100000009000000090000000900000000000000000000000000000000000000000000000000000000"),
        row("req_result_t no responses", xdr_req_result_t, req_result_t{1, {}, nullptr}, "0000000100000000"),
        row("req_result_t error", xdr_req_result_t, req_result_t{0, err, nullptr}, "0000000000017f34000000077265667573656400",
            std::function<std::vector<errinfo *>(req_result_t *)>([](req_result_t *r) { return std::vector<errinfo *>{&r->err}; }), &err),
        row("cl_request_info_t two nodes", xdr_cl_request_info_t, cq1, "00000003000000010000000200000001000000017800000000000003766f6c0000000001000000047a6f6e65000000010000000374776f0000000000000000052f6461746100000000000004612c20620000000400000005000000017800000000000003766f6c00000000052f64617461000000fffffffa00000001000000047a6f6e65000000010000000374776f00000000000000000100000004706f6f6c000000010000000744656661756c74000000000000000000000000010000000000000000000000000000000000000003766f6c0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"),
        row("br_client_request_t requests present", xdr_br_client_request_t,
            br_client_request_t{text_x, -1, {1, 2, 3, 4, 5}, 6, &cq1, attrs}, "0000000178000000ffffffff0000000100000002000000030000000400000005000000060000000100000003000000010000000200000001000000017800000000000003766f6c0000000001000000047a6f6e65000000010000000374776f0000000000000000052f6461746100000000000004612c20620000000400000005000000017800000000000003766f6c00000000052f64617461000000fffffffa00000001000000047a6f6e65000000010000000374776f00000000000000000100000004706f6f6c000000010000000744656661756c74000000000000000000000000010000000000000000000000000000000000000003766f6c00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000100000004706f6f6c000000010000000744656661756c74000000000000000000"),
        row("br_client_request_t requests absent", xdr_br_client_request_t,
            br_client_request_t{text_x, 0, {}, 0, nullptr, nullptr}, "0000000178000000000000000000000000000000000000000000000000000000000000000000000000000000"),
        row("cl_request_reservation_info_t", xdr_cl_request_reservation_info_t,
            cl_request_reservation_info_t{text_x, 1, text_v, 2}, "00000001780000000000000100000003766f6c0000000002"),
        row("cl_request_status_info_t", xdr_cl_request_status_info_t, cl_request_status_info_t{text_x, 1, 2},
            "00000001780000000000000100000002"),
        row("client_request_modify_t", xdr_client_request_modify_t,
            client_request_modify_t{text_x, 1, 2, 3, attrs}, "00000001780000000000000100000002000000030000000100000004706f6f6c000000010000000744656661756c74000000000000000000"),
        row("vmbackup_info", xdr_vmbackup_info, vi, "0000000100000002000000017800000000000003766f6c0000000001000000047a6f6e65000000010000000374776f00000000000000000300000004000000050000000100000004706f6f6c000000010000000744656661756c740000000000000000000000000600000007"),
        row("vmbackup_lst two nodes", xdr_vmbackup_lst, vm1, "0000000100000002000000017800000000000003766f6c0000000001000000047a6f6e65000000010000000374776f00000000000000000300000004000000050000000100000004706f6f6c000000010000000744656661756c740000000000000000000000000600000007000000010000000100000002000000017800000000000003766f6c0000000001000000047a6f6e65000000010000000374776f00000000000000000300000004000000050000000100000004706f6f6c000000010000000744656661756c74000000000000000000000000060000000700000000"),
        row("vmbackup_batch list present", xdr_vmbackup_batch, vmbackup_batch{text_n, &vm1}, "000000052f64617461000000000000010000000100000002000000017800000000000003766f6c0000000001000000047a6f6e65000000010000000374776f00000000000000000300000004000000050000000100000004706f6f6c000000010000000744656661756c740000000000000000000000000600000007000000010000000100000002000000017800000000000003766f6c0000000001000000047a6f6e65000000010000000374776f00000000000000000300000004000000050000000100000004706f6f6c000000010000000744656661756c74000000000000000000000000060000000700000000"),
        row("vmbackup_batch list absent", xdr_vmbackup_batch, vmbackup_batch{text_n, nullptr}, "000000052f6461746100000000000000"),
        row("vmbackup_reply", xdr_vmbackup_reply, vmbackup_reply{err, 1, 1, 2, 3, text_v, vi}, "00017f340000000772656675736564000000000100000001000000020000000300000003766f6c000000000100000002000000017800000000000003766f6c0000000001000000047a6f6e65000000010000000374776f00000000000000000300000004000000050000000100000004706f6f6c000000010000000744656661756c740000000000000000000000000600000007",
            std::function<std::vector<errinfo *>(vmbackup_reply *)>([](vmbackup_reply *r) { return std::vector<errinfo *>{&r->err}; }), &err),
        row("vmbackup_errlst two nodes", xdr_vmbackup_errlst, ve1, "00000001780000000000000100000002000000017800000000000003766f6c0000000001000000047a6f6e65000000010000000374776f00000000000000000300000004000000050000000100000004706f6f6c000000010000000744656661756c74000000000000000000000000060000000700017f340000000772656675736564000000000100000003766f6c000000000100000002000000017800000000000003766f6c0000000001000000047a6f6e65000000010000000374776f00000000000000000300000004000000050000000100000004706f6f6c000000010000000744656661756c74000000000000000000000000060000000700017f3400000007726566757365640000000000",
            std::function<std::vector<errinfo *>(vmbackup_errlst *)>([](vmbackup_errlst *r) {
                // The list has an error in each node, so all of them are collected; one left out
                // would re-encode in its long form and fail the row.
                std::vector<errinfo *> v;
                for (vmbackup_errlst *n = r; n != nullptr; n = n->next)
                    v.push_back(&n->err);
                return v;
            }), &err),
        row("vmbackup_errors list present", xdr_vmbackup_errors, vmbackup_errors{err, &ve1, 1, 77}, "00017f340000000772656675736564000000000100000001780000000000000100000002000000017800000000000003766f6c0000000001000000047a6f6e65000000010000000374776f00000000000000000300000004000000050000000100000004706f6f6c000000010000000744656661756c74000000000000000000000000060000000700017f340000000772656675736564000000000100000003766f6c000000000100000002000000017800000000000003766f6c0000000001000000047a6f6e65000000010000000374776f00000000000000000300000004000000050000000100000004706f6f6c000000010000000744656661756c74000000000000000000000000060000000700017f3400000007726566757365640000000000000000010000004d",
            std::function<std::vector<errinfo *>(vmbackup_errors *)>([](vmbackup_errors *r) {
                // The reply's own error first, then those of the list: three for the two-node row.
                // They must all be found, since each is compared, swapped and put back by itself.
                std::vector<errinfo *> v = {&r->err};
                for (vmbackup_errlst *n = r->errs; n != nullptr; n = n->next)
                    v.push_back(&n->err);
                return v;
            }), &err),
        row("vmbackup_errors list absent", xdr_vmbackup_errors, vmbackup_errors{{}, nullptr, 0, 0}, "0000000000000000000000000000000000000000"),
    };
    // The save call's argument encodes only: the session id, then the body.
    static bxrtest::body b{"body"};
    // The session id -7 goes first as fffffff9, then the body's own coder writes its counted
    // string. The request does not know the body's type; it just calls the coder it was given.
    wire_row save = row("save_request", xdr_save_request, save_request{-7, bxrtest::xdr_body, &b},
                        "fffffff900000004626f6479");
    // With no redo the loop below skips the decoding half of the check for this row.
    save.redo = nullptr;
    rows.push_back(save);
    wire_row save0 =
        row("save_request without body", xdr_save_request, save_request{9, nullptr, nullptr}, "00000009");
    // A null body coder is allowed when encoding: the argument is then the session id alone, four
    // bytes.
    save0.redo = nullptr;
    rows.push_back(save0);

    for (auto &r : rows) {
        SCOPED_TRACE(r.what);
        std::string out, again;
        // An ASSERT stops the whole table at the first record that cannot be encoded; the checks
        // below it just report and go on to the next row.
        ASSERT_TRUE(r.enc(&out));
        EXPECT_EQ(hex(out), r.bytes);
        if (r.redo == nullptr) continue;
        // Decoding starts from the bytes in the table, not from out. If encoder and decoder had
        // the same mistake, feeding one with the other's output would still agree; this does not.
        EXPECT_TRUE(r.redo(unhex(r.bytes), &again));
        EXPECT_EQ(hex(again), r.bytes);
    }
    // The retrieve result decodes only: the status, the stream kept just after it.
    std::string ret = FAIL + word(5);
    XDR x;
    __krzm_xdrmem_create(&x, &ret[0], (unsigned)ret.size(), XDR_DECODE);
    retrieve_results rr = {};
    ASSERT_TRUE(xdr_retrieve_results(&x, &rr));
    EXPECT_EQ(rr.stat.err.code, 98100);
    // The position must be 20, right behind the error text and its padding, even for a failing
    // status.
    EXPECT_EQ(xdr_getpos(&x), FAIL.size());
    release(xdr_retrieve_results, &rr);
    // The records in the table point at these two lists and share them, so they are freed here
    // once, after the last row has run.
    attrlist_free(attrs);
    vallist_free(vals);
}

// A server's long list of storage nodes decodes and is released node by node, not one call deep each.
TEST(BxrProg, ALongListDecodesAndIsReleasedWithoutRecursion)
{
    // A release that called itself for each node would need 500,000 nested calls. Even at 32 bytes
    // a call that is 16 MB of stack, more than the 8 MB a Linux main thread commonly has.
    const int n = 500000;
    std::string node = xstr("sn") + word(0);
    std::string w;
    // A node takes 16 bytes, 12 for name and absent attributes and 4 for the more word, so the
    // list is 8,000,000 bytes. Reserving them avoids repeated copying as the string grows.
    w.reserve((node.size() + 4) * n);
    for (int i = 0; i < n; i++)
        w += node + word(i + 1 < n);
    snode_capabilities_list r;
    ASSERT_TRUE(decode(xdr_snode_capabilities_list, w, &r));
    int count = 0;
    // Counting also walks by loop, so the test itself puts no load on the stack.
    for (snode_capabilities_list *p = &r; p != nullptr; p = p->next)
        count++;
    EXPECT_EQ(count, n);
    release(xdr_snode_capabilities_list, &r);
    // The head belongs to the caller and outlives the release, so its next has to be cleared;
    // otherwise it would point to freed nodes.
    EXPECT_EQ(r.next, nullptr);
}

struct sockaddr_in loopback(int port)
{
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin.sin_port = htons((uint16_t)port);
    return sin;
}

// Holds the client handle and its socket for one test, so they are given up when the scope ends,
// also when an ASSERT leaves the test early. It must not be copied, as two copies would destroy
// the same handle.
struct connection {
    int sock = -1;
    CLIENT *clnt = nullptr;
    explicit connection(int port)
    {
        struct sockaddr_in sin = loopback(port);
        // A socket of -1 asks the library to open and connect one and to store it in sock; the two
        // zeroes leave the buffer sizes to its defaults. On failure clnt is null, so the test has
        // to check it before calling.
        clnt = __krzm_clnttcp_create((struct sockaddr *)&sin, BXRPROG, BXRVERS, &sock, 0, 0);
    }
    ~connection()
    {
        if (clnt) CLNT_DESTROY(clnt);
        if (sock >= 0) close(sock);
    }
};

class BxrProgStubs : public ::testing::TestWithParam<bool>
{
  protected:
    void SetUp() override { kptest::name_v6_loopback(); }
};

TEST_P(BxrProgStubs, CallTheStandIn)
{
    bxrtest::bxrd_standin d;
    // Set before the connection is opened, so that all calls of this run are answered in the same
    // way.
    d.fail = GetParam();
    ASSERT_GT(d.port, 0);
    connection c(d.port);
    ASSERT_NE(c.clnt, nullptr);
    EXPECT_TRUE(clntbxr_null_2(c.clnt));

    attrlist feats = attrlist_build("saveset features", "CLIENT_SAVETIME", nullptr, nullptr);
    ctxstart_pools_v2 cs = {CTX_SAVE, 0, 1000, 0, 1700000000, (char *)"/data", 3 + 1, feats};
    ctxinfo_v2 ci;
    ASSERT_NE(clntbxr_start_pools_2_2((char *)"hostA", &cs, c.clnt, &ci), nullptr);
    EXPECT_EQ(ci.stat.status, GetParam() ? BXRSTATUS_FAIL : BXRSTATUS_OK);
    if (!GetParam()) {
        EXPECT_EQ(ci.sessid, 4711);
        EXPECT_EQ(ci.savetime, 1700000000);
    }
    // The reply was allocated while decoding and has to be freed after use, in the refused case
    // too, where it holds the error text. xdr_untyped turns the typed coder into the form that the
    // library's free function takes.
    __krzm_xdr_free(xdr_untyped<ctxinfo_v2, xdr_ctxinfo_v2>, &ci);
    attrlist_free(feats);

    bxrtest::body b{"first body"};
    save_reply sr;
    ASSERT_NE(clntbxr_save_2(4711, bxrtest::xdr_body, &b, c.clnt, &sr), nullptr);
    __krzm_xdr_free(xdr_untyped<save_reply, xdr_save_reply>, &sr);

    ssreq rq[2] = {{10, 1, 100, 0}, {20, 2, 200, 0}};
    ssreqa ra = {2, rq};
    volumes_reply vr;
    ASSERT_NE(clntbxr_volumes_2(4711, &ra, c.clnt, &vr), nullptr);
    // A refusing server sends no volumes, so the length must be 0 and the entries are read only if
    // there are two.
    EXPECT_EQ(vr.vols_len, GetParam() ? 0u : 2u);
    if (vr.vols_len == 2) {
        EXPECT_STREQ(vr.vols_val[1].volumes, "vol1, clone1");
    }
    __krzm_xdr_free(xdr_untyped<volumes_reply, xdr_volumes_reply>, &vr);

    ssreq32 rq32[1] = {{-5, 3, 300, 0}};
    ssreqa32 ra32 = {1, rq32};
    // vr is used a second time, which is fine since its first contents were freed just above. The
    // 32-bit request has the same reply type as the 64-bit one.
    ASSERT_NE(clntbxr_volumes32_2(4711, &ra32, c.clnt, &vr), nullptr);
    __krzm_xdr_free(xdr_untyped<volumes_reply, xdr_volumes_reply>, &vr);

    rstart_reply rr;
    ASSERT_NE(clntbxr_rstart64_2(4711, nullptr, 0, c.clnt, &rr), nullptr);
    // This reply has no status word: success is an error code of 0. The refusal carries 98101
    // here, unlike the 98100 expected from the request and batch calls below.
    EXPECT_EQ(rr.err.code, GetParam() ? 98101 : 0);
    EXPECT_EQ(rr.rsi != nullptr, !GetParam());
    __krzm_xdr_free(xdr_untyped<rstart_reply, xdr_rstart_reply>, &rr);

    EXPECT_TRUE(clntbxr_push_client_cap_2((char *)"hostA", nullptr, c.clnt));

    // A resource request with two request nodes; the answer, or the server's error.
    cl_request_info_t second = {};
    second.s0 = (char *)"req-b";
    cl_request_info_t first = {};
    first.s0 = (char *)"req-a";
    first.next = &second;
    br_client_request_t brq = {};
    brq.s0 = (char *)"hostA";
    brq.reqs = &first;
    req_result_t rq_res;
    struct rpc_err re;
    // The text after << is evaluated only if the assertion fails. The comma expression then
    // fetches the handle's error and prints its status, which tells a transport problem from a
    // refusal.
    ASSERT_NE(clntbxr_res_req_start_2(&brq, c.clnt, &rq_res), nullptr)
        << (CLNT_GETERR(c.clnt, &re), re.re_status);
    // Here 1 means success and selects the responses, 0 selects the error, so the branches below
    // must not read the other arm's fields.
    EXPECT_EQ(rq_res.ok, GetParam() ? 0 : 1);
    if (GetParam()) {
        EXPECT_EQ(rq_res.err.code, 98100);
    } else {
        ASSERT_NE(rq_res.resp, nullptr);
        EXPECT_EQ(rq_res.resp->i0, -3);
        ASSERT_NE(rq_res.resp->infos, nullptr);
        EXPECT_STREQ(rq_res.resp->infos->s0, "dev1");
        ASSERT_NE(rq_res.resp->infos->mmd, nullptr);
        EXPECT_STREQ(rq_res.resp->infos->mmd->s0, "node1");
    }
    __krzm_xdr_free(xdr_untyped<req_result_t, xdr_req_result_t>, &rq_res);

    // A virtual-machine batch of two.
    vmbackup_lst vm2 = {};
    vm2.info.s0 = (char *)"vm-b";
    vmbackup_lst vm1 = {};
    vm1.info.s0 = (char *)"vm-a";
    vm1.next = &vm2;
    vmbackup_batch batch = {(char *)"batch", &vm1};
    vmbackup_reply vr2;
    ASSERT_NE(clntbxr_vmbackup_reserve_2(41, &batch, c.clnt, &vr2), nullptr);
    EXPECT_EQ(vr2.err.code, GetParam() ? 98100 : 0);
    // These fields are expected in both runs: this reply sends its error alongside the record
    // instead of in place of it. The server answers 42 to the 41 it was given, which shows that
    // the argument arrived.
    EXPECT_EQ(vr2.w0, 42u);
    EXPECT_STREQ(vr2.s0, "reserved");
    EXPECT_STREQ(vr2.info.s0, "vm1");
    __krzm_xdr_free(xdr_untyped<vmbackup_reply, xdr_vmbackup_reply>, &vr2);

    ctxstatus_v2 st;
    ASSERT_NE(clntbxr_end_2_2(4711, c.clnt, &st), nullptr);
    EXPECT_EQ(st.stat.status, GetParam() ? BXRSTATUS_FAIL : BXRSTATUS_OK);
    __krzm_xdr_free(xdr_untyped<ctxstatus_v2, xdr_ctxstatus_v2>, &st);

    // A procedure the stand-in does not serve: null and the handle's error.
    secret_qop_reply qop;
    // Unlike a refusal, an unknown procedure makes the call itself fail: the server's RPC layer
    // answers that it has no such procedure, the stub returns null, and the reason has to be
    // fetched from the handle before another call overwrites it.
    EXPECT_EQ(clntbxr_secret_qop_2(c.clnt, &qop), nullptr);
    struct rpc_err e;
    CLNT_GETERR(c.clnt, &e);
    EXPECT_EQ(e.re_status, RPC_PROCUNAVAIL);

    std::lock_guard<std::mutex> g(d.mutex);
    EXPECT_EQ(d.client, "hostA");
    EXPECT_EQ(d.start.level_plus, 4u);
    EXPECT_EQ(d.features, std::vector<std::string>{"CLIENT_SAVETIME"});
    ASSERT_EQ(d.bodies.size(), 1u);
    EXPECT_EQ(d.bodies[0], "first body");
    ASSERT_EQ(d.reqs.size(), 2u);
    EXPECT_EQ(d.reqs[1].size, 200u);
    ASSERT_EQ(d.reqs32.size(), 1u);
    EXPECT_EQ(d.reqs32[0].savetime, -5);
    // The restore start was called with a null list, which must arrive as absent and not as an
    // empty record.
    EXPECT_FALSE(d.rlist_present);
    EXPECT_EQ(d.ended, 4711);
    // The order matters: the request's own text first, then its two nodes as linked.
    EXPECT_EQ(d.request_texts, (std::vector<std::string>{"hostA", "req-a", "req-b"}));
    EXPECT_EQ(d.vm_word, 41u);
    EXPECT_EQ(d.vm_names, (std::vector<std::string>{"vm-a", "vm-b"}));
}

INSTANTIATE_TEST_SUITE_P(Status, BxrProgStubs, ::testing::Values(false, true));

using mediatest::stub_result;

// The stubs of a procedure without argument or with one record: each sends its procedure, waits 25
// seconds, sends the record's bytes, and on a failed call answers 0 or null with the result cleared.
TEST(BxrStubs, EachSendsItsProcedureItsTimeOutAndItsArgumentBytes)
{
    static char text_v[] = "vol", text_n[] = "/data", text_x[] = "x";
    vallist vals = vallist_build("zone", "two", nullptr);
    bxr_auth_trust_op_arg trust = {2, text_x, text_v, 9};
    bxr_res_stat_request_t stat = {1, 2, vals, text_n};
    attrlist attrs = attrlist_build("pool", "Default", nullptr, nullptr);
    deviceless_update_progress_params dprog = {{1, -2, 1ll << 40, 4}, attrs, 1, nullptr};
    deviceless_update_saveset_params dss = {nullptr, attrs};
    deviceless_session_abort_params dab = {1, attrs};
    // A row gives the procedure number, the argument bytes and a call with fixed values. A stub
    // without arguments expects an empty string; a null request or attribute list still sends one
    // word, 00000000, for "absent".
    const struct {
        const char *name;
        uint32_t proc;
        const char *args; // in hex
        std::function<bool(CLIENT *)> call;
    } rows[] = {
        {"null", BXRPROC_NULL, "", [](CLIENT *c) { return clntbxr_null_2(c) == 1; }},
        {"datazone_key", BXRPROC_DATAZONE_KEY, "",
         [](CLIENT *c) { return stub_result<datazone_key_reply>(clntbxr_datazone_key_2, c); }},
        {"secret_qop", BXRPROC_SECRET_QOP, "",
         [](CLIENT *c) { return stub_result<secret_qop_reply>(clntbxr_secret_qop_2, c); }},
        {"get_rdz_info", BXRPROC_GET_RDZ_INFO, "",
         [](CLIENT *c) { return stub_result<rdzinfo_reply>(clntbxr_get_rdz_info_2, c); }},
        {"get_snode_capabilities", BXRPROC_GET_SNODE_CAPABILITIES, "",
         [](CLIENT *c) { return stub_result<snode_capabilities_list>(clntbxr_get_snode_capabilities_2, c); }},
        {"res_status_info", BXRPROC_RES_STATUS_INFO,
         "000000010000000200000001000000047a6f6e65000000010000000374776f0000000000000000052f64617461000000",
         [&](CLIENT *c) {
             // The helper wants a callable with just a handle and a result, so the inner lambda
             // supplies the stub's other arguments. Its own c hides the outer one and is the
             // handle passed on by the helper.
             return stub_result<bxr_res_stat_result_t>(
                 [&](CLIENT *c, bxr_res_stat_result_t *r) { return clntbxr_res_status_info_2(&stat, c, r); }, c);
         }},
        {"auth_trust_op", BXRPROC_AUTH_TRUST_OP, "00000002000000017800000000000003766f6c0000000009",
         [&](CLIENT *c) {
             return stub_result<bxrstat>([&](CLIENT *c, bxrstat *r) { return clntbxr_auth_trust_op_2(&trust, c, r); },
                                         c);
         }},
        {"store_secret", BXRPROC_STORE_SECRET, "000000017800000000000003766f6c00000000052f64617461000000",
         [&](CLIENT *c) {
             // Three strings in a row look alike to the compiler, so exchanged arguments would
             // still build. Texts of different lengths make the exchange visible in the bytes.
             return stub_result<bxrstat>(
                 [&](CLIENT *c, bxrstat *r) { return clntbxr_store_secret_2(text_x, text_v, text_n, c, r); }, c);
         }},
        {"retrieve_secret", BXRPROC_RETRIEVE_SECRET, "00000003766f6c000000000178000000",
         [&](CLIENT *c) {
             return stub_result<retrieve_secret_reply>(
                 [&](CLIENT *c, retrieve_secret_reply *r) { return clntbxr_retrieve_secret_2(text_v, text_x, c, r); },
                 c);
         }},
        {"delete_secret", BXRPROC_DELETE_SECRET, "000000052f6461746100000000000003766f6c00",
         [&](CLIENT *c) {
             return stub_result<bxrstat>(
                 [&](CLIENT *c, bxrstat *r) { return clntbxr_delete_secret_2(text_n, text_v, c, r); }, c);
         }},
        {"merge_clients", BXRPROC_MERGE_CLIENTS, "000000017800000000000001000000047a6f6e65000000010000000374776f0000000000000000052f64617461000000",
         [&](CLIENT *c) {
             return stub_result<bxrstat>(
                 [&](CLIENT *c, bxrstat *r) { return clntbxr_merge_clients_2(text_x, vals, text_n, c, r); }, c);
         }},
        {"generate_ssn_ticket", BXRPROC_GENERATE_SSN_TICKET, "00000003766f6c000000000100000004706f6f6c000000010000000744656661756c74000000000000000000",
         [&](CLIENT *c) {
             return stub_result<session_ticket_reply>(
                 [&](CLIENT *c, session_ticket_reply *r) { return clntbxr_generate_ssn_ticket_2(text_v, attrs, c, r); },
                 c);
         }},
        {"authenticate_client", BXRPROC_AUTHENTICATE_CLIENT, "000000017800000000000003766f6c00000000052f646174610000000000000178000000",
         [&](CLIENT *c) {
             return stub_result<token_reply>(
                 [&](CLIENT *c, token_reply *r) {
                     // The first and last arguments are the same text, so these bytes do not tell
                     // those two apart; the middle ones are distinct.
                     return clntbxr_authenticate_client_2(text_x, text_v, text_n, text_x, c, r);
                 },
                 c);
         }},
        {"valid_rdz_selection", BXRPROC_VALID_RDZ_SELECTION, "0000000100000004706f6f6c000000010000000744656661756c7400000000000000000000000001",
         [&](CLIENT *c) {
             return stub_result<bxrstat>(
                 [&](CLIENT *c, bxrstat *r) { return clntbxr_valid_rdz_selection_2(attrs, 1, c, r); }, c);
         }},
        {"vmbackup_cancel", BXRPROC_VMBACKUP_CANCEL, "00000007fffffffe00000009",
         [&](CLIENT *c) {
             // Three bare words. 0xfffffffe checks that an unsigned argument with the top bit set
             // keeps all its bits.
             return stub_result<errinfo>(
                 [&](CLIENT *c, errinfo *r) { return clntbxr_vmbackup_cancel_2(7, 0xfffffffeu, 9, c, r); }, c);
         }},
        {"end", BXRPROC_END, "fffffffb",
         [&](CLIENT *c) { return stub_result<ctxstatus>([&](CLIENT *c, ctxstatus *r) { return clntbxr_end_2(-5, c, r); }, c); }},
        {"end_2", BXRPROC_END_2, "12345678",
         [&](CLIENT *c) { return stub_result<ctxstatus_v2>([&](CLIENT *c, ctxstatus_v2 *r) { return clntbxr_end_2_2(0x12345678, c, r); }, c); }},
        {"purge_client", BXRPROC_PURGE_CLIENT, "000000052f64617461000000",
         [&](CLIENT *c) { return stub_result<bxrstat>([&](CLIENT *c, bxrstat *r) { return clntbxr_purge_client_2(text_n, c, r); }, c); }},
        {"get_user_privs", BXRPROC_GET_USER_PRIVS, "00000000",
         [&](CLIENT *c) { return stub_result<attrlist>([&](CLIENT *c, attrlist *r) { return clntbxr_get_user_privs_2(nullptr, c, r); }, c); }},
        {"res_req_start", BXRPROC_RES_REQ_START, "00000000",
         [&](CLIENT *c) { return stub_result<req_result_t>([&](CLIENT *c, req_result_t *r) { return clntbxr_res_req_start_2(nullptr, c, r); }, c); }},
        {"res_req_get_reserved", BXRPROC_RES_REQ_GET_RESERVED, "00000000",
         [&](CLIENT *c) { return stub_result<req_result_t>([&](CLIENT *c, req_result_t *r) { return clntbxr_res_req_get_reserved_2(nullptr, c, r); }, c); }},
        {"res_req_status", BXRPROC_RES_REQ_STATUS, "00000000",
         [&](CLIENT *c) { return stub_result<req_result_t>([&](CLIENT *c, req_result_t *r) { return clntbxr_res_req_status_2(nullptr, c, r); }, c); }},
        {"res_req_control", BXRPROC_RES_REQ_CONTROL, "00000000",
         [&](CLIENT *c) { return stub_result<req_result_t>([&](CLIENT *c, req_result_t *r) { return clntbxr_res_req_control_2(nullptr, c, r); }, c); }},
        {"vmbackup_check", BXRPROC_VMBACKUP_CHECK, "80000001",
         [&](CLIENT *c) { return stub_result<vmbackup_reply>([&](CLIENT *c, vmbackup_reply *r) { return clntbxr_vmbackup_check_2(0x80000001u, c, r); }, c); }},
        {"vmbackup_errors", BXRPROC_VMBACKUP_ERRORS, "00000003",
         [&](CLIENT *c) { return stub_result<vmbackup_errors>([&](CLIENT *c, vmbackup_errors *r) { return clntbxr_vmbackup_errors_2(3, c, r); }, c); }},
        {"deviceless_update_progress", BXRPROC_DEVICELESS_UPDATE_PROGRESS, "fffffff90000000000000001fffffffffffffffe000001000000000000000000000000040000000100000004706f6f6c000000010000000744656661756c740000000000000000000000000100000000",
         [&](CLIENT *c) { return stub_result<deviceless_ret>([&](CLIENT *c, deviceless_ret *r) { return clntbxr_deviceless_update_progress_2(-7, &dprog, c, r); }, c); }},
        {"deviceless_update_saveset", BXRPROC_DEVICELESS_UPDATE_SAVESET, "00000008000000000000000100000004706f6f6c000000010000000744656661756c74000000000000000000",
         [&](CLIENT *c) { return stub_result<deviceless_ret>([&](CLIENT *c, deviceless_ret *r) { return clntbxr_deviceless_update_saveset_2(8, &dss, c, r); }, c); }},
        {"deviceless_session_abort", BXRPROC_DEVICELESS_SESSION_ABORT, "00000009000000010000000100000004706f6f6c000000010000000744656661756c74000000000000000000",
         [&](CLIENT *c) { return stub_result<deviceless_ret>([&](CLIENT *c, deviceless_ret *r) { return clntbxr_deviceless_session_abort_2(9, &dab, c, r); }, c); }},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        // Every stub runs once with a call that succeeds and once with one that times out.
        // Procedure and arguments have to be right both times, since they are sent before the
        // outcome is known.
        for (enum clnt_stat st : {RPC_SUCCESS, RPC_TIMEDOUT}) {
            // A new fake for each call, so nothing recorded by an earlier stub can satisfy the
            // checks. It is given the time-out the stubs are expected to use.
            mediatest::fakeclnt fake(BXR_CALL_TIMEOUT);
            fake.after = st;
            // True is wanted on success and false on the time-out; a stub that ignored the call's
            // status would pass the first round and fail the second.
            EXPECT_EQ(r.call(&fake.clnt), st == RPC_SUCCESS);
            EXPECT_EQ(fake.proc, r.proc);
            EXPECT_TRUE(fake.encoded);
            EXPECT_EQ(hex(fake.args), r.args);
        }
    }
    // The calls in the table use these lists through the request records, so they may be freed
    // only after the loop.
    attrlist_free(attrs);
    vallist_free(vals);
}

} // namespace
