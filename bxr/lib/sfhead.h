/*
** The save-file header that opens every file and folder of the save stream,
** with the clear save record inside it, and the four record layouts that the
** header's magic selects. The stream coders come with the save stream.
*/
#pragma once

#include "bxr/lib/sfhead_records.h" /* the bounds SR_*_MAX and the coders rpcgen writes */
#include "rpc/lib/xdr.h"

#include <stdint.h>

/* Layouts of the save record, chosen by sf_magic. */
#define SF_MAGIC1 0x09265900UL /* 32-bit numbers, then the opaque record */
#define SF_MAGIC2 0x03175800UL /* 32-bit numbers, application id, clear tail */
#define SF_MAGIC3 0x03175803UL /* 64-bit numbers, application id, clear tail */
#define SF_MAGIC4 0x09265904UL /* 64-bit numbers, then the opaque record */

/* sr_catype of a continued record. */
#define SR_CATYPE_CONTINUED 0x69696969UL

struct idlist;

/* One module record of a save record; a list is its first element. */
typedef struct asmrec {
    struct idlist *ar_info; /* module identifiers (heap), or null */
    char *ar_name;          /* name, at most SR_NAME_MAX bytes (heap), or null */
    struct asmrec *next;    /* following record, or null */
} asmrec;

/* The static default module record ("uasm"); ar_free never frees it. */
extern asmrec Default_ar;

/* The save record in clear form. Fields 5 to 9 are the clear tail (the open save record). */
typedef struct saverec {
    uint64_t sr_id;          /* record id; in the index copy, the header's save-set offset */
    uint64_t sr_size;        /* size; in the index copy, the bytes the file takes in the save set */
    int64_t sr_savetime;     /* save time of the save set */
    uint32_t sr_appid;       /* application id of the save session */
    char *sr_filename;       /* file name (heap), or null */
    uint32_t fileid_len;     /* bytes of fileid_val, at most SR_FILEID_MAX */
    char *fileid_val;        /* file identifier (heap), or null */
    struct asmrec *sr_ar;    /* modules that saved the file, or null */
    unsigned long sr_catype; /* client-attribute type; SR_CATYPE_CONTINUED marks a continued record */
    uint32_t clientattr_len; /* bytes of clientattr_val, at most SR_CATTR_MAX */
    char *clientattr_val;    /* encoded client attributes (heap), or null */
} saverec;

/* The save-file header; a zeroed header is empty and valid. */
typedef struct sfhead {
    int32_t sf_more;             /* 1: a file follows; 0: end of the save stream */
    unsigned long sf_magic;      /* layout of sf_saverec, one of SF_MAGIC1 to SF_MAGIC4 */
    unsigned long sf_chksumtype; /* kind of the checksum word that ends the file */
    saverec sf_saverec;          /* the file's record */
} sfhead;

/* The short opaque record of SF_MAGIC1: 32-bit numbers and the encoded clear tail. */
typedef struct ssaverec {
    uint32_t sr_id;       /* record id, low 32 bits */
    uint32_t sr_size;     /* size, low 32 bits */
    uint32_t sr_savetime; /* save time, low 32 bits */
    uint32_t sr_len;      /* bytes of sr_val, at most SR_OPAQUE_MAX */
    char *sr_val;         /* the clear tail coded by xdr_osaverec (heap), or null */
} ssaverec;

/* The opaque record of SF_MAGIC4: 64-bit numbers and the encoded clear tail. */
typedef struct saverec4 {
    uint64_t sr_id;      /* record id */
    uint64_t sr_size;    /* size */
    int64_t sr_savetime; /* save time */
    uint32_t sr_len;     /* bytes of sr_val, at most SR_OPAQUE_MAX */
    char *sr_val;        /* the clear tail coded by xdr_osaverec (heap), or null */
} saverec4;

/*
** XDR routines: each encodes, decodes (allocating what the record lacks;
** hand in a zeroed record) and frees; 1 on success. Strings and byte strings
** are bounded as the SR_*_MAX constants say, and every length and list read
** is checked against the bytes the stream holds before anything is allocated.
** xdr_bxrname, xdr_bxrpath, xdr_checksum and xdr_obsolete_2long come from
** sfhead_records.x.
*/
bool_t xdr_sfhead(XDR *xdrs, sfhead *hdr);
/* The full record with 64-bit numbers (the SF_MAGIC3 layout); xdr_saverec3 is the same. */
bool_t xdr_saverec(XDR *xdrs, saverec *sr);
bool_t xdr_saverec3(XDR *xdrs, saverec *sr);
/* The full record with 32-bit numbers (the SF_MAGIC2 layout); decoding widens without sign. */
bool_t xdr_saverec2(XDR *xdrs, saverec *sr);
bool_t xdr_ssaverec(XDR *xdrs, ssaverec *sr);
bool_t xdr_saverec4(XDR *xdrs, saverec4 *sr);
/* The clear tail: file name, file id, module records, client-attribute type and client attributes. */
bool_t xdr_osaverec(XDR *xdrs, saverec *sr);
/* A module-record list, each element followed by a boolean that another follows. */
bool_t xdr_asmrec(XDR *xdrs, asmrec **list);
/* A module-identifier list, each element followed by a boolean that another follows. */
bool_t xdr_idasm(XDR *xdrs, struct idlist **list);
bool_t xdr_fileid(XDR *xdrs, saverec *sr);
bool_t xdr_clientattr(XDR *xdrs, saverec *sr);
bool_t xdr_wrapclntrec(XDR *xdrs, char **val, uint32_t *len);
bool_t xdr_dev_t(XDR *xdrs, unsigned long *dev);

/* xdr_osaverec and xdr_saverec as xdrproc_t, for the release and copy routines. */
bool_t xdr_osaverec_proc(XDR *xdrs, void *sr);
bool_t xdr_saverec_proc(XDR *xdrs, void *sr);

/* Converters between the clear tail and the opaque records; 1 on success. The opaque record owns its buffer.
 */
bool_t sr_clr_to_opq(const saverec *clr, ssaverec *opq);
bool_t sr4_clr_to_opq(const saverec *clr, saverec4 *opq);
/* Decode the opaque bytes into clr (zeroed first; sr_appid 1). */
bool_t sr_opq_to_clr(const ssaverec *opq, saverec *clr);
bool_t sr4_opq_to_clr(const saverec4 *opq, saverec *clr);

/* A deep copy of list, or null (empty list or a failed copy). */
asmrec *ar_dup(const asmrec *list);
/* Frees list, stopping at Default_ar. */
void ar_free(asmrec *list);

/* Releases what hdr's record owns and zeroes hdr. */
void sfhead_free(sfhead *hdr);
/* dst becomes a deep copy of src (dst's old contents are not freed). */
void sfhead_copy(sfhead *dst, const sfhead *src);

