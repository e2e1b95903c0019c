/*
** Field tables and XDR routines of the dispatcher's records (written by
** bxr/lib/dispatcher/gen_disp_records.py from its table; edit the table, not this file).
*/
#include "bxr/lib/dispatcher/disp_records.h"

#include "bxr/lib/media/mmdb_rec.h"
#include "bxr/lib/rap/rap_xdr.h"
#include "rpc/lib/xdr_untyped.h"

#include <stddef.h>

// An identifier is a 64-bit value followed by an unsigned second part. Validity rests on the first
// row alone: disp_is_valid_id accepts {7, 0} and refuses {0, 7}, so part2 is carried along without
// being tested there.
static const disp_field disp_id_fields[] = {
    {DF_HYPER, offsetof(disp_id, value), nullptr, nullptr, 0},
    {DF_UINT, offsetof(disp_id, part2), nullptr, nullptr, 0},
};
// The eight values are the name, the size of the C record, the offset of its next pointer, a flag,
// the number of rows, the rows, the opcode and the structure type. The row count is a plain
// number, so it has to agree with the table above. DISP_NO_NEXT marks a record that cannot be
// chained, and the closing zeros go with one that has no header row.
const disp_desc disp_id_desc = {"disp_id", sizeof(disp_id), DISP_NO_NEXT, 1, 2, disp_id_fields, 0, 0};
// The direction comes from xdrs->x_op, so encoding, decoding and freeing an identifier share this
// one entry. xdr_disp_id_p wraps it where the identifier travels as an optional argument.
bool_t xdr_disp_id(XDR *xdrs, disp_id *rec)
{
    return disp_xdr_record(xdrs, rec, &disp_id_desc);
}

// Five plain integers without strings or pointers. In this file the record is reached through the
// ints row of disp_full_status and nowhere else.
static const disp_field disp_status_ints_fields[] = {
    {DF_INT, offsetof(disp_status_ints, m1), nullptr, nullptr, 0},
    {DF_INT, offsetof(disp_status_ints, m2), nullptr, nullptr, 0},
    {DF_INT, offsetof(disp_status_ints, m3), nullptr, nullptr, 0},
    {DF_INT, offsetof(disp_status_ints, m4), nullptr, nullptr, 0},
    {DF_INT, offsetof(disp_status_ints, m5), nullptr, nullptr, 0},
};
// Five rows, no next pointer and no opcode: the record lives inside a status and is not a
// parameter or reply of its own.
const disp_desc disp_status_ints_desc = {
    "disp_status_ints", sizeof(disp_status_ints), DISP_NO_NEXT, 1, 5, disp_status_ints_fields, 0, 0};
bool_t xdr_disp_status_ints(XDR *xdrs, disp_status_ints *rec)
{
    return disp_xdr_record(xdrs, rec, &disp_status_ints_desc);
}

// One string, one enum, three booleans and three hypers, in that order. A row holds just an offset
// and a kind, so the compiler cannot notice when a kind disagrees with the C member; a hyper row
// on a 32-bit member would reach into its neighbour.
static const disp_field disp_status_item_fields[] = {
    {DF_STRING, offsetof(disp_status_item, m1), nullptr, nullptr, 0},
    {DF_ENUM, offsetof(disp_status_item, m2), nullptr, nullptr, 0},
    {DF_BOOL, offsetof(disp_status_item, m3), nullptr, nullptr, 0},
    {DF_BOOL, offsetof(disp_status_item, m4), nullptr, nullptr, 0},
    {DF_BOOL, offsetof(disp_status_item, m5), nullptr, nullptr, 0},
    {DF_HYPER, offsetof(disp_status_item, m6), nullptr, nullptr, 0},
    {DF_HYPER, offsetof(disp_status_item, m7), nullptr, nullptr, 0},
    {DF_HYPER, offsetof(disp_status_item, m8), nullptr, nullptr, 0},
};
// The offset of next stands in the descriptor and not among the eight rows, which leaves the chain
// to the list routine. A next row in the table as well would describe the link twice.
const disp_desc disp_status_item_desc = {"disp_status_item",
                                         sizeof(disp_status_item),
                                         offsetof(disp_status_item, next),
                                         1,
                                         8,
                                         disp_status_item_fields,
                                         0,
                                         0};
// Handles one item by itself; the items of a status are described by the same descriptor through a
// DF_LIST row.
bool_t xdr_disp_status_item(XDR *xdrs, disp_status_item *rec)
{
    return disp_xdr_record(xdrs, rec, &disp_status_item_desc);
}
// Takes the first record and not a pointer to a pointer, so the caller settles beforehand whether
// there is a list at all.
bool_t xdr_disp_status_item_list(XDR *xdrs, disp_status_item *first)
{
    return disp_xdr_list(xdrs, first, &disp_status_item_desc);
}

// The status gathers its parts in three ways: ints is a single record (DF_REC), items a list
// (DF_LIST) and id is marked DF_INLINE, the one row of that kind in this file. These three rows
// name the descriptor of the nested record in their third value; the scalar rows leave it null.
static const disp_field disp_full_status_fields[] = {
    {DF_ENUM, offsetof(disp_full_status, status), nullptr, nullptr, 0},
    {DF_REC, offsetof(disp_full_status, ints), &disp_status_ints_desc, nullptr, 0},
    {DF_LIST, offsetof(disp_full_status, items), &disp_status_item_desc, nullptr, 0},
    {DF_INLINE, offsetof(disp_full_status, id), &disp_id_desc, nullptr, 0},
    {DF_BOOL, offsetof(disp_full_status, timed_out), nullptr, nullptr, 0},
    {DF_BOOL, offsetof(disp_full_status, m6), nullptr, nullptr, 0},
    {DF_BOOL, offsetof(disp_full_status, m7), nullptr, nullptr, 0},
    {DF_HYPER, offsetof(disp_full_status, m8), nullptr, nullptr, 0},
    {DF_HYPER, offsetof(disp_full_status, m9), nullptr, nullptr, 0},
    {DF_HYPER, offsetof(disp_full_status, m10), nullptr, nullptr, 0},
    {DF_ERR, offsetof(disp_full_status, err), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_full_status, attrs), nullptr, nullptr, 0},
};
// Twelve rows: status, three nested parts, three booleans, three hypers, the error and the
// attributes. The envelope allocates this record by sizeof through opt_status, and the size here
// has to describe the same C type.
const disp_desc disp_full_status_desc = {
    "disp_full_status", sizeof(disp_full_status), DISP_NO_NEXT, 1, 12, disp_full_status_fields, 0, 0};
// This is the routine that opt_status passes on for the envelope's full_status. When the envelope
// is freed, the call comes here with XDR_FREE and has to release the items, the error and the
// attributes as well.
bool_t xdr_disp_full_status(XDR *xdrs, disp_full_status *rec)
{
    return disp_xdr_record(xdrs, rec, &disp_full_status_desc);
}

// disp_select_service fills this record by position, as {service, nullptr}. The C members must
// therefore keep type first and attrs second, or the service number would land in the wrong
// member.
static const disp_field disp_service_req_fields[] = {
    {DF_ENUM, offsetof(disp_service_req, type), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_service_req, attrs), nullptr, nullptr, 0},
};
// No header row and no opcode, because the service selection is a procedure of its own (number 1)
// and does not go through the opcode envelope.
const disp_desc disp_service_req_desc = {
    "disp_service_req", sizeof(disp_service_req), DISP_NO_NEXT, 1, 2, disp_service_req_fields, 0, 0};
// Serves as the argument routine of clntdisp_service_type_1, which hands it to CLNT_CALL through
// xdr_untyped.
bool_t xdr_disp_service_req(XDR *xdrs, disp_service_req *rec)
{
    return disp_xdr_record(xdrs, rec, &disp_service_req_desc);
}

// The reply repeats the service type so that the client can compare it with its request: asked for
// 3 and answered 4, disp_select_service reports 98743. An error in err is looked at first and
// makes the type irrelevant.
static const disp_field disp_service_ret_fields[] = {
    {DF_ENUM, offsetof(disp_service_ret, type), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_service_ret, text), nullptr, nullptr, 0},
    {DF_ERR, offsetof(disp_service_ret, err), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_service_ret, attrs), nullptr, nullptr, 0},
};
// Text, error and attributes may own memory, so a decoded reply has to be released through its XDR
// routine; clearing the C record alone would lose them.
const disp_desc disp_service_ret_desc = {
    "disp_service_ret", sizeof(disp_service_ret), DISP_NO_NEXT, 1, 4, disp_service_ret_fields, 0, 0};
// Used twice on the same reply: by CLNT_CALL to decode it, and by __krzm_xdr_free to release it
// after use or after a failed call. The stub clears the record first, so that the free after an
// early failure meets null pointers.
bool_t xdr_disp_service_ret(XDR *xdrs, disp_service_ret *rec)
{
    return disp_xdr_record(xdrs, rec, &disp_service_ret_desc);
}

// A reply whose whole content is one error. It answers procedure 2, where the client gives up an
// identifier and no result data is needed.
static const disp_field disp_err_ret_fields[] = {
    {DF_ERR, offsetof(disp_err_ret, err), nullptr, nullptr, 0},
};
// A single row and a count of 1. The closing zeros again mean no opcode, as the reply comes back
// without the envelope.
const disp_desc disp_err_ret_desc = {
    "disp_err_ret", sizeof(disp_err_ret), DISP_NO_NEXT, 1, 1, disp_err_ret_fields, 0, 0};
// clntdisp_end_request_1 decodes with this routine. On success the record goes back to the caller,
// still holding the error it may have received; on failure the stub has released and cleared it.
bool_t xdr_disp_err_ret(XDR *xdrs, disp_err_ret *rec)
{
    return disp_xdr_record(xdrs, rec, &disp_err_ret_desc);
}

// Three strings without a link or a header. The record is the payload of a reply to opcode 1,
// where row m1 points to it.
static const disp_field disp_text3_fields[] = {
    {DF_STRING, offsetof(disp_text3, m1), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_text3, m2), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_text3, m3), nullptr, nullptr, 0},
};
// Having DISP_NO_NEXT, the record can be used by a DF_REC row but not by a DF_LIST row, which
// needs the offset of a next pointer.
const disp_desc disp_text3_desc = {
    "disp_text3", sizeof(disp_text3), DISP_NO_NEXT, 1, 3, disp_text3_fields, 0, 0};
bool_t xdr_disp_text3(XDR *xdrs, disp_text3 *rec)
{
    return disp_xdr_record(xdrs, rec, &disp_text3_desc);
}

// Two strings, an enum and a further string. The enum sits between the strings, so the table order
// and not a grouping by kind is what both ends have to share.
static const disp_field disp_text_kind_item_fields[] = {
    {DF_STRING, offsetof(disp_text_kind_item, m1), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_text_kind_item, m2), nullptr, nullptr, 0},
    {DF_ENUM, offsetof(disp_text_kind_item, m3), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_text_kind_item, m4), nullptr, nullptr, 0},
};
// Three tables build lists from this descriptor: the parameters and the reply of opcode 4 and the
// reply of opcode 8. A change to the item therefore alters all three messages at once.
const disp_desc disp_text_kind_item_desc = {"disp_text_kind_item",
                                            sizeof(disp_text_kind_item),
                                            offsetof(disp_text_kind_item, next),
                                            1,
                                            4,
                                            disp_text_kind_item_fields,
                                            0,
                                            0};
bool_t xdr_disp_text_kind_item(XDR *xdrs, disp_text_kind_item *rec)
{
    return disp_xdr_record(xdrs, rec, &disp_text_kind_item_desc);
}
// The same items can be walked from here or from a DF_LIST row; both use the one descriptor, so
// the two ways cannot drift apart.
bool_t xdr_disp_text_kind_item_list(XDR *xdrs, disp_text_kind_item *first)
{
    return disp_xdr_list(xdrs, first, &disp_text_kind_item_desc);
}

// Four strings and then the enum, unlike disp_text_kind_item, where the enum is the third of four
// rows. The two items are not interchangeable, although both hold strings and one enum.
static const disp_field disp_text4_kind_item_fields[] = {
    {DF_STRING, offsetof(disp_text4_kind_item, m1), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_text4_kind_item, m2), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_text4_kind_item, m3), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_text4_kind_item, m4), nullptr, nullptr, 0},
    {DF_ENUM, offsetof(disp_text4_kind_item, m5), nullptr, nullptr, 0},
};
// Used as a list in the parameters of opcode 14 and in the replies of opcodes 14 and 27, so an
// edit here reaches three messages.
const disp_desc disp_text4_kind_item_desc = {"disp_text4_kind_item",
                                             sizeof(disp_text4_kind_item),
                                             offsetof(disp_text4_kind_item, next),
                                             1,
                                             5,
                                             disp_text4_kind_item_fields,
                                             0,
                                             0};
bool_t xdr_disp_text4_kind_item(XDR *xdrs, disp_text4_kind_item *rec)
{
    return disp_xdr_record(xdrs, rec, &disp_text4_kind_item_desc);
}
// Starts from an existing first item. An absent list is expressed by a null pointer in the owning
// record and does not get this far.
bool_t xdr_disp_text4_kind_item_list(XDR *xdrs, disp_text4_kind_item *first)
{
    return disp_xdr_list(xdrs, first, &disp_text4_kind_item_desc);
}

// Seventeen values in a fixed mixture of booleans, strings, hypers and unsigned longs. DF_ULONG
// and DF_HYPER are separate kinds and must follow the C types of the members: m8 is an unsigned
// long while its neighbour m9 is a hyper.
static const disp_field disp_detail_rec_fields[] = {
    {DF_BOOL, offsetof(disp_detail_rec, m1), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_detail_rec, m2), nullptr, nullptr, 0},
    {DF_BOOL, offsetof(disp_detail_rec, m3), nullptr, nullptr, 0},
    {DF_HYPER, offsetof(disp_detail_rec, m4), nullptr, nullptr, 0},
    {DF_HYPER, offsetof(disp_detail_rec, m5), nullptr, nullptr, 0},
    {DF_BOOL, offsetof(disp_detail_rec, m6), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_detail_rec, m7), nullptr, nullptr, 0},
    {DF_ULONG, offsetof(disp_detail_rec, m8), nullptr, nullptr, 0},
    {DF_HYPER, offsetof(disp_detail_rec, m9), nullptr, nullptr, 0},
    {DF_HYPER, offsetof(disp_detail_rec, m10), nullptr, nullptr, 0},
    {DF_HYPER, offsetof(disp_detail_rec, m11), nullptr, nullptr, 0},
    {DF_ULONG, offsetof(disp_detail_rec, m12), nullptr, nullptr, 0},
    {DF_ULONG, offsetof(disp_detail_rec, m13), nullptr, nullptr, 0},
    {DF_BOOL, offsetof(disp_detail_rec, m14), nullptr, nullptr, 0},
    {DF_ULONG, offsetof(disp_detail_rec, m15), nullptr, nullptr, 0},
    {DF_ULONG, offsetof(disp_detail_rec, m16), nullptr, nullptr, 0},
    {DF_ULONG, offsetof(disp_detail_rec, m17), nullptr, nullptr, 0},
};
// The count of 17 covers m1 to m17 without a gap. With a smaller count the last members would be
// left out even though their rows are still in the table.
const disp_desc disp_detail_rec_desc = {
    "disp_detail_rec", sizeof(disp_detail_rec), DISP_NO_NEXT, 1, 17, disp_detail_rec_fields, 0, 0};
// Handles one detail record. A summary holds two of them, m6 and m7, each with its own pointer
// row, so either may be described without the other.
bool_t xdr_disp_detail_rec(XDR *xdrs, disp_detail_rec *rec)
{
    return disp_xdr_record(xdrs, rec, &disp_detail_rec_desc);
}

// Four strings surround one DF_VALS row in the middle. That row needs no descriptor or routine
// beside it, in contrast to DF_REC and DF_EXT rows.
static const disp_field disp_text_values_item_fields[] = {
    {DF_STRING, offsetof(disp_text_values_item, m1), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_text_values_item, m2), nullptr, nullptr, 0},
    {DF_VALS, offsetof(disp_text_values_item, m3), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_text_values_item, m4), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_text_values_item, m5), nullptr, nullptr, 0},
};
// A chained record without an opcode: it exists as the list m9 of a summary and has no header to
// tell its type, so the type follows from the row that points to it.
const disp_desc disp_text_values_item_desc = {"disp_text_values_item",
                                              sizeof(disp_text_values_item),
                                              offsetof(disp_text_values_item, next),
                                              1,
                                              5,
                                              disp_text_values_item_fields,
                                              0,
                                              0};
