/*
** Cached user and group look-ups, the names of the real, effective and
** administrative users, and per-thread impersonation.
*/
#include "liblocal/kp_user.h"

#include "liblocal/debug.h"
#include "liblocal/kp_alloc.h"
#include "liblocal/kp_list.h"
#include "liblocal/kp_lock.h"
#include "liblocal/kp_string.h"
#include "liblocal/kpinit.h"
#include "liblocal/liblocal_vars.h"

#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <vector>

#define IMPERSONATION_PW_BUFSIZE 1500 /* buffer of the user look-up of impersonation */

static kp_user_methods user_methods = {getpwnam_r, getpwuid_r, getgrnam_r, getgrgid_r};

void kp_user_config(const kp_user_methods *m)
{
    user_methods = {getpwnam_r, getpwuid_r, getgrnam_r, getgrgid_r};
    if (m == nullptr) return;
    if (m->getpwnam_r_fn != nullptr) user_methods.getpwnam_r_fn = m->getpwnam_r_fn;
    if (m->getpwuid_r_fn != nullptr) user_methods.getpwuid_r_fn = m->getpwuid_r_fn;
    if (m->getgrnam_r_fn != nullptr) user_methods.getgrnam_r_fn = m->getgrnam_r_fn;
    if (m->getgrgid_r_fn != nullptr) user_methods.getgrgid_r_fn = m->getgrgid_r_fn;
}

/* ---- the cache ---- */

/* One cached answer: a user half or a group half; the other half is empty (-1 ids). */
typedef struct ug_entry {
    char *user;     /* user name, or null */
    uid_t uid;      /* user id, -1 for a negative user entry or a group entry */
    gid_t ugid;     /* user's group id */
    char *home;     /* home folder */
    char *shell;    /* login shell */
    char *group;    /* group name, or null */
    gid_t gid;      /* group id, -1 for a negative group entry or a user entry */
    char **members; /* member names, null-terminated, or null */
} ug_entry;

static kp_list *ug_cache = nullptr;
static kp_once_t ug_once = KP_ONCE_INIT;

static char *dup_or_null(const char *s)
{
    return s != nullptr ? xstrdup(s) : nullptr;
}

static void ug_free(void *v)
{
    ug_entry *e = (ug_entry *)v;
    if (e == nullptr) return;
    free(e->user);
    free(e->home);
    free(e->shell);
    free(e->group);
    if (e->members != nullptr)
        for (char **m = e->members; *m != nullptr; m++)
            free(*m);
    free(e->members);
    free(e);
}

static ug_entry *ug_new(void)
{
    ug_entry *e = (ug_entry *)xcalloc(1, sizeof *e);
    e->uid = (uid_t)-1;
    e->ugid = (gid_t)-1;
    e->gid = (gid_t)-1;
    return e;
}

static void *ug_copy(const void *v)
{
    const ug_entry *s = (const ug_entry *)v;
    ug_entry *e = ug_new();
    *e = *s;
    e->user = dup_or_null(s->user);
    e->home = dup_or_null(s->home);
    e->shell = dup_or_null(s->shell);
    e->group = dup_or_null(s->group);
    e->members = nullptr;
    if (s->members != nullptr) {
        size_t n = 0;
        while (s->members[n] != nullptr)
            n++;
        e->members = (char **)xcalloc(n + 1, sizeof(char *));
        for (size_t i = 0; i < n; i++)
            e->members[i] = xstrdup(s->members[i]);
    }
    return e;
}

static int ug_compare(const void *a, const void *b)
{
    const ug_entry *x = (const ug_entry *)a, *y = (const ug_entry *)b;
    if (x->user != nullptr && y->user != nullptr) return kp_straicmp(x->user, y->user) != 0;
    if (x->group != nullptr && y->group != nullptr) return kp_straicmp(x->group, y->group) != 0;
    if (x->uid != (uid_t)-1 && y->uid != (uid_t)-1) return x->uid != y->uid;
    if (x->gid != (gid_t)-1 && y->gid != (gid_t)-1) return x->gid != y->gid;
    return 1;
}

