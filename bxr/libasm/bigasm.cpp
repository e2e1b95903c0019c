/*
** The test module "bigasm": generated data of a chosen size saved in place
** of a file's data, and the recover's check of that data.
*/
#include "bxr/libasm/bigasm.h"

#include "bxr/lib/resdb/bxrtext.h"
#include "bxr/lib/savestream.h"
#include "bxr/lib/sfhead.h"
#include "bxr/lib/storage/clientattr.h"
#include "bxr/libasm/asdf.h"
#include "bxr/libasm/asm_t.h"
#include "bxr/libasm/asmdispatch.h"
#include "bxr/libasm/asmfops.h"
#include "bxr/libasm/asmmodules.h"
#include "bxr/libasm/asmrecover.h"
#include "bxr/libasm/asmsave.h"
#include "bxr/libasm/asmsaveops.h"
#include "bxr/libasm/asmskip.h"
#include "bxr/libasm/mbsnote.h"
#include "liblocal/debug.h"
#include "liblocal/kp_dbgintr.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"

#include <arpa/inet.h>
#include <string.h>
#include <string>
#include <vector>

/* Bytes in front of a section body for the writer's headers. */
#define BIG_ROOM 56

static const char *shown(const char *p)
{
    return p != nullptr ? p : "";
}

// A usable size argument wins over the file's own size, which is rounded up to whole KB: 1 byte
// gives 1, 1025 bytes give 2. Rounding a size that bigasm_attrs has already rounded changes
// nothing, so the attributes and the later save agree.
uint64_t bigasm_size_kb(const asm_sv *sv, void *st)
{
    const char *arg = asm_module_size_arg(sv, "bigasm");
    if (arg != nullptr) {
        uint64_t kb = 0;
        if (asm_module_size_kb(arg, &kb)) return kb;
        msg_print(4632, 1000, MSG_DEST_STDERR, "ignoring bad %s -S<size> arg `%s'\n", STX_KIND_TEXT, "bigasm",
                  STX_KIND_TEXT, arg);
    }
    if (st == nullptr || !asm_stat_is_reg(st)) return 0;
    uint64_t size = file_get_stsize(st);
    return size / 1024 + (size % 1024 != 0 ? 1 : 0);
}

// Each 4-byte word holds its own offset in the file, in network byte order: at pos 1024 the words
// are 1024, 1028, 1032. Offsets are cut to 32 bits and so start again from 0 every 4 GB;
// bigasm_check makes the same cut. One to three bytes left over at the end are not written.
void bigasm_fill(char *p, size_t len, uint64_t pos)
{
    for (size_t i = 0; i + 4 <= len; i += 4) {
        uint32_t w = htonl((uint32_t)(pos + i));
        memcpy(p + i, &w, 4);
    }
}

// The index counts words, not bytes. The copy through memcpy is there because p need not be
// aligned for a 32-bit read.
static uint32_t word_at(const char *p, size_t i)
{
    uint32_t w;
    memcpy(&w, p + 4 * i, 4);
    return ntohl(w);
}

// This samples the block. Under 16 bytes it passes unread; from 32 bytes on with a nonzero second
// word, the first quarter is compared, so 1024 bytes give 64 words or 256 bytes. Otherwise just
// the first word counts.
int bigasm_check(const char *p, size_t len, uint64_t pos)
{
    if (len < 16) return 1;
    size_t words = len >= 32 && word_at(p, 1) != 0 ? len / 16 : 1;
    for (size_t i = 0; i < words; i++) {
        uint32_t want = (uint32_t)(pos + 4 * i), got = word_at(p, i);
        if (got != want) {
            msg_print(4638, 52000, MSG_DEST_STDERR, "expected data value %lu, got %lu", STX_KIND_LONG,
                      std::to_string(want).c_str(), STX_KIND_LONG, std::to_string(got).c_str());
            return 0;
        }
    }
    return 1;
}

