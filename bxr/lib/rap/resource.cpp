/*
** Resources, resource lists and identifiers of the RAP client: copies and
** releases, text and hex forms, orderings and the sorted identifier lists.
*/
#include "bxr/lib/rap/resource.h"

#include "bxr/lib/rap/rap_state.h"
#include "liblocal/kp_alloc.h"
#include "liblocal/kp_attrtext.h"
#include "liblocal/kp_inet.h"
#include "liblocal/kp_string.h"
#include "liblocal/kp_time.h"
#include "liblocal/kp_vallist.h"

#include <errno.h>
#include <inttypes.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace
{

void copy_id(resid *dst, const resid *src)
{
    if (src != nullptr)
        *dst = *src;
    else
        memset(dst, 0, sizeof *dst);
}

// Bytes of the text and hex forms: 0 up to the last non-zero among 0-23, at least byte 0.
int shown_bytes(const resid *id)
{
    int last = 0;
    for (int i = 0; i < RESID_NUM_LEN; i++)
        if (id->rid_bytes[i] != 0) last = i;
    return last + 1;
}

} // namespace

resource *res_new(const resid *id, attrlist attrs)
{
    resource *r = (resource *)xcalloc(1, sizeof(resource));
    copy_id(&r->res_id, id);
    r->res_attrs = attrs;
    return r;
}

resource *res_dup(const resource *r)
{
    return r == nullptr ? nullptr : res_new(&r->res_id, attrlist_dup(r->res_attrs));
}

void res_dup2(const resource *src, resource *dst)
{
    if (src == nullptr || dst == nullptr || src == dst) return;
    attrlist_free(dst->res_attrs);
    dst->res_id = src->res_id;
    dst->res_attrs = attrlist_dup(src->res_attrs);
}

void res_free(resource *r)
{
    if (r == nullptr) return;
    attrlist_free(r->res_attrs);
    free(r);
}

static void print_one(FILE *stream, attrlist attrs, const resid *id)
{
    attrlist_print(stream, attrs);
    fprintf(stream, "%*s: %s;\n", 28, "resource identifier", resid_string(id));
}

void res_print(FILE *stream, const resource *r)
{
    if (r != nullptr) print_one(stream, r->res_attrs, &r->res_id);
}

reslist *reslist_new(const resid *id, attrlist attrs)
{
    reslist *n = (reslist *)xcalloc(1, sizeof(reslist));
    copy_id(&n->rl_id, id);
    n->rl_attrs = attrs;
    return n;
}

static void append(reslist **list, reslist *n)
{
    while (*list != nullptr)
        list = &(*list)->next;
    *list = n;
}

void reslist_add(reslist **list, resource *r)
{
    if (list == nullptr || r == nullptr) return;
    append(list, reslist_new(&r->res_id, r->res_attrs));
    r->res_attrs = nullptr;
}

void reslist_add_dup(reslist **list, const resource *r)
{
    if (list == nullptr || r == nullptr) return;
    append(list, reslist_new(&r->res_id, attrlist_dup(r->res_attrs)));
}

reslist *reslist_dup(const reslist *list)
{
    reslist *out = nullptr, **tail = &out;
    for (; list != nullptr; list = list->next) {
        *tail = reslist_new(&list->rl_id, attrlist_dup(list->rl_attrs));
        tail = &(*tail)->next;
    }
    return out;
}

void reslist_free(reslist *list)
{
    while (list != nullptr) {
        reslist *next = list->next;
        attrlist_free(list->rl_attrs);
        free(list);
        list = next;
    }
}

void reslist_print(FILE *stream, const reslist *list)
{
    for (; list != nullptr; list = list->next)
        print_one(stream, list->rl_attrs, &list->rl_id);
}

reslist *reslist_findattr(reslist *list, const char *name, const char *value)
{
    if (name == nullptr || value == nullptr) return nullptr;
    for (; list != nullptr; list = list->next) {
        attr *a = attrlist_find(list->rl_attrs, name);
        if (a == nullptr) continue;
        for (val *v = a->values; v != nullptr; v = v->next)
            if (strcmp(v->text, value) == 0) return list;
    }
    return nullptr;
}

reslist *reslist_find(reslist *list, const resid *id)
{
    if (id == nullptr) return nullptr;
    for (; list != nullptr; list = list->next)
        if (resnum_cmp(&list->rl_id, id) == 0) return list;
    return nullptr;
}

int reslist_count(const reslist *list)
{
    int n = 0;
    for (; list != nullptr; list = list->next)
        n++;
    return n;
}

