// The cksum checksum, LZRW3-A block compression and the LZW decoder, checked
// against the system's own cksum and compress where those are installed.
#include "liblocal/kp_cksum.h"
#include "tests/support/tempdir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace
{

typedef std::vector<unsigned char> bytes;

// Deterministic pseudo-random bytes.
bytes noise(size_t n, uint32_t seed)
{
    bytes b(n);
    for (size_t i = 0; i < n; i++) {
        seed = seed * 1103515245u + 12345u;
        b[i] = (unsigned char)(seed >> 16);
    }
    return b;
}

// Text-like data: words of a small vocabulary in a pseudo-random order.
bytes prose(size_t n, uint32_t seed)
{
    static const char *words[] = {"backup ", "volume ", "save set ", "client ", "index ", "the ",
                                  "of ",     "stream ", "block\n",   "media ",  "pool ",  "retention "};
    bytes b;
    while (b.size() < n) {
        seed = seed * 1103515245u + 12345u;
        const char *w = words[(seed >> 16) % 12];
        b.insert(b.end(), w, w + strlen(w));
    }
    b.resize(n);
    return b;
}

void write_file(const std::string &path, const bytes &data)
{
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    if (!data.empty()) {
        ASSERT_EQ(fwrite(data.data(), 1, data.size(), f), data.size());
    }
    ASSERT_EQ(fclose(f), 0);
}

bytes read_file(const std::string &path)
{
    bytes b;
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr) return b;
    unsigned char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        b.insert(b.end(), buf, buf + n);
    fclose(f);
    return b;
}

// Full path of a program found on PATH, or "" when there is none.
std::string find_peer(const char *name)
{
    const char *path = getenv("PATH");
    std::string dirs = path && *path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t colon = dirs.find(':', start);
        if (colon == std::string::npos) colon = dirs.size();
        std::string cand = dirs.substr(start, colon - start) + "/" + name;
        if (colon > start && access(cand.c_str(), X_OK) == 0) return cand;
        start = colon + 1;
    }
    return "";
}

