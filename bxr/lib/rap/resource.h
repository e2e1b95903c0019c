/*
** Resources of the resource-administration protocol: identifiers (resid),
** resources and resource lists, identifier lists, their text forms and
** orderings, and small helpers of the RAP client.
*/
#pragma once

#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_errinfo.h"
#include "bxr/lib/rap/rap_records.h"

#include <stdint.h>
#include <stdio.h>

#define RESID_NUM_LEN 24  /* bytes of the resource number (compared) */
#define RESID_HEX_SIZE 49 /* buffer of resid_to_hexstring */

/*
** resid (RESID_LEN bytes and a sequence number), resource, and the lists
** reslist and residlist (null is empty; next is each node's first member)
** are defined with their XDR routines in bxr/lib/rap/rap_records.x.
*/

/* ---- resources ---- */

/* A new resource with a copy of id (zero when null) that takes over attrs. Free with res_free. */
resource *res_new(const resid *id, attrlist attrs);
/* A deep copy of r (null for null). */
resource *res_dup(const resource *r);
/* Copies the identifier and a duplicate of the attributes of src into dst (dst's old attributes are freed).
 */
void res_dup2(const resource *src, resource *dst);
/* Frees the attributes and r. Null does nothing. */
void res_free(resource *r);
/* The attributes in resource text form, then the identifier line. */
void res_print(FILE *stream, const resource *r);

/* ---- resource lists ---- */

/* A node with a copy of id (zero when null) and attrs (taken over). */
reslist *reslist_new(const resid *id, attrlist attrs);
/* Appends a node that takes over r's attributes (r->res_attrs is cleared). */
void reslist_add(reslist **list, resource *r);
/* Appends a node with a copy of r. */
void reslist_add_dup(reslist **list, const resource *r);
reslist *reslist_dup(const reslist *list);
void reslist_free(reslist *list);
void reslist_print(FILE *stream, const reslist *list);
/* The first node whose attribute name holds value; null when none. */
reslist *reslist_findattr(reslist *list, const char *name, const char *value);
/* The first node with the resource number of id; null when none. */
reslist *reslist_find(reslist *list, const resid *id);
int reslist_count(const reslist *list);
/*
** The attributes of newattrs that are absent from *old or whose values
** differ (an attribute without values against one with values differs), as a
** new list that replaces *old (which is freed); returns it.
*/
attrlist res_include_updated_attrs_only(attrlist *old, attrlist newattrs);

/* ---- identifiers ---- */

/* A new list node with a copy of id (zero when null). */
residlist *resid_new(const resid *id);
/* A copy of one node (its next is null). */
residlist *resid_dup(const residlist *node);
/* Frees one node. */
void resid_free(residlist *node);
/* Byte-wise comparison of the resource numbers: negative, 0, positive. */
int resnum_cmp(const resid *a, const resid *b);
/* resnum_cmp, then the difference of the low 32 bits of the sequence numbers. */
int resid_cmp(const resid *a, const resid *b);
/* resnum_cmp of two list nodes. */
int resid_cmpnum(const residlist *a, const residlist *b);
/* Fills id with a new resource number of this thread; a sequence number 0 becomes 1. */
void resid_set(resid *id);
/* The text form "b0.b1...(seq)" in the thread's buffer, overwritten by the next call. */
const char *resid_string(const resid *id);
/* The text form and a blank to stream. */
void resid_print(FILE *stream, const resid *id);
/* Parses the text form into id: 0, or 22 (EINVAL) for a malformed text. */
int string_resid(const char *text, resid *id);
/* The bytes of the text form as lower-case hex into buf (RESID_HEX_SIZE bytes at least); returns buf. */
char *resid_to_hexstring(const resid *id, char *buf);

/* Inserts id with sequence seq in order of resource number; a listed number only gets the new sequence. */
void residlist_add(residlist **list, const resid *id, uint64_t seq);
/*
** Sorts *second and merges a copy of first into it; where both hold a
** number the entry of first replaces (and frees) the one of second.
*/
void residlist_merge(const residlist *first, residlist **second);
/* Removes (and frees) from *second, both sorted, every entry whose number is not in first. */
void residlist_intersect(const residlist *first, residlist **second);
residlist *residlist_dup(const residlist *list);
void residlist_free(residlist *list);
/* Each identifier and a blank, then a newline. */
void residlist_print(FILE *stream, const residlist *list);

/* ---- types and handlers (records in bxr/lib/rap/restype.h) ---- */

struct type_desc;
struct attrhand;
struct handnode;
struct resinfo;

/*
** The registered type whose name equals name ignoring case; the thread's
** last result is tried first and the result is remembered. Null for a null
** name, no types or no match.
*/
struct type_desc *type_find(const char *name);
/* The attribute handler of t for name (ignoring case); null when none or t is null. */
struct attrhand *attrhand_find(const struct type_desc *t, const char *name);
/* A deep copy of a resinfo list (back links set); null when list is null or memory ran out. */
struct resinfo *resinfo_dup(const struct resinfo *list);
/* Releases a resinfo list (null ignored). */
void resinfo_free(struct resinfo *list);
/* Releases one attribute handler registration with its resinfo (null ignored). */
void handler_free(struct attrhand *h);
/* Releases a list of query or retrieve handler nodes (null ignored). */
void handlist_free(struct handnode *list);
/* Releases a list of types with their handlers, description and lists (null ignored). */
void typelist_free(struct type_desc *list);

/* ---- other helpers ---- */

/* Operations 1 to 4 give error numbers 3, 4, 1 and 5; any other gives 1. */
int raperr_from_op(int op);
/* 0 "to server", 1 "from server", 2 "from master", else "unknown". */
const char *direction_string(int d);
