// The argument records of the media-daemon procedures on the wire: every
// record of one table, with optional parts present and absent, keeps the
// bytes its hand-written filter wrote (args_wire.h).
#include "bxr/lib/media/mmd_clnt.h"
#include "bxr/libasm/sfhead.h"
#include "rpc/lib/xdr_liblocal.h"
#include "tests/bxr/lib/media/args_wire.h"

#include <gtest/gtest.h>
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

bool_t name(XDR *x, char **s)
{
    return xdr_bxrname(x, s);
}

bool_t u64(XDR *x, uint64_t *v)
{
    return __krzm_xdr_uint64_t(x, v);
}

bool_t u32(XDR *x, uint32_t *v)
{
    return __krzm_xdr_uint32_t(x, v);
}

bool_t attrs(XDR *x, attrlist *l)
{
    return xdr_attrlist_p(x, l);
}

bool_t sep(XDR *x, char *c)
{
    return __krzm_xdr_char(x, c);
}

bool_t oxdr_MM_SSTART_EXT_args(XDR *xdrs, MM_SSTART_EXT_args *a)
{
    return opt<ssid_cid_lst, xdr_ssid_cid_lst>(xdrs, &a->ids) && attrs(xdrs, &a->attrs);
}


bool_t oxdr_MM_CR_UPDATE64_args(XDR *xdrs, MM_CR_UPDATE64_args *a)
{
    return xdr_ssid_t(xdrs, &a->ssid) && u64(xdrs, &a->nfiles) && u64(xdrs, &a->nbytes);
}


bool_t oxdr_MM_READ_args(XDR *xdrs, MM_READ_args *a)
{
    return xdr_rlistp_t(xdrs, &a->rlist) && u32(xdrs, &a->rsid);
}


bool_t oxdr_MM_ICLONE_SETUP_args(XDR *xdrs, MM_ICLONE_SETUP_args *a)
{
    return xdr_ichunk_setup_results(xdrs, a);
}


bool_t oxdr_MM_DEACTIVATE_args(XDR *xdrs, MM_DEACTIVATE_args *a)
{
    return xdr_deactivate_req(xdrs, a);
}


bool_t oxdr_MM_CHECK_FS64_args(XDR *xdrs, MM_CHECK_FS64_args *a)
{
    return xdr_stage_t(xdrs, a);
}


bool_t oxdr_MM_STATUS_args(XDR *xdrs, MM_STATUS_args *a)
{
    return xdr_mmd_context_t(xdrs, a);
}


bool_t oxdr_MM_SHUTDOWN_args(XDR *xdrs, MM_SHUTDOWN_args *a)
{
    return xdr_mmd_context_t(xdrs, a);
}


bool_t oxdr_MM_SET_RUN_TYPE_args(XDR *xdrs, MM_SET_RUN_TYPE_args *a)
{
    return xdr_mmd_context_t(xdrs, a);
}

bool_t oxdr_MM_CHECK_args(XDR *xdrs, MM_CHECK_args *a)
{
    return name(xdrs, &a->a) && name(xdrs, &a->b);
}


bool_t oxdr_MM_MONITOR_DEVICE_args(XDR *xdrs, MM_MONITOR_DEVICE_args *a)
{
    for (char *&n : a->name)
        if (!name(xdrs, &n)) return 0;
    return 1;
}


bool_t oxdr_MM_SETUP_SAVE_SESSION_args(XDR *xdrs, MM_SETUP_SAVE_SESSION_args *a)
{
    return name(xdrs, &a->name) && u32(xdrs, &a->value);
}


bool_t oxdr_MM_SETUP_RECOVER_SESSION_args(XDR *xdrs, MM_SETUP_RECOVER_SESSION_args *a)
{
    return name(xdrs, &a->name);
}


bool_t oxdr_MM_SETUP_CLONE_RECOVER_SESSION_args(XDR *xdrs, MM_SETUP_CLONE_RECOVER_SESSION_args *a)
{
    return xdr_rlistssidp_t(xdrs, &a->lists);
}


bool_t oxdr_MM_RECOVER_SPACE_args(XDR *xdrs, MM_RECOVER_SPACE_args *a)
{
    return name(xdrs, &a->name) && attrs(xdrs, &a->attrs);
}


