/*
** Object-store duplication: the copy hooks of the recover, the stubs of
** file-data sections, the index of save files, and the rebuild of the
** stream as it was read.
*/
#include "bxr/libasm/objstr.h"

#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/storage/clientattr.h"
#include "bxr/libasm/asm_t.h"
#include "bxr/libasm/asmmodules.h"
#include "liblocal/debug.h"
#include "liblocal/kp_alloc.h"
#include "rpc/lib/xdr_untyped.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{
// Writes a copy of a save stream in which large file-data sections become short stubs that point
// into the saved files, and later rebuilds the full stream from that copy. While saving, the
// objstr_dup hooks copy headers, sections and checksums, and an index pairs a save file's offset
// in the full stream with its offset in the copy. While reading, objstr_rv_read_dh_stub_file_range
// finds the save file through the index, and a state machine rebuilds one item at a time into a
// buffer. Both sides keep their position in the objstr_state of the current asm_t.
uint32_t rndup(uint32_t n)
{
    return (n + 3u) & ~3u;
}

// The result can be null. Callers either test it or have passed objstr_mode first, which shows
// that it is set.
objstr_state *state(void)
{
    return get_asm_t_varp()->objstr;
}

void trace(const char *what)
{
    if (KP_DEBUG_ON(9)) debugprintf("%s\n", what);
}

// Taking the value by copy lets callers pass an expression, while the XDR routine needs an
// address.
bool put_u64(XDR *x, uint64_t v)
{
    return __krzm_xdr_uint64_t(x, &v) != 0;
}

bool put_u32(XDR *x, uint32_t v)
{
    return __krzm_xdr_u_int(x, &v) != 0;
}
} // namespace

void objstr_state_init(objstr_state *s)
{
    memset(s, 0, sizeof *s);
    s->stub = 1;
    // 0 is a valid descriptor, so the zeroed state needs -1 here; otherwise a release without any
    // open file would close descriptor 0.
    s->fd = -1;
    s->file_fd = -1;
    s->rstate = OBJSTR_RV_HEADER;
}

void objstr_state_release(objstr_state *s)
{
    free(s->buf);
    // Clearing the pointer, the counters and the descriptor makes a second release harmless.
    s->buf = nullptr;
    s->size = s->pos = s->end = 0;
    if (s->file_fd >= 0) close(s->file_fd);
    s->file_fd = -1;
}

// The test that guards the copy hooks: without a state, without a copy stream or while it is not
// encoding, they return true and the save goes on as if no copy existed.
bool objstr_mode(void)
{
    objstr_state *s = state();
    return s != nullptr && s->dup != nullptr && s->dup->x_op == XDR_ENCODE;
}

bool objstr_dup_sf_hdr(sfhead *h)
{
    if (!objstr_mode()) return true;
    trace("objstr_dup_sf_hdr(): ENTER");
    objstr_state *s = state();
    // A header without sf_more is the end of the stream: a single false is written and flushed,
    // and no index entry is made. The result is that of the encoding alone.
    if (!h->sf_more) {
        bool_t no = 0;
        bool ok = __krzm_xdr_bool(s->dup, &no) != 0;
        xdr_control(s->dup, XDR_CTL_FLUSH, nullptr);
        return ok;
    }
    if (s->stub) {
        // stubbed is the number of bytes saved by stubs so far, so adding it to the position in
        // the copy gives the position in the full stream. At copy position 1000 with 30000 bytes
        // saved, the entry is <31000, 1000>. It has to be taken before the header is written.
        uint64_t dh = xdr_getpos(s->dup), ss = dh + s->stubbed;
        if (s->di == nullptr || !put_u64(s->di, ss) || !put_u64(s->di, dh)) return false;
        if (KP_DEBUG_ON(9))
            debugprintf("ssid.di sf start entry written: <ss_offset, dh_offset>=<%lu, %lu>\n",
                        (unsigned long)ss, (unsigned long)dh);
    }
    /* the copy starts no save file of its own */
    bxr_sc *sc = bxr_getsc();
    int (*hook)(sfhead *) = sc->sf_header_fn;
    // The hook is put back even when the encoding fails, so the save itself still sees it.
    sc->sf_header_fn = nullptr;
    bool ok = xdr_sfhead(s->dup, h) != 0;
    sc->sf_header_fn = hook;
    return ok;
}

