/*
** Records of the client-file index protocol (program 390105, versions 6 and
** 5): the index record, the session handle and cursor, time conditions,
** queries and lookup keys, the replies and every procedure's argument record.
*/
#pragma once

#include "bxr/lib/media/mmdb_rec.h"
#include "bxr/lib/sfhead.h"
#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_errinfo.h"
#include "rpc/lib/xdr.h"

#include <stdint.h>

/* The index record: the save record of the save stream, field for field. */
typedef saverec idxrec6;
typedef idxrec6 *idxrec6p;

/* Counted array of record pointers (no limit). */
typedef struct idxrec6a {
    uint32_t idxrec6a_len;  /* number of pointers */
    idxrec6p *idxrec6a_val; /* pointers (heap), each a record (heap) or null */
} idxrec6a;

/* A file id on its own (the fileid form of the save stream). */
typedef struct bxrfx_fid {
    uint32_t fileid_len; /* bytes of fileid_val, at most SR_FILEID_MAX */
    char *fileid_val;    /* bytes (heap), or null */
} bxrfx_fid;

/* The daemon's session handle: opaque bytes, no limit. */
typedef struct bxrfx_handle {
    uint32_t bxrfx_handle_len; /* bytes */
    char *bxrfx_handle_val;    /* bytes (heap), or null */
} bxrfx_handle;

#define BXRFX_LAST_SIZE 32
/* Continuation cursor of a lookup. */
typedef struct bxrfx_last {
    char bl_bytes[BXRFX_LAST_SIZE]; /* opaque cursor */
} bxrfx_last;

/* Limits the protocol sets. */
#define BXRFX6_MAX_KEYS 10000 /* keys of a lookup by a list of keys; replies of a multi-key lookup */
#define BXRFX6_MAX_QTIMES 100 /* time conditions of a multi-key query */

/* bxrstatus */
#define BXRSTATUS_OK 0   /* success */
#define BXRSTATUS_FAIL 1 /* failure, an errinfo follows */

/* bxrfx_stype */
#define BXRFX_STYPE_READ 0      /* only reads */
#define BXRFX_STYPE_SAVE 1      /* stores the records of a save */
#define BXRFX_STYPE_PURGE 2     /* purges */
#define BXRFX_STYPE_DELETE_SS 3 /* deletes one save set's records */

/* bxrfx_endop */
#define BXRFX_ENDOP_FAILED 0 /* after a failure */
#define BXRFX_ENDOP_NORMAL 1 /* normal end */
#define BXRFX_ENDOP_PURGE 2  /* end of a purge, committing it */

/* bxrfxmanage_action */
#define BXRFXMANAGE_CROSSCHECK 1

/* bxrfx_time_match */
#define BXRFX_TM_NONE 0
#define BXRFX_TM_EQ 1
#define BXRFX_TM_NE 2
#define BXRFX_TM_GT 3
#define BXRFX_TM_LT 4
#define BXRFX_TM_GE 5
#define BXRFX_TM_LE 6
#define BXRFX_TM_LE2 7
#define BXRFX_TM_RANGE 8

/* lookup_key_t */
#define LOOKUP_KEY_PATH 1
#define LOOKUP_KEY_FILEID 2
/* lookup_type_t */
#define LOOKUP_TYPE_KEYS 1
#define LOOKUP_TYPE_PREFIX 2
#define LOOKUP_TYPE_NOKEYS 3
/* lookup_ret_type_t */
#define LOOKUP_RET_ALL 1
#define LOOKUP_RET_LATEST 2

/* ---- time conditions ---- */

typedef struct bxrfx6_timerange {
    int64_t first; /* first time, included */
    int64_t last;  /* last time, included */
} bxrfx6_timerange;

typedef struct bxrfx6_qtime {
    enum_t match;           /* bxrfx_time_match */
    int64_t time;           /* for matches 1 to 7 */
    bxrfx6_timerange range; /* for match 8 */
} bxrfx6_qtime;

/* Version 5: one short time unless match is 0. */
typedef struct bxrfx_qtime {
    enum_t match; /* bxrfx_time_match */
    int64_t time; /* sent as a 32-bit time */
} bxrfx_qtime;

/* ---- queries ---- */

