/*
** Copied ranges that cost no new space where the folder's file system cannot
** share blocks: the copied bytes stay once, in the file they were first written
** to, and every file that copied them refers to them by a record of its own.
**
** A file the store knows carries an id of the store's own (16 hex digits) in
** its extended attribute "user.zqpstub.map", not its inode number: a copy of
** the folder (cp -a) keeps attributes and hard links but not inode numbers.
** The store lies in ".zqpstub/shared" of the appliance folder:
**   donors/<id>   a second name of a file whose bytes others refer to, so that
**                 they outlive the file's own names;
**   refs/<id>     how many maps refer to that donor ("<count>\n");
**   maps/<id>     the ranges of the file of that id served from donors:
**                 "zqpstub-map 2\n", then one line
**                 "<offset> <length> <donor id> <donor offset>\n" per range, in
**                 order. Every file with a name of its own that carries an id
**                 has a map (with no ranges, when none); where the map is
**                 missing its reads fail rather than read its holes as zeros.
** A mapped range of a file is a hole in it; its size stays the logical size, so
** listings and status show what the programs wrote while du and df show the
** space used. Maps and counts are written to a temporary file and renamed over
** the old one, under the appliance's lock, in this order: a donor's name and
** count go up before a map refers to it, and come down only after no map does.
** Ranges that lie past every range of a map (a copy to the end of a file being
** written) are added to the end of its record in one write instead, so that a
** file of many copied runs costs each copy its own lines, not the whole map.
** A crash (kill -9) at any point leaves, at worst, a donor counted higher than
** the maps that refer to it (bytes kept that nothing needs), never a map whose
** donor is gone.
*/
#include "platform/quoralink/ql_internal.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <map>
#include <set>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace
{

/* A test's kill -9 at a named step of a change to the store (ZQPSTUB_CRASH_AT=<step>). */
void crash_point(const char *step)
{
    const char *at = getenv("ZQPSTUB_CRASH_AT");
    if (at && strcmp(at, step) == 0) raise(SIGKILL);
}

/* One range of a file served from a donor. */
typedef ql_extent extent;
typedef ql_extmap extmap;

const char ID_ATTR[] = "user.zqpstub.map";

/* What a file's status says about it for the store. */
struct finfo {
    uint64_t ino, size, nlink;
    uint64_t id; /* the store's id of the file, 0 when it carries none */
};

std::string idname(uint64_t id)
{
    char b[17];
    snprintf(b, sizeof b, "%016llx", (unsigned long long)id);
    return b;
}

/* An id as stored: exactly 16 lowercase hex digits, not all zero. */
bool parse_id(const char *p, size_t n, uint64_t *id)
{
    if (n != 16) return false;
    uint64_t v = 0;
    for (size_t i = 0; i < n; i++) {
        char c = p[i];
        unsigned d = c >= '0' && c <= '9' ? (unsigned)(c - '0') : c >= 'a' && c <= 'f' ? (unsigned)(c - 'a' + 10) : 16;
        if (d == 16) return false;
        v = v << 4 | d;
    }
    *id = v;
    return v != 0;
}

/* The id an attribute value names; 1 with it, 0 for none, -1 (EBADMSG) for a damaged one. */
int id_of_value(ssize_t n, const char *buf, uint64_t *id)
{
    *id = 0;
    if (n < 0) {
        if (errno == ENODATA || errno == ENOTSUP) return 0;
        if (errno == ERANGE) errno = EBADMSG;
        return -1;
    }
    if (!parse_id(buf, (size_t)n, id)) {
        errno = EBADMSG;
        return -1;
    }
    return 1;
}

/* 0, or -1 with errno (EBADMSG: the file carries a damaged id). */
int file_info(int fd, finfo *fi)
{
    struct statx sx;
    if (statx(fd, "", AT_EMPTY_PATH, STATX_INO | STATX_SIZE | STATX_NLINK, &sx) != 0) return -1;
    fi->ino = sx.stx_ino;
    fi->size = sx.stx_size;
    fi->nlink = sx.stx_nlink;
    char buf[32];
    ssize_t n = fgetxattr(fd, ID_ATTR, buf, sizeof buf);
    return id_of_value(n, buf, &fi->id) < 0 ? -1 : 0;
}

/* Opens (and with create makes) the store's folder; -1 when there is none. Lock held for create. */
int store_fd(ql_appliance *a, bool create)
{
    int fd = a->sharefd.load();
    if (fd >= 0 || a->privfd < 0) return fd;
    pthread_mutex_lock(&a->share_lock);
    fd = a->sharefd.load();
    if (fd < 0) {
        fd = openat(a->privfd, "shared", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && create && errno == ENOENT) {
            mkdirat(a->privfd, "shared.new", 0700);
            int nfd = openat(a->privfd, "shared.new", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (nfd >= 0) {
                mkdirat(nfd, "donors", 0700);
                mkdirat(nfd, "refs", 0700);
                mkdirat(nfd, "maps", 0700);
                close(nfd);
                /* Made whole under another name, so that a store is never found half made. */
                renameat(a->privfd, "shared.new", a->privfd, "shared");
            }
            fd = openat(a->privfd, "shared", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (fd >= 0) a->sharefd.store(fd);
    }
    pthread_mutex_unlock(&a->share_lock);
    return fd;
}

std::string num(uint64_t v)
{
    return std::to_string((unsigned long long)v);
}

std::string read_text(int dirfd, const std::string &name, bool *found)
{
    *found = false;
    std::string text;
    int fd = openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return text;
    *found = true;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) text.append(buf, (size_t)n);
    close(fd);
    return text;
}

/* Replaces a record whole (temporary file, then rename); 0 or -1 with errno. */
int write_record(int dirfd, const std::string &name, const std::string &text)
{
    std::string tmp =
        "." + name + ".tmp." + num((uint64_t)getpid()) + "." + num((uint64_t)syscall(SYS_gettid));
    int fd = openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    size_t at = 0;
    while (at < text.size()) {
        ssize_t n = write(fd, text.data() + at, text.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int err = n < 0 ? errno : ENOSPC;
            close(fd);
            unlinkat(dirfd, tmp.c_str(), 0);
            errno = err;
            return -1;
        }
        at += (size_t)n;
    }
    close(fd);
    if (renameat(dirfd, tmp.c_str(), dirfd, name.c_str()) != 0) {
        int err = errno;
        unlinkat(dirfd, tmp.c_str(), 0);
        errno = err;
        return -1;
    }
    return 0;
}

bool parse_u64(const char *&p, uint64_t *v)
{
    if (*p < '0' || *p > '9') return false;
    uint64_t x = 0;
    while (*p >= '0' && *p <= '9') {
        unsigned d = (unsigned)(*p - '0');
        if (x > (UINT64_MAX - d) / 10) return false;
        x = x * 10 + d;
        p++;
    }
    *v = x;
    return true;
}

const char MAP_HEAD[] = "zqpstub-map 2\n";

/* Parses a map record; false for a damaged one (ranges out of order, sizes that overflow, a line cut short). */
bool parse_map(const std::string &text, extmap *m)
{
    m->clear();
    const char *p = text.c_str(), *end = p + text.size();
    if (text.size() < sizeof MAP_HEAD - 1 || memcmp(p, MAP_HEAD, sizeof MAP_HEAD - 1) != 0) return false;
    p += sizeof MAP_HEAD - 1;
    uint64_t next = 0;
    while (p < end) {
        uint64_t off, len, donor, boff;
        if (!parse_u64(p, &off) || *p++ != ' ' || !parse_u64(p, &len) || *p++ != ' ' || end - p < 17 ||
            !parse_id(p, 16, &donor) || (p += 16, *p++ != ' ') || !parse_u64(p, &boff) || p >= end ||
            *p++ != '\n')
            return false;
        if (len == 0 || off < next || off > UINT64_MAX - len || boff > UINT64_MAX - len) return false;
        (*m)[off] = {len, donor, boff};
        next = off + len;
    }
    return true;
}

std::string format_map(const extmap &m)
{
    std::string text = MAP_HEAD;
    for (auto &e : m)
        text += num(e.first) + " " + num(e.second.len) + " " + idname(e.second.donor) + " " +
                num(e.second.boff) + "\n";
    return text;
}

/* Result of looking up a file's map. */
enum map_state { MAP_NONE, MAP_FOUND, MAP_MISSING, MAP_DAMAGED };

/* The map of the file fi describes: none when it carries no id, missing when its id names no map. */
map_state load_map(int sfd, const finfo &fi, extmap *m)
{
    m->clear();
    if (!fi.id) return MAP_NONE;
    if (sfd < 0) return MAP_MISSING;
    bool found;
    std::string text = read_text(sfd, "maps/" + idname(fi.id), &found);
    if (!found) return MAP_MISSING;
    return parse_map(text, m) ? MAP_FOUND : MAP_DAMAGED;
}

/* The error of a map that cannot be used. */
int map_error(map_state st, uint64_t id)
{
    return ql_fail(ZQP_ERR_SYSCALL, st == MAP_MISSING ? "the record of shared data of file %s is missing"
                                                      : "the record of shared data of file %s is damaged",
                   idname(id).c_str());
}

typedef std::shared_ptr<ql_mapdata> mapref;

/* Keeps a parsed map under the status its record had when it was read; share_lock held. */
void cache_put(ql_appliance *a, uint64_t id, const struct stat &st, const mapref &m)
{
    if (a->map_cache.size() >= 256 && !a->map_cache.count(id)) a->map_cache.clear();
    a->map_cache[id] = {st.st_ino, (uint64_t)st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, m};
}

/*
** The map of the file of id (null when it carries none), parsed once and kept while its record's
** inode, size and time stay as they were (a record is replaced by a rename or grows by an append).
** locked: the caller holds the appliance's lock; without it a record read while another writer
** appends to it may end in a cut line, and a record that reads damaged is read again under the lock.
*/
map_state cached_map(ql_appliance *a, int sfd, uint64_t id, bool locked, mapref *out)
{
    out->reset();
    if (!id) return MAP_NONE;
    if (sfd < 0) return MAP_MISSING;
    std::string name = "maps/" + idname(id);
    struct stat ms;
    if (fstatat(sfd, name.c_str(), &ms, AT_SYMLINK_NOFOLLOW) != 0) return MAP_MISSING;
    pthread_mutex_lock(&a->share_lock);
    auto it = a->map_cache.find(id);
    if (it != a->map_cache.end() && it->second.map_ino == ms.st_ino && it->second.size == (uint64_t)ms.st_size &&
        it->second.mtime_s == ms.st_mtim.tv_sec && it->second.mtime_ns == ms.st_mtim.tv_nsec)
        *out = it->second.map;
    pthread_mutex_unlock(&a->share_lock);
    if (*out) return MAP_FOUND;
    /* The status is taken before the bytes are read: a record read is never older than its key. */
    int fd = openat(sfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return MAP_MISSING;
    std::string text;
    bool read_ok = fstat(fd, &ms) == 0;
    char buf[65536];
    ssize_t n;
    while (read_ok && ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)))
        if (n > 0) text.append(buf, (size_t)n);
    close(fd);
    mapref m = std::make_shared<ql_mapdata>();
    if (!read_ok || !parse_map(text, &m->ranges)) {
        if (locked) return MAP_DAMAGED;
        ql_app_lock(a);
        map_state again = cached_map(a, sfd, id, true, out);
        ql_app_unlock(a);
        return again;
    }
    for (auto &e : m->ranges)
        m->donors.insert(e.second.donor);
    pthread_mutex_lock(&a->share_lock);
    cache_put(a, id, ms, m);
    pthread_mutex_unlock(&a->share_lock);
    *out = m;
    return MAP_FOUND;
}

/* The ranges of a map held (none for null). */
const extmap &ranges_of(const mapref &m)
{
    static const extmap none;
    return m ? m->ranges : none;
}

std::set<uint64_t> donors_of(const extmap &m)
{
    std::set<uint64_t> s;
    for (auto &e : m)
        s.insert(e.second.donor);
    return s;
}

uint64_t read_count(int sfd, uint64_t donor)
{
    bool found;
    std::string t = read_text(sfd, "refs/" + idname(donor), &found);
    return strtoull(t.c_str(), nullptr, 10);
}

/* Raises a donor's count; lock held; 0 or -1 with errno. */
int count_up(int sfd, uint64_t donor)
{
    int rfd = openat(sfd, "refs", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (rfd < 0) return -1;
    int rc = write_record(rfd, idname(donor), num(read_count(sfd, donor) + 1) + "\n");
    int err = errno;
    close(rfd);
    errno = err;
    return rc;
}

void drop_cached_donor(ql_appliance *a, uint64_t donor);

/* Lowers a donor's count; at none its name and count go and its bytes are freed. Lock held. */
void count_down(ql_appliance *a, int sfd, uint64_t donor)
{
    uint64_t n = read_count(sfd, donor);
    int rfd = openat(sfd, "refs", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (rfd < 0) return;
    if (n > 1) {
        write_record(rfd, idname(donor), num(n - 1) + "\n");
    } else {
        /* The name first: a crash between the two leaves a count of nothing, which is no harm. */
        int dfd = openat(sfd, "donors", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (dfd >= 0) {
            struct stat ds;
            if (fstatat(dfd, idname(donor).c_str(), &ds, AT_SYMLINK_NOFOLLOW) == 0)
                ql_sums_gone(a, dfd, idname(donor).c_str(), &ds);
            unlinkat(dfd, idname(donor).c_str(), 0);
            close(dfd);
        }
        unlinkat(rfd, idname(donor).c_str(), 0);
        drop_cached_donor(a, donor);
    }
    close(rfd);
}

/* Writes the map of a file (removes it when the file has no name of its own left, gone); the counts
   of donors it takes on go up first and of donors it lets go come down after. Lock held; 0 or a code. */
int store_map(ql_appliance *a, int sfd, const finfo &fi, const extmap &old, const extmap &m, bool gone = false)
{
    std::set<uint64_t> before = donors_of(old), after = donors_of(m);
    for (uint64_t d : after)
        if (!before.count(d) && count_up(sfd, d) != 0)
            return ql_fail(ql_errno_code(errno), "reference count of stored data: %s", strerror(errno));
    crash_point("counted");
    int mfd = openat(sfd, "maps", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (mfd < 0) return ql_fail(ql_errno_code(errno), "map folder of stored data: %s", strerror(errno));
    int rc = 0;
    if (gone) {
        if (unlinkat(mfd, idname(fi.id).c_str(), 0) != 0 && errno != ENOENT)
            rc = ql_fail(ql_errno_code(errno), "map of stored data: %s", strerror(errno));
    } else if (write_record(mfd, idname(fi.id), format_map(m)) != 0) {
        rc = ql_fail(ql_errno_code(errno), "map of stored data: %s", strerror(errno));
    }
    close(mfd);
    pthread_mutex_lock(&a->share_lock);
    a->map_cache.erase(fi.id);
    pthread_mutex_unlock(&a->share_lock);
    if (rc) return rc;
    crash_point("mapped");
    for (uint64_t d : before)
        if (!after.count(d)) count_down(a, sfd, d);
    return 0;
}

/* Adds ranges that all lie past every range of the file's map (cur, null for none) to the end of
   its record in one write; the counts of donors it takes on go up first. Lock held; 0 or a code. */
int append_map(ql_appliance *a, int sfd, const finfo &fi, const mapref &cur, const extmap &add)
{
    std::set<uint64_t> fresh;
    for (auto &e : add)
        if (!cur || !cur->donors.count(e.second.donor)) fresh.insert(e.second.donor);
    for (uint64_t d : fresh)
        if (count_up(sfd, d) != 0)
            return ql_fail(ql_errno_code(errno), "reference count of stored data: %s", strerror(errno));
    crash_point("counted");
    std::string text;
    for (auto &e : add)
        text += num(e.first) + " " + num(e.second.len) + " " + idname(e.second.donor) + " " +
                num(e.second.boff) + "\n";
    int fd = openat(sfd, ("maps/" + idname(fi.id)).c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return ql_fail(ql_errno_code(errno), "map of stored data: %s", strerror(errno));
    struct stat before, after;
    int rc = fstat(fd, &before) == 0 ? 0 : ql_fail(ql_errno_code(errno), "map of stored data: %s", strerror(errno));
    /* One write: a kill leaves the record with all of the lines or none. */
    ssize_t n = -1;
    while (rc == 0 && (n = write(fd, text.data(), text.size())) < 0 && errno == EINTR) {
    }
    if (rc == 0 && n != (ssize_t)text.size()) {
        int err = n < 0 ? errno : ENOSPC;
        /* A part of the lines is taken back: the record stays as it was. */
        if (n > 0 && ftruncate(fd, before.st_size) != 0) err = errno;
        rc = ql_fail(ql_errno_code(err), "map of stored data: %s", strerror(err));
    }
    if (rc == 0 && fstat(fd, &after) != 0) rc = ql_fail(ql_errno_code(errno), "map of stored data: %s", strerror(errno));
    close(fd);
    pthread_mutex_lock(&a->share_lock);
    if (rc) {
        a->map_cache.erase(fi.id);
    } else {
        /* The parsed map grows with its record; in place where nobody else holds it. */
        auto it = a->map_cache.find(fi.id);
        bool alone = cur && it != a->map_cache.end() && it->second.map == cur && cur.use_count() == 2;
        mapref next = alone ? cur : std::make_shared<ql_mapdata>(cur ? *cur : ql_mapdata());
        for (auto &e : add) {
            next->ranges[e.first] = e.second;
            next->donors.insert(e.second.donor);
        }
        cache_put(a, fi.id, after, next);
    }
    pthread_mutex_unlock(&a->share_lock);
    if (rc) return rc;
    crash_point("mapped");
    return 0;
}

/* Gives an open file an id of the store's own when it has none: its (empty) map is written before
   the file carries the id, so that no file carries an id without a map. Lock held; 0 or -1. */
int ensure_id(int sfd, int fd, finfo *fi)
{
    if (fi->id) return 0;
    uint64_t id = 0;
    while (id == 0)
        if (getrandom(&id, sizeof id, 0) != (ssize_t)sizeof id) return -1;
    int mfd = openat(sfd, "maps", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (mfd < 0) return -1;
    std::string name = idname(id);
    int rc = write_record(mfd, name, MAP_HEAD);
    if (rc == 0 && fsetxattr(fd, ID_ATTR, name.data(), name.size(), XATTR_CREATE) != 0) {
        int err = errno;
        unlinkat(mfd, name.c_str(), 0);
        errno = err;
        rc = -1;
    }
    close(mfd);
    if (rc == 0) fi->id = id;
    return rc;
}

/* Takes [from, to) out of a map, splitting the ranges that reach into it. */
void cut(extmap *m, uint64_t from, uint64_t to)
{
    if (from >= to) return;
    auto it = m->lower_bound(from);
    if (it != m->begin()) {
        auto prev = std::prev(it);
        uint64_t pend = prev->first + prev->second.len;
        if (pend > from) {
            extent whole = prev->second;
            prev->second.len = from - prev->first;
            if (pend > to) (*m)[to] = {pend - to, whole.donor, whole.boff + (to - prev->first)};
        }
    }
    it = m->lower_bound(from);
    while (it != m->end() && it->first < to) {
        uint64_t end = it->first + it->second.len;
        if (end > to) {
            extent rest = {end - to, it->second.donor, it->second.boff + (to - it->first)};
            m->erase(it);
            (*m)[to] = rest;
            break;
        }
        it = m->erase(it);
    }
}

/* Puts a range into a map where nothing lies, joined with its neighbours where they continue it. */
void put(extmap *m, uint64_t off, extent e)
{
    auto next = m->lower_bound(off);
    if (next != m->begin()) {
        auto prev = std::prev(next);
        if (prev->first + prev->second.len == off && prev->second.donor == e.donor &&
            prev->second.boff + prev->second.len == e.boff) {
            prev->second.len += e.len;
            if (next != m->end() && next->first == off + e.len && next->second.donor == e.donor &&
                next->second.boff == e.boff + e.len) {
                prev->second.len += next->second.len;
                m->erase(next);
            }
            return;
        }
    }
    if (next != m->end() && next->first == off + e.len && next->second.donor == e.donor &&
        next->second.boff == e.boff + e.len) {
        extent joined = {e.len + next->second.len, e.donor, e.boff};
        m->erase(next);
        (*m)[off] = joined;
        return;
    }
    (*m)[off] = e;
}

/* ---- Donors kept open for reading ---- */

void drop_cached_donor(ql_appliance *a, uint64_t donor)
{
    pthread_mutex_lock(&a->share_lock);
    auto it = a->donor_fds.find(donor);
    if (it != a->donor_fds.end()) {
        close(it->second);
        a->donor_fds.erase(it);
    }
    pthread_mutex_unlock(&a->share_lock);
}

/* Reads from a donor, checked against its kept sums (*rc 5011 for bytes that fail them; logical is
   where they lie in the file read); -1 with errno, else the bytes read (short at its end). */
ssize_t donor_pread(ql_appliance *a, int sfd, uint64_t donor, void *buf, size_t n, uint64_t off, uint64_t logical,
                    int *rc)
{
    *rc = 0;
    pthread_mutex_lock(&a->share_lock);
    int fd = -1;
    auto it = a->donor_fds.find(donor);
    if (it != a->donor_fds.end()) {
        fd = it->second;
    } else {
        fd = openat(sfd, ("donors/" + idname(donor)).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        struct stat st;
        finfo di;
        if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || file_info(fd, &di) != 0 || di.id != donor)) {
            close(fd);
            fd = -1;
            errno = EIO;
        }
        if (fd >= 0) {
            if (a->donor_fds.size() >= 64) {
                for (auto &d : a->donor_fds)
                    close(d.second);
                a->donor_fds.clear();
            }
            a->donor_fds[donor] = fd;
        }
    }
    int keep = fd >= 0 ? dup(fd) : -1;
    pthread_mutex_unlock(&a->share_lock);
    if (keep < 0) return -1;
    size_t got = 0;
    while (got < n) {
        ssize_t r = pread(keep, (char *)buf + got, n - got, (off_t)(off + got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            int err = errno;
            close(keep);
            errno = err;
            return -1;
        }
        if (r == 0) break;
        got += (size_t)r;
    }
    *rc = ql_sums_check(a, keep, off, got, buf, logical);
    close(keep);
    return (ssize_t)got;
}

ssize_t plain_pread(int fd, void *buf, size_t n, uint64_t off)
{
    size_t got = 0;
    while (got < n) {
        ssize_t r = pread(fd, (char *)buf + got, n - got, (off_t)(off + got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r == 0) break;
        got += (size_t)r;
    }
    return (ssize_t)got;
}

/* The map of an open file for reading (null when it carries no id); 0 or a code (its map missing or damaged). */
int map_of(ql_appliance *a, int fd, finfo *fi, mapref *m, int *sfd)
{
    m->reset();
    *sfd = -1;
    if (file_info(fd, fi) != 0) return ql_fail(ql_errno_code(errno), "status of a stored file: %s", strerror(errno));
    if (!fi->id) return 0;
    *sfd = store_fd(a, false);
    map_state st = cached_map(a, *sfd, fi->id, false, m);
    return st == MAP_FOUND ? 0 : map_error(st, fi->id);
}

bool is_donor(int sfd, const finfo &fi)
{
    if (sfd < 0 || !fi.id || fi.nlink < 2) return false;
    struct stat st;
    return fstatat(sfd, ("donors/" + idname(fi.id)).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           st.st_ino == fi.ino;
}

/* Punches the whole blocks of [off, off + len) out of a file; its mapped bytes come from elsewhere. */
void punch(int fd, uint64_t off, uint64_t len)
{
    uint64_t from = (off + 4095) & ~(uint64_t)4095, to = (off + len) & ~(uint64_t)4095;
    if (to > from) fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, (off_t)from, (off_t)(to - from));
}

/* Whether the appliance folder shares blocks (probed once on two files of the store). */
bool reflinks(ql_appliance *a)
{
    int known = a->reflink.load();
    if (known >= 0) return known == 1;
    int yes = 0;
    if (a->privfd >= 0) {
        std::string n1 = ".probe1." + num((uint64_t)getpid()) + "." + num((uint64_t)syscall(SYS_gettid));
        std::string n2 = ".probe2." + num((uint64_t)getpid()) + "." + num((uint64_t)syscall(SYS_gettid));
        int s = openat(a->privfd, n1.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
        int d = openat(a->privfd, n2.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
        char block[4096];
        memset(block, 0x5a, sizeof block);
        if (s >= 0 && d >= 0 && pwrite(s, block, sizeof block, 0) == (ssize_t)sizeof block) {
            struct file_clone_range r = {};
            r.src_fd = s;
            r.src_length = sizeof block;
            yes = ioctl(d, FICLONERANGE, &r) == 0;
        }
        if (s >= 0) close(s);
        if (d >= 0) close(d);
        unlinkat(a->privfd, n1.c_str(), 0);
        unlinkat(a->privfd, n2.c_str(), 0);
    }
    a->reflink.store(yes);
    return yes;
}

/* Gives the file at rel (open as fd) an inode of its own, with its first keep bytes, in place of
   one whose bytes others refer to; fd then stands for the new inode. Lock held; 0 or a code. */
int unshare(ql_appliance *a, int sfd, int fd, const std::string &rel, const finfo &fi, uint64_t keep)
{
    int dirfd;
    std::string leaf;
    int rc = ql_open_parent(a, rel, &dirfd, &leaf);
    if (rc) return rc;
    /* Made in the store's folder, so that a crash leaves no stray name among the unit's files. */
    std::string tmp = ".unshare." + num((uint64_t)getpid()) + "." + num((uint64_t)syscall(SYS_gettid));
    struct stat st;
    fstat(fd, &st);
    unlinkat(sfd, tmp.c_str(), 0);
    int nfd =
        openat(sfd, tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, ql_local_mode(st.st_mode));
    if (nfd < 0) {
        rc = ql_fail(ql_errno_code(errno), "'%s': %s", rel.c_str(), strerror(errno));
        ql_close_parent(a, dirfd);
        return rc;
    }
    if (keep > fi.size) keep = fi.size;
    /* Only the bytes of the file itself; its mapped ranges are holes and stay so. */
    off_t at = 0;
    std::vector<char> buf(1 << 20);
    while (rc == 0 && (uint64_t)at < keep) {
        off_t data = lseek(fd, at, SEEK_DATA);
        if (data < 0 || (uint64_t)data >= keep) break;
        off_t hole = lseek(fd, data, SEEK_HOLE);
        if (hole < 0 || (uint64_t)hole > keep) hole = (off_t)keep;
        for (off_t p = data; rc == 0 && p < hole;) {
            size_t want = (size_t)(hole - p < (off_t)buf.size() ? hole - p : (off_t)buf.size());
            ssize_t n = plain_pread(fd, buf.data(), want, (uint64_t)p);
            if (n <= 0) rc = ql_fail(ZQP_ERR_SYSCALL, "'%s': copy of its own bytes failed", rel.c_str());
            for (ssize_t w = 0; rc == 0 && w < n;) {
                ssize_t m = pwrite(nfd, buf.data() + w, (size_t)(n - w), p + w);
                if (m < 0 && errno == EINTR) continue;
                /* A write the folder refused names why (a full folder above all). */
                int err = m < 0 ? errno : ENOSPC;
                if (m <= 0)
                    rc = ql_fail(ql_errno_code(err), "'%s': copy of its own bytes failed: %s", rel.c_str(),
                                 strerror(err));
                else
                    w += m;
            }
            p += n > 0 ? n : 0;
        }
        at = hole;
    }
    if (rc == 0 && ftruncate(nfd, (off_t)keep) != 0)
        rc = ql_fail(ql_errno_code(errno), "'%s': %s", rel.c_str(), strerror(errno));
    /* The bytes copied keep the sums they were written with, so that damage among them stays found. */
    if (rc == 0) ql_sums_copy(a, fd, nfd, keep);
    finfo nfi;
    extmap old, m;
    if (rc == 0 && file_info(nfd, &nfi) != 0) rc = ql_fail(ZQP_ERR_SYSCALL, "fstat: %s", strerror(errno));
    map_state ost = rc == 0 ? load_map(sfd, fi, &old) : MAP_NONE;
    if (ost == MAP_MISSING || ost == MAP_DAMAGED) rc = map_error(ost, fi.id);
    if (rc == 0 && ost == MAP_FOUND) {
        m = old;
        cut(&m, keep, UINT64_MAX);
        /* Only a file that refers to stored bytes needs an id of its own. */
        if (!m.empty() && ensure_id(sfd, nfd, &nfi) != 0)
            rc = ql_fail(ql_errno_code(errno), "'%s': id of stored data: %s", rel.c_str(), strerror(errno));
        if (rc == 0 && !m.empty()) rc = store_map(a, sfd, nfi, extmap(), m);
    }
    if (rc == 0) crash_point("unshare");
    if (rc == 0 && renameat(sfd, tmp.c_str(), dirfd, leaf.c_str()) != 0)
        rc = ql_fail(ql_errno_code(errno), "'%s': %s", rel.c_str(), strerror(errno));
    if (rc) {
        unlinkat(sfd, tmp.c_str(), 0);
        if (nfi.id && !m.empty()) store_map(a, sfd, nfi, m, extmap(), true);
    } else {
        dup3(nfd, fd, O_CLOEXEC);
        /* The old inode now lives on as a donor alone: its own map is needed by nobody. */
        if (ost == MAP_FOUND) store_map(a, sfd, fi, old, extmap(), true);
    }
    close(nfd);
    ql_close_parent(a, dirfd);
    return rc;
}

/* Makes ranges of plain bytes of the source (which carries an id) a donor: a second name for its inode. Lock held. */
int make_donor(int sfd, int srcfd, const finfo &si)
{
    int dfd = openat(sfd, "donors", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0) return -1;
    char proc[64];
    snprintf(proc, sizeof proc, "/proc/self/fd/%d", srcfd);
    int rc = linkat(AT_FDCWD, proc, dfd, idname(si.id).c_str(), AT_SYMLINK_FOLLOW);
    if (rc != 0 && errno == EEXIST) {
        struct stat st;
        rc = fstatat(dfd, idname(si.id).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_ino == si.ino ? 0 : -1;
        if (rc) errno = EEXIST;
    }
    int err = errno;
    close(dfd);
    errno = err;
    return rc;
}

/* Copies spans by bytes (read through the source's map, written into the target). */
int copy_by_bytes(ql_appliance *a, ql_appliance *sa, int srcfd, int dstfd, const std::string &dstrel,
                  const ql_span *spans, size_t n, uint64_t *copied)
{
    std::vector<char> buf(1 << 20);
    for (size_t i = 0; i < n; i++) {
        int rc = ql_share_prepare_write(a, dstfd, dstrel, spans[i].doff, spans[i].len);
        if (rc) return rc;
        for (uint64_t at = 0; at < spans[i].len;) {
            uint64_t want = spans[i].len - at < buf.size() ? spans[i].len - at : buf.size();
            uint64_t got = 0;
            rc = ql_share_pread(sa, srcfd, buf.data(), want, spans[i].soff + at, &got);
            if (rc) return rc;
            if (got == 0) return 0;
            for (uint64_t w = 0; w < got;) {
                ssize_t m = pwrite(dstfd, buf.data() + w, (size_t)(got - w), (off_t)(spans[i].doff + at + w));
                if (m < 0 && errno == EINTR) continue;
                if (m <= 0) {
                    int err = m < 0 ? errno : EIO;
                    return ql_fail(ql_errno_code(err), "copy write: %s", strerror(err));
                }
                w += (uint64_t)m;
                *copied += (uint64_t)m;
            }
            ql_sums_note(a, dstfd, spans[i].doff + at, got, buf.data());
            at += got;
            if (got < want) return 0;
        }
    }
    return 0;
}

/* Walks [offset, end) of a file by its map, in order: each stretch either served from a donor (e
   names it, at donor offset boff) or of the file's own bytes (e null). fn answers 0 to go on; any
   other answer ends the walk and is returned. */
template <class Fn> int walk_ranges(const extmap &m, uint64_t offset, uint64_t end, Fn fn)
{
    uint64_t pos = offset;
    auto it = m.upper_bound(pos);
    if (it != m.begin()) --it;
    while (pos < end) {
        while (it != m.end() && it->first + it->second.len <= pos)
            ++it;
        int rc;
        uint64_t upto;
        if (it != m.end() && it->first <= pos) {
            upto = it->first + it->second.len < end ? it->first + it->second.len : end;
            rc = fn(pos, upto - pos, &it->second, it->second.boff + (pos - it->first));
        } else {
            upto = it != m.end() && it->first < end ? it->first : end;
            rc = fn(pos, upto - pos, (const extent *)nullptr, (uint64_t)0);
        }
        if (rc) return rc;
        pos = upto;
    }
    return 0;
}

} // namespace

/* ---- Reading ---- */

int ql_share_pread(ql_appliance *a, int fd, void *buffer, uint64_t count, uint64_t offset, uint64_t *got)
{
    *got = 0;
    finfo fi;
    mapref held;
    int sfd;
    int rc = map_of(a, fd, &fi, &held, &sfd);
    if (rc) return rc;
    const extmap &m = ranges_of(held);
    if (m.empty()) {
        ssize_t n = plain_pread(fd, buffer, (size_t)count, offset);
        if (n < 0) return ql_fail(ql_errno_code(errno), "read: %s", strerror(errno));
        rc = ql_sums_check(a, fd, offset, (uint64_t)n, buffer, offset);
        if (rc == 0) *got = (uint64_t)n;
        return rc;
    }
    if (offset >= fi.size) return 0;
    uint64_t end = count < fi.size - offset ? offset + count : fi.size;
    const int cut = -1; /* the walk's answer where the file ends before its map does */
    rc = walk_ranges(m, offset, end, [&](uint64_t pos, uint64_t len, const extent *e, uint64_t boff) {
        char *dst = (char *)buffer + (pos - offset);
        if (e) {
            int bad = 0;
            ssize_t n = donor_pread(a, sfd, e->donor, dst, (size_t)len, boff, pos, &bad);
            if (bad) return bad;
            if (n < 0 || (uint64_t)n < len)
                return ql_fail(ZQP_ERR_SYSCALL, "stored data of inode %llu at %llu is missing (donor %llu)",
                               (unsigned long long)fi.ino, (unsigned long long)pos,
                               (unsigned long long)e->donor);
            return 0;
        }
        ssize_t n = plain_pread(fd, dst, (size_t)len, pos);
        if (n < 0) return ql_fail(ql_errno_code(errno), "read: %s", strerror(errno));
        int bad = ql_sums_check(a, fd, pos, (uint64_t)n, dst, pos);
        if (bad) return bad;
        /* A file cut shorter under a map ends there. */
        if ((uint64_t)n < len) {
            *got = pos + (uint64_t)n - offset;
            return cut;
        }
        return 0;
    });
    if (rc == cut) return 0;
    if (rc == 0) *got = end - offset;
    return rc;
}

/* ---- Copying ---- */

int ql_share_copy(ql_appliance *a, ql_appliance *sa, int srcfd, int dstfd, const std::string &dstrel,
                  const ql_span *spans, size_t n, uint64_t *copied, uint64_t *reflinked)
{
    *copied = 0;
    if (reflinked) *reflinked = 0;
    if (n == 0) return 0;
    finfo si, di;
    if (file_info(srcfd, &si) != 0 || file_info(dstfd, &di) != 0)
        return ql_fail(ql_errno_code(errno), "fstat: %s", strerror(errno));
    /* Spans end at the source's end; the first one cut short ends the copy. */
    std::vector<ql_span> want;
    for (size_t i = 0; i < n; i++) {
        ql_span s = spans[i];
        if (s.soff >= si.size) break;
        if (s.len > si.size - s.soff) s.len = si.size - s.soff;
        if (s.len) want.push_back(s);
        if (s.len < spans[i].len) break;
    }
    if (want.empty()) return 0;
    /* A source of another appliance folder is read through its own store, and its bytes copied. */
    if (sa != a) return copy_by_bytes(a, sa, srcfd, dstfd, dstrel, want.data(), want.size(), copied);
    int sfd = store_fd(a, false);
    mapref sm;
    map_state sst = cached_map(a, sfd, si.id, false, &sm);
    if (sst == MAP_MISSING || sst == MAP_DAMAGED) return map_error(sst, si.id);
    if (si.ino == di.ino || a->privfd < 0)
        return copy_by_bytes(a, sa, srcfd, dstfd, dstrel, want.data(), want.size(), copied);
    /* With the setting off a copy is made as before: shared blocks where the folder reflinks, else
       bytes (read through the source's map, when it has one). */
    if (!ranges_of(sm).empty() && !ql_cfg().share_copies)
        return copy_by_bytes(a, sa, srcfd, dstfd, dstrel, want.data(), want.size(), copied);
    if (ranges_of(sm).empty() && (!ql_cfg().share_copies || reflinks(a))) {
        for (const ql_span &s : want) {
            int rc = ql_share_prepare_write(a, dstfd, dstrel, s.doff, s.len);
            uint64_t done = 0, cloned = 0;
            if (rc == 0) rc = ql_copy_range(srcfd, s.soff, dstfd, s.doff, s.len, &done, &cloned);
            ql_sums_carry(a, srcfd, s.soff, dstfd, s.doff, done);
            *copied += done;
            if (reflinked) *reflinked += cloned;
            if (rc || done < s.len) return rc;
        }
        return 0;
    }
    sfd = store_fd(a, true);
    if (sfd < 0) return copy_by_bytes(a, sa, srcfd, dstfd, dstrel, want.data(), want.size(), copied);
    ql_app_lock(a);
    int rc = 0;
    /* The target's bytes others refer to stay as they are: it gets an inode of its own first. */
    if (file_info(dstfd, &di) != 0) rc = ql_fail(ql_errno_code(errno), "fstat: %s", strerror(errno));
    if (rc == 0 && is_donor(sfd, di)) {
        rc = unshare(a, sfd, dstfd, dstrel, di, UINT64_MAX);
        if (rc == 0 && file_info(dstfd, &di) != 0)
            rc = ql_fail(ZQP_ERR_SYSCALL, "fstat: %s", strerror(errno));
    }
    mapref dm;
    map_state dst = rc == 0 ? cached_map(a, sfd, di.id, true, &dm) : MAP_NONE;
    if (dst == MAP_MISSING || dst == MAP_DAMAGED) rc = map_error(dst, di.id);
    if (rc == 0 && file_info(srcfd, &si) != 0) rc = ql_fail(ql_errno_code(errno), "fstat: %s", strerror(errno));
    sst = rc == 0 ? cached_map(a, sfd, si.id, true, &sm) : MAP_NONE;
    if (sst == MAP_MISSING || sst == MAP_DAMAGED) rc = map_error(sst, si.id);
    if (rc) {
        ql_app_unlock(a);
        return rc;
    }
    /* Where a file cannot carry an id (no user attributes here), its bytes are copied. */
    if (ensure_id(sfd, dstfd, &di) != 0) {
        ql_app_unlock(a);
        return copy_by_bytes(a, sa, srcfd, dstfd, dstrel, want.data(), want.size(), copied);
    }
    const extmap &dr = ranges_of(dm), &sr = ranges_of(sm);
    /* Spans that follow each other past every range the target has are added to its record's end;
       others make the whole map anew. */
    bool append = true;
    uint64_t past = dr.empty() ? 0 : std::prev(dr.end())->first + std::prev(dr.end())->second.len;
    for (const ql_span &s : want) {
        if (s.doff < past) append = false;
        past = s.doff + s.len;
    }
    extmap nm;
    if (!append) nm = dr;
    bool plain = false;
    uint64_t end = di.size;
    for (size_t i = 0; i < want.size(); i++) {
        const ql_span &s = want[i];
        cut(&nm, s.doff, s.doff + s.len);
        /* The source's own bytes come from the source as a donor; its mapped ones from their donors. */
        uint64_t pos = s.soff, stop = s.soff + s.len;
        auto it = sr.upper_bound(pos);
        if (it != sr.begin()) --it;
        while (pos < stop) {
            while (it != sr.end() && it->first + it->second.len <= pos)
                ++it;
            uint64_t upto;
            extent e;
            if (it != sr.end() && it->first <= pos) {
                upto = it->first + it->second.len < stop ? it->first + it->second.len : stop;
                e = {upto - pos, it->second.donor, it->second.boff + (pos - it->first)};
            } else {
                upto = it != sr.end() && it->first < stop ? it->first : stop;
                e = {upto - pos, si.id, pos}; /* 0: the source's id, once it has one */
                plain = true;
            }
            put(&nm, s.doff + (pos - s.soff), e);
            pos = upto;
        }
        if (s.doff + s.len > end) end = s.doff + s.len;
    }
    /* Its new id and second name change the source's status, not its bytes: a checked mark it held
       is taken anew after them. */
    bool remark = plain && (!si.id || !is_donor(sfd, si)) && ql_sums_checked(a, srcfd);
    /* A source that is a donor already (each further run copied from it) needs no second name. */
    if (plain && (ensure_id(sfd, srcfd, &si) != 0 || (!is_donor(sfd, si) && make_donor(sfd, srcfd, si) != 0))) {
        /* No id or second name here (no user attributes, no /proc): bytes are copied. */
        ql_app_unlock(a);
        return copy_by_bytes(a, sa, srcfd, dstfd, dstrel, want.data(), want.size(), copied);
    }
    if (plain) {
        extmap named;
        for (auto &e : nm)
            named[e.first] = {e.second.len, e.second.donor ? e.second.donor : si.id, e.second.boff};
        nm.swap(named);
        crash_point("donor");
    }
    if (end > di.size && ftruncate(dstfd, (off_t)end) != 0)
        rc = ql_fail(ql_errno_code(errno), "extend: %s", strerror(errno));
    if (rc == 0) rc = append ? append_map(a, sfd, di, dm, nm) : store_map(a, sfd, di, dr, nm);
    if (rc == 0) {
        for (const ql_span &s : want) {
            punch(dstfd, s.doff, s.len);
            ql_sums_clear(a, dstfd, s.doff, s.len);
            *copied += s.len;
        }
        if (reflinked) *reflinked = *copied;
    } else if (plain && read_count(sfd, si.id) == 0) {
        /* A donor name nothing counts is let go again. */
        int dfd = openat(sfd, "donors", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (dfd >= 0) {
            unlinkat(dfd, idname(si.id).c_str(), 0);
            close(dfd);
        }
    }
    ql_app_unlock(a);
    if (remark) ql_sums_remark(a, srcfd);
    return rc;
}

/* ---- Changes to a file ---- */

int ql_share_prepare_write(ql_appliance *a, int fd, const std::string &rel, uint64_t offset, uint64_t length)
{
    if (length == 0) return 0;
    finfo fi;
    if (file_info(fd, &fi) != 0) return ql_fail(ql_errno_code(errno), "'%s': %s", rel.c_str(), strerror(errno));
    /* A file without an id neither refers to stored bytes nor is referred to. */
    if (!fi.id) return 0;
    int sfd = store_fd(a, false);
    bool overlaps = false;
    {
        mapref held;
        map_state ms = cached_map(a, sfd, fi.id, false, &held);
        if (ms == MAP_MISSING || ms == MAP_DAMAGED) return map_error(ms, fi.id);
        const extmap &m = ranges_of(held);
        auto it = m.upper_bound(offset);
        if (it != m.begin() && std::prev(it)->first + std::prev(it)->second.len > offset) overlaps = true;
        if (it != m.end() && it->first < offset + length) overlaps = true;
    }
    bool donor = is_donor(sfd, fi);
    if (!donor && !overlaps) return 0;
    extmap m;
    map_state ms = MAP_NONE;
    ql_app_lock(a);
    int rc = 0;
    if (file_info(fd, &fi) != 0) rc = ql_fail(ZQP_ERR_SYSCALL, "fstat: %s", strerror(errno));
    if (rc == 0 && is_donor(sfd, fi)) {
        rc = unshare(a, sfd, fd, rel, fi, UINT64_MAX);
        if (rc == 0 && file_info(fd, &fi) != 0) rc = ql_fail(ZQP_ERR_SYSCALL, "fstat: %s", strerror(errno));
    }
    if (rc == 0) {
        ms = load_map(sfd, fi, &m);
        if (ms == MAP_MISSING || ms == MAP_DAMAGED) rc = map_error(ms, fi.id);
    }
    if (rc == 0 && ms == MAP_FOUND) {
        extmap nm = m;
        cut(&nm, offset, offset + length < offset ? UINT64_MAX : offset + length);
        /* The bytes of a range that leaves the map are written next; until then it reads as a hole. */
        rc = store_map(a, sfd, fi, m, nm);
    }
    ql_app_unlock(a);
    return rc;
}

int ql_share_truncate(ql_appliance *a, int fd, const std::string &rel, uint64_t length)
{
    finfo fi;
    if (file_info(fd, &fi) != 0) return ql_fail(ql_errno_code(errno), "'%s': %s", rel.c_str(), strerror(errno));
    if (fi.id && length < fi.size) {
        int sfd = store_fd(a, false);
        ql_app_lock(a);
        int rc = 0;
        if (is_donor(sfd, fi)) {
            rc = unshare(a, sfd, fd, rel, fi, length);
        } else {
            extmap m;
            map_state ms = load_map(sfd, fi, &m);
            if (ms == MAP_FOUND) {
                extmap nm = m;
                cut(&nm, length, UINT64_MAX);
                rc = store_map(a, sfd, fi, m, nm);
            } else if (length == 0 && ms == MAP_MISSING) {
                /* Cut to nothing, a file whose map is lost has no holes left to read wrong. */
                if (fremovexattr(fd, ID_ATTR) != 0 && errno != ENODATA)
                    rc = ql_fail(ql_errno_code(errno), "'%s': %s", rel.c_str(), strerror(errno));
            } else {
                rc = map_error(ms, fi.id);
            }
        }
        ql_app_unlock(a);
        if (rc) return rc;
    }
    if (ftruncate(fd, (off_t)length) != 0)
        return ql_fail(ql_errno_code(errno), "truncate: %s", strerror(errno));
    ql_sums_truncate(a, fd, length);
    return 0;
}

bool ql_share_gone_id(ql_appliance *a, int dirfd, const char *leaf, const struct stat *st, uint64_t *id)
{
    *id = 0;
    if (!S_ISREG(st->st_mode) || st->st_nlink > 2) return false;
    int sfd = store_fd(a, false);
    if (sfd < 0) return false;
    /* The name's attribute without opening the file: through the folder's descriptor. */
    char path[PATH_MAX];
    if (snprintf(path, sizeof path, "/proc/self/fd/%d/%s", dirfd, leaf) >= (int)sizeof path) return false;
    char buf[32];
    ssize_t n = lgetxattr(path, ID_ATTR, buf, sizeof buf);
    if (id_of_value(n, buf, id) != 1) return false;
    if (st->st_nlink <= 1) return true;
    struct stat d;
    return fstatat(sfd, ("donors/" + idname(*id)).c_str(), &d, AT_SYMLINK_NOFOLLOW) == 0 &&
           d.st_ino == st->st_ino;
}

void ql_share_forget(ql_appliance *a, uint64_t id)
{
    int sfd = store_fd(a, false);
    if (sfd < 0 || !id) return;
    ql_app_lock(a);
    finfo fi = {0, 0, 0, id};
    extmap m;
    if (load_map(sfd, fi, &m) == MAP_FOUND) {
        crash_point("forget");
        store_map(a, sfd, fi, m, extmap(), true);
    }
    ql_app_unlock(a);
}

int ql_share_map_stat(ql_appliance *a, int fd, struct stat *st)
{
    finfo fi;
    if (file_info(fd, &fi) != 0) return -1;
    if (!fi.id) return 0;
    int sfd = store_fd(a, false);
    if (sfd < 0 || fstatat(sfd, ("maps/" + idname(fi.id)).c_str(), st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    return 1;
}

/* ---- Where a file's bytes are stored ---- */

int ql_share_where(ql_appliance *a, int fd, const std::string &self, uint64_t offset, uint64_t length,
                   std::vector<ql_place> *out)
{
    out->clear();
    finfo fi;
    mapref held;
    int sfd;
    int rc = map_of(a, fd, &fi, &held, &sfd);
    if (rc) return rc;
    const extmap &m = ranges_of(held);
    if (offset >= fi.size) return 0;
    uint64_t end = length < fi.size - offset ? offset + length : fi.size;
    return walk_ranges(m, offset, end, [&](uint64_t pos, uint64_t len, const extent *e, uint64_t boff) {
        if (e)
            out->push_back({a->folder + "/.zqpstub/shared/donors/" + idname(e->donor), boff, len, pos});
        else
            out->push_back({self, pos, len, pos});
        return 0;
    });
}

void ql_share_status(ql_appliance *a, int fd, struct stat *st)
{
    finfo fi;
    if (!S_ISREG(st->st_mode) || file_info(fd, &fi) != 0 || !fi.id) return;
    int sfd = store_fd(a, false);
    mapref held;
    if (sfd < 0 || cached_map(a, sfd, fi.id, false, &held) != MAP_FOUND || !held) return;
    for (uint64_t d : held->donors) {
        struct stat ds;
        if (fstatat(sfd, ("donors/" + idname(d)).c_str(), &ds, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (ds.st_mtim.tv_sec > st->st_mtim.tv_sec ||
            (ds.st_mtim.tv_sec == st->st_mtim.tv_sec && ds.st_mtim.tv_nsec > st->st_mtim.tv_nsec))
            st->st_mtim = ds.st_mtim;
    }
}

void ql_share_status_at(ql_appliance *a, const std::string &rel, struct stat *st)
{
    if (rel.empty() || !S_ISREG(st->st_mode)) return;
    int dirfd;
    std::string leaf;
    if (ql_open_parent(a, rel, &dirfd, &leaf) != 0) return;
    int fd = openat(dirfd, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    ql_close_parent(a, dirfd);
    if (fd < 0) return;
    struct stat now;
    /* Only the file whose status was taken. */
    if (fstat(fd, &now) == 0 && now.st_ino == st->st_ino && now.st_dev == st->st_dev)
        ql_share_status(a, fd, st);
    close(fd);
}

/* ---- Test helpers ---- */

namespace
{

/* Opens a file by its path in an appliance folder: the nearest folder above it that holds
   ".zqpstub" is its appliance. Returns 0 with a held appliance, an open descriptor and the
   path beneath the folder, or a code. */
int open_stored(const char *path, int flags, ql_appliance **a, int *fd, std::string *rel)
{
    *a = nullptr;
    *fd = -1;
    if (!path || path[0] != '/') return ql_fail(ZQP_ERR_INVALID, "an absolute path is needed");
    std::string p = path;
    std::string folder = p;
    for (;;) {
        size_t slash = folder.rfind('/');
        if (slash == std::string::npos || slash == 0)
            return ql_fail(ZQP_ERR_NOENT, "'%s' lies in no appliance folder", path);
        folder.resize(slash);
        struct stat st;
        if (stat((folder + "/.zqpstub").c_str(), &st) == 0 && S_ISDIR(st.st_mode)) break;
    }
    int code = 0;
    *a = ql_app_open(folder.c_str(), false, &code);
    if (!*a) return code;
    *rel = p.substr(folder.size() + 1);
    int rc = ql_open_at(*a, *rel, flags, 0, fd);
    if (rc) {
        ql_app_release(*a);
        *a = nullptr;
    }
    return rc;
}

} // namespace

extern "C" {

int zqpstub_where(const char *path, uint64_t offset, uint64_t length, char *out, size_t size)
{
    ql_appliance *a;
    int fd;
    std::string rel;
    if (!out || size == 0) return ql_fail(ZQP_ERR_INVALID, "no room for the answer");
    out[0] = '\0';
    int rc = open_stored(path, O_RDONLY, &a, &fd, &rel);
    if (rc) return rc;
    std::vector<ql_place> places;
    rc = ql_share_where(a, fd, a->folder + "/" + rel, offset, length, &places);
    std::string text;
    for (const ql_place &p : places)
        text += p.path + " " + num(p.offset) + " " + num(p.length) + "\n";
    if (rc == 0 && text.size() >= size)
        rc = ql_fail(ZQP_ERR_INVALID, "the answer needs %zu bytes", text.size() + 1);
    if (rc == 0) memcpy(out, text.c_str(), text.size() + 1);
    close(fd);
    ql_app_release(a);
    return rc;
}

int zqpstub_damage(const char *path, uint64_t offset, uint64_t length, unsigned char pattern)
{
    ql_appliance *a;
    int fd;
    std::string rel;
    int rc = open_stored(path, O_RDONLY, &a, &fd, &rel);
    if (rc) return rc;
    std::vector<ql_place> places;
    rc = ql_share_where(a, fd, a->folder + "/" + rel, offset, length, &places);
    uint64_t total = 0;
    for (size_t i = 0; rc == 0 && i < places.size(); i++) {
        const ql_place &p = places[i];
        /* Written in place, under every name of the stored bytes, as a failing disk would. */
        int w = open(p.path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        if (w < 0) {
            rc = ql_fail(ql_errno_code(errno), "'%s': %s", p.path.c_str(), strerror(errno));
            break;
        }
        std::vector<unsigned char> buf(p.length);
        ssize_t n = plain_pread(w, buf.data(), buf.size(), p.offset);
        if (n != (ssize_t)buf.size()) rc = ql_fail(ZQP_ERR_SYSCALL, "'%s': short read", p.path.c_str());
        for (unsigned char &b : buf)
            b ^= pattern;
        if (rc == 0 && pwrite(w, buf.data(), buf.size(), (off_t)p.offset) != (ssize_t)buf.size())
            rc = ql_fail(ZQP_ERR_SYSCALL, "'%s': short write", p.path.c_str());
        close(w);
        total += p.length;
    }
    if (rc == 0 && total < length) rc = ql_fail(ZQP_ERR_INVALID, "'%s' ends before the range", path);
    close(fd);
    ql_app_release(a);
    return rc;
}

int zqpstub_read(const char *path, void *buffer, uint64_t count, uint64_t offset, uint64_t *got)
{
    ql_appliance *a;
    int fd;
    std::string rel;
    if (got) *got = 0;
    if (!got || (!buffer && count)) return ql_fail(ZQP_ERR_INVALID, "missing buffer");
    int rc = open_stored(path, O_RDONLY, &a, &fd, &rel);
    if (rc) return rc;
    rc = ql_share_pread(a, fd, buffer, count, offset, got);
    close(fd);
    ql_app_release(a);
    return rc;
}

} // extern "C"
