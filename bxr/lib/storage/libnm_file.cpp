/*
** libnm file and directory operations on a mounted gateway target: POSIX-shaped
** requests turned into library calls under Nm_mutex (reads and writes outside
** it, counted in flight), and failing statuses into numbered messages.
*/
#include "bxr/lib/storage/libnm_internal.h"
#include "liblocal/kp_alloc.h"
#include "liblocal/kp_string.h"
#include "liblocal/kp_structext.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

// Carries out file and directory requests on a mounted gateway target through the libnm table.
// Most functions follow one pattern: check the arguments, take Nm_mutex, call the library, release
// the mutex, and only then turn a failing status into an errinfo, because nmcl_fail locks the
// mutex itself. Reads and writes hold it only while raising Nm_inflight, so transfers can overlap,
// and bq_nmcl_open and bq_nmcl_close wait for that counter to reach zero. Listings are library
// memory and go back through bq_nmcl_freemem. The recursive walks lock for each call, not for the
// whole walk.
static inline tallowfs_mount_t M(void *mount)
{
    return (tallowfs_mount_t)mount;
}

// The gateway takes paths relative to the mount root.
static const char *remove_leading_dir_sep(const char *path)
{
    // Returns a pointer into the caller's text, not a copy: "//a/b" gives "a/b", and "/" gives the
    // empty path, the mount root.
    while (*path == '/')
        path++;
    return path;
}

// Waits, with Nm_mutex held, until no read or write runs: no descriptor may open or close under a transfer.
static void wait_idle(unsigned int ms)
{
    // The caller's hold on the mutex keeps new transfers from starting, since the counter is
    // raised only under it. Running ones finish without the mutex, so the count can fall to zero.
    // ms is the pause between two looks.
    while (Nm_inflight.load() != 0)
        usleep(ms * 1000);
}

// Fills only these fields, so the caller clears the record first. The mode is the bare directory
// type without permission bits, because bq_nmcl_fstat uses this for descriptors that have a
// listing.
static void fill_from_entry(kpstat *st, const tallowfs_dir_entry_t *ent)
{
    st->st.st_ino = ent->identifier;
    st->kp_st_ino64 = ent->identifier;
    st->st.st_size = (off_t)ent->size;
    st->kp_st_size64 = ent->size;
    st->st.st_atime = (time_t)ent->atime;
    st->st.st_mtime = (time_t)ent->mtime;
    st->st.st_ctime = (time_t)ent->ctime;
    st->st.st_mode = S_IFDIR;
}

// The caller chooses the mode: bq_nmcl_fstat passes on the library's mode, while bq_nmcl_stat_fd
// passes only a file type taken from is_directory.
static void fill_from_info(kpstat *st, const tallowfs_file_info_t *info, mode_t mode)
{
    st->st.st_ino = info->identifier;
    st->kp_st_ino64 = info->identifier;
    st->st.st_size = (off_t)info->size;
    st->kp_st_size64 = info->size;
    st->st.st_atime = (time_t)info->atime;
    st->st.st_mtime = (time_t)info->mtime;
    st->st.st_ctime = (time_t)info->ctime;
    st->st.st_mode = mode;
}

// Adds the separator unconditionally: "a" and "b" give "a/b", and an empty dir gives "/b".
static std::string join(const char *dir, const char *name)
{
    std::string p = dir;
    p += '/';
    p += name;
    return p;
}

// The recursive walks skip these two names; following them would lead back to the folder itself or
// up to its parent.
static bool dot_entry(const char *name)
{
    return strcmp(name, ".") == 0 || strcmp(name, "..") == 0;
}

// The entry's name, terminated within its field whatever the library left there.
static std::string entry_name(const tallowfs_dir_entry_t *ent)
{
    return std::string(ent->name, strnlen(ent->name, sizeof ent->name));
}

/* ---- descriptors ---- */

