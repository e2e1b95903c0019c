/*
** The appliance connection of the catalogues: the pseudo-client, its target
** handle built from the connection attributes, and the once-per-process
** start of the index interface.
*/
#include "bxr/lib/media/zqconn.h"

#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/media/mmd_devinfo.h"
#include "bxr/lib/media/zqvfs.h"
#include "bxr/lib/storage/dfa_zq.h"
#include "bxr/lib/storage/zq_ctable.h"
#include "liblocal/debug.h"
#include "liblocal/kp_alloc.h"
#include "liblocal/kp_dbgintr.h"
#include "liblocal/kp_rapcrypt.h"
#include "liblocal/kpinit.h"

#include <ctype.h>
#include <errno.h>
#include <initializer_list>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Builds a client object whose RPC-shaped operations do no remote work; the storage target and
// attributes in its private part are what other code uses. zq_pconn copies the attributes, starts
// the process-wide locks, checks that the feature is enabled, starts the session interface, builds
// and connects the target, and registers the SQLite file layer before it allocates the client.
// That order decides the cleanup: early failures free the copy, later ones also release the target
// and end the session, and once the client exists clntzq_destroy frees everything. The address of
// clntzq_ops marks a client as one of these.
static enum clnt_stat clntzq_call(CLIENT *, uint32_t, xdrproc_t, void *, xdrproc_t, void *, struct timeval)
{
    // Reports success without touching the result buffer, so a caller reads back whatever it put
    // there.
    return RPC_SUCCESS;
}
static void clntzq_abort(CLIENT *) {}
static void clntzq_geterr(CLIENT *, struct rpc_err *) {}
static bool_t clntzq_freeres(CLIENT *, xdrproc_t, void *)
{
    return 1;
}
static bool_t clntzq_control(CLIENT *, int, void *)
{
    return 1;
}

// is_zq_connection compares against the address of this table, so a copy with the same entries
// would not be recognised. CLNT_DESTROY reaches clntzq_destroy through it.
const struct clnt_ops clntzq_ops = {clntzq_call,    clntzq_abort,   clntzq_geterr,
                                    clntzq_freeres, clntzq_destroy, clntzq_control};

/* ---- the index interface, once per process ---- */

static kp_once_t Index_once = KP_ONCE_INIT;
static kp_mutex *Idx_load_mutex;
static kp_mutex *Icachelist_mutex;
// Set once both locks exist; zq_pconn tests it after kp_once because the init routine cannot
// return a result.
static int Index_ready;
static void (*Reccache_release)(void);

static void index_atexit(void)
{
    // The hook runs while both locks still exist; after this function the two accessors return
    // null again.
    if (Reccache_release != nullptr) Reccache_release();
    kp_mutex_destroy(Idx_load_mutex);
    kp_mutex_destroy(Icachelist_mutex);
    Idx_load_mutex = Icachelist_mutex = nullptr;
    Index_ready = 0;
}

static void index_once_init(void)
{
    Idx_load_mutex = kp_mutex_new();
    Icachelist_mutex = kp_mutex_new();
    // The flag and the exit handler go together: with either lock missing the flag stays 0 and
    // zq_pconn answers with message 106844.
    if (Idx_load_mutex != nullptr && Icachelist_mutex != nullptr) {
        Index_ready = 1;
        kp_atexit(index_atexit);
    }
}

kp_mutex *idx_load_mutex(void)
{
    return Idx_load_mutex;
}
kp_mutex *icachelist_mutex(void)
{
    return Icachelist_mutex;
}
void zq_set_reccache_release(void (*release)(void))
{
    // A later call replaces the earlier hook; it is read once, in index_atexit.
    Reccache_release = release;
}

/* ---- attributes ---- */

/* The first value of name when it is not empty (inside attrs), else null. */
static const char *nonempty(attrlist attrs, const char *name)
{
    // Folds "absent" and "empty" into null, so callers need a single test.
    const char *v = attrlist_getvalue(attrs, name);
    return v != nullptr && *v != '\0' ? v : nullptr;
}

static int is_value(attrlist attrs, const char *name, const char *want)
{
    const char *v = attrlist_getvalue(attrs, name);
    // Case is ignored but the word is not: "TRUE" matches a wanted "True", while "1" or "Yes" does
    // not. A missing attribute counts as no match.
    return v != nullptr && strcasecmp(v, want) == 0;
}

static char *dup_or_null(const char *v)
{
    return v != nullptr ? xstrdup(v) : nullptr;
}

const char *get_client_name_from_attrs(attrlist attrs)
{
    return attrlist_getvalue(attrs, "auth index");
}

const char *get_client_name(CLIENT *clnt)
{
    // The name points into the client's own attribute list, so it is valid no longer than the
    // client.
    zq_private *p = zq_get_private(clnt);
    return p != nullptr ? get_client_name_from_attrs(p->attrs) : nullptr;
}

