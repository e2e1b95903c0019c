/*
** Resources, resource lists and identifiers of the RAP client: copies and
** releases, text and hex forms, orderings and the sorted identifier lists.
*/
#include "bxr/lib/rap/resource.h"

#include "bxr/lib/rap/rap_state.h"
#include "bxr/lib/rap/restype.h"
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
#include <strings.h>
#include <unistd.h>

namespace
{

// A null src gives an all-zero identifier, so the constructors below can start from no identifier
// at all.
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
    // Zeros between non-zero bytes are kept. Bytes 1, 0, 2 followed by zeros give last = 2 and a
    // count of 3, shown as "1.0.2"; an all-zero number gives 1, shown as "0".
    int last = 0;
    for (int i = 0; i < RESID_NUM_LEN; i++)
        if (id->rid_bytes[i] != 0) last = i;
    return last + 1;
}

} // namespace

// attrs is stored as handed in, not duplicated, so the caller must not free it afterwards;
// res_free does that.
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
    // The src == dst case must leave early: the next step frees dst's attributes, which would then
    // be the very list to be duplicated.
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
    // The label is right-aligned in a field of 28 columns. resid_string hands back the thread's
    // shared buffer, which is consumed here before another call can overwrite it.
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

// Walks the link fields rather than the nodes, so an empty list needs no case of its own. Each
// call passes over the whole list; reslist_dup keeps a tail pointer instead.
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
    // The new node now owns the attributes. Without this, res_free on r and reslist_free on the
    // list would both free them.
    r->res_attrs = nullptr;
}

void reslist_add_dup(reslist **list, const resource *r)
{
    if (list == nullptr || r == nullptr) return;
    append(list, reslist_new(&r->res_id, attrlist_dup(r->res_attrs)));
}

