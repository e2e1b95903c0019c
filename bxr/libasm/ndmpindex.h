/*
** NDMP index entries: the client attributes of a save record made from one
** record of an NDMP file history (instead of a file's status), the made-up
** record of a folder the history did not describe, and, for a folder an
** earlier save recorded, that folder's entries merged into the one being
** recorded, its continuation folders resolved first.
*/
#pragma once

#include "bxr/lib/bxrsvr/srlookup.h"
#include "bxr/lib/storage/clientattr.h"
#include "bxr/libasm/asmsv.h"

#include <stdint.h>

/* One record of an NDMP file history, as the file-history reader hands it over. */
typedef struct ndmp_fh_rec {
    uint64_t fileno;         /* file number (the node of the history) */
    uint64_t ndmp_fileid;    /* NDMP file id; 0 when the server gave none */
    uint64_t size;           /* size in bytes */
    int64_t mtime;           /* modification time */
    int64_t atime;           /* access time */
    int64_t ctime;           /* change time */
    uint32_t mode;           /* type and permission bits (mode & 0xF000 the type) */
    uint32_t uid;            /* owner */
    uint32_t gid;            /* group */
    uint32_t nlink;          /* link count */
    uint32_t win_attributes; /* Windows attributes (kept in namespace 2) */
    int32_t ns;              /* the record's namespace */
} ndmp_fh_rec;

/* Mode of a made-up folder: a folder with permissions 1777. */
#define NDMP_MADE_UP_DIR_MODE 0x43FFu
/* Flag words of the NT form: every record, and the root folder "/" besides. */
#define NDMP_NT_KPATTR 0x20440000u
#define NDMP_NT_KPATTR_ROOT 0x10000000u

/*
** A routine of the hook slot: (save state, record, client attributes) -> 3,
** or 4 for a file that is skipped, 5 when nothing could be made. The record
** is an ndmp_fh_rec for ndmp_ca_ux_setup, an earlier save_record entry (or
** null) for ndmp_ca_fill.
*/
typedef int (*ndmp_ca_routine)(asm_sv *sv, const void *record, uca *u);
/* The process-wide hook slot through which the NDMP index save builds client attributes (not locked). */
extern ndmp_ca_routine Ndmp_ca_hook;

/*
** Fills u afresh from the file-history record fh (an ndmp_fh_rec, not
** null): the NT form in client namespace 2, else the UNIX form; a folder
** takes over sv's entry list (sv's list is left empty). 3, or 4 after
** message 75161 for a file type it does not know (u then holds no list).
*/
int ndmp_ca_ux_setup(asm_sv *sv, const void *fh, uca *u);
/*
** With earlier (a saverec_entry), u becomes a copy of its client attributes
** holding sv's entry list (taken over) in place of the earlier one's; without
** it, the attributes of a made-up folder (NDMP_MADE_UP_DIR_MODE, all three
** times now, the client's namespace) through ndmp_ca_ux_setup. 3, or 5.
*/
int ndmp_ca_fill(asm_sv *sv, const void *earlier, uca *u);
/* Sets the hook slot to ndmp_ca_fill. */
void ndmp_use_ca_fill(void);
/* Sets the hook slot to ndmp_ca_ux_setup; the routine now in the slot. */
ndmp_ca_routine ndmp_use_ca_ux_setup(void);

/*
** The earlier save record of sv's folder (sv_name) by name as of now, every
** continuation entry of its list replaced by the entries of its continuation
** folder (message 4166 for one that cannot be found; the list then stops
** there). Null when there is none; free with free_saverec_entry.
*/
saverec_entry *ndmp_fetch_dir_record(asm_sv *sv);
/*
** Moves the entry list out of u (the earlier record's attributes) and adds
** to sv's entry list every earlier entry it lacks (a current name equal to
** it, or beginning with it followed by the folder separator, counts as
** there); the rest is freed. 1 when something was added, else 0.
*/
int ndmp_merge_dir_entries(asm_sv *sv, uca *u);

/* Writes only the save record of u for sv's entry and ends its save file; 3, or 5. */
int ndmp_save_record_only(asm_sv *sv, uca *u);
/*
** Saves sv's folder entry (status st) with the earlier record's entries
** merged in: installs ndmp_ca_fill, fetches and merges the earlier record,
** resets the NDMP index tape position and runs save_file. Its result.
*/
int ndmp_fetch_merge_save(asm_sv *sv, void *st);
