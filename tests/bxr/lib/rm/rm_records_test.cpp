// The resource manager's records on the wire: every routine of rmprog.h with
// a filled record (every union arm, every optional part present and absent)
// keeps the bytes its hand-written filter wrote, decodes back to a record
// that encodes to them again, and is released by the free direction
// (tests/support/xdrwire.h).
#include "bxr/lib/media/mmdb_ids.h"
#include "bxr/lib/rm/rmprog.h"
#include "rpc/lib/xdr_liblocal.h"
#include "tests/support/xdrwire.h"

#include <gtest/gtest.h>
#include <string.h>
#include <string>
#include <vector>

namespace
{

using xdrwire::countid;
using xdrwire::mk;

// One of each record the routines carry, every member set.
struct fixtures {
    attrlist al = nullptr, al2 = nullptr;
    vallist vl = nullptr, vl2 = nullptr;
    errinfo err = {};
    structext msg = {};
    volid_list vid2 = {nullptr, countid(0x50)}, vid1 = {&vid2, countid(0x30)};
    vol_t vol;
    volid_t short_vol;
    ssid_t ssid = countid(0x10);
    uint32_t act = A_DONE;

    rm_event ev = {};
    rm_event_lst ev2 = {}, ev1 = {};
    mm_action arms[15];
    rm_devop dv = {};
    rm_progress_multi pg = {};
    rm_progress_v2 pg2 = {};
    rm_session_v3 ses = {};
    rm_volsel vs = {}, vs_bare = {};
    rm_mount mt = {}, mt_short = {};
    rm_daemon dae = {};
    rm_bupdate bu = {1, -2, (char *)"bu1", (char *)"", (char *)"bu3"};
    rm_unmount um = {3, (char *)"vol-1", (char *)"dev-1"};
    rm_label lab = {}, lab_short = {};
    rm_monitor_device md = {}, md_short = {};
    rm_stage_info st = {-1, 2, (char *)"st1", (char *)"st2", 1700000001};
    rm_idxstat ix = {(char *)"index", 0xffffffffu, 2, 3};
    rm_idxprog ip = {};

    mmd_info_t mmd[2] = {{3, 44, 1, (char *)"ndmp", MM_READY}, {-4, 55, 0, (char *)"", MM_STOPPED}};
    snode_info_t sn[2] = {};
    snmd_info_t snmd = {};
    snmd_stage_info_t ssi = {};
    dev_op_update_t du = {}, du_bare = {};
    rm_zqop_info_t zq = {};
    rm_zqop_info_p_t zqp = nullptr, zqp_null = nullptr;
    rm_report_conn_check cc = {};
    rm_ss_status_check ssc = nullptr, ssc_null = nullptr;

    change_ss_exp_t ce[2] = {};
    change_ss_exp_p cep = nullptr, cep_null = nullptr;
    change_ss_exp_a cea = {};
    mdb_op_arm arm = {};
    op_param_t params[16];
    mdb_op_t op = {};
    mdb_op_t_p opp = nullptr, opp_null = nullptr;
    mdb_op_result_t res = {}, res_bare = {MDB_OP_QUEUED, nullptr};

    disp_wyt_async_bkpjob_op_ret bj = {}, bj_bare = {};
    rm_disp_wyt_proxy_agent pa2 = {}, pa1 = {};
    disp_wyt_async_wyt_info_ret wi = {}, wi_bare = {};
    disp_wyt_async_wytupdate_ret wu = {};
    disp_wyt_async_decommission_ret dr = {};
    disp_hypervisor_async_info_ret hv = {};
    disp_wyt_async_wytrecover_ret wr = {};
    protection_info pi2 = {nullptr, (char *)"p2", (char *)"", (char *)"c2"},
                    pi1 = {&pi2, (char *)"p1", (char *)"b1", (char *)"c1"};
    protection_info_reply pr = {}, pr_null = {}, pr_err = {};

    RM_EVENT_args ea = {}, ea_bare = {};
    RM_ERROR_EXT_args eea = {};
    RM_BROKER_args ba = {}, ba_bare = {};
    RM_NEED_args need = {}, need_short = {};
    RM_LABEL_FAIL_args lfa = {-1, 2, 3, nullptr};
    RM_NEWSESSION_args nsa = {}, nsa_bare = {};
    RM_MONITOR_DEVICE_FAIL_args mfa = {7, (char *)"s1", (char *)""};
    RM_CHECK_FS_DONE_args cfa = {}, cfa_bare = {};
    RM_LAST_UPDATE_TIME_args lua = {(char *)"server", (char *)"client"};
    RM_BROKER_UPDATE_args bua = {};
    attrlist volsel_update = nullptr;
    RM_SNMD_MMD_STATUS_args sma = {};
    RM_SN_DEV_OP_STATUS_args sda = {};
    uint32_t mdbop_status = 0x0badf00du;
    RM_UPDATE_SSN_PROG_DIRECTLY_args upa = {};
    RM_BATCH_ERROR_args bea = {};
    RM_VALIDATE_DEVICELESS_SESSION_args vda = {};
    rm_report_conn_check *ccp = nullptr, *ccp_null = nullptr;