errinfo *bq_nmcl_open(void *mount, const char *path, int flags, mode_t, int32_t *fd)
{
    // Set before the checks, so every failing return leaves -1 in *fd.
    if (fd != nullptr) *fd = -1;
    if (path == nullptr || *path == '\0' || fd == nullptr)
        return nmcl_refuse("bq_nmcl_open", 154541, "Unable to open a file.", nullptr, nullptr);
    const char *rel = remove_leading_dir_sep(path);
    tallowfs_open_request_t req;
    memset(&req, 0, sizeof req);
    // Refused rather than cut: kp_strlcpy would shorten the path, and a different file could be
    // opened. Using >= keeps one byte for the terminator.
    if (strlen(rel) >= sizeof req.path)
        return nmcl_refuse("bq_nmcl_open", 154541, "Unable to open a file.", nullptr, nullptr);
    kp_strlcpy(req.path, rel, sizeof req.path);
    // Zero, which is O_RDONLY, opens an existing file for reading. Any other flags ask for write
    // access, and O_CREAT decides whether a missing file is created: O_WRONLY | O_CREAT gives
    // write with open-or-create, O_WRONLY alone needs the file to exist.
    if (flags == 0) {
        req.access = TALLOWFS_ACCESS_READ;
        req.disposition = TALLOWFS_OPEN_EXISTING;
    } else {
        req.access = TALLOWFS_ACCESS_WRITE;
        req.disposition = (flags & O_CREAT) ? TALLOWFS_OPEN_OR_CREATE : TALLOWFS_OPEN_EXISTING;
    }
    // Only a creating open of a serial file makes its folder first: for "vol/a/.bxr_serial" the
    // text before the match is "vol/a/", and the loop below trims it to "vol/a".
    const char *serial = (flags & O_CREAT) ? strstr(rel, ".bxr_serial") : nullptr;
    if (serial != nullptr) {
        std::string folder(rel, serial - rel);
        while (!folder.empty() && folder.back() == '/')
            folder.pop_back();
        // A serial file at the mount root needs no folder.
        if (!folder.empty()) {
            // Done before the mutex is taken below, since bq_nmcl_mkdir takes it too.
            errinfo *e = bq_nmcl_mkdir(mount, folder.c_str(), 0);
            if (e != nullptr) return e;
        }
    }
    // Held across the wait, the open and the truncation, so no transfer can begin in between.
    nmcl_lock();
    wait_idle(2000);
    tallowfs_file_info_t *record = nullptr;
    int32_t got = -1;
    uint32_t st =
        nmcl_check("tallowfs_openFile_ex", libnm.tallowfs_openFile_ex(M(mount), &req, &record, &got));
    // A truncating open must not leave the tail of an older, longer file behind.
    if (st == 0 && (flags & O_TRUNC) && flags != 0) {
        st = nmcl_check("tallowfs_ftruncate", libnm.tallowfs_ftruncate(M(mount), got, 0));
        // The caller never learns the descriptor when the truncation fails, so it is closed here.
        // The status reported stays that of the truncation.
        if (st != 0) libnm.tallowfs_close(M(mount), got);
    }
    nmcl_unlock();
    // The record is not used, but it is library memory and is released on success and failure
    // alike.
    bq_nmcl_freemem(record);
    if (st != 0)
        return nmcl_fail("bq_nmcl_open", 153306,
                         "Failed opening file / directory %s: Tallowfs SDK returned: %s.\n", st, path,
                         nullptr);
    *fd = got;
    return nullptr;
}

// Waits for all running transfers, not just those on fd, because the counter is shared by the
// whole process.
errinfo *bq_nmcl_close(void *mount, int32_t fd)
{
    nmcl_lock();
    wait_idle(1000);
    uint32_t st = libnm.tallowfs_close(M(mount), fd);
    nmcl_unlock();
    if (st != 0)
        return nmcl_fail("bq_nmcl_close", 153818, "Unable to close the file or directory: %s", st, nullptr,
                         nullptr);
    return nullptr;
}

// One library call, which may deliver fewer bytes than asked for; bq_nmcl_readv is the loop that
// fills whole buffers. The library must be loaded, which this function leaves to its caller.
errinfo *bq_nmcl_read(void *mount, int32_t fd, void *buf, uint64_t count, uint64_t offset, uint64_t *done)
{
    // In and out: the library gets the wanted size in n and leaves the size moved there.
    uint64_t n = count;
    nmcl_lock();
    // Raised under the mutex so that it cannot slip in while an open or close holds the mutex
    // after seeing zero.
    Nm_inflight++;
    nmcl_unlock();
    uint32_t st = libnm.tallowfs_read(M(mount), fd, buf, &n, offset);
    // Must stay outside the mutex: wait_idle holds it while waiting for this decrement, so taking
    // it here would block both for ever.
    Nm_inflight--;
    // Stored on failure too, where it is merely what the library left in n. Look at the returned
    // error before using it.
    if (done != nullptr) *done = n;
    if (st != 0) return nmcl_fail("bq_nmcl_read", 153840, "Unable to read a file: %s", st, nullptr, nullptr);
    return nullptr;
}

// Counted in flight in the same way as bq_nmcl_read. A short write is not an error at this level:
// *done tells how much was taken, and bq_nmcl_writev sends the rest.
errinfo *bq_nmcl_write(void *mount, int32_t fd, const void *buf, uint64_t count, uint64_t offset,
                       uint64_t *done)
{
    uint64_t n = count;
    nmcl_lock();
    Nm_inflight++;
    nmcl_unlock();
    uint32_t st = libnm.tallowfs_write(M(mount), fd, buf, &n, offset);
    Nm_inflight--;
    if (done != nullptr) *done = n;
    if (st != 0)
        return nmcl_fail("bq_nmcl_write", 153841, "Unable to write to a file: %s", st, nullptr, nullptr);
    return nullptr;
}

