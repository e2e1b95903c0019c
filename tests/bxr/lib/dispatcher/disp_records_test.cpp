// The dispatcher's wire forms: lists by reference and by presence word, the
// reply envelope whose reply type comes from the stamped opcode, opcode 28's
// single record with the opcode 25 records behind it, null strings, and
// damaged replies (cut anywhere, bad presence words) that fail cleanly with
// nothing leaked; releases by header word free everything a list holds.
#include "bxr/lib/dispatcher/disp_common.h"
#include "bxr/lib/dispatcher/disp_proto.h"
#include "bxr/lib/dispatcher/disp_records.h"
#include "liblocal/kp_alloc.h"
#include "rpc/lib/xdr_untyped.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

namespace
{

typedef std::vector<unsigned char> bytes;

template <class T> bytes encode(bool_t (*proc)(XDR *, T *), T *obj)
{
    bytes buf(1 << 16);
    XDR x;
    __krzm_xdrmem_create(&x, buf.data(), (unsigned int)buf.size(), XDR_ENCODE);
    EXPECT_TRUE(proc(&x, obj));
    buf.resize(x.x_ops->x_getpostn(&x));
    return buf;
}

template <class T> bool decode(bool_t (*proc)(XDR *, T *), const bytes &in, T *obj)
{
    bytes copy = in;
    XDR x;
    __krzm_xdrmem_create(&x, copy.empty() ? nullptr : copy.data(), (unsigned int)copy.size(), XDR_DECODE);
    return proc(&x, obj);
}

uint32_t word(const bytes &b, size_t at)
{
    uint32_t w;
    memcpy(&w, &b[at], 4);
    return ntohl(w);
}

disp_op25_ret *op25_ret(const char *policy, const char *pool)
{
    auto *r = static_cast<disp_op25_ret *>(disp_common_alloc(25, DISP_ST_RET));
    r->policy = xstrdup(policy);
    r->pool = xstrdup(pool);
    r->browse = 7;
    r->retention = -9;
    attrlist_add(&r->attrs, "a", "b");
    return r;
}

} // namespace

TEST(DispRecords, ParameterListByReferenceWithContinuationWords)
{
    auto *list = static_cast<disp_op3_params *>(disp_common_alloc_list(3, 3));
    ASSERT_NE(list, nullptr);
    ASSERT_NE(list->next, nullptr);
    ASSERT_NE(list->next->next, nullptr);
    EXPECT_EQ(list->next->next->next, nullptr);
    list->m1 = xstrdup("one");
    list->next->label = xstrdup("L");
    attrlist_add(&list->next->next->attrs, "name", "value");
    disp_op_args args = {3, nullptr, list};
    disp_id zero = {0, 0};
    args.id = &zero;
    bytes w = encode(xdr_disp_op_args, &args);
    // presence of the id, its 12 bytes, then record 1 with no presence word before it
    EXPECT_EQ(word(w, 0), 1u);
    size_t rec = 4 + 12;
    uint64_t h = (uint64_t)word(w, rec) << 32 | word(w, rec + 4);
    EXPECT_EQ(h, (1ull << 24) + 3 * 256 + 209);
    EXPECT_EQ(word(w, rec + 8), 0u); // a null label goes out as an empty string
    // record 1: header 8, label 4, attrs 4, "one" 8 -> then true
    size_t after1 = rec + 8 + 4 + 4 + 8;
    EXPECT_EQ(word(w, after1), 1u);
    EXPECT_EQ(word(w, w.size() - 4), 0u); // the last record ends with false

    disp_op_args back = {3, nullptr, nullptr};
    ASSERT_TRUE(decode(xdr_disp_op_args, w, &back));
    auto *r = static_cast<disp_op3_params *>(back.params);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->m1, "one");
    ASSERT_NE(r->label, nullptr);
    EXPECT_STREQ(r->label, ""); // decodes as an empty text
    ASSERT_NE(r->next, nullptr);
    EXPECT_STREQ(r->next->label, "L");
    ASSERT_NE(r->next->next, nullptr);
    EXPECT_NE(attrlist_find(r->next->next->attrs, "name"), nullptr);
    EXPECT_EQ(r->next->next->next, nullptr);
    XDR f;
    memset(&f, 0, sizeof f);
    f.x_op = XDR_FREE;
    xdr_disp_op_args(&f, &back);
    disp_common_free(list); // all three records and what they hold
}