    fixtures()
    {
        attrlist_add(&al, "volume", "vol-1");
        attrlist_add(&al, "volume", "vol-2");
        attrlist_add(&al2, "k", "v");
        vallist_add(&vl, "ssid-1");
        vallist_add(&vl, "ssid-2");
        vallist_add(&vl2, "one");
        // An error with every member set, so its decoded form encodes the same again.
        err.code = 53001;
        err.text = (char *)"refused";
        err.time = 1700000000;
        err.thread = 7;
        err.pid = 12;
        err.activity_id = 3;
        strcpy(err.host, "node-1");
        err.program = (char *)"kelsave";
        msg_structext_populate(&err.stx, 0, "%s", STX_KIND_TEXT, "refused");
        msg_structext_populate(&msg, 0, "%s", STX_KIND_TEXT, "a message");
        volid5_to_volid(&short_vol, 0x89abcdefu);
        memset(&vol, 0, sizeof vol);
        vol.v_word = 1, vol.v_volid = short_vol, vol.v_name = (char *)"vol", vol.v_pool = (char *)"pool";
        vol.v_size1 = 1ull << 33, vol.v_count1 = 9, vol.v_lasttime = 1700000002, vol.v_flags = VF_FULL;

        ev.rm_tag = 0xfedcba98u;
        ev.rm_comp = (char *)"comp";
        ev.rm_prio = P_WARNING;
        ev.rm_msg = msg;
        ev1.next = &ev2, ev1.rme_event = ev, ev1.rme_attrs = al;
        ev2.rme_action = &act, ev2.rme_event.rm_comp = (char *)"second";
        ev2.rme_event.rm_msg = msg;

        memset(arms, 0, sizeof arms);
        for (uint32_t t = 0; t < 15; t++)
            arms[t].mm_type = t;
        arms[MM_READING].u.mm_rate = {-7, 1700000003};
        arms[MM_WRITING].u.mm_rate = {8, -9};
        arms[MM_REWIND].u.mm_rewind = -10;
        arms[MM_MOVING].u.mm_moving = {11, -12};
        arms[MM_ERROR].u.mm_error.err_op = 13, arms[MM_ERROR].u.mm_error.err_value = 0xfffffff0u;
        arms[MM_ERROR].u.mm_error.err_msg = msg;
        arms[MM_DONE].u.mm_done = 1;
        arms[MM_TAPEALERT].u.mm_tapealert_t.ta_value = 14;
        arms[MM_TAPEALERT].u.mm_tapealert_t.ta_text = (char *)"alert";
        arms[MM_TAPEALERT].u.mm_tapealert_t.ta_msg = msg;
        arms[MM_RESERVE].u.mm_reserve_t.rsv_text = (char *)"reserve";
        arms[MM_RESERVE].u.mm_reserve_t.rsv_msg = msg;
        arms[MM_SET_CDI].u.mm_set_cdi_t = (char *)"cdi";
        arms[MM_SET_WORM].u.mm_worm_t.worm_value = 15;
        arms[MM_SET_WORM].u.mm_worm_t.worm_msg = msg;
        dv.rm_volname = (char *)"vol", dv.rm_device = (char *)"/dev/t0", dv.rm_instance = 6;
        dv.rm_state = RM_LABEL, dv.mm_action = arms[MM_TAPEALERT];

        pg.pg_text1 = (char *)"p1", pg.pg_text2 = (char *)"p2", pg.pg_instance = 4, pg.pg_state = -2;
        pg.pg_count1 = 1, pg.pg_count2 = 2, pg.pg_count3 = 3, pg.pg_count4 = 4, pg.pg_count5 = 5;
        pg.pg_count6 = 6, pg.pg_count7 = 0xffffffffu;
        pg2.pg_text1 = (char *)"q1", pg2.pg_instance = 5, pg2.pg_state = 3;
        pg2.pg_count1 = 1ull << 40, pg2.pg_count2 = 2, pg2.pg_count3 = 3, pg2.pg_count4 = (1ull << 36) + 4;
        pg2.pg_count5 = 5, pg2.pg_count6 = 6, pg2.pg_count7 = 7;

        ses.rs_text1 = (char *)"client", ses.rs_text2 = (char *)"t2", ses.rs_text3 = (char *)"";
        ses.rs_text4 = (char *)"t4", ses.rs_text5 = (char *)"pool", ses.rs_time1 = -5,
        ses.rs_time2 = 1700000004;
        ses.rs_state = 3;
        uint64_t *counts[] = {&ses.rs_count1, &ses.rs_count2, &ses.rs_count3, &ses.rs_count4,
                              &ses.rs_count5, &ses.rs_count6, &ses.rs_count7, &ses.rs_count8,
                              &ses.rs_count9, &ses.rs_count10};
        for (unsigned i = 0; i < 10; i++)
            *counts[i] = (uint64_t(i + 1) << 32) + i + 100;
        ses.rs_id = 4711, ses.rs_int1 = -1, ses.rs_value1 = 0xdeadbeef, ses.rs_text6 = (char *)"six";
        ses.rs_ssid = ssid, ses.rs_value2 = 2, ses.rs_int2 = -22, ses.rs_int3 = 3;
        ses.rs_text7 = (char *)"seven", ses.rs_text8 = (char *)"eight", ses.rs_attrs = al2;

        vs.vs_time = 1700000005, vs.vs_value = 16, vs.vs_long = -17, vs.vs_attrs = al, vs.vs_volids = &vid1;
        vs_bare.vs_value = 1;

        mt.mt_text1 = (char *)"vol-1", mt.mt_text2 = (char *)"", mt.mt_text3 = (char *)"family";
        mt.mt_text4 = (char *)"pool", mt.mt_flag1 = 1, mt.mt_int = -18, mt.mt_value = 19;
        mt.mt_volid = countid(0x70), mt.mt_flag2 = 1, mt.mt_attrs = al;
        mt_short = mt;
        mt_short.mt_volid = short_vol;

        dae.dae_int = 2, dae.dae_long = -3, dae.dae_msg = msg;
        lab = {20, -21, vol, (char *)"label", 1ll << 35, 22};
        lab_short = {20, -21, vol, (char *)"label", 1700000006, 22};
        md = {23, 1, vol, (char *)"mon"};
        md_short = md;
        ip.ix_name = (char *)"index", ip.ix_msg = msg;

        sn[0].sn_id.rid_seq = 12, sn[0].sn_ready = 1, sn[0].sn_name = (char *)"sn",
        sn[0].sn_mmd_info = {2, mmd};
        memset(sn[0].sn_id.rid_bytes, 0x5a, sizeof sn[0].sn_id.rid_bytes);
        sn[1].sn_name = (char *)"sn-b";
        snmd.snmd_shortid = 5, snmd.snmd_dnum = 6, snmd.snmd_pid = 7, snmd.snmd_state = SNMD_READY;
        snmd.snmd_flags = -2, snmd.snmd_master_host = (char *)"master", snmd.snmd_nodes = {2, sn};
        ssi.ssid_vl = vl, ssi.dest_pool = (char *)"dest";
        du.du_id1 = 1, du.du_id2 = 2, du.du_enum1 = -3, du.du_enum2 = 4, du.du_vol = &vol;
        du.du_text = (char *)"update", du.du_time = -(1ll << 34), du.du_value = 24, du.du_stage = ssi;
        du.du_enum3 = 25, du.du_flag = 1, du.du_err = err;
        du_bare.du_text = (char *)"";
        zq.zo_text = (char *)"zq", zq.zo_attrs = al;
        zqp = &zq;
        cc.cc_type = SN_CONN_REPORT_CLOUD, cc.cc_text = (char *)"cloud", cc.cc_attrs = al2;
        ccp = &cc;
        ssc = vl;

        ce[0] = {ssid, 1, -2, 1ll << 40};
        ce[1] = {countid(0x20), 4, 5, -6};
        cep = &ce[0];
        cea = {2, ce};
        arm.op_ids = vl, arm.op_value = 26, arm.op_value2 = 0xfffffff1u, arm.op_flag = 1, arm.op_flag2 = 1;
        arm.op_text = (char *)"text", arm.op_text2 = (char *)"text2", arm.op_time = 1ll << 33,
        arm.ce_list = cea;
        for (uint32_t k = 0; k < 16; k++)
            params[k] = {k, arm};
        op.op_type = MDB_OP_MARK_CLONE, op.op_time1 = 27, op.op_time2 = -28, op.op_err = err;
        op.op_param = params[MDB_OP_MARK_CLONE], op.op_attrs = al2;
        opp = &op;
        res = {MDB_OP_DONE, &op};

        bj = {29, -30, (char *)"bj1", (char *)"bj2", &err, vl, vl2, nullptr, al, al2};
        bj_bare.bj_text1 = (char *)"bare";
        pa1.next = &pa2, pa1.pa_text1 = (char *)"proxy-1", pa1.pa_text2 = (char *)"a2", pa1.pa_vl = vl;
        pa1.pa_text3 = (char *)"a3", pa1.pa_text4 = (char *)"a4";
        pa2.pa_text4 = (char *)"proxy-2";
        wi.wi_text1 = (char *)"info", wi.wi_err = &err, wi.wi_vl = vl2;
        char **texts[] = {&wi.wi_text2, &wi.wi_text3, &wi.wi_text4, &wi.wi_text5,
                          &wi.wi_text6, &wi.wi_text7, &wi.wi_text8, &wi.wi_text9};
        static const char *names[] = {"w2", "w3", "", "w5", "w6", "w7", "w8", "w9"};
        for (unsigned i = 0; i < 8; i++)
            *texts[i] = (char *)names[i];
        wi.wi_agents = &pa1, wi.wi_attrs1 = al, wi.wi_attrs2 = al2;
        wi_bare.wi_text1 = (char *)"bare";
        wu = {(char *)"wu", 31, &err, al, nullptr};
        dr.dr_text = (char *)"decommission", dr.dr_err = &err, dr.dr_attrs1 = al, dr.dr_attrs2 = al2;
        hv.dr_text = (char *)"hypervisor", hv.dr_attrs2 = al;
        wr.dr_text = (char *)"recover", wr.dr_err = &err;
        pr.pi_list = &pi1;
        pr_err.status = 1, pr_err.pi_err = err;

        ea = {A_POST, &ev, al2};
        ea_bare = {A_DONE, &ev2.rme_event, nullptr};
        eea = {&ev, al};
        ba = {32, &vs};
        ba_bare = {-33, nullptr};
        need = {&mt, &vs};
        need_short = {&mt_short, &vs_bare};
        nsa = {&ses, &vs};
        nsa_bare = {&ses, nullptr};
        cfa = {&st, &vl};
        cfa_bare = {&st, nullptr};
        bua = {&bu, al};
        volsel_update = al;
        sma = {&snmd, &sn[0]};
        sda = {34, &du};
        upa = {0x87654321u, al2};
        bea = {&ev1, -35};
        vda = {ssid, 36, 1};
    }
    ~fixtures()
    {
        attrlist_free(al);
        attrlist_free(al2);
        vallist_free(vl);
        vallist_free(vl2);
        msg_structext_depopulate(&msg);
        msg_structext_depopulate(&err.stx);
    }
};

TEST(RmRecords, EveryRecordKeepsItsBytes)
{
    static fixtures f;
    std::vector<xdrwire::row> rows = {
        mk<uint32_t>("rm_action", &f.act, xdr_rm_action, "00000001"),
        mk<uint32_t>("rm_priority", &f.act, xdr_rm_priority, "00000001"),
        mk<uint32_t>("mm_op", &f.act, xdr_mm_op, "00000001"),
        mk<uint32_t>("mm_types", &f.act, xdr_mm_types, "00000001"),
        mk<uint32_t>("mm_erop", &f.act, xdr_mm_erop, "00000001"),
        mk<uint32_t>("rm_types", &f.act, xdr_rm_types, "00000001"),
        mk<uint32_t>("rm_mode", &f.act, xdr_rm_mode, "00000001"),
        mk<uint32_t>("rm_unop", &f.act, xdr_rm_unop, "00000001"),
        mk<uint32_t>("rm_disp_rap_op_type", &f.act, xdr_rm_disp_rap_op_type, "00000001"),
        mk<uint32_t>("snmd_state_t", &f.act, xdr_snmd_state_t, "00000001"),
        mk<uint32_t>("mm_control_t", &f.act, xdr_mm_control_t, "00000001"),
        mk<uint32_t>("snmd_monitor_media_t", &f.act, xdr_snmd_monitor_media_t, "00000001"),
        mk<uint32_t>("sn_conn_check_type", &f.act, xdr_sn_conn_check_type, "00000001"),
        mk<uint32_t>("sn_conn_check_type_t", &f.act, xdr_sn_conn_check_type_t, "00000001"),
        mk<uint32_t>("mdb_op_type_t", &f.act, xdr_mdb_op_type_t, "00000001"),
        mk<uint32_t>("mdb_op_status_t", &f.act, xdr_mdb_op_status_t, "00000001"),
        mk<uint32_t>("dev_op_status_t", &f.act, xdr_dev_op_status_t, "00000001"),
        mk<uint32_t>("dev_op_type_t", &f.act, xdr_dev_op_type_t, "00000001"),
        mk<uint32_t>("sinfo_flags_t", &f.act, xdr_sinfo_flags_t, "00000001"),
        mk<rm_event>(
            "rm_event", &f.ev, xdr_rm_event,
            "fedcba9800000004636f6d70000000050000002061206d657373616765003020322025732031203020392061206d6573"
            "73616765"),
        mk<rm_event_lst>(
            "rm_event_lst", &f.ev1, xdr_rm_event_lst,
            "00000000fedcba9800000004636f6d70000000050000002061206d657373616765003020322025732031203020392061"
            "206d6573736167650000000100000006766f6c756d6500000000000100000005766f6c2d310000000000000100000005"
            "766f6c2d32000000000000000000000000000001000000010000000100000000000000067365636f6e64000000000000"
            "0000002061206d657373616765003020322025732031203020392061206d6573736167650000000000000000"),
        mk<mm_action>("mm_action IDLE", &f.arms[MM_IDLE], xdr_mm_action, "00000000"),
        mk<mm_action>("mm_action READING", &f.arms[MM_READING], xdr_mm_action, "00000001fffffff96553f103"),
        mk<mm_action>("mm_action WRITING", &f.arms[MM_WRITING], xdr_mm_action, "0000000200000008fffffff7"),
        mk<mm_action>("mm_action REWIND", &f.arms[MM_REWIND], xdr_mm_action, "00000003fffffff6"),
        mk<mm_action>("mm_action MOVING", &f.arms[MM_MOVING], xdr_mm_action, "000000040000000bfffffff4"),
        mk<mm_action>("mm_action ERROR", &f.arms[MM_ERROR], xdr_mm_action,
                      "000000050000000dfffffff00000002061206d657373616765003020322025732031203020392061206d65"
                      "7373616765"),
        mk<mm_action>("mm_action DONE", &f.arms[MM_DONE], xdr_mm_action, "0000000600000001"),
        mk<mm_action>("mm_action WEOF", &f.arms[MM_WEOF], xdr_mm_action, "00000007"),
        mk<mm_action>("mm_action FEOM", &f.arms[MM_FEOM], xdr_mm_action, "00000008"),
        mk<mm_action>("mm_action READ_READY", &f.arms[MM_READ_READY], xdr_mm_action, "00000009"),
        mk<mm_action>("mm_action WRITE_READY", &f.arms[MM_WRITE_READY], xdr_mm_action, "0000000a"),
        mk<mm_action>(
            "mm_action TAPEALERT", &f.arms[MM_TAPEALERT], xdr_mm_action,
            "0000000b0000000e00000005616c6572740000000000002061206d657373616765003020322025732031203020392061"
            "206d657373616765"),
        mk<mm_action>(
            "mm_action RESERVE", &f.arms[MM_RESERVE], xdr_mm_action,
            "0000000c0000000772657365727665000000002061206d657373616765003020322025732031203020392061206d6573"
            "73616765"),
        mk<mm_action>("mm_action SET_CDI", &f.arms[MM_SET_CDI], xdr_mm_action, "0000000d0000000363646900"),
        mk<mm_action>(
            "mm_action SET_WORM", &f.arms[MM_SET_WORM], xdr_mm_action,
            "0000000e0000000f0000002061206d657373616765003020322025732031203020392061206d657373616765"),
        mk<rm_devop>(
            "rm_devop", &f.dv, xdr_rm_devop,
            "00000003766f6c00000000072f6465762f743000000000070000000b0000000e00000005616c65727400000000000020"
            "61206d657373616765003020322025732031203020392061206d657373616765"),
        mk<rm_devop_multi>(
            "rm_devop_multi", &f.dv, xdr_rm_devop_multi,
            "00000003766f6c00000000072f6465762f74300000000006000000070000000b0000000e00000005616c657274000000"
            "0000002061206d657373616765003020322025732031203020392061206d657373616765"),
        mk<rm_progress>("rm_progress", &f.pg, xdr_rm_progress,
                        "00000002703100000000000270320000fffffffe00000001000000020000000300000004000000050000"
                        "0006ffffffff"),
        mk<rm_progress_multi>(
            "rm_progress_multi", &f.pg, xdr_rm_progress_multi,
            "0000000270310000000000027032000000000004fffffffe000000010000000200000003000000040000000500000006"
            "ffffffff"),
        mk<rm_progress_v2>(
            "rm_progress_v2", &f.pg2, xdr_rm_progress_v2,
            "000000027131000000000000000000050000000300000100000000000000000000000002000000030000001000000004"
            "000000050000000600000007"),
        mk<rm_session>(
            "rm_session", &f.ses, xdr_rm_session,
            "00000006636c69656e740000000000027432000000000000000000027434000000000004706f6f6cfffffffb6553f104"
            "000000030000006400000065000000660000006700000068000000690000006a0000006b0000006c0000006d00001267"
            "ffffffff"),
        mk<rm_session_v2>(
            "rm_session_v2", &f.ses, xdr_rm_session_v2,
            "00000006636c69656e740000000000027432000000000000000000027434000000000004706f6f6cfffffffb6553f104"
            "000000030000000100000064000000020000006500000066000000670000006800000069000000070000006a00000008"
            "0000006b0000006c0000006d00001267ffffffffdeadbeef0000000373697800101112131415161718191a1b1c1d1e1f"
            "20212223"),
        mk<rm_session_v3>(
            "rm_session_v3", &f.ses, xdr_rm_session_v3,
            "00000006636c69656e740000000000027432000000000000000000027434000000000004706f6f6cfffffffb6553f104"
            "000000030000000100000064000000020000006500000066000000670000006800000069000000070000006a00000008"
            "0000006b0000006c0000006d00001267ffffffffdeadbeef0000000373697800101112131415161718191a1b1c1d1e1f"
            "2021222300000002ffffffea0000000300000005736576656e0000000000000565696768740000000000000100000001"
            "6b0000000000000100000001760000000000000000000000"),
        mk<rm_volsel>(
            "rm_volsel", &f.vs, xdr_rm_volsel,
            "6553f10500000010ffffffef0000000100000006766f6c756d6500000000000100000005766f6c2d3100000000000001"
            "00000005766f6c2d32000000000000000000000000000001303132333435363738393a3b3c3d3e3f4041424300000001"
            "505152535455565758595a5b5c5d5e5f6061626300000000"),
        mk<rm_volsel>("rm_volsel bare", &f.vs_bare, xdr_rm_volsel,
                      "0000000000000001000000000000000000000000"),
        mk<rm_mount>(
            "rm_mount", &f.mt, xdr_rm_mount,
            "00000005766f6c2d31000000000000000000000666616d696c79000000000004706f6f6c00000001ffffffee00000013"
            "707172737475767778797a7b7c7d7e7f8081828300000001"),
        mk<rm_mount_short>(
            "rm_mount_short", &f.mt_short, xdr_rm_mount_short,
            "00000005766f6c2d31000000000000000000000666616d696c79000000000004706f6f6c00000001ffffffee00000013"
            "89abcdef00000001"),
        mk<rm_mount_ext>(
            "rm_mount_ext", &f.mt, xdr_rm_mount_ext,
            "00000005766f6c2d31000000000000000000000666616d696c79000000000004706f6f6c00000001ffffffee00000013"
            "707172737475767778797a7b7c7d7e7f80818283000000010000000100000006766f6c756d6500000000000100000005"
            "766f6c2d310000000000000100000005766f6c2d320000000000000000000000"),
        mk<rm_daemon>(
            "rm_daemon", &f.dae, xdr_rm_daemon,
            "00000002fffffffd0000002061206d657373616765003020322025732031203020392061206d657373616765"),
        mk<rm_bupdate>("rm_bupdate", &f.bu, xdr_rm_bupdate,
                       "00000001fffffffe0000000362753100000000000000000362753300"),
        mk<rm_unmount>("rm_unmount", &f.um, xdr_rm_unmount,
                       "0000000300000005766f6c2d31000000000000056465762d31000000"),
        mk<rm_label>(
            "rm_label", &f.lab, xdr_rm_label,
            "00000014ffffffeb000000010000000189abcdef00000000000000000000000000000003766f6c000000000000000000"
            "0000000000000004706f6f6c000000000000000200000000000000000000000000000000000000000000000900000000"
            "000000006553f10200000000000000000000000000000000000000000000000000000000000000000000000100000000"
            "0000000000000000000000000000000000000000000000056c6162656c000000000000080000000000000016"),
        mk<rm_label_short>(
            "rm_label_short", &f.lab_short, xdr_rm_label_short,
            "00000014ffffffeb0000000189abcdef00000003766f6c0000000000000000000000000000000004706f6f6c00000000"
            "00000000000000000000000000000009000000006553f102000000000000000100000000000000000000000000000000"
            "00000000000000000000000000000000000000056c6162656c0000006553f10600000016"),
        mk<rm_monitor_device>(
            "rm_monitor_device", &f.md, xdr_rm_monitor_device,
            "0000001700000001000000010000000189abcdef00000000000000000000000000000003766f6c000000000000000000"
            "0000000000000004706f6f6c000000000000000200000000000000000000000000000000000000000000000900000000"
            "000000006553f10200000000000000000000000000000000000000000000000000000000000000000000000100000000"
            "0000000000000000000000000000000000000000000000036d6f6e00"),
        mk<rm_monitor_device_short>(
            "rm_monitor_device_short", &f.md_short, xdr_rm_monitor_device_short,
            "00000017000000010000000189abcdef00000003766f6c0000000000000000000000000000000004706f6f6c00000000"
            "00000000000000000000000000000009000000006553f102000000000000000100000000000000000000000000000000"
            "00000000000000000000000000000000000000036d6f6e00"),
        mk<rm_stage_info>("rm_stage_info", &f.st, xdr_rm_stage_info,
                          "ffffffff00000002000000037374310000000003737432006553f101"),
        mk<rm_idxstat>("rm_idxstat", &f.ix, xdr_rm_idxstat,
                       "00000005696e646578000000ffffffff0000000200000003"),
        mk<rm_idxprog>("rm_idxprog", &f.ip, xdr_rm_idxprog,
                       "00000005696e6465780000000000002061206d657373616765003020322025732031203020392061206d6"
                       "57373616765"),
        mk<mmd_info_t>("mmd_info_t", &f.mmd[0], xdr_mmd_info_t,
                       "000000030000002c00000001000000046e646d7000000003"),
        mk<snode_info_t>(
            "snode_info_t", &f.sn[0], xdr_snode_info_t,
            "5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a0000000c0000000100000002736e0000"
            "00000002000000030000002c00000001000000046e646d7000000003fffffffc0000003700000000000000000000000"
            "6"),
        mk<snmd_info_t>(
            "snmd_info_t", &f.snmd, xdr_snmd_info_t,
            "00000005000000060000000700000004fffffffe000000066d61737465720000000000025a5a5a5a5a5a5a5a5a5a5a5a"
            "5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a0000000c0000000100000002736e000000000002000000030000002c"
            "00000001000000046e646d7000000003fffffffc00000037000000000000000000000006000000000000000000000000"
            "0000000000000000000000000000000000000000000000000000000000000004736e2d6200000000"),
        mk<snmd_stage_info_t>(
            "snmd_stage_info_t", &f.ssi, xdr_snmd_stage_info_t,
            "0000000100000006737369642d3100000000000100000006737369642d320000000000000000000464657374"),
        mk<dev_op_update_t>(
            "dev_op_update_t", &f.du, xdr_dev_op_update_t,
            "0000000100000002fffffffd0000000400000001000000010000000189abcdef00000000000000000000000000000003"
            "766f6c0000000000000000000000000000000004706f6f6c000000000000000200000000000000000000000000000000"
            "000000000000000900000000000000006553f10200000000000000000000000000000000000000000000000000000000"
            "0000000000000001000000000000000000000000000000000000000000000000000000067570646174650000fffffffc"
            "00000000000000180000000100000006737369642d3100000000000100000006737369642d3200000000000000000004"
            "6465737400000019000000010000cf090000003f72656675736564003137303030303030303020372031322033206e6f"
            "64652d312037206b656c7361766520302032202573203120302037207265667573656400"),
        mk<dev_op_update_t>(
            "dev_op_update_t bare", &f.du_bare, xdr_dev_op_update_t,
            "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
            "000000000000000000000000"),
        mk<rm_zqop_info_t>(
            "rm_zqop_info_t", &f.zq, xdr_rm_zqop_info_t,
            "000000027a7100000000000100000006766f6c756d6500000000000100000005766f6c2d310000000000000100000005"
            "766f6c2d320000000000000000000000"),
        mk<rm_zqop_info_p_t>(
            "rm_zqop_info_p_t", &f.zqp, xdr_rm_zqop_info_p_t,
            "00000001000000027a7100000000000100000006766f6c756d6500000000000100000005766f6c2d3100000000000001"
            "00000005766f6c2d320000000000000000000000"),
        mk<rm_zqop_info_p_t>("rm_zqop_info_p_t null", &f.zqp_null, xdr_rm_zqop_info_p_t, "00000000"),
        mk<rm_report_conn_check>("rm_report_conn_check", &f.cc, xdr_rm_report_conn_check,
                                 "0000000300000005636c6f756400000000000001000000016b0000000000000100000001760"
                                 "000000000000000000000"),
        mk<rm_report_conn_check_t>("rm_report_conn_check_t", &f.cc, xdr_rm_report_conn_check_t,
                                   "0000000300000005636c6f756400000000000001000000016b00000000000001000000017"
                                   "60000000000000000000000"),
        mk<rm_ss_status_check>("rm_ss_status_check", &f.ssc, xdr_rm_ss_status_check,
                               "0000000100000006737369642d3100000000000100000006737369642d32000000000000"),
        mk<rm_ss_status_check>("rm_ss_status_check null", &f.ssc_null, xdr_rm_ss_status_check, "00000000"),
        mk<rm_ss_status_check_t>("rm_ss_status_check_t", &f.ssc, xdr_rm_ss_status_check_t,
                                 "0000000100000006737369642d3100000000000100000006737369642d32000000000000"),
        mk<change_ss_exp_t>(
            "change_ss_exp_t", &f.ce[0], xdr_change_ss_exp_t,
            "101112131415161718191a1b1c1d1e1f202122230000000000000001fffffffffffffffe0000010000000000"),
        mk<change_ss_exp_p>("change_ss_exp_p", &f.cep, xdr_change_ss_exp_p,
                            "00000001101112131415161718191a1b1c1d1e1f202122230000000000000001fffffffffffffffe"
                            "0000010000000000"),
        mk<change_ss_exp_p>("change_ss_exp_p null", &f.cep_null, xdr_change_ss_exp_p, "00000000"),
        mk<change_ss_exp_a>(
            "change_ss_exp_a", &f.cea, xdr_change_ss_exp_a,
            "00000002101112131415161718191a1b1c1d1e1f202122230000000000000001fffffffffffffffe0000010000000000"
            "202122232425262728292a2b2c2d2e2f3031323300000000000000040000000000000005fffffffffffffffa"),
        mk<del_vol_index_t>(
            "del_vol_index_t", &f.arm, xdr_del_vol_index_t,
            "0000000100000006737369642d3100000000000100000006737369642d320000000000000000001a"),
        mk<del_vol_t>(
            "del_vol_t", &f.arm, xdr_del_vol_t,
            "0000000100000006737369642d3100000000000100000006737369642d320000000000000000001a00000001"),
        mk<mark_vol_t>(
            "mark_vol_t", &f.arm, xdr_mark_vol_t,
            "0000000100000006737369642d3100000000000100000006737369642d320000000000000000001afffffff1"),
        mk<set_vol_flags_t>(
            "set_vol_flags_t", &f.arm, xdr_set_vol_flags_t,
            "0000000100000006737369642d3100000000000100000006737369642d320000000000000000001a"),
        mk<set_vol_location_t>("set_vol_location_t", &f.arm, xdr_set_vol_location_t,
                               "0000000100000006737369642d3100000000000100000006737369642d3200000000000000000"
                               "004746578740000001a"),
        mk<del_ss_index_t>(
            "del_ss_index_t", &f.arm, xdr_del_ss_index_t,
            "0000000100000006737369642d3100000000000100000006737369642d320000000000000000001a"),
        mk<del_ss_t>(
            "del_ss_t", &f.arm, xdr_del_ss_t,
            "0000000100000006737369642d3100000000000100000006737369642d320000000000000000001a00000001"),
        mk<mark_ss_t>(
            "mark_ss_t", &f.arm, xdr_mark_ss_t,
            "0000000100000006737369642d3100000000000100000006737369642d320000000000000000001afffffff1"),
        mk<set_ss_flags_t>(
            "set_ss_flags_t", &f.arm, xdr_set_ss_flags_t,
            "0000000100000006737369642d3100000000000100000006737369642d320000000000000000001a"),
        mk<del_clone_t>("del_clone_t", &f.arm, xdr_del_clone_t,
                        "0000000100000006737369642d3100000000000100000006737369642d320000000000000000001a0000"
                        "000100000001"),
        mk<mark_clone_t>("mark_clone_t", &f.arm, xdr_mark_clone_t,
                         "0000000100000006737369642d3100000000000100000006737369642d320000000000000000001afff"
                         "ffff100000001"),
        mk<set_clone_flags_t>(
            "set_clone_flags_t", &f.arm, xdr_set_clone_flags_t,
            "0000000100000006737369642d3100000000000100000006737369642d320000000000000000001a00000001"),
        mk<sync_vols_t>("sync_vols_t", &f.arm, xdr_sync_vols_t,
                        "00000004746578740000000574657874320000000000000200000000"),
        mk<change_ss_exp_inout_t>(
            "change_ss_exp_inout_t", &f.arm, xdr_change_ss_exp_inout_t,
            "00000002101112131415161718191a1b1c1d1e1f202122230000000000000001fffffffffffffffe0000010000000000"
            "202122232425262728292a2b2c2d2e2f3031323300000000000000040000000000000005fffffffffffffffa00000001"
            "00000006737369642d3100000000000100000006737369642d32000000000000"),
        mk<op_param_t>("op_param_t 0", &f.params[0], xdr_op_param_t, "00000000"),
        mk<op_param_t>(
            "op_param_t 1", &f.params[1], xdr_op_param_t,
            "000000010000000100000006737369642d3100000000000100000006737369642d320000000000000000001a"),
        mk<op_param_t>("op_param_t 2", &f.params[2], xdr_op_param_t,
                       "000000020000000100000006737369642d3100000000000100000006737369642d3200000000000000000"
                       "01a00000001"),
        mk<op_param_t>("op_param_t 3", &f.params[3], xdr_op_param_t,
                       "000000030000000100000006737369642d3100000000000100000006737369642d3200000000000000000"
                       "01afffffff1"),
        mk<op_param_t>(
            "op_param_t 4", &f.params[4], xdr_op_param_t,
            "000000040000000100000006737369642d3100000000000100000006737369642d320000000000000000001a"),
        mk<op_param_t>(
            "op_param_t 5", &f.params[5], xdr_op_param_t,
            "000000050000000100000006737369642d3100000000000100000006737369642d320000000000000000000474657874"
            "0000001a"),
        mk<op_param_t>(
            "op_param_t 6", &f.params[6], xdr_op_param_t,
            "000000060000000100000006737369642d3100000000000100000006737369642d320000000000000000001a"),
        mk<op_param_t>("op_param_t 7", &f.params[7], xdr_op_param_t,
                       "000000070000000100000006737369642d3100000000000100000006737369642d3200000000000000000"
                       "01a00000001"),
        mk<op_param_t>("op_param_t 8", &f.params[8], xdr_op_param_t,
                       "000000080000000100000006737369642d3100000000000100000006737369642d3200000000000000000"
                       "01afffffff1"),
        mk<op_param_t>(
            "op_param_t 9", &f.params[9], xdr_op_param_t,
            "000000090000000100000006737369642d3100000000000100000006737369642d320000000000000000001a"),
        mk<op_param_t>(
            "op_param_t 10", &f.params[10], xdr_op_param_t,
            "0000000a0000000100000006737369642d3100000000000100000006737369642d320000000000000000001a00000001"
            "00000001"),
        mk<op_param_t>(
            "op_param_t 11", &f.params[11], xdr_op_param_t,
            "0000000b0000000100000006737369642d3100000000000100000006737369642d320000000000000000001afffffff1"
            "00000001"),
        mk<op_param_t>("op_param_t 12", &f.params[12], xdr_op_param_t,
                       "0000000c0000000100000006737369642d3100000000000100000006737369642d3200000000000000000"
                       "01a00000001"),
        mk<op_param_t>("op_param_t 13", &f.params[13], xdr_op_param_t,
                       "0000000d00000004746578740000000574657874320000000000000200000000"),
        mk<op_param_t>("op_param_t 14", &f.params[14], xdr_op_param_t, "0000000e"),
        mk<op_param_t>(
            "op_param_t 15", &f.params[15], xdr_op_param_t,
            "0000000f00000002101112131415161718191a1b1c1d1e1f202122230000000000000001fffffffffffffffe00000100"
            "00000000202122232425262728292a2b2c2d2e2f3031323300000000000000040000000000000005fffffffffffffffa"
            "0000000100000006737369642d3100000000000100000006737369642d32000000000000"),
        mk<mdb_op_t>(
            "mdb_op_t", &f.op, xdr_mdb_op_t,
            "0000000b000000000000001bffffffffffffffe40000cf090000003f7265667573656400313730303030303030302037"
            "2031322033206e6f64652d312037206b656c73617665203020322025732031203020372072656675736564000000000b"
            "0000000100000006737369642d3100000000000100000006737369642d320000000000000000001afffffff100000001"
            "00000001000000016b0000000000000100000001760000000000000000000000"),
        mk<mdb_op_t_p>(
            "mdb_op_t_p", &f.opp, xdr_mdb_op_t_p,
            "000000010000000b000000000000001bffffffffffffffe40000cf090000003f72656675736564003137303030303030"
            "303020372031322033206e6f64652d312037206b656c7361766520302032202573203120302037207265667573656400"
            "0000000b0000000100000006737369642d3100000000000100000006737369642d320000000000000000001afffffff1"
            "0000000100000001000000016b0000000000000100000001760000000000000000000000"),
        mk<mdb_op_t_p>("mdb_op_t_p null", &f.opp_null, xdr_mdb_op_t_p, "00000000"),
        mk<mdb_op_result_t>(
            "mdb_op_result_t", &f.res, xdr_mdb_op_result_t,
            "00000004000000010000000b000000000000001bffffffffffffffe40000cf090000003f726566757365640031373030"
            "30303030303020372031322033206e6f64652d312037206b656c73617665203020322025732031203020372072656675"
            "736564000000000b0000000100000006737369642d3100000000000100000006737369642d320000000000000000001a"
            "fffffff10000000100000001000000016b0000000000000100000001760000000000000000000000"),
        mk<mdb_op_result_t>("mdb_op_result_t bare", &f.res_bare, xdr_mdb_op_result_t, "0000000200000000"),
        mk<disp_wyt_async_bkpjob_op_ret>(
            "disp_wyt_async_bkpjob_op_ret", &f.bj, xdr_disp_wyt_async_bkpjob_op_ret,
            "0000001dffffffe200000003626a310000000003626a3200000000010000cf090000003f726566757365640031373030"
            "30303030303020372031322033206e6f64652d312037206b656c73617665203020322025732031203020372072656675"
            "736564000000000100000006737369642d3100000000000100000006737369642d320000000000000000000100000003"
            "6f6e650000000000000000000000000100000006766f6c756d6500000000000100000005766f6c2d3100000000000001"
            "00000005766f6c2d32000000000000000000000000000001000000016b00000000000001000000017600000000000000"
            "00000000"),
        mk<disp_wyt_async_bkpjob_op_ret>(
            "disp_wyt_async_bkpjob_op_ret bare", &f.bj_bare, xdr_disp_wyt_async_bkpjob_op_ret,
            "0000000000000000000000046261726500000000000000000000000000000000000000000000000000000000"),
        mk<rm_disp_wyt_proxy_agent>(
            "rm_disp_wyt_proxy_agent", &f.pa1, xdr_rm_disp_wyt_proxy_agent,
            "0000000770726f78792d310000000002613200000000000100000006737369642d310000000000010000000673736964"
            "2d3200000000000000000002613300000000000261340000000000010000000000000000000000000000000000000007"
            "70726f78792d320000000000"),
        mk<disp_wyt_async_wyt_info_ret>(
            "disp_wyt_async_wyt_info_ret", &f.wi, xdr_disp_wyt_async_wyt_info_ret,
            "00000004696e666f000000010000cf090000003f72656675736564003137303030303030303020372031322033206e6f"
            "64652d312037206b656c736176652030203220257320312030203720726566757365640000000001000000036f6e6500"
            "000000000000000277320000000000027733000000000000000000027735000000000002773600000000000277370000"
            "00000002773800000000000277390000000000010000000770726f78792d310000000002613200000000000100000006"
            "737369642d3100000000000100000006737369642d320000000000000000000261330000000000026134000000000001"
            "000000000000000000000000000000000000000770726f78792d3200000000000000000100000006766f6c756d650000"
            "0000000100000005766f6c2d310000000000000100000005766f6c2d3200000000000000000000000000000100000001"
            "6b0000000000000100000001760000000000000000000000"),
        mk<disp_wyt_async_wyt_info_ret>(
            "disp_wyt_async_wyt_info_ret bare", &f.wi_bare, xdr_disp_wyt_async_wyt_info_ret,
            "000000046261726500000000000000000000000000000000000000000000000000000000000000000000000000000000"
            "000000000000000000000000"),
        mk<disp_wyt_async_wytupdate_ret>(
            "disp_wyt_async_wytupdate_ret", &f.wu, xdr_disp_wyt_async_wytupdate_ret,
            "00000002777500000000001f000000010000cf090000003f726566757365640031373030303030303030203720313220"
            "33206e6f64652d312037206b656c73617665203020322025732031203020372072656675736564000000000100000006"
            "766f6c756d6500000000000100000005766f6c2d310000000000000100000005766f6c2d320000000000000000000000"
            "00000000"),
        mk<disp_wyt_async_decommission_ret>(
            "disp_wyt_async_decommission_ret", &f.dr, xdr_disp_wyt_async_decommission_ret,
            "0000000c6465636f6d6d697373696f6e000000010000cf090000003f7265667573656400313730303030303030302037"
            "2031322033206e6f64652d312037206b656c736176652030203220257320312030203720726566757365640000000001"
            "00000006766f6c756d6500000000000100000005766f6c2d310000000000000100000005766f6c2d3200000000000000"
            "0000000000000001000000016b0000000000000100000001760000000000000000000000"),
        mk<disp_hypervisor_async_info_ret>(
            "disp_hypervisor_async_info_ret", &f.hv, xdr_disp_hypervisor_async_info_ret,
            "0000000a68797065727669736f72000000000000000000000000000100000006766f6c756d6500000000000100000005"
            "766f6c2d310000000000000100000005766f6c2d320000000000000000000000"),
        mk<disp_wyt_async_wytrecover_ret>(
            "disp_wyt_async_wytrecover_ret", &f.wr, xdr_disp_wyt_async_wytrecover_ret,
            "000000077265636f76657200000000010000cf090000003f726566757365640031373030303030303030203720313220"
            "33206e6f64652d312037206b656c7361766520302032202573203120302037207265667573656400000000000000000"
            "0"),
        mk<protection_info>(
            "protection_info", &f.pi1, xdr_protection_info,
            "000000027031000000000002623100000000000263310000000000010000000270320000000000000000000263320000"
            "00000000"),
        mk<protection_info_reply>(
            "protection_info_reply list", &f.pr, xdr_protection_info_reply,
            "000000000000000100000002703100000000000262310000000000026331000000000001000000027032000000000000"
            "000000026332000000000000"),
        mk<protection_info_reply>("protection_info_reply empty", &f.pr_null, xdr_protection_info_reply,
                                  "0000000000000000"),
        mk<protection_info_reply>(
            "protection_info_reply error", &f.pr_err, xdr_protection_info_reply,
            "000000010000cf090000003f72656675736564003137303030303030303020372031322033206e6f64652d312037206b"
            "656c7361766520302032202573203120302037207265667573656400"),
        mk<rm_devop>(
            "RM_DEVOP_args", &f.dv, xdr_RM_DEVOP_args,
            "00000003766f6c00000000072f6465762f743000000000070000000b0000000e00000005616c65727400000000000020"
            "61206d657373616765003020322025732031203020392061206d657373616765"),
        mk<rm_progress>("RM_PROGRESS_args", &f.pg, xdr_RM_PROGRESS_args,
                        "00000002703100000000000270320000fffffffe00000001000000020000000300000004000000050000"
                        "0006ffffffff"),
        mk<rm_session>(
            "RM_SESSION_args", &f.ses, xdr_RM_SESSION_args,
            "00000006636c69656e740000000000027432000000000000000000027434000000000004706f6f6cfffffffb6553f104"
            "000000030000006400000065000000660000006700000068000000690000006a0000006b0000006c0000006d00001267"
            "ffffffff"),
        mk<RM_EVENT_args>(
            "RM_EVENT_args", &f.ea, xdr_RM_EVENT_args,
            "00000000fedcba9800000004636f6d70000000050000002061206d657373616765003020322025732031203020392061"
            "206d657373616765"),
        mk<RM_EVENT_args>(
            "RM_EVENT_args bare", &f.ea_bare, xdr_RM_EVENT_args,
            "0000000100000000000000067365636f6e640000000000000000002061206d6573736167650030203220257320312030"
            "20392061206d657373616765"),
        mk<rm_event>(
            "RM_ERROR_args", &f.ev, xdr_RM_ERROR_args,
            "fedcba9800000004636f6d70000000050000002061206d657373616765003020322025732031203020392061206d6573"
            "73616765"),
        mk<RM_BROKER_args>(
            "RM_BROKER_args", &f.ba, xdr_RM_BROKER_args,
            "00000020000000016553f10500000010ffffffef0000000100000006766f6c756d6500000000000100000005766f6c2d"
            "310000000000000100000005766f6c2d32000000000000000000000000000001303132333435363738393a3b3c3d3e3f"
            "4041424300000001505152535455565758595a5b5c5d5e5f6061626300000000"),
        mk<RM_BROKER_args>("RM_BROKER_args bare", &f.ba_bare, xdr_RM_BROKER_args, "ffffffdf00000000"),
        mk<rm_bupdate>("RM_BROKER_UPDATE_OLD_args", &f.bu, xdr_RM_BROKER_UPDATE_OLD_args,
                       "00000001fffffffe0000000362753100000000000000000362753300"),
        mk<RM_NEED_args>(
            "RM_SAVE_NEED_OLD_args", &f.need_short, xdr_RM_SAVE_NEED_OLD_args,
            "00000005766f6c2d31000000000000000000000666616d696c79000000000004706f6f6c00000001ffffffee00000013"
            "89abcdef000000010000000000000001000000000000000000000000"),
        mk<rm_mount_short>(
            "RM_RECOVER_NEED_OLD_args", &f.mt_short, xdr_RM_RECOVER_NEED_OLD_args,
            "00000005766f6c2d31000000000000000000000666616d696c79000000000004706f6f6c00000001ffffffee00000013"
            "89abcdef00000001"),
        mk<rm_label_short>(
            "RM_LABEL_DONE_OLD_args", &f.lab_short, xdr_RM_LABEL_DONE_OLD_args,
            "00000014ffffffeb0000000189abcdef00000003766f6c0000000000000000000000000000000004706f6f6c00000000"
            "00000000000000000000000000000009000000006553f102000000000000000100000000000000000000000000000000"
            "00000000000000000000000000000000000000056c6162656c0000006553f10600000016"),
        mk<RM_LABEL_FAIL_args>("RM_LABEL_FAIL_args", &f.lfa, xdr_RM_LABEL_FAIL_args,
                               "ffffffff000000020000000300000000"),
        mk<rm_idxstat>("RM_INDX_SETINFO_args", &f.ix, xdr_RM_INDX_SETINFO_args,
                       "00000005696e646578000000ffffffff0000000200000003"),
        mk<rm_idxprog>("RM_INDX_SETPROGRESS_args", &f.ip, xdr_RM_INDX_SETPROGRESS_args,
                       "00000005696e6465780000000000002061206d657373616765003020322025732031203020392061206d6"
                       "57373616765"),
        mk<RM_NEWSESSION_args>(
            "RM_NEWSESSION_args", &f.nsa, xdr_RM_NEWSESSION_args,
            "00000006636c69656e740000000000027432000000000000000000027434000000000004706f6f6cfffffffb6553f104"
            "000000030000006400000065000000660000006700000068000000690000006a0000006b0000006c0000006d00001267"
            "ffffffff000000016553f10500000010ffffffef0000000100000006766f6c756d6500000000000100000005766f6c2d"
            "310000000000000100000005766f6c2d32000000000000000000000000000001303132333435363738393a3b3c3d3e3f"
            "4041424300000001505152535455565758595a5b5c5d5e5f6061626300000000"),
        mk<RM_NEWSESSION_args>(
            "RM_NEWSESSION_args bare", &f.nsa_bare, xdr_RM_NEWSESSION_args,
            "00000006636c69656e740000000000027432000000000000000000027434000000000004706f6f6cfffffffb6553f104"
            "000000030000006400000065000000660000006700000068000000690000006a0000006b0000006c0000006d00001267"
            "ffffffff00000000"),
        mk<rm_monitor_device_short>(
            "RM_MONITOR_DEVICE_DONE_OLD_args", &f.md_short, xdr_RM_MONITOR_DEVICE_DONE_OLD_args,
            "00000017000000010000000189abcdef00000003766f6c0000000000000000000000000000000004706f6f6c00000000"
            "00000000000000000000000000000009000000006553f102000000000000000100000000000000000000000000000000"
            "00000000000000000000000000000000000000036d6f6e00"),
        mk<RM_MONITOR_DEVICE_FAIL_args>("RM_MONITOR_DEVICE_FAIL_args", &f.mfa,
                                        xdr_RM_MONITOR_DEVICE_FAIL_args, "00000007000000027331000000000000"),
        mk<RM_CHECK_FS_DONE_args>(
            "RM_CHECK_FS_DONE_args", &f.cfa, xdr_RM_CHECK_FS_DONE_args,
            "ffffffff00000002000000037374310000000003737432006553f101000000010000000100000006737369642d310000"
            "0000000100000006737369642d32000000000000"),
        mk<RM_CHECK_FS_DONE_args>("RM_CHECK_FS_DONE_args bare", &f.cfa_bare, xdr_RM_CHECK_FS_DONE_args,
                                  "ffffffff00000002000000037374310000000003737432006553f10100000000"),
        mk<RM_LAST_UPDATE_TIME_args>("RM_LAST_UPDATE_TIME_args", &f.lua, xdr_RM_LAST_UPDATE_TIME_args,
                                     "00000006736572766572000000000006636c69656e740000"),
        mk<RM_NEED_args>(
            "RM_SAVE_NEED_args", &f.need, xdr_RM_SAVE_NEED_args,
            "00000005766f6c2d31000000000000000000000666616d696c79000000000004706f6f6c00000001ffffffee00000013"
            "707172737475767778797a7b7c7d7e7f80818283000000016553f10500000010ffffffef0000000100000006766f6c75"
            "6d6500000000000100000005766f6c2d310000000000000100000005766f6c2d32000000000000000000000000000001"
            "303132333435363738393a3b3c3d3e3f4041424300000001505152535455565758595a5b5c5d5e5f606162630000000"
            "0"),
        mk<rm_mount>(
            "RM_RECOVER_NEED_args", &f.mt, xdr_RM_RECOVER_NEED_args,
            "00000005766f6c2d31000000000000000000000666616d696c79000000000004706f6f6c00000001ffffffee00000013"
            "707172737475767778797a7b7c7d7e7f8081828300000001"),
        mk<rm_label>(
            "RM_LABEL_DONE_args", &f.lab, xdr_RM_LABEL_DONE_args,
            "00000014ffffffeb000000010000000189abcdef00000000000000000000000000000003766f6c000000000000000000"
            "0000000000000004706f6f6c000000000000000200000000000000000000000000000000000000000000000900000000"
            "000000006553f10200000000000000000000000000000000000000000000000000000000000000000000000100000000"
            "0000000000000000000000000000000000000000000000056c6162656c000000000000080000000000000016"),
        mk<rm_monitor_device>(
            "RM_MONITOR_DEVICE_DONE_args", &f.md, xdr_RM_MONITOR_DEVICE_DONE_args,
            "0000001700000001000000010000000189abcdef00000000000000000000000000000003766f6c000000000000000000"
            "0000000000000004706f6f6c000000000000000200000000000000000000000000000000000000000000000900000000"
            "000000006553f10200000000000000000000000000000000000000000000000000000000000000000000000100000000"
            "0000000000000000000000000000000000000000000000036d6f6e00"),
        mk<RM_BROKER_UPDATE_args>(
            "RM_BROKER_UPDATE_args", &f.bua, xdr_RM_BROKER_UPDATE_args,
            "00000001fffffffe00000003627531000000000000000003627533000000000100000006766f6c756d65000000000001"
            "00000005766f6c2d310000000000000100000005766f6c2d320000000000000000000000"),
        mk<attrlist>(
            "RM_VOLSEL_UPDATE_args", &f.volsel_update, xdr_RM_VOLSEL_UPDATE_args,
            "0000000100000006766f6c756d6500000000000100000005766f6c2d310000000000000100000005766f6c2d32000000"
            "0000000000000000"),
        mk<rm_session_v2>(
            "RM_SESSION_2_args", &f.ses, xdr_RM_SESSION_2_args,
            "00000006636c69656e740000000000027432000000000000000000027434000000000004706f6f6cfffffffb6553f104"
            "000000030000000100000064000000020000006500000066000000670000006800000069000000070000006a00000008"
            "0000006b0000006c0000006d00001267ffffffffdeadbeef0000000373697800101112131415161718191a1b1c1d1e1f"
            "20212223"),
        mk<RM_NEWSESSION_args>(
            "RM_NEWSESSION_2_args", &f.nsa, xdr_RM_NEWSESSION_2_args,
            "00000006636c69656e740000000000027432000000000000000000027434000000000004706f6f6cfffffffb6553f104"
            "000000030000000100000064000000020000006500000066000000670000006800000069000000070000006a00000008"
            "0000006b0000006c0000006d00001267ffffffffdeadbeef0000000373697800101112131415161718191a1b1c1d1e1f"
            "20212223000000016553f10500000010ffffffef0000000100000006766f6c756d6500000000000100000005766f6c2d"
            "310000000000000100000005766f6c2d32000000000000000000000000000001303132333435363738393a3b3c3d3e3f"
            "4041424300000001505152535455565758595a5b5c5d5e5f6061626300000000"),
        mk<RM_SNMD_MMD_STATUS_args>(
            "RM_SNMD_MMD_STATUS_args", &f.sma, xdr_RM_SNMD_MMD_STATUS_args,
            "00000005000000060000000700000004fffffffe000000066d61737465720000000000025a5a5a5a5a5a5a5a5a5a5a5a"
            "5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a0000000c0000000100000002736e000000000002000000030000002c"
            "00000001000000046e646d7000000003fffffffc00000037000000000000000000000006000000000000000000000000"
            "0000000000000000000000000000000000000000000000000000000000000004736e2d62000000005a5a5a5a5a5a5a5a"
            "5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a0000000c0000000100000002736e00000000000200000003"
            "0000002c00000001000000046e646d7000000003fffffffc00000037000000000000000000000006"),
        mk<snmd_info_t>(
            "RM_SNMD_STATUS_args", &f.snmd, xdr_RM_SNMD_STATUS_args,
            "00000005000000060000000700000004fffffffe000000066d61737465720000000000025a5a5a5a5a5a5a5a5a5a5a5a"
            "5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a0000000c0000000100000002736e000000000002000000030000002c"
            "00000001000000046e646d7000000003fffffffc00000037000000000000000000000006000000000000000000000000"
            "0000000000000000000000000000000000000000000000000000000000000004736e2d6200000000"),
        mk<RM_SN_DEV_OP_STATUS_args>(
            "RM_SN_DEV_OP_STATUS_args", &f.sda, xdr_RM_SN_DEV_OP_STATUS_args,
            "000000220000000100000002fffffffd0000000400000001000000010000000189abcdef000000000000000000000000"
            "00000003766f6c0000000000000000000000000000000004706f6f6c0000000000000002000000000000000000000000"
            "00000000000000000000000900000000000000006553f102000000000000000000000000000000000000000000000000"
            "000000000000000000000001000000000000000000000000000000000000000000000000000000067570646174650000"
            "fffffffc00000000000000180000000100000006737369642d3100000000000100000006737369642d32000000000000"
            "000000046465737400000019000000010000cf090000003f726566757365640031373030303030303030203720313220"
            "33206e6f64652d312037206b656c7361766520302032202573203120302037207265667573656400"),
        mk<mdb_op_t *>(
            "RM_MDBOP_args", &f.opp, xdr_RM_MDBOP_args,
            "00000001000000010000000b000000000000001bffffffffffffffe40000cf090000003f726566757365640031373030"
            "30303030303020372031322033206e6f64652d312037206b656c73617665203020322025732031203020372072656675"
            "736564000000000b0000000100000006737369642d3100000000000100000006737369642d320000000000000000001a"
            "fffffff10000000100000001000000016b0000000000000100000001760000000000000000000000"),
        mk<uint32_t>("RM_MDBOP_STATUS_args", &f.mdbop_status, xdr_RM_MDBOP_STATUS_args, "0badf00d"),
        mk<rm_session_v3>(
            "RM_SESSION_3_args", &f.ses, xdr_RM_SESSION_3_args,
            "00000006636c69656e740000000000027432000000000000000000027434000000000004706f6f6cfffffffb6553f104"
            "000000030000000100000064000000020000006500000066000000670000006800000069000000070000006a00000008"
            "0000006b0000006c0000006d00001267ffffffffdeadbeef0000000373697800101112131415161718191a1b1c1d1e1f"
            "2021222300000002ffffffea0000000300000005736576656e0000000000000565696768740000000000000100000001"
            "6b0000000000000100000001760000000000000000000000"),
        mk<RM_NEWSESSION_args>(
            "RM_NEWSESSION_3_args", &f.nsa, xdr_RM_NEWSESSION_3_args,
            "00000006636c69656e740000000000027432000000000000000000027434000000000004706f6f6cfffffffb6553f104"
            "000000030000000100000064000000020000006500000066000000670000006800000069000000070000006a00000008"
            "0000006b0000006c0000006d00001267ffffffffdeadbeef0000000373697800101112131415161718191a1b1c1d1e1f"
            "2021222300000002ffffffea0000000300000005736576656e0000000000000565696768740000000000000100000001"
            "6b0000000000000100000001760000000000000000000000000000016553f10500000010ffffffef0000000100000006"
            "766f6c756d6500000000000100000005766f6c2d310000000000000100000005766f6c2d320000000000000000000000"
            "00000001303132333435363738393a3b3c3d3e3f4041424300000001505152535455565758595a5b5c5d5e5f60616263"
            "00000000"),
        mk<RM_UPDATE_SSN_PROG_DIRECTLY_args>(
            "RM_UPDATE_SSN_PROG_DIRECTLY_args", &f.upa, xdr_RM_UPDATE_SSN_PROG_DIRECTLY_args,
            "8765432100000001000000016b0000000000000100000001760000000000000000000000"),
        mk<rm_devop_multi>(
            "RM_DEVOP_MULTI_args", &f.dv, xdr_RM_DEVOP_MULTI_args,
            "00000003766f6c00000000072f6465762f74300000000006000000070000000b0000000e00000005616c657274000000"
            "0000002061206d657373616765003020322025732031203020392061206d657373616765"),
        mk<rm_progress_multi>(
            "RM_PROGRESS_MULTI_args", &f.pg, xdr_RM_PROGRESS_MULTI_args,
            "0000000270310000000000027032000000000004fffffffe000000010000000200000003000000040000000500000006"
            "ffffffff"),
        mk<RM_NEED_args>(
            "RM_SAVE_NEED_EXT_args", &f.need, xdr_RM_SAVE_NEED_EXT_args,
            "00000005766f6c2d31000000000000000000000666616d696c79000000000004706f6f6c00000001ffffffee00000013"
            "707172737475767778797a7b7c7d7e7f80818283000000010000000100000006766f6c756d6500000000000100000005"
            "766f6c2d310000000000000100000005766f6c2d3200000000000000000000006553f10500000010ffffffef00000001"
            "00000006766f6c756d6500000000000100000005766f6c2d310000000000000100000005766f6c2d3200000000000000"
            "0000000000000001303132333435363738393a3b3c3d3e3f4041424300000001505152535455565758595a5b5c5d5e5f"
            "6061626300000000"),
        mk<rm_mount_ext>(
            "RM_RECOVER_NEED_EXT_args", &f.mt, xdr_RM_RECOVER_NEED_EXT_args,
            "00000005766f6c2d31000000000000000000000666616d696c79000000000004706f6f6c00000001ffffffee00000013"
            "707172737475767778797a7b7c7d7e7f80818283000000010000000100000006766f6c756d6500000000000100000005"
            "766f6c2d310000000000000100000005766f6c2d320000000000000000000000"),
        mk<rm_zqop_info_p_t>(
            "RM_SNMD_ZQOP_UPDATE_args", &f.zqp, xdr_RM_SNMD_ZQOP_UPDATE_args,
            "00000001000000027a7100000000000100000006766f6c756d6500000000000100000005766f6c2d3100000000000001"
            "00000005766f6c2d320000000000000000000000"),
        mk<rm_zqop_info_p_t>("RM_SNMD_ZQOP_UPDATE_args null", &f.zqp_null, xdr_RM_SNMD_ZQOP_UPDATE_args,
                             "00000000"),
        mk<RM_EVENT_args>(
            "RM_EVENT_EXT_args", &f.ea, xdr_RM_EVENT_EXT_args,
            "00000000fedcba9800000004636f6d70000000050000002061206d657373616765003020322025732031203020392061"
            "206d65737361676500000001000000016b0000000000000100000001760000000000000000000000"),
        mk<RM_ERROR_EXT_args>(
            "RM_ERROR_EXT_args", &f.eea, xdr_RM_ERROR_EXT_args,
            "fedcba9800000004636f6d70000000050000002061206d657373616765003020322025732031203020392061206d6573"
            "736167650000000100000006766f6c756d6500000000000100000005766f6c2d310000000000000100000005766f6c2d"
            "320000000000000000000000"),
        mk<RM_BATCH_ERROR_args>(
            "RM_BATCH_ERROR_args", &f.bea, xdr_RM_BATCH_ERROR_args,
            "00000000fedcba9800000004636f6d70000000050000002061206d657373616765003020322025732031203020392061"
            "206d6573736167650000000100000006766f6c756d6500000000000100000005766f6c2d310000000000000100000005"
            "766f6c2d32000000000000000000000000000001000000010000000100000000000000067365636f6e64000000000000"
            "0000002061206d657373616765003020322025732031203020392061206d6573736167650000000000000000ffffffd"
            "d"),
        mk<rm_progress_v2>(
            "RM_PROGRESS_2_args", &f.pg2, xdr_RM_PROGRESS_2_args,
            "000000027131000000000000000000050000000300000100000000000000000000000002000000030000001000000004"
            "000000050000000600000007"),
        mk<RM_VALIDATE_DEVICELESS_SESSION_args>("RM_VALIDATE_DEVICELESS_SESSION_args", &f.vda,
                                                xdr_RM_VALIDATE_DEVICELESS_SESSION_args,
                                                "101112131415161718191a1b1c1d1e1f202122230000002400000001"),
        mk<rm_report_conn_check *>(
            "RM_SNMD_REPORT_CONN_CHECK_args", &f.ccp, xdr_RM_SNMD_REPORT_CONN_CHECK_args,
            "000000010000000300000005636c6f756400000000000001000000016b00000000000001000000017600000000000000"
            "00000000"),
        mk<rm_report_conn_check *>("RM_SNMD_REPORT_CONN_CHECK_args null", &f.ccp_null,
                                   xdr_RM_SNMD_REPORT_CONN_CHECK_args, "00000000"),
        mk<RM_GET_PROTECTION_INFO_args>("RM_GET_PROTECTION_INFO_args", &f.lua,
                                        xdr_RM_GET_PROTECTION_INFO_args,
                                        "00000006736572766572000000000006636c69656e740000"),
    };
    xdrwire::run(rows);
}

} // namespace