// Treats the buffers as one run of bytes starting at offset. A buffer of 2621440 bytes is read as
// 1048576, 1048576 and 524288 if each read is full; after a shorter read the loop asks again for
// what is missing.
errinfo *bq_nmcl_readv(void *mount, int32_t fd, const struct iovec *iov, int n, int, uint64_t offset,
                       uint64_t *total)
{
    uint64_t sum = 0;
    if (total != nullptr) *total = 0;
    if (!bq_nmcl_loaded())
        return nmcl_refuse("bq_nmcl_readv", 153843, "Unable to read from a file.", nullptr, nullptr);
    for (int i = 0; i < n; i++) {
        uint64_t filled = 0;
        while (filled < iov[i].iov_len) {
            uint64_t want = iov[i].iov_len - filled;
            if (want > NMCL_CHUNK) want = NMCL_CHUNK;
            uint64_t got = 0;
            errinfo *e = bq_nmcl_read(mount, fd, (char *)iov[i].iov_base + filled, want, offset, &got);
            // More than asked for cannot have landed in the buffer: the count is not to be trusted.
            if (e == nullptr && got > want)
                e = nmcl_fail("bq_nmcl_readv", 153840, "Unable to read a file: %s", TALLOWFS_UNSUCCESSFUL,
                              nullptr, nullptr);
            if (e != nullptr) {
                // Counts the pieces that completed before the failing one, so a caller can tell
                // how far the buffers are valid.
                if (total != nullptr) *total = sum;
                return e;
            }
            // End of file is a success with a smaller *total. Only the inner loop ends; a
            // following buffer asks again at the same offset.
            if (got == 0) break;
            filled += got;
            offset += got;
            sum += got;
        }
    }
    if (total != nullptr) *total = sum;
    return nullptr;
}

// Mirrors bq_nmcl_readv, except that zero bytes moved is a failure here. Success therefore means
// that all buffers were written in full.
errinfo *bq_nmcl_writev(void *mount, int32_t fd, const struct iovec *iov, int n, uint64_t offset,
                        uint64_t *total)
{
    uint64_t sum = 0;
    if (total != nullptr) *total = 0;
    if (!bq_nmcl_loaded())
        return nmcl_refuse("bq_nmcl_writev", 153842, "Unable to write to a file.", nullptr, nullptr);
    for (int i = 0; i < n; i++) {
        uint64_t put = 0;
        while (put < iov[i].iov_len) {
            uint64_t want = iov[i].iov_len - put;
            if (want > NMCL_CHUNK) want = NMCL_CHUNK;
            uint64_t done = 0;
            errinfo *e = bq_nmcl_write(mount, fd, (const char *)iov[i].iov_base + put, want, offset, &done);
            // A write that moves nothing would repeat for ever; one that claims more than it got is false.
            if (e == nullptr && (done == 0 || done > want))
                e = nmcl_fail("bq_nmcl_writev", 153841, "Unable to write to a file: %s",
                              TALLOWFS_UNSUCCESSFUL, nullptr, nullptr);
            if (e != nullptr) {
                // Bytes of earlier pieces are already written when a later one fails; *total
                // reports them, and nothing is rolled back.
                if (total != nullptr) *total = sum;
                return e;
            }
            // Worth only a debug line, as the loop sends the rest: if 1000000 of the last 1048576
            // bytes were taken, the next round writes the remaining 48576 at the advanced offset.
            if (done < want && nmcl_dbg(2, 2))
                debugprintf("%s: short write of %llu of %llu bytes\n", __func__, (unsigned long long)done,
                            (unsigned long long)want);
            put += done;
            offset += done;
            sum += done;
        }
    }
    if (total != nullptr) *total = sum;
    return nullptr;
}

// Asks for a listing first, which serves directories, and falls back to the file information when
// that fails. Both calls run under one hold of the mutex.
errinfo *bq_nmcl_fstat(void *mount, int32_t fd, kpstat *st)
{
    if (!bq_nmcl_loaded() || st == nullptr)
        return nmcl_refuse("bq_nmcl_fstat", 153816, "Unable to access the file statistics.", nullptr,
                           nullptr);
    memset(st, 0, sizeof *st);
    nmcl_lock();
    tallowfs_listing_t *listing = nullptr;
    uint32_t status = nmcl_check("tallowfs_fstat", libnm.tallowfs_fstat(M(mount), fd, &listing));
    if (status == 0) {
        // The first entry supplies the figures. With an empty listing only the directory type is
        // set and the rest stays zero from the memset.
        if (listing != nullptr && listing->count > 0)
            fill_from_entry(st, TALLOWFS_LISTING_ENTRY(listing, 0));
        else
            st->st.st_mode = S_IFDIR;
        bq_nmcl_freemem(listing);
    } else if (status != NMCL_STATUS_EXCEPTION) {
        tallowfs_file_info_t info;
        memset(&info, 0, sizeof info);
        status = nmcl_check("tallowfs_getFileInfo", libnm.tallowfs_getFileInfo(M(mount), fd, &info));
        if (status == 0) fill_from_info(st, &info, (mode_t)info.mode);
    }
    nmcl_unlock();
    if (status != 0)
        return nmcl_fail("bq_nmcl_fstat", 153815, "Unable to retrieve the file statistics: %s", status,
                         nullptr, nullptr);
    return nullptr;
}

// Takes the mutex itself, so stat_path calls it with the mutex released. The result has a file
// type but no permission bits.
static errinfo *bq_nmcl_stat_fd(void *mount, int32_t fd, kpstat *st)
{
    tallowfs_file_info_t info;
    memset(&info, 0, sizeof info);
    nmcl_lock();
    uint32_t status = nmcl_check("tallowfs_getFileInfo", libnm.tallowfs_getFileInfo(M(mount), fd, &info));
    nmcl_unlock();
    if (status != 0)
        return nmcl_fail("bq_nmcl_stat", 153815, "Unable to retrieve the file statistics: %s", status,
                         nullptr, nullptr);
    fill_from_info(st, &info, info.is_directory ? S_IFDIR : S_IFREG);
    return nullptr;
}

