// Our end of the media-record comparison with libtirpc:
//   mmdbrec_peer enc NAME        writes our encoding of fixture NAME
//   mmdbrec_peer dec NAME HEX    decodes HEX with our filter of NAME and
//                                writes its encoding again
// to standard output; exit status 1 when a filter fails or NAME is unknown.
#include "bxr/lib/media/bxrfx_rec.h"
#include "bxr/lib/media/mmdb5_rec.h"
#include "bxr/lib/media/mmdb_rec.h"
#include "bxr/lib/rap/rap_xdr.h"
#include "bxr/lib/idlist.h"
#include "tests/rpc/tirpc/mmdbrec_fixtures.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

using namespace mmdbfix;

namespace
{

kpui_t id(uint8_t b)
{
    kpui_t k;
    memset(k.bytes, b, 20);
    return k;
}

template <class T> bool encode(bool_t (*f)(XDR *, T *), T *obj, std::string *out)
{
    std::vector<char> buf(1 << 16);
    XDR x;
    __krzm_xdrmem_create(&x, buf.data(), (unsigned)buf.size(), XDR_ENCODE);
    if (!f(&x, obj)) return false;
    *out = std::string(buf.data(), xdr_getpos(&x));
    return true;
}

template <class T> bool recode(bool_t (*f)(XDR *, T *), std::string wire, std::string *out)
{
    XDR x;
    __krzm_xdrmem_create(&x, wire.data(), (unsigned)wire.size(), XDR_DECODE);
    T obj;
    memset(&obj, 0, sizeof obj);
    bool ok = f(&x, &obj) && xdr_getpos(&x) == wire.size() && encode(f, &obj, out);
    XDR fr;
    fr.x_op = XDR_FREE;
    f(&fr, &obj);
    return ok;
}

// The fixtures, built the same way as the libtirpc side builds them.
struct fixtures {
    attrlist al = nullptr;
    ssfrag_t frags[2];
    ssclone_t clones[2];
    ss_t ss, empty;
    kpui_t ids[2];
    int64_t times[2] = {CLONEID, TIME_NEG};
    vol_t vol;
    client_id_map cm;
    mmdb_range range = {TIME_NEG, TIME, BIG};
    select_vol_info svi;
    ss_clone_del_lst cdl;
    errinfo err;
    ss_err_lst sel;
    volid_list vl2, vl1;
    client_id_map_lst cml2, cml1;
    ssid_lst sl2, sl1;
    ss_lst ssl2, ssl1;
    vol_lst voll;
    idlist info = {(char *)MODARG, nullptr};
    asmrec ar2 = {nullptr, (char *)MOD2, nullptr}, ar1 = {&info, (char *)MOD1, &ar2};
    idxrec6 rec, rec2;
    idxrec6p ptrs[3] = {&rec, nullptr, &rec2};
    bxrfx_fid fid = {sizeof FID, (char *)FID};
    bxrfx_last cur;
    bxrfx6_query q6;
    bxrfx_query q5;
    bxrfx6_filter_key keys[2];
    bxrfx6_lookup_keys lk;
    bxrfx6_qtime qts[2];
    bxrfx6_multi_query mq;
    bxrfx6_one_lookup_res one[2];
    bxrfx_handle h = {sizeof HANDLE, (char *)HANDLE};
    resid ra, rb, rc;
    resource res;
    residlist ril3 = {}, ril2 = {}, ril1 = {};
    reslist rl2 = {}, rl1 = {};
    krzmsvc_parms svc = {};
    char *groups[2] = {(char *)GROUP1, (char *)GROUP2};
    krzmauth_parms kap2 = {}, kap1 = {};
    krzmauth_ocred cred = {sizeof OCRED, (char *)OCRED};

    static resid rid(uint8_t b, uint64_t seq)
    {
        resid r;
        memset(r.rid_bytes, b, sizeof r.rid_bytes);
        r.rid_seq = seq;
        return r;
    }

