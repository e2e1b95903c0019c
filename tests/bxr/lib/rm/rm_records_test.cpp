// The resource manager's records on the wire: every routine of rmprog.h with
// a filled record (every union arm, every optional part present and absent)
// keeps the bytes its hand-written filter wrote (rm_records.wire, a "name hex"
// line a row), decodes back to a record that encodes to them again, and is
// released by the free direction (tests/support/xdrwire.h).
#include "bxr/lib/media/mmdb_ids.h"
#include "bxr/lib/rm/rmclnt.h"
#include "bxr/lib/rm/rmprog.h"
#include "rpc/lib/xdr_liblocal.h"
#include "tests/bxr/lib/media/fakeclnt.h"
#include "tests/bxr/lib/support/wirefile.h"
#include "tests/support/xdrwire.h"

#include <functional>
#include <gtest/gtest.h>
#include <list>
#include <map>
#include <string.h>
#include <string>
#include <vector>

namespace
{

using xdrwire::countid;
using xdrwire::mk;

// The bytes of every row by its name, in hex.
const std::map<std::string, std::string> &wires()
{
    // Read on the first call and kept for the whole run, so that both tests compare with the same
    // rows. The bytes are held as hex text, which makes a mismatch readable. The key is the name
    // alone, so a name that appears twice in the file counts once in the size compared further
    // down.
    static std::map<std::string, std::string> w;
    if (w.empty())
        for (const auto &[name, b] : kpwire::read_wire_file(KP_WIRE_DIR "/rm/rm_records.wire"))
            w[name] = xdrwire::hex(std::string(b.begin(), b.end()));
    return w;
}

// A row as xdrwire::mk makes it, its bytes those of its name in rm_records.wire.
template <class T> xdrwire::row row_of(const std::string &name, T *obj, xdrwire::filter<T> f)
{
    // A list, because adding to it leaves its elements where they are. In a vector, growth would
    // move the strings, and the c_str() pointers in rows made earlier would dangle. It is static
    // so the names also outlive this function.
    static std::list<std::string> names; // the rows keep pointers to their names
    names.push_back(name);
    auto it = wires().find(name);
    EXPECT_NE(it, wires().end()) << name;
    // A name the file lacks has already failed the check above. The empty text keeps this line
    // from reading through end(), and the row can still be built and run.
    std::string want = it == wires().end() ? "" : it->second;
    // The row does its work later, when it is run. It therefore captures the expected bytes, the
    // filter and the object pointer by value, while the object itself is not copied: it has to
    // live, unchanged, until then. That is why the tests keep their fixtures static.
    return {names.back().c_str(), [=] {
                std::string wire;
                // If encoding fails the row stops here, since wire may then hold only part of the
                // record.
                ASSERT_TRUE(xdrwire::encode(f, obj, &wire));
                EXPECT_EQ(xdrwire::hex(wire), want);
                // The bytes are decoded into a fresh record and encoded once more. The result is
                // held against the recorded bytes too, so a member that is written but lost in
                // decoding shows up here even when the check above passes.
                EXPECT_EQ(xdrwire::hex(xdrwire::reencode(f, f, wire)), want);
            }};
}

// The enumerations, each one word.
#define RM_ENUMS(X)                                                                                          \
    X(rm_action)                                                                                             \
    X(rm_priority)                                                                                           \
    X(mm_op)                                                                                                 \
    X(mm_types)                                                                                              \
    X(mm_erop) X(rm_types) X(rm_mode) X(rm_unop) X(rm_disp_rap_op_type) X(snmd_state_t) X(mm_control_t)      \
        X(snmd_monitor_media_t) X(sn_conn_check_type) X(sn_conn_check_type_t) X(mdb_op_type_t)               \
            X(mdb_op_status_t) X(dev_op_status_t) X(dev_op_type_t) X(sinfo_flags_t)

// One of each record the routines carry, every member set.
struct fixtures {
    // Many members point at other members of the same object: vid1 at vid2, the argument records
    // at the records they carry. A fixtures object must therefore stay where it was built and must
    // not be copied, for the copy's pointers would still lead into the original.
    attrlist al = nullptr, al2 = nullptr;
    vallist vl = nullptr, vl2 = nullptr;
    errinfo err = {};
    structext msg = {};
    // A list of two, vid1 then vid2, so that both following a link and ending at null are encoded.
    volid_list vid2 = {nullptr, countid(0x50)}, vid1 = {&vid2, countid(0x30)};
    vol_t vol;
    volid_t short_vol;
    ssid_t ssid = countid(0x10);
    // Used twice: as the action that ev2 points at, and as the value that each enumeration row
    // encodes.
    uint32_t act = A_DONE;

    rm_event ev = {};
    rm_event_lst ev2 = {}, ev1 = {};
    // The index is the discriminant, so arms[MM_DONE] is the record whose mm_type is MM_DONE. The
    // constructor relies on this when it fills the arms by name, and the test when it names the
    // rows "mm_action.0" to "mm_action.14".
    mm_action arms[15];
    rm_devop dv = {};
    rm_progress_multi pg = {};
    rm_progress_v2 pg2 = {};
    rm_session_v3 ses = {};
    // A member with _bare in its name is the twin of a filled record with its optional parts left
    // null. The pair makes a routine encode both the present and the absent form.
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
    // The routines for optional records take the address of a pointer, so the pointers need
    // members of their own. The _null twin stays null and covers the absent record.
    rm_zqop_info_p_t zqp = nullptr, zqp_null = nullptr;
    rm_report_conn_check cc = {};
    rm_ss_status_check ssc = nullptr, ssc_null = nullptr;

    change_ss_exp_t ce[2] = {};
    change_ss_exp_p cep = nullptr, cep_null = nullptr;
    change_ss_exp_a cea = {};
    mdb_op_arm arm = {};
    // One operation for each kind from 0 to 15, with the index as the kind.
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
        // These two lists, vl and vl2 are shared: many records below point at the same list. None
        // of those records owns it, and the destructor frees each list once.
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
        // The message is built from a format and its argument, and it has to be given back with
        // msg_structext_depopulate. This happens before err is copied into du, op and pr_err, so
        // that the copies carry the message too.
        msg_structext_populate(&err.stx, 0, "%s", STX_KIND_TEXT, "refused");
        msg_structext_populate(&msg, 0, "%s", STX_KIND_TEXT, "a message");
        volid5_to_volid(&short_vol, 0x89abcdefu);
        memset(&vol, 0, sizeof vol);
        vol.v_word = 1, vol.v_volid = short_vol, vol.v_name = (char *)"vol", vol.v_pool = (char *)"pool";
        // 1ull << 33 is 8589934592, which needs more than 32 bits. A routine that kept only the
        // low word would write 0, and the row would fail.
        vol.v_size1 = 1ull << 33, vol.v_count1 = 9, vol.v_lasttime = 1700000002, vol.v_flags = VF_FULL;

