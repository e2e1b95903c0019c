/*
** Client attributes in memory: decoding by tag, the default accessors and
** the process-wide operation table.
*/
#include "bxr/lib/storage/clientattr.h"

#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/media/objrec.h"
#include "bxr/lib/sfhead.h"
#include "bxr/lib/xdrlist.h"
#include "liblocal/debug.h"
#include "liblocal/kp_dbgintr.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define CA_DEFINE_SLOT(ret, op, params, args) ret(*ca_##op##_func) params;
CA_OPERATIONS(CA_DEFINE_SLOT)
#undef CA_DEFINE_SLOT

int ca_init(void)
{
#define CA_FILL(ret, op, params, args) ca_##op##_func = uca_##op;
    CA_OPERATIONS(CA_FILL)
#undef CA_FILL
    return 1;
}

int ca_module_init(void)
{
    return ca_init();
}

void set_DisableCattrMess(int flag)
{
    get_bxr_t_varp()->disable_cattr_mess = flag != 0;
}

/* ---- decoding ---- */

static int is_unix_tag(unsigned long t)
{
    return t == CATYPE_UNIX_1 || t == CATYPE_UNIX_2 || t == CATYPE_UNIX_3 || t == CATYPE_UNIX_4 ||
           t == CATYPE_UNIX_5;
}

static int is_odos_tag(unsigned long t)
{
    return t == CATYPE_ODOS_1 || t == CATYPE_ODOS_2 || t == CATYPE_ODOS_3;
}

static int is_dos_tag(unsigned long t)
{
    return is_odos_tag(t) || t == CATYPE_DOS_5 || t == CATYPE_DOS_6 || t == CATYPE_NT;
}

static int is_netware_tag(unsigned long t)
{
    return t == CATYPE_NETWARE_1 || t == CATYPE_NETWARE_2;
}

static void say(int msgid, int code, const char *form, const char *name)
{
    msg_print(msgid, code, MSG_DEST_STDERR, form, STX_KIND_PATH, name != nullptr ? name : "");
}

/* The last three rows of the message table: verbose output names the tag, else the switch may silence them.
 */
static void say_unknown(int msgid, const char *form, unsigned long tag, const char *name)
{
    if (Vflag > 1 || Debug != 0) {
        char t[24];
        snprintf(t, sizeof t, "%lu", tag); /* the printer formats the number itself */
        msg_print(32503, 22002, MSG_DEST_STDERR, "unknown type (0x%lx) for file `%s'", STX_KIND_LONG, t,
                  STX_KIND_PATH, name != nullptr ? name : "");
        return;
    }
    if (get_bxr_t_varp()->disable_cattr_mess) return;
    say(msgid, 22002, form, name);
}

/* Decodes the record's bytes with proc into obj; frees what a failed decode left. */
template <typename T> static int decode(const saverec *sr, T *obj, bool_t (*proc)(XDR *, T *))
{
    static char none;
    XDR x;
    __krzm_xdrmem_create(&x, sr->clientattr_val != nullptr ? (void *)sr->clientattr_val : (void *)&none,
                         sr->clientattr_len, XDR_DECODE);
    int ok = proc(&x, obj);
    if (!ok) {
        x.x_op = XDR_FREE;
        proc(&x, obj);
    }
    xdr_destroy(&x);
    return ok;
}

static void zero(uca *u, int kind)
{
    memset(&u->u, 0, sizeof u->u);
    u->catype = kind;
}

/* A record reused for the next file first gives back what its last decode allocated. */
static void release(uca *u)
{
    if (u->catype == UCA_UNIX || u->catype == UCA_FSATTR)
        __krzm_xdr_free(xdr_unixattr_proc, &u->u.ux.ua);
    else if (u->catype == UCA_NT)
        __krzm_xdr_free(xdr__ntattr_proc, &u->u.nt);
    memset(&u->u, 0, sizeof u->u);
}

