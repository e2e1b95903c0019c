// Sections written and read back through memory streams: both forms, the CRC
// wrapper (checked against cksum), damaged and hostile input, piecewise bodies.
#include "agentbase/agentbus/progress.h"
#include "bxr/lib/sfhead.h"
#include "bxr/libasm/asdf.h"
#include "bxr/libasm/asmsv.h"
#include "tests/support/freshprocess.h"
#include "tests/support/tempdir.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

namespace
{

// A section body at the data offset of a buffer, with room in front for
// wrapper and frame headers and behind for padding and wrappers.
struct section {
    std::vector<char> mem;
    char *body;
    explicit section(const std::string &bytes) : mem(bytes.size() + 256 + 8192, 0)
    {
        body = mem.data() + 128;
        bytes.copy(body, bytes.size());
    }
};

std::string pattern(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = (char)(i * 7 + 3);
    return s;
}

struct stream {
    std::vector<char> buf;
    XDR x;
    explicit stream(size_t n = 1 << 20) : buf(n, 0)
    {
        __krzm_xdrmem_create(&x, buf.data(), (unsigned)n, XDR_ENCODE);
    }
    std::string bytes() { return std::string(buf.data(), xdr_getpos(&x)); }
};

struct reader {
    std::string bytes;
    XDR x;
    explicit reader(const std::string &b) : bytes(b)
    {
        __krzm_xdrmem_create(&x, bytes.data(), (unsigned)bytes.size(), XDR_DECODE);
    }
};

uint32_t word(const std::string &s, size_t at)
{
    uint32_t w;
    memcpy(&w, s.data() + at, 4);
    return ntohl(w);
}

struct asm_holder {
    asm_t *t = asm_t_create();
    ~asm_holder() { asm_t_free(t); }
};

class Asdf : public ::testing::Test
{
  protected:
    void SetUp() override { Quit = 0; }
    // The quit flag is the process's: a case that sets it must not stop the saves of later ones.
    void TearDown() override { Quit = 0; }
};

// Every length round-trips in both forms, with and without the CRC wrapper.
TEST_F(Asdf, SectionsRoundTripInBothFormsWithAndWithoutCrc)
{
    const uint32_t lengths[] = {0, 1, 3, 5, 8, 8192 + 8 + 4 + 1, 20000};
    for (int direct = 0; direct < 2; direct++) {
        for (int crc = 0; crc < 2; crc++) {
            for (uint32_t len : lengths) {
                SCOPED_TRACE("direct " + std::to_string(direct) + " crc " + std::to_string(crc) + " len " +
                             std::to_string(len));
                std::string data = pattern(len);
                section s(data);
                asmfile f = asmfile_init(direct);
                asdf_wrapper w = Asdf_posixcrc_wrapper;
                stream out;
                ASSERT_TRUE(
                    asdf_output_section(&out.x, s.body, len, ASDF_TYPEVERS(0x3a, 0), &f, crc ? &w : nullptr));
                ASSERT_TRUE(savefile_fini(&out.x, direct, 0x12345678));
                reader in(out.bytes());
                asm_holder a;
                asdf_hdr *h = nullptr;
                char *body = nullptr;
                ASSERT_TRUE(asdf_read_section(&in.x, direct, 1, &h, a.t, &body, nullptr));
                EXPECT_EQ(h->typevers, crc ? 0x1701u : 0x3a00u);
                h = asdf_unwrap_section(h, &f, &body, a.t);
                ASSERT_NE(h, nullptr);
                EXPECT_EQ(h->typevers, 0x3a00u);
                ASSERT_EQ(h->length, len);
                EXPECT_EQ(std::string(body, len), data);
                EXPECT_EQ(f.status, ASMFILE_GOOD);
                // The end of the file's sections, then the checksum word.
                ASSERT_TRUE(asdf_read_section(&in.x, direct, 1, &h, a.t, &body, nullptr));
                EXPECT_LT(h->typevers, 256u);
                uint32_t sum = 0;
                ASSERT_TRUE(xdr_checksum(&in.x, &sum));
                EXPECT_EQ(sum, 0x12345678u);
                EXPECT_EQ(xdr_getpos(&in.x), in.bytes.size());
            }
        }
    }
}

// The frame layout: an empty section is one 8-byte frame; one past the first
// frame's room goes out as two frames, the second carrying 1 byte padded to 4.
TEST_F(Asdf, FramesCarryAtMostTheirPayload)
{
    section empty(std::string{});
    asmfile f = asmfile_init(0);
    stream o1;
    ASSERT_TRUE(asdf_output_section(&o1.x, empty.body, 0, ASDF_TYPEVERS(0x12, 0), &f, nullptr));
    std::string b1 = o1.bytes();
    ASSERT_EQ(b1.size(), 16u);
    EXPECT_EQ(word(b1, 0), 1u);
    EXPECT_EQ(word(b1, 4), 8u);
    EXPECT_EQ(word(b1, 8), 0x1200u);

    // Type 0x3a: first allowance is the 8-byte header, so 8192 + 8 fit the first frame.
    uint32_t len = 8192 + 1;
    section s(pattern(len));
    stream o2;
    ASSERT_TRUE(asdf_output_section(&o2.x, s.body, len, ASDF_TYPEVERS(0x3a, 0), &f, nullptr));
    std::string b2 = o2.bytes();
    ASSERT_EQ(b2.size(), 8u + 8200u + 8u + 4u);
    EXPECT_EQ(word(b2, 4), 8200u);
    EXPECT_EQ(word(b2, 8 + 8200), 1u);
    EXPECT_EQ(word(b2, 8 + 8200 + 4), 1u);
    EXPECT_EQ(b2.substr(b2.size() - 3), std::string(3, '\0'));
}

// The direct form: length 0 is its header only; a separate body of 5 bytes
// goes out as one whole word and one zero-padded word.
TEST_F(Asdf, DirectFormPadsSeparateBodies)
{
    asmfile f = asmfile_init(1);
    section empty(std::string{});
    stream o1;
    ASSERT_TRUE(asdf_output_section(&o1.x, empty.body, 0, ASDF_TYPEVERS(0x12, 0), &f, nullptr));
    EXPECT_EQ(o1.bytes().size(), 8u);

    section room(std::string{});
    char sep[5] = {'a', 'b', 'c', 'd', 'e'};
    char *separate = sep;
    stream o2;
    ASSERT_TRUE(asdf_output_section1(&o2.x, room.body, 5, ASDF_TYPEVERS(0x3a, 0), &f, nullptr, &separate));
    std::string b = o2.bytes();
    ASSERT_EQ(b.size(), 16u);
    EXPECT_EQ(b.substr(8), std::string("abcde\0\0\0", 8));
}

// The CRC is the POSIX cksum of the inner header and body, as the cksum tool computes it.
TEST_F(Asdf, CrcWrapperMatchesCksum)
{
    kptest::tempdir dir;
    for (uint32_t len : {0u, 1u, 1000u, 70000u}) {
        std::string data = pattern(len);
        section s(data);
        std::vector<char> big(len + 512);
        char *body = big.data() + 128;
        data.copy(body, len);
        asmfile f = asmfile_init(1);
        asdf_wrapper w = Asdf_posixcrc_wrapper;
        stream out(len + 1024);
        ASSERT_TRUE(asdf_output_section(&out.x, body, len, ASDF_TYPEVERS(0x01, 0), &f, &w));
        std::string b = out.bytes();
        ASSERT_EQ(word(b, 0), 0x1701u);
        ASSERT_EQ(word(b, 4), len + 12);
        uint32_t stored = word(b, 8);
        std::string inner = b.substr(12, len + 8);
        std::string path = dir.file("inner");
        FILE *fp = fopen(path.c_str(), "wb");
        ASSERT_NE(fp, nullptr);
        fwrite(inner.data(), 1, inner.size(), fp);
        fclose(fp);
        std::string cmd = "cksum < " + path;
        FILE *p = popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        unsigned long sum = 0, n = 0;
        ASSERT_EQ(fscanf(p, "%lu %lu", &sum, &n), 2);
        pclose(p);
        EXPECT_EQ(n, len + 8u);
        EXPECT_EQ(sum, stored) << "len " << len;
    }
}

// A damaged section inside a CRC wrapper fails its file and is never handed on;
// a wrapper whose inner length overruns its body fails the same way.
TEST_F(Asdf, DamagedCrcSectionFailsTheFile)
{
    std::string data = pattern(300);
    section s(data);
    asmfile f = asmfile_init(1);
    asdf_wrapper w = Asdf_posixcrc_wrapper;
    stream out;
    ASSERT_TRUE(asdf_output_section(&out.x, s.body, 300, ASDF_TYPEVERS(0x01, 0), &f, &w));
    std::string good = out.bytes();
    struct {
        const char *what;
        size_t at;
        uint32_t value;
    } cases[] = {{"body byte", 100, 0}, {"crc word", 8, 1}, {"inner length", 16, 0xfffffff0u}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string bad = good;
        if (c.at == 100) {
            bad[c.at] ^= 0x40;
        } else {
            uint32_t v = htonl(word(bad, c.at) + c.value);
            if (c.at == 16) v = htonl(c.value);
            memcpy(&bad[c.at], &v, 4);
        }
        reader in(bad);
        asm_holder a;
        asmfile rf = asmfile_init(1);
        asdf_hdr *h = nullptr;
        char *body = nullptr;
        ASSERT_TRUE(asdf_read_section_streamed(&in.x, &rf, a.t, &h, &body) == 0 ||
                    rf.status == ASMFILE_FAILED);
        EXPECT_EQ(rf.status, ASMFILE_FAILED);
    }
}

// Lengths from the stream are checked before anything is allocated.
TEST_F(Asdf, HostileLengthsAreRefused)
{
    struct {
        const char *what;
        int direct;
        std::vector<uint32_t> words;
    } cases[] = {
        {"direct length beyond the stream", 1, {0x3a00, 0x7ffffff0}},
        {"direct length beyond the maximum", 1, {0x3a00, 0xfffffff0}},
        {"frame shorter than a header", 0, {1, 4, 0x3a00, 0}},
        {"first frame longer than its section", 0, {1, 100, 0x3a00, 10, 0, 0, 0}},
        {"later frame longer than the rest", 0, {1, 12, 0x3a00, 8, 0, 1, 400, 0}},
        {"zero-length later frame", 0, {1, 12, 0x3a00, 8, 0, 1, 0, 1, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string b;
        for (uint32_t w : c.words) {
            uint32_t n = htonl(w);
            b.append((const char *)&n, 4);
        }
        reader in(b);
        asm_holder a;
        asdf_hdr *h = nullptr;
        char *body = nullptr;
        EXPECT_FALSE(asdf_read_section(&in.x, c.direct, 1, &h, a.t, &body, nullptr));
        EXPECT_LT(a.t->sect.size, 1u << 20);
    }
}

// Frames that end inside a section give an end header and no error.
TEST_F(Asdf, FramesEndingInsideASectionEndTheFile)
{
    uint32_t words[] = {1, 12, 0x3a00, 100, 0xabcdabcd, 0};
    std::string b;
    for (uint32_t w : words) {
        uint32_t n = htonl(w);
        b.append((const char *)&n, 4);
    }
    reader in(b);
    asm_holder a;
    asdf_hdr *h = nullptr;
    char *body = nullptr;
    ASSERT_TRUE(asdf_read_section(&in.x, 0, 1, &h, a.t, &body, nullptr));
    EXPECT_EQ(h->typevers, 0u);
    EXPECT_EQ(h->length, 0u);
}

// A direct data section stays in the stream and is delivered in pieces; its
// padding is dropped after the last piece, and the next section reads on.
TEST_F(Asdf, PiecewiseBodiesInTheStreamAndFromTheBuffer)
{
    asmfile f = asmfile_init(1);
    stream out;
    section s1(std::string("hello"));
    ASSERT_TRUE(asdf_output_section(&out.x, s1.body, 5, ASDF_TYPEVERS(0x01, 0), &f, nullptr));
    section s2(std::string("wrapped!!"));
    asdf_wrapper w = Asdf_posixcrc_wrapper;
    ASSERT_TRUE(asdf_output_section(&out.x, s2.body, 9, ASDF_TYPEVERS(0x01, 0), &f, &w));
    reader in(out.bytes());
    asm_holder a;
    asdf_hdr *h = nullptr;
    char *body = nullptr;
    ASSERT_TRUE(asdf_read_section_streamed(&in.x, &f, a.t, &h, &body));
    EXPECT_EQ(body, nullptr);
    std::string got;
    char piece[2];
    for (uint32_t n; (n = asdf_read_body_piece(&in.x, piece, 2, a.t)) != 0;)
        got.append(piece, n);
    EXPECT_EQ(got, "hello");
    EXPECT_TRUE(asdf_body_complete(a.t));
    EXPECT_EQ(asdf_read_body_piece(&in.x, piece, 2, a.t), 0u);

    ASSERT_TRUE(asdf_read_section_streamed(&in.x, &f, a.t, &h, &body));
    EXPECT_EQ(h->typevers, 0x0100u);
    ASSERT_NE(body, nullptr);
    got.clear();
    char big[4];
    for (uint32_t n; (n = asdf_read_body_piece(&in.x, big, 4, a.t)) != 0;)
        got.append(big, n);
    EXPECT_EQ(got, "wrapped!!");
    EXPECT_EQ(xdr_getpos(&in.x), in.bytes.size());
}

// A wrapper whose module is not in this library fails the file: the wrapped
// section is never handed on as if it were its content.
TEST_F(Asdf, UnavailableUnwrapperFailsTheFile)
{
    asmfile f = asmfile_init(1);
    stream out;
    section s(pattern(200));
    ASSERT_TRUE(asdf_output_section(&out.x, s.body, 200, ASDF_TYPEVERS(0x16, 1), &f, nullptr));
    reader in(out.bytes());
    asm_holder a;
    asdf_hdr *h = nullptr;
    char *body = nullptr;
    asmfile rf = asmfile_init(1);
    EXPECT_FALSE(asdf_read_section_streamed(&in.x, &rf, a.t, &h, &body));
    EXPECT_EQ(rf.status, ASMFILE_FAILED);
}

// A failed write sets the quit flag, as the stop of its save set alone; a quit request already set stays.
TEST_F(Asdf, WriteFailureSetsQuit)
{
    asmfile f = asmfile_init(1);
    section s(pattern(100));
    stream out(64);
    EXPECT_FALSE(asdf_output_section(&out.x, s.body, 100, ASDF_TYPEVERS(0x01, 0), &f, nullptr));
    EXPECT_EQ(Quit, ASM_QUIT_SAVE_STOPPED);
    Quit = 1;
    stream again(64);
    EXPECT_FALSE(asdf_output_section(&again.x, s.body, 100, ASDF_TYPEVERS(0x01, 0), &f, nullptr));
    EXPECT_EQ(Quit, 1);
}

// Buffers place file data on the read alignment.
TEST_F(Asdf, BuffersAlignFileData)
{
    asdf_buffer b = {nullptr, nullptr, 0};
    ASSERT_TRUE(asdf_buffer_reserve(&b, 1000));
    EXPECT_EQ(((uintptr_t)b.aligned + ASDF_DATA_OFFSET) % Bxr_read_align, 0u);
    EXPECT_GE(b.size, 1000u);
    EXPECT_GE(b.aligned, b.alloc);
    free(b.alloc);
}

// BXR_CHUNK_SIZE cuts puts: 2500 bytes go out as 1000, 1000 and 500.
std::vector<unsigned> puts_seen;
bool_t (*mem_put)(XDR *, const char *, unsigned);
bool_t record_put(XDR *x, const char *p, unsigned n)
{
    puts_seen.push_back(n);
    return mem_put(x, p, n);
}

TEST_F(Asdf, ChunkSizeCutsPuts)
{
    if (!kptest::in_fresh_process()) return; // the chunk size is read once per process
    setenv("BXR_CHUNK_SIZE", "1000", 1);
    stream out;
    xdr_ops ops = *out.x.x_ops;
    mem_put = ops.x_putbytes;
    ops.x_putbytes = record_put;
    out.x.x_ops = &ops;
    section s(pattern(2492));
    asmfile f = asmfile_init(1);
    ASSERT_TRUE(asdf_output_section(&out.x, s.body, 2492, ASDF_TYPEVERS(0x3a, 0), &f, nullptr));
    EXPECT_EQ(puts_seen, (std::vector<unsigned>{1000, 1000, 500}));
}

} // namespace

TEST(AsdfSizeEstimate, SectionsPaddingAndWrappers)
{
    asm_sv plain;
    asm_sv_init(&plain);
    asm_sv aes;
    asm_sv_init(&aes);
    asm_wrapper w = {"aes", nullptr, nullptr};
    aes.vec.wrappers = &w;
    struct {
        asm_sv *sv;
        uint64_t size, block;
        uint32_t overhead;
        uint64_t want;
    } cases[] = {
        {&plain, 0, 8, 8, 0},
        {&plain, 15, 15, 8, 8 + 16}, // one section, padded to 4
        {&plain, 16, 16, 8, 8 + 16},
        {&plain, 10000, 4096, 12, 2 * (12 + 4096) + 12 + 1808},
        {&plain, 100, 0, 8, 8 + 100},   // block 0: one section
        {&aes, 15, 15, 8, 8 + 32 + 16}, // the AES header and 16-byte padding
        {&aes, 33, 16, 8, 2 * (8 + 32 + 16) + 8 + 32 + 16},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(asdf_size_estimate(c.sv, c.size, c.block, c.overhead, nullptr), c.want)
            << c.size << "/" << c.block;
    }
    EXPECT_EQ(asdf_size_estimate(nullptr, 5, 5, 8, nullptr), 16u);
}
