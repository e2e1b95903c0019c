// The resource-administration record types of the wire test, in the order
// of rap_records.wire: the bytes the hand-written coders sent for a record of
// every type (lists of two or three nodes, present and absent optional
// members, every reply status), errors as a peer sends them.
#pragma once

#include "bxr/lib/rap/rap_xdr.h"
#include "rpc/lib/xdr_untyped.h"

#include <stddef.h>

namespace rapwire
{

// Ties a record name, its in-memory size and a type-erased XDR routine together, so that one loop
// can decode, encode and release records of unrelated types. The table below holds one such row
// for each record in the wire file, and a row's index is the index of its bytes. Both test files
// walk the table by that index: they take the bytes for row i, decode them with the row's size and
// routine, and compare what encodes back. Rows and wire records must therefore change together and
// stay in the same order.
struct wire_case {
    // Names need not be unique, since the index picks the bytes. A lookup by name alone stops at
    // the first row: "getids_reply" stands at indexes 33, 39 and 45, and decoded() in the wire
    // test uses 33. The comparison of old and new reply coders matches on this text too and visits
    // all three rows, so renaming a reply row here silently drops it from that comparison unless
    // its entry there is renamed as well.
    const char *name;
    // This is sizeof the C struct, not the length of its encoded form, and it is what the decode
    // helper is given along with the routine. It has to belong to the type that the routine fills.
    // Nothing checks this at run time, because the type is gone once the routine is stored as an
    // xdrproc_t. For "stringp" the record is the char pointer itself, so the size is that of a
    // pointer and not of the text.
    size_t size;      // bytes of the record
    // The same routine serves decoding, encoding and release, as XDR routines take their direction
    // from the stream. xdr_untyped is instantiated with the record type and the typed routine,
    // which gives every row the one pointer type an array needs. A record must be released with a
    // routine that walks the same members as the one that decoded it.
    xdrproc_t proc;   // its routine
};

// Being const at namespace scope, the array has internal linkage, so each source file that
// includes this header gets its own copy and no definition clashes. Several rows share a struct
// but differ in routine: the update, create, delete and append arguments all use RAPPROC_RES_args,
// and the four enumerations all use enum_t. In such rows the size follows the struct, not the
// row's name. A new row needs its record at the same position in the wire file, and the count of
// 69 asserted in the wire test has to grow with it.
const wire_case cases[] = {
    {"resid", sizeof(resid), xdr_untyped<resid, xdr_resid>},
    {"resource", sizeof(resource), xdr_untyped<resource, xdr_resource>},
    {"residlist", sizeof(residlist), xdr_untyped<residlist, xdr_residlist>},
    {"reslist", sizeof(reslist), xdr_untyped<reslist, xdr_reslist>},
    {"rap_status", sizeof(enum_t), xdr_untyped<enum_t, xdr_rap_status>},
    {"rap_direction", sizeof(enum_t), xdr_untyped<enum_t, xdr_rap_direction>},
    {"rap_wyt_update_key", sizeof(enum_t), xdr_untyped<enum_t, xdr_rap_wyt_update_key>},
    {"rap_wyt_update_value", sizeof(enum_t), xdr_untyped<enum_t, xdr_rap_wyt_update_value>},
    {"stringp", sizeof(char *), xdr_untyped<char *, xdr_stringp>},
    {"krzmauth_ocred", sizeof(krzmauth_ocred), xdr_untyped<krzmauth_ocred, xdr_krzmauth_ocred>},
    {"krzmsvc_parms", sizeof(krzmsvc_parms), xdr_untyped<krzmsvc_parms, xdr_krzmsvc_parms>},
    {"krzmsvc_parms_old", sizeof(krzmsvc_parms), xdr_untyped<krzmsvc_parms, xdr_krzmsvc_parms_old>},
    {"krzmauth_parms", sizeof(krzmauth_parms), xdr_untyped<krzmauth_parms, xdr_krzmauth_parms>},
    {"rap_event_notification_args_without_a_resource", sizeof(rap_event_notification_args), xdr_untyped<rap_event_notification_args, xdr_rap_event_notification_args>},
    {"rap_event_notification_args", sizeof(rap_event_notification_args), xdr_untyped<rap_event_notification_args, xdr_rap_event_notification_args>},
    {"RAPPROC_GETIDS_args", sizeof(RAPPROC_GETIDS_args), xdr_untyped<RAPPROC_GETIDS_args, xdr_RAPPROC_GETIDS_args>},
    {"RAPPROC_RETRIEVE_args", sizeof(RAPPROC_RETRIEVE_args), xdr_untyped<RAPPROC_RETRIEVE_args, xdr_RAPPROC_RETRIEVE_args>},
    {"RAPPROC_UPDATE_args", sizeof(RAPPROC_RES_args), xdr_untyped<RAPPROC_RES_args, xdr_RAPPROC_UPDATE_args>},
    {"RAPPROC_CREATE_args", sizeof(RAPPROC_RES_args), xdr_untyped<RAPPROC_RES_args, xdr_RAPPROC_CREATE_args>},
    {"RAPPROC_DELETE_args", sizeof(RAPPROC_RES_args), xdr_untyped<RAPPROC_RES_args, xdr_RAPPROC_DELETE_args>},
    {"RAPPROC_APPEND_args", sizeof(RAPPROC_RES_args), xdr_untyped<RAPPROC_RES_args, xdr_RAPPROC_APPEND_args>},
    {"KRZM_AUTH_args", sizeof(KRZM_AUTH_args), xdr_untyped<KRZM_AUTH_args, xdr_KRZM_AUTH_args>},
    {"KRZM_AUTH_args", sizeof(KRZM_AUTH_args), xdr_untyped<KRZM_AUTH_args, xdr_KRZM_AUTH_args>},
    {"KRZM_PARMS_args", sizeof(KRZM_AUTH_args), xdr_untyped<KRZM_AUTH_args, xdr_KRZM_PARMS_args>},
    {"KRZM_PARMS_args", sizeof(KRZM_AUTH_args), xdr_untyped<KRZM_AUTH_args, xdr_KRZM_PARMS_args>},
    {"KRZM_AUTH_OLD_args", sizeof(KRZM_AUTH_args), xdr_untyped<KRZM_AUTH_args, xdr_KRZM_AUTH_OLD_args>},
    {"KRZM_AUTH_OLD_args", sizeof(KRZM_AUTH_args), xdr_untyped<KRZM_AUTH_args, xdr_KRZM_AUTH_OLD_args>},
    {"KRZM_PARMS_OLD_args", sizeof(KRZM_AUTH_args), xdr_untyped<KRZM_AUTH_args, xdr_KRZM_PARMS_OLD_args>},
    {"KRZM_PARMS_OLD_args", sizeof(KRZM_AUTH_args), xdr_untyped<KRZM_AUTH_args, xdr_KRZM_PARMS_OLD_args>},
    {"KRZM_REAUTH_args", sizeof(KRZM_REAUTH_args), xdr_untyped<KRZM_REAUTH_args, xdr_KRZM_REAUTH_args>},
    {"KRZM_REAUTH_args", sizeof(KRZM_REAUTH_args), xdr_untyped<KRZM_REAUTH_args, xdr_KRZM_REAUTH_args>},
    {"KRZM_REAUTH_OLD_args", sizeof(KRZM_REAUTH_args), xdr_untyped<KRZM_REAUTH_args, xdr_KRZM_REAUTH_OLD_args>},
    {"KRZM_REAUTH_OLD_args", sizeof(KRZM_REAUTH_args), xdr_untyped<KRZM_REAUTH_args, xdr_KRZM_REAUTH_OLD_args>},
    {"getids_reply", sizeof(getids_reply), xdr_untyped<getids_reply, xdr_getids_reply>},
    {"retrieve_reply", sizeof(retrieve_reply), xdr_untyped<retrieve_reply, xdr_retrieve_reply>},
    {"update_reply", sizeof(update_reply), xdr_untyped<update_reply, xdr_update_reply>},
    {"create_reply", sizeof(create_reply), xdr_untyped<create_reply, xdr_create_reply>},
    {"delete_reply", sizeof(delete_reply), xdr_untyped<delete_reply, xdr_delete_reply>},
    {"krzmnonce_reply", sizeof(krzmnonce_reply), xdr_untyped<krzmnonce_reply, xdr_krzmnonce_reply>},
    {"getids_reply", sizeof(getids_reply), xdr_untyped<getids_reply, xdr_getids_reply>},
    {"retrieve_reply", sizeof(retrieve_reply), xdr_untyped<retrieve_reply, xdr_retrieve_reply>},
    {"update_reply", sizeof(update_reply), xdr_untyped<update_reply, xdr_update_reply>},
    {"create_reply", sizeof(create_reply), xdr_untyped<create_reply, xdr_create_reply>},
    {"delete_reply", sizeof(delete_reply), xdr_untyped<delete_reply, xdr_delete_reply>},
    {"krzmnonce_reply", sizeof(krzmnonce_reply), xdr_untyped<krzmnonce_reply, xdr_krzmnonce_reply>},
    {"getids_reply", sizeof(getids_reply), xdr_untyped<getids_reply, xdr_getids_reply>},
    {"retrieve_reply", sizeof(retrieve_reply), xdr_untyped<retrieve_reply, xdr_retrieve_reply>},
    {"update_reply", sizeof(update_reply), xdr_untyped<update_reply, xdr_update_reply>},
    {"create_reply", sizeof(create_reply), xdr_untyped<create_reply, xdr_create_reply>},
    {"delete_reply", sizeof(delete_reply), xdr_untyped<delete_reply, xdr_delete_reply>},
    {"krzmnonce_reply", sizeof(krzmnonce_reply), xdr_untyped<krzmnonce_reply, xdr_krzmnonce_reply>},
    {"append_reply", sizeof(append_reply), xdr_untyped<append_reply, xdr_append_reply>},
    {"append_reply", sizeof(append_reply), xdr_untyped<append_reply, xdr_append_reply>},
    {"krzmparms_reply", sizeof(krzmparms_reply), xdr_untyped<krzmparms_reply, xdr_krzmparms_reply>},
    {"krzmauth_reply", sizeof(krzmauth_reply), xdr_untyped<krzmauth_reply, xdr_krzmauth_reply>},
    {"krzmparms_reply", sizeof(krzmparms_reply), xdr_untyped<krzmparms_reply, xdr_krzmparms_reply>},
    {"krzmauth_reply", sizeof(krzmauth_reply), xdr_untyped<krzmauth_reply, xdr_krzmauth_reply>},
    {"krzmparms_reply", sizeof(krzmparms_reply), xdr_untyped<krzmparms_reply, xdr_krzmparms_reply>},
    {"krzmauth_reply", sizeof(krzmauth_reply), xdr_untyped<krzmauth_reply, xdr_krzmauth_reply>},
    {"krzmparms_reply", sizeof(krzmparms_reply), xdr_untyped<krzmparms_reply, xdr_krzmparms_reply>},
    {"krzmauth_reply", sizeof(krzmauth_reply), xdr_untyped<krzmauth_reply, xdr_krzmauth_reply>},
    {"krzmparms_reply_old", sizeof(krzmparms_reply), xdr_untyped<krzmparms_reply, xdr_krzmparms_reply_old>},
    {"krzmauth_reply_old", sizeof(krzmauth_reply), xdr_untyped<krzmauth_reply, xdr_krzmauth_reply_old>},
    {"krzmparms_reply_old", sizeof(krzmparms_reply), xdr_untyped<krzmparms_reply, xdr_krzmparms_reply_old>},
    {"krzmauth_reply_old", sizeof(krzmauth_reply), xdr_untyped<krzmauth_reply, xdr_krzmauth_reply_old>},
    {"krzmparms_reply_old", sizeof(krzmparms_reply), xdr_untyped<krzmparms_reply, xdr_krzmparms_reply_old>},
    {"krzmauth_reply_old", sizeof(krzmauth_reply), xdr_untyped<krzmauth_reply, xdr_krzmauth_reply_old>},
    {"krzmparms_reply_old", sizeof(krzmparms_reply), xdr_untyped<krzmparms_reply, xdr_krzmparms_reply_old>},
    {"krzmauth_reply_old", sizeof(krzmauth_reply), xdr_untyped<krzmauth_reply, xdr_krzmauth_reply_old>},
};

} // namespace rapwire
