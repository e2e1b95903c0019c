/*
** Client attributes in memory: the decoded record uca, whose kind says which
** layout it holds, and the process-wide table of replaceable operations
** through which all code reaches its fields.
*/
#pragma once

#include "bxr/lib/storage/dosattr.h"
#include "bxr/lib/storage/unixattr.h"
#include "bxr/lib/storage/vssattr.h"

#include <stddef.h>
#include <stdint.h>

struct saverec;

/* Client-attribute type tags (sr_catype). */
#define CATYPE_UNIX_1 0x01060286UL
#define CATYPE_UNIX_2 0x03051892UL
#define CATYPE_UNIX_3 0x05281983UL
#define CATYPE_UNIX_4 0x92051804UL
#define CATYPE_UNIX_5 0x92051805UL
#define CATYPE_FSATTR 0x12041952UL /* UNIX with file-system extensions */
#define CATYPE_ODOS_1 0x02111688UL /* DOS, older flag layout */
#define CATYPE_ODOS_2 0x11168802UL
#define CATYPE_ODOS_3 0x11168803UL
#define CATYPE_DOS_OBS 0x11168804UL /* obsoleted DOS type */
#define CATYPE_DOS_5 0x11168805UL
#define CATYPE_DOS_6 0x11168806UL /* with a flag fix-up */
#define CATYPE_NT 0x11168807UL
#define CATYPE_NETWARE_1 0x56061903UL
#define CATYPE_NETWARE_2 0x56061904UL
#define CATYPE_APPMETA 0x08081966UL /* application metadata wrapping another tag */
#define CATYPE_BSA 0x08061966UL     /* backup-API object descriptor */

/* Kinds of uca. */
#define UCA_UNIX 1
#define UCA_NT 3 /* DOS and NT */
#define UCA_FSATTR 4
#define UCA_NETWARE 5

/* UNIX type-word flags. */
#define UCA_TYPE_ASDF 0x80000000u
#define UCA_TYPE_DIRCONT 0x40000000u
#define UCA_TYPE_UTF8MBT 0x02000000u
#define UCA_TYPE_AES 0x01000000u

/* The decoded client attributes; zero-filled before decoding. */
typedef struct uca {
    union {
        fsattr ux;  /* kinds 1 and 4 (kind 1 leaves fs zero) */
        _ntattr nt; /* kinds 3 and 5 */
    } u;
    int32_t catype; /* kind: UCA_UNIX, UCA_NT, UCA_FSATTR, UCA_NETWARE */
} uca;

/* The operations: (return type, name, parameters, arguments). */
#define CA_OPERATIONS(X)                                                                                     \
    X(int, get, (struct saverec * sr, uca * u), (sr, u))                                                     \
    X(int, get_aes, (const uca *u), (u))                                                                     \
    X(uca *, alloc, (void), ())                                                                              \
    X(void, free, (uca * u), (u))                                                                            \
    X(size_t, sizeof, (void), ())                                                                            \
    X(int, catype, (const uca *u), (u))                                                                      \
    X(void, set_catype, (uca * u, int kind), (u, kind))                                                      \
    X(uint32_t, type, (const uca *u), (u))                                                                   \
    X(int, is_reg, (const uca *u), (u))                                                                      \
    X(int, is_dir, (const uca *u), (u))                                                                      \
    X(int, is_asdf, (const uca *u), (u))                                                                     \
    X(int, is_dircont, (const uca *u), (u))                                                                  \
    X(int, is_utf8mbt, (const uca *u), (u))                                                                  \
    X(void, set_utf8mbt, (uca * u, int on), (u, on))                                                         \
    X(int, is_pc_mtpath, (const uca *u), (u))                                                                \
    X(int, is_backup_api, (const uca *u), (u))                                                               \
    X(int, is_hardlink, (const uca *u), (u))                                                                 \
    X(int, is_symlink, (const uca *u), (u))                                                                  \
    X(int, is_odir, (const uca *u), (u))                                                                     \
    X(int, is_direntry, (const uca *u), (u))                                                                 \
    X(int, is_vssextattr, (const uca *u), (u))                                                               \
    X(int, is_ossr_extattr, (const uca *u), (u))                                                             \
    X(int, is_xdev_fileno, (const uca *u), (u))                                                              \
    X(int, has_fileid, (const uca *u), (u))                                                                  \
    X(int64_t, mtime, (const uca *u), (u))                                                                   \
    X(int64_t, atime, (const uca *u), (u))                                                                   \
    X(int64_t, ctime, (const uca *u), (u))                                                                   \
    X(unsigned long, nlink, (const uca *u), (u))                                                             \
    X(uint32_t, mode, (const uca *u), (u))                                                                   \
    X(uint32_t, uid, (const uca *u), (u))                                                                    \
    X(uint32_t, gid, (const uca *u), (u))                                                                    \
    X(unsigned long, rdev, (const uca *u), (u))                                                              \
    X(unsigned long, blocks, (const uca *u), (u))                                                            \
    X(unsigned long, fsid, (const uca *u), (u))                                                              \
    X(unsigned long, fileid, (const uca *u), (u))                                                            \
    X(uint64_t, size, (const uca *u), (u))                                                                   \
    X(void, set_size, (uca * u, uint64_t size), (u, size))                                                   \
    X(int, exttype, (const uca *u), (u))                                                                     \
    X(void, set_exttype, (uca * u, int exttype), (u, exttype))                                               \
    X(char *, hardlink_path, (const uca *u), (u))                                                            \
    X(void, set_hardlink_path, (uca * u, char *path), (u, path))                                             \
    X(char **, hardlink_path_addr, (uca * u), (u))                                                           \
    X(char *, symlink_path, (const uca *u), (u))                                                             \
    X(odirentry *, odir, (const uca *u), (u))                                                                \
    X(void, set_odir, (uca * u, odirentry * list), (u, list))                                                \
    X(void *, direntry, (const uca *u), (u))                                                                 \
    X(void, set_direntry, (uca * u, void *list), (u, list))                                                  \
    X(extattr *, ext64bitfile, (uca * u), (u))                                                               \
    X(void, set_ext64bitfile, (uca * u, const extattr *ext), (u, ext))                                       \
    X(uint32_t, ntattr, (const uca *u), (u))                                                                 \
    X(void, set_ntattr, (uca * u, uint32_t bits), (u, bits))                                                 \
    X(void, clear_ntattr, (uca * u, uint32_t bits), (u, bits))                                               \
    X(uint32_t, kpattr, (const uca *u), (u))                                                                 \
    X(void, set_kpattr, (uca * u, uint32_t bits), (u, bits))                                                 \
    X(void, clear_kpattr, (uca * u, uint32_t bits), (u, bits))                                               \
    X(void, set_is_reg, (uca * u), (u))                                                                      \
    X(void, set_dircont, (uca * u), (u))                                                                     \
    X(void, set_aes, (uca * u), (u))                                                                         \
    X(VSS_ext_attr *, vss_props, (const uca *u), (u))                                                        \
    X(vssextattr *, vss_extattr, (const uca *u), (u))                                                        \
    X(char *, vss_backup_level, (const uca *u), (u))                                                         \
    X(long, vss_entry_type, (const uca *u), (u))                                                             \
    X(unsigned long, vss_entry_flags, (const uca *u), (u))                                                   \
    X(char *, vss_saveset_name, (const uca *u), (u))                                                         \
    X(void, set_vss_direntry, (uca * u, dosdirentry * list), (u, list))                                      \
    X(void, set_vss_extattr, (uca * u, VSS_ext_attr * rec, int version), (u, rec, version))                  \
    X(void, set_ossr_direntry, (uca * u, dosdirentry * list), (u, list))                                     \
    X(void, set_ossr_extattr, (uca * u, OSSR_ext_attr_v1 * rec), (u, rec))                                   \
    X(void, copy_hardlink_path, (uca * u, const char *path), (u, path))

