/*
** The raw device module: length texts and the "-L" argument, the save of a
** device's bytes up to that length, and the recover onto an existing target
** with the optional reserved region at its start.
*/
#include "bxr/libasm/asmrawdev.h"

#include "bxr/lib/idlist.h"
#include "bxr/lib/jobs/jobs.h"
#include "bxr/lib/savestream.h"
#include "bxr/lib/sfhead.h"
#include "bxr/lib/storage/clientattr.h"
#include "bxr/libasm/asdf.h"
#include "bxr/libasm/asm_t.h"
#include "bxr/libasm/asmfops.h"
#include "bxr/libasm/asmmodules.h"
#include "bxr/libasm/asmrecover.h"
#include "bxr/libasm/asmsave.h"
#include "bxr/libasm/asmskip.h"
#include "liblocal/debug.h"
#include "liblocal/kp_alloc.h"
#include "liblocal/kp_dbgintr.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// Copies the bytes of a device or regular file into a save stream and writes them back onto a
// target that already exists. A save goes from rawasm_save through output_saverec to raw_copy,
// which reads by way of rawasm_read; a recover enters at rawasm_recover_entry and takes either the
// plain route or the Oracle one. Rawasm_length, where 0 means no limit, bounds both the save and
// the chunked recover, and Rawasm_buffer serves both. Routes that cannot use the target still read
// past its data, because the checksum is handled right after it.
uint64_t Rawasm_length;
// Heap buffer that holds RAW_FRONT + 8 bytes more than Rawasm_size says; null until
// rawasm_alloc_buffer has succeeded once.
char *Rawasm_buffer;
// Data bytes the buffer can take, without the extra room. It has a value before any buffer exists,
// so it alone does not show that one is there.
size_t Rawasm_size = 131072;
// Name to record for the next saved file in place of its own; rawasm_save clears it on use and
// does not free it.
const char *Rawasm_map_name;

// Offset reached by this thread's last rawasm_save that got as far as opening its file; saves
// handed to asm_save_file leave it alone.
static thread_local uint64_t Raw_bytes;

/* Free room of a chunk read before the buffer is written out. */
#define RAW_MIN_ROOM 8192
/* Bytes in front of the data for the section writer and the offset word. */
#define RAW_FRONT 60

static std::string num(uint64_t v)
{
    return std::to_string(v);
}

// The result is used to open files as well as in messages, so a null or empty name means the
// current folder in both.
static const char *shown(const char *p)
{
    return p != nullptr && *p != '\0' ? p : "./";
}

// The size wanted is the largest of Bxr_read_size, the present size and 131072, so the buffer can
// grow but never shrinks. With Bxr_read_size at 262144 the allocation is 262144 + 60 + 8 = 262212
// bytes.
int rawasm_alloc_buffer(void)
{
    size_t want = Bxr_read_size > Rawasm_size ? Bxr_read_size : Rawasm_size;
    if (want < 131072) want = 131072;
    if (Rawasm_buffer != nullptr && Rawasm_size >= want) return 1;
    // The result goes to a local first: when realloc fails the old block is still valid, and
    // Rawasm_buffer and Rawasm_size go on describing it.
    char *p = (char *)realloc(Rawasm_buffer, want + RAW_FRONT + 8);
    if (p == nullptr) {
        errno = ENOMEM;
        msg_print(87313, 15000 + ENOMEM, MSG_DEST_STDERR,
                  "Unable to allocate %lu byte memory for rawasm: %s\n", STX_KIND_LONG, num(want).c_str(),
                  STX_KIND_ERRTEXT, strerror(ENOMEM));
        return 0;
    }
    Rawasm_buffer = p;
    Rawasm_size = want;
    return 1;
}

// Leading digits give the count and the last character the unit: "10b" is 5120, "2k" is 2048 and
// "3m" is 3072000, since m stands for 1024 * 1000. A length of 0 is refused, and *value is written
// only on success.
int rawasm_parse_len_str(const char *text, uint64_t *value)
{
    const char *s = text != nullptr ? text : "";
    uint64_t n = 0;
    const char *p = s;
    bool overflow = false;
    for (; *p >= '0' && *p <= '9'; p++) {
        // The bound leaves room for any next digit, so n * 10 + 9 cannot wrap. The largest count
        // that passes is 18446744073709551609; one more sets the flag.
        if (n > (UINT64_MAX - 9) / 10) overflow = true;
        n = n * 10 + (uint64_t)(*p - '0');
    }
    size_t len = strlen(s);
    char last = len > 0 ? s[len - 1] : '\0';
    uint64_t unit = 0;
    if (last >= '0' && last <= '9')
        unit = 1;
    else if (last == 'B' || last == 'b')
        unit = 512;
    else if (last == 'K' || last == 'k')
        unit = 1024;
    else if (last == 'M' || last == 'm')
        unit = 1024000;
    else if (last == 'G' || last == 'g')
        unit = 1024000000;
    /* a product that does not fit is as wrong as one of 0 */
    if (p == s || n == 0 || unit == 0 || overflow || n > UINT64_MAX / unit) {
        msg_print(87314, 55000, MSG_DEST_STDERR, "Length string '%s' is incorrect.\n", STX_KIND_TEXT, s);
        return 0;
    }
    *value = n * unit;
    return 1;
}