// bq_nmcl_stat; *status (may be null) gets the library's status when the path's own look-up failed,
// else 0, so that a caller can tell a path that is not there from one it could not reach.
static errinfo *stat_path(void *mount, const char *path, kpstat *st, uint32_t *status_out)
{
    // Stays 0 for refused arguments and for failures after the look-up; it is set only when
    // tallowfs_openDir itself fails.
    if (status_out != nullptr) *status_out = 0;
    if (path == nullptr || *path == '\0')
        return nmcl_refuse("bq_nmcl_stat", 154112,
                           "Unable to retrieve the statistics due to a missing pathname.", nullptr, nullptr);
    if (st == nullptr)
        return nmcl_refuse("bq_nmcl_stat", 153813, "Unable to retrieve the statistics.", nullptr, nullptr);
    if (!bq_nmcl_loaded() || mount == nullptr)
        return nmcl_refuse("bq_nmcl_stat", 153814, "Unable to retrieve the statistics for '%s'.", path,
                           nullptr);
    memset(st, 0, sizeof *st);
    int32_t dfd = -1;
    nmcl_lock();
    // Opening the path as a directory doubles as the test of its kind: success gives a descriptor
    // to query, NMCL_STATUS_NOT_A_DIRECTORY sends the path to bq_nmcl_open as a file, and any
    // other status ends the look-up.
    uint32_t status =
        nmcl_check("tallowfs_openDir", libnm.tallowfs_openDir(M(mount), remove_leading_dir_sep(path), &dfd));
    nmcl_unlock();
    int32_t fd;
    if (status == NMCL_STATUS_NOT_A_DIRECTORY) {
        errinfo *e = bq_nmcl_open(mount, path, 0, 0, &fd);
        if (e != nullptr) return e;
    } else if (status == 0) {
        fd = dfd;
    } else {
        if (status_out != nullptr) *status_out = status;
        return nmcl_fail("bq_nmcl_stat", 153815, "Unable to retrieve the file statistics: %s", status,
                         nullptr, nullptr);
    }
    errinfo *e = bq_nmcl_stat_fd(mount, fd, st);
    // Closed whether or not the query worked, so no descriptor is left open. The query's error
    // takes precedence and the close's is then freed; otherwise a failed close is returned.
    errinfo *c = bq_nmcl_close(mount, fd);
    if (e != nullptr) {
        err_free(c);
        return e;
    }
    return c;
}

errinfo *bq_nmcl_stat(void *mount, const char *path, kpstat *st)
{
    return stat_path(mount, path, st, nullptr);
}

// Tests existence only, by way of bq_nmcl_stat. Other modes are rejected rather than answered, so
// a caller cannot mistake existence for permission.
errinfo *bq_nmcl_access(void *mount, const char *path, int mode)
{
    if (!bq_nmcl_loaded() || mount == nullptr || path == nullptr || *path == '\0')
        return nmcl_refuse("bq_nmcl_access", 153830, "Unable to access a file.", nullptr, nullptr);
    if (mode != 0) {
        char num[16];
        snprintf(num, sizeof num, "%d", mode);
        return msg_create(153832, 10022, "Confirmed that the access of %d is not supported.", STX_KIND_INT,
                          num);
    }
    kpstat st;
    errinfo *e = bq_nmcl_stat(mount, path, &st);
    if (e == nullptr) return nullptr;
    // Copied first because the text belongs to e, which is freed before the new message is built
    // around it.
    char *text = xstrdup(e->text != nullptr ? e->text : "");
    err_free(e);
    e = msg_create(153831, 10022, "Unable to verify the access permissions: %s", STX_KIND_ERRTEXT, text);
    free(text);
    return e;
}

// The output is cleared before the call, so a failure leaves zeros rather than old figures.
errinfo *bq_nmcl_statfs(void *mount, kpstatvfs *out)
{
    if (out == nullptr)
        return nmcl_refuse("bq_nmcl_statfs", 153810, "Unable to retrieve the file system statistics.",
                           nullptr, nullptr);
    memset(out, 0, sizeof *out);
    tallowfs_volume_info_t v;
    memset(&v, 0, sizeof v);
    nmcl_lock();
    uint32_t st = nmcl_check("tallowfs_getVolumeSizeInfo", libnm.tallowfs_getVolumeSizeInfo(M(mount), &v));
    nmcl_unlock();
    if (st != 0)
        return nmcl_fail("bq_nmcl_statfs", 153811, "Unable to retrieve the file system statistics: %s", st,
                         nullptr, nullptr);
    // Block counts are in the library's allocation units, so the fragment size is one unit in
    // bytes: 8 sectors of 512 bytes give 4096. Free space is reported in f_bavail only; f_bfree is
    // fixed at 0.
    out->f_frsize = (uint32_t)(v.sectors_per_unit * v.bytes_per_sector);
    out->f_blocks = v.total_units;
    out->f_bfree = 0;
    out->f_bavail = v.available_units;
    return nullptr;
}

