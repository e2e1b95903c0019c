// The dispatcher record types of the wire test, in the order of
// disp_records.wire: the bytes the hand-written coders sent for each, a
// record (and, for a list type, a second one behind it) with distinct values
// in every member, nested records and lists, present and absent optional
// members, errors as a peer sends them.
#pragma once

#include "bxr/lib/dispatcher/disp_records.h"
#include "rpc/lib/xdr_untyped.h"

#include <stddef.h>

namespace dispwire
{

// Ties each dispatcher record type to what a test needs to handle it through a void pointer: a
// lookup name, an allocation size, one untyped XDR routine and a flag for the header stamp. The
// tests walk the table by index and take the wire bytes at the same index from disp_records.wire,
// so a row's position is part of its meaning. The one routine of a row decodes the bytes, encodes
// the record again and releases it. Rows are constant and hold no record themselves.
struct wire_case {
    // Serves as the key for lookups by name and as the label in failure traces, and goes along
    // with the index when the wire bytes are fetched. It has to be unique: a lookup decodes with
    // the first row that matches, while the release by name runs for every matching row, so a
    // second row of the same name would release one record twice. The name is also all that links
    // a row to the C++ type a test casts the result to, so it must spell the type that the size
    // and the routine are for.
    const char *name;
    // Goes to the decoder with the routine, which sees only a void pointer and fills in a whole
    // record there. Nothing makes the compiler compare the two: a row with the sizeof of one type
    // and the routine of another still builds, and a size too small would let the routine write
    // past the record. For a list type it still counts the first record alone, not the second one
    // behind it.
    size_t size;      // bytes of one record
    // Has to be the same routine for decoding, encoding and release, because XDR picks the
    // direction from the stream and not from the function. For a list type the list routine also
    // handles the continuation word after each record. An opcode 4 parameter record without items
    // shows the difference: header 8, label 4, attrs 4 and items 4 make 20 bytes, and the closing
    // false word makes 24. A routine that stopped after the first record would leave bytes unread,
    // and the test compares the count read with the full length.
    xdrproc_t proc;   // the list routine of a list type, else the record's
    // May be true only for a type whose wire form starts with the 8-byte header word, because the
    // stamp test zeroes the first eight bytes before it decodes. In a plain type those bytes are
    // data: in disp_id they are the whole of value. Each row with true also uses a list routine,
    // but the reverse does not hold, since disp_status_item and disp_series_item are lists without
    // a stamp. The test counts the true rows, so a flag set wrongly changes the total and is
    // noticed.
    bool stamped;     // a parameter or reply record, stamped when decoded
};

// Row i belongs to line i of the wire file, so a row can't be moved, added or removed without the
// same change there. The order is not by opcode: 27 stands between 16 and 6. There are 95 rows, 18
// plain types first and then 77 parameter and reply records, and the tests check both 95 and 77.
// Opcode 33 has a reply row only, and 34, 35 and 39 have none. The array is const at namespace
// scope, so each source file that includes it gets its own copy, and its full type lets sizeof
// give the row count.
const wire_case cases[] = {
    {"disp_id", sizeof(disp_id), xdr_untyped<disp_id, xdr_disp_id>, false},
    {"disp_status_ints", sizeof(disp_status_ints), xdr_untyped<disp_status_ints, xdr_disp_status_ints>, false},
    {"disp_status_item", sizeof(disp_status_item), xdr_untyped<disp_status_item, xdr_disp_status_item_list>, false},
    {"disp_full_status", sizeof(disp_full_status), xdr_untyped<disp_full_status, xdr_disp_full_status>, false},
    {"disp_service_req", sizeof(disp_service_req), xdr_untyped<disp_service_req, xdr_disp_service_req>, false},
    {"disp_service_ret", sizeof(disp_service_ret), xdr_untyped<disp_service_ret, xdr_disp_service_ret>, false},
    {"disp_err_ret", sizeof(disp_err_ret), xdr_untyped<disp_err_ret, xdr_disp_err_ret>, false},
    {"disp_text3", sizeof(disp_text3), xdr_untyped<disp_text3, xdr_disp_text3>, false},
    {"disp_text_kind_item", sizeof(disp_text_kind_item), xdr_untyped<disp_text_kind_item, xdr_disp_text_kind_item_list>, false},
    {"disp_text4_kind_item", sizeof(disp_text4_kind_item), xdr_untyped<disp_text4_kind_item, xdr_disp_text4_kind_item_list>, false},
    {"disp_detail_rec", sizeof(disp_detail_rec), xdr_untyped<disp_detail_rec, xdr_disp_detail_rec>, false},
    {"disp_text_values_item", sizeof(disp_text_values_item), xdr_untyped<disp_text_values_item, xdr_disp_text_values_item_list>, false},
    {"disp_summary_rec", sizeof(disp_summary_rec), xdr_untyped<disp_summary_rec, xdr_disp_summary_rec>, false},
    {"disp_text_error_item", sizeof(disp_text_error_item), xdr_untyped<disp_text_error_item, xdr_disp_text_error_item_list>, false},
    {"disp_tagged_text", sizeof(disp_tagged_text), xdr_untyped<disp_tagged_text, xdr_disp_tagged_text>, false},
    {"disp_entry_item", sizeof(disp_entry_item), xdr_untyped<disp_entry_item, xdr_disp_entry_item_list>, false},
    {"disp_series_item", sizeof(disp_series_item), xdr_untyped<disp_series_item, xdr_disp_series_item_list>, false},
    {"disp_series_rec", sizeof(disp_series_rec), xdr_untyped<disp_series_rec, xdr_disp_series_rec>, false},
    {"disp_op1_params", sizeof(disp_op1_params), xdr_untyped<disp_op1_params, xdr_disp_op1_params_list>, true},
    {"disp_op1_ret", sizeof(disp_op1_ret), xdr_untyped<disp_op1_ret, xdr_disp_op1_ret_list>, true},
    {"disp_op2_params", sizeof(disp_op2_params), xdr_untyped<disp_op2_params, xdr_disp_op2_params_list>, true},
    {"disp_op2_ret", sizeof(disp_op2_ret), xdr_untyped<disp_op2_ret, xdr_disp_op2_ret_list>, true},
    {"disp_op3_params", sizeof(disp_op3_params), xdr_untyped<disp_op3_params, xdr_disp_op3_params_list>, true},
    {"disp_op3_ret", sizeof(disp_op3_ret), xdr_untyped<disp_op3_ret, xdr_disp_op3_ret_list>, true},
    {"disp_op4_params", sizeof(disp_op4_params), xdr_untyped<disp_op4_params, xdr_disp_op4_params_list>, true},
    {"disp_op4_ret", sizeof(disp_op4_ret), xdr_untyped<disp_op4_ret, xdr_disp_op4_ret_list>, true},
    {"disp_op5_params", sizeof(disp_op5_params), xdr_untyped<disp_op5_params, xdr_disp_op5_params_list>, true},
    {"disp_op5_ret", sizeof(disp_op5_ret), xdr_untyped<disp_op5_ret, xdr_disp_op5_ret_list>, true},
    {"disp_op8_params", sizeof(disp_op8_params), xdr_untyped<disp_op8_params, xdr_disp_op8_params_list>, true},
    {"disp_op8_ret", sizeof(disp_op8_ret), xdr_untyped<disp_op8_ret, xdr_disp_op8_ret_list>, true},
    {"disp_op9_params", sizeof(disp_op9_params), xdr_untyped<disp_op9_params, xdr_disp_op9_params_list>, true},
    {"disp_op9_ret", sizeof(disp_op9_ret), xdr_untyped<disp_op9_ret, xdr_disp_op9_ret_list>, true},
    {"disp_op14_params", sizeof(disp_op14_params), xdr_untyped<disp_op14_params, xdr_disp_op14_params_list>, true},
    {"disp_op14_ret", sizeof(disp_op14_ret), xdr_untyped<disp_op14_ret, xdr_disp_op14_ret_list>, true},
    {"disp_op16_params", sizeof(disp_op16_params), xdr_untyped<disp_op16_params, xdr_disp_op16_params_list>, true},
    {"disp_op16_ret", sizeof(disp_op16_ret), xdr_untyped<disp_op16_ret, xdr_disp_op16_ret_list>, true},
    {"disp_op27_params", sizeof(disp_op27_params), xdr_untyped<disp_op27_params, xdr_disp_op27_params_list>, true},
    {"disp_op27_ret", sizeof(disp_op27_ret), xdr_untyped<disp_op27_ret, xdr_disp_op27_ret_list>, true},
    {"disp_op6_params", sizeof(disp_op6_params), xdr_untyped<disp_op6_params, xdr_disp_op6_params_list>, true},
    {"disp_op6_ret", sizeof(disp_op6_ret), xdr_untyped<disp_op6_ret, xdr_disp_op6_ret_list>, true},
    {"disp_op7_params", sizeof(disp_op7_params), xdr_untyped<disp_op7_params, xdr_disp_op7_params_list>, true},
    {"disp_op7_ret", sizeof(disp_op7_ret), xdr_untyped<disp_op7_ret, xdr_disp_op7_ret_list>, true},
    {"disp_op10_params", sizeof(disp_op10_params), xdr_untyped<disp_op10_params, xdr_disp_op10_params_list>, true},
    {"disp_op10_ret", sizeof(disp_op10_ret), xdr_untyped<disp_op10_ret, xdr_disp_op10_ret_list>, true},
    {"disp_op11_params", sizeof(disp_op11_params), xdr_untyped<disp_op11_params, xdr_disp_op11_params_list>, true},
    {"disp_op11_ret", sizeof(disp_op11_ret), xdr_untyped<disp_op11_ret, xdr_disp_op11_ret_list>, true},
    {"disp_op12_params", sizeof(disp_op12_params), xdr_untyped<disp_op12_params, xdr_disp_op12_params_list>, true},
    {"disp_op12_ret", sizeof(disp_op12_ret), xdr_untyped<disp_op12_ret, xdr_disp_op12_ret_list>, true},
    {"disp_op13_params", sizeof(disp_op13_params), xdr_untyped<disp_op13_params, xdr_disp_op13_params_list>, true},
    {"disp_op13_ret", sizeof(disp_op13_ret), xdr_untyped<disp_op13_ret, xdr_disp_op13_ret_list>, true},
    {"disp_op15_params", sizeof(disp_op15_params), xdr_untyped<disp_op15_params, xdr_disp_op15_params_list>, true},
    {"disp_op15_ret", sizeof(disp_op15_ret), xdr_untyped<disp_op15_ret, xdr_disp_op15_ret_list>, true},
    {"disp_op17_params", sizeof(disp_op17_params), xdr_untyped<disp_op17_params, xdr_disp_op17_params_list>, true},
    {"disp_op17_ret", sizeof(disp_op17_ret), xdr_untyped<disp_op17_ret, xdr_disp_op17_ret_list>, true},
    {"disp_op18_params", sizeof(disp_op18_params), xdr_untyped<disp_op18_params, xdr_disp_op18_params_list>, true},
    {"disp_op18_ret", sizeof(disp_op18_ret), xdr_untyped<disp_op18_ret, xdr_disp_op18_ret_list>, true},
    {"disp_op19_params", sizeof(disp_op19_params), xdr_untyped<disp_op19_params, xdr_disp_op19_params_list>, true},
    {"disp_op19_ret", sizeof(disp_op19_ret), xdr_untyped<disp_op19_ret, xdr_disp_op19_ret_list>, true},
    {"disp_op20_params", sizeof(disp_op20_params), xdr_untyped<disp_op20_params, xdr_disp_op20_params_list>, true},
    {"disp_op20_ret", sizeof(disp_op20_ret), xdr_untyped<disp_op20_ret, xdr_disp_op20_ret_list>, true},
    {"disp_op21_params", sizeof(disp_op21_params), xdr_untyped<disp_op21_params, xdr_disp_op21_params_list>, true},
    {"disp_op21_ret", sizeof(disp_op21_ret), xdr_untyped<disp_op21_ret, xdr_disp_op21_ret_list>, true},
    {"disp_op22_params", sizeof(disp_op22_params), xdr_untyped<disp_op22_params, xdr_disp_op22_params_list>, true},
    {"disp_op22_ret", sizeof(disp_op22_ret), xdr_untyped<disp_op22_ret, xdr_disp_op22_ret_list>, true},
    {"disp_op23_params", sizeof(disp_op23_params), xdr_untyped<disp_op23_params, xdr_disp_op23_params_list>, true},
    {"disp_op23_ret", sizeof(disp_op23_ret), xdr_untyped<disp_op23_ret, xdr_disp_op23_ret_list>, true},
    {"disp_op24_params", sizeof(disp_op24_params), xdr_untyped<disp_op24_params, xdr_disp_op24_params_list>, true},
    {"disp_op24_ret", sizeof(disp_op24_ret), xdr_untyped<disp_op24_ret, xdr_disp_op24_ret_list>, true},
    {"disp_op25_params", sizeof(disp_op25_params), xdr_untyped<disp_op25_params, xdr_disp_op25_params_list>, true},
    {"disp_op25_ret", sizeof(disp_op25_ret), xdr_untyped<disp_op25_ret, xdr_disp_op25_ret_list>, true},
    {"disp_op26_params", sizeof(disp_op26_params), xdr_untyped<disp_op26_params, xdr_disp_op26_params_list>, true},
    {"disp_op26_ret", sizeof(disp_op26_ret), xdr_untyped<disp_op26_ret, xdr_disp_op26_ret_list>, true},
    {"disp_op28_params", sizeof(disp_op28_params), xdr_untyped<disp_op28_params, xdr_disp_op28_params_list>, true},
    {"disp_op28_ret", sizeof(disp_op28_ret), xdr_untyped<disp_op28_ret, xdr_disp_op28_ret_list>, true},
    {"disp_op29_params", sizeof(disp_op29_params), xdr_untyped<disp_op29_params, xdr_disp_op29_params_list>, true},
    {"disp_op29_ret", sizeof(disp_op29_ret), xdr_untyped<disp_op29_ret, xdr_disp_op29_ret_list>, true},
    {"disp_op30_params", sizeof(disp_op30_params), xdr_untyped<disp_op30_params, xdr_disp_op30_params_list>, true},
    {"disp_op30_ret", sizeof(disp_op30_ret), xdr_untyped<disp_op30_ret, xdr_disp_op30_ret_list>, true},
    {"disp_op31_params", sizeof(disp_op31_params), xdr_untyped<disp_op31_params, xdr_disp_op31_params_list>, true},
    {"disp_op31_ret", sizeof(disp_op31_ret), xdr_untyped<disp_op31_ret, xdr_disp_op31_ret_list>, true},
    {"disp_op32_params", sizeof(disp_op32_params), xdr_untyped<disp_op32_params, xdr_disp_op32_params_list>, true},
    {"disp_op32_ret", sizeof(disp_op32_ret), xdr_untyped<disp_op32_ret, xdr_disp_op32_ret_list>, true},
    {"disp_op33_ret", sizeof(disp_op33_ret), xdr_untyped<disp_op33_ret, xdr_disp_op33_ret_list>, true},
    {"disp_op36_params", sizeof(disp_op36_params), xdr_untyped<disp_op36_params, xdr_disp_op36_params_list>, true},
    {"disp_op36_ret", sizeof(disp_op36_ret), xdr_untyped<disp_op36_ret, xdr_disp_op36_ret_list>, true},
    {"disp_op37_params", sizeof(disp_op37_params), xdr_untyped<disp_op37_params, xdr_disp_op37_params_list>, true},
    {"disp_op37_ret", sizeof(disp_op37_ret), xdr_untyped<disp_op37_ret, xdr_disp_op37_ret_list>, true},
    {"disp_op38_params", sizeof(disp_op38_params), xdr_untyped<disp_op38_params, xdr_disp_op38_params_list>, true},
    {"disp_op38_ret", sizeof(disp_op38_ret), xdr_untyped<disp_op38_ret, xdr_disp_op38_ret_list>, true},
    {"disp_op40_params", sizeof(disp_op40_params), xdr_untyped<disp_op40_params, xdr_disp_op40_params_list>, true},
    {"disp_op40_ret", sizeof(disp_op40_ret), xdr_untyped<disp_op40_ret, xdr_disp_op40_ret_list>, true},
    {"disp_op41_params", sizeof(disp_op41_params), xdr_untyped<disp_op41_params, xdr_disp_op41_params_list>, true},
    {"disp_op41_ret", sizeof(disp_op41_ret), xdr_untyped<disp_op41_ret, xdr_disp_op41_ret_list>, true},
    {"disp_op42_params", sizeof(disp_op42_params), xdr_untyped<disp_op42_params, xdr_disp_op42_params_list>, true},
    {"disp_op42_ret", sizeof(disp_op42_ret), xdr_untyped<disp_op42_ret, xdr_disp_op42_ret_list>, true},
};

} // namespace dispwire
