/*
** The user context of a spawn or an impersonation (a user's entry and group
** list) and the reversible switch of the calling thread's effective identity.
*/
#pragma once

#include <pwd.h>
#include <sys/types.h>

#define SPAWN_USER_BUFSIZE 1500 /* strings of the user's entry */
#define KP_GROUPS_MAX 65536     /* supplementary groups read or kept */

/* A user and its supplementary groups. Made by build_spawn_user_context. */
typedef struct spawn_user_context {
    struct passwd *pw;            /* the user's entry (points at entry), or null while not found */
    struct passwd entry;          /* storage of pw */
    char buf[SPAWN_USER_BUFSIZE]; /* strings of entry */
    int ngroups;                  /* number of supplementary groups */
    gid_t *groups;                /* the group ids (heap), or null */
} spawn_user_context;

/*
** A context for the user named name (or with id uid when name is null;
** "nobody" when uid is (uid_t)-1) with ngroups groups taken from gids, else
** looked up by gnames. Null when the user is unknown (errno 0), a lookup
** fails (errno set) or memory runs out (ENOMEM). Free with free_spawn_user_context.
*/
spawn_user_context *build_spawn_user_context(const char *name, uid_t uid, int ngroups, const gid_t *gids,
                                             char **gnames);

/* Frees ctx and its group array; null is ignored. */
void free_spawn_user_context(spawn_user_context *ctx);

/* A new context with ctx's user, id and groups; null as build_spawn_user_context. */
spawn_user_context *duplicate_spawn_user_context(const spawn_user_context *ctx);

/*
** Makes ctx's user the calling process's user for good: group, supplementary
** groups (clamped to the system's maximum), then user id. 1, or 0 with errno.
*/
int set_process_user(const spawn_user_context *ctx);

/*
** Makes ctx's user the calling thread's effective user, with its group and
** supplementary groups. Only this thread changes. Switching from one
** non-root user to another is refused (EPERM). On failure the steps done are
** undone and errno kept. Returns 0 or -1.
*/
int set_effective_user(const spawn_user_context *ctx);
