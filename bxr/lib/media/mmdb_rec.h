/*
** Media-database records: save-set, volume, clone and fragment records with
** their identifiers, the record lists and the result unions of the catalogue,
** and their XDR filters (the wire form of the media-database protocol and the
** stored form of appliance-kept save sets).
*/
#pragma once

#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_errinfo.h"
#include "liblocal/kp_kpui.h"
#include "liblocal/kp_time.h"
#include "rpc/lib/xdr.h"

#include <stdint.h>

/*
** Every filter below encodes, decodes or frees by the stream's direction and
** returns 1 or 0; it fails at the first field that fails. Decode into zeroed
** records (the errors inside are filled, not freed); a partly decoded record
** is released by the same filter in the free direction, which frees what it
** owns and leaves the outermost record to the caller. Counts and lengths are
** checked against the bytes a memory stream holds before anything is
** allocated, and other streams allocate only as the bytes arrive.
*/

/* ---- identifiers and counted arrays ---- */

typedef kpui_t ssid_t;     /* save-set id */
typedef kpui_t volid_t;    /* volume id */
typedef kpui_t clientid_t; /* client id */

typedef struct ssids_t {
    uint32_t ssids_t_len; /* ids */
    kpui_t *ssids_t_val;  /* the ids (heap), or null */
} ssids_t;

typedef struct volids_t {
    uint32_t volids_t_len; /* ids */
    kpui_t *volids_t_val;  /* the ids (heap), or null */
} volids_t;

typedef struct times64_t {
    uint32_t times64_t_len; /* values */
    int64_t *times64_t_val; /* the values (heap), or null */
} times64_t;

/* ---- save-set records ---- */

/* Save-set flag bits the clients set or test. */
#define SSF_ENDED 0x4u
#define SSF_CHECKPOINT 0x800u
#define SSF_INCOMPLETE 0x10000u
#define SSF_FOLDED_KB 0x400000u
#define SSF_CONTINUED 0x800000u
#define SSF_COVERSET 0x02000000u
#define SSF_SNAPSHOT 0x4000000u

/* Clone flag bits. */
#define SSCF_ENDED 0x4u
#define SSCF_EXPIRED 0x1000u
#define SSCF_INCOMPLETE 0x10000u

/* One fragment of a clone. */
typedef struct ssfrag_t {
    int64_t ssf_offset; /* offset within the save set; ascending within a clone */
    kpui_t ssf_volid;   /* the volume that holds it */
    uint32_t ssf_word1; /* carried unchanged */
    uint32_t ssf_word2; /* carried unchanged */
    uint32_t ssf_word3; /* carried unchanged */
    int64_t ssf_value;  /* carried unchanged */
} ssfrag_t;

typedef struct ssfrags_t {
    uint32_t ssfrags_t_len;  /* fragments */
    ssfrag_t *ssfrags_t_val; /* the fragments (heap), or null */
} ssfrags_t;

/* One clone of a save set. */
typedef struct ssclone_t {
    int64_t ssc_cloneid; /* clone id */
    uint32_t ssc_flag;   /* SSCF_ bits */
    struct {
        uint32_t ssc_frag_len;  /* fragments */
        ssfrag_t *ssc_frag_val; /* the fragments (heap), or null */
    } ssc_frag;
} ssclone_t;

typedef struct ssclones_t {
    uint32_t ssclones_t_len;   /* clones */
    ssclone_t *ssclones_t_val; /* the clones (heap), or null */
} ssclones_t;

/* The save-set record; fields in wire order. */
typedef struct ss_t {
    uint32_t ss_word;    /* leading word, carried unchanged */
    kpui_t ss_ssid;      /* the save-set id */
    kpui_t ss_prevssid;  /* the save set this one continues; zero id when none */
    int32_t ss_level;    /* backup level */
    int64_t ss_time;     /* save time */
    int64_t ss_time2;    /* a second time */
    int64_t ss_basetime; /* origin of ss_offtime and ss_retent */
    int64_t ss_endtime;  /* end of the save */
    kpui_t ss_clientid;  /* client id */
    uint32_t ss_flags;   /* SSF_ bits */
    char *ss_host;       /* client host name (heap), or null */
    char *ss_name;       /* save-set name (heap), or null */
    uint64_t ss_size;    /* size in bytes (kilobytes with SSF_FOLDED_KB) */
    uint64_t ss_nfiles;  /* number of files */
    uint32_t ss_offtime; /* time offset from ss_basetime; 0: no time */
    uint32_t ss_retent;  /* retention offset from ss_basetime; 0: no time */
    attrlist ss_al;      /* attribute list (owned), or null */
    struct {
        uint32_t ss_clones_len;   /* clones */
        ssclone_t *ss_clones_val; /* the clones (heap), or null */
    } ss_clones;
} ss_t;

/* ---- volume records ---- */

