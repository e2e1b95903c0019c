/*
** The appliance session count of client-direct access, guarded by its own
** lock; the wrapper is started once and shut down at process exit.
*/
#include "bxr/lib/storage/dfa_zq.h"

#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/storage/libzqp.h"
#include "bxr/lib/storage/zq_ctable.h"
#include "liblocal/debug.h"
#include "liblocal/kp_alloc.h"
#include "liblocal/kp_lock.h"
#include "liblocal/kpinit.h"

#include <stdlib.h>
#include <string.h>

static kp_once_t Dfa_zq_once = KP_ONCE_INIT;
static kp_mutex *Dfa_zq_lock;
static int Dfa_zq_sessions;

static void dfa_zq_atexit(void)
{
    if (Dfa_zq_lock != nullptr) {
        kp_mutex_destroy(Dfa_zq_lock);
        Dfa_zq_lock = nullptr;
    }
    if (!kp_atexit_is_executing())
        zq_cleanup();
    else if (Debug > 0)
        debugprintf("Not performing ZQCL cleanup (too late)\n");
}

static void dfa_zq_once_init(void)
{
    Dfa_zq_lock = kp_mutex_new();
    int si = get_bxr_t_varp() != nullptr && get_bxr_t_varp()->si_mode != 0;
    zq_wrapper_init(63, si, !si);
    kp_atexit(dfa_zq_atexit);
}

int dfa_zq_init(const char *name, int flags, const char *info)
{
    kp_once(&Dfa_zq_once, dfa_zq_once_init);
    if (Dfa_zq_lock == nullptr) return 0;
    kp_mutex_lock(Dfa_zq_lock);
    int ok = Dfa_zq_sessions == 0 || bq_zqcl_is_mtsafe_ex(name, flags, info);
    if (ok)
        Dfa_zq_sessions++;
    else if (Debug > 0)
        debugprintf("A direct file access session is already in progress.\n");
    kp_mutex_unlock(Dfa_zq_lock);
    return ok;
}

void dfa_zq_done(void)
{
    kp_once(&Dfa_zq_once, dfa_zq_once_init);
    if (Dfa_zq_lock == nullptr) return;
    kp_mutex_lock(Dfa_zq_lock);
    if (Dfa_zq_sessions > 0) Dfa_zq_sessions--;
    kp_mutex_unlock(Dfa_zq_lock);
}

int dfa_zq_count(void)
{
    kp_once(&Dfa_zq_once, dfa_zq_once_init);
    if (Dfa_zq_lock == nullptr) return 0;
    kp_mutex_lock(Dfa_zq_lock);
    int n = Dfa_zq_sessions;
    kp_mutex_unlock(Dfa_zq_lock);
    return n;
}

static char *cloud_value(attrlist attrs, const char *name)
{
    const char *v = attrlist_getvalue(attrs, name);
    return v != nullptr && *v != '\0' ? xstrdup(v) : nullptr;
}

static errinfo *cloud_missing(const char *what)
{
    return msg_create(0, 55000, "The cloud %s was not specified during a server independent operation.",
                      STX_KIND_TEXT, what);
}

static int cloud_has(attrlist attrs, const char *name)
{
    const char *v = attrlist_getvalue(attrs, name);
    return v != nullptr && *v != '\0';
}

errinfo *get_cloud_information(attrlist attrs, zqinfo *record)
{
    static const struct {
        const char *name, *what;
    } required[] = {{"DFA_SI_CLOUD_BUCKET", "bucket"},
                    {"DFA_SI_CLOUD_CONNECTION_PATH", "target path"},
                    {"DFA_SI_CLOUD_PROVIDER", "provider"},
                    {"DFA_SI_CLOUD_STORAGE_CLASS", "storage class"}};
    record->obj = nullptr;
    for (const auto &r : required)
        if (!cloud_has(attrs, r.name)) return cloud_missing(r.what);
    const char *provider = attrlist_getvalue(attrs, "DFA_SI_CLOUD_PROVIDER");
    int azure = strcmp(provider, "OBJECT_STORAGE_PROFILE_AZURE") == 0;
    if (!azure) {
        if (!cloud_has(attrs, "DFA_SI_CLOUD_REGION")) return cloud_missing("region");
        if (!cloud_has(attrs, "DFA_SI_CLOUD_ENDPOINT")) return cloud_missing("endpoint");
        if (!cloud_has(attrs, "DFA_SI_CLOUD_BUFFER")) return cloud_missing("cert");
    }
    zq_obj_settings *o = (zq_obj_settings *)xcalloc(1, sizeof *o);
    o->region = cloud_value(attrs, "DFA_SI_CLOUD_REGION");
    o->bucket = cloud_value(attrs, "DFA_SI_CLOUD_BUCKET");
    o->conn_path = cloud_value(attrs, "DFA_SI_CLOUD_CONNECTION_PATH");
    o->provider = cloud_value(attrs, "DFA_SI_CLOUD_PROVIDER");
    o->storage_class = cloud_value(attrs, "DFA_SI_CLOUD_STORAGE_CLASS");
    o->endpoint = cloud_value(attrs, "DFA_SI_CLOUD_ENDPOINT");
    o->cert = cloud_value(attrs, "DFA_SI_CLOUD_BUFFER");
    o->flag = 1;
    o->proxy_host = cloud_value(attrs, "DFA_SI_CLOUD_PROXYHOST");
    o->proxy_port = cloud_value(attrs, "DFA_SI_CLOUD_PROXYPORT");
    o->proxy_user = cloud_value(attrs, "DFA_SI_CLOUD_PROXYUSERT");
    o->proxy_password = cloud_value(attrs, "DFA_SI_CLOUD_PROXYPASSWORD");
    o->proxy_scheme = cloud_value(attrs, "DFA_SI_CLOUD_PROXYSCHEME");
    o->proxy_cert = cloud_value(attrs, "DFA_SI_CLOUD_PROXYCERT");
    o->trace_id = cloud_value(attrs, "TRACE_ID");
    o->credential = cloud_value(attrs, "DFA_SI_CLOUD_CREDENTIAL");
    record->obj = o;
    return nullptr;
}

void free_cloud_information(zqinfo *record)
{
    if (record == nullptr || record->obj == nullptr) return;
    zq_obj_settings *o = record->obj;
    if (o->proxy_password != nullptr) explicit_bzero(o->proxy_password, strlen(o->proxy_password));
    if (o->credential != nullptr) explicit_bzero(o->credential, strlen(o->credential));
    char *texts[] = {o->region,         o->bucket,       o->cert,       o->conn_path,  o->provider,
                     o->storage_class,  o->endpoint,     o->proxy_host, o->proxy_port, o->proxy_user,
                     o->proxy_password, o->proxy_scheme, o->proxy_cert, o->trace_id,   o->credential};
    for (char *t : texts)
        free(t);
    free(o);
    record->obj = nullptr;
}
