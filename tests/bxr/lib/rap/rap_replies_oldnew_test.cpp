// The replies' coders before they were built over the generated arm routines,
// kept here only until the comparison passes: every reply case of the wire file
// decodes with the old and the new coder to records that encode to the same bytes
// with either.
#include "tests/bxr/lib/rap/rap_records_wire.h"
#include "tests/bxr/lib/support/wirefile.h"

#include "bxr/lib/media/mmdb_xdrutil.h"

#include <gtest/gtest.h>
#include <string.h>

namespace oldrap
{

using mmdbxdr::opt;

// Keeps a second set of reply coders and runs it against the table's coders on the same bytes.
// Each reply coder reads the status word first, then the error if that status has one, then the
// members belonging to the status; a 0 from any step ends the record as failed. The shared helpers
// above the reply coders hold these rules, and the test at the end matches coders to table rows by
// name. This declaration comes early because parms_reply and auth_reply use the routine before its
// body appears.
bool_t old_krzmsvc_parms_old(XDR *xdrs, krzmsvc_parms *p);

// Returns 0 on failure like the other coders, so that calls can be chained with && and stop at the
// first member that fails.
bool_t u32(XDR *x, uint32_t *p)
{
    return __krzm_xdr_uint32_t(x, p);
}
bool_t i32(XDR *x, int32_t *p)
{
    return __krzm_xdr_int32_t(x, p);
}
// The status word; an unknown status fails, as does status 1 where with1 is 0 and 3 where with3 is 0.
bool_t status(XDR *x, enum_t *s, bool with1, bool with3)
{
    // The status has to be coded before it is tested, since on decoding *s holds nothing useful
    // until then. With with1 set and with3 clear, RAP_OK_MSG passes and RAP_MOVED is refused.
    if (!xdr_rap_status(x, s)) return 0;
    return *s == RAP_OK || *s == RAP_FAILED || (with1 && *s == RAP_OK_MSG) || (with3 && *s == RAP_MOVED);
}

// The error of statuses 1 and 2.
bool_t err_arm(XDR *x, enum_t s, errinfo *e)
{
    return s == RAP_OK || s == RAP_MOVED ? 1 : xdr_errinfo(x, e);
}

bool_t svc_fields(XDR *x, krzmsvc_parms *p)
{
    // && runs left to right, so the order of the operands is the order on the wire: host, program,
    // version, service. ksp_attrs is not touched here.
    return __krzm_xdr_wrapstring(x, &p->ksp_host) && u32(x, &p->ksp_prog) && u32(x, &p->ksp_vers) &&
           __krzm_xdr_wrapstring(x, &p->ksp_service);
}

bool_t parms_reply(XDR *x, krzmparms_reply *r, bool old)
{
    // RAP_OK_MSG carries the error and then the parameters, RAP_FAILED the error alone, RAP_MOVED
    // only the new service, and RAP_OK only the parameters.
    if (!status(x, &r->status, true, true) || !err_arm(x, r->status, &r->err)) return 0;
    if (r->status == RAP_OK || r->status == RAP_OK_MSG) return xdr_krzmauth_parms(x, &r->parms);
    if (r->status == RAP_MOVED)
        return old ? old_krzmsvc_parms_old(x, &r->moved) : xdr_krzmsvc_parms(x, &r->moved);
    return 1;
}

bool_t auth_reply(XDR *x, krzmauth_reply *r, bool old)
{
    if (!status(x, &r->status, true, true) || !err_arm(x, r->status, &r->err)) return 0;
    // The credential comes before the service, and both are pointers coded as optional members.
    // The old flag changes only how a service is coded, here and in the moved arm; the credential
    // is the same in both forms.
    if (r->status == RAP_OK || r->status == RAP_OK_MSG)
        return opt<krzmauth_ocred, xdr_krzmauth_ocred>(x, &r->cred) &&
               (old ? opt<krzmsvc_parms, old_krzmsvc_parms_old>(x, &r->svc)
                    : opt<krzmsvc_parms, xdr_krzmsvc_parms>(x, &r->svc));
    if (r->status == RAP_MOVED)
        return old ? old_krzmsvc_parms_old(x, &r->moved) : xdr_krzmsvc_parms(x, &r->moved);
    return 1;
}

bool_t old_krzmsvc_parms_old(XDR *xdrs, krzmsvc_parms *p)
{
    return svc_fields(xdrs, p);
}

bool_t old_getids_reply(XDR *xdrs, getids_reply *r)
{
    if (!status(xdrs, &r->status, true, false) || !err_arm(xdrs, r->status, &r->err)) return 0;
    // A failed reply ends after its error. RAP_OK and RAP_OK_MSG both go on to the time and then
    // the id list.
    if (r->status == RAP_FAILED) return 1;
    return i32(xdrs, &r->time) && opt<residlist, xdr_residlist>(xdrs, &r->ids);
}

bool_t old_retrieve_reply(XDR *xdrs, retrieve_reply *r)
{
    if (!status(xdrs, &r->status, true, false) || !err_arm(xdrs, r->status, &r->err)) return 0;
    return r->status == RAP_FAILED ? 1 : opt<reslist, xdr_reslist>(xdrs, &r->list);
}

bool_t old_update_reply(XDR *xdrs, update_reply *r)
{
    if (!status(xdrs, &r->status, true, false) || !err_arm(xdrs, r->status, &r->err)) return 0;
    return r->status == RAP_FAILED ? 1 : xdr_resid(xdrs, &r->id);
}

bool_t old_create_reply(XDR *xdrs, create_reply *r)
{
    if (!status(xdrs, &r->status, true, false) || !err_arm(xdrs, r->status, &r->err)) return 0;
    return r->status == RAP_FAILED ? 1 : xdr_resource(xdrs, &r->res);
}

bool_t old_delete_reply(XDR *xdrs, delete_reply *r)
{
    if (!status(xdrs, &r->status, true, false)) return 0;
    // Nothing follows a successful status. RAP_OK_MSG and RAP_FAILED both carry the error, and
    // RAP_MOVED has already been refused by status().
    return r->status == RAP_OK ? 1 : xdr_errinfo(xdrs, &r->err);
}

bool_t old_append_reply(XDR *xdrs, append_reply *r)
{
    // With both flags clear only RAP_OK and RAP_FAILED get through, so anything other than RAP_OK
    // below is a failure with an error.
    if (!status(xdrs, &r->status, false, false)) return 0;
    return r->status == RAP_OK ? xdr_resid(xdrs, &r->id) : xdr_errinfo(xdrs, &r->err);
}

bool_t old_krzmparms_reply(XDR *xdrs, krzmparms_reply *r)
{
    return parms_reply(xdrs, r, false);
}
bool_t old_krzmparms_reply_old(XDR *xdrs, krzmparms_reply *r)
{
    return parms_reply(xdrs, r, true);
}
bool_t old_krzmauth_reply(XDR *xdrs, krzmauth_reply *r)
{
    return auth_reply(xdrs, r, false);
}
bool_t old_krzmauth_reply_old(XDR *xdrs, krzmauth_reply *r)
{
    return auth_reply(xdrs, r, true);
}

bool_t old_krzmnonce_reply(XDR *xdrs, krzmnonce_reply *r)
{
    if (!status(xdrs, &r->status, true, false) || !err_arm(xdrs, r->status, &r->err)) return 0;
    // The nonce has a fixed length, taken from the constant and not from the record.
    return r->status == RAP_FAILED ? 1 : __krzm_xdr_opaque(xdrs, r->nonce, RAP_NONCE_LEN);
}


} // namespace oldrap