#define VF_FULL 0x1u
#define VF_RECYCLABLE 0x10u
#define VF_READONLY 0x20u
#define VF_MANUAL_RECYCLABLE 0x200u

/* The volume record; fields in wire order. */
typedef struct vol_t {
    uint32_t v_word;       /* leading word, carried unchanged */
    kpui_t v_volid;        /* the volume id */
    char *v_name;          /* volume name (heap), or null */
    char *v_family;        /* media family (heap), or null */
    char *v_mtype;         /* media type (heap), or null */
    char *v_location;      /* location (heap), or null */
    char *v_pool;          /* pool name (heap), or null */
    char *v_text6;         /* a further text (heap), or null */
    uint64_t v_size1;      /* a 64-bit amount */
    uint64_t v_amount2;    /* a 64-bit amount */
    uint64_t v_size3;      /* a 64-bit amount */
    uint32_t v_count1;     /* a 32-bit count */
    uint32_t v_count2;     /* a 32-bit count */
    int64_t v_lasttime;    /* last update of the volume's use */
    int64_t v_time2;       /* a time */
    int64_t v_time3;       /* a time */
    int64_t v_time4;       /* a time */
    int64_t v_recycletime; /* latest retention time of its clones */
    uint32_t v_flags;      /* VF_ bits */
    uint32_t v_usecount;   /* use counter */
    uint32_t v_word3;      /* a 32-bit word */
    uint32_t v_locflags;   /* location flags */
    uint32_t v_word5;      /* a 32-bit word */
    attrlist v_al;         /* attribute list (owned), or null */
    ssids_t v_ssids;       /* save sets on the volume */
} vol_t;

/* ---- further records ---- */

/* A client id and the client name it stands for. */
typedef struct client_id_map {
    kpui_t cim_clientid; /* client id */
    char *cim_name;      /* client name (heap), or null */
} client_id_map;

/* A time window and the most records one reply may carry. */
typedef struct mmdb_range {
    int64_t mr_start;  /* window start */
    int64_t mr_end;    /* window end */
    uint64_t mr_count; /* most records a reply */
} mmdb_range;

/* The argument of the volume selection, filled by its caller. */
typedef struct select_vol_info {
    char *svi_text1;      /* a text (heap), or null */
    char *svi_text2;      /* a text (heap), or null */
    uint32_t svi_word1;   /* a word */
    uint32_t svi_word2;   /* a word */
    char *svi_text3;      /* a text (heap), or null */
    uint32_t svi_word3;   /* a word */
    mmdb_range svi_range; /* a window */
    attrlist svi_al;      /* attribute list (owned), or null */
    kpui_t svi_volid;     /* a volume id */
    int32_t svi_int;      /* an int */
} select_vol_info;

/*
** Linked lists: each node's next pointer comes first. On the wire every node
** is followed by a more word (1: another node follows, 0: the last). Decoding
** allocates every further node zeroed; freeing releases every node after the
** first and what the nodes hold, and leaves the first to its owner.
*/
typedef struct ss_clone_del_lst {
    struct ss_clone_del_lst *next; /* following node, or null */
    kpui_t scd_ssid;               /* save-set id */
    times64_t scd_cloneids;        /* clone ids */
    volids_t scd_volids;           /* volume ids */
} ss_clone_del_lst;

typedef struct ss_err_lst {
    struct ss_err_lst *next; /* following node, or null */
    kpui_t sel_ssid;         /* the save set that failed */
    errinfo sel_err;         /* why */
} ss_err_lst;

typedef struct volid_list {
    struct volid_list *next; /* following node, or null */
    kpui_t vl_volid;         /* a volume id */
} volid_list;

typedef struct ss_lst {
    struct ss_lst *next; /* following node, or null */
    ss_t *ss;            /* the record (heap), or null */
} ss_lst;

typedef struct vol_lst {
    struct vol_lst *next; /* following node, or null */
    vol_t *vol;           /* the record (heap), or null */
} vol_lst;

typedef struct client_id_map_lst {
    struct client_id_map_lst *next; /* following node, or null */
    client_id_map *map;             /* the record (heap), or null */
} client_id_map_lst;

typedef struct ssid_lst {
    struct ssid_lst *next; /* following node, or null */
    kpui_t sl_ssid;        /* a save-set id */
} ssid_lst;

/* ---- result unions ---- */

/* Status words of the results; any other value than success carries an errinfo. */
typedef enum mmdb_status {
    MMDB_STATUS_FAILED = 4,   /* failure (appliance-kept queries) */
    MMDB_STATUS_OK = 2,       /* success: the payload follows */
    MMDB_STATUS_NOTFOUND = 32 /* nothing found */
} mmdb_status;

/* More flags of the paged results. */
#define MMDB_MORE_NONE 0     /* the window is exhausted */
#define MMDB_MORE_AFTER 1    /* more after the last record's save time */
#define MMDB_MORE_SAMETIME 2 /* more at the last record's save time, after its id */

