/*
** Library start-up, orderly exit, the program name, the library's own copy
** of the environment, privilege switching and the product-information lines.
*/
#pragma once

#include <sys/types.h>

#include "liblocal/liblocal_vars.h"

/*
** Starts the library: environment copy, program name from argv[0], and on the
** first call the per-process set-up (application folder, the SIGUSR2 debug
** handler, threads, the installation folder found from argv[0], the saved
** ids, and the debug command file in the installation's tmp folder); ends
** with the wait-for-debugger check of argv[0]. name may be null ("app-locale"
** also picks a locale); argv may be null. May be called again; later calls
** only refresh the environment copy, the program name and the locale.
*/
void _kpinit(const char *name, int argc, char **argv);

/* _kpinit(name, 0, null); returns the product name (static text). */
const char *kpinit(const char *name);

/* 1 once _kpinit has completed its first-time steps, else 0. */
int kpinit_done(void);

/* Sets the global debug level; returns the address of Debug. */
int *liblvars_set_debug(int level);

/* 1 when PURIFY_IS_RUNNING is set (read once, then remembered). */
int kppurify_is_running(void);

/* Adds an exit handler in front of the list (handlers run newest first); returns a portable code. */
unsigned int kp_atexit(void (*fn)(void));
/* Removes an exit handler; returns a portable code (not found: ENOENT recorded). */
unsigned int kp_unatexit(void (*fn)(void));
/* Turns the library's exit processing on. */
void kp_atexit_enable(void);
/* Turns the library's exit processing off. */
void kp_atexit_disable(void);
/* Runs every registered exit handler, newest first, removing each, then releases the list. */
void kp_atexit_execute_and_remove_all(void);
/* 1 while the library's C-runtime exit handler runs. */
int kp_atexit_is_executing(void);

/* Shuts standard I/O down if asked, runs the exit handlers when enabled, and exits with status. */
[[noreturn]] void kp_exit(int status);

/*
** Flushes and closes standard output and error when the process block's
** stdio shutdown switch is set, then clears the switch. p may be null (the
** process block is used).
*/
void kp_shutdown_stdio(liblocal_p *p);

/* free() that ignores null. */
void kp_free(void *mem);

/* Sets the program name from a path: base name, cut at its first '.', lower-cased. Null or "" is ignored. */
void kp_set_progname(const char *path);

/*
** Copies the program name (or "(pid N)" when none is set) into buf of size
** bytes. Returns buf, or null with EINVAL recorded when buf is null.
*/
char *kp_get_progname(char *buf, size_t size);

/*
** Value of an environment variable as UTF-8, or null when unset or not
** convertible. The text is never freed: it stays valid for the life of the
** process even after the variable changes.
*/
const char *kp_getenv(const char *name);

/*
** Tunable value described by a text "NAME=DEFAULT[,MIN[:MAX]]" and a base
** value (see the forms %N, <N, =N, >N, D). A malformed description aborts.
*/
unsigned long kp_getenv_ulong(const char *tunable, unsigned long base);

/*
** Sets NAME=value in the process environment and in the library's copy.
** An ASCII text is handed to putenv itself and must stay allocated; text may
** be null (returns 0). Returns 0, putenv's non-zero result, or -1 when out
** of memory.
*/
int kp_putenv(char *text);
/* As kp_putenv, but putenv always gets a private copy: the caller may free text. */
int kp_putenv2(const char *text);

/*
** New null-terminated array holding text first, then every entry of envp
** (which may be null). The old array is not freed; the entries are shared.
** Returns null with ENOMEM set when out of memory. Free with free().
*/
char **addenvp(char **envp, char *text);

/* Replaces each argument holding a byte above 127 by a UTF-8 copy. argv may be null. */
void utf8_argv(int argc, char **argv);

/* The real and effective user ids saved at start; either pointer may be null. */
void get_saved_uids(uid_t *ruid, uid_t *euid);
/* The real and effective group ids saved at start; either pointer may be null. */
void get_saved_gids(gid_t *rgid, gid_t *egid);
/* The application name given to the first _kpinit, or null. */
const char *get_saved_appname(void);
/* Enables (1) or disables (0) the switch to the invoking user in set_nonprivileged. */
void set_kpinit_uid_flag(int on);
/*
** Keeps (1) the program's arguments as given through the next _kpinit: they
** name files, whose bytes are kept under any locale. 0, the default, has
** _kpinit convert them from the locale's code set to UTF-8.
*/
void set_kpinit_argv_bytes(int on);
/* In a set-user-id program: make the invoking user the effective user. */
void set_nonprivileged(void);
/* In a set-user-id program: make root the effective user again. */
void set_privileged(void);
/* Loads the application folder and the locales again (in forked children). */
void re_init_locales(void);
/* Kept for callers of the old interface; does nothing. */
void kp_set_fips_path(const char *a, const char *b);

/* The product name, "garrison" (static text). */
const char *kp_product_get_string(void);
/* Value of a product line by key ("Release", "Build number", ...); "" when no line has it. Static text. */
const char *kp_product_get_value(const char *key);
/* Prints the product lines to standard error; returns 0. */
int kpprint_productinfo(void);

/* chmod on a UTF-8 path; returns chmod's result. */
int kp_chmod(const char *path, mode_t mode);
/* Same as kp_chmod. */
int kp_chmod_admin(const char *path, mode_t mode);