attrlist res_include_updated_attrs_only(attrlist *old, attrlist newattrs)
{
    attrlist out = nullptr;
    attr **tail = &out;
    for (attr *a = newattrs; a != nullptr; a = a->next) {
        attr *o = old != nullptr ? attrlist_find(*old, a->name) : nullptr;
        bool differs = o == nullptr || (o->values == nullptr) != (a->values == nullptr) ||
                       vallist_cmp_exact(o->values, a->values) != 0;
        if (!differs) continue;
        *tail = attr_dup(a);
        (*tail)->next = nullptr;
        tail = &(*tail)->next;
    }
    if (old != nullptr) {
        attrlist_free(*old);
        *old = out;
    }
    return out;
}

residlist *resid_new(const resid *id)
{
    residlist *n = (residlist *)xcalloc(1, sizeof(residlist));
    copy_id(&n->ril_id, id);
    return n;
}

residlist *resid_dup(const residlist *node)
{
    return node == nullptr ? nullptr : resid_new(&node->ril_id);
}

void resid_free(residlist *node)
{
    free(node);
}

int resnum_cmp(const resid *a, const resid *b)
{
    return memcmp(a->rid_bytes, b->rid_bytes, RESID_NUM_LEN);
}

int resid_cmp(const resid *a, const resid *b)
{
    int c = resnum_cmp(a, b);
    if (c != 0) return c;
    uint32_t sa = (uint32_t)a->rid_seq, sb = (uint32_t)b->rid_seq;
    return sa < sb ? -1 : sa > sb;
}

int resid_cmpnum(const residlist *a, const residlist *b)
{
    return resnum_cmp(&a->ril_id, &b->ril_id);
}

void resid_set(resid *id)
{
    rap_t *t = get_rap_t_varp();
    // The counter's wrap to 0 (and the first call) captures the generator state again.
    if (++t->rt_gen_counter == 1 || t->rt_gen_counter == 0) {
        t->rt_gen_counter = 1;
        t->rt_gen_pid = (uint16_t)getpid();
        t->rt_gen_thread = (uint32_t)(uintptr_t)pthread_self();
        t->rt_gen_time = (uint32_t)kp_time(nullptr);
        memset(t->rt_gen_addr, 0, sizeof t->rt_gen_addr);
        kp_inet_addr a;
        memset(&a, 0, sizeof a);
        if (kp_get_ifaddress(&a) == 0) {
            if (a.sa.sa_family == AF_INET)
                memcpy(t->rt_gen_addr, &a.sin.sin_addr, 4);
            else if (a.sa.sa_family == AF_INET6)
                memcpy(t->rt_gen_addr, &a.sin6.sin6_addr, 16);
        }
    }
    uint64_t seq = id->rid_seq;
    memset(id, 0, sizeof *id);
    memcpy(id->rid_bytes, &t->rt_gen_counter, 2);
    memcpy(id->rid_bytes + 2, &t->rt_gen_pid, 2);
    memcpy(id->rid_bytes + 4, &t->rt_gen_thread, 4);
    memcpy(id->rid_bytes + 8, &t->rt_gen_time, 4);
    memcpy(id->rid_bytes + 12, t->rt_gen_addr, 16);
    id->rid_seq = seq == 0 ? 1 : seq;
}

const char *resid_string(const resid *id)
{
    rap_t *t = get_rap_t_varp();
    if (t->rt_idbuf == nullptr) {
        t->rt_idbuf = (char *)xmalloc(RESID_TEXT_SIZE);
        t->rt_idbuf_size = RESID_TEXT_SIZE;
    }
    char *p = t->rt_idbuf, *end = t->rt_idbuf + t->rt_idbuf_size;
    int n = shown_bytes(id);
    for (int i = 0; i < n; i++)
        p += snprintf(p, (size_t)(end - p), i == 0 ? "%u" : ".%u", id->rid_bytes[i]);
    snprintf(p, (size_t)(end - p), "(%" PRIu64 ")", id->rid_seq);
    return t->rt_idbuf;
}

void resid_print(FILE *stream, const resid *id)
{
    fprintf(stream, "%s ", resid_string(id));
}