typedef struct ss_rslt {
    enum_t status;   /* mmdb_status */
    ss_lst *ss_list; /* on success (owned), or null */
    errinfo err;     /* otherwise */
} ss_rslt;

typedef struct ssr_rslt {
    enum_t status;   /* mmdb_status */
    ss_lst *ss_list; /* on success (owned), or null */
    int32_t more;    /* on success: MMDB_MORE_ value */
    errinfo err;     /* otherwise */
} ssr_rslt;

typedef struct ssid_rslt {
    enum_t status;      /* mmdb_status */
    ss_err_lst *failed; /* on success: the save sets that failed (owned), or null */
    errinfo err;        /* otherwise */
} ssid_rslt;

typedef struct vol_rslt {
    enum_t status;     /* mmdb_status */
    vol_lst *vol_list; /* on success (owned), or null */
    errinfo err;       /* otherwise */
} vol_rslt;

typedef struct volr_rslt {
    enum_t status;     /* mmdb_status */
    vol_lst *vol_list; /* on success (owned), or null */
    int32_t more;      /* on success: MMDB_MORE_ value */
    errinfo err;       /* otherwise */
} volr_rslt;

typedef struct volf_rslt {
    enum_t status;      /* mmdb_status */
    errinfo err;        /* always */
    volid_list *failed; /* not on success: the volumes whose update failed (owned), or null */
} volf_rslt;

typedef struct client_id_rslt {
    enum_t status;      /* mmdb_status */
    client_id_map *map; /* on success (owned), or null */
    errinfo err;        /* on statuses other than success and not-found */
} client_id_rslt;

/*
** The absolute time of ss_offtime or ss_retent counted from base: 0 (no
** time) gives 0, the forever offset forever, else the time-offset form.
*/
time64_t mmdb_offset_time(uint32_t offset, time64_t base);
/* The save set's size in bytes (its record keeps kilobytes with SSF_FOLDED_KB). */
uint64_t ss_size_bytes(const ss_t *ss);

/* ---- filters ---- */

bool_t xdr_mmdb_status(XDR *xdrs, enum_t *st);
bool_t xdr_ssid_t(XDR *xdrs, ssid_t *id);
bool_t xdr_volid_t(XDR *xdrs, volid_t *id);
bool_t xdr_clientid_t(XDR *xdrs, clientid_t *id);
bool_t xdr_ssids_t(XDR *xdrs, ssids_t *ids);
bool_t xdr_volids_t(XDR *xdrs, volids_t *ids);
bool_t xdr_times64_t(XDR *xdrs, times64_t *t);
bool_t xdr_ssfrag_t(XDR *xdrs, ssfrag_t *f);
bool_t xdr_ssfrags_t(XDR *xdrs, ssfrags_t *f);
bool_t xdr_ssclone_t(XDR *xdrs, ssclone_t *c);
bool_t xdr_ssclones_t(XDR *xdrs, ssclones_t *c);
bool_t xdr_ss_t(XDR *xdrs, ss_t *ss);
bool_t xdr_vol_t(XDR *xdrs, vol_t *v);
bool_t xdr_client_id_map(XDR *xdrs, client_id_map *m);
bool_t xdr_mmdb_range(XDR *xdrs, mmdb_range *r);
bool_t xdr_select_vol_info(XDR *xdrs, select_vol_info *s);

/* The list filters take the first node, which must not be null. */
bool_t xdr_ss_clone_del_lst(XDR *xdrs, ss_clone_del_lst *first);
bool_t xdr_ss_err_lst(XDR *xdrs, ss_err_lst *first);
bool_t xdr_volid_list(XDR *xdrs, volid_list *first);
bool_t xdr_ss_lst(XDR *xdrs, ss_lst *first);
bool_t xdr_vol_lst(XDR *xdrs, vol_lst *first);
bool_t xdr_ssid_lst(XDR *xdrs, ssid_lst *first);
bool_t xdr_client_id_map_lst(XDR *xdrs, client_id_map_lst *first);

/* Optional lists: a presence word, then the list; free releases the whole list and sets *lp null. */
bool_t xdr_volid_list_ptr(XDR *xdrs, volid_list **lp);
bool_t xdr_vol_lst_ptr(XDR *xdrs, vol_lst **lp);

bool_t xdr_ss_rslt(XDR *xdrs, ss_rslt *r);
bool_t xdr_ssr_rslt(XDR *xdrs, ssr_rslt *r);
bool_t xdr_ssid_rslt(XDR *xdrs, ssid_rslt *r);
bool_t xdr_vol_rslt(XDR *xdrs, vol_rslt *r);
bool_t xdr_volr_rslt(XDR *xdrs, volr_rslt *r);
bool_t xdr_volf_rslt(XDR *xdrs, volf_rslt *r);
bool_t xdr_client_id_rslt(XDR *xdrs, client_id_rslt *r);