static void ug_cleanup(void)
{
    kp_list_destroy(ug_cache);
    ug_cache = nullptr;
    kp_once_reset(&ug_once);
}

static void ug_init(void)
{
    ug_cache = kp_list_new(ug_free, ug_copy, ug_compare, nullptr, KP_CONTAINER_OWNS_VALUES);
    if (ug_cache == nullptr) raise(SIGTERM);
    kp_atexit(ug_cleanup);
}

/* A copy of the cached answer for key, or null. */
static ug_entry *ug_lookup(const ug_entry *key)
{
    kp_once(&ug_once, ug_init);
    void *copy = nullptr;
    if (kp_list_get(ug_cache, key, &copy) == 0) return (ug_entry *)copy;
    return nullptr;
}

static void ug_store(ug_entry *e)
{
    if (kp_list_append_with_ttl(ug_cache, e, e, KP_USER_CACHE_TTL) != 0) ug_free(e);
}

/* Copies a cached user into pwd and buf; ERANGE when it does not fit. */
static int user_out(const ug_entry *e, struct passwd *pwd, char *buf, size_t size)
{
    size_t nl = strlen(e->user), hl = e->home ? strlen(e->home) : 0, sl = e->shell ? strlen(e->shell) : 0;
    if (nl + hl + sl + 3 > size) return ERANGE;
    memset(pwd, 0, sizeof *pwd);
    pwd->pw_uid = e->uid;
    pwd->pw_gid = e->ugid;
    char *p = buf;
    pwd->pw_name = p;
    memcpy(p, e->user, nl + 1);
    p += nl + 1;
    pwd->pw_dir = p;
    memcpy(p, e->home ? e->home : "", hl + 1);
    p += hl + 1;
    pwd->pw_shell = p;
    memcpy(p, e->shell ? e->shell : "", sl + 1);
    return 0;
}

/* Copies a cached group into grp and buf: name, then the aligned member array, then the members. */
static int group_out(const ug_entry *e, struct group *grp, char *buf, size_t size)
{
    size_t nl = strlen(e->group), need = nl + 1 + 8, count = 0;
    for (char **m = e->members; m != nullptr && *m != nullptr; m++, count++)
        need += strlen(*m) + 9;
    if (need > size) return ERANGE;
    memset(grp, 0, sizeof *grp);
    grp->gr_gid = e->gid;
    grp->gr_name = buf;
    memcpy(buf, e->group, nl + 1);
    uintptr_t at = ((uintptr_t)buf + nl + 1 + 7) & ~(uintptr_t)7;
    char **array = (char **)at;
    char *text = (char *)(array + count + 1);
    for (size_t i = 0; i < count; i++) {
        size_t len = strlen(e->members[i]);
        memcpy(text, e->members[i], len + 1);
        array[i] = text;
        text += len + 1;
    }
    array[count] = nullptr;
    grp->gr_mem = array;
    return 0;
}

