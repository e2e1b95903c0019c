// Seeds of the AES and compression section targets and of the chunk readers,
// made by the module's own writers.
#include "bxr/lib/storage/bxrcrypt.h"
#include "bxr/libasm/asmcompress.h"
#include "bxr/libasm/asmcrypt.h"
#include "liblocal/kp_blockcomp.h"
#include "rpc/lib/xdr.h"

#include <string.h>
#include <string>
#include <utility>
#include <vector>

typedef std::vector<std::pair<std::string, std::string>> seedlist;

namespace
{

std::string sample(size_t n)
{
    std::string s;
    for (size_t i = 0; s.size() < n; i++)
        s += "seed data of the save stream " + std::to_string(i % 17) + "\n";
    s.resize(n);
    return s;
}

unsigned char List_key[32];
int list_key_hook(asdf_aes_ctx *, unsigned char *key, int, unsigned char *digest, int)
{
    memcpy(key, List_key, 32);
    return aes_key_digest(key, digest) == nullptr ? 1 : 0;
}

// The body of an AES section of inner (type 0x100) under the hook in force.
std::string aes_body(const std::string &inner)
{
    std::vector<char> in(inner.size() + 64), out(inner.size() + 128);
    asdf_hdr *h = (asdf_hdr *)in.data();
    h->typevers = 0x100;
    h->length = (uint32_t)inner.size();
    memcpy(in.data() + 8, inner.data(), inner.size());
    asdf_aes_ctx ctx = {};
    asdf_hdr *r = aes_encrypt_section(h, (asdf_hdr *)out.data(), &ctx, nullptr);
    std::string b = r != nullptr ? std::string(out.data() + 8, r->length) : "";
    asdf_aes_ctx_reset(&ctx);
    return b;
}

std::string compressed_body(const char *opt, const std::string &inner)
{
    const char *argv[] = {opt, nullptr};
    Compress_level = -1;
    compressasm_options(argv);
    std::vector<char> in(inner.size() + 64), out(inner.size() + 600);
    asdf_hdr *h = (asdf_hdr *)in.data();
    h->typevers = 0x100;
    h->length = (uint32_t)inner.size();
    memcpy(in.data() + 8, inner.data(), inner.size());
    asdf_hdr *r = compress_wrap(h, (asdf_hdr *)out.data(), nullptr, nullptr);
    return r != h ? std::string(out.data() + 8, r->length) : "";
}

std::string be32(uint32_t v)
{
    std::string s(4, '\0');
    for (int i = 0; i < 4; i++)
        s[i] = (char)(v >> (24 - 8 * i));
    return s;
}

// XDR true and a byte string, per chunk, then false.
std::string chunk_stream(const std::vector<std::string> &chunks)
{
    std::string out;
    for (const std::string &c : chunks)
        out += be32(1) + be32((uint32_t)c.size()) + c + std::string((4 - c.size() % 4) % 4, '\0');
    return out + be32(0);
}

} // namespace

seedlist crypt_seed_inputs(const char *target)
{
    seedlist out;
    std::string t = target;
    if (t == "aessection") {
        set_encrypt_hook(nullptr);
        out.emplace_back("default-1", std::string(1, '\0') + aes_body("x"));
        out.emplace_back("default-200", std::string(1, '\0') + aes_body(sample(200)));
        const char *phrase = get_string_crypt_phrase();
        string_crypt_key_digest(phrase, (int)strlen(phrase), 1000, List_key);
        set_encrypt_hook(list_key_hook);
        out.emplace_back("keylist-64", std::string(1, '\1') + aes_body(sample(64)));
        set_encrypt_hook(nullptr);
    }
    if (t == "compresssection") {
        const char *opts[] = {"-gzip", "-bzip2", "-default"};
        for (int i = 0; i < 3; i++)
            out.emplace_back(opts[i] + 1, std::string(1, (char)i) + compressed_body(opts[i], sample(3000)));
        std::string runs = std::string(400, 'a') + sample(100) + std::string(300, 'b');
        std::vector<char> old(runs.size() + 100);
        int n = builtin_compress_old(runs.data(), old.data(), (uint32_t)runs.size(), (uint32_t)old.size());
        if (n > 0)
            out.emplace_back("old", std::string(1, '\3') + be32(0x100) + be32((uint32_t)runs.size()) +
                                        std::string(old.data(), n));
    }
    if (t == "compresschunk") {
        const char *opts[] = {"-gzip", "-bzip2", "-default"};
        for (const char *opt : opts) {
            const char *argv[] = {opt, nullptr};
            Compress_level = -1;
            compressasm_options(argv);
            std::string chunk = sample(4000);
            std::vector<char> buf(8000);
            int n = compress_data(chunk.data(), buf.data(), (uint32_t)chunk.size(), (uint32_t)buf.size());
            if (n > 0)
                out.emplace_back(std::string("filter-") + (opt + 1), std::string(1, '\0') +
                                                                         std::string(1, Compress_header) +
                                                                         std::string(buf.data(), n));
        }
        out.emplace_back("filter-stored", std::string(1, '\0') + std::string(1, '\0') + "stored data");
        std::string runs = std::string(2000, 'z') + "end";
        std::vector<char> old(runs.size() + 100);
        int n = builtin_compress_old(runs.data(), old.data(), (uint32_t)runs.size(), (uint32_t)old.size());
        std::string oldchunk = n > 0 ? std::string(1, (char)127) + std::string(old.data(), n) : "";
        out.emplace_back("preasdf", std::string(1, '\1') +
                                        chunk_stream({std::string(1, '\0') + "plain part", oldchunk}));
        out.emplace_back("preasdf-badheader",
                         std::string(1, '\1') + chunk_stream({"xnot here", std::string(1, '\0') + "after"}));
    }
    return out;
}
