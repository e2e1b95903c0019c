/*
** Identities and credentials that the stronger flavours send: the list of
** acquired credentials handed to auth_create_default, the identity record of
** the calling process with its group limits, and the process's access
** parameters (effective ids and groups).
*/
#pragma once

#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_errinfo.h"
#include "liblocal/kp_vallist.h"

#include <stdint.h>
#include <sys/types.h>
#include <time.h>

/* Kinds of an acquired credential. */
#define KP_AUTHGEN_CRED_KRZM 3 /* a plain AUTH_KRZM credential: bytes and length */
#define KP_AUTHGEN_CRED_GSS 4  /* a credential of the gsskrzmv1 mechanism */

/* One node of a list of acquired credentials (built and freed by the RAP client layer). */
typedef struct kp_authgen_cred {
    struct kp_authgen_cred *next;        /* following credential, or null */
    int type;                            /* KP_AUTHGEN_CRED_* */
    char *bytes;                         /* KRZM: the credential, owned by the node */
    unsigned int length;                 /* KRZM: its length */
    void *gss_cred;                      /* GSS: the mechanism's credential, or null */
    void (*gss_release)(void *gss_cred); /* GSS: releases gss_cred through the mechanism */
} kp_authgen_cred;

/* Largest user and host names of the process identity. */
#define KP_AUTHGEN_USER_MAX 64
#define KP_AUTHGEN_HOST_MAX 63
#define KP_AUTHGEN_PROGNAME_MAX 254

/* Total bytes of group names one identity carries. */
#define KP_AUTHGEN_GROUPS_CHARS 10914

/* Bounds and default of MAX_KRZM_GROUPS. */
#define KP_MAX_KRZM_GROUPS_MIN 1
#define KP_MAX_KRZM_GROUPS_MAX 512

/* An identity sent by the stronger flavours. */
typedef struct kp_authgen_id {
    char *user;               /* user name */
    char *local_user;         /* local account name */
    char *host;               /* host name */
    char *extra_name_a;       /* carried through from a peer's gsskrzmv1 identity; "" here */
    char *extra_name_b;       /* the same */
    char *domain;             /* NIS domain name, "" when none */
    char *domain_type;        /* "nis" when a domain is set, else "" */
    int group_count;          /* entries of both group arrays */
    char **group_names;       /* group names */
    char **group_extra;       /* a second text per group, empty here (may be null) */
    gid_t *group_ids;         /* nothing here fills it (null) */
    time_t expires;           /* set by the GSS mechanism */
    uint32_t kind;            /* chosen by the caller, carried through */
    attrlist attributes;      /* further attributes */
    attrlist peer_attributes; /* identity attributes and "client program" */
} kp_authgen_id;

/* Group ids of the access parameters. */
#define KP_ACCESS_MAX_GROUPS 65537

/* The process's access parameters: one record per process. */
typedef struct kp_access_parms {
    uid_t uid;     /* effective user id */
    gid_t gid;     /* effective group id */
    int count;     /* group ids in use */
    gid_t *groups; /* KP_ACCESS_MAX_GROUPS group ids */
} kp_access_parms;

/*
** Zeroes *out and fills it with the calling process's identity: user, host,
** kind, domain, group names (within the group limits) and attributes.
** ignored may be null. Null on success, else an errinfo (ENOMEM, or the lock's
** error) with nothing left allocated. Release the contents with
** free_kp_authgen_id.
*/
errinfo *fill_kp_authgen_id(void *ignored, uint32_t kind, kp_authgen_id *out);

/* Frees every text, both name arrays, the group ids and both attribute lists of id (not id). */
void free_kp_authgen_id(kp_authgen_id *id);

/* MAX_KRZM_GROUPS read as a number and clamped to 1..512; 512 when unset. */
int get_max_krzm_groups(void);

/*
** A sorted copy of groups (null gives null) cut after the first group that
** would make more than max_groups groups or more than max_chars bytes of
** names. Free with vallist_free.
*/
vallist filter_user_groups(vallist groups, int max_chars, int max_groups);

/* Builds the access parameters when missing, or again when BXR_SKIP_CACHED_GIDS is set. 0 on no memory. */
int init_access_parms(void);

/* The access parameters (null until init_access_parms built them). */
kp_access_parms *get_access_parms(void);

/*
** Once per process: makes the group ids of the access parameters those of
** the group names in internal_name (may be null: nothing). Names that cannot
** be resolved are skipped with messages. Always 1.
*/
int setup_access_groups(const kp_authgen_id *internal_name);

/* Windows only: prints "Function is only useful in Windows" (level 1) and gives EINVAL. */
errinfo *get_user_group_information(const char *user, vallist *groups);
errinfo *get_user_group_admin_information(const char *user, int *is_admin);
