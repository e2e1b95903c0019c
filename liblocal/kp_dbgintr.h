/*
** Changing a running program's debug settings on SIGUSR2 (the debug command
** file), signal registration with the library's blocking mask, the
** wait-for-debugger check, and the roll-over of the message logs.
*/
#pragma once

#include "liblocal/kp_alloc.h"
#include "liblocal/kp_time.h"

#include <signal.h>
#include <stdint.h>
#include <sys/types.h>

/* Path of the debug command file ("kpdbg.tmp" in the installation's tmp folder); set by _kpinit. */
extern char Dbgcmdpath[KP_PATH_BUFSIZE];

/* Settings the debug command file changes; read (one-shot ones cleared) by their owners. */
extern int Vflag;                /* verbosity */
extern int PrintDevInfo;         /* one-shot: print device information */
extern int PrintCacheInfo;       /* one-shot: print cache information */
extern int PrintBxrAuthInfo;     /* one-shot: print authentication information */
extern int FlushDnsCache;        /* one-shot: empty the name caches */
extern int PrintDnsCache;        /* one-shot: print the name caches */
extern int PrintDeviceSelection; /* one-shot: print device selection */
extern int JukeboxThrottle;      /* jukebox throttle, never negative */
extern int DriveStealExclusion;  /* drive steal exclusion, initially 30 */
extern int PatchDebug;           /* patch debug value */

/* Set from outside (a debugger): Debug_me makes debug_check wait, Force_debug forces it. */
extern int Debug_me;
extern int Force_debug;

#define KP_DBGCMD_NAME "kpdbg.tmp" /* base name of the debug command file */
#define KP_DBGCMD_MAX 1024         /* bytes of the command file read */
#define KP_LOG_VERSIONS_MAX 9999   /* most versions check_log_file keeps */
#define KP_ROLLOVER_BLOCK 4096     /* copy block of copy-and-truncate */

/*
** Installs action's handler and flags for sig with a mask blocking sig and
** SIGHUP, SIGINT, SIGPIPE, SIGALRM, SIGTERM, SIGUSR1, SIGUSR2, SIGCHLD,
** SIGXFSZ and SIGXCPU while it runs (action's own mask is ignored). Returns
** sigaction's result.
*/
int regevent(int sig, const struct sigaction *action);

/* Once per process, unless skipped: installs ondbgintr for SIGUSR2. Returns 0. */
int regevent_setup(void);

/* 1 keeps regevent_setup from installing the handler. */
void set_skip_regevent_setup(int skip);

/*
** The SIGUSR2 handler: applies one assignment of Dbgcmdpath (e.g. Debug=5,
** Trace=1,3) and deletes the file, reporting the change on standard error.
** Safe in a signal handler. Other signals are ignored.
*/
void ondbgintr(int sig);

/* Waits (10 s steps) while Debug_me is set when forced or when BXR_DEBUGPROCS names the program. Returns 0.
 */
int debug_check(const char *path);

/*
** Rolls folder/base over when it is at least limit bytes: renames it to its
** dated name and removes versions beyond versions (at most 9999). Serialised
** across processes by base's ".lck" file. Returns 0 when the lock file cannot
** be made or locked (or folder/base is null), else 1.
*/
int check_log_file(const char *folder, const char *base, int64_t limit, int versions);

/*
** Hourly check of a long-running program's raw log: asks the log-details
** query for path and arg, then copies and truncates the log (and its rendered
** log) when its size or roll-over time of day says so. With spawn the work
** runs in a child process whose id is returned; without it, here (0). -1 when
** nothing was done.
*/
pid_t monitor_daemon_raw(const char *path, const char *arg, int spawn);

/*
** Dated name of base in folder ("stem_YYMMDD_HHMMSS.ext", local time t, the
** time number raised while the name exists) into out of size bytes. Returns
** 0, or -1 when base has no '.' or the name does not fit.
*/
int kp_log_dated_name(const char *folder, const char *base, time64_t t, char *out, size_t size);

/* Deletes the oldest dated versions of folder/base beyond versions. Returns how many were deleted. */
int kp_log_remove_old(const char *folder, const char *base, int versions);

/* Clock of the roll-over time of day; null restores kp_time. */
void kp_rollover_set_clock(time64_t (*now)(void));