bool_t xdr_disp_text_values_item(XDR *xdrs, disp_text_values_item *rec)
{
    return disp_xdr_record(xdrs, rec, &disp_text_values_item_desc);
}
// Entry for a whole chain of these items; the descriptor's next offset tells where each one links
// to its successor.
bool_t xdr_disp_text_values_item_list(XDR *xdrs, disp_text_values_item *first)
{
    return disp_xdr_list(xdrs, first, &disp_text_values_item_desc);
}

// The summary is the most deeply nested helper here: it points to two detail records and to a list
// of text and value items. Both detail rows share one descriptor and differ in their offset alone,
// so exchanging m6 and m7 would compile and silently swap their contents.
static const disp_field disp_summary_rec_fields[] = {
    {DF_STRING, offsetof(disp_summary_rec, m1), nullptr, nullptr, 0},
    {DF_DOUBLE, offsetof(disp_summary_rec, m2), nullptr, nullptr, 0},
    {DF_DOUBLE, offsetof(disp_summary_rec, m3), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_summary_rec, m4), nullptr, nullptr, 0},
    {DF_ULONG, offsetof(disp_summary_rec, m5), nullptr, nullptr, 0},
    {DF_REC, offsetof(disp_summary_rec, m6), &disp_detail_rec_desc, nullptr, 0},
    {DF_REC, offsetof(disp_summary_rec, m7), &disp_detail_rec_desc, nullptr, 0},
    {DF_VALS, offsetof(disp_summary_rec, m8), nullptr, nullptr, 0},
    {DF_LIST, offsetof(disp_summary_rec, m9), &disp_text_values_item_desc, nullptr, 0},
    {DF_DOUBLE, offsetof(disp_summary_rec, m10), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_summary_rec, m11), nullptr, nullptr, 0},
};
// Eleven rows, m1 to m11, with no next pointer. The replies of opcodes 9 and 10 each point to one
// such summary through a DF_REC row.
const disp_desc disp_summary_rec_desc = {
    "disp_summary_rec", sizeof(disp_summary_rec), DISP_NO_NEXT, 1, 11, disp_summary_rec_fields, 0, 0};
// Freeing a summary has to go through here or through an owning reply, because the strings, both
// detail records and the item list hang off it.
bool_t xdr_disp_summary_rec(XDR *xdrs, disp_summary_rec *rec)
{
    return disp_xdr_record(xdrs, rec, &disp_summary_rec_desc);
}

// Pairs a string with an error, so that a list can report a separate outcome for each named thing
// instead of one error for the whole.
static const disp_field disp_text_error_item_fields[] = {
    {DF_STRING, offsetof(disp_text_error_item, m1), nullptr, nullptr, 0},
    {DF_ERR, offsetof(disp_text_error_item, m2), nullptr, nullptr, 0},
};
// Two rows and a link. The list is m3 of the reply to opcode 12, beside that reply's own err.
const disp_desc disp_text_error_item_desc = {"disp_text_error_item",
                                             sizeof(disp_text_error_item),
                                             offsetof(disp_text_error_item, next),
                                             1,
                                             2,
                                             disp_text_error_item_fields,
                                             0,
                                             0};
bool_t xdr_disp_text_error_item(XDR *xdrs, disp_text_error_item *rec)
{
    return disp_xdr_record(xdrs, rec, &disp_text_error_item_desc);
}
// Releasing a chain through this routine covers the error of every item, not just the first.
bool_t xdr_disp_text_error_item_list(XDR *xdrs, disp_text_error_item *first)
{
    return disp_xdr_list(xdrs, first, &disp_text_error_item_desc);
}

// A hyper, attributes and a string. The record is reached through the last row of disp_entry_item.
static const disp_field disp_tagged_text_fields[] = {
    {DF_HYPER, offsetof(disp_tagged_text, m1), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_tagged_text, m2), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_tagged_text, m3), nullptr, nullptr, 0},
};
// Although its owner is chained, this record is not: each entry points to at most one of these,
// hence DISP_NO_NEXT.
const disp_desc disp_tagged_text_desc = {
    "disp_tagged_text", sizeof(disp_tagged_text), DISP_NO_NEXT, 1, 3, disp_tagged_text_fields, 0, 0};
bool_t xdr_disp_tagged_text(XDR *xdrs, disp_tagged_text *rec)
{
    return disp_xdr_record(xdrs, rec, &disp_tagged_text_desc);
}

// Sixteen rows, of which the first two have the same kinds as disp_tagged_text. The last row, m16,
// points to such a record, so an entry can carry one further hyper, attribute list and string of
// its own.
static const disp_field disp_entry_item_fields[] = {
    {DF_HYPER, offsetof(disp_entry_item, m1), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_entry_item, m2), nullptr, nullptr, 0},
    {DF_INT, offsetof(disp_entry_item, m3), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_entry_item, m4), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_entry_item, m5), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_entry_item, m6), nullptr, nullptr, 0},
    {DF_INT, offsetof(disp_entry_item, m7), nullptr, nullptr, 0},
    {DF_INT, offsetof(disp_entry_item, m8), nullptr, nullptr, 0},
    {DF_VALS, offsetof(disp_entry_item, m9), nullptr, nullptr, 0},
    {DF_VALS, offsetof(disp_entry_item, m10), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_entry_item, m11), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_entry_item, m12), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_entry_item, m13), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_entry_item, m14), nullptr, nullptr, 0},
    {DF_INT, offsetof(disp_entry_item, m15), nullptr, nullptr, 0},
    {DF_REC, offsetof(disp_entry_item, m16), &disp_tagged_text_desc, nullptr, 0},
};
// The count of 16 includes m16 but not next, which the descriptor gives as an offset. The items
// form the list m2 in the reply to opcode 30.
const disp_desc disp_entry_item_desc = {"disp_entry_item",
                                        sizeof(disp_entry_item),
                                        offsetof(disp_entry_item, next),
                                        1,
                                        16,
                                        disp_entry_item_fields,
                                        0,
                                        0};
// One entry with all it owns: strings, two value lists, attributes and the nested tagged text.
bool_t xdr_disp_entry_item(XDR *xdrs, disp_entry_item *rec)
{
    return disp_xdr_record(xdrs, rec, &disp_entry_item_desc);
}
// The reply to opcode 30 does not call this; its DF_LIST row names the descriptor directly and
// arrives at the same layout.
bool_t xdr_disp_entry_item_list(XDR *xdrs, disp_entry_item *first)
{
    return disp_xdr_list(xdrs, first, &disp_entry_item_desc);
}

// An enum and a string followed by twelve numbers. Hypers and doubles are both wide numbers in C,
// but they are coded differently, so m5 and m6 (hyper) must not be confused with m7 to m9
// (double).
static const disp_field disp_series_item_fields[] = {
    {DF_ENUM, offsetof(disp_series_item, m1), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_series_item, m2), nullptr, nullptr, 0},
    {DF_INT, offsetof(disp_series_item, m3), nullptr, nullptr, 0},
    {DF_INT, offsetof(disp_series_item, m4), nullptr, nullptr, 0},
    {DF_HYPER, offsetof(disp_series_item, m5), nullptr, nullptr, 0},
    {DF_HYPER, offsetof(disp_series_item, m6), nullptr, nullptr, 0},
    {DF_DOUBLE, offsetof(disp_series_item, m7), nullptr, nullptr, 0},
    {DF_DOUBLE, offsetof(disp_series_item, m8), nullptr, nullptr, 0},
    {DF_DOUBLE, offsetof(disp_series_item, m9), nullptr, nullptr, 0},
    {DF_HYPER, offsetof(disp_series_item, m10), nullptr, nullptr, 0},
    {DF_HYPER, offsetof(disp_series_item, m11), nullptr, nullptr, 0},
    {DF_DOUBLE, offsetof(disp_series_item, m12), nullptr, nullptr, 0},
    {DF_DOUBLE, offsetof(disp_series_item, m13), nullptr, nullptr, 0},
    {DF_DOUBLE, offsetof(disp_series_item, m14), nullptr, nullptr, 0},
};
// Fourteen rows, of which the string m2 is the one that can own memory. A series holds these items
// as the list m5.
const disp_desc disp_series_item_desc = {"disp_series_item",
                                         sizeof(disp_series_item),
                                         offsetof(disp_series_item, next),
                                         1,
                                         14,
                                         disp_series_item_fields,
                                         0,
                                         0};
bool_t xdr_disp_series_item(XDR *xdrs, disp_series_item *rec)
{
    return disp_xdr_record(xdrs, rec, &disp_series_item_desc);
}
// Walks the chain by the next offset given in the descriptor, so moving next within the C record
// needs no change to this routine.
bool_t xdr_disp_series_item_list(XDR *xdrs, disp_series_item *first)
{
    return disp_xdr_list(xdrs, first, &disp_series_item_desc);
}

// The head of a series: two strings, a hyper, a boolean and the list of its items. The list comes
// last, after the scalar members.
static const disp_field disp_series_rec_fields[] = {
    {DF_STRING, offsetof(disp_series_rec, m1), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_series_rec, m2), nullptr, nullptr, 0},
    {DF_HYPER, offsetof(disp_series_rec, m3), nullptr, nullptr, 0},
    {DF_BOOL, offsetof(disp_series_rec, m4), nullptr, nullptr, 0},
    {DF_LIST, offsetof(disp_series_rec, m5), &disp_series_item_desc, nullptr, 0},
};
// The series itself is not chained; the items below it are. A reply to opcode 36 holds one series
// in m1, and several series would need several reply records.
const disp_desc disp_series_rec_desc = {
    "disp_series_rec", sizeof(disp_series_rec), DISP_NO_NEXT, 1, 5, disp_series_rec_fields, 0, 0};
// Reached with XDR_FREE, it has to release the items along with the two strings.
bool_t xdr_disp_series_rec(XDR *xdrs, disp_series_rec *rec)
{
    return disp_xdr_record(xdrs, rec, &disp_series_rec_desc);
}

// Three rows open the parameter records of almost all opcodes: the header word, a label and
// attributes. Opcode 1 adds one string, so its table has 3 + 1 = 4 rows. The exception to this
// opening is opcode 38, which has the header but neither label nor attributes.
static const disp_field disp_op1_params_fields[] = {
    {DF_UHYPER, offsetof(disp_op1_params, header), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op1_params, label), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op1_params, attrs), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op1_params, m1), nullptr, nullptr, 0},
};
// The last two values, opcode 1 and DISP_ST_PARAMS, say what kind of header word belongs to the
// record. Its size is also what xdr_disp_op_args allocates when it decodes parameters into an
// empty pointer.
const disp_desc disp_op1_params_desc = {"disp_op1_params",
                                        sizeof(disp_op1_params),
                                        offsetof(disp_op1_params, next),
                                        1,
                                        4,
                                        disp_op1_params_fields,
                                        1,
                                        DISP_ST_PARAMS};
// Deals with a single record. A call carries a list even when there is just one, and the list form
// below is the one that takes the next pointer into account.
bool_t xdr_disp_op1_params(XDR *xdrs, disp_op1_params *rec)
{
    return disp_xdr_record(xdrs, rec, &disp_op1_params_desc);
}
// A parameter list has at least one record: xdr_disp_op_args either has a first record or
// allocates one before the list is handled.
bool_t xdr_disp_op1_params_list(XDR *xdrs, disp_op1_params *first)
{
    return disp_xdr_list(xdrs, first, &disp_op1_params_desc);
}

// Replies usually begin with four rows: header, label, err and attrs. The error here belongs to
// one reply record. The envelope has an error for the whole call and the status has one for the
// request, so a caller may have to look in three places.
static const disp_field disp_op1_ret_fields[] = {
    {DF_UHYPER, offsetof(disp_op1_ret, header), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op1_ret, label), nullptr, nullptr, 0},
    {DF_ERR, offsetof(disp_op1_ret, err), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op1_ret, attrs), nullptr, nullptr, 0},
    {DF_REC, offsetof(disp_op1_ret, m1), &disp_text3_desc, nullptr, 0},
};
// Four common rows and the text record m1 make 5. DISP_ST_RET tells this header apart from the
// parameter header of the same opcode.
const disp_desc disp_op1_ret_desc = {
    "disp_op1_ret", sizeof(disp_op1_ret), offsetof(disp_op1_ret, next), 1, 5, disp_op1_ret_fields, 1,
    DISP_ST_RET};
bool_t xdr_disp_op1_ret(XDR *xdrs, disp_op1_ret *rec)
{
    return disp_xdr_record(xdrs, rec, &disp_op1_ret_desc);
}
// ret_list has already dealt with an absent reply through the presence flag, so the list is
// entered with a first record in place.
bool_t xdr_disp_op1_ret_list(XDR *xdrs, disp_op1_ret *first)
{
    return disp_xdr_list(xdrs, first, &disp_op1_ret_desc);
}

// Opcode 2 adds two strings and two enums to the common three, giving 7 rows. The record is also
// used outside its own opcode: the parameters of opcodes 6 and 7 and the reply to opcode 7 contain
// lists of it.
static const disp_field disp_op2_params_fields[] = {
    {DF_UHYPER, offsetof(disp_op2_params, header), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op2_params, label), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op2_params, attrs), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op2_params, m1), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op2_params, m2), nullptr, nullptr, 0},
    {DF_ENUM, offsetof(disp_op2_params, m3), nullptr, nullptr, 0},
    {DF_ENUM, offsetof(disp_op2_params, m4), nullptr, nullptr, 0},
};
// The opcode stays 2 even when the record is nested in a message of opcode 6 or 7. Its header
// describes the record itself and not the call that carries it.
const disp_desc disp_op2_params_desc = {"disp_op2_params",
                                        sizeof(disp_op2_params),
                                        offsetof(disp_op2_params, next),
                                        1,
                                        7,
                                        disp_op2_params_fields,
                                        2,
                                        DISP_ST_PARAMS};
bool_t xdr_disp_op2_params(XDR *xdrs, disp_op2_params *rec)
{
    return disp_xdr_record(xdrs, rec, &disp_op2_params_desc);
}
// Serves chains of opcode 2 parameters; nested chains in other messages use the descriptor through
// their DF_LIST rows.
bool_t xdr_disp_op2_params_list(XDR *xdrs, disp_op2_params *first)
{
    return disp_xdr_list(xdrs, first, &disp_op2_params_desc);
}

// The four common rows alone: the answer is a label, an error and attributes, with no result data.
// Opcodes 3, 16, 32, 37 and 42 reply in the same form.
static const disp_field disp_op2_ret_fields[] = {
    {DF_UHYPER, offsetof(disp_op2_ret, header), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op2_ret, label), nullptr, nullptr, 0},
    {DF_ERR, offsetof(disp_op2_ret, err), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op2_ret, attrs), nullptr, nullptr, 0},
};
// Same rows as the other bare replies but a type of its own, because the opcode in the descriptor
// has to be 2 to match the header.
const disp_desc disp_op2_ret_desc = {
    "disp_op2_ret", sizeof(disp_op2_ret), offsetof(disp_op2_ret, next), 1, 4, disp_op2_ret_fields, 2,
    DISP_ST_RET};
bool_t xdr_disp_op2_ret(XDR *xdrs, disp_op2_ret *rec)
{
    return disp_xdr_record(xdrs, rec, &disp_op2_ret_desc);
}
bool_t xdr_disp_op2_ret_list(XDR *xdrs, disp_op2_ret *first)
{
    return disp_xdr_list(xdrs, first, &disp_op2_ret_desc);
}

// Common rows and one string, the same layout as the parameters of opcodes 1 and 27. Equal layouts
// still have separate tables, since each offset refers to its own C type.
static const disp_field disp_op3_params_fields[] = {
    {DF_UHYPER, offsetof(disp_op3_params, header), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op3_params, label), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op3_params, attrs), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op3_params, m1), nullptr, nullptr, 0},
};
// Opcode 6 nests a list of these in its row m7; the 3 given here is then the opcode of the nested
// records.
const disp_desc disp_op3_params_desc = {"disp_op3_params",
                                        sizeof(disp_op3_params),
                                        offsetof(disp_op3_params, next),
                                        1,
                                        4,
                                        disp_op3_params_fields,
                                        3,
                                        DISP_ST_PARAMS};