bool objstr_dup_sf_asdf_hdr(const asdf_hdr *hdr)
{
    if (!objstr_mode()) return true;
    // The XDR routine takes a pointer it may write through, and hdr is const.
    asdf_hdr copy = *hdr;
    return xdr_asdf_hdr(state()->dup, &copy) != 0;
}

bool objstr_dup_sf_asdf_bdy(const char *body, uint32_t length)
{
    if (!objstr_mode()) return true;
    if (length > 0 && !xdr_putbytes(state()->dup, body, length)) return false;
    static const char zeros[4] = {0, 0, 0, 0};
    // XDR data is padded with zeros to a multiple of four: length 5 rounds up to 8 and gets three
    // zero bytes. The header keeps the unpadded length 5.
    uint32_t pad = rndup(length) - length;
    return pad == 0 || xdr_putbytes(state()->dup, zeros, pad);
}

bool objstr_dup_sf_asdf_sect(const asdf_hdr *hdr, const char *body)
{
    return objstr_dup_sf_asdf_hdr(hdr) && objstr_dup_sf_asdf_bdy(body, hdr->length);
}

bool objstr_dup_sf_checksum(uint32_t sum)
{
    if (!objstr_mode()) return true;
    return xdr_checksum(state()->dup, &sum) != 0;
}

// Unlike objstr_dup_sf_asdf_bdy this adds no padding; the caller's bytes have to be aligned
// already.
bool objstr_dup_bytes(const char *bytes, uint32_t length)
{
    if (!objstr_mode()) return true;
    return length == 0 || xdr_putbytes(state()->dup, bytes, length);
}

// Packs a wrapper's section type into one byte for the map in a stub. 0 is kept for an empty slot
// and 255 means not supported; every code added here needs its counterpart in
// objstr_asdf_type_unmap, or stubs cannot be rebuilt.
uint8_t objstr_asdf_type_map(uint32_t typevers)
{
    switch (typevers) {
    case 0x1900:
        return 1;
    case 0x1600:
        return 2;
    case 0x1701:
        return 3;
    default:
        return 255;
    }
}

uint32_t objstr_asdf_type_unmap(uint8_t code)
{
    switch (code) {
    case 1:
        return 0x1900;
    case 2:
        return 0x1600;
    case 3:
        return 0x1701;
    default:
        return 0;
    }
}

void objstr_clear_asm_wrappers_map(void)
{
    objstr_state *s = state();
    if (s != nullptr) memset(s->wrappers, 0, sizeof s->wrappers);
}

// Takes the first empty slot and returns its index. The rebuild reads the slots as outermost
// first, so wrappers have to be set in that order, and the map has to be cleared before a new set.
// A full map or an unsupported type gives -1 and changes nothing.
int objstr_set_asm_wrapper(uint32_t typevers)
{
    objstr_state *s = state();
    uint8_t code = objstr_asdf_type_map(typevers);
    if (s != nullptr && code != 255)
        for (int i = 0; i < 3; i++)
            if (s->wrappers[i] == 0) {
                s->wrappers[i] = code;
                return i;
            }
    if (KP_DEBUG_ON(1)) debugprintf("ERROR: too many or unsupported wrappers\n");
    return -1;
}

