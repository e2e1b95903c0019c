// AES sections: layout, key digests and ciphertext against the openssl tool,
// the key hooks of both programs, a reader that starts mid-stream, and the
// refusals (wrong key, bad length, unknown version).
#include "bxr/lib/storage/bxrcrypt.h"
#include "bxr/libasm/asmcrypt.h"
#include "tests/bxr/lib/support/keyfile.h"
#include "tests/support/tempdir.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

std::string run(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;)
        out.append(buf, n);
    pclose(p);
    return out;
}

std::string hex(const void *p, size_t n)
{
    char *h = bin_to_hex_alloc((const unsigned char *)p, (int)n);
    std::string s = h != nullptr ? h : "";
    free(h);
    return s;
}

void put(const std::string &p, const std::string &bytes)
{
    std::ofstream(p, std::ios::binary) << bytes;
}

std::string slurp(const std::string &p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

uint32_t word(const char *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return ntohl(v);
}

// An inner section with room in front and an output area behind.
struct plainsect {
    std::vector<char> mem;
    asdf_hdr *hdr;
    explicit plainsect(const std::string &body, uint32_t typevers = 0x100) : mem(body.size() + 64, 0)
    {
        hdr = (asdf_hdr *)mem.data();
        hdr->typevers = typevers;
        hdr->length = (uint32_t)body.size();
        memcpy(mem.data() + 8, body.data(), body.size());
    }
};

struct outarea {
    std::vector<char> mem;
    asdf_hdr *hdr;
    explicit outarea(size_t room) : mem(room + 64, 0)
    {
        hdr = (asdf_hdr *)mem.data();
        hdr->length = (uint32_t)room;
    }
    char *body() { return mem.data() + 8; }
};

unsigned char Dz[32];
errinfo *fixed_source(unsigned char key[32])
{
    memcpy(key, Dz, 32);
    return nullptr;
}

// A clean process state for each test: no hook, no kept key, empty list.
struct cleanstate {
    cleanstate()
    {
        set_encrypt_hook(nullptr);
        set_datazone_key_source(nullptr);
        datazone_key_forget();
        aes_key_list_lock_init();
        aes_key_list_clear();
        asdf_aes_ctx_reset(asdf_aes_ctx_current());
    }
    ~cleanstate()
    {
        set_encrypt_hook(nullptr);
        set_datazone_key_source(nullptr);
        datazone_key_forget();
        aes_key_list_clear();
        asdf_aes_ctx_reset(asdf_aes_ctx_current());
    }
};

// Encrypts body in a fresh context of its own; the AES section's bytes (host-order header).
std::string encrypt(asdf_aes_ctx *ctx, const std::string &body, uint32_t typevers = 0x100)
{
    plainsect in(body, typevers);
    outarea out(body.size() + 48);
    asdf_hdr *r = aes_encrypt_section(in.hdr, out.hdr, ctx, nullptr);
    if (r == nullptr) return "";
    return std::string((char *)r, 8 + r->length);
}

// Decrypts an AES section made by encrypt; the inner body, or "<null>".
std::string decrypt(asdf_aes_ctx *ctx, const std::string &sect, uint32_t *typevers = nullptr)
{
    std::string copy = sect;
    asdf_hdr *h = (asdf_hdr *)copy.data();
    outarea out(h->length + 16);
    asdf_hdr *r = aes_decrypt_section(h, copy.data() + 8, out.hdr, ctx);
    if (r == nullptr) return "<null>";
    if (typevers != nullptr) *typevers = r->typevers;
    return std::string((char *)r + 8, r->length);
}

std::string digest_by_tool(const std::string &dir, const std::string &key32)
{
    put(dir + "/dg", key32 + std::string((const char *)aes_digest_block(), AES_DIGEST_BLOCK_LEN));
    std::string d = run("openssl dgst -sha1 -r " + dir + "/dg | cut -d' ' -f1");
    return d.substr(0, 40);
}

} // namespace

