/*
** The compression module "compressasm".
*/
#include "bxr/libasm/asmcompress.h"

#include "bxr/lib/bxrsvr/savefile.h"
#include "bxr/lib/idlist.h"
#include "bxr/libasm/asmsv.h"
#include "bxr/libasm/asmwalk.h"
#include "liblocal/debug.h"
#include "liblocal/kp_blockcomp.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"
#include "rpc/lib/xdr.h"

#include <arpa/inet.h>
#include <bzlib.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

// Compresses save data with one of three codecs and restores it, in two forms: whole sections,
// where the codec is the section type, and a stream of chunks, where it is the first byte of each
// chunk. The query of the module resets the mode and level and parses the arguments that follow
// the module's name; compress_data then reads these process-wide values for both forms, so the
// query has to come before any compression that relies on them. Decoding ignores them and goes by
// what the data itself says. Data that does not shrink is passed on uncompressed.
uint32_t Compress_mode = COMPRESS_MODE_BUILTIN;
// -1 means that no level was given; choosing a mode by option then puts that mode's default here.
int32_t Compress_level = -1;
// Chunk header byte of the codec compress_data tried last. It is set before the attempt, so it
// describes the output only when that call succeeded.
char Compress_header = '~';

/* bzip2's internal-error hook (the library is built to call it). */
extern "C" void bz_internal_error(int errcode)
{
    char num[24];
    snprintf(num, sizeof num, "%d", errcode);
    msg_print(0, 2, MSG_DEST_STDERR, "bzip2 internal error %s\n", STX_KIND_TEXT, num);
    // Returning would let the library carry on after its own internal check had failed.
    exit(1);
}

namespace
{

// One mode option with the range of levels it accepts and the level used when none, or one outside
// the range, was given.
struct option {
    const char *name;
    uint32_t mode;
    int64_t lowest, highest;
    int32_t deflt;
};
// The range of "-default" spans all 32-bit values, so no level is refused there. For "-bzip2" the
// level is the work factor, not the block size.
const option Options[] = {
    {"-default", COMPRESS_MODE_BUILTIN, -2147483648LL, 2147483647LL, 0},
    {"-gzip", COMPRESS_MODE_GZIP, 0, 9, 6},
    {"-bzip2", COMPRESS_MODE_BZIP2, 0, 250, 0},
};

/* Set from the first chunk of a file that did not shrink to the end of that file. */
thread_local int Stored_chunks = 0;

// Reads a big-endian word. The copy through memcpy allows p to have any alignment, as section
// bodies and chunks promise none.
uint32_t get32(const char *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return ntohl(v);
}

void put32(char *p, uint32_t v)
{
    v = htonl(v);
    memcpy(p, &v, 4);
}

// Returns buf so that the call can stand among message arguments. Two numbers in one message need
// two buffers.
const char *num(char *buf, size_t size, long v)
{
    snprintf(buf, size, "%ld", v);
    return buf;
}

/* Decodes with the codec of header byte or section type; the decoded length or -1 (message given). */
int decode(uint32_t kind, const char *src, uint32_t len, char *dst, uint32_t cap)
{
    char b[24];
    if (kind == COMPRESS_MODE_GZIP) {
        // The length variable goes in as the room at dst and comes back as the decoded size; the
        // bzip2 branch works the same way.
        uLongf n = cap;
        int rc = uncompress((Bytef *)dst, &n, (const Bytef *)src, len);
        if (rc != Z_OK) {
            msg_print(0, 2, MSG_DEST_STDERR, "gzip decompression failed with error %s\n", STX_KIND_TEXT,
                      num(b, sizeof b, rc));
            return -1;
        }
        return (int)n;
    }
    if (kind == COMPRESS_MODE_BZIP2) {
        unsigned int n = cap;
        int rc = BZ2_bzBuffToBuffDecompress(dst, &n, (char *)src, len, 0, 0);
        if (rc != BZ_OK) {
            msg_print(0, 2, MSG_DEST_STDERR, "bzip2 decompression failed with error %s\n", STX_KIND_TEXT,
                      num(b, sizeof b, rc));
            return -1;
        }
        return (int)n;
    }
    if (kind == COMPRESS_MODE_BUILTIN) return builtin_decompress(src, len, dst, cap);
    // Any other kind ends up at the old codec, so callers have to reject unknown header bytes
    // themselves.
    return builtin_decompress_old(src, len, dst, cap);
}

// Writes all n bytes or returns false with errno set for the caller's message. The file offset
// advances only after the last byte, so after a failure it does not count a part already written.
bool write_all(asm_rcvfile *rf, const char *data, uint32_t n)
{
    uint32_t done = 0;
    while (done < n) {
        ssize_t w = write(rf->f.fd, data + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            // A write of 0 bytes sets no errno, so one is supplied here; otherwise the caller
            // would report a stale error.
            if (w == 0) errno = ENOSPC;
            return false;
        }
        done += (uint32_t)w;
    }
    rf->f.offset += n;
    // end is the highest offset reached and never moves back.
    if (rf->f.offset > rf->end) rf->end = rf->f.offset;
    return true;
}

/* Reads and drops the file's remaining chunks; false when the stream fails. */
bool skip_chunks(XDR *xdrs)
{
    // The chunks are framed as a true boolean and a byte string each, with a false boolean after
    // the last. Reading up to that boolean leaves the stream at whatever follows the file.
    for (;;) {
        bool_t more = 0;
        if (!__krzm_xdr_bool(xdrs, &more)) return false;
        if (!more) return true;
        char *p = nullptr;
        unsigned int n = 0;
        bool_t ok = __krzm_xdr_bytes(xdrs, &p, &n, COMPRESS_CHUNK_MAX);
        // XDR allocates the string because p is null. It is freed before the result is tested,
        // since a failed decode may have allocated it already.
        free(p);
        if (!ok) return false;
    }
}

} // namespace

