// Media-database, client-file index and resource-administration records
// against an independent rpcgen transcription built on libtirpc: for every
// fixture of one table our encoding (from the peer
// program) equals libtirpc's byte for byte, we decode libtirpc's bytes back
// to the same encoding, and libtirpc decodes ours back to its own. An error
// that we decode comes back with its fields after a NUL, which libtirpc
// still reads as the bare text.
#include "tests/rpc/tirpc/mmdbrec_fixtures.h"

extern "C" {
#include "mmdbrec.h"
}

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <string>
#include <vector>

using namespace mmdbfix;

namespace
{

void setid(kpui_t k, uint8_t b)
{
    memset(k, b, 20);
}

struct fixtures {
    val v13 = {(char *)"13", nullptr}, v12 = {(char *)"12", &v13}, vyes = {(char *)"Yes", nullptr};
    // Our attribute lists keep their names in order.
    attr a2 = {(char *)"*snapset", &vyes, nullptr}, a1 = {(char *)"*checkpoint_id", &v12, &a2};
    ssfrag_t frags[2];
    ssclone_t clones[2];
    ss_t ss, empty;
    kpui_t ids[2];
    quad_t times[2] = {CLONEID, TIME_NEG};
    vol_t vol;
    client_id_map cm;
    mmdb_range range = {TIME_NEG, TIME, BIG};
    select_vol_info svi;
    ss_clone_del_lst cdl;
    errinfo err = {ERRCODE, (char *)ERRTEXT};
    ss_err_lst sel;
    volid_list vl2, vl1;
    client_id_map_lst cml2, cml1;
    ssid_lst sl2, sl1;
    ss_lst ssl2, ssl1;
    vol_lst voll;

