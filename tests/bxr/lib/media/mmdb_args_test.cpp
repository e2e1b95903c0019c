// The argument records of the media-database procedures on the wire: every
// record of one table, with optional parts present and absent, keeps the
// bytes its hand-written filter wrote (tests/support/xdrwire.h), and a required list
// left out does not encode.
#include "bxr/lib/media/mmdb_clnt.h"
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

// One of each record the arguments carry, some parts set and some left empty.
struct fixtures {
    kpui_t ida = countid(0xa0), idb = countid(0xb0);
    kpui_t idlist[2] = {countid(1), countid(2)};
    int64_t tlist[3] = {-5, 0, 0x123456789abcLL};
    attrlist al = nullptr;
    vallist vl = nullptr;
    ss_t ss;
    vol_t vol;
    mmdb_range range = {-1000, 0x7fffffff00LL, 77};
    select_vol_info svi;
    client_id_map cim;
    resource rsrc;
    ss_clone_del_lst cdl2, cdl1;
    ssfrag_t frag;
    vol_t vol2;
    vol_lst voll2, voll1;
    ss_lst ssl2, ssl1;
    ssid_lst sil2, sil1;
    char byte = 'q';
    ssids_t ssids = {2, idlist};
    times64_t times = {3, tlist};

    fixtures()
    {
        attrlist_add(&al, "name", "first");
        attrlist_add(&al, "name", "second");
        attrlist_add(&al, "*empty", nullptr);
        vallist_add(&vl, "alpha");
        vallist_add(&vl, "");
        memset(&ss, 0, sizeof ss);
        ss.ss_word = 7, ss.ss_ssid = ida, ss.ss_prevssid = idb, ss.ss_level = 9, ss.ss_time = 1700000000;
        ss.ss_endtime = -1, ss.ss_clientid = countid(0xc0), ss.ss_flags = SSF_ENDED,
        ss.ss_host = (char *)"host1";
        ss.ss_name = (char *)"/data", ss.ss_al = al;
        memset(&vol, 0, sizeof vol);
        vol.v_word = 3, vol.v_volid = idb, vol.v_name = (char *)"vol.001", vol.v_pool = (char *)"Default";
        vol.v_size1 = 1ull << 40, vol.v_count1 = 12, vol.v_lasttime = -3, vol.v_al = al;
        vol.v_ssids = ssids;
        memset(&vol2, 0, sizeof vol2);
        vol2.v_volid = ida;
        memset(&svi, 0, sizeof svi);
        svi.svi_text1 = (char *)"t1", svi.svi_text3 = (char *)"t3", svi.svi_word2 = 0xffffffffu;
        svi.svi_range = range, svi.svi_al = al, svi.svi_volid = ida, svi.svi_int = -2;
        memset(&cim, 0, sizeof cim);
        cim.cim_clientid = idb, cim.cim_name = (char *)"client.example";
        memset(&rsrc, 0, sizeof rsrc);
        rsrc.res_attrs = al;
        for (unsigned i = 0; i < sizeof rsrc.res_id.rid_bytes; i++)
            rsrc.res_id.rid_bytes[i] = uint8_t(i * 3);
        rsrc.res_id.rid_seq = 0x55;
        memset(&cdl1, 0, sizeof cdl1);
        memset(&cdl2, 0, sizeof cdl2);
        cdl1.next = &cdl2, cdl1.scd_ssid = ida, cdl1.scd_cloneids = times;
        cdl2.scd_ssid = idb, cdl2.scd_volids = {2, idlist};
        frag = {1ll << 33, idb, 1, 2, 3, -9};
        voll1 = {&voll2, &vol}, voll2 = {nullptr, &vol2};
        ssl1 = {&ssl2, &ss}, ssl2 = {nullptr, &ss};
        sil1 = {&sil2, ida}, sil2 = {nullptr, idb};
    }
    ~fixtures()
    {
        attrlist_free(al);
        vallist_free(vl);
    }
};

