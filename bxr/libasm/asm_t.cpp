/*
** The per-thread save-module state and the key that finds it.
*/
#include "bxr/libasm/asm_t.h"

#include "bxr/lib/storage/direntry.h"
#include "bxr/libasm/askoverwrite.h"
#include "bxr/libasm/asmhardlink.h"
#include "bxr/libasm/asmproto.h"
#include "bxr/libasm/rwlcomp.h"
#include "liblocal/debug.h"
#include "liblocal/kp_alloc.h"
#include "liblocal/kp_lock.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"
#include "liblocal/kp_thread.h"
#include "liblocal/kpinit.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

extern int Kp_atexit_kp_threadstorage_destroy; /* liblocal: destroy keys at exit */

static kp_threadstorage *Key_asm_t_varp;
static kp_once_t once_asm_t_varp = KP_ONCE_INIT;
static int asm_t_needs_init = 1;

static asm_t *Last_asm_t;   /* the last state made in the process */
static int Dtablesize = -1; /* descriptor-table size, asked once */

static int dtablesize(void)
{
    if (__atomic_load_n(&Dtablesize, __ATOMIC_RELAXED) < 0) {
        struct rlimit r;
        int n = getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < 0x7fffffff ? (int)r.rlim_cur : 1024;
        __atomic_store_n(&Dtablesize, n, __ATOMIC_RELAXED);
    }
    return __atomic_load_n(&Dtablesize, __ATOMIC_RELAXED);
}

asm_t *asm_t_create(void)
{
    asm_t *t = (asm_t *)xcalloc(1, sizeof *t);
    t->max_open_dirs = dtablesize() - 16;
    t->inherited_word = -1;
    t->value16 = 0x522e;
    t->inherited_char = 'n';
    t->reply = 'n';
    t->reply_ptr = &t->reply;
    t->mbs_in_fd = -1;
    t->mbs_out_fd = -1;
    __atomic_store_n(&Last_asm_t, t, __ATOMIC_RELEASE);
    return t;
}

asm_t *asm_t_last_created(void)
{
    return __atomic_load_n(&Last_asm_t, __ATOMIC_ACQUIRE);
}

void alias_list_free(asm_alias *list)
{
    while (list != nullptr) {
        asm_alias *next = list->next;
        free(list->alias);
        free(list->orig);
        free(list);
        list = next;
    }
}

