/*
** Hole skipping through the XFS extended block map, and the old holey recover.
*/
#include "bxr/libasm/asmholes.h"

#include "bxr/libasm/asmfile.h"
#include "bxr/libasm/asmfops.h"
#include "bxr/libasm/asmrawdev.h"
#include "bxr/libasm/asmrecover.h"
#include "liblocal/debug.h"
#include "liblocal/kp_dbgintr.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"

#include <arpa/inet.h>
#include <atomic>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <xfs/xfs.h>

/* Superblock magic of XFS ("XFSB"). */
#define XFS_MAGIC_WORD 0x58465342
/* Records of one request: the header and two answers. */
#define BMAP_RECORDS 3
/* Longest request, in 512-byte units (2 GiB). */
#define BMAP_MAX_UNITS 4194304LL

/* 0 not known yet, 1 on XFS, -1 hole skipping off; decided by the first file. */
static std::atomic<int> Xfs_state{0};

// The returned string is a temporary that lives until the end of the full expression, so its
// c_str() may be passed to a call but must not be kept in a variable.
static std::string i64(long long v)
{
    return std::to_string(v);
}

/* The whole extent map of fd, for the debug output. */
static void dump_extents(int fd)
{
    // The first round has room for 32 records. If they are all used, the second round sizes the
    // array from the file's real extent count.
    int count = 32;
    for (int round = 0; round < 2; round++) {
        struct getbmapx *m = (struct getbmapx *)calloc((size_t)count + 1, sizeof *m);
        if (m == nullptr) return;
        // A length of -1 asks for the map up to the end of the file. The count includes the header
        // record, hence the one extra element.
        m[0].bmv_length = -1;
        m[0].bmv_count = count + 1;
        if (ioctl(fd, XFS_IOC_GETBMAPX, m) != 0) {
            free(m);
            return;
        }
        if (round == 0 && m[0].bmv_entries >= count) {
            struct fsxattr fa;
            free(m);
            if (ioctl(fd, XFS_IOC_FSGETXATTR, &fa) != 0) return;
            // n extents can have a hole before, between and after them, at most n + 1 holes, so 2n
            // + 1 records hold the whole map: 40 extents need 81.
            count = 2 * (int)fa.fsx_nextents + 1;
            continue;
        }
        // Record 0 is the header that the call has updated, so the loop runs up to and including
        // bmv_entries.
        for (int i = 0; i <= m[0].bmv_entries; i++) {
            debugprintf("----------------------\n");
            debugprintf("bmap[%d].bmv_offset  = %s\n", i, i64(m[i].bmv_offset).c_str());
            debugprintf("bmap[%d].bmv_block   = %s\n", i, i64(m[i].bmv_block).c_str());
            debugprintf("bmap[%d].bmv_length  = %s\n", i, i64(m[i].bmv_length).c_str());
            debugprintf("bmap[%d].bmv_count   = %d\n", i, m[i].bmv_count);
            debugprintf("bmap[%d].bmv_entries = %d\n", i, m[i].bmv_entries);
            debugprintf("bmap[%d].bmv_iflags  = %d\n", i, m[i].bmv_iflags);
            debugprintf("bmap[%d].bmv_oflags  = %d\n", i, m[i].bmv_oflags);
            debugprintf("bmap[%d].bmv_unused1 = %d\n", i, m[i].bmv_unused1);
            debugprintf("bmap[%d].bmv_unused2 = %d\n", i, m[i].bmv_unused2);
        }
        debugprintf("----------------------\n");
        free(m);
        return;
    }
}

/* Decides once whether the files are on XFS. */
static void decide_xfs(int fd)
{
    struct statfs fs;
    struct stat st;
    int state = -1;
    // A failed status call, or a file that is neither regular nor a directory, also gives -1, and
    // that turns hole skipping off for the whole process.
    if (fstatfs(fd, &fs) == 0 && fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) &&
        (unsigned long)fs.f_type == XFS_MAGIC_WORD) {
        if (Debug > 8) dump_extents(fd);
        state = 1;
    }
    int expected = 0;
    // Only the change from 0 is made. When several threads decide at the same time, the first
    // result stays and the others are dropped.
    Xfs_state.compare_exchange_strong(expected, state);
}

