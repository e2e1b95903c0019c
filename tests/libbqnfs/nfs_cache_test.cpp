// The buffer cache against a file server in memory: data written comes back
// the same, unstable writes are committed once per 80 buffers, a changed
// verifier makes every dirty buffer be sent again stable, a server that keeps
// answering with 0 bytes or with more bytes than asked fails with error 5
// instead of looping or overrunning, and dirty buffers reach the server before
// their entry is destroyed.
#include "tests/libbqnfs/nfsfake.h"

#include <errno.h>

// A null error counts as 0, so one comparison covers success and an expected errno alike. The
// error is only read here; the caller still has to free it.
static int err_no(errinfo *e)
{
    return e == nullptr ? 0 : ERR_CODE_NUMBER(e->code);
}

// Byte i is (i * 31 + seed) mod 256, so seed 1 starts 1, 32, 63. Two different seeds below 256
// differ at every position, which lets a test tell old contents from newly written ones.
static std::string pattern(size_t n, int seed)
{
    std::string s(n, 0);
    for (size_t i = 0; i < n; i++)
        s[i] = (char)((i * 31 + seed) & 0xff);
    return s;
}

TEST(NfsCache, WrittenDataReadsBackAfterCommit)
{
    nfsfake::file f(4096);
    // 10000 is no multiple of 4096: two full blocks and a tail of 1808 bytes, so a partly filled
    // last buffer is covered too.
    std::string d = pattern(10000, 1);
    ASSERT_EQ(f.write(d, 0), nullptr);
    EXPECT_GT(f.fh->dirty_count, 0);
    ASSERT_EQ(nfs_io_flush(f.fh), nullptr);
    EXPECT_EQ(f.fh->dirty_count, 0);
    EXPECT_EQ(f.srv.data, d);
    std::string back;
    for (uint64_t off = 0;;) {
        // 3000 does not divide 4096, so the second full step, bytes 3000 to 5999, crosses a buffer
        // boundary. The offset moves on by what was returned, so short reads are accepted.
        char buf[3000];
        uint64_t got = 0;
        int eof = 0;
        ASSERT_EQ(nfs_cache_read(f.fh, buf, sizeof buf, off, &got, &eof), nullptr);
        back.append(buf, got);
        off += got;
        // Stopping on 0 bytes as well keeps a missing end-of-file flag from looping forever; lost
        // data then shows in the comparison below.
        if (eof || got == 0) break;
    }
    EXPECT_EQ(back, d);
}

TEST(NfsCache, EightyDirtyBuffersCostOneCommit)
{
    nfsfake::file f(1024);
    std::string d = pattern(80 * 1024, 2);
    // No flush follows, so the one COMMIT counted below must come from within the write itself,
    // when the 80th buffer fills.
    ASSERT_EQ(f.write(d, 0), nullptr);
    EXPECT_EQ(f.srv.calls[NFSPROC3_WRITE], 80);
    EXPECT_EQ(f.srv.calls[NFSPROC3_COMMIT], 1);
    EXPECT_EQ(f.fh->dirty_count, 0);
    EXPECT_EQ(f.srv.data, d);
}

TEST(NfsCache, ChangedVerifierResendsDirtyBuffersStable)
{
    nfsfake::file f(1024);
    std::string d = pattern(5 * 1024, 3);
    ASSERT_EQ(f.write(d, 0), nullptr);
    ASSERT_EQ(f.fh->dirty_count, 5);
    f.srv.lose_on_commit = 1;
    // Forgets the modes of the first round of WRITEs, so that the list holds just what the flush
    // sends: one entry for each of the five buffers.
    f.srv.write_stable.clear();
    ASSERT_EQ(nfs_io_flush(f.fh), nullptr);
    ASSERT_EQ(f.srv.write_stable.size(), 5u);
    for (int s : f.srv.write_stable)
        EXPECT_EQ(s, (int)FILE_SYNC);
    EXPECT_EQ(f.fh->dirty_count, 0);
    EXPECT_EQ(f.srv.data, d);
}

TEST(NfsCache, SyncWriteLeavesNothingDirty)
{
    nfsfake::file f(1024);
    ASSERT_EQ(f.write(pattern(3000, 4), 0, 1), nullptr);
    EXPECT_EQ(f.fh->dirty_count, 0);
    EXPECT_EQ(f.srv.calls[NFSPROC3_COMMIT], 0);
    EXPECT_EQ(f.srv.data, pattern(3000, 4));
}

TEST(NfsCache, WriteIntoDirtyBufferLandsInPlace)
{
    nfsfake::file f(1024);
    std::string d = pattern(1024, 5);
    ASSERT_EQ(f.write(d, 0), nullptr);
    uint64_t used = 0;
    // Bytes 100 to 102 lie inside the 1024-byte buffer that is still dirty. The flush must deliver
    // the old bytes around them as well as the new ones.
    ASSERT_EQ(nfs_cache_write(f.fh, "XYZ", 3, 100, 0, &used), nullptr);
    EXPECT_EQ(used, 3u);
    d.replace(100, 3, "XYZ");
    ASSERT_EQ(nfs_io_flush(f.fh), nullptr);
    EXPECT_EQ(f.srv.data, d);
}

