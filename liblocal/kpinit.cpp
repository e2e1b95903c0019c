/*
** Library start-up and the two state blocks, the exit-handler list and
** orderly exit, the program name, the environment copy and the cached
** UTF-8 environment values, privilege switching and the product lines.
*/
#include "liblocal/kpinit.h"

#include "liblocal/debug.h"
#include "liblocal/kp_alloc.h"
#include "liblocal/kp_dbgintr.h"
#include "liblocal/kp_encoding.h"
#include "liblocal/kp_error.h"
#include "liblocal/kp_list.h"
#include "liblocal/kp_locale.h"
#include "liblocal/kp_lock.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_path.h"
#include "liblocal/kp_spawnuser.h"
#include "liblocal/kp_string.h"
#include "liblocal/kp_structext.h"
#include "liblocal/kp_thread.h"

#include <atomic>
#include <ctype.h>
#include <errno.h>
#include <signal.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

liblocal_p *Global_liblocal_p_varp = nullptr;

/* Set to 1 when exit processing runs while disabled, so the thread key goes too. */
int Kp_atexit_kp_threadstorage_destroy = 0;

// Read without the once control's lock by every thread's first message: an atomic.
static std::atomic<int> liblocal_p_needs_init{1};
static int liblocal_t_needs_init = 1; // read and written atomically: first use may come from many threads
static kp_once_t once_liblocal_p_varp = KP_ONCE_INIT;
static kp_once_t once_liblocal_t_varp = KP_ONCE_INIT;
static kp_threadstorage *Key_liblocal_t_varp = nullptr;

/* Exit handlers, newest first, and the program name with its lock. */
static kp_list *atexit_list = nullptr;
static kp_mutex *progname_lock = nullptr;
static kp_once_t atexit_once = KP_ONCE_INIT;
static int atexit_enabled = 1;
static int atexit_executing = 0;
static int atexit_registered = 0;
static char *progname = nullptr;

/* Start-up state. */
static int kpinit_initialised = 0;
static char *saved_appname = nullptr;
static uid_t saved_ruid = (uid_t)-1, saved_euid = (uid_t)-1;
static gid_t saved_rgid = (gid_t)-1, saved_egid = (gid_t)-1;
static int ids_captured = 0;
static int kpinit_uid_flag = 1;
static int kpinit_argv_bytes = 0; /* 1: the arguments are kept as given */
static int print_uids = 0;

/* kp_getenv cache: name -> converted value; replaced values are retired, never freed. */
static kp_list *getenv_cache = nullptr;
static kp_list *getenv_retired = nullptr;
static kp_once_t getenv_once = KP_ONCE_INIT;

static const char *const product_lines[] = {
    "@(#) Product:      garrison",         "@(#) Release:      " KP_RELEASE,
    "@(#) Build number: " KP_BUILD_NUMBER, "@(#) Build date:   " KP_BUILD_DATE,
    "@(#) Build arch.:  " KP_BUILD_ARCH,   "@(#) Build info:   " KP_BUILD_INFO,
};

/* The process raises SIGTERM against itself when a structure it cannot do without is missing.
   Written straight to stderr: this runs inside the exit list's run-once set-up, and message
   printing may itself register exit handlers. */
static void fatal_numbered(const char *form)
{
    int e = kp_error_to_errno(kp_error_get_last());
    fprintf(stderr, form, strerror(e));
    raise(SIGTERM);
}

static int has_high_byte(const char *s)
{
    for (; *s; s++)
        if ((unsigned char)*s > 127) return 1;
    return 0;
}

/* ---- state blocks ---- */

