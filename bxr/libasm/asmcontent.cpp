/*
** The file-content modules: swap files saved without data and recovered as
** zeros, translated data (filter and wrapper), and single-stream data.
*/
#include "bxr/libasm/asdf.h"
#include "bxr/libasm/asmcontent.h"

#include "bxr/lib/bxrsvr/savefile.h"
#include "bxr/lib/jobs/jobs.h"
#include "bxr/lib/sfhead.h"
#include "bxr/lib/storage/clientattr.h"
#include "bxr/lib/storage/fsys.h"
#include "bxr/libasm/asm_t.h"
#include "bxr/libasm/asmfops.h"
#include "bxr/libasm/asmmodules.h"
#include "bxr/libasm/asmrcvops.h"
#include "bxr/libasm/asmsave.h"
#include "bxr/libasm/asmsaveops.h"
#include "bxr/libasm/asmskip.h"
#include "bxr/libasm/asmwalk.h"
#include "bxr/libasm/linuxacl.h"
#include "liblocal/debug.h"
#include "liblocal/kp_dbgintr.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <unistd.h>

namespace
{
std::string num(uint64_t v)
{
    return std::to_string(v);
}

// Gives messages a printable path: null and empty both become "./".
const char *shown(const char *p)
{
    return p != nullptr && *p != '\0' ? p : "./";
}

// Prefers the state attached to the save context and falls back on the one get_asm_t_varp returns
// when there is no context or it carries none.
asm_t *walk_state(asm_sv *sv)
{
    return sv->ctx != nullptr && sv->ctx->asmt != nullptr ? sv->ctx->asmt : get_asm_t_varp();
}

const char *sr_name(const sfhead *h)
{
    return h->sf_saverec.sr_filename != nullptr ? h->sf_saverec.sr_filename : "";
}

// Bit 4 of the magic number is masked out before the comparison, so SF_MAGIC1 with or without that
// bit gives 0 and any other magic gives 1.
int direct(const sfhead *h)
{
    return (h->sf_magic & ~4ul) != SF_MAGIC1;
}

/* Reads past the rest of the file and its checksum; good when that worked. */
int skip_all(asm_rcv_ctx *c, const sfhead *h, int good)
{
    return skip_file_data(c->xdrs, 1, direct(h)) ? good : ASMFILE_FAILED;
}

// Passes three text arguments whatever the form uses; absent ones become empty strings, so no null
// reaches the report.
void indicate(const char *source, int severity, int msgnum, const char *form, const char *a,
              const char *b = nullptr, const char *c = nullptr)
{
    err_free(job_report_indication(stderr, source, severity, msgnum, form, STX_KIND_TEXT, a, STX_KIND_TEXT,
                                   b != nullptr ? b : "", STX_KIND_TEXT, c != nullptr ? c : ""));
}

// One stream per thread, so files handled in parallel threads do not write into each other's
// stream. The same holds for the state below.
thread_local XDR *Filter_stream;
thread_local ssdf_state Ssdf;
} // namespace

/* ---- swapasm ---- */

int swap_query(asm_sv *sv, void *st)
{
    int r = default_query(sv, st);
    if (r != 0 && st != nullptr && file_get_stsize(st) > SWAP_LARGE_FILE && KP_DEBUG_ON(1))
        debugprintf("Backing up swapasm file > 2 gig, `%s'.\n", shown(sv->sv_name));
    return r;
}

// Sets size and blocks to 0 in both the attributes and the stat buffer while default_count runs,
// so the file is counted as one without data. The real values are put back afterwards, because
// recovery takes the size to fill from the saved attributes.
int swap_count(asm_sv *sv, uca *u, void *st)
{
    if (u == nullptr || st == nullptr) return ASMFILE_GOOD;
    uint64_t ua_size = CA(size)(u), st_size = file_get_stsize(st), st_blocks = asm_stat_get_blocks(st);
    if (KP_DEBUG_ON(2))
        debugprintf("swapasm_count: uasize64 = %s, stsize64 = %s\n", num(ua_size).c_str(),
                    num(st_size).c_str());
    CA(set_size)(u, 0);
    asm_stat_set_size(st, 0);
    asm_stat_set_blocks(st, 0);
    int r = default_count(sv, u, st);
    CA(set_size)(u, ua_size);
    asm_stat_set_size(st, st_size);
    asm_stat_set_blocks(st, st_blocks);
    return r;
}

