/*
** The runner of the snapshot module's programs: a command starts on this
** host or through the remote-execution program bxrexec, its output goes to
** a log descriptor, and the log is read back for the completion words.
*/
#pragma once

#include "liblocal/kp_errinfo.h"

#include <string>

#define SNAPCMD_CHECK_LOG 0x1 /* after a good run on another host, read the log for its completion words */
#define SNAPCMD_NOWAIT 0x2    /* do not wait: *estat_or_pid gets the process id */
/* 0x4, 0x8 and 0x10 go to the process starter: new session, descriptors on /dev/null, cores folder. */

/* Completion-word modes of parse_output_for_error. */
#define SNAPCMD_LOG_SNAPCK 1  /* "BXRSNAPCK::success" against "BXRSNAPCK::failed", "...::Transient Error" */
#define SNAPCMD_LOG_EMPTY 2   /* a non-empty log is a failure */
#define SNAPCMD_LOG_SAVE 3    /* "completed savetime" */
#define SNAPCMD_LOG_RECOVER 4 /* "Completed the restore", "Completed the rollback" */

#define SNAPCMD_PRINT_MAX 12288 /* bytes of a printed command line */
#define SNAPCMD_ARGV_MAX 4096   /* entries of the argument vectors of the point-in-time operations */

/* Seconds between two looks at a running command (tests shorten it). */
extern unsigned int Snapcmd_poll_seconds;

/*
** Runs argv (null-terminated) on host (null: "localhost") and, unless
** flags hold SNAPCMD_NOWAIT, waits for it. With no user on this host the
** program starts directly; otherwise through "bxrexec -c host" with the
** command line, user (null: "root") and password (may be null) in the
** child's environment only, the password in the resource-attribute form,
** followed by extra_env (null or null-terminated NAME=value texts). verbose
** adds "-v", debug_level >= 1 adds "-D<n>" for bxrexec. Output and errors
** go to log_fd (negative: left as they are). *estat_or_pid (required) gets
** the exit status, or the process id with SNAPCMD_NOWAIT, 0 otherwise.
** Null, or 86990 (start), 86991 (reap), 4237 (signal), 4238 (non-zero
** status) or the out-of-memory error.
*/
errinfo *run_snapcmd(char *const argv[], const char *host, const char *user, const char *password,
                     int verbose, int debug_level, int flags, int log_fd, char *const extra_env[],
                     int *estat_or_pid);

/* A new kp_mkstemp template: the temporary folder, '/', "snap.", host cut to 21, ".XXXXXX". Caller frees. */
char *gen_logname(const char *host);

/*
** Reads the log on fd for the completion words of mode (SNAPCMD_LOG_*):
** 0 completed, 1 no word, an empty or unreadable log or a bad mode, 2 the
** check reported failure (any failure word wins over a success word). Mode
** 2 gives 1 for a non-empty log and 0 for an empty one. fd is left at 0.
*/
int parse_output_for_error(int fd, int mode);

/* Copies the whole of src_fd (from offset 0) to dest_fd; stops at the first failed write. */
void dump_logs(int dest_fd, int src_fd);

/*
** Prints prefix (null: none) and every argument followed by a blank, cut
** at SNAPCMD_PRINT_MAX bytes, password values masked.
*/
void print_snapcmd(const char *prefix, char *const argv[]);

/* Frees every entry of *argv up to the first null, then the array, and sets *argv to null; null is ignored.
 */
void free_str_vector(char ***argv);

/* ---- the frame of the point-in-time operations ---- */

/* Where one operation's command writes: the caller's descriptor, or a temporary log. */
typedef struct snap_log {
    char *name; /* the temporary log's name (heap), or null */
    int fd;     /* the descriptor the command writes to */
    int temp;   /* 1 when fd is the temporary log */
} snap_log;

/*
** Output of a command run on host: with temp, a temporary log named after
** name_host; else the caller's descriptor. Null, or 86994 when the log
** cannot be made.
*/
errinfo *snap_log_open(snap_log *log, int temp, const char *name_host, int caller_fd);
/* Copies a temporary log to caller_fd when that is above 0, then closes, unlinks and frees it. */
void snap_log_close(snap_log *log, int caller_fd, int copy);

/* A new zero-filled argument vector of SNAPCMD_ARGV_MAX entries; snap_argv_add copies text into the next free
 * entry (the last is kept null). */
char **snap_argv_new(void);
void snap_argv_add(char **argv, const char *text);
/* This host's name into buf (64 bytes) when name is null or empty, else name. */
const char *snap_host_or_local(const char *name, char *buf);

/*
** One point-in-time operation's command: argv runs on run_host with its
** output in a temporary log named after log_host when temp is set, else
** on caller_fd. When the run succeeded, flags hold SNAPCMD_CHECK_LOG, a
** temporary log was used and check_mode is not 0, the log is read for its
** completion words; a failure sets *check_failed and *estat_or_pid to the
** result (the caller makes its error). A failed run traces fail_trace
** (with the program) and returns its error. With copy_log the temporary log
** goes to caller_fd when that is above 0. The log is removed; argv stays
** the caller's.
*/
errinfo *snap_pit_run(char **argv, const char *run_host, int temp, const char *log_host, int verbose,
                      int debug_level, int flags, int caller_fd, char *const extra_env[], int *estat_or_pid,
                      int check_mode, int copy_log, const char *fail_trace, int *check_failed);

/* The refusal of a null estat_or_pid: the trace "<trace_name>: estat_or_pid passed as NULL.\n" and error
 * msgid. */
errinfo *snap_null_status(const char *trace_name, int msgid, const char *op_name);

/*
** arg as it may be shown: a "name=value" argument whose name holds
** "password" (any case), or RPASSWD, shows "name=******", and
** "AMBRISOLRWL_APPLIANCE_NAME=host@user@password" shows its last part as
** "******". Other arguments are returned unchanged.
*/
std::string snap_masked_arg(const char *arg);

/* The arguments of argv joined by blanks, each as snap_masked_arg shows it. */
std::string snap_masked_command(char *const argv[]);
