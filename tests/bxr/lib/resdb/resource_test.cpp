// Resource identifiers, resources and their lists, and the RAP client state:
// text, parsed and hex forms by tables, orderings that ignore the carried
// bytes, the generator's counter and its wrap, sorted identifier lists with
// merge and intersection, and the process defaults with their settings.
#include "bxr/lib/rap/rap_state.h"
#include "bxr/lib/rap/resource.h"
#include "bxr/lib/restype/typereg.h"
#include "tests/bxr/lib/support/keyfile.h"
#include "tests/support/freshprocess.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

resid mk(std::vector<int> bytes, uint64_t seq)
{
    resid r;
    memset(&r, 0, sizeof r);
    for (size_t i = 0; i < bytes.size(); i++)
        r.rid_bytes[i] = (uint8_t)bytes[i];
    r.rid_seq = seq;
    return r;
}

TEST(Resid, TextAndHexForms)
{
    resid full = mk({}, 0);
    for (int i = 0; i < 32; i++)
        full.rid_bytes[i] = 255;
    full.rid_seq = UINT64_MAX;
    std::string longest;
    for (int i = 0; i < 24; i++)
        longest += std::string(i ? "." : "") + "255";
    longest += "(18446744073709551615)";
    struct {
        resid id;
        const char *text;
        const char *hex;
    } cases[] = {
        {mk({}, 5), "0(5)", "00"},
        {mk({1, 2, 3}, 7), "1.2.3(7)", "010203"},
        {mk({0, 0, 9}, 0), "0.0.9(0)", "000009"},
        {full, longest.c_str(), nullptr},
    };
    for (auto &c : cases) {
        EXPECT_STREQ(resid_string(&c.id), c.text);
        char hex[RESID_HEX_SIZE];
        if (c.hex) {
            EXPECT_STREQ(resid_to_hexstring(&c.id, hex), c.hex);
        }
    }
    EXPECT_EQ(longest.size() + 1, (size_t)RESID_TEXT_SIZE);
    // Bytes 24-31 are carried but not shown.
    resid tail = mk({4}, 1);
    tail.rid_bytes[30] = 77;
    EXPECT_STREQ(resid_string(&tail), "4(1)");

    struct {
        const char *text;
        int rc;
        std::vector<int> bytes;
        uint64_t seq;
    } parses[] = {
        {"1.2.3(7)", 0, {1, 2, 3}, 7}, {"5", 0, {5}, 0},
        {"256.1(0)", 0, {0, 1}, 0},    {"0(18446744073709551615)", 0, {}, UINT64_MAX},
        {"1..2", EINVAL, {}, 0},       {"", EINVAL, {}, 0},
        {"1.2(3", EINVAL, {}, 0},      {"1(2)x", EINVAL, {}, 0},
        {"1()", EINVAL, {}, 0},        {"1.", EINVAL, {}, 0},
        {"a", EINVAL, {}, 0},
    };
    for (auto &p : parses) {
        resid r = mk({9, 9}, 9);
        EXPECT_EQ(string_resid(p.text, &r), p.rc) << p.text;
        if (p.rc == 0) {
            resid want = mk(p.bytes, p.seq);
            EXPECT_EQ(memcmp(&r, &want, sizeof r), 0) << p.text;
        }
    }
    std::string n24, n25;
    for (int i = 0; i < 25; i++) {
        if (i < 24) n24 += std::string(i ? "." : "") + "1";
        n25 += std::string(i ? "." : "") + "1";
    }
    resid r;
    EXPECT_EQ(string_resid(n24.c_str(), &r), 0);
    EXPECT_EQ(string_resid(n25.c_str(), &r), EINVAL);
    // The text form parses back to the same number and sequence.
    resid back;
    ASSERT_EQ(string_resid(resid_string(&cases[1].id), &back), 0);
    EXPECT_EQ(resid_cmp(&back, &cases[1].id), 0);
}

TEST(Resid, OrderIgnoresCarriedBytes)
{
    resid a = mk({1, 2}, 3), b = mk({1, 2}, 9);
    b.rid_bytes[25] = 1;
    EXPECT_EQ(resnum_cmp(&a, &b), 0);
    EXPECT_LT(resid_cmp(&a, &b), 0);
    EXPECT_GT(resid_cmp(&b, &a), 0);
    resid c = mk({1, 3}, 0);
    EXPECT_LT(resnum_cmp(&a, &c), 0);
    EXPECT_LT(resid_cmp(&b, &c), 0);
    // Only the low 32 bits of the sequence count.
    resid d = mk({1, 2}, 3 + (1ull << 32));
    EXPECT_EQ(resid_cmp(&a, &d), 0);
}

