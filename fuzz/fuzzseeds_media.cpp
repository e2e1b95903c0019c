// Seeds of the media and index record targets, made by our own encoders.
#include "bxr/lib/media/bxrfx_rec.h"
#include "bxr/lib/media/mmd_rec.h"
#include "bxr/lib/media/mmdb5_rec.h"
#include "bxr/lib/media/mmdb_rec.h"
#include "bxr/lib/media/zqlayout.h"
#include "bxr/lib/media/zqrecdb.h"
#include "bxr/lib/rap/rap_xdr.h"
#include "bxr/lib/rap/rapcrypt.h"
#include "bxr/lib/idlist.h"
#include "fuzz/seedenc.h"
#include "liblocal/kp_attrlist.h"
#include "rpc/lib/xdr_liblocal.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

namespace
{

using kpseed::enc;
using kpseed::putfn;
using kpseed::w;

// Builds save-set, volume and query records on the stack, encodes them through their XDR routines
// and passes the bytes to put with a folder, a target and a seed name. An input for mmdb_records
// opens with a selector byte: the low bits are the pick column, naming the record form, and 0x80
// marks the "-peer" twin, whose body is the same. Picks have to stay below 0x80 or the two parts
// would run together; pick 12 gives 0x0C and 0x8C.
void mmdbseeds(putfn put)
{
    // Ids of one repeated byte, twenty 0x11 and twenty 0x22, are easy to tell apart in the encoded
    // bytes.
    kpui_t a, b;
    memset(a.bytes, 0x11, 20);
    memset(b.bytes, 0x22, 20);
    ssfrag_t frags[2] = {{0, a, 1, 2, 3, -1}, {65536, b, 4, 5, 6, 7}};
    // Only the first clone is filled in. The second stays zeroed, so one encoded save set covers
    // both a clone with two fragments and a clone with an empty fragment list.
    ssclone_t clones[2] = {};
    clones[0].ssc_cloneid = 1700000001;
    clones[0].ssc_flag = SSCF_INCOMPLETE;
    clones[0].ssc_frag.ssc_frag_len = 2;
    clones[0].ssc_frag.ssc_frag_val = frags;
    ss_t ss = {};
    ss.ss_ssid = a;
    ss.ss_clientid = b;
    ss.ss_level = 9;
    ss.ss_time = ss.ss_basetime = 1700000000;
    ss.ss_flags = SSF_ENDED | SSF_CHECKPOINT;
    ss.ss_host = (char *)"client";
    ss.ss_name = (char *)"/data";
    ss.ss_size = 12345;
    ss.ss_retent = 86400;
    // The attribute list grows from the null head left by the zeroed ss. The volume and the select
    // info below borrow the same head, so it has one owner and is freed once, after the last
    // encoding.
    attrlist_add(&ss.ss_al, "*snapset", "Yes");
    ss.ss_clones.ss_clones_len = 2;
    ss.ss_clones.ss_clones_val = clones;
    kpui_t ids[2] = {a, b};
    vol_t vol = {};
    vol.v_volid = b;
    vol.v_name = (char *)"vol.001";
    vol.v_family = (char *)"cloud";
    vol.v_pool = (char *)"Default";
    vol.v_flags = VF_FULL;
    vol.v_al = ss.ss_al;
    vol.v_ssids = {2, ids};
    errinfo err = {};
    err.code = 83001;
    err.text = (char *)"media database down";

    // Lists are linked from the tail, since a node takes the address of its successor. Both nodes
    // of s1 point at the same stack record, so these lists may be encoded but not given to a
    // routine that frees what it walks.
    ss_lst s2 = {nullptr, &ss}, s1 = {&s2, &ss};
    vol_lst v1 = {nullptr, &vol};
    ss_err_lst e1 = {nullptr, a, err};
    volid_list vl = {nullptr, b};
    client_id_map cm = {a, (char *)"client"};
    client_id_map_lst c2 = {nullptr, &cm}, c1 = {&c2, &cm};
    int64_t times[2] = {1, 2};
    // Counted arrays are written as length and pointer. The length has to match the array behind
    // it, here two times and two ids, because the encoder has nothing else to tell it where to
    // stop.
    ss_clone_del_lst d1 = {nullptr, a, {2, times}, {2, ids}};
    select_vol_info si = {};
    si.svi_text1 = (char *)"Default";
    si.svi_range = {0, 1800000000, 8192};
    si.svi_al = ss.ss_al;
    ssid_lst i2 = {nullptr, b}, i1 = {&i2, a};

    // Successful replies carry a list and a zeroed error; r1e turns that round with a null list
    // and a filled error, so both branches of the reply get a seed.
    ss_rslt r1 = {MMDB_STATUS_OK, &s1, {}}, r1e = {MMDB_STATUS_FAILED, nullptr, err};
    ssr_rslt r2 = {MMDB_STATUS_OK, &s1, MMDB_MORE_SAMETIME, {}};
    ssid_rslt r3 = {MMDB_STATUS_OK, &e1, {}};
    vol_rslt r4 = {MMDB_STATUS_OK, &v1, {}};
    volr_rslt r5 = {MMDB_STATUS_OK, &v1, MMDB_MORE_AFTER, {}};
    // Unlike its neighbours this reply type takes the error before the list, and the failed reply
    // here fills both.
    volf_rslt r6 = {MMDB_STATUS_FAILED, err, &vl};
    client_id_rslt r7 = {MMDB_STATUS_OK, &cm, {}};
    // Reply shapes the save-set and volume queries tell apart: a list whose first node has no record,
    // an indicator the client does not know, and error replies of each list shape.
    ss_lst hollow = {nullptr, nullptr};
    ss_rslt r1h = {MMDB_STATUS_OK, &hollow, {}};
    // In r2x only the indicator, 7, is unusual; the status and the two-node list around it are the
    // ordinary ones of r2.
    ssr_rslt r2x = {MMDB_STATUS_OK, &s1, 7, {}}, r2e = {MMDB_STATUS_FAILED, nullptr, 0, err};
    ssid_rslt r3e = {MMDB_STATUS_FAILED, nullptr, err};
    vol_rslt r4e = {MMDB_STATUS_FAILED, nullptr, err};
    volr_rslt r5e = {MMDB_STATUS_FAILED, nullptr, 0, err};

    // The bytes member is computed while the table is initialised, so the records above must be
    // complete by this point and later changes to them do not reach a seed. Rows may share a pick:
    // 2 covers the good, failed, hollow and not-found forms of one reply. The not-found row and
    // the "-none" row are put together from single words instead of a filled reply structure.
    struct {
        int pick;
        const char *name;
        std::string bytes;
    } seeds[] = {
        {0, "ss", enc(xdr_ss_t, &ss)},
        {1, "vol", enc(xdr_vol_t, &vol)},
        {2, "ss-rslt", enc(xdr_ss_rslt, &r1)},
        {2, "ss-rslt-error", enc(xdr_ss_rslt, &r1e)},
        {3, "ssr-rslt", enc(xdr_ssr_rslt, &r2)},
        {4, "ssid-rslt", enc(xdr_ssid_rslt, &r3)},
        {5, "vol-rslt", enc(xdr_vol_rslt, &r4)},
        {6, "volr-rslt", enc(xdr_volr_rslt, &r5)},
        {7, "volf-rslt", enc(xdr_volf_rslt, &r6)},
        {2, "ss-rslt-hollow", enc(xdr_ss_rslt, &r1h)},
        {2, "ss-rslt-notfound", w(MMDB_STATUS_NOTFOUND) + enc(xdr_errinfo, &err)},
        {3, "ssr-rslt-more-unknown", enc(xdr_ssr_rslt, &r2x)},
        {3, "ssr-rslt-error", enc(xdr_ssr_rslt, &r2e)},
        {4, "ssid-rslt-error", enc(xdr_ssid_rslt, &r3e)},
        {5, "vol-rslt-error", enc(xdr_vol_rslt, &r4e)},
        {6, "volr-rslt-error", enc(xdr_volr_rslt, &r5e)},
        {8, "client-id-rslt", enc(xdr_client_id_rslt, &r7)},
        {8, "client-id-rslt-none", w(32)},
        {9, "select-vol-info", enc(xdr_select_vol_info, &si)},
        {10, "clone-del-lst", enc(xdr_ss_clone_del_lst, &d1)},
        {11, "client-id-map-lst", enc(xdr_client_id_map_lst, &c1)},
        {12, "ssid-lst", enc(xdr_ssid_lst, &i1)},
    };
    for (const auto &s : seeds)
        for (int peer : {0, 0x80})
            put("corpus", "mmdb_records", std::string(s.name) + (peer ? "-peer" : ""),
                std::string(1, char(s.pick | peer)) + s.bytes);
    for (int peer : {0, 0x80}) {
        std::string k = peer ? "-peer" : "";
        // A volume claiming 2^30 save-set ids with two sent; a list whose more word is 2.
        std::string v = enc(xdr_vol_t, &vol);
        // The encoded volume ends with its id array: a 4-byte count and two 20-byte ids, 4 + 2 *
        // 20 = 44 bytes. Going back 44 from the end therefore lands on the count. Changing the
        // number of ids in vol, or encoding a field after them, moves that position and this
        // offset must follow.
        v.replace(v.size() - 44, 4, w(0x40000000));
        put("regressions", "mmdb_records", "vol-ssids-2p30" + k, std::string(1, char(1 | peer)) + v);
        // Selector 12 is the id list. It is written out as id, more word, id, more word, with no
        // word ahead of the first id; a final 0 ends it.
        put("regressions", "mmdb_records", "more-word-2" + k,
            std::string(1, char(12 | peer)) + std::string(20, 'a') + w(2) + std::string(20, 'b') + w(0));
    }
    // The version-5 forms of the same records.
    ss_rslt r5s = {MMDB_STATUS_OK, &s1, {}};
    // The version-5 volume reply is given MMDB_MORE_NONE, where r5 above holds MMDB_MORE_AFTER.
    volr_rslt r5v = {MMDB_STATUS_OK, &v1, MMDB_MORE_NONE, {}};
    // Picks are numbered afresh for each target: 6 is the select info here but a volume reply in
    // the table above. The records are the same structures as before, passed through the version-5
    // routines, so the two tables differ in encoding and not in content.
    struct {
        int pick;
        const char *name;
        std::string bytes;
    } seeds5[] = {
        {0, "ss5", enc(xdr_ss5_t, &ss)},
        {1, "vol5", enc(xdr_vol5_t, &vol)},
        {2, "ss5-rslt", enc(xdr_ss5_rslt, &r5s)},
        {3, "ssr5-rslt", enc(xdr_ssr5_rslt, &r2)},
        {4, "vol5-rslt", enc(xdr_vol5_rslt, &r4)},
        {5, "volr5-rslt", enc(xdr_volr5_rslt, &r5v)},
        {6, "select-vol5-info", enc(xdr_select_vol5_info, &si)},
        {7, "ssids5", enc(xdr_ssids5_t, &vol.v_ssids)},
    };
    for (const auto &s : seeds5)
        for (int peer : {0, 0x80})
            put("corpus", "mmdb5_records", std::string(s.name) + (peer ? "-peer" : ""),
                std::string(1, char(s.pick | peer)) + s.bytes);
    // XDR pads a string to a multiple of four, so a length word of 65 is followed by 68 bytes. The
    // selector is written as a one-character string because "\0" as a plain literal would append
    // nothing.
    put("regressions", "mmdb5_records", "name-of-65",
        std::string(1, '\0') + w(0) + w(0) + w(0) + w(0) + w(0) + w(65) + std::string(68, 'n'));
    // This one call also covers the heads copied into vol and si; freeing either of those too
    // would release the list twice.
    attrlist_free(ss.ss_al);
}

// Makes inputs for two kinds of encrypted data, told apart by the first byte: 0 goes before the
// text forms and 1 before the binary output of the passphrase routine.
void rapcryptseeds(putfn put)
{
    static const unsigned char key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    vallist list = nullptr;
    vallist_add(&list, "appliance password");
    // Encryption replaces the text held in the list node, which is why the seed below reads
    // list->text again. A non-null result is an error, and the program stops there instead of
    // storing a seed that was not encrypted.
    if (rap_s_encrypt_withkey(&list, key, 16) != nullptr) exit(1);
    put("corpus", "rapcrypt", "keyed", std::string(1, '\0') + list->text);
    vallist_free(list);
    put("corpus", "rapcrypt", "legacy", std::string(1, '\0') + "\x09\x07\x0f");
    put("corpus", "rapcrypt", "fixed", std::string(1, '\0') + "\t$1$$00112233445566778899aabbccddeeff");
    unsigned char *buf = nullptr;
    size_t len = 0;
    // The length 18 counts the characters of the text without its terminator. The routine
    // allocates buf, which is released with free below.
    if (aes_encrypt_with_sha_key("secret for a child", 18, "phrase", &buf, &len) != nullptr) exit(1);
    // The output is binary and may contain zero bytes, so it is copied by length and not as a C
    // string.
    put("corpus", "rapcrypt", "passphrase", std::string(1, '\1') + std::string((const char *)buf, len));
    free(buf);
    // 21 counts the bytes after the selector: the tab, "$1$", sixteen letters and the closing "$",
    // 1 + 3 + 16 + 1.
    put("regressions", "rapcrypt", "keyed-21", std::string(1, '\0') + "\t$1$ABCDEFGHIJKLMNOP$");
    // 33 bytes is two 16-byte AES blocks and one byte more, so this input does not end on a block
    // boundary.
    put("regressions", "rapcrypt", "passphrase-33", std::string(1, '\1') + std::string(33, 'x'));
}

// Fills one reply or argument record for each resource-protocol form and encodes it under its own
// pick. The attribute list al is shared by nearly all of them without copying, so it must outlive
// the whole table.
void rapseeds(putfn put)
{
    attrlist al = nullptr;
    attrlist_add(&al, "name", "client1");
    attrlist_add(&al, "type", "NSR client");
    resid a = {}, b = {};
    a.rid_bytes[0] = 1, a.rid_seq = 2;
    b.rid_bytes[0] = 3, b.rid_seq = 4;
    residlist i2 = {nullptr, b}, i1 = {&i2, a};
    reslist l2 = {nullptr, al, b}, l1 = {&l2, al, a};
    errinfo err = {};
    err.code = 30002;
    err.text = (char *)"no such resource";
    getids_reply g = {{RAP_OK, {}}, {1700000000, &i1}};
    // The failed retrieve has a null resource list next to a filled error; the good one chains two
    // resources that share al.
    retrieve_reply r = {{RAP_OK, {}}, {&l1}}, re = {{RAP_FAILED, err}, {nullptr}};
    // This status comes with both a filled error and a result, unlike the plain RAP_OK replies,
    // whose error is left zeroed.
    update_reply u = {{RAP_OK_MSG, err}, {a}};
    create_reply c = {{RAP_OK, {}}, {{al, a}}};
    delete_reply d = {{RAP_FAILED, err}};
    append_reply ap = {{RAP_OK, {}}, {b}};
    char *grp[2] = {(char *)"staff", (char *)"wheel"};
    krzmauth_parms kp = {};
    kp.issue_time = kp.expire_time = 1700000000;
    kp.domain_type = (char *)"nis";
    kp.domain = (char *)"dom";
    kp.host = (char *)"client";
    kp.user = (char *)"root";
    kp.groups.groups_len = 2;
    kp.groups.groups_val = grp;
    kp.attrs = al;
    krzmparms_reply pr = {};
    pr.status = RAP_OK;
    pr.parms = kp;
    // Only the status and the moved part are set, the rest being zero. The same record is encoded
    // by the current and by the old routine, picks 6 and 7, giving the moved answer in both
    // layouts.
    krzmparms_reply pm = {};
    pm.status = RAP_MOVED;
    pm.moved = {(char *)"server2", 390109, 2, (char *)"bxrmmdbd", al};
    krzmauth_ocred cred = {4, (char *)"cred"};
    krzmsvc_parms svc = {(char *)"h", 390103, 6, (char *)"bxrmmdbd", al};
    krzmauth_reply ar = {{RAP_OK, {}}, {&cred, &svc}, {}};
    krzmnonce_reply nr = {{RAP_OK, {}}, {{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'}}};
    resource res = {al, a};
    rap_event_notification_args ev = {7, &res, al};
    KRZM_AUTH_args aa = {(char *)"bxrmmdbd", &kp};
    // As in the save-set table, encoding happens during initialisation. Picks 8 and 9 likewise
    // send one authentication reply through the current and the old layout.
    struct {
        int pick;
        const char *name;
        std::string bytes;
    } seeds[] = {
        {0, "getids", enc(xdr_getids_reply, &g)},
        {1, "retrieve", enc(xdr_retrieve_reply, &r)},
        {1, "retrieve-failed", enc(xdr_retrieve_reply, &re)},
        {2, "update-msg", enc(xdr_update_reply, &u)},
        {3, "create", enc(xdr_create_reply, &c)},
        {4, "delete-failed", enc(xdr_delete_reply, &d)},
        {5, "append", enc(xdr_append_reply, &ap)},
        {6, "parms", enc(xdr_krzmparms_reply, &pr)},
        {6, "parms-moved", enc(xdr_krzmparms_reply, &pm)},
        {7, "parms-old-moved", enc(xdr_krzmparms_reply_old, &pm)},
        {8, "auth", enc(xdr_krzmauth_reply, &ar)},
        {9, "auth-old", enc(xdr_krzmauth_reply_old, &ar)},
        {10, "nonce", enc(xdr_krzmnonce_reply, &nr)},
        {11, "event", enc(xdr_rap_event_notification_args, &ev)},
        {12, "auth-args", enc(xdr_KRZM_AUTH_args, &aa)},
    };
    for (const auto &s : seeds)
        for (int peer : {0, 0x80})
            put("corpus", "rap_records", std::string(s.name) + (peer ? "-peer" : ""),
                std::string(1, char(s.pick | peer)) + s.bytes);
    // Character escapes such as '\5' are octal, which makes no difference up to 7; from pick 8 on
    // the digits no longer match the decimal pick column.
    put("regressions", "rap_records", "append-status-1", std::string(1, '\5') + w(1) + w(0) + w(0));
    put("regressions", "rap_records", "groups-513",
        std::string(1, '\14') + w(1) + "x\0\0\0" + w(1) + w(0) + w(0) + w(0) + w(0) + w(0) + w(0) + w(0) +
            w(0) + w(513));
    // By now the encoded strings hold their own bytes, so the list that the records still point to
    // can go.
    attrlist_free(al);
}

// Encodes file-index records, queries and replies for bxrfx_records. One full record, one nearly
// empty record and a null pointer are reused in several replies, so a change to rec alters many
// seeds at once.
void bxrfxseeds(putfn put)
{
    idlist info = {(char *)"-x", nullptr};
    // A chain of two entries, linked from the tail; only the first has an info list, so the null
    // case is covered as well.
    asmrec ar2 = {nullptr, (char *)"xlate", nullptr}, ar1 = {&info, (char *)"uasm", &ar2};
    char fidb[4] = {1, 2, 3, 4}, cattr[3] = {'a', 'b', 'c'};
    idxrec6 rec = {}, rec2 = {};
    // The id is 2^32 + 1, so it does not fit in 32 bits and both halves of its encoding are
    // non-zero.
    rec.sr_id = 0x100000001ull, rec.sr_size = 4096, rec.sr_savetime = 1700000000, rec.sr_appid = 68;
    rec.sr_filename = (char *)"/data/home/a.txt";
    // The file id and the client attribute are counted bytes without a terminator, so their
    // lengths are set by hand and must agree with fidb and cattr.
    rec.fileid_len = 4, rec.fileid_val = fidb;
    rec.sr_ar = &ar1;
    rec.sr_catype = 4;
    rec.clientattr_len = 3, rec.clientattr_val = cattr;
    rec2.sr_filename = (char *)"/";
    // The null in the middle makes the encoder write an absent record between two present ones;
    // the count is still 3.
    idxrec6p ptrs[3] = {&rec, nullptr, &rec2};
    bxrfx_last cur;
    memset(cur.bl_bytes, 0x5A, sizeof cur.bl_bytes);
    // The length comes first, then the bytes; the fid is shared by the filter key and by the
    // version-6 query.
    bxrfx_fid fid = {4, fidb};
    // The key type decides which member is filled: a path key has its text and no file id, a
    // file-id key the reverse.
    bxrfx6_filter_key keys[2] = {{LOOKUP_KEY_PATH, (char *)"/data", nullptr},
                                 {LOOKUP_KEY_FILEID, nullptr, &fid}};
    // A range uses the pair at the end and leaves the single value 0, while the one-sided
    // comparison uses the single value and leaves the pair 0.
    bxrfx6_qtime qts[2] = {{BXRFX_TM_RANGE, 0, {1, 2}}, {BXRFX_TM_GE, 5, {0, 0}}};
    bxrfx6_multi_query mq = {};
    mq.appid = 68;
    mq.keys.type = LOOKUP_TYPE_KEYS;
    mq.keys.keys = {2, keys};
    mq.keys.ret_type = LOOKUP_RET_ALL;
    mq.max_recs = 100;
    mq.qtimes = {2, qts};
    errinfo err = {};
    err.code = 83001;
    err.text = (char *)"index down";
    // One query of the two succeeds and the other fails with its own error, while the reply mr
    // that wraps them reports success: a failure inside a good reply.
    bxrfx6_one_lookup_res one[2] = {};
    one[0].recs = {3, ptrs};
    one[1].status = BXRSTATUS_FAIL;
    one[1].err = err;
    bxrfx6_lookup_res lr = {BXRSTATUS_OK, &cur, {3, ptrs}, {}};
    bxrfx6_multi_lookup_res mr = {BXRSTATUS_OK, &cur, {2, one}, {}};
    // The older reply takes the same records but a null cursor, so a reply without a cursor is
    // covered here.
    bxrfx_lookup_res lr5 = {BXRSTATUS_OK, nullptr, {3, ptrs}, {}};
    char hb[3] = {'h', 'd', 'l'};
    bxrfx_start_res sr = {BXRSTATUS_OK, {3, hb}, {}};
    bxrstat_lst sl = {BXRSTATUS_OK, 3, {}};
    bxrfx6_info_res ir = {BXRSTATUS_OK, {1, 2, 3}, {}};
    bxrfx_info_res ir5 = {BXRSTATUS_FAIL, {}, err};
    bxrfx_sinfo si = {(char *)"a", (char *)"b", 1, BXRFX_STYPE_SAVE, (char *)"c", (char *)"d"};
    bxrfx_sessions_res ses = {BXRSTATUS_OK, {1, &si}, {}};
    bxrfx6_query q6 = {(char *)"/data", &fid, 68, {BXRFX_TM_EQ, 7, {0, 0}}};
    BXRFX_LOOKUP_6_args la = {{3, hb}, &cur, &q6, 50};
    bxrfx_query q5 = {(char *)"/data", nullptr, {BXRFX_TM_LT, 9}};
    // The full record appears under picks 0 and 1, once in the version-6 and once in the version-5
    // encoding.
    struct {
        int pick;
        const char *name;
        std::string bytes;
    } seeds[] = {
        {0, "idxrec6", enc(xdr_idxrec6, &rec)},
        {1, "v5idxrec", enc(xdr_v5idxrec, &rec)},
        {2, "lookup-res", enc(xdr_bxrfx6_lookup_res, &lr)},
        {3, "multi-lookup-res", enc(xdr_bxrfx6_multi_lookup_res, &mr)},
        {4, "lookup5-res", enc(xdr_bxrfx_lookup_res, &lr5)},
        {5, "multi-query", enc(xdr_bxrfx6_multi_query, &mq)},
        {6, "start-res", enc(xdr_bxrfx_start_res, &sr)},
        {7, "stat-lst", enc(xdr_bxrstat_lst, &sl)},
        {8, "info-res", enc(xdr_bxrfx6_info_res, &ir)},
        {9, "info5-res-error", enc(xdr_bxrfx_info_res, &ir5)},
        {10, "sessions-res", enc(xdr_bxrfx_sessions_res, &ses)},
        {11, "lookup-args", enc(xdr_BXRFX_LOOKUP_6_args, &la)},
        {12, "query5", enc(xdr_bxrfx_query, &q5)},
    };
    for (const auto &s : seeds)
        for (int peer : {0, 0x80})
            put("corpus", "bxrfx_records", std::string(s.name) + (peer ? "-peer" : ""),
                std::string(1, char(s.pick | peer)) + s.bytes);
    // Counts beyond the bytes held and beyond the protocol's limits.
    put("regressions", "bxrfx_records", "records-2p30",
        std::string(1, '\2') + w(0) + w(0) + w(0x40000000) + w(1));
    // Selector 5 is the multi-query. It claims 10001 keys with a single word after the count.
    put("regressions", "bxrfx_records", "keys-10001", std::string(1, '\5') + w(68) + w(1) + w(10001) + w(3));
    put("regressions", "bxrfx_records", "status-2", std::string(1, '\7') + w(2) + w(0));
}

// Catalogue paths as the layout writes them, and names of its folders.
void zqlayoutseeds(putfn put)
{
    // Receives the path that the layout code builds; only the "dirname" seed uses it, the others
    // being spelled out by hand.
    char ss[ZQ_PATH_SIZE];
    err_free(zq_get_ss_path("/su1/dev", "host", 1, "db1", 1700012345, ss, sizeof ss));
    // The folder number is the save time divided by 10000 without remainder: 1700012345 / 10000 =
    // 170001. A changed time in the file name needs a matching folder.
    std::string rec = "/su1/dev/host/0/2.0/meta_rec/db1/_ts10k_170001/1700012345.rec";
    // The selector byte picks the path routine here, and there is no "-peer" twin. Selector 0
    // takes both a record file name and a bare folder number.
    put("corpus", "zqlayout_paths", "ts-name", std::string(1, '\0') + "1700012345.rec");
    put("corpus", "zqlayout_paths", "ts-bucket", std::string(1, '\0') + "170001");
    put("corpus", "zqlayout_paths", "meta-path", std::string(1, '\1') + rec);
    put("corpus", "zqlayout_paths", "ltr-path", std::string(1, '\2') + rec);
    put("corpus", "zqlayout_paths", "dirname", std::string(1, '\3') + ss);
    put("corpus", "zqlayout_paths", "subspace", std::string(1, '\4') + rec);
    // A "." and two further folders take the place of the database name. Time 1 falls into folder
    // 0, since 1 / 10000 is 0.
    put("corpus", "zqlayout_paths", "subspace-dot",
        std::string(1, '\4') + "/su1/dev/host/0/2.0/meta_rec/./a/b/_ts10k_0/1.rec");
    // The older layout has neither the "2.0/meta_rec" part nor a time folder, and it has a
    // selector of its own.
    put("corpus", "zqlayout_paths", "subspace-v1",
        std::string(1, '\5') + "/su1/dev/host/0/db1/index/1700012345.rec");
    // This is 2^64, one more than the largest unsigned 64-bit value.
    put("regressions", "zqlayout_paths", "ts-overflow", std::string(1, '\0') + "18446744073709551616");
    // Nothing follows the folder marker, so a parser that steps past it stands at the end of the
    // string.
    put("regressions", "zqlayout_paths", "meta-at-end", std::string(1, '\1') + "/2.0/meta_rec/");
    // The path stops one letter short of "meta_rec", so a search for the full name finds no match.
    put("regressions", "zqlayout_paths", "subspace-short",
        std::string(1, '\4') + "/su1/dev/host/0/2.0/meta_re");
}

// Save-set rows of record files as the media records' writer encodes them.
void zqrecdbseeds(putfn put)
{
    // Hides the shared enc inside this function. The memory stream cannot grow, so a row over 8192
    // bytes fails to encode and gives an empty string. The position is read before the stream is
    // destroyed, and it trims the buffer to the bytes written.
    auto enc = [](ss_t &ss) {
        std::string buf(8192, '\0');
        XDR x;
        __krzm_xdrmem_create(&x, buf.data(), (unsigned int)buf.size(), XDR_ENCODE);
        if (!xdr_ss_t(&x, &ss)) return std::string();
        buf.resize(xdr_getpos(&x));
        xdr_destroy(&x);
        return buf;
    };
    ss_t ss;
    // Zeroing gives null pointers and empty lists, so fields not set below encode as absent or
    // zero.
    memset(&ss, 0, sizeof ss);
    ss.ss_time = 1;
    ss.ss_name = (char *)"n";
    ss.ss_host = (char *)"host";
    put("corpus", "zqrecdb_rows", "plain", enc(ss));
    attrlist_set(&ss.ss_al, "*ss data domain backup cloneid", "1700000000");
    attrlist_add(&ss.ss_al, "group", "daily");
    // Kept in a string of its own, because the list is freed before the shortened copy is made
    // from it.
    std::string with = enc(ss);
    put("corpus", "zqrecdb_rows", "attrs", with);
    attrlist_free(ss.ss_al);
    put("regressions", "zqrecdb_rows", "cut", with.substr(0, with.size() / 2));
    // Row inputs have no selector byte, so the empty seed really is zero bytes long.
    put("regressions", "zqrecdb_rows", "empty", "");
}

// File-record rows of record files as the index session's store encodes them.
void zqidxseeds(putfn put)
{
    // Works like the save-set row encoder above but with 32768 bytes, since the 12000-character
    // path used below would not fit in 8192.
    auto enc = [](idxrec6 &r) {
        std::string buf(32768, '\0');
        XDR x;
        __krzm_xdrmem_create(&x, buf.data(), (unsigned int)buf.size(), XDR_ENCODE);
        if (!xdr_idxrec6(&x, &r)) return std::string();
        buf.resize(xdr_getpos(&x));
        xdr_destroy(&x);
        return buf;
    };
    idxrec6 r;
    memset(&r, 0, sizeof r);
    r.sr_savetime = 1;
    r.sr_appid = 14;
    r.sr_filename = (char *)"n";
    r.fileid_val = (char *)"n";
    // One byte of the literal is counted, leaving its terminator out of the file id.
    r.fileid_len = 1;
    put("corpus", "zqidx_rows", "plain", enc(r));
    std::string longname(12000, 'p');
    // The record only borrows the string's buffer, so longname must stay alive and unchanged until
    // the row has been encoded.
    r.sr_filename = longname.data();
    std::string big = enc(r);
    put("corpus", "zqidx_rows", "long-path", big);
    put("regressions", "zqidx_rows", "cut", big.substr(0, big.size() / 2));
    put("regressions", "zqidx_rows", "empty", "");
}

} // namespace

// Seeds of the media-daemon replies, from our own encoders.
static void mmdseeds(putfn put)
{
    attrlist attrs = nullptr;
    attrlist_add(&attrs, "transport", "fc");
    kpui_t a, b;
    memset(a.bytes, 0x11, sizeof a.bytes);
    memset(b.bytes, 0x22, sizeof b.bytes);
    mm_device_info d = {};
    // Pointers to the fifteen string members let one loop give each a non-null "x". The loop has
    // to run before the specific values are set, or it would overwrite them.
    char **s[15] = {&d.snode,  &d.device,    &d.dev_host,  &d.media_type, &d.family,
                    &d.name1,  &d.name2,     &d.user,      &d.password,   &d.volname,
                    &d.ssfile, &d.appl_host, &d.appl_path, &d.name4,      &d.cert};
    for (char **p : s)
        *p = (char *)"x";
    d.device = (char *)"/dev/nst0";
    d.password = (char *)"\x09\x07\x0f";
    d.n[0] = 1;
    // The largest 32-bit value, next to the small one in n[0].
    d.n[4] = 0xFFFFFFFFul;
    d.flag = 1;
    d.attrs = attrs;
    errinfo err = {};
    err.code = 54180;
    err.text = (char *)"device busy";
    // Copies d as it stands, so its fields must be final before this line. The error reply below
    // has an empty device instead.
    mm_device_info_reply r0 = {MM_SUCCESS, d, {}};
    mm_device_info_reply r0e = {MM_FAILURE, {}, err};
    ssids_dev_path_lst p2 = {nullptr, b, (char *)"/p2", nullptr};
    ssids_dev_path_lst p1 = {&p2, a, (char *)"/p1", attrs};
    ssid_lst l2 = {nullptr, b};
    ssid_lst l1 = {&l2, a};
    // The first entry has both lists and the second has neither, so one v3 reply covers both
    // cases.
    ssid_dev_info infos[2] = {{d, &p1, &l1}, {d, nullptr, nullptr}};
    mm_device_info_reply_v3 r2 = {MM_SUCCESS, 2, infos, {}};
    mm_vol_info_reply r3 = {MM_SUCCESS, {{(char *)"vol", (char *)"pool"}, {1, 2, 3, 4, 5}}, {}};
    sstart_reply r4 = {MM_SUCCESS, a, 1700000000, {}};
    sstart_reply r4e = {MM_RETRY, {}, 0, err};
    ssids_info_lst i2 = {nullptr, b, a, 7};
    ssids_info_lst i1 = {&i2, a, b, 6};
    sstart_ext_reply r6 = {MM_SUCCESS, {&i1, &l1}, {}};
    send_reply r7 = {MM_SUCCESS, 42, attrs, {}};
    activesession_reply r8 = {MM_SUCCESS, attrs, {}};
    mm_handoff_reply r9 = {MM_SUCCESS, {1, 2, 3, 4}, {}};
    mm_host_device_reply r10 = {(char *)"sn1", (char *)"/dev/nst0", (char *)""};
    ichunk_setup_results r11 = {(char *)"/dev/shm/mmd", 4096, 64, 1, 9};
    dfa_setup_reply r12 = {(char *)"/dd/file", nullptr};
    dirct_file_rlist_t r13 = {5, a, (char *)"/dd/file", (char *)"second", nullptr};
    crstart_reply r14 = {};
    rstart_reply r15 = {};
    rstatus_reply r16 = {};
    mm_reply r17 = {MM_RETRY, err};
    ichunk_recitem r18 = {};
    // The type names the part that is filled, here setup; the two must be changed together.
    r18.item = 3;
    r18.type = ICHUNK_SETUP;
    r18.setup = r11;
    // Replies r0 and r4 each serve two picks, giving the same content in two protocol layouts.
    struct {
        int pick;
        const char *name;
        std::string bytes;
    } seeds[] = {
        {0, "device-info", enc(xdr_mm_device_info_reply, &r0)},
        {0, "device-info-error", enc(xdr_mm_device_info_reply, &r0e)},
        {1, "device-info-v2", enc(xdr_mm_device_info_reply_v2, &r0)},
        {2, "device-info-v3", enc(xdr_mm_device_info_reply_v3, &r2)},
        {3, "vol-info", enc(xdr_mm_vol_info_reply, &r3)},
        {4, "sstart", enc(xdr_sstart_reply, &r4)},
        {4, "sstart-busy", enc(xdr_sstart_reply, &r4e)},
        {5, "sstart5", enc(xdr_sstart5_reply, &r4)},
        {6, "sstart-ext", enc(xdr_sstart_ext_reply, &r6)},
        {7, "send", enc(xdr_send_reply, &r7)},
        {8, "active-session", enc(xdr_activesession_reply, &r8)},
        {9, "handoff", enc(xdr_mm_handoff_reply, &r9)},
        {10, "host-device", enc(xdr_mm_host_device_reply, &r10)},
        {11, "ichunk-setup", enc(xdr_ichunk_setup_results, &r11)},
        {12, "dfa-setup", enc(xdr_dfa_setup_reply, &r12)},
        {13, "direct-file-rlist", enc(xdr_dirct_file_rlist_t, &r13)},
        {14, "crstart", enc(xdr_crstart_reply, &r14)},
        {15, "rstart", enc(xdr_rstart_reply, &r15)},
        {16, "rstatus", enc(xdr_rstatus_reply, &r16)},
        {17, "mm-reply-retry", enc(xdr_mm_reply, &r17)},
        {18, "ichunk-recitem", enc(xdr_ichunk_recitem, &r18)},
        {19, "ssid-dev-info", enc(xdr_ssid_dev_info, &infos[0])},
    };
    for (const auto &sd : seeds)
        for (int peer : {0, 0x80})
            put("corpus", "mmd_replies", std::string(sd.name) + (peer ? "-peer" : ""),
                std::string(1, char(sd.pick | peer)) + sd.bytes);
    // A v3 reply declaring 2^28 devices with nothing behind; status 2 on a device reply.
    put("regressions", "mmd_replies", "v3-count-2p28", std::string(1, char(2)) + w(0) + w(0x10000000));
    // Selector 0 is the plain device reply; a complete error record follows the status word, so
    // the status is the only odd part.
    put("regressions", "mmd_replies", "device-status-2",
        std::string(1, char(0)) + w(2) + enc(xdr_errinfo, &err));
    attrlist_free(attrs);
}

void cloneattrseeds(putfn put);

// Runs the seed makers one after another; those shown share nothing but put and release their own
// lists. The rapcrypt step comes last, so when it ends the program on an encryption error the
// other steps have already handed over their seeds.
void mediaseeds(putfn put)
{
    cloneattrseeds(put);
    zqrecdbseeds(put);
    zqidxseeds(put);
    zqlayoutseeds(put);
    mmdbseeds(put);
    mmdseeds(put);
    bxrfxseeds(put);
    rapseeds(put);
    rapcryptseeds(put);
}
