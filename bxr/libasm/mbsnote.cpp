/*
** The child's notes to its save parent and an emitter's reading of its
** items. The streams live for the thread (the pipes stay open for the
** process); every note is flushed at once, so the parent sees it whole.
*/
#include "bxr/libasm/mbsnote.h"

#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/media/mmd_save.h"
#include "bxr/libasm/asm_t.h"
#include "bxr/libasm/mbsitem.h"
#include "liblocal/debug.h"
#include "liblocal/kp_kpui.h"
#include "rpc/lib/xdr_fr.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>

namespace
{

// One lazily made stream, kept between calls so that its buffered state survives from one item to
// the next; the destructor ends it when the thread exits.
struct pipe_stream {
    XDR x = {};
    int fd = -1;
    bool made = false;
    ~pipe_stream()
    {
        if (made) xdr_destroy(&x);
    }
    // The stream over fd, made again when the descriptor changed; null without one.
    XDR *over(int want, enum xdr_op op)
    {
        // Only the descriptor is compared, not op, so one pipe_stream must serve one direction:
        // Out is only asked to encode, In only to decode.
        if (made && fd == want) return &x;
        if (made) {
            xdr_destroy(&x);
            made = false;
        }
        // made is still false here, so a failed creation returns null and the next call tries
        // again.
        if (want < 0 || !xdrfd_create(&x, want, op)) return nullptr;
        fd = want;
        made = true;
        return &x;
    }
};

thread_local pipe_stream Out;
thread_local pipe_stream In;

bool traced(void)
{
    return KP_DEBUG_ON(5);
}

int flush(XDR *x)
{
    return x->x_ops->x_control(x, XDR_CTL_FLUSH, nullptr) ? 1 : 0;
}

// Writes true and item, flushes; 1 when both went out.
int send_item(XDR *x, mbs_item *item)
{
    // Each item is preceded by a true flag; the reading side takes the flag first, and a false one
    // ends the sequence.
    bool_t more = 1;
    int ok = __krzm_xdr_bool(x, &more) && xdr_mbs_item(x, item);
    // Flushes even after a failed encode; the result is 1 only if both steps worked.
    if (!flush(x)) ok = 0;
    return ok;
}

int send_false(XDR *x)
{
    bool_t more = 0;
    int ok = __krzm_xdr_bool(x, &more);
    if (!flush(x)) ok = 0;
    return ok;
}

// A note of kind with no body of its own beyond what fill puts in.
template <typename F> int note(const char *fn, uint32_t kind, F fill)
{
    if (traced()) debugprintf("%s() ENTER\n", fn);
    XDR *x = mbs_child_out_xdr_init();
    int ok = 0;
    if (x != nullptr) {
        // Zeroed first, so that fields fill does not set go out as 0 or as empty strings.
        mbs_item item = {};
        item.kind = kind;
        fill(item);
        ok = send_item(x, &item);
    }
    if (traced()) debugprintf("%s() EXIT: ok=%d\n", fn, ok);
    return ok;
}

} // namespace

XDR *mbs_child_out_xdr_init(void)
{
    return Out.over(get_asm_t_varp()->mbs_out_fd, XDR_ENCODE);
}

// Writes the flag and the record without flushing, which is left to note_file_stdout. A null name
// means the end: with name null and kind MBS_NAMELIST the flag is 0 and a record of kind 0
// follows, carrying just the total. MBS_KEEPALIVE needs no name and still gets flag 1.
static int encode(XDR *x, const char *name, uint32_t kind, uint32_t value, vallist list)
{
    bool_t more = name != nullptr || kind == MBS_KEEPALIVE;
    if (!__krzm_xdr_bool(x, &more)) return 0;
    mbs_item item = {};
    item.total = bxr_getsc()->ss_size;
    /* the director takes the scout's final byte total from the record behind the end mark */
    if (!more) return xdr_mbs_item(x, &item);
    item.kind = kind;
    // name and list are borrowed from the caller, so this item must not be given to mbs_item_free.
    item.name = (char *)name;
    item.value = value;
    item.list = list;
    return xdr_mbs_item(x, &item);
}

int note_file_stdout(const char *name, uint32_t kind, uint32_t value, vallist list)
{
    if (traced()) debugprintf("note_file_stout() ENTER\n");
    XDR *x = mbs_child_out_xdr_init();
    int ok = 0;
    if (x != nullptr) {
        ok = encode(x, name, kind, value, list);
        if (!flush(x)) ok = 0;
    }
    if (traced()) debugprintf("%s() EXIT: ok=%d\n", __func__, ok);
    return ok;
}

int note_mbs_version(uint32_t version, const void *ssid, int64_t sstime)
{
    if (traced()) {
        kpui_t id;
        memcpy(&id, ssid, sizeof id);
        char shorttext[KPUI_STRING_SIZE], longtext[KPUI_STRING_SIZE];
        kpui_to_string(&id, shorttext, 0);
        kpui_to_long_string(&id, longtext, sizeof longtext);
        debugprintf("ssid-short=%s, sid-long=%s, sstime=%lld\n", shorttext, longtext, (long long)sstime);
    }
    int ok = note("note_mbs_version", MBS_VERSION, [&](mbs_item &it) {
        it.version = version;
        memcpy(it.ssid, ssid, sizeof it.ssid);
        it.savetime = sstime;
    });
    // Set only once the note has been encoded and flushed.
    if (ok) get_asm_t_varp()->mbs_version_sent = 1;
    return ok;
}

