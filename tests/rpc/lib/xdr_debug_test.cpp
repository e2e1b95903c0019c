// RPC statistics and debug markers: the fragment limit from "fragmax", the
// two-line statistics file with its checksums, the "no" markers, removal on
// close, and names planted in the checksums folder that are not regular files.
#include "rpc/lib/xdr_debug.h"
#include "rpc/lib/xdr_rec.h"
#include "tests/support/freshprocess.h"
#include "tests/support/tempdir.h"
#include "tests/support/textfiles.h"

#include <algorithm>
#include <arpa/inet.h>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sstream>
#include <stdio.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

struct dirs {
    kptest::tempdir root;
    std::string debug = root.path() + "/debug";
    std::string sums = root.path() + "/checksums";
    dirs(bool with_sums = true)
    {
        mkdir(debug.c_str(), 0755);
        if (with_sums) mkdir(sums.c_str(), 0755);
        setenv("BXR_DEBUG_DIR", debug.c_str(), 1);
        setenv("BXR_CHECKSUMS_DIR", sums.c_str(), 1);
        x_debug_init_vars();
    }
    void marker(const std::string &name, const std::string &text = "") const
    {
        std::ofstream(debug + "/" + name) << text;
    }
};

using kptest::slurp;

bool exists(const std::string &path)
{
    struct stat sb;
    return lstat(path.c_str(), &sb) == 0;
}

// Input of one fragment header, read through a record-marking stream.
struct header_src {
    std::string bytes;
    size_t at = 0;
};

int src_read(void *h, char *buf, int len)
{
    header_src *s = static_cast<header_src *>(h);
    size_t n = std::min((size_t)len, s->bytes.size() - s->at);
    if (n == 0) return -1;
    memcpy(buf, s->bytes.data() + s->at, n);
    s->at += n;
    return (int)n;
}

int src_write(void *, const char *, int len)
{
    return len;
}

unsigned long told;
void on_exceeded(void *, unsigned long len)
{
    told = len;
}

// The length the limit's callback hears for a header announcing len bytes (0: accepted).
unsigned long refused_length(x_debug_rec *rec, unsigned long len)
{
    header_src src;
    char h[4] = {(char)(0x80 | (len >> 24)), (char)(len >> 16), (char)(len >> 8), (char)len};
    src.bytes.assign(h, 4);
    XDR x;
    EXPECT_EQ(__krzm_xdrrec_create(&x, 0, 0, &src, src_read, src_write), 1);
    x.x_op = XDR_DECODE;
    EXPECT_EQ(x_debug_setup(rec, &x, -1, "fragtest", on_exceeded, nullptr), 1);
    told = 0;
    EXPECT_EQ(__krzm_xdrrec_skiprecord(&x, 0), 1);
    int32_t v;
    (void)__krzm_xdr_int32_t(&x, &v);
    x_debug_close(rec, &x, 1);
    xdr_destroy(&x);
    return told;
}

TEST(XdrDebug, FragmaxMarkerSetsTheLimit)
{
    if (!kptest::in_fresh_process()) return; // the folders are fixed once per process
    dirs d;
    struct row {
        const char *text; // null: no marker
        unsigned long limit;
    } rows[] = {
        {nullptr, 104857600}, {"0", 104857600}, {"no number", 104857600}, {"4096\n", 4096}, {"  77", 77}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.text != nullptr ? r.text : "(none)");
        unlink((d.debug + "/fragmax").c_str());
        if (r.text != nullptr) d.marker("fragmax", r.text);
        x_debug_rec rec;
        x_debug_init(&rec);
        EXPECT_EQ(refused_length(&rec, r.limit + 1), r.limit + 1);
        x_debug_init(&rec);
        EXPECT_EQ(refused_length(&rec, r.limit), 0u);
    }
}

TEST(XdrDebug, StatisticsFileHoldsCountsAndChecksumsThenGoesOnClose)
{
    if (!kptest::in_fresh_process()) return; // the folders are fixed once per process
    dirs d;
    // A TCP connection on the loopback gives the name with both addresses.
    int lsock = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(lsock, (struct sockaddr *)&a, sizeof a), 0);
    ASSERT_EQ(listen(lsock, 1), 0);
    socklen_t alen = sizeof a;
    ASSERT_EQ(getsockname(lsock, (struct sockaddr *)&a, &alen), 0);
    int c = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(c, (struct sockaddr *)&a, sizeof a), 0);
    struct sockaddr_in local = {};
    socklen_t llen = sizeof local;
    ASSERT_EQ(getsockname(c, (struct sockaddr *)&local, &llen), 0);

    x_debug_rec rec;
    x_debug_init(&rec);
    ASSERT_EQ(x_debug_setup(&rec, nullptr, c, "nsrexec_clnt", nullptr, nullptr), 1);
    std::string name = "nsrexec_clnt,pid_" + std::to_string(getpid()) +
                       ",127.0.0.1:" + std::to_string(ntohs(local.sin_port)) +
                       "-127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    EXPECT_EQ(std::string(rec.name), name);
    std::string path = d.sums + "/" + name;
    ASSERT_TRUE(exists(path));
    struct stat sb;
    ASSERT_EQ(stat(path.c_str(), &sb), 0);
    EXPECT_EQ(
        sb.st_mode & 0777, 0644u & ~[] {
            mode_t m = umask(0);
            umask(m);
            return m;
        }());

    x_debug_stats(&rec, &rec.sent, "abc", 3);
    x_debug_stats(&rec, &rec.rcvd, "\xff", 1);
    rec.rcvd.nblock++;
    x_debug_write_stats(&rec);
    // crc: rotate right by one bit, then add the byte: 97, 0x80000092, 0x400000AC.
    EXPECT_EQ(slurp(path), "WROTE:\tcrc 1073741996\tsum        294\tcnt          3\n"
                           " READ:\tcrc        255\tsum        255\tcnt          1\tnblock   1\n");
    x_debug_close(&rec, nullptr, 1);
    EXPECT_FALSE(exists(path));
    close(c);
    close(lsock);
}