// Sets Rawasm_length from the first argument that starts with "-L". Without such an argument, or
// with a value that does not parse, the length of an earlier call stays in force; a "-L" with
// nothing after it resets the length to 0.
void rawasm_parse_length(char **args, const char *path)
{
    const char *p = shown(path);
    int i = 0;
    for (; args != nullptr && args[i] != nullptr; i++)
        if (strncmp(args[i], "-L", 2) == 0) break;
    if (args == nullptr || args[i] == nullptr) {
        if (Vflag >= 3)
            msg_print(4529, 0, MSG_DEST_STDOUT, "rawasm no length specified for %s%s%s\n", STX_KIND_PATH, p,
                      STX_KIND_TEXT, "", STX_KIND_TEXT, "");
        return;
    }
    // Both spellings are taken: "-L4k" carries its value from the third character on, while a bare
    // "-L" takes the next element, which is null at the end of the vector.
    const char *v = args[i] + 2;
    if (*v == '\0') v = args[i + 1];
    if (v == nullptr) {
        if (Rawasm_length != 0) {
            if (Vflag >= 2)
                msg_print(4525, 0, MSG_DEST_STDOUT, "rawasm new no length value for %s%s%s\n", STX_KIND_PATH,
                          p, STX_KIND_TEXT, "", STX_KIND_TEXT, "");
            Rawasm_length = 0;
        }
        return;
    }
    uint64_t n = 0;
    if (!rawasm_parse_len_str(v, &n)) {
        msg_print(4526, 55000, MSG_DEST_STDERR, "rawasm unknown -L length string `%s' for %s\n",
                  STX_KIND_TEXT, v, STX_KIND_PATH, p);
        return;
    }
    if (n != Rawasm_length) {
        if (Vflag >= 2)
            msg_print(32016, 0, MSG_DEST_STDOUT, "rawasm new length value of %s for %s%s\n", STX_KIND_TEXT, v,
                      STX_KIND_PATH, p, STX_KIND_TEXT, "");
        Rawasm_length = n;
    } else if (Vflag >= 3) {
        msg_print(32017, 0, MSG_DEST_STDOUT, "rawasm length value of %s for %s%s\n", STX_KIND_TEXT, v,
                  STX_KIND_PATH, p, STX_KIND_TEXT, "");
    }
}

// Looks up how many bytes at the start of path are reserved. The variable holds name=length
// entries split by colons: with "/dev/a=8k:/dev/b=16b" the answer for /dev/b is 16 * 512 = 8192.
// The first entry with the name decides; no match, or a length that does not parse, gives 0.
uint64_t getskipvalue(const char *path)
{
    if (path == nullptr || *path == '\0') return 0;
    const char *env = getenv("BXR_RAW_DEVICE_SKIP_BYTES");
    if (env == nullptr || *env == '\0') return 0;
    if (KP_DEBUG_ON(5)) debugprintf("%s: BXR_RAW_DEVICE_SKIP_BYTES=%s\n", __func__, env);
    std::string full = path;
    if (path[0] != '/') {
        char cwd[4096];
        if (getcwd(cwd, sizeof cwd) == nullptr) return 0;
        // A relative path is only put behind the current folder. Links and dots are not resolved,
        // so the entry must spell the name the same way.
        full = std::string(cwd) + '/' + path;
    }
    std::string list = env;
    // pos moves one past each separator, so after the last entry it is size + 1 and the loop ends.
    for (size_t pos = 0; pos <= list.size();) {
        size_t end = list.find(':', pos);
        if (end == std::string::npos) end = list.size();
        std::string tok = list.substr(pos, end - pos);
        pos = end + 1;
        size_t eq = tok.find('=');
        // Without an equals sign eq is npos and the whole entry is the name; a match then yields 0
        // below.
        std::string name = tok.substr(0, eq);
        if (name != full) continue;
        if (eq == std::string::npos) return 0;
        uint64_t v = 0;
        if (!rawasm_parse_len_str(tok.c_str() + eq + 1, &v)) return 0;
        if (KP_DEBUG_ON(5)) debugprintf("%s: skip value is %s bytes\n", __func__, num(v).c_str());
        return v;
    }
    return 0;
}

int rawasm_query(asm_sv *sv, void *st)
{
    (void)st;
    if (Vflag == 3)
        msg_print(87315, 0, MSG_DEST_STDOUT, "rawasm query routine %s\n", STX_KIND_PATH, shown(sv->sv_name));
    return 1;
}