errinfo *bq_nmcl_fsync(void *mount, int32_t fd)
{
    nmcl_lock();
    uint32_t st = nmcl_check("tallowfs_fsync", libnm.tallowfs_fsync(M(mount), fd));
    nmcl_unlock();
    if (st != 0)
        return nmcl_fail("bq_nmcl_fsync", 153828, "Unable to synchronize a file or directory: %s", st,
                         nullptr, nullptr);
    return nullptr;
}

// Works on an open descriptor, and the library must be loaded. Unlike open and close it does not
// wait for running transfers, so keeping it apart from reads and writes of the same file is up to
// the caller.
errinfo *bq_nmcl_ftruncate(void *mount, int32_t fd, uint64_t size)
{
    if (!bq_nmcl_loaded() || mount == nullptr)
        return nmcl_refuse("bq_nmcl_ftruncate", 153256, "Unable to truncate a file.", nullptr, nullptr);
    nmcl_lock();
    uint32_t st = nmcl_check("tallowfs_ftruncate", libnm.tallowfs_ftruncate(M(mount), fd, size));
    nmcl_unlock();
    if (st != 0)
        return nmcl_fail("bq_nmcl_ftruncate", 153829, "Unable to truncate the file or directory: %s", st,
                         nullptr, nullptr);
    return nullptr;
}

/* ---- directories ---- */

errinfo *bq_nmcl_opendir(void *mount, const char *path, nmcl_dir **dir)
{
    const char *p = path != nullptr ? path : "";
    if (dir != nullptr) *dir = nullptr;
    if (!bq_nmcl_loaded() || dir == nullptr)
        return nmcl_refuse("bq_nmcl_opendir", 153819, "Unable to open the directory '%s'.", p, nullptr);
    // The open and the listing share one hold of the mutex. The mutex is released on each path
    // before nmcl_fail, which needs it for the status text.
    int32_t dfd = -1;
    nmcl_lock();
    uint32_t st =
        nmcl_check("tallowfs_openDir", libnm.tallowfs_openDir(M(mount), remove_leading_dir_sep(p), &dfd));
    if (st != 0) {
        nmcl_unlock();
        return nmcl_fail("bq_nmcl_opendir", 153820, "Unable to open the directory '%s': %s", st, p, nullptr);
    }
    tallowfs_listing_t *listing = nullptr;
    st = nmcl_check("tallowfs_fstat", libnm.tallowfs_fstat(M(mount), dfd, &listing));
    if (st != 0) {
        // No nmcl_dir exists yet to own the descriptor, so it has to be closed here.
        libnm.tallowfs_close(M(mount), dfd);
        nmcl_unlock();
        return nmcl_fail("bq_nmcl_opendir", 153824, "Unable to read a directory: %s", st, nullptr, nullptr);
    }
    nmcl_unlock();
    nmcl_dir *d = (nmcl_dir *)xcalloc(1, sizeof *d);
    d->fd = dfd;
    // One before the first entry, as bq_nmcl_readdir advances before it reads. The descriptor and
    // the listing now belong to d until bq_nmcl_closedir.
    d->index = -1;
    d->listing = listing;
    *dir = d;
    return nullptr;
}

// Walks the listing taken at open, with no library call and no lock, so changes made to the
// directory since then do not show. One nmcl_dir must not be read by two threads at once, because
// index is advanced here.
errinfo *bq_nmcl_readdir(void *, nmcl_dir *dir, nmcl_dirent *entry, int *end)
{
    if (!bq_nmcl_loaded())
        return nmcl_refuse("bq_nmcl_readdir", 153823, "Unable to read a directory.", nullptr, nullptr);
    // Assumed to be the end until an entry is found, so a missing dir, listing or entry buffer
    // also reads as the end.
    if (end != nullptr) *end = 1;
    if (dir == nullptr || dir->listing == nullptr || entry == nullptr) return nullptr;
    const tallowfs_listing_t *listing = (const tallowfs_listing_t *)dir->listing;
    // Compared in 64 bits because index is signed and count is not. At the start -1 + 1 = 0, which
    // is below any count but 0, so an empty listing ends at once.
    if ((int64_t)dir->index + 1 < (int64_t)listing->count) {
        dir->index++;
        const tallowfs_dir_entry_t *ent = TALLOWFS_LISTING_ENTRY(listing, dir->index);
        entry->d_ino = ent->identifier;
        kp_strlcpy(entry->d_name, entry_name(ent).c_str(), sizeof entry->d_name);
        if (end != nullptr) *end = 0;
    }
    return nullptr;
}

errinfo *bq_nmcl_closedir(void *mount, nmcl_dir *dir)
{
    if (!bq_nmcl_loaded())
        return nmcl_refuse("bq_nmcl_closedir", 153821, "Unable to close a directory.", nullptr, nullptr);
    if (dir == nullptr) return nullptr;
    nmcl_lock();
    uint32_t st = nmcl_check("tallowfs_close", libnm.tallowfs_close(M(mount), dir->fd));
    nmcl_unlock();
    // The listing and dir are released before the close status is examined, so dir must not be
    // used or closed again after an error.
    bq_nmcl_freemem(dir->listing);
    free(dir);
    if (st != 0)
        return nmcl_fail("bq_nmcl_closedir", 153822, "Unable to close a directory: %s", st, nullptr, nullptr);
    return nullptr;
}