/*
** The default routines, uca_<operation>. Notes beyond the names:
** - uca_get decodes sr's client attributes into u by sr_catype (an
**   application-metadata tag is unwrapped first, replacing sr's tag and bytes);
**   1 when decoded. A failed decode leaves u zeroed apart from its kind. u is
**   a record of uca_alloc or a zero-filled one; what an earlier decode left in
**   it is released first, so one record serves file after file.
** - uca_alloc: a zeroed record of kind 3 in client namespace 2, else kind 1;
**   never null. uca_free releases its decoded strings and lists, then u.
** - The setters of strings and lists hand ownership to u (uca_free releases them).
** - uca_set_vss_extattr (version 1 to 5) and uca_set_ossr_extattr store the
**   record in the entry, allocating the entry on first use, and set the kind.
** - uca_copy_hardlink_path is never supported: it stops the process.
*/
#define CA_DECLARE_DEFAULT(ret, op, params, args) ret uca_##op params;
CA_OPERATIONS(CA_DECLARE_DEFAULT)
#undef CA_DECLARE_DEFAULT

/* The slots, ca_<operation>_func; empty until ca_init fills them. */
#define CA_DECLARE_SLOT(ret, op, params, args) extern ret(*ca_##op##_func) params;
CA_OPERATIONS(CA_DECLARE_SLOT)
#undef CA_DECLARE_SLOT

/* Fills every slot with its default routine; 1. Concurrent calls write the same values. */
int ca_init(void);
/* The module's second entry point: ca_init's result. */
int ca_module_init(void);

/* The slot of operation op, filled by ca_init when it is empty: CA(is_reg)(u). */
#define CA(op) (ca_##op##_func != nullptr ? ca_##op##_func : (ca_init(), ca_##op##_func))

/*
** The two decoders uca_get dispatches to; each accepts every tag and prints
** the message its table gives for the tags it cannot decode (for the name in
** sr_filename). 1 when decoded into u.
*/
int uca_get_unix(struct saverec *sr, uca *u);
int uca_get_dos(struct saverec *sr, uca *u);

/* Silences the calling thread's "unknown type" messages of the decoders. */
void set_DisableCattrMess(int flag);

/*
** Rewrites the counted DOS-style name in (NUL-ended) into out (outsize
** bytes, NUL-ended, cut short to fit): components joined by ':' after the
** first and '/' after each later one. Lengths running past the end of in stop
** the name there. Returns out.
*/
char *dosdcl_decode(char *out, size_t outsize, const char *in);

/*
** XDR of the attributes of u by its kind (read through the accessor table):
** kinds 3 and 5 as NT attributes, every other kind as UNIX attributes. 1 on
** success.
*/
bool_t xdr_bxrattr(XDR *xdrs, uca *u);
