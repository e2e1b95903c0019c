/*
** The process-wide queue of save-set deletions and its batch flush.
*/
#include "bxr/lib/media/mmdb_defer.h"

#include "bxr/lib/media/mmdb_reply.h"
#include "bxr/lib/media/mmdb_ssupd.h"
#include "bxr/lib/media/mmdb_vol.h"
#include "bxr/lib/media/dedupss.h"
#include "liblocal/debug.h"
#include "liblocal/kp_lock.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kpinit.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static kp_mutex *Lock;
static kp_once_t Once = KP_ONCE_INIT;
static ssid_lst *Pending; /* queued ids, newest first */
static int Count;         /* nodes in Pending */

static void real_wait(unsigned int seconds)
{
    struct timespec ts = {(time_t)seconds, 0};
    while (nanosleep(&ts, &ts) != 0) {
    }
}

static void (*Wait)(unsigned int) = real_wait;

void defer_delete_set_wait(void (*wait)(unsigned int seconds))
{
    Wait = wait != nullptr ? wait : real_wait;
}

void defer_delete_fini(void)
{
    if (Lock != nullptr) kp_mutex_destroy(Lock);
    Lock = nullptr;
}

void defer_delete_init(void)
{
    for (int i = 0; i < 3 && Lock == nullptr; i++) Lock = kp_mutex_new();
    if (Lock != nullptr) kp_atexit(defer_delete_fini);
}

int defer_delete_count(void)
{
    return Count;
}

static void print_err(int msgid, int code, const char *form, const char *what, const errinfo *e)
{
    msg_print(msgid, code, MSG_DEST_STDERR, form, STX_KIND_TEXT, what, STX_KIND_ERRTEXT,
              e != nullptr && e->text != nullptr ? e->text : "");
}

/* One batch call; 1 when it succeeded (the queue is then emptied). */
static int delete_batch(void)
{
    ss_err_lst *failed = nullptr;
    errinfo *e = delete_ss_lst_mmdb(Pending, &failed);
    if (e != nullptr) {
        char n[16];
        snprintf(n, sizeof n, "%d", Count);
        print_err(97957, 83002, "Unable to delete %d save sets: %s\n", n, e);
        err_free(e);
        return 0;
    }
    for (ss_err_lst *f = failed; f != nullptr; f = f->next) {
        char id[KPUI_STRING_SIZE];
        kpui_to_string(&f->sel_ssid, id, 2);
        if (f->sel_err.code % 1000 == 4 && f->sel_err.code / 10000 == ERR_TYPE_MDB) {
            if (Debug > 6 || (KpTrace & 0x40) != 0) debugprintf("ssid `%s' not found.\n", id);
        } else {
            print_err(97958, 82002, "Unable to delete ssid %s: %s\n", id, &f->sel_err);
        }
    }
    ss_err_lst_free(failed);
    while (Pending != nullptr) {
        ssid_lst *next = Pending->next;
        free(Pending);
        Pending = next;
    }
    Count = 0;
    return 1;
}

void defer_delete_ss(ss_t *ss)
{
    kp_once(&Once, defer_delete_init);
    if (Lock == nullptr) {
        msg_print(110310, 15000 + errno, MSG_DEST_STDERR, "Unable to create mutex object in defer delete save set.\n");
        return;
    }
    bool flush = ss == nullptr;
    if (ss != nullptr && is_dedupss(ss)) {
        errinfo *e = delete_ss_ex(&ss->ss_ssid);
        if (e != nullptr) {
            char id[KPUI_STRING_SIZE];
            kpui_to_string(&ss->ss_ssid, id, 2);
            print_err(97956, 82002, "Unable to delete dedup ssid %s: %s\n", id, e);
            err_free(e);
        }
    } else if (ss != nullptr) {
        unsigned int rc = kp_mutex_lock(Lock);
        if (rc != 0) {
            msg_print(110311, 15000 + (int)rc, MSG_DEST_STDERR, "Unable to acquire mutex lock to access saveset list\n");
            return;
        }
        ssid_lst *node = (ssid_lst *)calloc(1, sizeof *node);
        if (node != nullptr) {
            node->sl_ssid = ss->ss_ssid;
            node->next = Pending;
            Pending = node;
            Count++;
        }
        rc = kp_mutex_unlock(Lock);
        if (rc != 0) {
            msg_print(110312, 12000 + (int)rc, MSG_DEST_STDERR, "Unable to release mutex lock on saveset list\n");
            return;
        }
        if (node == nullptr) {
            // Never drop a deletion silently: try it at once instead.
            errinfo *e = delete_ss_ex(&ss->ss_ssid);
            if (e != nullptr) {
                char id[KPUI_STRING_SIZE];
                kpui_to_string(&ss->ss_ssid, id, 2);
                print_err(97958, 82002, "Unable to delete ssid %s: %s\n", id, e);
                err_free(e);
            }
        }
    }
    unsigned int rc = kp_mutex_lock(Lock);
    if (rc != 0) {
        msg_print(110313, 15000 + (int)rc, MSG_DEST_STDERR, "Unable to acquire mutex lock to perform delete operation\n");
        return;
    }
    if (Count >= DEFER_DELETE_BATCH || (flush && Count > 0)) {
        if (!delete_batch() && flush) {
            msg_print(86076, 81000, MSG_DEST_STDERR, "Will retry in %d seconds\n", STX_KIND_INT, "120");
            Wait(DEFER_DELETE_RETRY_S);
            delete_batch();
        }
    }
    rc = kp_mutex_unlock(Lock);
    if (rc != 0)
        msg_print(110314, 15000 + (int)rc, MSG_DEST_STDERR, "Unable to release mutex lock in defer delete saveset\n");
}