bool_t oxdr_MM_SET_BACKUP_STATUS_args(XDR *xdrs, MM_SET_BACKUP_STATUS_args *a)
{
    return xdr_ssid_t(xdrs, &a->ssid) && xdr_ndmp_bridge_status(xdrs, &a->status) && u64(xdrs, &a->nbytes) &&
           attrs(xdrs, &a->attrs) && u64(xdrs, &a->nfiles);
}


bool_t oxdr_MM_SET_RECOVER_STATUS_args(XDR *xdrs, MM_SET_RECOVER_STATUS_args *a)
{
    return xdr_ndmp_bridge_status(xdrs, &a->status) && u64(xdrs, &a->nbytes);
}


bool_t oxdr_MM_RECOV_UPDATE_ATTRS_args(XDR *xdrs, MM_RECOV_UPDATE_ATTRS_args *a)
{
    return u32(xdrs, &a->rsid) && attrs(xdrs, &a->attrs);
}


bool_t oxdr_MM_HANDOFF_args(XDR *xdrs, MM_HANDOFF_args *a)
{
    return xdr_ssid_t(xdrs, &a->ssid) && xdr_handoff_cmd(xdrs, &a->cmd) && xdr_handoff_info(xdrs, &a->info);
}


bool_t oxdr_MM_DIRECT_FILE_SETUP_args(XDR *xdrs, MM_DIRECT_FILE_SETUP_args *a)
{
    return opt<dfa_setup_info, xdr_dfa_setup_info>(xdrs, &a->info) && sep(xdrs, &a->sep) &&
           attrs(xdrs, &a->attrs);
}


bool_t oxdr_MM_DIRECT_FILE_SAVE_args(XDR *xdrs, MM_DIRECT_FILE_SAVE_args *a)
{
    return xdr_ssid_t(xdrs, &a->ssid) && sep(xdrs, &a->sep);
}


bool_t oxdr_MM_DIRECT_FILE_PRECOMMIT_args(XDR *xdrs, MM_DIRECT_FILE_PRECOMMIT_args *a)
{
    return xdr_ssid_t(xdrs, &a->ssid) && u64(xdrs, &a->nbytes) && __krzm_xdr_bool(xdrs, &a->progress);
}


bool_t oxdr_MM_DIRECT_FILE_MORE_ROOM_args(XDR *xdrs, MM_DIRECT_FILE_MORE_ROOM_args *a)
{
    return xdr_ssid_t(xdrs, &a->ssid) && u64(xdrs, &a->nbytes);
}


bool_t oxdr_MM_DIRECT_FILE_RETRIEVE_args(XDR *xdrs, MM_DIRECT_FILE_RETRIEVE_args *a)
{
    return u32(xdrs, &a->rsid) && sep(xdrs, &a->sep);
}


bool_t oxdr_MM_DIRECT_FILE_RETRIEVE_BCNT_args(XDR *xdrs, MM_DIRECT_FILE_RETRIEVE_BCNT_args *a)
{
    return u32(xdrs, &a->rsid) && u64(xdrs, &a->nbytes);
}


bool_t oxdr_MM_DIRECT_FILE_SAVE_ERROR_args(XDR *xdrs, MM_DIRECT_FILE_SAVE_ERROR_args *a)
{
    return xdr_ssid_t(xdrs, &a->ssid) && name(xdrs, &a->text);
}


bool_t oxdr_MM_GET_DEVICE_INFO_args(XDR *xdrs, MM_GET_DEVICE_INFO_args *a)
{
    return xdr_ssid_t(xdrs, &a->ssid) && attrs(xdrs, &a->attrs);
}


bool_t oxdr_MM_GET_DEVICE_INFO_2_args(XDR *xdrs, MM_GET_DEVICE_INFO_2_args *a)
{
    return oxdr_MM_GET_DEVICE_INFO_args(xdrs, a);
}


bool_t oxdr_MM_GET_DEVICE_INFO_3_args(XDR *xdrs, MM_GET_DEVICE_INFO_3_args *a)
{
    return xdr_ssid_lst(xdrs, &a->ssids) && attrs(xdrs, &a->attrs);
}