liblocal_p *liblocal_p_init(void)
{
    liblocal_p *p;
    while ((p = (liblocal_p *)calloc(1, sizeof *p)) == nullptr)
        kp_thread_sleep(2000);

    const char *v = getenv("BXR_SHUTDOWN_STDIO");
    if (v != nullptr && *v != '\0') {
        p->shutdown_stdio = strcmp(v, "0") == 0 ? 0 : 1;
        /* Children must not inherit the request. */
        setenv("BXR_SHUTDOWN_STDIO", "0", 1);
    }
    while ((p->env_lock = kp_mutex_new()) == nullptr)
        kp_thread_sleep(2000);
    p->envp = (char **)xcalloc(1, sizeof(char *));
    Global_liblocal_p_varp = p;
    return p;
}

static void free_envp(char **envp)
{
    if (envp == nullptr) return;
    for (char **e = envp; *e; e++)
        free(*e);
    free(envp);
}

void liblocal_p_clean(liblocal_p *p)
{
    if (p == nullptr) return;
    kp_mutex_lock(p->env_lock);
    free_envp(p->envp);
    p->envp = nullptr;
    kp_mutex_unlock(p->env_lock);
    kp_mutex_destroy(p->env_lock);
    free(p->rendered_log_path);
    err_unsetall();
    if (Global_liblocal_p_varp == p) Global_liblocal_p_varp = nullptr;
    free(p);
}

/* Cleanup of the per-process data list: the calling thread's block goes first. */
static void liblocal_p_cleanup(void *data)
{
    if (Key_liblocal_t_varp != nullptr) {
        void *t = kp_threadstorage_get(Key_liblocal_t_varp);
        if (t != nullptr) {
            kp_threadstorage_set(Key_liblocal_t_varp, nullptr);
            liblocal_t_clean(t);
        }
    }
    liblocal_p_clean((liblocal_p *)data);
    liblocal_p_needs_init = 1;
    kp_once_reset(&once_liblocal_p_varp);
}

static void liblocal_p_once(void)
{
    liblocal_p *p = liblocal_p_init();
    varp_add_data(p, liblocal_p_cleanup);
    liblocal_p_needs_init = 0;
}

liblocal_p *get_liblocal_p_varp(void)
{
    if (liblocal_p_needs_init) kp_once(&once_liblocal_p_varp, liblocal_p_once);
    return Global_liblocal_p_varp;
}

/* Structured-text slots per thread, from MSG_STRUCTURED_TEXT_POOL_SIZE: 32, 64 or 128. */
static int stx_pool_size(void)
{
    const char *v = kp_getenv("MSG_STRUCTURED_TEXT_POOL_SIZE");
    if (v == nullptr) return 32;
    int n = atoi(v);
    return n < 64 ? 32 : n < 128 ? 64 : 128;
}

/* Says how the pool size came about; only once the block is in place, since
   writing a debug line may itself need the thread's block. */
static void report_stx_pool_size(void)
{
    const char *v = kp_getenv("MSG_STRUCTURED_TEXT_POOL_SIZE");
    if (v == nullptr || Debug < 0) return;
    int n = atoi(v);
    if (n < 64)
        debugprintf("Env MSG_STRUCTURED_TEXT_POOL_SIZE set to %d, leaving poolsize as 32\n", n);
    else if (n < 128)
        debugprintf("Env MSG_STRUCTURED_TEXT_POOL_SIZE set to %d, setting poolsize to 64\n", n);
    else
        debugprintf("Env MSG_STRUCTURED_TEXT_POOL_SIZE set to %d, setting poolsize to 128\n", n);
}

liblocal_t *liblocal_t_init(void)
{
    liblocal_t *t;
    while ((t = (liblocal_t *)calloc(1, sizeof *t)) == nullptr)
        kp_thread_sleep(2000);

    int pool = stx_pool_size();
    /* Every slot starts free (message number -5); the first slot handed out is slot 1. */
    t->err_ring = (errinfo **)xcalloc(KP_ERRINFO_RING_SIZE, sizeof(errinfo *));
    t->err_ring_count = KP_ERRINFO_RING_SIZE;
    for (int i = 0; i < KP_ERRINFO_RING_SIZE; i++) {
        t->err_ring[i] = (errinfo *)xcalloc(1, sizeof(errinfo));
        t->err_ring[i]->stx.msgnum = STX_MSGNUM_FREE;
    }
    t->stx_ring = (structext **)xcalloc(pool, sizeof(structext *));
    t->stx_ring_count = pool;
    for (int i = 0; i < pool; i++) {
        t->stx_ring[i] = (structext *)xcalloc(1, sizeof(structext));
        t->stx_ring[i]->msgnum = STX_MSGNUM_FREE;
    }
    return t;
}