TEST(AsmCrypt, KeyDigestMatchesOpenssl)
{
    kptest::tempdir d;
    unsigned char key[32];
    for (int i = 0; i < 32; i++)
        key[i] = (unsigned char)(i * 9 + 1);
    unsigned char dg[20];
    ASSERT_EQ(aes_key_digest(key, dg), nullptr);
    EXPECT_EQ(hex(dg, 20), digest_by_tool(d.path(), std::string((char *)key, 32)));
    errinfo *e = aes_key_digest(key, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_NE(strstr(e->text, "digest buffer is null"), nullptr);
}

TEST(AsmCrypt, DefaultKeySectionMatchesOpenssl)
{
    cleanstate cs;
    kptest::tempdir d;
    asdf_aes_ctx *ctx = asdf_aes_ctx_current();
    std::string key(get_aes_default_phrase());
    ASSERT_EQ(key.size(), 33u);
    key.resize(32);
    std::string want_digest = digest_by_tool(d.path(), key);
    struct {
        size_t len;
        uint32_t body;
    } cases[] = {{1, 48}, {16, 48}, {17, 64}, {1000, 1040}};
    for (const auto &c : cases) {
        std::string plain;
        for (size_t i = 0; i < c.len; i++)
            plain += (char)(i * 13 + 5);
        testing::internal::CaptureStderr();
        std::string s = encrypt(ctx, plain, 0x105);
        std::string err = testing::internal::GetCapturedStderr();
        ASSERT_FALSE(s.empty());
        const asdf_hdr *h = (const asdf_hdr *)s.data();
        EXPECT_EQ(h->typevers, 0x1900u);
        EXPECT_EQ(h->length, c.body) << c.len;
        EXPECT_EQ(word(s.data() + 8), 0x105u);
        EXPECT_EQ(word(s.data() + 12), (uint32_t)c.len);
        EXPECT_EQ(word(s.data() + 16), 1u);
        // every section names its key, not only the first
        EXPECT_EQ(hex(s.data() + 20, 20), want_digest);
        std::string padded = plain + std::string((16 - c.len % 16) % 16, '\0');
        put(d.path() + "/p", padded);
        std::string tool =
            run("openssl enc -aes-256-cbc -nopad -K " + hex(key.data(), 32) + " -iv " + std::string(32, '0') +
                " -in " + d.path() + "/p -out " + d.path() + "/c && cat " + d.path() + "/c");
        EXPECT_EQ(s.substr(40), tool) << c.len;
        put(d.path() + "/c2", s.substr(40));
        std::string back = run("openssl enc -d -aes-256-cbc -nopad -K " + hex(key.data(), 32) + " -iv " +
                               std::string(32, '0') + " -in " + d.path() + "/c2");
        EXPECT_EQ(back, padded);
        if (c.len == 1) {
            // the fall-back to the default key is said at normal level, once per stream
            EXPECT_NE(err.find("encrypted with the default key"), std::string::npos) << err;
        } else {
            EXPECT_EQ(err.find("default key"), std::string::npos);
        }
    }
    // read back with a fresh context and no hook: the default digest selects the default key
    asdf_aes_ctx rd = {};
    std::string s = encrypt(ctx, "the default key reads this");
    uint32_t tv = 0;
    EXPECT_EQ(decrypt(&rd, s, &tv), "the default key reads this");
    EXPECT_EQ(tv, 0x100u);
    asdf_aes_ctx_reset(&rd);
}

TEST(AsmCrypt, DatazoneKeyToKeyListAndWrongKey)
{
    cleanstate cs;
    for (int i = 0; i < 32; i++)
        Dz[i] = (unsigned char)(0xa0 + i);
    set_datazone_key_source(fixed_source);
    EXPECT_EQ(set_encrypt_hook(datazone_key_for_encrypt), nullptr);
    asdf_aes_ctx wr = {};
    std::string s1 = encrypt(&wr, "first section of the stream");
    std::string s2 = encrypt(&wr, "second section, same key");
    ASSERT_FALSE(s2.empty());
    unsigned char dg[20];
    ASSERT_EQ(aes_key_digest(Dz, dg), nullptr);
    EXPECT_EQ(hex(s1.data() + 20, 20), hex(dg, 20));
    EXPECT_EQ(hex(s2.data() + 20, 20), hex(dg, 20));
    asdf_aes_ctx_reset(&wr);

    // the recover program: its key list answers for the data-zone key
    EXPECT_EQ(set_encrypt_hook(aes_key_list_lookup), datazone_key_for_encrypt);
    asdf_aes_ctx rd = {};
    // a reader that starts at the second section (offset-map access)
    EXPECT_EQ(decrypt(&rd, s2), "second section, same key");
    EXPECT_EQ(decrypt(&rd, s1), "first section of the stream");
    asdf_aes_ctx_reset(&rd);

    // another data-zone key on the recover side: the read is refused
    aes_key_list_clear();
    Dz[0] ^= 1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(decrypt(&rd, s2), "<null>");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Invalid decryption key specified."), std::string::npos) << err;
    EXPECT_EQ(rd.result, 4);
    EXPECT_EQ(rd.key, nullptr);

    // a key hook with the wrong direction or version refuses
    unsigned char k[32];
    EXPECT_EQ(datazone_key_for_encrypt(&rd, k, 1, dg, 0), 0);
    EXPECT_EQ(aes_key_list_lookup(&rd, k, 2, dg, 0), 0);
    EXPECT_EQ(aes_key_hook(&rd, k, 1, dg, 1), 1); // encrypt direction: the kept data-zone key
}

TEST(AsmCrypt, FetchFailureFallsBackAndRetries)
{
    cleanstate cs;
    set_encrypt_hook(datazone_key_for_encrypt); // no backup server: the fetch fails
    asdf_aes_ctx wr = {};
    testing::internal::CaptureStderr();
    std::string s = encrypt(&wr, "still encrypted");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Cannot retrieve the datazone encryption key"), std::string::npos) << err;
    EXPECT_NE(err.find("encrypted with the default key"), std::string::npos) << err;
    asdf_aes_ctx_reset(&wr);
    asdf_aes_ctx rd = {};
    EXPECT_EQ(decrypt(&rd, s), "still encrypted");
    asdf_aes_ctx_reset(&rd);
    // the next call tries again and succeeds
    set_datazone_key_source(fixed_source);
    unsigned char k[32], dg[20];
    EXPECT_EQ(datazone_key_for_encrypt(&wr, k, 1, dg, 1), 1);
    EXPECT_EQ(memcmp(k, Dz, 32), 0);
}

TEST(AsmCrypt, PhraseKeysInTheList)
{
    cleanstate cs;
    set_encrypt_hook(aes_key_list_lookup);
    unsigned char k[32], dg[20], got[32];
    const char *pass = get_string_crypt_phrase();
    string_crypt_key_digest(pass, (int)strlen(pass), 1000, k);
    ASSERT_EQ(aes_key_digest(k, dg), nullptr);
    asdf_aes_ctx c = {};
    // the first lookup fills the list with the string-crypt pass phrase's key
    EXPECT_EQ(aes_key_list_lookup(&c, got, 1, dg, 0), 1);
    EXPECT_EQ(memcmp(got, k, 32), 0);
    aes_key_list_add_phrase("operator phrase");
    string_crypt_key_digest("operator phrase", 15, 1000, k);
    ASSERT_EQ(aes_key_digest(k, dg), nullptr);
    EXPECT_EQ(aes_key_list_find(got, dg), 1);
    EXPECT_EQ(memcmp(got, k, 32), 0);
    dg[0] ^= 1;
    EXPECT_EQ(aes_key_list_find(got, dg), 0);
}

// A phrase the keys file sets joins the list, and the built-in phrase's key
// stays, so that data stored under it before are still read.
TEST(AsmCrypt, TheKeysFilesPhraseJoinsTheBuiltInOne)
{
    if (geteuid() != 0) GTEST_SKIP() << "the keys file must be root's";
    cleanstate cs;
    kptest::tempdir dir;
    kptest::keyfile f(dir.path(),
                      "STRING_CRYPT_PHRASE=" + std::string("6b6579732066696c65") + "\n"); // "keys file"
    set_encrypt_hook(aes_key_list_lookup);
    asdf_aes_ctx c = {};
    for (const char *phrase : {"keys file", get_string_crypt_builtin_phrase()}) {
        unsigned char k[32], dg[20], got[32];
        string_crypt_key_digest(phrase, (int)strlen(phrase), 1000, k);
        ASSERT_EQ(aes_key_digest(k, dg), nullptr);
        EXPECT_EQ(aes_key_list_refresh_lookup(&c, got, 1, dg, 0), 1) << phrase;
        EXPECT_EQ(memcmp(got, k, 32), 0) << phrase;
    }
}

TEST(AsmCrypt, MalformedSectionsGiveNoData)
{
    cleanstate cs;
    asdf_aes_ctx wr = {};
    testing::internal::CaptureStderr();
    std::string s = encrypt(&wr, std::string(40, 'z'));
    asdf_aes_ctx_reset(&wr);
    ASSERT_FALSE(s.empty());
    asdf_aes_ctx rd = {};
    // an inner length that does not fit the body
    std::string bad = s;
    uint32_t w = htonl(60);
    memcpy(&bad[12], &w, 4);
    EXPECT_EQ(decrypt(&rd, bad), "<null>");
    EXPECT_EQ(rd.result, 4);
    // a body shorter than the fixed part
    std::string tiny = s.substr(0, 20);
    ((asdf_hdr *)tiny.data())->length = 12;
    EXPECT_EQ(decrypt(&rd, tiny), "<null>");
    // version 2 with the default digest still decrypts
    asdf_aes_ctx_reset(&rd);
    std::string v2 = s;
    w = htonl(2);
    memcpy(&v2[16], &w, 4);
    EXPECT_EQ(decrypt(&rd, v2), std::string(40, 'z'));
    asdf_aes_ctx_reset(&rd);
    // version 2 under an unknown digest: the key list answers only version 1
    aes_key_list_lock_init();
    set_encrypt_hook(aes_key_list_lookup);
    std::string v2k = v2;
    v2k[25] ^= 0x40;
    EXPECT_EQ(decrypt(&rd, v2k), "<null>");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("AES decryption expected 48 bytes, but got 64."), std::string::npos) << err;
    EXPECT_NE(err.find("AES decryption version number 2 is unknown."), std::string::npos) << err;
    EXPECT_NE(err.find("Invalid decryption key specified."), std::string::npos) << err;
    asdf_aes_ctx_reset(&rd);
}

TEST(AsmCrypt, OffsetMapHelpers)
{
    for (int aes : {0, 1}) {
        glr_om_type_entry *e = glr_om_type_entry_new(aes);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->kind, aes);
        EXPECT_EQ(e->sub[0], 1u);
        EXPECT_EQ(e->sub[1], 0u);
        glr_om_type_entry_free(e);
    }
    kptest::tempdir d;
    glr_om_writer *w = new glr_om_writer();
    std::string path = d.path() + "/om";
    w->fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(w->fd, 0);
    uint32_t len = 0;
    char *area = glr_om_write_hook(w, nullptr, &len);
    EXPECT_EQ(area, w->area);
    EXPECT_EQ(len, 32768u);
    memcpy(area, "offset map", 10);
    len = 10;
    EXPECT_EQ(glr_om_write_hook(w, area, &len), area);
    EXPECT_EQ(len, 10u);
    close(w->fd);
    EXPECT_EQ(slurp(path), "offset map");
    w->fd = -1;
    len = 10;
    EXPECT_EQ(glr_om_write_hook(w, area, &len), nullptr);
    EXPECT_EQ(len, 0u);
    delete w;
}