// Sets mode and level from a null-ended argument list; a null list counts as empty. The last mode
// option wins, and levels and modes may come in either order because the range is checked only
// after the loop.
void compressasm_options(const char *const *argv)
{
    const option *chosen = nullptr;
    for (; argv != nullptr && *argv != nullptr; argv++) {
        const char *a = *argv;
        if (a[0] != '-') continue;
        // A dash and a digit give the level, as in "-9". Only digits can follow the dash, so no
        // argument produces the -1 that stands for an absent level.
        if (a[1] >= '0' && a[1] <= '9') {
            Compress_level = (int32_t)strtol(a + 1, nullptr, 10);
            continue;
        }
        const option *o = nullptr;
        for (const option &c : Options)
            if (strcmp(a, c.name) == 0) o = &c;
        if (o == nullptr) {
            msg_print(0, 2, MSG_DEST_STDERR, "ignoring bad ASM option '%s'\n", STX_KIND_TEXT, a);
            // An unknown option also cancels a mode chosen before it: "-gzip -foo" ends in the
            // built-in mode, "-foo -gzip" in gzip.
            chosen = nullptr;
            continue;
        }
        chosen = o;
    }
    // Without a mode the level is left as parsed, which has no effect because the built-in codec
    // is called without a level.
    if (chosen == nullptr) {
        Compress_mode = COMPRESS_MODE_BUILTIN;
        return;
    }
    Compress_mode = chosen->mode;
    // "-gzip" alone gets level 6, "-gzip -9" keeps 9, and "-gzip -12" is outside 0 to 9, so it
    // warns and gets 6.
    if (Compress_level == -1) {
        Compress_level = chosen->deflt;
    } else if (Compress_level < chosen->lowest || Compress_level > chosen->highest) {
        msg_print(0, 2, MSG_DEST_STDERR, "warning: illegal compression level ignored\n");
        Compress_level = chosen->deflt;
    }
    if (Debug >= 6 || (KpTrace & 0x20) != 0) {
        const char *name = "unknown";
        for (const option &c : Options)
            if (c.mode == Compress_mode) name = c.name + 1;
        debugprintf("using compression mode %s with level %d\n", name, (int)Compress_level);
    }
}