int swap_save(asm_sv *sv, uca *u, void *st)
{
    asm_t *t = walk_state(sv);
    bool regular = u != nullptr && u->catype == UCA_UNIX && (u->u.ux.ua.type & 0xffu) == 1 &&
                   !CA(is_dircont)(u) && u->u.ux.ua.fileid != 0 && !CA(is_hardlink)(u) && !CA(is_symlink)(u);
    // Opened with descriptor -1: the swap file itself is not read here.
    asmfile f;
    default_save_open(sv, u, st, -1, &f);
    // Extra metadata goes only with regular files in section format, and not during an estimate.
    // Its hooks enclose the record: INIT before output_saverec, SAVE after it and before
    // default_save_fini ends the file.
    bool meta = regular && !t->estimate && sv->vec.asdf && asm_meta_applies(u);
    if (meta) asm_meta_hooks(ASM_META_INIT, sv, u, &f);
    if (f.status != ASMFILE_GOOD) return f.status;
    int r = output_saverec(sv, u, &f);
    if (r != ASMFILE_GOOD) return r;
    if (Vflag >= 2)
        msg_print(32285, 1000, MSG_DEST_STDOUT, "%s: no file data saved for %s (%s)\n", STX_KIND_TEXT,
                  "swapasm", STX_KIND_PATH, shown(sv->sv_name), STX_KIND_PATH, shown(t->Name));
    if (meta && f.status == ASMFILE_GOOD) asm_meta_hooks(ASM_META_SAVE, sv, u, &f);
    default_save_fini(sv, u, &f);
    return f.status;
}

/* Fills the new file with zeros at its saved size, then reads the file's sections (or chunks) past. */
static void swap_fill(asm_rcv_ctx *c, sfhead *h, uca *u, asm_rcvfile *rf)
{
    const char *path = shown(rf->path);
    uint64_t size = CA(size)(u);
    if (rf->f.fd >= 0) {
        int e = 0;
        // Fewer allocated bytes than the size means the file had holes. With size 1048576 and 8
        // blocks, 4096 is less, so a single byte is written at offset 1048575; with size 8192 and
        // 16 blocks the two are equal and real zeros are written, which reserves the space.
        if ((uint64_t)CA(blocks)(u) * 512 < size) {
            if (Vflag >= 2)
                msg_print(32287, 1000, MSG_DEST_STDOUT, "%s: creating %s zero bytes for %s\n", STX_KIND_TEXT,
                          "swapasm", STX_KIND_INT64, num(size).c_str(), STX_KIND_PATH, path);
            /* a sparse file: one zero byte at its end makes it that long without using blocks */
            if (size > 0) {
                char zero = 0;
                if (lseek(rf->f.fd, (off_t)(size - 1), SEEK_SET) < 0)
                    e = errno;
                else if (write(rf->f.fd, &zero, 1) != 1)
                    e = errno != 0 ? errno : EIO;
            }
        } else {
            if (Vflag >= 2)
                msg_print(87728, 1000, MSG_DEST_STDOUT, "%s: filling in %s bytes for file '%s'.\n",
                          STX_KIND_TEXT, "swapasm", STX_KIND_INT64, num(size).c_str(), STX_KIND_PATH, path);
            char *zeros = (char *)calloc(1, SWAP_FILL_PIECE);
            if (zeros == nullptr) {
                fprintf(stderr, "swapasm: %s\n", strerror(ENOMEM));
                asmfile_raise(&rf->f, ASMFILE_WARNING);
            } else {
                for (uint64_t left = size; left > 0 && e == 0;) {
                    // The last piece is cut to what is left, and only the bytes actually written
                    // are subtracted, so a short write is continued by the next round.
                    size_t n = left < SWAP_FILL_PIECE ? (size_t)left : SWAP_FILL_PIECE;
                    ssize_t w = write(rf->f.fd, zeros, n);
                    if (w < 0 && errno == EINTR) continue;
                    if (w <= 0)
                        e = w < 0 ? errno : ENOSPC;
                    else
                        left -= (uint64_t)w;
                }
                free(zeros);
            }
        }
        if (e != 0) {
            msg_print(87276, 15000 + e, MSG_DEST_STDERR, "Cannot write to file '%s': %s\n", STX_KIND_PATH,
                      path, STX_KIND_ERRTEXT, strerror(e));
            // A failed fill is only a warning: the file's data is still read below, so the stream
            // stays in step for what follows.
            asmfile_raise(&rf->f, ASMFILE_WARNING);
        } else {
            rf->f.offset = size;
            rf->end = size;
        }
    } else if (Vflag >= 2) {
        msg_print(87727, 1000, MSG_DEST_STDOUT, "%s: skipping filling of file '%s'.\n", STX_KIND_TEXT,
                  "swapasm", STX_KIND_PATH, path);
    }
    // The stream must be consumed even when no file was opened. The format of the saved data
    // decides how: sections through the section loop, chunks by skipping them.
    if (CA(is_asdf)(u))
        asm_recover_sections(c, h, u, rf);
    else if (!skip_file_data(c->xdrs, 0, 0))
        rf->f.status = ASMFILE_FAILED;
    rf->f.nodata = 1;
}

