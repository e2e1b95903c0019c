/*
** The calling process's identity (user, host, domain, group names and
** attributes) as the stronger flavours send it, the limits on its groups,
** and the access parameters (effective ids and groups) of the process.
*/
#include "rpc/lib/authgen.h"

#include "liblocal/debug.h"
#include "liblocal/kp_error.h"
#include "liblocal/kp_lock.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_socket.h"
#include "liblocal/kp_thread.h"
#include "liblocal/kp_user.h"
#include "liblocal/kpinit.h"

#include <errno.h>
#include <grp.h>
#include <pthread.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Bytes of the buffer each user or group look-up gets. */
#define LOOKUP_BUFSIZE 4096

/* ---- group limits ---- */

int get_max_krzm_groups(void)
{
    const char *v = kp_getenv("MAX_KRZM_GROUPS");
    if (v == nullptr) return KP_MAX_KRZM_GROUPS_MAX;
    long n = strtol(v, nullptr, 10);
    if (n < KP_MAX_KRZM_GROUPS_MIN) n = KP_MAX_KRZM_GROUPS_MIN;
    if (n > KP_MAX_KRZM_GROUPS_MAX) n = KP_MAX_KRZM_GROUPS_MAX;
    if (KP_DEBUG_ON(8)) debugprintf("env. MAX_KRZM_GROUPS is set to: %s: %d\n", v, (int)n);
    return (int)n;
}

vallist filter_user_groups(vallist groups, int max_chars, int max_groups)
{
    if (groups == nullptr) return nullptr;
    vallist sorted = vallist_dup(groups);
    vallist_sort(&sorted, nullptr, 0);
    int total = vallist_count(sorted);
    if (KP_DEBUG_ON(8))
        debugprintf(
            "User's total groups = %d, max groups set in environment or calculated = %d and max groups "
            "buffer size = %d\n",
            total, max_groups, max_chars);
    int kept = 0;
    long chars = 0;
    for (val **link = &sorted; *link != nullptr; link = &(*link)->next) {
        long len = (long)strlen((*link)->text);
        if (kept < max_groups && chars + len <= max_chars) {
            kept++;
            chars += len;
            continue;
        }
        if (KP_DEBUG_ON(1))
            debugprintf(
                "Maximum number of groups exceeded, some groups may be dropped from the credential. Number "
                "of groups the user belongs to is %d, max number of groups allowed is %d, last group not "
                "added (from sorted groups list in ascending order) %s\n",
                total, max_groups, (*link)->text);
        vallist_free(*link);
        *link = nullptr;
        break;
    }
    return sorted;
}

/* ---- the process identity ---- */

/* What is cached per process, keyed by the saved effective user id. */
static struct {
    int valid;      /* 1 when the rest is filled */
    uid_t euid;     /* the saved effective user id it was made for */
    char *user;     /* user name */
    vallist groups; /* names of the user's groups */
    attrlist attrs; /* identity attributes */
} id_cache;

static kp_mutex *id_lock = nullptr;
static kp_once_t id_once = KP_ONCE_INIT;

static void id_cache_clear(void)
{
    free(id_cache.user);
    vallist_free(id_cache.groups);
    attrlist_free(id_cache.attrs);
    memset(&id_cache, 0, sizeof id_cache);
}

static void id_lock_exit(void)
{
    id_cache_clear();
    if (id_lock != nullptr) kp_mutex_destroy(id_lock);
    id_lock = nullptr;
    kp_once_reset(&id_once);
}

static void id_lock_init(void)
{
    id_lock = kp_mutex_new();
    kp_atexit(id_lock_exit);
}

/* The supplementary group ids, however many: *count of them in a malloc'd array (null when none). */
static gid_t *read_groups(int *count)
{
    *count = 0;
    int n = getgroups(0, nullptr);
    if (n <= 0) return nullptr;
    gid_t *groups = (gid_t *)malloc((size_t)n * sizeof(gid_t));
    if (groups == nullptr) return nullptr;
    int got = getgroups(n, groups);
    if (got < 0) {
        /* The groups changed between both calls: nothing rather than a guess. */
        free(groups);
        return nullptr;
    }
    *count = got;
    return groups;
}

/* The name of group gid into list when it resolves and is not there yet. */
static void add_group_name(vallist *list, gid_t gid)
{
    struct group grp, *result = nullptr;
    char buf[LOOKUP_BUFSIZE];
    if (kp_getgrgid_r(gid, &grp, buf, sizeof buf, &result) != 0 || result == nullptr) return;
    if (vallist_find_exact(*list, result->gr_name) == nullptr) vallist_add(list, result->gr_name);
}

