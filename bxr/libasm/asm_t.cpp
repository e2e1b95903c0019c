/*
** The per-thread save-module state and the key that finds it.
*/
#include "bxr/libasm/asm_t.h"

#include "liblocal/kp_alloc.h"
#include "liblocal/kp_lock.h"
#include "liblocal/kp_thread.h"
#include "liblocal/kpinit.h"

#include <stdio.h>
#include <stdlib.h>

extern int Kp_atexit_kp_threadstorage_destroy; /* liblocal: destroy keys at exit */

static kp_threadstorage *Key_asm_t_varp;
static kp_once_t once_asm_t_varp = KP_ONCE_INIT;
static int asm_t_needs_init = 1;

asm_t *asm_t_create(void)
{
    asm_t *t = (asm_t *)xcalloc(1, sizeof *t);
    t->mode = 's';
    return t;
}

void asm_t_free(asm_t *t)
{
    if (t == nullptr) return;
    free(t->sect.alloc);
    free(t->spare.alloc);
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