typedef struct bxrfx6_query {
    char *path;         /* bxrpath */
    bxrfx_fid *fid;     /* opt file id */
    uint32_t appid;     /* application id */
    bxrfx6_qtime qtime; /* time condition */
} bxrfx6_query;

typedef struct bxrfx6_search {
    char *text1;        /* string */
    char *text2;        /* string */
    uint32_t word;      /* unsigned int */
    bxrfx6_qtime qtime; /* time condition */
} bxrfx6_search;

typedef struct bxrfx_query {
    char *name;        /* bxrname */
    bxrfx_fid *fid;    /* opt file id */
    bxrfx_qtime qtime; /* version-5 time condition */
} bxrfx_query;

typedef struct bxrfx6_filter_key {
    enum_t type;    /* lookup_key_t */
    char *path;     /* bxrpath, for LOOKUP_KEY_PATH */
    bxrfx_fid *fid; /* opt file id, for LOOKUP_KEY_FILEID */
} bxrfx6_filter_key;
typedef bxrfx6_filter_key bxrfx6_query_filter;

typedef struct bxrfx6_lookup_keys {
    enum_t type; /* lookup_type_t */
    struct {
        uint32_t keys_len;           /* at most BXRFX6_MAX_KEYS (type 1), 1 (type 2) */
        bxrfx6_filter_key *keys_val; /* keys (heap) */
    } keys;                          /* types 1 and 2 */
    enum_t ret_type;                 /* lookup_ret_type_t, type 1 */
    uint32_t level;                  /* type 2 */
    enum_t level_comp;               /* lookup_level_comp_type, type 2 */
} bxrfx6_lookup_keys;

typedef struct bxrfx6_multi_query {
    uint32_t appid;          /* application id */
    bxrfx6_lookup_keys keys; /* keys */
    unsigned long max_recs;  /* largest number of records a reply may carry (32 bits on the wire) */
    struct {
        uint32_t qtimes_len;      /* at most BXRFX6_MAX_QTIMES */
        bxrfx6_qtime *qtimes_val; /* conditions (heap) */
    } qtimes;
} bxrfx6_multi_query;

/* ---- replies ---- */

typedef struct bxrstat {
    enum_t status; /* bxrstatus */
    errinfo err;   /* on failure */
} bxrstat;

typedef struct bxrstat_lst {
    enum_t status;  /* bxrstatus */
    uint32_t count; /* on success: records stored */
    errinfo err;    /* on failure */
} bxrstat_lst;

typedef struct bxrfx_start_res {
    enum_t status;       /* bxrstatus */
    bxrfx_handle handle; /* on success */
    errinfo err;         /* on failure */
} bxrfx_start_res;

typedef struct bxrfx6_lookup_res {
    enum_t status;    /* bxrstatus */
    bxrfx_last *last; /* on success: next cursor, null when complete */
    idxrec6a recs;    /* on success */
    errinfo err;      /* on failure */
} bxrfx6_lookup_res;

typedef struct bxrfx6_one_lookup_res {
    enum_t status; /* bxrstatus */
    idxrec6a recs; /* on success */
    errinfo err;   /* on failure */
} bxrfx6_one_lookup_res;

typedef struct bxrfx6_multi_lookup_res {
    enum_t status;    /* bxrstatus */
    bxrfx_last *last; /* on success: next cursor, null when complete */
    struct {
        uint32_t res_len;               /* at most BXRFX6_MAX_KEYS */
        bxrfx6_one_lookup_res *res_val; /* one a key, in key order (heap) */
    } res;
    errinfo err; /* on failure */
} bxrfx6_multi_lookup_res;

typedef struct bxrfx_stat {
    uint64_t bs_count1; /* the index's statistics counters */
    uint64_t bs_count2;
    uint64_t bs_count3;
} bxrfx_stat;

typedef struct bxrfx6_info_res {
    enum_t status;   /* bxrstatus */
    bxrfx_stat stat; /* on success */
    errinfo err;     /* on failure */
} bxrfx6_info_res;

/* Save times (hyper, no limit). */
typedef times64_t bxrfx_times;

/* ---- version-5 replies ---- */

typedef idxrec6p saverecp; /* opt v5idxrec */
typedef idxrec6a sreca;    /* counted array of saverecp */