void asm_t_free(asm_t *t)
{
    if (t == nullptr) return;
    /* Forget it as the last one made only when it still is. */
    asm_t *expected = t;
    __atomic_compare_exchange_n(&Last_asm_t, &expected, nullptr, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
    free(t->prepend);
    free(t->last_dir);
    free(t->names[0]);
    free(t->names[1]);
    free(t->map_from);
    free(t->map_to);
    alias_list_free(t->aliases);
    free(t->sect.alloc);
    free(t->spare.alloc);
    asm_t_free_protos(t);
    hlink_free_list(t);
    rwlcomp_release(t->rwl);
    free(t->rwl);
    free(t->pw_hooks);
    free(t);
}

static void asm_t_destroy(void *v)
{
    asm_t_free((asm_t *)v);
}

/* At process exit the exiting thread's state is freed (no key destructor runs for it). */
static void asm_t_atexit(void)
{
    if (Key_asm_t_varp == nullptr) return;
    asm_t *t = (asm_t *)kp_threadstorage_get(Key_asm_t_varp);
    if (t != nullptr) {
        kp_threadstorage_set(Key_asm_t_varp, nullptr);
        asm_t_free(t);
    }
    if (Kp_atexit_kp_threadstorage_destroy) {
        kp_threadstorage_destroy(Key_asm_t_varp);
        Key_asm_t_varp = nullptr;
        __atomic_store_n(&asm_t_needs_init, 1, __ATOMIC_RELEASE);
        kp_once_reset(&once_asm_t_varp);
    }
}

static void make_key(void)
{
    Key_asm_t_varp = kp_threadstorage_new(asm_t_destroy);
    if (Key_asm_t_varp == nullptr) {
        fputs("create_thread_key_asm: unable to create thread-local storage key.", stderr);
        exit(1);
    }
    kp_atexit(asm_t_atexit);
    __atomic_store_n(&asm_t_needs_init, 0, __ATOMIC_RELEASE);
}

int *create_thread_key_asm(void)
{
    kp_once(&once_asm_t_varp, make_key);
    return &asm_t_needs_init;
}

asm_t *get_asm_t_varp(void)
{
    /* The flag is read by every thread while the first one clears it. */
    while (__atomic_load_n(&asm_t_needs_init, __ATOMIC_ACQUIRE))
        create_thread_key_asm();
    asm_t *t = (asm_t *)kp_threadstorage_get(Key_asm_t_varp);
    if (t == nullptr) {
        t = asm_t_create();
        kp_threadstorage_set(Key_asm_t_varp, t);
    }
    return t;
}

char *sgets(char *buf, size_t size, const char **cursor)
{
    const char *p = *cursor;
    if (size == 0 || p == nullptr || *p == '\0') return nullptr;
    size_t n = 0;
    while (n + 1 < size && *p != '\0' && *p != '\n')
        buf[n++] = *p++;
    if (*p == '\n' && n + 1 < size) p++;
    buf[n] = '\0';
    *cursor = p;
    return buf;
}

asm_t *asm_t_current(void)
{
    return get_asm_t_varp();
}

static char *dup_or_null(const char *s)
{
    return s != nullptr ? xstrdup(s) : nullptr;
}

void asm_t_inherit(const asm_t *parent)
{
    asm_t *t = get_asm_t_varp();
    if (t == parent) return;
    t->mode = parent->mode;
    t->nosave = parent->nosave;
    t->after_nosave[0] = parent->after_nosave[0];
    t->after_nosave[1] = parent->after_nosave[1];
    t->inherited_word = parent->inherited_word;
    free(t->prepend);
    t->prepend = dup_or_null(parent->prepend);
    t->inherited_char = parent->inherited_char;
    t->reply_ptr = parent->reply_ptr;
    for (int i = 0; i < 2; i++) {
        free(t->names[i]);
        t->names[i] = dup_or_null(parent->names[i]);
        t->name_len[i] = parent->name_len[i];
    }
    t->inherited_flag = parent->inherited_flag;
    t->shared_lock = parent->shared_lock;
}

void asm_copy_settings(const asm_t *parent)
{
    asm_t *t = get_asm_t_varp();
    if (t == parent) return;
    asm_t_inherit(parent);
    t->overwrite_answer = parent->overwrite_answer;
    t->recover_mode = parent->recover_mode;
    t->norecover = parent->norecover;
    t->access_mode = parent->access_mode;
    t->acl_bit = parent->acl_bit;
    t->failed_counter = parent->failed_counter;
    t->recover_mutex = parent->recover_mutex;
    t->reply = parent->reply;
    t->prompt_mutex = parent->prompt_mutex;
    asm_set_pw_hooks(parent->pw_hooks);
}

char *asm_mode_ptr(void)
{
    return &get_asm_t_varp()->mode;
}

char *asm_cwd_buf(void)
{
    return get_asm_t_varp()->cwd;
}

uint64_t **asm_failed_counter(void)
{
    return &get_asm_t_varp()->failed_counter;
}

void **asm_recover_mutex(void)
{
    return &get_asm_t_varp()->recover_mutex;
}

void **asm_prompt_input(void)
{
    return &get_asm_t_varp()->prompt_input;
}

void **asm_prompt_mutex(void)
{
    return &get_asm_t_varp()->prompt_mutex;
}

int asm_noexec(void)
{
    return get_asm_t_varp()->norecover != 0;
}

int asm_cross_platform;

void asm_set_t_field(int field, int value)
{
    asm_t *t = get_asm_t_varp();
    if (field == ASM_T_BROWSING) t->browsing = value;
}

int32_t *asm_report_after_quit_ptr(void)
{
    return &get_asm_t_varp()->report_after_quit;
}

char *asm_save_pathbuf(void)
{
    char *copy = (char *)xmalloc(ASM_PATHBUF_SIZE);
    memcpy(copy, get_asm_t_varp()->pathbuf, ASM_PATHBUF_SIZE);
    return copy;
}

void asm_restore_pathbuf(char *copy, int do_free)
{
    if (copy == nullptr) return;
    /* Exactly the path buffer: the current-folder buffer that follows it stays as it is. */
    memcpy(get_asm_t_varp()->pathbuf, copy, ASM_PATHBUF_SIZE);
    get_asm_t_varp()->pathbuf[ASM_PATHBUF_SIZE - 1] = '\0';
    if (do_free) free(copy);
}

int asm_set_cwd(const char *path)
{
    char *cwd = get_asm_t_varp()->cwd;
    if (path != nullptr) {
        size_t n = strlen(path);
        if (n >= ASM_CWD_SIZE) return 0;
        memcpy(cwd, path, n + 1);
        return 1;
    }
    if (cwd[0] == '\0' && getcwd(cwd, ASM_CWD_SIZE) == nullptr) {
        cwd[0] = '\0';
        return 0;
    }
    size_t n = strlen(cwd);
    if (n == 0 || cwd[n - 1] != '/') {
        if (n + 1 >= ASM_CWD_SIZE) return 0;
        cwd[n] = '/';
        cwd[n + 1] = '\0';
    }
    return 1;
}

void asm_set_name120(const char *name)
{
    asm_t *t = get_asm_t_varp();
    memset(t->name120, 0, sizeof t->name120);
    if (name != nullptr) strncpy(t->name120, name, ASM_NAME120_SIZE);
}

void asm_clear_name120(void)
{
    memset(get_asm_t_varp()->name120, 0, ASM_NAME120_SIZE + 1);
}

void asm_count_new_file(void)
{
    asm_t *t = get_asm_t_varp();
    if (t->new_files == nullptr) return;
    kp_mutex *m = (kp_mutex *)t->shared_lock;
    if (m != nullptr) kp_mutex_lock(m);
    (*t->new_files)++;
    if (m != nullptr) kp_mutex_unlock(m);
}

int asm_add_alias(const char *alias, const char *orig)
{
    if (alias == nullptr || orig == nullptr) return 0;
    asm_alias *a = (asm_alias *)xcalloc(1, sizeof *a);
    a->alias = xstrdup(alias);
    a->orig = xstrdup(orig);
    size_t n = strlen(alias);
    asm_alias **p = &get_asm_t_varp()->aliases;
    while (*p != nullptr && strlen((*p)->alias) >= n)
        p = &(*p)->next;
    a->next = *p;
    *p = a;
    return 1;
}

int asm_has_aliases(void)
{
    return get_asm_t_varp()->aliases != nullptr;
}

asm_alias *asm_alias_list(void)
{
    return get_asm_t_varp()->aliases;
}

const char *find_alias_or_orig_mnt(const char *name, int reverse)
{
    if (name == nullptr) {
        if (KP_DEBUG_ON(3)) debugprintf("%s: NULL input parameter for name\n", __func__);
        return nullptr;
    }
    const asm_alias *best = nullptr;
    size_t best_len = 0;
    for (const asm_alias *a = get_asm_t_varp()->aliases; a != nullptr; a = a->next) {
        const char *key = reverse ? a->alias : a->orig;
        size_t n = strlen(key);
        if (strncmp(name, key, n) == 0 && (best == nullptr || n > best_len)) {
            best = a;
            best_len = n;
        }
    }
    if (best == nullptr) return nullptr;
    return reverse ? best->orig : best->alias;
}

const char *find_orig_mnt(const char *name)
{
    return find_alias_or_orig_mnt(name, 0);
}

char *asm_getpwd(char *buf)
{
    asm_t *t = get_asm_t_varp();
    if (t->saved_cwd[0] != '\0') {
        memcpy(buf, t->saved_cwd, ASM_CWD_SIZE);
        buf[ASM_CWD_SIZE - 1] = '\0';
        return buf;
    }
    if (t->use_dot) {
        if (KP_DEBUG_ON(4)) debugprintf("getpwd using dot.\n");
        strcpy(buf, ".");
    } else if (getcwd(buf, ASM_CWD_SIZE - 1) == nullptr) {
        /* One byte stays free for the separator. */
        msg_print(87354, 12000 + errno, MSG_DEST_STDERR, "Unable to get current working directory: %s\n",
                  STX_KIND_ERRTEXT, strerror(errno));
        exit(1);
    }
    char sep = bxr_dirsep();
    size_t n = strlen(buf);
    if (n == 0 || buf[n - 1] != sep) {
        buf[n] = sep;
        buf[n + 1] = '\0';
    }
    return buf;
}
