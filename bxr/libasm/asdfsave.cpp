/*
** The ASDF data writer of the save side: a file's content as type-0x01
** sections with relative hole offsets, holes found by the file system and by
** scanning the data read; a trailing hole closed by a one-byte section.
*/
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/savestream.h"
#include "bxr/lib/storage/clientattr.h"
#include "bxr/libasm/asdf.h"
#include "bxr/libasm/asm_t.h"
#include "bxr/libasm/asmalias.h"
#include "bxr/libasm/asmfops.h"
#include "bxr/libasm/asmmodules.h"
#include "bxr/libasm/asmsave.h"
#include "bxr/libasm/glrom.h"
#include "bxr/libasm/mbsnote.h"
#include "liblocal/debug.h"
#include "liblocal/kp_dbgintr.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"

#include <arpa/inet.h>
#include <atomic>
#include <errno.h>
#include <string.h>
#include <string>
#include <vector>

/* Whether the file system answers the hole-map query: process-wide, learnt from the first answer. */
enum { HOLEMAP_UNKNOWN, HOLEMAP_AVAILABLE, HOLEMAP_UNAVAILABLE };
static std::atomic<int> Holemap{HOLEMAP_UNKNOWN};

/* Block size of the run search when the storage layer names none. */
static const uint32_t Run_block = 8192;

static uint32_t round4(uint32_t n)
{
    return (n + 3) & ~3u;
}

static int zero_word(const char *p)
{
    uint32_t w;
    memcpy(&w, p, 4);
    return w == 0;
}

/* Tuning of this session's read size is over and was not switched off by BXR_READ_SIZE. */
static bool read_size_tuned(const bxr_t *b)
{
    return !Asm_read_size_by_env && b->read_tune != nullptr && b->read_tune->done;
}

char *asdf_data_buffer(asmfile *f, uint32_t *usable, uint32_t room)
{
    asm_t *t = get_asm_t_varp();
    bxr_t *b = get_bxr_t_varp();
    uint32_t rs = Bxr_read_size != 0 ? Bxr_read_size : 65536;
    uint32_t want;
    if (read_size_tuned(b)) {
        want = b->read_size != 0 ? b->read_size : rs;
        if (b->read_tune->resize_pending) {
            /* the buffer sized for the tuning reads is given up, so the tuned size is what is read */
            free(t->sect.alloc);
            t->sect = {};
            b->read_tune->resize_pending = 0;
        }
    } else {
        uint64_t size = f != nullptr && f->stat != nullptr ? file_get_stsize(f->stat) : 0;
        /* a large file is read in requests big enough for the tuning run */
        want = size > 8388607 && rs < (8u << 20) ? (8u << 20) : rs;
    }
    if (!asdf_buffer_reserve(&t->sect, want + room)) {
        asmfile_raise(f, ASMFILE_FAILED);
        return nullptr;
    }
    uint32_t n = t->sect.size;
    if (n > want + room) n = want + room; /* a buffer grown earlier does not enlarge the reads */
    if (n > room + 8192) n = room + (n - room) / 8192 * 8192;
    *usable = n;
    return t->sect.aligned;
}

/* Tuning ended during the last read: the reads that follow take the tuned size. */
static bool retune_pending(void)
{
    const bxr_t *b = get_bxr_t_varp();
    return read_size_tuned(b) && b->read_tune->resize_pending;
}

