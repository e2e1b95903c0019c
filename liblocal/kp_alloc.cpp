/*
** Never-failing allocation, the per-process data list run at library exit,
** environment strings that outlive their callers, the application folder,
** and the joining and splitting of path texts.
*/
#include "liblocal/kp_alloc.h"

#include "liblocal/kp_error.h"
#include "liblocal/kp_lock.h"
#include "liblocal/kp_path.h"
#include "liblocal/kp_thread.h"
#include "liblocal/kpinit.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* ---- never-failing allocation ---- */

static kp_alloc_methods alloc_methods = {malloc, calloc, realloc, kp_thread_sleep};

void kp_alloc_config(const kp_alloc_methods *methods)
{
    if (methods == nullptr) {
        alloc_methods = {malloc, calloc, realloc, kp_thread_sleep};
        return;
    }
    alloc_methods = *methods;
}

void *xmalloc(size_t size)
{
    for (;;) {
        void *mem = alloc_methods.malloc_fn(size);
        if (mem != nullptr) return mem;
        if (size == 0) {
            size = 1;
            continue;
        }
        alloc_methods.sleep_fn(KP_ALLOC_RETRY_MS);
    }
}

void *xcalloc(size_t count, size_t size)
{
    if (size == 0) size = 1;
    for (;;) {
        void *mem = alloc_methods.calloc_fn(count, size);
        if (mem != nullptr) return mem;
        if (count == 0) {
            count = 1;
            continue;
        }
        alloc_methods.sleep_fn(KP_ALLOC_RETRY_MS);
    }
}

char *xstrdup(const char *s)
{
    if (s == nullptr) return nullptr;
    size_t n = strlen(s) + 1;
    char *copy = (char *)xmalloc(n);
    memcpy(copy, s, n);
    return copy;
}

char *strcat_realloc(char *s, const char *tail)
{
    if (tail == nullptr) return s;
    size_t tlen = strlen(tail);
    if (s == nullptr) {
        char *copy = (char *)alloc_methods.malloc_fn(tlen + 1);
        if (copy != nullptr) memcpy(copy, tail, tlen + 1);
        return copy;
    }
    size_t slen = strlen(s);
    char *grown = (char *)alloc_methods.realloc_fn(s, slen + tlen + 1);
    if (grown == nullptr) return nullptr;
    memcpy(grown + slen, tail, tlen + 1);
    return grown;
}

/* ---- per-process data blocks ---- */

typedef struct varp_node {
    void *data;                  /* the registered block */
    void (*cleanup)(void *data); /* its cleanup, or null */
    struct varp_node *next;      /* next older registration */
} varp_node;

static kp_once_t varp_once = KP_ONCE_INIT;
static kp_mutex *varp_lock = nullptr;
static varp_node *varp_list = nullptr; /* newest first */
static int proc_exiting = 0;

static void varp_exit(void)
{
    unsigned int locked = kp_mutex_lock(varp_lock);
    proc_exiting = 1;
    /* Unlink before calling, so a cleanup that registers another block gets it run too. */
    varp_node *node;
    while ((node = varp_list) != nullptr) {
        varp_list = node->next;
        if (node->cleanup != nullptr) node->cleanup(node->data);
        free(node);
    }
    if (locked == 0) kp_mutex_unlock(varp_lock);
    if (varp_lock != nullptr) kp_mutex_destroy(varp_lock);
    varp_lock = nullptr;
    kp_once_reset(&varp_once);
}

static void varp_init(void)
{
    varp_lock = kp_mutex_new();
    if (varp_lock == nullptr) {
        char text[KP_ERROR_TEXT_SIZE];
        kp_error_get_message(text, sizeof text);
        fprintf(stderr, "Unable to create varp lock: %s.\n", text);
    }
    kp_atexit(varp_exit);
}

unsigned int varp_add_data(void *data, void (*cleanup)(void *data))
{
    kp_once(&varp_once, varp_init);
    varp_node *node = (varp_node *)xmalloc(sizeof *node);
    node->data = data;
    node->cleanup = cleanup;
    /* A cleanup run by varp_exit may register again while this thread holds the lock: don't release it then.
     */
    unsigned int locked = kp_mutex_lock(varp_lock);
    node->next = varp_list;
    varp_list = node;
    return locked == 0 ? kp_mutex_unlock(varp_lock) : locked;
}

int is_proc_exiting(void)
{
    return proc_exiting;
}

/* ---- environment ---- */

/* Texts handed to the environment; never freed, since the environment points at them. */
typedef struct env_node {
    char *text;            /* name=value as handed to kp_putenv */
    struct env_node *next; /* next older text */
} env_node;

static env_node *env_strings = nullptr; /* newest first */

int add_to_environment(const char *name, const char *value, int prepend)
{
    if (name == nullptr || value == nullptr) return 0;
    const char *old = prepend ? kp_getenv(name) : nullptr;
    int n = old != nullptr ? snprintf(nullptr, 0, "%s=%s:%s", name, value, old)
                           : snprintf(nullptr, 0, "%s=%s", name, value);
    if (n < 0) return 0;
    char *text = (char *)malloc((size_t)n + 1);
    if (text == nullptr) return 0;
    if (old != nullptr)
        snprintf(text, (size_t)n + 1, "%s=%s:%s", name, value, old);
    else
        snprintf(text, (size_t)n + 1, "%s=%s", name, value);

    for (env_node *e = env_strings; e != nullptr; e = e->next) {
        if (strcmp(e->text, text) == 0) {
            free(text);
            return kp_putenv(e->text) == 0;
        }
    }
    env_node *node = (env_node *)malloc(sizeof *node);
    if (node == nullptr) {
        free(text);
        return 0;
    }
    node->text = text;
    node->next = env_strings;
    env_strings = node;
    return kp_putenv(node->text) == 0;
}

