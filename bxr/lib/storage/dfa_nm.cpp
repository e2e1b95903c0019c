/*
** The cloud gateway session count of client-direct access, guarded by its own
** lock; the wrapper is started once and its mounts are undone at process exit.
*/
#include "bxr/lib/storage/dfa_nm.h"

#include "bxr/lib/storage/dfinfo.h"
#include "bxr/lib/storage/nm_ctable.h"
#include "liblocal/debug.h"
#include "liblocal/kp_alloc.h"
#include "liblocal/kp_lock.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_rapcrypt.h"
#include "liblocal/kpinit.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

static kp_once_t Dfa_nm_once = KP_ONCE_INIT;
static kp_mutex *Dfa_nm_lock;
static int Dfa_nm_sessions;

static void dfa_nm_atexit(void)
{
    if (Dfa_nm_lock != nullptr) {
        kp_mutex_destroy(Dfa_nm_lock);
        Dfa_nm_lock = nullptr;
    }
    if (!kp_atexit_is_executing()) {
        if (Debug > 0) debugprintf("Performing NMCL cleanup\n");
        nm_wrapper_fini();
    } else if (Debug > 0) {
        debugprintf("Not performing NMCL cleanup (too late)\n");
    }
}

static void dfa_nm_once_init(void)
{
    Dfa_nm_lock = kp_mutex_new();
    nm_wrapper_init(0);
    kp_atexit(dfa_nm_atexit);
}

int dfa_nm_init(void)
{
    kp_once(&Dfa_nm_once, dfa_nm_once_init);
    if (Dfa_nm_lock != nullptr) kp_mutex_lock(Dfa_nm_lock);
    if (Dfa_nm_sessions > 0 && Debug > 0)
        debugprintf("Multiple direct file access sessions created. Count: %d\n", Dfa_nm_sessions);
    Dfa_nm_sessions++;
    if (Dfa_nm_lock != nullptr) kp_mutex_unlock(Dfa_nm_lock);
    return 1;
}

void dfa_nm_done(void)
{
    kp_once(&Dfa_nm_once, dfa_nm_once_init);
    if (Dfa_nm_lock != nullptr) kp_mutex_lock(Dfa_nm_lock);
    if (Dfa_nm_sessions > 0) Dfa_nm_sessions--;
    if (Dfa_nm_lock != nullptr) kp_mutex_unlock(Dfa_nm_lock);
}

int dfa_nm_count(void)
{
    kp_once(&Dfa_nm_once, dfa_nm_once_init);
    if (Dfa_nm_lock != nullptr) kp_mutex_lock(Dfa_nm_lock);
    int n = Dfa_nm_sessions;
    if (Dfa_nm_lock != nullptr) kp_mutex_unlock(Dfa_nm_lock);
    return n;
}

char *dfa_login_user(const char *user)
{
    if (user == nullptr) return nullptr;
    size_t n = 0;
    while (user[n] != '\0' && !(user[n] == ':' && isdigit((unsigned char)user[n + 1])))
        n++;
    char *c = (char *)xmalloc(n + 1);
    memcpy(c, user, n);
    c[n] = '\0';
    return c;
}

nminfo *dfa_nm_make_record(const mm_device_info *d, attrlist attrs)
{
    nminfo *n = (nminfo *)calloc(1, sizeof *n);
    if (n == nullptr) return nullptr;
    n->host = xstrdup(d->dev_host);
    n->path = xstrdup(d->ssfile);
    n->user = dfa_login_user(d->user);
    n->password =
        d->password != nullptr && *d->password != '\0' ? rapdecrypt(d->password, rap_default_key()) : nullptr;
    errinfo *e = retrieve_setoptions_from_resdb(&n->options, d->dev_host);
    if (e != nullptr) {
        err_print(e);
        err_free(e);
        vallist_free(n->options);
        n->options = nullptr;
    }
    const char *attr = "nimbrel close connnection upon handle close";
    const char *v = attrlist_getvalue(attrs, attr);
    n->close_on_close = v != nullptr && strcasecmp(v, "True") == 0;
    if (KP_DEBUG_ON(1)) {
        if (v == nullptr)
            debugprintf("The attribute '%s' has not been set. Default the option "
                        "nm_close_connection_upon_handle_close to FALSE.\n",
                        attr);
        else
            debugprintf(
                "The attribute '%s' is set to '%s'. Set the option nm_close_connection_upon_handle_close "
                "to %s.\n",
                attr, v, n->close_on_close ? "TRUE" : "FALSE");
    }
    return n;
}