int string_resid(const char *text, resid *id)
{
    memset(id, 0, sizeof *id);
    if (text == nullptr) return EINVAL;
    const char *p = text;
    for (int n = 0;; n++) {
        if (n == RESID_NUM_LEN) return EINVAL;
        if (*p < '0' || *p > '9') return EINVAL;
        unsigned v = 0;
        while (*p >= '0' && *p <= '9')
            v = (v * 10 + (unsigned)(*p++ - '0')) & 0xFF;
        id->rid_bytes[n] = (uint8_t)v;
        if (*p != '.') break;
        p++;
    }
    if (*p == '(') {
        p++;
        if (*p < '0' || *p > '9') return EINVAL;
        uint64_t s = 0;
        while (*p >= '0' && *p <= '9')
            s = s * 10 + (uint64_t)(*p++ - '0');
        if (*p++ != ')') return EINVAL;
        id->rid_seq = s;
    }
    return *p == 0 ? 0 : EINVAL;
}

char *resid_to_hexstring(const resid *id, char *buf)
{
    static const char digits[] = "0123456789abcdef";
    int n = shown_bytes(id);
    for (int i = 0; i < n; i++) {
        buf[2 * i] = digits[id->rid_bytes[i] >> 4];
        buf[2 * i + 1] = digits[id->rid_bytes[i] & 15];
    }
    buf[2 * n] = 0;
    return buf;
}

void residlist_add(residlist **list, const resid *id, uint64_t seq)
{
    if (list == nullptr || id == nullptr) return;
    while (*list != nullptr && resnum_cmp(&(*list)->ril_id, id) < 0)
        list = &(*list)->next;
    if (*list != nullptr && resnum_cmp(&(*list)->ril_id, id) == 0) {
        (*list)->ril_id.rid_seq = seq;
        return;
    }
    residlist *n = resid_new(id);
    n->ril_id.rid_seq = seq;
    n->next = *list;
    *list = n;
}

// Merge sort of a list by resource number, stable; no recursion over the length.
static residlist *sort_ids(residlist *list)
{
    for (size_t width = 1;; width *= 2) {
        residlist *out = nullptr, **tail = &out, *p = list;
        size_t merges = 0;
        while (p != nullptr) {
            merges++;
            residlist *q = p;
            size_t plen = 0;
            while (q != nullptr && plen < width)
                q = q->next, plen++;
            size_t qlen = width;
            while (plen > 0 || (qlen > 0 && q != nullptr)) {
                residlist *e;
                if (plen == 0 || (qlen > 0 && q != nullptr && resid_cmpnum(q, p) < 0))
                    e = q, q = q->next, qlen--;
                else
                    e = p, p = p->next, plen--;
                *tail = e;
                tail = &e->next;
            }
            p = q;
        }
        *tail = nullptr;
        list = out;
        if (merges <= 1) return list;
    }
}

void residlist_merge(const residlist *first, residlist **second)
{
    if (second == nullptr) return;
    residlist *s = sort_ids(*second);
    residlist *f = sort_ids(residlist_dup(first));
    residlist *out = nullptr, **tail = &out;
    while (f != nullptr || s != nullptr) {
        residlist *e;
        int c = f == nullptr ? 1 : s == nullptr ? -1 : resid_cmpnum(f, s);
        if (c == 0) {
            residlist *gone = s;
            s = s->next;
            resid_free(gone);
        }
        if (c <= 0)
            e = f, f = f->next;
        else
            e = s, s = s->next;
        *tail = e;
        tail = &e->next;
    }
    *tail = nullptr;
    *second = out;
}

void residlist_intersect(const residlist *first, residlist **second)
{
    if (second == nullptr) return;
    residlist **p = second;
    while (*p != nullptr) {
        while (first != nullptr && resid_cmpnum(first, *p) < 0)
            first = first->next;
        if (first == nullptr || resid_cmpnum(first, *p) != 0) {
            residlist *gone = *p;
            *p = gone->next;
            resid_free(gone);
        } else {
            p = &(*p)->next;
        }
    }
}

residlist *residlist_dup(const residlist *list)
{
    residlist *out = nullptr, **tail = &out;
    for (; list != nullptr; list = list->next) {
        *tail = resid_dup(list);
        tail = &(*tail)->next;
    }
    return out;
}

void residlist_free(residlist *list)
{
    while (list != nullptr) {
        residlist *next = list->next;
        free(list);
        list = next;
    }
}

void residlist_print(FILE *stream, const residlist *list)
{
    for (; list != nullptr; list = list->next)
        resid_print(stream, &list->ril_id);
    fputc('\n', stream);
}

int raperr_from_op(int op)
{
    static const int errs[] = {3, 4, 1, 5};
    return op >= 1 && op <= 4 ? errs[op - 1] : 1;
}

const char *direction_string(int d)
{
    switch (d) {
    case 0:
        return "to server";
    case 1:
        return "from server";
    case 2:
        return "from master";
    default:
        return "unknown";
    }
}
