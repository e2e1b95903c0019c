/*
** The records of the media-daemon protocol (program 390104, version 5 plus
** 100 times the instance): reply records, argument records and their shared
** sub-records, each with its XDR filter. A u_long member is held in 64 bits
** and travels as its low 32 bits. Union replies carry their arm for status 0
** and an errinfo for statuses 1 and 2; other statuses fail to decode.
*/
#pragma once

#include "bxr/lib/media/mmd_bxrrec.h"
#include "bxr/lib/media/mmdb_rec.h"
#include "bxr/lib/storage/isave.h" /* ichunk_t */
#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_vallist.h"

#define MMD_PROG 390104
#define MMD_VERS 5
#define MMD_CRSTART_TEXT_MAX 64 /* the text of the clone-read starts */

/* Reply status words. */
#define MM_SUCCESS 0
#define MM_FAILURE 1
#define MM_RETRY 2

/* ---- shared sub-records ---- */

typedef struct chunk_t {
    uint32_t chunk_len;
    char *chunk_val; /* heap */
} chunk_t;

typedef struct ichunks_t {
    uint32_t ichunks_len;
    ichunk_t *ichunks_val;
} ichunks_t;

typedef struct ichunk_setup_results {
    char *shm_name;         /* shared-memory file offered; empty: no immediate mode */
    unsigned long size;     /* size to map; 0: no immediate mode */
    unsigned long hdr_off;  /* offset of the immediate-mode header in the mapping */
    unsigned long map_flag; /* passed on to the mapping call */
    uint32_t kept;          /* kept by the client */
} ichunk_setup_results;

typedef struct ichunk_info_t {
    uint32_t w0;
    bool_t flag;
    uint32_t w[6];
    char data[128];
    uint32_t w8;
    uint32_t w9;
    uint32_t vec[1];
} ichunk_info_t;

enum ichunk_recitem_type { ICHUNK_SETUP = 1, ICHUNK_ONE = 2, ICHUNK_CHUNK = 3, ICHUNK_END = 4 };

typedef struct ichunk_recitem {
    uint32_t item;
    enum_t type; /* ichunk_recitem_type */
    ichunk_setup_results setup;
    ichunk_t ichunk;
    chunk_t chunk;
} ichunk_recitem;

typedef struct deactivate_req {
    char *name[4];
    int32_t value;
} deactivate_req;

/* stage5_t and stage_t: the same record, the time short or 64-bit. */
typedef struct stage_t {
    char *a;
    char *b;
    int32_t c;
    int32_t d;
    int64_t time;
    char *e;
} stage_t, stage5_t;

typedef struct mmd_context_t {
    char *a;
    char *b;
    bool_t flag;
} mmd_context_t;

enum dfmode { DF_SAVE = 0, DF_RECOVER = 1 };

typedef struct dfa_setup_info {
    enum_t mode;   /* dfmode */
    ssid_t ssid;   /* save: the save set to write */
    uint32_t rsid; /* recover: the recover session id */
} dfa_setup_info;

typedef enum_t handoff_cmd;

typedef struct handoff_info {
    unsigned long a;
    unsigned long b;
    uint64_t c;
    uint64_t d;
} handoff_info;

/* Linked lists: the first node always present, next pointers first. */
typedef struct ssid_cid_lst {
    struct ssid_cid_lst *next;
    ssid_t ssid;
    int64_t cloneid;
} ssid_cid_lst;

typedef struct ssids_info_lst {
    struct ssids_info_lst *next;
    ssid_t a;
    ssid_t b;
    int64_t v;
} ssids_info_lst;

typedef struct ssids_dev_path_lst {
    struct ssids_dev_path_lst *next;
    ssid_t ssid;
    char *path;
    attrlist attrs; /* optional */
} ssids_dev_path_lst;

typedef struct sstart_ext_info {
    ssids_info_lst *infos; /* optional */
    ssid_lst *ssids;       /* optional */
} sstart_ext_info;

typedef struct mm_vol_info {
    char *s[2];
    unsigned long n[5];
} mm_vol_info;

/*
** The device information in its three wire forms. The password is the
** enciphered form; decipher it only where it is used.
*/
typedef struct mm_device_info {
    char *snode;    /* storage node name */
    char *device;   /* device name (path) */
    char *dev_host; /* device host */
    char *media_type;
    char *family;
    char *name1;
    char *name2;
    char *user;     /* device user name */
    char *password; /* enciphered device password */
    char *volname;  /* name of the volume mounted in the device */
    unsigned long n[5];
    char *ssfile;    /* save-set file path on the device */
    char *appl_host; /* appliance host */
    char *appl_path; /* device path on the appliance */
    char *name4;     /* not in the v3 form */
    bool_t flag;
    char *cert;     /* mm_device_info only */
    attrlist attrs; /* v2 and v3 only, optional */
} mm_device_info, mm_device_info_v2, mm_device_info_v3;

typedef struct ssid_dev_info {
    mm_device_info_v3 dev;
    ssids_dev_path_lst *paths; /* optional */
    ssid_lst *ssids;           /* optional */
} ssid_dev_info;

typedef struct dirct_file_rlist_t {
    uint32_t rsid;
    ssid_t ssid;
    char *name; /* empty: no direct file */
    char *name2;
    rlist_t *rlist; /* optional */
} dirct_file_rlist_t;

/* ---- replies ---- */

typedef struct mm_reply {
    enum_t status;
    errinfo err;
} mm_reply;

/* sstart5_reply and sstart_reply: the same record, the short or full widths. */
typedef struct sstart_reply {
    enum_t status;
    ssid_t ssid;
    int64_t savetime;
    errinfo err;
} sstart_reply, sstart5_reply;