// Reads like asm_read but never beyond Rawasm_length. The caller must advance f->offset between
// calls, as the rest is worked out from it. With a length of 300000 and full reads of 131072, the
// calls return 131072, 131072, 37856 and then 0.
ssize_t rawasm_read(void *ctx, char *buf, size_t len)
{
    asmfile *f = (asmfile *)ctx;
    if (Rawasm_length == 0) return asm_read(ctx, buf, len);
    if (f->offset >= Rawasm_length) return 0;
    uint64_t rest = Rawasm_length - f->offset;
    if (len > rest) len = (size_t)rest;
    ssize_t n;
    do
        n = asm_read(ctx, buf, len);
    while (n < 0 && errno == EINTR);
    // Here the limit is not yet reached, so an end of file means the source is shorter than the
    // length asked for. It is turned into an EIO failure so that the caller does not take it for a
    // normal end.
    if (n == 0) {
        msg_print(32015, 55000, MSG_DEST_STDERR, "rawasm expected EOF at offset %s before %s bytes read\n",
                  STX_KIND_INT64, num(f->offset).c_str(), STX_KIND_INT64, num(Rawasm_length).c_str());
        errno = EIO;
        return -1;
    }
    return n;
}

uint64_t rawasm_bytes_saved(void)
{
    return Raw_bytes;
}

/* The data of f through rawasm_read: sections (asdf) or XDR pieces. */
static void raw_copy(asm_sv *sv, asmfile *f, const char *name)
{
    XDR *xdrs = sv->ctx != nullptr ? sv->ctx->xdrs : nullptr;
    std::vector<asdf_wrapper> chain;
    // The wrapper chain is needed for sections only. Without a stream or a chain the copy fails
    // before anything is read.
    if (xdrs == nullptr || (sv->vec.asdf && !asm_wrapper_chain(sv, chain, name))) {
        asmfile_raise(f, ASMFILE_FAILED);
        return;
    }
    // Data is read behind the front room, so the hole word can be put right before it and the
    // section writer has space there without moving the data.
    char *data = Rawasm_buffer + RAW_FRONT;
    for (;;) {
        ssize_t n = rawasm_read(f, data, Rawasm_size);
        if (n < 0) {
            job_report_indication(stderr, "libasm", 50, 127945, "read failed on %s: %s\n", STX_KIND_PATH,
                                  name, STX_KIND_ERRTEXT, strerror(errno));
            // Only error mode 1 makes a read error fail the save; otherwise it is a warning, and
            // rawasm_save still closes the data with savefile_fini.
            asmfile_raise(f, sv->ctx->error_mode == 1 ? ASMFILE_FAILED : ASMFILE_WARNING);
            return;
        }
        if (n == 0) return;
        // Counted before the output, so the next rawasm_read computes its rest from the new
        // offset.
        f->offset += (uint64_t)n;
        bool ok = true;
        if (sv->vec.asdf) {
            memset(data - 4, 0, 4); /* no hole in front */
            // Four zero bytes behind the data; the 8 spare bytes of the allocation keep room for
            // them even when n equals Rawasm_size.
            memset(data + n, 0, 4);
            // The hole word belongs to the section body, hence n + 4: a read of 131072 bytes gives
            // a section of 131076.
            ok = asdf_output_section1(xdrs, data - 4, (uint32_t)n + 4,
                                      ASDF_TYPEVERS(BXR_ASDF_FILE_DATA_TYPE, 0), f,
                                      chain.empty() ? nullptr : chain.data(), nullptr);
        } else {
            // Each piece goes out as a true flag and a counted byte string of at most
            // ASM_COPY_PIECE bytes, the form recover_chunks and rawasm_skip_data take in.
            for (ssize_t done = 0; ok && done < n;) {
                unsigned piece = (unsigned)(n - done < ASM_COPY_PIECE ? n - done : ASM_COPY_PIECE);
                bool_t more = 1;
                char *p = data + done;
                ok = __krzm_xdr_bool(xdrs, &more) && __krzm_xdr_bytes(xdrs, &p, &piece, piece);
                done += piece;
            }
        }
        if (!ok) {
            msg_print(87337, 25001, MSG_DEST_STDERR, "XDR translation for byte string failed for %s data.\n",
                      STX_KIND_PATH, name);
            asmfile_raise(f, ASMFILE_FAILED);
            return;
        }
    }
}

