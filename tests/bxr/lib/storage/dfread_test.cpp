// The client-direct recover reader over a file device and the appliance
// stand-in: chunk lists with gaps read back byte for byte through the XDR
// stream, back-to-back chunks served by one read-ahead, the end marker, the
// 12-byte cap of a large file-device read, the appliance's straight 1 MiB
// read and its refusal of a buffer below one page, and a new chunk list.
#include "bxr/lib/storage/dfread.h"
#include "bxr/lib/storage/libzqp.h"
#include "bxr/lib/storage/zq_ctable.h"
#include "rpc/lib/xdr_untyped.h"
#include "tests/bxr/lib/support/standin_root.h"
#include "tests/support/tempdir.h"

#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace
{

struct span {
    uint64_t off, len;
};

rlist_t *make_rlist(const std::vector<std::vector<span>> &nodes)
{
    rlist_t *l = (rlist_t *)calloc(1, sizeof *l);
    rchnk_t **tail = &l->chunks;
    for (const auto &n : nodes) {
        rchnk_t *c = (rchnk_t *)calloc(1, sizeof *c);
        c->chunks_len = (uint32_t)n.size();
        c->chunks_val = (clist_t *)calloc(n.size() + 1, sizeof(clist_t));
        for (size_t i = 0; i < n.size(); i++)
            c->chunks_val[i] = {n[i].off, n[i].len, 0};
        *tail = c;
        tail = &c->next;
    }
    return l;
}

std::string pattern(size_t n)
{
    std::string s(n, '\0');
    uint32_t x = 12345;
    for (size_t i = 0; i < n; i++) {
        x = x * 1103515245u + 12345u;
        s[i] = (char)(x >> 16);
    }
    return s;
}

std::string expected(const std::string &file, const std::vector<std::vector<span>> &nodes)
{
    std::string out;
    for (const auto &n : nodes)
        for (const span &s : n)
            out += file.substr(s.off, s.len);
    return out;
}

bool getbytes(XDR *x, char *buf, unsigned int n)
{
    return x->x_ops->x_getbytes(x, buf, n) != 0;
}

// A file device stream over a local file holding data.
struct DfrFiledev : ::testing::Test {
    kptest::tempdir dir;
    std::string path, data;
    dirct_file_rlist_t reply{};
    XDR *x = nullptr;
    void TearDown() override
    {
        if (x != nullptr) xdrdfr_detach(x, nullptr);
        free(reply.name);
        if (reply.rlist != nullptr) __krzm_xdr_free_pointer(xdr_untyped<rlist_t, xdr_rlist_t>, reply.rlist);
        Dfr_buf_sz = DFR_BUF_SZ_DEFAULT;
    }
    void open_stream(size_t size, const std::vector<std::vector<span>> &nodes)
    {
        path = dir.path() + "/ss";
        data = pattern(size);
        std::ofstream(path, std::ios::binary) << data;
        aftdinfo *a = (aftdinfo *)calloc(1, sizeof *a);
        a->nfs_cd = -1;
        a->access_mode = AFTD_ACCESS_LOCAL;
        a->dirsep = '/';
        fsys_handle h = {DEV_TYPE_AFTD, a};
        int fd = -1;
        ASSERT_EQ(fsys_open(&h, path.c_str(), O_RDONLY, 0, 0, &fd), nullptr);
        reply.rsid = 9;
        reply.name = strdup(path.c_str());
        reply.rlist = make_rlist(nodes);
        x = initial_buf(fd, &reply, nullptr, DEV_TYPE_AFTD, a, 0, 0);
        ASSERT_NE(x, nullptr);
        EXPECT_EQ(reply.name, nullptr) << "the stream takes the name over";
        EXPECT_EQ(reply.rlist, nullptr) << "and the chunk list";
    }
    std::string read_all(size_t total, unsigned int step)
    {
        std::string got;
        std::vector<char> buf(step);
        while (got.size() < total) {
            unsigned int n = (unsigned int)std::min<size_t>(step, total - got.size());
            if (!getbytes(x, buf.data(), n)) break;
            got.append(buf.data(), n);
        }
        return got;
    }
};

TEST_F(DfrFiledev, ChunksWithGapsReadBackByteForByteAndEndWithTheMarker)
{
    std::vector<std::vector<span>> nodes = {
        {{0, 100000}, {150000, 700000}}, {}, {{900000, 4000}, {904000, 600000}}};
    ASSERT_NO_FATAL_FAILURE(open_stream(1600000, nodes));
    std::string want = expected(data, nodes);
    std::string got = read_all(want.size(), 4000);
    ASSERT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
    long marker = -1;
    ASSERT_TRUE(x->x_ops->x_getlong(x, &marker)) << "the end marker follows the data";
    EXPECT_EQ(marker, 0);
    char rest[8];
    EXPECT_FALSE(getbytes(x, rest, 5)) << "nothing follows the marker";
}

TEST_F(DfrFiledev, BackToBackChunksComeFromOneReadAhead)
{
    std::vector<std::vector<span>> nodes = {
        {{0, 131072}, {131072, 131072}, {262144, 131072}, {393216, 131072}}};
    ASSERT_NO_FATAL_FAILURE(open_stream(524288, nodes));
    uint64_t before = Dfr_num_reads;
    std::string got = read_all(524288, 1000);
    EXPECT_TRUE(got == data);
    EXPECT_EQ(Dfr_num_reads - before, 1u) << "one vectored read for the buffer's worth";
}

TEST_F(DfrFiledev, EndMarkerByRequestSize)
{
    ASSERT_NO_FATAL_FAILURE(open_stream(8192, {{{0, 8192}}}));
    std::string got = read_all(8192, 8192);
    ASSERT_EQ(got.size(), 8192u);
    drfile_info_t *r = dfr_record(x);
    ASSERT_NE(r, nullptr);
    struct {
        unsigned int want;
        bool ok;
        unsigned int lp;
    } cases[] = {{0, true, 4}, {3, true, 0}, {4, true, 0}, {5, false, 0}, {4096, false, 0}};
    for (const auto &c : cases) {
        char buf[4096];
        memset(buf, 0x55, sizeof buf);
        unsigned int lp = 99;
        char *p = get_dfr_buffer(x, buf, c.want, nullptr, &lp);
        EXPECT_EQ(p != nullptr, c.ok) << c.want;
        if (c.ok) {
            EXPECT_EQ(lp, c.lp) << c.want;
            for (unsigned int i = 0; i < c.want; i++) {
                EXPECT_EQ(buf[i], 0) << c.want;
            }
            if (c.want == 0) {
                EXPECT_EQ(memcmp(p, "\0\0\0\0", 4), 0);
            }
        } else {
            EXPECT_EQ(lp, 0u);
        }
    }
}

TEST_F(DfrFiledev, LargeReadLeavesAtMostTwelveBytesOfReadAhead)
{
    ASSERT_NO_FATAL_FAILURE(open_stream(1048576, {{{0, 1048576}}}));
    std::vector<char> buf(600000);
    unsigned int lp = 0;
    char *p = get_dfr_buffer(x, buf.data(), 600000, nullptr, &lp);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(lp, 12u);
    EXPECT_EQ(memcmp(buf.data(), data.data(), 600000), 0);
    EXPECT_EQ(memcmp(p, data.data() + 600000, 12), 0) << "the read-ahead holds the next bytes";
}

TEST_F(DfrFiledev, ARequestLongerThanItsChunkFails)
{
    ASSERT_NO_FATAL_FAILURE(open_stream(10000, {{{0, 100}, {5000, 100}}}));
    std::vector<char> buf(200);
    unsigned int lp = 7;
    EXPECT_EQ(get_dfr_buffer(x, buf.data(), 200, nullptr, &lp), nullptr);
    EXPECT_EQ(lp, 0u);
}

TEST_F(DfrFiledev, ANewChunkListContinuesAtItsFirstChunk)
{
    ASSERT_NO_FATAL_FAILURE(open_stream(300000, {{{0, 1000}}}));
    std::string got = read_all(1000, 1000);
    EXPECT_TRUE(got == data.substr(0, 1000));
    rlist_t *next = make_rlist({{{200000, 50000}, {10, 20}}});
    ASSERT_EQ(df_read(x, next), nullptr);
    __krzm_xdr_free_pointer(xdr_untyped<rlist_t, xdr_rlist_t>, next);
    got = read_all(50020, 20);
    EXPECT_TRUE(got == data.substr(200000, 50000) + data.substr(10, 20));
}

TEST_F(DfrFiledev, ChunkOffsetsPastTheFileEndFailCleanly)
{
    ASSERT_NO_FATAL_FAILURE(open_stream(1000, {{{0, 1000}, {UINT64_MAX - 10, 100}}}));
    std::string got = read_all(1000, 1000);
    EXPECT_EQ(got.size(), 1000u);
    char buf[64];
    EXPECT_FALSE(getbytes(x, buf, 64)) << "a chunk the file does not hold gives a decoding failure";
}

// The appliance stand-in: a file written through the one file interface.
struct DfrAppliance : ::testing::Test {
    kptest::tempdir dir;
    zqinfo *z = nullptr;
    std::string data;
    dirct_file_rlist_t reply{};
    XDR *x = nullptr;
    void SetUp() override
    {
        kptest::standin_root(dir.path());
        for (const char *d : {"/zq1", "/zq1/su1", "/zq1/su1/dev"})
            mkdir((dir.path() + d).c_str(), 0755);
        z = (zqinfo *)calloc(1, sizeof *z);
        z->cd = -1;
        z->host = strdup("zq1");
        z->device_path = strdup("su1/dev");
        z->user = strdup("backup");
        z->password = strdup("pw");
        zq_wrapper_init(63, 1, 0);
        ASSERT_EQ(zq_connection_init(z, (std::string(KP_PLATFORM_LIBDIR) + "/libQuoralink.so").c_str(), 0, -1,
                                     1, 0, 0),
                  nullptr);
    }
    void TearDown() override
    {
        if (x != nullptr) {
            xdrdfr_detach(x, nullptr);
        } else if (z != nullptr) {
            err_free(zq_connection_fini(z));
            xfree_zqinfo(z);
            free(z);
        }
        free(reply.name);
        if (reply.rlist != nullptr) __krzm_xdr_free_pointer(xdr_untyped<rlist_t, xdr_rlist_t>, reply.rlist);
        Dfr_buf_sz = DFR_BUF_SZ_DEFAULT;
    }
    void open_stream(size_t size, const std::vector<std::vector<span>> &nodes)
    {
        fsys_handle h = {DEV_TYPE_ZQ, z};
        data = pattern(size);
        int fd = -1;
        ASSERT_EQ(fsys_open(&h, "/su1/dev/ss", O_RDWR | O_CREAT | O_TRUNC, 0640, 0, &fd), nullptr);
        ASSERT_EQ(fsys_write(&h, fd, data.data(), (int)data.size(), 0), (int)data.size());
        ASSERT_EQ(fsys_close(&h, fd), nullptr);
        ASSERT_EQ(fsys_open(&h, "/su1/dev/ss", O_RDONLY, 0, 0, &fd), nullptr);
        reply.name = strdup("/su1/dev/ss");
        reply.rlist = make_rlist(nodes);
        x = initial_buf(fd, &reply, nullptr, DEV_TYPE_ZQ, z, 0, 0);
        ASSERT_NE(x, nullptr);
    }
};

TEST_F(DfrAppliance, AMebibyteReadGoesStraightIntoTheCallersBuffer)
{
    ASSERT_NO_FATAL_FAILURE(open_stream(2 * 1048576, {{{0, 2 * 1048576}}}));
    std::vector<char> buf(1048576);
    uint64_t before = Dfr_num_reads;
    unsigned int lp = 99;
    char *p = get_dfr_buffer(x, buf.data(), 1048576, nullptr, &lp);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(lp, 0u);
    EXPECT_EQ(Dfr_num_reads - before, 1u);
    EXPECT_EQ(memcmp(buf.data(), data.data(), 1048576), 0);
}

TEST_F(DfrAppliance, ChunksReadBackByteForByte)
{
    std::vector<std::vector<span>> nodes = {{{5, 70000}, {70005, 3}, {100000, 600001}}, {{40000, 1000}}};
    ASSERT_NO_FATAL_FAILURE(open_stream(800000, nodes));
    std::string want = expected(data, nodes);
    std::string got;
    std::vector<char> buf(1000);
    while (got.size() < want.size()) {
        unsigned int n = (unsigned int)std::min<size_t>(1000, want.size() - got.size());
        if (got.size() == 70000) n = 3; // the three-byte chunk is read alone
        ASSERT_TRUE(getbytes(x, buf.data(), n)) << got.size();
        got.append(buf.data(), n);
    }
    EXPECT_TRUE(got == want);
}

TEST_F(DfrAppliance, ABufferBelowOnePageIsRefused)
{
    Dfr_buf_sz = 32767;
    dirct_file_rlist_t r{};
    r.name = strdup("/su1/dev/ss");
    r.rlist = make_rlist({{{0, 10}}});
    EXPECT_EQ(initial_buf(-1, &r, nullptr, DEV_TYPE_ZQ, z, 0, 1), nullptr);
    EXPECT_NE(r.name, nullptr) << "a refused stream takes nothing over";
    free(r.name);
    __krzm_xdr_free_pointer(xdr_untyped<rlist_t, xdr_rlist_t>, r.rlist);
}

} // namespace
