// Seeds of the RWL unwrapper: wrapper bodies written by our own wrapper (the
// byte-coded form, one chunk and several) and by codec states of the
// bit-coded types.
#include "bxr/libasm/rwlcomp.h"

#include <arpa/inet.h>
#include <string.h>
#include <string>
#include <utility>
#include <vector>

namespace
{

std::string sample(size_t n)
{
    static const char words[] = "garrison saves a tree and brings it back byte for byte; ";
    std::string s;
    for (size_t i = 0; s.size() < n; i++)
        s += words[(i * 5 + i / 61) % (sizeof words - 1)];
    return s;
}

std::string be32(uint32_t v)
{
    v = htonl(v);
    return std::string((const char *)&v, 4);
}

// The body of the 0x1601 section rwl_wrap makes of data, or "" when it declined.
std::string wrapped(const std::string &data)
{
    std::vector<char> in(data.size() + 8), out(data.size() + 256);
    asdf_hdr *h = (asdf_hdr *)in.data();
    h->typevers = 0x0100;
    h->length = (uint32_t)data.size();
    memcpy(in.data() + 8, data.data(), data.size());
    asdf_hdr *o = (asdf_hdr *)out.data();
    o->length = (uint32_t)data.size() + 128 - 48;
    asmfile f = asmfile_init(1);
    if (rwl_wrap(h, o, &f, nullptr) != o) return std::string();
    return std::string(out.data() + 8, o->length);
}

// A wrapper body around data coded by a state of type.
std::string bitcoded(int type, const std::string &data)
{
    rwlcomp_state s;
    if (rwlcomp_create(&s, type, 1) != 0) return std::string();
    std::vector<uint8_t> out(data.size() + 128);
    uint32_t n = 0;
    int r = rwlcomp_compress(&s, (const uint8_t *)data.data(), (uint32_t)data.size(), out.data(),
                             (uint32_t)out.size(), &n, ~0u, ~0u);
    rwlcomp_release(&s);
    if (r != 0) return std::string();
    return be32(0x0100) + be32((uint32_t)data.size()) + std::string((const char *)out.data(), n);
}

} // namespace

std::vector<std::pair<std::string, std::string>> rwl_seed_inputs()
{
    std::vector<std::pair<std::string, std::string>> out;
    out.emplace_back("bytes-runs", wrapped(std::string(200, 'v')));
    out.emplace_back("bytes-text", wrapped(sample(3000)));
    out.emplace_back("bytes-chunks", wrapped(sample(70000)));
    out.emplace_back("bits-16", bitcoded(RWL_FORM_BITS, sample(4000)));
    out.emplace_back("bits-20", bitcoded(RWL_TYPE_BITS20, sample(2000) + std::string(300, 'x')));
    return out;
}
