/*
** Save-set dependency checks: whether the earlier save sets of a client and
** save-set name form an intact chain down to a full, at which level and on
** which anchor a new backup runs, and (synthetic full) the chain members.
*/
#pragma once

#include "bxr/lib/media/mmdb_rec.h"
#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_errinfo.h"
#include "liblocal/kp_time.h"

#define CSC_OP_SYNTH_FULL 1 /* a synthetic full from the chain */
#define CSC_OP_LEVEL 2      /* a backup at a requested level */
#define CSC_OP_CATCHUP 4    /* a catch-up incremental */
#define CSC_OP_MASK 7       /* the operation bits of csc_input.flags */
#define CSC_REHYDRATE 0x8   /* rehydration of a deduplicated backup */

#define CSC_NO_CHAIN 0    /* no walked chain (also after a failure) */
#define CSC_SINGLE 1      /* one save set qualifies (rehydration) */
#define CSC_CHAIN 3       /* the walk reached a full, or a catch-up found nothing */
#define CSC_FULL_NEWEST 4 /* synthetic full: the newest eligible save set is a full */

#define CSC_NAME_MAX 12288 /* bytes of a save-set name compared or kept */
#define CSC_CLIENT_MAX 64  /* characters of the client kept for messages */

typedef struct csc_node {
    struct csc_node *next; /* following node, or null */
    ss_t *ss;              /* the record (owned by whoever owns the list) */
    int64_t cloneid;       /* 0: no particular clone */
} csc_node;

typedef struct csc_input {
    const char *client;    /* client; required without ss_list */
    const char *ss_name;   /* save-set name; required without ss_list */
    csc_node *ss_list;     /* candidates given by the caller, or null */
    time64_t start_time;   /* lower end of the time range */
    time64_t end_time;     /* upper end; 0 means 0x7ffffffe */
    uint32_t flags;        /* CSC_OP_ value, CSC_REHYDRATE */
    int32_t level;         /* requested level (CSC_OP_LEVEL) */
    int32_t backup_mode;   /* 0 file system, 1 block based */
    int32_t name_fallback; /* non-zero: a case-insensitive name match is accepted */
} csc_input;

typedef struct csc_output {
    int32_t status;          /* CSC_ value */
    int32_t level;           /* level of the new backup */
    time64_t time;           /* anchor time of the new backup */
    csc_node *valid_ss_list; /* synthetic full: the members, newest first (owned) */
    int32_t valid_ss_cnt;    /* elements of valid_ss_list */
    char *ss_name;           /* the name that matched (heap), or null */
    attrlist attrs;          /* attributes for the new save set (owned) */
    int32_t stream_count;    /* streams of a newest full, else 0 */
} csc_output;

typedef struct csc_link_state {
    int count;            /* members appended */
    int level;            /* level of the last member appended */
    time64_t first_btime; /* backup time of the first member */
    int have_range;       /* 1 once a range start is known */
    time64_t range_start; /* start of the first member's index time range */
    time64_t range_end;   /* its end */
    time64_t next_link;   /* the next expected link time */
} csc_link_state;

/*
** Decides the chain, level, anchor and attributes of a new backup from the
** save sets of in (client and name, or in->ss_list) into out, which is
** cleared first. Null on success; else the error (caller frees with
** err_free), out->status then CSC_NO_CHAIN or CSC_FULL_NEWEST. The caller
** releases out with free_pss_ss_list; the member records of a caller-given
** ss_list stay in the caller's nodes as well, so that caller frees only its
** nodes (free_csc_chain with free_records 0).
*/
errinfo *expand_pss_ss(const csc_input *in, csc_output *out);

/*
** The save sets of client named name from start to end (0: any) into *result
** (heap, free with __krzm_xdr_free_pointer of xdr_ssr_rslt), with snapshots
** removed; the matched name (heap, caller frees) into *matched and the newest
** finished full's save time into *latest_full. consolidate keeps only that
** full and the later level save sets; fallback accepts a case-insensitive
** name. name may lose a trailing separator for a retry but is as given on
** return. Null on success, else the error and nothing allocated.
*/
errinfo *expand_pss_ss_range(const char *client, char *name, time64_t start, time64_t end, int consolidate,
                             int fallback, time64_t *latest_full, char **matched, ssr_rslt **result);

/* Null when ss may join a chain; *anchor receives its anchor time (0 first). */
errinfo *check_ss_eligible(const ss_t *ss, int strict, time64_t *anchor, int first, int rehydrate);

/* Moves *pos to the rehydration source of a rehydrated, no longer browsable save set. */
void skip_to_rehydration_source(csc_node **pos);

/* Appends node to members at st->count and checks its index time range link. */
errinfo *link_ss_index_range(csc_node *node, csc_link_state *st, int strict_last, int strict_first,
                             csc_node **members);

/* Frees the list, every record, the name and the attributes of out (null ignored); out is cleared. */
void free_pss_ss_list(csc_output *out);
/* free_pss_ss_list, then frees out itself. */
void free_csc_output(csc_output *out);
/* Frees the nodes of list, and their records when free_records is non-zero. */
void free_csc_chain(csc_node *list, int free_records);

/* Orderings for list_sort of csc_node lists (arguments: addresses of node pointers). */
int cmp_ss_time_asc(const void *a, const void *b);
int cmp_ss_time_desc(const void *a, const void *b);
int cmp_ss_client_name_time(const void *a, const void *b);