int compressasm_query(asm_sv *sv, void *st)
{
    int answer = default_query(sv, st);
    // Mode and level outlive a query, so they are reset before the arguments are read; a level
    // from an earlier query would otherwise carry over.
    Compress_mode = COMPRESS_MODE_BUILTIN;
    Compress_level = -1;
    if (answer == 0) return 0;
    /* The module's arguments follow its name in the identifier list in force. */
    std::vector<const char *> args;
    const idlist *id = sv != nullptr && sv->ctx != nullptr ? (const idlist *)sv->ctx->ids : nullptr;
    for (; id != nullptr; id = id->next)
        if (id->id_str != nullptr && strcmp(id->id_str, "compressasm") == 0) break;
    // The arguments are the entries directly after the name that begin with '-'; the first other
    // entry ends them. If the name is not found the list stays empty and the built-in mode
    // applies.
    for (id = id != nullptr ? id->next : nullptr;
         id != nullptr && id->id_str != nullptr && id->id_str[0] == '-'; id = id->next)
        args.push_back(id->id_str);
    // compressasm_options stops at this null. The array borrows the strings of the identifier list
    // and is used only during that call.
    args.push_back(nullptr);
    compressasm_options(args.data());
    return answer;
}

// Returns the compressed length, or -1 when the result does not fit into capacity or the codec
// fails. Callers treat both alike and pass the data on uncompressed, so -1 loses nothing.
int compress_data(const char *src, char *dst, uint32_t length, uint32_t capacity)
{
    if (Compress_mode == COMPRESS_MODE_GZIP) {
        Compress_header = 'x';
        uLongf n = capacity;
        // The level is checked again because it is a global that can hold -1 or a value left for
        // another mode.
        int level = Compress_level < 0 || Compress_level > 9 ? 6 : Compress_level;
        int rc = compress2((Bytef *)dst, &n, (const Bytef *)src, length, level);
        if (rc == Z_BUF_ERROR) {
            if (Debug > 41 || (KpTrace & 0x200) != 0) debugprintf("data is not gzip compressible\n");
            return -1;
        }
        if (rc != Z_OK) {
            if (Debug > 5 || (KpTrace & 0x20) != 0)
                debugprintf("gzip compression failed with error %d\n", rc);
            return -1;
        }
        return (int)n;
    }
    if (Compress_mode == COMPRESS_MODE_BZIP2) {
        Compress_header = 'y';
        unsigned int n = capacity;
        // A work factor of 0 makes bzip2 use its own default. The 9 in the call below is the block
        // size, which is the largest and does not depend on the level.
        int wf = Compress_level < 0 || Compress_level > 250 ? 0 : Compress_level;
        int rc = BZ2_bzBuffToBuffCompress(dst, &n, (char *)src, length, 9, 0, wf);
        if (rc == BZ_OUTBUFF_FULL) {
            if (Debug > 41 || (KpTrace & 0x200) != 0) debugprintf("data is not bzip2 compressible\n");
            return -1;
        }
        if (rc != BZ_OK) {
            if (Debug > 5 || (KpTrace & 0x20) != 0)
                debugprintf("bzip2 compression failed with error %d\n", rc);
            return -1;
        }
        return (int)n;
    }
    Compress_header = '~';
    return builtin_compress(src, dst, length, capacity);
}