TEST(Resid, GeneratorCountsAndRecaptures)
{
    // The generator counts from the thread's first identifier of the process.
    if (!kptest::in_fresh_process()) return;
    resid id = mk({}, 0);
    resid_set(&id);
    EXPECT_EQ(id.rid_seq, 1u);
    uint16_t counter, pid;
    uint32_t thread;
    memcpy(&counter, id.rid_bytes, 2);
    memcpy(&pid, id.rid_bytes + 2, 2);
    memcpy(&thread, id.rid_bytes + 4, 4);
    EXPECT_EQ(counter, 1);
    EXPECT_EQ(pid, (uint16_t)getpid());
    EXPECT_EQ(thread, (uint32_t)(uintptr_t)pthread_self());
    for (int i = 28; i < 32; i++)
        EXPECT_EQ(id.rid_bytes[i], 0);
    resid prev = id;
    for (int n = 2; n <= 65535; n++) {
        id.rid_seq = 42;
        resid_set(&id);
    }
    memcpy(&counter, id.rid_bytes, 2);
    EXPECT_EQ(counter, 65535);
    EXPECT_EQ(id.rid_seq, 42u);
    EXPECT_NE(resnum_cmp(&id, &prev), 0);
    resid_set(&id); // the 65536th starts again at 1
    memcpy(&counter, id.rid_bytes, 2);
    EXPECT_EQ(counter, 1);
    memcpy(&pid, id.rid_bytes + 2, 2);
    EXPECT_EQ(pid, (uint16_t)getpid());
}

std::string ids(const residlist *l)
{
    std::string s;
    for (; l != nullptr; l = l->next)
        s += std::to_string(l->ril_id.rid_bytes[0]) + ":" + std::to_string(l->ril_id.rid_seq) + " ";
    return s;
}

TEST(Residlist, SortedAddMergeIntersect)
{
    residlist *l = nullptr;
    for (int b : {5, 1, 3, 9}) {
        resid r = mk({b}, 0);
        residlist_add(&l, &r, (uint64_t)b * 10);
    }
    resid three = mk({3}, 0);
    residlist_add(&l, &three, 7);
    EXPECT_EQ(ids(l), "1:10 3:7 5:50 9:90 ");

    residlist *second = nullptr, **t = &second;
    for (int b : {9, 2, 5, 7}) { // unsorted on purpose
        resid r = mk({b}, 1);
        *t = resid_new(&r);
        t = &(*t)->next;
    }
    residlist_merge(l, &second);
    EXPECT_EQ(ids(second), "1:10 2:1 3:7 5:50 7:1 9:90 ");

    residlist *few = nullptr;
    for (int b : {2, 7, 8}) {
        resid r = mk({b}, 0);
        residlist_add(&few, &r, 0);
    }
    residlist_intersect(few, &second);
    EXPECT_EQ(ids(second), "2:1 7:1 ");
    residlist *copy = residlist_dup(second);
    EXPECT_EQ(ids(copy), ids(second));
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    residlist_print(f, copy);
    fclose(f);
    EXPECT_STREQ(buf, "2(1) 7(1) \n");
    free(buf);
    residlist_free(copy);
    residlist_free(second);
    residlist_free(few);
    residlist_free(l);
}

TEST(Reslist, ListsOfResources)
{
    attrlist a = nullptr;
    attrlist_add(&a, "name", "client1");
    attrlist_add(&a, "type", "NSR client");
    resid ida = mk({1}, 2);
    resource *r = res_new(&ida, a);
    reslist *list = nullptr;
    reslist_add_dup(&list, r);
    resource *r2 = res_dup(r);
    attr *n = attrlist_find(r2->res_attrs, "name");
    ASSERT_NE(n, nullptr);
    r2->res_id = mk({2}, 1);
    attrlist_free(r2->res_attrs);
    r2->res_attrs = nullptr;
    attrlist_add(&r2->res_attrs, "name", "client2");
    reslist_add(&list, r2);
    EXPECT_EQ(r2->res_attrs, nullptr);
    EXPECT_EQ(reslist_count(list), 2);
    resid find = mk({2}, 99);
    ASSERT_NE(reslist_find(list, &find), nullptr);
    EXPECT_EQ(reslist_find(list, &find)->rl_id.rid_seq, 1u);
    EXPECT_EQ(reslist_findattr(list, "name", "client2"), list->next);
    EXPECT_EQ(reslist_findattr(list, "name", "client3"), nullptr);
    reslist *copy = reslist_dup(list);
    EXPECT_EQ(reslist_count(copy), 2);
    EXPECT_NE(copy->rl_attrs, list->rl_attrs);
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    res_print(f, r);
    fclose(f);
    EXPECT_NE(std::string(buf).find("         resource identifier: 1(2);\n"), std::string::npos) << buf;
    free(buf);
    resource dst = {};
    res_dup2(r, &dst);
    EXPECT_EQ(resid_cmp(&dst.res_id, &r->res_id), 0);
    attrlist_free(dst.res_attrs);
    reslist_free(copy);
    reslist_free(list);
    res_free(r);
    res_free(r2);
}

