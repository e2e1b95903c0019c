/*
** Pooled appliance connection tables: one process-wide table per host, user
** and device path lends connections to operations and takes them back; an
** open file or directory keeps its entry until it is closed. All tables and
** entries are guarded by one mutex; connects and closes run outside it on
** entries whose state keeps other borrowers away.
*/
#pragma once

#include "bxr/lib/storage/fsys.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Entry states. */
#define ZQ_CE_FREE 0
#define ZQ_CE_CONNECTING 1
#define ZQ_CE_CLOSING 2
#define ZQ_CE_INUSE 3
#define ZQ_CE_IDLE 4
#define ZQ_CE_RESERVED 5

/* One entry: at most one connection and one open file or directory on it. */
typedef struct zq_centry {
    int cd;         /* connection descriptor, -1 when none */
    int fd;         /* open file descriptor or directory stream, -1 when none */
    char *path;     /* path of the open file (heap), or null */
    int is_dir;     /* 1 while fd is a directory stream */
    int state;      /* ZQ_CE_* */
    uint64_t owner; /* owner key, 0 when not owned */
} zq_centry;

/* Counts of a table's entries by state. */
typedef struct zq_ccount {
    int inuse, idle, reserved, connecting, closing; /* per state */
} zq_ccount;

/*
** Sets up (or finds) the table of record's parameters with record as owner,
** loading the appliance library on first use (flags: the library path, or
** null for the standard library). max_open < 1, max_idle < 0 and reserve < 0
** take the defaults; with reserve set the record gets a dedicated connection.
*/
errinfo *zq_connection_init(zqinfo *record, const char *flags, int max_open, int max_idle, int reserve,
                            int waiting, int raise_debug);
/* zq_connection_init with the extended record's owner identity as owner. */
errinfo *zq_connection_init_ext(zqinfo_ext *record, const char *flags, int max_open, int max_idle,
                                int reserve, int waiting, int raise_debug);
/* Ends the record's use of its table; the last user outside waiting mode unloads the library. */
errinfo *zq_connection_fini(zqinfo *record);
errinfo *zq_connection_fini_ext(zqinfo_ext *record);
/*
** Ends only record's own use of its table, whatever the process's table
** policy: its dedicated connection and the entries it owns are closed, other
** records' entries and open files stay. Where tables count their users
** (auto-removal) the last one leaving frees the table, and the last table
** the library; otherwise the table, shared uncounted by every record of the
** same parameters, stays for them and later users, and the library with it.
*/
errinfo *zq_connection_leave(zqinfo *record);
/* Lends an entry in use (state 3) owned by owner: *entry, null on failure. */
errinfo *zq_connection_get(zqinfo *record, void *owner, zq_centry **entry);
/* Returns an entry after a stateless operation whose result was err (not released here). */
errinfo *zq_connection_end(zqinfo *record, void *owner, zq_centry *entry, errinfo *err);
/* Returns the entry holding connection cd (force: disconnect it). */
errinfo *zq_ctable_close_cd(zqinfo *record, void *owner, int cd, int force);
/* Closes the file or directory fd and returns its entry; an unknown fd succeeds. */
errinfo *zq_ctable_close_fd(zqinfo *record, void *owner, int fd);
/* The descriptor of a file of record's table open at path (exact match), or -1. */
int zq_ctable_fd_by_path(const zqinfo *record, const char *path);
/* The path of the file open as fd into name (4096 bytes; empty when unknown). */
errinfo *zq_get_filename_by_fd(zqinfo **record, void *owner, int fd, char *name);
/* Recalls the file open as fd from the cloud tier. */
errinfo *zq_ctable_recall_fd(fsys_handle *h, void *owner, int fd);
/*
** Recalls path from the cloud tier on the handle's appliance record (a
** pooled record borrows a connection as itself): starts the movement and
** polls it until it completes, fails, or *cancel (may be null) is set.
*/
errinfo *zq_move_to_active_tier(fsys_handle *h, const char *path, const volatile int *cancel);
/* Checks that the record's device path exists (one reconnect on 290034 or numbers 103 and 4). */
errinfo *zq_verify_device_path(fsys_handle *h);
/* Sets path's retention time on a borrowed connection. */
errinfo *zq_set_retention_time(zqinfo *record, const char *path, int64_t time);
/* Sends text to the appliance's log on a borrowed connection of record. */
errinfo *zq_log_to_zqos(const char *text, zqinfo *record);
/* The host to connect to: "ZFC-" + service name with the fibre-channel flag, else the host (new text). */
char *get_zq_hostname_for_connect(const zqinfo *record);
/* Switches the retention-lock check of opens on (non-zero) or off. */
void set_arl_check(int on);
/* Runs the retention-lock check of an open once per thread on a borrowed connection. */
void zq_arl_check(zqinfo *record, int cd);
/* Closes every table, then sets the defaults (max_open, max_idle) and the auto-removal flag. */
void zq_wrapper_init(int max_open, int max_idle, int auto_remove);
/* Closes and frees every table. */
void zq_wrapper_fini(void);
/* In a child process: forgets the inherited tables without closing anything. */
void zq_wrapper_reset(int max_open, int max_idle);
/* Waiting mode only: shuts the appliance library down. */
void zq_libshared_cleanup(void);
/* Closes every table and shuts the library down. */
void zq_cleanup(void);
/* The counts of record's table (0 when none): the number of entries not free, *c by state. */
int zq_ctable_count_for(const zqinfo *record, zq_ccount *c);
/* The owner key of owner (0 for null). */
uint64_t zq_owner_key(const void *owner);

#ifdef __cplusplus
}
#endif