// Everything but the data step is left to recover_file_with, which gets swap_fill in the place of
// a function that writes the saved data.
int swap_recover(asm_rcv_ctx *c, sfhead *h, uca *u)
{
    return recover_file_with(c, h, u, swap_fill, nullptr);
}

/* ---- xlateasm ---- */

void xlate_bytes(char *p, size_t len)
{
    for (size_t i = 0; i < len; i++)
        p[i] = (char)(p[i] ^ XLATE_CONSTANT);
}

// Gives the same bytes as xlate_bytes over 4 * words bytes. The memcpy calls allow p to have any
// alignment.
void xlate_words(char *p, size_t words)
{
    /* the constant in all four bytes: the byte order of a word does not matter */
    const uint32_t k = 0x01010101u * XLATE_CONSTANT;
    for (size_t i = 0; i < words; i++) {
        uint32_t w;
        memcpy(&w, p + 4 * i, 4);
        w ^= k;
        memcpy(p + 4 * i, &w, 4);
    }
}

// Must be called in the same thread before xlate_filter, which fails while no stream is set.
void asm_set_filter_stream(XDR *xdrs)
{
    Filter_stream = xdrs;
}

XDR *asm_filter_stream(void)
{
    return Filter_stream;
}

int xlate_filter(asmfile *f, char **chunk, uint32_t *length, uint32_t param)
{
    (void)f;
    (void)param;
    const char *name = shown(get_asm_t_varp()->Name);
    // An empty chunk marks the end of the data. Nothing is written for it here, not even the false
    // flag that ends the chunk loop in xlate_recover_data.
    if (length == nullptr || *length == 0 || chunk == nullptr || *chunk == nullptr) {
        if (KP_DEBUG_ON(3)) debugprintf("%s: end filtering for %s\n", "xlateasm", name);
        return ASMFILE_GOOD;
    }
    if (KP_DEBUG_ON(2)) debugprintf("%s: filtering %d bytes for %s\n", "xlateasm", (int)*length, name);
    XDR *out = Filter_stream;
    // The limit is checked before the translation, so a refused chunk is left unchanged.
    // xlate_recover_data reads into a buffer of the same limit, so a longer piece could not be
    // recovered.
    if (out == nullptr || *length > XLATE_PIECE_MAX) return ASMFILE_FAILED;
    // Translates in the caller's buffer: after the call the chunk holds the translated bytes, and
    // passing it again would undo the translation.
    xlate_bytes(*chunk, *length);
    if (get_asm_t_varp()->mode == 's' && !check_ss_cutoff(out)) return ASMFILE_FAILED;
    bool_t yes = 1;
    unsigned int n = *length;
    // Each piece is a true flag followed by a counted byte string, the framing that
    // xlate_recover_data expects.
    if (!__krzm_xdr_bool(out, &yes) || !__krzm_xdr_bytes(out, chunk, &n, XLATE_PIECE_MAX)) {
        if (KP_DEBUG_ON(1)) debugprintf("%s: xorasm filterdata xdr failed for %ss\n", "xlateasm", name);
        return ASMFILE_FAILED;
    }
    return ASMFILE_GOOD;
}

