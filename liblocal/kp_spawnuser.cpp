/*
** User contexts and the per-thread switch of the effective identity. The
** switch uses the raw system calls: the C library's wrappers change every
** thread of the process, and impersonation must only change the caller.
*/
#include "liblocal/kp_spawnuser.h"

#include "liblocal/debug.h"
#include "liblocal/kp_user.h"

#include <errno.h>
#include <grp.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#define GROUP_LOOKUP_BUFSIZE 4096

spawn_user_context *build_spawn_user_context(const char *name, uid_t uid, int ngroups, const gid_t *gids,
                                             char **gnames)
{
    errno = 0;
    spawn_user_context *ctx = (spawn_user_context *)calloc(1, sizeof *ctx);
    if (ctx == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    int rc;
    if (name != nullptr)
        rc = kp_getpwnam_r(name, &ctx->entry, ctx->buf, sizeof ctx->buf, &ctx->pw);
    else if (uid == (uid_t)-1)
        rc = kp_getpwnam_r("nobody", &ctx->entry, ctx->buf, sizeof ctx->buf, &ctx->pw);
    else
        rc = kp_getpwuid_r(uid, &ctx->entry, ctx->buf, sizeof ctx->buf, &ctx->pw);
    if (rc != 0 || ctx->pw == nullptr) {
        free(ctx);
        errno = rc;
        return nullptr;
    }
    if (ngroups <= 0) return ctx;
    if (gids != nullptr) {
        ctx->groups = (gid_t *)malloc(sizeof(gid_t) * (size_t)ngroups);
        if (ctx->groups == nullptr) {
            free(ctx);
            errno = ENOMEM;
            return nullptr;
        }
        memcpy(ctx->groups, gids, sizeof(gid_t) * (size_t)ngroups);
        ctx->ngroups = ngroups;
    } else if (gnames != nullptr) {
        std::vector<gid_t> found;
        for (int i = 0; i < ngroups && gnames[i] != nullptr; i++) {
            struct group g, *res = nullptr;
            char buf[GROUP_LOOKUP_BUFSIZE];
            int e = kp_getgrnam_r(gnames[i], &g, buf, sizeof buf, &res);
            if (e != 0) {
                if (KP_DEBUG_ON(2))
                    debugprintf("Could not get group information when creating the spawn user context: %s\n",
                                strerror(e));
                continue;
            }
            if (res != nullptr) found.push_back(res->gr_gid);
        }
        if (!found.empty()) {
            ctx->groups = (gid_t *)malloc(sizeof(gid_t) * found.size());
            if (ctx->groups == nullptr) {
                free(ctx);
                errno = ENOMEM;
                return nullptr;
            }
            memcpy(ctx->groups, found.data(), sizeof(gid_t) * found.size());
            ctx->ngroups = (int)found.size();
        }
    } else if (KP_DEBUG_ON(1)) {
        debugprintf("Groups length was non-zero, but no groups specified");
    }
    return ctx;
}

void free_spawn_user_context(spawn_user_context *ctx)
{
    if (ctx == nullptr) return;
    free(ctx->groups);
    free(ctx);
}

spawn_user_context *duplicate_spawn_user_context(const spawn_user_context *ctx)
{
    if (ctx == nullptr || ctx->pw == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    return build_spawn_user_context(ctx->pw->pw_name, ctx->pw->pw_uid, ctx->ngroups, ctx->groups, nullptr);
}

int set_process_user(const spawn_user_context *ctx)
{
    if (ctx == nullptr || ctx->pw == nullptr) {
        errno = EINVAL;
        return 0;
    }
    const char *name = ctx->pw->pw_name;
    if (setgid(ctx->pw->pw_gid) != 0) {
        if (KP_DEBUG_ON(1))
            debugprintf("Unable to set the group id to '%d' while spawning process as user '%s': %s",
                        (int)ctx->pw->pw_gid, name, strerror(errno));
        return 0;
    }
    long max = sysconf(_SC_NGROUPS_MAX);
    size_t n = ctx->groups != nullptr ? (size_t)ctx->ngroups : 0;
    if (max > 0 && n > (size_t)max) n = (size_t)max;
    if (setgroups(n, ctx->groups) != 0) {
        if (KP_DEBUG_ON(1))
            debugprintf("Unable to set the group ids while spawning process as user '%s': %s", name,
                        strerror(errno));
        return 0;
    }
    if (setuid(ctx->pw->pw_uid) != 0) {
        if (KP_DEBUG_ON(1))
            debugprintf("Unable to set the user id to '%d' while spawning process as user '%s': %s",
                        (int)ctx->pw->pw_uid, name, strerror(errno));
        return 0;
    }
    return 1;
}

/* Per-thread identity calls (the kernel keeps credentials per thread). */
static int thread_seteuid(uid_t uid)
{
    return (int)syscall(SYS_setresuid, (uid_t)-1, uid, (uid_t)-1);
}

static int thread_setegid(gid_t gid)
{
    return (int)syscall(SYS_setresgid, (gid_t)-1, gid, (gid_t)-1);
}

static int thread_setgroups(size_t n, const gid_t *groups)
{
    return (int)syscall(SYS_setgroups, n, groups);
}

int set_effective_user(const spawn_user_context *ctx)
{
    if (ctx == nullptr || ctx->pw == nullptr) {
        errno = EINVAL;
        return -1;
    }
    uid_t target = ctx->pw->pw_uid;
    uid_t before = geteuid();
    if (target != 0 && before != 0) {
        if (KP_DEBUG_ON(1)) debugprintf("Attempted to change effective user from non-root to non-root.\n");
        errno = EPERM;
        return -1;
    }
    if (target == 0 && before != 0 && thread_seteuid(0) != 0) return -1;

    int err = 0;
    gid_t saved_gid = getegid();
    std::vector<gid_t> saved_groups(KP_GROUPS_MAX);
    int nsaved = getgroups(KP_GROUPS_MAX, saved_groups.data());
    long max = sysconf(_SC_NGROUPS_MAX);
    size_t n = (size_t)ctx->ngroups;
    if (max > 0 && n > (size_t)max) n = (size_t)max;

    int step = 0;
    if (thread_setegid(ctx->pw->pw_gid) != 0) goto undo;
    step = 1;
    if (nsaved < 0 || thread_setgroups(ctx->groups != nullptr ? n : 0, ctx->groups) != 0) goto undo;
    step = 2;
    if (target != 0 && thread_seteuid(target) != 0) goto undo;
    return 0;

undo:
    err = errno;
    if (step >= 2) thread_setgroups((size_t)nsaved, saved_groups.data());
    if (step >= 1) thread_setegid(saved_gid);
    if (target == 0 && before != 0) thread_seteuid(before);
    errno = err;
    return -1;
}