void liblocal_t_clean(void *arg)
{
    liblocal_t *t = (liblocal_t *)arg;
    if (t == nullptr) return;
    free_spawn_user_context((spawn_user_context *)t->saved_user);
    msg_free(&t->saved_err);
    for (int i = t->err_ring_count - 1; i >= 0; i--) {
        msg_free(t->err_ring[i]);
        free(t->err_ring[i]);
    }
    for (int i = t->stx_ring_count - 1; i >= 0; i--) {
        msg_structext_free(t->stx_ring[i]);
        free(t->stx_ring[i]);
    }
    free(t->err_ring);
    free(t->stx_ring);
    free(t->legacy_err.text);
    free(t->accrued_text);
    free(t->path_buf);
    for (char *b : t->grow_buf)
        free(b);
    free(t->grent_buf);
    free(t->pwnam_buf);
    free(t->pwuid_buf);
    free(t->trace_id);
    free(t->yrmi_text);
    free(t);
}

/* At process exit: the exiting thread's block, and the key when asked. */
static void liblocal_t_atexit(void)
{
    if (Key_liblocal_t_varp == nullptr) return;
    void *t = kp_threadstorage_get(Key_liblocal_t_varp);
    if (t != nullptr) {
        kp_threadstorage_set(Key_liblocal_t_varp, nullptr);
        liblocal_t_clean(t);
    }
    if (Kp_atexit_kp_threadstorage_destroy) {
        kp_threadstorage_destroy(Key_liblocal_t_varp);
        Key_liblocal_t_varp = nullptr;
        __atomic_store_n(&liblocal_t_needs_init, 1, __ATOMIC_RELEASE);
        kp_once_reset(&once_liblocal_t_varp);
    }
}

static void liblocal_t_once(void)
{
    Key_liblocal_t_varp = kp_threadstorage_new(liblocal_t_clean);
    if (Key_liblocal_t_varp == nullptr) {
        fputs("create_thread_key_liblocal: unable to create thread-local storage key.\n", stderr);
        exit(1);
    }
    kp_atexit(liblocal_t_atexit);
    __atomic_store_n(&liblocal_t_needs_init, 0, __ATOMIC_RELEASE);
}

liblocal_t *get_liblocal_t_varp(void)
{
    if (__atomic_load_n(&liblocal_t_needs_init, __ATOMIC_ACQUIRE))
        kp_once(&once_liblocal_t_varp, liblocal_t_once);
    liblocal_t *t = (liblocal_t *)kp_threadstorage_get(Key_liblocal_t_varp);
    if (t == nullptr) {
        t = liblocal_t_init();
        kp_threadstorage_set(Key_liblocal_t_varp, t);
        report_stx_pool_size();
    }
    return t;
}

int *liblvars_set_debug(int level)
{
    Debug = level;
    return &Debug;
}

int kppurify_is_running(void)
{
    static int known = -1;
    if (known < 0) known = getenv("PURIFY_IS_RUNNING") != nullptr;
    return known;
}

/* ---- exit handlers ---- */

static int fn_compare(const void *a, const void *b)
{
    return a == b ? 0 : 1;
}

static void library_exit_handler(void);

