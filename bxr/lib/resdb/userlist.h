/*
** User access lists: entries that name users, hosts, groups and domains,
** parsed, validated before they are stored, compared with each other and
** matched against an authenticated identity record.
*/
#pragma once

#include "bxr/lib/rap/rap_xdr.h"
#include "liblocal/kp_errinfo.h"
#include "liblocal/kp_vallist.h"

/* Kinds of a parsed entry. */
#define UE_NETGROUP 1  /* "&" name */
#define UE_SINGLE 2    /* one name: a user (or group), or a host pattern */
#define UE_USERHOST 3  /* user "@" host, or host "/" user */
#define UE_DIRECTIVE 4 /* "#" word */
#define UE_ATTRFORM 5  /* elements joined by "&" or "," */

/* Kinds of an element of the attribute form. */
#define UEL_TRIPLE 1     /* user "/" host "@" domain */
#define UEL_ISROOT 2     /* "isroot" */
#define UEL_USER 3       /* "user=" */
#define UEL_GROUP 4      /* "group=" */
#define UEL_HOST 5       /* "host=" */
#define UEL_DOMAIN 6     /* "domain=" */
#define UEL_DOMAINTYPE 7 /* "domaintype=" */
#define UEL_DOMAINSID 8  /* "domainsid=" */
#define UEL_USERSID 9    /* "usersid=" */
#define UEL_DOMAINPDC 10 /* "domainpdc=" */
#define UEL_INSTANCE 11  /* "bqinstancename=" or "bqinstname=" */
#define UEL_EMPTY 12     /* nothing: never matches */

/* Slots of an element's texts. */
enum {
    UET_USER,
    UET_HOST,
    UET_DOMAIN,
    UET_GROUP,
    UET_DOMAINTYPE,
    UET_DOMAINSID,
    UET_USERSID,
    UET_DOMAINPDC,
    UET_INSTANCE,
    UET_COUNT
};

/* Directive flags. */
#define UL_LOGUSER 1        /* "LogUser" */
#define UL_TRACE 2          /* "TRACE" */
#define UL_LOGACCESSDENY 4  /* "LogAccessDeny" */
#define UL_LOGACCESSGRANT 8 /* "LogAccessGrant" */

#define UL_MAX_STACK 10000 /* the parser refuses an entry of more tokens than this */

/* One element of the attribute form. */
typedef struct user_element {
    int kind;                  /* UEL_* */
    char *text[UET_COUNT];     /* the texts it names (heap), or null */
    struct user_element *next; /* the following element, or null */
} user_element;

/* One parsed entry of an access list. */
typedef struct user_entry {
    int kind;               /* UE_* */
    char *first;            /* net group, single name, user pattern or directive word (heap), or null */
    char *second;           /* the host pattern of UE_USERHOST (heap), or null */
    user_element *elements; /* UE_ATTRFORM: the elements in order */
} user_entry;

/* In and out of kp_userlist_parse. */
typedef struct userlist_parse_rec {
    const char *text;  /* in: the entry text (null: empty) */
    user_entry *entry; /* out: the entry (free_user_entry), null on failure */
    vallist names;     /* out: the name words met, in order (vallist_free) */
} userlist_parse_rec;

/* Compares two host names: 1 when they denote the same host. */
typedef int (*userlist_hostcmp_fn)(const char *a, const char *b);
/* The net-group membership test (innetgr's arguments and result). */
typedef int (*userlist_innetgr_fn)(const char *netgroup, const char *host, const char *user,
                                   const char *domain);
/* Reads the NIS domain name as kp_getdomainname does (0 success). */
typedef int (*userlist_domainname_fn)(char *buf, size_t size);

/*
** Parses p->text into p->entry: 0 success, 1 a syntax error, 2 an entry of
** more than UL_MAX_STACK tokens. p->names is filled in every outcome; the
** caller frees both.
*/
int kp_userlist_parse(userlist_parse_rec *p);

/*
** 1 when an entry of list grants id coming from host. host is the peer's
** real name; null when the caller cannot tell, and then no entry that names
** a host (or a net group) matches and the peer is not taken for this
** machine: the identity's own host field is only its claim. hostcmp (null:
** samehost) compares host names; access names the right in the logging
** directives' messages; with allow_local a user of this machine named as the
** process's user, or its local administrator, is granted when nothing
** matched; with single_is_host a single name is a host pattern instead of a
** user pattern.
*/
int is_in_userlist(const krzmauth_parms *id, vallist list, const char *host, userlist_hostcmp_fn hostcmp,
                   const char *access, int allow_local, int single_is_host);

/*
** Validates list before it is stored, as this process's own identity: null,
** or the first error or warning (the caller's, err_free). A warning for a
** value in approved (may be null) is passed over; a list checked again right
** after a warning resumes after the value that raised it.
*/
errinfo *userlist_check(vallist list, vallist approved);

/* The entries of list, null-terminated (free_user_entry_list); null when any value fails to parse. */
user_entry **vallist_to_userentry(vallist list);
/* Frees e and everything it holds (null ignored). */
void free_user_entry(user_entry *e);
/* Frees a null-terminated array of entries and the array (null ignored). */
void free_user_entry_list(user_entry **list);
/* 1 when some entry of a overlaps some entry of b (null-terminated arrays; null is empty). */
int userentry_list_match(user_entry **a, user_entry **b);

/* The local-administrator test of an identity. */
int is_local_root(const krzmauth_parms *id);

/*
** Test seams: the net-group test (null: innetgr) and the NIS domain reader
** (null: kp_getdomainname). Installing a reader forgets the trusted domains
** read so far and the names seen.
*/
void userlist_set_innetgr(userlist_innetgr_fn fn);
void userlist_set_domainname(userlist_domainname_fn fn);