        // All four bytes differ, so a wrong byte order shows, and the top bit is set, so treating
        // the word as signed could show as well.
        ev.rm_tag = 0xfedcba98u;
        ev.rm_comp = (char *)"comp";
        ev.rm_prio = P_WARNING;
        ev.rm_msg = msg;
        // ev is copied here, so it has to be complete by now; a member set later would be missing
        // from the list. The first entry has attributes and no action, the second an action and no
        // attributes, which puts both optional parts in both states.
        ev1.next = &ev2, ev1.rme_event = ev, ev1.rme_attrs = al;
        ev2.rme_action = &act, ev2.rme_event.rm_comp = (char *)"second";
        ev2.rme_event.rm_msg = msg;

        // Cleared as raw memory because the arms share a union. A type that gets no member below
        // is encoded from zeros, which makes its recorded bytes repeatable.
        memset(arms, 0, sizeof arms);
        for (uint32_t t = 0; t < 15; t++)
            arms[t].mm_type = t;
        // Rates, times and counts get different values, some of them negative, so that swapped
        // members or a lost sign change the bytes.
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
        // A struct copy of the finished tape-alert arm, so it must come after that arm is filled.
        // It makes the device record carry a nested union with both a text and a message.
        dv.rm_state = RM_LABEL, dv.mm_action = arms[MM_TAPEALERT];

        // The counts run 1, 2, 3 and so on, so that two swapped ones would show. The last has all
        // 32 bits set. This one record goes through both the plain and the multi routine.
        pg.pg_text1 = (char *)"p1", pg.pg_text2 = (char *)"p2", pg.pg_instance = 4, pg.pg_state = -2;
        pg.pg_count1 = 1, pg.pg_count2 = 2, pg.pg_count3 = 3, pg.pg_count4 = 4, pg.pg_count5 = 5;
        pg.pg_count6 = 6, pg.pg_count7 = 0xffffffffu;
        pg2.pg_text1 = (char *)"q1", pg2.pg_instance = 5, pg2.pg_state = 3;
        // The counts of this form are 64 bits wide: 1ull << 40 has only its high half set, and
        // (1ull << 36) + 4 has something in both halves. Cutting either to 32 bits would change
        // the value, to 0 and to 4.
        pg2.pg_count1 = 1ull << 40, pg2.pg_count2 = 2, pg2.pg_count3 = 3, pg2.pg_count4 = (1ull << 36) + 4;
        pg2.pg_count5 = 5, pg2.pg_count6 = 6, pg2.pg_count7 = 7;

        // One session record serves the first, second and third version of the session routine,
        // each row with its own recorded bytes. Every member is filled for that reason, whether or
        // not an older version writes it.
        ses.rs_text1 = (char *)"client", ses.rs_text2 = (char *)"t2", ses.rs_text3 = (char *)"";
        ses.rs_text4 = (char *)"t4", ses.rs_text5 = (char *)"pool", ses.rs_time1 = -5,
        ses.rs_time2 = 1700000004;
        ses.rs_state = 3;
        uint64_t *counts[] = {&ses.rs_count1, &ses.rs_count2, &ses.rs_count3, &ses.rs_count4,
                              &ses.rs_count5, &ses.rs_count6, &ses.rs_count7, &ses.rs_count8,
                              &ses.rs_count9, &ses.rs_count10};
        // Gives each count a different high and low half. The first becomes 4294967396, which is 1
        // above and 100 below; the tenth has 10 above and 109 below. Whichever half is written, a
        // count in the wrong place is noticed.
        for (unsigned i = 0; i < 10; i++)
            *counts[i] = (uint64_t(i + 1) << 32) + i + 100;
        ses.rs_id = 4711, ses.rs_int1 = -1, ses.rs_value1 = 0xdeadbeef, ses.rs_text6 = (char *)"six";
        ses.rs_ssid = ssid, ses.rs_value2 = 2, ses.rs_int2 = -22, ses.rs_int3 = 3;
        ses.rs_text7 = (char *)"seven", ses.rs_text8 = (char *)"eight", ses.rs_attrs = al2;

        // The filled selection has attributes and a list of two volume ids. The bare one has a
        // single value, with both lists null.
        vs.vs_time = 1700000005, vs.vs_value = 16, vs.vs_long = -17, vs.vs_attrs = al, vs.vs_volids = &vid1;
        vs_bare.vs_value = 1;

        mt.mt_text1 = (char *)"vol-1", mt.mt_text2 = (char *)"", mt.mt_text3 = (char *)"family";
        mt.mt_text4 = (char *)"pool", mt.mt_flag1 = 1, mt.mt_int = -18, mt.mt_value = 19;
        mt.mt_volid = countid(0x70), mt.mt_flag2 = 1, mt.mt_attrs = al;
        // Copied once mt is complete, then given the volume id made from a 32-bit number, for the
        // routines of the short form. Everything else in the two records is the same, and they
        // share the same texts and attributes.
        mt_short = mt;
        mt_short.mt_volid = short_vol;

        dae.dae_int = 2, dae.dae_long = -3, dae.dae_msg = msg;
        lab = {20, -21, vol, (char *)"label", 1ll << 35, 22};
        // The two labels differ in one number. The full form gets 1ll << 35, which is 34359738368
        // and too big for 32 bits; the short form gets a value that fits in 32.
        lab_short = {20, -21, vol, (char *)"label", 1700000006, 22};
        md = {23, 1, vol, (char *)"mon"};
        md_short = md;
        ip.ix_name = (char *)"index", ip.ix_msg = msg;

        // The first node has every member set and a list of two daemons. The second has only a
        // name, so its daemon list has length 0. The enclosing record holds both, which puts a
        // filled and an empty inner list into one encoding.
        sn[0].sn_id.rid_seq = 12, sn[0].sn_ready = 1, sn[0].sn_name = (char *)"sn",
        sn[0].sn_mmd_info = {2, mmd};
        memset(sn[0].sn_id.rid_bytes, 0x5a, sizeof sn[0].sn_id.rid_bytes);
        sn[1].sn_name = (char *)"sn-b";
        snmd.snmd_shortid = 5, snmd.snmd_dnum = 6, snmd.snmd_pid = 7, snmd.snmd_state = SNMD_READY;
        snmd.snmd_flags = -2, snmd.snmd_master_host = (char *)"master", snmd.snmd_nodes = {2, sn};
        ssi.ssid_vl = vl, ssi.dest_pool = (char *)"dest";
        // The update carries a pointer to the volume, a nested stage record and a copy of the
        // error. The time is negative and beyond 32 bits, so both the sign and the high word have
        // to survive. The bare update has no volume and an empty text.
        du.du_id1 = 1, du.du_id2 = 2, du.du_enum1 = -3, du.du_enum2 = 4, du.du_vol = &vol;
        du.du_text = (char *)"update", du.du_time = -(1ll << 34), du.du_value = 24, du.du_stage = ssi;
        du.du_enum3 = 25, du.du_flag = 1, du.du_err = err;
        du_bare.du_text = (char *)"";
        zq.zo_text = (char *)"zq", zq.zo_attrs = al;
        zqp = &zq;
        cc.cc_type = SN_CONN_REPORT_CLOUD, cc.cc_text = (char *)"cloud", cc.cc_attrs = al2;
        ccp = &cc;
        ssc = vl;