typedef struct sstart_ext_reply {
    enum_t status;
    sstart_ext_info info;
    errinfo err;
} sstart_ext_reply;

typedef struct send_reply {
    enum_t status;
    int64_t value;
    attrlist attrs;
    errinfo err;
} send_reply;

typedef struct activesession_reply {
    enum_t status;
    attrlist attrs;
    errinfo err;
} activesession_reply;

typedef struct mm_handoff_reply {
    enum_t status;
    handoff_info info;
    errinfo err;
} mm_handoff_reply;

typedef struct mm_vol_info_reply {
    enum_t status;
    mm_vol_info info;
    errinfo err;
} mm_vol_info_reply;

typedef struct mm_device_info_reply {
    enum_t status;
    mm_device_info info;
    errinfo err;
} mm_device_info_reply, mm_device_info_reply_v2;

typedef struct mm_device_info_reply_v3 {
    enum_t status;
    uint32_t infos_len;
    ssid_dev_info *infos_val;
    errinfo err;
} mm_device_info_reply_v3;

typedef struct mm_host_device_reply {
    char *s1;
    char *device_path; /* device path of the current session */
    char *s3;
} mm_host_device_reply;

typedef struct dfa_setup_reply {
    char *name;    /* empty: no direct file */
    vallist names; /* optional further names */
} dfa_setup_reply;

typedef struct crstart_reply {
    errinfo err;
    rlist_t *re_rlist;
    recstream_info *rs_rsi;
} crstart_reply;

/* Not decoded: the stream itself, from which the caller reads the recovered save stream. */
typedef struct mmretrieve_reply {
    XDR *xdrs;
} mmretrieve_reply;

/* The argument records are generated from mmd_args.x (mmd_clnt.h includes them). */

/* ---- filters ---- */

bool_t xdr_chunk_t(XDR *xdrs, chunk_t *c);
bool_t xdr_ichunk_t(XDR *xdrs, ichunk_t *c);
bool_t xdr_ichunks_t(XDR *xdrs, ichunks_t *c);
bool_t xdr_ichunk_setup_results(XDR *xdrs, ichunk_setup_results *r);
bool_t xdr_ichunk_info_t(XDR *xdrs, ichunk_info_t *i);
bool_t xdr_ichunk_recitem_type(XDR *xdrs, enum_t *t);
bool_t xdr_ichunk_recitem(XDR *xdrs, ichunk_recitem *r);
bool_t xdr_deactivate_req(XDR *xdrs, deactivate_req *r);
bool_t xdr_stage5_t(XDR *xdrs, stage5_t *s);
bool_t xdr_stage_t(XDR *xdrs, stage_t *s);
bool_t xdr_mmd_context_t(XDR *xdrs, mmd_context_t *c);
bool_t xdr_dfmode(XDR *xdrs, enum_t *m);
bool_t xdr_dfa_setup_info(XDR *xdrs, dfa_setup_info *i);
bool_t xdr_handoff_cmd(XDR *xdrs, handoff_cmd *c);
bool_t xdr_handoff_info(XDR *xdrs, handoff_info *i);
/* The list filters take the first node, which must not be null. */
bool_t xdr_ssid_cid_lst(XDR *xdrs, ssid_cid_lst *first);
bool_t xdr_ssids_info_lst(XDR *xdrs, ssids_info_lst *first);
bool_t xdr_ssids_dev_path_lst(XDR *xdrs, ssids_dev_path_lst *first);
bool_t xdr_sstart_ext_info(XDR *xdrs, sstart_ext_info *i);
bool_t xdr_mm_vol_info(XDR *xdrs, mm_vol_info *v);
bool_t xdr_mm_device_info(XDR *xdrs, mm_device_info *d);
bool_t xdr_mm_device_info_v2(XDR *xdrs, mm_device_info_v2 *d);
bool_t xdr_mm_device_info_v3(XDR *xdrs, mm_device_info_v3 *d);
bool_t xdr_ssid_dev_info(XDR *xdrs, ssid_dev_info *d);
bool_t xdr_dirct_file_rlist_t(XDR *xdrs, dirct_file_rlist_t *d);

bool_t xdr_mmstatus(XDR *xdrs, enum_t *st);
bool_t xdr_mm_reply(XDR *xdrs, mm_reply *r);
bool_t xdr_sstart5_reply(XDR *xdrs, sstart5_reply *r);
bool_t xdr_sstart_reply(XDR *xdrs, sstart_reply *r);
bool_t xdr_sstart_ext_reply(XDR *xdrs, sstart_ext_reply *r);
bool_t xdr_send_reply(XDR *xdrs, send_reply *r);
bool_t xdr_activesession_reply(XDR *xdrs, activesession_reply *r);
bool_t xdr_mm_handoff_reply(XDR *xdrs, mm_handoff_reply *r);
bool_t xdr_mm_vol_info_reply(XDR *xdrs, mm_vol_info_reply *r);
bool_t xdr_mm_device_info_reply(XDR *xdrs, mm_device_info_reply *r);
bool_t xdr_mm_device_info_reply_v2(XDR *xdrs, mm_device_info_reply_v2 *r);
bool_t xdr_mm_device_info_reply_v3(XDR *xdrs, mm_device_info_reply_v3 *r);
bool_t xdr_mm_host_device_reply(XDR *xdrs, mm_host_device_reply *r);
bool_t xdr_dfa_setup_reply(XDR *xdrs, dfa_setup_reply *r);
bool_t xdr_crstart_reply(XDR *xdrs, crstart_reply *r);
bool_t xdr_mmretrieve_reply(XDR *xdrs, mmretrieve_reply *r);
/* The clone stream recorded by the last clone-read start reply, in decode mode, or null. */
XDR *get_clone_xdrs(void);
