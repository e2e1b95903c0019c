/*
** Records of application backups that a recover client keeps with its
** browse entries: the Exchange folder properties and the Exchange opaque
** record of an item, carried in a backup-API descriptor's private data, and
** the MEDITECH object record, carried as the client attributes of an index
** record of one of the three object magics.
*/
#pragma once

#include "bxr/libasm/appobjrec_records.h" /* the folder properties, MSEXCH_TEXT_MAX */
#include "rpc/lib/xdr.h"

#include <stdint.h>

/* Client-attribute magics of MEDITECH index records. */
#define CATYPE_MEDI_OBJ1 0x88888886UL /* object, first layout */
#define CATYPE_MEDI_OBJ2 0x88888887UL /* object, with its coherency group */
#define CATYPE_MEDI_OBJ3 0x88888888UL /* object, with group and creation time */
#define CATYPE_MEDI_DIR 0x88888889UL  /* directory: a DOS directory-entry list */

/* Bounds of the records' strings. */
#define MEDI_NAME_MAX 1024
#define MEDI_GROUP_MAX 256

/* The opaque record of an Exchange item (a message, an attachment). */
typedef struct MSEXCH_Opaque {
    uint32_t version;    /* record version */
    char *display_name;  /* shown name, at most MSEXCH_TEXT_MAX bytes (heap) */
    char *message_class; /* item class, at most MSEXCH_TEXT_MAX bytes (heap) */
    uint64_t size;       /* bytes of the item */
    int64_t received;    /* receive time, seconds since the epoch */
    uint32_t flags;      /* item flags, carried unchanged */
} MSEXCH_Opaque;

/* A MEDITECH object; the fields a layout lacks stay zero. */
typedef struct medi_object {
    uint32_t magic;  /* the magic of the layout it was decoded from */
    char *name;      /* object name, at most MEDI_NAME_MAX bytes (heap) */
    uint64_t size;   /* bytes of the object */
    char *group;     /* coherency group, at most MEDI_GROUP_MAX bytes (heap), or null */
    int64_t created; /* creation time (third layout), or 0 */
} medi_object;

/*
** XDR routines: each encodes, decodes (into a zeroed record, allocating) and
** frees; 1 on success. The folder properties' is generated (appobjrec_records.h).
*/
bool_t xdr_MSEXCH_Opaque(XDR *xdrs, MSEXCH_Opaque *o);
bool_t xdr_medi_object_v1(XDR *xdrs, medi_object *o);
bool_t xdr_medi_object_v2(XDR *xdrs, medi_object *o);
bool_t xdr_medi_object_v3(XDR *xdrs, medi_object *o);

/*
** Decodes len bytes at bytes (may be null when len is 0) as an Exchange
** opaque record into o, zeroed first; on failure o is left empty. 1 or 0.
*/
int decode_exch_opaque(const char *bytes, uint32_t len, MSEXCH_Opaque *o);
/*
** Decodes the MEDITECH object data of magic (one of the three object
** magics) from len bytes at bytes into o, zeroed first; on failure (another
** magic, bytes that do not decode) o is left empty. 1 or 0.
*/
int decode_magic_data(unsigned long magic, const char *bytes, uint32_t len, medi_object *o);
/*
** Encodes o in the layout of magic into buf (size bytes); the bytes written,
** or 0 when they do not fit or the magic is no object magic.
*/
uint32_t encode_magic_data(unsigned long magic, medi_object *o, char *buf, uint32_t size);
/* Encodes o into buf (size bytes); the bytes written, or 0 when they do not fit. */
uint32_t encode_exch_opaque(MSEXCH_Opaque *o, char *buf, uint32_t size);
/* Free the contents of o (not o) and zero it; null is ignored. */
void medi_object_clear(medi_object *o);
void exch_opaque_clear(MSEXCH_Opaque *o);