/* ---- application folder ---- */

/*
** Console programs of the product family keep their files directly in the
** installation folder. None of this system's own programs is one of them,
** so the table is empty; null entries end nothing and are skipped.
*/
static const char *const console_programs[2] = {nullptr, nullptr};

static char *appdir_default = nullptr;  /* "/" + the first name given */
static char *appdir_name = nullptr;     /* the first name given */
static char *appdir_resolved = nullptr; /* the installation folder, for console programs */

const char *find_appdir(const char *name)
{
    if (appdir_name == nullptr && name != nullptr) {
        appdir_name = xstrdup(name);
        appdir_default = (char *)xmalloc(strlen(name) + 2);
        appdir_default[0] = '/';
        strcpy(appdir_default + 1, name);
    }
    if (appdir_resolved != nullptr) return appdir_resolved;
    const char *installdir = kp_get_installdir();
    if (installdir != nullptr && appdir_name != nullptr) {
        for (const char *console : console_programs)
            if (console != nullptr && strcmp(appdir_name, console) == 0) {
                appdir_resolved = xstrdup(installdir);
                return appdir_resolved;
            }
    }
    return appdir_default;
}

void set_appdir(const char *dir)
{
    char *copy = dir != nullptr ? xstrdup(dir) : nullptr;
    free(appdir_resolved);
    appdir_resolved = copy;
}

/* ---- path pieces ---- */

char *path_concat_dirsep(const char *dir, const char *name, char sep)
{
    if (dir == nullptr && name == nullptr) return nullptr;
    if (dir == nullptr) dir = "./";
    if (name == nullptr) name = "";
    size_t dlen = strlen(dir), nlen = strlen(name);
    int add = dlen == 0 || dir[dlen - 1] != sep;
    char *out = (char *)xmalloc(dlen + (add ? 1 : 0) + nlen + 1);
    memcpy(out, dir, dlen);
    if (add) out[dlen] = sep;
    memcpy(out + dlen + (add ? 1 : 0), name, nlen + 1);
    return out;
}

char *path_concat(const char *dir, const char *name)
{
    return path_concat_dirsep(dir, name, '/');
}

int kp_path_strip(char *s, char sep)
{
    if (s == nullptr) {
        kp_error_set_last(EINVAL, KP_ERROR_KIND_ERRNO);
        return 0;
    }
    size_t len = strlen(s), removed = 0;
    while (len > 0 && s[len - 1] == sep) {
        s[--len] = '\0';
        removed++;
    }
    return (int)removed;
}

/* Shared argument checks of the component functions; 0 when they may go on. */
static int path_args_bad(const char *path, const char *out, size_t size)
{
    if (path == nullptr || out == nullptr || size == 0 || size > KP_PATH_BUFSIZE) {
        kp_error_set_last(EINVAL, KP_ERROR_KIND_ERRNO);
        return 1;
    }
    return 0;
}

/* Copies the len bytes at text into out (size > 0 bytes), cut to size - 1. */
static void path_put(char *out, size_t size, const char *text, size_t len)
{
    if (len > size - 1) len = size - 1;
    memmove(out, text, len);
    out[len] = '\0';
}

/* Length of path without its trailing separators. */
static size_t path_stripped_len(const char *path, char sep)
{
    size_t len = strlen(path);
    while (len > 0 && path[len - 1] == sep)
        len--;
    return len;
}

/*
** The component functions work on the whole path and cut only their result,
** so a small output buffer gives a shortened answer, never a wrong one.
*/
int kp_path_basename_sep(const char *path, char *out, size_t size, char sep)
{
    if (path_args_bad(path, out, size)) return -1;
    size_t len = path_stripped_len(path, sep);
    size_t start = len;
    while (start > 0 && path[start - 1] != sep)
        start--;
    path_put(out, size, path + start, len - start);
    return 0;
}

int kp_path_basename(const char *path, char *out, size_t size)
{
    return kp_path_basename_sep(path, out, size, '/');
}

int kp_path_dirname_sep(const char *path, char *out, size_t size, char sep, const char *root)
{
    if (path_args_bad(path, out, size)) return -1;
    size_t len = path_stripped_len(path, sep);
    if (len == 0) {
        char own[2] = {sep, '\0'};
        const char *r = root != nullptr ? root : own;
        path_put(out, size, r, strlen(r));
        return 0;
    }
    size_t cut = len;
    while (cut > 0 && path[cut - 1] != sep)
        cut--;
    if (cut == 0) {
        path_put(out, size, ".", 1);
        return 0;
    }
    size_t keep = cut - 1;
    while (keep > 1 && path[keep - 1] == sep)
        keep--;
    if (keep == 0) {
        const char *top = sep == '/' ? "/" : "\\\\";
        path_put(out, size, top, strlen(top));
        return 0;
    }
    path_put(out, size, path, keep);
    return 0;
}

int kp_path_dirname(const char *path, char *out, size_t size)
{
    return kp_path_dirname_sep(path, out, size, '/', "/");
}