bool_t oxdr_MM_GET_VOL_INFO_args(XDR *xdrs, MM_GET_VOL_INFO_args *a)
{
    return __krzm_xdr_bool(xdrs, &a->flag);
}


#define MMD_SESSION_ARGS(rec)                                                                                \
    bool_t oxdr_##rec(XDR *xdrs, rec *a)                                                                      \
    {                                                                                                        \
        return u32(xdrs, &a->rsid);                                                                          \
    }
MMD_SESSION_ARGS(MM_RETRIEVE_args)
MMD_SESSION_ARGS(MM_IRETRIEVE_args)
MMD_SESSION_ARGS(MM_DAR_RETRIEVE_args)
MMD_SESSION_ARGS(MM_REND32_args)
MMD_SESSION_ARGS(MM_REND64_args)
MMD_SESSION_ARGS(MM_CLONEEND_args)


#define MMD_ATTRS_ARGS(rec)                                                                                  \
    bool_t oxdr_##rec(XDR *xdrs, rec *a)                                                                      \
    {                                                                                                        \
        return attrs(xdrs, &a->attrs);                                                                       \
    }
MMD_ATTRS_ARGS(MM_CLONESTART_args)
MMD_ATTRS_ARGS(MM_SETUP_CLONE_SAVE_SESSION_args)
MMD_ATTRS_ARGS(MM_GET_ACTIVE_SESSIONID_args)


} // namespace oldxdr