        // The last member is tried with 1ll << 40 and with -6, so it must travel as a signed
        // 64-bit number.
        ce[0] = {ssid, 1, -2, 1ll << 40};
        ce[1] = {countid(0x20), 4, 5, -6};
        cep = &ce[0];
        // The length must match the array: encoding reads that many entries from ce.
        cea = {2, ce};
        // One record with every member set stands in for all the operations. Each arm's routine
        // writes the members it needs from it, so the rows differ by routine while the input stays
        // the same.
        arm.op_ids = vl, arm.op_value = 26, arm.op_value2 = 0xfffffff1u, arm.op_flag = 1, arm.op_flag2 = 1;
        arm.op_text = (char *)"text", arm.op_text2 = (char *)"text2", arm.op_time = 1ll << 33,
        arm.ce_list = cea;
        for (uint32_t k = 0; k < 16; k++)
            params[k] = {k, arm};
        op.op_type = MDB_OP_MARK_CLONE, op.op_time1 = 27, op.op_time2 = -28, op.op_err = err;
        // The parameter is taken from the table at the index that is also op_type, so the kind
        // outside the union agrees with the one inside. The table must be filled first.
        op.op_param = params[MDB_OP_MARK_CLONE], op.op_attrs = al2;
        opp = &op;
        res = {MDB_OP_DONE, &op};

        // The null in the middle is deliberate in its effect: an absent part stands between
        // present ones, so a routine that left out its marker would shift all that follows.
        bj = {29, -30, (char *)"bj1", (char *)"bj2", &err, vl, vl2, nullptr, al, al2};
        bj_bare.bj_text1 = (char *)"bare";
        // A chain of two. The first agent has all its texts and a value list, the second only its
        // last text, so null texts are encoded as well.
        pa1.next = &pa2, pa1.pa_text1 = (char *)"proxy-1", pa1.pa_text2 = (char *)"a2", pa1.pa_vl = vl;
        pa1.pa_text3 = (char *)"a3", pa1.pa_text4 = (char *)"a4";
        pa2.pa_text4 = (char *)"proxy-2";
        wi.wi_text1 = (char *)"info", wi.wi_err = &err, wi.wi_vl = vl2;
        // Eight texts are filled through pointers. The third name is empty, so wi_text4 is an
        // empty text and not a null one.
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
        // Three replies: one with a list of two entries, one with no list and status 0, and one
        // with status 1 and an error. Together they cover both sides of the choice that status
        // makes.
        pr.pi_list = &pi1;
        pr_err.status = 1, pr_err.pi_err = err;

