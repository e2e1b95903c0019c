// The dispatcher records' generated coders against the hand-written ones
// they replace: a record of every type, filled field by field with distinct
// values (lists of two, nested records and lists, null and present optional
// members), encodes to the same bytes through both, and what either encodes
// the other decodes back to those bytes.
#include "bxr/lib/dispatcher/disp_common.h"
#include "bxr/lib/dispatcher/disp_records.h"
#include "bxr/lib/rap/resource.h"
#include "liblocal/kp_alloc.h"
#include "liblocal/kp_errinfo.h"
#include "rpc/lib/xdr_untyped.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <string>
#include <vector>

#include "tests/bxr/lib/dispatcher/disp_records_old.inc"

namespace
{

typedef std::vector<unsigned char> bytes;

struct rec_type {
    const char *name;
    const olddisp::disp_desc *old;
    xdrproc_t now; // the list routine of a list type, else the record's
};

const rec_type types[] = {
    {"disp_id", &olddisp::disp_id_desc, xdr_untyped<disp_id, xdr_disp_id>},
    {"disp_status_ints", &olddisp::disp_status_ints_desc, xdr_untyped<disp_status_ints, xdr_disp_status_ints>},
    {"disp_status_item", &olddisp::disp_status_item_desc, xdr_untyped<disp_status_item, xdr_disp_status_item_list>},
    {"disp_full_status", &olddisp::disp_full_status_desc, xdr_untyped<disp_full_status, xdr_disp_full_status>},
    {"disp_service_req", &olddisp::disp_service_req_desc, xdr_untyped<disp_service_req, xdr_disp_service_req>},
    {"disp_service_ret", &olddisp::disp_service_ret_desc, xdr_untyped<disp_service_ret, xdr_disp_service_ret>},
    {"disp_err_ret", &olddisp::disp_err_ret_desc, xdr_untyped<disp_err_ret, xdr_disp_err_ret>},
    {"disp_text3", &olddisp::disp_text3_desc, xdr_untyped<disp_text3, xdr_disp_text3>},
    {"disp_text_kind_item", &olddisp::disp_text_kind_item_desc, xdr_untyped<disp_text_kind_item, xdr_disp_text_kind_item_list>},
    {"disp_text4_kind_item", &olddisp::disp_text4_kind_item_desc, xdr_untyped<disp_text4_kind_item, xdr_disp_text4_kind_item_list>},
    {"disp_detail_rec", &olddisp::disp_detail_rec_desc, xdr_untyped<disp_detail_rec, xdr_disp_detail_rec>},
    {"disp_text_values_item", &olddisp::disp_text_values_item_desc, xdr_untyped<disp_text_values_item, xdr_disp_text_values_item_list>},
    {"disp_summary_rec", &olddisp::disp_summary_rec_desc, xdr_untyped<disp_summary_rec, xdr_disp_summary_rec>},
    {"disp_text_error_item", &olddisp::disp_text_error_item_desc, xdr_untyped<disp_text_error_item, xdr_disp_text_error_item_list>},
    {"disp_tagged_text", &olddisp::disp_tagged_text_desc, xdr_untyped<disp_tagged_text, xdr_disp_tagged_text>},
    {"disp_entry_item", &olddisp::disp_entry_item_desc, xdr_untyped<disp_entry_item, xdr_disp_entry_item_list>},
    {"disp_series_item", &olddisp::disp_series_item_desc, xdr_untyped<disp_series_item, xdr_disp_series_item_list>},
    {"disp_series_rec", &olddisp::disp_series_rec_desc, xdr_untyped<disp_series_rec, xdr_disp_series_rec>},
    {"disp_op1_params", &olddisp::disp_op1_params_desc, xdr_untyped<disp_op1_params, xdr_disp_op1_params_list>},
    {"disp_op1_ret", &olddisp::disp_op1_ret_desc, xdr_untyped<disp_op1_ret, xdr_disp_op1_ret_list>},
    {"disp_op2_params", &olddisp::disp_op2_params_desc, xdr_untyped<disp_op2_params, xdr_disp_op2_params_list>},
    {"disp_op2_ret", &olddisp::disp_op2_ret_desc, xdr_untyped<disp_op2_ret, xdr_disp_op2_ret_list>},
    {"disp_op3_params", &olddisp::disp_op3_params_desc, xdr_untyped<disp_op3_params, xdr_disp_op3_params_list>},
    {"disp_op3_ret", &olddisp::disp_op3_ret_desc, xdr_untyped<disp_op3_ret, xdr_disp_op3_ret_list>},
    {"disp_op4_params", &olddisp::disp_op4_params_desc, xdr_untyped<disp_op4_params, xdr_disp_op4_params_list>},
    {"disp_op4_ret", &olddisp::disp_op4_ret_desc, xdr_untyped<disp_op4_ret, xdr_disp_op4_ret_list>},
    {"disp_op5_params", &olddisp::disp_op5_params_desc, xdr_untyped<disp_op5_params, xdr_disp_op5_params_list>},
    {"disp_op5_ret", &olddisp::disp_op5_ret_desc, xdr_untyped<disp_op5_ret, xdr_disp_op5_ret_list>},
    {"disp_op8_params", &olddisp::disp_op8_params_desc, xdr_untyped<disp_op8_params, xdr_disp_op8_params_list>},
    {"disp_op8_ret", &olddisp::disp_op8_ret_desc, xdr_untyped<disp_op8_ret, xdr_disp_op8_ret_list>},
    {"disp_op9_params", &olddisp::disp_op9_params_desc, xdr_untyped<disp_op9_params, xdr_disp_op9_params_list>},
    {"disp_op9_ret", &olddisp::disp_op9_ret_desc, xdr_untyped<disp_op9_ret, xdr_disp_op9_ret_list>},
    {"disp_op14_params", &olddisp::disp_op14_params_desc, xdr_untyped<disp_op14_params, xdr_disp_op14_params_list>},
    {"disp_op14_ret", &olddisp::disp_op14_ret_desc, xdr_untyped<disp_op14_ret, xdr_disp_op14_ret_list>},
    {"disp_op16_params", &olddisp::disp_op16_params_desc, xdr_untyped<disp_op16_params, xdr_disp_op16_params_list>},
    {"disp_op16_ret", &olddisp::disp_op16_ret_desc, xdr_untyped<disp_op16_ret, xdr_disp_op16_ret_list>},
    {"disp_op27_params", &olddisp::disp_op27_params_desc, xdr_untyped<disp_op27_params, xdr_disp_op27_params_list>},
    {"disp_op27_ret", &olddisp::disp_op27_ret_desc, xdr_untyped<disp_op27_ret, xdr_disp_op27_ret_list>},
    {"disp_op6_params", &olddisp::disp_op6_params_desc, xdr_untyped<disp_op6_params, xdr_disp_op6_params_list>},
    {"disp_op6_ret", &olddisp::disp_op6_ret_desc, xdr_untyped<disp_op6_ret, xdr_disp_op6_ret_list>},
    {"disp_op7_params", &olddisp::disp_op7_params_desc, xdr_untyped<disp_op7_params, xdr_disp_op7_params_list>},
    {"disp_op7_ret", &olddisp::disp_op7_ret_desc, xdr_untyped<disp_op7_ret, xdr_disp_op7_ret_list>},
    {"disp_op10_params", &olddisp::disp_op10_params_desc, xdr_untyped<disp_op10_params, xdr_disp_op10_params_list>},
    {"disp_op10_ret", &olddisp::disp_op10_ret_desc, xdr_untyped<disp_op10_ret, xdr_disp_op10_ret_list>},
    {"disp_op11_params", &olddisp::disp_op11_params_desc, xdr_untyped<disp_op11_params, xdr_disp_op11_params_list>},
    {"disp_op11_ret", &olddisp::disp_op11_ret_desc, xdr_untyped<disp_op11_ret, xdr_disp_op11_ret_list>},
    {"disp_op12_params", &olddisp::disp_op12_params_desc, xdr_untyped<disp_op12_params, xdr_disp_op12_params_list>},
    {"disp_op12_ret", &olddisp::disp_op12_ret_desc, xdr_untyped<disp_op12_ret, xdr_disp_op12_ret_list>},
    {"disp_op13_params", &olddisp::disp_op13_params_desc, xdr_untyped<disp_op13_params, xdr_disp_op13_params_list>},
    {"disp_op13_ret", &olddisp::disp_op13_ret_desc, xdr_untyped<disp_op13_ret, xdr_disp_op13_ret_list>},
    {"disp_op15_params", &olddisp::disp_op15_params_desc, xdr_untyped<disp_op15_params, xdr_disp_op15_params_list>},
    {"disp_op15_ret", &olddisp::disp_op15_ret_desc, xdr_untyped<disp_op15_ret, xdr_disp_op15_ret_list>},
    {"disp_op17_params", &olddisp::disp_op17_params_desc, xdr_untyped<disp_op17_params, xdr_disp_op17_params_list>},
    {"disp_op17_ret", &olddisp::disp_op17_ret_desc, xdr_untyped<disp_op17_ret, xdr_disp_op17_ret_list>},
    {"disp_op18_params", &olddisp::disp_op18_params_desc, xdr_untyped<disp_op18_params, xdr_disp_op18_params_list>},
    {"disp_op18_ret", &olddisp::disp_op18_ret_desc, xdr_untyped<disp_op18_ret, xdr_disp_op18_ret_list>},
    {"disp_op19_params", &olddisp::disp_op19_params_desc, xdr_untyped<disp_op19_params, xdr_disp_op19_params_list>},
    {"disp_op19_ret", &olddisp::disp_op19_ret_desc, xdr_untyped<disp_op19_ret, xdr_disp_op19_ret_list>},
    {"disp_op20_params", &olddisp::disp_op20_params_desc, xdr_untyped<disp_op20_params, xdr_disp_op20_params_list>},
    {"disp_op20_ret", &olddisp::disp_op20_ret_desc, xdr_untyped<disp_op20_ret, xdr_disp_op20_ret_list>},
    {"disp_op21_params", &olddisp::disp_op21_params_desc, xdr_untyped<disp_op21_params, xdr_disp_op21_params_list>},
    {"disp_op21_ret", &olddisp::disp_op21_ret_desc, xdr_untyped<disp_op21_ret, xdr_disp_op21_ret_list>},
    {"disp_op22_params", &olddisp::disp_op22_params_desc, xdr_untyped<disp_op22_params, xdr_disp_op22_params_list>},
    {"disp_op22_ret", &olddisp::disp_op22_ret_desc, xdr_untyped<disp_op22_ret, xdr_disp_op22_ret_list>},
    {"disp_op23_params", &olddisp::disp_op23_params_desc, xdr_untyped<disp_op23_params, xdr_disp_op23_params_list>},
    {"disp_op23_ret", &olddisp::disp_op23_ret_desc, xdr_untyped<disp_op23_ret, xdr_disp_op23_ret_list>},
    {"disp_op24_params", &olddisp::disp_op24_params_desc, xdr_untyped<disp_op24_params, xdr_disp_op24_params_list>},
    {"disp_op24_ret", &olddisp::disp_op24_ret_desc, xdr_untyped<disp_op24_ret, xdr_disp_op24_ret_list>},
    {"disp_op25_params", &olddisp::disp_op25_params_desc, xdr_untyped<disp_op25_params, xdr_disp_op25_params_list>},
    {"disp_op25_ret", &olddisp::disp_op25_ret_desc, xdr_untyped<disp_op25_ret, xdr_disp_op25_ret_list>},
    {"disp_op26_params", &olddisp::disp_op26_params_desc, xdr_untyped<disp_op26_params, xdr_disp_op26_params_list>},
    {"disp_op26_ret", &olddisp::disp_op26_ret_desc, xdr_untyped<disp_op26_ret, xdr_disp_op26_ret_list>},
    {"disp_op28_params", &olddisp::disp_op28_params_desc, xdr_untyped<disp_op28_params, xdr_disp_op28_params_list>},
    {"disp_op28_ret", &olddisp::disp_op28_ret_desc, xdr_untyped<disp_op28_ret, xdr_disp_op28_ret_list>},
    {"disp_op29_params", &olddisp::disp_op29_params_desc, xdr_untyped<disp_op29_params, xdr_disp_op29_params_list>},
    {"disp_op29_ret", &olddisp::disp_op29_ret_desc, xdr_untyped<disp_op29_ret, xdr_disp_op29_ret_list>},
    {"disp_op30_params", &olddisp::disp_op30_params_desc, xdr_untyped<disp_op30_params, xdr_disp_op30_params_list>},
    {"disp_op30_ret", &olddisp::disp_op30_ret_desc, xdr_untyped<disp_op30_ret, xdr_disp_op30_ret_list>},
    {"disp_op31_params", &olddisp::disp_op31_params_desc, xdr_untyped<disp_op31_params, xdr_disp_op31_params_list>},
    {"disp_op31_ret", &olddisp::disp_op31_ret_desc, xdr_untyped<disp_op31_ret, xdr_disp_op31_ret_list>},
    {"disp_op32_params", &olddisp::disp_op32_params_desc, xdr_untyped<disp_op32_params, xdr_disp_op32_params_list>},
    {"disp_op32_ret", &olddisp::disp_op32_ret_desc, xdr_untyped<disp_op32_ret, xdr_disp_op32_ret_list>},
    {"disp_op33_ret", &olddisp::disp_op33_ret_desc, xdr_untyped<disp_op33_ret, xdr_disp_op33_ret_list>},
    {"disp_op36_params", &olddisp::disp_op36_params_desc, xdr_untyped<disp_op36_params, xdr_disp_op36_params_list>},
    {"disp_op36_ret", &olddisp::disp_op36_ret_desc, xdr_untyped<disp_op36_ret, xdr_disp_op36_ret_list>},
    {"disp_op37_params", &olddisp::disp_op37_params_desc, xdr_untyped<disp_op37_params, xdr_disp_op37_params_list>},
    {"disp_op37_ret", &olddisp::disp_op37_ret_desc, xdr_untyped<disp_op37_ret, xdr_disp_op37_ret_list>},
    {"disp_op38_params", &olddisp::disp_op38_params_desc, xdr_untyped<disp_op38_params, xdr_disp_op38_params_list>},
    {"disp_op38_ret", &olddisp::disp_op38_ret_desc, xdr_untyped<disp_op38_ret, xdr_disp_op38_ret_list>},
    {"disp_op40_params", &olddisp::disp_op40_params_desc, xdr_untyped<disp_op40_params, xdr_disp_op40_params_list>},
    {"disp_op40_ret", &olddisp::disp_op40_ret_desc, xdr_untyped<disp_op40_ret, xdr_disp_op40_ret_list>},
    {"disp_op41_params", &olddisp::disp_op41_params_desc, xdr_untyped<disp_op41_params, xdr_disp_op41_params_list>},
    {"disp_op41_ret", &olddisp::disp_op41_ret_desc, xdr_untyped<disp_op41_ret, xdr_disp_op41_ret_list>},
    {"disp_op42_params", &olddisp::disp_op42_params_desc, xdr_untyped<disp_op42_params, xdr_disp_op42_params_list>},
    {"disp_op42_ret", &olddisp::disp_op42_ret_desc, xdr_untyped<disp_op42_ret, xdr_disp_op42_ret_list>},
};

int counter = 0;

void fill(void *rec, const olddisp::disp_desc *d, int depth);

void *filled(const olddisp::disp_desc *d, int depth)
{
    void *r = xcalloc(1, d->size);
    fill(r, d, depth);
    return r;
}

// A record of d and, for a list type, a second one behind it.
void *filled_list(const olddisp::disp_desc *d, int depth)
{
    void *first = filled(d, depth);
    if (d->next_off != DISP_NO_NEXT && d->own_next)
        *reinterpret_cast<void **>(static_cast<char *>(first) + d->next_off) = filled(d, depth);
    return first;
}

resid some_id(int n)
{
    resid id;
    for (int i = 0; i < RESID_LEN; i++) id.rid_bytes[i] = (uint8_t)(n + i);
    id.rid_seq = 0x80000000u + (unsigned)n;
    return id;
}

void fill_field(char *p, const olddisp::disp_field &f, int depth)
{
    int n = ++counter;
    switch (f.kind) {
    case olddisp::DF_NONE:
        break;
    case olddisp::DF_HYPER:
        *reinterpret_cast<int64_t *>(p) = -((int64_t)n << 33) - n;
        break;
    case olddisp::DF_UHYPER:
        *reinterpret_cast<uint64_t *>(p) = 0x8000000000000000ull + (uint64_t)n;
        break;
    case olddisp::DF_INT:
        *reinterpret_cast<int32_t *>(p) = -n;
        break;
    case olddisp::DF_UINT:
        *reinterpret_cast<uint32_t *>(p) = 0x80000000u + (uint32_t)n;
        break;
    case olddisp::DF_ULONG:
        *reinterpret_cast<unsigned long *>(p) = 0xC0000000ul + (unsigned long)n;
        break;
    case olddisp::DF_ENUM:
    case olddisp::DF_PROC:
        *reinterpret_cast<enum_t *>(p) = n % 7;
        break;
    case olddisp::DF_BOOL:
        *reinterpret_cast<bool_t *>(p) = n & 1;
        break;
    case olddisp::DF_DOUBLE:
        *reinterpret_cast<double *>(p) = n + 0.25;
        break;
    case olddisp::DF_STRING:
        // a null text goes out as ""
        *reinterpret_cast<char **>(p) = n % 5 == 0 ? nullptr : xstrdup(("text " + std::to_string(n)).c_str());
        break;
    case olddisp::DF_ATTRS:
        if (n % 4 != 0)
            *reinterpret_cast<attrlist *>(p) =
                attrlist_build(("a" + std::to_string(n)).c_str(), "v1", "v2", nullptr, "b", nullptr, nullptr);
        break;
    case olddisp::DF_ERR:
        if (n % 3 != 0) {
            auto *e = static_cast<errinfo *>(xcalloc(1, sizeof(errinfo)));
            e->code = 30000 + n;
            e->text = xstrdup(("failure " + std::to_string(n)).c_str());
            *reinterpret_cast<errinfo **>(p) = e;
        }
        break;
    case olddisp::DF_VALS:
        if (n % 4 != 1) {
            val *v = val_new("first");
            v->next = val_new(("second " + std::to_string(n)).c_str());
            *reinterpret_cast<vallist *>(p) = v;
        }
        break;
    case olddisp::DF_REC:
        if (depth < 3 && n % 6 != 0) *reinterpret_cast<void **>(p) = filled(f.sub, depth + 1);
        break;
    case olddisp::DF_LIST:
        if (depth < 3 && n % 6 != 0) *reinterpret_cast<void **>(p) = filled_list(f.sub, depth + 1);
        break;
    case olddisp::DF_INLINE:
        fill(p, f.sub, depth + 1);
        break;
    case olddisp::DF_EXT: {
        if (n % 6 == 0) break;
        resid id = some_id(n);
        void **slot = reinterpret_cast<void **>(p);
        if (f.proc == xdr_untyped<resource, xdr_resource>) {
            *slot = res_new(&id, attrlist_build("r", "1", nullptr, nullptr));
        } else if (f.proc == xdr_untyped<reslist, xdr_reslist>) {
            reslist *l = reslist_new(&id, attrlist_build("l", "2", nullptr, nullptr));
            resid id2 = some_id(n + 100);
            l->next = reslist_new(&id2, nullptr);
            *slot = l;
        } else if (f.proc == xdr_untyped<residlist, xdr_residlist>) {
            residlist *l = resid_new(&id);
            resid id2 = some_id(n + 50);
            l->next = resid_new(&id2);
            *slot = l;
        } else if (f.proc == xdr_untyped<ssid_lst, xdr_ssid_lst>) {
            auto *l = static_cast<ssid_lst *>(xcalloc(1, sizeof(ssid_lst)));
            memset(&l->sl_ssid, n, sizeof l->sl_ssid);
            l->next = static_cast<ssid_lst *>(xcalloc(1, sizeof(ssid_lst)));
            memset(&l->next->sl_ssid, n + 1, sizeof l->next->sl_ssid);
            *slot = l;
        } else {
            ADD_FAILURE() << "a member of unknown type";
        }
        break;
    }
    default:
        ADD_FAILURE() << "unknown field kind " << f.kind;
    }
}

void fill(void *rec, const olddisp::disp_desc *d, int depth)
{
    for (int i = 0; i < d->nfields; i++) fill_field(static_cast<char *>(rec) + d->fields[i].off, d->fields[i], depth);
    // Decoding stamps the header word of these, whatever the wire held.
    if (d->st_type != 0) disp_set_header(rec, d->opcode, d->st_type);
}

template <class F> bytes encode_with(F fn)
{
    bytes buf(1 << 18);
    XDR x;
    __krzm_xdrmem_create(&x, buf.data(), (unsigned int)buf.size(), XDR_ENCODE);
    EXPECT_TRUE(fn(&x));
    buf.resize(xdr_getpos(&x));
    return buf;
}

template <class F> void decode_with(const bytes &in, F fn)
{
    bytes copy = in;
    XDR x;
    __krzm_xdrmem_create(&x, copy.data(), (unsigned int)copy.size(), XDR_DECODE);
    EXPECT_TRUE(fn(&x));
    EXPECT_EQ(xdr_getpos(&x), in.size()) << "every byte read";
}

bytes old_encode(const rec_type &t, void *rec)
{
    return encode_with([&](XDR *x) { return olddisp::old_xdr_list(x, rec, t.old); });
}

bytes new_encode(const rec_type &t, void *rec)
{
    return encode_with([&](XDR *x) { return t.now(x, rec); });
}

void new_free(const rec_type &t, void *rec)
{
    XDR x;
    memset(&x, 0, sizeof x);
    x.x_op = XDR_FREE;
    t.now(&x, rec);
    free(rec);
}

TEST(DispRecordsGenerated, SameBytesAsTheHandWrittenCoders)
{
    for (const rec_type &t : types) {
        SCOPED_TRACE(t.name);
        // Twice, so that the optional members present in one round are absent in the other.
        for (int round = 0; round < 2; round++) {
            counter = round * 3 + 1;
            void *rec = filled_list(t.old, 0);
            bytes old_bytes = old_encode(t, rec);
            EXPECT_EQ(new_encode(t, rec), old_bytes);
            EXPECT_GT(old_bytes.size(), 0u);

            // Both decoders make the same records of those bytes (an error record
            // decoded is rebuilt, so compare what the records encode to again).
            void *back_new = xcalloc(1, t.old->size);
            decode_with(old_bytes, [&](XDR *x) { return t.now(x, back_new); });
            void *back_old = xcalloc(1, t.old->size);
            decode_with(old_bytes, [&](XDR *x) { return olddisp::old_xdr_list(x, back_old, t.old); });
            if (t.old->st_type != 0) {
                EXPECT_EQ(disp_get_opcode(back_new), t.old->opcode);
                EXPECT_EQ(disp_get_struct_type(back_new), t.old->st_type);
            }
            bytes again = old_encode(t, back_old);
            EXPECT_EQ(old_encode(t, back_new), again);
            EXPECT_EQ(new_encode(t, back_new), again);
            EXPECT_EQ(new_encode(t, back_old), again);
            new_free(t, back_new);
            olddisp::old_free_list(back_old, t.old);
            if (getenv("KP_DISP_WIRE_DUMP") && round == 0) {
                printf("WIRE {\"%s\", \"", t.name);
                for (unsigned char c : old_bytes) printf("%02x", c);
                printf("\"},\n");
            }
            new_free(t, rec);
        }
    }
}

} // namespace