TEST(DispRecords, PresenceWordsOfOptionalMembers)
{
    // opcode 4 without items, opcode 1 reply without and with its texts, opcode 20 without save sets
    auto *p4 = static_cast<disp_op4_params *>(disp_common_alloc_list(1, 4));
    bytes w4 = encode(xdr_disp_op4_params_list, p4);
    EXPECT_EQ(w4.size(), 8u + 4 + 4 + 4 + 4); // header, label, attrs, items, continuation
    EXPECT_EQ(word(w4, 16), 0u);
    auto *r1 = static_cast<disp_op1_ret *>(disp_common_alloc(1, DISP_ST_RET));
    bytes w1 = encode(xdr_disp_op1_ret, r1);
    EXPECT_EQ(word(w1, w1.size() - 4), 0u);
    r1->m1 = static_cast<disp_text3 *>(xcalloc(1, sizeof(disp_text3)));
    r1->m1->m2 = xstrdup("xy");
    bytes w1b = encode(xdr_disp_op1_ret, r1);
    EXPECT_EQ(w1b.size(), w1.size() + 4 + 8 + 4);
    disp_op1_ret back;
    memset(&back, 0, sizeof back);
    ASSERT_TRUE(decode(xdr_disp_op1_ret, w1b, &back));
    ASSERT_NE(back.m1, nullptr);
    EXPECT_STREQ(back.m1->m2, "xy");
    XDR f;
    memset(&f, 0, sizeof f);
    f.x_op = XDR_FREE;
    xdr_disp_op1_ret(&f, &back);
    auto *p20 = static_cast<disp_op20_params *>(disp_common_alloc_list(1, 20));
    bytes w20 = encode(xdr_disp_op20_params_list, p20);
    EXPECT_EQ(word(w20, 8 + 4 + 4 + 4), 0u); // after header, label, attrs and the int
    // opcode 9's parameter record is the prefix alone and still ends its list
    auto *p9 = static_cast<disp_op9_params *>(disp_common_alloc_list(1, 9));
    EXPECT_EQ(encode(xdr_disp_op9_params_list, p9).size(), 8u + 4 + 4 + 4);
    disp_common_free(p4);
    disp_common_free(r1);
    disp_common_free(p20);
    disp_common_free(p9);
}

TEST(DispRecords, EnvelopeRoundTripsAndTakesItsTypeFromTheStampedOpcode)
{
    disp_ret_rpc env;
    memset(&env, 0, sizeof env);
    disp_set_header(&env, 25, DISP_ST_RET_RPC);
    env.full_status = static_cast<disp_full_status *>(xcalloc(1, sizeof(disp_full_status)));
    env.full_status->status = 3;
    env.full_status->id = {42, 7};
    env.full_status->items = static_cast<disp_status_item *>(xcalloc(1, sizeof(disp_status_item)));
    env.full_status->items->m1 = xstrdup("item");
    disp_op25_ret *a = op25_ret("pol", "p1");
    a->next = op25_ret("pol", "p2");
    env.ret = a;
    bytes w = encode(xdr_disp_ret_rpc, &env);
    disp_ret_rpc_empty(&env);

    disp_ret_rpc back;
    memset(&back, 0, sizeof back);
    disp_set_header(&back, 25, DISP_ST_RET_RPC);
    ASSERT_TRUE(decode(xdr_disp_ret_rpc, w, &back));
    ASSERT_NE(back.full_status, nullptr);
    EXPECT_EQ(back.full_status->status, 3);
    EXPECT_EQ(back.full_status->id.value, 42);
    EXPECT_EQ(back.full_status->id.part2, 7u);
    ASSERT_NE(back.full_status->items, nullptr);
    EXPECT_STREQ(back.full_status->items->m1, "item");
    auto *r = static_cast<disp_op25_ret *>(back.ret);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->pool, "p1");
    EXPECT_EQ(r->retention, -9);
    ASSERT_NE(r->next, nullptr);
    EXPECT_STREQ(r->next->pool, "p2");
    EXPECT_EQ(disp_get_opcode(r), 25);
    EXPECT_EQ(disp_get_struct_type(r), DISP_ST_RET);
    disp_ret_rpc_empty(&back);

    // Without a stamped opcode nothing is guessed from the bytes.
    disp_ret_rpc blank;
    memset(&blank, 0, sizeof blank);
    EXPECT_FALSE(decode(xdr_disp_ret_rpc, w, &blank));
    disp_set_header(&blank, 43, DISP_ST_RET_RPC);
    EXPECT_FALSE(decode(xdr_disp_ret_rpc, w, &blank));
    disp_ret_rpc_empty(&blank);

    // An envelope without ret decodes to a null list.
    disp_ret_rpc noret;
    memset(&noret, 0, sizeof noret);
    disp_set_header(&noret, 25, DISP_ST_RET_RPC);
    bytes wn = encode(xdr_disp_ret_rpc, &noret);
    ASSERT_TRUE(decode(xdr_disp_ret_rpc, wn, &noret));
    EXPECT_EQ(noret.ret, nullptr);
}