bool_t xdr_disp_op3_params(XDR *xdrs, disp_op3_params *rec)
{
    return disp_xdr_record(xdrs, rec, &disp_op3_params_desc);
}
// Entry for a chain of opcode 3 parameters, each record with its own header and label.
bool_t xdr_disp_op3_params_list(XDR *xdrs, disp_op3_params *first)
{
    return disp_xdr_list(xdrs, first, &disp_op3_params_desc);
}

// No row beyond the common four. Success or failure of the record is told by err, and the label is
// there beside it for telling replies apart.
static const disp_field disp_op3_ret_fields[] = {
    {DF_UHYPER, offsetof(disp_op3_ret, header), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op3_ret, label), nullptr, nullptr, 0},
    {DF_ERR, offsetof(disp_op3_ret, err), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op3_ret, attrs), nullptr, nullptr, 0},
};
// Four rows and opcode 3. The size is used by ret_list to allocate the first reply record before
// decoding.
const disp_desc disp_op3_ret_desc = {
    "disp_op3_ret", sizeof(disp_op3_ret), offsetof(disp_op3_ret, next), 1, 4, disp_op3_ret_fields, 3,
    DISP_ST_RET};
bool_t xdr_disp_op3_ret(XDR *xdrs, disp_op3_ret *rec)
{
    return disp_xdr_record(xdrs, rec, &disp_op3_ret_desc);
}
bool_t xdr_disp_op3_ret_list(XDR *xdrs, disp_op3_ret *first)
{
    return disp_xdr_list(xdrs, first, &disp_op3_ret_desc);
}

// The payload is a list of disp_text_kind_item, so a single parameter record can name many items.
// The chain of items and the chain of parameter records are separate: each has its own next
// pointer.
static const disp_field disp_op4_params_fields[] = {
    {DF_UHYPER, offsetof(disp_op4_params, header), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op4_params, label), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op4_params, attrs), nullptr, nullptr, 0},
    {DF_LIST, offsetof(disp_op4_params, m1), &disp_text_kind_item_desc, nullptr, 0},
};
// Three common rows and one list row give 4; the number of items in the list has no influence on
// the count.
const disp_desc disp_op4_params_desc = {"disp_op4_params",
                                        sizeof(disp_op4_params),
                                        offsetof(disp_op4_params, next),
                                        1,
                                        4,
                                        disp_op4_params_fields,
                                        4,
                                        DISP_ST_PARAMS};
bool_t xdr_disp_op4_params(XDR *xdrs, disp_op4_params *rec)
{
    return disp_xdr_record(xdrs, rec, &disp_op4_params_desc);
}
bool_t xdr_disp_op4_params_list(XDR *xdrs, disp_op4_params *first)
{
    return disp_xdr_list(xdrs, first, &disp_op4_params_desc);
}

// The reply gives back the same type of item list that the parameters carry in their m1. It is
// decoded into new records, so request and reply each own their items and have to be released
// separately.
static const disp_field disp_op4_ret_fields[] = {
    {DF_UHYPER, offsetof(disp_op4_ret, header), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op4_ret, label), nullptr, nullptr, 0},
    {DF_ERR, offsetof(disp_op4_ret, err), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op4_ret, attrs), nullptr, nullptr, 0},
    {DF_LIST, offsetof(disp_op4_ret, m1), &disp_text_kind_item_desc, nullptr, 0},
};
// With the error row the reply has five rows where the parameters have four. Copying a count from
// one side to the other would drop or invent a row.
const disp_desc disp_op4_ret_desc = {
    "disp_op4_ret", sizeof(disp_op4_ret), offsetof(disp_op4_ret, next), 1, 5, disp_op4_ret_fields, 4,
    DISP_ST_RET};
bool_t xdr_disp_op4_ret(XDR *xdrs, disp_op4_ret *rec)
{
    return disp_xdr_record(xdrs, rec, &disp_op4_ret_desc);
}
// Handles the outer chain of reply records; the inner item lists follow from the DF_LIST row of
// each one.
bool_t xdr_disp_op4_ret_list(XDR *xdrs, disp_op4_ret *first)
{
    return disp_xdr_list(xdrs, first, &disp_op4_ret_desc);
}

// One integer is added to the common rows. It is the shortest way for a record to carry a number,
// as no nested descriptor or routine is involved.
static const disp_field disp_op5_params_fields[] = {
    {DF_UHYPER, offsetof(disp_op5_params, header), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op5_params, label), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op5_params, attrs), nullptr, nullptr, 0},
    {DF_INT, offsetof(disp_op5_params, m1), nullptr, nullptr, 0},
};
// Count 3 + 1 = 4, opcode 5, structure type parameters. The three have to be kept in step with the
// rows and the header when the record changes.
const disp_desc disp_op5_params_desc = {"disp_op5_params",
                                        sizeof(disp_op5_params),
                                        offsetof(disp_op5_params, next),
                                        1,
                                        4,
                                        disp_op5_params_fields,
                                        5,
                                        DISP_ST_PARAMS};
bool_t xdr_disp_op5_params(XDR *xdrs, disp_op5_params *rec)
{
    return disp_xdr_record(xdrs, rec, &disp_op5_params_desc);
}
bool_t xdr_disp_op5_params_list(XDR *xdrs, disp_op5_params *first)
{
    return disp_xdr_list(xdrs, first, &disp_op5_params_desc);
}

// The common reply rows and one integer, m1, the same kind of value that the parameters carry in
// their own m1.
static const disp_field disp_op5_ret_fields[] = {
    {DF_UHYPER, offsetof(disp_op5_ret, header), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op5_ret, label), nullptr, nullptr, 0},
    {DF_ERR, offsetof(disp_op5_ret, err), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op5_ret, attrs), nullptr, nullptr, 0},
    {DF_INT, offsetof(disp_op5_ret, m1), nullptr, nullptr, 0},
};
// The count is 4 + 1 = 5. A reply of this type owns its label, error and attributes; the integer
// needs no release.
const disp_desc disp_op5_ret_desc = {
    "disp_op5_ret", sizeof(disp_op5_ret), offsetof(disp_op5_ret, next), 1, 5, disp_op5_ret_fields, 5,
    DISP_ST_RET};
bool_t xdr_disp_op5_ret(XDR *xdrs, disp_op5_ret *rec)
{
    return disp_xdr_record(xdrs, rec, &disp_op5_ret_desc);
}
bool_t xdr_disp_op5_ret_list(XDR *xdrs, disp_op5_ret *first)
{
    return disp_xdr_list(xdrs, first, &disp_op5_ret_desc);
}

// Two strings after the common rows. The opcodes stand in the table out of numerical order from
// here on: 8, 9, 14, 16 and 27 come before 6, 7 and 10, several of which contain records of the
// earlier ones.
static const disp_field disp_op8_params_fields[] = {
    {DF_UHYPER, offsetof(disp_op8_params, header), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op8_params, label), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op8_params, attrs), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op8_params, m1), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op8_params, m2), nullptr, nullptr, 0},
};
// Five rows, with the same kinds as the parameters of opcode 40; only the C type and the opcode
// value keep the two apart.
const disp_desc disp_op8_params_desc = {"disp_op8_params",
                                        sizeof(disp_op8_params),
                                        offsetof(disp_op8_params, next),
                                        1,
                                        5,
                                        disp_op8_params_fields,
                                        8,
                                        DISP_ST_PARAMS};
bool_t xdr_disp_op8_params(XDR *xdrs, disp_op8_params *rec)
{
    return disp_xdr_record(xdrs, rec, &disp_op8_params_desc);
}
bool_t xdr_disp_op8_params_list(XDR *xdrs, disp_op8_params *first)
{
    return disp_xdr_list(xdrs, first, &disp_op8_params_desc);
}

// A list of items and, after it, an unsigned integer. The integer is a separate row and nothing in
// the table ties it to the length of the list.
static const disp_field disp_op8_ret_fields[] = {
    {DF_UHYPER, offsetof(disp_op8_ret, header), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op8_ret, label), nullptr, nullptr, 0},
    {DF_ERR, offsetof(disp_op8_ret, err), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op8_ret, attrs), nullptr, nullptr, 0},
    {DF_LIST, offsetof(disp_op8_ret, m1), &disp_text_kind_item_desc, nullptr, 0},
    {DF_UINT, offsetof(disp_op8_ret, m2), nullptr, nullptr, 0},
};
// Four common rows, the list and the integer add up to 6. The list uses disp_text_kind_item, the
// item shared with opcode 4.
const disp_desc disp_op8_ret_desc = {
    "disp_op8_ret", sizeof(disp_op8_ret), offsetof(disp_op8_ret, next), 1, 6, disp_op8_ret_fields, 8,
    DISP_ST_RET};
// Frees or moves one reply with its item list; further replies in the chain are left to the list
// form.
bool_t xdr_disp_op8_ret(XDR *xdrs, disp_op8_ret *rec)
{
    return disp_xdr_record(xdrs, rec, &disp_op8_ret_desc);
}
bool_t xdr_disp_op8_ret_list(XDR *xdrs, disp_op8_ret *first)
{
    return disp_xdr_list(xdrs, first, &disp_op8_ret_desc);
}

// Opcode 9 has no parameters of its own: header, label and attributes are all there is. A record
// must still be sent, because xdr_disp_op_args refuses to encode a null list.
static const disp_field disp_op9_params_fields[] = {
    {DF_UHYPER, offsetof(disp_op9_params, header), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op9_params, label), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op9_params, attrs), nullptr, nullptr, 0},
};
// Three rows, the smallest parameter table in the file. Opcode 10 wraps a list of these records in
// its row m5.
const disp_desc disp_op9_params_desc = {"disp_op9_params",
                                        sizeof(disp_op9_params),
                                        offsetof(disp_op9_params, next),
                                        1,
                                        3,
                                        disp_op9_params_fields,
                                        9,
                                        DISP_ST_PARAMS};
bool_t xdr_disp_op9_params(XDR *xdrs, disp_op9_params *rec)
{
    return disp_xdr_record(xdrs, rec, &disp_op9_params_desc);
}
// Even with nothing but common rows the records can be chained, each carrying its own label and
// attributes.
bool_t xdr_disp_op9_params_list(XDR *xdrs, disp_op9_params *first)
{
    return disp_xdr_list(xdrs, first, &disp_op9_params_desc);
}

// One pointer to a summary does all the work of this reply. Through it the reply reaches the two
// detail records and the text and value items, so freeing it runs three levels deep.
static const disp_field disp_op9_ret_fields[] = {
    {DF_UHYPER, offsetof(disp_op9_ret, header), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op9_ret, label), nullptr, nullptr, 0},
    {DF_ERR, offsetof(disp_op9_ret, err), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op9_ret, attrs), nullptr, nullptr, 0},
    {DF_REC, offsetof(disp_op9_ret, m1), &disp_summary_rec_desc, nullptr, 0},
};
// Five rows. The summary counts as one, whatever it contains, since its own eleven rows are
// counted in its own descriptor.
const disp_desc disp_op9_ret_desc = {
    "disp_op9_ret", sizeof(disp_op9_ret), offsetof(disp_op9_ret, next), 1, 5, disp_op9_ret_fields, 9,
    DISP_ST_RET};
bool_t xdr_disp_op9_ret(XDR *xdrs, disp_op9_ret *rec)
{
    return disp_xdr_record(xdrs, rec, &disp_op9_ret_desc);
}
// Each reply in the chain can point to a different summary; the summaries themselves are not
// linked to each other.
bool_t xdr_disp_op9_ret_list(XDR *xdrs, disp_op9_ret *first)
{
    return disp_xdr_list(xdrs, first, &disp_op9_ret_desc);
}

// A string, a list of four-string items and an enum follow the common rows. The list row is the
// one that needs a descriptor, and the enum after it belongs to the record and not to the items.
static const disp_field disp_op14_params_fields[] = {
    {DF_UHYPER, offsetof(disp_op14_params, header), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op14_params, label), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op14_params, attrs), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op14_params, m1), nullptr, nullptr, 0},
    {DF_LIST, offsetof(disp_op14_params, m2), &disp_text4_kind_item_desc, nullptr, 0},
    {DF_ENUM, offsetof(disp_op14_params, m3), nullptr, nullptr, 0},
};
// 3 + 3 = 6 rows. The record can also appear inside opcode 6, as the list m8, still under opcode
// 14.
const disp_desc disp_op14_params_desc = {"disp_op14_params",
                                         sizeof(disp_op14_params),
                                         offsetof(disp_op14_params, next),
                                         1,
                                         6,
                                         disp_op14_params_fields,
                                         14,
                                         DISP_ST_PARAMS};
bool_t xdr_disp_op14_params(XDR *xdrs, disp_op14_params *rec)
{
    return disp_xdr_record(xdrs, rec, &disp_op14_params_desc);
}
bool_t xdr_disp_op14_params_list(XDR *xdrs, disp_op14_params *first)
{
    return disp_xdr_list(xdrs, first, &disp_op14_params_desc);
}

// The string and the list of the parameters come back, while their enum m3 has no counterpart in
// the reply.
static const disp_field disp_op14_ret_fields[] = {
    {DF_UHYPER, offsetof(disp_op14_ret, header), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op14_ret, label), nullptr, nullptr, 0},
    {DF_ERR, offsetof(disp_op14_ret, err), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op14_ret, attrs), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op14_ret, m1), nullptr, nullptr, 0},
    {DF_LIST, offsetof(disp_op14_ret, m2), &disp_text4_kind_item_desc, nullptr, 0},
};
// Also six rows, but made up differently from the parameters: four common rows with err and two
// more, against three common rows and three more.
const disp_desc disp_op14_ret_desc = {
    "disp_op14_ret", sizeof(disp_op14_ret), offsetof(disp_op14_ret, next), 1, 6, disp_op14_ret_fields, 14,
    DISP_ST_RET};
bool_t xdr_disp_op14_ret(XDR *xdrs, disp_op14_ret *rec)
{
    return disp_xdr_record(xdrs, rec, &disp_op14_ret_desc);
}
// The reply to opcode 27 has the same rows but is a different C type, so its chains must go
// through that type's own list routine.
bool_t xdr_disp_op14_ret_list(XDR *xdrs, disp_op14_ret *first)
{
    return disp_xdr_list(xdrs, first, &disp_op14_ret_desc);
}

// Both added rows are enums that have their own XDR routines, so they use DF_PROC with a routine
// and a size instead of DF_ENUM. The fourth and fifth values of a row, empty elsewhere, are filled
// for this: xdr_untyped adapts the typed routine, and sizeof(enum_t) gives the width of the
// member.
static const disp_field disp_op16_params_fields[] = {
    {DF_UHYPER, offsetof(disp_op16_params, header), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op16_params, label), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op16_params, attrs), nullptr, nullptr, 0},
    {DF_PROC, offsetof(disp_op16_params, m1), nullptr, xdr_untyped<enum_t, xdr_rap_wyt_update_key>,
     sizeof(enum_t)},
    {DF_PROC, offsetof(disp_op16_params, m2), nullptr, xdr_untyped<enum_t, xdr_rap_wyt_update_value>,
     sizeof(enum_t)},
};
// Five rows with opcode 16. Opcode 15 carries a list of these records in its row m5.
const disp_desc disp_op16_params_desc = {"disp_op16_params",
                                         sizeof(disp_op16_params),
                                         offsetof(disp_op16_params, next),
                                         1,
                                         5,
                                         disp_op16_params_fields,
                                         16,
                                         DISP_ST_PARAMS};
// The two enum routines are called through the table, so a value they reject is refused there and
// not in this function.
bool_t xdr_disp_op16_params(XDR *xdrs, disp_op16_params *rec)
{
    return disp_xdr_record(xdrs, rec, &disp_op16_params_desc);
}
bool_t xdr_disp_op16_params_list(XDR *xdrs, disp_op16_params *first)
{
    return disp_xdr_list(xdrs, first, &disp_op16_params_desc);
}

// A bare reply: neither of the two enums of the request is repeated.
static const disp_field disp_op16_ret_fields[] = {
    {DF_UHYPER, offsetof(disp_op16_ret, header), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op16_ret, label), nullptr, nullptr, 0},
    {DF_ERR, offsetof(disp_op16_ret, err), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op16_ret, attrs), nullptr, nullptr, 0},
};
// The count of 4 matches the common reply rows. Adding a result to this opcode would mean a new
// row, a new count and a new C member together.
const disp_desc disp_op16_ret_desc = {
    "disp_op16_ret", sizeof(disp_op16_ret), offsetof(disp_op16_ret, next), 1, 4, disp_op16_ret_fields, 16,
    DISP_ST_RET};