/* Fills the cache for the saved effective user id euid. 0 when out of memory. */
static int id_cache_fill(uid_t euid, const gid_t *groups, int ngroups)
{
    id_cache_clear();
    struct passwd pwd, *pw = nullptr;
    char buf[LOOKUP_BUFSIZE];
    if (kp_getpwuid_r(euid, &pwd, buf, sizeof buf, &pw) != 0) pw = nullptr;
    id_cache.user = strndup(pw != nullptr ? pw->pw_name : "nobody", KP_AUTHGEN_USER_MAX);
    if (id_cache.user == nullptr) return 0;
    for (int i = 0; i < ngroups; i++)
        add_group_name(&id_cache.groups, groups[i]);
    if (pw != nullptr) add_group_name(&id_cache.groups, pw->pw_gid);
    uid_t ruid = 0;
    get_saved_uids(&ruid, nullptr);
    if (ruid == 0) attrlist_set(&id_cache.attrs, "LocalOS_Admin", "Yes");
    id_cache.euid = euid;
    id_cache.valid = 1;
    return 1;
}

/* Fills out from the cache. 0 when out of memory. */
static int id_fill(kp_authgen_id *out, uint32_t kind, const char *domain)
{
    char host[KP_AUTHGEN_HOST_MAX + 1];
    if (kp_gethostname(host, sizeof host) != 0) host[0] = '\0';
    host[KP_AUTHGEN_HOST_MAX] = '\0';
    out->user = strdup(id_cache.user);
    out->local_user = strdup(id_cache.user);
    out->host = strdup(host);
    out->extra_name_a = strdup("");
    out->extra_name_b = strdup("");
    int has_domain = domain[0] != '\0';
    out->domain = strdup(has_domain ? domain : "");
    out->domain_type = strdup(has_domain ? "nis" : "");
    out->kind = kind;
    if (!out->user || !out->local_user || !out->host || !out->extra_name_a || !out->extra_name_b ||
        !out->domain || !out->domain_type)
        return 0;

    vallist kept = filter_user_groups(id_cache.groups, KP_AUTHGEN_GROUPS_CHARS, get_max_krzm_groups());
    int n = vallist_count(kept);
    if (n > 0) {
        out->group_names = (char **)calloc((size_t)n, sizeof(char *));
        out->group_extra = (char **)calloc((size_t)n, sizeof(char *));
        if (out->group_names == nullptr || out->group_extra == nullptr) {
            vallist_free(kept);
            return 0;
        }
        int i = 0;
        for (val *v = kept; v != nullptr; v = v->next, i++) {
            out->group_names[i] = strdup(v->text);
            out->group_extra[i] = strdup("");
            out->group_count = i + 1;
            if (out->group_names[i] == nullptr || out->group_extra[i] == nullptr) {
                vallist_free(kept);
                return 0;
            }
        }
    }
    vallist_free(kept);

    char prog[KP_AUTHGEN_PROGNAME_MAX + 1];
    kp_get_progname(prog, sizeof prog);
    out->peer_attributes = attrlist_dup(id_cache.attrs);
    attrlist_set(&out->peer_attributes, "client program", prog);
    return 1;
}

errinfo *fill_kp_authgen_id(void *, uint32_t kind, kp_authgen_id *out)
{
    if (out == nullptr) return err_set(ERR_TYPE_SYSTEM, EINVAL);
    kp_once(&id_once, id_lock_init);
    memset(out, 0, sizeof *out);

    int ngroups = 0;
    gid_t *groups = read_groups(&ngroups);
    char domain[256];
    if (kp_getdomainname(domain, sizeof domain) != 0 || domain[0] == '\0' || domain[0] == ' ')
        domain[0] = '\0';

    unsigned int rc = id_lock != nullptr ? kp_mutex_lock(id_lock) : (unsigned int)ENOMEM;
    if (rc != 0) {
        free(groups);
        char text[KP_ERROR_TEXT_SIZE];
        kp_error_get_message(text, sizeof text);
        return err_setstr(ERR_TYPE_SYSTEM, 10000 + (int)(rc % 1000), text);
    }
    uid_t euid = 0;
    get_saved_uids(nullptr, &euid);
    int ok = 1;
    if (!id_cache.valid || id_cache.euid != euid) ok = id_cache_fill(euid, groups, ngroups);
    free(groups);
    if (ok) ok = id_fill(out, kind, domain);
    if (!ok) {
        free_kp_authgen_id(out);
        memset(out, 0, sizeof *out);
        id_cache_clear();
    }
    kp_mutex_unlock(id_lock);
    return ok ? nullptr : err_set(ERR_TYPE_SYSTEM, ENOMEM);
}

void free_kp_authgen_id(kp_authgen_id *id)
{
    if (id == nullptr) return;
    free(id->user);
    free(id->local_user);
    free(id->host);
    free(id->extra_name_a);
    free(id->extra_name_b);
    free(id->domain);
    free(id->domain_type);
    for (int i = 0; i < id->group_count; i++) {
        if (id->group_names != nullptr) free(id->group_names[i]);
        if (id->group_extra != nullptr) free(id->group_extra[i]);
    }
    free(id->group_names);
    free(id->group_extra);
    free(id->group_ids);
    attrlist_free(id->attributes);
    attrlist_free(id->peer_attributes);
    id->user = id->local_user = id->host = id->extra_name_a = id->extra_name_b = nullptr;
    id->domain = id->domain_type = nullptr;
    id->group_names = id->group_extra = nullptr;
    id->group_ids = nullptr;
    id->group_count = 0;
    id->attributes = id->peer_attributes = nullptr;
}

