/*
** Attribute handlers of served resource types: the base handler hand_attr
** with its value check attr_typecheck, and the typed family built on it.
** Every handler has the rap_handler_fn form; the object is the attr * being
** handled (see restype.h).
*/
#pragma once

#include "bxr/lib/rap/restype.h"

#include <stdint.h>
#include <time.h>

/* Statistics record of hand_statistics: up to 16 named signed counters. */
typedef struct svc_stat_rec {
    const char *const *ss_names; /* names; an empty name is skipped */
    const int32_t *ss_values;    /* the counters */
    int ss_last;                 /* index of the last entry */
    time_t ss_start;             /* start of counting (set at HANDOP_TYPEATTR) */
} svc_stat_rec;

/* Server statistics of hand_server_statistics. */
typedef struct svc_server_stat_rec {
    const char *const *sss_names;                   /* 16 names */
    const struct svc_server_counters *sss_counters; /* the counters */
    time_t sss_start;                               /* start of counting (set at HANDOP_TYPEATTR) */
} svc_server_stat_rec;

/*
** The value check: a fixed attribute is reset to its defaults (32877), an
** empty nullok value dropped, a missing value filled with the defaults
** (84912), extra values of a single attribute dropped (84913). Returns the
** first of those errors, or null.
*/
errinfo *attr_typecheck(attr *a, const resinfo *info);

/* The base handler (see the operations in restype.h). */
errinfo *hand_attr(void *data, attrlist *stored, void *object, int op, void *db, resinfo *info);

/* data: a default text or null. */
errinfo *hand_string(void *data, attrlist *stored, void *object, int op, void *db, resinfo *info);
errinfo *hand_rostring(void *data, attrlist *stored, void *object, int op, void *db, resinfo *info);
/* data: (intptr_t) length limit, at least 3. */
errinfo *hand_limitstring(void *data, attrlist *stored, void *object, int op, void *db, resinfo *info);
/* data: the choices (vallist), required at HANDOP_TYPEATTR. */
errinfo *hand_choice(void *data, attrlist *stored, void *object, int op, void *db, resinfo *info);
/* data: (intptr_t) default number, 0 for none. */
errinfo *hand_number(void *data, attrlist *stored, void *object, int op, void *db, resinfo *info);
errinfo *hand_uint64(void *data, attrlist *stored, void *object, int op, void *db, resinfo *info);
/* data: vallist of two texts, minimum and maximum, or null. */
errinfo *hand_range(void *data, attrlist *stored, void *object, int op, void *db, resinfo *info);
/* data: svc_stat_rec *. */
errinfo *hand_statistics(void *data, attrlist *stored, void *object, int op, void *db, resinfo *info);
/* data: svc_server_stat_rec *. */
errinfo *hand_server_statistics(void *data, attrlist *stored, void *object, int op, void *db, resinfo *info);
errinfo *hand_user_RO_string(void *data, attrlist *stored, void *object, int op, void *db, resinfo *info);
errinfo *hand_user_RO_number(void *data, attrlist *stored, void *object, int op, void *db, resinfo *info);
errinfo *hand_user_RO_choice(void *data, attrlist *stored, void *object, int op, void *db, resinfo *info);
errinfo *hand_user_RO_yesno(void *data, attrlist *stored, void *object, int op, void *db, resinfo *info);
errinfo *hand_user_RO_text(void *data, attrlist *stored, void *object, int op, void *db, resinfo *info);
errinfo *hand_time(void *data, attrlist *stored, void *object, int op, void *db, resinfo *info);
errinfo *hand_bxrdate(void *data, attrlist *stored, void *object, int op, void *db, resinfo *info);
errinfo *hand_address(void *data, attrlist *stored, void *object, int op, void *db, resinfo *info);
errinfo *hand_unreserved_port(void *data, attrlist *stored, void *object, int op, void *db, resinfo *info);
errinfo *hand_port(void *data, attrlist *stored, void *object, int op, void *db, resinfo *info);
errinfo *hand_address_with_prefix(void *data, attrlist *stored, void *object, int op, void *db,
                                  resinfo *info);

/*
** Values kept in the legacy coding for old readers: decrypted and given the
** legacy coding on retrieval, re-encrypted with the attribute key (and the
** resource stored again in db) at initialisation.
*/
errinfo *hand_legacy_crypt_support(void *data, attrlist *stored, void *object, int op, void *db,
                                   resinfo *info);
