/*
** Records the save stream and its neighbours exchange besides the save-file
** header: the backup-API object descriptor and the application metadata kept
** in a save record's client attributes, recover lists, recover-stream and
** recover-pool-selection information, file lists and the GLR offset map.
*/
#pragma once

#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_kpui.h"
#include "rpc/lib/xdr.h"

#include <stdint.h>

struct saverec;

/* Bounds of the descriptor's strings. */
#define BQBSA_OWNER_MAX 64
#define BQBSA_NAME_MAX 1024
#define BQBSA_SHORTNAME_MAX 31 /* logical group, copy group, resource type */
#define BQBSA_DESCRIPTION_MAX 256
#define BQBSA_OBJECTINFO_MAX 512
#define APPMETA_CATTR_MAX 8192

typedef uint32_t bqbsa_uint32_t;
/* A 64-bit number as two 32-bit words, high first. */
typedef struct bqbsa_uint64_s {
    uint32_t left;  /* high word */
    uint32_t right; /* low word */
} bqbsa_uint64_s;
typedef bqbsa_uint64_s bqbsa_uint64_t, bqbsa_objectsize_t, bqbsa_copyid_t;

typedef struct bqbsa_objectowner_s {
    char *bsa_owner; /* backup-service owner, at most 64 bytes (heap) */
    char *app_owner; /* application owner, at most 64 bytes (heap) */
} bqbsa_objectowner_s;
typedef bqbsa_objectowner_s bqbsa_objectowner_t;

typedef struct bqbsa_objectname_s {
    char *objectspace_name; /* at most 1024 bytes (heap) */
    char *path_name;        /* at most 1024 bytes (heap) */
} bqbsa_objectname_s;
typedef bqbsa_objectname_s bqbsa_objectname_t;

/* The backup-API object descriptor. */
typedef struct bqbsa_objectdescriptor_t {
    bqbsa_uint32_t version;        /* descriptor version */
    bqbsa_objectowner_t owner;     /* owners */
    bqbsa_objectname_t objectname; /* object name */
    int32_t createtime;            /* create time */
    int32_t copytype;              /* copy type (enum) */
    bqbsa_copyid_t copyid;         /* copy id */
    char *lgname;                  /* logical group name, at most 31 bytes (heap) */
    char *cgname;                  /* copy group name, at most 31 bytes (heap) */
    bqbsa_objectsize_t size;       /* size */
    char *resourcetype;            /* resource type, at most 31 bytes (heap) */
    int32_t objecttype;            /* object type (enum) */
    int32_t objectstatus;          /* object status (enum) */
    char *description;             /* at most 256 bytes (heap) */
    char *objectinfo;              /* at most 512 bytes (heap) */
    uint32_t private_len;          /* bytes of private_val */
    char *private_val;             /* private data, unbounded (heap) */
} bqbsa_objectdescriptor_t;

/* Application metadata around another client-attribute record. */
typedef struct app_metadata_t {
    uint32_t word;      /* carried unchanged */
    kpui_t id;          /* identifier */
    uint32_t catype;    /* inner client-attribute type */
    uint32_t cattr_len; /* bytes of cattr_val, at most APPMETA_CATTR_MAX; 0: no inner attributes */
    char *cattr_val;    /* inner client attributes (heap) */
} app_metadata_t;

/* XDR routines: each encodes, decodes (into a zeroed record, allocating) and frees; 1 on success. */
bool_t xdr_bqbsa_uint32_t(XDR *xdrs, bqbsa_uint32_t *v);
bool_t xdr_bqbsa_uint64_s(XDR *xdrs, bqbsa_uint64_s *v);
bool_t xdr_bqbsa_uint64_t(XDR *xdrs, bqbsa_uint64_t *v);
bool_t xdr_bqbsa_objectsize_t(XDR *xdrs, bqbsa_objectsize_t *v);
bool_t xdr_bqbsa_copyid_t(XDR *xdrs, bqbsa_copyid_t *v);
bool_t xdr_bqbsa_lgname_t(XDR *xdrs, char **s);
bool_t xdr_bqbsa_copygpname_t(XDR *xdrs, char **s);
bool_t xdr_bqbsa_resourcetype_t(XDR *xdrs, char **s);
bool_t xdr_bqbsa_description_t(XDR *xdrs, char **s);
bool_t xdr_bqbsa_objectinfo_t(XDR *xdrs, char **s);
bool_t xdr_bqbsa_objectowner_s(XDR *xdrs, bqbsa_objectowner_s *o);
bool_t xdr_bqbsa_objectowner_t(XDR *xdrs, bqbsa_objectowner_t *o);
bool_t xdr_bqbsa_objectname_s(XDR *xdrs, bqbsa_objectname_s *n);
bool_t xdr_bqbsa_objectname_t(XDR *xdrs, bqbsa_objectname_t *n);
bool_t xdr_bqbsa_copytype_t(XDR *xdrs, int32_t *e);
bool_t xdr_bqbsa_objecttype_t(XDR *xdrs, int32_t *e);
bool_t xdr_bqbsa_objectstatus_t(XDR *xdrs, int32_t *e);
bool_t xdr_bqbsa_objectdescriptor_t(XDR *xdrs, bqbsa_objectdescriptor_t *d);
bool_t xdr_app_metadata_t(XDR *xdrs, app_metadata_t *m);

/*
** Decodes the application metadata of sr (sr_catype 0x08081966) into m
** (zeroed first; the caller frees it with the free direction). When it
** carries inner attributes, sr's sr_catype and client attributes become the
** inner ones. Other types: message 32001 and 0. 1 when decoded.
*/
bool_t get_app_meta(struct saverec *sr, app_metadata_t *m);
/*
** Decodes the backup-API descriptor of sr into d (zeroed first; the caller
** frees it with the free direction): straight from sr's client attributes for
** 0x08061966, from the inner attributes of the metadata for 0x08081966 (whose
** inner type must be 0x08061966). Otherwise message 32001 and 0.
*/
bool_t get_bsaattr(struct saverec *sr, bqbsa_objectdescriptor_t *d);
