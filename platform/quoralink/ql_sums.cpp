/*
** The appliance's own integrity check of stored bytes: for a file that keeps
** sums (opened for writing with ZQP_O_SUMS), a CRC-32 of every 4 KiB block of
** its own bytes (zeros past its end or in a hole), kept when the block is
** written or copied and checked whenever it is served (zqp_read, the checksum
** calls, copies made of bytes, zqpstub_read), also where another file refers
** to it. Bytes changed behind the library (a failing disk, the test helpers'
** damage) are then refused with 5011 naming the offset, never served. Files
** that never asked for sums keep none and are read as before.
**
** A file carries the id of its record in its attribute "user.zqpstub.sums"
** (16 hex digits); the record is ".zqpstub/sums/<id>", 4 bytes per block
** (little-endian), 0 for a block with no sum. A file written before sums were
** kept has no record, and a block of none (a hole, a range copied in by a
** reflink, the tail of a file grown by a truncate) has 0: those are read as
** before, unchecked. A folder whose files take no user attributes keeps none.
*/
#include "platform/quoralink/ql_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

namespace
{

const char SUMS_ATTR[] = "user.zqpstub.sums";
const uint64_t BLOCK = QL_SUM_BLOCK;

std::string idname(uint64_t id)
{
    char b[17];
    snprintf(b, sizeof b, "%016llx", (unsigned long long)id);
    return b;
}

/* The id of the record fd's file names, 0 for none (or a value that is no id). */
uint64_t sums_id(int fd)
{
    char buf[32];
    ssize_t n = fgetxattr(fd, SUMS_ATTR, buf, sizeof buf);
    if (n != 16) return 0;
    uint64_t v = 0;
    for (int i = 0; i < 16; i++) {
        char c = buf[i];
        unsigned d = c >= '0' && c <= '9'   ? (unsigned)(c - '0')
                     : c >= 'a' && c <= 'f' ? (unsigned)(c - 'a' + 10)
                                            : 16;
        if (d == 16) return 0;
        v = v << 4 | d;
    }
    return v;
}

/* ".zqpstub/sums" of the appliance (O_PATH), made when create; -1 when there is none. */
int sums_dir(ql_appliance *a, bool create)
{
    if (a->privfd < 0) return -1;
    int fd = openat(a->privfd, "sums", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && create && errno == ENOENT) {
        mkdirat(a->privfd, "sums", 0700);
        fd = openat(a->privfd, "sums", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    return fd;
}

/* Opens the record of fd's file (flags as open); with create a file without one gets one. -1 when none. */
int open_record(ql_appliance *a, int fd, bool create)
{
    uint64_t id = sums_id(fd);
    if (!id && !create) return -1;
    int dir = sums_dir(a, create);
    if (dir < 0) return -1;
    int rfd = -1;
    if (id) {
        rfd = openat(dir, idname(id).c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | (create ? O_CREAT : 0), 0600);
    } else {
        /* The record is made before the file names it: no file names a record that is not there. */
        while (id == 0)
            if (getrandom(&id, sizeof id, 0) != (ssize_t)sizeof id) break;
        std::string name = idname(id);
        rfd = id ? openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600) : -1;
        if (rfd >= 0 && fsetxattr(fd, SUMS_ATTR, name.data(), name.size(), XATTR_CREATE) != 0) {
            /* No user attributes here, or another writer named one first: use that one. */
            close(rfd);
            unlinkat(dir, name.c_str(), 0);
            rfd = errno == EEXIST ? open_record(a, fd, false) : -1;
        }
    }
    close(dir);
    return rfd;
}

/* The sum of one block as kept: never 0, which means "no sum". */
uint32_t block_sum(const unsigned char *data, size_t n)
{
    static const unsigned char zeros[QL_SUM_BLOCK] = {};
    uLong c = crc32(0L, Z_NULL, 0);
    c = crc32(c, data, (uInt)n);
    if (n < BLOCK) c = crc32(c, zeros, (uInt)(BLOCK - n));
    uint32_t v = (uint32_t)c;
    return v ? v : 1;
}

/* Reads block b of the file's own bytes into buf (zeros past its end); false on a read error. */
bool read_block(int fd, uint64_t b, unsigned char *buf)
{
    size_t got = 0;
    while (got < BLOCK) {
        ssize_t r = pread(fd, buf + got, BLOCK - got, (off_t)(b * BLOCK + got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return false;
        if (r == 0) break;
        got += (size_t)r;
    }
    memset(buf + got, 0, BLOCK - got);
    return true;
}

void put_le(unsigned char *p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = (unsigned char)(v >> (8 * i));
}

uint32_t get_le(const unsigned char *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

/* The kept sums of blocks [first, first + n) (0 where the record ends). */
std::vector<uint32_t> kept_sums(int rfd, uint64_t first, uint64_t n)
{
    std::vector<unsigned char> raw(n * 4, 0);
    size_t got = 0;
    while (got < raw.size()) {
        ssize_t r = pread(rfd, raw.data() + got, raw.size() - got, (off_t)(first * 4 + got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += (size_t)r;
    }
    std::vector<uint32_t> out(n);
    for (uint64_t i = 0; i < n; i++)
        out[i] = get_le(raw.data() + 4 * i);
    return out;
}

void store_sums(int rfd, uint64_t first, const std::vector<uint32_t> &sums)
{
    std::vector<unsigned char> raw(sums.size() * 4);
    for (size_t i = 0; i < sums.size(); i++)
        put_le(raw.data() + 4 * i, sums[i]);
    size_t put = 0;
    while (put < raw.size()) {
        ssize_t w = pwrite(rfd, raw.data() + put, raw.size() - put, (off_t)(first * 4 + put));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        put += (size_t)w;
    }
}

} // namespace

void ql_sums_keep(ql_appliance *a, int fd)
{
    int rfd = open_record(a, fd, true);
    if (rfd >= 0) close(rfd);
}

void ql_sums_note(ql_appliance *a, int fd, uint64_t offset, uint64_t length, const void *data)
{
    if (length == 0) return;
    int rfd = open_record(a, fd, false);
    if (rfd < 0) return;
    uint64_t first = offset / BLOCK, last = (offset + length - 1) / BLOCK;
    std::vector<uint32_t> sums(last - first + 1);
    std::vector<unsigned char> buf(BLOCK);
    struct stat st;
    uint64_t size = fstat(fd, &st) == 0 ? (uint64_t)st.st_size : 0;
    for (uint64_t b = first; b <= last; b++) {
        uint64_t at = b * BLOCK;
        /* A whole block of the caller's bytes is summed from them; a part block is read back whole. */
        if (data && at >= offset && at + BLOCK <= offset + length) {
            sums[b - first] = block_sum((const unsigned char *)data + (at - offset), BLOCK);
        } else if (data && at >= offset && offset + length >= size && at < size) {
            /* The file's last block, ending inside the caller's bytes. */
            sums[b - first] = block_sum((const unsigned char *)data + (at - offset), (size_t)(size - at));
        } else {
            sums[b - first] = read_block(fd, b, buf.data()) ? block_sum(buf.data(), BLOCK) : 0;
        }
    }
    store_sums(rfd, first, sums);
    close(rfd);
}

void ql_sums_truncate(ql_appliance *a, int fd, uint64_t length)
{
    int rfd = open_record(a, fd, false);
    if (rfd < 0) return;
    uint64_t blocks = (length + BLOCK - 1) / BLOCK;
    struct stat st;
    if (fstat(rfd, &st) == 0 && (uint64_t)st.st_size > blocks * 4 &&
        ftruncate(rfd, (off_t)(blocks * 4)) != 0) {
        close(rfd);
        return;
    }
    /* The block the end now cuts holds zeros past it. */
    if (length % BLOCK && kept_sums(rfd, blocks - 1, 1)[0] != 0) {
        std::vector<unsigned char> buf(BLOCK);
        std::vector<uint32_t> one = {read_block(fd, blocks - 1, buf.data()) ? block_sum(buf.data(), BLOCK)
                                                                            : 0};
        store_sums(rfd, blocks - 1, one);
    }
    close(rfd);
}

void ql_sums_copy(ql_appliance *a, int from, int to, uint64_t keep)
{
    int src = open_record(a, from, false);
    if (src < 0) return;
    uint64_t blocks = (keep + BLOCK - 1) / BLOCK;
    std::vector<uint32_t> sums = kept_sums(src, 0, blocks);
    close(src);
    int dst = open_record(a, to, true);
    if (dst < 0) return;
    if (ftruncate(dst, 0) == 0) store_sums(dst, 0, sums);
    close(dst);
    if (keep % BLOCK && blocks && sums[blocks - 1]) ql_sums_truncate(a, to, keep);
}

int ql_sums_check(ql_appliance *a, int fd, uint64_t stored, uint64_t length, const void *data,
                  uint64_t logical)
{
    if (length == 0) return 0;
    int rfd = open_record(a, fd, false);
    if (rfd < 0) return 0;
    uint64_t first = stored / BLOCK, last = (stored + length - 1) / BLOCK;
    std::vector<uint32_t> kept = kept_sums(rfd, first, last - first + 1);
    std::vector<unsigned char> buf(BLOCK);
    int rc = 0;
    for (uint64_t b = first; rc == 0 && b <= last; b++) {
        uint32_t want = kept[b - first];
        if (!want) continue;
        uint64_t at = b * BLOCK;
        uint32_t got;
        if (at >= stored && at + BLOCK <= stored + length)
            got = block_sum((const unsigned char *)data + (at - stored), BLOCK);
        else
            got = read_block(fd, b, buf.data()) ? block_sum(buf.data(), BLOCK) : 0;
        if (got == want) continue;
        /* A writer of the block may have put its bytes and not yet its sum: read both once more. */
        uint32_t again = kept_sums(rfd, b, 1)[0];
        uint32_t now = read_block(fd, b, buf.data()) ? block_sum(buf.data(), BLOCK) : 0;
        if (again && now != again) {
            uint64_t where = at > stored ? logical + (at - stored) : logical;
            rc = ql_fail(ZQP_ERR_CHECKSUM,
                         "the stored data at offset %llu fails its checksum (block of %llu bytes)",
                         (unsigned long long)where, (unsigned long long)BLOCK);
        }
    }
    close(rfd);
    return rc;
}

void ql_sums_gone(ql_appliance *a, int dirfd, const char *leaf, const struct stat *st)
{
    if (!S_ISREG(st->st_mode) || st->st_nlink != 1) return;
    int fd = openat(dirfd, leaf, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    struct stat now;
    uint64_t id = fstat(fd, &now) == 0 && now.st_ino == st->st_ino && now.st_nlink == 1 ? sums_id(fd) : 0;
    close(fd);
    int dir = id ? sums_dir(a, false) : -1;
    if (dir >= 0) {
        unlinkat(dir, idname(id).c_str(), 0);
        close(dir);
    }
}

void ql_sums_clear(ql_appliance *a, int fd, uint64_t offset, uint64_t length)
{
    if (length == 0) return;
    int rfd = open_record(a, fd, false);
    if (rfd < 0) return;
    uint64_t from = (offset + BLOCK - 1) / BLOCK, to = (offset + length) / BLOCK;
    if (to > from) store_sums(rfd, from, std::vector<uint32_t>(to - from, 0));
    close(rfd);
    if (offset % BLOCK) ql_sums_note(a, fd, offset, 1, nullptr);
    if ((offset + length) % BLOCK && (offset + length) / BLOCK != offset / BLOCK)
        ql_sums_note(a, fd, offset + length - 1, 1, nullptr);
}

void ql_sums_carry(ql_appliance *a, int src, uint64_t soff, int dst, uint64_t doff, uint64_t length)
{
    if (length == 0) return;
    int sr = open_record(a, src, false);
    if (sr < 0 || soff % BLOCK != doff % BLOCK) {
        /* Bytes without sums, or whose blocks do not line up: the target's own sums, if it keeps any. */
        if (sr >= 0) close(sr);
        ql_sums_note(a, dst, doff, length, nullptr);
        return;
    }
    uint64_t from = (doff + BLOCK - 1) / BLOCK, to = (doff + length) / BLOCK;
    std::vector<uint32_t> sums;
    if (to > from) sums = kept_sums(sr, (from * BLOCK - doff + soff) / BLOCK, to - from);
    close(sr);
    int dr = open_record(a, dst, true);
    if (dr >= 0) {
        if (!sums.empty()) store_sums(dr, from, sums);
        close(dr);
    }
    if (doff % BLOCK) ql_sums_note(a, dst, doff, 1, nullptr);
    if ((doff + length) % BLOCK && (doff + length) / BLOCK != doff / BLOCK)
        ql_sums_note(a, dst, doff + length - 1, 1, nullptr);
}