template <class T> argswire::row cmp(const char *name, T *obj, argswire::filter<T> oldf, argswire::filter<T> newf)
{
    using namespace argswire;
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

#define CMP(T, init)                                                                                       \
    {                                                                                                      \
        static T v = init;                                                                                 \
        rows.push_back(cmp<T>(#T, &v, oldxdr::oxdr_##T, xdr_##T));                                         \
    }

ssid_t mkid(uint8_t b)
{
    ssid_t k;
    for (unsigned i = 0; i < sizeof k.bytes; i++) k.bytes[i] = uint8_t(b + i);
    return k;
}

// One of each record the arguments carry, some parts set and some left empty.
struct fixtures {
    ssid_t ida = mkid(0x10), idb = mkid(0x40);
    attrlist al = nullptr;
    ssid_cid_lst cid2 = {nullptr, mkid(0x70), -2}, cid1 = {&cid2, mkid(0x60), 1ll << 40};
    clist_t ranges[2];
    rchnk_t chunks;
    rlist_t rl2, rl1;
    ichunk_setup_results isr = {(char *)"/shm/x", 1u << 20, 64, 3, 9};
    deactivate_req dr = {{(char *)"a", (char *)"", (char *)"ccc", (char *)"dd"}, -7};
    stage_t st = {(char *)"s1", (char *)"s2", 3, -4, 0x1122334455LL, (char *)"s3"};
    mmd_context_t ctx = {(char *)"ctx-a", (char *)"", 1};
    handoff_info hi = {1, 0xffffffffu, 1ull << 50, 5};
    dfa_setup_info dsi;
    ssid_lst sl2, sl1;

    fixtures()
    {
        attrlist_add(&al, "*device", "/dev/x");
        attrlist_add(&al, "*device", "two");
        memset(ranges, 0, sizeof ranges);
        memset(&chunks, 0, sizeof chunks);
        chunks.chunks_len = 0;
        memset(&rl1, 0, sizeof rl1);
        memset(&rl2, 0, sizeof rl2);
        rl1.first = 100, rl1.ssid = ida, rl1.last = 200, rl1.next = &rl2;
        rl2.chunks = &chunks, rl2.first = -1, rl2.ssid = idb, rl2.last = 1ll << 36;
        memset(&dsi, 0, sizeof dsi);
        dsi.mode = DF_RECOVER, dsi.ssid = idb, dsi.rsid = 77;
        sl1 = {&sl2, ida}, sl2 = {nullptr, idb};
    }
    ~fixtures()
    {
        attrlist_free(al);
    }
};

TEST(MmdArgs, EveryRecordKeepsItsBytes)
{
    static fixtures f;
    std::vector<argswire::row> rows;
    CMP(MM_SSTART_EXT_args, ARGS({&f.cid1, f.al}));
    CMP(MM_SSTART_EXT_args, ARGS({nullptr, nullptr}));
    CMP(MM_CR_UPDATE64_args, ARGS({f.ida, 12, 1ull << 40}));
    CMP(MM_RETRIEVE_args, ARGS({1}));
    CMP(MM_IRETRIEVE_args, ARGS({2}));
    CMP(MM_DAR_RETRIEVE_args, ARGS({3}));
    CMP(MM_REND32_args, ARGS({4}));
    CMP(MM_REND64_args, ARGS({5}));
    CMP(MM_CLONEEND_args, ARGS({6}));
    CMP(MM_READ_args, ARGS({&f.rl1, 9}));
    CMP(MM_READ_args, ARGS({nullptr, 10}));
    CMP(MM_CLONESTART_args, ARGS({f.al}));
    CMP(MM_SETUP_CLONE_SAVE_SESSION_args, ARGS({nullptr}));
    CMP(MM_GET_ACTIVE_SESSIONID_args, ARGS({f.al}));
    CMP(MM_ICLONE_SETUP_args, ARGS(f.isr));
    CMP(MM_DEACTIVATE_args, ARGS(f.dr));
    CMP(MM_CHECK_FS64_args, ARGS(f.st));
    CMP(MM_STATUS_args, ARGS(f.ctx));
    CMP(MM_SHUTDOWN_args, ARGS({(char *)"x", (char *)"y", 0}));
    CMP(MM_SET_RUN_TYPE_args, ARGS(f.ctx));
    CMP(MM_CHECK_args, ARGS({(char *)"first", (char *)"second"}));
    CMP(MM_MONITOR_DEVICE_args, ARGS({{(char *)"d1", (char *)"", (char *)"d3", (char *)"/dev/nst0"}}));
    CMP(MM_SETUP_SAVE_SESSION_args, ARGS({(char *)"session", 0xfffffffeu}));
    CMP(MM_SETUP_RECOVER_SESSION_args, ARGS({(char *)"rsession"}));
    CMP(MM_SETUP_CLONE_RECOVER_SESSION_args, ARGS({&f.rl1}));
    CMP(MM_SETUP_CLONE_RECOVER_SESSION_args, ARGS({nullptr}));
    CMP(MM_RECOVER_SPACE_args, ARGS({(char *)"space", f.al}));
    CMP(MM_SET_BACKUP_STATUS_args, ARGS({f.idb, 3, 1ull << 33, f.al, 44}));
    CMP(MM_SET_RECOVER_STATUS_args, ARGS({1, 0xffffffffffffffffull}));
    CMP(MM_RECOV_UPDATE_ATTRS_args, ARGS({8, f.al}));
    CMP(MM_HANDOFF_args, ARGS({f.ida, 2, f.hi}));
    CMP(MM_DIRECT_FILE_SETUP_args, ARGS({&f.dsi, '/', f.al}));
    CMP(MM_DIRECT_FILE_SETUP_args, ARGS({nullptr, '/', nullptr}));
    CMP(MM_DIRECT_FILE_SAVE_args, ARGS({f.ida, '/'}));
    CMP(MM_DIRECT_FILE_PRECOMMIT_args, ARGS({f.idb, 1ull << 45, 1}));
    CMP(MM_DIRECT_FILE_MORE_ROOM_args, ARGS({f.ida, 4096}));
    CMP(MM_DIRECT_FILE_RETRIEVE_args, ARGS({12, '\\'}));
    CMP(MM_DIRECT_FILE_RETRIEVE_BCNT_args, ARGS({13, 1ull << 62}));
    CMP(MM_DIRECT_FILE_SAVE_ERROR_args, ARGS({f.idb, (char *)"disk full"}));
    CMP(MM_GET_DEVICE_INFO_args, ARGS({f.ida, f.al}));
    CMP(MM_GET_DEVICE_INFO_2_args, ARGS({f.idb, nullptr}));
    CMP(MM_GET_DEVICE_INFO_3_args, ARGS({f.sl1, f.al}));
    CMP(MM_GET_VOL_INFO_args, ARGS({1}));
    argswire::run(rows);
}

} // namespace