/* ---- paths ---- */

errinfo *bq_nmcl_rename(void *mount, const char *from, const char *to)
{
    // Rename passes both paths with exactly one leading '/': "a/b" and "//a/b" both become "/a/b".
    std::string a = std::string("/") + remove_leading_dir_sep(from != nullptr ? from : "");
    std::string b = std::string("/") + remove_leading_dir_sep(to != nullptr ? to : "");
    // Measured with the slash included, so the longest accepted path is 4095 characters.
    if (!bq_nmcl_loaded() || a.size() >= NMCL_PATH_MAX || b.size() >= NMCL_PATH_MAX)
        return nmcl_refuse("bq_nmcl_rename", 153838, "Unable to rename '%s' to '%s'.", a.c_str(), b.c_str());
    nmcl_lock();
    uint32_t st = nmcl_check("tallowfs_rename", libnm.tallowfs_rename(M(mount), a.c_str(), b.c_str()));
    nmcl_unlock();
    if (st != 0)
        return nmcl_fail("bq_nmcl_rename", 153839, "Unable to rename '%s' to '%s': %s", st,
                         from != nullptr ? from : "", to != nullptr ? to : "");
    return nullptr;
}

// The path's leading separators are dropped and a null path is treated as empty. It does not look
// at what kind of object the path names, which is why bq_nmcl_rmdir can share it.
errinfo *bq_nmcl_unlink(void *mount, const char *path)
{
    nmcl_lock();
    uint32_t st =
        nmcl_check("tallowfs_unlink",
                   libnm.tallowfs_unlink(M(mount), remove_leading_dir_sep(path != nullptr ? path : "")));
    nmcl_unlock();
    if (st != 0)
        return nmcl_fail("bq_nmcl_unlink", 153825, "Unable to remove a file or directory: %s", st, nullptr,
                         nullptr);
    return nullptr;
}

errinfo *bq_nmcl_rmdir(void *mount, const char *path)
{
    return bq_nmcl_unlink(mount, path);
}

errinfo *bq_nmcl_mkdir(void *mount, const char *path, mode_t mode)
{
    const char *rel = path != nullptr ? remove_leading_dir_sep(path) : "";
    // An empty relative path means the mount root, which is not something to create, so "/" is
    // refused along with null.
    if (mount == nullptr || *rel == '\0' || strlen(rel) >= NMCL_PATH_MAX)
        return nmcl_refuse("bq_nmcl_mkdir", 153826, "Unable to create a directory.", nullptr, nullptr);
    std::string copy = rel;
    uint32_t st = 0;
    nmcl_lock();
    // Creates each parent in turn, cutting the path at the first '/' of a run: "a//b/c" yields
    // "a", then "a//b", and the full path follows after the loop. The first non-zero status ends
    // the sequence; folders created by then remain.
    for (size_t i = 1; i < copy.size() && st == 0; i++)
        if (copy[i] == '/' && copy[i - 1] != '/')
            st = nmcl_check("tallowfs_createDirectory",
                            libnm.tallowfs_createDirectory(M(mount), copy.substr(0, i).c_str()));
    if (st == 0)
        st = nmcl_check("tallowfs_createDirectory", libnm.tallowfs_createDirectory(M(mount), copy.c_str()));
    // Only the last folder gets the mode; the parents keep what the library gave them.
    if (st == 0)
        st = nmcl_check("tallowfs_chmod", libnm.tallowfs_chmod(M(mount), copy.c_str(), (uint32_t)mode));
    nmcl_unlock();
    if (st != 0)
        return nmcl_fail("bq_nmcl_mkdir", 153827, "Unable to create the directory '%s': %s", st, path,
                         nullptr);
    return nullptr;
}

errinfo *bq_nmcl_mkdirpath(void *mount, const char *path, mode_t mode)
{
    return bq_nmcl_mkdir(mount, path, mode);
}

errinfo *bq_nmcl_chmod(void *mount, const char *path, mode_t mode)
{
    if (!bq_nmcl_loaded() || mount == nullptr || path == nullptr || *path == '\0')
        return nmcl_refuse("bq_nmcl_chmod", 153846, "Unable to change the mode of a file.", nullptr, nullptr);
    nmcl_lock();
    uint32_t st = nmcl_check("tallowfs_chmod", libnm.tallowfs_chmod(M(mount), path, (uint32_t)mode));
    nmcl_unlock();
    if (st != 0)
        return nmcl_fail("bq_nmcl_chmod", 153847, "Unable to change the mode of '%s': %s", st, path, nullptr);
    return nullptr;
}

// The library writes straight into the caller's *mode, so the value is meaningful only when null
// is returned.
errinfo *bq_nmcl_getmod(void *mount, const char *path, uint32_t *mode)
{
    if (!bq_nmcl_loaded() || mount == nullptr || mode == nullptr || path == nullptr || *path == '\0')
        return nmcl_refuse("bq_nmcl_getmod", 153848, "Unable to retrieve the mode of a file.", nullptr,
                           nullptr);
    nmcl_lock();
    uint32_t st = nmcl_check("tallowfs_getmode", libnm.tallowfs_getmode(M(mount), path, mode));
    nmcl_unlock();
    if (st != 0)
        return nmcl_fail("bq_nmcl_getmod", 153849, "Unable to retrieve the mode for '%s': %s", st, path,
                         nullptr);
    return nullptr;
}