typedef struct bxrfx_lookup_res {
    enum_t status;    /* bxrstatus */
    bxrfx_last *last; /* on success: next cursor, null when complete */
    sreca recs;       /* on success, version-5 records */
    errinfo err;      /* on failure */
} bxrfx_lookup_res;

typedef struct bxrfx_info_res {
    enum_t status;   /* bxrstatus */
    bxrfx_stat stat; /* on success, sent as bxrfx5_stat */
    errinfo err;     /* on failure */
} bxrfx_info_res;

typedef struct bxrfx_sinfo {
    char *name1;   /* bxrname */
    char *name2;   /* bxrname */
    uint32_t word; /* unsigned int */
    enum_t stype;  /* bxrfx_stype */
    char *name3;   /* bxrname */
    char *name4;   /* bxrname */
} bxrfx_sinfo;

typedef struct bxrfx_sessions {
    uint32_t bxrfx_sessions_len;     /* sessions */
    bxrfx_sinfo *bxrfx_sessions_val; /* (heap) */
} bxrfx_sessions;

typedef struct bxrfx_sessions_res {
    enum_t status;           /* bxrstatus */
    bxrfx_sessions sessions; /* on success */
    errinfo err;             /* on failure */
} bxrfx_sessions_res;

/*
** Filters: encode, decode (into a zeroed record; what it lacks is allocated)
** and free; 1 on success. Counts and lengths are checked against the bytes
** the stream holds before anything is allocated; counts above the limits
** above, lookup or key types outside their lists, and reply statuses other
** than 0 and 1 fail both ways.
*/
bool_t xdr_idxrec6(XDR *xdrs, idxrec6 *r);
bool_t xdr_idxrec6p(XDR *xdrs, idxrec6p *p);
bool_t xdr_idxrec6a(XDR *xdrs, idxrec6a *a);
bool_t xdr_bxrfx_fid(XDR *xdrs, bxrfx_fid *f);
bool_t xdr_bxrfx_handle(XDR *xdrs, bxrfx_handle *h);
bool_t xdr_bxrfx_last(XDR *xdrs, bxrfx_last *l);
bool_t xdr_bxrfx6_timerange(XDR *xdrs, bxrfx6_timerange *r);
bool_t xdr_bxrfx6_qtime(XDR *xdrs, bxrfx6_qtime *q);
bool_t xdr_bxrfx_qtime(XDR *xdrs, bxrfx_qtime *q);
bool_t xdr_bxrfx6_query(XDR *xdrs, bxrfx6_query *q);
bool_t xdr_bxrfx6_search(XDR *xdrs, bxrfx6_search *s);
bool_t xdr_bxrfx_query(XDR *xdrs, bxrfx_query *q);
bool_t xdr_bxrfx6_filter_key(XDR *xdrs, bxrfx6_filter_key *k);
bool_t xdr_bxrfx6_query_filter(XDR *xdrs, bxrfx6_query_filter *k);
bool_t xdr_bxrfx6_lookup_keys(XDR *xdrs, bxrfx6_lookup_keys *k);
bool_t xdr_bxrfx6_multi_query(XDR *xdrs, bxrfx6_multi_query *q);
bool_t xdr_bxrstat(XDR *xdrs, bxrstat *r);
bool_t xdr_bxrstat_lst(XDR *xdrs, bxrstat_lst *r);
bool_t xdr_bxrfx_start_res(XDR *xdrs, bxrfx_start_res *r);
bool_t xdr_bxrfx6_lookup_res(XDR *xdrs, bxrfx6_lookup_res *r);
bool_t xdr_bxrfx6_one_lookup_res(XDR *xdrs, bxrfx6_one_lookup_res *r);
bool_t xdr_bxrfx6_multi_lookup_res(XDR *xdrs, bxrfx6_multi_lookup_res *r);
bool_t xdr_bxrfx_stat(XDR *xdrs, bxrfx_stat *s);
bool_t xdr_bxrfx6_info_res(XDR *xdrs, bxrfx6_info_res *r);
bool_t xdr_bxrfx_times(XDR *xdrs, bxrfx_times *t);
/*
** Version-5 forms. v5idxrec: the index record with id, size and save time as
** 32-bit words (id and size zero-extended, the save time sign-extended on
** decode). bxrfx5_stat: the three counters as 32-bit words.
*/
bool_t xdr_v5idxrec(XDR *xdrs, idxrec6 *r);
bool_t xdr_bxrfx5_stat(XDR *xdrs, bxrfx_stat *s);
bool_t xdr_saverecp(XDR *xdrs, saverecp *p);
bool_t xdr_sreca(XDR *xdrs, sreca *a);
bool_t xdr_bxrfx_lookup_res(XDR *xdrs, bxrfx_lookup_res *r);
bool_t xdr_bxrfx_info_res(XDR *xdrs, bxrfx_info_res *r);
bool_t xdr_bxrfx_sinfo(XDR *xdrs, bxrfx_sinfo *s);
bool_t xdr_bxrfx_sessions(XDR *xdrs, bxrfx_sessions *s);
bool_t xdr_bxrfx_sessions_res(XDR *xdrs, bxrfx_sessions_res *r);