// Builds the wrapper in place and allocates nothing. The 8 bytes before sect must belong to the
// same buffer, since the wrapper's header goes there, and there must be room behind sect for the
// body rounded up to 4 bytes.
asdf_hdr *xlate_wrap(asdf_hdr *sect, asdf_hdr *out, asmfile *file, char **separate)
{
    (void)out;
    (void)file;
    uint32_t length = sect->length;
    char *body = (char *)sect + 8;
    // A body held elsewhere is first copied behind its header, so that header and body form one
    // continuous wrapper body. ASDF_IMMEDIATE_BODY is a marker and not an address to copy from.
    if (separate != nullptr && *separate != nullptr && *separate != ASDF_IMMEDIATE_BODY) {
        memcpy(body, *separate, length);
        *separate = nullptr;
    }
    // Rounds up to whole words: a length of 10 gives 3 words, so 2 padding bytes are translated as
    // well.
    xlate_words(body, ((size_t)length + 3) / 4);
    // The inner header becomes data of the wrapper and so goes to network order, while the
    // wrapper's own header stays in host order. Its length covers the inner header too: an inner
    // length of 10 gives 18.
    sect->typevers = htonl(sect->typevers);
    sect->length = htonl(length);
    asdf_hdr *w = (asdf_hdr *)((char *)sect - 8);
    w->typevers = XLATE_TYPEVERS;
    w->length = length + 8;
    return w;
}

// Undoes xlate_wrap inside body. The result points into body, so it is valid only as long as that
// buffer is; null means the wrapper is malformed.
asdf_hdr *xlate_unwrap(asdf_hdr *sect, char *body, asdf_hdr *out, asmfile *file)
{
    (void)out;
    (void)file;
    uint32_t length = sect->length;
    // A wrapper must at least hold the 8-byte inner header. This check also keeps the subtractions
    // below from wrapping around.
    if (length < 8) return nullptr;
    asdf_hdr *inner = (asdf_hdr *)body;
    uint32_t ilen = ntohl(inner->length);
    /* the inner section must lie inside the wrapper's body */
    if (ilen > length - 8) return nullptr;
    // Only the inner body was translated, so its header is left alone. The count equals (length -
    // 8 + 3) / 4: a wrapper length of 18 gives 3 words, as on save, and a length of 8 gives none.
    xlate_words(body + 8, ((size_t)length - 5) / 4);
    inner->typevers = ntohl(inner->typevers);
    inner->length = ilen;
    return inner;
}