bool_t xdr_disp_op16_ret(XDR *xdrs, disp_op16_ret *rec)
{
    return disp_xdr_record(xdrs, rec, &disp_op16_ret_desc);
}
bool_t xdr_disp_op16_ret_list(XDR *xdrs, disp_op16_ret *first)
{
    return disp_xdr_list(xdrs, first, &disp_op16_ret_desc);
}

// The request is a single string beside the common rows, while the reply below returns a string
// with a whole list.
static const disp_field disp_op27_params_fields[] = {
    {DF_UHYPER, offsetof(disp_op27_params, header), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op27_params, label), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op27_params, attrs), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op27_params, m1), nullptr, nullptr, 0},
};
// Like opcodes 1 and 3 it has four rows, and again it is the 27 in the descriptor that belongs
// with the header.
const disp_desc disp_op27_params_desc = {"disp_op27_params",
                                         sizeof(disp_op27_params),
                                         offsetof(disp_op27_params, next),
                                         1,
                                         4,
                                         disp_op27_params_fields,
                                         27,
                                         DISP_ST_PARAMS};
bool_t xdr_disp_op27_params(XDR *xdrs, disp_op27_params *rec)
{
    return disp_xdr_record(xdrs, rec, &disp_op27_params_desc);
}
bool_t xdr_disp_op27_params_list(XDR *xdrs, disp_op27_params *first)
{
    return disp_xdr_list(xdrs, first, &disp_op27_params_desc);
}

// Same kinds in the same order as the reply to opcode 14, down to the item type of the list. Code
// that reads both has to use the proper C type all the same, because the descriptor's opcode
// differs.
static const disp_field disp_op27_ret_fields[] = {
    {DF_UHYPER, offsetof(disp_op27_ret, header), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op27_ret, label), nullptr, nullptr, 0},
    {DF_ERR, offsetof(disp_op27_ret, err), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op27_ret, attrs), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op27_ret, m1), nullptr, nullptr, 0},
    {DF_LIST, offsetof(disp_op27_ret, m2), &disp_text4_kind_item_desc, nullptr, 0},
};
// Six rows: the common four, the string m1 and the list m2.
const disp_desc disp_op27_ret_desc = {
    "disp_op27_ret", sizeof(disp_op27_ret), offsetof(disp_op27_ret, next), 1, 6, disp_op27_ret_fields, 27,
    DISP_ST_RET};
bool_t xdr_disp_op27_ret(XDR *xdrs, disp_op27_ret *rec)
{
    return disp_xdr_record(xdrs, rec, &disp_op27_ret_desc);
}
bool_t xdr_disp_op27_ret_list(XDR *xdrs, disp_op27_ret *first)
{
    return disp_xdr_list(xdrs, first, &disp_op27_ret_desc);
}

// This is a compound request: beside its own values it carries up to three lists, made of
// parameter records of opcodes 2, 3 and 14. Each nested record begins with a header row of its
// own. Three rows are attribute lists, the common attrs and m4 and m5, and they are independent of
// each other.
static const disp_field disp_op6_params_fields[] = {
    {DF_UHYPER, offsetof(disp_op6_params, header), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op6_params, label), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op6_params, attrs), nullptr, nullptr, 0},
    {DF_INT, offsetof(disp_op6_params, m1), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op6_params, m2), nullptr, nullptr, 0},
    {DF_ENUM, offsetof(disp_op6_params, m3), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op6_params, m4), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op6_params, m5), nullptr, nullptr, 0},
    {DF_LIST, offsetof(disp_op6_params, m6), &disp_op2_params_desc, nullptr, 0},
    {DF_LIST, offsetof(disp_op6_params, m7), &disp_op3_params_desc, nullptr, 0},
    {DF_LIST, offsetof(disp_op6_params, m8), &disp_op14_params_desc, nullptr, 0},
};
// Eleven rows: three common, five values of its own and three lists. The nested records are not
// counted, however many there are.
const disp_desc disp_op6_params_desc = {"disp_op6_params",
                                        sizeof(disp_op6_params),
                                        offsetof(disp_op6_params, next),
                                        1,
                                        11,
                                        disp_op6_params_fields,
                                        6,
                                        DISP_ST_PARAMS};
// Releasing one of these has to release the nested parameter lists as well, so records put into
// m6, m7 or m8 should not also be freed by themselves afterwards.
bool_t xdr_disp_op6_params(XDR *xdrs, disp_op6_params *rec)
{
    return disp_xdr_record(xdrs, rec, &disp_op6_params_desc);
}
// Chains the compound requests; the nested lists use the next pointers of their own record types
// and are not affected by this chain.
bool_t xdr_disp_op6_params_list(XDR *xdrs, disp_op6_params *first)
{
    return disp_xdr_list(xdrs, first, &disp_op6_params_desc);
}

// The longest run of value lists in the file: m5, m6 and m7 are all DF_VALS, followed by two
// attribute lists. As neighbours of the same kind they can be exchanged without any complaint from
// the compiler, so their order deserves care.
static const disp_field disp_op6_ret_fields[] = {
    {DF_UHYPER, offsetof(disp_op6_ret, header), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op6_ret, label), nullptr, nullptr, 0},
    {DF_ERR, offsetof(disp_op6_ret, err), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op6_ret, attrs), nullptr, nullptr, 0},
    {DF_INT, offsetof(disp_op6_ret, m1), nullptr, nullptr, 0},
    {DF_ENUM, offsetof(disp_op6_ret, m2), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op6_ret, m3), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op6_ret, m4), nullptr, nullptr, 0},
    {DF_VALS, offsetof(disp_op6_ret, m5), nullptr, nullptr, 0},
    {DF_VALS, offsetof(disp_op6_ret, m6), nullptr, nullptr, 0},
    {DF_VALS, offsetof(disp_op6_ret, m7), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op6_ret, m8), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op6_ret, m9), nullptr, nullptr, 0},
};
// Four common rows and nine of its own make 13. Unlike the request, the reply contains no nested
// records of other opcodes.
const disp_desc disp_op6_ret_desc = {
    "disp_op6_ret", sizeof(disp_op6_ret), offsetof(disp_op6_ret, next), 1, 13, disp_op6_ret_fields, 6,
    DISP_ST_RET};
bool_t xdr_disp_op6_ret(XDR *xdrs, disp_op6_ret *rec)
{
    return disp_xdr_record(xdrs, rec, &disp_op6_ret_desc);
}
// One reply record stands for one compound result; its parts are plain lists of values and
// attributes inside it.
bool_t xdr_disp_op6_ret_list(XDR *xdrs, disp_op6_ret *first)
{
    return disp_xdr_list(xdrs, first, &disp_op6_ret_desc);
}

// Two integers enclose a list of opcode 2 parameter records. The list is reached by a pointer row,
// so its length does not move m3 within the C record.
static const disp_field disp_op7_params_fields[] = {
    {DF_UHYPER, offsetof(disp_op7_params, header), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op7_params, label), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op7_params, attrs), nullptr, nullptr, 0},
    {DF_INT, offsetof(disp_op7_params, m1), nullptr, nullptr, 0},
    {DF_LIST, offsetof(disp_op7_params, m2), &disp_op2_params_desc, nullptr, 0},
    {DF_INT, offsetof(disp_op7_params, m3), nullptr, nullptr, 0},
};
// Six rows, opcode 7. The nested list keeps opcode 2, so one message contains headers of two
// different opcodes.
const disp_desc disp_op7_params_desc = {"disp_op7_params",
                                        sizeof(disp_op7_params),
                                        offsetof(disp_op7_params, next),
                                        1,
                                        6,
                                        disp_op7_params_fields,
                                        7,
                                        DISP_ST_PARAMS};
bool_t xdr_disp_op7_params(XDR *xdrs, disp_op7_params *rec)
{
    return disp_xdr_record(xdrs, rec, &disp_op7_params_desc);
}
bool_t xdr_disp_op7_params_list(XDR *xdrs, disp_op7_params *first)
{
    return disp_xdr_list(xdrs, first, &disp_op7_params_desc);
}

// The reply holds a list of opcode 2 parameter records and not of opcode 2 replies: the descriptor
// in row m2 is disp_op2_params_desc. Code that reads the list must use that type, whose header
// says parameters although the outer one says reply.
static const disp_field disp_op7_ret_fields[] = {
    {DF_UHYPER, offsetof(disp_op7_ret, header), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op7_ret, label), nullptr, nullptr, 0},
    {DF_ERR, offsetof(disp_op7_ret, err), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op7_ret, attrs), nullptr, nullptr, 0},
    {DF_INT, offsetof(disp_op7_ret, m1), nullptr, nullptr, 0},
    {DF_LIST, offsetof(disp_op7_ret, m2), &disp_op2_params_desc, nullptr, 0},
    {DF_INT, offsetof(disp_op7_ret, m3), nullptr, nullptr, 0},
};
// The three payload rows match those of the request, and the added err row makes the count 7
// instead of 6.
const disp_desc disp_op7_ret_desc = {
    "disp_op7_ret", sizeof(disp_op7_ret), offsetof(disp_op7_ret, next), 1, 7, disp_op7_ret_fields, 7,
    DISP_ST_RET};
bool_t xdr_disp_op7_ret(XDR *xdrs, disp_op7_ret *rec)
{
    return disp_xdr_record(xdrs, rec, &disp_op7_ret_desc);
}
// Covers the outer replies; the opcode 2 records below each one are walked by their own next
// offset.
bool_t xdr_disp_op7_ret_list(XDR *xdrs, disp_op7_ret *first)
{
    return disp_xdr_list(xdrs, first, &disp_op7_ret_desc);
}

// Opcode 10 wraps opcode 9: its last row is a list of that opcode's parameter records, preceded by
// an integer, a string and two attribute lists that belong to the wrapper.
static const disp_field disp_op10_params_fields[] = {
    {DF_UHYPER, offsetof(disp_op10_params, header), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op10_params, label), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op10_params, attrs), nullptr, nullptr, 0},
    {DF_INT, offsetof(disp_op10_params, m1), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op10_params, m2), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op10_params, m3), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op10_params, m4), nullptr, nullptr, 0},
    {DF_LIST, offsetof(disp_op10_params, m5), &disp_op9_params_desc, nullptr, 0},
};
// 3 + 5 = 8 rows. A record of opcode 9 adds nothing but a label and attributes, so the wrapper's
// m5 is in effect a list of such pairs.
const disp_desc disp_op10_params_desc = {"disp_op10_params",
                                         sizeof(disp_op10_params),
                                         offsetof(disp_op10_params, next),
                                         1,
                                         8,
                                         disp_op10_params_fields,
                                         10,
                                         DISP_ST_PARAMS};
bool_t xdr_disp_op10_params(XDR *xdrs, disp_op10_params *rec)
{
    return disp_xdr_record(xdrs, rec, &disp_op10_params_desc);
}
bool_t xdr_disp_op10_params_list(XDR *xdrs, disp_op10_params *first)
{
    return disp_xdr_list(xdrs, first, &disp_op10_params_desc);
}

// Just as the request wraps opcode 9 parameters, the reply ends in the summary record that a reply
// to opcode 9 carries. It points to the summary directly, without an opcode 9 reply around it.
static const disp_field disp_op10_ret_fields[] = {
    {DF_UHYPER, offsetof(disp_op10_ret, header), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op10_ret, label), nullptr, nullptr, 0},
    {DF_ERR, offsetof(disp_op10_ret, err), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op10_ret, attrs), nullptr, nullptr, 0},
    {DF_INT, offsetof(disp_op10_ret, m1), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op10_ret, m2), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op10_ret, m3), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op10_ret, m4), nullptr, nullptr, 0},
    {DF_REC, offsetof(disp_op10_ret, m5), &disp_summary_rec_desc, nullptr, 0},
};
// Nine rows, the summary being one of them.
const disp_desc disp_op10_ret_desc = {
    "disp_op10_ret", sizeof(disp_op10_ret), offsetof(disp_op10_ret, next), 1, 9, disp_op10_ret_fields, 10,
    DISP_ST_RET};
// The summary is owned by the reply, so releasing the reply releases it, together with its detail
// records and items.
bool_t xdr_disp_op10_ret(XDR *xdrs, disp_op10_ret *rec)
{
    return disp_xdr_record(xdrs, rec, &disp_op10_ret_desc);
}
bool_t xdr_disp_op10_ret_list(XDR *xdrs, disp_op10_ret *first)
{
    return disp_xdr_list(xdrs, first, &disp_op10_ret_desc);
}

// A boolean stands between the integer and the string. It is the one DF_BOOL row among the
// parameter records, and the row that separates this layout from the one for opcode 17.
static const disp_field disp_op11_params_fields[] = {
    {DF_UHYPER, offsetof(disp_op11_params, header), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op11_params, label), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op11_params, attrs), nullptr, nullptr, 0},
    {DF_INT, offsetof(disp_op11_params, m1), nullptr, nullptr, 0},
    {DF_BOOL, offsetof(disp_op11_params, m2), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op11_params, m3), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op11_params, m4), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op11_params, m5), nullptr, nullptr, 0},
};
// Eight rows, opcode 11. The common attrs and the two at the end are three separate lists.
const disp_desc disp_op11_params_desc = {"disp_op11_params",
                                         sizeof(disp_op11_params),
                                         offsetof(disp_op11_params, next),
                                         1,
                                         8,
                                         disp_op11_params_fields,
                                         11,
                                         DISP_ST_PARAMS};
bool_t xdr_disp_op11_params(XDR *xdrs, disp_op11_params *rec)
{
    return disp_xdr_record(xdrs, rec, &disp_op11_params_desc);
}
bool_t xdr_disp_op11_params_list(XDR *xdrs, disp_op11_params *first)
{
    return disp_xdr_list(xdrs, first, &disp_op11_params_desc);
}

// Integer, string and two attribute lists; the boolean of the request is not repeated. The reply
// to opcode 13 has the same layout.
static const disp_field disp_op11_ret_fields[] = {
    {DF_UHYPER, offsetof(disp_op11_ret, header), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op11_ret, label), nullptr, nullptr, 0},
    {DF_ERR, offsetof(disp_op11_ret, err), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op11_ret, attrs), nullptr, nullptr, 0},
    {DF_INT, offsetof(disp_op11_ret, m1), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op11_ret, m2), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op11_ret, m3), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op11_ret, m4), nullptr, nullptr, 0},
};
// Request and reply both have eight rows here, but for different reasons: the request has five
// rows of its own, while the reply has four and the err row.
const disp_desc disp_op11_ret_desc = {
    "disp_op11_ret", sizeof(disp_op11_ret), offsetof(disp_op11_ret, next), 1, 8, disp_op11_ret_fields, 11,
    DISP_ST_RET};
bool_t xdr_disp_op11_ret(XDR *xdrs, disp_op11_ret *rec)
{
    return disp_xdr_record(xdrs, rec, &disp_op11_ret_desc);
}
bool_t xdr_disp_op11_ret_list(XDR *xdrs, disp_op11_ret *first)
{
    return disp_xdr_list(xdrs, first, &disp_op11_ret_desc);
}

// Integer, string and one attribute list. Most of the neighbouring requests end in two attribute
// lists, so a row should not be added here by analogy.
static const disp_field disp_op12_params_fields[] = {
    {DF_UHYPER, offsetof(disp_op12_params, header), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op12_params, label), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op12_params, attrs), nullptr, nullptr, 0},
    {DF_INT, offsetof(disp_op12_params, m1), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op12_params, m2), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op12_params, m3), nullptr, nullptr, 0},
};
// Six rows: three common ones and m1 to m3.
const disp_desc disp_op12_params_desc = {"disp_op12_params",
                                         sizeof(disp_op12_params),
                                         offsetof(disp_op12_params, next),
                                         1,
                                         6,
                                         disp_op12_params_fields,
                                         12,
                                         DISP_ST_PARAMS};
bool_t xdr_disp_op12_params(XDR *xdrs, disp_op12_params *rec)
{
    return disp_xdr_record(xdrs, rec, &disp_op12_params_desc);
}
bool_t xdr_disp_op12_params_list(XDR *xdrs, disp_op12_params *first)
{
    return disp_xdr_list(xdrs, first, &disp_op12_params_desc);
}