// Handles regular files and block or character devices with Unix attributes; everything else goes
// to asm_save_file. The file is opened before its record is written, so one that cannot be opened
// leaves no record in the stream.
int rawasm_save(asm_sv *sv, uca *u, void *st)
{
    if (u == nullptr || u->catype != UCA_UNIX) return asm_save_file(sv, u, st);
    uint32_t mode = u->u.ux.ua.mode;
    if (!S_ISREG(mode) && !S_ISBLK(mode) && !S_ISCHR(mode)) return asm_save_file(sv, u, st);
    if (!rawasm_alloc_buffer()) return ASMFILE_FAILED;
    asm_t *t = get_asm_t_varp();
    asmfile f = asmfile_init(sv->vec.asdf);
    f.stat = st;
    const char *fname = sv->sv_fname != nullptr && *sv->sv_fname != '\0' ? sv->sv_fname : sv->sv_name;
    // With O_NOFOLLOW a symbolic link as the last part of the name makes the open fail instead of
    // leading to another file.
    f.fd = asm_open(shown(fname), O_RDONLY | O_NOFOLLOW, 0);
    if (f.fd < 0) {
        job_report_indication(stderr, "libasm", 50, 0, "cannot open %s: %s\n", STX_KIND_PATH,
                              shown(sv->sv_name), STX_KIND_ERRTEXT, strerror(errno));
        return sv->ctx != nullptr && sv->ctx->error_mode == 1 ? ASMFILE_FAILED : ASMFILE_WARNING;
    }
    // sv belongs to the caller and its names may be replaced below, so both are put back before
    // the return.
    char *saved_name = sv->sv_name, *saved_fname = sv->sv_fname;
    if (Rawasm_map_name != nullptr) {
        if (KP_DEBUG_ON(1))
            debugprintf("Map file name from %s to %s.\n", shown(sv->sv_name), Rawasm_map_name);
        // The descriptor is already open, so the bytes still come from the real file and only the
        // recorded name changes. For "/db/file1" sv_fname becomes "file1".
        sv->sv_name = (char *)Rawasm_map_name;
        const char *slash = strrchr(Rawasm_map_name, '/');
        sv->sv_fname = (char *)(slash != nullptr ? slash + 1 : Rawasm_map_name);
        Rawasm_map_name = nullptr; /* for the next saved file only */
    }
    int r = output_saverec(sv, u, &f);
    // An estimate stops after the record, so no data is read and no end of data is written.
    if (r == ASMFILE_GOOD && !t->estimate) {
        raw_copy(sv, &f, shown(sv->sv_name));
        if (f.status < ASMFILE_FAILED && !savefile_fini(sv->ctx->xdrs, sv->vec.asdf, 0))
            f.status = ASMFILE_FAILED;
    } else if (r != ASMFILE_GOOD) {
        f.status = r;
    }
    sv->sv_name = saved_name;
    sv->sv_fname = saved_fname;
    Raw_bytes = f.offset;
    asm_close(f.fd);
    return f.status;
}

/* ---- recover ---- */

bool rawasm_skip_data(XDR *xdrs, int asdf)
{
    if (asdf) {
        asm_t *t = get_asm_t_varp();
        // The END section is the only good way out; any section that cannot be read ends the skip
        // as a failure.
        for (;;) {
            asdf_hdr *hdr = nullptr;
            char *body = nullptr;
            uint32_t size = 0;
            if (!asdf_read_section(xdrs, 1, 0, &hdr, t, &body, &size)) return false;
            if (ASDF_TYPE(hdr->typevers) == ASDF_END) return true;
        }
    }
    for (;;) {
        bool_t more = 0;
        if (!__krzm_xdr_bool(xdrs, &more)) {
            msg_print(0, 22002, MSG_DEST_STDERR, "xdr bool failed -- bad save stream\n");
            return false;
        }
        if (!more) return true;
        // A null pointer makes the XDR call allocate the bytes, so each piece is freed here, also
        // after a failed call.
        char *p = nullptr;
        unsigned n = 0;
        bool ok = __krzm_xdr_bytes(xdrs, &p, &n, ASM_COPY_PIECE);
        free(p);
        if (!ok) return false;
    }
}

// For a target that will not be written. Reading past the data keeps the stream usable, but the
// file still was not recovered, so the result is at least a warning; a stream that cannot be read
// is a failure.
static void skip_rest(XDR *xdrs, int asdf, asmfile *f)
{
    if (!rawasm_skip_data(xdrs, asdf))
        f->status = ASMFILE_FAILED;
    else
        asmfile_raise(f, ASMFILE_WARNING);
}

static uint32_t word(const char *p)
{
    uint32_t w;
    // Copied rather than read through a cast, as p need not be aligned for a 32-bit load.
    memcpy(&w, p, 4);
    return ntohl(w);
}

