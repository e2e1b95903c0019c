// The old holey recover: streams of offset-tagged pieces written into a
// file, with seeks only where a piece does not follow the previous one, the
// final zero byte of a file that ends in a hole, and damaged streams.
#include "bxr/libasm/asmholes.h"
#include "bxr/libasm/asmrecover.h"
#include "tests/support/tempdir.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace
{

std::string slurp(const std::string &p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// An old holey stream of pieces (offset, data); cut after `keep` bytes when given.
std::vector<char> stream(const std::vector<std::pair<uint32_t, std::string>> &pieces, bool end = true)
{
    std::vector<char> buf(1 << 20);
    XDR x;
    __krzm_xdrmem_create(&x, buf.data(), (unsigned)buf.size(), XDR_ENCODE);
    for (const auto &p : pieces) {
        bool_t more = 1;
        std::string b(4, '\0');
        uint32_t be = htonl(p.first);
        memcpy(&b[0], &be, 4);
        b += p.second;
        char *d = &b[0];
        unsigned n = (unsigned)b.size();
        EXPECT_TRUE(__krzm_xdr_bool(&x, &more) && __krzm_xdr_bytes(&x, &d, &n, 1 << 20));
    }
    bool_t no = 0;
    if (end) {
        EXPECT_TRUE(__krzm_xdr_bool(&x, &no));
    }
    buf.resize(xdr_getpos(&x));
    xdr_destroy(&x);
    return buf;
}

int recover(std::vector<char> &buf, const std::string &path, uint64_t size, unsigned *consumed = nullptr)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    XDR x;
    __krzm_xdrmem_create(&x, buf.data(), (unsigned)buf.size(), XDR_DECODE);
    asm_rcvfile rf = asm_rcvfile_init(path.c_str(), fd);
    int r = holey_recover(&x, &rf, size, 0);
    if (consumed != nullptr) *consumed = xdr_getpos(&x);
    xdr_destroy(&x);
    close(fd);
    return r;
}

TEST(HoleyRecover, OldPiecesAtTheirOffsets)
{
    kptest::tempdir d;
    std::string f = d.path() + "/f";
    std::string a(5000, 'a'), b(3000, 'b'), c(100, 'c');
    struct {
        const char *what;
        std::vector<std::pair<uint32_t, std::string>> pieces;
        uint64_t size;
        std::string want;
    } cases[] = {
        {"contiguous pieces", {{0, a}, {5000, b}}, 8000, a + b},
        {"hole in the middle", {{0, a}, {70000, b}}, 73000, a + std::string(65000, '\0') + b},
        {"leading hole, trailing hole",
         {{8192, c}},
         20000,
         std::string(8192, '\0') + c + std::string(11708, '\0')},
        {"last piece ends at the size", {{100, c}}, 200, std::string(100, '\0') + c},
        {"empty file", {}, 0, ""},
        {"only a hole", {}, 4096, std::string(4096, '\0')},
    };
    for (const auto &cs : cases) {
        SCOPED_TRACE(cs.what);
        std::vector<char> s = stream(cs.pieces);
        unsigned used = 0;
        EXPECT_EQ(recover(s, f, cs.size, &used), 3);
        EXPECT_EQ(used, s.size());
        EXPECT_EQ(slurp(f), cs.want);
    }
    // the middle hole stays a hole on a file system that keeps holes
    std::vector<char> s = stream({{0, a}, {1 << 20, b}});
    ASSERT_EQ(recover(s, f, (1 << 20) + 3000), 3);
    struct stat st;
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    EXPECT_LT(st.st_blocks * 512, 512 * 1024);

    // damaged streams: the file's status says the stream cannot be used
    std::vector<char> cut = stream({{0, a}}, false);
    EXPECT_EQ(recover(cut, f, 5000), 5);
    std::vector<char> cut2 = stream({{0, a}});
    cut2.resize(cut2.size() / 2);
    EXPECT_EQ(recover(cut2, f, 5000), 5);
    std::vector<char> tiny = stream({{0, ""}});
    tiny[7] = 2; // a byte string shorter than its offset word
    tiny.resize(12);
    EXPECT_EQ(recover(tiny, f, 5000), 5);
}

} // namespace
