/*
** Allocation that waits for memory instead of failing, per-process data
** blocks released at exit, environment additions that live as long as the
** process, the program's application folder, and path joining and splitting.
*/
#pragma once

#include <stddef.h>

/* Largest path work buffer; larger output sizes are refused. */
#define KP_PATH_BUFSIZE 12288

/* Milliseconds the never-failing allocators sleep between two tries. */
#define KP_ALLOC_RETRY_MS 1000u

/*
** The system calls behind the never-failing allocators. Swapped only while a
** single thread runs (start-up, tests that need to see the retry path).
*/
typedef struct kp_alloc_methods {
    void *(*malloc_fn)(size_t size);               /* malloc */
    void *(*calloc_fn)(size_t count, size_t size); /* calloc */
    void *(*realloc_fn)(void *mem, size_t size);   /* realloc, for strcat_realloc */
    unsigned int (*sleep_fn)(unsigned int ms);     /* kp_thread_sleep */
} kp_alloc_methods;

/*
** Installs methods (copied; every member must be set), or the system's own
** when methods is null.
*/
void kp_alloc_config(const kp_alloc_methods *methods);

/* ---- never-failing allocation ---- */

/*
** malloc that never returns null: a failed size 0 is retried at once as size
** 1; any other failed size is retried every KP_ALLOC_RETRY_MS milliseconds,
** without limit. Free with free().
*/
void *xmalloc(size_t size);

/*
** calloc that never returns null: size 0 is taken as 1; a failed count 0 is
** retried at once as 1; otherwise retried every KP_ALLOC_RETRY_MS
** milliseconds. Free with free().
*/
void *xcalloc(size_t count, size_t size);

/* Copy of s made with xmalloc; null for a null s. Free with free(). */
char *xstrdup(const char *s);

/*
** Appends tail to the heap text s, growing it with realloc, and returns the
** grown text (s is then no longer valid). A null tail returns s unchanged; a
** null s returns a fresh heap copy of tail. Null when memory runs out: s is
** then untouched and still the caller's. The caller frees the result.
*/
char *strcat_realloc(char *s, const char *tail);

/* ---- per-process data blocks ---- */

/*
** Registers data with its cleanup function (either may be null), newest
** first; at library exit every cleanup is called with its block. Never fails.
** Returns the portable code of releasing the list's lock.
*/
unsigned int varp_add_data(void *data, void (*cleanup)(void *data));

/* 1 once the library's exit processing has started, else 0. */
int is_proc_exiting(void);

/* ---- environment ---- */

/*
** Sets name=value in the process environment; with prepend set and the
** variable already set, the value becomes value:old value. The text handed to
** the environment is kept for the life of the process. Returns 1 on success,
** 0 when name or value is null, memory runs out or the environment refuses it.
*/
int add_to_environment(const char *name, const char *value, int prepend);

/* ---- application folder ---- */

/*
** The application folder of the program. The first call remembers "/" and
** name (later calls ignore name); the console programs of the product family
** get the installation folder once it is known. Returns library-owned text
** (do not free), or null when no name was ever given.
*/
const char *find_appdir(const char *name);

/*
** Makes dir (copied; null: back to the default) the application folder that
** find_appdir returns, for programs and tests that keep their folders
** elsewhere. Set it before the first request of an installation sub-folder.
*/
void set_appdir(const char *dir);

/* ---- path pieces ---- */

/*
** New heap text dir + sep + name, the separator left out when dir already
** ends with it. A null dir is taken as "./", a null name as ""; both null give
** null. Never fails for lack of memory; the caller frees the result.
*/
char *path_concat_dirsep(const char *dir, const char *name, char sep);

/* path_concat_dirsep with '/'. */
char *path_concat(const char *dir, const char *name);

/*
** Removes every trailing sep from s in place (a path of separators becomes
** ""). Returns how many were removed; 0 with EINVAL recorded for a null s.
*/
int kp_path_strip(char *s, char sep);

/*
** Last component of path (trailing separators ignored; "" for a path of
** separators only) into out, cut to size - 1 bytes. Returns 0, or -1 with
** EINVAL recorded for a null path or out, a size of 0 or above
** KP_PATH_BUFSIZE.
*/
int kp_path_basename_sep(const char *path, char *out, size_t size, char sep);

/* kp_path_basename_sep with '/'. */
int kp_path_basename(const char *path, char *out, size_t size);

/*
** Folder part of path into out, cut to size - 1 bytes: root (null: the
** separator alone) for an empty path or one of separators only, "." for a
** path without separator, "/" (for '/') or "\\\\" (any other separator) when
** the parent is the root. Returns 0, or -1 as kp_path_basename_sep.
*/
int kp_path_dirname_sep(const char *path, char *out, size_t size, char sep, const char *root);

/* kp_path_dirname_sep with '/' as separator and as root. */
int kp_path_dirname(const char *path, char *out, size_t size);