/* The user look-up shared by name and id. */
static int user_lookup(const char *name, uid_t uid, struct passwd *pwd, char *buf, size_t size,
                       struct passwd **result)
{
    *result = nullptr;
    ug_entry key;
    memset(&key, 0, sizeof key);
    key.user = (char *)name;
    key.uid = name != nullptr ? (uid_t)-1 : uid;
    key.ugid = key.gid = (gid_t)-1;
    ug_entry *hit = ug_lookup(&key);
    if (hit != nullptr) {
        int rc = 0;
        if (hit->uid == (uid_t)-1) {
            if (size > 0) buf[0] = '\0';
        } else if ((rc = user_out(hit, pwd, buf, size)) == 0) {
            *result = pwd;
        }
        ug_free(hit);
        return rc;
    }
    int rc = name != nullptr ? user_methods.getpwnam_r_fn(name, pwd, buf, size, result)
                             : user_methods.getpwuid_r_fn(uid, pwd, buf, size, result);
    if (rc != 0) {
        *result = nullptr;
        return rc;
    }
    if (*result == nullptr) {
        memset(pwd, 0, sizeof *pwd);
        pwd->pw_uid = name != nullptr ? (uid_t)-1 : uid;
        pwd->pw_gid = (gid_t)-1;
        /* A negative answer is kept by name; one by id would never match a key. */
        if (name != nullptr) {
            ug_entry *neg = ug_new();
            neg->user = xstrdup(name);
            ug_store(neg);
        }
        return 0;
    }
    ug_entry *e = ug_new();
    e->user = xstrdup((*result)->pw_name);
    e->uid = (*result)->pw_uid;
    e->ugid = (*result)->pw_gid;
    e->home = dup_or_null((*result)->pw_dir);
    e->shell = dup_or_null((*result)->pw_shell);
    ug_store(e);
    return 0;
}

/* The group look-up shared by name and id. */
static int group_lookup(const char *name, gid_t gid, struct group *grp, char *buf, size_t size,
                        struct group **result)
{
    *result = nullptr;
    ug_entry key;
    memset(&key, 0, sizeof key);
    key.group = (char *)name;
    key.uid = (uid_t)-1;
    key.ugid = (gid_t)-1;
    key.gid = name != nullptr ? (gid_t)-1 : gid;
    ug_entry *hit = ug_lookup(&key);
    if (hit != nullptr) {
        int rc = 0;
        if (hit->gid == (gid_t)-1) {
            if (size > 0) buf[0] = '\0';
        } else if ((rc = group_out(hit, grp, buf, size)) == 0) {
            *result = grp;
        }
        ug_free(hit);
        return rc;
    }
    int rc = name != nullptr ? user_methods.getgrnam_r_fn(name, grp, buf, size, result)
                             : user_methods.getgrgid_r_fn(gid, grp, buf, size, result);
    if (rc != 0) {
        *result = nullptr;
        return rc;
    }
    if (*result == nullptr) {
        memset(grp, 0, sizeof *grp);
        grp->gr_gid = name != nullptr ? (gid_t)-1 : gid;
        if (name != nullptr) {
            ug_entry *neg = ug_new();
            neg->group = xstrdup(name);
            ug_store(neg);
        }
        return 0;
    }
    ug_entry *e = ug_new();
    e->group = xstrdup((*result)->gr_name);
    e->gid = (*result)->gr_gid;
    size_t n = 0;
    while ((*result)->gr_mem != nullptr && (*result)->gr_mem[n] != nullptr)
        n++;
    e->members = (char **)xcalloc(n + 1, sizeof(char *));
    for (size_t i = 0; i < n; i++)
        e->members[i] = xstrdup((*result)->gr_mem[i]);
    ug_store(e);
    return 0;
}

int kp_getpwnam_r(const char *name, struct passwd *pwd, char *buf, size_t size, struct passwd **result)
{
    if (name == nullptr) {
        *result = nullptr;
        return EINVAL;
    }
    return user_lookup(name, (uid_t)-1, pwd, buf, size, result);
}

int kp_getpwuid_r(uid_t uid, struct passwd *pwd, char *buf, size_t size, struct passwd **result)
{
    return user_lookup(nullptr, uid, pwd, buf, size, result);
}

int kp_getgrnam_r(const char *name, struct group *grp, char *buf, size_t size, struct group **result)
{
    if (name == nullptr) {
        *result = nullptr;
        return EINVAL;
    }
    return group_lookup(name, (gid_t)-1, grp, buf, size, result);
}

int kp_getgrgid_r(gid_t gid, struct group *grp, char *buf, size_t size, struct group **result)
{
    return group_lookup(nullptr, gid, grp, buf, size, result);
}

/* ---- the calling thread's copies ---- */