TEST(XdrDebug, MarkersDecideFileCountsAndRemoval)
{
    if (!kptest::in_fresh_process()) return; // the folders are fixed once per process
    struct row {
        const char *name;
        const char *marker; // made in the debug folder, or null
        int remove;         // argument of x_debug_close
        bool file;          // a statistics file is made
        bool cntonly;       // counting without checksums
        bool kept;          // the file is still there after close
    } rows[] = {
        {"nsrmmdb_clnt", nullptr, 1, true, false, false},
        {"nsrmmdb_clnt", "nonsrmmdb_clnt", 1, false, true, false},
        {"nsrmmdb_clnt", "nonsrmmdb", 1, false, true, false},
        {"nsrmmdbserv", "nonsrmmdb", 1, false, true, false},
        {"nsrmmdb", "nonsrm", 1, true, false, false},
        {"nsrmmdb_clnt", "cntonly", 1, true, true, false},
        {"nsrmmdb_clnt", "noremove", 1, true, false, true},
        {"nsrmmdb_clnt", nullptr, 0, true, false, true},
    };
    dirs d; // the folders are fixed once per process
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.name) + " / " + (r.marker ? r.marker : "-"));
        if (r.marker != nullptr) d.marker(r.marker);
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        x_debug_rec rec;
        x_debug_init(&rec);
        ASSERT_EQ(x_debug_setup(&rec, nullptr, p[0], r.name, nullptr, nullptr), 1);
        EXPECT_EQ(rec.enabled, 1);
        EXPECT_EQ(rec.cntonly, r.cntonly ? 1 : 0);
        std::string path =
            d.sums + "/" + r.name + ",pid_" + std::to_string(getpid()) + ",fd" + std::to_string(p[0]);
        EXPECT_EQ(exists(path), r.file);
        EXPECT_EQ(rec.fd > 2, r.file);
        x_debug_stats(&rec, &rec.sent, "xy", 2);
        if (r.file) {
            EXPECT_NE(slurp(path).find("cnt          2"), std::string::npos);
        }
        x_debug_close(&rec, nullptr, r.remove);
        EXPECT_EQ(exists(path), r.file && r.kept);
        EXPECT_EQ(rec.enabled, 0);
        if (r.marker != nullptr) unlink((d.debug + "/" + r.marker).c_str());
        unlink(path.c_str());
        close(p[0]);
        close(p[1]);
    }
}

TEST(XdrDebug, WithoutChecksumsFolderOnlyCounts)
{
    if (!kptest::in_fresh_process()) return; // the folders are fixed once per process
    dirs d(false);
    x_debug_rec rec;
    x_debug_init(&rec);
    ASSERT_EQ(x_debug_setup(&rec, nullptr, 5, "nsrjob_clnt", nullptr, nullptr), 1);
    EXPECT_EQ(rec.enabled, 1);
    EXPECT_EQ(rec.cntonly, 1);
    EXPECT_LE(rec.fd, 2);
    x_debug_stats(&rec, &rec.sent, "abcd", 4);
    EXPECT_EQ(rec.sent.cnt, 4u);
    EXPECT_EQ(rec.sent.crc, 0u);
    x_debug_close(&rec, nullptr, 1);
}

TEST(XdrDebug, NonRegularNamesAreRefusedAndLeftUntouched)
{
    if (!kptest::in_fresh_process()) return; // the folders are fixed once per process
    dirs d;
    for (const char *kind : {"symlink", "directory", "fifo"}) {
        SCOPED_TRACE(kind);
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        std::string conn = std::string("conn") + kind;
        std::string path =
            d.sums + "/" + conn + ",pid_" + std::to_string(getpid()) + ",fd" + std::to_string(p[0]);
        std::string target = d.root.path() + "/precious" + kind;
        std::ofstream(target) << "keep me";
        if (std::string(kind) == "symlink")
            ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
        else if (std::string(kind) == "directory")
            ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
        else
            ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
        x_debug_rec rec;
        x_debug_init(&rec);
        ASSERT_EQ(x_debug_setup(&rec, nullptr, p[0], conn.c_str(), nullptr, nullptr), 1);
        EXPECT_LE(rec.fd, 2);
        x_debug_stats(&rec, &rec.sent, "data", 4);
        x_debug_close(&rec, nullptr, 1);
        EXPECT_EQ(slurp(target), "keep me");
        EXPECT_TRUE(exists(path)); // not ours to remove
        close(p[0]);
        close(p[1]);
    }
}

TEST(XdrDebug, NoabortconnNeedsItsMarker)
{
    if (!kptest::in_fresh_process()) return; // the folders are fixed once per process
    dirs d;
    EXPECT_EQ(x_noabortconn(), 0);
    d.marker("noabortconn");
    EXPECT_EQ(x_noabortconn(), 1);
}

} // namespace