// Recovers all but the first skip bytes of the saved image, so the reserved region of the target
// keeps its content. Sections wholly inside the region are dropped, the one that crosses its end
// is shortened, and asdf_recover takes the remainder.
void rawasm_recover_skip(XDR *xdrs, asm_rcvfile *rf, uint64_t skip)
{
    const char *path = shown(rf->path);
    if (lseek(rf->f.fd, (off_t)skip, SEEK_SET) < 0) {
        int e = errno;
        msg_print(160738, 13000 + e, MSG_DEST_STDERR,
                  "Unable to skip reserved asdf recovered file %s: seek error: %s.\n", STX_KIND_PATH, path,
                  STX_KIND_ERRTEXT, strerror(e));
        skip_rest(xdrs, 1, &rf->f);
        return;
    }
    // Position and recorded offset both start behind the region, so what follows lands at its
    // original place.
    rf->f.offset = skip;
    asm_t *t = get_asm_t_varp();
    uint64_t left = skip;
    while (left > 0) {
        asdf_hdr *hdr = nullptr;
        char *body = nullptr;
        uint32_t size = 0;
        if (!asdf_read_section(xdrs, 1, 0, &hdr, t, &body, &size)) {
            msg_print(39758, 25002, MSG_DEST_STDERR, "rawasm2: error decoding ASDF section\n");
            rf->f.status = ASMFILE_FAILED;
            return;
        }
        if (ASDF_TYPE(hdr->typevers) == ASDF_END) {
            msg_print(39759, 0, MSG_DEST_STDERR, "rawasm2: End of ASDF sections before %u bytes read.\n",
                      STX_KIND_UINT, num(left).c_str());
            // The END section has been read, so asdf_recover must not be called for more.
            return;
        }
        hdr = asdf_unwrap_section(hdr, &rf->f, &body, t);
        if (hdr == nullptr) {
            msg_print(87324, 15000, MSG_DEST_STDERR, "rawasm2: Cannot unwrap ASDF section.\n");
            skip_rest(xdrs, 1, &rf->f);
            return;
        }
        if (ASDF_TYPE(hdr->typevers) != BXR_ASDF_FILE_DATA_TYPE || hdr->length < 4) {
            // Such sections do not use up any of the bytes to skip.
            asdf_recover_section(rf, hdr, body); /* metadata, and anything the handlers refuse */
            continue;
        }
        /* the section's extent: its hole in front, then its data */
        uint64_t hole = word(body), data = hdr->length - 4, extent = hole + data;
        if (extent <= left) {
            left -= extent;
            continue;
        }
        asdf_hdr shortened = *hdr;
        std::string b(4, '\0');
        // The region ends inside the hole: with hole 10000 and left 8192, a hole of 1808 remains
        // in front of all the data.
        if (left < hole) {
            uint32_t be = htonl((uint32_t)(hole - left));
            memcpy(&b[0], &be, 4);
            b.append(body + 4, (size_t)data);
        } else {
            // The region ends inside the data, so the hole word stays 0. With hole 0, data 32768
            // and left 8192, the last 24576 bytes are kept and the section length becomes 24580.
            b.append(body + 4 + (left - hole), (size_t)(extent - left));
        }
        shortened.length = (uint32_t)b.size();
        asdf_recover_section(rf, &shortened, b.data());
        left = 0;
    }
    if (rf->f.status < ASMFILE_FAILED && !asdf_recover(xdrs, rf)) rf->f.status = ASMFILE_FAILED;
}

/* The chunked form: written up to the raw length, the rest read past. */
static void recover_chunks(XDR *xdrs, asm_rcvfile *rf, uint64_t *counted)
{
    const char *path = shown(rf->path);
    // Bytes waiting in the buffer. Three counts run side by side: used, the bytes written in
    // rf->f.offset, and the bytes seen in the stream in *counted.
    size_t used = 0;
    bool more_data = true, stopped = false;
    while (more_data) {
        bool_t more = 0;
        if (!__krzm_xdr_bool(xdrs, &more)) {
            msg_print(87319, 22002, MSG_DEST_STDERR,
                      "XDR translation for boolean failed -- bad save stream during raw volume restore.\n");
            rf->f.status = ASMFILE_FAILED;
            return;
        }
        if (more) {
            // A pointer that is not null makes the XDR call decode straight into the buffer, so
            // the limit passed with it must not exceed the room left.
            char *p = Rawasm_buffer + used;
            unsigned n = 0;
            if (!__krzm_xdr_bytes(
                    xdrs, &p, &n,
                    (unsigned)(Rawasm_size - used < ASM_COPY_PIECE ? Rawasm_size - used : ASM_COPY_PIECE))) {
                msg_print(
                    87320, 22002, MSG_DEST_STDERR,
                    "XDR translation for byte string failed -- bad save stream during raw volume restore.\n");
                rf->f.status = ASMFILE_FAILED;
                return;
            }
            used += n;
            *counted += n;
        } else {
            more_data = false;
        }
        // Pieces gather until less than 8192 bytes are free or the stream ends. With a size of
        // 131072 the buffer is written once used passes 122880, so there is always room for the
        // next read.
        if (Rawasm_size - used >= RAW_MIN_ROOM && more_data) continue;
        size_t out = used;
        // Cuts the write at the raw length: with length 300000, offset 262144 and 131072 bytes
        // waiting, 37856 are written. Data that ends exactly at the length does not stop the loop;
        // any later bytes then give an out of 0.
        if (Rawasm_length != 0 && rf->f.offset + out > Rawasm_length) {
            out = (size_t)(Rawasm_length - rf->f.offset);
            stopped = true;
        }
        for (size_t done = 0; done < out;) {
            ssize_t w = write(rf->f.fd, Rawasm_buffer + done, out - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                // A write that returns 0 sets no errno, so it is reported as a full device.
                int e = w < 0 ? errno : ENOSPC;
                msg_print(87321, 15000 + e, MSG_DEST_STDERR, "Cannot write to '%s': %s\n", STX_KIND_PATH,
                          path, STX_KIND_ERRTEXT, strerror(e));
                // Once the false flag has been read there is nothing left to skip, and another
                // read would run into what follows the data.
                if (more_data) skip_rest(xdrs, 0, &rf->f);
                asmfile_raise(&rf->f, ASMFILE_WARNING);
                return;
            }
            done += (size_t)w;
            rf->f.offset += (uint64_t)w;
        }
        used = 0;
        if (stopped) {
            if (more_data) {
                /* the bytes read past are counted all the same */
                for (;;) {
                    bool_t m = 0;
                    if (!__krzm_xdr_bool(xdrs, &m)) {
                        rf->f.status = ASMFILE_FAILED;
                        return;
                    }
                    if (!m) break;
                    char *q = nullptr;
                    unsigned n = 0;
                    bool ok = __krzm_xdr_bytes(xdrs, &q, &n, ASM_COPY_PIECE);
                    free(q);
                    if (!ok) {
                        rf->f.status = ASMFILE_FAILED;
                        return;
                    }
                    *counted += n;
                }
            }
            return;
        }
    }
}

