/*
** The save-operations string of a save ("-o"): the reader of one
** KEYWORD:token=value entry, and the routine that applies the entries the
** walker understands. Also the checkpoint-restart switch of a save's options.
*/
#pragma once

#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_time.h"

#include <stdint.h>

/* Bytes of each part of the reader's work area. */
#define SAVEOPS_PART_SIZE 12288

/* The reader's work area (36872 bytes), cleared by each read. */
typedef struct saveops_work {
    char keyword[SAVEOPS_PART_SIZE]; /* the keyword without its colon */
    char token[SAVEOPS_PART_SIZE];   /* text between the keyword and '=' */
    char value[SAVEOPS_PART_SIZE];   /* text after '=' up to ';' or the end */
    uint64_t word;                   /* unused, cleared */
} saveops_work;

/* What the save-operations string sets for a walk. */
typedef struct saveops_walk {
    int sv_idx_lookup_ren_dir; /* 0 unset, 1 off, 2 on (renamed-folder detection through the index) */
    time64_t sv_timelo;        /* index time range, seconds; 0 when none */
    time64_t sv_timehi;        /* end of the range */
    int sv_checkpoint_by_file; /* 1 by file, 2 the default granularity; untouched without checkpoint restart
                                */
    int64_t sv_modified_asof;  /* modified-as-of time */
    const char *sv_level;      /* the level name in force (a constant text) */
    attrlist sv_options;       /* the save's options (checkpoint restart), or null */
} saveops_walk;

/*
** Reads the entry of keyword (with its colon, "RENAMED_DIRECTORIES:") from
** str into work. *next (may be null) gets the position after the ';' that
** ends the value (null when the value ends the string); without next a
** keyword found twice is refused. *found (may be null) is 1 when the keyword
** occurs. Returns work when a token and a value were read, else null.
*/
saveops_work *get_saveops_info(const char *str, const char *keyword, const char **next, int *found,
                               saveops_work *work);

/* Applies the entries of str the walker understands to walk (see saveops_walk). */
void process_other_saveops(const char *str, saveops_walk *walk);

/* True when options (the save's) exist and switch checkpoint restart on. */
int sv_cr_enabled(attrlist options);
/* True when "Checkpoint enabled" is "Enabled" (any case) in list. */
int attrlist_has_checkpoint_enabled(attrlist list);