void asdf_next_data_run(asmfile *f, const char *data, uint32_t size, uint64_t offset, uint32_t *start,
                        uint32_t *length)
{
    (void)f;
    uint32_t n = round4(size);
    uint32_t T = (Bxr_ichunk_headersz + 72) & ~3u;
    uint32_t i = 0;
    while (i < n && zero_word(data + i))
        i += 4;
    *start = 0;
    *length = 0;
    if (i >= n) return;
    uint32_t s = i < T ? 0 : i;
    /* the run ends at the next block boundary in file offsets, and goes on while the window there holds data
     */
    uint64_t base = (offset + s) & ~3ull;
    uint64_t end = (base / Run_block + 1) * Run_block;
    for (;;) {
        uint64_t rel = end - offset;
        if (rel >= n) break;
        int data_in_window = 0;
        for (uint64_t j = rel; j < rel + T && j < n; j += 4)
            if (!zero_word(data + j)) {
                data_in_window = 1;
                break;
            }
        if (!data_in_window) break;
        end += Run_block;
    }
    uint64_t e = end - offset;
    if (e > size) e = size;
    *start = s;
    *length = (uint32_t)e - s;
}

bool asm_wrapper_chain(const asm_sv *sv, std::vector<asdf_wrapper> &chain, const char *name)
{
    for (const asm_wrapper *w = sv->vec.wrappers; w != nullptr; w = w->next) {
        const asdf_wrapper_desc *d = asm_find_wrapper(w->name);
        if (d == nullptr) continue; /* not a section wrapper */
        asdf_wrapper c = *d;
        if (w->routine != nullptr)
            c.wrap = (asdf_hdr * (*)(asdf_hdr *, asdf_hdr *, asmfile *, char **)) w->routine;
        if (c.wrap == nullptr) {
            /* writing the data unwrapped would drop the protection the wrapper in force gives */
            msg_print(0, 55000, MSG_DEST_STDERR,
                      "%s: section wrapper `%s' is not available, file not saved\n", STX_KIND_PATH, name,
                      STX_KIND_TEXT, w->name);
            return false;
        }
        chain.push_back(c);
    }
    for (size_t i = 0; i + 1 < chain.size(); i++)
        chain[i].next = &chain[i + 1];
    if (!chain.empty()) chain.back().next = nullptr;
    return true;
}

/* Writes one data section: the offset word in the 4 bytes before run, then run. */
static bool put_section(XDR *xdrs, char *run, uint32_t len, uint32_t reloff, asmfile *f, asdf_wrapper *chain)
{
    uint32_t be = htonl(reloff);
    memcpy(run - 4, &be, 4);
    return asdf_output_section1(xdrs, run - 4, len + 4, ASDF_TYPEVERS(BXR_ASDF_FILE_DATA_TYPE, 0), f, chain,
                                nullptr);
}

/* put_section with a pending offset of any size: what the offset word cannot hold goes in empty sections
 * first. */
static bool put_run(XDR *xdrs, char *run, uint32_t len, uint64_t reloff, asmfile *f, asdf_wrapper *chain)
{
    const uint32_t most = 0x7fffffffu;
    for (; reloff > most; reloff -= most)
        if (!put_section(xdrs, run, 0, most, f, chain)) return false;
    return put_section(xdrs, run, len, (uint32_t)reloff, f, chain);
}

void asdf_output_seek(asm_sv *sv, asmfile *f, uint64_t offset)
{
    char buf[16 + 8] = {};
    uint32_t w[2] = {htonl((uint32_t)(offset >> 32)), htonl((uint32_t)offset)};
    memcpy(buf + 16, w, 8);
    if (KP_DEBUG_ON(5)) debugprintf("absolute seek offset of %llu\n", (unsigned long long)offset);
    XDR *xdrs = sv != nullptr && sv->ctx != nullptr ? sv->ctx->xdrs : nullptr;
    if (xdrs == nullptr ||
        !asdf_output_section1(xdrs, buf + 16, 8, ASDF_TYPEVERS(ASDF_SEEK_TYPE, 0), f, nullptr, nullptr))
        asmfile_raise(f, ASMFILE_FAILED);
}