// A server that answers with no bytes and no end of file, or with more bytes
// than were asked for, gets error 5 and the loops end.
TEST(NfsCache, FaultyReplyCountsFailWithIoError)
{
    // A count of 1 lets the repeated call succeed; a count of 5 outlasts the retry, so the error
    // must come back while zero answers are still left.
    struct {
        const char *name;
        int zero_reads, zero_writes, extra;
        int reading;
        int want; // errno expected, 0 for success
    } cases[] = {
        {"one zero READ is repeated", 1, 0, 0, 1, 0}, {"zero READ twice", 5, 0, 0, 1, EIO},
        {"READ longer than asked", 0, 0, 7, 1, EIO},  {"one zero WRITE is repeated", 0, 1, 0, 0, 0},
        {"zero WRITE twice", 0, 5, 0, 0, EIO},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        nfsfake::file f(1024);
        f.srv.data = f.srv.unstable = pattern(2000, 6);
        fattr3 a;
        f.srv.attrs(&a);
        // Gives the entry the file's size of 2000 bytes, so a read of 1024 at offset 0 lies wholly
        // inside the file.
        nfs_fh_set_attrs(f.fh, &a);
        f.srv.zero_reads = c.zero_reads;
        f.srv.zero_writes = c.zero_writes;
        f.srv.extra_read_bytes = c.extra;
        errinfo *e;
        if (c.reading) {
            // The 64 spare bytes hold a known value. The 7 extra bytes of the overlong reply would
            // land there, inside the vector, and change buf[1024].
            std::vector<char> buf(1024 + 64, 0x5a);
            uint64_t got = 0;
            int eof = 0;
            e = nfs_cache_read(f.fh, buf.data(), 1024, 0, &got, &eof);
            if (c.want == 0) {
                EXPECT_EQ(got, 1024u);
                EXPECT_EQ(std::string(buf.data(), 1024), f.srv.data.substr(0, 1024));
            }
            EXPECT_EQ(buf[1024], 0x5a) << "nothing lands past the asked bytes";
        } else {
            e = f.write(pattern(500, 7), 0);
        }
        EXPECT_EQ(err_no(e), c.want);
        if (e != nullptr) err_free(e);
        // Bounds the retries: even with five zero answers prepared, the client may send at most
        // three calls.
        EXPECT_LE(f.srv.calls[NFSPROC3_READ] + f.srv.calls[NFSPROC3_WRITE], 3);
    }
}

TEST(NfsCache, FailedReadIsRememberedByItsBuffer)
{
    nfsfake::file f(1024);
    f.srv.data = f.srv.unstable = pattern(2000, 8);
    fattr3 a;
    f.srv.attrs(&a);
    nfs_fh_set_attrs(f.fh, &a);
    f.srv.zero_reads = 10;
    char buf[100];
    uint64_t got;
    int eof;
    errinfo *e = nfs_cache_read(f.fh, buf, sizeof buf, 0, &got, &eof);
    ASSERT_EQ(err_no(e), EIO);
    err_free(e);
    int reads = f.srv.calls[NFSPROC3_READ];
    // Offset 10 falls into the same 1024-byte buffer as the failed read at 0, so the stored error
    // must answer it.
    e = nfs_cache_read(f.fh, buf, sizeof buf, 10, &got, &eof);
    EXPECT_EQ(err_no(e), EIO);
    err_free(e);
    EXPECT_EQ(f.srv.calls[NFSPROC3_READ], reads) << "the second read asks nothing of the server";
}

TEST(NfsCache, ReadAtOrBeyondSizeIsEndWithoutRead)
{
    nfsfake::file f(1024);
    f.srv.data = f.srv.unstable = pattern(100, 9);
    fattr3 a;
    f.srv.attrs(&a);
    nfs_fh_set_attrs(f.fh, &a);
    char buf[10];
    // Both results start with the opposite of what is expected, so the checks hold only if the
    // call sets them.
    uint64_t got = 1;
    int eof = 0;
    ASSERT_EQ(nfs_cache_read(f.fh, buf, sizeof buf, 100, &got, &eof), nullptr);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(eof, 1);
    EXPECT_EQ(f.srv.calls[NFSPROC3_READ], 0);
}

TEST(NfsCache, NewModifyTimeDropsCleanButKeepsDirtyBuffers)
{
    nfsfake::file f(1024);
    f.srv.data = f.srv.unstable = pattern(2048, 10);
    fattr3 a;
    f.srv.attrs(&a);
    nfs_fh_set_attrs(f.fh, &a);
    char buf[1024];
    uint64_t got;
    int eof;
    ASSERT_EQ(nfs_cache_read(f.fh, buf, sizeof buf, 0, &got, &eof), nullptr);
    // The read left bytes 0 to 1023 in a clean buffer; this write makes a second, dirty one from
    // 1024 to 2047. Only the clean one may go.
    ASSERT_EQ(f.write(pattern(1024, 11), 1024), nullptr);
    ASSERT_EQ(f.fh->buf_count, 2);
    f.srv.attrs(&a);
    // The attributes are fetched afresh after the write, then only the modify time is moved, as if
    // someone else had changed the file.
    a.mtime.seconds += 100;
    nfs_cache_consistency(f.fh, &a, nullptr);
    EXPECT_EQ(f.fh->buf_count, 1);
    EXPECT_EQ(f.fh->dirty_count, 1);
}

TEST(NfsCache, DirtyBuffersAreWrittenBeforeTheirEntryIsDestroyed)
{
    std::string d = pattern(3000, 12);
    nfsfake::server *srv;
    {
        nfsfake::file f(1024);
        ASSERT_EQ(f.write(d, 0), nullptr);
        ASSERT_GT(f.fh->dirty_count, 0);
        f.srv.lose_on_commit = 1; // the destroy must cope with a restarted server too
        kp_mutex_lock(f.conn.conn_lock);
        // No flush was called, so the destroy itself must deliver the 3000 bytes. It runs with the
        // connection lock held, and afterwards the test looks only at the server's data, no longer
        // at the entry.
        nfs_fh_destroy_all(&f.conn);
        kp_mutex_unlock(f.conn.conn_lock);
        EXPECT_EQ(f.srv.data, d);
        srv = &f.srv;
        (void)srv;
    }
}
