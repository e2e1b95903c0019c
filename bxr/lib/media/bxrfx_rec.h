/*
** Records of the client-file index protocol (program 390105, versions 6 and
** 5): the index record, the session handle and cursor, time conditions,
** queries and lookup keys, the replies and every procedure's argument record.
** Most are generated from bxrfx_records.x (their layouts, limits and constants
** are there); the replies are here: their status, success fields and error
** stand side by side, where rpcgen's union would lay the arms over each other.
*/
#pragma once

#include "bxr/lib/media/bxrfx_records.h"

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

typedef struct bxrfx6_info_res {
    enum_t status;   /* bxrstatus */
    bxrfx_stat stat; /* on success */
    errinfo err;     /* on failure */
} bxrfx6_info_res;

/* ---- version-5 replies ---- */

/* Counted array of saverecp: the idxrec6a array, its records in their version-5 form. */
typedef idxrec6a sreca;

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

typedef struct bxrfx_sessions_res {
    enum_t status;           /* bxrstatus */
    bxrfx_sessions sessions; /* on success */
    errinfo err;             /* on failure */
} bxrfx_sessions_res;

/*
** Filters: encode, decode (into a zeroed record; what it lacks is allocated)
** and free; 1 on success. Counts and lengths are checked against the bytes
** the stream holds before anything is allocated; counts above the limits
** (bxrfx_records.x), lookup or key types outside their lists, and reply
** statuses other than 0 and 1 fail both ways. The routines of the generated
** records are declared in bxrfx_records.h under their xdr_<type> names.
*/
bool_t xdr_bxrstat(XDR *xdrs, bxrstat *r);
bool_t xdr_bxrstat_lst(XDR *xdrs, bxrstat_lst *r);
bool_t xdr_bxrfx_start_res(XDR *xdrs, bxrfx_start_res *r);
bool_t xdr_bxrfx6_lookup_res(XDR *xdrs, bxrfx6_lookup_res *r);
bool_t xdr_bxrfx6_one_lookup_res(XDR *xdrs, bxrfx6_one_lookup_res *r);
bool_t xdr_bxrfx6_multi_lookup_res(XDR *xdrs, bxrfx6_multi_lookup_res *r);
bool_t xdr_bxrfx6_info_res(XDR *xdrs, bxrfx6_info_res *r);
/* Version 5: bxrfx5_stat sends the three counters as 32-bit words. */
bool_t xdr_bxrfx5_stat(XDR *xdrs, bxrfx_stat *s);
bool_t xdr_sreca(XDR *xdrs, sreca *a);
bool_t xdr_bxrfx_lookup_res(XDR *xdrs, bxrfx_lookup_res *r);
bool_t xdr_bxrfx_info_res(XDR *xdrs, bxrfx_info_res *r);
bool_t xdr_bxrfx_sessions_res(XDR *xdrs, bxrfx_sessions_res *r);