// Wraps sect into out as 8 bytes of header, then the inner type and the original length as two
// big-endian words, then the compressed data from byte 16. Returning sect instead of out means
// that it was not wrapped, and then neither sect nor *separate has changed.
asdf_hdr *compress_wrap(asdf_hdr *sect, asdf_hdr *out, asmfile *file, char **separate)
{
    (void)file;
    if (sect == nullptr || out == nullptr) return sect;
    uint32_t len = sect->length;
    const char *src = (const char *)sect + 8;
    // The body lies either directly behind the 8-byte header or in a buffer of its own.
    // ASDF_IMMEDIATE_BODY is a marker for the first case, not a pointer to read from.
    bool sep = separate != nullptr && *separate != nullptr && *separate != ASDF_IMMEDIATE_BODY;
    if (sep) src = *separate;
    /* The chain reserved length + 512 bytes (and 16 more) behind out. */
    uint32_t cap = len + 512 - 8;
    int n = compress_data(src, (char *)out + 16, len, cap);
    // Only a result shorter than the body is used, so an empty body is never wrapped.
    if (n < 0 || (uint32_t)n >= len) return sect;
    char *body = (char *)out + 8;
    put32(body, sect->typevers);
    put32(body + 4, len);
    out->typevers = Compress_mode;
    // The 8 added bytes are the two words in front of the data: a body of 1000 bytes compressed to
    // 400 gives a length of 408 and a stored original length of 1000.
    out->length = (uint32_t)n + 8;
    // The body is now inside out, so the separate buffer must not be sent after it.
    if (sep) *separate = nullptr;
    return out;
}

asdf_hdr *compress_unwrap(asdf_hdr *sect, char *body, asdf_hdr *out, asmfile *file)
{
    // A body under 8 bytes cannot hold the two words, and the subtraction of 8 below would wrap
    // around.
    if (sect == nullptr || body == nullptr || out == nullptr || sect->length < 8) {
        asmfile_raise(file, ASMFILE_WARNING);
        return nullptr;
    }
    uint32_t itv = get32(body), ilen = get32(body + 4);
    uint32_t kind = sect->typevers;
    // On entry out->length is the room behind out's header. It has to be read here, because it is
    // replaced by the decoded length at the end.
    int n = decode(kind, body + 8, sect->length - 8, (char *)out + 8, out->length);
    if (n < 0 || (uint32_t)n != ilen) {
        // decode has already reported a gzip or bzip2 failure. This message covers a wrong length
        // from any codec and failures of the two built-in ones, which decode returns silently.
        if (n >= 0 || (kind != COMPRESS_MODE_GZIP && kind != COMPRESS_MODE_BZIP2)) {
            char a[24], b[24];
            bool own = kind == COMPRESS_MODE_BUILTIN || kind == COMPRESS_MODE_OLD;
            msg_print(own ? 4676 : 0, own ? 52000 : 2, MSG_DEST_STDERR,
                      "decompress expected %lu bytes, got %d\n", STX_KIND_LONG, num(a, sizeof a, (long)ilen),
                      STX_KIND_INT, num(b, sizeof b, n));
        }
        asmfile_raise(file, ASMFILE_WARNING);
        return nullptr;
    }
    // The inner header is restored only once the length matches, so a failed unwrap leaves out's
    // type and length as they were.
    out->typevers = itv;
    out->length = ilen;
    return out;
}

void compress_filter_reset(void)
{
    // Clears the calling thread's flag only. Without this, a file that stopped before its closing
    // empty chunk would make the next one store its chunks uncompressed.
    Stored_chunks = 0;
}