static void atexit_once_init(void)
{
    atexit_list = kp_list_new(nullptr, nullptr, fn_compare, nullptr, 0);
    if (atexit_list == nullptr) fatal_numbered("Failed to create internal atexit list: %s.\n");
    progname_lock = kp_mutex_new();
    if (progname_lock == nullptr) fatal_numbered("Failed to create program name mutex: %s.\n");
}

static void atexit_ready(void)
{
    kp_once(&atexit_once, atexit_once_init);
    if (atexit_enabled && !atexit_registered) {
        atexit_registered = 1;
        atexit(library_exit_handler);
    }
}

/* Releases the list and the name lock so the library can start again. */
static void atexit_release(void)
{
    if (atexit_list != nullptr) {
        kp_list_destroy(atexit_list);
        atexit_list = nullptr;
    }
    if (progname_lock != nullptr) {
        kp_mutex_destroy(progname_lock);
        progname_lock = nullptr;
    }
    kp_once_reset(&atexit_once);
}

unsigned int kp_atexit(void (*fn)(void))
{
    atexit_ready();
    return kp_list_prepend(atexit_list, (void *)fn, (void *)fn);
}

unsigned int kp_unatexit(void (*fn)(void))
{
    atexit_ready();
    void *value = nullptr;
    return kp_list_remove_node(atexit_list, (void *)fn, &value);
}

void kp_atexit_enable(void)
{
    atexit_enabled = 1;
}

void kp_atexit_disable(void)
{
    atexit_enabled = 0;
}

void kp_atexit_execute_and_remove_all(void)
{
    if (!atexit_enabled) Kp_atexit_kp_threadstorage_destroy = 1;
    kp_once(&atexit_once, atexit_once_init);
    void *value = nullptr;
    /* A handler that registers another one gets it run too: pop until empty. */
    while (kp_list_size(atexit_list) > 0 && kp_list_pop(atexit_list, &value) == 0) {
        void (*fn)(void) = (void (*)(void))value;
        if (fn != nullptr) fn();
    }
    atexit_release();
}

int kp_atexit_is_executing(void)
{
    return atexit_executing;
}

static void library_exit_handler(void)
{
    atexit_executing = 1;
    if (atexit_enabled) kp_atexit_execute_and_remove_all();
    atexit_release();
    kp_object_once_cleanup_atexit();
    atexit_registered = 0;
    atexit_executing = 0;
}

void kp_exit(int status)
{
    kp_shutdown_stdio(nullptr);
    if (atexit_enabled) kp_atexit_execute_and_remove_all();
    exit(status);
}

void kp_shutdown_stdio(liblocal_p *p)
{
    if (p == nullptr) p = get_liblocal_p_varp();
    if (!p->shutdown_stdio) return;
    fflush(stdout);
    fflush(stderr);
    close(STDOUT_FILENO);
    close(STDERR_FILENO);
    p->shutdown_stdio = 0;
}

void kp_free(void *mem)
{
    if (mem != nullptr) free(mem);
}

/* ---- program name ---- */

void kp_set_progname(const char *path)
{
    char base[4096];
    if (path == nullptr || *path == '\0') return;
    if (kp_path_basename(path, base, sizeof base) != 0) return;
    char *dot = strchr(base, '.');
    if (dot != nullptr) *dot = '\0';
    kp_strlower(base);
    char *copy = xstrdup(base);
    atexit_ready();
    kp_mutex_lock(progname_lock);
    free(progname);
    progname = copy;
    kp_mutex_unlock(progname_lock);
}

char *kp_get_progname(char *buf, size_t size)
{
    if (buf == nullptr) {
        kp_error_set_last(EINVAL, 1);
        return nullptr;
    }
    atexit_ready();
    kp_mutex_lock(progname_lock);
    if (progname != nullptr) {
        kp_strlcpy(buf, progname, size);
    } else {
        char pid[32];
        snprintf(pid, sizeof pid, "(pid %d)", (int)getpid());
        kp_strlcpy(buf, pid, size);
    }
    kp_mutex_unlock(progname_lock);
    return buf;
}

