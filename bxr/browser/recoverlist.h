/*
** The recover state of one process and the recover list built from the
** marks of the browse tree: one group per save time, each a chain of chunks
** of the save stream to read, the file-id hash, the common path of the
** requested files and the destination the files are written into.
*/
#pragma once

#include "bxr/browser/browsetree.h"
#include "bxr/lib/media/objrec.h"
#include "liblocal/kp_attrlist.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Chunks one chunk block of the recover list holds at most. */
#define RLIST_BLOCK_CHUNKS 4096
/* Bytes counted in chunk_bytes for each block and each slot. */
#define RLIST_CHUNK_BYTES 24
/* Buckets of the file-id hash. */
#define FILEID_BUCKETS 32
/* Bytes of the user text buffer prepare_recover fills. */
#define RECOVER_TEXT_SIZE 24832

/* Counters of one recover; changed through recover_count_add while recover threads run. */
typedef struct recover_counters {
    uint64_t total_files;     /* files requested */
    uint64_t recovered_files; /* files recovered (or skipped as present, excluded) */
    uint64_t failed_files;    /* files that failed */
    uint64_t remaining_files; /* files still to come */
    uint64_t recovered_bytes; /* bytes of recovered files; the estimate while the list is built */
    uint64_t unexpanded;      /* marked entries without a save time */
    uint64_t ndmp_bytes;      /* bytes of marked NDMP files */
    uint64_t est_blocks;      /* space estimate in 512-byte blocks */
    uint64_t space_needed;    /* save-stream bytes of the listed entries */
    uint64_t space_asked;     /* bytes of the chunks requested */
    uint64_t chunk_bytes;     /* bytes allocated for chunk tables */
    uint64_t chunk_count;     /* chunks in the recover list */
    uint64_t backup_count;    /* save-time groups in the recover list */
} recover_counters;

/* The process-wide recover state; every field starts zero unless noted. */
typedef struct recover_state {
    recover_counters n;               /* the counters */
    char dest_host[BROWSE_PATH_SIZE]; /* destination host of a directed or NDMP recover; "" local */
    char *common_path;                /* most common path of the requested files (heap), or null */
    int common_path_fixed;            /* set_common_path chose it: not recomputed */
    char start_dir[BROWSE_PATH_SIZE]; /* local working folder saved by prepare_recover */
    int dest_created;                 /* enter_destination made the relocation folder in this recover */
    rlist_t *recover_list;            /* one group per save time, ascending, or null */
    entry **fileid_hash;              /* FILEID_BUCKETS chains through e_hashnext (heap), or null */
    char **ss_paths;                  /* paths of a recover by backup ID while it runs, or null */
    int catch_signals;                /* callers of recoverfiles catch signals; 1 */
    int skip_create_test;             /* enter_destination does not test file creation */
    int no_time_lines;                /* the start and completion time lines are not printed */
    int flatten;                      /* files are recovered by base name into one folder */
    int server_independent;           /* the session is server-independent */
} recover_state;

extern recover_state Recover;       /* the one recover state */
extern char Dest[BROWSE_PATH_SIZE]; /* relocation folder in browse form; "" = original location */

/* 1 in verify mode (the thread's save-module mode is not 'r'): the texts say "verify". */
int recover_verifying(void);

/*
** Adds amount (modulo 2^64: -1 subtracts) to counter, under the counter
** mutex while one is set and can be locked, else without it.
*/
void recover_count_add(uint64_t *counter, uint64_t amount);
/* Takes one from counter unless it is 0, as one step under the counter mutex while one is set. */
void recover_count_drop(uint64_t *counter);
/* The value of counter, read under the counter mutex while one is set (stream threads may be adding). */
uint64_t recover_count_get(const uint64_t *counter);
/* The counter mutex of recover_count_add (a kp_mutex, or null for none); set by the stream reader. */
void set_recover_count_mutex(void *mutex);

/*
** Lock and unlock the recover-list mutex (made on first use). The lock is
** recursive: each rhead_lock of a thread needs its own rhead_unlock.
*/
void rhead_lock(void);
void rhead_unlock(void);
/* 1 when the calling thread holds the recover-list lock, else 0. */
int rhead_held(void);

/*
** Rebuilds the recover list from the marks of the tree; pool (may be null)
** names the pool whose clones are to be read. Entries get E_REQUESTED.
*/
void build_recover_list(const char *pool);
/*
** build_recover_list (null) for the files a running recover still waits
** for: total_files and recovered_bytes, which that recover already counts,
** are left as they are.
*/
void rebuild_recover_list(void);
/* The tree walk of build_recover_list below ep; path is a BROWSE_PATH_SIZE scratch buffer. */
void collect_marked(entry *ep, char *path);
/* Clears E_REQUESTED, E_RECEIVED and 0x400 and the hard-link and hash links in ep's subtree. */
void clear_recover_marks(entry *ep);
/* The chain through e_listnext sorted by e_offset, equal offsets kept in chain order. */
entry *sort_by_offset(entry *chain);
/* Frees the recover list (under the lock) and the file-id hash. */
void free_recover_list(void);
/* Entries of the recover list's groups, chunks and blocks, for reports and tests. */
uint32_t rlist_block_count(const rlist_t *group);

/* The entry of the file-id hash for the device, inode and save time given, unlinked; or null. */
entry *fileid_hash_find(uint64_t device, uint64_t inode, int64_t savetime);

/* Narrows the common path to path (browse form): 1, or 0 when memory is short. */
int update_common_path(const char *path);
/* Sets the common path from path (native form) and keeps it: 1, or 0 when memory is short. */
int set_common_path(const char *path);
/* The common path, "/" while none is known. */
const char *get_common_path(void);
/* Copies Dest, or else the common path, into buf (native form when asked): 1 original location, 0 relocation.
 */
int get_destination(char *buf, int native);

/* 1 go on, 0 stop: the space estimate asked of the user. */
int confirm_space(void);
/*
** Puts a question to the user: prints text and gives the answer in answer
** (size bytes); this program answers "yes" whatever question and def say.
*/
char *ask_question(const char *text, char *answer, size_t size, const char *question, const char *def);

/* Sets catch_signals, skip_create_test and no_time_lines. */
void set_recover_catch_signals(int on);
void skip_create_test(void);
void suppress_time_lines(void);
/* Records the server-independent switch of the session. */
void set_server_independent(int on);
/* The browse time. */
void set_browse_time(time64_t when);
time64_t get_browse_time(void);
/* The client whose backups are recovered; a null client sets EINVAL and changes nothing. */
void set_recover_client(const char *client);
const char *get_recover_client(void);
/* The index application type of the browse session. */
int get_recover_itype(void);
/*
** A copy of the client's name fit for file names (each of " * / : < > ? \ |
** made '-'), made once: 0, or -1 when no client is set. The copy is
** client_fname.
*/
int client_file_name(void);
extern char *client_fname;

/* Callbacks of a string-keyed hash table: free a key, free a value (both ignore null), compare keys. */
void recover_hash_free_key(void *key);
void recover_hash_free_value(void *value);
int recover_hash_compare(const void *a, const void *b);

#ifdef __cplusplus
}
#endif