// The reply can tell partial failure: err speaks for the record, while each item in m3 pairs a
// string with an error of its own. A reader who looks at err alone would miss the errors of the
// items.
static const disp_field disp_op12_ret_fields[] = {
    {DF_UHYPER, offsetof(disp_op12_ret, header), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op12_ret, label), nullptr, nullptr, 0},
    {DF_ERR, offsetof(disp_op12_ret, err), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op12_ret, attrs), nullptr, nullptr, 0},
    {DF_INT, offsetof(disp_op12_ret, m1), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op12_ret, m2), nullptr, nullptr, 0},
    {DF_LIST, offsetof(disp_op12_ret, m3), &disp_text_error_item_desc, nullptr, 0},
    {DF_STRING, offsetof(disp_op12_ret, m4), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op12_ret, m5), nullptr, nullptr, 0},
};
// Nine rows in all. The item list is one row, and the string m4 and the attributes m5 follow it.
const disp_desc disp_op12_ret_desc = {
    "disp_op12_ret", sizeof(disp_op12_ret), offsetof(disp_op12_ret, next), 1, 9, disp_op12_ret_fields, 12,
    DISP_ST_RET};
bool_t xdr_disp_op12_ret(XDR *xdrs, disp_op12_ret *rec)
{
    return disp_xdr_record(xdrs, rec, &disp_op12_ret_desc);
}
// Two kinds of chain meet in this reply: the replies themselves, handled here, and the text and
// error items inside each one.
bool_t xdr_disp_op12_ret_list(XDR *xdrs, disp_op12_ret *first)
{
    return disp_xdr_list(xdrs, first, &disp_op12_ret_desc);
}

// Two neighbouring strings, m2 and m3, distinguish this request from the one for opcode 17, which
// has a single one at that place.
static const disp_field disp_op13_params_fields[] = {
    {DF_UHYPER, offsetof(disp_op13_params, header), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op13_params, label), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op13_params, attrs), nullptr, nullptr, 0},
    {DF_INT, offsetof(disp_op13_params, m1), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op13_params, m2), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op13_params, m3), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op13_params, m4), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op13_params, m5), nullptr, nullptr, 0},
};
// Eight rows. The opcode 13 and the parameter type complete the description that goes with the
// header.
const disp_desc disp_op13_params_desc = {"disp_op13_params",
                                         sizeof(disp_op13_params),
                                         offsetof(disp_op13_params, next),
                                         1,
                                         8,
                                         disp_op13_params_fields,
                                         13,
                                         DISP_ST_PARAMS};
bool_t xdr_disp_op13_params(XDR *xdrs, disp_op13_params *rec)
{
    return disp_xdr_record(xdrs, rec, &disp_op13_params_desc);
}
bool_t xdr_disp_op13_params_list(XDR *xdrs, disp_op13_params *first)
{
    return disp_xdr_list(xdrs, first, &disp_op13_params_desc);
}

// The second string of the request has no counterpart: the reply has one string, m2, between the
// integer and the attribute lists.
static const disp_field disp_op13_ret_fields[] = {
    {DF_UHYPER, offsetof(disp_op13_ret, header), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op13_ret, label), nullptr, nullptr, 0},
    {DF_ERR, offsetof(disp_op13_ret, err), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op13_ret, attrs), nullptr, nullptr, 0},
    {DF_INT, offsetof(disp_op13_ret, m1), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op13_ret, m2), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op13_ret, m3), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op13_ret, m4), nullptr, nullptr, 0},
};
// The count is again 4 + 4 = 8, and the rows have the same kinds as those of the opcode 11 reply;
// the C types are separate.
const disp_desc disp_op13_ret_desc = {
    "disp_op13_ret", sizeof(disp_op13_ret), offsetof(disp_op13_ret, next), 1, 8, disp_op13_ret_fields, 13,
    DISP_ST_RET};
bool_t xdr_disp_op13_ret(XDR *xdrs, disp_op13_ret *rec)
{
    return disp_xdr_record(xdrs, rec, &disp_op13_ret_desc);
}
bool_t xdr_disp_op13_ret_list(XDR *xdrs, disp_op13_ret *first)
{
    return disp_xdr_list(xdrs, first, &disp_op13_ret_desc);
}

// Opcode 15 is built around opcode 16 as opcode 10 is around 9: its own integer, string and
// attributes come first, then the list of nested parameter records.
static const disp_field disp_op15_params_fields[] = {
    {DF_UHYPER, offsetof(disp_op15_params, header), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op15_params, label), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op15_params, attrs), nullptr, nullptr, 0},
    {DF_INT, offsetof(disp_op15_params, m1), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op15_params, m2), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op15_params, m3), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op15_params, m4), nullptr, nullptr, 0},
    {DF_LIST, offsetof(disp_op15_params, m5), &disp_op16_params_desc, nullptr, 0},
};
// Eight rows. The nested records bring the two enum members with them, so the DF_PROC rows are
// found in the opcode 16 table and not here.
const disp_desc disp_op15_params_desc = {"disp_op15_params",
                                         sizeof(disp_op15_params),
                                         offsetof(disp_op15_params, next),
                                         1,
                                         8,
                                         disp_op15_params_fields,
                                         15,
                                         DISP_ST_PARAMS};
bool_t xdr_disp_op15_params(XDR *xdrs, disp_op15_params *rec)
{
    return disp_xdr_record(xdrs, rec, &disp_op15_params_desc);
}
bool_t xdr_disp_op15_params_list(XDR *xdrs, disp_op15_params *first)
{
    return disp_xdr_list(xdrs, first, &disp_op15_params_desc);
}

// The reply returns a single key enum in m3, coded by the same routine as m1 of the opcode 16
// parameters. The value enum that stands beside it in the request is not returned.
static const disp_field disp_op15_ret_fields[] = {
    {DF_UHYPER, offsetof(disp_op15_ret, header), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op15_ret, label), nullptr, nullptr, 0},
    {DF_ERR, offsetof(disp_op15_ret, err), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op15_ret, attrs), nullptr, nullptr, 0},
    {DF_INT, offsetof(disp_op15_ret, m1), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op15_ret, m2), nullptr, nullptr, 0},
    {DF_PROC, offsetof(disp_op15_ret, m3), nullptr, xdr_untyped<enum_t, xdr_rap_wyt_update_key>,
     sizeof(enum_t)},
    {DF_ATTRS, offsetof(disp_op15_ret, m4), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op15_ret, m5), nullptr, nullptr, 0},
};
// Nine rows, though the DF_PROC row is written over two lines of source; rows are counted by
// braces and not by lines.
const disp_desc disp_op15_ret_desc = {
    "disp_op15_ret", sizeof(disp_op15_ret), offsetof(disp_op15_ret, next), 1, 9, disp_op15_ret_fields, 15,
    DISP_ST_RET};
// Leaves the checking of the key enum to its own routine, which the table calls for m3.
bool_t xdr_disp_op15_ret(XDR *xdrs, disp_op15_ret *rec)
{
    return disp_xdr_record(xdrs, rec, &disp_op15_ret_desc);
}
bool_t xdr_disp_op15_ret_list(XDR *xdrs, disp_op15_ret *first)
{
    return disp_xdr_list(xdrs, first, &disp_op15_ret_desc);
}

// Integer, string and two attribute lists after the common rows. Taken together with the common
// err, the replies to opcodes 11 and 13 have the same payload.
static const disp_field disp_op17_params_fields[] = {
    {DF_UHYPER, offsetof(disp_op17_params, header), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op17_params, label), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op17_params, attrs), nullptr, nullptr, 0},
    {DF_INT, offsetof(disp_op17_params, m1), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op17_params, m2), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op17_params, m3), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op17_params, m4), nullptr, nullptr, 0},
};
// 3 + 4 = 7 rows under opcode 17.
const disp_desc disp_op17_params_desc = {"disp_op17_params",
                                         sizeof(disp_op17_params),
                                         offsetof(disp_op17_params, next),
                                         1,
                                         7,
                                         disp_op17_params_fields,
                                         17,
                                         DISP_ST_PARAMS};
bool_t xdr_disp_op17_params(XDR *xdrs, disp_op17_params *rec)
{
    return disp_xdr_record(xdrs, rec, &disp_op17_params_desc);
}
bool_t xdr_disp_op17_params_list(XDR *xdrs, disp_op17_params *first)
{
    return disp_xdr_list(xdrs, first, &disp_op17_params_desc);
}

// A hyper, m3, is inserted between the string and the attributes; it is the one value in the reply
// that has no counterpart in the request.
static const disp_field disp_op17_ret_fields[] = {
    {DF_UHYPER, offsetof(disp_op17_ret, header), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op17_ret, label), nullptr, nullptr, 0},
    {DF_ERR, offsetof(disp_op17_ret, err), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op17_ret, attrs), nullptr, nullptr, 0},
    {DF_INT, offsetof(disp_op17_ret, m1), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op17_ret, m2), nullptr, nullptr, 0},
    {DF_HYPER, offsetof(disp_op17_ret, m3), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op17_ret, m4), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op17_ret, m5), nullptr, nullptr, 0},
};
// Nine rows: four common and five more. Because of the inserted hyper the attributes are m4 and m5
// here, but m3 and m4 in the request.
const disp_desc disp_op17_ret_desc = {
    "disp_op17_ret", sizeof(disp_op17_ret), offsetof(disp_op17_ret, next), 1, 9, disp_op17_ret_fields, 17,
    DISP_ST_RET};
bool_t xdr_disp_op17_ret(XDR *xdrs, disp_op17_ret *rec)
{
    return disp_xdr_record(xdrs, rec, &disp_op17_ret_desc);
}
bool_t xdr_disp_op17_ret_list(XDR *xdrs, disp_op17_ret *first)
{
    return disp_xdr_list(xdrs, first, &disp_op17_ret_desc);
}

// The first four rows after the common ones, integer, hyper and two attribute lists, are the whole
// payload of opcode 19. Opcode 18 goes on with another integer and two more attribute lists, which
// brings the record to five attribute lists with the common one.
static const disp_field disp_op18_params_fields[] = {
    {DF_UHYPER, offsetof(disp_op18_params, header), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op18_params, label), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op18_params, attrs), nullptr, nullptr, 0},
    {DF_INT, offsetof(disp_op18_params, m1), nullptr, nullptr, 0},
    {DF_HYPER, offsetof(disp_op18_params, m2), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op18_params, m3), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op18_params, m4), nullptr, nullptr, 0},
    {DF_INT, offsetof(disp_op18_params, m5), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op18_params, m6), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op18_params, m7), nullptr, nullptr, 0},
};
// Ten rows. With so many of the same kind, a swapped offset would still compile and would show up
// only as data in the wrong member.
const disp_desc disp_op18_params_desc = {"disp_op18_params",
                                         sizeof(disp_op18_params),
                                         offsetof(disp_op18_params, next),
                                         1,
                                         10,
                                         disp_op18_params_fields,
                                         18,
                                         DISP_ST_PARAMS};
bool_t xdr_disp_op18_params(XDR *xdrs, disp_op18_params *rec)
{
    return disp_xdr_record(xdrs, rec, &disp_op18_params_desc);
}
bool_t xdr_disp_op18_params_list(XDR *xdrs, disp_op18_params *first)
{
    return disp_xdr_list(xdrs, first, &disp_op18_params_desc);
}

// DF_EXT brings in a structure that has no field table in this file: the row names the XDR routine
// for reslist and the size of the structure. The size has to be that of the type the routine works
// on, which is why both are written with the same type name.
static const disp_field disp_op18_ret_fields[] = {
    {DF_UHYPER, offsetof(disp_op18_ret, header), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op18_ret, label), nullptr, nullptr, 0},
    {DF_ERR, offsetof(disp_op18_ret, err), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op18_ret, attrs), nullptr, nullptr, 0},
    {DF_INT, offsetof(disp_op18_ret, m1), nullptr, nullptr, 0},
    {DF_EXT, offsetof(disp_op18_ret, m2), nullptr, xdr_untyped<reslist, xdr_reslist>, sizeof(reslist)},
    {DF_ATTRS, offsetof(disp_op18_ret, m3), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op18_ret, m4), nullptr, nullptr, 0},
};
// Eight rows; the external list counts as one. The reply to opcode 24 has the same layout.
const disp_desc disp_op18_ret_desc = {
    "disp_op18_ret", sizeof(disp_op18_ret), offsetof(disp_op18_ret, next), 1, 8, disp_op18_ret_fields, 18,
    DISP_ST_RET};
// The resource list is handled by xdr_reslist, reached through the table, also when the reply is
// freed.
bool_t xdr_disp_op18_ret(XDR *xdrs, disp_op18_ret *rec)
{
    return disp_xdr_record(xdrs, rec, &disp_op18_ret_desc);
}
bool_t xdr_disp_op18_ret_list(XDR *xdrs, disp_op18_ret *first)
{
    return disp_xdr_list(xdrs, first, &disp_op18_ret_desc);
}

// Integer, hyper and two attribute lists. Opcodes 21, 22, 23 and 26 use the same values with a
// resource placed after the hyper.
static const disp_field disp_op19_params_fields[] = {
    {DF_UHYPER, offsetof(disp_op19_params, header), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op19_params, label), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op19_params, attrs), nullptr, nullptr, 0},
    {DF_INT, offsetof(disp_op19_params, m1), nullptr, nullptr, 0},
    {DF_HYPER, offsetof(disp_op19_params, m2), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op19_params, m3), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op19_params, m4), nullptr, nullptr, 0},
};
// Seven rows, so the record is three rows shorter than that of opcode 18, which starts alike.
const disp_desc disp_op19_params_desc = {"disp_op19_params",
                                         sizeof(disp_op19_params),
                                         offsetof(disp_op19_params, next),
                                         1,
                                         7,
                                         disp_op19_params_fields,
                                         19,
                                         DISP_ST_PARAMS};
bool_t xdr_disp_op19_params(XDR *xdrs, disp_op19_params *rec)
{
    return disp_xdr_record(xdrs, rec, &disp_op19_params_desc);
}
bool_t xdr_disp_op19_params_list(XDR *xdrs, disp_op19_params *first)
{
    return disp_xdr_list(xdrs, first, &disp_op19_params_desc);
}

// An integer and two attribute lists. The replies to opcodes 21, 22 and 23 repeat this layout.
static const disp_field disp_op19_ret_fields[] = {
    {DF_UHYPER, offsetof(disp_op19_ret, header), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op19_ret, label), nullptr, nullptr, 0},
    {DF_ERR, offsetof(disp_op19_ret, err), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op19_ret, attrs), nullptr, nullptr, 0},
    {DF_INT, offsetof(disp_op19_ret, m1), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op19_ret, m2), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op19_ret, m3), nullptr, nullptr, 0},
};
// Seven rows on both sides of this opcode: the request has the hyper where the reply has the
// error.
const disp_desc disp_op19_ret_desc = {
    "disp_op19_ret", sizeof(disp_op19_ret), offsetof(disp_op19_ret, next), 1, 7, disp_op19_ret_fields, 19,
    DISP_ST_RET};
bool_t xdr_disp_op19_ret(XDR *xdrs, disp_op19_ret *rec)
{
    return disp_xdr_record(xdrs, rec, &disp_op19_ret_desc);
}
bool_t xdr_disp_op19_ret_list(XDR *xdrs, disp_op19_ret *first)
{
    return disp_xdr_list(xdrs, first, &disp_op19_ret_desc);
}

// The external structure is an ssid_lst, which appears nowhere else in the file. It takes the
// place that the hyper has in the neighbouring requests.
static const disp_field disp_op20_params_fields[] = {
    {DF_UHYPER, offsetof(disp_op20_params, header), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op20_params, label), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op20_params, attrs), nullptr, nullptr, 0},
    {DF_INT, offsetof(disp_op20_params, m1), nullptr, nullptr, 0},
    {DF_EXT, offsetof(disp_op20_params, m2), nullptr, xdr_untyped<ssid_lst, xdr_ssid_lst>, sizeof(ssid_lst)},
    {DF_ATTRS, offsetof(disp_op20_params, m3), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op20_params, m4), nullptr, nullptr, 0},
};
// 3 + 4 = 7 rows, with sizeof and next offset taken from the C type, so that only the count is a
// bare number to be watched.
const disp_desc disp_op20_params_desc = {"disp_op20_params",
                                         sizeof(disp_op20_params),
                                         offsetof(disp_op20_params, next),
                                         1,
                                         7,
                                         disp_op20_params_fields,
                                         20,
                                         DISP_ST_PARAMS};
bool_t xdr_disp_op20_params(XDR *xdrs, disp_op20_params *rec)
{
    return disp_xdr_record(xdrs, rec, &disp_op20_params_desc);
}
bool_t xdr_disp_op20_params_list(XDR *xdrs, disp_op20_params *first)
{
    return disp_xdr_list(xdrs, first, &disp_op20_params_desc);
}

