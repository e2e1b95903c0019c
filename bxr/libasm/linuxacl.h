/*
** POSIX access and default ACLs of a saved file as sections of its stream:
** libacl bound at run time, the metadata hook table the save of one file
** calls, the writing and counting of the sections, their recovery, the
** handlers of other systems' ACL sections and the copy from path to path.
*/
#pragma once

#include "bxr/libasm/asmfile.h"

#include <stdint.h>

struct asm_sv;
struct uca;
struct asm_rcvfile;

/* Section types (version 0). */
#define ASDF_ACL_ACCESS_TYPEVERS 0x3800u
#define ASDF_ACL_DEFAULT_TYPEVERS 0x3900u
/* ACL flag in the type word of the client attributes: the file has an extended ACL. */
#define UCA_TYPE_ACL 0x20000000u
/* libacl's ACL types. */
#define KP_ACL_TYPE_ACCESS 0x8000
#define KP_ACL_TYPE_DEFAULT 0x4000

/*
** 1 when libacl is usable, else 0; bound once per process from the folder
** named by BXR_LIBACL_DIR when set, else from the loader's path. A missing
** library or function is a warning on standard error.
*/
int acl_avail(void);

/* A metadata hook of the save of one file (f may be null for the estimate). */
typedef void (*asm_meta_hook)(struct asm_sv *sv, struct uca *u, asmfile *f);
/* The hook phases: before the save record, after it, size estimate. */
enum { ASM_META_INIT, ASM_META_SAVE, ASM_META_COUNT, ASM_META_PHASES };
/* Fill the slots of the hook table: attribute slots, ACL slots, the empty third slots. */
void install_xattr_hooks(void);
void install_acl_hooks(void);
void install_extra_hooks(void);
/* Runs the three slots of phase (installing an empty slot's hooks first). */
void asm_meta_hooks(int phase, struct asm_sv *sv, struct uca *u, asmfile *f);
/* 1 when the entry u gets metadata sections: not a link, hard link, folder continuation or cross-device
 * entry. */
int asm_meta_applies(const struct uca *u);

/*
** Sets the ACL flag in u's type word when the file (f's descriptor, else its
** name) has an extended ACL. Without libacl such a file raises f's status to 4.
*/
void acl_linux_init(struct asm_sv *sv, struct uca *u, asmfile *f);
/* Writes the 0x3800 (and for a folder by name 0x3900) sections; f's status 4 or 5 on failure. */
void acl_linux_save(struct asm_sv *sv, struct uca *u, asmfile *f);
/* Adds the estimate of the ACL sections to the walk state's data total. */
void acl_linux_count(struct asm_sv *sv, struct uca *u, asmfile *f);

/*
** Applies one saved ACL of type (KP_ACL_TYPE_ACCESS or _DEFAULT) from a section
** body of length bytes to rf's target; sets the ACL-applied mark on success.
*/
void recoveracl(int type, struct asm_rcvfile *rf, const char *body, uint32_t length);
/* The handlers of sections 0x3800 and 0x3900. */
void recoveracl_access(struct asm_rcvfile *rf, const char *body, uint32_t length);
void recoveracl_default(struct asm_rcvfile *rf, const char *body, uint32_t length);
/* The handler of another system's ACL or metadata section of typevers; 0 when typevers is none of them. */
int recover_foreign_acl(uint32_t typevers, struct asm_rcvfile *rf);

/*
** Copies the access ACL of source, and for a folder its default ACL, onto
** target. 1 on success or when ACLs are not supported, 0 on failure (reported).
*/
int set_file_acls(const char *source, const char *target, int is_folder);