TEST(DispRecords, Opcode28HoldsTheOpcode25RecordsAsItsNext)
{
    disp_ret_rpc env;
    memset(&env, 0, sizeof env);
    disp_set_header(&env, 28, DISP_ST_RET_RPC);
    env.full_status = static_cast<disp_full_status *>(xcalloc(1, sizeof(disp_full_status)));
    auto *r28 = static_cast<disp_op28_ret *>(disp_common_alloc(28, DISP_ST_RET));
    r28->label = xstrdup("top");
    r28->next = op25_ret("a", "1");
    r28->next->next = op25_ret("b", "2");
    r28->next->next->next = op25_ret("c", "3");
    env.ret = r28;
    bytes w = encode(xdr_disp_ret_rpc, &env);
    disp_ret_rpc_empty(&env);
    disp_ret_rpc back;
    memset(&back, 0, sizeof back);
    disp_set_header(&back, 28, DISP_ST_RET_RPC);
    ASSERT_TRUE(decode(xdr_disp_ret_rpc, w, &back));
    auto *b = static_cast<disp_op28_ret *>(back.ret);
    ASSERT_NE(b, nullptr);
    EXPECT_STREQ(b->label, "top");
    int n = 0;
    std::string pools;
    for (disp_op25_ret *r = b->next; r; r = r->next, n++)
        pools += r->pool;
    EXPECT_EQ(n, 3);
    EXPECT_EQ(pools, "123");
    // Released through the envelope, by the header word it was decoded as.
    auto *whole = static_cast<disp_ret_rpc *>(xcalloc(1, sizeof(disp_ret_rpc)));
    *whole = back;
    disp_common_free(whole);
}

TEST(DispRecords, DamagedRepliesFailCleanly)
{
    disp_ret_rpc env;
    memset(&env, 0, sizeof env);
    disp_set_header(&env, 12, DISP_ST_RET_RPC);
    env.err = static_cast<errinfo *>(xcalloc(1, sizeof(errinfo)));
    env.err->code = 5001;
    env.err->text = xstrdup("whole call");
    env.full_status = static_cast<disp_full_status *>(xcalloc(1, sizeof(disp_full_status)));
    attrlist_add(&env.full_status->attrs, "k", "v");
    auto *r = static_cast<disp_op12_ret *>(disp_common_alloc(12, DISP_ST_RET));
    r->m2 = xstrdup("text");
    r->m3 = static_cast<disp_text_error_item *>(xcalloc(1, sizeof(disp_text_error_item)));
    r->m3->m1 = xstrdup("item");
    env.ret = r;
    bytes w = encode(xdr_disp_ret_rpc, &env);
    disp_ret_rpc_empty(&env);
    // Every cut is refused and leaves nothing behind (the sanitizers watch the release).
    for (size_t cut = 0; cut < w.size(); cut += 4) {
        disp_ret_rpc back;
        memset(&back, 0, sizeof back);
        disp_set_header(&back, 12, DISP_ST_RET_RPC);
        EXPECT_FALSE(decode(xdr_disp_ret_rpc, bytes(w.begin(), w.begin() + cut), &back)) << cut;
        disp_ret_rpc_empty(&back);
    }
    // A presence word of 2 is no truth value.
    bytes bad = w;
    bad[8 + 3] = 2; // the error's presence word
    disp_ret_rpc back;
    memset(&back, 0, sizeof back);
    disp_set_header(&back, 12, DISP_ST_RET_RPC);
    EXPECT_FALSE(decode(xdr_disp_ret_rpc, bad, &back));
    disp_ret_rpc_empty(&back);
    memset(&back, 0, sizeof back);
    disp_set_header(&back, 12, DISP_ST_RET_RPC);
    ASSERT_TRUE(decode(xdr_disp_ret_rpc, w, &back));
    ASSERT_NE(back.err, nullptr);
    EXPECT_STREQ(back.err->text, "whole call");
    disp_ret_rpc_empty(&back);
}

TEST(DispRecords, UnmarkedObjectsAreFreedAlone)
{
    void *plain = xcalloc(1, 64);
    disp_common_free(plain);
    disp_common_free(nullptr);
    EXPECT_EQ(disp_common_alloc_list(0, 25), nullptr);
    EXPECT_EQ(disp_common_alloc_list(1, 43), nullptr);
    EXPECT_EQ(disp_common_alloc(25, DISP_ST_PARAMS), nullptr);
    void *two = disp_common_alloc_list(2, 25);
    auto *p = static_cast<disp_op25_params *>(two);
    ASSERT_NE(p->next, nullptr);
    EXPECT_EQ(p->next->next, nullptr);
    disp_common_free(two);
}