uint32_t get_max_idle_conns(attrlist attrs)
{
    const char *v = attrs != nullptr ? attrlist_getvalue(attrs, "quoralink max idle conns") : nullptr;
    if (v == nullptr) return 1;
    char *end = nullptr;
    // strtoul reports overflow through errno alone and does not clear it on success, so an old
    // value would look like a failure.
    errno = 0;
    unsigned long n = strtoul(v, &end, 10);
    // "8" gives 8; "8x" fails on the rest after the digits, "" on end == v, and "-1" on the sign
    // test, which is needed because strtoul would wrap it to a huge value. Each failure becomes 0,
    // not the default of 1.
    if (end == v || *end != '\0' || errno != 0 || *v == '-' || n > UINT32_MAX) n = 0;
    if (Debug > 0) debugprintf("%s: The max idle conns (%s) is set to %d.\n", __func__, v, (int)n);
    return (uint32_t)n;
}

void zq_free_device_info(fsys_handle *target)
{
    if (target == nullptr) return;
    zqinfo *z = (zqinfo *)target->info;
    if (z != nullptr) {
        // Both calls work on the members of z, so they have to come before z itself is freed.
        free_cloud_information(z);
        xfree_zqinfo(z);
        free(z);
    }
    free(target);
}

errinfo *get_device_info(attrlist attrs, fsys_handle **target)
{
    static const struct {
        const char *name;
        int msgid;
        const char *form;
    } required[] = {
        {"Server independent device path", 106852,
         "The device path on the Dovrel host was not specified during a server independent operation.\n"},
        {"hosts", 106838,
         "The name of the Dovrel host was not specified during a server independent operation.\n"},
        {"username", 106839,
         "The username of the Dovrel host was not specified during a server independent operation.\n"},
        {"password", 106840,
         "The password for the Dovrel host was not specified during a server independent operation.\n"},
    };
    *target = nullptr;
    // Checked before anything is allocated, so these returns need no cleanup. Table order picks
    // the message: with both hosts and password missing, hosts (106838) is reported.
    for (const auto &r : required)
        if (attrlist_getvalue(attrs, r.name) == nullptr) return msg_create(r.msgid, 55000, r.form);
    zqinfo *z = (zqinfo *)xcalloc(1, sizeof *z);
    z->cd = -1;
    z->device_path = xstrdup(attrlist_getvalue(attrs, "Server independent device path"));
    z->host = xstrdup(attrlist_getvalue(attrs, "hosts"));
    z->user = xstrdup(attrlist_getvalue(attrs, "username"));
    z->password = rapdecrypt(attrlist_getvalue(attrs, "password"), rap_default_key());
    fsys_handle *h = (fsys_handle *)xcalloc(1, sizeof *h);
    h->kind = DEV_TYPE_ZQ;
    // From here h owns z, and a single zq_free_device_info(h) undoes everything on the error paths
    // below.
    h->info = z;
    if (is_value(attrs, "DFA_SI_USE_CLOUD", "True")) {
        errinfo *e = get_cloud_information(attrs, z);
        if (e != nullptr) {
            zq_free_device_info(h);
            return e;
        }
    }
    if (is_value(attrs, "enable fibre channel", "Yes")) {
        z->fc_flag = 1;
        const char *svc = nonempty(attrs, "fibre channel hostname");
        if (svc == nullptr) {
            int code = 15000 + errno;
            zq_free_device_info(h);
            return msg_create(
                115062, code,
                "A Fibre Channel connection was requested but the Fibre Channel service name was "
                "not specified.\n");
        }
        z->fc_service = xstrdup(svc);
    }
    z->client_info = dup_or_null(nonempty(attrs, "dovrel client information"));
    z->auto_recall = is_value(attrs, "enable auto recall", "Yes");
    z->read_only = is_value(attrs, "read only", "Yes");
    // An explicit tag brings its own true/false value. Without one the client name serves as the
    // tag and file_tag_value keeps the 0 from xcalloc.
    if (const char *tag = nonempty(attrs, "zq file tag")) {
        z->file_tag = xstrdup(tag);
        z->file_tag_value = is_value(attrs, "zq file tag value", "True");
    } else {
        z->file_tag = dup_or_null(get_client_name_from_attrs(attrs));
    }
    // These settings go into the process environment, so they reach beyond this connection. An
    // existing value is overwritten; an absent or empty attribute leaves it alone.
    for (const char *name : {"ENCRYPT_USING_DEFAULT_VALUES", "ENCRYPTION_STRENGTH", "ENCRYPTION_AUTH_MODE"}) {
        const char *v = nonempty(attrs, name);
        if (v != nullptr) setenv(name, v, 1);
    }
    // Unlike the optional texts above, an empty value is kept here as an empty string; null means
    // the attribute was absent.
    z->cert = dup_or_null(attrlist_getvalue(attrs, "zq cert"));
    *target = h;
    return nullptr;
}

/* ---- the pseudo-client ---- */

zq_private *zq_get_private(CLIENT *clnt)
{
    return is_zq_connection(clnt) ? (zq_private *)clnt->cl_private : nullptr;
}

int is_zq_connection(CLIENT *clnt)
{
    return clnt != nullptr && clnt->cl_ops == &clntzq_ops;
}

