/*
** The opcode table, the dispatcher objects' header word, allocation and
** release by header, and the time conversions, computed without signed overflow.
*/
#include "bxr/lib/dispatcher/disp_common.h"

#include "bxr/lib/dispatcher/disp_proto.h"
#include "bxr/lib/dispatcher/disp_records.h"
#include "liblocal/debug.h"
#include "liblocal/kp_alloc.h"

#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace
{

// The table's type of record T with list routine L.
// (Whether next holds records of another type is told, not found by comparing
// held with null: the address of a table entry is no constant expression when
// the sanitizers instrument it.)
template <class T, bool_t (*L)(XDR *, T *)>
constexpr disp_desc desc_of(const disp_desc *held = nullptr, bool own_next = true)
{
    disp_desc d{sizeof(T), offsetof(T, next), own_next, held, DISP_NO_NEXT, DISP_NO_NEXT, xdr_untyped<T, L>};
    if constexpr (requires(T t) { t.label; }) d.label_off = offsetof(T, label);
    if constexpr (requires(T t) { t.err; }) d.err_off = offsetof(T, err);
    return d;
}

template <class T, bool_t (*L)(XDR *, T *)> constexpr disp_desc desc = desc_of<T, L>();

// Opcode 28's reply record holds the opcode 25 reply records in its next.
constexpr disp_desc op28_ret_desc =
    desc_of<disp_op28_ret, xdr_disp_op28_ret_list>(&desc<disp_op25_ret, xdr_disp_op25_ret_list>, false);

} // namespace

#define ROW(svc, proc, p, r)                                                                                 \
    {                                                                                                        \
        svc, proc, &desc<p, xdr_##p##_list>, &desc<r, xdr_##r##_list>                                        \
    }

const disp_common_row disp_common_table[DISP_OPCODE_MAX + 1] = {
    {0, 0, nullptr, nullptr},
    ROW(1, 107, disp_op1_params, disp_op1_ret),
    ROW(1, 101, disp_op2_params, disp_op2_ret),
    ROW(1, 103, disp_op3_params, disp_op3_ret),
    ROW(1, 108, disp_op4_params, disp_op4_ret),
    ROW(1, 100, disp_op5_params, disp_op5_ret),
    ROW(2, 101, disp_op6_params, disp_op6_ret),
    ROW(2, 100, disp_op7_params, disp_op7_ret),
    ROW(1, 109, disp_op8_params, disp_op8_ret),
    ROW(1, 111, disp_op9_params, disp_op9_ret),
    ROW(2, 102, disp_op10_params, disp_op10_ret),
    ROW(2, 103, disp_op11_params, disp_op11_ret),
    ROW(2, 104, disp_op12_params, disp_op12_ret),
    ROW(2, 105, disp_op13_params, disp_op13_ret),
    ROW(1, 112, disp_op14_params, disp_op14_ret),
    ROW(2, 106, disp_op15_params, disp_op15_ret),
    ROW(1, 113, disp_op16_params, disp_op16_ret),
    ROW(2, 107, disp_op17_params, disp_op17_ret),
    ROW(2, 108, disp_op18_params, disp_op18_ret),
    ROW(2, 109, disp_op19_params, disp_op19_ret),
    ROW(2, 110, disp_op20_params, disp_op20_ret),
    ROW(2, 111, disp_op21_params, disp_op21_ret),
    ROW(2, 112, disp_op22_params, disp_op22_ret),
    ROW(2, 113, disp_op23_params, disp_op23_ret),
    ROW(2, 114, disp_op24_params, disp_op24_ret),
    ROW(2, 115, disp_op25_params, disp_op25_ret),
    ROW(2, 116, disp_op26_params, disp_op26_ret),
    ROW(1, 115, disp_op27_params, disp_op27_ret),
    {2, 117, &desc<disp_op28_params, xdr_disp_op28_params_list>, &op28_ret_desc},
    ROW(2, 118, disp_op29_params, disp_op29_ret),
    ROW(2, 119, disp_op30_params, disp_op30_ret),
    ROW(2, 120, disp_op31_params, disp_op31_ret),
    ROW(5, 100, disp_op32_params, disp_op32_ret),
    ROW(5, 101, disp_op32_params, disp_op33_ret),
    ROW(5, 102, disp_op32_params, disp_op32_ret),
    ROW(5, 103, disp_op32_params, disp_op32_ret),
    ROW(2, 121, disp_op36_params, disp_op36_ret),
    ROW(2, 122, disp_op37_params, disp_op37_ret),
    ROW(6, 101, disp_op38_params, disp_op38_ret),
    ROW(6, 102, disp_op38_params, disp_op38_ret),
    ROW(2, 123, disp_op40_params, disp_op40_ret),
    ROW(2, 124, disp_op41_params, disp_op41_ret),
    ROW(2, 125, disp_op42_params, disp_op42_ret),
};