reslist *reslist_dup(const reslist *list)
{
    // tail points at the link to be filled next, which keeps the order of the source and makes
    // each step independent of the length.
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
        // The link is read before its node is freed.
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

// Per node only the one attribute returned by attrlist_find is examined, but all of its values are
// compared, with case significant. The node returned still belongs to the list.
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

// Attributes found only in *old are dropped. With old a=1, b=2 and new a=1, b=3, c=4 the result is
// b=3, c=4. When old is given, the returned pointer and *old are the same list, to be freed once;
// when old is null, the caller owns the returned list. No difference gives null.
attrlist res_include_updated_attrs_only(attrlist *old, attrlist newattrs)
{
    attrlist out = nullptr;
    attr **tail = &out;
    for (attr *a = newattrs; a != nullptr; a = a->next) {
        attr *o = old != nullptr ? attrlist_find(*old, a->name) : nullptr;
        // The order of the tests matters: a missing attribute settles the matter before o->values
        // is read.
        bool differs = o == nullptr || (o->values == nullptr) != (a->values == nullptr) ||
                       vallist_cmp_exact(o->values, a->values) != 0;
        if (!differs) continue;
        *tail = attr_dup(a);
        (*tail)->next = nullptr;
        tail = &(*tail)->next;
    }
    // The old list can go only now, since the loop compared against its values.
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
    // Bytes compare as unsigned and the sequence number plays no part, so two versions of one
    // resource count as equal here.
    return memcmp(a->rid_bytes, b->rid_bytes, RESID_NUM_LEN);
}

int resid_cmp(const resid *a, const resid *b)
{
    int c = resnum_cmp(a, b);
    if (c != 0) return c;
    // Compared as unsigned values rather than subtracted, so 0xFFFFFFFF sorts after 1 instead of
    // turning negative. The result is -1, 0 or 1.
    uint32_t sa = (uint32_t)a->rid_seq, sb = (uint32_t)b->rid_seq;
    return sa < sb ? -1 : sa > sb;
}

int resid_cmpnum(const residlist *a, const residlist *b)
{
    return resnum_cmp(&a->ril_id, &b->ril_id);
}

// The number is built from the thread's counter, process id, thread, time and interface address.
// All but the counter are captured once and reused, so most calls only increment and copy. The
// caller must have set id->rid_seq beforehand, because it is read and kept.
void resid_set(resid *id)
{
    rap_t *t = get_rap_t_varp();
    // The counter's wrap to 0 (and the first call) captures the generator state again.
    if (++t->rt_gen_counter == 1 || t->rt_gen_counter == 0) {
        // Restarting at 1 keeps 0 out of the identifiers and leaves 0 to mean that nothing was
        // captured yet. The time captured afresh tells the reused counter values from those of the
        // round before.
        t->rt_gen_counter = 1;
        t->rt_gen_pid = (uint16_t)getpid();
        t->rt_gen_thread = (uint32_t)(uintptr_t)pthread_self();
        t->rt_gen_time = (uint32_t)kp_time(nullptr);
        // Cleared first so that the bytes are defined in every case: an IPv4 address fills only 4
        // of the 16, and a failed lookup fills none.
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
    // Saved because the memset below wipes the whole record, the sequence number included.
    uint64_t seq = id->rid_seq;
    memset(id, 0, sizeof *id);
    // Layout in host byte order: counter in bytes 0-1, process id in 2-3, thread in 4-7, time in
    // 8-11, address from 12 on. An IPv4 address ends at byte 15, so the text form then has at most
    // 16 numbers.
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
    // Allocated on the thread's first call and kept for later ones, so callers never free the
    // result.
    if (t->rt_idbuf == nullptr) {
        t->rt_idbuf = (char *)xmalloc(RESID_TEXT_SIZE);
        t->rt_idbuf_size = RESID_TEXT_SIZE;
    }
    char *p = t->rt_idbuf, *end = t->rt_idbuf + t->rt_idbuf_size;
    int n = shown_bytes(id);
    // The pointer advances by what snprintf returns, which is the length wanted and not the length
    // written, so the buffer must hold the longest text: 24 numbers of 3 digits with 23 dots are
    // 95 characters, the sequence in parentheses up to 22, and the closing zero makes 118.
    for (int i = 0; i < n; i++)
        p += snprintf(p, (size_t)(end - p), i == 0 ? "%u" : ".%u", id->rid_bytes[i]);
    snprintf(p, (size_t)(end - p), "(%" PRIu64 ")", id->rid_seq);
    return t->rt_idbuf;
}

void resid_print(FILE *stream, const resid *id)
{
    fprintf(stream, "%s ", resid_string(id));
}

// Reads what resid_string writes: "1.0.2(7)" gives bytes 1, 0, 2 and sequence 7. Bytes not
// mentioned stay zero, which matches the trailing zeros dropped from the text. After an error id
// may hold the part parsed so far.
int string_resid(const char *text, resid *id)
{
    memset(id, 0, sizeof *id);
    if (text == nullptr) return EINVAL;
    const char *p = text;
    for (int n = 0;; n++) {
        // Reached with n = 24 only after a further dot, so a 25th number is refused before it
        // could be stored.
        if (n == RESID_NUM_LEN) return EINVAL;
        if (*p < '0' || *p > '9') return EINVAL;
        unsigned v = 0;
        while (*p >= '0' && *p <= '9')
            v = (v * 10 + (unsigned)(*p++ - '0')) & 0xFF;
        id->rid_bytes[n] = (uint8_t)v;
        if (*p != '.') break;
        p++;
    }
    // The sequence is optional; without it rid_seq stays 0 from the memset.
    if (*p == '(') {
        p++;
        if (*p < '0' || *p > '9') return EINVAL;
        uint64_t s = 0;
        while (*p >= '0' && *p <= '9')
            s = s * 10 + (uint64_t)(*p++ - '0');
        if (*p++ != ')') return EINVAL;
        id->rid_seq = s;
    }
    // Anything left after the number or the closing parenthesis makes the text malformed.
    return *p == 0 ? 0 : EINVAL;
}

// The sequence number is left out. Bytes 1, 0, 171 give "0100ab"; all 24 bytes give 48 digits and
// the closing zero, the 49 of RESID_HEX_SIZE.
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
    // Stops at the first node not below id, which is either the same number or the place to
    // insert. This relies on the list being sorted already.
    while (*list != nullptr && resnum_cmp(&(*list)->ril_id, id) < 0)
        list = &(*list)->next;
    if (*list != nullptr && resnum_cmp(&(*list)->ril_id, id) == 0) {
        (*list)->ril_id.rid_seq = seq;
        return;
    }
    // The copy brings along id's own sequence, which the seq argument then replaces.
    residlist *n = resid_new(id);
    n->ril_id.rid_seq = seq;
    n->next = *list;
    *list = n;
}

// Merge sort of a list by resource number, stable; no recursion over the length.
static residlist *sort_ids(residlist *list)
{
    // Bottom-up: each pass merges neighbouring runs of width nodes, then the width doubles. 5 3 4
    // 1 becomes 3 5 1 4 with width 1 and 1 3 4 5 with width 2, where a single merge ends the sort.
    for (size_t width = 1;; width *= 2) {
        residlist *out = nullptr, **tail = &out, *p = list;
        size_t merges = 0;
        while (p != nullptr) {
            merges++;
            residlist *q = p;
            size_t plen = 0;
            // Moves q to the start of the second run; plen counts the nodes really there, as the
            // last run may be short.
            while (q != nullptr && plen < width)
                q = q->next, plen++;
            size_t qlen = width;
            while (plen > 0 || (qlen > 0 && q != nullptr)) {
                residlist *e;
                // The second run wins only when strictly smaller. Taking it on equality would swap
                // equal numbers and lose the stability.
                if (plen == 0 || (qlen > 0 && q != nullptr && resid_cmpnum(q, p) < 0))
                    e = q, q = q->next, qlen--;
                else
                    e = p, p = p->next, plen--;
                *tail = e;
                tail = &e->next;
            }
            // q now stands behind both runs, at the start of the next pair.
            p = q;
        }
        *tail = nullptr;
        list = out;
        // One merge or none means the pass covered the whole list, so it is sorted; an empty list
        // ends here as null.
        if (merges <= 1) return list;
    }
}

void residlist_merge(const residlist *first, residlist **second)
{
    if (second == nullptr) return;
    residlist *s = sort_ids(*second);
    // first is const and stays untouched: its copy is sorted, and the copied nodes go into the
    // result.
    residlist *f = sort_ids(residlist_dup(first));
    residlist *out = nullptr, **tail = &out;
    while (f != nullptr || s != nullptr) {
        residlist *e;
        // An exhausted list makes the other one win: 1 takes from s, -1 from f.
        int c = f == nullptr ? 1 : s == nullptr ? -1 : resid_cmpnum(f, s);
        // On equal numbers the node of s is dropped and f's is taken below, with its sequence.
        // First 2(9) and second 1(1), 2(4), 3(1) give 1(1), 2(9), 3(1).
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
        // first only moves forward, never back, which is why both lists must be sorted by number.
        while (first != nullptr && resid_cmpnum(first, *p) < 0)
            first = first->next;
        // Once first has run out, every remaining entry is removed. A kept entry retains the
        // sequence it has in *second.
        if (first == nullptr || resid_cmpnum(first, *p) != 0) {
            residlist *gone = *p;
            *p = gone->next;
            resid_free(gone);
        } else {
            // Only a kept node moves p on; after a removal p already refers to the following node.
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
    // The range is tested before the table is indexed.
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

/* ---- types and handlers ---- */

namespace
{

// Frees what the record owns; rr_db and ri_attr belong to others and stay. It also serves
// half-filled records from resinfo_dup, whose unset fields are null.
void resinfo_free_one(resinfo *r)
{
    free(r->ri_name);
    free(r->ri_help);
    free(r->ri_type);
    vallist_free(r->ri_choices);
    vallist_free(r->ri_defaults);
    free(r->ri_class);
    free(r->ri_subclass);
    if (r->ri_ref != nullptr) {
        attrlist_free(r->ri_ref->rr_query);
        free(r->ri_ref->rr_attr);
        free(r->ri_ref);
    }
    free(r);
}

// Copies that may fail: resinfo_dup hands back null rather than a partial list.
bool try_dup(const char *src, char **dst)
{
    *dst = nullptr;
    // A missing source string is a success with a null copy, so false means only that memory ran
    // out.
    if (src == nullptr) return true;
    *dst = strdup(src);
    return *dst != nullptr;
}

bool try_dup_list(vallist src, vallist *dst)
{
    *dst = nullptr;
    val **tail = dst;
    for (const val *v = src; v != nullptr; v = v->next) {
        size_t n = strlen(v->text) + 1;
        val *c = (val *)malloc(sizeof(val) + n);
        // The nodes copied so far stay linked in *dst, for the caller to release with the record.
        if (c == nullptr) return false;
        c->next = nullptr;
        memcpy(c->text, v->text, n);
        *tail = c;
        tail = &c->next;
    }
    return true;
}

} // namespace

type_desc *type_find(const char *name)
{
    if (name == nullptr) return nullptr;
    rap_p *p = get_rap_p_varp();
    // Without registered types the thread state is not touched.
    if (p == nullptr || p->rp_types == nullptr) return nullptr;
    rap_t *t = get_rap_t_varp();
    if (t->rt_last_type != nullptr) {
        // The remembered type may have been released with its list: it is read only once found registered.
        for (type_desc *d = p->rp_types; d != nullptr; d = d->next)
            if (d == t->rt_last_type) {
                if (d->td_name != nullptr && strcasecmp(d->td_name, name) == 0) return d;
                break;
            }
    }
    for (type_desc *d = p->rp_types; d != nullptr; d = d->next)
        if (d->td_name != nullptr && strcasecmp(d->td_name, name) == 0) {
            // Only a successful search changes the remembered type; a miss leaves it as it was.
            t->rt_last_type = d;
            return d;
        }
    return nullptr;
}

attrhand *attrhand_find(const type_desc *t, const char *name)
{
    if (t == nullptr || name == nullptr) return nullptr;
    // Registrations without type information or without a name are passed over.
    for (attrhand *h = t->td_hands; h != nullptr; h = h->next)
        if (h->ah_info != nullptr && h->ah_info->ri_name != nullptr &&
            strcasecmp(h->ah_info->ri_name, name) == 0)
            return h;
    return nullptr;
}

resinfo *resinfo_dup(const resinfo *list)
{
    resinfo *head = nullptr, *tail = nullptr;
    for (const resinfo *s = list; s != nullptr; s = s->next) {
        resinfo *r = (resinfo *)calloc(1, sizeof *r);
        bool ok = r != nullptr;
        if (ok) {
            r->ri_flags = s->ri_flags;
            r->ri_min = s->ri_min;
            r->ri_max = s->ri_max;
            r->ri_weight = s->ri_weight;
            // Shared, not copied: the duplicate refers to the same attribute as the source and
            // does not own it.
            r->ri_attr = s->ri_attr;
            // The chain stops at the first failure; calloc left the remaining fields null, so the
            // record can still be released.
            ok = try_dup(s->ri_name, &r->ri_name) && try_dup(s->ri_help, &r->ri_help) &&
                 try_dup(s->ri_type, &r->ri_type) && try_dup(s->ri_class, &r->ri_class) &&
                 try_dup(s->ri_subclass, &r->ri_subclass) && try_dup_list(s->ri_choices, &r->ri_choices) &&
                 try_dup_list(s->ri_defaults, &r->ri_defaults);
        }
        if (ok && s->ri_ref != nullptr) {
            r->ri_ref = (resinfo_ref *)calloc(1, sizeof *r->ri_ref);
            ok = r->ri_ref != nullptr && try_dup(s->ri_ref->rr_attr, &r->ri_ref->rr_attr);
            if (ok) {
                r->ri_ref->rr_db = s->ri_ref->rr_db;
                r->ri_ref->rr_query = attrlist_dup(s->ri_ref->rr_query);
            }
        }
        if (!ok) {
            // r is not linked into the new list yet, so it must be freed apart from head.
            if (r != nullptr) resinfo_free_one(r);
            resinfo_free(head);
            return nullptr;
        }
        r->prev = tail;
        if (tail != nullptr)
            tail->next = r;
        else
            head = r;
        tail = r;
    }
    return head;
}

void resinfo_free(resinfo *list)
{
    while (list != nullptr) {
        resinfo *next = list->next;
        resinfo_free_one(list);
        list = next;
    }
}

void handler_free(attrhand *h)
{
    if (h == nullptr) return;
    resinfo_free(h->ah_info);
    free(h);
}

// Frees the nodes alone; handler data and database are not owned by them.
void handlist_free(handnode *list)
{
    while (list != nullptr) {
        handnode *next = list->next;
        free(list);
        list = next;
    }
}

// Threads may still remember a released type in rt_last_type; type_find copes by comparing that
// pointer with the registered types before reading it.
void typelist_free(type_desc *list)
{
    while (list != nullptr) {
        type_desc *next = list->next;
        for (attrhand *h = list->td_hands; h != nullptr;) {
            // handler_free releases h itself, so its link is taken first.
            attrhand *hn = h->next;
            handler_free(h);
            h = hn;
        }
        free(list->td_name);
        attrlist_free(list->td_desc);
        vallist_free(list->td_classes);
        vallist_free(list->td_table);
        free(list);
        list = next;
    }
}
