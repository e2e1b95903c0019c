// The argument records of the media-daemon procedures on the wire: every
// record of one table, with optional parts present and absent, keeps the
// bytes its hand-written filter wrote (tests/support/xdrwire.h).
#include "bxr/lib/media/mmd_clnt.h"
#include "bxr/lib/media/mmdb_ids.h"
#include "bxr/libasm/sfhead.h"
#include "rpc/lib/xdr_liblocal.h"
#include "tests/support/xdrwire.h"

#include <gtest/gtest.h>
#include <string.h>
#include <string>
#include <vector>

namespace
{

using xdrwire::countid;

// The hand-written filters, kept until the generated ones match them.
namespace oldxdr
{

// Thin wrapper over the runtime's filter, so that a record below reads as one chain of fields; a
// value of 5 travels as the four bytes 00000005.
bool_t u32(XDR *x, uint32_t *v)
{
    return __krzm_xdr_uint32_t(x, v);
}

bool_t u64(XDR *x, uint64_t *v)
{
    return __krzm_xdr_uint64_t(x, v);
}

// The count has 64 bits in the record but passes through an unsigned long, as the records with
// short ids need. Only a decode copies the temporary back, so encoding or freeing leaves *v as it
// was. The two records compared through this filter hold 0xfffffffe and 77, both within 32 bits.
bool_t ulong64(XDR *x, uint64_t *v)
{
    unsigned long l = (unsigned long)*v;
    if (!__krzm_xdr_u_long(x, &l)) return 0;
    if (x->x_op == XDR_DECODE) *v = l;
    return 1;
}

// A presence flag comes before the name, so a null name and an empty one stay apart: null is the
// single word 00000000, while "" is flag 1 followed by whatever xdr_bxrname writes for an empty
// name. On encode the flag comes from the pointer; on decode the flag read from the stream
// replaces it.
bool_t optname(XDR *x, char **s)
{
    bool_t present = *s != nullptr;
    // Freeing has no stream to read a flag from, so the pointer goes straight to the name filter.
    if (x->x_op == XDR_FREE) return xdr_bxrname(x, s);
    if (!__krzm_xdr_bool(x, &present)) return 0;
    // An absent name leaves *s untouched on decode; it reads as null only if the record was zeroed
    // before.
    if (!present) return 1;
    return xdr_bxrname(x, s);
}

// The order of the operands is the order on the wire, and && stops at the first field that fails.
// This holds for each of the record filters below, so swapping two operands changes the format
// even though the code still compiles.
bool_t oxdr_MM_MARK_args(XDR *xdrs, MM_MARK_args *a)
{
    return xdr_short_ssid_t(xdrs, &a->ssid) && ulong64(xdrs, &a->nfiles);
}

bool_t oxdr_MM_MARK64_args(XDR *xdrs, MM_MARK64_args *a)
{
    return xdr_ssid_t(xdrs, &a->ssid) && u64(xdrs, &a->nfiles);
}

bool_t oxdr_MM_SEND_args(XDR *xdrs, MM_SEND_args *a)
{
    return xdr_short_ssid_t(xdrs, &a->ssid) && __krzm_xdr_bool(xdrs, &a->force) && ulong64(xdrs, &a->nfiles);
}

// The three leading fields that MM_SEND64_args and MM_SEND64_2_args share, written once for both.
// It is a template because the two are separate types with members of the same names; the second
// record adds its attributes after these fields.
template <class A> bool_t send64(XDR *xdrs, A *a)
{
    return xdr_ssid_t(xdrs, &a->ssid) && __krzm_xdr_bool(xdrs, &a->force) && u64(xdrs, &a->nfiles);
}

bool_t oxdr_MM_SEND64_args(XDR *xdrs, MM_SEND64_args *a)
{
    return send64(xdrs, a);
}

bool_t oxdr_MM_SEND64_2_args(XDR *xdrs, MM_SEND64_2_args *a)
{
    return send64(xdrs, a) && xdr_attrlist_p(xdrs, &a->attrs);
}

// Differs from rstart64 only in the filter of the range list: the 32-bit plain form, which carries
// no save-set id. That is why its rows use f.rl32 and not f.rl1.
bool_t oxdr_MM_RSTART32_args(XDR *xdrs, MM_RSTART32_args *a)
{
    return optname(xdrs, &a->name) && xdr_rlist32p_t(xdrs, &a->rlist) && u32(xdrs, &a->value);
}

// Common front part of three records: optional name, range list, 32-bit value. The callers append
// their own last field, a job id or an attribute list, or nothing.
template <class A> bool_t rstart64(XDR *xdrs, A *a)
{
    return optname(xdrs, &a->name) && xdr_rlistp_t(xdrs, &a->rlist) && u32(xdrs, &a->value);
}

bool_t oxdr_MM_RSTART64_args(XDR *xdrs, MM_RSTART64_args *a)
{
    return rstart64(xdrs, a);
}

bool_t oxdr_MM_RSTART_NEW_args(XDR *xdrs, MM_RSTART_NEW_args *a)
{
    return rstart64(xdrs, a) && u32(xdrs, &a->jobid);
}

bool_t oxdr_MM_RSTART_NEW_2_args(XDR *xdrs, MM_RSTART_NEW_2_args *a)
{
    return rstart64(xdrs, a) && xdr_attrlist_p(xdrs, &a->attrs);
}

} // namespace oldxdr

// Builds a row that runs later, when xdrwire::run is called. The closure copies the pointers and
// not the record, so obj must still exist at that time. The lambda returns nothing, which
// ASSERT_TRUE requires, since a failed assertion leaves by a plain return.
template <class T> xdrwire::row cmp(const char *name, T *obj, xdrwire::filter<T> oldf, xdrwire::filter<T> newf)
{
    using namespace xdrwire;
    return {name, [=] {
                std::string o, n;
                ASSERT_TRUE(encode(oldf, obj, &o));
                ASSERT_TRUE(encode(newf, obj, &n));
                EXPECT_EQ(hex(n), hex(o));
                // The bytes then pass through both filters, in one order and in the other, and
                // must come back unchanged. This covers decoding too: two filters could encode
                // alike and still read a field differently.
                EXPECT_EQ(hex(reencode(newf, oldf, o)), hex(o));
                EXPECT_EQ(hex(reencode(oldf, newf, n)), hex(n));
                // Reached only when both encodings succeeded, so a printed line shows bytes that
                // were really produced.
                printf("WIRE %s %s\n", name, hex(o).c_str());
            }};
}

// The braces around each use give it a static v of its own, so one type can appear twice, as
// MM_SEND64_2_args does. Static storage keeps &v valid until the rows run. The type's name selects
// both filters by token pasting. Braces do not shield commas from the preprocessor, hence ARGS
// around the initialisers.
#define CMP(T, init)                                                                                       \
    {                                                                                                      \
        static T v = init;                                                                                 \
        rows.push_back(cmp<T>(#T, &v, oldxdr::oxdr_##T, xdr_##T));                                         \
    }

// One of each record the arguments carry, some parts set and some left empty.
struct fixtures {
    // countid fills the 20 bytes of an id with consecutive values, so each id is easy to spot in
    // the hex: ida is 10 11 12 up to 23, idb is 40 up to 53, and the two ids in the next list
    // begin at 60 and 70.
    ssid_t ida = countid(0x10), idb = countid(0x40);
    attrlist al = nullptr;
    // cid1 leads to cid2. The two numbers test the 64-bit field at both ends: 1ll << 40 appears as
    // 0000010000000000, which a 32-bit field would lose, and -2 as fffffffffffffffe.
    ssid_cid_lst cid2 = {nullptr, countid(0x70), -2}, cid1 = {&cid2, countid(0x60), 1ll << 40};
    rchnk_t chunks;
    rlist_t rl2, rl1, rl32;
    ichunk_setup_results isr = {(char *)"/shm/x", 1u << 20, 64, 3, 9};
    // String lengths 1, 0, 3 and 2 cover each padding XDR can need to reach a multiple of four: 3,
    // 0, 1 and 2 zero bytes. So "ccc" is 00000003 63636300 and "dd" is 00000002 64640000. The
    // trailing -7 becomes fffffff9.
    deactivate_req dr = {{(char *)"a", (char *)"", (char *)"ccc", (char *)"dd"}, -7};
    stage_t st = {(char *)"s1", (char *)"s2", 3, -4, 0x1122334455LL, (char *)"s3"};
    mmd_context_t ctx = {(char *)"ctx-a", (char *)"", 1};
    handoff_info hi = {1, 0xffffffffu, 1ull << 50, 5};
    dfa_setup_info dsi;
    ssid_lst sl2, sl1;
    // Five bytes without a terminating nul; the length in chunk is what bounds them. On the wire
    // they are 00000005 6461746121 and three bytes of padding.
    char bytes[5] = {'d', 'a', 't', 'a', '!'};
    chunk_t chunk = {5, bytes};
    ichunk_t ich[2] = {{0xffffffffu, 1, 64, 4096}, {0, 2, 0, 0}};
    vol_t vol;
    ss_t ss;
    ssid_t short_id, short_vol; // ids that have a short form
    stage5_t st5 = {(char *)"old", (char *)"", -1, 2, 1700000000, (char *)"e"};

    // Structures are zeroed before their fields are set, so that a field not named here encodes as
    // zero or absent and the expected hex does not depend on leftover memory.
    fixtures()
    {
        // Adding a value under a name already in the list extends that attribute. The result is
        // one "*device" with the values "/dev/x" and "two", encoded as flag 1, the name, flag 1
        // before each value, then one zero word that ends the values and one that ends the
        // attributes.
        attrlist_add(&al, "*device", "/dev/x");
        attrlist_add(&al, "*device", "two");
        memset(&chunks, 0, sizeof chunks);
        chunks.chunks_len = 0;
        memset(&rl1, 0, sizeof rl1);
        memset(&rl2, 0, sizeof rl2);
        rl1.first = 100, rl1.ssid = ida, rl1.last = 200, rl1.next = &rl2;
        // The chunk list of rl2 is present but empty, and that of rl1 is absent. The first encodes
        // as 00000001 00000000, flag and length, the second as 00000000 alone. The start of -1 and
        // the end of 1ll << 36 need the full 64 bits.
        rl2.chunks = &chunks, rl2.first = -1, rl2.ssid = idb, rl2.last = 1ll << 36;
        memset(&rl32, 0, sizeof rl32); // the 32-bit plain form: no save-set id
        rl32.first = 7, rl32.last = 0xfffffff0;
        memset(&dsi, 0, sizeof dsi);
        // Both ids are set, but with DF_RECOVER the wire carries only rsid: the row for
        // MM_DIRECT_FILE_SETUP_args shows 00000001 for the mode and then 0000004d, which is 77,
        // with no trace of idb.
        dsi.mode = DF_RECOVER, dsi.ssid = idb, dsi.rsid = 77;
        sl1 = {&sl2, ida}, sl2 = {nullptr, idb};
        // A long id made from a 32-bit one. Records with the long form send 20 bytes, 00000000
        // 00000001 01234567 00000000 00000000, while the short form sends just 01234567.
        ssid5_to_ssid(&short_id, 0x01234567u);
        volid5_to_volid(&short_vol, 0x89abcdefu);
        memset(&ss, 0, sizeof ss);
        // ss borrows the attribute list that al owns, and its strings are literals, so nothing in
        // ss may be freed on its own.
        ss.ss_ssid = short_id, ss.ss_prevssid = short_id, ss.ss_host = (char *)"client",
        ss.ss_name = (char *)"/";
        ss.ss_level = 1, ss.ss_time = 1700000000, ss.ss_size = 4096, ss.ss_nfiles = 2, ss.ss_al = al;
        memset(&vol, 0, sizeof vol);
        vol.v_volid = short_vol, vol.v_name = (char *)"vol.002", vol.v_family = (char *)"disk";
        vol.v_mtype = (char *)"adv_file", vol.v_location = (char *)"", vol.v_pool = (char *)"Default";
        vol.v_text6 = (char *)"", vol.v_count1 = 3, vol.v_lasttime = 1700000000;
    }
    // Only the attribute list was allocated. Records that refer to it share this one list, so it
    // is freed once, here.
    ~fixtures() { attrlist_free(al); }
};

// Rows are collected first and run at the end. A ROW compares a record with hex written out here;
// a CMP row compares two filters with each other. A format change therefore needs new hex in the
// first kind and a matching change in oldxdr for the second.
TEST(MmdArgs, EveryRecordKeepsItsBytes)
{
    // Static, because the records that CMP keeps in static storage point into it, for example to
    // f.rl1 and f.al.
    static fixtures f;
    std::vector<xdrwire::row> rows;
    // Flag 1, the id from 60, 0000010000000000, flag 1, the id from 70, fffffffffffffffe, then
    // 00000000 for the end of the list. The attributes follow at once.
    ROW(MM_SSTART_EXT_args, ARGS({&f.cid1, f.al}),
        "00000001606162636465666768696a6b6c6d6e6f70717273000001000000000000000001707172737475767778797a7b"
        "7c7d7e7f80818283fffffffffffffffe0000000000000001000000072a6465766963650000000001000000062f646576"
        "2f780000000000010000000374776f000000000000000000");
    // Two null pointers cost one zero word each.
    ROW(MM_SSTART_EXT_args, ARGS({nullptr, nullptr}), "0000000000000000");
    ROW(MM_CR_UPDATE64_args, ARGS({f.ida, 12, 1ull << 40}),
        "101112131415161718191a1b1c1d1e1f20212223000000000000000c0000010000000000");
    ROW(MM_RETRIEVE_args, ARGS({1}), "00000001");
    ROW(MM_IRETRIEVE_args, ARGS({2}), "00000002");
    ROW(MM_DAR_RETRIEVE_args, ARGS({3}), "00000003");
    ROW(MM_REND32_args, ARGS({4}), "00000004");
    ROW(MM_REND64_args, ARGS({5}), "00000005");
    ROW(MM_CLONEEND_args, ARGS({6}), "00000006");
    // The first range reads: present, no chunks, 100 as 0000000000000064, the id, 200 as
    // 00000000000000c8. Then comes flag 1 for rl2, and after its end a zero word closes the chain.
    // The final 9 belongs to the record itself.
    ROW(MM_READ_args, ARGS({&f.rl1, 9}),
        "00000001000000000000000000000064101112131415161718191a1b1c1d1e1f2021222300000000000000c800000001"
        "000000010000000000000000ffffffffffffffff404142434445464748494a4b4c4d4e4f505152530000001000000000"
        "0000000000000009");
    ROW(MM_READ_args, ARGS({nullptr, 10}), "000000000000000a");
    ROW(MM_CLONESTART_args, ARGS({f.al}),
        "00000001000000072a6465766963650000000001000000062f6465762f780000000000010000000374776f0000000000"
        "00000000");
    ROW(MM_SETUP_CLONE_SAVE_SESSION_args, ARGS({nullptr}), "00000000");
    ROW(MM_GET_ACTIVE_SESSIONID_args, ARGS({f.al}),
        "00000001000000072a6465766963650000000001000000062f6465762f780000000000010000000374776f0000000000"
        "00000000");
    ROW(MM_ICLONE_SETUP_args, ARGS(f.isr), "000000062f73686d2f78000000100000000000400000000300000009");
    ROW(MM_DEACTIVATE_args, ARGS(f.dr), "00000001610000000000000000000003636363000000000264640000fffffff9");
    ROW(MM_CHECK_FS64_args, ARGS(f.st),
        "0000000273310000000000027332000000000003fffffffc00000011223344550000000273330000");
    ROW(MM_STATUS_args, ARGS(f.ctx), "000000056374782d610000000000000000000001");
    ROW(MM_SHUTDOWN_args, ARGS({(char *)"x", (char *)"y", 0}), "0000000178000000000000017900000000000000");
    ROW(MM_SET_RUN_TYPE_args, ARGS(f.ctx), "000000056374782d610000000000000000000001");
    ROW(MM_CHECK_args, ARGS({(char *)"first", (char *)"second"}),
        "000000056669727374000000000000067365636f6e640000");
    ROW(MM_MONITOR_DEVICE_args, ARGS({{(char *)"d1", (char *)"", (char *)"d3", (char *)"/dev/nst0"}}),
        "0000000264310000000000000000000264330000000000092f6465762f6e737430000000");
    ROW(MM_SETUP_SAVE_SESSION_args, ARGS({(char *)"session", 0xfffffffeu}),
        "0000000773657373696f6e00fffffffe");
    // Eight characters fill two words, so no padding follows, unlike "session" in the row above
    // with its single zero byte.
    ROW(MM_SETUP_RECOVER_SESSION_args, ARGS({(char *)"rsession"}), "000000087273657373696f6e");
    ROW(MM_SETUP_CLONE_RECOVER_SESSION_args, ARGS({&f.rl1}),
        "00000001000000000000000000000064101112131415161718191a1b1c1d1e1f2021222300000000000000c800000001"
        "000000010000000000000000ffffffffffffffff404142434445464748494a4b4c4d4e4f505152530000001000000000"
        "00000000");
    ROW(MM_SETUP_CLONE_RECOVER_SESSION_args, ARGS({nullptr}), "00000000");
    ROW(MM_RECOVER_SPACE_args, ARGS({(char *)"space", f.al}),
        "00000005737061636500000000000001000000072a6465766963650000000001000000062f6465762f78000000000001"
        "0000000374776f000000000000000000");
    ROW(MM_SET_BACKUP_STATUS_args, ARGS({f.idb, 3, 1ull << 33, f.al, 44}),
        "404142434445464748494a4b4c4d4e4f5051525300000003000000020000000000000001000000072a64657669636500"
        "00000001000000062f6465762f780000000000010000000374776f000000000000000000000000000000002c");
    ROW(MM_SET_RECOVER_STATUS_args, ARGS({1, 0xffffffffffffffffull}), "00000001ffffffffffffffff");
    ROW(MM_RECOV_UPDATE_ATTRS_args, ARGS({8, f.al}),
        "0000000800000001000000072a6465766963650000000001000000062f6465762f780000000000010000000374776f00"
        "0000000000000000");
    ROW(MM_HANDOFF_args, ARGS({f.ida, 2, f.hi}),
        "101112131415161718191a1b1c1d1e1f202122230000000200000001ffffffff00040000000000000000000000000005");
    ROW(MM_DIRECT_FILE_SETUP_args, ARGS({&f.dsi, '/', f.al}),
        "00000001000000010000004d0000002f00000001000000072a6465766963650000000001000000062f6465762f780000"
        "000000010000000374776f000000000000000000");
    // The separator is a character sent as a whole word, 0000002f, and keeps its place between two
    // absent parts.
    ROW(MM_DIRECT_FILE_SETUP_args, ARGS({nullptr, '/', nullptr}), "000000000000002f00000000");
    ROW(MM_DIRECT_FILE_SAVE_args, ARGS({f.ida, '/'}), "101112131415161718191a1b1c1d1e1f202122230000002f");
    ROW(MM_DIRECT_FILE_PRECOMMIT_args, ARGS({f.idb, 1ull << 45, 1}),
        "404142434445464748494a4b4c4d4e4f50515253000020000000000000000001");
    ROW(MM_DIRECT_FILE_MORE_ROOM_args, ARGS({f.ida, 4096}),
        "101112131415161718191a1b1c1d1e1f202122230000000000001000");
    ROW(MM_DIRECT_FILE_RETRIEVE_args, ARGS({12, '\\'}), "0000000c0000005c");
    ROW(MM_DIRECT_FILE_RETRIEVE_BCNT_args, ARGS({13, 1ull << 62}), "0000000d4000000000000000");
    ROW(MM_DIRECT_FILE_SAVE_ERROR_args, ARGS({f.idb, (char *)"disk full"}),
        "404142434445464748494a4b4c4d4e4f50515253000000096469736b2066756c6c000000");
    ROW(MM_GET_DEVICE_INFO_args, ARGS({f.ida, f.al}),
        "101112131415161718191a1b1c1d1e1f2021222300000001000000072a6465766963650000000001000000062f646576"
        "2f780000000000010000000374776f000000000000000000");
    ROW(MM_GET_DEVICE_INFO_2_args, ARGS({f.idb, nullptr}),
        "404142434445464748494a4b4c4d4e4f5051525300000000");
    // The first element sits inside the record and has no presence flag in front of it. The flag
    // 00000001 after its id announces idb, and 00000000 ends the list.
    ROW(MM_GET_DEVICE_INFO_3_args, ARGS({f.sl1, f.al}),
        "101112131415161718191a1b1c1d1e1f2021222300000001404142434445464748494a4b4c4d4e4f5051525300000000"
        "00000001000000072a6465766963650000000001000000062f6465762f780000000000010000000374776f0000000000"
        "00000000");
    ROW(MM_GET_VOL_INFO_args, ARGS({1}), "00000001");
    ROW(MM_CHUNK64_args, ARGS({f.ida, f.chunk}),
        "101112131415161718191a1b1c1d1e1f20212223000000056461746121000000");
    ROW(MM_CHUNK_args, ARGS({f.short_id, f.chunk}), "01234567000000056461746121000000");
    // An empty chunk is the zero length alone, so the null data pointer is fine.
    ROW(MM_CHUNK64_args, ARGS({f.idb, {0, nullptr}}), "404142434445464748494a4b4c4d4e4f5051525300000000");
    ROW(MM_ICHUNK64_args, ARGS({f.idb, {2, f.ich}}),
        "404142434445464748494a4b4c4d4e4f5051525300000002ffffffff0000000100000040000010000000000000000002"
        "0000000000000000");
    ROW(MM_ICHUNK_args, ARGS({f.short_id, {1, f.ich}}), "0123456700000001ffffffff000000010000004000001000");
    // A single entry goes out without a count. The array form above writes 00000002 before its
    // entries.
    ROW(MM_ONE_ICHUNK64_args, ARGS({f.ida, f.ich[0]}),
        "101112131415161718191a1b1c1d1e1f20212223ffffffff000000010000004000001000");
    ROW(MM_ONE_ICHUNK_args, ARGS({f.short_id, f.ich[1]}), "0123456700000000000000020000000000000000");
    ROW(MM_READ_LABEL64_args, ARGS({(char *)"/dev/nst0", &f.vol, 1}),
        "000000092f6465762f6e73743000000000000001000000000000000189abcdef00000000000000000000000000000007"
        "766f6c2e30303200000000046469736b000000086164765f66696c65000000000000000744656661756c740000000000"
        "0000000000000000000000000000000000000000000000000000000300000000000000006553f1000000000000000000"
        "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
        "0000000000000001");
    ROW(MM_READ_LABEL_args, ARGS({(char *)"/dev/nst0", &f.vol, 0}),
        "000000092f6465762f6e737430000000000000010000000089abcdef00000007766f6c2e30303200000000046469736b"
        "000000086164765f66696c65000000000000000744656661756c74000000000000000000000000000000000000000003"
        "000000006553f10000000000000000000000000000000000000000000000000000000000000000000000000000000000"
        "00000000");
    // The null volume is one zero word between the device name and the trailing 1.
    ROW(MM_READ_LABEL_args, ARGS({(char *)"d", nullptr, 1}), "00000001640000000000000000000001");
    ROW(MM_WRITE_LABEL64_args, ARGS({(char *)"/dev/nst1", &f.vol}),
        "000000092f6465762f6e73743100000000000001000000000000000189abcdef00000000000000000000000000000007"
        "766f6c2e30303200000000046469736b000000086164765f66696c65000000000000000744656661756c740000000000"
        "0000000000000000000000000000000000000000000000000000000300000000000000006553f1000000000000000000"
        "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
        "00000000");
    ROW(MM_WRITE_LABEL_args, ARGS({(char *)"/dev/nst1", &f.vol}),
        "000000092f6465762f6e737431000000000000010000000089abcdef00000007766f6c2e30303200000000046469736b"
        "000000086164765f66696c65000000000000000744656661756c74000000000000000000000000000000000000000003"
        "000000006553f10000000000000000000000000000000000000000000000000000000000000000000000000000000000");
    ROW(MM_WRITE_LABEL64_args, ARGS({(char *)"x", nullptr}), "000000017800000000000000");
    ROW(MM_LOAD_BACKUP_IMAGE64_args, ARGS({f.idb, -9}), "404142434445464748494a4b4c4d4e4f50515253fffffff7");
    ROW(MM_LOAD_BACKUP_IMAGE_args, ARGS({f.short_vol, 7}), "89abcdef00000007");
    ROW(MM_CHECK_FS_args, ARGS(f.st5), "000000036f6c640000000000ffffffff000000026553f1000000000165000000");
    ROW(MM_SSTART64_args, ARGS({&f.ss, 1700000001, f.ida}),
        "000000010000000000000001012345670000000000000000000000000000000101234567000000000000000000000000"
        "00000001000000006553f100000000000000000000000000000000000000000000000000000000000000000000000000"
        "00000000000000000000000000000006636c69656e740000000000012f00000000000000000010000000000000000002"
        "000000000000000000000001000000072a6465766963650000000001000000062f6465762f7800000000000100000003"
        "74776f00000000000000000000000000000000006553f101101112131415161718191a1b1c1d1e1f20212223");
    ROW(MM_SSTART64_args, ARGS({nullptr, 0, f.idb}),
        "000000000000000000000000404142434445464748494a4b4c4d4e4f50515253");
    // With the short id the time takes one word, fffffffe. The 64-bit form of the record needs
    // two, as in 000000006553f101 above.
    ROW(MM_SSTART_args, ARGS({&f.ss, 0xfffffffe, f.short_id}),
        "00000001000000006553f100012345670123456700000006636c69656e740000000000012f0000000000000100000000"
        "00001000000000020000000000000001000000072a6465766963650000000001000000062f6465762f78000000000001"
        "0000000374776f00000000000000000000000000fffffffe01234567");
    ROW(MM_SSTART_args, ARGS({nullptr, 0, f.short_id}), "000000000000000001234567");
    // The time of -5 is sign-extended to fffffffffffffffb before the id and the job id.
    ROW(MM_SSTARTNEW_args, ARGS({&f.ss, -5, f.idb, 0x87654321u}),
        "000000010000000000000001012345670000000000000000000000000000000101234567000000000000000000000000"
        "00000001000000006553f100000000000000000000000000000000000000000000000000000000000000000000000000"
        "00000000000000000000000000000006636c69656e740000000000012f00000000000000000010000000000000000002"
        "000000000000000000000001000000072a6465766963650000000001000000062f6465762f7800000000000100000003"
        "74776f00000000000000000000000000fffffffffffffffb404142434445464748494a4b4c4d4e4f5051525387654321");
    // The same list appears twice in the hex: once inside the save-set record and once as the
    // argument's own attributes.
    ROW(MM_SSTARTNEW_2_args, ARGS({&f.ss, 1, f.ida, f.al}),
        "000000010000000000000001012345670000000000000000000000000000000101234567000000000000000000000000"
        "00000001000000006553f100000000000000000000000000000000000000000000000000000000000000000000000000"
        "00000000000000000000000000000006636c69656e740000000000012f00000000000000000010000000000000000002"
        "000000000000000000000001000000072a6465766963650000000001000000062f6465762f7800000000000100000003"
        "74776f000000000000000000000000000000000000000001101112131415161718191a1b1c1d1e1f2021222300000001"
        "000000072a6465766963650000000001000000062f6465762f780000000000010000000374776f000000000000000000");
    ROW(MM_SSTARTNEW_2_args, ARGS({nullptr, 2, f.ida, nullptr}),
        "000000000000000000000002101112131415161718191a1b1c1d1e1f2021222300000000");
    ROW(MM_CRSTART_args, ARGS({&f.rl1, (char *)"clone read"}),
        "00000001000000000000000000000064101112131415161718191a1b1c1d1e1f2021222300000000000000c800000001"
        "000000010000000000000000ffffffffffffffff404142434445464748494a4b4c4d4e4f505152530000001000000000"
        "000000000000000a636c6f6e6520726561640000");
    // An absent list and an empty text are both a zero word, and only their position tells them
    // apart.
    ROW(MM_CRSTART_args, ARGS({nullptr, (char *)""}), "0000000000000000");
    ROW(MM_CRSTART_A_args, ARGS({&f.rl1, (char *)"text", f.al}),
        "00000001000000000000000000000064101112131415161718191a1b1c1d1e1f2021222300000000000000c800000001"
        "000000010000000000000000ffffffffffffffff404142434445464748494a4b4c4d4e4f505152530000001000000000"
        "00000000000000047465787400000001000000072a6465766963650000000001000000062f6465762f78000000000001"
        "0000000374776f000000000000000000");
    // The text has 64 characters, so the length is 00000040 and no padding separates it from the
    // zero word of the absent attributes.
    ROW(MM_CRSTART_NEW_args,
        ARGS({nullptr, (char *)"0123456789012345678901234567890123456789012345678901234567890123", nullptr}),
        "000000000000004030313233343536373839303132333435363738393031323334353637383930313233343536373839"
        "30313233343536373839303132333435363738393031323300000000");
    // 0x1ffffffff needs 33 bits, so a filter that cut the count to 32 would show. The short record
    // below stays at 0xfffffffe.
    CMP(MM_MARK64_args, ARGS({f.ida, 0x1ffffffffull}));
    CMP(MM_MARK_args, ARGS({f.short_id, 0xfffffffeull}));
    CMP(MM_SEND64_args, ARGS({f.idb, 1, 1ull << 40}));
    CMP(MM_SEND_args, ARGS({f.short_id, 0, 77}));
    CMP(MM_SEND64_2_args, ARGS({f.ida, 0, 5, f.al}));
    CMP(MM_SEND64_2_args, ARGS({f.ida, 1, 0, nullptr}));
    CMP(MM_RSTART64_args, ARGS({(char *)"/recover/to", &f.rl1, 3}));
    CMP(MM_RSTART64_args, ARGS({nullptr, nullptr, 0}));
    // The empty name here and the null name in the next row take the two branches of optname.
    CMP(MM_RSTART32_args, ARGS({(char *)"", &f.rl32, 0xffffffffu}));
    CMP(MM_RSTART32_args, ARGS({nullptr, nullptr, 1}));
    CMP(MM_RSTART_NEW_args, ARGS({(char *)"n", &f.rl1, 4, 0x11223344u}));
    CMP(MM_RSTART_NEW_2_args, ARGS({nullptr, &f.rl1, 5, f.al}));
    xdrwire::run(rows);
}

} // namespace