/* Starts the file's offset-map entry; the map in use for its sections, or null. */
static glr_om_state *glr_file_start(asm_sv *sv, const char *name)
{
    glr_om_state *om = sv->sv_glr_om;
    if (om == nullptr || !om->requested || !om->good || om->fd < 0) return nullptr;
    const asm_wrapper *first = sv->vec.wrappers;
    int aes = first != nullptr && first->name != nullptr && strcmp(first->name, "aes") == 0;
    om->skip = 0;
    if (!glr_om_add_file(asm_map_alias_path(name), om, aes)) {
        msg_print(91573, 12000, MSG_DEST_STDERR, "Failed to create GLR offset map savefile record.\n");
        om->good = 0;
        om->skip = 1;
        return nullptr;
    }
    return om;
}

/* Records where the next data section starts in the save stream, with the
** file offset and length of its data, so that a restore can read the file's
** data from there; a failed lookup abandons the map. */
static void glr_section(glr_om_state *om, uint64_t file_off, uint32_t len)
{
    if (om == nullptr || om->skip || !om->good) return;
    uint64_t at = 0;
    asdf_offset_map_v1 **head = nullptr, **tail = nullptr;
    asdf_offset_map_v1 *r = nullptr;
    if (glr_om_stream_offset(&at) && glr_om_pending(om, &head, &tail))
        r = om->last->encrypted ? glr_om_new_aes_section(om, head, tail) : glr_om_new_section(om, head, tail);
    if (r == nullptr) {
        om->good = 0; /* the map is abandoned; the save goes on */
        om->skip = 1;
        return;
    }
    r->save_stream_offset = at;
    r->w = len;
    r->v[0] = file_off;
}

static void glr_file_end(glr_om_state *om)
{
    if (om == nullptr || !om->good) return;
    if (!glr_om_end_file(om)) {
        msg_print(91574, 12000, MSG_DEST_STDERR,
                  "Failed to finish writing asdf section chain for previous file.\n");
        om->good = 0;
    }
}

