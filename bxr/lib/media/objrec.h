/*
** Records the save stream and its neighbours exchange besides the save-file
** header: the backup-API object descriptor and the application metadata kept
** in a save record's client attributes, recover lists, recover-stream and
** recover-pool-selection information, file lists and the GLR offset map.
*/
#pragma once

#include "bxr/lib/media/mmdb_rec.h"
#include "bxr/lib/media/objrec_records.h" /* the descriptor's parts, their bounds, the enumerations */
#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_kpui.h"
#include "rpc/lib/xdr.h"

#include <stdint.h>

struct saverec;

#define APPMETA_CATTR_MAX 8192
#define OFFSETMAP_NAME_MAX 12288 /* file names of the offset map */
#define AES_OM_BYTES 16          /* the 16-byte field of an encrypted offset-map record */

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

/* One recover chunk range. */
typedef struct clist_t {
    uint64_t start; /* first byte; the 32-bit form carries its low 32 bits */
    uint64_t end;   /* end; the same */
    long l;         /* carried unchanged (32-bit on the wire) */
} clist_t;

/* A recover-chunk list: each node an array of ranges. */
typedef struct rchnk_t {
    uint32_t chunks_len;  /* elements of chunks_val */
    clist_t *chunks_val;  /* ranges (heap) */
    struct rchnk_t *next; /* following node, or null */
} rchnk_t;

/* A recover list, plain (rlist_t) or by save set (rlistssid_t): the same record, two wire forms. */
typedef struct rlist_t {
    rchnk_t *chunks;      /* optional recover chunks */
    int64_t first;        /* first value; 0 in the 32-bit save-set form */
    ssid_t ssid;          /* save-set id; zero in the 32-bit plain form */
    int64_t last;         /* last value */
    struct rlist_t *next; /* following entry, or null */
} rlist_t;
typedef rlist_t rlistssid_t, rlist32_t, rlistssid32_t;

/*
** The recover-stream information (recstream_info), the recover-pool-selection
** information (rps_info_t), the file list (fileList_t) and the metadata
** object (brc_meta_osm_t) are in objrec_records.h.
*/

/* One offset-map record of a file's sections; the encrypted form adds 16 bytes. */
typedef struct asdf_offset_map_v1 {
    uint64_t save_stream_offset;     /* where the sections start in the save stream */
    uint32_t w;                      /* carried unchanged */
    uint64_t v[3];                   /* carried unchanged */
    char aes[AES_OM_BYTES];          /* encrypted form only */
    struct asdf_offset_map_v1 *next; /* following record, or null */
} asdf_offset_map_v1;
typedef asdf_offset_map_v1 aes_asdf_offset_map_v1;

/* An offset map by version: 0 nothing, 1 an optional list of version-1 records. */
typedef struct asdf_offset_map {
    int32_t version;          /* asdf_version */
    asdf_offset_map_v1 *recs; /* version 1 */
} asdf_offset_map;
typedef asdf_offset_map aes_asdf_offset_map;

/* A section record: 0 an optional plain map, 1 an optional encrypted map. */
typedef struct asdf_section {
    int32_t type;         /* asdf_section_type */
    asdf_offset_map *map; /* (heap), or null */
} asdf_section;

/* One file of the offset map. */
typedef struct savefile_offset_map_v1 {
    char *name;                          /* at most 12288 bytes (heap) */
    bool_t encrypted;                    /* the file's sections are encrypted */
    asdf_section *section;               /* optional (heap) */
    struct savefile_offset_map_v1 *next; /* following file, or null */
} savefile_offset_map_v1;

/* The offset map: 0 nothing, 1 an optional list of files. */
typedef struct savefile_offset_map {
    int32_t version;               /* ss_om_version */
    savefile_offset_map_v1 *files; /* version 1 */
} savefile_offset_map;

/*
** XDR routines: each encodes, decodes (into a zeroed record, allocating) and
** frees; 1 on success. Those of the descriptor's parts and the enumerations
** are generated (objrec_records.h); these are by hand.
*/
bool_t xdr_bqbsa_objectdescriptor_t(XDR *xdrs, bqbsa_objectdescriptor_t *d);
bool_t xdr_app_metadata_t(XDR *xdrs, app_metadata_t *m);
/* One range in the form the thread's 32-bit flag chooses. */
bool_t xdr_clist_t(XDR *xdrs, clist_t *c);
/* A node and the nodes linked behind it (an optional list is a presence word, then this). */
bool_t xdr_rchnk_t(XDR *xdrs, rchnk_t *node);
/*
** An entry and the entries behind it, in the form the thread's 32-bit flag
** chooses. 64-bit decoding widens an id whose last 16 bytes are zero from its
** first word. xdr_rlist32_t and xdr_rlistssid32_t force the 32-bit form for
** the call and restore the flag.
*/
bool_t xdr_rlist_t(XDR *xdrs, rlist_t *entry);
bool_t xdr_rlistssid_t(XDR *xdrs, rlistssid_t *entry);
bool_t xdr_rlist32_t(XDR *xdrs, rlist32_t *entry);
bool_t xdr_rlistssid32_t(XDR *xdrs, rlistssid32_t *entry);
/* Sets the calling thread's flag that the recover server speaks the 32-bit form. */
void set_recover_server_is_32bit(int on);
bool_t xdr_asdf_offset_map_v1(XDR *xdrs, asdf_offset_map_v1 *entry);
bool_t xdr_aes_asdf_offset_map_v1(XDR *xdrs, aes_asdf_offset_map_v1 *entry);
bool_t xdr_asdf_offset_map(XDR *xdrs, asdf_offset_map *m);
bool_t xdr_aes_asdf_offset_map(XDR *xdrs, aes_asdf_offset_map *m);
bool_t xdr_asdf_section(XDR *xdrs, asdf_section *s);
bool_t xdr_savefile_offset_map_v1(XDR *xdrs, savefile_offset_map_v1 *entry);
bool_t xdr_savefile_offset_map(XDR *xdrs, savefile_offset_map *m);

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

/* Bytes of the path buffer of getlr. */
#define GETLR_PATH_SIZE 12288

struct mlookup_reply;