errinfo *bq_nmcl_copy_file(void *mount, const char *source, const char *target)
{
    // Null paths become empty texts, because both are used in the call and again in the message.
    const char *s = source != nullptr ? source : "";
    const char *t = target != nullptr ? target : "";
    if (!bq_nmcl_loaded())
        return nmcl_refuse("bq_nmcl_copy_file", 153836, "Unable to perform a server side copy.", nullptr,
                           nullptr);
    nmcl_lock();
    uint32_t st = nmcl_check(
        "tallowfs_serverSideCopy",
        libnm.tallowfs_serverSideCopy(M(mount), remove_leading_dir_sep(s), remove_leading_dir_sep(t)));
    nmcl_unlock();
    if (st != 0)
        return nmcl_fail("bq_nmcl_copy_file", 153837,
                         "Unable to perform a server side copy from '%s' to '%s': %s", st, s, t);
    return nullptr;
}

errinfo *bq_nmcl_copyfile(void *, const char *, const char *)
{
    return not_implemented("bq_nmcl_copyfile");
}

errinfo *bq_nmcl_clone(void *, const char *, const char *)
{
    return not_implemented("bq_nmcl_clone");
}

// On success the caller owns the listing, and an empty folder may still come with one to release.
// With listing null the call only tests whether path can be read, and the result is released at
// once.
errinfo *bq_nmcl_getchilds(void *mount, const char *path, void **listing)
{
    tallowfs_listing_t *l = nullptr;
    if (listing != nullptr) *listing = nullptr;
    nmcl_lock();
    uint32_t st = nmcl_check("tallowfs_readDirectoryByPath",
                             libnm.tallowfs_readDirectoryByPath(
                                 M(mount), remove_leading_dir_sep(path != nullptr ? path : ""), &l));
    nmcl_unlock();
    if (st != 0)
        return nmcl_fail("bq_nmcl_getchilds", 153824, "Unable to read a directory: %s", st, nullptr, nullptr);
    if (listing != nullptr)
        *listing = l;
    else
        bq_nmcl_freemem(l);
    return nullptr;
}

// Works depth first, since a folder must be empty before it can be unlinked. For "d" holding the
// file "f", "d" is listed, "d/f" answers NMCL_STATUS_NOT_A_DIRECTORY and is unlinked, and then "d"
// itself is unlinked.
static errinfo *bq_nmcl_remove_path_internal(void *mount, const std::string &path)
{
    tallowfs_listing_t *listing = nullptr;
    nmcl_lock();
    uint32_t st = nmcl_check("tallowfs_readDirectoryByPath",
                             libnm.tallowfs_readDirectoryByPath(M(mount), path.c_str(), &listing));
    // Released before going deeper, because each level takes the mutex for its own calls. Other
    // threads can therefore change the tree during the walk.
    nmcl_unlock();
    if (st == NMCL_STATUS_NOT_A_DIRECTORY) {
        nmcl_lock();
        st = nmcl_check("tallowfs_unlink", libnm.tallowfs_unlink(M(mount), path.c_str()));
        nmcl_unlock();
        if (st != 0)
            return nmcl_fail("bq_nmcl_remove_path", 153834, "Unable to remove the file '%s': %s", st,
                             path.c_str(), nullptr);
        return nullptr;
    }
    if (st != 0) return nullptr;
    uint32_t count = listing != nullptr ? listing->count : 0;
    for (uint32_t i = 0; i < count; i++) {
        std::string name = entry_name(TALLOWFS_LISTING_ENTRY(listing, i));
        // Essential here: "d/.." would climb out of the tree and remove the parent's contents. An
        // empty name would lead back to the same folder.
        if (name.empty() || dot_entry(name.c_str())) continue;
        errinfo *e = bq_nmcl_remove_path_internal(mount, join(path.c_str(), name.c_str()));
        if (e != nullptr) {
            // Each level holds its own listing and releases it as the error passes up. The first
            // failure ends the walk, and entries removed before it stay removed.
            bq_nmcl_freemem(listing);
            return e;
        }
    }
    bq_nmcl_freemem(listing);
    nmcl_lock();
    st = nmcl_check("tallowfs_unlink", libnm.tallowfs_unlink(M(mount), path.c_str()));
    nmcl_unlock();
    if (st != 0)
        return nmcl_fail("bq_nmcl_remove_path", 153833, "Unable to remove the directory '%s': %s", st,
                         path.c_str(), nullptr);
    return nullptr;
}

errinfo *bq_nmcl_remove_path(void *mount, const char *path)
{
    if (!bq_nmcl_loaded())
        return nmcl_refuse("bq_nmcl_remove_path", 153835, "Unable to remove the path.", nullptr, nullptr);
    return bq_nmcl_remove_path_internal(mount, remove_leading_dir_sep(path != nullptr ? path : ""));
}