/* Moves f past a hole ending at end (never beyond the file's size); 1, or 0 with the failure reported. */
static int skip_to(asmfile *f, long long end, long long size)
{
    if (end > size) end = size; /* the map rounds to 512 bytes; the file ends where its size says */
    // The descriptor is moved first and f->offset only after that succeeded, so the two still
    // agree when the seek fails.
    if (lseek(f->fd, (off_t)end, SEEK_SET) < 0) {
        int e = errno;
        msg_print(163938, 15000 + e, MSG_DEST_STDERR,
                  "Unable to lseek file to position %s to skip hole: %s\n", STX_KIND_INT64, i64(end).c_str(),
                  STX_KIND_ERRTEXT, strerror(e));
        return 0;
    }
    f->offset = (uint64_t)end;
    return 1;
}

// Looks up the map at the file's current offset, moves the file past a hole found there and
// shortens *len so that the next read stays inside the data that follows. Returns 1 when the map
// was consulted, with *len 0 if only hole was found; returns 0 when skipping does not apply or a
// step failed.
int file_skip_holes(void *ctx, void *holes, size_t size, off_t *len)
{
    asmfile *f = (asmfile *)ctx;
    if (f == nullptr || f->fd < 0 || len == nullptr) return 0;
    if (Xfs_state.load() == 0) decide_xfs(f->fd);
    if (Xfs_state.load() < 0) return 0;

    struct stat st;
    if (fstat(f->fd, &st) != 0) {
        int e = errno;
        msg_print(87489, 15000 + e, MSG_DEST_STDERR, "Unable to get file status: %s\n", STX_KIND_ERRTEXT,
                  strerror(e));
        return 0;
    }
    long long offset = (long long)f->offset;
    if (KP_DEBUG_ON(3))
        debugprintf("f->offset=%s, st.kp_st_size64=%s\n", i64(offset).c_str(), i64(st.st_size).c_str());
    // At or past the end there is nothing to map, and the length computed below would not be
    // positive.
    if (offset >= (long long)st.st_size) return 0;

    struct getbmapx *map = (struct getbmapx *)holes;
    struct getbmapx *own = nullptr;
    // The caller's buffer is used when it holds all three records. Otherwise own is allocated, and
    // it stays null in the first case, so free(own) is right on both paths.
    if (map == nullptr || size < BMAP_RECORDS * sizeof *map) {
        own = (struct getbmapx *)malloc(BMAP_RECORDS * sizeof *own);
        if (own == nullptr) {
            msg_print(87490, 15000 + ENOMEM, MSG_DEST_STDERR,
                      "Unable to allocate memory for reading file holes: %s\n", STX_KIND_ERRTEXT,
                      strerror(ENOMEM));
            return 0;
        }
        map = own;
    }
    memset(map, 0, BMAP_RECORDS * sizeof *map);
    // The map counts in 512-byte units, so the start is rounded down and the end up. With size
    // 10000 and offset 1000 the request starts at unit 1 and covers (10000 - 512 + 511) / 512 = 19
    // units.
    long long rest = ((long long)st.st_size - (offset / 512) * 512 + 511) / 512;
    map[0].bmv_offset = offset / 512;
    map[0].bmv_count = BMAP_RECORDS;
    map[0].bmv_length = rest < BMAP_MAX_UNITS ? rest : BMAP_MAX_UNITS;
    if (ioctl(f->fd, XFS_IOC_GETBMAPX, map) != 0) {
        int e = errno;
        msg_print(87491, 15000 + e, MSG_DEST_STDERR,
                  "Unable to read file holes, xfsctl(XFS_IOC_GETBMAPX) failed: %s\n", STX_KIND_ERRTEXT,
                  strerror(e));
        free(own);
        return 0;
    }
    int n = map[0].bmv_entries;
    if (KP_DEBUG_ON(3)) debugprintf("XFS_IOC_GETBMAPX returned %d extents\n", n);

    int ok = 1;
    // With no records returned, offset and *len stay as they were and the result is still 1.
    if (n >= 1) {
        long long end1 = (map[1].bmv_offset + map[1].bmv_length) * 512;
        // A block of -1 marks a hole; any other value is treated as data.
        if (map[1].bmv_block == -1) {
            ok = skip_to(f, end1, st.st_size);
            if (ok && n >= 2) {
                // Hole, then data: with a hole over units 0 to 15 and data over units 16 to 23,
                // the offset moves to 8192 and *len is cut to at most 12288 - 8192 = 4096.
                long long end2 = (map[2].bmv_offset + map[2].bmv_length) * 512;
                if (map[2].bmv_block == -1) {
                    ok = skip_to(f, end2, st.st_size);
                    // Both records are holes, so no data has been located yet and there is nothing
                    // to read at the new offset.
                    if (ok) *len = 0;
                } else {
                    long long most = end2 - (long long)f->offset;
                    if (most < *len) *len = (off_t)most;
                }
            } else if (ok) {
                *len = 0; /* a trailing hole */
            }
        } else {
            // Data comes first, so the offset stays and only the length is limited. The distance
            // is taken from the exact offset, not the rounded one: at offset 1000 with the extent
            // ending at unit 8 it is 4096 - 1000 = 3096.
            long long most = end1 - offset;
            if (most < *len) *len = (off_t)most;
        }
    }
    free(own);
    if (!ok) return 0;
    if (KP_DEBUG_ON(3))
        debugprintf("%s - offset: %20s, read: %10s\n", __func__, i64((long long)f->offset).c_str(),
                    i64((long long)*len).c_str());
    return 1;
}

