/*
** Shadow-copy (VSS), OSSR and snapshot records that the NT client attributes
** carry as their extension, coded field by field. Strings are unbounded on
** the wire; every length and count is checked against the stream first.
*/
#pragma once

#include "bxr/lib/storage/dosattr.h"
#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_vallist.h"
#include "rpc/lib/xdr.h"

#include <stdint.h>

#define VSS_VERSION_MAX 5         /* largest shadow-copy record version */
#define VSS_SNAPSHOT_ELEMS_MAX 64 /* elements of one snapshot set */
#define XDR_GUID_SIZE 16

/* A dependent of a shadow-copy record: four strings. */
typedef struct VSS_dependent {
    char *s[4];                 /* carried unchanged (heap) */
    struct VSS_dependent *next; /* following dependent, or null */
} VSS_dependent;

typedef struct XDR_GUID {
    char b[XDR_GUID_SIZE]; /* the identifier */
} XDR_GUID;

/* Every extension: kind 0 carries one int, kind 1 nothing. */
typedef struct VSS_ext {
    int32_t kind;  /* 0 or 1 */
    int32_t value; /* kind 0 */
} VSS_ext;
typedef VSS_ext VSS_snapshot_ext, ZQ_static_image_ext, RWL_bookmark_ext, RWL_bookmark_set_ext,
    TMOR_snapshot_set_ext;

typedef struct VSS_snapshot_info {
    XDR_GUID guid;        /* snapshot */
    char *s1, *s2;        /* carried unchanged (heap) */
    uint32_t w;           /* carried unchanged */
    VSS_snapshot_ext ext; /* extension */
} VSS_snapshot_info;

typedef struct VSS_x_snapshot_info {
    XDR_GUID guid; /* snapshot */
} VSS_x_snapshot_info;

/* false: the full information; true: the GUID only (x.guid). */
typedef struct VSS_snapshot_elem {
    bool_t is_x;            /* discriminant */
    VSS_snapshot_info info; /* false */
    VSS_x_snapshot_info x;  /* true */
} VSS_snapshot_elem;

typedef struct VSS_snapshot_set_info {
    XDR_GUID guid;            /* snapshot set */
    uint32_t elems_len;       /* at most VSS_SNAPSHOT_ELEMS_MAX */
    VSS_snapshot_elem *elems; /* (heap) */
} VSS_snapshot_set_info;

typedef struct ZQ_static_image_info {
    uint32_t w;              /* carried unchanged */
    char *s[3];              /* carried unchanged (heap) */
    uint64_t v;              /* carried unchanged */
    ZQ_static_image_ext ext; /* extension */
} ZQ_static_image_info;

typedef struct ZQ_x_static_image_info {
    uint32_t w; /* carried unchanged */
} ZQ_x_static_image_info;

/* false: the full information; true: the short form. */
typedef struct ZQ_static_image_elem {
    bool_t is_x;               /* discriminant */
    ZQ_static_image_info info; /* false */
    ZQ_x_static_image_info x;  /* true */
} ZQ_static_image_elem;

typedef struct RWL_bookmark_info {
    char *s[4];                   /* carried unchanged (heap) */
    uint32_t images_len;          /* elements of images */
    ZQ_static_image_elem *images; /* (heap) */
    RWL_bookmark_ext ext;         /* extension */
} RWL_bookmark_info;

typedef struct RWL_bookmark_set_info {
    uint32_t marks_len;       /* elements of marks */
    RWL_bookmark_info *marks; /* (heap) */
    RWL_bookmark_set_ext ext; /* extension */
} RWL_bookmark_set_info;

typedef struct TMOR_snapshot_set_info {
    char *s[2];                   /* carried unchanged (heap) */
    uint32_t images_len;          /* elements of images */
    ZQ_static_image_elem *images; /* (heap) */
    TMOR_snapshot_set_ext ext;    /* extension */
} TMOR_snapshot_set_info;

/* Hardware snapshot implementation: 0 nothing, 1 bookmark set, 2 array snapshot set. */
typedef struct MSAA_hw_snapshot_imp {
    int32_t type;                /* MSAA_snapshot_type */
    RWL_bookmark_set_info rwl;   /* 1 */
    TMOR_snapshot_set_info tmor; /* 2 */
} MSAA_hw_snapshot_imp;

typedef struct MSAA_snapshot_info {
    uint32_t imps_len;          /* elements of imps */
    MSAA_hw_snapshot_imp *imps; /* (heap) */
    VSS_snapshot_set_info set;  /* the snapshot set */
} MSAA_snapshot_info;

/*
** Shadow-copy attributes of every version in one record; each version's
** routine codes only its own fields (the table of the record's versions).
*/
typedef struct VSS_ext_attr {
    unsigned long entry_type;  /* first word: the entry type */
    unsigned long word2;       /* carried unchanged */
    unsigned long entry_flags; /* third word: the entry flags */
    char *s[6];                /* S1 to S6; the save-set name is S5 (versions 1-3) or S6 (4, 5) (heap) */
    vallist vals;              /* optional value list */
    VSS_dependent *deps;       /* versions 2-5: optional dependents */
    char *t[4];                /* versions 2-5: T1 to T4; T2 the backup level (heap) */
    attrlist attrs;            /* versions 3-5: optional attribute list */
    MSAA_snapshot_info *snap;  /* version 5: optional snapshot information (heap) */
} VSS_ext_attr;
typedef VSS_ext_attr VSS_ext_attr_v1, VSS_ext_attr_v2, VSS_ext_attr_v3, VSS_ext_attr_v4, VSS_ext_attr_v5,
    VSS_opaque_props;

/* The versioned union: 0 nothing, 1 to 5 an optional record of that version. */
typedef struct vssextattr {
    int32_t version;   /* vssexttype, 0 to VSS_VERSION_MAX */
    VSS_ext_attr *rec; /* (heap), or null */
} vssextattr;