/* Grows *buf (doubling from KP_USER_BUF_START); 0 when the size would overflow. */
static int grow_thread_buf(char **buf, size_t *size)
{
    size_t want = *size == 0 ? KP_USER_BUF_START : *size * 2;
    if (want < *size) {
        errno = ERANGE;
        return 0;
    }
    free(*buf);
    *buf = (char *)xmalloc(want);
    *size = want;
    return 1;
}

struct passwd *kp_getpwnam(const char *name)
{
    liblocal_t *t = get_liblocal_t_varp();
    if (t->pwnam_buf == nullptr && !grow_thread_buf(&t->pwnam_buf, &t->pwnam_size)) return nullptr;
    struct passwd *res = nullptr;
    int rc;
    while ((rc = kp_getpwnam_r(name, &t->pwnam, t->pwnam_buf, t->pwnam_size, &res)) == ERANGE)
        if (!grow_thread_buf(&t->pwnam_buf, &t->pwnam_size)) return nullptr;
    return rc == 0 ? res : nullptr;
}

struct passwd *kp_getpwuid(uid_t uid)
{
    liblocal_t *t = get_liblocal_t_varp();
    if (t->pwuid_buf == nullptr && !grow_thread_buf(&t->pwuid_buf, &t->pwuid_size)) return nullptr;
    struct passwd *res = nullptr;
    int rc;
    while ((rc = kp_getpwuid_r(uid, &t->pwuid, t->pwuid_buf, t->pwuid_size, &res)) == ERANGE)
        if (!grow_thread_buf(&t->pwuid_buf, &t->pwuid_size)) return nullptr;
    return rc == 0 ? res : nullptr;
}

struct group *kp_getgrgid(gid_t gid)
{
    liblocal_t *t = get_liblocal_t_varp();
    if (t->grent_buf == nullptr && !grow_thread_buf(&t->grent_buf, &t->grent_size)) return nullptr;
    struct group *res = nullptr;
    int rc;
    while ((rc = kp_getgrgid_r(gid, &t->grent, t->grent_buf, t->grent_size, &res)) == ERANGE)
        if (!grow_thread_buf(&t->grent_buf, &t->grent_size)) return nullptr;
    return rc == 0 ? res : nullptr;
}

/* ---- user names ---- */

static size_t name_of(uid_t uid, char *buf, size_t size)
{
    struct passwd *pw = kp_getpwuid(uid);
    kp_strlcpy(buf, pw != nullptr ? pw->pw_name : "nobody", size);
    return strlen(buf);
}

size_t getusername(char *buf, size_t size)
{
    return name_of(getuid(), buf, size);
}

size_t geteusername(char *buf, size_t size)
{
    return name_of(geteuid(), buf, size);
}

int get_admin_name_and_type(char *buf, size_t size, int *type)
{
    kp_strlcpy(buf, "root", size);
    if (type != nullptr) *type = 1;
    return 0;
}

char *getadminname(char *buf, size_t size)
{
    kp_strlcpy(buf, "root", size);
    return buf;
}

/* ---- impersonation ---- */