/* ---- environment ---- */

static int name_compare(const void *a, const void *b)
{
    return strcmp((const char *)a, (const char *)b);
}

static void getenv_cache_cleanup(void)
{
    if (getenv_cache != nullptr) {
        kp_list_destroy(getenv_cache);
        getenv_cache = nullptr;
    }
    if (getenv_retired != nullptr) {
        kp_list_destroy(getenv_retired);
        getenv_retired = nullptr;
    }
    kp_once_reset(&getenv_once);
}

static void getenv_once_init(void)
{
    /* Option 0: removal hands the value back, so a replaced value can be retired. */
    getenv_cache = kp_list_new(free, nullptr, name_compare, free, 0);
    getenv_retired = kp_list_new(free, nullptr, nullptr, nullptr, 1);
    if (getenv_cache == nullptr || getenv_retired == nullptr) raise(SIGTERM);
    kp_atexit(getenv_cache_cleanup);
}

/* Moves a cached value out of the cache; it stays allocated for the life of the process. */
static void getenv_forget(const char *name)
{
    void *old = nullptr;
    if (getenv_cache == nullptr) return;
    if (kp_list_remove_node(getenv_cache, (void *)name, &old) == 0 && old != nullptr)
        kp_list_push(getenv_retired, old);
}

const char *kp_getenv(const char *name)
{
    if (name == nullptr) return nullptr;
    kp_once(&getenv_once, getenv_once_init);

    void *cached = nullptr;
    if (kp_list_find(getenv_cache, (void *)name, &cached) == 0 && cached != nullptr)
        return (const char *)cached;

    const char *v = getenv(name);
    if (v == nullptr) return nullptr;
    if (!has_high_byte(v)) return v;

    char *converted = kp_alloc_mbs_to_utf8s(v);
    if (converted == nullptr) return nullptr;
    char *key = strdup(name);
    if (key == nullptr || kp_list_append(getenv_cache, key, converted) != 0) {
        free(key);
        free(converted);
        return nullptr;
    }
    return converted;
}

[[noreturn]] static void bad_tunable(const char *tunable)
{
    msg_print(0, 52000, MSG_DEST_STDERR,
              "Unable to get the value of environment variable '%s': the string is improperly formatted.\n",
              0, tunable ? tunable : "(null)");
    abort();
}

/* Copies at most 128 bytes of [from, to) into out. */
static void tunable_piece(const char *from, const char *to, char out[129])
{
    size_t n = (size_t)(to - from);
    if (n > 128) n = 128;
    memcpy(out, from, n);
    out[n] = '\0';
}

unsigned long kp_getenv_ulong(const char *tunable, unsigned long base)
{
    char name[129], dflt[129], min[129] = "", max[129] = "";
    const char *eq = tunable ? strchr(tunable, '=') : nullptr;
    if (tunable == nullptr || eq == nullptr || eq == tunable) {
        bad_tunable(tunable);
    }
    tunable_piece(tunable, eq, name);
    const char *d = eq + 1;
    const char *comma = strchr(d, ',');
    const char *dend = comma ? comma : d + strlen(d);
    tunable_piece(d, dend, dflt);
    if (comma != nullptr) {
        const char *colon = strchr(comma + 1, ':');
        tunable_piece(comma + 1, colon ? colon : comma + 1 + strlen(comma + 1), min);
        if (colon != nullptr) tunable_piece(colon + 1, colon + 1 + strlen(colon + 1), max);
    }
    if (dflt[0] == '\0') {
        bad_tunable(tunable);
    }

    const char *text = kp_getenv(name);
    if (text == nullptr) text = dflt;
    unsigned long long b = base, value;
    switch (text[0]) {
    case '%':
        value = b * strtoull(text + 1, nullptr, 10) / 100;
        break;
    case '<': {
        unsigned long long n = strtoull(text + 1, nullptr, 10);
        value = b < n ? b : n;
        break;
    }
    case '=':
        value = strtoull(text + 1, nullptr, 10);
        break;
    case '>': {
        unsigned long long n = strtoull(text + 1, nullptr, 10);
        value = b > n ? b : n;
        break;
    }
    case 'D':
        value = b;
        break;
    default:
        value = strtoull(text, nullptr, 10);
        break;
    }
    if (min[0] != '\0' && strcmp(min, "*") != 0) {
        unsigned long long lo = strtoull(min, nullptr, 10);
        if (value < lo) value = lo;
    }
    unsigned long long hi =
        (max[0] == '\0' || strcmp(max, "*") == 0) ? 4294967295ULL : strtoull(max, nullptr, 10);
    if (value > hi) value = hi;
    if (Debug > 1 || (KpTrace & 2))
        debugprintf("getenv_ulong(%s, %lu) returning %lu\n", tunable, base, (unsigned long)value);
    return (unsigned long)value;
}