int note_emitter_done_stdout(asm_t *t)
{
    // The sequence number is the value getanother_emitteritem last stored in t: after an item with
    // value 7 is read, the done note carries 7.
    if (t == nullptr) t = get_asm_t_varp();
    return note("note_emitter_done_stdout", MBS_EMITTERDONE, [&](mbs_item &it) { it.seq = t->mbs_item_seq; });
}

int note_emitter_ka_stdout(void)
{
    return note("note_emitter_ka_stdout", MBS_KEEPALIVE, [](mbs_item &) {});
}

int note_alldone_stdout(uint64_t a, uint64_t b, uint64_t c, const char *text1, const char *text2)
{
    if (traced()) debugprintf("%s() ENTER\n", __func__);
    XDR *x = mbs_child_out_xdr_init();
    int ok = 0;
    if (x != nullptr) {
        const uint64_t *st = get_bxr_t_varp()->run_stats;
        mbs_item item = {};
        item.kind = MBS_ALLDONE;
        item.done[0] = a;
        item.done[1] = b;
        item.done[2] = c;
        // The caller's three totals fill done[0] to done[2]; run_stats[0] to [4] follow in done[3]
        // to done[7], so i = 4 fills the last slot. Entries 5 and 6 become the two times.
        for (int i = 0; i < 5; i++)
            item.done[3 + i] = st[i];
        item.times[0] = (int64_t)st[5];
        item.times[1] = (int64_t)st[6];
        // The record's fields are non-const, so copies are sent. If either copy fails nothing is
        // written, and free accepts the null one.
        item.natural_id = strdup(text1 != nullptr ? text1 : "");
        item.final_text = strdup(text2 != nullptr ? text2 : "");
        ok = item.natural_id != nullptr && item.final_text != nullptr && send_item(x, &item);
        // Ends the sequence with a bare false flag; unlike the end written by encode, no record
        // follows it.
        if (ok) ok = send_false(x);
        free(item.natural_id);
        free(item.final_text);
    }
    if (traced()) debugprintf("%s() EXIT: ok=%d\n", __func__, ok);
    return ok;
}

int mbs_end_ipc(void)
{
    XDR *x = mbs_child_out_xdr_init();
    int ok = x != nullptr && send_false(x);
    if (!ok && traced()) debugprintf("%s() Unable to send abort notification to the Director.\n", __func__);
    return ok;
}

// Restarts an emitter's keep-alive clock: the parent has just been heard from.
static void ka_restart(asm_t *t)
{
    if (!t->AAflag || t->psstimeout_ka_secs < 1) return;
    bool tr = KP_DEBUG_ON(9);
    if (tr)
        debugprintf("getanother_emitteritem(): pre asm_t_varp->psstimeout_last_ka=%lu\n",
                    (unsigned long)t->psstimeout_last_ka);
    t->psstimeout_last_ka = (int64_t)time(nullptr);
    if (tr)
        debugprintf("getanother_emitteritem(): post asm_t_varp->psstimeout_last_ka=%lu\n",
                    (unsigned long)t->psstimeout_last_ka);
}

// Hands over the next item that is not a keep-alive. A result of 1 with *item untouched means the
// end flag was read, so the caller should pass a zeroed item and look at its kind. Strings and
// list of a delivered item belong to the caller, who releases them with mbs_item_free.
int getanother_emitteritem(mbs_item *item, asm_t *t)
{
    if (t == nullptr) t = get_asm_t_varp();
    XDR *x = In.over(t->mbs_in_fd, XDR_DECODE);
    if (x == nullptr) return 0;
    int ok = 1;
    for (;;) {
        bool_t more = 0;
        if (!__krzm_xdr_bool(x, &more)) {
            ok = 0;
            break;
        }
        if (!more) break;
        mbs_item got = {};
        if (!xdr_mbs_item(x, &got)) {
            mbs_item_free(&got);
            return 0;
        }
        // Keep-alives are consumed here: each one is reported to the inactivity timer and the loop
        // reads on, so callers never see this kind.
        if (got.kind == MBS_KEEPALIVE) {
            mbs_item_free(&got);
            bxr_save_inactivity_keepalive();
            continue;
        }
        *item = got;
        // This kind has no body and thus no value, so the stored sequence number is left alone.
        // The flag behind it is read here to keep it from being taken for the start of another
        // item.
        if (got.kind == MBS_CONNDIRS) {
            /* the parent's end flag follows its connecting-directories item */
            bool_t end = 0;
            if (!__krzm_xdr_bool(x, &end)) ok = 0;
        } else {
            t->mbs_item_seq = got.value;
        }
        break;
    }
    ka_restart(t);
    return ok;
}

void mbs_keepalive_due(asm_t *t)
{
    mbs_keepalive_due_in(t, "asdf_save_data");
}

// Sends nothing by itself between calls, so long-running work has to call it repeatedly. caller is
// used only in the trace line.
void mbs_keepalive_due_in(asm_t *t, const char *caller)
{
    if (t == nullptr || !t->AAflag || t->psstimeout_ka_secs <= 0) return;
    int64_t now = (int64_t)time(nullptr);
    if (KP_DEBUG_ON(9))
        debugprintf("%s(): now=%lu asm_t_varp->psstimeout_last_ka=%lu "
                    "asm_t_varp->psstimeout_ka_secs=%d\n",
                    caller, (unsigned long)now, (unsigned long)t->psstimeout_last_ka, t->psstimeout_ka_secs);
    // Strictly more than the interval must have passed: with 60 seconds and a last note at 1000, a
    // call at 1060 sends nothing and one at 1061 does.
    if (now - t->psstimeout_last_ka > t->psstimeout_ka_secs) {
        note_emitter_ka_stdout();
        t->psstimeout_last_ka = now;
    }
}