/* ---- access parameters ---- */

static kp_access_parms *access_parms = nullptr;

static void access_parms_exit(void)
{
    if (access_parms != nullptr) free(access_parms->groups);
    free(access_parms);
    access_parms = nullptr;
}

/* Recovery streams check permissions on threads of their own: the first
   calls would each build the parameters, and all but one would be lost. */
static pthread_mutex_t access_parms_lock = PTHREAD_MUTEX_INITIALIZER;

static int build_access_parms(void);

int init_access_parms(void)
{
    pthread_mutex_lock(&access_parms_lock);
    int done = build_access_parms();
    pthread_mutex_unlock(&access_parms_lock);
    return done;
}

static int build_access_parms(void)
{
    if (access_parms != nullptr && kp_getenv("BXR_SKIP_CACHED_GIDS") == nullptr) return 1;
    if (access_parms == nullptr) {
        kp_access_parms *a = (kp_access_parms *)calloc(1, sizeof *a);
        gid_t *groups = (gid_t *)calloc(KP_ACCESS_MAX_GROUPS, sizeof(gid_t));
        if (a == nullptr || groups == nullptr) {
            int e = errno;
            free(a);
            free(groups);
            msg_print(84825, e + 15000, MSG_DEST_STDERR,
                      "Unable to allocate memory for supplemental groups' ID: %s.\n", STX_KIND_ERRTEXT,
                      strerror(e));
            return 0;
        }
        a->groups = groups;
        access_parms = a;
        kp_atexit(access_parms_exit);
    }
    access_parms->uid = geteuid();
    access_parms->gid = getegid();
    access_parms->count = 1;
    access_parms->groups[0] = access_parms->gid;
    int n = getgroups(KP_ACCESS_MAX_GROUPS - 1, access_parms->groups + 1);
    if (n < 0) {
        int e = errno;
        msg_print(84826, e + 12000, MSG_DEST_STDERR, "Cannot get supplemental groups: %s.\n",
                  STX_KIND_ERRTEXT, strerror(e));
    } else {
        access_parms->count += n;
    }
    return 1;
}

kp_access_parms *get_access_parms(void)
{
    return access_parms;
}

static int access_groups_done = 0;

int setup_access_groups(const kp_authgen_id *internal_name)
{
    if (access_groups_done) return 1;
    access_groups_done = 1;
    if (!init_access_parms() || internal_name == nullptr) return 1;
    const char *user = internal_name->user != nullptr ? internal_name->user : "";
    int names =
        internal_name->group_count < KP_ACCESS_MAX_GROUPS ? internal_name->group_count : KP_ACCESS_MAX_GROUPS;
    int count = 0;
    for (int i = 0; i < names && internal_name->group_names != nullptr; i++) {
        const char *name = internal_name->group_names[i];
        if (name == nullptr) continue;
        struct group grp, *result = nullptr;
        char buf[LOOKUP_BUFSIZE];
        int rc = kp_getgrnam_r(name, &grp, buf, sizeof buf, &result);
        if (rc == 0 && result != nullptr) {
            access_parms->groups[count++] = result->gr_gid;
            continue;
        }
        if (rc != 0)
            msg_print(84828, 122000, MSG_DEST_STDERR,
                      "Cannot get information for group '%s' when setting the groups for user '%s': %s.\n",
                      STX_KIND_TEXT, name, STX_KIND_USER, user, STX_KIND_ERRTEXT, strerror(rc));
        else
            msg_print(84827, 122000, MSG_DEST_STDERR,
                      "Cannot get information for group '%s' when setting the groups for user '%s': No such "
                      "group.\n",
                      STX_KIND_TEXT, name, STX_KIND_USER, user);
        msg_print(84829, 122000, MSG_DEST_STDERR,
                  "Skipping group '%s' when setting the groups for user '%s'.\n", STX_KIND_TEXT, name,
                  STX_KIND_USER, user);
    }
    access_parms->count = count;
    return 1;
}

/* ---- Windows-only look-ups ---- */

errinfo *get_user_group_information(const char *, vallist *)
{
    if (KP_DEBUG_ON(1)) debugprintf("Function is only useful in Windows");
    return err_set(ERR_TYPE_SYSTEM, EINVAL);
}

errinfo *get_user_group_admin_information(const char *, int *)
{
    if (KP_DEBUG_ON(1)) debugprintf("Function is only useful in Windows");
    return err_set(ERR_TYPE_SYSTEM, EINVAL);
}