    fixtures()
    {
        ra = rid(RID_A, SEQ), rb = rid(RID_B, 1), rc = rid(RID_C, 0);
        res = {nullptr, ra};
        ril3 = {nullptr, rc}, ril2 = {&ril3, rb}, ril1 = {&ril2, ra};
        rl2 = {nullptr, nullptr, rb}, rl1 = {&rl2, nullptr, ra};
        svc = {(char *)SVC_HOST, SVC_PROG, SVC_VERS, (char *)SERVICE, nullptr};
        kap2.domain_type = (char *)"", kap2.domain = (char *)"", kap2.host = (char *)"";
        kap2.user = (char *)"";
        kap1.next = &kap2;
        kap1.issue_time = RAPTIME, kap1.expire_time = RAPTIME + 1;
        kap1.domain_type = (char *)"nis", kap1.domain = (char *)"example";
        kap1.flag = 1;
        kap1.host = (char *)HOST, kap1.appid = 9, kap1.user = (char *)"root";
        kap1.groups = {2, groups};
        memset(&rec, 0, sizeof rec);
        rec.sr_id = IDX_ID;
        rec.sr_size = SIZE;
        rec.sr_savetime = TIME_NEG;
        rec.sr_appid = APPID;
        rec.sr_filename = (char *)PATH;
        rec.fileid_len = sizeof FID;
        rec.fileid_val = (char *)FID;
        rec.sr_ar = &ar1;
        rec.sr_catype = CATYPE;
        rec.clientattr_len = sizeof CATTR;
        rec.clientattr_val = (char *)CATTR;
        memset(&rec2, 0, sizeof rec2);
        rec2.sr_filename = (char *)"";
        memset(cur.bl_bytes, CURSOR, sizeof cur.bl_bytes);
        q6 = {(char *)PATH, &fid, APPID, {BXRFX_TM_GE, TIME, {0, 0}}};
        q5 = {(char *)NAME, nullptr, {BXRFX_TM_LT, TIME}};
        keys[0] = {LOOKUP_KEY_PATH, (char *)PATH, nullptr};
        keys[1] = {LOOKUP_KEY_FILEID, nullptr, &fid};
        memset(&lk, 0, sizeof lk);
        lk.type = LOOKUP_TYPE_PREFIX;
        lk.level = 1;
        lk.level_comp = 1;
        lk.keys = {1, keys};
        qts[0] = {BXRFX_TM_RANGE, 0, {TIME_NEG, TIME}};
        qts[1] = {BXRFX_TM_NONE, 0, {0, 0}};
        memset(&mq, 0, sizeof mq);
        mq.appid = APPID;
        mq.keys.type = LOOKUP_TYPE_KEYS;
        mq.keys.keys = {2, keys};
        mq.keys.ret_type = LOOKUP_RET_LATEST;
        mq.max_recs = 1000;
        mq.qtimes = {2, qts};
        memset(one, 0, sizeof one);
        one[0].recs = {3, ptrs};
        one[1].status = BXRSTATUS_FAIL;
        attrlist_add(&al, "*snapset", "Yes");
        attrlist_add(&al, "*checkpoint_id", "12");
        attrlist_add(&al, "*checkpoint_id", "13");
        frags[0] = {0, id(ID_C), 1, 2, 3, -1};
        frags[1] = {OFFSET, id(ID_B), 4, 5, 6, VALUE};
        memset(clones, 0, sizeof clones);
        clones[0].ssc_cloneid = CLONEID;
        clones[0].ssc_flag = SSCF_INCOMPLETE | SSCF_ENDED;
        clones[0].ssc_frag.ssc_frag_len = 2;
        clones[0].ssc_frag.ssc_frag_val = frags;
        clones[1].ssc_cloneid = 2;
        memset(&ss, 0, sizeof ss);
        ss.ss_word = 7;
        ss.ss_ssid = id(ID_A);
        ss.ss_prevssid = id(ID_B);
        ss.ss_level = 9;
        ss.ss_time = TIME;
        ss.ss_time2 = TIME + 1;
        ss.ss_basetime = TIME + 2;
        ss.ss_endtime = TIME_NEG;
        ss.ss_clientid = id(ID_C);
        ss.ss_flags = SSF_CONTINUED | SSF_CHECKPOINT;
        ss.ss_host = (char *)HOST;
        ss.ss_name = (char *)NAME;
        ss.ss_size = SIZE;
        ss.ss_nfiles = BIG;
        ss.ss_offtime = 0xFFFFFFFF;
        ss.ss_retent = 86400;
        ss.ss_al = al;
        ss.ss_clones.ss_clones_len = 2;
        ss.ss_clones.ss_clones_val = clones;
        memset(&empty, 0, sizeof empty);
        empty.ss_host = (char *)"";
        empty.ss_name = (char *)"";
        ids[0] = id(ID_A), ids[1] = id(ID_B);
        memset(&vol, 0, sizeof vol);
        vol.v_word = 1;
        vol.v_volid = id(ID_B);
        vol.v_name = (char *)"vol.001";
        vol.v_family = (char *)"cloud";
        vol.v_mtype = (char *)"adv_file";
        vol.v_location = (char *)"";
        vol.v_pool = (char *)"Default";
        vol.v_text6 = (char *)"six";
        vol.v_size1 = SIZE, vol.v_amount2 = BIG, vol.v_size3 = 3;
        vol.v_count1 = 4, vol.v_count2 = 5;
        vol.v_lasttime = TIME, vol.v_time2 = TIME_NEG, vol.v_time3 = 0, vol.v_time4 = 1,
        vol.v_recycletime = TIME + 9;
        vol.v_flags = VF_FULL | VF_RECYCLABLE, vol.v_usecount = 6, vol.v_word3 = 7, vol.v_locflags = 8,
        vol.v_word5 = 9;
        vol.v_al = al;
        vol.v_ssids = {2, ids};
        cm = {id(ID_A), (char *)HOST};
        memset(&svi, 0, sizeof svi);
        svi.svi_text1 = (char *)"Default";
        svi.svi_text2 = (char *)"";
        svi.svi_word1 = 1, svi.svi_word2 = 2;
        svi.svi_text3 = (char *)"adv_file";
        svi.svi_word3 = 3;
        svi.svi_range = range;
        svi.svi_al = al;
        svi.svi_volid = id(ID_C);
        svi.svi_int = -7;
        cdl = {nullptr, id(ID_A), {2, times}, {2, ids}};
        memset(&err, 0, sizeof err);
        err.code = ERRCODE;
        err.text = (char *)ERRTEXT;
        sel = {nullptr, id(ID_A), err};
        vl2 = {nullptr, id(ID_B)}, vl1 = {&vl2, id(ID_A)};
        cml2 = {nullptr, nullptr}, cml1 = {&cml2, &cm};
        sl2 = {nullptr, id(ID_B)}, sl1 = {&sl2, id(ID_A)};
        ssl2 = {nullptr, &empty}, ssl1 = {&ssl2, &ss};
        voll = {nullptr, &vol};
        one[1].err = err;
        res.res_attrs = al;
        rl1.rl_attrs = al;
        svc.ksp_attrs = al;
        kap1.attrs = al;
    }
    ~fixtures() { attrlist_free(al); }
};

// Runs op (encode or recode) on the filter of fixture name.
bool run(const std::string &name, const std::string *wire, std::string *out)
{
    fixtures f;
#define CASE(N, F, OBJ)                                                                                      \
    if (name == N) {                                                                                         \
        auto *o = OBJ;                                                                                       \
        return wire ? recode(F, *wire, out) : encode(F, o, out);                                             \
    }
    CASE("ss", xdr_ss_t, &f.ss);
    CASE("ss-empty", xdr_ss_t, &f.empty);
    CASE("vol", xdr_vol_t, &f.vol);
    CASE("client_id_map", xdr_client_id_map, &f.cm);
    CASE("mmdb_range", xdr_mmdb_range, &f.range);
    CASE("select_vol_info", xdr_select_vol_info, &f.svi);
    CASE("ss_clone_del_lst", xdr_ss_clone_del_lst, &f.cdl);
    CASE("ss_err_lst", xdr_ss_err_lst, &f.sel);
    CASE("volid_list", xdr_volid_list, &f.vl1);
    CASE("client_id_map_lst", xdr_client_id_map_lst, &f.cml1);
    CASE("ssid_lst", xdr_ssid_lst, &f.sl1);
    ss_rslt r1 = {MMDB_STATUS_OK, &f.ssl1, {}}, r1e = {MMDB_STATUS_FAILED, nullptr, f.err};
    CASE("ss_rslt-ok", xdr_ss_rslt, &r1);
    CASE("ss_rslt-err", xdr_ss_rslt, &r1e);
    ssr_rslt r2 = {MMDB_STATUS_OK, &f.ssl1, MMDB_MORE_SAMETIME, {}};
    CASE("ssr_rslt", xdr_ssr_rslt, &r2);
    ssid_rslt r3 = {MMDB_STATUS_OK, &f.sel, {}};
    CASE("ssid_rslt", xdr_ssid_rslt, &r3);
    vol_rslt r4 = {MMDB_STATUS_OK, &f.voll, {}};
    CASE("vol_rslt", xdr_vol_rslt, &r4);
    volr_rslt r5 = {MMDB_STATUS_OK, nullptr, MMDB_MORE_AFTER, {}};
    CASE("volr_rslt", xdr_volr_rslt, &r5);
    volf_rslt r6 = {MMDB_STATUS_OK, f.err, nullptr}, r6f = {MMDB_STATUS_FAILED, f.err, &f.vl1};
    CASE("volf_rslt-ok", xdr_volf_rslt, &r6);
    CASE("volf_rslt-fail", xdr_volf_rslt, &r6f);
    client_id_rslt r7 = {MMDB_STATUS_OK, &f.cm, {}}, r7n = {MMDB_STATUS_NOTFOUND, nullptr, {}},
                   r7e = {MMDB_STATUS_FAILED, nullptr, f.err};
    CASE("client_id_rslt-ok", xdr_client_id_rslt, &r7);
    CASE("client_id_rslt-none", xdr_client_id_rslt, &r7n);
    CASE("client_id_rslt-err", xdr_client_id_rslt, &r7e);
    CASE("ss5", xdr_ss5_t, &f.ss);
    CASE("vol5", xdr_vol5_t, &f.vol);
    CASE("idxrec6", xdr_idxrec6, &f.rec);
    CASE("v5idxrec", xdr_v5idxrec, &f.rec);
    CASE("bxrfx6_query", xdr_bxrfx6_query, &f.q6);
    CASE("bxrfx6_lookup_keys", xdr_bxrfx6_lookup_keys, &f.lk);
    CASE("bxrfx6_multi_query", xdr_bxrfx6_multi_query, &f.mq);
    bxrfx6_lookup_res lr = {BXRSTATUS_OK, &f.cur, {3, f.ptrs}, {}};
    CASE("bxrfx6_lookup_res", xdr_bxrfx6_lookup_res, &lr);
    bxrfx6_multi_lookup_res mr = {BXRSTATUS_OK, nullptr, {2, f.one}, {}};
    CASE("bxrfx6_multi_lookup_res", xdr_bxrfx6_multi_lookup_res, &mr);
    bxrfx_lookup_res lr5 = {BXRSTATUS_OK, &f.cur, {3, f.ptrs}, {}};
    CASE("bxrfx_lookup_res", xdr_bxrfx_lookup_res, &lr5);
    bxrfx_info_res ir = {BXRSTATUS_OK, {SIZE, BIG, 3}, {}};
    CASE("bxrfx_info_res", xdr_bxrfx_info_res, &ir);
    bxrstat st = {BXRSTATUS_FAIL, f.err};
    CASE("bxrstat-err", xdr_bxrstat, &st);
    BXRFX_LOOKUP_6_args la = {f.h, &f.cur, &f.q6, 500};
    CASE("BXRFX_LOOKUP_6_args", xdr_BXRFX_LOOKUP_6_args, &la);
    BXRFX_MULTIKEY_LOOKUP_BY_RANGE_6_args ma = {f.h, &f.mq, nullptr};
    CASE("BXRFX_MULTIKEY_LOOKUP_BY_RANGE_6_args", xdr_BXRFX_MULTIKEY_LOOKUP_BY_RANGE_6_args, &ma);
    BXRFX_UPDATE_args ua = {f.h, &f.q5, f.rec};
    CASE("BXRFX_UPDATE_args", xdr_BXRFX_UPDATE_args, &ua);
    CASE("resid", xdr_resid, &f.ra);
    CASE("resource", xdr_resource, &f.res);
    CASE("residlist", xdr_residlist, &f.ril1);
    CASE("reslist", xdr_reslist, &f.rl1);
    CASE("krzmsvc_parms", xdr_krzmsvc_parms, &f.svc);
    CASE("krzmsvc_parms_old", xdr_krzmsvc_parms_old, &f.svc);
    CASE("krzmauth_parms", xdr_krzmauth_parms, &f.kap1);
    rap_event_notification_args ev = {EVENT, &f.res, f.al};
    CASE("rap_event_notification_args", xdr_rap_event_notification_args, &ev);
    RAPPROC_GETIDS_args ga = {50, f.al};
    CASE("RAPPROC_GETIDS_args", xdr_RAPPROC_GETIDS_args, &ga);
    RAPPROC_RETRIEVE_args ra = {8192, &f.ril1, nullptr, f.al};
    CASE("RAPPROC_RETRIEVE_args", xdr_RAPPROC_RETRIEVE_args, &ra);
    RAPPROC_UPDATE_args upa = {&f.res, 1};
    CASE("RAPPROC_UPDATE_args", xdr_RAPPROC_UPDATE_args, &upa);
    KRZM_AUTH_args aa = {(char *)SERVICE, &f.kap1};
    CASE("KRZM_AUTH_args", xdr_KRZM_AUTH_args, &aa);
    KRZM_REAUTH_args rea = {&f.cred};
    CASE("KRZM_REAUTH_args", xdr_KRZM_REAUTH_args, &rea);
    getids_reply gr = {RAP_OK, {}, RAPTIME, &f.ril1}, grm = {RAP_OK_MSG, f.err, RAPTIME, nullptr};
    CASE("getids_reply-ok", xdr_getids_reply, &gr);
    CASE("getids_reply-msg", xdr_getids_reply, &grm);
    retrieve_reply rr = {RAP_OK, {}, nullptr};
    CASE("retrieve_reply-empty", xdr_retrieve_reply, &rr);
    update_reply ur = {RAP_OK, {}, f.ra};
    CASE("update_reply", xdr_update_reply, &ur);
    append_reply apr = {RAP_OK, {}, f.rb};
    CASE("append_reply", xdr_append_reply, &apr);
    create_reply cr = {RAP_OK, {}, f.res};
    CASE("create_reply", xdr_create_reply, &cr);
    delete_reply dr = {RAP_FAILED, f.err};
    CASE("delete_reply-err", xdr_delete_reply, &dr);
    krzmparms_reply pm = {};
    pm.status = RAP_MOVED;
    pm.moved = f.svc;
    CASE("krzmparms_reply-moved", xdr_krzmparms_reply, &pm);
    CASE("krzmparms_reply_old-moved", xdr_krzmparms_reply_old, &pm);
    krzmauth_reply ar = {RAP_OK, {}, &f.cred, &f.svc, {}};
    CASE("krzmauth_reply", xdr_krzmauth_reply, &ar);
    CASE("krzmauth_reply_old", xdr_krzmauth_reply_old, &ar);
    krzmnonce_reply nr = {RAP_OK_MSG, f.err, {}};
    memcpy(nr.nonce, NONCE, sizeof NONCE);
    CASE("krzmnonce_reply-msg", xdr_krzmnonce_reply, &nr);
#undef CASE
    return false;
}

std::string unhex(const char *h)
{
    std::string s;
    for (size_t i = 0; h[i] && h[i + 1]; i += 2) {
        char b[3] = {h[i], h[i + 1], 0};
        s += (char)strtoul(b, nullptr, 16);
    }
    return s;
}

} // namespace

int main(int argc, char **argv)
{
    std::string out;
    bool ok = false;
    if (argc == 3 && strcmp(argv[1], "enc") == 0) {
        ok = run(argv[2], nullptr, &out);
    } else if (argc == 4 && strcmp(argv[1], "dec") == 0) {
        std::string wire = unhex(argv[3]);
        ok = run(argv[2], &wire, &out);
    }
    if (!ok) return 1;
    return fwrite(out.data(), 1, out.size(), stdout) == out.size() ? 0 : 1;
}