// Two errors in one reply: err among the common rows and a second one in m2. They are separate
// pointers, each of which is released on its own, so one error object must not be put in both.
static const disp_field disp_op20_ret_fields[] = {
    {DF_UHYPER, offsetof(disp_op20_ret, header), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op20_ret, label), nullptr, nullptr, 0},
    {DF_ERR, offsetof(disp_op20_ret, err), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op20_ret, attrs), nullptr, nullptr, 0},
    {DF_INT, offsetof(disp_op20_ret, m1), nullptr, nullptr, 0},
    {DF_ERR, offsetof(disp_op20_ret, m2), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op20_ret, m3), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op20_ret, m4), nullptr, nullptr, 0},
};
// Eight rows. The second error is what makes the reply one row longer than that of opcode 19.
const disp_desc disp_op20_ret_desc = {
    "disp_op20_ret", sizeof(disp_op20_ret), offsetof(disp_op20_ret, next), 1, 8, disp_op20_ret_fields, 20,
    DISP_ST_RET};
bool_t xdr_disp_op20_ret(XDR *xdrs, disp_op20_ret *rec)
{
    return disp_xdr_record(xdrs, rec, &disp_op20_ret_desc);
}
bool_t xdr_disp_op20_ret_list(XDR *xdrs, disp_op20_ret *first)
{
    return disp_xdr_list(xdrs, first, &disp_op20_ret_desc);
}

// One resource is sent, coded by xdr_resource through a DF_EXT row. The integer and the hyper come
// before it, the two attribute lists after it.
static const disp_field disp_op21_params_fields[] = {
    {DF_UHYPER, offsetof(disp_op21_params, header), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op21_params, label), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op21_params, attrs), nullptr, nullptr, 0},
    {DF_INT, offsetof(disp_op21_params, m1), nullptr, nullptr, 0},
    {DF_HYPER, offsetof(disp_op21_params, m2), nullptr, nullptr, 0},
    {DF_EXT, offsetof(disp_op21_params, m3), nullptr, xdr_untyped<resource, xdr_resource>, sizeof(resource)},
    {DF_ATTRS, offsetof(disp_op21_params, m4), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op21_params, m5), nullptr, nullptr, 0},
};
// Eight rows under opcode 21. Opcodes 22, 23 and 26 have tables of the same shape, so this number
// is the part that must not be carried over when comparing or copying them.
const disp_desc disp_op21_params_desc = {"disp_op21_params",
                                         sizeof(disp_op21_params),
                                         offsetof(disp_op21_params, next),
                                         1,
                                         8,
                                         disp_op21_params_fields,
                                         21,
                                         DISP_ST_PARAMS};
// Freeing one of these also frees the resource in m3 through its own routine.
bool_t xdr_disp_op21_params(XDR *xdrs, disp_op21_params *rec)
{
    return disp_xdr_record(xdrs, rec, &disp_op21_params_desc);
}
bool_t xdr_disp_op21_params_list(XDR *xdrs, disp_op21_params *first)
{
    return disp_xdr_list(xdrs, first, &disp_op21_params_desc);
}

// The resource is not sent back; the reply consists of the integer and two attribute lists beside
// the common rows.
static const disp_field disp_op21_ret_fields[] = {
    {DF_UHYPER, offsetof(disp_op21_ret, header), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op21_ret, label), nullptr, nullptr, 0},
    {DF_ERR, offsetof(disp_op21_ret, err), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op21_ret, attrs), nullptr, nullptr, 0},
    {DF_INT, offsetof(disp_op21_ret, m1), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op21_ret, m2), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op21_ret, m3), nullptr, nullptr, 0},
};
// Seven rows against eight in the request.
const disp_desc disp_op21_ret_desc = {
    "disp_op21_ret", sizeof(disp_op21_ret), offsetof(disp_op21_ret, next), 1, 7, disp_op21_ret_fields, 21,
    DISP_ST_RET};
bool_t xdr_disp_op21_ret(XDR *xdrs, disp_op21_ret *rec)
{
    return disp_xdr_record(xdrs, rec, &disp_op21_ret_desc);
}
bool_t xdr_disp_op21_ret_list(XDR *xdrs, disp_op21_ret *first)
{
    return disp_xdr_list(xdrs, first, &disp_op21_ret_desc);
}

// Row for row the kinds of opcode 21, the resource included. Two tables are needed because
// offsetof refers to disp_op22_params and the opcode in the descriptor differs.
static const disp_field disp_op22_params_fields[] = {
    {DF_UHYPER, offsetof(disp_op22_params, header), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op22_params, label), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op22_params, attrs), nullptr, nullptr, 0},
    {DF_INT, offsetof(disp_op22_params, m1), nullptr, nullptr, 0},
    {DF_HYPER, offsetof(disp_op22_params, m2), nullptr, nullptr, 0},
    {DF_EXT, offsetof(disp_op22_params, m3), nullptr, xdr_untyped<resource, xdr_resource>, sizeof(resource)},
    {DF_ATTRS, offsetof(disp_op22_params, m4), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op22_params, m5), nullptr, nullptr, 0},
};
// The 22 stands here and again in the reply descriptor below; the two must agree, as a call uses
// one opcode for both directions.
const disp_desc disp_op22_params_desc = {"disp_op22_params",
                                         sizeof(disp_op22_params),
                                         offsetof(disp_op22_params, next),
                                         1,
                                         8,
                                         disp_op22_params_fields,
                                         22,
                                         DISP_ST_PARAMS};
bool_t xdr_disp_op22_params(XDR *xdrs, disp_op22_params *rec)
{
    return disp_xdr_record(xdrs, rec, &disp_op22_params_desc);
}
bool_t xdr_disp_op22_params_list(XDR *xdrs, disp_op22_params *first)
{
    return disp_xdr_list(xdrs, first, &disp_op22_params_desc);
}

// No resource and no hyper: the caller gets the integer m1, the error and attributes.
static const disp_field disp_op22_ret_fields[] = {
    {DF_UHYPER, offsetof(disp_op22_ret, header), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op22_ret, label), nullptr, nullptr, 0},
    {DF_ERR, offsetof(disp_op22_ret, err), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op22_ret, attrs), nullptr, nullptr, 0},
    {DF_INT, offsetof(disp_op22_ret, m1), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op22_ret, m2), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op22_ret, m3), nullptr, nullptr, 0},
};
// Four common rows and three more. Without a DF_EXT row, this reply depends on no routine outside
// the dispatcher's own kinds.
const disp_desc disp_op22_ret_desc = {
    "disp_op22_ret", sizeof(disp_op22_ret), offsetof(disp_op22_ret, next), 1, 7, disp_op22_ret_fields, 22,
    DISP_ST_RET};
bool_t xdr_disp_op22_ret(XDR *xdrs, disp_op22_ret *rec)
{
    return disp_xdr_record(xdrs, rec, &disp_op22_ret_desc);
}
bool_t xdr_disp_op22_ret_list(XDR *xdrs, disp_op22_ret *first)
{
    return disp_xdr_list(xdrs, first, &disp_op22_ret_desc);
}

// The third request in a row that carries one resource in m3. A change to xdr_resource therefore
// affects opcodes 21, 22, 23 and 26 alike.
static const disp_field disp_op23_params_fields[] = {
    {DF_UHYPER, offsetof(disp_op23_params, header), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op23_params, label), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op23_params, attrs), nullptr, nullptr, 0},
    {DF_INT, offsetof(disp_op23_params, m1), nullptr, nullptr, 0},
    {DF_HYPER, offsetof(disp_op23_params, m2), nullptr, nullptr, 0},
    {DF_EXT, offsetof(disp_op23_params, m3), nullptr, xdr_untyped<resource, xdr_resource>, sizeof(resource)},
    {DF_ATTRS, offsetof(disp_op23_params, m4), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op23_params, m5), nullptr, nullptr, 0},
};
// Eight rows, opcode 23, structure type parameters.
const disp_desc disp_op23_params_desc = {"disp_op23_params",
                                         sizeof(disp_op23_params),
                                         offsetof(disp_op23_params, next),
                                         1,
                                         8,
                                         disp_op23_params_fields,
                                         23,
                                         DISP_ST_PARAMS};
bool_t xdr_disp_op23_params(XDR *xdrs, disp_op23_params *rec)
{
    return disp_xdr_record(xdrs, rec, &disp_op23_params_desc);
}
bool_t xdr_disp_op23_params_list(XDR *xdrs, disp_op23_params *first)
{
    return disp_xdr_list(xdrs, first, &disp_op23_params_desc);
}

// Ends the group of three equal replies, for opcodes 21 to 23. A reader cannot tell them apart by
// content, just by the opcode of the envelope or header.
static const disp_field disp_op23_ret_fields[] = {
    {DF_UHYPER, offsetof(disp_op23_ret, header), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op23_ret, label), nullptr, nullptr, 0},
    {DF_ERR, offsetof(disp_op23_ret, err), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op23_ret, attrs), nullptr, nullptr, 0},
    {DF_INT, offsetof(disp_op23_ret, m1), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op23_ret, m2), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op23_ret, m3), nullptr, nullptr, 0},
};
// The count of 7 is the same in all three of these replies; the opcode is 23 here.
const disp_desc disp_op23_ret_desc = {
    "disp_op23_ret", sizeof(disp_op23_ret), offsetof(disp_op23_ret, next), 1, 7, disp_op23_ret_fields, 23,
    DISP_ST_RET};
bool_t xdr_disp_op23_ret(XDR *xdrs, disp_op23_ret *rec)
{
    return disp_xdr_record(xdrs, rec, &disp_op23_ret_desc);
}
bool_t xdr_disp_op23_ret_list(XDR *xdrs, disp_op23_ret *first)
{
    return disp_xdr_list(xdrs, first, &disp_op23_ret_desc);
}

// The request names resources by a residlist, while the reply returns a reslist, so different
// external types travel in the two directions. An attribute list, m3, stands before the external
// row, and two more follow it.
static const disp_field disp_op24_params_fields[] = {
    {DF_UHYPER, offsetof(disp_op24_params, header), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op24_params, label), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op24_params, attrs), nullptr, nullptr, 0},
    {DF_INT, offsetof(disp_op24_params, m1), nullptr, nullptr, 0},
    {DF_HYPER, offsetof(disp_op24_params, m2), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op24_params, m3), nullptr, nullptr, 0},
    {DF_EXT, offsetof(disp_op24_params, m4), nullptr, xdr_untyped<residlist, xdr_residlist>,
     sizeof(residlist)},
    {DF_ATTRS, offsetof(disp_op24_params, m5), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op24_params, m6), nullptr, nullptr, 0},
};
// Nine rows. The DF_EXT row takes two lines of source but is one row.
const disp_desc disp_op24_params_desc = {"disp_op24_params",
                                         sizeof(disp_op24_params),
                                         offsetof(disp_op24_params, next),
                                         1,
                                         9,
                                         disp_op24_params_fields,
                                         24,
                                         DISP_ST_PARAMS};
bool_t xdr_disp_op24_params(XDR *xdrs, disp_op24_params *rec)
{
    return disp_xdr_record(xdrs, rec, &disp_op24_params_desc);
}
bool_t xdr_disp_op24_params_list(XDR *xdrs, disp_op24_params *first)
{
    return disp_xdr_list(xdrs, first, &disp_op24_params_desc);
}

// The external structure here is a reslist, read with xdr_reslist. Using the routine or the size
// of residlist from the request would misread the reply.
static const disp_field disp_op24_ret_fields[] = {
    {DF_UHYPER, offsetof(disp_op24_ret, header), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op24_ret, label), nullptr, nullptr, 0},
    {DF_ERR, offsetof(disp_op24_ret, err), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op24_ret, attrs), nullptr, nullptr, 0},
    {DF_INT, offsetof(disp_op24_ret, m1), nullptr, nullptr, 0},
    {DF_EXT, offsetof(disp_op24_ret, m2), nullptr, xdr_untyped<reslist, xdr_reslist>, sizeof(reslist)},
    {DF_ATTRS, offsetof(disp_op24_ret, m3), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op24_ret, m4), nullptr, nullptr, 0},
};
// Eight rows, in the same order of kinds as the reply to opcode 18.
const disp_desc disp_op24_ret_desc = {
    "disp_op24_ret", sizeof(disp_op24_ret), offsetof(disp_op24_ret, next), 1, 8, disp_op24_ret_fields, 24,
    DISP_ST_RET};
// What m2 holds is released by the external routine when this is called with XDR_FREE.
bool_t xdr_disp_op24_ret(XDR *xdrs, disp_op24_ret *rec)
{
    return disp_xdr_record(xdrs, rec, &disp_op24_ret_desc);
}
bool_t xdr_disp_op24_ret_list(XDR *xdrs, disp_op24_ret *first)
{
    return disp_xdr_list(xdrs, first, &disp_op24_ret_desc);
}

// The request about a job: an unsigned jobid, followed by strings that include the policy, the
// action sequence and the action. The string m5 lies between action_seq and action, so the named
// strings are not all neighbours.
static const disp_field disp_op25_params_fields[] = {
    {DF_UHYPER, offsetof(disp_op25_params, header), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op25_params, label), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op25_params, attrs), nullptr, nullptr, 0},
    {DF_INT, offsetof(disp_op25_params, m1), nullptr, nullptr, 0},
    {DF_UINT, offsetof(disp_op25_params, jobid), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op25_params, policy), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op25_params, action_seq), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op25_params, m5), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op25_params, action), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op25_params, m7), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op25_params, m8), nullptr, nullptr, 0},
};
// Eleven rows: three common and eight more. jobid is unsigned and the integer before it, m1, is
// signed; their kinds differ accordingly.
const disp_desc disp_op25_params_desc = {"disp_op25_params",
                                         sizeof(disp_op25_params),
                                         offsetof(disp_op25_params, next),
                                         1,
                                         11,
                                         disp_op25_params_fields,
                                         25,
                                         DISP_ST_PARAMS};
bool_t xdr_disp_op25_params(XDR *xdrs, disp_op25_params *rec)
{
    return disp_xdr_record(xdrs, rec, &disp_op25_params_desc);
}
bool_t xdr_disp_op25_params_list(XDR *xdrs, disp_op25_params *first)
{
    return disp_xdr_list(xdrs, first, &disp_op25_params_desc);
}

// The reply has policy, action_seq and action in common with the request and adds group, pool, a
// further string and two hypers, browse and retention. The request's m5 and jobid are not
// returned, so the members after action_seq do not line up between the two records.
static const disp_field disp_op25_ret_fields[] = {
    {DF_UHYPER, offsetof(disp_op25_ret, header), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op25_ret, label), nullptr, nullptr, 0},
    {DF_ERR, offsetof(disp_op25_ret, err), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op25_ret, attrs), nullptr, nullptr, 0},
    {DF_INT, offsetof(disp_op25_ret, m1), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op25_ret, policy), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op25_ret, action_seq), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op25_ret, action), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op25_ret, group), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op25_ret, pool), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op25_ret, m7), nullptr, nullptr, 0},
    {DF_HYPER, offsetof(disp_op25_ret, browse), nullptr, nullptr, 0},
    {DF_HYPER, offsetof(disp_op25_ret, retention), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op25_ret, m10), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op25_ret, m11), nullptr, nullptr, 0},
};
// Fifteen rows, the longest reply in the file. The descriptor has a second user: the reply to
// opcode 28 continues as a list of these records.
const disp_desc disp_op25_ret_desc = {
    "disp_op25_ret", sizeof(disp_op25_ret), offsetof(disp_op25_ret, next), 1, 15, disp_op25_ret_fields, 25,
    DISP_ST_RET};
bool_t xdr_disp_op25_ret(XDR *xdrs, disp_op25_ret *rec)
{
    return disp_xdr_record(xdrs, rec, &disp_op25_ret_desc);
}
// Walks records of this type alone. The tail of an opcode 28 reply consists of such records too,
// but its first record does not.
bool_t xdr_disp_op25_ret_list(XDR *xdrs, disp_op25_ret *first)
{
    return disp_xdr_list(xdrs, first, &disp_op25_ret_desc);
}

