/*
** XDR routines of the portability library's records. Error objects and
** structured messages travel as one counted text whose first NUL ends the
** part an older peer shows, followed by the fields that rebuild the record.
*/
#include "rpc/lib/xdr_liblocal.h"

#include "liblocal/kp_alloc.h"

#include <stdlib.h>
#include <string.h>

namespace
{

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
        if (len > XDR_MAX_COUNTED) return 0;
        int32_t w = (int32_t)len;
        return xdr_putint32(xdrs, &w) && __krzm_xdr_opaque(xdrs, *textp, len);
    }
    case XDR_DECODE: {
        int32_t w;
        if (!xdr_getint32(xdrs, &w)) return 0;
        unsigned int len = (unsigned int)w;
        if (len > XDR_MAX_COUNTED) return 0;
        *lenp = len;
        char *text;
        if (!xdr_getcounted(xdrs, len, (size_t)len + 3, &text)) return 0;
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
    if (total > XDR_MAX_COUNTED) return 0;
    if (head < total) text[head] = '\0';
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
    if (!__krzm_xdr_int32_t(xdrs, &e->code)) return 0;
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
        return __krzm_xdr_string(xdrs, &e->text, XDR_ERRTEXT_MAX) && __krzm_xdr_int64_t(xdrs, &e->time) &&
               __krzm_xdr_int32_t(xdrs, &tid) && __krzm_xdr_int32_t(xdrs, &e->pid) &&
               __krzm_xdr_int32_t(xdrs, &e->activity_id) &&
               __krzm_xdr_string(xdrs, &e->program, XDR_ERRTEXT_MAX) && xdr_structext(xdrs, &e->stx);
    }
    }
    return 0;
}

bool_t xdr_olderrinfo(XDR *xdrs, olderrinfo *old)
{
    return __krzm_xdr_int(xdrs, &old->code) && __krzm_xdr_string(xdrs, &old->text, XDR_ERRTEXT_MAX);
}

bool_t xdr_sha_digest(XDR *xdrs, unsigned char *digest)
{
    return __krzm_xdr_opaque(xdrs, reinterpret_cast<char *>(digest), XDR_SHA_DIGEST_LEN);
}

namespace
{

inline unsigned int pad_bytes(unsigned int len)
{
    return (BYTES_PER_XDR_UNIT - len % BYTES_PER_XDR_UNIT) % BYTES_PER_XDR_UNIT;
}

// A "follows" or "present" word: 0 or 1, anything else fails.
bool_t get_flag(XDR *xdrs, bool *flag)
{
    int32_t w;
    if (!xdr_getint32(xdrs, &w) || (w != 0 && w != 1)) return 0;
    *flag = w == 1;
    return 1;
}

bool_t put_flag(XDR *xdrs, bool flag)
{
    int32_t w = flag ? 1 : 0;
    return xdr_putint32(xdrs, &w);
}

// len bytes of text into dst (room for len + 1), then the padding; dst ends with a NUL either way.
bool_t get_text(XDR *xdrs, char *dst, unsigned int len)
{
    dst[0] = '\0';
    char pad[BYTES_PER_XDR_UNIT];
    bool_t ok = xdr_getbytes(xdrs, dst, len) && xdr_getbytes(xdrs, pad, pad_bytes(len));
    dst[ok ? len : 0] = '\0';
    return ok;
}

void free_chain(val *v)
{
    while (v != nullptr) {
        val *next = v->next;
        free(v);
        v = next;
    }
}

void free_attrs(attr *a)
{
    while (a != nullptr) {
        attr *next = a->next;
        free_chain(a->values);
        free(a);
        a = next;
    }
}

/*
** A value element for a text whose length word was read: allocated at once
** when the stream says it holds the bytes, else the text arrives through a
** growing block first, so that a length word alone costs no memory.
*/
val *get_new_val(XDR *xdrs, unsigned int len, bool_t *ok)
{
    unsigned int left = 0;
    size_t need = (size_t)len + pad_bytes(len);
    if (xdr_control(xdrs, XDR_CTL_BYTESLEFT, &left)) {
        if (need > left) return nullptr;
        val *v = static_cast<val *>(malloc(sizeof(val) + need + 1));
        if (v == nullptr) return nullptr;
        v->next = nullptr;
        *ok = get_text(xdrs, v->text, len);
        return v;
    }
    char *block = nullptr;
    if (!xdr_getcounted(xdrs, len, need, &block)) return nullptr;
    val *v = static_cast<val *>(malloc(sizeof(val) + (size_t)len + 1));
    if (v != nullptr) {
        v->next = nullptr;
        memcpy(v->text, block, len);
        v->text[len] = '\0';
        *ok = 1;
    }
    free(block);
    return v;
}

/*
** Decodes a value list into the chain at *link: into *link itself when
** into_first is set (the caller's element), else into new elements.
*/
bool_t get_vallist(XDR *xdrs, val **link, bool into_first)
{
    for (;;) {
        int32_t w;
        if (!xdr_getint32(xdrs, &w)) return 0;
        unsigned int len = (unsigned int)w;
        if (len > XDR_MAX_COUNTED) return 0;
        val *v;
        if (into_first) {
            v = *link;
            // Elements behind the caller's may be too small for what comes.
            free_chain(v->next);
            v->next = nullptr;
            if (!get_text(xdrs, v->text, len)) return 0;
            into_first = false;
        } else {
            bool_t ok = 0;
            v = get_new_val(xdrs, len, &ok);
            if (v == nullptr) return 0;
            *link = v;
            if (!ok) return 0;
        }
        bool more;
        if (!get_flag(xdrs, &more)) return 0;
        if (!more) return 1;
        link = &v->next;
    }
}

bool_t put_vallist(XDR *xdrs, const val *v)
{
    for (; v != nullptr; v = v->next) {
        char *text = const_cast<char *>(v->text);
        if (!__krzm_xdr_string(xdrs, &text, XDR_MAX_COUNTED) || !put_flag(xdrs, v->next != nullptr)) return 0;
    }
    return 1;
}

// The name word and text of an attribute into a's storage (room for XDR_ATTRNAME_MAX).
bool_t get_attr_body(XDR *xdrs, attr *a, unsigned int len)
{
    if (!get_text(xdrs, a->name, len)) return 0;
    bool values;
    // A list left from an earlier decode is released, not lost.
    free_chain(a->values);
    a->values = nullptr;
    if (!get_flag(xdrs, &values)) return 0;
    return !values || get_vallist(xdrs, &a->values, false);
}

bool_t get_name_len(XDR *xdrs, unsigned int *len)
{
    int32_t w;
    if (!xdr_getint32(xdrs, &w)) return 0;
    *len = (unsigned int)w;
    return *len <= XDR_ATTRNAME_MAX;
}

bool_t get_attrlist(XDR *xdrs, attr *first)
{
    // Attributes behind the caller's may be too small for what comes.
    free_attrs(first->next);
    first->next = nullptr;
    attr *a = first;
    unsigned int len;
    if (!get_name_len(xdrs, &len)) return 0;
    for (;;) {
        if (!get_attr_body(xdrs, a, len)) return 0;
        bool more;
        if (!get_flag(xdrs, &more)) return 0;
        if (!more) return 1;
        if (!get_name_len(xdrs, &len)) return 0;
        attr *next = static_cast<attr *>(malloc(sizeof(attr) + (size_t)len + 8));
        if (next == nullptr) return 0;
        next->next = nullptr;
        next->values = nullptr;
        next->name[0] = '\0';
        a->next = next;
        a = next;
    }
}

// The list routines as xdrproc_t, so that the pointer routine calls them with their own type.
bool_t vallist_proc(XDR *xdrs, void *first)
{
    return xdr_vallist(xdrs, static_cast<val *>(first));
}

bool_t attrlist_proc(XDR *xdrs, void *first)
{
    return xdr_attrlist(xdrs, static_cast<attr *>(first));
}

attr *new_decode_attr(void)
{
    attr *a = static_cast<attr *>(malloc(XDR_ATTR_DECODE_SIZE));
    if (a != nullptr) {
        a->next = nullptr;
        a->values = nullptr;
        a->name[0] = '\0';
    }
    return a;
}

} // namespace

