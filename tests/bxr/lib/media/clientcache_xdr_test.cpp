// The XDR form of the cached client: a full cache and an empty one come back
// field for field, in the wire order the peers read; decoding into a cache
// that holds another client replaces it and keeps the policy lists; every
// cut or damaged form fails and leaves the client part empty.
#include "bxr/lib/media/clientcache.h"
#include "rpc/lib/xdr_kpui.h"
#include "rpc/lib/xdr_liblocal.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

namespace
{

struct cache_ptr {
    cc_t *cc = cc_t_init();
    ~cache_ptr() { cc_t_clean(cc); }
};

void fill(cc_t *cc)
{
    cc->cc_client = strdup("HostA");
    cc->cc_index_path = strdup("/nsr/index/hosta");
    cc->cc_path_is_full = 1;
    cc->cc_ostype = strdup("Linux");
    attrlist_add(&cc->cc_aliases, "aliases", "hosta");
    attrlist_add(&cc->cc_aliases, "aliases", "hosta.example");
    for (int i = 0; i < 20; i++)
        cc->cc_client_id.bytes[i] = (uint8_t)(i * 7 + 1);
}

std::vector<char> encode(cc_t *cc)
{
    std::vector<char> buf(4096);
    XDR x;
    __krzm_xdrmem_create(&x, buf.data(), (unsigned int)buf.size(), XDR_ENCODE);
    EXPECT_TRUE(xdr_client_cache(&x, cc));
    buf.resize(xdr_getpos(&x));
    xdr_destroy(&x);
    return buf;
}

bool decode(std::vector<char> wire, cc_t *cc)
{
    XDR x;
    __krzm_xdrmem_create(&x, wire.data(), (unsigned int)wire.size(), XDR_DECODE);
    bool ok = xdr_client_cache(&x, cc);
    xdr_destroy(&x);
    return ok;
}

std::string text(const char *s)
{
    return s != nullptr ? s : "(none)";
}

void expect_client_part_empty(const cc_t *cc)
{
    EXPECT_EQ(cc->cc_client, nullptr);
    EXPECT_EQ(cc->cc_index_path, nullptr);
    EXPECT_EQ(cc->cc_path_is_full, 0u);
    EXPECT_EQ(cc->cc_ostype, nullptr);
    EXPECT_EQ(cc->cc_aliases, nullptr);
    kpui_t zero = {};
    EXPECT_EQ(memcmp(&cc->cc_client_id, &zero, sizeof zero), 0);
}

TEST(ClientCacheXdr, AFullCacheComesBackFieldForField)
{
    cache_ptr a, b;
    fill(a.cc);
    std::vector<char> wire = encode(a.cc);
    ASSERT_TRUE(decode(wire, b.cc));
    EXPECT_EQ(text(b.cc->cc_client), "HostA");
    EXPECT_EQ(text(b.cc->cc_index_path), "/nsr/index/hosta");
    EXPECT_EQ(b.cc->cc_path_is_full, 1u);
    EXPECT_EQ(text(b.cc->cc_ostype), "Linux");
    EXPECT_TRUE(attrlist_equal(a.cc->cc_aliases, b.cc->cc_aliases));
    EXPECT_EQ(memcmp(&a.cc->cc_client_id, &b.cc->cc_client_id, sizeof(kpui_t)), 0);
    EXPECT_EQ(encode(b.cc), wire) << "the decoded cache encodes to the same bytes";
}

TEST(ClientCacheXdr, TheFieldsTravelInTheirOrder)
{
    cache_ptr a;
    fill(a.cc);
    std::vector<char> wire = encode(a.cc);
    XDR x;
    __krzm_xdrmem_create(&x, wire.data(), (unsigned int)wire.size(), XDR_DECODE);
    char *client = nullptr, *path = nullptr, *os = nullptr;
    bool_t full = 0;
    attrlist aliases = nullptr;
    kpui_t id;
    ASSERT_TRUE(__krzm_xdr_wrapstring(&x, &client));
    ASSERT_TRUE(__krzm_xdr_wrapstring(&x, &path));
    ASSERT_TRUE(__krzm_xdr_bool(&x, &full));
    ASSERT_TRUE(__krzm_xdr_wrapstring(&x, &os));
    ASSERT_TRUE(xdr_attrlist_p(&x, &aliases));
    ASSERT_TRUE(xdr_kpui_t(&x, &id));
    EXPECT_EQ(xdr_getpos(&x), wire.size()) << "nothing follows the client id";
    xdr_destroy(&x);
    EXPECT_STREQ(client, "HostA");
    EXPECT_STREQ(path, "/nsr/index/hosta");
    EXPECT_EQ(full, 1);
    EXPECT_STREQ(os, "Linux");
    EXPECT_TRUE(attrlist_equal(aliases, a.cc->cc_aliases));
    EXPECT_EQ(memcmp(&id, &a.cc->cc_client_id, sizeof id), 0);
    free(client);
    free(path);
    free(os);
    attrlist_free(aliases);
}

TEST(ClientCacheXdr, AnEmptyCacheComesBackEmpty)
{
    cache_ptr a, b;
    std::vector<char> wire = encode(a.cc);
    // Three empty strings, a false flag, no aliases, 20 id bytes.
    EXPECT_EQ(wire.size(), 4u * 5 + 20);
    fill(b.cc);
    ASSERT_TRUE(decode(wire, b.cc));
    expect_client_part_empty(b.cc);
}

TEST(ClientCacheXdr, DecodingReplacesTheClientAndKeepsThePolicyLists)
{
    cache_ptr a, b;
    fill(a.cc);
    a.cc->cc_client[0] = 'X';
    std::vector<char> wire = encode(a.cc);
    fill(b.cc);
    b.cc->cc_policy_cache = 1;
    auto *pool = (pool_offset_entry *)calloc(1, sizeof(pool_offset_entry));
    pool->pool = strdup("Default");
    pool->retention_offset = 86400;
    b.cc->cc_pool_offsets = pool;
    ASSERT_TRUE(decode(wire, b.cc));
    EXPECT_EQ(text(b.cc->cc_client), "XostA");
    EXPECT_EQ(b.cc->cc_policy_cache, 1u);
    ASSERT_EQ(b.cc->cc_pool_offsets, pool);
    EXPECT_EQ(pool->retention_offset, 86400u);

    // The free direction releases the client part only.
    XDR x;
    __krzm_xdrmem_create(&x, nullptr, 0, XDR_FREE);
    EXPECT_TRUE(xdr_client_cache(&x, b.cc));
    expect_client_part_empty(b.cc);
    EXPECT_EQ(b.cc->cc_pool_offsets, pool);
}

TEST(ClientCacheXdr, DamagedFormsFailAndLeaveNoHalfClient)
{
    cache_ptr a;
    fill(a.cc);
    const std::vector<char> wire = encode(a.cc);
    // Every cut short of the whole form fails.
    for (size_t n = 0; n < wire.size(); n++) {
        cache_ptr b;
        fill(b.cc);
        EXPECT_FALSE(decode(std::vector<char>(wire.begin(), wire.begin() + (long)n), b.cc)) << "cut at " << n;
        expect_client_part_empty(b.cc);
    }
    // Client name 4 + 8 bytes, index path 4 + 16, flag 4, OS type 4 + 8: the aliases' presence word at 48.
    const size_t aliases = 12 + 20 + 4 + 12;
    struct {
        const char *what;
        size_t at;      // byte offset of the word changed
        uint32_t value; // its new value, big-endian on the wire
        size_t keep;    // bytes kept of the form (0: all)
    } cases[] = {
        {"client name longer than the input", 0, 0x7ffffff0u, 0},
        {"client name of the largest length", 0, 0xffffffffu, 0},
        {"index path longer than the input", 12, 0x00100000u, 0},
        {"aliases present but no list", aliases, 1u, aliases + 4},
        {"alias name beyond its limit", aliases + 4, 65u, 0},
        {"alias values flag but no values", aliases + 16, 1u, aliases + 20},
    };
    for (const auto &c : cases) {
        std::vector<char> bad = wire;
        if (c.keep != 0) bad.resize(c.keep);
        ASSERT_LE(c.at + 4, bad.size()) << c.what;
        for (int i = 0; i < 4; i++)
            bad[c.at + (size_t)i] = (char)(c.value >> (24 - 8 * i));
        cache_ptr b;
        EXPECT_FALSE(decode(bad, b.cc)) << c.what;
        expect_client_part_empty(b.cc);
    }
}

} // namespace
