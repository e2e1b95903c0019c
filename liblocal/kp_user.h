/*
** User and group look-ups through a process-wide cache (positive and negative
** answers, eight hours), the names of the real, effective and administrative
** users, and per-thread impersonation of another user.
*/
#pragma once

#include "liblocal/kp_errinfo.h"
#include "liblocal/kp_spawnuser.h"

#include <grp.h>
#include <pwd.h>
#include <stddef.h>
#include <sys/types.h>

#define KP_USER_CACHE_TTL 28800 /* life of a cached answer, seconds */
#define KP_USER_BUF_START 2048  /* first size of the per-thread look-up buffers */

/* The system look-ups behind the cache (tests stand in for them); null members mean the system's. */
typedef struct kp_user_methods {
    int (*getpwnam_r_fn)(const char *, struct passwd *, char *, size_t, struct passwd **);
    int (*getpwuid_r_fn)(uid_t, struct passwd *, char *, size_t, struct passwd **);
    int (*getgrnam_r_fn)(const char *, struct group *, char *, size_t, struct group **);
    int (*getgrgid_r_fn)(gid_t, struct group *, char *, size_t, struct group **);
} kp_user_methods;

/* Installs methods (copied), or the system's when null. */
void kp_user_config(const kp_user_methods *methods);

/*
** getpwnam_r through the cache: 0 with *result the record (or null when
** there is no such user), ERANGE when buf is too small for a cached answer,
** or the system's error (not cached). The strings live in buf.
*/
int kp_getpwnam_r(const char *name, struct passwd *pwd, char *buf, size_t size, struct passwd **result);
/* As kp_getpwnam_r by user id. */
int kp_getpwuid_r(uid_t uid, struct passwd *pwd, char *buf, size_t size, struct passwd **result);
/* As kp_getpwnam_r for groups by name (members included). */
int kp_getgrnam_r(const char *name, struct group *grp, char *buf, size_t size, struct group **result);
/* As kp_getgrnam_r by group id. */
int kp_getgrgid_r(gid_t gid, struct group *grp, char *buf, size_t size, struct group **result);

/* The calling thread's copy of the user entry (valid until its next call), or null. */
struct passwd *kp_getpwnam(const char *name);
/* As kp_getpwnam by user id. */
struct passwd *kp_getpwuid(uid_t uid);
/* The calling thread's copy of the group entry, or null. */
struct group *kp_getgrgid(gid_t gid);

/* Name of the real user ("nobody" without an entry) into buf; returns its length. */
size_t getusername(char *buf, size_t size);
/* Name of the effective user as getusername. */
size_t geteusername(char *buf, size_t size);
/* "root" into buf and type 1 into *type (may be null). Returns 0. */
int get_admin_name_and_type(char *buf, size_t size, int *type);
/* "root" into buf; returns buf. */
char *getadminname(char *buf, size_t size);

/*
** The context of user name, keeping the calling thread's own identity as its
** saved identity on the first call. *err (may be null) is set to null.
** Null on failure (EINVAL for a null or empty name).
*/
spawn_user_context *kp_impersonation_setup_ex(const char *name, void *unused, errinfo **err);
/* kp_impersonation_setup_ex without the error object. */
spawn_user_context *kp_impersonation_setup(const char *name);
/* A copy of ctx. */
spawn_user_context *kp_impersonation_duplicate(const spawn_user_context *ctx);
/* Makes ctx's user the calling thread's effective user; 0, or -1 (EINVAL for null). *err set to null. */
int kp_impersonate_ex(const spawn_user_context *ctx, errinfo **err);
/* kp_impersonate_ex without the error object. */
int kp_impersonate(const spawn_user_context *ctx);
/* Switches the calling thread back to its saved identity; errno is kept. */
void kp_unimpersonate(void);
/* With *ctx: switches back, frees *ctx (nulling it) and the saved identity. ctx may be null. */
void kp_impersonation_end(spawn_user_context **ctx);

/* Named-pipe impersonation of another platform: handle -1, errno EINVAL, returns 0. */
int get_impersonation_pipe(void *a, void *b, int *handle);
/* Not available here: errno EINVAL, returns 0. */
int client_open_impersonation_pipe(void);
/* Not available here: errno EINVAL, returns 0. */
int impersonate_user_from_pipe(void);
/* Not available here: errno EINVAL, returns 0. */
int get_usercontext_from_pipe(void);
/* Does nothing. */
void revert_to_self(void);
/* Does nothing. */
void destroy_impersonation_pipe(void);
/* Always 0. */
int pipe_is_open(void);
/* A plain pipe into fds; returns pipe's result. */
int pipe_for_select(int fds[2]);
