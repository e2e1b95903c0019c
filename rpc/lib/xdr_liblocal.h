/*
** XDR routines of the portability library's own records: value and attribute
** lists, error objects and structured messages (sent in their text forms,
** readable as plain text by older peers), the old-style error pair and SHA-1 digests.
*/
#pragma once

#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_errinfo.h"
#include "liblocal/kp_vallist.h"
#include "rpc/lib/xdr.h"

/* Bytes of a SHA-1 digest on the wire. */
#define XDR_SHA_DIGEST_LEN 20

/* Longest attribute name on the wire. */
#define XDR_ATTRNAME_MAX 64

/* Bytes of an attr that a caller makes for decoding: room for an XDR_ATTRNAME_MAX name. */
#define XDR_ATTR_DECODE_SIZE 88

/* Longest text of an old-style error and of the texts released with an errinfo. */
#define XDR_ERRTEXT_MAX 18432

/*
** An error object: its code as an int word, then its errbuf text form as one
** counted text with a NUL after the error's own text, so that a peer that
** reads a plain string sees only that text. An error without text (or code 0
** with an empty text) sends "". Decoding fills e, whose old contents are not
** freed (hand in a zeroed record): "" gives an empty text, a text without NUL
** is an old peer's (code, text), anything else is parsed back whole; when it
** does not parse, the text before the NUL is kept as a plain message.
** Free releases the text, program name and structured message of e (not e).
** 1 on success, 0 on a stream failure. e must not be null.
*/
bool_t xdr_errinfo(XDR *xdrs, errinfo *e);

/*
** A structured message: its stxdrbuf text form as one counted text with a
** NUL after the rendered text; "" when stx gives no text. Decoding fills stx
** (old contents not freed): a text with a NUL before its end is parsed back;
** otherwise (or when it does not parse) message number 0, the text (the part
** before the NUL) as its form and no arguments. Free releases the form and
** arguments and sets the count to 0. 1 on success, 0 on a stream failure.
** stx must not be null.
*/
bool_t xdr_structext(XDR *xdrs, structext *stx);

/*
** The old-style error pair: the code as an int word, the text as a string of
** at most XDR_ERRTEXT_MAX bytes. Decoding a null text allocates it; free
** releases it. 1 or 0.
*/
bool_t xdr_olderrinfo(XDR *xdrs, olderrinfo *old);

/* A SHA-1 digest: XDR_SHA_DIGEST_LEN opaque bytes at digest, in place. 1 or 0. */
bool_t xdr_sha_digest(XDR *xdrs, unsigned char *digest);

/*
** A value list from its first element: for each value its text as a string
** without limit, then a word, 1 when another value follows. Decoding writes
** the first text into first (the caller guarantees room for it, as for a
** caller's string buffer) and allocates every further element; elements an
** earlier decode left linked behind first are released first, since their
** room is unknown. Bytes are allocated only as they arrive (or when the
** stream says it holds them). Free releases every element after first and
** clears first->next. A "follows" word other than 0 or 1 fails; what was
** decoded stays linked for the free direction. first must not be null.
** 1 or 0.
*/
bool_t xdr_vallist(XDR *xdrs, val *first);

/*
** An optional value list: a presence word, then the xdr_vallist form.
** Decoding 0 sets *lp null; 1 allocates the list into *lp (a list *lp held
** before is released first). Free releases the whole list and sets *lp null.
** 1 or 0.
*/
bool_t xdr_vallist_p(XDR *xdrs, vallist *lp);

/*
** An attribute list from its first element: for each attribute its name as
** a string of at most XDR_ATTRNAME_MAX bytes, a word 1 when values follow
** and then their xdr_vallist form, a word 1 when another attribute follows.
** Decoding writes the first name into first (which needs
** XDR_ATTR_DECODE_SIZE bytes, its pointers null or lists), releases and
** decodes each value list and allocates every further attribute for its
** name (longer names fail before anything is allocated); attributes an earlier decode left behind first are
** released first. Free releases every value list and every attribute after
** first, and clears first's next and value pointers; a null first succeeds.
** A malformed word or name fails; what was decoded stays linked. 1 or 0.
*/
bool_t xdr_attrlist(XDR *xdrs, attr *first);

/*
** An optional attribute list: a presence word, then the xdr_attrlist form.
** Decoding 1 allocates its first element with room for an XDR_ATTRNAME_MAX
** name into *lp (a list *lp held before is released first, its room being
** unknown); 0 sets *lp null. Free releases the list and sets *lp null. 1 or 0.
*/
bool_t xdr_attrlist_p(XDR *xdrs, attrlist *lp);

/*
** An attribute list that is always present: the xdr_attrlist form, decoded
** into a new first element (a list *lp held before is released first);
** encoding a null list fails.
** Free releases the list and sets *lp null. 1 or 0.
*/
bool_t xdr_attrlist_ref(XDR *xdrs, attrlist *lp);