void asdf_save_data(asm_sv *sv, uca *u, asmfile *f)
{
    const char *name = sv->sv_name != nullptr ? sv->sv_name : "";
    XDR *xdrs = sv->ctx != nullptr ? sv->ctx->xdrs : nullptr;
    if (xdrs == nullptr) {
        asmfile_raise(f, ASMFILE_FAILED);
        return;
    }
    std::vector<asdf_wrapper> chain;
    if (!asm_wrapper_chain(sv, chain, name)) {
        asmfile_raise(f, ASMFILE_FAILED);
        return;
    }
    asdf_wrapper *wrappers = chain.empty() ? nullptr : chain.data();
    glr_om_state *om = glr_file_start(sv, name);
    uint32_t size = 0;
    char *base = asdf_data_buffer(f, &size, ASDF_DATA_OFFSET);
    if (base == nullptr) {
        glr_file_end(om);
        return;
    }
    char *data = base + ASDF_DATA_OFFSET;
    uint32_t room = size - ASDF_DATA_OFFSET;
    int level = sv->vec.holey_count;
    int regular = u == nullptr || u->catype != UCA_UNIX || (u->u.ux.ua.type & 0xffu) == 1;
    /* whole file-system holes are skipped before each read where the file system tells them */
    int try_map = level >= 1 && asm_holes_supported() && Holemap.load() != HOLEMAP_UNAVAILABLE;
    uint64_t reloff = 0;
    for (;;) {
        if (retune_pending()) {
            /* everything read so far has gone out: the buffer may be replaced */
            base = asdf_data_buffer(f, &size, ASDF_DATA_OFFSET);
            if (base == nullptr) break;
            data = base + ASDF_DATA_OFFSET;
            room = size - ASDF_DATA_OFFSET;
        }
        uint64_t skipped = 0;
        off_t want = room;
        if (try_map) {
            uint64_t before = f->offset;
            int answered = asm_skip_holes(f, nullptr, 0, &want) == 1;
            if (Holemap.load() == HOLEMAP_UNKNOWN)
                Holemap.store(answered ? HOLEMAP_AVAILABLE : HOLEMAP_UNAVAILABLE);
            if (answered && f->offset > before) skipped = f->offset - before;
            if (want <= 0 || want > (off_t)room) want = room;
            reloff += skipped;
            if (KP_DEBUG_ON(9) && skipped != 0)
                debugprintf("starting off %llu, current offset %llu, new reloff %llu\n",
                            (unsigned long long)before, (unsigned long long)f->offset,
                            (unsigned long long)reloff);
        }
        ssize_t n = asm_read(f, data, (size_t)want);
        if (n < 0) {
            int e = errno;
            if (sv->ctx != nullptr && sv->ctx->error_mode == 1) {
                msg_print(126422, 53000, MSG_DEST_STDERR, "%s: %s", STX_KIND_PATH, name, STX_KIND_ERRTEXT,
                          strerror(e));
                asmfile_raise(f, ASMFILE_FAILED);
            } else {
                asmfile_raise(f, ASMFILE_WARNING);
            }
            break;
        }
        if (n == 0 && skipped == 0) break;
        uint32_t got = (uint32_t)n;
        memset(data + got, 0, round4(got) - got);
        uint64_t at = f->offset;
        f->offset += got;
        bool ok = true;
        if (level == 0 || (level == 1 && Holemap.load() == HOLEMAP_AVAILABLE)) {
            if (got > 0) {
                glr_section(om, at, got);
                ok = put_run(xdrs, data, got, reloff, f, wrappers);
                reloff = 0;
            }
        } else {
            uint32_t pos = 0;
            while (ok && pos < got) {
                uint32_t s = 0, len = 0;
                asdf_next_data_run(f, data + pos, got - pos, at + pos, &s, &len);
                if (len == 0) {
                    uint64_t rest = got - pos;
                    if (reloff + rest >= (1ull << 31)) {
                        if (KP_DEBUG_ON(9))
                            debugprintf("reloff = %llu, output offset in empty asdf section.\n",
                                        (unsigned long long)(reloff + rest));
                        /* the offset word of an empty section carries the hole */
                        glr_section(om, at + got, 0);
                        ok = put_run(xdrs, data + got, 0, reloff + rest, f, wrappers);
                        reloff = 0;
                    } else {
                        reloff += rest;
                        if (KP_DEBUG_ON(9))
                            debugprintf("skipped all %llu bytes, reloff now at %llu\n",
                                        (unsigned long long)rest, (unsigned long long)reloff);
                    }
                    break;
                }
                reloff += s;
                glr_section(om, at + pos + s, len);
                ok = put_run(xdrs, data + pos + s, len, reloff, f, wrappers);
                reloff = 0;
                pos += s + len;
                pos = pos < got ? pos : got;
            }
        }
        if (!ok) {
            if (KP_DEBUG_ON(1)) debugprintf("output of file data failed for `%s'\n", name);
            asmfile_raise(f, ASMFILE_FAILED);
            break;
        }
        mbs_keepalive_due(get_asm_t_varp()); /* a large file must not look like a hung emitter */
        if (regular && got < (uint32_t)want && !f->read_to_end && skipped == 0) break;
    }
    if (reloff > 0 && f->status != ASMFILE_FAILED) {
        /* a trailing hole: one zero byte at its end gives the file its length back */
        data[0] = 0;
        memset(data + 1, 0, 3);
        if (KP_DEBUG_ON(9))
            debugprintf("final 0 byte at relative offset %llu ending at offset %llu\n",
                        (unsigned long long)(reloff - 1), (unsigned long long)f->offset);
        glr_section(om, f->offset + reloff - 1, 1);
        if (!put_run(xdrs, data, 1, reloff - 1, f, wrappers)) {
            if (KP_DEBUG_ON(1)) debugprintf("final output file data failed for `%s'\n", name);
            asmfile_raise(f, ASMFILE_FAILED);
        }
    }
    glr_file_end(om);
}