/* ---- the old holey recover ---- */

static const char *rcv_name(const asm_rcvfile *rf)
{
    return rf->path != nullptr ? rf->path : "";
}

/* Reads past the rest of the old stream after a file error; status 5 when even that fails. */
static void holey_skip_rest(XDR *xdrs, asm_rcvfile *rf)
{
    if (!rawasm_skip_data(xdrs, 0))
        rf->f.status = ASMFILE_FAILED;
    else
        asmfile_raise(&rf->f, ASMFILE_WARNING);
}

// The old form is a series of pieces, each announced by a true boolean, with a false one at the
// end. A piece is a counted byte string: a 4-byte big-endian file offset followed by the data for
// that place. Broken framing ends the recover as failed at once, while a file error first reads
// past the remaining pieces so that the stream stays usable.
void holey_recover_old(XDR *xdrs, asm_rcvfile *rf, uint64_t size)
{
    if (Vflag > 1)
        msg_print(4820, 11000, MSG_DEST_STDOUT, "%s: recovering old style holey file `%s'%s\n", STX_KIND_TEXT,
                  "holey", STX_KIND_PATH, rcv_name(rf), STX_KIND_TEXT, "");
    uint64_t last_end = 0;
    for (;;) {
        bool_t more = 0;
        if (!__krzm_xdr_bool(xdrs, &more)) {
            msg_print(
                87493, 25001, MSG_DEST_STDERR,
                "XDR translation for boolean failed: bad save stream during old style holey file restore.\n");
            rf->f.status = ASMFILE_FAILED;
            return;
        }
        if (!more) break;
        // A null pointer makes the XDR routine allocate the buffer, so it has to be reset for each
        // piece and freed on every way out.
        char *piece = nullptr;
        unsigned n = 0;
        // A piece shorter than its 4-byte offset is rejected here; otherwise n - 4 below would
        // wrap to a huge unsigned length.
        if (!__krzm_xdr_bytes(xdrs, &piece, &n, HOLEY_PIECE_MAX) || n < 4) {
            free(piece);
            msg_print(87494, 25001, MSG_DEST_STDERR,
                      "XDR translation for byte string failed: bad save stream during old style holey file "
                      "restore.\n");
            rf->f.status = ASMFILE_FAILED;
            return;
        }
        uint32_t be;
        // Copied out because the buffer is only a char array. The bytes 00 01 00 00 give offset
        // 65536, and with n = 8196 there are 8192 bytes of data.
        memcpy(&be, piece, 4);
        uint64_t off = ntohl(be);
        unsigned len = n - 4;
        if (Vflag > 1)
            msg_print(4823, 1000, MSG_DEST_STDOUT, "%s -r: %u bytes at offset %lu\n", STX_KIND_TEXT, "holey",
                      STX_KIND_UINT, std::to_string(len).c_str(), STX_KIND_LONG, std::to_string(off).c_str());
        // A piece that continues the previous one needs no seek. Any other offset moves the file,
        // and a range jumped over is left unwritten, which is how the holes come back.
        if (off != last_end && asm_lseek(&rf->f, (off_t)off, SEEK_SET) < 0) {
            int e = errno;
            msg_print(87495, 12000 + e, MSG_DEST_STDERR, "Unable to seek offset to %lu on file '%s': %s\n",
                      STX_KIND_LONG, std::to_string(off).c_str(), STX_KIND_PATH, rcv_name(rf),
                      STX_KIND_ERRTEXT, strerror(e));
            (void)asm_write(&rf->f, piece + 4, len);
            free(piece);
            holey_skip_rest(xdrs, rf);
            return;
        }
        ssize_t w = asm_write(&rf->f, piece + 4, len);
        free(piece);
        if (w != (ssize_t)len) {
            // A short write does not set errno, so it is reported as a full disk.
            int e = w < 0 ? errno : ENOSPC;
            msg_print(87496, 12000 + e, MSG_DEST_STDERR, "Cannot write to file '%s': %s\n", STX_KIND_PATH,
                      rcv_name(rf), STX_KIND_ERRTEXT, strerror(e));
            holey_skip_rest(xdrs, rf);
            return;
        }
        last_end = off + len;
    }
    // The file ends in a hole. One zero byte at the last position gives it its full length: for
    // size 1000000 it goes to offset 999999. Size 0 never gets in here, so size - 1 cannot wrap.
    if (last_end < size) {
        if (Vflag > 1)
            msg_print(4825, 1000, MSG_DEST_STDOUT, "%s -r: writing zero at %lu [last offset %lu]\n",
                      STX_KIND_TEXT, "holey", STX_KIND_LONG, std::to_string(size - 1).c_str(), STX_KIND_LONG,
                      std::to_string(last_end).c_str());
        if (asm_lseek(&rf->f, (off_t)(size - 1), SEEK_SET) < 0 || asm_write(&rf->f, "", 1) != 1) {
            int e = errno;
            msg_print(87497, 12000 + e, MSG_DEST_STDERR,
                      "Unable to seek offset to %lu on (or write to) file '%s': %s\n", STX_KIND_LONG,
                      std::to_string(size - 1).c_str(), STX_KIND_PATH, rcv_name(rf), STX_KIND_ERRTEXT,
                      strerror(e));
            // Only a warning, with nothing to skip: the closing boolean has already been read, so
            // the stream stands behind this file's pieces.
            asmfile_raise(&rf->f, ASMFILE_WARNING);
        }
    }
    // The position is set to the full size even if writing the tail failed, and rf->end is only
    // ever moved forward.
    rf->f.offset = size;
    if (size > rf->end) rf->end = size;
}

// A nonzero asdf selects the section form, which does not use size; zero selects the old piece
// form. The result is the status held in rf.
int holey_recover(XDR *xdrs, asm_rcvfile *rf, uint64_t size, int asdf)
{
    if (asdf) {
        if (!asdf_recover(xdrs, rf)) rf->f.status = ASMFILE_FAILED;
    } else {
        holey_recover_old(xdrs, rf, size);
    }
    return rf->f.status;
}