// Again one resource in m3, between the hyper and the two attribute lists, as for opcodes 21 to
// 23.
static const disp_field disp_op26_params_fields[] = {
    {DF_UHYPER, offsetof(disp_op26_params, header), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op26_params, label), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op26_params, attrs), nullptr, nullptr, 0},
    {DF_INT, offsetof(disp_op26_params, m1), nullptr, nullptr, 0},
    {DF_HYPER, offsetof(disp_op26_params, m2), nullptr, nullptr, 0},
    {DF_EXT, offsetof(disp_op26_params, m3), nullptr, xdr_untyped<resource, xdr_resource>, sizeof(resource)},
    {DF_ATTRS, offsetof(disp_op26_params, m4), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op26_params, m5), nullptr, nullptr, 0},
};
// Eight rows under opcode 26; the request looks like theirs, but the reply below does not.
const disp_desc disp_op26_params_desc = {"disp_op26_params",
                                         sizeof(disp_op26_params),
                                         offsetof(disp_op26_params, next),
                                         1,
                                         8,
                                         disp_op26_params_fields,
                                         26,
                                         DISP_ST_PARAMS};
bool_t xdr_disp_op26_params(XDR *xdrs, disp_op26_params *rec)
{
    return disp_xdr_record(xdrs, rec, &disp_op26_params_desc);
}
bool_t xdr_disp_op26_params_list(XDR *xdrs, disp_op26_params *first)
{
    return disp_xdr_list(xdrs, first, &disp_op26_params_desc);
}

// Here a resource does come back, in m2, which sets this reply apart from those of opcodes 21 to
// 23. It is a new object owned by the reply and separate from the one that was sent.
static const disp_field disp_op26_ret_fields[] = {
    {DF_UHYPER, offsetof(disp_op26_ret, header), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op26_ret, label), nullptr, nullptr, 0},
    {DF_ERR, offsetof(disp_op26_ret, err), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op26_ret, attrs), nullptr, nullptr, 0},
    {DF_INT, offsetof(disp_op26_ret, m1), nullptr, nullptr, 0},
    {DF_EXT, offsetof(disp_op26_ret, m2), nullptr, xdr_untyped<resource, xdr_resource>, sizeof(resource)},
    {DF_ATTRS, offsetof(disp_op26_ret, m3), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op26_ret, m4), nullptr, nullptr, 0},
};
// Eight rows, one more than the replies without a resource.
const disp_desc disp_op26_ret_desc = {
    "disp_op26_ret", sizeof(disp_op26_ret), offsetof(disp_op26_ret, next), 1, 8, disp_op26_ret_fields, 26,
    DISP_ST_RET};
bool_t xdr_disp_op26_ret(XDR *xdrs, disp_op26_ret *rec)
{
    return disp_xdr_record(xdrs, rec, &disp_op26_ret_desc);
}
bool_t xdr_disp_op26_ret_list(XDR *xdrs, disp_op26_ret *first)
{
    return disp_xdr_list(xdrs, first, &disp_op26_ret_desc);
}

// An enum and four strings follow the common rows. The request is an ordinary chained record; the
// special shape of opcode 28 is confined to its reply.
static const disp_field disp_op28_params_fields[] = {
    {DF_UHYPER, offsetof(disp_op28_params, header), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op28_params, label), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op28_params, attrs), nullptr, nullptr, 0},
    {DF_ENUM, offsetof(disp_op28_params, m1), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op28_params, m2), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op28_params, m3), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op28_params, m4), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op28_params, m5), nullptr, nullptr, 0},
};
// The flag after the next offset is 1 as usual, in contrast to the reply descriptor of this
// opcode.
const disp_desc disp_op28_params_desc = {"disp_op28_params",
                                         sizeof(disp_op28_params),
                                         offsetof(disp_op28_params, next),
                                         1,
                                         8,
                                         disp_op28_params_fields,
                                         28,
                                         DISP_ST_PARAMS};
bool_t xdr_disp_op28_params(XDR *xdrs, disp_op28_params *rec)
{
    return disp_xdr_record(xdrs, rec, &disp_op28_params_desc);
}
bool_t xdr_disp_op28_params_list(XDR *xdrs, disp_op28_params *first)
{
    return disp_xdr_list(xdrs, first, &disp_op28_params_desc);
}

// The only table with a row for next. It comes second, straight after the header, and makes next a
// list of opcode 25 replies, so the records behind the first have another type. Following next
// with a disp_op28_ret pointer would read them with the wrong layout.
static const disp_field disp_op28_ret_fields[] = {
    {DF_UHYPER, offsetof(disp_op28_ret, header), nullptr, nullptr, 0},
    {DF_LIST, offsetof(disp_op28_ret, next), &disp_op25_ret_desc, nullptr, 0},
    {DF_STRING, offsetof(disp_op28_ret, label), nullptr, nullptr, 0},
    {DF_ERR, offsetof(disp_op28_ret, err), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op28_ret, attrs), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op28_ret, m1), nullptr, nullptr, 0},
};
// The only descriptor whose fourth value is 0. With next already described by a row of the table,
// the link must not be treated as leading to another record of this type. The six rows are the
// header, next, label, err, attrs and m1.
const disp_desc disp_op28_ret_desc = {
    "disp_op28_ret", sizeof(disp_op28_ret), offsetof(disp_op28_ret, next), 0, 6, disp_op28_ret_fields, 28,
    DISP_ST_RET};
// Through the next row this takes in the opcode 25 replies as well, so one call covers the first
// record and all that hang behind it.
bool_t xdr_disp_op28_ret(XDR *xdrs, disp_op28_ret *rec)
{
    return disp_xdr_record(xdrs, rec, &disp_op28_ret_desc);
}
// Despite the name there is just one record of this type; the records after it are reached through
// the field table.
bool_t xdr_disp_op28_ret_list(XDR *xdrs, disp_op28_ret *first)
{
    return disp_xdr_list(xdrs, first, &disp_op28_ret_desc);
}

// The request of opcode 24 with one more integer, m4, placed before the residlist. The external
// row is therefore m5 here and m4 there.
static const disp_field disp_op29_params_fields[] = {
    {DF_UHYPER, offsetof(disp_op29_params, header), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op29_params, label), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op29_params, attrs), nullptr, nullptr, 0},
    {DF_INT, offsetof(disp_op29_params, m1), nullptr, nullptr, 0},
    {DF_HYPER, offsetof(disp_op29_params, m2), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op29_params, m3), nullptr, nullptr, 0},
    {DF_INT, offsetof(disp_op29_params, m4), nullptr, nullptr, 0},
    {DF_EXT, offsetof(disp_op29_params, m5), nullptr, xdr_untyped<residlist, xdr_residlist>,
     sizeof(residlist)},
    {DF_ATTRS, offsetof(disp_op29_params, m6), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op29_params, m7), nullptr, nullptr, 0},
};
// 3 + 7 = 10 rows. The extra integer explains the difference from the nine of opcode 24.
const disp_desc disp_op29_params_desc = {"disp_op29_params",
                                         sizeof(disp_op29_params),
                                         offsetof(disp_op29_params, next),
                                         1,
                                         10,
                                         disp_op29_params_fields,
                                         29,
                                         DISP_ST_PARAMS};
bool_t xdr_disp_op29_params(XDR *xdrs, disp_op29_params *rec)
{
    return disp_xdr_record(xdrs, rec, &disp_op29_params_desc);
}
bool_t xdr_disp_op29_params_list(XDR *xdrs, disp_op29_params *first)
{
    return disp_xdr_list(xdrs, first, &disp_op29_params_desc);
}

// Both directions carry a residlist, whereas opcode 24 answers with a reslist. The caller gets
// identifiers and has to read m2 as such.
static const disp_field disp_op29_ret_fields[] = {
    {DF_UHYPER, offsetof(disp_op29_ret, header), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op29_ret, label), nullptr, nullptr, 0},
    {DF_ERR, offsetof(disp_op29_ret, err), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op29_ret, attrs), nullptr, nullptr, 0},
    {DF_INT, offsetof(disp_op29_ret, m1), nullptr, nullptr, 0},
    {DF_EXT, offsetof(disp_op29_ret, m2), nullptr, xdr_untyped<residlist, xdr_residlist>, sizeof(residlist)},
    {DF_ATTRS, offsetof(disp_op29_ret, m3), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op29_ret, m4), nullptr, nullptr, 0},
};
// Eight rows. Size and routine of the external row both refer to residlist and have to be changed
// together.
const disp_desc disp_op29_ret_desc = {
    "disp_op29_ret", sizeof(disp_op29_ret), offsetof(disp_op29_ret, next), 1, 8, disp_op29_ret_fields, 29,
    DISP_ST_RET};
bool_t xdr_disp_op29_ret(XDR *xdrs, disp_op29_ret *rec)
{
    return disp_xdr_record(xdrs, rec, &disp_op29_ret_desc);
}
bool_t xdr_disp_op29_ret_list(XDR *xdrs, disp_op29_ret *first)
{
    return disp_xdr_list(xdrs, first, &disp_op29_ret_desc);
}

// An integer, a hyper and three attribute lists, which together with the common attrs makes four
// such lists in one record. They follow each other directly, so m3, m4 and m5 are told apart by
// position alone.
static const disp_field disp_op30_params_fields[] = {
    {DF_UHYPER, offsetof(disp_op30_params, header), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op30_params, label), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op30_params, attrs), nullptr, nullptr, 0},
    {DF_INT, offsetof(disp_op30_params, m1), nullptr, nullptr, 0},
    {DF_HYPER, offsetof(disp_op30_params, m2), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op30_params, m3), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op30_params, m4), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op30_params, m5), nullptr, nullptr, 0},
};
// Eight rows. The request of opcode 31 has the same kinds in the same order.
const disp_desc disp_op30_params_desc = {"disp_op30_params",
                                         sizeof(disp_op30_params),
                                         offsetof(disp_op30_params, next),
                                         1,
                                         8,
                                         disp_op30_params_fields,
                                         30,
                                         DISP_ST_PARAMS};
bool_t xdr_disp_op30_params(XDR *xdrs, disp_op30_params *rec)
{
    return disp_xdr_record(xdrs, rec, &disp_op30_params_desc);
}
bool_t xdr_disp_op30_params_list(XDR *xdrs, disp_op30_params *first)
{
    return disp_xdr_list(xdrs, first, &disp_op30_params_desc);
}

// The result is a list of disp_entry_item. Each entry may in turn point to a tagged text, so the
// reply owns a tree: reply, entries, text.
static const disp_field disp_op30_ret_fields[] = {
    {DF_UHYPER, offsetof(disp_op30_ret, header), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op30_ret, label), nullptr, nullptr, 0},
    {DF_ERR, offsetof(disp_op30_ret, err), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op30_ret, attrs), nullptr, nullptr, 0},
    {DF_INT, offsetof(disp_op30_ret, m1), nullptr, nullptr, 0},
    {DF_LIST, offsetof(disp_op30_ret, m2), &disp_entry_item_desc, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op30_ret, m3), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op30_ret, m4), nullptr, nullptr, 0},
};
// Eight rows; an empty result is a null m2 and does not change the count.
const disp_desc disp_op30_ret_desc = {
    "disp_op30_ret", sizeof(disp_op30_ret), offsetof(disp_op30_ret, next), 1, 8, disp_op30_ret_fields, 30,
    DISP_ST_RET};
bool_t xdr_disp_op30_ret(XDR *xdrs, disp_op30_ret *rec)
{
    return disp_xdr_record(xdrs, rec, &disp_op30_ret_desc);
}
// A chain of replies, each with its own list of entries. Reading just the first reply would miss
// the entries of the others.
bool_t xdr_disp_op30_ret_list(XDR *xdrs, disp_op30_ret *first)
{
    return disp_xdr_list(xdrs, first, &disp_op30_ret_desc);
}

// The same input as for opcode 30. The two opcodes part in their replies: entries there, one more
// attribute list here.
static const disp_field disp_op31_params_fields[] = {
    {DF_UHYPER, offsetof(disp_op31_params, header), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op31_params, label), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op31_params, attrs), nullptr, nullptr, 0},
    {DF_INT, offsetof(disp_op31_params, m1), nullptr, nullptr, 0},
    {DF_HYPER, offsetof(disp_op31_params, m2), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op31_params, m3), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op31_params, m4), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op31_params, m5), nullptr, nullptr, 0},
};
// Opcode 31 with eight rows. Sharing one descriptor with opcode 30 is not possible, because it
// holds the opcode as well as the layout.
const disp_desc disp_op31_params_desc = {"disp_op31_params",
                                         sizeof(disp_op31_params),
                                         offsetof(disp_op31_params, next),
                                         1,
                                         8,
                                         disp_op31_params_fields,
                                         31,
                                         DISP_ST_PARAMS};
bool_t xdr_disp_op31_params(XDR *xdrs, disp_op31_params *rec)
{
    return disp_xdr_record(xdrs, rec, &disp_op31_params_desc);
}
bool_t xdr_disp_op31_params_list(XDR *xdrs, disp_op31_params *first)
{
    return disp_xdr_list(xdrs, first, &disp_op31_params_desc);
}

// Where the reply to opcode 30 has its list of entries, this one has attributes in m2. The results
// are thus name and value data without a record type of their own.
static const disp_field disp_op31_ret_fields[] = {
    {DF_UHYPER, offsetof(disp_op31_ret, header), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op31_ret, label), nullptr, nullptr, 0},
    {DF_ERR, offsetof(disp_op31_ret, err), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op31_ret, attrs), nullptr, nullptr, 0},
    {DF_INT, offsetof(disp_op31_ret, m1), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op31_ret, m2), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op31_ret, m3), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op31_ret, m4), nullptr, nullptr, 0},
};
// Eight rows: the common four, the integer and three attribute lists.
const disp_desc disp_op31_ret_desc = {
    "disp_op31_ret", sizeof(disp_op31_ret), offsetof(disp_op31_ret, next), 1, 8, disp_op31_ret_fields, 31,
    DISP_ST_RET};
bool_t xdr_disp_op31_ret(XDR *xdrs, disp_op31_ret *rec)
{
    return disp_xdr_record(xdrs, rec, &disp_op31_ret_desc);
}
bool_t xdr_disp_op31_ret_list(XDR *xdrs, disp_op31_ret *first)
{
    return disp_xdr_list(xdrs, first, &disp_op31_ret_desc);
}

// Ten strings in a row, m1 to m10. Nothing but the position distinguishes them, so a string added
// in the middle would shift the meaning of all that follow for a peer with the old table.
static const disp_field disp_op32_params_fields[] = {
    {DF_UHYPER, offsetof(disp_op32_params, header), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op32_params, label), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op32_params, attrs), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op32_params, m1), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op32_params, m2), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op32_params, m3), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op32_params, m4), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op32_params, m5), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op32_params, m6), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op32_params, m7), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op32_params, m8), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op32_params, m9), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op32_params, m10), nullptr, nullptr, 0},
};
// Thirteen rows: 3 + 10.
const disp_desc disp_op32_params_desc = {"disp_op32_params",
                                         sizeof(disp_op32_params),
                                         offsetof(disp_op32_params, next),
                                         1,
                                         13,
                                         disp_op32_params_fields,
                                         32,
                                         DISP_ST_PARAMS};
bool_t xdr_disp_op32_params(XDR *xdrs, disp_op32_params *rec)
{
    return disp_xdr_record(xdrs, rec, &disp_op32_params_desc);
}
bool_t xdr_disp_op32_params_list(XDR *xdrs, disp_op32_params *first)
{
    return disp_xdr_list(xdrs, first, &disp_op32_params_desc);
}

// Ten strings go out and nothing but the common rows comes back, so the outcome has to be read
// from err.
static const disp_field disp_op32_ret_fields[] = {
    {DF_UHYPER, offsetof(disp_op32_ret, header), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op32_ret, label), nullptr, nullptr, 0},
    {DF_ERR, offsetof(disp_op32_ret, err), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op32_ret, attrs), nullptr, nullptr, 0},
};
// Four rows. The size still matters, as the reply's first record is allocated by it before
// decoding.
const disp_desc disp_op32_ret_desc = {
    "disp_op32_ret", sizeof(disp_op32_ret), offsetof(disp_op32_ret, next), 1, 4, disp_op32_ret_fields, 32,
    DISP_ST_RET};
bool_t xdr_disp_op32_ret(XDR *xdrs, disp_op32_ret *rec)
{
    return disp_xdr_record(xdrs, rec, &disp_op32_ret_desc);
}
bool_t xdr_disp_op32_ret_list(XDR *xdrs, disp_op32_ret *first)
{
    return disp_xdr_list(xdrs, first, &disp_op32_ret_desc);
}