void clntzq_destroy(CLIENT *clnt)
{
    // The cast below does not check cl_ops, so pass pseudo-clients only.
    if (clnt == nullptr) return;
    zq_private *p = (zq_private *)clnt->cl_private;
    if (p != nullptr) {
        if (Debug > 0) {
            // The name lies inside p->attrs and must be printed before attrlist_free below.
            const char *name = get_client_name_from_attrs(p->attrs);
            debugprintf("zq_free_client_handle: client handle(%p) destroyed for client %s.\n", (void *)clnt,
                        name != nullptr ? name : "");
        }
        // The admitted appliance session ends with its connection, so that
        // a later connection of a single-threaded library is not refused.
        if (p->target != nullptr) dfa_zq_done();
        zq_free_device_info(p->target);
        attrlist_free(p->attrs);
        vallist_free(p->tracked_files);
        free(p->cur_recfile);
        free(p);
    }
    free(clnt);
}

errinfo *zq_pconn(attrlist attrs, CLIENT **out)
{
    *out = nullptr;
    // Path and client name are rewritten further down; working on a copy leaves the caller's list
    // as it was.
    attrlist own = attrlist_dup(attrs);
    const char *dp = attrlist_getvalue(own, "Server independent device path");
    // A relative path is anchored at the root: "vol/a" becomes "/vol/a".
    if (dp != nullptr && dp[0] != '/') {
        char path[ZQ_DEVPATH_MAX + 1];
        snprintf(path, sizeof path, "/%s", dp);
        attrlist_replace(&own, "Server independent device path", path);
    }
    kp_once(&Index_once, index_once_init);
    if (!Index_ready) {
        attrlist_free(own);
        return msg_create(106844, 55000, "Unable to initialize the index interface.\n");
    }
    // Starts as disabled, so the connection is refused unless the check clears it.
    int disabled = 1;
    if (errinfo *e = mm_dfa_zq_disabled(own, 1, &disabled)) {
        attrlist_free(own);
        return e;
    }
    if (disabled) {
        attrlist_free(own);
        return msg_create(115061, 55000,
                          "Unable to connect to index. The '%s' parameter must be set to false.\n",
                          STX_KIND_TEXT, "Disable DFA-ZQ");
    }
    const char *info = nonempty(own, "dovrel client information");
    if (!dfa_zq_init(nullptr, info != nullptr ? 0x1000000 : 0, info)) {
        attrlist_free(own);
        return msg_create(106845, 55000, "Unable to initialize the Dovrel session interface.\n");
    }
    // From here errors are gathered in e and handled in one block, since target, attribute copy
    // and session all have to be undone.
    fsys_handle *target = nullptr;
    errinfo *e = get_device_info(own, &target);
    if (e == nullptr)
        e = zq_connection_init((zqinfo *)target->info, nullptr, 63, (int)get_max_idle_conns(own), 0, 0,
                               Vflag > 1);
    if (e == nullptr) {
        // The 0 keeps this file layer from becoming SQLite's default, so databases opened without
        // naming it are unaffected. Registering the same one again for a later connection is
        // harmless.
        int rc = sqlite3_vfs_register(sqlite3_zqvfs(), 0);
        if (rc != SQLITE_OK)
            e = msg_create(106846, 55000, "Unable to register the Quoralink interface: %d\n", STX_KIND_INT,
                           inttostr(rc));
    }
    if (e != nullptr) {
        // target is still null when get_device_info failed, which the release accepts.
        zq_free_device_info(target);
        attrlist_free(own);
        // The admitted session ends with the failed connection.
        dfa_zq_done();
        return e;
    }
    CLIENT *clnt = (CLIENT *)xcalloc(1, sizeof *clnt);
    zq_private *p = (zq_private *)xcalloc(1, sizeof *p);
    clnt->cl_ops = &clntzq_ops;
    clnt->cl_private = p;
    p->target = target;
    p->attrs = own;
    *out = clnt;
    bxr_t *t = get_bxr_t_varp();
    // The first client name is lower-cased in place in the private copy, except for application 1
    // with si_mode set, which keeps the spelling it was given.
    if (!(t != nullptr && t->appid == 1 && t->si_mode != 0)) {
        attr *a = attrlist_find(p->attrs, "auth index");
        if (a != nullptr && a->values != nullptr)
            for (char *c = a->values->text; *c != '\0'; c++)
                *c = (char)tolower((unsigned char)*c);
    }
    // Not null: get_device_info has already refused attributes without a path.
    const char *path = attrlist_getvalue(p->attrs, "Server independent device path");
    size_t n = strlen(path);
    if (strcmp(path, ".") == 0 || strcmp(path, "..") == 0 || (n >= 4 && strcmp(path + n - 4, ".lck") == 0))
        return msg_create(140947, 55000, "Unable to set up a connection due to invalid device path '%s'.\n",
                          STX_KIND_TEXT, path);
    // The client already owns target and attributes, so an error is returned without freeing them;
    // the caller's destroy does that.
    e = zq_verify_device_path(target);
    if (e != nullptr) return e;
    if (Debug > 0) {
        const char *name = get_client_name(clnt);
        debugprintf("clntzq_create_client_handle: client handle(%p) created for client %s.\n", (void *)clnt,
                    name != nullptr ? name : "");
    }
    return nullptr;
}
