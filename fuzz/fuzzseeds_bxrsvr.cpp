// Seeds of the backup server reply target, made by our own encoders.
#include "bxr/lib/media/bxrprog.h"
#include "fuzz/seedenc.h"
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

} // namespace

void bxrsvrseeds(putfn put)
{
    bxrstat ok = {};
    bxrstat bad = {};
    bad.status = BXRSTATUS_FAIL;
    bad.err.code = 98100;
    bad.err.text = (char *)"server refused";
    ctxinfo_v2 ci = {ok, 4711, 0, 1700000000};
    ctxstatus_v2 cs = {ok, 3, 0x200000000ull, 0};
    ctxstatus_v2 csbad = {bad, 0, 0, 0};
    disposition d[2] = {{0, (char *)"vol1, clone1"}, {1, (char *)"vol2"}};
    volumes_reply vr = {ok, 2, d};
    char tail[4] = {1, 2, 3, 4};
    ssaverec sr = {1, 2, 3, 4, tail};
    verlist vl[2] = {{d[0], &sr}, {d[1], nullptr}};
    versions_reply ver = {ok, 2, vl};
    saveerrs se2 = {nullptr, sr, nullptr}, se1 = {&d[0], sr, &se2};
    save_reply sv = {ok, &se1};
    lookup_reply lr = {ok, &sr};
    recstream_info rsi = {};
    rsi.name = (char *)"stream-1";
    rsi.w[0] = 7;
    rstart_reply rs = {};
    rs.rsi = &rsi;
    rstatus_reply rst = {};
    rst.err.code = 98101;
    rst.err.text = (char *)"no such save set";
    rdzinfo_reply rdz = {};
    rdz.info.flag = 1;
    rdz.info.vals = val_new("zone-a");
    deviceless_ret dr = {ok, attrlist_build("deviceless", "yes", nullptr, nullptr)};
    ctxinfo c1 = {ok, 12, 0, 1700000000};
    ctxstatus c2 = {ok, 1, 2, 3};
    bxr_res_stat_result_t rr = {1, {}, attrlist_build("devices", "2", nullptr, nullptr)};
    datazone_key_reply dz = {};
    memset(dz.key, 'k', sizeof dz.key);
    bxr_string_reply str = {ok, (char *)"ticket"};
    secret_qop_reply qop = {ok, 2};
    snode_capabilities_list sn2 = {(char *)"sn2", nullptr, nullptr};
    snode_capabilities_list sn1 = {(char *)"sn1", attrlist_build("dedup", "yes", nullptr, nullptr), &sn2};
    mmdinfo_t mi = {(char *)"node1", 7, 8, 1};
    cl_response_info_t info = {5, (char *)"dev1", 2, 3, &mi, nullptr, nullptr};
    client_response_t resp2 = {9, 9, 9, 0, 0, 0, 0, 0, nullptr, nullptr};
    client_response_t resp1 = {1, 2, -3, 4, 5, 6, 7, 1, &info, &resp2};
    req_result_t rq = {1, {}, &resp1};
    req_result_t rqerr = {};
    rqerr.err.code = 98100;
    rqerr.err.text = (char *)"server refused";
    vmbackup_reply vmr = {};
    vmr.w0 = 42;
    vmr.s0 = (char *)"reserved";
    vmr.info.s0 = (char *)"vm1";
    vmr.info.attrs = attrlist_build("vm", "vm1", nullptr, nullptr);
    vmbackup_errlst ve2 = {};
    ve2.s0 = (char *)"b";
    ve2.err.code = 6;
    ve2.err.text = (char *)"busy";
    vmbackup_errlst ve1 = {};
    ve1.s0 = (char *)"a";
    ve1.err.code = 5;
    ve1.err.text = (char *)"gone";
    ve1.next = &ve2;
    vmbackup_errors vme = {{}, &ve1, 1, 77};
    struct {
        int pick;
        const char *name;
        std::string bytes;
    } seeds[] = {
        {0, "ctxinfo-v2", enc(xdr_ctxinfo_v2, &ci)},
        {1, "ctxstatus-v2", enc(xdr_ctxstatus_v2, &cs)},
        {1, "ctxstatus-v2-error", enc(xdr_ctxstatus_v2, &csbad)},
        {2, "volumes", enc(xdr_volumes_reply, &vr)},
        {3, "rstart", enc(xdr_rstart_reply, &rs)},
        {4, "versions", enc(xdr_versions_reply, &ver)},
        {5, "save-errs", enc(xdr_save_reply, &sv)},
        {6, "lookup", enc(xdr_lookup_reply, &lr)},
        {7, "rstatus-error", enc(xdr_rstatus_reply, &rst)},
        {8, "rdzinfo", enc(xdr_rdzinfo_reply, &rdz)},
        {9, "deviceless-ret", enc(xdr_deviceless_ret, &dr)},
        {10, "ctxinfo", enc(xdr_ctxinfo, &c1)},
        {11, "ctxstatus", enc(xdr_ctxstatus, &c2)},
        {12, "res-stat", enc(xdr_bxr_res_stat_result_t, &rr)},
        {13, "datazone-key", enc(xdr_datazone_key_reply, &dz)},
        {14, "string-reply", enc(xdr_bxr_string_reply, &str)},
        {15, "secret-qop", enc(xdr_secret_qop_reply, &qop)},
        {16, "snode-caps", enc(xdr_snode_capabilities_list, &sn1)},
        {17, "req-result", enc(xdr_req_result_t, &rq)},
        {17, "req-result-error", enc(xdr_req_result_t, &rqerr)},
        {18, "vmbackup-reply", enc(xdr_vmbackup_reply, &vmr)},
        {19, "vmbackup-errors", enc(xdr_vmbackup_errors, &vme)},
    };
    for (const auto &s : seeds)
        for (int peer : {0, 0x80})
            put("corpus", "bxrsvr_replies", std::string(s.name) + (peer ? "-peer" : ""),
                std::string(1, char(s.pick | peer)) + s.bytes);
    // Past the bounds, unknown discriminants, counts beyond the bytes held.
    std::string v101 = std::string(1, '\4') + w(0) + w(101);
    for (int i = 0; i < 101; i++)
        v101 += w(0) + w(0) + w(0);
    put("regressions", "bxrsvr_replies", "versions-101", v101);
    put("regressions", "bxrsvr_replies", "status-2", std::string(1, '\0') + w(2));
    put("regressions", "bxrsvr_replies", "volumes-2p30", std::string(1, '\2') + w(0) + w(0x40000000) + w(1));
    put("regressions", "bxrsvr_replies", "snode-more-2",
        std::string(1, '\20') + w(1) + "a\0\0\0" + w(0) + w(2));
    val_free(rdz.info.vals);
    attrlist_free(dr.attrs);
    attrlist_free(rr.attrs);
    attrlist_free(sn1.caps);
    attrlist_free(vmr.info.attrs);
}