char **addenvp(char **envp, char *text)
{
    size_t n = 0;
    if (envp != nullptr)
        while (envp[n] != nullptr)
            n++;
    char **out = (char **)malloc((n + 2) * sizeof(char *));
    if (out == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    out[0] = text;
    for (size_t i = 0; i < n; i++)
        out[i + 1] = envp[i];
    out[n + 1] = nullptr;
    return out;
}

/* Records NAME=value in the library's environment copy. */
static void envcopy_set(const char *text)
{
    liblocal_p *p = get_liblocal_p_varp();
    const char *eq = strchr(text, '=');
    size_t len = eq ? (size_t)(eq - text) + 1 : strlen(text);
    kp_mutex_lock(p->env_lock);
    char **e = p->envp;
    for (; e != nullptr && *e != nullptr; e++)
        if (strncmp(*e, text, len) == 0) break;
    if (e != nullptr && *e != nullptr) {
        free(*e);
        *e = xstrdup(text);
    } else {
        char **grown = addenvp(p->envp, xstrdup(text));
        if (grown != nullptr) {
            free(p->envp);
            p->envp = grown;
        }
    }
    kp_mutex_unlock(p->env_lock);
}

static kp_mutex *env_texts_lock = nullptr;
static char **env_texts = nullptr;
static size_t env_text_count = 0;
static kp_once_t env_texts_once = KP_ONCE_INIT;

static void env_texts_init(void)
{
    while ((env_texts_lock = kp_mutex_new()) == nullptr)
        kp_thread_sleep(2000);
}

static void keep_env_text(char *text)
{
    kp_once(&env_texts_once, env_texts_init);
    kp_mutex_lock(env_texts_lock);
    char **grown = (char **)realloc(env_texts, (env_text_count + 1) * sizeof(char *));
    if (grown != nullptr) {
        env_texts = grown;
        env_texts[env_text_count++] = text;
    }
    kp_mutex_unlock(env_texts_lock);
}

static int putenv_common(char *text, int private_copy)
{
    if (text == nullptr) return 0;
    char *given = text;
    if (has_high_byte(text)) {
        char *buf = (char *)calloc(1, 18432);
        if (buf == nullptr) {
            errno = ENOMEM;
            msg_print(84735, 15000 + ENOMEM, MSG_DEST_STDERR,
                      "Unable to allocate memory for setting environment variable value: %s.\n",
                      STX_KIND_ERRTEXT, strerror(ENOMEM));
            return -1;
        }
        if (kp_utf8s_to_mbs(buf, text, 18432, nullptr) != 0) {
            free(buf);
            return -1;
        }
        given = buf;
    } else if (private_copy) {
        given = xstrdup(text);
    }
    int rc = putenv(given);
    if (rc != 0) {
        if (given != text) free(given);
        return rc;
    }
    /* The environment points at our copy; it may still be read after a later
       change of the variable, so it is kept for the life of the process. */
    if (given != text) keep_env_text(given);

    envcopy_set(text);
    if (strlen(text) < 1024) {
        const char *eq = strchr(text, '=');
        if (eq != nullptr) {
            char name[1024];
            size_t n = (size_t)(eq - text);
            memcpy(name, text, n);
            name[n] = '\0';
            if (getenv_cache != nullptr) getenv_forget(name);
        }
    }
    return 0;
}

int kp_putenv(char *text)
{
    return putenv_common(text, 0);
}

int kp_putenv2(const char *text)
{
    return putenv_common((char *)text, 1);
}

static char **argv_copies = nullptr;
static size_t argv_copy_count = 0;

void utf8_argv(int argc, char **argv)
{
    if (argv == nullptr) return;
    for (int i = 0; i < argc && argv[i] != nullptr; i++) {
        if (!has_high_byte(argv[i])) continue;
        size_t cap = 6 * strlen(argv[i]) + 1;
        char *converted = (char *)xmalloc(cap);
        if (kp_mbs_to_utf8s(converted, argv[i], cap, nullptr) != 0) {
            free(converted);
            continue;
        }
        /* The copies live as long as the process: keep them reachable. */
        char **grown = (char **)realloc(argv_copies, (argv_copy_count + 1) * sizeof(char *));
        if (grown == nullptr) {
            free(converted);
            errno = ENOMEM;
            return;
        }
        argv_copies = grown;
        argv_copies[argv_copy_count++] = converted;
        argv[i] = converted;
    }
}

/* ---- users ---- */

static void capture_ids(void)
{
    if (ids_captured) return;
    saved_ruid = getuid();
    saved_euid = geteuid();
    saved_rgid = getgid();
    saved_egid = getegid();
    ids_captured = 1;
}

void get_saved_uids(uid_t *ruid, uid_t *euid)
{
    capture_ids();
    if (ruid) *ruid = saved_ruid;
    if (euid) *euid = saved_euid;
}

void get_saved_gids(gid_t *rgid, gid_t *egid)
{
    capture_ids();
    if (rgid) *rgid = saved_rgid;
    if (egid) *egid = saved_egid;
}

const char *get_saved_appname(void)
{
    return saved_appname;
}

void set_kpinit_uid_flag(int on)
{
    kpinit_uid_flag = on;
}

void set_kpinit_argv_bytes(int on)
{
    kpinit_argv_bytes = on;
}

void set_nonprivileged(void)
{
    capture_ids();
    if (print_uids && (Debug > 0 || (KpTrace & 1)))
        debugprintf("%s: saved uid %d euid %d, current uid %d euid %d\n", __func__, (int)saved_ruid,
                    (int)saved_euid, (int)getuid(), (int)geteuid());
    if (kpinit_uid_flag && saved_ruid != saved_euid) {
        if (setreuid(0, saved_ruid) != 0) kp_error_set_last(errno, 1);
        if (print_uids && Debug >= 0)
            debugprintf("%s: new uid %d euid %d\n", __func__, (int)getuid(), (int)geteuid());
    }
}

void set_privileged(void)
{
    capture_ids();
    if (print_uids && (Debug > 0 || (KpTrace & 1)))
        debugprintf("%s: saved uid %d euid %d, current uid %d euid %d\n", __func__, (int)saved_ruid,
                    (int)saved_euid, (int)getuid(), (int)geteuid());
    if (saved_euid == 0 && saved_ruid != saved_euid) {
        if (setreuid((uid_t)-1, 0) != 0) kp_error_set_last(errno, 1);
        if (print_uids && Debug >= 0)
            debugprintf("%s: new uid %d euid %d\n", __func__, (int)getuid(), (int)geteuid());
    }
}

void re_init_locales(void)
{
    if (saved_appname == nullptr) return;
    find_appdir(saved_appname);
    init_locales(saved_appname, "");
}

void kp_set_fips_path(const char *, const char *) {}

/* ---- product lines ---- */

const char *kp_product_get_string(void)
{
    return "garrison";
}

const char *kp_product_get_value(const char *key)
{
    if (key == nullptr) return "";
    for (const char *line : product_lines) {
        if (strstr(line, key) == nullptr) continue;
        const char *colon = strchr(line, ':');
        if (colon == nullptr) continue;
        const char *v = colon + 1;
        while (*v && !isgraph((unsigned char)*v))
            v++;
        return v;
    }
    return "";
}

int kpprint_productinfo(void)
{
    for (const char *line : product_lines)
        msg_print(0, 50000, MSG_DEST_STDERR, "%s\n", 0, line);
    return 0;
}

int kp_chmod(const char *path, mode_t mode)
{
    if (path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (!has_high_byte(path)) return chmod(path, mode);
    return chmod(kp_syscalls_utf8s_to_mbs(path), mode);
}

int kp_chmod_admin(const char *path, mode_t mode)
{
    return kp_chmod(path, mode);
}

/* ---- start-up ---- */

/* Replaces the environment copy by a fresh copy of the process environment. */
static void refresh_envcopy(liblocal_p *p)
{
    extern char **environ;
    size_t n = 0;
    while (environ != nullptr && environ[n] != nullptr)
        n++;
    char **copy = (char **)xcalloc(n + 1, sizeof(char *));
    for (size_t i = 0; i < n; i++)
        copy[i] = xstrdup(environ[i]);
    kp_mutex_lock(p->env_lock);
    free_envp(p->envp);
    p->envp = copy;
    kp_mutex_unlock(p->env_lock);
}

void _kpinit(const char *name, int argc, char **argv)
{
    liblocal_p *p = get_liblocal_p_varp();
    struct stat st;
    if (fstat(STDOUT_FILENO, &st) == 0 && S_ISREG(st.st_mode)) setvbuf(stdout, nullptr, _IOLBF, 0);

    refresh_envcopy(p);
    if (argv != nullptr) kp_set_progname(argv[0]);

    char *copy = name ? xstrdup(name) : nullptr;
    char locale[30] = "";
    if (copy != nullptr) {
        char *dash = strchr(copy, '-');
        if (dash != nullptr) {
            *dash = '\0';
            kp_strlcpy(locale, dash + 1, sizeof locale);
        }
    }

    if (!kpinit_initialised) {
        free(saved_appname);
        saved_appname = copy ? xstrdup(copy) : nullptr;
        if (copy != nullptr) find_appdir(copy);
        regevent_setup();
        init_locales(copy, "");
        if (locale[0]) bxr_enable_locales(locale);
        _kp_thr_libinit();
        if (argv != nullptr && argc > 0 && argv[0] != nullptr) kp_find_installdir(argv[0]);
        capture_ids();
        print_uids = getenv("BXR_PRINT_UIDS") != nullptr;
        set_nonprivileged();
        const char *tmp = kp_get_tmpdir();
        if (tmp != nullptr) {
            kp_strlcpy(Dbgcmdpath, tmp, sizeof Dbgcmdpath);
            kp_strlcat(Dbgcmdpath, "/" KP_DBGCMD_NAME, sizeof Dbgcmdpath);
        }
    } else if (locale[0]) {
        bxr_enable_locales(locale);
    }

    kp_error_set_last(0, 1);
    opterr = 0;
    if (getenv("BXR_MAST") == nullptr && !kpinit_argv_bytes) utf8_argv(argc, argv);

    free(copy);
    kpinit_initialised = 1;
    if (argv != nullptr && argc > 0 && argv[0] != nullptr) debug_check(argv[0]);
}

const char *kpinit(const char *name)
{
    _kpinit(name, 0, nullptr);
    return kp_product_get_value("Product");
}

int kpinit_done(void)
{
    return kpinit_initialised;
}