// Recovers onto an existing file or device. The length argument is parsed first because the
// chunked form is cut by it, and each early return reads past the data first.
int rawasm_recover(XDR *xdrs, const char *path, const unixattr *ua, int asdf, char **args)
{
    asm_rcvfile rf = asm_rcvfile_init(path, -1);
    rawasm_parse_length(args, path);
    // Only the chunked form gathers its data in Rawasm_buffer.
    if (!asdf && !rawasm_alloc_buffer()) {
        skip_rest(xdrs, asdf, &rf.f);
        return rf.f.status;
    }
    // Neither created nor truncated: a missing target is reported and skipped, and bytes beyond
    // those written keep their content.
    rf.f.fd = open(shown(path), O_WRONLY);
    if (rf.f.fd < 0) {
        int e = errno;
        if (e == ENOENT)
            msg_print(87316, 2002, MSG_DEST_STDERR, "'%s' does not already exist, skipping recover.\n",
                      STX_KIND_PATH, shown(path));
        else
            msg_print(87317, 2000 + e, MSG_DEST_STDERR, "Cannot open '%s' for write: %s\n", STX_KIND_PATH,
                      shown(path), STX_KIND_ERRTEXT, strerror(e));
        skip_rest(xdrs, asdf, &rf.f);
        return rf.f.status;
    }
    if (Vflag >= 2)
        msg_print(87318, 0, MSG_DEST_STDOUT, "rawasm recover on '%s' [Length=%s].\n", STX_KIND_PATH,
                  shown(path), STX_KIND_INT64, num(Rawasm_length).c_str());
    uint64_t counted = 0;
    if (asdf) {
        uint64_t skip = getskipvalue(path);
        if (skip != 0)
            rawasm_recover_skip(xdrs, &rf, skip);
        else if (!asdf_recover(xdrs, &rf))
            rf.f.status = ASMFILE_FAILED;
        counted = rf.end > skip ? rf.end : rf.f.offset;
    } else {
        recover_chunks(xdrs, &rf, &counted);
    }
    // Checked only for chunked data that came through cleanly. counted includes the bytes read
    // past the limit, which is how a stream longer than the length is noticed.
    if (rf.f.status == ASMFILE_GOOD && Rawasm_length != 0 && !asdf) {
        if (counted < Rawasm_length) {
            msg_print(87322, 52000, MSG_DEST_STDERR, "Unexpected save stream EOF for '%s'.\n", STX_KIND_PATH,
                      shown(path));
            rf.f.status = ASMFILE_WARNING;
        } else if (counted > Rawasm_length) {
            msg_print(87323, 52000, MSG_DEST_STDERR, "%s is bigger than expected size of %s bytes.\n",
                      STX_KIND_PATH, shown(path), STX_KIND_INT64, num(Rawasm_length).c_str());
            rf.f.status = ASMFILE_WARNING;
        }
    }
    /* a device keeps its own owner and mode; a regular file stand-in gets the saved times only */
    (void)ua;
    // Close can report a write error that came up late, so its result counts.
    if (close(rf.f.fd) != 0) asmfile_raise(&rf.f, ASMFILE_WARNING);
    int r = rf.f.status;
    asm_rcvfile_free(&rf);
    return r;
}

/* ---- Oracle database files on raw devices ---- */