namespace
{

uint64_t header_of(const void *obj)
{
    uint64_t h;
    memcpy(&h, obj, sizeof h);
    return h;
}

} // namespace

void disp_set_header(void *obj, int opcode, int st_type)
{
    uint64_t h =
        (uint64_t)DISP_MARK | ((uint64_t)(opcode & 0xffff) << 8) | ((uint64_t)(st_type & 0xff) << 24);
    memcpy(obj, &h, sizeof h);
}

int disp_get_opcode(const void *obj)
{
    return obj ? (int)((header_of(obj) >> 8) & 0xffff) : 0;
}

int disp_is_disp_ptr(const void *obj)
{
    return obj != nullptr && (header_of(obj) & 0xff) == DISP_MARK;
}

int disp_get_struct_type(const void *obj)
{
    return disp_is_disp_ptr(obj) ? (int)((header_of(obj) >> 24) & 0xff) : 0;
}

int disp_is_valid_st_type(int st_type)
{
    return st_type >= 1 && st_type < DISP_STRUCT_MAX;
}

int disp_is_valid_opcode(int opcode)
{
    return opcode >= 1 && opcode <= DISP_OPCODE_MAX;
}

int disp_service_type_of(int opcode)
{
    return disp_is_valid_opcode(opcode) ? disp_common_table[opcode].service : 0;
}

void *disp_common_alloc_list(int count, int opcode)
{
    if (!disp_is_valid_opcode(opcode) || count <= 0) return nullptr;
    const disp_desc *d = disp_common_table[opcode].params;
    void *head = nullptr;
    for (int i = 0; i < count; i++) {
        void *r = xcalloc(1, d->size);
        disp_set_header(r, opcode, DISP_ST_PARAMS);
        *reinterpret_cast<void **>(static_cast<char *>(r) + d->next_off) = head;
        head = r;
    }
    return head;
}

void *disp_common_alloc(int opcode, int st_type)
{
    if (st_type != DISP_ST_RET || !disp_is_valid_opcode(opcode)) return nullptr;
    void *r = xcalloc(1, disp_common_table[opcode].ret->size);
    disp_set_header(r, opcode, DISP_ST_RET);
    return r;
}

int disp_check(int ok, const char *cond, const char *file, int line)
{
    if (!ok && KP_DEBUG_ON(3))
        debugprintf("ASSERT(%s) failed in pid %d at %s: %d\n", cond, (int)getpid(), file, line);
    return ok;
}

void disp_common_free(void *obj)
{
    if (obj == nullptr) return;
    int op = disp_get_opcode(obj), st = disp_get_struct_type(obj);
    if (!DISP_CHECK(disp_is_disp_ptr(obj)) || !DISP_CHECK(disp_is_valid_opcode(op))) {
        free(obj);
        return;
    }
    switch (st) {
    case DISP_ST_PARAMS:
        disp_free_list(obj, disp_common_table[op].params);
        return;
    case DISP_ST_RET:
        disp_free_list(obj, disp_common_table[op].ret);
        return;
    case DISP_ST_RET_RPC:
        disp_ret_rpc_empty(static_cast<disp_ret_rpc *>(obj));
        free(obj);
        return;
    default:
        free(obj);
    }
}

int64_t unix_to_filetime(int64_t seconds)
{
    if (seconds == 0) return 0;
    int64_t ticks, sum;
    if (__builtin_mul_overflow(seconds, DISP_FILETIME_TICKS, &ticks) ||
        __builtin_add_overflow(ticks, DISP_FILETIME_OFFSET, &sum))
        return seconds > 0 ? INT64_MAX : INT64_MIN;
    return sum;
}

int64_t filetime_to_unixtime(int64_t ticks)
{
    if (ticks == 0) return 0;
    // In 128 bits the difference cannot overflow, and the quotient always fits 64 bits.
    __int128 d = (__int128)ticks - DISP_FILETIME_OFFSET;
    return (int64_t)(d / DISP_FILETIME_TICKS);
}