// Turns one chunk into its filtered form and writes it to xdrs as a true boolean and a byte
// string: mode 's' compresses, any other mode decompresses. It returns 3 when the chunk went
// through and 5 when it did not.
int compress_filter(XDR *xdrs, char mode, const char *chunk, uint32_t length, const char *name)
{
    if (name == nullptr) name = "";
    std::vector<char> buf;
    const char *outp;
    uint32_t outlen;
    char hb[24], lb[24];
    if (mode == 's') {
        // An empty chunk marks the end of the file when compressing. It only clears the flag;
        // nothing goes to the stream here, not even the closing boolean.
        if (length == 0) {
            Stored_chunks = 0;
            if (Debug > 2 || (KpTrace & 4) != 0) debugprintf("end filtering for %s\n", name);
            return 3;
        }
        if (Debug > 1 || (KpTrace & 2) != 0) debugprintf("filtering %u bytes for %s\n", length, name);
        if (!check_ss_cutoff(xdrs)) {
            snprintf(hb, sizeof hb, "%u", (unsigned)(unsigned char)chunk[0]);
            msg_print(4672, 15000, MSG_DEST_STDERR, "decompress filter failed ss cutoff %x\n", STX_KIND_TEXT,
                      hb);
            return 5;
        }
        // One byte for the header plus the length + 512 bytes that compress_data is told it may
        // fill.
        buf.resize((size_t)length + 513);
        int n = -1;
        // After one chunk that did not shrink, the rest of the file is stored without trying the
        // codec again.
        if (!Stored_chunks) n = compress_data(chunk, buf.data() + 1, length, length + 512);
        if (n < 0 || (uint32_t)n >= length) {
            Stored_chunks = 1;
            // Header 0 marks a stored chunk. The header counts towards the size limit: 1000 stored
            // bytes make 1001, while the same chunk compressed to 400 makes 401.
            buf[0] = 0;
            memcpy(buf.data() + 1, chunk, length);
            outlen = length + 1;
        } else {
            buf[0] = Compress_header;
            outlen = (uint32_t)n + 1;
        }
        outp = buf.data();
    } else {
        // When decompressing, even an empty stored chunk has its header byte, so length 0 is an
        // error and chunk[0] may not be read.
        if (length == 0) return 5;
        unsigned char h = (unsigned char)chunk[0];
        uint32_t cap = h == 127 ? 35488 : 36000;
        buf.resize(cap);
        int n;
        if (h == 0) {
            // A stored chunk is passed on from the caller's memory without a copy; buf is not used
            // for it.
            outp = chunk + 1;
            outlen = length - 1;
            n = 0;
        } else if (h == 'x' || h == 'y' || h == '~' || h == 127) {
            uint32_t kind = h == 'x'   ? COMPRESS_MODE_GZIP
                            : h == 'y' ? COMPRESS_MODE_BZIP2
                            : h == '~' ? COMPRESS_MODE_BUILTIN
                                       : COMPRESS_MODE_OLD;
            n = decode(kind, chunk + 1, length - 1, buf.data(), cap);
            outp = buf.data();
            /* A failed decode counts as too large, so that the chunk fails below. */
            outlen = n < 0 ? COMPRESS_CHUNK_MAX + 1 : (uint32_t)n;
        } else {
            snprintf(hb, sizeof hb, "%u", (unsigned)h);
            msg_print(4673, 15000, MSG_DEST_STDERR, "decompress filter bad header %x\n", STX_KIND_TEXT, hb);
            return 5;
        }
    }
    // Checked for both directions before the boolean is written, so a chunk refused here leaves
    // nothing in the stream.
    if (outlen > COMPRESS_CHUNK_MAX) {
        msg_print(87363, 15000, MSG_DEST_STDERR,
                  "Compress filter size %u exceeds the maximum size [%u] allowed.\n", STX_KIND_UINT,
                  num(hb, sizeof hb, (long)outlen), STX_KIND_UINT,
                  num(lb, sizeof lb, (long)COMPRESS_CHUNK_MAX));
        return 5;
    }
    bool_t yes = 1;
    char *p = (char *)outp;
    unsigned int n = outlen;
    if (!__krzm_xdr_bool(xdrs, &yes) || !__krzm_xdr_bytes(xdrs, &p, &n, COMPRESS_CHUNK_MAX)) {
        msg_print(87364, 15000, MSG_DEST_STDERR, "XDR translation of compress filter data failed for %s.\n",
                  STX_KIND_PATH, name);
        return 5;
    }
    return 3;
}