errinfo *bq_nmcl_stat_unlink(void *mount, const char *path, kpstat *st, int missing_ok)
{
    kpstat scratch;
    uint32_t status = 0;
    // The look-up decides only whether there is something to remove. The library's status comes
    // back separately, because the errinfo alone does not tell a missing path from an unreachable
    // one.
    errinfo *e = stat_path(mount, path, st != nullptr ? st : &scratch, &status);
    if (e == nullptr) return bq_nmcl_remove_path(mount, path);
    // Only a path the gateway reports as not there is absent; a refused or failed look-up is an error.
    if (missing_ok && (status == NMCL_STATUS_NAME_NOT_FOUND || status == NMCL_STATUS_PATH_NOT_FOUND)) {
        err_free(e);
        return nullptr;
    }
    return e;
}

// Adds to *total instead of setting it, so one counter serves the whole recursion. A folder's own
// reported size counts as well: a folder of size 0 with files of 100 and 200 bytes adds 300.
static errinfo *diskusage(void *mount, const std::string &path, uint64_t *total)
{
    kpstat st;
    errinfo *e = bq_nmcl_stat(mount, path.c_str(), &st);
    if (e != nullptr) return e;
    *total += st.kp_st_size64;
    // A file has no listing, so its size is the whole answer. The type test relies on the mode
    // that bq_nmcl_stat derives from is_directory.
    if (!S_ISDIR(st.st.st_mode)) return nullptr;
    void *l = nullptr;
    e = bq_nmcl_getchilds(mount, path.c_str(), &l);
    if (e != nullptr) return e;
    tallowfs_listing_t *listing = (tallowfs_listing_t *)l;
    uint32_t count = listing != nullptr ? listing->count : 0;
    for (uint32_t i = 0; i < count && e == nullptr; i++) {
        std::string name = entry_name(TALLOWFS_LISTING_ENTRY(listing, i));
        // Without this skip "." would send the walk into the same folder again without end.
        if (name.empty() || dot_entry(name.c_str())) continue;
        e = diskusage(mount, join(path.c_str(), name.c_str()), total);
    }
    // Reached after a failed entry too, as the loop stops on an error instead of returning; the
    // listing is freed either way.
    bq_nmcl_freemem(listing);
    return e;
}

errinfo *bq_nmcl_diskusage(void *mount, const char *path, uint64_t *total)
{
    if (path == nullptr || *path == '\0')
        return nmcl_refuse("bq_nmcl_diskusage", 154113,
                           "Unable to determine the disk usage due to a missing pathname.", nullptr, nullptr);
    if (total == nullptr)
        return nmcl_refuse("bq_nmcl_diskusage", 153258, "Unable to determine the disk usage.", nullptr,
                           nullptr);
    *total = 0;
    if (!bq_nmcl_loaded() || mount == nullptr)
        return nmcl_refuse("bq_nmcl_diskusage", 153259, "Unable to determine the disk usage for '%s'.", path,
                           nullptr);
    // The total was zeroed above because the walk only adds. If it fails midway, *total holds a
    // partial sum.
    return diskusage(mount, path, total);
}

// Lists one level and returns names, not paths. Entries are taken as the library lists them, so
// "." and ".." are not filtered out as they are in the recursive walks.
errinfo *bq_nmcl_dirchilds(void *mount, const char *path, char ***names, uint32_t *count)
{
    if (names != nullptr) *names = nullptr;
    if (count != nullptr) *count = 0;
    if (path == nullptr || *path == '\0' || names == nullptr || count == nullptr)
        return nmcl_refuse("bq_nmcl_dirchilds", 155295,
                           "Unable to determine the files and subdirectory list due to a missing pathname.",
                           nullptr, nullptr);
    void *l = nullptr;
    errinfo *e = bq_nmcl_getchilds(mount, path, &l);
    if (e != nullptr) return e;
    tallowfs_listing_t *listing = (tallowfs_listing_t *)l;
    uint32_t n = listing != nullptr ? listing->count : 0;
    // Zeroed memory, so slots not yet filled are null and the clean-up below can free them all. An
    // empty folder succeeds with a null array and a count of 0.
    char **out = n > 0 ? (char **)calloc(n, sizeof *out) : nullptr;
    bool failed = n > 0 && out == nullptr;
    for (uint32_t i = 0; i < n && !failed; i++) {
        std::string name = entry_name(TALLOWFS_LISTING_ENTRY(listing, i));
        // Plain malloc, so that running out of memory comes back as an ENOMEM errinfo with the
        // finished part undone.
        out[i] = (char *)malloc(name.size() + 1);
        if (out[i] == nullptr)
            failed = true;
        else
            memcpy(out[i], name.c_str(), name.size() + 1);
    }
    // The names are copies by now, so the listing can go before the outcome is examined. The
    // outputs are set only when every copy succeeded; otherwise they keep the null and 0 from the
    // start.
    bq_nmcl_freemem(listing);
    if (failed) {
        for (uint32_t i = 0; out != nullptr && i < n; i++)
            free(out[i]);
        free(out);
        return err_setstr(1, ENOMEM, strerror(ENOMEM));
    }
    *names = out;
    *count = n;
    return nullptr;
}
