/*
** What the files of libzqp share: the process-wide state with its table of
** the library's entries, the trace tests, and the minimal directory calls that
** the file operations and the connection tables need.
*/
#pragma once

#include "bxr/lib/storage/libzqp.h"
#include "bxr/lib/storage/libzqp_methods.h"
#include "liblocal/debug.h"
#include "platform/quoralink/quoralink.h"

#include <stdint.h>

/* The process-wide state of the wrapper. */
typedef struct libzqp_state {
    zqp_source lib;         /* where the entries came from; all zero when not loaded */
    int instance;           /* -1 when none */
    int64_t zqp_init_calls; /* users not yet finished */
    int obj;                /* 1: the object variant is loaded */
    pid_t create_pid;       /* the process that created the instance */
    zqp_methods fn;         /* the library's entries, null where not taken */
} libzqp_state;

extern libzqp_state libzqp;

/* Debug level at least n, or one of bits set in KpTrace. */
static inline bool zqcl_dbg(int n, int bits)
{
    return Debug >= n || (KpTrace & bits) != 0;
}

/* The error text of err, newly allocated (the caller frees it). */
char *zqcl_errtext(int err);
/* A path record with an empty storage unit. */
static inline zqp_path_t zqcl_path(const char *p)
{
    zqp_path_t r = {"", p};
    return r;
}
/* The failure message of an operation: form's last two arguments are err and its text; the mapped code. */
errinfo *zqcl_fail(int msgid, const char *form, int err, const char *a1, const char *a2);
/* The message of an operation without an instance (code 10022 unless given). */
errinfo *zqcl_uninit(int msgid, int code, const char *form, const char *a1, const char *a2);

/* Sleeps ms milliseconds through the pause hook of bq_zqcl_set_sleep_hook. */
unsigned int zqcl_pause(unsigned int ms);

/* The address family QUORALINK_IP_FAMILY_MODE selects (51 when unset or unknown). */
int zqcl_ip_family_from_env(void);
/* The encryption flag and strength from ENCRYPT_USING_DEFAULT_VALUES and ENCRYPTION_STRENGTH. */
void zqcl_encryption_from_env(uint8_t *flag, int *strength);
