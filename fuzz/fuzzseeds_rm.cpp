// Seeds of the resource manager reply target, made by our own encoders.
#include "bxr/lib/rm/rmprog.h"
#include "fuzz/seedenc.h"
#include "rpc/lib/xdr_liblocal.h"

#include <string.h>
#include <string>

using kpseed::enc;
using kpseed::putfn;
using kpseed::w;

// Fills one value for each reply type, mostly from literals and locals, encodes them all into a
// table and puts each entry with a leading byte that picks the reply type. Hand-made word
// sequences follow as regressions, and the few lists the library helpers allocated are freed last.
void rmseeds(putfn put)
{
    rm_daemon dae = {};
    dae.dae_int = 2;
    dae.dae_long = -3;
    msg_structext_populate(&dae.dae_msg, 0, "%s", STX_KIND_TEXT, "daemon ready");
    rm_unmount um = {1, (char *)"vol-1", (char *)"dev-1"};
    rm_mount mt = {};
    mt.mt_text1 = (char *)"vol-1";
    mt.mt_text4 = (char *)"pool";
    mt.mt_flag2 = 1;
    memset(mt.mt_volid.bytes, 3, sizeof mt.mt_volid.bytes);
    attrlist_add(&mt.mt_attrs, "volume", "vol-1");
    errinfo err = {};
    err.code = 53001;
    err.text = (char *)"batch refused";
    mdb_op_t op = {};
    // The operation kind is held both here and inside op_param, and the two are set alike.
    op.op_type = MDB_OP_MARK_SS;
    op.op_param.op_kind = MDB_OP_MARK_SS;
    vallist_add(&op.op_param.arm.op_ids, "ssid-1");
    op.op_param.arm.op_value2 = 9;
    mdb_op_result_t res = {MDB_OP_DONE, &op};
    protection_info p2 = {nullptr, (char *)"p2", (char *)"b", (char *)"c"};
    // The list runs from p1 to p2 and ends at the null there; p2 is declared first because p1
    // takes its address. Both nodes live on the stack and must not be freed.
    protection_info p1 = {&p2, (char *)"p1", (char *)"a", (char *)"b"};
    protection_info_reply pr = {};
    pr.pi_list = &p1;
    protection_info_reply prerr = {};
    prerr.status = 1;
    // This copies the structure only, so both errors share one text. That is harmless because the
    // text is a literal nobody frees.
    prerr.pi_err = err;
    rm_session_v3 sess = {};
    sess.rs_text1 = (char *)"client";
    // Needs more than 32 bits: a coder that kept only the low half would give 1.
    sess.rs_count1 = 0x100000001ull;
    sess.rs_id = 4711;
    attrlist_add(&sess.rs_attrs, "k", "v");
    rm_devop_multi dm = {};
    dm.rm_volname = (char *)"vol";
    // The type names the union member that is filled next, so the two have to change together.
    dm.mm_action.mm_type = MM_ERROR;
    dm.mm_action.u.mm_error.err_value = 7;
    mmd_info_t mmd = {3, 44, 1, (char *)"ndmp", MM_READY};
    snode_info_t node = {};
    node.sn_name = (char *)"sn";
    node.sn_mmd_info = {1, &mmd};
    snmd_info_t snmd = {};
    snmd.snmd_state = SNMD_READY;
    snmd.snmd_nodes = {1, &node};
    rm_disp_wyt_proxy_agent ag = {};
    ag.pa_text1 = (char *)"proxy";
    disp_wyt_async_wyt_info_ret wi = {};
    wi.wi_text1 = (char *)"info";
    wi.wi_agents = &ag;
    // The bytes are made while this table is initialised, so every value above must be complete by
    // here. Pick 7 appears twice, once for the list and once for the error.
    struct {
        int pick;
        const char *name;
        std::string bytes;
    } seeds[] = {
        {0, "daemon", enc(xdr_rm_daemon, &dae)},
        {1, "unmount", enc(xdr_rm_unmount, &um)},
        {2, "mount", enc(xdr_rm_mount, &mt)},
        {3, "mount-short", enc(xdr_rm_mount_short, &mt)},
        {4, "mount-ext", enc(xdr_rm_mount_ext, &mt)},
        {5, "batch-error", enc(xdr_errinfo, &err)},
        {6, "mdbop-result", enc(xdr_mdb_op_result_t, &res)},
        {7, "protection-list", enc(xdr_protection_info_reply, &pr)},
        {7, "protection-error", enc(xdr_protection_info_reply, &prerr)},
        {8, "session-v3", enc(xdr_rm_session_v3, &sess)},
        {9, "devop-multi", enc(xdr_rm_devop_multi, &dm)},
        {10, "snmd-info", enc(xdr_snmd_info_t, &snmd)},
        {11, "wyt-info", enc(xdr_disp_wyt_async_wyt_info_ret, &wi)},
    };
    // Each entry is put twice, the second time with the top bit of the first byte set: pick 3
    // gives 0x03 and 0x83. Picks have to stay below 0x80 to remain distinct from that bit.
    for (const auto &s : seeds)
        for (int peer : {0, 0x80})
            put("corpus", "rm_replies", std::string(s.name) + (peer ? "-peer" : ""),
                std::string(1, char(s.pick | peer)) + s.bytes);
    // Unknown discriminants, list words other than 0 and 1, counts beyond the bytes held.
    put("regressions", "rm_replies", "protection-status-2", std::string(1, '\7') + w(2));
    // Status 0, a word 1 announcing an entry, three empty texts, then 7 where the word for a next
    // entry belongs.
    put("regressions", "rm_replies", "protection-more-7",
        std::string(1, '\7') + w(0) + w(1) + w(0) + w(0) + w(0) + w(7));
    put("regressions", "rm_replies", "op-kind-16",
        std::string(1, '\6') + w(4) + w(1) + w(16) + w(0) + w(0) + w(0) + w(0) + w(0) + w(0) + w(16));
    // The escape is octal, so this byte is 9, the pick of devop-multi; \12 below is 10, the pick
    // of snmd-info.
    put("regressions", "rm_replies", "devop-action-15",
        std::string(1, '\11') + w(0) + w(0) + w(0) + w(0) + w(15));
    // The last word is a count of 2 to the power 30, with no bytes after it.
    put("regressions", "rm_replies", "snmd-nodes-2p30",
        std::string(1, '\12') + w(0) + w(0) + w(0) + w(0) + w(0) + w(0) + w(0x40000000));
    // Only what the helpers allocated is released: the message, two attribute lists and one value
    // list. The seeds hold their own bytes by now.
    msg_structext_depopulate(&dae.dae_msg);
    attrlist_free(mt.mt_attrs);
    vallist_free(op.op_param.arm.op_ids);
    attrlist_free(sess.rs_attrs);
}
