// The media-database records on the wire, version 6 and version 5: every
// record, list, optional list and result arm of one table keeps the bytes its
// hand-written filter wrote (tests/support/xdrwire.h); a result holding an
// error decodes to a full error that encodes stably.
#include "bxr/lib/media/mmdb5_rec.h"
#include "bxr/lib/media/mmdb_ids.h"
#include "bxr/lib/media/mmdb_rec.h"
#include "rpc/lib/xdr_kpui.h"
#include "rpc/lib/xdr_liblocal.h"
#include "tests/support/xdrwire.h"

#include <gtest/gtest.h>
#include <string.h>
#include <string>
#include <vector>

namespace
{

using xdrwire::countid;
using xdrwire::filter;

// A row whose record is coded by f (its name need not be xdr_<type>).
#define ROWF(T, f, init, want)                                                                               \
    {                                                                                                        \
        static T v = init;                                                                                   \
        rows.push_back(xdrwire::mk<T>(#f, &v, f, want));                                                     \
    }

// A row of a record holding an error: its bytes, then decode and encode
// twice over, the second pass equal to the first (a plain text comes back as
// a full error), everything decoded released.
template <class T> xdrwire::row mkerr_row(const char *name, T *obj, filter<T> f, const char *want)
{
    // The closure copies the pointer, not the record, so obj must live until the row has run. The
    // macro that calls this keeps each record in a static for that reason.
    return {name, [=] {
                std::string wire;
                ASSERT_TRUE(xdrwire::encode(f, obj, &wire));
                // Only the first encoding is held against the expected hex. The later passes are
                // compared with each other, because the decoded error may encode longer than the
                // plain one.
                EXPECT_EQ(xdrwire::hex(wire), want);
                std::string once = xdrwire::reencode(f, f, wire);
                EXPECT_EQ(xdrwire::hex(xdrwire::reencode(f, f, once)), xdrwire::hex(once));
            }};
}
// Each use opens its own block, so every row gets its own static v, initialised when control first
// reaches it. An initialiser with commas between braces would be split into several macro
// arguments, so those rows pass it through ARGS.
#define ROWE(T, f, init, want)                                                                               \
    {                                                                                                        \
        static T v = init;                                                                                   \
        rows.push_back(mkerr_row<T>(#f, &v, f, want));                                                       \
    }

// Widens a version-5 save-set id to the full 20-byte form, the only form the records hold. The
// short filters must turn it back into the same 32-bit word.
kpui_t short_ssid(uint32_t w)
{
    kpui_t k;
    ssid5_to_ssid(&k, w);
    return k;
}

// The same for volume ids, which have a conversion of their own; an id made by one helper should
// not stand in for the other kind.
kpui_t short_volid(uint32_t w)
{
    kpui_t k;
    volid5_to_volid(&k, w);
    return k;
}

// One of each record, some parts set and some left empty.
struct fixtures {
    // The bytes count up from the given start, so ida is a0 to b3. With no two bytes alike in an
    // id, a swapped or shifted byte shows in the hex.
    kpui_t ida = countid(0xa0), idb = countid(0xb0), idc = countid(0x10);
    kpui_t idlist[2] = {countid(1), countid(2)};
    // The volume id has its top bit set, so a short id handled as a signed number would be caught.
    kpui_t id5a = short_ssid(0x12345678), id5b = short_volid(0x80000001);
    // Members are initialised in the order they are declared, so id5a has to stand above this
    // line.
    kpui_t idlist5[2] = {id5a, short_ssid(7)};
    // A negative, a zero and a value beyond 32 bits cover the 64-bit time form. The list below it
    // keeps to values that fit a signed 32-bit word, since the short form has no room for more.
    int64_t tlist[3] = {-5, 0, 0x123456789abcLL};
    int64_t tlist5[2] = {-5, 1700000000};
    // The list must start as null, because the constructor hands its address to attrlist_add,
    // which builds on what is there.
    attrlist al = nullptr;
    // The first offset is 2^33, so its high word on the wire is 2 and its low word 0; an offset
    // cut to 32 bits would read as 0.
    ssfrag_t frags[2] = {{1ll << 33, countid(0x40), 1, 2, 3, -9}, {4096, countid(0x60), 4, 5, 6, 1234567}};
    ssclone_t clones[2];
    ss_t ss, ss_empty;
    vol_t vol, vol_empty;
    mmdb_range range = {-1000, 0x7fffffff00LL, 77};
    select_vol_info svi, svi_empty;
    client_id_map cim;
    ss_clone_del_lst cdl2, cdl1;
    ss_err_lst sel1;
    volid_list vl2, vl1;
    ss_lst ssl2, ssl1;
    vol_lst voll2, voll1;
    client_id_map_lst cml2, cml1;
    ssid_lst sil2, sil1;
    errinfo err;

    // The records point at one another and at arrays inside this same object. A copied fixtures
    // would still point into the first one and would free the attribute list a second time, so the
    // tests share the single object from fx.
    fixtures()
    {
        attrlist_add(&al, "name", "first");
        // A null value goes out as the name followed by a zero word, with no value text. The
        // expected bytes have this entry ahead of "name", the reverse of the order of adding.
        attrlist_add(&al, "*empty", nullptr);
        memset(clones, 0, sizeof clones);
        clones[0].ssc_cloneid = 1700000001, clones[0].ssc_flag = SSCF_INCOMPLETE;
        clones[0].ssc_frag = {2, frags};
        // The second clone has a negative id and no fragments, so its row is just hyper, flag and
        // a zero count.
        clones[1].ssc_cloneid = -2, clones[1].ssc_flag = SSCF_ENDED;
        memset(&ss, 0, sizeof ss);
        ss.ss_word = 7, ss.ss_ssid = ida, ss.ss_prevssid = idb, ss.ss_level = 9, ss.ss_time = 1700000000;
        ss.ss_time2 = 1700000100, ss.ss_basetime = 1699990000, ss.ss_endtime = -1;
        ss.ss_clientid = countid(0xc0), ss.ss_flags = SSF_ENDED | SSF_FOLDED_KB;
        // These texts are literals and the arrays are members, so none of the fixture records may
        // be passed to the free direction.
        ss.ss_host = (char *)"host1", ss.ss_name = (char *)"/data";
        ss.ss_size = 0x123456789ull, ss.ss_nfiles = 42, ss.ss_offtime = 0, ss.ss_retent = 86400;
        // The attribute list is shared with the volume and the selection record below. It belongs
        // to the fixture, whose destructor frees it once.
        ss.ss_al = al, ss.ss_clones = {2, clones};
        memset(&ss_empty, 0, sizeof ss_empty);
        memset(&vol, 0, sizeof vol);
        vol.v_word = 3, vol.v_volid = idb, vol.v_name = (char *)"vol.001", vol.v_family = (char *)"disk";
        vol.v_mtype = (char *)"adv_file", vol.v_location = (char *)"here", vol.v_pool = (char *)"Default";
        vol.v_text6 = (char *)"six", vol.v_size1 = 1ull << 40, vol.v_amount2 = 5,
        vol.v_size3 = 0xfffffffffull;
        vol.v_count1 = 12, vol.v_count2 = 13, vol.v_lasttime = -3, vol.v_time2 = 1700000002;
        vol.v_time3 = 1700000003, vol.v_time4 = 4, vol.v_recycletime = 1800000000;
        // The words after the flags take the top bit alone, a small number and all ones, so a word
        // treated as signed or written out of order shows up.
        vol.v_flags = VF_FULL | VF_READONLY, vol.v_usecount = 99, vol.v_word3 = 0x80000000u;
        vol.v_locflags = 6, vol.v_word5 = 0xffffffffu, vol.v_al = al, vol.v_ssids = {2, idlist};
        memset(&vol_empty, 0, sizeof vol_empty);
        memset(&svi, 0, sizeof svi);
        svi.svi_text1 = (char *)"t1", svi.svi_text2 = (char *)"t2", svi.svi_text3 = (char *)"t3";
        svi.svi_word1 = 1, svi.svi_word2 = 0xffffffffu, svi.svi_word3 = 3;
        svi.svi_range = range, svi.svi_al = al, svi.svi_volid = ida, svi.svi_int = -2;
        memset(&svi_empty, 0, sizeof svi_empty);
        memset(&cim, 0, sizeof cim);
        cim.cim_clientid = idb, cim.cim_name = (char *)"client.example";
        memset(&cdl1, 0, sizeof cdl1);
        memset(&cdl2, 0, sizeof cdl2);
        // The first node has clone ids and no volumes, the second volumes and no clone ids, so
        // each of the two arrays is seen both filled and empty.
        cdl1.next = &cdl2, cdl1.scd_ssid = ida, cdl1.scd_cloneids = {3, tlist};
        cdl2.scd_ssid = idb, cdl2.scd_volids = {2, idlist};
        memset(&err, 0, sizeof err);
        // The error has a code and no text, which encodes as 83001 (00014439) and a zero length.
        err.code = 83001;
        memset(&sel1, 0, sizeof sel1);
        sel1.sel_ssid = idc;
        // Taking the address of vl2 before it is filled is fine, since only the pointer is stored
        // here. The same holds for the list heads below.
        vl1 = {&vl2, ida}, vl2 = {nullptr, idb};
        // The tail node has no record at all, which is one zero word on the wire. The volume list
        // below instead ends in a record that is present but empty, written as a one and then all
        // its zero fields.
        ssl1 = {&ssl2, &ss}, ssl2 = {nullptr, nullptr};
        voll1 = {&voll2, &vol}, voll2 = {nullptr, &vol_empty};
        cml1 = {&cml2, &cim}, cml2 = {nullptr, nullptr};
        sil1 = {&sil2, ida}, sil2 = {nullptr, idb};
    }
    // Only the attribute list is on the heap; everything else is a member or a literal.
    ~fixtures() { attrlist_free(al); }
};

// Built on the first call and kept until the program ends, so the static rows of both tests can
// hold pointers into it.
fixtures &fx()
{
    static fixtures f;
    return f;
}

TEST(MmdbRecordsWire, EveryRecordKeepsItsBytes)
{
    fixtures &f = fx();
    std::vector<xdrwire::row> rows;
    // An id is 20 raw bytes with no length word in front.
    ROW(ssid_t, f.ida, "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3");
    ROW(volid_t, f.idb, "b0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c3");
    ROW(clientid_t, f.idc, "101112131415161718191a1b1c1d1e1f20212223");
    ROW(ssids_t, ARGS({2, f.idlist}),
        "000000020102030405060708090a0b0c0d0e0f101112131402030405060708090a0b0c0d0e0f101112131415");
    // An empty array is its zero count alone, and the null pointer behind it is not touched.
    ROW(ssids_t, ARGS({0, nullptr}), "00000000");
    ROW(volids_t, ARGS({2, f.idlist}),
        "000000020102030405060708090a0b0c0d0e0f101112131402030405060708090a0b0c0d0e0f101112131415");
    // Three hypers follow the count, and -5 is sign-extended to fffffffffffffffb.
    ROW(times64_t, ARGS({3, f.tlist}), "00000003fffffffffffffffb00000000000000000000123456789abc");
    ROW(times64_t, ARGS({0, nullptr}), "00000000");
    // A fragment takes 48 bytes: offset hyper, volume id, three words and the value hyper, where
    // -9 ends in f7.
    ROW(ssfrag_t, f.frags[0],
        "0000000200000000404142434445464748494a4b4c4d4e4f50515253000000010000000200000003fffffffffffffff7");
    ROW(ssfrags_t, ARGS({2, f.frags}),
        "000000020000000200000000404142434445464748494a4b4c4d4e4f50515253000000010000000200000003ffffffff"
        "fffffff70000000000001000606162636465666768696a6b6c6d6e6f7071727300000004000000050000000600000000"
        "0012d687");
    ROW(ssfrags_t, ARGS({0, nullptr}), "00000000");
    // The clone id 1700000001 is a hyper ending in 6553f101. The flag word and the fragment count
    // follow, then the fragments without any further framing.
    ROW(ssclone_t, f.clones[0],
        "000000006553f10100010000000000020000000200000000404142434445464748494a4b4c4d4e4f5051525300000001"
        "0000000200000003fffffffffffffff70000000000001000606162636465666768696a6b6c6d6e6f7071727300000004"
        "0000000500000006000000000012d687");
    ROW(ssclone_t, f.clones[1], "fffffffffffffffe0000000400000000");
    ROW(ssclones_t, ARGS({2, f.clones}),
        "00000002000000006553f10100010000000000020000000200000000404142434445464748494a4b4c4d4e4f50515253"
        "000000010000000200000003fffffffffffffff70000000000001000606162636465666768696a6b6c6d6e6f70717273"
        "000000040000000500000006000000000012d687fffffffffffffffe0000000400000000");
    // Texts are padded with zeros to whole words, so "host1" is a length of 5 and eight bytes.
    // Size and file count are hypers, while ss_offtime and ss_retent take one word each (0, then
    // 00015180 for 86400). The attribute list follows with its leading present word, and the
    // clones come last.
    ROW(ss_t, f.ss,
        "00000007a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c300000009"
        "000000006553f100000000006553f164000000006553c9f0ffffffffffffffffc0c1c2c3c4c5c6c7c8c9cacbcccdcecf"
        "d0d1d2d30040000400000005686f737431000000000000052f646174610000000000000123456789000000000000002a"
        "000000000001518000000001000000062a656d70747900000000000000000001000000046e616d650000000100000005"
        "6669727374000000000000000000000000000002000000006553f1010001000000000002000000020000000040414243"
        "4445464748494a4b4c4d4e4f50515253000000010000000200000003fffffffffffffff7000000000000100060616263"
        "6465666768696a6b6c6d6e6f70717273000000040000000500000006000000000012d687fffffffffffffffe00000004"
        "00000000");
    // With nothing set the record is 144 zero bytes. Null texts, the absent list and the empty
    // clone array each shrink to one zero word.
    ROW(ss_t, f.ss_empty,
        "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
        "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
        "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000");
    // The word and id lead, followed by six texts, three hyper sizes, two counts and five hyper
    // times. Then come the five words from v_flags to v_word5, the attribute list and the ids.
    // "adv_file" fills two words exactly and so gets no padding.
    ROW(vol_t, f.vol,
        "00000003b0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c300000007766f6c2e30303100000000046469736b00000008"
        "6164765f66696c6500000004686572650000000744656661756c74000000000373697800000001000000000000000000"
        "000000050000000fffffffff0000000c0000000dfffffffffffffffd000000006553f102000000006553f10300000000"
        "00000004000000006b49d20000000021000000638000000000000006ffffffff00000001000000062a656d7074790000"
        "0000000000000001000000046e616d650000000100000005666972737400000000000000000000000000000201020304"
        "05060708090a0b0c0d0e0f101112131402030405060708090a0b0c0d0e0f101112131415");
    // An empty volume is 148 zero bytes. That length returns below wherever a list holds this
    // record.
    ROW(vol_t, f.vol_empty,
        "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
        "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
        "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
        "00000000");
    // The name has 14 characters, so the length word is 0e and two zero bytes round it up to 16.
    ROW(client_id_map, f.cim,
        "b0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c30000000e636c69656e742e6578616d706c650000");
    // A null name is written just like an empty one, as a zero length.
    ROW(client_id_map, ARGS({f.ida, nullptr}), "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b300000000");
    // Three hypers: -1000 is sign-extended to end in fc18, the second needs more than 32 bits, and
    // 77 is 4d.
    ROW(mmdb_range, f.range, "fffffffffffffc180000007fffffff00000000000000004d");
    // Texts and words are mixed on the wire: two texts, two words, the third text, the third word.
    // The range, attribute list, volume id and signed int follow.
    ROW(select_vol_info, f.svi,
        "0000000274310000000000027432000000000001ffffffff000000027433000000000003fffffffffffffc180000007f"
        "ffffff00000000000000004d00000001000000062a656d70747900000000000000000001000000046e616d6500000001"
        "0000000566697273740000000000000000000000a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3fffffffe");
    ROW(select_vol_info, f.svi_empty,
        "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
        "00000000000000000000000000000000000000000000000000000000");
    // In each node the clone ids come before the volume ids and the more word is last. The first
    // node therefore ends in a zero volume count and a one, the second in a zero.
    ROW(ss_clone_del_lst, f.cdl1,
        "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b300000003fffffffffffffffb00000000000000000000123456789abc"
        "0000000000000001b0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c300000000000000020102030405060708090a0b0c"
        "0d0e0f101112131402030405060708090a0b0c0d0e0f10111213141500000000");
    ROW(ss_clone_del_lst, f.cdl2,
        "b0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c300000000000000020102030405060708090a0b0c0d0e0f1011121314"
        "02030405060708090a0b0c0d0e0f10111213141500000000");
    // This goes through the error form because each node holds an error. The error stands between
    // the node's id and its more word, and the tail's empty error is two zero words.
    ROWE(ss_err_lst, xdr_ss_err_lst, ARGS({&f.sel1, f.ida, f.err}),
         "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3000144390000000000000001101112131415161718191a1b1c1d1e1f"
         "20212223000000000000000000000000");
    ROW(volid_list, f.vl1,
        "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b300000001b0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c300000000");
    // A node is a present word, the record if there is one, and the more word. The row ends in 1,
    // 0, 0: another node follows, it has no record, and the chain stops.
    ROW(ss_lst, f.ssl1,
        "0000000100000007a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c3"
        "00000009000000006553f100000000006553f164000000006553c9f0ffffffffffffffffc0c1c2c3c4c5c6c7c8c9cacb"
        "cccdcecfd0d1d2d30040000400000005686f737431000000000000052f64617461000000000000012345678900000000"
        "0000002a000000000001518000000001000000062a656d70747900000000000000000001000000046e616d6500000001"
        "000000056669727374000000000000000000000000000002000000006553f10100010000000000020000000200000000"
        "404142434445464748494a4b4c4d4e4f50515253000000010000000200000003fffffffffffffff70000000000001000"
        "606162636465666768696a6b6c6d6e6f70717273000000040000000500000006000000000012d687fffffffffffffffe"
        "0000000400000000000000010000000000000000");
    // A lone node without a record is two zero words, which differs from a null list pointer,
    // written as one.
    ROW(ss_lst, f.ssl2, "0000000000000000");
    ROW(vol_lst, f.voll1,
        "0000000100000003b0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c300000007766f6c2e30303100000000046469736b"
        "000000086164765f66696c6500000004686572650000000744656661756c740000000003736978000000010000000000"
        "00000000000000050000000fffffffff0000000c0000000dfffffffffffffffd000000006553f102000000006553f103"
        "0000000000000004000000006b49d20000000021000000638000000000000006ffffffff00000001000000062a656d70"
        "747900000000000000000001000000046e616d6500000001000000056669727374000000000000000000000000000002"
        "0102030405060708090a0b0c0d0e0f101112131402030405060708090a0b0c0d0e0f1011121314150000000100000001"
        "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
        "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
        "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
        "0000000000000000");
    ROW(client_id_map_lst, f.cml1,
        "00000001b0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c30000000e636c69656e742e6578616d706c65000000000001"
        "0000000000000000");
    ROW(ssid_lst, f.sil1,
        "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b300000001b0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c300000000");
    ROW(ssid_lst, f.sil2, "b0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c300000000");
    // The pointer form puts a present word in front of the list, so the bytes are a one and then
    // those of the plain list row above.
    ROWF(volid_list *, xdr_volid_list_ptr, &f.vl1,
         "00000001a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b300000001b0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c3"
         "00000000");
    ROWF(volid_list *, xdr_volid_list_ptr, nullptr, "00000000");
    // The two leading ones have different meanings: the first says there is a list, the second
    // that its first node has a record. The 148 zero bytes of the empty volume and the closing
    // more word follow.
    ROWF(vol_lst *, xdr_vol_lst_ptr, &f.voll2,
         "000000010000000100000000000000000000000000000000000000000000000000000000000000000000000000000000"
         "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
         "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
         "00000000000000000000000000000000");
    ROWF(vol_lst *, xdr_vol_lst_ptr, nullptr, "00000000");

    // A success is status 2, then the list in its pointer form, with no error behind it.
    ROW(ss_rslt, ARGS({MMDB_STATUS_OK, &f.ssl1, {}}),
        "00000002000000010000000100000007a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b0b1b2b3b4b5b6b7b8b9babb"
        "bcbdbebfc0c1c2c300000009000000006553f100000000006553f164000000006553c9f0ffffffffffffffffc0c1c2c3"
        "c4c5c6c7c8c9cacbcccdcecfd0d1d2d30040000400000005686f737431000000000000052f6461746100000000000001"
        "23456789000000000000002a000000000001518000000001000000062a656d7074790000000000000000000100000004"
        "6e616d6500000001000000056669727374000000000000000000000000000002000000006553f1010001000000000002"
        "0000000200000000404142434445464748494a4b4c4d4e4f50515253000000010000000200000003fffffffffffffff7"
        "0000000000001000606162636465666768696a6b6c6d6e6f70717273000000040000000500000006000000000012d687"
        "fffffffffffffffe0000000400000000000000010000000000000000");
    ROW(ss_rslt, ARGS({MMDB_STATUS_OK, nullptr, {}}), "0000000200000000");
    // A failure is status 4 and the error; no word for the missing list is sent.
    ROWE(ss_rslt, xdr_ss_rslt, ARGS({MMDB_STATUS_FAILED, nullptr, f.err}), "000000040001443900000000");
    // The second more word belongs to the result, not to the list. The list ends with its own
    // zero, and MMDB_MORE_SAMETIME follows as 2.
    ROW(ssr_rslt, ARGS({MMDB_STATUS_OK, &f.ssl2, MMDB_MORE_SAMETIME, {}}),
        "0000000200000001000000000000000000000002");
    // Not found (32, hex 20) takes the error arm in this union, and the result's more word is left
    // out.
    ROWE(ssr_rslt, xdr_ssr_rslt, ARGS({MMDB_STATUS_NOTFOUND, nullptr, 0, f.err}), "000000200001443900000000");
    // Even the success arm holds errors here, one for each id in the list, so it needs the error
    // form of the row.
    ROWE(ssid_rslt, xdr_ssid_rslt, ARGS({MMDB_STATUS_OK, &f.sel1, {}}),
         "0000000200000001101112131415161718191a1b1c1d1e1f20212223000000000000000000000000");
    ROW(ssid_rslt, ARGS({MMDB_STATUS_OK, nullptr, {}}), "0000000200000000");
    ROWE(ssid_rslt, xdr_ssid_rslt, ARGS({MMDB_STATUS_FAILED, nullptr, f.err}), "000000040001443900000000");
    ROW(vol_rslt, ARGS({MMDB_STATUS_OK, &f.voll1, {}}),
        "00000002000000010000000100000003b0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c300000007766f6c2e30303100"
        "000000046469736b000000086164765f66696c6500000004686572650000000744656661756c74000000000373697800"
        "000001000000000000000000000000050000000fffffffff0000000c0000000dfffffffffffffffd000000006553f102"
        "000000006553f1030000000000000004000000006b49d20000000021000000638000000000000006ffffffff00000001"
        "000000062a656d70747900000000000000000001000000046e616d650000000100000005666972737400000000000000"
        "00000000000000020102030405060708090a0b0c0d0e0f101112131402030405060708090a0b0c0d0e0f101112131415"
        "000000010000000100000000000000000000000000000000000000000000000000000000000000000000000000000000"
        "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
        "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
        "00000000000000000000000000000000");
    ROWE(vol_rslt, xdr_vol_rslt, ARGS({MMDB_STATUS_FAILED, nullptr, f.err}), "000000040001443900000000");
    // MMDB_MORE_AFTER is the final 1, placed after the zero that ends the list.
    ROW(volr_rslt, ARGS({MMDB_STATUS_OK, &f.voll2, MMDB_MORE_AFTER, {}}),
        "000000020000000100000001000000000000000000000000000000000000000000000000000000000000000000000000"
        "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
        "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
        "000000000000000000000000000000000000000000000001");
    ROWE(volr_rslt, xdr_volr_rslt, ARGS({MMDB_STATUS_FAILED, nullptr, 0, f.err}), "000000040001443900000000");
    // This union always sends its error, on success too, directly after the status. The list is
    // not part of the success arm.
    ROWE(volf_rslt, xdr_volf_rslt, ARGS({MMDB_STATUS_OK, f.err, nullptr}), "000000020001443900000000");
    ROWE(volf_rslt, xdr_volf_rslt, ARGS({MMDB_STATUS_FAILED, f.err, &f.vl1}),
         "00000004000144390000000000000001a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b300000001b0b1b2b3b4b5b6b7"
         "b8b9babbbcbdbebfc0c1c2c300000000");
    // On failure a null list still costs its zero word, so these bytes are one word longer than
    // the success row with the same error.
    ROWE(volf_rslt, xdr_volf_rslt, ARGS({MMDB_STATUS_FAILED, f.err, nullptr}),
         "00000004000144390000000000000000");
    ROW(client_id_rslt, ARGS({MMDB_STATUS_OK, &f.cim, {}}),
        "0000000200000001b0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c30000000e636c69656e742e6578616d706c650000");
    ROW(client_id_rslt, ARGS({MMDB_STATUS_OK, nullptr, {}}), "0000000200000000");
    // This union has an arm with nothing in it: not found is the bare status, unlike the ranged
    // save-set result above, which sends an error with it.
    ROW(client_id_rslt, ARGS({MMDB_STATUS_NOTFOUND, nullptr, {}}), "00000020");
    ROWE(client_id_rslt, xdr_client_id_rslt, ARGS({MMDB_STATUS_FAILED, nullptr, f.err}),
         "000000040001443900000000");
    // The rows refer to static records, so they stay valid until this call works through them.
    xdrwire::run(rows);
}

// The version-5 forms hold the full records; ids and volumes in them go as
// short ids, so the rows use ids whose short forms come back whole.
TEST(MmdbRecordsWire, EveryVersion5RecordKeepsItsBytes)
{
    fixtures &f = fx();
    // The offset lies above the signed 32-bit range but still fits an unsigned word, the most the
    // short form can hold. The record is static because clone5 and the rows point at it.
    static ssfrag_t frag5 = {0xfffffff0ll, f.id5b, 1, 2, 3, -9};
    static ssclone_t clone5 = {1700000001, SSCF_INCOMPLETE, {1, &frag5}};
    static ss_t ss5, ss5_empty;
    static vol_t vol5, vol5_empty;
    static select_vol_info svi5;
    static mmdb_range range5 = {-1000, 0x7fffff00LL, 77};
    // A shallow copy: host, name and attribute list are still those of the fixture, so ss5 owns
    // nothing and must not be freed.
    memcpy(&ss5, &f.ss, sizeof ss5);
    ss5.ss_ssid = f.id5a, ss5.ss_prevssid = Zero_kpui;
    // The version-5 bytes have no place for these fields, so they are cleared rather than left
    // with values that could not come back.
    ss5.ss_time2 = ss5.ss_basetime = ss5.ss_endtime = 0, ss5.ss_clientid = Zero_kpui;
    // The fixture's size needs 33 bits; this one fits the single word the short form gives it.
    ss5.ss_size = 0x12345678u, ss5.ss_clones = {1, &clone5};
    memset(&ss5_empty, 0, sizeof ss5_empty);
    memcpy(&vol5, &f.vol, sizeof vol5);
    // 0xffffffff is the largest size one unsigned word can carry. The times kept from the fixture
    // fit 32 bits as they are.
    vol5.v_volid = f.id5b, vol5.v_size1 = 0xfffffffful, vol5.v_size3 = 7, vol5.v_recycletime = 0;
    // The short volume has no attribute list on the wire, not even a zero word for an absent one.
    vol5.v_al = nullptr, vol5.v_ssids = {2, f.idlist5};
    memset(&vol5_empty, 0, sizeof vol5_empty);
    memcpy(&svi5, &f.svi, sizeof svi5);
    // The fixture's range goes beyond 32 bits and its volume id has no short form to rely on, so
    // both are replaced.
    svi5.svi_range = range5, svi5.svi_volid = f.id5b;
    static ss_lst s5l2 = {nullptr, nullptr}, s5l1 = {&s5l2, &ss5};
    static vol_lst v5l2 = {nullptr, &vol5_empty}, v5l1 = {&v5l2, &vol5};

    std::vector<xdrwire::row> rows;
    // A 64-bit field is sent as one unsigned word, so 0xfffffff0 passes although it would be
    // negative as a signed one.
    ROWF(int64_t, xdr_s2u_shorten, 0xfffffff0ll, "fffffff0");
    // Times are signed, so -7 is written as fffffff9.
    ROWF(int64_t, xdr_short_time64_t, -7, "fffffff9");
    ROWF(int64_t, xdr_short_time64_t, 1700000000, "6553f100");
    // The 20-byte id shrinks back to the one word it was made from.
    ROWF(ssid_t, xdr_short_ssid_t, f.id5a, "12345678");
    ROWF(volid_t, xdr_short_volid_t, f.id5b, "80000001");
    // Each id is a single word here, so two ids take 12 bytes with the count where the full form
    // needs 44.
    ROWF(ssids_t, xdr_ssids5_t, ARGS({2, f.idlist5}), "000000021234567800000007");
    ROWF(ssids_t, xdr_ssids5_t, ARGS({0, nullptr}), "00000000");
    ROWF(times64_t, xdr_times_t, ARGS({2, f.tlist5}), "00000002fffffffb6553f100");
    // This filter must give the same bytes as the one in the row above for the same list.
    ROWF(times64_t, xdr_bxrfx5_times, ARGS({2, f.tlist5}), "00000002fffffffb6553f100");
    // Offset, volume id and value are one word each, which halves the fragment from 48 bytes to
    // 24.
    ROWF(ssfrag_t, xdr_ssfrag5_t, frag5, "fffffff080000001000000010000000200000003fffffff7");
    // The clone id is shortened as well, while the flag word keeps its full value.
    ROWF(ssclone_t, xdr_ssclone5_t, clone5,
         "6553f1010001000000000001fffffff080000001000000010000000200000003fffffff7");
    // The order differs from the full form: the time comes ahead of the ids, and level and flags
    // follow the texts. The retention is sent as a point in time, 65554280, which is 1700000000
    // plus 86400.
    ROWF(ss_t, xdr_ss5_t, ss5,
         "000000076553f100123456780000000000000005686f737431000000000000052f646174610000000000000900400004"
         "123456780000002a6555428000000001000000062a656d70747900000000000000000001000000046e616d6500000001"
         "0000000566697273740000000000000000000000000000016553f1010001000000000001fffffff08000000100000001"
         "0000000200000003fffffff7");
    // An empty version-5 save set is 13 zero words, 52 bytes.
    ROWF(ss_t, xdr_ss5_t, ss5_empty,
         "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
         "00000000");
    // The flags move up to stand right after v_time2 here, ahead of v_time3 and v_time4, and the
    // ids follow v_word5 directly.
    ROWF(vol_t, xdr_vol5_t, vol5,
         "000000038000000100000007766f6c2e30303100000000046469736b000000086164765f66696c650000000468657265"
         "0000000744656661756c74000000000373697800ffffffff00000005000000070000000c0000000dfffffffd6553f102"
         "00000021000000006553f10300000004000000638000000000000006ffffffff000000021234567800000007");
    // An empty version-5 volume is 96 zero bytes against 148 in the full form.
    ROWF(vol_t, xdr_vol5_t, vol5_empty,
         "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
         "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000");
    ROWF(mmdb_range, xdr_mmdb5_range, range5, "fffffc187fffff000000004d");
    // The fields keep the order of the full form; only the range and the volume id shrink, to
    // three words and one.
    ROWF(select_vol_info, xdr_select_vol5_info, svi5,
         "0000000274310000000000027432000000000001ffffffff000000027433000000000003fffffc187fffff000000004d"
         "00000001000000062a656d70747900000000000000000001000000046e616d6500000001000000056669727374000000"
         "000000000000000080000001fffffffe");
    // The framing of nodes is the same as in the full lists; only the record inside is the short
    // one.
    ROWF(ss_lst, xdr_ss5_lst, s5l1,
         "00000001000000076553f100123456780000000000000005686f737431000000000000052f6461746100000000000009"
         "00400004123456780000002a6555428000000001000000062a656d70747900000000000000000001000000046e616d65"
         "000000010000000566697273740000000000000000000000000000016553f1010001000000000001fffffff080000001"
         "000000010000000200000003fffffff7000000010000000000000000");
    ROWF(vol_lst, xdr_vol5_lst, v5l1,
         "00000001000000038000000100000007766f6c2e30303100000000046469736b000000086164765f66696c6500000004"
         "686572650000000744656661756c74000000000373697800ffffffff00000005000000070000000c0000000dfffffffd"
         "6553f10200000021000000006553f10300000004000000638000000000000006ffffffff000000021234567800000007"
         "000000010000000100000000000000000000000000000000000000000000000000000000000000000000000000000000"
         "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
         "000000000000000000000000");
    ROWF(ss_rslt, xdr_ss5_rslt, ARGS({MMDB_STATUS_OK, &s5l1, {}}),
         "000000020000000100000001000000076553f100123456780000000000000005686f737431000000000000052f646174"
         "610000000000000900400004123456780000002a6555428000000001000000062a656d70747900000000000000000001"
         "000000046e616d65000000010000000566697273740000000000000000000000000000016553f1010001000000000001"
         "fffffff080000001000000010000000200000003fffffff7000000010000000000000000");
    ROWF(ss_rslt, xdr_ss5_rslt, ARGS({MMDB_STATUS_OK, nullptr, {}}), "0000000200000000");
    // The failure arm has no version-5 form of its own, so the bytes equal those of the full
    // result.
    ROWE(ss_rslt, xdr_ss5_rslt, ARGS({MMDB_STATUS_FAILED, nullptr, f.err}), "000000040001443900000000");
    ROWF(ssr_rslt, xdr_ssr5_rslt, ARGS({MMDB_STATUS_OK, &s5l2, MMDB_MORE_AFTER, {}}),
         "0000000200000001000000000000000000000001");
    ROWE(ssr_rslt, xdr_ssr5_rslt, ARGS({MMDB_STATUS_FAILED, nullptr, 0, f.err}), "000000040001443900000000");
    ROWF(vol_rslt, xdr_vol5_rslt, ARGS({MMDB_STATUS_OK, &v5l1, {}}),
         "000000020000000100000001000000038000000100000007766f6c2e30303100000000046469736b000000086164765f"
         "66696c6500000004686572650000000744656661756c74000000000373697800ffffffff00000005000000070000000c"
         "0000000dfffffffd6553f10200000021000000006553f10300000004000000638000000000000006ffffffff00000002"
         "123456780000000700000001000000010000000000000000000000000000000000000000000000000000000000000000"
         "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
         "0000000000000000000000000000000000000000");
    ROWE(vol_rslt, xdr_vol5_rslt, ARGS({MMDB_STATUS_FAILED, nullptr, f.err}), "000000040001443900000000");
    // After status, list and record words come 96 zero bytes of the empty volume, the zero that
    // ends the list, and the result's own more word 2.
    ROWF(volr_rslt, xdr_volr5_rslt, ARGS({MMDB_STATUS_OK, &v5l2, MMDB_MORE_SAMETIME, {}}),
         "000000020000000100000001000000000000000000000000000000000000000000000000000000000000000000000000"
         "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
         "0000000000000000000000000000000000000002");
    ROWE(volr_rslt, xdr_volr5_rslt, ARGS({MMDB_STATUS_FAILED, nullptr, 0, f.err}),
         "000000040001443900000000");
    xdrwire::run(rows);
}

} // namespace
