/*
** The save-file header that opens every file and folder of the save stream,
** with the clear save record inside it, and the four record layouts that the
** header's magic selects. The stream coders come with the save stream.
*/
#pragma once

#include <stdint.h>

/* Layouts of the save record, chosen by sf_magic. */
#define SF_MAGIC1 0x09265900UL /* 32-bit numbers, then the opaque record */
#define SF_MAGIC2 0x03175800UL /* 32-bit numbers, application id, clear tail */
#define SF_MAGIC3 0x03175803UL /* 64-bit numbers, application id, clear tail */
#define SF_MAGIC4 0x09265904UL /* 64-bit numbers, then the opaque record */

/* Bounds of the save record's variable fields. */
#define SR_FILENAME_MAX 12288 /* file name */
#define SR_FILEID_MAX 1024    /* file identifier bytes */
#define SR_CATTR_MAX 8192     /* encoded client attributes */
#define SR_OPAQUE_MAX 16384   /* opaque record bytes */

/* sr_catype of a continued record. */
#define SR_CATYPE_CONTINUED 0x69696969UL

struct asmrec;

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