// Restores a file from framed chunks, each starting with a header byte: 127 for the old codec, 0
// for stored data. Any other header is refused here, including those of gzip, bzip2 and the newer
// built-in codec.
void compress_recover_preasdf(XDR *xdrs, asm_rcvfile *rf)
{
    char a[24], b[24];
    for (;;) {
        bool_t more = 0;
        if (!__krzm_xdr_bool(xdrs, &more)) {
            msg_print(87360, 25002, MSG_DEST_STDERR,
                      "XDR translation for boolean failed: bad save stream during pre ASDF file restore.\n");
            // With the framing lost there is no way to find the end of the file, so this fails at
            // once, without the skipping done for a bad chunk.
            asmfile_raise(&rf->f, ASMFILE_FAILED);
            return;
        }
        if (!more) return;
        char *p = nullptr;
        unsigned int n = 0;
        if (!__krzm_xdr_bytes(xdrs, &p, &n, COMPRESS_CHUNK_MAX)) {
            free(p);
            msg_print(
                87361, 25002, MSG_DEST_STDERR,
                "XDR translation for byte string failed: bad save stream during pre ASDF file restore.\n");
            asmfile_raise(&rf->f, ASMFILE_FAILED);
            return;
        }
        std::vector<char> out;
        const char *data = nullptr;
        uint32_t len = 0;
        bool bad = false;
        // An empty chunk has no header byte, so this test must come before the ones that read
        // p[0].
        if (n == 0) {
            bad = true;
            msg_print(4671, 52000, MSG_DEST_STDERR, "decompress bad header %x\n", STX_KIND_TEXT, "0");
        } else if ((unsigned char)p[0] == 127) {
            out.resize(18000);
            int d = builtin_decompress_old(p + 1, n - 1, out.data(), 18000);
            if (d < 0 || d > (int)COMPRESS_CHUNK_MAX) {
                msg_print(87362, 52000, MSG_DEST_STDERR,
                          "Decompress jackpot %d exceeds the maximum size [%d] allowed.\n", STX_KIND_INT,
                          num(a, sizeof a, d < 0 ? 18001 : d), STX_KIND_INT,
                          num(b, sizeof b, COMPRESS_CHUNK_MAX));
                bad = true;
            }
            data = out.data();
            len = d < 0 ? 0 : (uint32_t)d;
        } else if (p[0] == 0) {
            data = p + 1;
            len = n - 1;
        } else {
            snprintf(a, sizeof a, "%u", (unsigned)(unsigned char)p[0]);
            msg_print(4671, 52000, MSG_DEST_STDERR, "decompress bad header %x\n", STX_KIND_TEXT, a);
            bad = true;
        }
        // Once write_failed is set, chunks are still read and decoded but no longer written, which
        // keeps the stream in step. A file without a descriptor counts as a failed write with
        // EBADF.
        if (!bad && !rf->write_failed && (rf->f.fd < 0 || !write_all(rf, data, len))) {
            int err = rf->f.fd < 0 ? EBADF : errno;
            msg_print(87276, 12000 + err, MSG_DEST_STDERR, "Cannot write to file '%s': %s\n", STX_KIND_PATH,
                      rf->path != nullptr ? rf->path : "", STX_KIND_TEXT, strerror(err));
            bad = true;
        }
        // For a stored chunk data points into p, so p may be freed only after the write.
        free(p);
        if (bad) {
            asmfile_raise(&rf->f, ASMFILE_WARNING);
            // A bad chunk spoils this file but not the stream: the remaining chunks are read and
            // dropped so that the next item starts in the right place. Only if that fails too is
            // the file raised to failed.
            if (!skip_chunks(xdrs)) asmfile_raise(&rf->f, ASMFILE_FAILED);
            return;
        }
    }
}

int compressasm_recover(XDR *xdrs, asm_rcvfile *rf, int asdf)
{
    if (asdf) {
        asdf_recover(xdrs, rf);
    } else {
        compress_recover_preasdf(xdrs, rf);
    }
    // Neither route returns a result of its own; the outcome is what they left in the file's
    // status.
    return rf->f.status;
}