int uca_get_unix(saverec *sr, uca *u)
{
    unsigned long t = sr->sr_catype;
    const char *name = sr->sr_filename;
    if (is_unix_tag(t) || t == CATYPE_FSATTR) {
        int kind = t == CATYPE_FSATTR ? UCA_FSATTR : UCA_UNIX;
        release(u);
        zero(u, kind);
        int ok =
            kind == UCA_FSATTR ? decode(sr, &u->u.ux, xdr_fsattr) : decode(sr, &u->u.ux.ua, xdr_unixattr);
        if (!ok) zero(u, kind);
        return ok;
    }
    if (is_netware_tag(t))
        say(31948, 22002, "cannot decode NetWare file `%s'", name);
    else if (t == SR_CATYPE_CONTINUED)
        say(31949, 22002, "unexpected continuation file `%s'", name);
    else if (is_dos_tag(t) || t == CATYPE_DOS_OBS)
        say(31947, 22002, "cannot decode DOS file `%s'", name);
    else if ((t & 0xffffff00UL) == 0x92051800UL)
        say_unknown(31951, "unknown version for UNIX file `%s' (possible newer version)", t, name);
    else if ((t & 0xffffff00UL) == 0x11168800UL)
        say_unknown(31947, "cannot decode DOS file `%s'", t, name);
    else
        say_unknown(31952, "unknown type for file `%s'", t, name);
    return 0;
}

/* The older DOS flag layout: keep the DOS bits 0x3f and move four bits to the product's flags. */
static uint32_t convert_odos(uint32_t w)
{
    uint32_t n = w & 0x3f;
    if (w & 0x40) n |= 0x10000000u;
    if (w & 0x4000) n |= 0x40000000u;
    if (w & 0x8000) n |= 0x80000000u;
    if (w & 0x80) n |= 0x20000000u;
    return n;
}

int uca_get_dos(saverec *sr, uca *u)
{
    unsigned long t = sr->sr_catype;
    const char *name = sr->sr_filename;
    if (is_dos_tag(t)) {
        release(u);
        zero(u, UCA_NT);
        _ntattr *nt = &u->u.nt;
        int ok = t == CATYPE_NT ? decode(sr, nt, xdr__ntattr) : decode(sr, nt, xdr_odosattr);
        if (!ok) {
            zero(u, UCA_NT);
            return 0;
        }
        if (t != CATYPE_NT) {
            uint32_t w = nt->ntattr | nt->kpattr;
            if (is_odos_tag(t)) w = convert_odos(w);
            if (t == CATYPE_DOS_6 && (w & 0x40000000u) && (w & 0x00080000u)) w = (w & ~0x40080000u) | 0x8000u;
            nt->ntattr = w & 0xffffu;
            nt->kpattr = w & 0xffff0000u;
            nt->ext.exttype = (w & (NTATTR_DIRECTORY | KPATTR_DIRECTORY)) ? 2 : 0;
        }
        return 1;
    }
    if (is_netware_tag(t)) {
        char dcl[SR_FILENAME_MAX + 1];
        say(31948, 22002, "cannot decode NetWare file `%s'",
            dosdcl_decode(dcl, sizeof dcl, name ? name : ""));
    } else if (t == SR_CATYPE_CONTINUED)
        say(31949, 22002, "unexpected continuation file `%s'", name);
    else if (is_unix_tag(t))
        say(31953, 22002, "cannot decode Unix file '%s'", name);
    else if (t == CATYPE_FSATTR)
        say(31954, 22002, "cannot decode DEC file `%s'", name);
    else if (t == CATYPE_DOS_OBS)
        say(39568, 12022, "obsoleted type for file `%s'", name);
    else if ((t & 0xffffff00UL) == 0x92051800UL)
        say_unknown(31953, "cannot decode Unix file '%s'", t, name);
    else if ((t & 0xffffff00UL) == 0x11168800UL)
        say_unknown(39569, "unknown version for DOS file `%s' (possible newer version)", t, name);
    else
        say_unknown(31952, "unknown type for file `%s'", t, name);
    return 0;
}

int uca_get(saverec *sr, uca *u)
{
    if (sr->sr_catype == CATYPE_APPMETA) {
        app_metadata_t m;
        int ok = get_app_meta(sr, &m);
        __krzm_xdr_free(xdr_as_proc<app_metadata_t, xdr_app_metadata_t>, &m);
        if (!ok) return 0;
    }
    unsigned long t = sr->sr_catype;
    if (is_unix_tag(t) || t == CATYPE_FSATTR) return uca_get_unix(sr, u);
    if (is_dos_tag(t)) return uca_get_dos(sr, u);
    if (is_netware_tag(t)) {
        release(u);
        zero(u, UCA_NETWARE);
        return uca_get_dos(sr, u);
    }
    return 0;
}