// Reads flag and byte string in turn until a false flag. The checksum behind the data is not read
// here.
void xlate_recover_data(asm_rcv_ctx *c, sfhead *h, uca *u, asm_rcvfile *rf)
{
    (void)u;
    char buf[XLATE_PIECE_MAX];
    for (;;) {
        bool_t more = 0;
        if (!__krzm_xdr_bool(c->xdrs, &more)) {
            msg_print(87729, 25002, MSG_DEST_STDERR,
                      "XDR translation for boolean failed: bad save stream during xlateasm restore.\n");
            rf->f.status = ASMFILE_FAILED;
            return;
        }
        if (!more) return;
        // p is set to buf in each round, so the bytes are decoded into this buffer; its size is
        // the upper limit for one piece.
        char *p = buf;
        unsigned int len = 0;
        if (!__krzm_xdr_bytes(c->xdrs, &p, &len, sizeof buf)) {
            msg_print(87730, 25002, MSG_DEST_STDERR,
                      "XDR translation for byte string failed: bad save stream during xlateasm restore.\n");
            rf->f.status = ASMFILE_FAILED;
            return;
        }
        xlate_bytes(buf, len);
        // Without an open file the pieces are still read and thrown away, which keeps the stream
        // in step.
        for (unsigned int done = 0; rf->f.fd >= 0 && done < len;) {
            ssize_t n = write(rf->f.fd, buf + done, len - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                int e = n < 0 ? errno : ENOSPC;
                msg_print(87276, 15000 + e, MSG_DEST_STDERR, "Cannot write to file '%s': %s\n", STX_KIND_PATH,
                          sr_name(h), STX_KIND_ERRTEXT, strerror(e));
                // The remaining pieces are read past, so that a local write error costs only this
                // file and not the rest of the stream.
                skip_file_data(c->xdrs, 0, 0);
                asmfile_raise(&rf->f, ASMFILE_WARNING);
                return;
            }
            done += (unsigned int)n;
            rf->f.offset += (uint64_t)n;
        }
    }
}

int xlate_recover(asm_rcv_ctx *c, sfhead *h, uca *u)
{
    /* data in sections carries its own wrapper, which the section loop peels */
    return recover_file_with(c, h, u, CA(is_asdf)(u) ? asm_recover_sections : xlate_recover_data, nullptr);
}

/* ---- ssdfasm ---- */

ssdf_state *ssdf_thread_state(void)
{
    return &Ssdf;
}

// Accepts each file without looking at it; ssdf_save sorts out which ones get its own treatment.
int ssdf_query(asm_sv *sv, void *st)
{
    (void)sv;
    (void)st;
    return 1;
}

// form must contain one path conversion exactly when arg is given.
static void ssdf_note(int msgnum, int code, const char *form, const char *arg = nullptr)
{
    if (arg != nullptr)
        msg_print(msgnum, code, MSG_DEST_STDERR, form, STX_KIND_PATH, arg);
    else
        msg_print(msgnum, code, MSG_DEST_STDERR, form);
}