bool objstr_do_sf_asdf_sect_stub(const asdf_hdr *base, const asdf_hdr *pre)
{
    objstr_state *s = state();
    // Types below 256 end a section list and carry nothing to stub.
    if (base->typevers < 256 || pre->typevers < 256 || s == nullptr) return false;
    if (!s->stub) {
        if (KP_DEBUG_ON(9)) debugprintf("bxr debug objstrnostub flag file exists\n");
        return false;
    }
    // The wrapped length is compared, because that is what the stub replaces in the stream.
    // Requiring more than the stub's size also keeps the saving added to stubbed positive. Type
    // 0x6500 passes here, but the caller then returns false for it.
    return (base->typevers == ASDF_TYPEVERS(BXR_ASDF_FILE_DATA_TYPE, 0) || base->typevers == 0x6500) &&
           rndup(pre->length) > OBJSTR_STUB_SIZE_BYTES;
}

// base is the section before the wrappers, pre the one after them, as it goes into the full
// stream. A section not worth a stub is copied from pre unchanged; otherwise only the place of
// base's data in the file is recorded.
bool objstr_dup_or_stub_sf_asdf_sect(const asdf_hdr *base, const char *base_body, const asmfile *f,
                                     const asdf_hdr *pre, const char *pre_body)
{
    if (!objstr_mode()) return true;
    if (!objstr_do_sf_asdf_sect_stub(base, pre)) return objstr_dup_sf_asdf_sect(pre, pre_body);
    if (base->typevers == 0x6500) {
        if (KP_DEBUG_ON(1)) debugprintf("ERROR: BXR_ASDF_NT_BACKUP_API_DATA not supported\n");
        return false;
    }
    objstr_state *s = state();
    // A file-data body starts with a four-byte relative offset in network order, followed by the
    // data. The file position is already past the data, so the start is offset - count: base
    // length 65540 gives count 65536, and at offset 131072 the data began at 65536.
    uint32_t count = base->length - 4;
    uint32_t rel;
    memcpy(&rel, base_body, 4);
    asdf_hdr stub = {OBJSTR_STUB_TYPEVERS, pre->length};
    char map[4];
    memcpy(map, s->wrappers, 4);
    // rebuild_stub reads these fields in this same order; the two have to change together.
    bool ok = xdr_asdf_hdr(s->dup, &stub) && put_u64(s->dup, f->offset - count) && put_u32(s->dup, count) &&
              put_u32(s->dup, ntohl(rel)) && put_u32(s->dup, base->typevers) && xdr_putbytes(s->dup, map, 4);
    // Counted only after the whole stub is written. A wrapped length of 65541 occupies 65544
    // bytes, so the saving is 65544 - OBJSTR_STUB_SIZE_BYTES; the section header is present in
    // both streams and cancels out.
    if (ok) s->stubbed += rndup(pre->length) - OBJSTR_STUB_SIZE_BYTES;
    return ok;
}

bool objstr_compat_sf(const sfhead *h, const saverec *sr, const uca *u)
{
    if (h->sf_magic != SF_MAGIC3 || u == nullptr || !CA(is_asdf)(u)) return false;
    uint32_t kind = CA(type)(u) & 0xffu;
    // The low byte holds the type code that ndmp_ca_ux_setup also uses: 1 for a regular file, 2
    // for a folder, 5 for a symbolic link. Continuation folders are refused, hard links accepted
    // whatever their code.
    bool kind_ok = kind == 1 || (kind == 2 && !CA(is_dircont)(u)) || kind == 5 || CA(is_hardlink)(u);
    const char *name = sr->sr_filename;
    return kind_ok && name != nullptr && *name != '\0' && strchr(name, '\\') == nullptr &&
           (u->catype == 1 || u->catype == 4) &&
           (sr->sr_appid == 1 || sr->sr_appid == 3 || sr->sr_appid == 19);
}

// A list of exceptions: a type not named here, even an unknown one, is accepted.
bool objstr_compat_asdf_base_type(uint32_t typevers)
{
    switch (typevers) {
    case 0x2500:
    case 0x3200:
    case 0x3400:
    case 0x4400:
    case 0x7200:
    case 0x7300:
    case 0x7400:
        return false;
    default:
        return true;
    }
}

/* ---- the rebuild ---- */