rawasm_oracle *rawasm_oracle_params(const asmrec *list)
{
    // Null means that the ordinary recover applies. A result with valid at -1 means Oracle
    // parameters were given but are malformed, and the caller must not write the target. The
    // caller frees the result.
    if (getenv("BXR_ORACLEASM_OFF") != nullptr || list == nullptr || list->ar_info == nullptr) return nullptr;
    const char *opt = nullptr;
    for (const idlist *a = list->ar_info->next; a != nullptr && opt == nullptr; a = a->next)
        if (a->id_str != nullptr && strncmp(a->id_str, "-o", 2) == 0) opt = a->id_str;
    if (opt == nullptr) return nullptr;
    rawasm_oracle *p = (rawasm_oracle *)xcalloc(1, sizeof *p);
    p->valid = -1;
    // "-o8192|512|1024" gives start_size 8192, header_size1 512 and header_size2 1024.
    std::string text = opt + 2;
    size_t first = text.find('|'), last = text.rfind('|');
    // There must be exactly two bars, with text before the first and after the last; an empty
    // middle part is caught in the loop.
    bool form = text.size() <= RAWASM_ORACLE_TEXT_MAX && first != std::string::npos && first != last &&
                text.find('|', first + 1) == last && first != 0 && last + 1 != text.size();
    uint64_t v[3] = {0, 0, 0};
    if (form) {
        std::string parts[3] = {text.substr(0, first), text.substr(first + 1, last - first - 1),
                                text.substr(last + 1)};
        for (int i = 0; i < 3 && form; i++) {
            const std::string &t = parts[i];
            // strtoull would also take blanks and a sign, so anything but digits is refused
            // beforehand.
            if (t.empty() || t.find_first_not_of("0123456789") != std::string::npos) {
                form = false;
                break;
            }
            // strtoull reports a value out of range through errno alone and does not clear it on
            // success.
            errno = 0;
            v[i] = strtoull(t.c_str(), nullptr, 10);
            if (errno != 0) form = false;
        }
    }
    if (!form) {
        msg_print(4510, 55000, MSG_DEST_STDERR, "Can not recover: bad oracle rawasm parameters - %s\n",
                  STX_KIND_TEXT, opt);
        return p;
    }
    p->start_size = v[0];
    p->header_size1 = v[1];
    p->header_size2 = v[2];
    const char *ss = getenv("BXR_STARTSIZE");
    // Replaces the start size only after the argument itself has proved well formed.
    if (ss != nullptr && *ss != '\0') p->start_size = strtoull(ss, nullptr, 10);
    p->valid = 0;
    return p;
}

namespace
{
const char Oracle_name[] = "Oracle ASDF recover";

// The form must have a second %s exactly when extra is given.
void oracle_fail(asm_rcvfile *rf, int msgnum, int code, const char *form, const char *extra = nullptr)
{
    if (extra != nullptr)
        msg_print(msgnum, code, MSG_DEST_STDERR, form, STX_KIND_TEXT, Oracle_name, STX_KIND_ERRTEXT, extra);
    else
        msg_print(msgnum, code, MSG_DEST_STDERR, form, STX_KIND_TEXT, Oracle_name);
    rf->f.status = ASMFILE_FAILED;
}

// Writes all n bytes at the current position, going on after short writes and interrupts, with at
// most 1 MiB per call. On failure errno is set, to ENOSPC when write returned 0, so callers can
// report it.
bool write_fully(int fd, const char *p, uint64_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, p, n > (1u << 20) ? (1u << 20) : (size_t)n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            if (w == 0) errno = ENOSPC;
            return false;
        }
        p += w;
        n -= (uint64_t)w;
    }
    return true;
}
} // namespace

// Holds the header back in memory, zeroes its place, recovers the body and writes the header last.
// With sizes 8192, 512 and 1024 the total is 9728; a first section of 32768 data bytes covers it,
// so 24576 bytes are zeroed at 8192 and later overwritten from offset 8192 of that piece.
void rawasm_oracle_recover(asm_rcv_ctx *c, sfhead *h, uca *u, asm_rcvfile *rf, const rawasm_oracle *p)
{
    (void)u;
    int direct = (h->sf_magic & ~4ul) != SF_MAGIC1;
    auto consume = [&]() { skip_file_data(c->xdrs, 0, direct); };
    if (p->valid < 0) {
        oracle_fail(rf, 4511, 55000, "%s: Bad Oracle parameters.\n");
        consume();
        return;
    }
    asm_t *t = get_asm_t_varp();
    uint64_t reserved = p->start_size, total = p->start_size + p->header_size1 + p->header_size2, taken = 0;
    std::vector<std::string> pieces;
    uint64_t first_skip = 0; /* reserved bytes at the front of the first piece */
    while (taken < total) {
        asdf_hdr *hdr = nullptr;
        char *body = nullptr;
        uint32_t size = 0;
        if (!asdf_read_section(c->xdrs, 1, 0, &hdr, t, &body, &size)) {
            oracle_fail(rf, 4512, 55000, "%s: error decoding ASDF section\n");
            consume();
            return;
        }
        if (ASDF_TYPE(hdr->typevers) == ASDF_END) {
            oracle_fail(rf, 4513, 55000, "%s: End of ASDF sections before Oracle header read.\n");
            // END has been read here, so there is no data left to consume.
            return;
        }
        hdr = asdf_unwrap_section(hdr, &rf->f, &body, t);
        if (hdr == nullptr) {
            oracle_fail(rf, 4514, 55000, "%s: Could not unwrap ASDF section.");
            return;
        }
        if (hdr->typevers != ASDF_TYPEVERS(BXR_ASDF_FILE_DATA_TYPE, 0) || hdr->length < 4) {
            oracle_fail(rf, 4515, 55000, "%s: ASDF type other than DATA used.");
            consume();
            return;
        }
        uint64_t n = hdr->length - 4;
        // The section lies wholly in the reserved start: it counts as taken but is neither kept
        // nor written.
        if (reserved >= n) {
            taken += n;
            reserved -= n;
            continue;
        }
        // Only the first kept piece can begin inside the reserved start. Sections are kept whole,
        // so the pieces may run past total.
        if (pieces.empty()) first_skip = reserved;
        pieces.emplace_back(body + 4, (size_t)n);
        reserved = 0;
        taken += n;
    }
    if (lseek(rf->f.fd, (off_t)p->start_size, SEEK_SET) < 0) {
        oracle_fail(rf, 4517, 15000 + errno, "%s: Could not position past OS reserved size.");
        consume();
        return;
    }
    /* no database may see a valid header over a body that is only partly back */
    std::string zeros(65536, '\0');
    // taken - start_size is exactly what the kept pieces hold after first_skip, and it leaves the
    // file position at taken, where the body goes on.
    for (uint64_t left = taken - p->start_size; left > 0;) {
        uint64_t n = left < zeros.size() ? left : zeros.size();
        if (!write_fully(rf->f.fd, zeros.data(), n)) {
            int e = errno;
            oracle_fail(rf, 87312, 15000 + e, "%s: Cannot zero header: %s\n", strerror(e));
            consume();
            return;
        }
        left -= n;
    }
    rf->f.offset += taken;
    if (!asdf_recover(c->xdrs, rf)) asmfile_raise(&rf->f, ASMFILE_FAILED);
    // Remembered because writing the header moves the position back to the front.
    uint64_t end = rf->f.offset;
    /* a body that did not come back whole keeps its header area zeroed */
    if (rf->f.status == ASMFILE_FAILED) return;
    if (lseek(rf->f.fd, (off_t)p->start_size, SEEK_SET) < 0) {
        oracle_fail(rf, 4519, 15000 + errno, "%s: Could not reset position to start of file.");
        return;
    }
    // Happens when the sections end exactly at start_size and both header sizes are 0, so that
    // nothing was kept.
    if (pieces.empty()) {
        oracle_fail(rf, 100910, 55000, "%s: Error in header data.");
        return;
    }
    for (size_t i = 0; i < pieces.size(); i++) {
        uint64_t skip = i == 0 ? first_skip : 0;
        if (!write_fully(rf->f.fd, pieces[i].data() + skip, pieces[i].size() - skip)) {
            oracle_fail(rf, 4520, 15000 + errno, "%s: Could not write out header.");
            return;
        }
    }
    if (end != 0 && lseek(rf->f.fd, (off_t)end, SEEK_SET) < 0)
        oracle_fail(rf, 4521, 15000 + errno, "%s: Could not reset position to end of file.");
}