int ssdf_save(asm_sv *sv, uca *u, void *st)
{
    /* only a plain file has a data stream to read; folders and the rest are saved as usual */
    if (u == nullptr || u->catype != UCA_UNIX || (u->u.ux.ua.type & 0xffu) != 1 || CA(is_hardlink)(u))
        return asm_save_file(sv, u, st);
    asm_t *t = walk_state(sv);
    int stop = sv->ctx != nullptr && sv->ctx->error_mode == 1;
    char *buf = (char *)malloc(SSDF_BUFFER_SIZE);
    if (buf == nullptr) {
        ssdf_note(0, 5000, "failed to allocate io buffer\n");
        return ASMFILE_FAILED;
    }
    void *now = asm_stat_alloc();
    if (now == nullptr) {
        ssdf_note(0, 5000, "failed to allocate attributes\n");
        free(buf);
        return ASMFILE_FAILED;
    }
    const char *name = shown(sv->sv_name);
    asmfile f = asmfile_init(sv->vec.asdf);
    f.stat = st;
    // For a file known to grow, nodata turns off the size comparison at the end, which would
    // otherwise warn.
    f.nodata = sv->vec.growing;
    if (KP_DEBUG_ON(7))
        debugprintf("init fh from sv_name [%s] sv_fname [%s]\n", name,
                    sv->sv_fname != nullptr ? sv->sv_fname : "");
    // The file is opened by sv_fname when that is set, while messages keep using the saved name.
    const char *path = sv->sv_fname != nullptr && *sv->sv_fname != '\0' ? sv->sv_fname : name;
    // With O_NOFOLLOW the open fails if the last part of the path is a symbolic link, for example
    // when the file was replaced after its attributes were read.
    f.fd = asm_open(path, O_RDONLY | O_NOFOLLOW, 0);
    if (f.fd < 0) {
        ssdf_note(0, 5000, "failed to initialize file handle for read\n");
        free(buf);
        asm_stat_free(now);
        return stop ? ASMFILE_FAILED : ASMFILE_WARNING;
    }
    int r = output_saverec(sv, u, &f);
    if (r != ASMFILE_GOOD) {
        asmfile_raise(&f, r);
        Ssdf.last_size = f.offset;
    } else if ((Ssdf.flags & SSDF_COUNT_ONLY) == 0) {
        if (!t->estimate) {
            if (sv->vec.asdf)
                asdf_save_data(sv, u, &f);
            else
                asm_copy_data(sv, u, &f);
        }
        if (KP_DEBUG_ON(9))
            debugprintf("read real data, write to stream [%lu] bytes\n", (unsigned long)f.offset);
        Ssdf.last_size = f.offset;
    } else if (asm_fstat(f.fd, now) != 0) {
        ssdf_note(0, 5000, "failed to stat attributes\n");
        f.status = ASMFILE_FAILED;
    } else {
        uint64_t n = file_get_stsize(now);
        // Adds 8 bytes for each started block of 8192 and the padding to a multiple of 4. For n =
        // 10001 there are 2 buckets and a residue of 3, so the total grows by 10001 + 16 + 3 =
        // 10020.
        uint64_t buckets = (n + 8191) / 8192, residue = n % 4 != 0 ? 4 - n % 4 : 0;
        f.offset = n;
        if (KP_DEBUG_ON(9)) debugprintf("count data total before [%lu]\n", (unsigned long)Ssdf.total);
        Ssdf.total += n + 8 * buckets + residue;
        Ssdf.last_size = n;
        if (KP_DEBUG_ON(9))
            debugprintf("count data size [%lu] buckets [%lu] residue [%d] total counter [%lu]\n",
                        (unsigned long)n, (unsigned long)buckets, (int)residue, (unsigned long)Ssdf.total);
    }
    /* the finish */
    if (KP_DEBUG_ON(2)) debugprintf("`%s' final f->offset = %s.\n", name, num(f.offset).c_str());
    // Without a stat buffer there is nothing to compare with, so the offset is compared with
    // itself and no warning appears.
    uint64_t saved = st != nullptr ? file_get_stsize(st) : f.offset;
    if (f.status == ASMFILE_GOOD && !f.nodata && f.offset != saved) {
        if (saved < f.offset)
            indicate("ssdfasm", 30, 128013, "Warning: `%s' size grew during save\n", name);
        else
            indicate("ssdfasm", 30, 128014, "Warning: `%s' size shrunk during save\n", name);
        indicate("ssdfasm", 30, 154508, "Expected %s bytes for `%s', got %s bytes\n", num(saved).c_str(),
                 name, num(f.offset).c_str());
    }
    if (asm_close(f.fd) != 0)
        msg_print(154509, 15000 + errno, MSG_DEST_STDERR, "Failed to close file [%s]\n", STX_KIND_PATH, name);
    // The file is ended in the stream only if its record was written; otherwise there is nothing
    // to close off.
    if (r == ASMFILE_GOOD && !savefile_fini(sv->ctx != nullptr ? sv->ctx->xdrs : nullptr, f.new_format, 0))
        f.status = ASMFILE_FAILED;
    if (f.status == ASMFILE_FAILED)
        msg_print(5203, 55000, MSG_DEST_STDERR, "save failed on %s\n", STX_KIND_PATH, name);
    free(buf);
    asm_stat_free(now);
    return f.status;
}