bool_t xdr_vallist(XDR *xdrs, val *first)
{
    if (first == nullptr) return xdrs->x_op == XDR_FREE;
    switch (xdrs->x_op) {
    case XDR_ENCODE:
        return put_vallist(xdrs, first);
    case XDR_DECODE:
        return get_vallist(xdrs, &first, true);
    case XDR_FREE:
        free_chain(first->next);
        first->next = nullptr;
        return 1;
    }
    return 0;
}

bool_t xdr_vallist_p(XDR *xdrs, vallist *lp)
{
    if (xdrs->x_op != XDR_DECODE)
        return __krzm_xdr_pointer(xdrs, reinterpret_cast<char **>(lp), (unsigned int)sizeof(val),
                                  vallist_proc);
    bool present;
    if (!get_flag(xdrs, &present)) return 0;
    free_chain(*lp);
    *lp = nullptr;
    return !present || get_vallist(xdrs, lp, false);
}

bool_t xdr_attrlist(XDR *xdrs, attr *first)
{
    switch (xdrs->x_op) {
    case XDR_ENCODE:
        if (first == nullptr) return 0;
        for (attr *a = first; a != nullptr; a = a->next) {
            char *name = a->name;
            if (strlen(name) > XDR_ATTRNAME_MAX || !__krzm_xdr_string(xdrs, &name, XDR_ATTRNAME_MAX) ||
                !put_flag(xdrs, a->values != nullptr) || !put_vallist(xdrs, a->values) ||
                !put_flag(xdrs, a->next != nullptr))
                return 0;
        }
        return 1;
    case XDR_DECODE:
        return first != nullptr && get_attrlist(xdrs, first);
    case XDR_FREE:
        if (first == nullptr) return 1;
        free_attrs(first->next);
        free_chain(first->values);
        first->next = nullptr;
        first->values = nullptr;
        return 1;
    }
    return 0;
}

bool_t xdr_attrlist_p(XDR *xdrs, attrlist *lp)
{
    if (xdrs->x_op != XDR_DECODE)
        return __krzm_xdr_pointer(xdrs, reinterpret_cast<char **>(lp), XDR_ATTR_DECODE_SIZE, attrlist_proc);
    bool present;
    if (!get_flag(xdrs, &present)) return 0;
    free_attrs(*lp);
    *lp = nullptr;
    if (!present) return 1;
    if ((*lp = new_decode_attr()) == nullptr) return 0;
    return get_attrlist(xdrs, *lp);
}

bool_t xdr_attrlist_ref(XDR *xdrs, attrlist *lp)
{
    switch (xdrs->x_op) {
    case XDR_ENCODE:
        return xdr_attrlist(xdrs, *lp);
    case XDR_DECODE:
        free_attrs(*lp);
        if ((*lp = new_decode_attr()) == nullptr) return 0;
        return get_attrlist(xdrs, *lp);
    case XDR_FREE:
        free_attrs(*lp);
        *lp = nullptr;
        return 1;
    }
    return 0;
}
