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
**
** A file whose kept sums are known to match its bytes holds a "checked" mark,
** ".zqpstub/checked/<id of its record>" (never anything on the file itself,
** whose status it records):
**   "zqpstub-checked 1\n"
**   "file <dev> <ino> <size> <ctime s> <ctime ns>\n"   the file
**   "sums <dev> <ino> <size> <ctime s> <ctime ns>\n"   its record of sums
**   "map <dev> <ino> <size> <ctime s> <ctime ns>\n"    its record of shared ranges (all 0: none)
**   "vouched <n>\n"                                    checksums it spared the reading of
**   "taken <s> <ns>\n"                                 the clock when the three were taken
** (form 1, "zqpstub-checked 1", has no "vouched" line: none spared).
** It is made when a file written with sums is closed (every sum made from the
** bytes written), after a whole check of its bytes passed, and anew after the
** store's own change of a marked file's status (a donor's second name, its count kept), written
** to a temporary name and renamed, after what it describes. It holds only while all
** three are as recorded and none changed within the clock's granularity before
** it was taken (100 ms, 2 s where the change time has no nanoseconds), as a
** change in that same tick would leave them alike. A checksum of the file then
** takes the blocks' kept sums without reading them, for at most MARK_VOUCHES
** (10) checksums: the next reads and checks it whole and marks it anew, so a
** change below the file system that leaves the status alone is named within
** that many checksums (and is refused on every read anyway).
*/
#include "platform/quoralink/ql_internal.h"
#include "platform/quoralink/ql_sumsrecord.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>
#include <map>
#include <vector>
#include <zlib.h>

namespace
{

const uint64_t BLOCK = qlsums::BLOCK;
static_assert(qlsums::BLOCK == QL_SUM_BLOCK, "the stand-in keeps one block size");
const char *const SUMS_ATTR = qlsums::ATTR;
using qlsums::block_sum;
using qlsums::get_le;
using qlsums::kept_sums;
using qlsums::read_block;
using qlsums::record_id;
using qlsums::record_name;

/* The folder name of the appliance's own (".zqpstub/<name>", O_PATH), made when create; -1 when
   there is none. */
int own_dir(ql_appliance *a, const char *name, bool create)
{
    if (a->privfd < 0) return -1;
    int fd = openat(a->privfd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && create && errno == ENOENT) {
        mkdirat(a->privfd, name, 0700);
        fd = openat(a->privfd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    return fd;
}

/* ".zqpstub/sums": the records of sums. */
int sums_dir(ql_appliance *a, bool create)
{
    return own_dir(a, qlsums::RECORDS, create);
}

/* Opens the record of fd's file (flags as open); with create a file without one gets one. -1 when none. */
int open_record(ql_appliance *a, int fd, bool create)
{
    uint64_t id = record_id(fd);
    if (!id && !create) return -1;
    int dir = sums_dir(a, create);
    if (dir < 0) return -1;
    int rfd = -1;
    if (id) {
        rfd = openat(dir, record_name(id).c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | (create ? O_CREAT : 0),
                     0600);
    } else {
        /* The record is made before the file names it: no file names a record that is not there. */
        while (id == 0)
            if (getrandom(&id, sizeof id, 0) != (ssize_t)sizeof id) break;
        std::string name = record_name(id);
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

void put_le(unsigned char *p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = (unsigned char)(v >> (8 * i));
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

/* dst took sums from src without its bytes being read: unless src's own were found good, dst's
   close may not vouch for them. */
void note_carried(ql_appliance *a, int src, int dst);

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
    note_carried(a, from, to);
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
    uint64_t id = fstat(fd, &now) == 0 && now.st_ino == st->st_ino && now.st_nlink == 1 ? record_id(fd) : 0;
    close(fd);
    int dir = id ? sums_dir(a, false) : -1;
    if (dir >= 0) {
        unlinkat(dir, record_name(id).c_str(), 0);
        close(dir);
    }
    /* Its checked mark goes with it. */
    dir = id ? own_dir(a, "checked", false) : -1;
    if (dir >= 0) {
        unlinkat(dir, record_name(id).c_str(), 0);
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
        if (!sums.empty()) note_carried(a, src, dst);
        if (!sums.empty()) store_sums(dr, from, sums);
        close(dr);
    }
    if (doff % BLOCK) ql_sums_note(a, dst, doff, 1, nullptr);
    if ((doff + length) % BLOCK && (doff + length) / BLOCK != doff / BLOCK)
        ql_sums_note(a, dst, doff + length - 1, 1, nullptr);
}

/* ---- Checked marks ---- */

namespace
{

struct stamp {
    uint64_t dev = 0, ino = 0, size = 0;
    int64_t cs = 0, cns = 0;
    bool operator==(const stamp &o) const
    {
        return dev == o.dev && ino == o.ino && size == o.size && cs == o.cs && cns == o.cns;
    }
};

/* What a mark records. */
struct seen {
    stamp file, sums, map;
    uint64_t vouched = 0; /* checksums it spared the reading of */
    int64_t ts = 0, tns = 0;
};

/* A mark spares the reading of so many checksums; the next one reads and checks the file whole,
   so that a change below the file system that left the status alone is found within that many. */
const uint64_t MARK_VOUCHES = 10;

stamp stamp_of(const struct stat &st)
{
    stamp s;
    s.dev = (uint64_t)st.st_dev;
    s.ino = (uint64_t)st.st_ino;
    s.size = (uint64_t)st.st_size;
    s.cs = (int64_t)st.st_ctim.tv_sec;
    s.cns = (int64_t)st.st_ctim.tv_nsec;
    return s;
}

/* The status of fd's file, its record and its map now; false when it keeps no record (or its map
   cannot be told). *id gets its record's id. */
bool seen_now(ql_appliance *a, int fd, seen *s, uint64_t *id)
{
    *s = seen();
    *id = record_id(fd);
    if (!*id) return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    s->file = stamp_of(st);
    int rfd = open_record(a, fd, false);
    if (rfd < 0) return false;
    bool ok = fstat(rfd, &st) == 0;
    close(rfd);
    if (!ok) return false;
    s->sums = stamp_of(st);
    int m = ql_share_map_stat(a, fd, &st);
    if (m < 0) return false;
    if (m > 0) s->map = stamp_of(st);
    return true;
}

const int64_t NS = 1000000000;

int64_t ns_of(int64_t s, int64_t ns)
{
    return s * NS + ns;
}

/* The newest change time of what s records and the granularity to allow it. */
void newest(const seen &s, int64_t *at, int64_t *window)
{
    *at = 0;
    bool coarse = false;
    for (const stamp *p : {&s.file, &s.sums, &s.map}) {
        if (!p->ino) continue;
        if (ns_of(p->cs, p->cns) > *at) *at = ns_of(p->cs, p->cns);
        if (p->cns == 0) coarse = true;
    }
    *window = coarse ? 2 * NS : NS / 10;
}

int64_t clock_now(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ns_of(ts.tv_sec, ts.tv_nsec);
}

bool parse_num(const char *&p, const char *end, uint64_t *v)
{
    if (p >= end || *p < '0' || *p > '9' || (*p == '0' && p + 1 < end && p[1] >= '0' && p[1] <= '9'))
        return false;
    uint64_t x = 0;
    while (p < end && *p >= '0' && *p <= '9') {
        unsigned d = (unsigned)(*p - '0');
        if (x > (UINT64_MAX - d) / 10) return false;
        x = x * 10 + d;
        p++;
    }
    *v = x;
    return true;
}

/* One line "<word> n1 ... nk\n" at p; false for anything else. */
bool parse_line(const char *&p, const char *end, const char *word, uint64_t *v, int k)
{
    size_t w = strlen(word);
    if ((size_t)(end - p) < w || memcmp(p, word, w) != 0) return false;
    p += w;
    for (int i = 0; i < k; i++) {
        if (p >= end || *p != ' ') return false;
        p++;
        if (!parse_num(p, end, &v[i])) return false;
    }
    if (p >= end || *p != '\n') return false;
    p++;
    return true;
}

bool parse_stamp(const char *&p, const char *end, const char *word, stamp *s)
{
    uint64_t v[5];
    if (!parse_line(p, end, word, v, 5) || v[3] > (uint64_t)INT64_MAX / 2 || v[4] >= (uint64_t)NS) return false;
    s->dev = v[0];
    s->ino = v[1];
    s->size = v[2];
    s->cs = (int64_t)v[3];
    s->cns = (int64_t)v[4];
    return true;
}

/* A mark's text as written; false for anything else. */
bool parse_mark(const std::string &text, seen *s)
{
    const char *p = text.data(), *end = p + text.size();
    uint64_t t[2];
    /* Form 1 counts no checksums spared. */
    bool counted = parse_line(p, end, "zqpstub-checked 2", t, 0);
    if ((!counted && !parse_line(p, end, "zqpstub-checked 1", t, 0)) || !parse_stamp(p, end, "file", &s->file) ||
        !parse_stamp(p, end, "sums", &s->sums) || !parse_stamp(p, end, "map", &s->map) ||
        (counted && !parse_line(p, end, "vouched", &s->vouched, 1)) || !parse_line(p, end, "taken", t, 2) ||
        t[0] > (uint64_t)INT64_MAX / 2 || t[1] >= (uint64_t)NS || p != end)
        return false;
    s->ts = (int64_t)t[0];
    s->tns = (int64_t)t[1];
    return true;
}

std::string stamp_text(const char *word, const stamp &s)
{
    char b[160];
    snprintf(b, sizeof b, "%s %llu %llu %llu %lld %lld\n", word, (unsigned long long)s.dev,
             (unsigned long long)s.ino, (unsigned long long)s.size, (long long)s.cs, (long long)s.cns);
    return b;
}

std::string mark_text(const seen &s)
{
    char b[96];
    snprintf(b, sizeof b, "vouched %llu\ntaken %lld %lld\n", (unsigned long long)s.vouched, (long long)s.ts,
             (long long)s.tns);
    return "zqpstub-checked 2\n" + stamp_text("file", s.file) + stamp_text("sums", s.sums) +
           stamp_text("map", s.map) + b;
}

/* ".zqpstub/checked": the checked marks. */
int marks_dir(ql_appliance *a, bool create)
{
    return own_dir(a, "checked", create);
}

/* The mark of record id as written, whatever status it records; false when there is none. */
bool mark_read(ql_appliance *a, uint64_t id, seen *m)
{
    int dir = marks_dir(a, false);
    if (dir < 0) return false;
    int fd = openat(dir, record_name(id).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    close(dir);
    if (fd < 0) return false;
    std::string text;
    char buf[512];
    for (;;) {
        ssize_t r = read(fd, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0 || text.size() > 4096) break;
        text.append(buf, (size_t)r);
    }
    close(fd);
    return parse_mark(text, m);
}

/* True when the mark of record id vouches for what now looks as in now; *mark (when given) gets it. */
bool mark_holds(ql_appliance *a, uint64_t id, const seen &now, seen *mark = nullptr)
{
    seen m;
    if (!mark_read(a, id, &m) || !(m.file == now.file) || !(m.sums == now.sums) || !(m.map == now.map))
        return false;
    int64_t at, window;
    newest(m, &at, &window);
    if (mark != nullptr) *mark = m;
    return ns_of(m.ts, m.tns) - at >= window;
}

/* Writes the mark of record id: a temporary name, then renamed over the old one. */
void mark_write(ql_appliance *a, uint64_t id, const seen &s)
{
    int dir = marks_dir(a, true);
    if (dir < 0) return;
    std::string name = record_name(id), tmp = name + ".new";
    uint64_t r = 0;
    if (getrandom(&r, sizeof r, 0) == (ssize_t)sizeof r) tmp = name + "." + record_name(r);
    int fd = openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
        std::string text = mark_text(s);
        bool ok = write(fd, text.data(), text.size()) == (ssize_t)text.size();
        ok = close(fd) == 0 && ok;
        if (!ok || renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) unlinkat(dir, tmp.c_str(), 0);
    }
    close(dir);
}

/* Every block of fd's own bytes that has a kept sum matches it (sums: the kept ones). */
bool all_blocks_good(int fd, const std::vector<uint32_t> &sums)
{
    std::vector<unsigned char> buf(1 << 20);
    const uint64_t per = buf.size() / BLOCK;
    for (uint64_t b = 0; b < sums.size();) {
        if (!sums[b]) {
            b++;
            continue;
        }
        uint64_t n = 1;
        while (n < per && b + n < sums.size() && sums[b + n])
            n++;
        size_t got = 0;
        while (got < n * BLOCK) {
            ssize_t r = pread(fd, buf.data() + got, n * BLOCK - got, (off_t)(b * BLOCK + got));
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return false;
            if (r == 0) break;
            got += (size_t)r;
        }
        memset(buf.data() + got, 0, n * BLOCK - got);
        for (uint64_t i = 0; i < n; i++)
            if (block_sum(buf.data() + i * BLOCK, BLOCK) != sums[b + i]) return false;
        b += n;
    }
    return true;
}

/* One stored file a checksum reads from. */
struct source {
    int fd = -1;
    bool good = false;           /* its kept sums match its bytes */
    uint64_t size = 0;
    std::vector<uint32_t> sums; /* its kept sums */
};

/* Feeds [off, off + len) of src's bytes (logical in the file asked about) into crc, read and checked. */
int feed_read(ql_appliance *a, const source &src, uint64_t off, uint64_t len, uint64_t logical, uint32_t *crc,
              std::vector<unsigned char> &buf)
{
    while (len) {
        size_t n = len < buf.size() ? (size_t)len : buf.size();
        size_t got = 0;
        while (got < n) {
            ssize_t r = pread(src.fd, buf.data() + got, n - got, (off_t)(off + got));
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return ql_fail(ql_errno_code(errno), "read: %s", strerror(errno));
            if (r == 0) break;
            got += (size_t)r;
        }
        if (got < n)
            return ql_fail(ZQP_ERR_SYSCALL, "stored data at %llu is missing", (unsigned long long)(logical + got));
        int rc = ql_sums_check(a, src.fd, off, got, buf.data(), logical);
        if (rc) return rc;
        *crc = (uint32_t)crc32(*crc, buf.data(), (uInt)got);
        off += got;
        logical += got;
        len -= got;
    }
    return 0;
}

} // namespace

namespace
{

void note_carried(ql_appliance *a, int src, int dst)
{
    struct stat st;
    if (fstat(dst, &st) != 0) return;
    pthread_mutex_lock(&a->share_lock);
    auto it = a->writing.find({(uint64_t)st.st_dev, (uint64_t)st.st_ino});
    bool vouched = it != a->writing.end() && it->second.second;
    pthread_mutex_unlock(&a->share_lock);
    if (!vouched || ql_sums_checked(a, src)) return;
    pthread_mutex_lock(&a->share_lock);
    it = a->writing.find({(uint64_t)st.st_dev, (uint64_t)st.st_ino});
    if (it != a->writing.end()) it->second.second = false;
    pthread_mutex_unlock(&a->share_lock);
}

} // namespace

bool ql_sums_checked(ql_appliance *a, int fd)
{
    seen now;
    uint64_t id;
    return seen_now(a, fd, &now, &id) && mark_holds(a, id, now);
}

void ql_sums_writer_open(ql_appliance *a, int fd, bool fresh, uint64_t *dev, uint64_t *ino)
{
    struct stat st;
    if (fstat(fd, &st) != 0) return;
    *dev = (uint64_t)st.st_dev;
    *ino = (uint64_t)st.st_ino;
    /* From now on every write is summed: what the file holds already must be nothing or checked. */
    bool all = record_id(fd) != 0 && (fresh || st.st_size == 0 || ql_sums_checked(a, fd));
    pthread_mutex_lock(&a->share_lock);
    std::pair<int, bool> &w = a->writing[{*dev, *ino}];
    w.first++;
    if (all) w.second = true;
    pthread_mutex_unlock(&a->share_lock);
}

void ql_sums_remark(ql_appliance *a, int fd)
{
    seen now;
    uint64_t id;
    if (!seen_now(a, fd, &now, &id)) return;
    /* The store's change of the status checked no bytes: the checksums spared so far still count. */
    seen was;
    if (mark_read(a, id, &was)) now.vouched = was.vouched;
    pthread_mutex_lock(&a->share_lock);
    a->remarks[{now.file.dev, now.file.ino}] = mark_text(now);
    pthread_mutex_unlock(&a->share_lock);
}

void ql_sums_close(ql_appliance *a, int fd, uint64_t dev, uint64_t ino)
{
    pthread_mutex_lock(&a->share_lock);
    auto it = ino ? a->writing.find({dev, ino}) : a->writing.end();
    bool mark = false;
    if (it != a->writing.end() && --it->second.first <= 0) {
        mark = it->second.second;
        a->writing.erase(it);
    }
    bool pending = !a->remarks.empty();
    pthread_mutex_unlock(&a->share_lock);
    struct stat st;
    if (!mark && !pending) return;
    if (fstat(fd, &st) != 0) return;
    std::pair<uint64_t, uint64_t> key = {(uint64_t)st.st_dev, (uint64_t)st.st_ino};
    std::string was;
    pthread_mutex_lock(&a->share_lock);
    auto r = a->remarks.find(key);
    if (r != a->remarks.end()) {
        was = r->second;
        a->remarks.erase(r);
    }
    pthread_mutex_unlock(&a->share_lock);
    /* Marked anew only as the library left it; since then the clock has mostly moved on. */
    seen now, then;
    uint64_t id;
    if (!was.empty() && seen_now(a, fd, &now, &id) && parse_mark(was, &then) && now.file == then.file &&
        now.sums == then.sums && now.map == then.map)
        ql_sums_mark(a, fd, then.vouched);
    /* An empty file needs no mark: its next writer finds it empty. */
    else if (mark && key.first == dev && key.second == ino && st.st_size > 0) ql_sums_mark(a, fd);
}

void ql_sums_mark(ql_appliance *a, int fd, uint64_t vouched)
{
    seen before;
    uint64_t id;
    if (!seen_now(a, fd, &before, &id)) return;
    int64_t at, window;
    newest(before, &at, &window);
    /* A coarse clock's wait is not worth it: the file is read once instead. */
    if (window > NS / 10) return;
    for (int64_t now = clock_now(); now - at < window; now = clock_now()) {
        int64_t left = window - (now - at);
        struct timespec ts = {(time_t)(left / NS), (long)(left % NS)};
        nanosleep(&ts, nullptr);
    }
    int64_t taken = clock_now();
    seen after;
    uint64_t again;
    if (!seen_now(a, fd, &after, &again) || again != id || !(after.file == before.file) ||
        !(after.sums == before.sums) || !(after.map == before.map))
        return;
    before.ts = taken / NS;
    before.tns = taken % NS;
    before.vouched = vouched;
    mark_write(a, id, before);
}

int ql_sums_file_crc(ql_appliance *a, int fd, uint32_t *crc)
{
    *crc = 0;
    if (!record_id(fd)) return 1;
    int rfd = open_record(a, fd, false);
    if (rfd < 0) return 1;
    close(rfd);
    std::vector<ql_place> places;
    int rc = ql_share_where(a, fd, std::string(), 0, UINT64_MAX, &places);
    if (rc) return rc;
    std::map<std::string, source> files;
    for (const ql_place &p : places) {
        if (files.count(p.path)) continue;
        source &s = files[p.path];
        s.fd = p.path.empty() ? dup(fd) : open(p.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (s.fd < 0) {
            rc = ql_fail(ZQP_ERR_SYSCALL, "stored data at %llu is missing (%s)", (unsigned long long)p.logical,
                         strerror(errno));
            break;
        }
        seen before;
        uint64_t id = 0;
        bool keeps = seen_now(a, s.fd, &before, &id);
        s.size = before.file.size;
        int r = keeps ? open_record(a, s.fd, false) : -1;
        if (r >= 0) {
            s.sums = kept_sums(r, 0, (s.size + BLOCK - 1) / BLOCK);
            close(r);
        }
        if (!keeps) continue;
        seen m;
        s.good = mark_holds(a, id, before, &m) && m.vouched < MARK_VOUCHES;
        if (s.good) {
            m.vouched++;
            mark_write(a, id, m);
            continue;
        }
        /* Checked whole once: its mark spares the next checksums the reading. */
        s.good = all_blocks_good(s.fd, s.sums);
        seen after;
        uint64_t again;
        int64_t taken = clock_now(), at, window;
        if (!s.good || !seen_now(a, s.fd, &after, &again) || again != id || !(after.file == before.file) ||
            !(after.sums == before.sums) || !(after.map == before.map)) {
            s.good = false;
            continue;
        }
        newest(before, &at, &window);
        before.ts = taken / NS;
        before.tns = taken % NS;
        if (taken - at >= window) mark_write(a, id, before);
    }
    std::vector<unsigned char> buf(1 << 20);
    const uLong op = crc32_combine_gen64((z_off64_t)BLOCK);
    uint32_t acc = (uint32_t)crc32(0L, Z_NULL, 0);
    for (size_t i = 0; rc == 0 && i < places.size(); i++) {
        const ql_place &p = places[i];
        const source &s = files[p.path];
        uint64_t off = p.offset, end = p.offset + p.length, logical = p.logical;
        while (rc == 0 && off < end) {
            uint64_t b = off / BLOCK;
            /* A whole block with a sum of its own, of a file found good: its sum is its CRC. */
            if (s.good && off % BLOCK == 0 && end - off >= BLOCK && off + BLOCK <= s.size && b < s.sums.size() &&
                s.sums[b] > 1) {
                acc = (uint32_t)crc32_combine_op(acc, s.sums[b], op);
                off += BLOCK;
                logical += BLOCK;
                continue;
            }
            /* Else read up to the next such block. */
            uint64_t upto = off;
            do {
                upto = (upto / BLOCK + 1) * BLOCK;
            } while (upto < end && !(s.good && upto + BLOCK <= end && upto + BLOCK <= s.size &&
                                     upto / BLOCK < s.sums.size() && s.sums[upto / BLOCK] > 1));
            if (upto > end) upto = end;
            rc = feed_read(a, s, off, upto - off, logical, &acc, buf);
            logical += upto - off;
            off = upto;
        }
    }
    for (auto &f : files)
        if (f.second.fd >= 0) close(f.second.fd);
    if (rc == 0) *crc = acc;
    return rc;
}