// Counterpart of xlate_recover_data without translation, writing through asm_write. It needs an
// open file in rf.
void ssdf_recover_data(asm_rcv_ctx *c, sfhead *h, uca *u, asm_rcvfile *rf)
{
    (void)u;
    if (KP_DEBUG_ON(9)) debugprintf("ssdfasm_asdf_recover\n");
    char buf[9000];
    for (;;) {
        bool_t more = 0;
        // A flag that cannot be read means the position in the stream is lost, so the file fails
        // outright. A write error further down leaves the stream readable and is rated by
        // asm_rcv_warning.
        if (!__krzm_xdr_bool(c->xdrs, &more)) {
            err_free(
                job_report_indication(stderr, "libasm", 50, 4668, "xdr bool failed -- bad save stream\n"));
            ssdf_note(0, 5000, "failed to read more\n");
            asmfile_raise(&rf->f, ASMFILE_FAILED);
            return;
        }
        if (!more) break;
        char *p = buf;
        unsigned int len = 0;
        if (!__krzm_xdr_bytes(c->xdrs, &p, &len, sizeof buf)) {
            err_free(
                job_report_indication(stderr, "libasm", 50, 4669, "xdr bytes failed -- bad save stream\n"));
            ssdf_note(0, 5000, "failed to read data\n");
            asmfile_raise(&rf->f, ASMFILE_FAILED);
            return;
        }
        for (unsigned int done = 0; done < len;) {
            ssize_t n = asm_write(&rf->f, buf + done, len - done);
            if (n <= 0) {
                int e = n < 0 ? errno : ENOSPC;
                msg_print(0, 5000, MSG_DEST_STDERR, "asm_write return -1 error [%d] [%s]\n", STX_KIND_INT,
                          std::to_string(e).c_str(), STX_KIND_ERRTEXT, strerror(e));
                err_free(job_report_indication(stderr, "libasm", 50, 32211, "write failed to %s: %s\n",
                                               STX_KIND_PATH, sr_name(h), STX_KIND_ERRTEXT, strerror(e)));
                // Skips the remaining chunks but leaves the checksum, because ssdf_recover reads
                // it after this function returns.
                skip_file_data(c->xdrs, 0, 0);
                asmfile_raise(&rf->f, asm_rcv_warning(c));
                return;
            }
            done += (unsigned int)n;
            rf->f.offset += (uint64_t)n;
        }
    }
    if (KP_DEBUG_ON(9)) debugprintf("ssdfasm_asdf_recover end offset [%lu]\n", (unsigned long)rf->f.offset);
}

// Joins device and saved name with sep. Device "/mnt/v" and name "C:\data\a.txt" with separator /
// give "/mnt/v/C:/data/a.txt". Returns 0, with out untouched, for a null device, a name that is
// empty or only separators, a ".." component, or a result that does not fit.
int ssdf_target_path(const char *device, const char *saved, char sep, char *out, size_t size)
{
    std::string path = saved != nullptr ? saved : "";
    // The backslash is looked for first. A name that contains both kinds is taken as
    // backslash-separated, and only that kind is converted.
    char found = strchr(path.c_str(), '\\') != nullptr  ? '\\'
                 : strchr(path.c_str(), '/') != nullptr ? '/'
                                                        : 0;
    if (found != 0 && found != sep)
        for (char &ch : path)
            if (ch == found) ch = sep;
    /* a saved name may not climb out of the device it is recovered to */
    for (size_t at = 0; at <= path.size();) {
        size_t end = path.find(sep, at);
        if (end == std::string::npos) end = path.size();
        // Compares whole components: "a/../b" is refused, "a..b" is accepted. This has to come
        // after the conversion, since the split uses sep alone.
        if (end - at == 2 && path.compare(at, 2, "..") == 0) return 0;
        at = end + 1;
    }
    // Leading separators are dropped, so an absolute saved name also lands below the device.
    size_t first = path.find_first_not_of(sep);
    if (device == nullptr || first == std::string::npos) return 0;
    std::string full = device;
    if (!full.empty() && full.back() != sep) full += sep;
    full += path.substr(first);
    // With >= the terminating null is counted, so a path of exactly size characters is refused.
    if (full.size() >= size) return 0;
    memcpy(out, full.c_str(), full.size() + 1);
    return 1;
}