spawn_user_context *kp_impersonation_setup_ex(const char *name, void *, errinfo **err)
{
    if (err != nullptr) *err = nullptr;
    if (name == nullptr || name[0] == '\0') {
        errno = EINVAL;
        return nullptr;
    }
    liblocal_t *t = get_liblocal_t_varp();
    int built_here = 0;
    if (t->saved_user == nullptr) {
        std::vector<gid_t> groups(KP_GROUPS_MAX);
        int n = getgroups(KP_GROUPS_MAX, groups.data());
        spawn_user_context *self =
            build_spawn_user_context(nullptr, geteuid(), n > 0 ? n : 0, groups.data(), nullptr);
        if (self == nullptr) {
            if (KP_DEBUG_ON(1))
                debugprintf("Impersonation failed to build original user context: %s\n", strerror(errno));
            return nullptr;
        }
        t->saved_user = self;
        built_here = 1;
    }
    /* The group list comes from the group database: initgroups would change
       the supplementary groups of every thread of the process. */
    std::vector<gid_t> groups;
    struct passwd pw, *found = nullptr;
    char buf[IMPERSONATION_PW_BUFSIZE];
    if (getpwnam_r(name, &pw, buf, sizeof buf, &found) == 0 && found != nullptr) {
        int n = 64;
        groups.resize((size_t)n);
        while (getgrouplist(name, found->pw_gid, groups.data(), &n) < 0 && n <= KP_GROUPS_MAX)
            groups.resize((size_t)n);
        groups.resize(n > 0 && n <= KP_GROUPS_MAX ? (size_t)n : 0);
    }
    spawn_user_context *ctx = build_spawn_user_context(name, (uid_t)-1, (int)groups.size(),
                                                       groups.empty() ? nullptr : groups.data(), nullptr);
    if (ctx == nullptr) {
        if (KP_DEBUG_ON(1))
            debugprintf("Impersonation failed to build user context for `%s': %s\n", name,
                        strerror(errno != 0 ? errno : ENOENT));
        if (built_here) {
            free_spawn_user_context((spawn_user_context *)t->saved_user);
            t->saved_user = nullptr;
        }
        return nullptr;
    }
    return ctx;
}

spawn_user_context *kp_impersonation_setup(const char *name)
{
    errinfo *err = nullptr;
    spawn_user_context *ctx = kp_impersonation_setup_ex(name, nullptr, &err);
    if (err != nullptr) err_free(err);
    return ctx;
}

spawn_user_context *kp_impersonation_duplicate(const spawn_user_context *ctx)
{
    return duplicate_spawn_user_context(ctx);
}

int kp_impersonate_ex(const spawn_user_context *ctx, errinfo **err)
{
    if (err != nullptr) *err = nullptr;
    if (ctx == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (set_effective_user(ctx) != 0) {
        if (KP_DEBUG_ON(1)) debugprintf("Failed to impersonate user from token\n");
        return -1;
    }
    if (Debug >= 5) {
        char who[256];
        geteusername(who, sizeof who);
        debugprintf("Impersonating user `%s'\n", who);
    }
    return 0;
}

int kp_impersonate(const spawn_user_context *ctx)
{
    errinfo *err = nullptr;
    int rc = kp_impersonate_ex(ctx, &err);
    if (err != nullptr) err_free(err);
    return rc;
}

void kp_unimpersonate(void)
{
    liblocal_t *t = get_liblocal_t_varp();
    if (t->saved_user == nullptr) return;
    int saved_errno = errno;
    set_effective_user((const spawn_user_context *)t->saved_user);
    if (Debug >= 5) {
        char who[256];
        geteusername(who, sizeof who);
        debugprintf("Impersonation reverted to user `%s'\n", who);
    }
    errno = saved_errno;
}

void kp_impersonation_end(spawn_user_context **ctx)
{
    if (ctx == nullptr) return;
    kp_unimpersonate();
    free_spawn_user_context(*ctx);
    *ctx = nullptr;
    liblocal_t *t = get_liblocal_t_varp();
    free_spawn_user_context((spawn_user_context *)t->saved_user);
    t->saved_user = nullptr;
}

/* ---- pipe impersonation of another platform ---- */

int get_impersonation_pipe(void *, void *, int *handle)
{
    errno = EINVAL;
    if (handle != nullptr) *handle = -1;
    return 0;
}

int client_open_impersonation_pipe(void)
{
    errno = EINVAL;
    return 0;
}

int impersonate_user_from_pipe(void)
{
    errno = EINVAL;
    return 0;
}

int get_usercontext_from_pipe(void)
{
    errno = EINVAL;
    return 0;
}

void revert_to_self(void) {}

void destroy_impersonation_pipe(void) {}

int pipe_is_open(void)
{
    return 0;
}

int pipe_for_select(int fds[2])
{
    return pipe(fds);
}
