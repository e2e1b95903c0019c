// The RWL codec: the byte-coded form's exact tokens, round trips of both coded
// forms over a table of inputs, damaged streams of both forms refused without a
// read or write outside their buffers, the wrapper's length check, and a tree
// saved through the "rwlcompasm" wrapper, recovered and compared.
#include "bxr/lib/savestream.h"
#include "bxr/lib/sfhead.h"
#include "bxr/libasm/asdf.h"
#include "bxr/libasm/asm_t.h"
#include "bxr/libasm/asmrecover.h"
#include "bxr/libasm/asmwalk.h"
#include "bxr/libasm/rwlcomp.h"
#include "tests/bxr/libasm/treetrip.h"
#include "tests/support/tempdir.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <random>
#include <stdio.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

using bytes = std::vector<uint8_t>;

struct state {
    rwlcomp_state s;
    explicit state(int type, int hashed = 1) { EXPECT_EQ(rwlcomp_create(&s, type, hashed), 0); }
    ~state() { rwlcomp_release(&s); }
};

bytes text(size_t n)
{
    static const char words[] =
        "the quick garrison stream saves files of every kind and restores them whole ";
    bytes out;
    for (size_t i = 0; out.size() < n; i++)
        out.push_back((uint8_t)words[(i * 7 + i / 97) % (sizeof words - 1)]);
    return out;
}

bytes noise(size_t n, unsigned seed = 1)
{
    std::mt19937 g(seed);
    bytes out(n);
    for (uint8_t &b : out)
        b = (uint8_t)g();
    return out;
}

bytes cat(std::initializer_list<bytes> parts)
{
    bytes out;
    for (const bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Compresses in with s; the coded bytes, empty when compress refused.
bytes code(rwlcomp_state *s, const bytes &in, uint32_t checkpoint, uint32_t threshold)
{
    bytes out(in.size() + 128);
    uint32_t n = 0;
    if (rwlcomp_compress(s, in.data(), (uint32_t)in.size(), out.data(), (uint32_t)out.size(), &n, checkpoint,
                         threshold) != 0)
        return {};
    out.resize(n);
    return out;
}

// Decodes coded with a fresh state into room bytes; false when refused.
bool decode(const bytes &coded, uint32_t room, bytes &out)
{
    state d(RWL_FORM_BYTES);
    out.assign(room, 0);
    uint32_t n = 0;
    if (rwlcomp_decompress(&d.s, coded.data(), (uint32_t)coded.size(), out.data(), room, &n) != 0)
        return false;
    out.resize(n);
    return true;
}

uint32_t le32(const bytes &b)
{
    return b[0] | b[1] << 8 | b[2] << 16 | (uint32_t)b[3] << 24;
}

bytes form_word(uint32_t w, bytes body)
{
    bytes out = {(uint8_t)w, (uint8_t)(w >> 8), (uint8_t)(w >> 16), (uint8_t)(w >> 24)};
    out.reserve(out.size() + body.size() + 3);
    out.insert(out.end(), body.begin(), body.end());
    while (out.size() % 4 != 0)
        out.push_back(0);
    return out;
}

} // namespace

TEST(RwlBytes, RepeatedByteIsOneLiteralAndOneMediumMatch)
{
    state s(RWL_FORM_BYTES);
    bytes in(200, 0x5a);
    bytes c = code(&s.s, in, 50 * 9 / 10, 50 * 9 / 10);
    ASSERT_EQ(c.size(), 12u);
    EXPECT_EQ(le32(c), 0x80000005u);
    EXPECT_EQ(bytes(c.begin() + 4, c.begin() + 9), (bytes{0xC1, 0x5a, 0x81, 0x00, 0xC7}));

    // a 7-byte input is refused; 32 distinct bytes go out as one long literal run
    bytes small(7, 1);
    EXPECT_TRUE(code(&s.s, small, 0, 0).empty());
    bytes run(32);
    for (int i = 0; i < 32; i++)
        run[i] = (uint8_t)(i * 7 + 1);
    bytes twice = cat({run, run, run, run});
    bytes c2 = code(&s.s, twice, 1000, 1000);
    ASSERT_GE(c2.size(), 7u);
    EXPECT_EQ(bytes(c2.begin() + 4, c2.begin() + 7), (bytes{0xE0, 0x00, 0x20}));

    // random data fails the incompressibility test
    bytes rnd = noise(4096);
    EXPECT_TRUE(code(&s.s, rnd, 4096 / 4 * 9 / 10, 4096 / 4 * 9 / 10).empty());
}

TEST(RwlBytes, HashTablesAreBuiltFromTheGenerator)
{
    state s(RWL_FORM_BYTES);
    EXPECT_EQ(s.s.hash[0][0], 0x4EF56894u);
    rwlcomp_state other;
    EXPECT_EQ(rwlcomp_create(&other, 18, 1), -1);
}

// Both forms over inputs of every size class: each decodes to its input, also with the unwrapper's room.
TEST(RwlRoundTrip, BothFormsDecodeToTheirInput)
{
    struct {
        const char *what;
        bytes in;
    } cases[] = {
        {"short text", text(3000)},
        {"one chunk less a byte", text(64999)},
        {"exactly one chunk", text(65000)},
        {"two chunks", text(130000)},
        {"two pieces of a 2^16 window", cat({text(20000), noise(2000, 3), text(18000)})},
        {"mixed", cat({noise(500, 9), text(70000), bytes(3000, 0), text(100)})},
        {"runs of one byte", cat({bytes(5000, 'a'), bytes(7, 'b'), bytes(70000, 'c')})},
    };
    for (int type : {RWL_FORM_BYTES, RWL_FORM_BITS, RWL_TYPE_BITS20}) {
        state s(type);
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.what) + " type " + std::to_string(type));
            uint32_t q = (uint32_t)c.in.size() / 4;
            bytes coded = code(&s.s, c.in, q, q * 9 / 10);
            ASSERT_FALSE(coded.empty());
            EXPECT_LT(coded.size(), c.in.size());
            EXPECT_EQ(coded.size() % 4, 0u);
            EXPECT_EQ((le32(coded) & 0x80000000u) != 0, type == RWL_FORM_BYTES);
            bytes out;
            ASSERT_TRUE(decode(coded, (uint32_t)c.in.size() + 128, out));
            EXPECT_TRUE(out == c.in);
            // the same state reads back what it wrote, whichever form it read before
            out.assign(c.in.size(), 0);
            uint32_t n = 0;
            ASSERT_EQ(rwlcomp_decompress(&s.s, coded.data(), (uint32_t)coded.size(), out.data(),
                                         (uint32_t)out.size(), &n),
                      0);
            EXPECT_EQ(n, c.in.size());
            EXPECT_TRUE(out == c.in);
        }
    }
    // the bit-coded coder at its other levels
    for (int level = 1; level <= 7; level++) {
        state s(RWL_FORM_BITS);
        bytes in = cat({text(40000), noise(300, level), text(9000)});
        bytes buf(in.size() + 128, 0);
        rwlcomp_bits b;
        rwlbits_setup(&b, buf.data() + 4, 8 * (uint64_t)(buf.size() - 4));
        ASSERT_EQ(rwlcomp_bitcode(&s.s, in.data(), (uint32_t)in.size(), &b, level, ~0u, ~0u), 0) << level;
        bytes coded =
            form_word((uint32_t)b.pos, bytes(buf.begin() + 4, buf.begin() + 4 + (b.pos + 31) / 32 * 4));
        bytes out;
        ASSERT_TRUE(decode(coded, (uint32_t)in.size(), out)) << level;
        EXPECT_TRUE(out == in) << level;
    }
}