// Recovers below the device set in this thread's state, not at the saved path. Each early return
// first goes through skip_all, which reads past the data and checksum, so the next file can be
// read from the stream.
int ssdf_recover(asm_rcv_ctx *c, sfhead *h, uca *u)
{
    if (KP_DEBUG_ON(9)) debugprintf("ssdfasm_recover\n");
    int warn = asm_rcv_warning(c);
    if (Ssdf.device == nullptr) {
        ssdf_note(0, 5000, "device is null. failed to create directories\n");
        return skip_all(c, h, warn);
    }
    char sep = fsys_get_dir_sep();
    char target[ASM_CWD_SIZE];
    if (!ssdf_target_path(Ssdf.device, sr_name(h), sep, target, sizeof target)) {
        err_free(job_report_indication(stderr, "libasm", 50, 127961, "Failed to create %s: %s\n",
                                       STX_KIND_PATH, sr_name(h), STX_KIND_ERRTEXT, strerror(EINVAL)));
        return skip_all(c, h, warn);
    }
    std::string path = target;
    // The low byte of the type is the file kind, the rest are flags. Here 2 is a folder and 1 a
    // plain file; other kinds are reported and skipped.
    uint32_t kind = CA(type)(u) & 0xffu;
    if (kind == 2) {
        /* a folder of the stream is made where its files go */
        struct stat sb;
        if (stat(path.c_str(), &sb) != 0 && !asm_mkdirpath(path.c_str(), 0710))
            return skip_all(c, h, warn);
        return skip_all(c, h, ASMFILE_GOOD);
    }
    if (kind != 1) {
        msg_print(0, 5000, MSG_DEST_STDERR, "%s is not a plain file, not recovered\n", STX_KIND_PATH,
                  sr_name(h));
        return skip_all(c, h, warn);
    }
    size_t last = path.rfind(sep);
    // A separator at position 0 means the parent is the root folder, which needs no creation. For
    // "/mnt/v/data/a.txt" the folder checked is "/mnt/v/data".
    if (last != std::string::npos && last != 0) {
        std::string folders = path.substr(0, last);
        struct stat sb;
        if (stat(folders.c_str(), &sb) != 0 && !asm_mkdirpath(folders.c_str(), 0710))
            return skip_all(c, h, warn);
    }
    asm_rcvfile rf = asm_rcvfile_init(path.c_str(), -1);
    rf.f.new_format = direct(h);
    rf.ctx = c;
    if (KP_DEBUG_ON(7)) debugprintf("open file [%s]\n", path.c_str());
    // O_EXCL makes the open fail when the target exists, so an existing file is not overwritten
    // but reported and skipped.
    rf.f.fd = asm_open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0660);
    if (rf.f.fd < 0) {
        // errno is saved first because the message call below may change it.
        int e = errno;
        ssdf_note(0, 5000, "opened file [%s] failed\n", path.c_str());
        err_free(job_report_indication(stderr, "libasm", 50, 127961, "Failed to create %s: %s\n",
                                       STX_KIND_PATH, path.c_str(), STX_KIND_ERRTEXT, strerror(e)));
        asm_rcvfile_free(&rf);
        return skip_all(c, h, warn);
    }
    if (CA(is_asdf)(u))
        asm_recover_sections(c, h, u, &rf);
    else
        ssdf_recover_data(c, h, u, &rf);
    uint32_t sum = 0;
    // The checksum follows the data and is read after write errors too; left unread, it would be
    // taken for the start of the next file.
    if (!xdr_checksum(c->xdrs, &sum)) {
        err_free(
            job_report_indication(stderr, "libasm", 50, 5041, "Unable to read checksum from save stream\n"));
        rf.f.status = ASMFILE_FAILED;
    }
    if (asm_close(rf.f.fd) != 0) {
        msg_print(154509, 15000 + errno, MSG_DEST_STDERR, "Failed to close file [%s]\n", STX_KIND_PATH,
                  path.c_str());
        asmfile_raise(&rf.f, ASMFILE_WARNING);
    }
    rf.f.fd = -1;
    // The status is copied out before rf is released.
    int status = rf.f.status;
    asm_rcvfile_free(&rf);
    return status;
}

int ssdf_verify(asm_rcv_ctx *c, sfhead *h, uca *u)
{
    (void)u;
    msg_print(0, 5000, MSG_DEST_STDERR, "ssdfasm_verify - unsupported function");
    /* nothing was compared: the file is not reported as verified */
    return skip_all(c, h, ASMFILE_WARNING);
}