        ea = {A_POST, &ev, al2};
        // Points at the event inside the second list entry, which has a component and a message
        // but no tag, and it passes no attributes.
        ea_bare = {A_DONE, &ev2.rme_event, nullptr};
        eea = {&ev, al};
        ba = {32, &vs};
        ba_bare = {-33, nullptr};
        need = {&mt, &vs};
        need_short = {&mt_short, &vs_bare};
        nsa = {&ses, &vs};
        nsa_bare = {&ses, nullptr};
        // The argument is the address of a list pointer, so absence is expressed by a null address
        // and not by an empty list. The bare form below tests exactly that.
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
        // Only the originals are released. The message and the error were copied by plain
        // assignment into events, arms, updates and operations, and those copies share the same
        // memory. Releasing one of them too would free it twice.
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
    // Static, because every row below keeps a pointer into it until the rows are run at the end of
    // the test.
    static fixtures f;
    // The type is given explicitly where a record goes by several names, and it has to match the
    // routine's own parameter. The text must be the name of a line in rm_records.wire. Where an
    // argument record is just a record, as in RM_DEVOP_args, the same object goes through the
    // second routine as well and is held against its own line.
    std::vector<xdrwire::row> rows = {
        row_of<rm_event>("rm_event", &f.ev, xdr_rm_event),
        row_of<rm_event_lst>("rm_event_lst", &f.ev1, xdr_rm_event_lst),
        row_of<rm_devop>("rm_devop", &f.dv, xdr_rm_devop),
        row_of<rm_devop_multi>("rm_devop_multi", &f.dv, xdr_rm_devop_multi),
        row_of<rm_progress>("rm_progress", &f.pg, xdr_rm_progress),
        row_of<rm_progress_multi>("rm_progress_multi", &f.pg, xdr_rm_progress_multi),
        row_of<rm_progress_v2>("rm_progress_v2", &f.pg2, xdr_rm_progress_v2),
        row_of<rm_session>("rm_session", &f.ses, xdr_rm_session),
        row_of<rm_session_v2>("rm_session_v2", &f.ses, xdr_rm_session_v2),
        row_of<rm_session_v3>("rm_session_v3", &f.ses, xdr_rm_session_v3),
        row_of<rm_volsel>("rm_volsel", &f.vs, xdr_rm_volsel),
        row_of<rm_volsel>("rm_volsel.bare", &f.vs_bare, xdr_rm_volsel),
        row_of<rm_mount>("rm_mount", &f.mt, xdr_rm_mount),
        row_of<rm_mount_short>("rm_mount_short", &f.mt_short, xdr_rm_mount_short),
        row_of<rm_mount_ext>("rm_mount_ext", &f.mt, xdr_rm_mount_ext),
        row_of<rm_daemon>("rm_daemon", &f.dae, xdr_rm_daemon),
        row_of<rm_bupdate>("rm_bupdate", &f.bu, xdr_rm_bupdate),
        row_of<rm_unmount>("rm_unmount", &f.um, xdr_rm_unmount),
        row_of<rm_label>("rm_label", &f.lab, xdr_rm_label),
        row_of<rm_label_short>("rm_label_short", &f.lab_short, xdr_rm_label_short),
        row_of<rm_monitor_device>("rm_monitor_device", &f.md, xdr_rm_monitor_device),
        row_of<rm_monitor_device_short>("rm_monitor_device_short", &f.md_short, xdr_rm_monitor_device_short),
        row_of<rm_stage_info>("rm_stage_info", &f.st, xdr_rm_stage_info),
        row_of<rm_idxstat>("rm_idxstat", &f.ix, xdr_rm_idxstat),
        row_of<rm_idxprog>("rm_idxprog", &f.ip, xdr_rm_idxprog),
        row_of<mmd_info_t>("mmd_info_t", &f.mmd[0], xdr_mmd_info_t),
        row_of<snode_info_t>("snode_info_t", &f.sn[0], xdr_snode_info_t),
        row_of<snmd_info_t>("snmd_info_t", &f.snmd, xdr_snmd_info_t),
        row_of<snmd_stage_info_t>("snmd_stage_info_t", &f.ssi, xdr_snmd_stage_info_t),
        row_of<dev_op_update_t>("dev_op_update_t", &f.du, xdr_dev_op_update_t),
        row_of<dev_op_update_t>("dev_op_update_t.bare", &f.du_bare, xdr_dev_op_update_t),
        row_of<rm_zqop_info_t>("rm_zqop_info_t", &f.zq, xdr_rm_zqop_info_t),
        row_of<rm_zqop_info_p_t>("rm_zqop_info_p_t", &f.zqp, xdr_rm_zqop_info_p_t),
        row_of<rm_zqop_info_p_t>("rm_zqop_info_p_t.null", &f.zqp_null, xdr_rm_zqop_info_p_t),
        row_of<rm_report_conn_check>("rm_report_conn_check", &f.cc, xdr_rm_report_conn_check),
        row_of<rm_report_conn_check_t>("rm_report_conn_check_t", &f.cc, xdr_rm_report_conn_check_t),
        row_of<rm_ss_status_check>("rm_ss_status_check", &f.ssc, xdr_rm_ss_status_check),
        row_of<rm_ss_status_check>("rm_ss_status_check.null", &f.ssc_null, xdr_rm_ss_status_check),
        row_of<rm_ss_status_check_t>("rm_ss_status_check_t", &f.ssc, xdr_rm_ss_status_check_t),
        row_of<change_ss_exp_t>("change_ss_exp_t", &f.ce[0], xdr_change_ss_exp_t),
        row_of<change_ss_exp_p>("change_ss_exp_p", &f.cep, xdr_change_ss_exp_p),
        row_of<change_ss_exp_p>("change_ss_exp_p.null", &f.cep_null, xdr_change_ss_exp_p),
        row_of<change_ss_exp_a>("change_ss_exp_a", &f.cea, xdr_change_ss_exp_a),
        row_of<mdb_op_t>("mdb_op_t", &f.op, xdr_mdb_op_t),
        row_of<mdb_op_t_p>("mdb_op_t_p", &f.opp, xdr_mdb_op_t_p),
        row_of<mdb_op_t_p>("mdb_op_t_p.null", &f.opp_null, xdr_mdb_op_t_p),
        row_of<mdb_op_result_t>("mdb_op_result_t", &f.res, xdr_mdb_op_result_t),
        row_of<mdb_op_result_t>("mdb_op_result_t.bare", &f.res_bare, xdr_mdb_op_result_t),
        row_of<disp_wyt_async_bkpjob_op_ret>("disp_wyt_async_bkpjob_op_ret", &f.bj,
                                             xdr_disp_wyt_async_bkpjob_op_ret),
        row_of<disp_wyt_async_bkpjob_op_ret>("disp_wyt_async_bkpjob_op_ret.bare", &f.bj_bare,
                                             xdr_disp_wyt_async_bkpjob_op_ret),
        row_of<rm_disp_wyt_proxy_agent>("rm_disp_wyt_proxy_agent", &f.pa1, xdr_rm_disp_wyt_proxy_agent),
        row_of<disp_wyt_async_wyt_info_ret>("disp_wyt_async_wyt_info_ret", &f.wi,
                                            xdr_disp_wyt_async_wyt_info_ret),
        row_of<disp_wyt_async_wyt_info_ret>("disp_wyt_async_wyt_info_ret.bare", &f.wi_bare,
                                            xdr_disp_wyt_async_wyt_info_ret),
        row_of<disp_wyt_async_wytupdate_ret>("disp_wyt_async_wytupdate_ret", &f.wu,
                                             xdr_disp_wyt_async_wytupdate_ret),
        row_of<disp_wyt_async_decommission_ret>("disp_wyt_async_decommission_ret", &f.dr,
                                                xdr_disp_wyt_async_decommission_ret),
        row_of<disp_hypervisor_async_info_ret>("disp_hypervisor_async_info_ret", &f.hv,
                                               xdr_disp_hypervisor_async_info_ret),
        row_of<disp_wyt_async_wytrecover_ret>("disp_wyt_async_wytrecover_ret", &f.wr,
                                              xdr_disp_wyt_async_wytrecover_ret),
        row_of<protection_info>("protection_info", &f.pi1, xdr_protection_info),
        row_of<protection_info_reply>("protection_info_reply.list", &f.pr, xdr_protection_info_reply),
        row_of<protection_info_reply>("protection_info_reply.empty", &f.pr_null, xdr_protection_info_reply),
        row_of<protection_info_reply>("protection_info_reply.error", &f.pr_err, xdr_protection_info_reply),
        row_of<rm_devop>("RM_DEVOP_args", &f.dv, xdr_RM_DEVOP_args),
        row_of<rm_progress>("RM_PROGRESS_args", &f.pg, xdr_RM_PROGRESS_args),
        row_of<rm_session>("RM_SESSION_args", &f.ses, xdr_RM_SESSION_args),
        row_of<RM_EVENT_args>("RM_EVENT_args", &f.ea, xdr_RM_EVENT_args),
        row_of<RM_EVENT_args>("RM_EVENT_args.bare", &f.ea_bare, xdr_RM_EVENT_args),
        row_of<rm_event>("RM_ERROR_args", &f.ev, xdr_RM_ERROR_args),
        row_of<RM_BROKER_args>("RM_BROKER_args", &f.ba, xdr_RM_BROKER_args),
        row_of<RM_BROKER_args>("RM_BROKER_args.bare", &f.ba_bare, xdr_RM_BROKER_args),
        row_of<rm_bupdate>("RM_BROKER_UPDATE_OLD_args", &f.bu, xdr_RM_BROKER_UPDATE_OLD_args),
        row_of<RM_NEED_args>("RM_SAVE_NEED_OLD_args", &f.need_short, xdr_RM_SAVE_NEED_OLD_args),
        row_of<rm_mount_short>("RM_RECOVER_NEED_OLD_args", &f.mt_short, xdr_RM_RECOVER_NEED_OLD_args),
        row_of<rm_label_short>("RM_LABEL_DONE_OLD_args", &f.lab_short, xdr_RM_LABEL_DONE_OLD_args),
        row_of<RM_LABEL_FAIL_args>("RM_LABEL_FAIL_args", &f.lfa, xdr_RM_LABEL_FAIL_args),
        row_of<rm_idxstat>("RM_INDX_SETINFO_args", &f.ix, xdr_RM_INDX_SETINFO_args),
        row_of<rm_idxprog>("RM_INDX_SETPROGRESS_args", &f.ip, xdr_RM_INDX_SETPROGRESS_args),
        row_of<RM_NEWSESSION_args>("RM_NEWSESSION_args", &f.nsa, xdr_RM_NEWSESSION_args),
        row_of<RM_NEWSESSION_args>("RM_NEWSESSION_args.bare", &f.nsa_bare, xdr_RM_NEWSESSION_args),
        row_of<rm_monitor_device_short>("RM_MONITOR_DEVICE_DONE_OLD_args", &f.md_short,
                                        xdr_RM_MONITOR_DEVICE_DONE_OLD_args),
        row_of<RM_MONITOR_DEVICE_FAIL_args>("RM_MONITOR_DEVICE_FAIL_args", &f.mfa,
                                            xdr_RM_MONITOR_DEVICE_FAIL_args),
        row_of<RM_CHECK_FS_DONE_args>("RM_CHECK_FS_DONE_args", &f.cfa, xdr_RM_CHECK_FS_DONE_args),
        row_of<RM_CHECK_FS_DONE_args>("RM_CHECK_FS_DONE_args.bare", &f.cfa_bare, xdr_RM_CHECK_FS_DONE_args),
        row_of<RM_LAST_UPDATE_TIME_args>("RM_LAST_UPDATE_TIME_args", &f.lua, xdr_RM_LAST_UPDATE_TIME_args),
        row_of<RM_NEED_args>("RM_SAVE_NEED_args", &f.need, xdr_RM_SAVE_NEED_args),
        row_of<rm_mount>("RM_RECOVER_NEED_args", &f.mt, xdr_RM_RECOVER_NEED_args),
        row_of<rm_label>("RM_LABEL_DONE_args", &f.lab, xdr_RM_LABEL_DONE_args),
        row_of<rm_monitor_device>("RM_MONITOR_DEVICE_DONE_args", &f.md, xdr_RM_MONITOR_DEVICE_DONE_args),
        row_of<RM_BROKER_UPDATE_args>("RM_BROKER_UPDATE_args", &f.bua, xdr_RM_BROKER_UPDATE_args),
        row_of<attrlist>("RM_VOLSEL_UPDATE_args", &f.volsel_update, xdr_RM_VOLSEL_UPDATE_args),
        row_of<rm_session_v2>("RM_SESSION_2_args", &f.ses, xdr_RM_SESSION_2_args),
        row_of<RM_NEWSESSION_args>("RM_NEWSESSION_2_args", &f.nsa, xdr_RM_NEWSESSION_2_args),
        row_of<RM_SNMD_MMD_STATUS_args>("RM_SNMD_MMD_STATUS_args", &f.sma, xdr_RM_SNMD_MMD_STATUS_args),
        row_of<snmd_info_t>("RM_SNMD_STATUS_args", &f.snmd, xdr_RM_SNMD_STATUS_args),
        row_of<RM_SN_DEV_OP_STATUS_args>("RM_SN_DEV_OP_STATUS_args", &f.sda, xdr_RM_SN_DEV_OP_STATUS_args),
        row_of<mdb_op_t *>("RM_MDBOP_args", &f.opp, xdr_RM_MDBOP_args),
        row_of<uint32_t>("RM_MDBOP_STATUS_args", &f.mdbop_status, xdr_RM_MDBOP_STATUS_args),
        row_of<rm_session_v3>("RM_SESSION_3_args", &f.ses, xdr_RM_SESSION_3_args),
        row_of<RM_NEWSESSION_args>("RM_NEWSESSION_3_args", &f.nsa, xdr_RM_NEWSESSION_3_args),
        row_of<RM_UPDATE_SSN_PROG_DIRECTLY_args>("RM_UPDATE_SSN_PROG_DIRECTLY_args", &f.upa,
                                                 xdr_RM_UPDATE_SSN_PROG_DIRECTLY_args),
        row_of<rm_devop_multi>("RM_DEVOP_MULTI_args", &f.dv, xdr_RM_DEVOP_MULTI_args),
        row_of<rm_progress_multi>("RM_PROGRESS_MULTI_args", &f.pg, xdr_RM_PROGRESS_MULTI_args),
        row_of<RM_NEED_args>("RM_SAVE_NEED_EXT_args", &f.need, xdr_RM_SAVE_NEED_EXT_args),
        row_of<rm_mount_ext>("RM_RECOVER_NEED_EXT_args", &f.mt, xdr_RM_RECOVER_NEED_EXT_args),
        row_of<rm_zqop_info_p_t>("RM_SNMD_ZQOP_UPDATE_args", &f.zqp, xdr_RM_SNMD_ZQOP_UPDATE_args),
        row_of<rm_zqop_info_p_t>("RM_SNMD_ZQOP_UPDATE_args.null", &f.zqp_null, xdr_RM_SNMD_ZQOP_UPDATE_args),
        row_of<RM_EVENT_args>("RM_EVENT_EXT_args", &f.ea, xdr_RM_EVENT_EXT_args),
        row_of<RM_ERROR_EXT_args>("RM_ERROR_EXT_args", &f.eea, xdr_RM_ERROR_EXT_args),
        row_of<RM_BATCH_ERROR_args>("RM_BATCH_ERROR_args", &f.bea, xdr_RM_BATCH_ERROR_args),
        row_of<rm_progress_v2>("RM_PROGRESS_2_args", &f.pg2, xdr_RM_PROGRESS_2_args),
        row_of<RM_VALIDATE_DEVICELESS_SESSION_args>("RM_VALIDATE_DEVICELESS_SESSION_args", &f.vda,
                                                    xdr_RM_VALIDATE_DEVICELESS_SESSION_args),
        row_of<rm_report_conn_check *>("RM_SNMD_REPORT_CONN_CHECK_args", &f.ccp,
                                       xdr_RM_SNMD_REPORT_CONN_CHECK_args),
        row_of<rm_report_conn_check *>("RM_SNMD_REPORT_CONN_CHECK_args.null", &f.ccp_null,
                                       xdr_RM_SNMD_REPORT_CONN_CHECK_args),
        row_of<RM_GET_PROTECTION_INFO_args>("RM_GET_PROTECTION_INFO_args", &f.lua,
                                            xdr_RM_GET_PROTECTION_INFO_args),
    };
// Makes the row's name and the routine's name from one word: rm_mode gives "rm_mode" and
// xdr_rm_mode. All of them encode the same value, so a new enumeration needs only an entry in
// RM_ENUMS and a line in the file.
#define RM_ENUM_ROW(e) rows.push_back(row_of<uint32_t>(#e, &f.act, xdr_##e));
    RM_ENUMS(RM_ENUM_ROW)
#undef RM_ENUM_ROW
    // Every arm of a media-daemon action, by its discriminant.
    for (uint32_t t = 0; t < 15; t++)
        rows.push_back(row_of("mm_action." + std::to_string(t), &f.arms[t], xdr_mm_action));
    // The arms of a media-database operation, each a view of the one arm record, and the union by its kind.
    const struct {
        const char *name;
        // All these routines take the same record type, so one table of function pointers can hold
        // them and one loop can make their rows.
        bool_t (*f)(XDR *, mdb_op_arm *);
    } arms[] = {{"del_vol_index_t", xdr_del_vol_index_t},
                {"del_vol_t", xdr_del_vol_t},
                {"mark_vol_t", xdr_mark_vol_t},
                {"set_vol_flags_t", xdr_set_vol_flags_t},
                {"set_vol_location_t", xdr_set_vol_location_t},
                {"del_ss_index_t", xdr_del_ss_index_t},
                {"del_ss_t", xdr_del_ss_t},
                {"mark_ss_t", xdr_mark_ss_t},
                {"set_ss_flags_t", xdr_set_ss_flags_t},
                {"del_clone_t", xdr_del_clone_t},
                {"mark_clone_t", xdr_mark_clone_t},
                {"set_clone_flags_t", xdr_set_clone_flags_t},
                {"sync_vols_t", xdr_sync_vols_t},
                {"change_ss_exp_inout_t", xdr_change_ss_exp_inout_t}};
    for (const auto &a : arms)
        rows.push_back(row_of(a.name, &f.arm, a.f));
    // The same arm under each kind in turn, so here the union's routine has to choose the members
    // by the kind, where the rows above named the arm's routine directly.
    for (uint32_t k = 0; k < 16; k++)
        rows.push_back(row_of("op_param_t." + std::to_string(k), &f.params[k], xdr_op_param_t));
    // row_of fails for a row without a line; this fails for a line without a row. With both
    // checks, dropping a routine from the test or from the file cannot go unnoticed.
    EXPECT_EQ(rows.size(), wires().size()) << "a row for every line of rm_records.wire";
    xdrwire::run(rows);
}

// How a stub waits and what it answers: synchronous (time-out 25, 1 or the result on success), or
// one-way (time-out 0, status 5 a success too; the report forms answer their last argument, the
// multi forms take status 10 as a success).
enum stub_kind { SYNC, ONEWAY, ONEWAY_OK, ONEWAY_MULTI };

// One call of one stub: the procedure number it must send, the bytes it must send and how it
// treats the reply. The test runs each row against four reply statuses.
struct stub_row {
    const char *name;
    uint32_t proc;
    // Several stubs can name the same row, as label_done and label_done_async do, because both
    // send the same record. Null means the call carries no argument bytes.
    const char *args; // the argument record's row in rm_records.wire, or none
    stub_kind kind;
    // Gives every stub one shape, whatever its own parameters are. The second argument is the
    // value a report form has to hand back on success; the other stubs ignore it.
    std::function<int(CLIENT *, int)> call; // 1 or ok on success, 0 on failure
};

using mediatest::stub_result;

// For stubs that fill a result. stub_result provides the record of type R and reduces the stub's
// answer to a number, so these rows can be compared like the rest. The inner c hides the outer
// one, and both are the connection.
#define RES(R, ...) [&](CLIENT *c, int) { return stub_result<R>([&](CLIENT *c, R *r) { return __VA_ARGS__; }, c); }
// For stubs that answer with a plain number or truth value. The cast to void is there for the
// stubs whose call does not mention ok.
#define VOID(...) [&](CLIENT *c, int ok) { (void)ok; return (int)(__VA_ARGS__); }

TEST(RmStubs, EveryStubSendsItsProcedureItsTimeOutAndItsArgumentBytes)
{
    // An instance apart from the one in the record test. It is filled the same way, so the
    // recorded bytes of the argument records apply here too.
    static fixtures f;
    const stub_row rows[] = {
        {"null", RM_NULL, nullptr, SYNC, VOID(clntrm_null_2(c))},
        {"devop", RM_DEVOP, "RM_DEVOP_args", ONEWAY_OK, VOID(clntrm_devop_2(&f.dv, c, ok))},
        {"progress", RM_PROGRESS, "RM_PROGRESS_args", ONEWAY_OK, VOID(clntrm_progress_2(&f.pg, c, ok))},
        {"session", RM_SESSION, "RM_SESSION_args", ONEWAY_OK, VOID(clntrm_session_2(&f.ses, c, ok))},
        {"event", RM_EVENT, "RM_EVENT_args", SYNC, VOID(clntrm_event_2(f.ea.action, f.ea.event, c))},
        {"error", RM_ERROR, "RM_ERROR_args", ONEWAY_OK, VOID(clntrm_error_2(&f.ev, c, ok))},
        {"broker", RM_BROKER, "RM_BROKER_args", SYNC, RES(rm_daemon, clntrm_broker_2(f.ba.kind, f.ba.sel, c, r))},
        {"broker_update_old", RM_BROKER_UPDATE_OLD, "RM_BROKER_UPDATE_OLD_args", SYNC,
         RES(rm_unmount, clntrm_broker_update_old_2(&f.bu, c, r))},
        {"save_need_old", RM_SAVE_NEED_OLD, "RM_SAVE_NEED_OLD_args", SYNC,
         RES(rm_mount_short, clntrm_save_need_old_2(f.need_short.mount, f.need_short.sel, c, r))},
        {"recover_need_old", RM_RECOVER_NEED_OLD, "RM_RECOVER_NEED_OLD_args", SYNC,
         RES(rm_mount_short, clntrm_recover_need_old_2(&f.mt_short, c, r))},
        {"label_done_old", RM_LABEL_DONE_OLD, "RM_LABEL_DONE_OLD_args", SYNC,
         VOID(clntrm_label_done_old_2(&f.lab_short, c))},
        {"label_fail", RM_LABEL_FAIL, "RM_LABEL_FAIL_args", SYNC,
         VOID(clntrm_label_fail_2(f.lfa.a, f.lfa.b, f.lfa.c, f.lfa.attrs, c))},
        {"indx_setinfo", RM_INDX_SETINFO, "RM_INDX_SETINFO_args", ONEWAY_OK,
         VOID(clntrm_indx_setinfo_2(&f.ix, c, ok))},
        {"indx_setprogress", RM_INDX_SETPROGRESS, "RM_INDX_SETPROGRESS_args", ONEWAY_OK,
         VOID(clntrm_indx_setprogress_2(&f.ip, c, ok))},
        {"newsession", RM_NEWSESSION, "RM_NEWSESSION_args", SYNC,
         RES(unsigned long, clntrm_newsession_2(f.nsa.session, f.nsa.sel, c, r))},
        {"monitor_device_done_old", RM_MONITOR_DEVICE_DONE_OLD, "RM_MONITOR_DEVICE_DONE_OLD_args", SYNC,
         VOID(clntrm_monitor_device_done_old_2(&f.md_short, c))},
        {"monitor_device_fail", RM_MONITOR_DEVICE_FAIL, "RM_MONITOR_DEVICE_FAIL_args", SYNC,
         VOID(clntrm_monitor_device_fail_2(f.mfa.a, f.mfa.s1, f.mfa.s2, c))},
        {"check_fs_done", RM_CHECK_FS_DONE, "RM_CHECK_FS_DONE_args", SYNC,
         VOID(clntrm_check_fs_done_2(f.cfa.stage, f.cfa.vl, c))},
        {"check_fs_done.bare", RM_CHECK_FS_DONE, "RM_CHECK_FS_DONE_args.bare", SYNC,
         VOID(clntrm_check_fs_done_2(f.cfa_bare.stage, f.cfa_bare.vl, c))},
        {"last_update_time", RM_LAST_UPDATE_TIME, "RM_LAST_UPDATE_TIME_args", SYNC,
         RES(uint32_t, clntrm_last_update_time_2(f.lua.s1, f.lua.s2, c, r))},
        {"save_need", RM_SAVE_NEED, "RM_SAVE_NEED_args", SYNC,
         RES(rm_mount, clntrm_save_need_2(f.need.mount, f.need.sel, c, r))},
        {"recover_need", RM_RECOVER_NEED, "RM_RECOVER_NEED_args", SYNC,
         RES(rm_mount, clntrm_recover_need_2(&f.mt, c, r))},
        {"label_done", RM_LABEL_DONE, "RM_LABEL_DONE_args", SYNC, VOID(clntrm_label_done_2(&f.lab, c))},
        {"monitor_device_done", RM_MONITOR_DEVICE_DONE, "RM_MONITOR_DEVICE_DONE_args", SYNC,
         VOID(clntrm_monitor_device_done_2(&f.md, c))},
        {"broker_update", RM_BROKER_UPDATE, "RM_BROKER_UPDATE_args", SYNC,
         RES(rm_unmount, clntrm_broker_update_2(f.bua.update, f.bua.attrs, c, r))},
        {"broker_update_async", RM_BROKER_UPDATE_ASYNC, "RM_BROKER_UPDATE_args", ONEWAY,
         VOID(clntrm_broker_update_async_2(f.bua.update, f.bua.attrs, c))},
        {"label_done_async", RM_LABEL_DONE_ASYNC, "RM_LABEL_DONE_args", ONEWAY,
         VOID(clntrm_label_done_async_2(&f.lab, c))},
        {"label_fail_async", RM_LABEL_FAIL_ASYNC, "RM_LABEL_FAIL_args", ONEWAY,
         VOID(clntrm_label_fail_async_2(f.lfa.a, f.lfa.b, f.lfa.c, f.lfa.attrs, c))},
        {"monitor_device_done_async", RM_MONITOR_DEVICE_DONE_ASYNC, "RM_MONITOR_DEVICE_DONE_args", ONEWAY,
         VOID(clntrm_monitor_device_done_async_2(&f.md, c))},
        {"monitor_device_fail_async", RM_MONITOR_DEVICE_FAIL_ASYNC, "RM_MONITOR_DEVICE_FAIL_args", ONEWAY,
         VOID(clntrm_monitor_device_fail_async_2(f.mfa.a, f.mfa.s1, f.mfa.s2, c))},
        {"check_fs_done_async", RM_CHECK_FS_DONE_ASYNC, "RM_CHECK_FS_DONE_args", ONEWAY,
         VOID(clntrm_check_fs_done_async_2(f.cfa.stage, f.cfa.vl, c))},
        {"event_async", RM_EVENT_ASYNC, "RM_EVENT_args", ONEWAY,
         VOID(clntrm_event_async_2(f.ea.action, f.ea.event, c))},
        {"does_more_async", RM_DOES_MORE_ASYNC, nullptr, SYNC, VOID(clntrm_does_more_async_2(c))},
        {"volsel_update", RM_VOLSEL_UPDATE, "RM_VOLSEL_UPDATE_args", ONEWAY,
         VOID(clntrm_volsel_update_2(f.volsel_update, c))},
        {"session_2", RM_SESSION_2, "RM_SESSION_2_args", ONEWAY, VOID(clntrm_session_2_2(&f.ses, c))},
        {"newsession_2", RM_NEWSESSION_2, "RM_NEWSESSION_2_args", SYNC,
         RES(unsigned long, clntrm_newsession_2_2(f.nsa.session, f.nsa.sel, c, r))},
        {"snmd_mmd_status", RM_SNMD_MMD_STATUS, "RM_SNMD_MMD_STATUS_args", ONEWAY,
         VOID(clntrm_snmd_mmd_status_2(f.sma.snmd, f.sma.node, c))},
        {"snmd_status", RM_SNMD_STATUS, "RM_SNMD_STATUS_args", ONEWAY, VOID(clntrm_snmd_status_2(&f.snmd, c))},
        {"sn_dev_op_status", RM_SN_DEV_OP_STATUS, "RM_SN_DEV_OP_STATUS_args", ONEWAY,
         VOID(clntrm_sn_dev_op_status_2(f.sda.value, f.sda.update, c))},
        {"mdbop", RM_MDBOP, "RM_MDBOP_args", SYNC, RES(uint32_t, clntrm_mdbop_2(f.opp, c, r))},
        {"mdbop_status", RM_MDBOP_STATUS, "RM_MDBOP_STATUS_args", SYNC,
         RES(mdb_op_result_t, clntrm_mdbop_status_2(f.mdbop_status, c, r))},
        {"session_3", RM_SESSION_3, "RM_SESSION_3_args", ONEWAY, VOID(clntrm_session_3_2(&f.ses, c))},
        {"newsession_3", RM_NEWSESSION_3, "RM_NEWSESSION_3_args", SYNC,
         RES(unsigned long, clntrm_newsession_3_2(f.nsa.session, f.nsa.sel, c, r))},
        {"update_ssn_prog_directly", RM_UPDATE_SSN_PROG_DIRECTLY, "RM_UPDATE_SSN_PROG_DIRECTLY_args", ONEWAY,
         VOID(clntrm_update_ssn_prog_directly_2(f.upa.sessid, f.upa.attrs, c))},
        {"devop_multi", RM_DEVOP_MULTI, "RM_DEVOP_MULTI_args", ONEWAY_MULTI,
         VOID(clntrm_devop_multi_2(&f.dv, c, ok))},
        {"progress_multi", RM_PROGRESS_MULTI, "RM_PROGRESS_MULTI_args", ONEWAY_MULTI,
         VOID(clntrm_progress_multi_2(&f.pg, c, ok))},
        {"save_need_ext", RM_SAVE_NEED_EXT, "RM_SAVE_NEED_EXT_args", SYNC,
         RES(rm_mount_ext, clntrm_save_need_ext_2(f.need.mount, f.need.sel, c, r))},
        {"recover_need_ext", RM_RECOVER_NEED_EXT, "RM_RECOVER_NEED_EXT_args", SYNC,
         RES(rm_mount_ext, clntrm_recover_need_ext_2(&f.mt, c, r))},
        {"snmd_zqop_update", RM_SNMD_ZQOP_UPDATE, "RM_SNMD_ZQOP_UPDATE_args", ONEWAY,
         VOID(clntrm_snmd_zqop_update_2(f.zqp, c))},
        {"event_ext", RM_EVENT_EXT, "RM_EVENT_EXT_args", SYNC,
         VOID(clntrm_event_ext_2(f.ea.action, f.ea.event, f.ea.attrs, c))},
        {"error_ext", RM_ERROR_EXT, "RM_ERROR_EXT_args", ONEWAY_OK,
         VOID(clntrm_error_ext_2(f.eea.event, f.eea.attrs, c, ok))},
        {"event_async_ext", RM_EVENT_ASYNC_EXT, "RM_EVENT_EXT_args", ONEWAY,
         VOID(clntrm_event_async_ext_2(f.ea.action, f.ea.event, f.ea.attrs, c))},
        {"batch_error", RM_BATCH_ERROR, "RM_BATCH_ERROR_args", SYNC,
         RES(errinfo, clntrm_batch_error_2(f.bea.list, f.bea.value, c, r))},
        {"wyt_disp_async_bkupjob_status_update", RM_WYT_DISP_ASYNC_BKUPJOB_STATUS_UPDATE,
         "disp_wyt_async_bkpjob_op_ret", ONEWAY, VOID(clntrm_wyt_disp_async_bkupjob_status_update_2(&f.bj, c))},
        {"wyt_disp_async_wyt_stat_update", RM_WYT_DISP_ASYNC_WYT_STAT_UPDATE, "disp_wyt_async_wyt_info_ret",
         ONEWAY, VOID(clntrm_wyt_disp_async_wyt_stat_update_2(&f.wi, c))},
        {"wyt_disp_async_decommission_update", RM_WYT_DISP_ASYNC_DECOMMISSION_UPDATE,
         "disp_wyt_async_decommission_ret", ONEWAY, VOID(clntrm_wyt_disp_async_decommission_update_2(&f.dr, c))},
        {"has_progress_2", RM_HAS_PROGRESS_2, nullptr, SYNC, VOID(clntrm_has_progress_2_2(c))},
        {"progress_2", RM_PROGRESS_2, "RM_PROGRESS_2_args", ONEWAY_MULTI,
         VOID(clntrm_progress_2_2(&f.pg2, c, ok))},
        {"hyp_disp_async_hypervisor_info_update", RM_HYP_DISP_ASYNC_HYPERVISOR_INFO_UPDATE,
         "disp_hypervisor_async_info_ret", ONEWAY,
         VOID(clntrm_hyp_disp_async_hypervisor_info_update_2(&f.hv, c))},
        {"wyt_disp_async_wytrecover_update", RM_WYT_DISP_ASYNC_WYTRECOVER_UPDATE, "disp_wyt_async_wytrecover_ret",
         ONEWAY, VOID(clntrm_wyt_disp_async_wytrecover_update_2(&f.wr, c))},
        {"wyt_disp_async_wytupdate_update", RM_WYT_DISP_ASYNC_WYTUPDATE_UPDATE, "disp_wyt_async_wytupdate_ret",
         ONEWAY, VOID(clntrm_wyt_disp_async_wytupdate_update_2(&f.wu, c))},
        {"validate_deviceless_session", RM_VALIDATE_DEVICELESS_SESSION, "RM_VALIDATE_DEVICELESS_SESSION_args",
         SYNC, RES(bool_t, clntrm_validate_deviceless_session_2(&f.vda.ssid, f.vda.value, f.vda.mode, c, r))},
        {"snmd_report_conn_check", RM_SNMD_REPORT_CONN_CHECK, "RM_SNMD_REPORT_CONN_CHECK_args", ONEWAY,
         VOID(clntrm_snmd_report_conn_check_2(f.ccp, c))},
        {"get_protection_info", RM_GET_PROTECTION_INFO, "RM_GET_PROTECTION_INFO_args", SYNC,
         RES(protection_info_reply, clntrm_get_protection_info_2(f.lua.s1, f.lua.s2, c, r))},
    };
    // The stub listed twice is check_fs_done, once with a list and once without. The count has to
    // be changed by hand when a stub is added, which guards against a row being lost unnoticed.
    EXPECT_EQ(sizeof rows / sizeof rows[0], 64u); // every stub, one twice
    // Any value other than 0 and 1 would do. A stub that answered a fixed 1 instead of its last
    // argument would be told apart by it.
    const int ok = 7; // what the report forms answer on success
    for (const stub_row &r : rows) {
        SCOPED_TRACE(r.name);
        std::string want;
        // Without an argument record want stays empty, and the stub must then send no argument
        // bytes.
        if (r.args != nullptr) {
            auto it = wires().find(r.args);
            ASSERT_NE(it, wires().end()) << r.args;
            want = it->second;
        }
        const bool sync = r.kind == SYNC;
        // The success answer: 7 for the two report kinds, which hand back their last argument, and
        // 1 for the synchronous and the plain one-way stubs.
        const int yes = r.kind == ONEWAY_OK || r.kind == ONEWAY_MULTI ? ok : 1;
        // Each status, and the stub's answer to it.
        const struct {
            // The answers over the four statuses in order are 1 0 0 0 for SYNC, 1 1 0 0 for
            // ONEWAY, 7 7 0 0 for ONEWAY_OK and 7 7 7 0 for ONEWAY_MULTI. A time-out is the normal
            // end of a call that does not wait, so only synchronous stubs treat it as a failure.
            // RPC_CANTRECV fails for every kind.
            enum clnt_stat st;
            int answer;
        } cases[] = {{RPC_SUCCESS, yes},
                     {RPC_TIMEDOUT, sync ? 0 : yes},
                     {RPC_PROCUNAVAIL, r.kind == ONEWAY_MULTI ? yes : 0},
                     {RPC_CANTRECV, 0}};
        for (const auto &k : cases) {
            SCOPED_TRACE(k.st);
            // A new fake for each status, so the procedure and the bytes checked below come from
            // this call and not from the one before. It is given the time-out this kind of stub
            // should use: RM_CALL_TIMEOUT when it waits, 0 when it does not.
            mediatest::fakeclnt fake(sync ? RM_CALL_TIMEOUT : 0);
            fake.after = k.st;
            EXPECT_EQ(r.call(&fake.clnt, ok), k.answer);
            EXPECT_EQ(fake.proc, r.proc);
            // These checks hold for the failing statuses too: the status is the reply's, and the
            // request must have been encoded in full by then.
            EXPECT_TRUE(fake.encoded);
            EXPECT_EQ(xdrwire::hex(fake.args), want);
        }
    }
}

#undef RES
#undef VOID

} // namespace

// A generated stub given no connection makes no call and answers failure with
// its result cleared, as the hand-written stubs answered.
TEST(RmStubs, WithoutAConnectionAStubFailsAndLeavesItsResultClear)
{
    RM_RECOVER_NEED_args a;
    memset(&a, 0, sizeof a);
    rm_mount res;
    // Filled with a non-zero pattern first, so that a result the stub never touched cannot pass
    // for a cleared one.
    memset(&res, 0xa5, sizeof res);
    EXPECT_EQ(clntrm_recover_need_2(&a, nullptr, &res), nullptr);
    rm_mount zero;
    memset(&zero, 0, sizeof zero);
    // Compares the raw bytes of the whole record, padding included, so the stub has to clear all
    // of it and not only some members. The zero record is made with memset for the same reason.
    EXPECT_EQ(memcmp(&res, &zero, sizeof res), 0);
    // The argument is null here as well, so a stub without a connection must give up before it
    // looks at its argument.
    EXPECT_FALSE(clntrm_label_done_2(nullptr, nullptr));
    EXPECT_FALSE(clntrm_null_2(nullptr));
}