typedef struct critical_volume_t {
    char *s[7];    /* carried unchanged (heap) */
    uint64_t v[2]; /* carried unchanged */
} critical_volume_t;

/* The critical volume list: each element an optional volume record. */
typedef struct critical_volume_list {
    critical_volume_t *vol;            /* (heap), or null */
    struct critical_volume_list *next; /* following element, or null */
} critical_volume_list;

typedef struct OSSR_ext_attr_v1 {
    char *name;                 /* carried unchanged (heap) */
    critical_volume_list *vols; /* optional list */
} OSSR_ext_attr_v1;
typedef OSSR_ext_attr_v1 OSSR_opaque_props;

/* The OSSR union: 0 nothing, 1 an optional version-1 record. */
typedef struct ossr_extattr {
    int32_t version;       /* ossr_exttype, 0 or 1 */
    OSSR_ext_attr_v1 *rec; /* (heap), or null */
} ossr_extattr;

/* NT extension 4: a version-1 shadow-copy record and directory entries. */
typedef struct dosvssdirentry {
    VSS_ext_attr *vss; /* optional (heap) */
    dosdirentry *dir;  /* optional list */
} dosvssdirentry;

/* NT extension 5: the versioned shadow-copy union and directory entries. */
typedef struct dosvssdirentry_v2 {
    vssextattr *vss;  /* optional (heap) */
    dosdirentry *dir; /* optional list */
} dosvssdirentry_v2;

/* NT extension 6: the OSSR union and directory entries. */
typedef struct dosossrdirentry_v1 {
    ossr_extattr *ossr; /* optional (heap) */
    dosdirentry *dir;   /* optional list */
} dosossrdirentry_v1;

/* XDR routines: each encodes, decodes (into a zeroed record, allocating) and frees; 1 on success. */
bool_t xdr_XDR_GUID(XDR *xdrs, XDR_GUID *g);
bool_t xdr_VSS_snapshot_ext(XDR *xdrs, VSS_ext *e);
bool_t xdr_ZQ_static_image_ext(XDR *xdrs, VSS_ext *e);
bool_t xdr_RWL_bookmark_ext(XDR *xdrs, VSS_ext *e);
bool_t xdr_RWL_bookmark_set_ext(XDR *xdrs, VSS_ext *e);
bool_t xdr_TMOR_snapshot_set_ext(XDR *xdrs, VSS_ext *e);
bool_t xdr_VSS_snapshot_info(XDR *xdrs, VSS_snapshot_info *s);
bool_t xdr_VSS_x_snapshot_info(XDR *xdrs, VSS_x_snapshot_info *s);
bool_t xdr_VSS_snapshot_elem(XDR *xdrs, VSS_snapshot_elem *e);
bool_t xdr_VSS_snapshot_set_info(XDR *xdrs, VSS_snapshot_set_info *s);
bool_t xdr_ZQ_static_image_info(XDR *xdrs, ZQ_static_image_info *s);
bool_t xdr_ZQ_x_static_image_info(XDR *xdrs, ZQ_x_static_image_info *s);
bool_t xdr_ZQ_static_image_elem(XDR *xdrs, ZQ_static_image_elem *e);
bool_t xdr_RWL_bookmark_info(XDR *xdrs, RWL_bookmark_info *b);
bool_t xdr_RWL_bookmark_set_info(XDR *xdrs, RWL_bookmark_set_info *b);
bool_t xdr_TMOR_snapshot_set_info(XDR *xdrs, TMOR_snapshot_set_info *t);
bool_t xdr_MSAA_snapshot_type(XDR *xdrs, int32_t *t);
bool_t xdr_MSAA_hw_snapshot_imp(XDR *xdrs, MSAA_hw_snapshot_imp *h);
bool_t xdr_MSAA_snapshot_info(XDR *xdrs, MSAA_snapshot_info *m);
bool_t xdr_VSS_dependent(XDR *xdrs, VSS_dependent **list);
bool_t xdr_VSS_ext_attr_v1(XDR *xdrs, VSS_ext_attr *v);
bool_t xdr_VSS_ext_attr_v2(XDR *xdrs, VSS_ext_attr *v);
bool_t xdr_VSS_ext_attr_v3(XDR *xdrs, VSS_ext_attr *v);
bool_t xdr_VSS_ext_attr_v4(XDR *xdrs, VSS_ext_attr *v);
bool_t xdr_VSS_ext_attr_v5(XDR *xdrs, VSS_ext_attr *v);
bool_t xdr_VSS_opaque_props(XDR *xdrs, VSS_ext_attr *v);
bool_t xdr_vssexttype(XDR *xdrs, int32_t *t);
bool_t xdr_vssextattr(XDR *xdrs, vssextattr *u);
bool_t xdr_critical_volume_t(XDR *xdrs, critical_volume_t *c);
bool_t xdr_critical_volume_list(XDR *xdrs, critical_volume_list **list);
bool_t xdr_OSSR_ext_attr_v1(XDR *xdrs, OSSR_ext_attr_v1 *o);
bool_t xdr_OSSR_opaque_props(XDR *xdrs, OSSR_ext_attr_v1 *o);
bool_t xdr_ossr_exttype(XDR *xdrs, int32_t *t);
bool_t xdr_ossr_extattr(XDR *xdrs, ossr_extattr *u);
bool_t xdr_dosvssdirentry(XDR *xdrs, dosvssdirentry *d);
bool_t xdr_dosvssdirentry_v2(XDR *xdrs, dosvssdirentry_v2 *d);
bool_t xdr_dosossrdirentry_v1(XDR *xdrs, dosossrdirentry_v1 *d);