    fixtures()
    {
        memset(frags, 0, sizeof frags);
        frags[0].ssf_offset = 0;
        setid(frags[0].ssf_volid, ID_C);
        frags[0].ssf_word1 = 1, frags[0].ssf_word2 = 2, frags[0].ssf_word3 = 3, frags[0].ssf_value = -1;
        frags[1].ssf_offset = OFFSET;
        setid(frags[1].ssf_volid, ID_B);
        frags[1].ssf_word1 = 4, frags[1].ssf_word2 = 5, frags[1].ssf_word3 = 6, frags[1].ssf_value = VALUE;
        memset(clones, 0, sizeof clones);
        clones[0].ssc_cloneid = CLONEID;
        clones[0].ssc_flag = 0x10004;
        clones[0].ssc_frag.ssc_frag_len = 2;
        clones[0].ssc_frag.ssc_frag_val = frags;
        clones[1].ssc_cloneid = 2;
        memset(&ss, 0, sizeof ss);
        ss.ss_word = 7;
        setid(ss.ss_ssid, ID_A);
        setid(ss.ss_prevssid, ID_B);
        ss.ss_level = 9;
        ss.ss_time = TIME;
        ss.ss_time2 = TIME + 1;
        ss.ss_basetime = TIME + 2;
        ss.ss_endtime = TIME_NEG;
        setid(ss.ss_clientid, ID_C);
        ss.ss_flags = 0x800000 | 0x800;
        ss.ss_host = (char *)HOST;
        ss.ss_name = (char *)NAME;
        ss.ss_size = SIZE;
        ss.ss_nfiles = BIG;
        ss.ss_offtime = 0xFFFFFFFF;
        ss.ss_retent = 86400;
        ss.ss_al = &a1;
        ss.ss_clones.ss_clones_len = 2;
        ss.ss_clones.ss_clones_val = clones;
        memset(&empty, 0, sizeof empty);
        empty.ss_host = (char *)"";
        empty.ss_name = (char *)"";
        setid(ids[0], ID_A), setid(ids[1], ID_B);
        memset(&vol, 0, sizeof vol);
        vol.v_word = 1;
        setid(vol.v_volid, ID_B);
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
        vol.v_flags = 0x11, vol.v_usecount = 6, vol.v_word3 = 7, vol.v_locflags = 8, vol.v_word5 = 9;
        vol.v_al = &a1;
        vol.v_ssids.ssids_t_len = 2;
        vol.v_ssids.ssids_t_val = ids;
        setid(cm.cim_clientid, ID_A);
        cm.cim_name = (char *)HOST;
        memset(&svi, 0, sizeof svi);
        svi.s1 = (char *)"Default";
        svi.s2 = (char *)"";
        svi.w1 = 1, svi.w2 = 2;
        svi.s3 = (char *)"adv_file";
        svi.w3 = 3;
        svi.range = range;
        svi.al = &a1;
        setid(svi.volid, ID_C);
        svi.i = -7;
        setid(cdl.ssid, ID_A);
        cdl.cloneids = {2, times};
        cdl.volids = {2, ids};
        cdl.next = nullptr;
        setid(sel.ssid, ID_A);
        sel.err = err;
        sel.next = nullptr;
        setid(vl2.volid, ID_B), vl2.next = nullptr;
        setid(vl1.volid, ID_A), vl1.next = &vl2;
        cml2 = {nullptr, nullptr}, cml1 = {&cm, &cml2};
        setid(sl2.ssid, ID_B), sl2.next = nullptr;
        setid(sl1.ssid, ID_A), sl1.next = &sl2;
        ssl2 = {&empty, nullptr}, ssl1 = {&ss, &ssl2};
        voll = {&vol, nullptr};
    }
};

std::string encode(xdrproc_t f, void *obj)
{
    std::vector<char> buf(1 << 16);
    XDR x;
    xdrmem_create(&x, buf.data(), (u_int)buf.size(), XDR_ENCODE);
    EXPECT_TRUE(f(&x, obj));
    return std::string(buf.data(), xdr_getpos(&x));
}

// libtirpc's decoding of wire, encoded again; empty when it fails.
std::string recode(xdrproc_t f, size_t size, std::string wire)
{
    std::vector<char> obj(size, 0);
    XDR x;
    xdrmem_create(&x, wire.data(), (u_int)wire.size(), XDR_DECODE);
    std::string out;
    if (f(&x, obj.data()) && xdr_getpos(&x) == wire.size()) out = encode(f, obj.data());
    xdr_free(f, obj.data());
    return out;
}

std::string peer(const std::string &args)
{
    std::string cmd = std::string(KP_MMDBREC_PEER) + " " + args;
    FILE *p = popen(cmd.c_str(), "r");
    EXPECT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    size_t n;
    while (p != nullptr && (n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    EXPECT_EQ(p ? pclose(p) : -1, 0) << args;
    return out;
}

std::string hex(const std::string &s)
{
    std::string h;
    char b[3];
    for (unsigned char c : s) {
        snprintf(b, sizeof b, "%02x", c);
        h += b;
    }
    return h;
}

struct tirpc_fixture {
    xdrproc_t proc;
    size_t size;
    void *obj;
};

TEST(MmdbRecTirpc, EveryFixtureBothWays)
{
    fixtures f;
    ss_rslt r1 = {MMDB_OK, {}}, r1e = {MMDB_FAILED, {}};
    r1.ss_rslt_u.list = &f.ssl1;
    r1e.ss_rslt_u.err = f.err;
    ssr_rslt r2 = {MMDB_OK, {}};
    r2.ssr_rslt_u.ok = {&f.ssl1, 2};
    ssid_rslt r3 = {MMDB_OK, {}};
    r3.ssid_rslt_u.failed = &f.sel;
    vol_rslt r4 = {MMDB_OK, {}};
    r4.vol_rslt_u.list = &f.voll;
    volr_rslt r5 = {MMDB_OK, {}};
    r5.volr_rslt_u.ok = {nullptr, 1};
    volf_rslt r6 = {MMDB_OK, {}}, r6f = {MMDB_FAILED, {}};
    r6.volf_rslt_u.err = f.err;
    r6f.volf_rslt_u.fail = {f.err, &f.vl1};
    client_id_rslt r7 = {MMDB_OK, {}}, r7n = {MMDB_NOTFOUND, {}}, r7e = {MMDB_FAILED, {}};
    r7.client_id_rslt_u.map = &f.cm;
    r7e.client_id_rslt_u.err = f.err;
    // The version-5 forms of the save set and the volume: short ids are the ids' private words.
    ssfrag5_t f5[2] = {{0, 0x33333333, 1, 2, 3, -1}, {(u_int)OFFSET, 0x22222222, 4, 5, 6, 0}};
    ssclone5_t c5[2] = {};
    c5[0].cloneid = (int)CLONEID;
    c5[0].flag = 0x10004;
    c5[0].frag.frag_len = 2;
    c5[0].frag.frag_val = f5;
    c5[1].cloneid = 2;
    ss5_t s5 = {};
    s5.word = 7;
    s5.time = (int)TIME;
    s5.ssid = 0x11111111;
    s5.prevssid = 0x22222222;
    s5.host = (char *)HOST;
    s5.name = (char *)NAME;
    s5.level = 9;
    s5.flags = 0x800000 | 0x800;
    s5.size = (u_int)SIZE;
    s5.nfiles = 0xFFFFFFFF;
    s5.retent = (int)(TIME + 86400);
    s5.al = &f.a1;
    s5.clones.clones_len = 2;
    s5.clones.clones_val = c5;
    u_int ids5[2] = {0x11111111, 0x22222222};
    vol5_t v5 = {};
    v5.word = 1;
    v5.volid = 0x22222222;
    v5.name = (char *)"vol.001";
    v5.family = (char *)"cloud";
    v5.mtype = (char *)"adv_file";
    v5.location = (char *)"";
    v5.pool = (char *)"Default";
    v5.text6 = (char *)"six";
    v5.size1 = (u_int)SIZE, v5.amount2 = 0xFFFFFFFF, v5.size3 = 3;
    v5.count1 = 4, v5.count2 = 5;
    v5.lasttime = (int)TIME, v5.time2 = (int)TIME_NEG;
    v5.flags = 0x11;
    v5.time3 = 0, v5.time4 = 1;
    v5.usecount = 6, v5.word3 = 7, v5.locflags = 8, v5.word5 = 9;
    v5.ssids.ssids_len = 2;
    v5.ssids.ssids_val = ids5;
    // The index records.
    idasm info = {(char *)MODARG, nullptr};
    bxrname m1 = (char *)MOD1, m2 = (char *)MOD2;
    asmrec ar2 = {nullptr, &m2, nullptr}, ar1 = {&info, &m1, &ar2};
    idxrec6 rec = {}, rec2 = {};
    rec.sr_id = IDX_ID, rec.sr_size = SIZE, rec.sr_savetime = TIME_NEG, rec.sr_appid = APPID;
    rec.sr_filename = (char *)PATH;
    rec.sr_fid = {sizeof FID, (char *)FID};
    rec.sr_ar = &ar1;
    rec.sr_catype = CATYPE;
    rec.sr_cattr = {sizeof CATTR, (char *)CATTR};
    rec2.sr_filename = (char *)"";
    v5idxrec x5 = {};
    x5.sr_id = (u_int)IDX_ID, x5.sr_size = (u_int)SIZE, x5.sr_savetime = (int)TIME_NEG, x5.sr_appid = APPID;
    x5.sr_filename = (char *)PATH;
    x5.sr_fid = {sizeof FID, (char *)FID};
    x5.sr_ar = &ar1;
    x5.sr_catype = CATYPE;
    x5.sr_cattr = {sizeof CATTR, (char *)CATTR};
    v5idxrec x5b = {};
    x5b.sr_filename = (char *)"";
    idxrec6p ptrs[3] = {&rec, nullptr, &rec2};
    saverecp ptrs5[3] = {&x5, nullptr, &x5b};
    fileid fid = {sizeof FID, (char *)FID};
    bxrfx_last cur;
    memset(cur, CURSOR, sizeof cur);
    bxrfx6_query q6 = {(char *)PATH, &fid, APPID, {}};
    q6.qtime.match = 5;
    q6.qtime.bxrfx6_qtime_u.time = TIME;
    bxrfx_query q5 = {(char *)NAME, nullptr, {}};
    q5.qtime.match = 4;
    q5.qtime.bxrfx_qtime_u.time = (int)TIME;
    bxrfx6_filter_key keys[2] = {};
    keys[0].type = 1;
    keys[0].bxrfx6_filter_key_u.path = (char *)PATH;
    keys[1].type = 2;
    keys[1].bxrfx6_filter_key_u.fid = &fid;
    bxrfx6_lookup_keys lk = {};
    lk.type = 2;
    lk.bxrfx6_lookup_keys_u.byprefix.level = 1;
    lk.bxrfx6_lookup_keys_u.byprefix.comp = 1;
    lk.bxrfx6_lookup_keys_u.byprefix.keys.keys_len = 1;
    lk.bxrfx6_lookup_keys_u.byprefix.keys.keys_val = keys;
    bxrfx6_qtime qts[2] = {};
    qts[0].match = 8;
    qts[0].bxrfx6_qtime_u.range = {TIME_NEG, TIME};
    bxrfx6_multi_query mq = {};
    mq.appid = APPID;
    mq.keys.type = 1;
    mq.keys.bxrfx6_lookup_keys_u.bykeys.keys.keys_len = 2;
    mq.keys.bxrfx6_lookup_keys_u.bykeys.keys.keys_val = keys;
    mq.keys.bxrfx6_lookup_keys_u.bykeys.ret_type = 2;
    mq.max_recs = 1000;
    mq.qtimes.qtimes_len = 2;
    mq.qtimes.qtimes_val = qts;
    bxrfx6_lookup_res lr = {};
    lr.bxrfx6_lookup_res_u.ok.last = &cur;
    lr.bxrfx6_lookup_res_u.ok.recs = {3, ptrs};
    bxrfx6_one_lookup_res one[2] = {};
    one[0].bxrfx6_one_lookup_res_u.recs = {3, ptrs};
    one[1].status = 1;
    one[1].bxrfx6_one_lookup_res_u.err = f.err;
    bxrfx6_multi_lookup_res mr = {};
    mr.bxrfx6_multi_lookup_res_u.ok.res.res_len = 2;
    mr.bxrfx6_multi_lookup_res_u.ok.res.res_val = one;
    bxrfx_lookup_res lr5 = {};
    lr5.bxrfx_lookup_res_u.ok.last = &cur;
    lr5.bxrfx_lookup_res_u.ok.recs = {3, ptrs5};
    bxrfx_info_res ir = {};
    ir.bxrfx_info_res_u.stat = {(u_int)SIZE, 0xFFFFFFFF, 3};
    bxrstat st = {};
    st.status = 1;
    st.bxrstat_u.err = f.err;
    bxrfx_handle h = {sizeof HANDLE, (char *)HANDLE};
    BXRFX_LOOKUP_6_args la = {h, &cur, q6, 500};
    BXRFX_MULTIKEY_LOOKUP_BY_RANGE_6_args ma = {h, mq, nullptr};
    BXRFX_UPDATE_args ua = {h, q5, x5};
    // The resource-administration records.
    auto rid = [](uint8_t b, u_int seq) {
        resid r;
        memset(r.rid_bytes, b, sizeof r.rid_bytes);
        r.rid_seq = seq;
        return r;
    };
    resid ra = rid(RID_A, (u_int)SEQ), rb = rid(RID_B, 1), rc = rid(RID_C, 0);
    resource res = {&f.a1, ra};
    residlist ril3 = {rc, nullptr}, ril2 = {rb, &ril3}, ril1 = {ra, &ril2};
    resource res2 = {nullptr, rb}, res1 = {&f.a1, ra};
    reslist rl2 = {res2, nullptr}, rl1 = {res1, &rl2};
    krzmsvc_parms svc = {(char *)SVC_HOST, SVC_PROG, SVC_VERS, (char *)SERVICE, &f.a1};
    krzmsvc_parms_old svco = {(char *)SVC_HOST, SVC_PROG, SVC_VERS, (char *)SERVICE};
    groupname groups[2] = {(char *)GROUP1, (char *)GROUP2};
    krzmauth_parms kap2 = {}, kap1 = {};
    kap2.domain_type = (char *)"", kap2.domain = (char *)"", kap2.host = (char *)"", kap2.user = (char *)"";
    kap1.time1 = RAPTIME, kap1.time2 = RAPTIME + 1;
    kap1.domain_type = (char *)"nis", kap1.domain = (char *)"example";
    kap1.impersonate = 1;
    kap1.host = (char *)HOST, kap1.number = 9, kap1.user = (char *)"root";
    kap1.groups.groups_len = 2, kap1.groups.groups_val = groups;
    kap1.attrs = &f.a1;
    kap1.next = &kap2;
    krzmauth_ocred cred = {sizeof OCRED, (char *)OCRED};
    rap_event_notification_args ev = {EVENT, &res, &f.a1};
    RAPPROC_GETIDS_args ga = {50, f.a1};
    RAPPROC_RETRIEVE_args rta = {8192, ril1, nullptr, &f.a1};
    RAPPROC_RES_args upa = {res, 1};
    KRZM_AUTH_args aa = {(char *)SERVICE, &kap1};
    KRZM_REAUTH_args rea = {&cred};
    getids_reply gr = {}, grm = {};
    gr.getids_reply_u.ok = {RAPTIME, &ril1};
    grm.status = 1;
    grm.getids_reply_u.msg.err = f.err;
    grm.getids_reply_u.msg.ok = {RAPTIME, nullptr};
    retrieve_reply rr = {};
    update_reply ur = {};
    ur.update_reply_u.id = ra;
    append_reply apr = {};
    apr.append_reply_u.id = rb;
    create_reply cr = {};
    cr.create_reply_u.res = res;
    delete_reply dr = {};
    dr.status = 2;
    dr.delete_reply_u.err = f.err;
    krzmparms_reply pm = {};
    pm.status = 3;
    pm.krzmparms_reply_u.moved = svc;
    krzmparms_reply_old pmo = {};
    pmo.status = 3;
    pmo.krzmparms_reply_old_u.moved = svco;
    krzmauth_reply ar = {};
    ar.krzmauth_reply_u.ok = {&cred, &svc};
    krzmauth_reply_old aro = {};
    aro.krzmauth_reply_old_u.ok = {&cred, &svco};
    krzmnonce_reply nr = {};
    nr.status = 1;
    nr.krzmnonce_reply_u.msg.err = f.err;
    memcpy(nr.krzmnonce_reply_u.msg.nonce, NONCE, sizeof NONCE);
#define T(proc, obj)                                                                                         \
    {                                                                                                        \
        (xdrproc_t) proc, sizeof(*obj), obj                                                                  \
    }
    const tirpc_fixture ours[] = {
        T(xdr_ss_t, &f.ss),
        T(xdr_ss_t, &f.empty),
        T(xdr_vol_t, &f.vol),
        T(xdr_client_id_map, &f.cm),
        T(xdr_mmdb_range, &f.range),
        T(xdr_select_vol_info, &f.svi),
        T(xdr_ss_clone_del_lst, &f.cdl),
        T(xdr_ss_err_lst, &f.sel),
        T(xdr_volid_list, &f.vl1),
        T(xdr_client_id_map_lst, &f.cml1),
        T(xdr_ssid_lst, &f.sl1),
        T(xdr_ss_rslt, &r1),
        T(xdr_ss_rslt, &r1e),
        T(xdr_ssr_rslt, &r2),
        T(xdr_ssid_rslt, &r3),
        T(xdr_vol_rslt, &r4),
        T(xdr_volr_rslt, &r5),
        T(xdr_volf_rslt, &r6),
        T(xdr_volf_rslt, &r6f),
        T(xdr_client_id_rslt, &r7),
        T(xdr_client_id_rslt, &r7n),
        T(xdr_client_id_rslt, &r7e),
        T(xdr_ss5_t, &s5),
        T(xdr_vol5_t, &v5),
        T(xdr_idxrec6, &rec),
        T(xdr_v5idxrec, &x5),
        T(xdr_bxrfx6_query, &q6),
        T(xdr_bxrfx6_lookup_keys, &lk),
        T(xdr_bxrfx6_multi_query, &mq),
        T(xdr_bxrfx6_lookup_res, &lr),
        T(xdr_bxrfx6_multi_lookup_res, &mr),
        T(xdr_bxrfx_lookup_res, &lr5),
        T(xdr_bxrfx_info_res, &ir),
        T(xdr_bxrstat, &st),
        T(xdr_BXRFX_LOOKUP_6_args, &la),
        T(xdr_BXRFX_MULTIKEY_LOOKUP_BY_RANGE_6_args, &ma),
        T(xdr_BXRFX_UPDATE_args, &ua),
        T(xdr_resid, &ra),
        T(xdr_resource, &res),
        T(xdr_residlist, &ril1),
        T(xdr_reslist, &rl1),
        T(xdr_krzmsvc_parms, &svc),
        T(xdr_krzmsvc_parms_old, &svco),
        T(xdr_krzmauth_parms, &kap1),
        T(xdr_rap_event_notification_args, &ev),
        T(xdr_RAPPROC_GETIDS_args, &ga),
        T(xdr_RAPPROC_RETRIEVE_args, &rta),
        T(xdr_RAPPROC_RES_args, &upa),
        T(xdr_KRZM_AUTH_args, &aa),
        T(xdr_KRZM_REAUTH_args, &rea),
        T(xdr_getids_reply, &gr),
        T(xdr_getids_reply, &grm),
        T(xdr_retrieve_reply, &rr),
        T(xdr_update_reply, &ur),
        T(xdr_append_reply, &apr),
        T(xdr_create_reply, &cr),
        T(xdr_delete_reply, &dr),
        T(xdr_krzmparms_reply, &pm),
        T(xdr_krzmparms_reply_old, &pmo),
        T(xdr_krzmauth_reply, &ar),
        T(xdr_krzmauth_reply_old, &aro),
        T(xdr_krzmnonce_reply, &nr),
    };
#undef T
    static_assert(sizeof ours / sizeof ours[0] == sizeof TABLE / sizeof TABLE[0], "one entry per fixture");
    for (size_t i = 0; i < sizeof TABLE / sizeof TABLE[0]; i++) {
        const fixture &fx = TABLE[i];
        const tirpc_fixture &t = ours[i];
        SCOPED_TRACE(fx.name);
        std::string theirs = encode(t.proc, t.obj);
        ASSERT_FALSE(theirs.empty());
        std::string mine = peer(std::string("enc ") + fx.name);
        EXPECT_EQ(hex(mine), hex(theirs));
        EXPECT_EQ(hex(recode(t.proc, t.size, mine)), hex(theirs)) << "libtirpc reads ours";
        std::string back = peer(std::string("dec ") + fx.name + " " + hex(theirs));
        if (fx.has_err)
            EXPECT_EQ(hex(recode(t.proc, t.size, back)), hex(theirs)) << "our decoded errors";
        else
            EXPECT_EQ(hex(back), hex(theirs)) << "we read libtirpc's";
    }
}

} // namespace