/* ---- argument records, version 6 (fields in wire order; "opt" pointers may be null) ---- */

typedef struct BXRFX_START_6_args {
    char *client;   /* bxrname */
    uint32_t appid; /* application id */
    enum_t stype;   /* bxrfx_stype */
} BXRFX_START_6_args;

typedef struct BXRFX_END_6_args {
    bxrfx_handle handle;
    enum_t endop; /* bxrfx_endop */
} BXRFX_END_6_args;

typedef struct BXRFX_STORE_6_args {
    bxrfx_handle handle;
    bool_t reply; /* reply wanted */
    idxrec6p rec; /* opt record */
} BXRFX_STORE_6_args;

typedef struct BXRFX_DELETE_SS_6_args {
    bxrfx_handle handle;
    bxrfx_times times; /* save times */
} BXRFX_DELETE_SS_6_args;

typedef struct BXRFX_LOOKUP_6_args {
    bxrfx_handle handle;
    bxrfx_last *last;       /* opt cursor */
    bxrfx6_query *query;    /* required */
    unsigned long max_recs; /* 32 bits on the wire */
} BXRFX_LOOKUP_6_args;

typedef struct BXRFX_DELETE_CLIENT_6_args {
    char *client; /* bxrname */
} BXRFX_DELETE_CLIENT_6_args;

typedef struct BXRFX_MANAGE_6_args {
    char *client;  /* bxrname */
    enum_t action; /* bxrfxmanage_action */
} BXRFX_MANAGE_6_args;

typedef struct BXRFX_INFO_6_args {
    char *client;        /* bxrname */
    bxrfx6_query *query; /* required */
} BXRFX_INFO_6_args;

typedef struct BXRFX_SET_6_args {
    bxrfx_handle handle;
    attrlist attrs; /* opt session attributes */
} BXRFX_SET_6_args;

typedef struct BXRFX_MULTIKEY_LOOKUP_BY_RANGE_6_args {
    bxrfx_handle handle;
    bxrfx6_multi_query *query; /* required */
    bxrfx_last *last;          /* opt cursor */
} BXRFX_MULTIKEY_LOOKUP_BY_RANGE_6_args;

typedef struct BXRFX_MULTI_STORE_6_args {
    bxrfx_handle handle;
    idxrec6a *recs; /* opt records */
} BXRFX_MULTI_STORE_6_args;

typedef struct BXRFX_SEARCH_6_args {
    bxrfx_handle handle;
    bxrfx_last *last;       /* opt cursor */
    bxrfx6_search *search;  /* required */
    unsigned long max_recs; /* 32 bits on the wire */
} BXRFX_SEARCH_6_args;

