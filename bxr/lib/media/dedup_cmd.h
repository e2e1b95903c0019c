/*
** Commands of a de-duplication node: the backup product's console front end
** ("bxrpondcli"), node tool ("bxroruvel"), engine command
** ("bxrquillet_local") and remote execution client ("bxrexec") run as child
** processes with fixed command lines, their output captured in a temporary
** file, waited for, and their exit status and output lines turned into a
** result message.
*/
#pragma once

#include "liblocal/kp_errinfo.h"
#include "liblocal/kp_vallist.h"

#include <stdint.h>
#include <sys/types.h>

/* Parse modes: how a failed command is explained. */
#define DEDUP_PARSE_PLAIN 0   /* exit code only */
#define DEDUP_PARSE_DELETE 2  /* console event codes of a backup deletion */
#define DEDUP_PARSE_CLIENT 3  /* console event codes of a client registration */
#define DEDUP_PARSE_USER 4    /* console event codes of a user check or node registration */
#define DEDUP_PARSE_DOMAIN 6  /* console event codes of a domain creation */
#define DEDUP_PARSE_QUERY 7   /* output read by the caller (replication node) */
#define DEDUP_PARSE_PLAIN_P 8 /* as 0; a remote console command gets "-P" and no debug level */
#define DEDUP_PARSE_REPLICA 9 /* the engine command's error and exit-code lines */

#define DEDUP_ARGV_MAX 4096       /* entries of an argument vector */
#define DEDUP_DELETE_RUN 20       /* labels of one node tool deletion run */
#define DEDUP_LINE_MAX 1024       /* bytes of an output line read */
#define DEDUP_REPLICA_BACK 144000 /* seconds a replica deletion's date lies before the snap-up time */

/* The current deletion child, filled by the host program's reaper through check_for_dedup_child. */
typedef struct dedup_delete_child {
    volatile int32_t pid;    /* its process id, 0 for none */
    volatile int32_t status; /* its wait status once reaped */
    volatile int32_t exited; /* 1 once the reaper recorded it */
} dedup_delete_child;
extern dedup_delete_child Dedup_delete_child;

/* The reaper hook: 1 (status recorded) when pid is the recorded deletion child, else 0. */
int check_for_dedup_child(pid_t pid, int status);

/* One status line of a node tool deletion. */
typedef struct oruvel_ss_entry {
    char *ssid;     /* the save-set id (heap) */
    int32_t status; /* 0 deleted */
    char *msg;      /* its message (heap), or null */
} oruvel_ss_entry;

/* The result of delete_oruvel_ssl. */
typedef struct oruvel_ssl {
    int32_t nsubmitted;       /* labels submitted */
    int32_t nentries;         /* status entries read */
    uint32_t failed;          /* some run or the status count failed */
    char *msg;                /* summary message (heap), or null */
    oruvel_ss_entry *entries; /* the entries (heap), or null */
} oruvel_ssl;

/* Frees r with its entries and texts (null ignored). */
void free_oruvel_ssl(oruvel_ssl *r);

/* ---- commands (host null or this host: here; else through the remote execution client) ---- */

/* A console command text (no ';') with output to fd (-1: none) and parse mode 0 to 9. */
errinfo *run_oruvel_pondcli(const char *host, const char *command, int fd, int mode);
/* Deletes one backup (snap-up) of client; a domain under "/REPLICATE/" deletes its replica here. */
errinfo *delete_oruvel_ss(const char *client, const char *host, const char *snaptime, const char *label,
                          const char *domain, const char *user, const char *password);
/* Checks user and password on the node (domain may be null). */
errinfo *verify_oruvel_user(const char *host, const char *user, const char *password, const char *domain);
/* Registers client in domain on the node. */
errinfo *create_oruvel_client(const char *client, const char *host, const char *domain);
/* Creates domain on the node. */
errinfo *create_oruvel_domain(const char *host, const char *domain);
/* Registers the node host with user, password and domain. */
errinfo *create_oruvel_node(const char *host, const char *user, const char *password, const char *domain);
/* Updates the node host's user and password (domain may be null). */
errinfo *update_oruvel_node(const char *host, const char *user, const char *password, const char *domain);
/*
** Deletes the backups of labels on node host in runs of 20 through the
** node tool; the result (free_oruvel_ssl) holds one entry per status line
** read; null only without memory.
*/
oruvel_ssl *delete_oruvel_ssl(const char *host, const char *user, const char *password, vallist labels);

/* ---- the output readers ---- */

/* The replication node of a query's output (mode 7 only) into node (64 bytes); 60832 when none. */
errinfo *parse_pondcli_server_call_result(const char *file, int mode, char *node);
/* The node tool's error line (6211), else 80678. */
errinfo *parse_bxroruvel_log_for_err(const char *file);
/* The engine command's exit-code line: 10027 success, else 69532 or 69533; none 74281 or 60840. */
errinfo *parse_quillet_log_for_err(const char *file);
/* The first console event line judged for mode; none 60840. */
errinfo *parse_pondcli_log_for_err(const char *file, int mode);
/* The result of console event code with message for mode. */
errinfo *check_pondcli_event_code(int mode, int code, const char *message);

/* ---- starting and waiting ---- */

/*
** Starts argv (null-terminated, the caller's) on host as user (null:
** "root", defaulted), with its output in a new file (*outfile, heap; modes
** other than 0 and 8 without fd) or on fd; *pid the child, *remote 1 when
** it runs through the remote execution client.
*/
errinfo *spawn_cmd(char **argv, const char *host, const char *user, const char *password, int verbose,
                   int flags, int fd, int mode, pid_t *pid, char **outfile, int *remote);
/* spawn_cmd, dedup_waitchild, and the removal of the output file. */
errinfo *run_spawn_cmd(char **argv, const char *host, const char *user, const char *password, int verbose,
                       int flags, int fd, int mode);
/* Waits for pid without limit and judges its end. */
errinfo *dedup_waitchild(pid_t pid, const char *outfile, int mode, int remote);
/* As dedup_waitchild for the deletion child recorded in Dedup_delete_child (also when reaped elsewhere). */
errinfo *dedup_waitchild_for_delete(pid_t pid, const char *outfile, int mode, int remote);
/* Judges wait status of pid: its exit code, else its output for mode. */
errinfo *dedup_waitchild_handle(pid_t pid, int status, const char *outfile, int mode, int remote);

/* Test seam: the pause of dedup_waitchild_for_delete's poll (default snooze; null restores it). */
void dedup_cmd_set_pause(void (*pause)(unsigned int seconds));