char *dosdcl_decode(char *out, size_t outsize, const char *in)
{
    size_t inlen = strlen(in), o = 0;
    auto put = [&](char c) {
        if (o + 1 < outsize) out[o++] = c;
    };
    if (outsize == 0) return out;
    out[0] = '\0';
    /* An empty text is a count of 0. */
    int count = inlen != 0 ? (signed char)in[0] : 0;
    if (count < 0) return out;
    if (count == 0) {
        put('.');
        put('/');
    } else {
        size_t pos = 1;
        size_t len = pos < inlen ? (unsigned char)in[pos++] : 0;
        if (len == 0) put('/');
        for (int i = 0; len != 0 && i < count; i++) {
            for (size_t k = 0; k < len && pos < inlen; k++)
                put(in[pos++]);
            if (i == count - 1) break;
            len = pos < inlen ? (unsigned char)in[pos++] : 0;
            put(i == 0 ? ':' : '/');
        }
    }
    out[o] = '\0';
    return out;
}

/* ---- allocation and kind ---- */

static int is_ux(const uca *u)
{
    return u->catype == UCA_UNIX || u->catype == UCA_FSATTR;
}

static int is_nt(const uca *u)
{
    return u->catype == UCA_NT || u->catype == UCA_NETWARE;
}

#define UA(u) ((u)->u.ux.ua)
#define NT(u) ((u)->u.nt)

uca *uca_alloc(void)
{
    uca *u = (uca *)calloc(1, sizeof *u);
    if (u == nullptr) return nullptr;
    u->catype = get_client_namespace() == 2 ? UCA_NT : UCA_UNIX;
    return u;
}

void uca_free(uca *u)
{
    if (u == nullptr) return;
    if (is_ux(u))
        __krzm_xdr_free(xdr_unixattr_proc, &UA(u));
    else if (u->catype == UCA_NT)
        __krzm_xdr_free(xdr__ntattr_proc, &NT(u));
    free(u);
}

size_t uca_sizeof(void)
{
    return sizeof(uca);
}

int uca_catype(const uca *u)
{
    return u->catype;
}

void uca_set_catype(uca *u, int kind)
{
    u->catype = kind;
}

/* ---- flags and predicates ---- */

int uca_get_aes(const uca *u)
{
    if (u->catype == UCA_UNIX) return (UA(u).type & UCA_TYPE_AES) != 0;
    if (u->catype == UCA_NT) return (NT(u).kpattr & KPATTR_AES) != 0;
    return 0;
}

static int nt_is_dir(const uca *u)
{
    if (NT(u).ntattr & NTATTR_DIRECTORY) return 1;
    return (NT(u).kpattr & KPATTR_DIRECTORY) != 0;
}

uint32_t uca_type(const uca *u)
{
    if (is_ux(u)) return UA(u).type;
    if (is_nt(u)) return nt_is_dir(u) ? 2 : 1;
    return 0;
}

int uca_is_reg(const uca *u)
{
    if (is_ux(u)) return (UA(u).type & 0xff) == 1;
    if (is_nt(u)) return !nt_is_dir(u);
    return 1;
}

int uca_is_dir(const uca *u)
{
    if (is_ux(u)) return (UA(u).type & 0xff) == 2;
    if (is_nt(u)) return nt_is_dir(u);
    return 0;
}

int uca_is_asdf(const uca *u)
{
    if (is_ux(u)) return (UA(u).type & UCA_TYPE_ASDF) != 0;
    if (is_nt(u)) return (NT(u).kpattr & KPATTR_ASDF) != 0;
    return 0;
}

int uca_is_dircont(const uca *u)
{
    if (is_ux(u)) return (UA(u).type & UCA_TYPE_DIRCONT) != 0;
    if (is_nt(u)) return (NT(u).kpattr & KPATTR_DIRCONT) != 0;
    return 0;
}

int uca_is_utf8mbt(const uca *u)
{
    return is_ux(u) && (UA(u).type & UCA_TYPE_UTF8MBT) != 0;
}

void uca_set_utf8mbt(uca *u, int on)
{
    if (!is_ux(u)) return;
    if (on)
        UA(u).type |= UCA_TYPE_UTF8MBT;
    else
        UA(u).type &= ~UCA_TYPE_UTF8MBT;
}

int uca_is_pc_mtpath(const uca *u)
{
    return u->catype == UCA_NT && (NT(u).kpattr & KPATTR_DIRECTORY) != 0;
}

int uca_is_backup_api(const uca *u)
{
    return is_nt(u) && (NT(u).kpattr & KPATTR_BACKUP_API) != 0;
}

static int ux_ext(const uca *u, int e)
{
    return is_ux(u) && UA(u).ext.exttype == e;
}

