/*
** XDR routines of the portability library's own records: error objects and
** structured messages (sent in their text forms, readable as plain text by
** older peers), the old-style error pair and SHA-1 digests.
*/
#pragma once

#include "liblocal/kp_errinfo.h"
#include "rpc/lib/xdr.h"

/* Bytes of a SHA-1 digest on the wire. */
#define XDR_SHA_DIGEST_LEN 20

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
