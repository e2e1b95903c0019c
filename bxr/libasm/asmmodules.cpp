/*
** The built-in module registry: constant lists, their lookups and the merge
** of behaviour words. A null handler leaves the one in force unchanged
** (the default module's at the top of a walk).
*/
#include "bxr/libasm/asmmodules.h"

#include "bxr/lib/resdb/bxrtext.h"
#include "bxr/lib/storage/clientattr.h"
#include "bxr/lib/idlist.h"
#include "bxr/libasm/asmcompress.h"
#include "bxr/libasm/asmcontent.h"
#include "bxr/libasm/asmcrypt.h"
#include "bxr/libasm/asmdispatch.h"
#include "bxr/libasm/asmrawdev.h"
#include "bxr/libasm/asmsave.h"
#include "bxr/libasm/asmwalk.h"
#include "bxr/libasm/bigasm.h"
#include "bxr/libasm/dmfasm.h"
#include "bxr/libasm/headasm.h"
#include "bxr/libasm/logasm.h"
#include "bxr/libasm/mailasm.h"
#include "bxr/libasm/ocfsasm.h"
#include "bxr/libasm/oqasm.h"
#include "bxr/libasm/rwlcomp.h"

#include <initializer_list>
#include <stdio.h>
#include <string.h>

/* ---- section wrapper descriptors ---- */

static const asdf_wrapper_desc wrap_rpcomp = {"rpcompasm", 0, 100, 128, 128, 55, 8, rwl_wrap, nullptr};
// Each descriptor names the one defined before it as its follower, so Asm_wrappers runs xlateasm,
// posixcrcasm, compressasm, aes, rpcompasm. The cast drops const to fit the link's type; the
// descriptors are constant objects and must not be written through it.
static const asdf_wrapper_desc wrap_aes = {
    "aes", 0, 100, 48, 1, 100, 32, aes_wrap, (asdf_wrapper *)&wrap_rpcomp};
static const asdf_wrapper_desc wrap_compress = {
    "compressasm", 0, 100, 512, 128, 55, 8, compress_wrap, (asdf_wrapper *)&wrap_aes};
static const asdf_wrapper_desc wrap_posixcrc = {
    "posixcrcasm", 1, 0, 0, 0, 100, 12, posixcrc_wrap, (asdf_wrapper *)&wrap_compress};
static const asdf_wrapper_desc wrap_xlate = {
    "xlateasm", 1, 0, 0, 1, 100, 8, xlate_wrap, (asdf_wrapper *)&wrap_posixcrc};
const asdf_wrapper_desc *const Asm_wrappers = &wrap_xlate;

/* ---- module prototypes (built from the last, so each can name its follower) ---- */

#define W_DEFAULT                                                                                            \
    {                                                                                                        \
        1, 1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0                                                          \
    }
// Merged by asm_merge_words, these words leave eff[2] to eff[7] as earlier modules set them and
// switch eff[9] and eff[10] off. If mtimeasm has set eff[9], merging a plain module such as avasm
// after it clears it again.
#define W_PLAIN                                                                                              \
    {                                                                                                        \
        1, 1, 0, 0, 0, 0, 0, 0, -1, -1, -1, 0                                                                \
    }
// As W_PLAIN, but eff[7] is switched on.
#define W_NULL                                                                                               \
    {                                                                                                        \
        1, 1, 0, 0, 0, 0, 0, 1, -1, -1, -1, 0                                                                \
    }
// Clears eff[0], resets the count in eff[3] to 0 and switches eff[4] on.
#define W_RAW                                                                                                \
    {                                                                                                        \
        0, 1, 0, -1, 1, 0, 0, 0, -1, -1, -1, 0                                                               \
    }

/*
** Slots: query, attributes, save, count, data, filter, filter parameter, read,
** wrapper, words. An empty slot leaves the record in force with what it had.
** The walker fills a file's attributes through the file-operation table, not
** through the attribute slot.
*/
#define PROTO(var, nextp, nm, q, a, s, c, d, f, fp, rd, wr, ...)                                             \
    static const asmproto var = {nextp, nm, q, a, s, c, d, f, fp, rd, wr, __VA_ARGS__}

PROTO(p_ocfs, nullptr, "ocfsasm", ocfsasm_query, nullptr, ocfsasm_save, nullptr, nullptr, nullptr, 0,
      ocfsasm_read, nullptr, W_RAW);
// Carries the default module's handlers but not its full reset: the -1 words at index 6 and 7 undo
// what skip switches on, while eff[2] to eff[5] stay as they were.
PROTO(p_mnt, &p_ocfs, "mntasm", default_query, fill_unix_attrs, asm_save_file, default_count, nullptr,
      nullptr, 0, nullptr, nullptr, {1, 1, 0, 0, 0, 0, -1, -1, 1, -1, -1, 0});