// Opcode 33 appears here with a reply record and no parameter table beside it. The reply has two
// strings that enclose two integers, then attributes and a last string.
static const disp_field disp_op33_ret_fields[] = {
    {DF_UHYPER, offsetof(disp_op33_ret, header), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op33_ret, label), nullptr, nullptr, 0},
    {DF_ERR, offsetof(disp_op33_ret, err), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op33_ret, attrs), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op33_ret, m1), nullptr, nullptr, 0},
    {DF_INT, offsetof(disp_op33_ret, m2), nullptr, nullptr, 0},
    {DF_INT, offsetof(disp_op33_ret, m3), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op33_ret, m4), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op33_ret, m5), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op33_ret, m6), nullptr, nullptr, 0},
};
// Ten rows, four of them common. The attributes m5 are a second list next to the common attrs.
const disp_desc disp_op33_ret_desc = {
    "disp_op33_ret", sizeof(disp_op33_ret), offsetof(disp_op33_ret, next), 1, 10, disp_op33_ret_fields, 33,
    DISP_ST_RET};
// Handles one reply; the three strings and both attribute lists are released with it.
bool_t xdr_disp_op33_ret(XDR *xdrs, disp_op33_ret *rec)
{
    return disp_xdr_record(xdrs, rec, &disp_op33_ret_desc);
}
bool_t xdr_disp_op33_ret_list(XDR *xdrs, disp_op33_ret *first)
{
    return disp_xdr_list(xdrs, first, &disp_op33_ret_desc);
}

// A string and a hyper select what is wanted; the answer is a whole series.
static const disp_field disp_op36_params_fields[] = {
    {DF_UHYPER, offsetof(disp_op36_params, header), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op36_params, label), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op36_params, attrs), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op36_params, m1), nullptr, nullptr, 0},
    {DF_HYPER, offsetof(disp_op36_params, m2), nullptr, nullptr, 0},
};
// Five rows under opcode 36, with the hyper as the last.
const disp_desc disp_op36_params_desc = {"disp_op36_params",
                                         sizeof(disp_op36_params),
                                         offsetof(disp_op36_params, next),
                                         1,
                                         5,
                                         disp_op36_params_fields,
                                         36,
                                         DISP_ST_PARAMS};
bool_t xdr_disp_op36_params(XDR *xdrs, disp_op36_params *rec)
{
    return disp_xdr_record(xdrs, rec, &disp_op36_params_desc);
}
bool_t xdr_disp_op36_params_list(XDR *xdrs, disp_op36_params *first)
{
    return disp_xdr_list(xdrs, first, &disp_op36_params_desc);
}

// Points to one series record, which in turn holds the list of its items. The numbers therefore
// lie two steps below the reply, and both pointers may be null: no series, or a series without
// items.
static const disp_field disp_op36_ret_fields[] = {
    {DF_UHYPER, offsetof(disp_op36_ret, header), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op36_ret, label), nullptr, nullptr, 0},
    {DF_ERR, offsetof(disp_op36_ret, err), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op36_ret, attrs), nullptr, nullptr, 0},
    {DF_REC, offsetof(disp_op36_ret, m1), &disp_series_rec_desc, nullptr, 0},
};
// Four common rows and the pointer make 5. The fourteen values of an item are counted in the
// item's descriptor.
const disp_desc disp_op36_ret_desc = {
    "disp_op36_ret", sizeof(disp_op36_ret), offsetof(disp_op36_ret, next), 1, 5, disp_op36_ret_fields, 36,
    DISP_ST_RET};
bool_t xdr_disp_op36_ret(XDR *xdrs, disp_op36_ret *rec)
{
    return disp_xdr_record(xdrs, rec, &disp_op36_ret_desc);
}
// Several replies may be chained, each with a series of its own.
bool_t xdr_disp_op36_ret_list(XDR *xdrs, disp_op36_ret *first)
{
    return disp_xdr_list(xdrs, first, &disp_op36_ret_desc);
}

// Six strings after the common rows, the same layout as the request of opcode 41.
static const disp_field disp_op37_params_fields[] = {
    {DF_UHYPER, offsetof(disp_op37_params, header), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op37_params, label), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op37_params, attrs), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op37_params, m1), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op37_params, m2), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op37_params, m3), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op37_params, m4), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op37_params, m5), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op37_params, m6), nullptr, nullptr, 0},
};
// 3 + 6 = 9 rows.
const disp_desc disp_op37_params_desc = {"disp_op37_params",
                                         sizeof(disp_op37_params),
                                         offsetof(disp_op37_params, next),
                                         1,
                                         9,
                                         disp_op37_params_fields,
                                         37,
                                         DISP_ST_PARAMS};
bool_t xdr_disp_op37_params(XDR *xdrs, disp_op37_params *rec)
{
    return disp_xdr_record(xdrs, rec, &disp_op37_params_desc);
}
bool_t xdr_disp_op37_params_list(XDR *xdrs, disp_op37_params *first)
{
    return disp_xdr_list(xdrs, first, &disp_op37_params_desc);
}

// A reply without result data; the request's strings are not repeated, so the label is the one
// text that comes back outside err and attrs.
static const disp_field disp_op37_ret_fields[] = {
    {DF_UHYPER, offsetof(disp_op37_ret, header), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op37_ret, label), nullptr, nullptr, 0},
    {DF_ERR, offsetof(disp_op37_ret, err), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op37_ret, attrs), nullptr, nullptr, 0},
};
// Four rows and opcode 37. The reply differs from that of opcode 32 in its C type and opcode
// alone.
const disp_desc disp_op37_ret_desc = {
    "disp_op37_ret", sizeof(disp_op37_ret), offsetof(disp_op37_ret, next), 1, 4, disp_op37_ret_fields, 37,
    DISP_ST_RET};
bool_t xdr_disp_op37_ret(XDR *xdrs, disp_op37_ret *rec)
{
    return disp_xdr_record(xdrs, rec, &disp_op37_ret_desc);
}
bool_t xdr_disp_op37_ret_list(XDR *xdrs, disp_op37_ret *first)
{
    return disp_xdr_list(xdrs, first, &disp_op37_ret_desc);
}

// This request breaks the common pattern: after the header come its own values at once, without
// label and attributes. Code that handles parameter records in general must not assume that the
// second row is a label.
static const disp_field disp_op38_params_fields[] = {
    {DF_UHYPER, offsetof(disp_op38_params, header), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op38_params, m1), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op38_params, m2), nullptr, nullptr, 0},
    {DF_HYPER, offsetof(disp_op38_params, m3), nullptr, nullptr, 0},
    {DF_UINT, offsetof(disp_op38_params, m4), nullptr, nullptr, 0},
    {DF_ENUM, offsetof(disp_op38_params, m5), nullptr, nullptr, 0},
};
// Six rows, the header and five values. The usual sum of three common rows plus the rest does not
// apply here.
const disp_desc disp_op38_params_desc = {"disp_op38_params",
                                         sizeof(disp_op38_params),
                                         offsetof(disp_op38_params, next),
                                         1,
                                         6,
                                         disp_op38_params_fields,
                                         38,
                                         DISP_ST_PARAMS};
// With no attributes in the record, the two strings are all the memory it owns apart from its
// successor.
bool_t xdr_disp_op38_params(XDR *xdrs, disp_op38_params *rec)
{
    return disp_xdr_record(xdrs, rec, &disp_op38_params_desc);
}
bool_t xdr_disp_op38_params_list(XDR *xdrs, disp_op38_params *first)
{
    return disp_xdr_list(xdrs, first, &disp_op38_params_desc);
}

// The reply departs from the pattern too: no label, no attributes, and err stands last instead of
// third. A reader who takes the error from the usual place would find a hyper there.
static const disp_field disp_op38_ret_fields[] = {
    {DF_UHYPER, offsetof(disp_op38_ret, header), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op38_ret, m1), nullptr, nullptr, 0},
    {DF_HYPER, offsetof(disp_op38_ret, m2), nullptr, nullptr, 0},
    {DF_ENUM, offsetof(disp_op38_ret, m3), nullptr, nullptr, 0},
    {DF_ERR, offsetof(disp_op38_ret, err), nullptr, nullptr, 0},
};
// Five rows: the header, a string, a hyper, an enum and the error.
const disp_desc disp_op38_ret_desc = {
    "disp_op38_ret", sizeof(disp_op38_ret), offsetof(disp_op38_ret, next), 1, 5, disp_op38_ret_fields, 38,
    DISP_ST_RET};
bool_t xdr_disp_op38_ret(XDR *xdrs, disp_op38_ret *rec)
{
    return disp_xdr_record(xdrs, rec, &disp_op38_ret_desc);
}
// The records carry no label, so replies in a chain can be matched to requests just by their
// content or their order.
bool_t xdr_disp_op38_ret_list(XDR *xdrs, disp_op38_ret *first)
{
    return disp_xdr_list(xdrs, first, &disp_op38_ret_desc);
}

// Two strings go out and one comes back. The layout is that of the opcode 8 request, but the
// replies have nothing in common beyond the first four rows.
static const disp_field disp_op40_params_fields[] = {
    {DF_UHYPER, offsetof(disp_op40_params, header), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op40_params, label), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op40_params, attrs), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op40_params, m1), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op40_params, m2), nullptr, nullptr, 0},
};
// Five rows; opcode 40 belongs to both this descriptor and the reply's.
const disp_desc disp_op40_params_desc = {"disp_op40_params",
                                         sizeof(disp_op40_params),
                                         offsetof(disp_op40_params, next),
                                         1,
                                         5,
                                         disp_op40_params_fields,
                                         40,
                                         DISP_ST_PARAMS};
bool_t xdr_disp_op40_params(XDR *xdrs, disp_op40_params *rec)
{
    return disp_xdr_record(xdrs, rec, &disp_op40_params_desc);
}
bool_t xdr_disp_op40_params_list(XDR *xdrs, disp_op40_params *first)
{
    return disp_xdr_list(xdrs, first, &disp_op40_params_desc);
}

// The single string m1 is the result. It may be absent while err is set, so the error should be
// looked at first.
static const disp_field disp_op40_ret_fields[] = {
    {DF_UHYPER, offsetof(disp_op40_ret, header), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op40_ret, label), nullptr, nullptr, 0},
    {DF_ERR, offsetof(disp_op40_ret, err), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op40_ret, attrs), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op40_ret, m1), nullptr, nullptr, 0},
};
// Five rows, the string being the only one that is not common to the replies.
const disp_desc disp_op40_ret_desc = {
    "disp_op40_ret", sizeof(disp_op40_ret), offsetof(disp_op40_ret, next), 1, 5, disp_op40_ret_fields, 40,
    DISP_ST_RET};
bool_t xdr_disp_op40_ret(XDR *xdrs, disp_op40_ret *rec)
{
    return disp_xdr_record(xdrs, rec, &disp_op40_ret_desc);
}
bool_t xdr_disp_op40_ret_list(XDR *xdrs, disp_op40_ret *first)
{
    return disp_xdr_list(xdrs, first, &disp_op40_ret_desc);
}

// Six strings, the same kinds and number that open the payload of the opcode 42 request. The two
// requests begin alike, and opcode 42 then adds numbers.
static const disp_field disp_op41_params_fields[] = {
    {DF_UHYPER, offsetof(disp_op41_params, header), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op41_params, label), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op41_params, attrs), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op41_params, m1), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op41_params, m2), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op41_params, m3), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op41_params, m4), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op41_params, m5), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op41_params, m6), nullptr, nullptr, 0},
};
// Nine rows. The request of opcode 42 has these and four more.
const disp_desc disp_op41_params_desc = {"disp_op41_params",
                                         sizeof(disp_op41_params),
                                         offsetof(disp_op41_params, next),
                                         1,
                                         9,
                                         disp_op41_params_fields,
                                         41,
                                         DISP_ST_PARAMS};
bool_t xdr_disp_op41_params(XDR *xdrs, disp_op41_params *rec)
{
    return disp_xdr_record(xdrs, rec, &disp_op41_params_desc);
}
bool_t xdr_disp_op41_params_list(XDR *xdrs, disp_op41_params *first)
{
    return disp_xdr_list(xdrs, first, &disp_op41_params_desc);
}

// Two integers and two unsigned hypers come back. Their kinds and order are those of m7 to m10 in
// the opcode 42 request, so the values read here fit the form in which that opcode sends them.
static const disp_field disp_op41_ret_fields[] = {
    {DF_UHYPER, offsetof(disp_op41_ret, header), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op41_ret, label), nullptr, nullptr, 0},
    {DF_ERR, offsetof(disp_op41_ret, err), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op41_ret, attrs), nullptr, nullptr, 0},
    {DF_INT, offsetof(disp_op41_ret, m1), nullptr, nullptr, 0},
    {DF_INT, offsetof(disp_op41_ret, m2), nullptr, nullptr, 0},
    {DF_UHYPER, offsetof(disp_op41_ret, m3), nullptr, nullptr, 0},
    {DF_UHYPER, offsetof(disp_op41_ret, m4), nullptr, nullptr, 0},
};
// Eight rows: 4 + 4. The numbers lie in the record itself, so only the common members need
// releasing.
const disp_desc disp_op41_ret_desc = {
    "disp_op41_ret", sizeof(disp_op41_ret), offsetof(disp_op41_ret, next), 1, 8, disp_op41_ret_fields, 41,
    DISP_ST_RET};
bool_t xdr_disp_op41_ret(XDR *xdrs, disp_op41_ret *rec)
{
    return disp_xdr_record(xdrs, rec, &disp_op41_ret_desc);
}
bool_t xdr_disp_op41_ret_list(XDR *xdrs, disp_op41_ret *first)
{
    return disp_xdr_list(xdrs, first, &disp_op41_ret_desc);
}

// The payload joins two layouts of opcode 41: the six strings of its request and the four numbers
// of its reply. The last two rows are unsigned hypers, like the header; a signed DF_HYPER there
// would not match the kind used in the opcode 41 reply.
static const disp_field disp_op42_params_fields[] = {
    {DF_UHYPER, offsetof(disp_op42_params, header), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op42_params, label), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op42_params, attrs), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op42_params, m1), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op42_params, m2), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op42_params, m3), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op42_params, m4), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op42_params, m5), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op42_params, m6), nullptr, nullptr, 0},
    {DF_INT, offsetof(disp_op42_params, m7), nullptr, nullptr, 0},
    {DF_INT, offsetof(disp_op42_params, m8), nullptr, nullptr, 0},
    {DF_UHYPER, offsetof(disp_op42_params, m9), nullptr, nullptr, 0},
    {DF_UHYPER, offsetof(disp_op42_params, m10), nullptr, nullptr, 0},
};
// 3 + 6 + 4 = 13 rows, as many as for opcode 32, though there all ten added rows are strings.
const disp_desc disp_op42_params_desc = {"disp_op42_params",
                                         sizeof(disp_op42_params),
                                         offsetof(disp_op42_params, next),
                                         1,
                                         13,
                                         disp_op42_params_fields,
                                         42,
                                         DISP_ST_PARAMS};
bool_t xdr_disp_op42_params(XDR *xdrs, disp_op42_params *rec)
{
    return disp_xdr_record(xdrs, rec, &disp_op42_params_desc);
}
bool_t xdr_disp_op42_params_list(XDR *xdrs, disp_op42_params *first)
{
    return disp_xdr_list(xdrs, first, &disp_op42_params_desc);
}

// Only the common rows are returned. The numbers sent in the request are not confirmed, so err is
// what tells whether the record was accepted.
static const disp_field disp_op42_ret_fields[] = {
    {DF_UHYPER, offsetof(disp_op42_ret, header), nullptr, nullptr, 0},
    {DF_STRING, offsetof(disp_op42_ret, label), nullptr, nullptr, 0},
    {DF_ERR, offsetof(disp_op42_ret, err), nullptr, nullptr, 0},
    {DF_ATTRS, offsetof(disp_op42_ret, attrs), nullptr, nullptr, 0},
};
// Opcode 42 in the reply role, with four rows, the least that a reply in this file has.
const disp_desc disp_op42_ret_desc = {
    "disp_op42_ret", sizeof(disp_op42_ret), offsetof(disp_op42_ret, next), 1, 4, disp_op42_ret_fields, 42,
    DISP_ST_RET};
bool_t xdr_disp_op42_ret(XDR *xdrs, disp_op42_ret *rec)
{
    return disp_xdr_record(xdrs, rec, &disp_op42_ret_desc);
}
// Takes the first reply of a chain; as with the other opcodes, each record brings its own label
// and error, so all of them have to be examined.
bool_t xdr_disp_op42_ret_list(XDR *xdrs, disp_op42_ret *first)
{
    return disp_xdr_list(xdrs, first, &disp_op42_ret_desc);
}