TEST(MmdbArgs, EveryRecordKeepsItsBytes)
{
    static fixtures f;
    std::vector<xdrwire::row> rows;
    ROW(MMDB_NEW_SS6_args, ARGS({&f.ida, -7}),
        "00000001a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3fffffffffffffff9");
    ROW(MMDB_NEW_SS6_args, ARGS({nullptr, 1700000000}), "00000000000000006553f100");
    ROW(MMDB_UPDATE_SS6_args, ARGS({&f.ss}),
        "0000000100000007a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c3"
        "00000009000000006553f10000000000000000000000000000000000ffffffffffffffffc0c1c2c3c4c5c6c7c8c9cacb"
        "cccdcecfd0d1d2d30000000400000005686f737431000000000000052f64617461000000000000000000000000000000"
        "00000000000000000000000000000001000000062a656d70747900000000000000000001000000046e616d6500000001"
        "00000005666972737400000000000001000000067365636f6e640000000000000000000000000000");
    ROW(MMDB_UPDATE_SS6_args, ARGS({nullptr}), "00000000");
    ROW(MMDB_DELETE_SS6_args, ARGS({&f.idb, 0x80000001u}),
        "00000001b0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c380000001");
    ROW(MMDB_FETCHSS_ID6_args, ARGS({f.ssids, 1}),
        "000000020102030405060708090a0b0c0d0e0f101112131402030405060708090a0b0c0d0e0f10111213141500000001");
    ROW(MMDB_FETCHSS_ID6_args, ARGS({{0, nullptr}, 0}), "0000000000000000");
    ROW(MMDB_FETCHSS_NAME6_args, ARGS({1, (char *)"client", (char *)"/name", f.al, -1, 3, 0}),
        "0000000100000006636c69656e740000000000052f6e616d6500000000000001000000062a656d707479000000000000"
        "00000001000000046e616d650000000100000005666972737400000000000001000000067365636f6e64000000000000"
        "00000000ffffffffffffffff0000000300000000");
    ROW(MMDB_FETCHSS_NAME6_args, ARGS({0, (char *)"", (char *)"", nullptr, 0, -1, 1}),
        "000000000000000000000000000000000000000000000000ffffffff00000001");
    ROW(MMDB_FETCHSS_TIME6_args, ARGS({(char *)"abc", f.times, 1}),
        "000000036162630000000003fffffffffffffffb00000000000000000000123456789abc00000001");
    ROW(MMDB_FETCHSS_PREV6_args, ARGS({&f.ida}), "00000001a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3");
    ROW(MMDB_FETCHSS_RANGE6_args, ARGS({(char *)"c", (char *)"n", f.al, &f.range, 2, nullptr, &f.idb, 1}),
        "0000000163000000000000016e00000000000001000000062a656d70747900000000000000000001000000046e616d65"
        "0000000100000005666972737400000000000001000000067365636f6e640000000000000000000000000001ffffffff"
        "fffffc180000007fffffff00000000000000004d000000020000000000000001b0b1b2b3b4b5b6b7b8b9babbbcbdbebf"
        "c0c1c2c300000001");
    ROW(MMDB_FETCHSS_RANGE6_args, ARGS({(char *)"c", (char *)"n", nullptr, nullptr, 2, f.al, nullptr, 0}),
        "0000000163000000000000016e00000000000000000000000000000200000001000000062a656d707479000000000000"
        "00000001000000046e616d650000000100000005666972737400000000000001000000067365636f6e64000000000000"
        "000000000000000000000000");
    ROW(MMDB_ENUMSS_NAME6_args, ARGS({(char *)"one", (char *)"three"}),
        "000000036f6e6500000000057468726565000000");
    ROW(MMDB_NEW_VOLUME6_args, ARGS({&f.idb}), "00000001b0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c3");
    ROW(MMDB_UPDATE_VOLUME6_args, ARGS({&f.vol}),
        "0000000100000003b0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c300000007766f6c2e303031000000000000000000"
        "000000000000000744656661756c7400000000000000010000000000000000000000000000000000000000000000000c"
        "00000000fffffffffffffffd000000000000000000000000000000000000000000000000000000000000000000000000"
        "0000000000000000000000000000000000000001000000062a656d70747900000000000000000001000000046e616d65"
        "0000000100000005666972737400000000000001000000067365636f6e64000000000000000000000000000201020304"
        "05060708090a0b0c0d0e0f101112131402030405060708090a0b0c0d0e0f101112131415");
    ROW(MMDB_DELETE_VOLUME6_args, ARGS({nullptr, 4}), "0000000000000004");
    ROW(MMDB_FETCHVOL_FAMILY6_args, ARGS({(char *)"disk", (char *)"adv_file", 1, 2, 1}),
        "000000046469736b000000086164765f66696c65000000010000000200000001");
    ROW(MMDB_FETCHVOL_ID6_args, ARGS({&f.ida, 0}),
        "00000001a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b300000000");
    ROW(MMDB_FETCHVOL_NAME6_args, ARGS({(char *)"vol.001", 1}), "00000007766f6c2e3030310000000001");
    ROW(MMDB_FETCHVOL_POOL6_args, ARGS({(char *)"Default", 5, 6, 0}),
        "0000000744656661756c7400000000050000000600000000");
    ROW(MMDB_FETCHVOL_BARCODE6_args, ARGS({(char *)"BC0001", 1}), "00000006424330303031000000000001");
    ROW(MMDB_FETCHVOL_LOCATION6_args, ARGS({(char *)"rack 2", f.range, 0}),
        "000000067261636b20320000fffffffffffffc180000007fffffff00000000000000004d00000000");
    ROW(MMDB_SELECT_VOL6_args, ARGS({&f.svi, 1}),
        "0000000100000002743100000000000000000000ffffffff000000027433000000000000fffffffffffffc180000007f"
        "ffffff00000000000000004d00000001000000062a656d70747900000000000000000001000000046e616d6500000001"
        "00000005666972737400000000000001000000067365636f6e6400000000000000000000a0a1a2a3a4a5a6a7a8a9aaab"
        "acadaeafb0b1b2b3fffffffe00000001");
    ROW(MMDB_SELECT_VOL6_args, ARGS({nullptr, 0}), "0000000000000000");
    ROW(MMDB_ASM_DATA6_args, ARGS({-3, (char *)"asm text"}), "fffffffd0000000861736d2074657874");
    ROW(MMDB_MANAGE6_args, ARGS({2, 1}), "0000000200000001");
    ROW(MMDB_HINT_args, ARGS({f.al}),
        "00000001000000062a656d70747900000000000000000001000000046e616d6500000001000000056669727374000000"
        "00000001000000067365636f6e6400000000000000000000");
    ROW(MMDB_HINT_args, ARGS({nullptr}), "00000000");
    ROW(MMDB_GET_CLIENT_ID_MAP_args, ARGS({&f.cim}),
        "00000001b0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c30000000e636c69656e742e6578616d706c650000");
    ROW(MMDB_SET_CLIENT_ID_MAP_args, ARGS({&f.cim, -1}),
        "00000001b0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c30000000e636c69656e742e6578616d706c650000ffffffff");
    ROW(MMDB_FETCHCVR_ID6_args, ARGS({f.ssids, 0}),
        "000000020102030405060708090a0b0c0d0e0f101112131402030405060708090a0b0c0d0e0f10111213141500000000");
    ROW(MMDB_UPDATE_VOL_OP_args, ARGS({&f.vol, 9, 1}),
        "0000000100000003b0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c300000007766f6c2e303031000000000000000000"
        "000000000000000744656661756c7400000000000000010000000000000000000000000000000000000000000000000c"
        "00000000fffffffffffffffd000000000000000000000000000000000000000000000000000000000000000000000000"
        "0000000000000000000000000000000000000001000000062a656d70747900000000000000000001000000046e616d65"
        "0000000100000005666972737400000000000001000000067365636f6e64000000000000000000000000000201020304"
        "05060708090a0b0c0d0e0f101112131402030405060708090a0b0c0d0e0f1011121314150000000900000001");
    ROW(MMDB_UPDATE_VOLUMES_OP_args, ARGS({&f.voll1, 2, 0}),
        "0000000100000003b0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c300000007766f6c2e303031000000000000000000"
        "000000000000000744656661756c7400000000000000010000000000000000000000000000000000000000000000000c"
        "00000000fffffffffffffffd000000000000000000000000000000000000000000000000000000000000000000000000"
        "0000000000000000000000000000000000000001000000062a656d70747900000000000000000001000000046e616d65"
        "0000000100000005666972737400000000000001000000067365636f6e64000000000000000000000000000201020304"
        "05060708090a0b0c0d0e0f101112131402030405060708090a0b0c0d0e0f101112131415000000010000000100000000"
        "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b300000000000000000000000000000000000000000000000000000000"
        "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
        "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
        "000000000000000200000000");
    ROW(MMDB_GET_VOLUMES_BY_ATTRS_args, ARGS({f.al, 1}),
        "00000001000000062a656d70747900000000000000000001000000046e616d6500000001000000056669727374000000"
        "00000001000000067365636f6e640000000000000000000000000001");
    ROW(MMDB_UPDATE_SS_LST6_args, ARGS({&f.ssl1}),
        "0000000100000007a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c3"
        "00000009000000006553f10000000000000000000000000000000000ffffffffffffffffc0c1c2c3c4c5c6c7c8c9cacb"
        "cccdcecfd0d1d2d30000000400000005686f737431000000000000052f64617461000000000000000000000000000000"
        "00000000000000000000000000000001000000062a656d70747900000000000000000001000000046e616d6500000001"
        "00000005666972737400000000000001000000067365636f6e6400000000000000000000000000000000000100000001"
        "00000007a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c300000009"
        "000000006553f10000000000000000000000000000000000ffffffffffffffffc0c1c2c3c4c5c6c7c8c9cacbcccdcecf"
        "d0d1d2d30000000400000005686f737431000000000000052f6461746100000000000000000000000000000000000000"
        "000000000000000000000001000000062a656d70747900000000000000000001000000046e616d650000000100000005"
        "666972737400000000000001000000067365636f6e64000000000000000000000000000000000000");
    ROW(MMDB_NEW_SS6_IN_TIME_RANGE_args, ARGS({&f.ida, 1, 2, &f.idb, &f.byte}),
        "00000001a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b30000000000000001000000000000000200000001b0b1b2b3"
        "b4b5b6b7b8b9babbbcbdbebfc0c1c2c30000000100000071");
    ROW(MMDB_NEW_SS6_IN_TIME_RANGE_args, ARGS({nullptr, -1, -2, nullptr, nullptr}),
        "00000000fffffffffffffffffffffffffffffffe0000000000000000");
    ROW(MMDB_DELETE_SS_LST6_args, ARGS({&f.sil1}),
        "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b300000001b0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c300000000");
    ROW(MMDB_RES_SYNC_args, ARGS({f.rsrc, 11}),
        "00000001000000062a656d70747900000000000000000001000000046e616d6500000001000000056669727374000000"
        "00000001000000067365636f6e6400000000000000000000000306090c0f1215181b1e2124272a2d303336393c3f4245"
        "484b4e5154575a5d000000550000000b");
    ROW(MMDB_DELETE_CLONES_args, ARGS({&f.cdl1}),
        "00000001a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b300000003fffffffffffffffb000000000000000000001234"
        "56789abc0000000000000001b0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c300000000000000020102030405060708"
        "090a0b0c0d0e0f101112131402030405060708090a0b0c0d0e0f10111213141500000000");
    ROW(MMDB_DELETE_CLONES_args, ARGS({nullptr}), "00000000");
    ROW(MMDB_DELETE_CLIENT_ID_MAP_args, ARGS({&f.cim}),
        "00000001b0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c30000000e636c69656e742e6578616d706c650000");
    ROW(MMDB_MERGE_CLIENTS_args, ARGS({&f.cim, f.vl}),
        "00000001b0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c30000000e636c69656e742e6578616d706c65000000000001"
        "00000005616c706861000000000000010000000000000000");
    ROW(MMDB_MERGE_CLIENTS_args, ARGS({nullptr, nullptr}), "0000000000000000");
    ROW(MMDB_NEW_SS6_IN_TIME_RANGE_V2_args, ARGS({&f.ida, 5, 6, nullptr, (char *)"cl", f.al}),
        "00000001a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3000000000000000500000000000000060000000000000002"
        "636c000000000001000000062a656d70747900000000000000000001000000046e616d65000000010000000566697273"
        "7400000000000001000000067365636f6e6400000000000000000000");
    ROW(MMDB_FETCHSS_TIME_ANY_CLIENT_args, ARGS({f.times, f.al, 1}),
        "00000003fffffffffffffffb00000000000000000000123456789abc00000001000000062a656d707479000000000000"
        "00000001000000046e616d650000000100000005666972737400000000000001000000067365636f6e64000000000000"
        "0000000000000001");
    ROW(MMDB_ADD_FRAGMENT_args, ARGS({&f.idb, -4, &f.frag}),
        "00000001b0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c3fffffffffffffffc000000010000000200000000b0b1b2b3"
        "b4b5b6b7b8b9babbbcbdbebfc0c1c2c3000000010000000200000003fffffffffffffff7");
    ROW(MMDB_ADD_FRAGMENT_args, ARGS({nullptr, 0, nullptr}), "00000000000000000000000000000000");
    xdrwire::run(rows);
}

// A list an argument must carry cannot be left out: encoding fails.
TEST(MmdbArgs, RequiredListsMissingDoNotEncode)
{
    std::string out;
    MMDB_UPDATE_VOLUMES_OP_args v = {nullptr, 1, 1};
    MMDB_UPDATE_SS_LST6_args s = {nullptr};
    MMDB_DELETE_SS_LST6_args d = {nullptr};
    EXPECT_FALSE(xdrwire::encode(xdr_MMDB_UPDATE_VOLUMES_OP_args, &v, &out));
    EXPECT_FALSE(xdrwire::encode(xdr_MMDB_UPDATE_SS_LST6_args, &s, &out));
    EXPECT_FALSE(xdrwire::encode(xdr_MMDB_DELETE_SS_LST6_args, &d, &out));
}

} // namespace