int bigasm_attrs(void *walk, void *st, void *cattr)
{
    // The size has to be replaced before fill_unix_attrs gets st, so that it is handed the
    // generated size and not the real one.
    if (st != nullptr) asm_stat_set_size(st, bigasm_size_kb((const asm_sv *)walk, st) * 1024);
    return fill_unix_attrs(walk, st, cattr);
}

int bigasm_save(asm_sv *sv, uca *u, void *st)
{
    asmfile f;
    default_save_open(sv, u, st, -1, &f);
    if (f.status != ASMFILE_GOOD) return f.status;
    asm_t *t = get_asm_t_varp();
    const char *name = shown(sv->sv_name);
    uint64_t kb = bigasm_size_kb(sv, st);
    if (u != nullptr) {
        // Both u and st take the generated size before output_saverec writes the record, because
        // the data that follows has that length and not the file's.
        CA(set_size)(u, kb * 1024);
        if (u->catype == UCA_UNIX) u->u.ux.ua.blocks = 0;
    }
    if (st != nullptr) {
        asm_stat_set_size(st, kb * 1024);
        asm_stat_set_blocks(st, 0);
    }
    int r = output_saverec(sv, u, &f);
    if (r != ASMFILE_GOOD) return r;
    // An estimate ends here with the record written and no data generated.
    if (t->estimate) return ASMFILE_GOOD;
    char amount[BXR_AMOUNT_SIZE];
    if (Vflag > 0)
        msg_print(32057, 1000, MSG_DEST_STDOUT, "%s: generating %s for %s\n", STX_KIND_TEXT, "bigasm",
                  STX_KIND_TEXT, bxr_amount(kb, amount), STX_KIND_PATH, name);
    XDR *xdrs = sv->ctx != nullptr ? sv->ctx->xdrs : nullptr;
    std::vector<asdf_wrapper> chain;
    int status = ASMFILE_GOOD;
    // A failure here does not return: it skips the loop and still goes through savefile_fini and
    // the failure message.
    if (xdrs == nullptr || !asm_wrapper_chain(sv, chain, name)) status = ASMFILE_FAILED;
    /* the room in front for the section headers, padding behind */
    std::vector<char> buf(BIG_ROOM + BIGASM_SECTION_KB * 1024 + 8);
    char *body = buf.data() + BIG_ROOM;
    uint64_t done_kb = 0;
    while (status == ASMFILE_GOOD && done_kb < kb) {
        uint64_t n_kb = kb - done_kb < BIGASM_SECTION_KB ? kb - done_kb : BIGASM_SECTION_KB;
        uint32_t len = (uint32_t)(n_kb * 1024);
        // The position counts from the start of the file, not of the section, so the pattern runs
        // on across section borders as the recover expects.
        bigasm_fill(body, len, done_kb * 1024);
        if (!asdf_output_section1(xdrs, body, len, BIGASM_TYPEVERS, &f,
                                  chain.empty() ? nullptr : chain.data(), nullptr)) {
            status = ASMFILE_FAILED;
            break;
        }
        uint64_t before = done_kb;
        done_kb += n_kb;
        f.offset = done_kb * 1024;
        // Comparing the two quotients reports each time a multiple of the step is passed, even if
        // no section ends exactly on it. With a step of 100, going from 90 to 110 changes the
        // quotient from 0 to 1.
        if ((Vflag > 0 || Debug > 0) && done_kb / BIGASM_PROGRESS_KB != before / BIGASM_PROGRESS_KB)
            msg_print(32058, 1000, MSG_DEST_STDOUT, "%s: saved %s for %s\n", STX_KIND_TEXT, "bigasm",
                      STX_KIND_TEXT, bxr_amount(done_kb, amount), STX_KIND_PATH, name);
        mbs_keepalive_due_in(t, "bigasm_save");
    }
    // savefile_fini stands first in the condition so that it runs even when the status is already
    // failed.
    if (!savefile_fini(xdrs, sv->vec.asdf, 0) || status == ASMFILE_FAILED) {
        msg_print(32059, 15000, MSG_DEST_STDERR, "bigasm save failed for %s\n", STX_KIND_PATH, name);
        status = ASMFILE_FAILED;
    }
    return status;
}

/* ---- recover ---- */

