// The argument records of the media-database procedures on the wire: every
// record of one table, with optional parts present and absent, encodes with
// the generated filters to the bytes the hand-written ones wrote, and each
// side decodes the other's bytes back to the same bytes.
#include "bxr/lib/media/mmdb_clnt.h"
#include "rpc/lib/xdr_kpui.h"
#include "rpc/lib/xdr_liblocal.h"

#include <gtest/gtest.h>
#include <functional>
#include <stdio.h>
#include <string.h>
#include <string>
#include <vector>

namespace
{

// The hand-written filters, kept until the generated ones match them.
namespace oldxdr
{

template <class T, bool_t (*F)(XDR *, T *)> bool_t thunk(XDR *x, void *p)
{
    return F(x, (T *)p);
}

template <class T, bool_t (*F)(XDR *, T *)> bool_t opt(XDR *x, T **p)
{
    return __krzm_xdr_pointer(x, (char **)p, sizeof(T), thunk<T, F>);
}

template <class T, bool_t (*F)(XDR *, T *)> bool_t ref(XDR *x, T **p)
{
    if (x->x_op == XDR_ENCODE && *p == nullptr) return 0;
    return __krzm_xdr_reference(x, (char **)p, sizeof(T), thunk<T, F>);
}

bool_t xdr_char1(XDR *x, char *c)
{
    return __krzm_xdr_char(x, c);
}

bool_t oxdr_mmdbasm_action(XDR *xdrs, enum_t *a)
{
    return __krzm_xdr_enum(xdrs, a);
}

bool_t oxdr_mmdbmanage_action(XDR *xdrs, enum_t *a)
{
    return __krzm_xdr_enum(xdrs, a);
}

bool_t oxdr_MMDB_NEW_SS6_args(XDR *xdrs, MMDB_NEW_SS6_args *a)
{
    return opt<kpui_t, xdr_kpui_t>(xdrs, &a->id) && __krzm_xdr_int64_t(xdrs, &a->start);
}

bool_t oxdr_MMDB_UPDATE_SS6_args(XDR *xdrs, MMDB_UPDATE_SS6_args *a)
{
    return opt<ss_t, xdr_ss_t>(xdrs, &a->ss);
}

bool_t oxdr_MMDB_DELETE_SS6_args(XDR *xdrs, MMDB_DELETE_SS6_args *a)
{
    return opt<kpui_t, xdr_kpui_t>(xdrs, &a->ssid) && __krzm_xdr_uint32_t(xdrs, &a->word);
}

bool_t oxdr_MMDB_FETCHSS_ID6_args(XDR *xdrs, MMDB_FETCHSS_ID6_args *a)
{
    return xdr_ssids_t(xdrs, &a->ssids) && __krzm_xdr_bool(xdrs, &a->flag);
}

bool_t oxdr_MMDB_FETCHSS_NAME6_args(XDR *xdrs, MMDB_FETCHSS_NAME6_args *a)
{
    return __krzm_xdr_bool(xdrs, &a->all_clients) && __krzm_xdr_wrapstring(xdrs, &a->client) &&
           __krzm_xdr_wrapstring(xdrs, &a->name) && xdr_attrlist_p(xdrs, &a->attrs) &&
           __krzm_xdr_int64_t(xdrs, &a->time) && __krzm_xdr_int32_t(xdrs, &a->level) &&
           __krzm_xdr_bool(xdrs, &a->flag);
}

bool_t oxdr_MMDB_FETCHSS_TIME6_args(XDR *xdrs, MMDB_FETCHSS_TIME6_args *a)
{
    return __krzm_xdr_wrapstring(xdrs, &a->client) && xdr_times64_t(xdrs, &a->times) &&
           __krzm_xdr_bool(xdrs, &a->flag);
}

bool_t oxdr_MMDB_FETCHSS_PREV6_args(XDR *xdrs, MMDB_FETCHSS_PREV6_args *a)
{
    return opt<kpui_t, xdr_kpui_t>(xdrs, &a->ssid);
}

bool_t oxdr_MMDB_FETCHSS_RANGE6_args(XDR *xdrs, MMDB_FETCHSS_RANGE6_args *a)
{
    return __krzm_xdr_wrapstring(xdrs, &a->client) && __krzm_xdr_wrapstring(xdrs, &a->name) &&
           xdr_attrlist_p(xdrs, &a->attrs) && opt<mmdb_range, xdr_mmdb_range>(xdrs, &a->range) &&
           __krzm_xdr_int32_t(xdrs, &a->level) && xdr_attrlist_p(xdrs, &a->attrs2) &&
           opt<kpui_t, xdr_kpui_t>(xdrs, &a->after) && __krzm_xdr_bool(xdrs, &a->flag);
}

bool_t oxdr_MMDB_ENUMSS_NAME6_args(XDR *xdrs, MMDB_ENUMSS_NAME6_args *a)
{
    return __krzm_xdr_wrapstring(xdrs, &a->text1) && __krzm_xdr_wrapstring(xdrs, &a->text2);
}

bool_t oxdr_MMDB_NEW_VOLUME6_args(XDR *xdrs, MMDB_NEW_VOLUME6_args *a)
{
    return opt<kpui_t, xdr_kpui_t>(xdrs, &a->volid);
}

bool_t oxdr_MMDB_UPDATE_VOLUME6_args(XDR *xdrs, MMDB_UPDATE_VOLUME6_args *a)
{
    return opt<vol_t, xdr_vol_t>(xdrs, &a->vol);
}

bool_t oxdr_MMDB_DELETE_VOLUME6_args(XDR *xdrs, MMDB_DELETE_VOLUME6_args *a)
{
    return opt<kpui_t, xdr_kpui_t>(xdrs, &a->volid) && __krzm_xdr_uint32_t(xdrs, &a->word);
}

bool_t oxdr_MMDB_FETCHVOL_FAMILY6_args(XDR *xdrs, MMDB_FETCHVOL_FAMILY6_args *a)
{
    return __krzm_xdr_wrapstring(xdrs, &a->text1) && __krzm_xdr_wrapstring(xdrs, &a->text2) &&
           __krzm_xdr_uint32_t(xdrs, &a->word1) && __krzm_xdr_uint32_t(xdrs, &a->word2) &&
           __krzm_xdr_bool(xdrs, &a->flag);
}

bool_t oxdr_MMDB_FETCHVOL_ID6_args(XDR *xdrs, MMDB_FETCHVOL_ID6_args *a)
{
    return opt<kpui_t, xdr_kpui_t>(xdrs, &a->volid) && __krzm_xdr_bool(xdrs, &a->flag);
}

bool_t oxdr_MMDB_FETCHVOL_NAME6_args(XDR *xdrs, MMDB_FETCHVOL_NAME6_args *a)
{
    return __krzm_xdr_wrapstring(xdrs, &a->name) && __krzm_xdr_bool(xdrs, &a->flag);
}

bool_t oxdr_MMDB_FETCHVOL_POOL6_args(XDR *xdrs, MMDB_FETCHVOL_POOL6_args *a)
{
    return __krzm_xdr_wrapstring(xdrs, &a->pool) && __krzm_xdr_uint32_t(xdrs, &a->word1) &&
           __krzm_xdr_uint32_t(xdrs, &a->word2) && __krzm_xdr_bool(xdrs, &a->flag);
}

bool_t oxdr_MMDB_FETCHVOL_BARCODE6_args(XDR *xdrs, MMDB_FETCHVOL_BARCODE6_args *a)
{
    return __krzm_xdr_wrapstring(xdrs, &a->barcode) && __krzm_xdr_bool(xdrs, &a->flag);
}

bool_t oxdr_MMDB_FETCHVOL_LOCATION6_args(XDR *xdrs, MMDB_FETCHVOL_LOCATION6_args *a)
{
    return __krzm_xdr_wrapstring(xdrs, &a->location) && xdr_mmdb_range(xdrs, &a->range) &&
           __krzm_xdr_bool(xdrs, &a->flag);
}

bool_t oxdr_MMDB_SELECT_VOL6_args(XDR *xdrs, MMDB_SELECT_VOL6_args *a)
{
    return opt<select_vol_info, xdr_select_vol_info>(xdrs, &a->info) && __krzm_xdr_bool(xdrs, &a->flag);
}

bool_t oxdr_MMDB_ASM_DATA6_args(XDR *xdrs, MMDB_ASM_DATA6_args *a)
{
    return oxdr_mmdbasm_action(xdrs, &a->action) && __krzm_xdr_wrapstring(xdrs, &a->text);
}

bool_t oxdr_MMDB_MANAGE6_args(XDR *xdrs, MMDB_MANAGE6_args *a)
{
    return oxdr_mmdbmanage_action(xdrs, &a->action) && __krzm_xdr_bool(xdrs, &a->flag);
}

bool_t oxdr_MMDB_HINT_args(XDR *xdrs, MMDB_HINT_args *a)
{
    return xdr_attrlist_p(xdrs, &a->attrs);
}

bool_t oxdr_MMDB_GET_CLIENT_ID_MAP_args(XDR *xdrs, MMDB_GET_CLIENT_ID_MAP_args *a)
{
    return opt<client_id_map, xdr_client_id_map>(xdrs, &a->map);
}

bool_t oxdr_MMDB_SET_CLIENT_ID_MAP_args(XDR *xdrs, MMDB_SET_CLIENT_ID_MAP_args *a)
{
    return opt<client_id_map, xdr_client_id_map>(xdrs, &a->map) && __krzm_xdr_int32_t(xdrs, &a->value);
}

bool_t oxdr_MMDB_FETCHCVR_ID6_args(XDR *xdrs, MMDB_FETCHCVR_ID6_args *a)
{
    return xdr_ssids_t(xdrs, &a->ssids) && __krzm_xdr_bool(xdrs, &a->flag);
}

bool_t oxdr_MMDB_UPDATE_VOL_OP_args(XDR *xdrs, MMDB_UPDATE_VOL_OP_args *a)
{
    return opt<vol_t, xdr_vol_t>(xdrs, &a->vol) && __krzm_xdr_uint32_t(xdrs, &a->op) &&
           __krzm_xdr_bool(xdrs, &a->flag);
}

bool_t oxdr_MMDB_UPDATE_VOLUMES_OP_args(XDR *xdrs, MMDB_UPDATE_VOLUMES_OP_args *a)
{
    return ref<vol_lst, xdr_vol_lst>(xdrs, &a->vols) && __krzm_xdr_uint32_t(xdrs, &a->op) &&
           __krzm_xdr_bool(xdrs, &a->flag);
}

bool_t oxdr_MMDB_GET_VOLUMES_BY_ATTRS_args(XDR *xdrs, MMDB_GET_VOLUMES_BY_ATTRS_args *a)
{
    return xdr_attrlist_p(xdrs, &a->attrs) && __krzm_xdr_bool(xdrs, &a->flag);
}

bool_t oxdr_MMDB_UPDATE_SS_LST6_args(XDR *xdrs, MMDB_UPDATE_SS_LST6_args *a)
{
    return ref<ss_lst, xdr_ss_lst>(xdrs, &a->list);
}

bool_t oxdr_MMDB_NEW_SS6_IN_TIME_RANGE_args(XDR *xdrs, MMDB_NEW_SS6_IN_TIME_RANGE_args *a)
{
    return opt<kpui_t, xdr_kpui_t>(xdrs, &a->id) && __krzm_xdr_int64_t(xdrs, &a->start) &&
           __krzm_xdr_int64_t(xdrs, &a->end) && opt<kpui_t, xdr_kpui_t>(xdrs, &a->clientid) &&
           opt<char, xdr_char1>(xdrs, &a->byte);
}

bool_t oxdr_MMDB_DELETE_SS_LST6_args(XDR *xdrs, MMDB_DELETE_SS_LST6_args *a)
{
    return ref<ssid_lst, xdr_ssid_lst>(xdrs, &a->list);
}

bool_t oxdr_MMDB_RES_SYNC_args(XDR *xdrs, MMDB_RES_SYNC_args *a)
{
    return xdr_resource(xdrs, &a->rsrc) && __krzm_xdr_int32_t(xdrs, &a->value);
}

bool_t oxdr_MMDB_DELETE_CLONES_args(XDR *xdrs, MMDB_DELETE_CLONES_args *a)
{
    return opt<ss_clone_del_lst, xdr_ss_clone_del_lst>(xdrs, &a->list);
}

bool_t oxdr_MMDB_DELETE_CLIENT_ID_MAP_args(XDR *xdrs, MMDB_DELETE_CLIENT_ID_MAP_args *a)
{
    return opt<client_id_map, xdr_client_id_map>(xdrs, &a->map);
}

bool_t oxdr_MMDB_MERGE_CLIENTS_args(XDR *xdrs, MMDB_MERGE_CLIENTS_args *a)
{
    return opt<client_id_map, xdr_client_id_map>(xdrs, &a->map) && xdr_vallist_p(xdrs, &a->names);
}

bool_t oxdr_MMDB_NEW_SS6_IN_TIME_RANGE_V2_args(XDR *xdrs, MMDB_NEW_SS6_IN_TIME_RANGE_V2_args *a)
{
    return opt<kpui_t, xdr_kpui_t>(xdrs, &a->id) && __krzm_xdr_int64_t(xdrs, &a->start) &&
           __krzm_xdr_int64_t(xdrs, &a->end) && opt<kpui_t, xdr_kpui_t>(xdrs, &a->clientid) &&
           __krzm_xdr_wrapstring(xdrs, &a->client) && xdr_attrlist_p(xdrs, &a->attrs);
}

bool_t oxdr_MMDB_FETCHSS_TIME_ANY_CLIENT_args(XDR *xdrs, MMDB_FETCHSS_TIME_ANY_CLIENT_args *a)
{
    return xdr_times64_t(xdrs, &a->times) && xdr_attrlist_p(xdrs, &a->attrs) &&
           __krzm_xdr_bool(xdrs, &a->flag);
}

bool_t oxdr_MMDB_ADD_FRAGMENT_args(XDR *xdrs, MMDB_ADD_FRAGMENT_args *a)
{
    return opt<kpui_t, xdr_kpui_t>(xdrs, &a->ssid) && __krzm_xdr_int64_t(xdrs, &a->cloneid) &&
           opt<ssfrag_t, xdr_ssfrag_t>(xdrs, &a->frag);
}


} // namespace oldxdr

template <class T> using filter = bool_t (*)(XDR *, T *);

template <class T> bool encode(filter<T> f, T *obj, std::string *out)
{
    std::vector<char> buf(1 << 16);
    XDR x;
    __krzm_xdrmem_create(&x, buf.data(), (unsigned)buf.size(), XDR_ENCODE);
    if (!f(&x, obj)) return false;
    out->assign(buf.data(), xdr_getpos(&x));
    return true;
}

// Decodes wire with dec into a zeroed record and encodes that with enc; the
// decoded record is released with dec's free direction.
template <class T> std::string reencode(filter<T> dec, filter<T> enc, const std::string &wire)
{
    std::string copy = wire, again;
    XDR x;
    __krzm_xdrmem_create(&x, copy.data(), (unsigned)copy.size(), XDR_DECODE);
    T obj;
    memset(&obj, 0, sizeof obj);
    EXPECT_TRUE(dec(&x, &obj));
    EXPECT_EQ(xdr_getpos(&x), wire.size());
    EXPECT_TRUE(encode(enc, &obj, &again));
    XDR fr;
    fr.x_op = XDR_FREE;
    dec(&fr, &obj);
    return again;
}

std::string hex(const std::string &s)
{
    std::string h;
    char b[3];
    for (unsigned char c : s) snprintf(b, sizeof b, "%02x", c), h += b;
    return h;
}

struct row {
    const char *name;
    std::function<void()> check;
};

template <class T> row mk(const char *name, T *obj, filter<T> oldf, filter<T> newf)
{
    return {name, [=] {
                std::string o, n;
                ASSERT_TRUE(encode(oldf, obj, &o));
                ASSERT_TRUE(encode(newf, obj, &n));
                EXPECT_EQ(hex(n), hex(o));
                EXPECT_EQ(hex(reencode(newf, oldf, o)), hex(o));
                EXPECT_EQ(hex(reencode(oldf, newf, n)), hex(n));
                printf("WIRE %s %s\n", name, hex(o).c_str());
            }};
}

kpui_t mkid(uint8_t b)
{
    kpui_t k;
    for (unsigned i = 0; i < sizeof k.bytes; i++) k.bytes[i] = uint8_t(b + i);
    return k;
}

// One of each record the arguments carry, some parts set and some left empty.
struct fixtures {
    kpui_t ida = mkid(0xa0), idb = mkid(0xb0);
    kpui_t idlist[2] = {mkid(1), mkid(2)};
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
        ss.ss_endtime = -1, ss.ss_clientid = mkid(0xc0), ss.ss_flags = SSF_ENDED, ss.ss_host = (char *)"host1";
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
        for (unsigned i = 0; i < sizeof rsrc.res_id.rid_bytes; i++) rsrc.res_id.rid_bytes[i] = uint8_t(i * 3);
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

#define ROW(T, ...)                                                                                          \
    {                                                                                                        \
        static T v = __VA_ARGS__;                                                                            \
        rows.push_back(mk<T>(#T, &v, oldxdr::oxdr_##T, xdr_##T));                                            \
    }

TEST(MmdbArgs, EveryRecordEncodesAndDecodesAsTheHandWrittenFilters)
{
    static fixtures f;
    std::vector<row> rows;
    ROW(MMDB_NEW_SS6_args, {&f.ida, -7});
    ROW(MMDB_NEW_SS6_args, {nullptr, 1700000000});
    ROW(MMDB_UPDATE_SS6_args, {&f.ss});
    ROW(MMDB_UPDATE_SS6_args, {nullptr});
    ROW(MMDB_DELETE_SS6_args, {&f.idb, 0x80000001u});
    ROW(MMDB_FETCHSS_ID6_args, {f.ssids, 1});
    ROW(MMDB_FETCHSS_ID6_args, {{0, nullptr}, 0});
    ROW(MMDB_FETCHSS_NAME6_args, {1, (char *)"client", (char *)"/name", f.al, -1, 3, 0});
    ROW(MMDB_FETCHSS_NAME6_args, {0, (char *)"", (char *)"", nullptr, 0, -1, 1});
    ROW(MMDB_FETCHSS_TIME6_args, {(char *)"abc", f.times, 1});
    ROW(MMDB_FETCHSS_PREV6_args, {&f.ida});
    ROW(MMDB_FETCHSS_RANGE6_args, {(char *)"c", (char *)"n", f.al, &f.range, 2, nullptr, &f.idb, 1});
    ROW(MMDB_FETCHSS_RANGE6_args, {(char *)"c", (char *)"n", nullptr, nullptr, 2, f.al, nullptr, 0});
    ROW(MMDB_ENUMSS_NAME6_args, {(char *)"one", (char *)"three"});
    ROW(MMDB_NEW_VOLUME6_args, {&f.idb});
    ROW(MMDB_UPDATE_VOLUME6_args, {&f.vol});
    ROW(MMDB_DELETE_VOLUME6_args, {nullptr, 4});
    ROW(MMDB_FETCHVOL_FAMILY6_args, {(char *)"disk", (char *)"adv_file", 1, 2, 1});
    ROW(MMDB_FETCHVOL_ID6_args, {&f.ida, 0});
    ROW(MMDB_FETCHVOL_NAME6_args, {(char *)"vol.001", 1});
    ROW(MMDB_FETCHVOL_POOL6_args, {(char *)"Default", 5, 6, 0});
    ROW(MMDB_FETCHVOL_BARCODE6_args, {(char *)"BC0001", 1});
    ROW(MMDB_FETCHVOL_LOCATION6_args, {(char *)"rack 2", f.range, 0});
    ROW(MMDB_SELECT_VOL6_args, {&f.svi, 1});
    ROW(MMDB_SELECT_VOL6_args, {nullptr, 0});
    ROW(MMDB_ASM_DATA6_args, {-3, (char *)"asm text"});
    ROW(MMDB_MANAGE6_args, {2, 1});
    ROW(MMDB_HINT_args, {f.al});
    ROW(MMDB_HINT_args, {nullptr});
    ROW(MMDB_GET_CLIENT_ID_MAP_args, {&f.cim});
    ROW(MMDB_SET_CLIENT_ID_MAP_args, {&f.cim, -1});
    ROW(MMDB_FETCHCVR_ID6_args, {f.ssids, 0});
    ROW(MMDB_UPDATE_VOL_OP_args, {&f.vol, 9, 1});
    ROW(MMDB_UPDATE_VOLUMES_OP_args, {&f.voll1, 2, 0});
    ROW(MMDB_GET_VOLUMES_BY_ATTRS_args, {f.al, 1});
    ROW(MMDB_UPDATE_SS_LST6_args, {&f.ssl1});
    ROW(MMDB_NEW_SS6_IN_TIME_RANGE_args, {&f.ida, 1, 2, &f.idb, &f.byte});
    ROW(MMDB_NEW_SS6_IN_TIME_RANGE_args, {nullptr, -1, -2, nullptr, nullptr});
    ROW(MMDB_DELETE_SS_LST6_args, {&f.sil1});
    ROW(MMDB_RES_SYNC_args, {f.rsrc, 11});
    ROW(MMDB_DELETE_CLONES_args, {&f.cdl1});
    ROW(MMDB_DELETE_CLONES_args, {nullptr});
    ROW(MMDB_DELETE_CLIENT_ID_MAP_args, {&f.cim});
    ROW(MMDB_MERGE_CLIENTS_args, {&f.cim, f.vl});
    ROW(MMDB_MERGE_CLIENTS_args, {nullptr, nullptr});
    ROW(MMDB_NEW_SS6_IN_TIME_RANGE_V2_args, {&f.ida, 5, 6, nullptr, (char *)"cl", f.al});
    ROW(MMDB_FETCHSS_TIME_ANY_CLIENT_args, {f.times, f.al, 1});
    ROW(MMDB_ADD_FRAGMENT_args, {&f.idb, -4, &f.frag});
    ROW(MMDB_ADD_FRAGMENT_args, {nullptr, 0, nullptr});
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        r.check();
    }
}

// A list an argument must carry cannot be left out: encoding fails.
TEST(MmdbArgs, RequiredListsMissingDoNotEncode)
{
    std::string out;
    MMDB_UPDATE_VOLUMES_OP_args v = {nullptr, 1, 1};
    MMDB_UPDATE_SS_LST6_args s = {nullptr};
    MMDB_DELETE_SS_LST6_args d = {nullptr};
    EXPECT_FALSE(encode(xdr_MMDB_UPDATE_VOLUMES_OP_args, &v, &out));
    EXPECT_FALSE(encode(xdr_MMDB_UPDATE_SS_LST6_args, &s, &out));
    EXPECT_FALSE(encode(xdr_MMDB_DELETE_SS_LST6_args, &d, &out));
}

} // namespace