TEST(Reslist, OnlyUpdatedAttributes)
{
    attrlist old = nullptr, nw = nullptr;
    attrlist_add(&old, "same", "1");
    attrlist_add(&old, "changed", "1");
    attrlist_add(&old, "emptied", "x");
    attrlist_add(&nw, "same", "1");
    attrlist_add(&nw, "changed", "2");
    attrlist_add(&nw, "added", "3");
    attrlist_add(&nw, "emptied", nullptr);
    attrlist out = res_include_updated_attrs_only(&old, nw);
    EXPECT_EQ(out, old);
    std::string names;
    for (attr *a = out; a != nullptr; a = a->next)
        names += std::string(a->name) + " ";
    EXPECT_EQ(attrlist_find(out, "same"), nullptr) << names;
    EXPECT_NE(attrlist_find(out, "changed"), nullptr) << names;
    EXPECT_NE(attrlist_find(out, "added"), nullptr) << names;
    EXPECT_NE(attrlist_find(out, "emptied"), nullptr) << names;
    attrlist_free(out);
    attrlist_free(nw);
}

TEST(RapState, DefaultsSettingsAndThreadCopies)
{
    rap_p *p = rap_p_init();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->rp_max_auth_attempts, 8);
    EXPECT_EQ(p->rp_auth_timeout, 86400);
    EXPECT_EQ(p->rp_save_invalid_files, 1);
    EXPECT_STREQ(p->rp_legacy_key, rap_default_key());
    unsigned char builtin[RAP_KEY_LEN];
    memcpy(builtin, p->rp_service_key, RAP_KEY_LEN);
    rap_p_clean(p);
    // The settings file replaces the built-in key; a malformed one leaves no key.
    {
        kptest::tempdir dir;
        kptest::keyfile f(dir.path(), "RAP_SERVICE_KEY=" + std::string(64, 'a') + "\n");
        p = rap_p_init();
        for (int i = 0; i < RAP_KEY_LEN; i++)
            EXPECT_EQ(p->rp_service_key[i], 0xaa);
        rap_p_clean(p);
    }
    {
        kptest::tempdir dir;
        kptest::keyfile f(dir.path(), "RAP_SERVICE_KEY=abc\n");
        p = rap_p_init();
        unsigned char zero[RAP_KEY_LEN] = {0};
        EXPECT_EQ(memcmp(p->rp_service_key, zero, RAP_KEY_LEN), 0);
        rap_p_clean(p);
    }
    p = rap_p_init();
    EXPECT_EQ(memcmp(p->rp_service_key, builtin, RAP_KEY_LEN), 0);
    rap_p_clean(p);

    rap_p *g = get_rap_p_varp();
    ASSERT_EQ(g, Global_rap_p_varp);
    EXPECT_EQ(get_connection_encrypt(), 0);
    set_connection_encrypt(5);
    EXPECT_EQ(get_connection_encrypt(), 1);
    unsigned char k[RAP_KEY_LEN];
    memset(k, 7, sizeof k);
    set_rap_srv_key(k);
    EXPECT_EQ(memcmp(g->rp_srv_key, k, RAP_KEY_LEN), 0);
    g->rp_server = strdup("backup-server");
    rap_t *t = rap_t_init();
    EXPECT_STREQ(t->rt_server, "backup-server");
    rap_t_clean(t);
    EXPECT_EQ(getRapVarp(), get_rap_t_varp());

    struct {
        int op, err;
    } ops[] = {{1, 3}, {2, 4}, {3, 1}, {4, 5}, {0, 1}, {9, 1}};
    for (auto &o : ops)
        EXPECT_EQ(raperr_from_op(o.op), o.err) << o.op;
    EXPECT_STREQ(direction_string(0), "to server");
    EXPECT_STREQ(direction_string(1), "from server");
    EXPECT_STREQ(direction_string(2), "from master");
    EXPECT_STREQ(direction_string(-1), "unknown");
}

TEST(RapState, ATypeRememberedByTheThreadIsNotReadAfterItsListIsReleased)
{
    type_desc *old = type_init("RST first", 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(old, nullptr);
    ASSERT_EQ(type_find("RST first"), old); // the thread remembers it
    rap_p_clean(get_rap_p_varp());          // and its list goes
    type_desc *now = type_init("RST second", 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(now, nullptr);
    EXPECT_EQ(type_find("RST first"), nullptr);
    EXPECT_EQ(type_find("RST second"), now);
}

TEST(RapState, ReleasingTheProcessStateLetsTheNextUseMakeANewOne)
{
    rap_p *g = get_rap_p_varp();
    ASSERT_NE(g, nullptr);
    rap_p_clean(g);
    EXPECT_EQ(Global_rap_p_varp, nullptr);
    rap_p *again = get_rap_p_varp();
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again, Global_rap_p_varp);
    EXPECT_NE(again->rp_lock, nullptr);
}

} // namespace