// Runs argv with standard input from in_path and standard output to out_path; the exit status, or -1.
int run_peer(const std::vector<std::string> &argv, const std::string &in_path, const std::string &out_path)
{
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, in_path.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int status;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

uint32_t checksum_of(const bytes &data)
{
    uint32_t c;
    init_posix_crc(&c);
    update_posix_crc(&c, data.data(), data.size());
    final_posix_crc(&c, data.size());
    return c;
}

// ---- checksum ----

TEST(KpCksum, KnownChecksumsAndPiecewiseUpdates)
{
    EXPECT_EQ(checksum_of(bytes{'a', 'b', 'c'}), 1219131554u);
    EXPECT_EQ(checksum_of(bytes{}), 4294967295u);

    // Any split of the data gives the checksum of the whole, across the unrolled blocks too.
    bytes data = noise(100, 7);
    uint32_t whole = checksum_of(data);
    for (size_t cut = 0; cut <= data.size(); cut++) {
        uint32_t c;
        init_posix_crc(&c);
        update_posix_crc(&c, data.data(), cut);
        update_posix_crc(&c, data.data() + cut, data.size() - cut);
        final_posix_crc(&c, data.size());
        EXPECT_EQ(c, whole) << "cut at " << cut;
    }
}

TEST(KpCksum, DescriptorChecksumMatchesCksumProgram)
{
    std::string cksum = find_peer("cksum");
    if (cksum.empty()) GTEST_SKIP() << "cksum is not installed (scripts/setup installs coreutils)";
    kptest::tempdir dir;

    // Sizes around the unrolled block, the read size and the length bytes of the trailer.
    const size_t sizes[] = {0, 1, 3, 31, 32, 33, 255, 256, 16383, 16384, 16385, 70001};
    for (size_t n : sizes) {
        std::string in = dir.file("data" + std::to_string(n));
        std::string out = dir.file("sum" + std::to_string(n));
        ASSERT_NO_FATAL_FAILURE(write_file(in, noise(n, (uint32_t)n + 1)));
        ASSERT_EQ(run_peer({cksum}, in, out), 0) << n;

        unsigned long want_sum = 0;
        unsigned long long want_len = 0;
        bytes text = read_file(out);
        std::string line(text.begin(), text.end());
        ASSERT_EQ(sscanf(line.c_str(), "%lu %llu", &want_sum, &want_len), 2) << line;

        int fd = open(in.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        uint32_t sum = 0;
        uint64_t len = 0;
        EXPECT_EQ(crc(fd, &sum, &len), 0);
        close(fd);
        EXPECT_EQ(sum, want_sum) << "size " << n;
        EXPECT_EQ(len, want_len) << "size " << n;
    }
}

TEST(KpCksum, FailedReadLeavesOutputsAlone)
{
    kptest::tempdir dir;
    int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY); // read() gives EISDIR
    ASSERT_GE(fd, 0);
    uint32_t sum = 17;
    uint64_t len = 18;
    EXPECT_EQ(crc(fd, &sum, &len), 1);
    close(fd);
    EXPECT_EQ(crc(-1, &sum, &len), 1);
    EXPECT_EQ(sum, 17u);
    EXPECT_EQ(len, 18u);
}

// ---- LZRW3-A ----

// Compresses and decompresses data, checking the round trip; the compressed length.
long round_trip(const bytes &data)
{
    bytes packed(data.size() + 35);
    long n = lzrw3a_compress(data.data(), packed.data(), data.size(), packed.size());
    if (n < 0) return n;
    EXPECT_LE((size_t)n, data.size());
    bytes back(data.size() + 288);
    long m = lzrw3a_decompress(packed.data(), (size_t)n, back.data(), back.size());
    EXPECT_EQ(m, (long)data.size());
    if (m == (long)data.size()) {
        EXPECT_EQ(memcmp(back.data(), data.data(), data.size()), 0);
    }
    return n;
}

TEST(KpCksum, BlockCompressionLimits)
{
    bytes same(100, 'a');
    bytes out(200);
    EXPECT_EQ(lzrw3a_compress(same.data(), out.data(), 34, out.size()), -1);
    EXPECT_EQ(lzrw3a_compress(same.data(), out.data(), 35, 35 + 34), -1);
    EXPECT_GT(lzrw3a_compress(same.data(), out.data(), 35, 35 + 35), 0);
    EXPECT_EQ(lzrw3a_compress(nullptr, out.data(), 35, out.size()), -1);
    EXPECT_EQ(lzrw3a_compress(same.data(), nullptr, 35, out.size()), -1);

    // Data that does not shrink is refused, so the caller keeps it as it is.
    bytes random = noise(4096, 99);
    bytes packed(4096 + 35);
    EXPECT_EQ(lzrw3a_compress(random.data(), packed.data(), random.size(), packed.size()), -1);
}

TEST(KpCksum, BlockCompressionWritesTheItemFormat)
{
    // 35 equal bytes: three literals, one copy of 18 from the first, then 14 literals;
    // groups of 16 items behind a little-endian control word, copies as set bits.
    bytes same(35, 'a');
    bytes out(35 + 35);
    long n = lzrw3a_compress(same.data(), out.data(), 35, out.size());
    ASSERT_EQ(n, 23);

    unsigned h = ((('a' << 8) ^ ('a' << 4) ^ 'a') * 40543u >> 4) & 511u;
    unsigned index = h << 3; // first entry of the partition: the first literal went there
    bytes want = {0x08,
                  0x00,
                  'a',
                  'a',
                  'a',
                  (unsigned char)(((index & 0xF00) >> 4) | 15),
                  (unsigned char)(index & 0xFF)};
    want.insert(want.end(), 12, 'a');
    // The last group holds two literals; its unused bits stay set.
    want.insert(want.end(), {0xFC, 0xFF, 'a', 'a'});
    out.resize((size_t)n);
    EXPECT_EQ(out, want);

    bytes back(35 + 288);
    EXPECT_EQ(lzrw3a_decompress(out.data(), out.size(), back.data(), back.size()), 35);
    back.resize(35);
    EXPECT_EQ(back, same);

    // Cut inside the copy item, or right after a control word: the source ends inside an item.
    EXPECT_EQ(lzrw3a_decompress(out.data(), 6, back.data(), 35 + 288), -1);
    EXPECT_EQ(lzrw3a_decompress(out.data(), 21, back.data(), 35 + 288), -1);
    EXPECT_EQ(lzrw3a_decompress(out.data(), 1, back.data(), 35 + 288), -1);
}

TEST(KpCksum, BlockCompressionRoundTrips)
{
    bytes mixed = prose(20000, 3);
    bytes tail = noise(3000, 4);
    mixed.insert(mixed.begin() + 5000, tail.begin(), tail.end());

    const char *start = "abcdefghijklmnopqrabcdefghijklmnopqr and more text after the start string";
    bytes starts_like_table(start, start + strlen(start));

    struct {
        const char *name;
        bytes data;
    } cases[] = {
        {"prose", prose(100000, 1)},
        {"zeros", bytes(65536, 0)},
        {"mixed", mixed},
        {"start string", starts_like_table},
        {"287", prose(287, 5)},
        {"288", prose(288, 5)},
        {"289", prose(289, 5)},
        {"306", prose(306, 5)},
        {"307", prose(307, 5)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        long n = round_trip(c.data);
        EXPECT_GT(n, 0);
        EXPECT_LT(n, (long)c.data.size());
    }
}

TEST(KpCksum, EveryCallStartsFromTheSameTable)
{
    bytes a = prose(5000, 11);
    bytes b = prose(5000, 12);
    bytes first(a.size() + 35), other(b.size() + 35), again(a.size() + 35);
    long n1 = lzrw3a_compress(a.data(), first.data(), a.size(), first.size());
    ASSERT_GT(n1, 0);
    ASSERT_GT(lzrw3a_compress(b.data(), other.data(), b.size(), other.size()), 0);
    long n2 = lzrw3a_compress(a.data(), again.data(), a.size(), again.size());
    ASSERT_EQ(n1, n2);
    EXPECT_EQ(memcmp(first.data(), again.data(), (size_t)n1), 0);
}

TEST(KpCksum, BlockDecompressionKeeps288BytesFree)
{
    bytes data = prose(10000, 21);
    bytes packed(data.size() + 35);
    long n = lzrw3a_compress(data.data(), packed.data(), data.size(), packed.size());
    ASSERT_GT(n, 0);
    bytes back(data.size() + 288);
    EXPECT_EQ(lzrw3a_decompress(packed.data(), (size_t)n, back.data(), data.size() + 287), -1);
    EXPECT_EQ(lzrw3a_decompress(packed.data(), (size_t)n, back.data(), data.size() + 288), (long)data.size());
    EXPECT_EQ(lzrw3a_decompress(packed.data(), (size_t)n, back.data(), 100), -1);
    EXPECT_EQ(lzrw3a_decompress(nullptr, (size_t)n, back.data(), back.size()), -1);
    EXPECT_EQ(lzrw3a_decompress(packed.data(), 0, back.data(), back.size()), 0);
}

TEST(KpCksum, DamagedInputStaysInsideTheBuffers)
{
    // Garbage must end in -1 or a length within the room; the sanitizers catch any stray access.
    for (uint32_t seed = 1; seed <= 300; seed++) {
        bytes src = noise(seed * 7 % 700, seed);
        bytes dst(1000);
        long n = lzrw3a_decompress(src.data(), src.size(), dst.data(), dst.size());
        EXPECT_TRUE(n == -1 || (n >= 0 && n <= 1000 - 288)) << "seed " << seed << ": " << n;
        EXPECT_LE(lzw_decode(src.data(), src.size(), dst.data(), dst.size()), dst.size());
    }
}

// ---- LZW ----

// Packs codes least significant bit first at a fixed width.
bytes pack_codes(const std::vector<unsigned> &codes, unsigned width)
{
    bytes b;
    uint32_t acc = 0;
    unsigned bits = 0;
    for (unsigned c : codes) {
        acc |= c << bits;
        bits += width;
        while (bits >= 8) {
            b.push_back((unsigned char)acc);
            acc >>= 8;
            bits -= 8;
        }
    }
    if (bits > 0) b.push_back((unsigned char)acc);
    return b;
}

std::string decode_text(const bytes &src, size_t cap)
{
    std::string out(cap, '\0');
    size_t n = lzw_decode(src.data(), src.size(), out.data(), cap);
    out.resize(n);
    return out;
}

TEST(KpCksum, LzwDecodesHandMadeStreams)
{
    // a, b, 257 ("ab"), then 259: the code being defined ("ab" + "a").
    EXPECT_EQ(decode_text(pack_codes({'a', 'b', 257, 259}, 9), 64), "abababa");
    // A stream that starts with a clear code holds nothing.
    EXPECT_EQ(decode_text(pack_codes({256, 'a', 'b'}, 9), 64), "");
    // A code not defined yet ends the data.
    EXPECT_EQ(decode_text(pack_codes({'x', 'y', 300, 'z'}, 9), 64), "xy");
    // Too few bits for one code.
    EXPECT_EQ(decode_text(bytes{'a'}, 64), "");
    EXPECT_EQ(lzw_decode(nullptr, 4, nullptr, 4), 0u);
    // A full destination stops the decoding inside a string.
    EXPECT_EQ(decode_text(pack_codes({'a', 'b', 257, 259}, 9), 5), "ababa");
}

TEST(KpCksum, LzwDecodesCompressProgramOutput)
{
    std::string compress = find_peer("compress");
    if (compress.empty()) GTEST_SKIP() << "compress is not installed (scripts/setup installs ncompress)";
    kptest::tempdir dir;

    // Prose, then noise, then prose again: the table fills, widths grow to 16 bits, and the
    // writer clears its table when the noise spoils the ratio.
    bytes changing = prose(300000, 31);
    bytes mid = noise(300000, 32);
    bytes end = prose(200000, 33);
    changing.insert(changing.end(), mid.begin(), mid.end());
    changing.insert(changing.end(), end.begin(), end.end());

    struct {
        const char *name;
        bytes data;
    } cases[] = {
        {"short", prose(40, 1)}, {"prose", prose(150000, 2)}, {"zeros", bytes(500000, 0)},
        {"changing", changing},  {"empty", bytes{}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string in = dir.file(std::string(c.name) + ".in");
        std::string out = dir.file(std::string(c.name) + ".Z");
        ASSERT_NO_FATAL_FAILURE(write_file(in, c.data));
        // Status 2 says the output did not shrink; the stream is written all the same.
        int rc = run_peer({compress, "-c"}, in, out);
        ASSERT_TRUE(rc == 0 || rc == 2) << "compress exit status " << rc;
        bytes z = read_file(out);
        ASSERT_GE(z.size(), 3u);
        ASSERT_EQ(z[0], 0x1f);
        ASSERT_EQ(z[1], 0x9d);
        ASSERT_EQ(z[2] & 0x1f, 16) << "expected 16-bit codes";

        bytes got(c.data.size() + 1);
        size_t n = lzw_decode(z.data() + 3, z.size() - 3, got.data(), got.size());
        ASSERT_EQ(n, c.data.size());
        got.resize(n);
        EXPECT_TRUE(got == c.data) << "decoded data differs";

        if (c.data.size() > 10) {
            // A destination half the size is filled exactly with the first half.
            bytes half(c.data.size() / 2);
            EXPECT_EQ(lzw_decode(z.data() + 3, z.size() - 3, half.data(), half.size()), half.size());
            EXPECT_EQ(memcmp(half.data(), c.data.data(), half.size()), 0);
        }
    }
}

} // namespace