// The words differ from W_DEFAULT in two places: eff[0] becomes 0 and eff[4] is switched on. The
// other merged settings go back to their defaults.
PROTO(p_big, &p_mnt, "bigasm", nullptr, bigasm_attrs, bigasm_save, nullptr, nullptr, nullptr, 0, nullptr,
      nullptr, {0, 1, -1, -1, 1, -1, -1, -1, -1, -1, -1, 0});
// The zeros at index 5, 6, 7 and 9 keep those settings, so eff[9] set by mtimeasm survives a merge
// of this module, where W_PLAIN would clear it.
PROTO(p_dmf, &p_big, "dmfasm", nullptr, nullptr, dmf_save, dmf_count, nullptr, nullptr, 0, nullptr, nullptr,
      {0, 1, -1, -1, -1, 0, 0, 0, -1, 0, -1, 0});
// With 0 from index 2 on, merging this module changes only eff[0] and eff[1].
PROTO(p_head, &p_dmf, "headasm", nullptr, nullptr, headasm_save, nullptr, nullptr, nullptr, 0, nullptr,
      nullptr, {1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
PROTO(p_raw, &p_head, "rawasm", rawasm_query, nullptr, rawasm_save, nullptr, nullptr, nullptr, 0, rawasm_read,
      nullptr, W_RAW);
// The 1 at index 2 clears eff[2]; for this word 1 means off, unlike the words that go through
// switch_word.
PROTO(p_always, &p_raw, "always", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr,
      {1, 1, 1, 0, 0, 0, 0, 0, -1, -1, -1, 0});
PROTO(p_swap, &p_always, "swapasm", swap_query, nullptr, swap_save, swap_count, nullptr, nullptr, 0, nullptr,
      nullptr, {0, 1, 0, 1, 1, 0, 0, 0, -1, -1, -1, 0});
PROTO(p_atime, &p_swap, "atimeasm", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr,
      {1, 1, 0, 0, 0, 1, 0, 0, -1, -1, -1, 0});
PROTO(p_mtime, &p_atime, "mtimeasm", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr,
      nullptr, {1, 1, 0, 0, 0, 0, 0, 0, -1, 1, -1, 0});
// The 1 at index 3 adds to a count instead of setting a flag: uasm, holey and swapasm merged in
// turn take eff[3] from 0 to 1 to 2.
PROTO(p_holey, &p_mtime, "holey", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr,
      {1, 1, 0, 1, 0, 0, 0, 0, -1, -1, -1, 0});
PROTO(p_mail, &p_holey, "mailasm", nullptr, nullptr, mailasm_save, nullptr, nullptr, nullptr, 0, nullptr,
      nullptr, {0, 1, 0, 0, 0, 1, 0, 0, -1, -1, -1, 0});
PROTO(p_log, &p_mail, "logasm", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr,
      {1, 1, 0, 0, 1, 0, 0, 0, -1, -1, -1, 0});
// The wrapper slot points at an element of the Asm_wrappers list, so its next field leads on to
// aes and rpcompasm.
PROTO(p_compress, &p_log, "compressasm", compressasm_query, nullptr, nullptr, nullptr, nullptr, nullptr, 55,
      nullptr, &wrap_compress, W_PLAIN);
// Has no handler at all; naming this module only merges its words.
PROTO(p_av, &p_compress, "avasm", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr,
      W_PLAIN);
PROTO(p_oq, &p_av, "oqasm", nullptr, nullptr, nullptr, nullptr, oqasm_savedata, nullptr, 0, nullptr, nullptr,
      W_PLAIN);
PROTO(p_aes, &p_oq, "aes", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr, &wrap_aes,
      W_PLAIN);
// The one prototype with a stream filter. The filter works on chunks of the pre-section format and
// the wrapper on sections, so the two slots cover different stream forms.
PROTO(p_xlate, &p_aes, "xlateasm", nullptr, nullptr, nullptr, nullptr, nullptr, xlate_filter, 100, nullptr,
      &wrap_xlate, W_PLAIN);
PROTO(p_posixcrc, &p_xlate, "posixcrcasm", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 100, nullptr,
      &wrap_posixcrc, W_PLAIN);
PROTO(p_skip, &p_posixcrc, "skip", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr,
      {1, 1, 0, 0, 0, 0, 1, 1, -1, -1, -1, 0});
// Same words as null under a second name. Lookups compare whole names, so each spelling needs its
// own entry.
PROTO(p_nullasm, &p_skip, "nullasm", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr,
      nullptr, W_NULL);
PROTO(p_null, &p_nullasm, "null", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr,
      W_NULL);
PROTO(p_archivebit, &p_null, "archivebitasm", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0,
      nullptr, nullptr, {1, 1, 0, 0, 0, 0, 0, 0, -1, -1, 1, 0});
PROTO(p_ssdf, &p_archivebit, "ssdfasm", ssdf_query, nullptr, ssdf_save, default_count, nullptr, nullptr, 0,
      nullptr, nullptr, W_DEFAULT);
// Must stay the head of the list with query, attributes and save filled: the asm_proto_ accessors
// return these fields as the fallback without testing them for null.
PROTO(p_uasm, &p_ssdf, "uasm", default_query, fill_unix_attrs, asm_save_file, default_count, nullptr, nullptr,
      0, nullptr, nullptr, W_DEFAULT);

const asmproto *const Asm_protos = &p_uasm;
// A prototype added behind ocfsasm has to become the tail here as well.
const asmproto *const Asm_protos_tail = &p_ocfs;

/* ---- recover entries ---- */

/*
** The modules that recover as the default one does use its routine; the
** others' recover routines are not part of this system yet and stay empty.
*/
#define RECOVER(var, nextp, nm, rec, ver) static const asm_recover_entry var = {nextp, nm, rec, ver, nullptr}
RECOVER(r_ocfs, nullptr, "ocfsasm", ocfsasm, nullptr);
RECOVER(r_big, &r_ocfs, "bigasm", bigasm_recover, nullptr);
RECOVER(r_dmf, &r_big, "dmfasm", dmf_recover, nullptr);
RECOVER(r_head, &r_dmf, "headasm", default_recover, nullptr);
RECOVER(r_raw, &r_head, "rawasm", rawasm_recover_entry, nullptr);
RECOVER(r_atime, &r_raw, "atimeasm", default_recover, nullptr);
RECOVER(r_mtime, &r_atime, "mtimeasm", default_recover, nullptr);
RECOVER(r_swap, &r_mtime, "swapasm", swap_recover, nullptr);
RECOVER(r_mail, &r_swap, "mailasm", mailasm_recover, nullptr);
// The lookup finds this entry although its routine is null, as with compressasm, so a user of
// asm_find_recover has to test the recover field as well as the entry.
RECOVER(r_holey, &r_mail, "holey", nullptr, nullptr);
RECOVER(r_log, &r_holey, "logasm", logasm_recover, nullptr);
RECOVER(r_compress, &r_log, "compressasm", nullptr, nullptr);
/* translated data may be read through another module: its filter hands the data on */
static const asm_recover_entry r_xlate = {&r_compress, "xlateasm", xlate_recover, nullptr, xlate_filter};
RECOVER(r_archivebit, &r_xlate, "archivebitasm", default_recover, nullptr);
RECOVER(r_ssdf, &r_archivebit, "ssdfasm", ssdf_recover, ssdf_verify);
RECOVER(r_uasm, &r_ssdf, "uasm", default_recover, default_verify);
const asm_recover_entry *const Asm_recovers = &r_uasm;

/* ---- directives ---- */

/* forget keeps the folder's own entries; it cannot fail. */
static int directive_forget(asm_dirent *entry, asm_dirgroup *rules, int again)
{
    (void)again;
    asm_directive_forget(entry, rules);
    return 1;
}

static const asm_directive d_forget = {nullptr, "forget", directive_forget};
static const asm_directive d_allow = {&d_forget, "allow", asm_directive_allow};
static const asm_directive d_ignore = {&d_allow, "ignore", asm_directive_ignore};
const asm_directive *const Asm_directives = &d_ignore;

/* ---- wrapped section types ---- */

static const asm_section_module Section_modules[] = {
    {0xf000, "compressasm"}, {0xf100, "compressasm"}, {0x1600, "compressasm"},
    {0x1300, "compressasm"}, {0x1601, "rpcompasm"},   {0x1900, "aes"},
    {0x1700, "posixcrcasm"}, {0x1701, "posixcrcasm"}, {0x1400, "xlateasm"},
};

/* ---- lookups ---- */

template <typename T> static const T *find_named(const T *head, const char *name)
{
    if (name == nullptr) return nullptr;
    // The cast lets one template serve all four lists, as the wrapper's link is not a pointer to
    // const like the others.
    for (const T *e = head; e != nullptr; e = (const T *)e->next)
        if (strcmp(e->name, name) == 0) return e;
    return nullptr;
}

const asmproto *asm_find_proto(const char *name)
{
    return find_named(Asm_protos, name);
}

const asdf_wrapper_desc *asm_find_wrapper(const char *name)
{
    return find_named(Asm_wrappers, name);
}

const asm_recover_entry *asm_find_recover(const char *name)
{
    // Null does not mean an unknown module: skip, aes and avasm, for example, have a prototype but
    // no recover entry.
    return find_named(Asm_recovers, name);
}

const asm_directive *asm_find_directive(const char *name)
{
    return find_named(Asm_directives, name);
}

const char *asm_section_module_name(uint32_t typevers)
{
    // The whole word is compared, version included, because the version can decide the module:
    // 0x1600 gives compressasm and 0x1601 gives rpcompasm.
    for (const asm_section_module &m : Section_modules)
        if (m.typevers == typevers) return m.name;
    return nullptr;
}

int asm_wrapper_applies(const asdf_wrapper_desc *d, uint32_t length)
{
    return d != nullptr && length >= d->min_length;
}

int (*asm_proto_query(const asmproto *p))(asm_sv *sv, void *st)
{
    // A null p gets the default handler too, so the result of a failed asm_find_proto can be
    // passed in directly.
    return p != nullptr && p->query != nullptr ? p->query : Asm_protos->query;
}

asm_attr_routine asm_proto_attributes(const asmproto *p)
{
    return p != nullptr && p->attributes != nullptr ? p->attributes : Asm_protos->attributes;
}

asm_file_routine asm_proto_save(const asmproto *p)
{
    return p != nullptr && p->save != nullptr ? p->save : Asm_protos->save;
}

// A result other than ASMFILE_GOOD is handed back with no block added. catype is tested before the
// type is read, since u.ux is only meaningful for UCA_UNIX, and only the low byte of the type is
// compared.
int default_count(asm_sv *sv, uca *u, void *st)
{
    int r = asm_estimate_file(sv, u, st);
    /* a file that may grow while it is saved is counted one block larger */
    if (r == ASMFILE_GOOD && sv->vec.growing && u != nullptr && st != nullptr && u->catype == UCA_UNIX &&
        (u->u.ux.ua.type & 0xffu) == 1)
        sv->est_data += 8192;
    return r;
}

// With the identifiers compressasm, -S3, bigasm, -S, 5 the result is "3" for compressasm and "5"
// for bigasm. With compressasm, bigasm, -S3 it is null for compressasm, because the search ends at
// the next module's name.
const char *asm_module_size_arg(const asm_sv *sv, const char *name)
{
    // A null sv or ctx leaves id null; both loops are then passed over and the result is null.
    const idlist *id = sv != nullptr && sv->ctx != nullptr ? (const idlist *)sv->ctx->ids : nullptr;
    for (; id != nullptr; id = id->next)
        if (id->id_str != nullptr && strcmp(id->id_str, name) == 0) break;
    for (id = id != nullptr ? id->next : nullptr; id != nullptr && id->id_str != nullptr; id = id->next) {
        // Tested before the "-S" check, so an argument is never taken from the following module.
        // Entries that are neither a module name nor "-S" are skipped.
        if (asm_find_proto(id->id_str) != nullptr) break;
        if (strncmp(id->id_str, "-S", 2) != 0) continue;
        if (id->id_str[2] != '\0') return id->id_str + 2;
        // The following entry is returned as it stands; whether it is a usable amount is for
        // asm_module_size_kb to find out.
        return id->next != nullptr ? id->next->id_str : nullptr;
    }
    return nullptr;
}

int asm_module_size_kb(const char *value, uint64_t *kb)
{
    if (value == nullptr || *value == '\0') return 0;
    size_t n = strlen(value);
    // Only a value made of digits alone gets the unit, so "3" is parsed as "3K" while "2M" goes
    // through as written. With n at most 63, the digits, the K and the closing null take 65 of the
    // 66 bytes.
    if (strspn(value, "0123456789") == n && n < 64) {
        char withunit[66];
        snprintf(withunit, sizeof withunit, "%sK", value);
        return bxr_parse_amount(withunit, kb);
    }
    return bxr_parse_amount(value, kb);
}

/* 1 switches on, -1 off, 0 leaves. */
static void switch_word(int *setting, int32_t w)
{
    if (w == 1)
        *setting = 1;
    else if (w == -1)
        *setting = 0;
}

// eff carries over from call to call, so the order of merging matters. The first two settings come
// from the last module merged: bigasm sets eff[0] to 0, and compressasm after it sets it back to
// 1. The caller must have filled eff beforehand, since a 0 word from index 2 on keeps what is
// there.
void asm_merge_words(int eff[ASM_WORDS], const int32_t w[ASM_WORDS], int default3)
{
    eff[0] = w[0];
    eff[1] = w[1];
    if (w[2] == 1)
        eff[2] = 0;
    else if (w[2] == -1)
        eff[2] = default3;
    // A count, so several modules can each add one; a single -1 drops all of them, whatever the
    // count had reached.
    if (w[3] == 1)
        eff[3]++;
    else if (w[3] == -1)
        eff[3] = 0;
    // Index 8 and 11 are left out on purpose of the merge: the 1 that mntasm has at index 8 never
    // reaches eff.
    for (int i : {4, 5, 6, 7, 9, 10})
        switch_word(&eff[i], w[i]);
}