namespace
{

using namespace oldrap;
using kpwire::bytes;

// Carries no size of its own: the test takes it from the table row with the same name, so old_proc
// must work on that row's struct.
struct pair_case {
    const char *name;
    xdrproc_t old_proc;
};

// Each name appears once, so a table row is compared at most once; the order of entries does not
// matter. The last entry is not a reply but the service record that the old-form replies nest.
const pair_case olds[] = {
    {"getids_reply", xdr_untyped<getids_reply, old_getids_reply>},
    {"retrieve_reply", xdr_untyped<retrieve_reply, old_retrieve_reply>},
    {"update_reply", xdr_untyped<update_reply, old_update_reply>},
    {"create_reply", xdr_untyped<create_reply, old_create_reply>},
    {"delete_reply", xdr_untyped<delete_reply, old_delete_reply>},
    {"append_reply", xdr_untyped<append_reply, old_append_reply>},
    {"krzmnonce_reply", xdr_untyped<krzmnonce_reply, old_krzmnonce_reply>},
    {"krzmparms_reply", xdr_untyped<krzmparms_reply, old_krzmparms_reply>},
    {"krzmparms_reply_old", xdr_untyped<krzmparms_reply, old_krzmparms_reply_old>},
    {"krzmauth_reply", xdr_untyped<krzmauth_reply, old_krzmauth_reply>},
    {"krzmauth_reply_old", xdr_untyped<krzmauth_reply, old_krzmauth_reply_old>},
    {"krzmsvc_parms_old", xdr_untyped<krzmsvc_parms, old_krzmsvc_parms_old>},
};

TEST(RapRepliesOldNew, EveryReplyCaseHasTheSameBytesWithEitherCoder)
{
    const auto wires = kpwire::read_wire_file(KP_WIRE_DIR "/rap/rap_records.wire");
    const size_t ncases = sizeof rapwire::cases / sizeof rapwire::cases[0];
    ASSERT_EQ(wires.size(), ncases);
    size_t compared = 0;
    for (size_t i = 0; i < ncases; i++)
        for (const pair_case &o : olds) {
            if (strcmp(o.name, rapwire::cases[i].name) != 0) continue;
            SCOPED_TRACE(o.name);
            const rapwire::wire_case &c = rapwire::cases[i];
            const bytes &wire = kpwire::wire_at(wires, i, c.name);
            void *by_old = kpwire::decode(o.old_proc, c.size, wire);
            void *by_new = kpwire::decode(c.proc, c.size, wire);
            ASSERT_NE(by_old, nullptr);
            ASSERT_NE(by_new, nullptr);
            EXPECT_EQ(kpwire::encode(o.old_proc, by_old), wire);
            // Crossing the coders shows that both fill the struct alike; two coders that each
            // round-trip could still disagree about which member holds what.
            EXPECT_EQ(kpwire::encode(c.proc, by_old), wire) << "the new coder over the old one's record";
            EXPECT_EQ(kpwire::encode(o.old_proc, by_new), wire) << "the old coder over the new one's record";
            // Each record goes back through the coder that decoded it.
            kpwire::release(o.old_proc, by_old);
            kpwire::release(c.proc, by_new);
            compared++;
        }
    // Without a floor, names that no longer match would leave the loop with nothing to compare and
    // the test would still pass. The present table gives 37: six reply types three times, append
    // twice, the four parameter and authentication forms four times each, and the service record
    // once.
    EXPECT_GE(compared, 30u);
}

} // namespace
