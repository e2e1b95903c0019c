/*
** XDR routines of the portability library's records. Error objects and
** structured messages travel as one counted text whose first NUL ends the
** part an older peer shows, followed by the fields that rebuild the record.
*/
#include "rpc/lib/xdr_liblocal.h"

#include "liblocal/kp_alloc.h"

#include <stdlib.h>
#include <string.h>

namespace {

/*
** Counted text: a length word, the bytes (NULs allowed) and zero padding.
** Encoding needs text[len] readable. Decoding allocates *textp with a NUL
** stored after the bytes (xdr_getcounted: never more than the bytes that
** arrive allow); the caller frees it. A failed decode leaves *textp alone.
*/
bool_t counted_text(XDR *xdrs, char **textp, unsigned int *lenp)
{
    switch (xdrs->x_op) {
    case XDR_ENCODE: {
        unsigned int len = *lenp;
        if (len > XDR_MAX_COUNTED)
            return 0;
        int32_t w = (int32_t)len;
        return xdr_putint32(xdrs, &w) && __krzm_xdr_opaque(xdrs, *textp, len);
    }
    case XDR_DECODE: {
        int32_t w;
        if (!xdr_getint32(xdrs, &w))
            return 0;
        unsigned int len = (unsigned int)w;
        if (len > XDR_MAX_COUNTED)
            return 0;
        *lenp = len;
        char *text;
        if (!xdr_getcounted(xdrs, len, (size_t)len + 3, &text))
            return 0;
        text[len] = '\0';
        *textp = text;
        return 1;
    }
    case XDR_FREE:
        free(*textp);
        *textp = nullptr;
        return 1;
    }
    return 0;
}

/*
** Sends a text form made by the message library: total is its whole length,
** head the length of the part before the blank that becomes the NUL (equal
** to total when nothing follows the head). A null form sends "".
*/
bool_t send_form(XDR *xdrs, char *form, size_t head)
{
    char empty[1] = {'\0'};
    char *text = form != nullptr ? form : empty;
    size_t total = strlen(text);
    if (total > XDR_MAX_COUNTED)
        return 0;
    if (head < total)
        text[head] = '\0';
    unsigned int len = (unsigned int)total;
    return counted_text(xdrs, &text, &len);
}

// Fills stx as a plain message: number 0, text as its form, no arguments.
void plain_structext(structext *stx, const char *text)
{
    stx->msgnum = 0;
    stx->form = xstrdup(text);
    stx->argcount = 0;
    stx->args = nullptr;
}

// Fills e from an old-style (code, text) through the message library.
void plain_errinfo(errinfo *e, const char *text)
{
    errinfo *tmp = msg_create_from_olderrinfo(e->code, text);
    err_dup2(tmp, e);
    msg_free(tmp);
}

} // namespace

bool_t xdr_structext(XDR *xdrs, structext *stx)
{
    switch (xdrs->x_op) {
    case XDR_ENCODE: {
        size_t head = 0;
        char *form = msg_structext_to_stxdrbuf(stx, &head);
        bool_t ok = send_form(xdrs, form, head);
        free(form);
        return ok;
    }
    case XDR_DECODE: {
        char *text = nullptr;
        unsigned int len = 0;
        if (!counted_text(xdrs, &text, &len)) {
            free(text);
            return 0;
        }
        const char *nul = static_cast<const char *>(memchr(text, '\0', len));
        if (nul == nullptr) {
            plain_structext(stx, text);
        } else {
            size_t head = (size_t)(nul - text);
            text[head] = ' ';
            if (msg_stxdrbuf_to_structext(text, stx, head) == nullptr) {
                // Keep what an older peer would have shown rather than nothing.
                text[head] = '\0';
                plain_structext(stx, text);
            }
        }
        free(text);
        return 1;
    }
    case XDR_FREE:
        free(stx->form);
        stx->form = nullptr;
        if (stx->args != nullptr) {
            for (int32_t i = stx->argcount - 1; i >= 0; i--) {
                if (stx->args[i] != nullptr) {
                    free(stx->args[i]->value);
                    free(stx->args[i]);
                }
            }
            free(stx->args);
            stx->args = nullptr;
        }
        stx->argcount = 0;
        return 1;
    }
    return 0;
}

bool_t xdr_errinfo(XDR *xdrs, errinfo *e)
{
    if (!__krzm_xdr_int32_t(xdrs, &e->code))
        return 0;
    switch (xdrs->x_op) {
    case XDR_ENCODE: {
        size_t head = 0;
        char *form = msg_errinfo_to_errbuf(e, &head);
        bool_t ok = send_form(xdrs, form, head);
        free(form);
        return ok;
    }
    case XDR_DECODE: {
        char *text = nullptr;
        unsigned int len = 0;
        if (!counted_text(xdrs, &text, &len)) {
            free(text);
            return 0;
        }
        const char *nul = static_cast<const char *>(memchr(text, '\0', len));
        if (len == 0) {
            e->text = xstrdup("");
        } else if (nul == nullptr) {
            plain_errinfo(e, text);
        } else {
            size_t head = (size_t)(nul - text);
            text[head] = ' ';
            if (msg_errbuf_to_errinfo(text, e, head) == nullptr) {
                // An unreadable tail must not cost the peer's message.
                text[head] = '\0';
                plain_errinfo(e, text);
            }
        }
        free(text);
        return 1;
    }
    case XDR_FREE: {
        int32_t tid = (int32_t)e->thread;
        return __krzm_xdr_string(xdrs, &e->text, XDR_ERRTEXT_MAX) &&
               __krzm_xdr_int64_t(xdrs, &e->time) && __krzm_xdr_int32_t(xdrs, &tid) &&
               __krzm_xdr_int32_t(xdrs, &e->pid) && __krzm_xdr_int32_t(xdrs, &e->activity_id) &&
               __krzm_xdr_string(xdrs, &e->program, XDR_ERRTEXT_MAX) &&
               xdr_structext(xdrs, &e->stx);
    }
    }
    return 0;
}

bool_t xdr_olderrinfo(XDR *xdrs, olderrinfo *old)
{
    return __krzm_xdr_int(xdrs, &old->code) &&
           __krzm_xdr_string(xdrs, &old->text, XDR_ERRTEXT_MAX);
}

bool_t xdr_sha_digest(XDR *xdrs, unsigned char *digest)
{
    return __krzm_xdr_opaque(xdrs, reinterpret_cast<char *>(digest), XDR_SHA_DIGEST_LEN);
}