/* The running total of the file being checked and its status. */
static thread_local uint64_t Big_total;

// A mismatch is a warning, not a failure, and asks for the rest to be skipped. The total grows
// either way, since it is the position the next section is checked against.
static void check_section(asm_rcvfile *rf, const char *body, uint32_t length)
{
    if (!bigasm_check(body, length, Big_total)) {
        asmfile_raise(&rf->f, ASMFILE_WARNING);
        rf->skip_remainder = 1;
    }
    Big_total += length;
}

/* The pre-section form: pieces behind XDR booleans until false. */
static void check_pieces(XDR *xdrs, asm_rcvfile *rf)
{
    std::vector<char> buf(BIGASM_PIECE_MAX);
    for (;;) {
        bool_t more = 0;
        if (!__krzm_xdr_bool(xdrs, &more)) {
            rf->f.status = ASMFILE_FAILED;
            return;
        }
        if (!more) return;
        // p is set to the buffer again for each piece, so the bytes are decoded into it and no
        // memory is allocated; BIGASM_PIECE_MAX is both the buffer's size and the longest piece
        // accepted.
        char *p = buf.data();
        unsigned len = 0;
        if (!__krzm_xdr_bytes(xdrs, &p, &len, BIGASM_PIECE_MAX)) {
            rf->f.status = ASMFILE_FAILED;
            return;
        }
        if (!bigasm_check(p, len, Big_total)) {
            /* the rest of the file's data is read past, its checksum word stays for the finish */
            if (!skip_file_data(xdrs, 0, 0))
                rf->f.status = ASMFILE_FAILED;
            else
                asmfile_raise(&rf->f, ASMFILE_WARNING);
            return;
        }
        Big_total += len;
    }
}

int bigasm_recover(asm_rcv_ctx *c, sfhead *h, uca *u)
{
    asm_t *t = asm_rcv_t(c);
    const char *name = shown(h->sf_saverec.sr_filename);
    asm_rcvfile rf = asm_rcvfile_init(name, -1);
    rf.ctx = c;
    rf.head = h;
    rf.attrs = u;
    rf.f.new_format = (h->sf_magic & ~4ul) != SF_MAGIC1;
    // The total belongs to the thread and outlives a call, so it must be cleared before the first
    // section or piece of each file.
    Big_total = 0;
    if (CA(is_asdf)(u)) {
        // The handler goes in front of the thread's list, or of the default one if there is none,
        // so other section types still find theirs. It lives on this stack frame, so the old list
        // must be put back before returning, also after a failed asdf_recover.
        asdf_handler mine = {BIGASM_TYPEVERS, check_section, check_section, t->handlers};
        if (mine.next == nullptr) mine.next = asdf_default_handlers();
        asdf_handler *was = t->handlers;
        t->handlers = &mine;
        if (!asdf_recover(c->xdrs, &rf)) rf.f.status = ASMFILE_FAILED;
        t->handlers = was;
    } else {
        check_pieces(c->xdrs, &rf);
    }
    uint32_t sum = 0;
    // The checksum word follows the data and is read after a mere warning too, which leaves the
    // stream at the end of this file. After a failure the position is unknown and nothing more is
    // read.
    if (rf.f.status < ASMFILE_FAILED && !xdr_checksum(c->xdrs, &sum)) rf.f.status = ASMFILE_FAILED;
    char amount[BXR_AMOUNT_SIZE];
    if (rf.f.status == ASMFILE_FAILED)
        msg_print(32060, 52000, MSG_DEST_STDERR, "bad save stream for %s\n", STX_KIND_PATH, name);
    else if (Vflag > 0)
        msg_print(32061, 51000, MSG_DEST_STDOUT, "%s: verified %s for %s\n", STX_KIND_TEXT, "bigasm",
                  STX_KIND_TEXT, bxr_amount_bytes(CA(size)(u), amount), STX_KIND_PATH, name);
    // The status is copied out before asm_rcvfile_free releases what rf holds.
    int status = rf.f.status;
    asm_rcvfile_free(&rf);
    return status;
}