bool_t xdr_BXRFX_START_6_args(XDR *xdrs, BXRFX_START_6_args *a);
bool_t xdr_BXRFX_END_6_args(XDR *xdrs, BXRFX_END_6_args *a);
bool_t xdr_BXRFX_STORE_6_args(XDR *xdrs, BXRFX_STORE_6_args *a);
bool_t xdr_BXRFX_DELETE_SS_6_args(XDR *xdrs, BXRFX_DELETE_SS_6_args *a);
bool_t xdr_BXRFX_LOOKUP_6_args(XDR *xdrs, BXRFX_LOOKUP_6_args *a);
bool_t xdr_BXRFX_DELETE_CLIENT_6_args(XDR *xdrs, BXRFX_DELETE_CLIENT_6_args *a);
bool_t xdr_BXRFX_MANAGE_6_args(XDR *xdrs, BXRFX_MANAGE_6_args *a);
bool_t xdr_BXRFX_INFO_6_args(XDR *xdrs, BXRFX_INFO_6_args *a);
bool_t xdr_BXRFX_SET_6_args(XDR *xdrs, BXRFX_SET_6_args *a);
bool_t xdr_BXRFX_MULTIKEY_LOOKUP_BY_RANGE_6_args(XDR *xdrs, BXRFX_MULTIKEY_LOOKUP_BY_RANGE_6_args *a);
bool_t xdr_BXRFX_MULTI_STORE_6_args(XDR *xdrs, BXRFX_MULTI_STORE_6_args *a);
bool_t xdr_BXRFX_SEARCH_6_args(XDR *xdrs, BXRFX_SEARCH_6_args *a);

/* ---- argument records, version 5 ---- */

typedef struct BXRFX_START_args {
    char *client;       /* bxrname */
    unsigned long word; /* 32 bits on the wire */
    enum_t stype;       /* bxrfx_stype */
} BXRFX_START_args;

typedef BXRFX_END_6_args BXRFX_END_args;

typedef struct BXRFX_STORE_args {
    bxrfx_handle handle;
    idxrec6 rec;  /* sent as v5idxrec */
    bool_t reply; /* bool */
} BXRFX_STORE_args;

typedef struct BXRFX_DELETE_args {
    bxrfx_handle handle;
    bxrfx_query *query; /* required */
    bool_t flag;
} BXRFX_DELETE_args;

typedef struct BXRFX_DELETE_SS_args {
    bxrfx_handle handle;
    times64_t times; /* sent as bxrfx5_times */
    bool_t flag;
} BXRFX_DELETE_SS_args;

typedef struct BXRFX_UPDATE_args {
    bxrfx_handle handle;
    bxrfx_query *query; /* required */
    idxrec6 rec;        /* sent as v5idxrec */
} BXRFX_UPDATE_args;

typedef struct BXRFX_LOOKUP_args {
    bxrfx_handle handle;
    bxrfx_last *last;       /* opt cursor */
    bxrfx_query *query;     /* required */
    unsigned long max_recs; /* 32 bits on the wire */
} BXRFX_LOOKUP_args;

typedef BXRFX_DELETE_CLIENT_6_args BXRFX_DELETE_CLIENT_args;

typedef struct BXRFX_MANAGE_args {
    char *client;  /* bxrname */
    enum_t action; /* bxrfxmanage_action */
    bool_t flag1;
    int32_t word;
    bool_t flag2;
} BXRFX_MANAGE_args;

typedef struct BXRFX_INFO_args {
    char *client;       /* bxrname */
    unsigned long word; /* 32 bits on the wire */
    bxrfx_query *query; /* required */
} BXRFX_INFO_args;

typedef BXRFX_DELETE_CLIENT_6_args BXRFX_FLUSH_args;

bool_t xdr_BXRFX_START_args(XDR *xdrs, BXRFX_START_args *a);
bool_t xdr_BXRFX_END_args(XDR *xdrs, BXRFX_END_args *a);
bool_t xdr_BXRFX_STORE_args(XDR *xdrs, BXRFX_STORE_args *a);
bool_t xdr_BXRFX_DELETE_args(XDR *xdrs, BXRFX_DELETE_args *a);
bool_t xdr_BXRFX_DELETE_SS_args(XDR *xdrs, BXRFX_DELETE_SS_args *a);
bool_t xdr_BXRFX_UPDATE_args(XDR *xdrs, BXRFX_UPDATE_args *a);
bool_t xdr_BXRFX_LOOKUP_args(XDR *xdrs, BXRFX_LOOKUP_args *a);
bool_t xdr_BXRFX_DELETE_CLIENT_args(XDR *xdrs, BXRFX_DELETE_CLIENT_args *a);
bool_t xdr_BXRFX_MANAGE_args(XDR *xdrs, BXRFX_MANAGE_args *a);
bool_t xdr_BXRFX_INFO_args(XDR *xdrs, BXRFX_INFO_args *a);
bool_t xdr_BXRFX_FLUSH_args(XDR *xdrs, BXRFX_FLUSH_args *a);