static int nt_ext(const uca *u, int e)
{
    return u->catype == UCA_NT && NT(u).ext.exttype == e;
}

int uca_is_hardlink(const uca *u)
{
    return ux_ext(u, 3) || nt_ext(u, 1);
}

int uca_is_symlink(const uca *u)
{
    return ux_ext(u, 2) || nt_ext(u, 3);
}

int uca_is_odir(const uca *u)
{
    return ux_ext(u, 1);
}

int uca_is_direntry(const uca *u)
{
    if (is_ux(u)) return UA(u).ext.exttype == 4;
    if (u->catype == UCA_NT) return nt_ext(u, 2) || nt_ext(u, 4) || nt_ext(u, 5);
    if (u->catype == UCA_NETWARE) return NT(u).ext.exttype == 2;
    return 0;
}

int uca_is_vssextattr(const uca *u)
{
    return nt_ext(u, 4) || nt_ext(u, 5);
}

int uca_is_ossr_extattr(const uca *u)
{
    return nt_ext(u, 6);
}

int uca_is_xdev_fileno(const uca *u)
{
    return is_ux(u) && UA(u).fileid == 0;
}

int uca_has_fileid(const uca *u)
{
    return is_ux(u);
}

/* ---- fields ---- */

int64_t uca_mtime(const uca *u)
{
    return is_ux(u) ? UA(u).mtime : is_nt(u) ? NT(u).mtime : 0;
}

int64_t uca_atime(const uca *u)
{
    return is_ux(u) ? UA(u).atime : is_nt(u) ? NT(u).atime : 0;
}

int64_t uca_ctime(const uca *u)
{
    return is_ux(u) ? UA(u).ctime : is_nt(u) ? NT(u).ctime : 0;
}

unsigned long uca_nlink(const uca *u)
{
    return is_ux(u) ? UA(u).nlink : is_nt(u) ? NT(u).nlink : 1;
}

uint32_t uca_mode(const uca *u)
{
    return is_ux(u) ? UA(u).mode : 0700;
}

uint32_t uca_uid(const uca *u)
{
    return is_ux(u) ? UA(u).uid : 0;
}

uint32_t uca_gid(const uca *u)
{
    return is_ux(u) ? UA(u).gid : 0;
}

unsigned long uca_rdev(const uca *u)
{
    return is_ux(u) ? UA(u).rdev : 0;
}

unsigned long uca_blocks(const uca *u)
{
    return is_ux(u) ? UA(u).blocks : 0;
}

unsigned long uca_fsid(const uca *u)
{
    return is_ux(u) ? UA(u).fsid : 0;
}

unsigned long uca_fileid(const uca *u)
{
    return is_ux(u) ? UA(u).fileid : 0;
}

uint64_t uca_size(const uca *u)
{
    if (is_ux(u)) {
        const extattr &e = UA(u).ext;
        return e.exttype == 6 || e.exttype == 8 ? e.size64 : UA(u).size;
    }
    return is_nt(u) ? NT(u).size : 0;
}

void uca_set_size(uca *u, uint64_t size)
{
    if (is_nt(u)) {
        NT(u).size = size;
        return;
    }
    if (!is_ux(u)) return;
    unixattr &a = UA(u);
    if (size > 0x7fffffffu) {
        a.size = 0xffffffffu;
        if (a.ext.exttype == 0) a.ext.exttype = 6;
        if (a.ext.exttype == 6 || a.ext.exttype == 8) a.ext.size64 = size;
    } else if (a.ext.exttype == 8) {
        a.ext.size64 = size;
        a.size = 0xffffffffu;
    } else {
        a.size = (uint32_t)size;
        if (a.ext.exttype == 6) a.ext.exttype = 0;
    }
}

int uca_exttype(const uca *u)
{
    if (is_ux(u)) return UA(u).ext.exttype;
    if (u->catype == UCA_NT) return NT(u).ext.exttype;
    return 0;
}

void uca_set_exttype(uca *u, int exttype)
{
    if (is_ux(u))
        UA(u).ext.exttype = exttype;
    else if (u->catype == UCA_NT)
        NT(u).ext.exttype = exttype;
}

static char empty_path[1];
static char *empty_path_p = empty_path;

char *uca_hardlink_path(const uca *u)
{
    char *p = is_ux(u) ? UA(u).ext.path : u->catype == UCA_NT ? NT(u).ext.path : nullptr;
    return p != nullptr ? p : empty_path;
}