// Picks the route for one file: the plain recover without Oracle parameters, a skip when they are
// malformed, and the Oracle recover otherwise. Oracle parameters are looked for only in data saved
// as sections.
int rawasm_recover_entry(asm_rcv_ctx *c, sfhead *h, uca *u)
{
    const char *path = h->sf_saverec.sr_filename != nullptr ? h->sf_saverec.sr_filename : "";
    int asdf = CA(is_asdf)(u);
    const asmrec *ar = h->sf_saverec.sr_ar;
    std::vector<char *> args;
    // The first identifier is left out and a null closes the vector, as rawasm_parse_length
    // expects. The strings stay owned by the record.
    for (const idlist *a = ar != nullptr && ar->ar_info != nullptr ? ar->ar_info->next : nullptr;
         a != nullptr; a = a->next)
        args.push_back(a->id_str);
    args.push_back(nullptr);
    const unixattr *ua = u != nullptr && u->catype == UCA_UNIX ? &u->u.ux.ua : nullptr;
    rawasm_oracle *p = asdf ? rawasm_oracle_params(ar) : nullptr;
    int status;
    if (p == nullptr) {
        status = rawasm_recover(c->xdrs, path, ua, asdf, args.data());
    } else if (p->valid < 0) {
        /* the stream stays aligned; a device left as it was is not a recovered one */
        status =
            skip_file_data(c->xdrs, 0, (h->sf_magic & ~4ul) != SF_MAGIC1) ? ASMFILE_WARNING : ASMFILE_FAILED;
    } else {
        asm_rcvfile rf = asm_rcvfile_init(path, -1);
        rf.ctx = c;
        rf.f.fd = open(shown(path), O_WRONLY);
        if (rf.f.fd < 0) {
            int e = errno;
            if (e == ENOENT)
                msg_print(87316, 2002, MSG_DEST_STDERR, "'%s' does not already exist, skipping recover.\n",
                          STX_KIND_PATH, shown(path));
            else
                msg_print(87317, 2000 + e, MSG_DEST_STDERR, "Cannot open '%s' for write: %s\n", STX_KIND_PATH,
                          shown(path), STX_KIND_ERRTEXT, strerror(e));
            skip_rest(c->xdrs, 1, &rf.f);
        } else {
            rawasm_oracle_recover(c, h, u, &rf, p);
            // Closed only where the open succeeded; the other branch has no descriptor.
            if (close(rf.f.fd) != 0) asmfile_raise(&rf.f, ASMFILE_WARNING);
        }
        status = rf.f.status;
        asm_rcvfile_free(&rf);
    }
    free(p);
    uint32_t sum = 0;
    // This runs on each route after the file's data, so a route that stopped short would have it
    // start in the middle of that data. A failure here overrides whatever status the recover gave.
    if (!xdr_checksum(c->xdrs, &sum)) status = ASMFILE_FAILED;
    return status;
}