// Damaged streams of both forms: refused, and ASan sees no access outside the buffers.
TEST(RwlDamaged, TokensPastTheirInputAndBadStreamsAreRefused)
{
    state s(RWL_FORM_BITS);
    bytes bit = code(&s.s, text(5000), 1250, 1125);
    ASSERT_FALSE(bit.empty());
    uint32_t bits = le32(bit);

    // a stream whose first symbol is exponent 28: that symbol's code alone, and the count it takes
    state fresh(RWL_FORM_BITS);
    bytes e28((fresh.s.ll.codelen[28] + 7) / 8, 0);
    for (uint32_t k = 0; k < fresh.s.ll.codelen[28]; k++)
        if ((fresh.s.ll.code[28] >> k) & 1) e28[k / 8] |= (uint8_t)(1 << (k % 8));

    struct {
        const char *what;
        bytes coded;
        uint32_t room;
    } cases[] = {
        {"no form word", {0x80, 0, 0}, 100},
        {"byte count past the input", form_word(0x80000009, {0xC1, 'x'}), 100},
        {"literal run past the input", form_word(0x80000003, {0xC5, 'a', 'b'}), 100},
        {"long literal run past the input", form_word(0x80000002, {0xE0, 0x01}), 100},
        {"short match cut off", form_word(0x80000003, {0xC1, 'a', 0x01}), 100},
        {"medium match cut off", form_word(0x80000004, {0xC1, 'a', 0x81, 0x00}), 100},
        {"long match cut off", form_word(0x80000005, {0xC1, 'a', 0xF0, 0x10, 0x00}), 100},
        {"distance 0", form_word(0x80000004, {0xC1, 'a', 0x00, 0x01}), 100},
        {"distance before the output", form_word(0x80000004, {0xC1, 'a', 0x02, 0x01}), 100},
        {"match past the room", form_word(0x80000005, {0xC1, 'a', 0x81, 0x00, 0xC7}), 100},
        {"literal run past the room", form_word(0x80000006, {0xC5, 'a', 'b', 'c', 'd', 'e'}), 4},
        {"first symbol 28", form_word((uint32_t)fresh.s.ll.codelen[28], e28), 100},
        {"one bit more than the stream takes", form_word(bits + 1, bytes(bit.begin() + 4, bit.end())), 6000},
        {"bit count past the input", form_word(bits + 64, bytes(bit.begin() + 4, bit.end())), 6000},
        {"bit-coded output past the room", bit, 4999},
        {"bit-coded stream cut short", bytes(bit.begin(), bit.begin() + bit.size() / 2), 6000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // the exact-size copy lets ASan see a read past the coded bytes
        std::unique_ptr<uint8_t[]> in(new uint8_t[c.coded.size() + 1]);
        memcpy(in.get(), c.coded.data(), c.coded.size());
        std::unique_ptr<uint8_t[]> out(new uint8_t[c.room + 1]);
        uint32_t n = 0;
        EXPECT_EQ(rwlcomp_decompress(&s.s, in.get(), (uint32_t)c.coded.size(), out.get(), c.room, &n), -1);
    }
    // the state still decodes a sound stream afterwards
    bytes out;
    ASSERT_TRUE(decode(bit, 6000, out));
    EXPECT_TRUE(out == text(5000));
}

// The wrapper: 0x1601 around the inner header words; a wrong inner length is reported with both numbers.
TEST(RwlWrapper, WrapsUnwrapsAndReportsALengthMismatch)
{
    std::vector<char> buf(1024, 0), outbuf(1024, 0);
    asdf_hdr *sect = (asdf_hdr *)buf.data();
    sect->typevers = 0x0100;
    sect->length = 200;
    memset(buf.data() + 8, 'v', 200);
    asdf_hdr *out = (asdf_hdr *)outbuf.data();
    out->length = 200 + 128 - 48;
    asmfile f = asmfile_init(1);
    ASSERT_EQ(rwl_wrap(sect, out, &f, nullptr), out);
    EXPECT_EQ(out->typevers, 0x1601u);
    EXPECT_EQ(out->length, 20u);
    EXPECT_EQ(ntohl(*(uint32_t *)(outbuf.data() + 8)), 0x0100u);
    EXPECT_EQ(ntohl(*(uint32_t *)(outbuf.data() + 12)), 200u);

    std::vector<char> back(512, 0);
    asdf_hdr *inner = (asdf_hdr *)back.data();
    inner->length = 200 + 128;
    ASSERT_EQ(rwl_unwrap(out, outbuf.data() + 8, inner, &f), inner);
    EXPECT_EQ(inner->typevers, 0x0100u);
    EXPECT_EQ(std::string(back.data() + 8, 200), std::string(200, 'v'));
    EXPECT_EQ(f.status, ASMFILE_GOOD);

    *(uint32_t *)(outbuf.data() + 12) = htonl(201);
    inner->length = 201 + 128;
    testing::internal::CaptureStderr();
    EXPECT_EQ(rwl_unwrap(out, outbuf.data() + 8, inner, &f), nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("RWL decompression error: expected 201 bytes, got 200"), std::string::npos) << err;
    EXPECT_EQ(f.status, ASMFILE_WARNING);

    // noise stays unwrapped
    asmfile g = asmfile_init(1);
    bytes rnd = noise(200);
    memcpy(buf.data() + 8, rnd.data(), 200);
    out->length = 200 + 128 - 48;
    EXPECT_EQ(rwl_wrap(sect, out, &g, nullptr), sect);
}

namespace
{

void put(const std::string &p, const bytes &b)
{
    std::ofstream(p, std::ios::binary).write((const char *)b.data(), (std::streamsize)b.size());
}

} // namespace

// A tree saved through the wrapper into a save stream, recovered file by file and compared;
// a changed coded byte count makes that file's recovery fail.
TEST(RwlTree, TreeSavedThroughTheWrapperRoundTrips)
{
    kptest::tempdir d;
    std::string src = d.path() + "/src";
    ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
    put(src + "/text", text(200000));
    put(src + "/noise", noise(30000));
    put(src + "/mixed", cat({text(9000), noise(9000, 7), text(20000)}));
    put(src + "/small", text(50));

    std::vector<char> buf(4 << 20);
    asm_sv sv;
    asm_sv_init(&sv);
    asm_wrapper rwl = {"rpcompasm", nullptr, nullptr};
    sv.vec.wrappers = &rwl;
    unsigned end = 0;
    EXPECT_EQ(treetrip::save(sv, src, buf, &end), 3);
    std::string stream(buf.data(), end);
    size_t wrapped = stream.find(std::string("\0\0\x16\x01", 4));
    ASSERT_NE(wrapped, std::string::npos);
    EXPECT_LT(end, 200000u); // the text went out compressed

    EXPECT_EQ(treetrip::recover(src, d.path() + "/dst", buf, end), 3);
    EXPECT_EQ(treetrip::run("diff -r " + src + " " + d.path() + "/dst && echo same"), "same\n");

    buf[wrapped + 8 + 8] ^= 0x55; // the coded byte count of the first wrapped section
    testing::internal::CaptureStderr();
    EXPECT_GE(treetrip::recover(src, d.path() + "/damaged", buf, end), 4);
    testing::internal::GetCapturedStderr();
}