void uca_set_hardlink_path(uca *u, char *path)
{
    char **slot = is_ux(u) ? &UA(u).ext.path : u->catype == UCA_NT ? &NT(u).ext.path : nullptr;
    if (slot == nullptr) return;
    if (*slot != path) free(*slot);
    *slot = path;
}

char **uca_hardlink_path_addr(uca *u)
{
    if (is_ux(u)) return &UA(u).ext.path;
    if (u->catype == UCA_NT) return &NT(u).ext.path;
    /* Callers only read through it; the static text stays empty. */
    empty_path_p = empty_path;
    return &empty_path_p;
}

char *uca_symlink_path(const uca *u)
{
    return is_ux(u) ? UA(u).ext.path : nullptr;
}

odirentry *uca_odir(const uca *u)
{
    return is_ux(u) ? UA(u).ext.odir : nullptr;
}

void uca_set_odir(uca *u, odirentry *list)
{
    if (is_ux(u)) UA(u).ext.odir = list;
}

/* The directory list of a kind-3 record: the extension's, or the one inside a shadow-copy or OSSR entry. */
static dosdirentry **nt_dir(const uca *u)
{
    ntextattr &e = const_cast<uca *>(u)->u.nt.ext;
    switch (e.exttype) {
    case 2:
        return &e.dir;
    case 4:
        return e.vss1 != nullptr ? &e.vss1->dir : nullptr;
    case 5:
        return e.vss != nullptr ? &e.vss->dir : nullptr;
    case 6:
        return e.ossr != nullptr ? &e.ossr->dir : nullptr;
    default:
        return nullptr;
    }
}

void *uca_direntry(const uca *u)
{
    if (is_ux(u)) return UA(u).ext.ndir;
    if (u->catype == UCA_NT) {
        dosdirentry **d = nt_dir(u);
        return d != nullptr ? *d : nullptr;
    }
    if (u->catype == UCA_NETWARE && NT(u).ext.exttype == 2) return NT(u).ext.dir;
    return nullptr;
}

void uca_set_direntry(uca *u, void *list)
{
    if (is_ux(u)) {
        UA(u).ext.ndir = (ndirentry *)list;
    } else if (u->catype == UCA_NT) {
        dosdirentry **d = nt_dir(u);
        if (d == nullptr) d = &NT(u).ext.dir;
        *d = (dosdirentry *)list;
    }
}

extattr *uca_ext64bitfile(uca *u)
{
    return u->catype == UCA_FSATTR ? &UA(u).ext : nullptr;
}

void uca_set_ext64bitfile(uca *u, const extattr *ext)
{
    if (u->catype == UCA_FSATTR) UA(u).ext = *ext;
}

uint32_t uca_ntattr(const uca *u)
{
    return is_nt(u) ? NT(u).ntattr : 0;
}

void uca_set_ntattr(uca *u, uint32_t bits)
{
    if (is_nt(u)) NT(u).ntattr |= bits;
}

void uca_clear_ntattr(uca *u, uint32_t bits)
{
    if (is_nt(u)) NT(u).ntattr &= ~bits;
}

uint32_t uca_kpattr(const uca *u)
{
    return is_nt(u) ? NT(u).kpattr : 0;
}

void uca_set_kpattr(uca *u, uint32_t bits)
{
    if (is_nt(u)) NT(u).kpattr |= bits;
}

void uca_clear_kpattr(uca *u, uint32_t bits)
{
    if (is_nt(u)) NT(u).kpattr &= ~bits;
}

void uca_set_is_reg(uca *u)
{
    if (is_ux(u)) {
        UA(u).type = (UA(u).type & ~0xffu) | 1;
    } else if (is_nt(u)) {
        NT(u).ntattr &= ~NTATTR_DIRECTORY;
        NT(u).kpattr &= ~KPATTR_DIRECTORY;
    }
}

void uca_set_dircont(uca *u)
{
    if (is_ux(u))
        UA(u).type |= UCA_TYPE_DIRCONT;
    else if (is_nt(u))
        NT(u).kpattr |= KPATTR_DIRCONT;
}

void uca_set_aes(uca *u)
{
    if (u->catype == UCA_UNIX)
        UA(u).type |= UCA_TYPE_AES;
    else if (u->catype == UCA_NT)
        NT(u).kpattr |= KPATTR_AES;
}

/* ---- shadow-copy and OSSR fields ---- */