namespace
{
/* Finds the index entry of save-stream offset off and positions ssid.dh there; false when there is none. */
bool try_seek_fwrd_in_ssid_di_file(objstr_state *s, uint64_t off)
{
    // The index is read onward from the last entry taken, never from its start, so save files have
    // to be asked for in stream order. Only an exact start offset matches; a position inside a
    // save file runs to the end of the index and fails.
    for (;;) {
        uint64_t ss = 0, dh = 0;
        if (!__krzm_xdr_uint64_t(s->di_in, &ss) || !__krzm_xdr_uint64_t(s->di_in, &dh)) {
            if (KP_DEBUG_ON(1)) debugprintf("ERROR: !di_match_found\n");
            return false;
        }
        if (ss != off) continue;
        if (!xdr_setpos(s->dh_in, (unsigned)dh)) return false;
        s->cur = s->start = off;
        // Leftover bytes belong to the old position, and the open file to the old save file; both
        // are dropped so that the next fill begins with a header.
        s->pos = s->end = 0;
        s->rstate = OBJSTR_RV_HEADER;
        if (s->file_fd >= 0) close(s->file_fd);
        s->file_fd = -1;
        return true;
    }
}

/* Hands buffered bytes to the caller; the bytes moved. */
size_t try_fill_caller_buffer(objstr_state *s, char *buf, size_t want)
{
    // The smaller of what is buffered and what is wanted. pos and cur advance together, which
    // keeps cur the stream offset of the next byte to hand out.
    size_t n = s->end - s->pos < want ? s->end - s->pos : want;
    if (n == 0) return 0;
    memcpy(buf, s->buf + s->pos, n);
    s->pos += n;
    s->cur += n;
    return n;
}

/* The section that a stub stands for, written into out; false on a read or encode failure. */
bool rebuild_stub(objstr_state *s, const asdf_hdr &stub, XDR *out)
{
    uint64_t at = 0;
    uint32_t count = 0, rel = 0, tv = 0;
    char map[4];
    if (!__krzm_xdr_uint64_t(s->dh_in, &at) || !__krzm_xdr_u_int(s->dh_in, &count) ||
        !__krzm_xdr_u_int(s->dh_in, &rel) || !__krzm_xdr_u_int(s->dh_in, &tv) ||
        !xdr_getbytes(s->dh_in, map, 4))
        return false;
    (void)stub;
    // Opened at the first stub of a save file and kept for its later stubs; the next header closes
    // it. The file state starts afresh with it.
    if (s->file_fd < 0) {
        s->file_fd = open(s->path, O_RDONLY);
        s->file = asmfile_init(1);
        if (s->file_fd < 0) return false;
    }
    bool data = tv == ASDF_TYPEVERS(BXR_ASDF_FILE_DATA_TYPE, 0);
    // The stub counts only the data; the four bytes of the relative offset are added back for a
    // file-data section.
    uint32_t length = count + (data ? 4 : 0);
    // Computed in 64 bits so that a huge count from the stream cannot wrap around before the test
    // and the allocation.
    if ((uint64_t)length + 4096 > ASDF_SECTION_MAX + 65536u) return false;
    std::vector<char> room(length + 4096 + 8);
    char *body = room.data() + 4096;
    if (data) {
        uint32_t be = htonl(rel);
        memcpy(body, &be, 4);
    }
    // The data comes from the saved file itself at the recorded offset. A file that has become
    // shorter since gives fewer bytes, and the rebuild fails rather than filling the gap.
    ssize_t got = pread(s->file_fd, body + (data ? 4 : 0), count, (off_t)at);
    if (got != (ssize_t)count) {
        if (KP_DEBUG_ON(1))
            debugprintf("ERROR: read(%du bytes) gave %lu bytes\n", (int)count,
                        (unsigned long)(got < 0 ? 0 : got));
        return false;
    }
    /* the wrappers again, innermost first: the map holds them outermost first */
    std::vector<asdf_wrapper> chain;
    for (int i = 2; i >= 0; i--) {
        if (map[i] == 0) continue;
        uint32_t wtv = objstr_asdf_type_unmap((uint8_t)map[i]);
        const char *name = asm_section_module_name(wtv);
        const asdf_wrapper *w = name != nullptr ? asm_find_wrapper(name) : nullptr;
        if (w == nullptr) return false;
        // A copy is stored because next is set below, and the registered wrapper must not be
        // changed by that.
        chain.push_back(*w);
    }
    // Linked only after the last push_back, since a growing vector moves its elements and would
    // leave earlier links dangling.
    for (size_t i = 0; i < chain.size(); i++)
        chain[i].next = i + 1 < chain.size() ? &chain[i + 1] : nullptr;
    // The section passes through the same wrappers again. Its output has to be as long as the
    // section the stub replaced, because the index offsets count the bytes of the full stream.
    return asdf_output_section1(out, body, length, tv, &s->file, chain.empty() ? nullptr : chain.data(),
                                nullptr) != 0;
}

/* Rebuilds the next item into the buffer; false on a failure (the state is then "end"). */
bool try_fill_ssid_hm_buff(objstr_state *s)
{
    // The buffer grows in whole steps and is made on the first call. When realloc fails, the old
    // block stays in s->buf for objstr_state_release.
    if (s->size < s->need || s->buf == nullptr) {
        size_t want = s->size + OBJSTR_RV_BUFFER_STEP;
        while (want < s->need)
            want += OBJSTR_RV_BUFFER_STEP;
        char *grown = (char *)realloc(s->buf, want);
        if (grown == nullptr) {
            s->rstate = OBJSTR_RV_END;
            return false;
        }
        s->buf = grown;
        s->size = want;
    }
    s->pos = s->end = 0;
    XDR out;
    __krzm_xdrmem_create(&out, s->buf, (unsigned)s->size, XDR_ENCODE);
    s->item_dh = xdr_getpos(s->dh_in);
    bool ok = true;
    switch (s->rstate) {
    case OBJSTR_RV_HEADER: {
        sfhead h = {};
        ok = xdr_sfhead(s->dh_in, &h) != 0;
        if (ok && h.sf_more) {
            ok = xdr_sfhead(&out, &h) != 0;
            // The next stub has to open the file named by this header, not the previous one.
            if (s->file_fd >= 0) close(s->file_fd);
            s->file_fd = -1;
            const char *name = h.sf_saverec.sr_filename != nullptr ? h.sf_saverec.sr_filename : "";
            // Base and name are joined with no separator between them, so one of the two has to
            // supply it.
            std::string p = std::string(s->base) + name;
            /* a name from the stream may not lead the reads out of the base folder */
            std::string slashed = std::string("/") + name + "/";
            // The added slashes let one search find ".." at the start, in the middle or at the
            // end: "a/../b" and ".." are refused, "a..b" is accepted. The length test leaves room
            // for the terminating zero.
            ok = ok && p.size() < sizeof s->path && slashed.find("/../") == std::string::npos;
            if (ok) memcpy(s->path, p.c_str(), p.size() + 1);
            s->rstate = OBJSTR_RV_SECTIONS;
        } else if (ok) {
            // The full stream ends with the same single false that objstr_dup_sf_hdr wrote to the
            // copy.
            bool_t no = 0;
            ok = __krzm_xdr_bool(&out, &no) != 0;
            s->rstate = OBJSTR_RV_END;
        }
        sfhead_free(&h);
        break;
    }
    case OBJSTR_RV_SECTIONS: {
        asdf_hdr hdr = {};
        ok = xdr_asdf_hdr(s->dh_in, &hdr) != 0;
        if (!ok) break;
        // A type below 256 closes the list of sections; only the checksum follows, and after it
        // the next header.
        if (hdr.typevers < 256) {
            ok = xdr_asdf_hdr(&out, &hdr) != 0;
            s->rstate = OBJSTR_RV_CHECKSUM;
        } else if (hdr.typevers == OBJSTR_STUB_TYPEVERS) {
            ok = rebuild_stub(s, hdr, &out);
        } else if (hdr.length > ASDF_SECTION_MAX + 4096u) {
            /* no section of a save stream is this long */
            ok = false;
        } else {
            // The length test above also keeps this rounding from wrapping to a small number. The
            // padding is read and written together with the body, so the section passes through
            // unchanged.
            uint32_t n = rndup(hdr.length);
            std::vector<char> body(n);
            ok = (n == 0 || xdr_getbytes(s->dh_in, body.data(), n)) && xdr_asdf_hdr(&out, &hdr) &&
                 (n == 0 || xdr_putbytes(&out, body.data(), n));
        }
        break;
    }
    case OBJSTR_RV_CHECKSUM: {
        uint32_t sum = 0;
        // The checksum is passed on as stored and is not compared with the rebuilt sections.
        ok = xdr_checksum(s->dh_in, &sum) && xdr_checksum(&out, &sum);
        s->rstate = OBJSTR_RV_HEADER;
        break;
    }
    default:
        ok = false;
    }
    if (!ok && xdr_getpos(&out) >= s->size - 64) {
        /* the item did not fit: go back to its start with a larger buffer */
        s->need = s->size + OBJSTR_RV_BUFFER_STEP;
        xdr_destroy(&out);
        return xdr_setpos(s->dh_in, (unsigned)s->item_dh) && try_fill_ssid_hm_buff(s);
    }
    // After a failure nothing counts as buffered, so a half-written item never reaches the caller.
    s->end = ok ? xdr_getpos(&out) : 0;
    xdr_destroy(&out);
    if (!ok) {
        if (KP_DEBUG_ON(1)) debugprintf("ERROR: objstr rebuild of an item failed\n");
        s->rstate = OBJSTR_RV_END;
    }
    return ok;
}

ssize_t objstr_rv_read_dh_stub_file_range_hm(objstr_state *s, char *buf, uint64_t off, size_t len)
{
    if (s == nullptr || s->dh_in == nullptr || s->fd == -1 || s->dh_in == nullptr || s->di_in == nullptr ||
        s->base == nullptr || *s->base == '\0' || buf == nullptr) {
        if (KP_DEBUG_ON(1)) debugprintf("ERROR/WARNING: null/invalid input/state\n");
        return -1;
    }
    if (len == 0) return 0;
    // An offset equal to cur continues where the last read stopped; any other offset has to be the
    // start of a save file in the index.
    if (off != s->cur && !try_seek_fwrd_in_ssid_di_file(s, off)) return -1;
    size_t done = 0;
    for (;;) {
        // Drains the buffer first and rebuilds an item only when more is wanted, so one read can
        // span several items and an item several reads.
        done += try_fill_caller_buffer(s, buf + done, len - done);
        if (done == len) return (ssize_t)done;
        if (s->rstate == OBJSTR_RV_END) {
            if (KP_DEBUG_ON(1))
                debugprintf(
                    "WARNING: bxrclone or other recover asks for %d bytes after ss end ... returning 4 "
                    "null bytes\n",
                    (int)(len - done));
            // Past the end at most four zero bytes are given, a short result: with 10 bytes still
            // wanted the caller gets 4 beyond those already copied. cur moves along, so the
            // following read still counts as sequential.
            size_t n = len - done < 4 ? len - done : 4;
            memset(buf + done, 0, n);
            s->cur += n;
            return (ssize_t)(done + n);
        }
        if (!try_fill_ssid_hm_buff(s)) return -1;
    }
}
} // namespace

ssize_t objstr_rv_read_dh_stub_file_range(char *buf, uint64_t off, size_t len)
{
    objstr_state *s = state();
    if (s != nullptr && s->mode_hd) {
        if (KP_DEBUG_ON(1)) debugprintf("objstr_rv_read_dh_stub_file_range_hd(): not yet re-implemented\n");
        return -1;
    }
    // A null state is passed on as well; the routine called turns it into -1 along with its other
    // input checks.
    return objstr_rv_read_dh_stub_file_range_hm(s, buf, off, len);
}