VSS_ext_attr *uca_vss_props(const uca *u)
{
    if (nt_ext(u, 4)) return NT(u).ext.vss1 != nullptr ? NT(u).ext.vss1->vss : nullptr;
    if (nt_ext(u, 5) && NT(u).ext.vss != nullptr && NT(u).ext.vss->vss != nullptr)
        return NT(u).ext.vss->vss->rec;
    return nullptr;
}

vssextattr *uca_vss_extattr(const uca *u)
{
    return nt_ext(u, 5) && NT(u).ext.vss != nullptr ? NT(u).ext.vss->vss : nullptr;
}

/* Version of the shadow-copy record behind u: 1 for extension 4, the union's for 5, else 0. */
static int vss_version(const uca *u)
{
    if (uca_vss_props(u) == nullptr) return 0;
    return nt_ext(u, 4) ? 1 : NT(u).ext.vss->vss->version;
}

char *uca_vss_backup_level(const uca *u)
{
    return vss_version(u) == 3 ? uca_vss_props(u)->t[1] : nullptr;
}

long uca_vss_entry_type(const uca *u)
{
    int v = vss_version(u);
    if (nt_ext(u, 4) && v == 1) return (long)uca_vss_props(u)->entry_type;
    if (nt_ext(u, 5) && v >= 2) return (long)uca_vss_props(u)->entry_type;
    return -1;
}

unsigned long uca_vss_entry_flags(const uca *u)
{
    return vss_version(u) != 0 ? uca_vss_props(u)->entry_flags : 0;
}

char *uca_vss_saveset_name(const uca *u)
{
    int v = vss_version(u);
    if (v >= 1 && v <= 3) return uca_vss_props(u)->s[4];
    if (v >= 4) return uca_vss_props(u)->s[5];
    return nullptr;
}

static dosvssdirentry_v2 *vss_holder(uca *u)
{
    ntextattr &e = NT(u).ext;
    if (e.vss == nullptr) e.vss = (dosvssdirentry_v2 *)calloc(1, sizeof *e.vss);
    if (e.vss != nullptr && e.vss->vss == nullptr) e.vss->vss = (vssextattr *)calloc(1, sizeof(vssextattr));
    if (e.vss == nullptr || e.vss->vss == nullptr) return nullptr;
    e.exttype = 5;
    return e.vss;
}

static dosossrdirentry_v1 *ossr_holder(uca *u)
{
    ntextattr &e = NT(u).ext;
    if (e.ossr == nullptr) e.ossr = (dosossrdirentry_v1 *)calloc(1, sizeof *e.ossr);
    if (e.ossr != nullptr && e.ossr->ossr == nullptr)
        e.ossr->ossr = (ossr_extattr *)calloc(1, sizeof(ossr_extattr));
    if (e.ossr == nullptr || e.ossr->ossr == nullptr) return nullptr;
    e.exttype = 6;
    return e.ossr;
}

void uca_set_vss_direntry(uca *u, dosdirentry *list)
{
    if (u->catype != UCA_NT) return;
    dosvssdirentry_v2 *h = vss_holder(u);
    if (h != nullptr) h->dir = list;
}

void uca_set_vss_extattr(uca *u, VSS_ext_attr *rec, int version)
{
    if (u->catype != UCA_NT || version < 1 || version > VSS_VERSION_MAX) return;
    dosvssdirentry_v2 *h = vss_holder(u);
    if (h == nullptr) return;
    h->vss->version = version;
    h->vss->rec = rec;
}

void uca_set_ossr_direntry(uca *u, dosdirentry *list)
{
    if (u->catype != UCA_NT) return;
    dosossrdirentry_v1 *h = ossr_holder(u);
    if (h != nullptr) h->dir = list;
}

void uca_set_ossr_extattr(uca *u, OSSR_ext_attr_v1 *rec)
{
    if (u->catype != UCA_NT) return;
    dosossrdirentry_v1 *h = ossr_holder(u);
    if (h == nullptr) return;
    h->ossr->version = 1;
    h->ossr->rec = rec;
}

void uca_copy_hardlink_path(uca *, const char *)
{
    fputs("uca_copy_hardlink_path: not supported\n", stderr);
    abort();
}

bool_t xdr_bxrattr(XDR *xdrs, uca *u)
{
    int kind = CA(catype)(u);
    if (kind == UCA_NT || kind == 5) return xdr__ntattr(xdrs, &u->u.nt);
    return xdr_unixattr(xdrs, &u->u.ux.ua);
}
