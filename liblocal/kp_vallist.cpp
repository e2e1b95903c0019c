/*
** Value lists and the generic operations over records linked through their
** first member: building, sorted insertion, set operations, sorting, pattern
** matching, numbered display and reading and writing files of values.
*/
#include "liblocal/kp_vallist.h"

#include "liblocal/debug.h"
#include "liblocal/kp_alloc.h"
#include "liblocal/kp_encoding.h"
#include "liblocal/kp_file.h"
#include "liblocal/kp_format.h"
#include "liblocal/kp_regex.h"
#include "liblocal/kp_string.h"
#include "liblocal/liblocal_vars.h"

#include <ctype.h>
#include <errno.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

/* Lists of fewer elements than this are searched by a scan, not bsearch. */
#define LIST_BSEARCH_MIN 21

/* Code of the error objects of the file operations. */
#define VALLIST_ERR_CODE 55000

/*
** The link of a generic record is its first member; a list head is a record
** pointer held by the caller. Both are "slots" holding a record pointer, read
** and written bytewise so that no record type is accessed through another.
*/
static inline void *slot_get(const void *slot)
{
    void *p;
    memcpy(&p, slot, sizeof p);
    return p;
}

static inline void slot_put(void *slot, const void *p)
{
    memcpy(slot, &p, sizeof p);
}

/* ---- generic lists ---- */

void list_addelem(void *elem, void *list_head, void *existing, list_cmp_fn cmp)
{
    if (existing != nullptr) slot_put(existing, nullptr);
    if (elem == nullptr || list_head == nullptr || cmp == nullptr) return;
    void *slot = list_head;
    void *cur;
    while ((cur = slot_get(slot)) != nullptr) {
        int r = cmp(cur, elem);
        if (r == 0) {
            if (existing != nullptr) slot_put(existing, cur);
            return;
        }
        if (r > 0) break;
        slot = cur;
    }
    slot_put(elem, cur);
    slot_put(slot, elem);
}

void list_addlist(void *source, void *dest, void *replaced, list_cmp_fn cmp)
{
    if (replaced == nullptr) return;
    slot_put(replaced, nullptr);
    if (source == nullptr || dest == nullptr || cmp == nullptr) return;
    void *slot = dest;
    void *rtail = replaced;
    void *s;
    while ((s = slot_get(source)) != nullptr) {
        slot_put(source, slot_get(s));
        /* A sorted source lets the walk go on from the last place; any other order starts over. */
        if (slot != dest && cmp(slot, s) >= 0) slot = dest;
        void *cur;
        int r = 1;
        while ((cur = slot_get(slot)) != nullptr && (r = cmp(cur, s)) < 0)
            slot = cur;
        if (cur != nullptr && r == 0) {
            slot_put(s, slot_get(cur));
            slot_put(slot, s);
            slot_put(cur, nullptr);
            slot_put(rtail, cur);
            rtail = cur;
        } else {
            slot_put(s, cur);
            slot_put(slot, s);
        }
        /* The slot stays in front of s: a later equal source element replaces it in turn. */
    }
}

/* Unlinks the record in slot and appends it to the chain whose last slot is *tail. */
static void move_to_chain(void *slot, void **tail)
{
    void *cur = slot_get(slot);
    slot_put(slot, slot_get(cur));
    slot_put(cur, nullptr);
    slot_put(*tail, cur);
    *tail = cur;
}

void list_removeelem(void *keys, void *list, void *removed, list_cmp_fn cmp)
{
    if (removed == nullptr) return;
    slot_put(removed, nullptr);
    if (keys == nullptr || list == nullptr || cmp == nullptr) return;
    void *tail = removed;
    const void *first_key = slot_get(keys);
    void *slot = list;
    void *cur;
    /* Lists put out of name order (attrlist_order) must lose their elements too: no merge walk. */
    while ((cur = slot_get(slot)) != nullptr) {
        const void *k = first_key;
        while (k != nullptr && cmp(cur, k) != 0)
            k = slot_get(k);
        if (k != nullptr)
            move_to_chain(slot, &tail);
        else
            slot = cur;
    }
}

void list_intersect(void *reference, void *list, void *removed, list_cmp_fn cmp)
{
    if (removed == nullptr) return;
    slot_put(removed, nullptr);
    if (list == nullptr || cmp == nullptr) return;
    void *tail = removed;
    const void *ref = reference != nullptr ? slot_get(reference) : nullptr;
    void *slot = list;
    void *cur;
    while ((cur = slot_get(slot)) != nullptr) {
        const void *r = ref;
        while (r != nullptr && cmp(cur, r) != 0)
            r = slot_get(r);
        if (r == nullptr)
            move_to_chain(slot, &tail);
        else
            slot = cur;
    }
}

int list_cmp(const void *a, const void *b, list_cmp_fn cmp)
{
    while (a != nullptr && b != nullptr) {
        int r = cmp(a, b);
        if (r != 0) return r;
        a = slot_get(a);
        b = slot_get(b);
    }
    if (a != nullptr) return 1;
    if (b != nullptr) return -1;
    return 0;
}

int list_subset(const void *a, const void *b, list_cmp_fn cmp)
{
    while (a != nullptr && b != nullptr) {
        int r = cmp(a, b);
        if (r < 0) return 0;
        if (r == 0) a = slot_get(a);
        b = slot_get(b);
    }
    return a == nullptr;
}

void *list_dup(const void *list, void *(*copy)(const void *record))
{
    void *head = nullptr;
    void *tail = &head;
    for (const void *e = list; e != nullptr; e = slot_get(e)) {
        void *c = copy(e);
        if (c == nullptr) continue;
        slot_put(c, nullptr);
        slot_put(tail, c);
        tail = c;
    }
    return head;
}

void list_free_1(void *list, void (*release)(void *record))
{
    while (list != nullptr) {
        void *next = slot_get(list);
        release(list);
        list = next;
    }
}

void list_print(FILE *stream, const void *list, void (*print)(FILE *stream, const void *record))
{
    for (const void *e = list; e != nullptr; e = slot_get(e))
        print(stream, e);
}

void list_print_attr(FILE *stream, const void *list, int flags,
                     void (*print)(FILE *stream, const void *record, int flags))
{
    for (const void *e = list; e != nullptr; e = slot_get(e))
        print(stream, e, flags);
}

void list_append(void *a, void *b)
{
    if (a == nullptr) return;
    void *last = a;
    void *next;
    while ((next = slot_get(last)) != nullptr)
        last = next;
    slot_put(last, b);
}

void list_prepend(void *a, void *b)
{
    if (a == nullptr || b == nullptr) return;
    void *bhead = slot_get(b);
    if (bhead == nullptr) return;
    list_append(bhead, slot_get(a));
    slot_put(a, bhead);
}

size_t list_count(const void *list)
{
    size_t n = 0;
    for (const void *e = list; e != nullptr; e = slot_get(e))
        n++;
    return n;
}

/* The first n elements' addresses in list order; null for n of 0. */
static void **list_array(void *list, size_t n)
{
    if (n == 0) return nullptr;
    void **arr = (void **)xmalloc(n * sizeof *arr);
    void *e = list;
    for (size_t i = 0; i < n; i++) {
        arr[i] = e;
        e = slot_get(e);
    }
    return arr;
}

void **list_sort2(void *list, size_t *count, list_cmp_fn cmp)
{
    size_t len = list_count(list);
    size_t n = count != nullptr && *count != 0 && *count < len ? *count : len;
    if (count != nullptr) *count = n;
    void **arr = list_array(list, n);
    if (arr != nullptr && cmp != nullptr) qsort(arr, n, sizeof *arr, cmp);
    return arr;
}

void *list_sort(void *list, size_t count, list_cmp_fn cmp)
{
    size_t n = count;
    void **arr = list_sort2(list, &n, cmp);
    if (arr == nullptr) return list;
    /* What lies beyond the sorted part keeps its place behind it. */
    void *rest = list;
    for (size_t i = 0; i < n; i++)
        rest = slot_get(rest);
    for (size_t i = 0; i + 1 < n; i++)
        slot_put(arr[i], arr[i + 1]);
    slot_put(arr[n - 1], rest);
    void *head = arr[0];
    free(arr);
    return head;
}

void *list_bsearch(void *list, const void *key, size_t count, list_cmp_fn cmp)
{
    if (cmp == nullptr) return nullptr;
    size_t len = list_count(list);
    size_t n = count != 0 && count < len ? count : len;
    if (n >= LIST_BSEARCH_MIN) {
        void **arr = list_array(list, n);
        void **hit = (void **)bsearch(key, arr, n, sizeof *arr, cmp);
        void *found = hit != nullptr ? *hit : nullptr;
        free(arr);
        return found;
    }
    void *e = list;
    for (size_t i = 0; i < n; i++) {
        int r = cmp(&e, key);
        if (r == 0) return e;
        if (r > 0) return nullptr;
        e = slot_get(e);
    }
    return nullptr;
}

void *list_lsearch(void *list, const void *value, list_cmp_fn cmp)
{
    if (cmp == nullptr) return nullptr;
    for (void *e = list; e != nullptr; e = slot_get(e))
        if (cmp(&e, value) == 0) return e;
    return nullptr;
}

/* ---- elements and building ---- */

val *val_new(const char *text)
{
    if (text == nullptr) text = "";
    size_t len = strlen(text);
    val *v = (val *)xmalloc(sizeof(val) + len + 1);
    v->next = nullptr;
    memcpy(v->text, text, len + 1);
    return v;
}

val *val_new_nosp(char *text)
{
    if (text == nullptr) return nullptr;
    char *start = text;
    while (*start != '\0' && isspace((unsigned char)*start))
        start++;
    if (*start == '\0') return nullptr;
    char *end = start + strlen(start);
    while (end > start && isspace((unsigned char)end[-1]))
        end--;
    char saved = *end;
    *end = '\0';
    val *v = val_new(start);
    *end = saved;
    return v;
}

val *val_dup(const val *v)
{
    return v != nullptr ? val_new(v->text) : nullptr;
}

void val_free(val *v)
{
    // Values carry passwords (the data target's among them): overwritten before the memory goes back.
    if (v != nullptr) explicit_bzero(v->text, strlen(v->text));
    free(v);
}

void vallist_free(vallist list)
{
    while (list != nullptr) {
        val *next = list->next;
        val_free(list);
        list = next;
    }
}

void val_update(val **link, const char *text)
{
    if (link == nullptr || *link == nullptr) return;
    val *old = *link;
    val *v = val_new(text);
    v->next = old->next;
    *link = v;
    val_free(old);
}

vallist vallist_build(const char *text, ...)
{
    vallist list = nullptr;
    val *tail = nullptr;
    va_list ap;
    va_start(ap, text);
    for (const char *t = text; t != nullptr; t = va_arg(ap, const char *))
        vallist_append(&list, &tail, t);
    va_end(ap);
    return list;
}

vallist vallist_dup(vallist list)
{
    vallist copy = nullptr;
    val *tail = nullptr;
    for (val *v = list; v != nullptr; v = v->next)
        vallist_append(&copy, &tail, v->text);
    return copy;
}

vallist vallist_new_from_csv(const char *text)
{
    if (text == nullptr) return nullptr;
    char *work = xstrdup(text);
    vallist list = nullptr;
    val *tail = nullptr;
    char *item = work;
    for (;;) {
        char *comma = strchr(item, ',');
        if (comma != nullptr) *comma = '\0';
        val *v = val_new_nosp(item);
        if (v != nullptr) {
            if (tail != nullptr)
                tail->next = v;
            else
                list = v;
            tail = v;
        }
        if (comma == nullptr) break;
        item = comma + 1;
    }
    free(work);
    return list;
}

char *vallist_to_csv(vallist list, size_t limit)
{
    if (list == nullptr) return xstrdup("<empty>");
    size_t total = 0;
    int taken = 0;
    val *v;
    for (v = list; v != nullptr; v = v->next) {
        size_t add = strlen(v->text) + (v->next != nullptr ? 2 : 0);
        if (limit != 0 && taken > 0 && total + add > limit) break;
        total += add;
        taken++;
    }
    int cut = v != nullptr;
    char *out = (char *)xmalloc(total + (cut ? 5 : 0) + 1);
    char *p = out;
    v = list;
    for (int i = 0; i < taken; i++, v = v->next) {
        if (i > 0) {
            memcpy(p, ", ", 2);
            p += 2;
        }
        size_t len = strlen(v->text);
        memcpy(p, v->text, len);
        p += len;
    }
    if (cut) {
        memcpy(p, ", ...", 5);
        p += 5;
    }
    *p = '\0';
    return out;
}

int vallist_to_argv(vallist list, int *count, char ***argv)
{
    if (count == nullptr || argv == nullptr) return -1;
    int n = vallist_count(list);
    char **vec = (char **)malloc(((size_t)n + 1) * sizeof *vec);
    int i = 0;
    if (vec != nullptr) {
        for (val *v = list; v != nullptr; v = v->next, i++) {
            vec[i] = strdup(v->text);
            if (vec[i] == nullptr) break;
        }
    }
    if (vec == nullptr || i < n) {
        for (int j = 0; vec != nullptr && j < i; j++)
            free(vec[j]);
        free(vec);
        *count = 0;
        *argv = nullptr;
        return -1;
    }
    vec[n] = nullptr;
    *count = n;
    *argv = vec;
    return 0;
}

/* ---- adding and removing ---- */

static val *last_of(val *v)
{
    while (v->next != nullptr)
        v = v->next;
    return v;
}

val *vallist_add(vallist *list, const char *text)
{
    if (list == nullptr) return nullptr;
    val *v = val_new(text);
    if (*list == nullptr)
        *list = v;
    else
        last_of(*list)->next = v;
    return v;
}

val *vallist_insert(vallist *list, const char *text)
{
    if (list == nullptr) return nullptr;
    val *v = val_new(text);
    v->next = *list;
    *list = v;
    return v;
}

val *vallist_add_tail(val *element, const char *text)
{
    if (element == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    val *v = val_new(text);
    last_of(element)->next = v;
    return v;
}

val *vallist_add2(vallist *head, val **tail, const char *text)
{
    if (head == nullptr || tail == nullptr || (*head == nullptr && *tail != nullptr)) {
        if (KP_DEBUG_ON(9)) debugprintf("%s(): invalid input\n", __func__);
        return nullptr;
    }
    val *v = val_new(text);
    val *from = *tail != nullptr ? *tail : *head;
    if (from == nullptr)
        *head = v;
    else
        last_of(from)->next = v;
    *tail = v;
    return v;
}

val *vallist_append(vallist *head, val **tail, const char *text)
{
    if (head == nullptr || tail == nullptr) return nullptr;
    val *v = val_new(text);
    if (*tail != nullptr)
        (*tail)->next = v;
    else if (*head == nullptr)
        *head = v;
    else
        last_of(*head)->next = v; /* no tail yet for a list that has values: never drop them */
    *tail = v;
    return v;
}

val *vallist_pos_insert(vallist *list, const char *text, int pos)
{
    if (list == nullptr) return nullptr;
    if (*list == nullptr || pos == 1) return vallist_insert(list, text);
    val *prev = *list;
    if (pos < 1)
        prev = last_of(prev);
    else
        for (int i = 1; i < pos - 1 && prev->next != nullptr; i++)
            prev = prev->next;
    val *v = val_new(text);
    v->next = prev->next;
    prev->next = v;
    return v;
}

int vallist_pos_remove(vallist *list, const char *text, int pos)
{
    if (list == nullptr || pos < 1) return 0;
    val **slot = list;
    for (int i = 1; *slot != nullptr && i < pos; i++)
        slot = &(*slot)->next;
    val *v = *slot;
    if (v == nullptr || (text != nullptr && strcasecmp(text, v->text) != 0)) return 0;
    *slot = v->next;
    val_free(v);
    return 1;
}

/* Unlinks and frees the first value for which test(value, text) holds. */
static int delete_first(vallist *list, const char *text, int (*test)(const char *value, const char *text))
{
    if (list == nullptr || text == nullptr) return 0;
    for (val **slot = list; *slot != nullptr; slot = &(*slot)->next) {
        val *v = *slot;
        if (test(v->text, text)) {
            *slot = v->next;
            val_free(v);
            return 1;
        }
    }
    return 0;
}

static int text_equal(const char *value, const char *text)
{
    return strcmp(value, text) == 0;
}

static int text_starts(const char *value, const char *prefix)
{
    return strncmp(value, prefix, strlen(prefix)) == 0;
}

int vallist_delete(vallist *list, const char *text)
{
    return delete_first(list, text, text_equal);
}

int vallist_remove(vallist *list, const char *text)
{
    return delete_first(list, text, text_equal);
}

int vallist_strstart_delete(vallist *list, const char *prefix)
{
    return delete_first(list, prefix, text_starts);
}

void vallist_remove_values(vallist values, vallist *list)
{
    for (val *v = values; v != nullptr; v = v->next)
        vallist_delete(list, v->text);
}

/* Sorted insertion by cmp(list value, text); 0 when an equal value exists. */
static int addsort(vallist *list, const char *text, int (*cmp)(const char *, const char *, void *), void *ctx)
{
    if (list == nullptr) return 0;
    if (text == nullptr) text = "";
    val **slot = list;
    for (; *slot != nullptr; slot = &(*slot)->next) {
        int r = cmp((*slot)->text, text, ctx);
        if (r == 0) return 0;
        if (r > 0) break;
    }
    val *v = val_new(text);
    v->next = *slot;
    *slot = v;
    return 1;
}

static int cmp_case(const char *a, const char *b, void *)
{
    return strcasecmp(a, b);
}

static int cmp_exact(const char *a, const char *b, void *)
{
    return strcmp(a, b);
}

int vallist_addsort(vallist *list, const char *text)
{
    return addsort(list, text, cmp_case, nullptr);
}

int vallist_addsort_exact(vallist *list, const char *text)
{
    return addsort(list, text, cmp_exact, nullptr);
}

/* text in the locale's code set, cut to VALLIST_COLLATE_SIZE bytes, into buf. */
static const char *collation_key(const char *text, char *buf)
{
    size_t len = 0;
    kp_utf8s_to_mbs(buf, text, VALLIST_COLLATE_SIZE, &len);
    return buf;
}

/* Locale collation of a list value against the new text, whose key is made once. */
typedef struct collate_ctx {
    const char *text_key; /* collation key of the text being inserted */
    char *buf;            /* VALLIST_COLLATE_SIZE bytes for the list value's key */
} collate_ctx;

static int cmp_collate(const char *value, const char *, void *ctx)
{
    collate_ctx *c = (collate_ctx *)ctx;
    return strcoll(collation_key(value, c->buf), c->text_key);
}

int i18n_vallist_addsort(vallist *list, const char *text)
{
    char *keys = (char *)xmalloc(2 * VALLIST_COLLATE_SIZE);
    collate_ctx ctx = {collation_key(text != nullptr ? text : "", keys), keys + VALLIST_COLLATE_SIZE};
    int r = addsort(list, text, cmp_collate, &ctx);
    free(keys);
    return r;
}

/* ---- look-up, counting, comparison ---- */

val *vallist_find(vallist list, const char *text)
{
    if (text == nullptr) return nullptr;
    for (val *v = list; v != nullptr; v = v->next)
        if (strcasecmp(v->text, text) == 0) return v;
    return nullptr;
}

val *vallist_find_exact(vallist list, const char *text)
{
    if (text == nullptr) return nullptr;
    for (val *v = list; v != nullptr; v = v->next)
        if (strcmp(v->text, text) == 0) return v;
    return nullptr;
}

val *vallist_search_substr(vallist list, const char *pattern)
{
    if (pattern == nullptr) return nullptr;
    for (val *v = list; v != nullptr; v = v->next)
        if (strstr(v->text, pattern) != nullptr) return v;
    return nullptr;
}

int vallist_find_pos(vallist list, const char *text)
{
    if (text == nullptr) return -1;
    int pos = 1;
    for (val *v = list; v != nullptr; v = v->next, pos++)
        if (strcasecmp(v->text, text) == 0) return pos;
    return -1;
}

char *vallist_pos_value(vallist list, int pos)
{
    if (pos < 1) return nullptr;
    val *v = list;
    for (int i = 1; v != nullptr && i < pos; i++)
        v = v->next;
    return v != nullptr ? v->text : nullptr;
}

int vallist_count(vallist list)
{
    int n = 0;
    for (val *v = list; v != nullptr; v = v->next)
        n++;
    return n;
}

int vallist_count_val(vallist list, const char *text)
{
    if (text == nullptr) return 0;
    int n = 0;
    for (val *v = list; v != nullptr; v = v->next)
        if (strcasecmp(v->text, text) == 0) n++;
    return n;
}

char *vallist_find_list(vallist a, vallist b)
{
    for (val *v = a; v != nullptr; v = v->next)
        if (vallist_find(b, v->text) != nullptr) return v->text;
    return nullptr;
}

char *vallist_has_dup_values(vallist list)
{
    for (val *v = list; v != nullptr; v = v->next)
        if (vallist_find(v->next, v->text) != nullptr) return v->text;
    return nullptr;
}

int val_cmp(const void *a, const void *b)
{
    return strcasecmp(((const val *)a)->text, ((const val *)b)->text);
}

int val_cmp_exact(const void *a, const void *b)
{
    return strcmp(((const val *)a)->text, ((const val *)b)->text);
}

int vallist_cmp(vallist a, vallist b)
{
    return list_cmp(a, b, val_cmp);
}

int vallist_cmp_exact(vallist a, vallist b)
{
    return list_cmp(a, b, val_cmp_exact);
}

int vallist_match(vallist a, vallist b)
{
    if (a == nullptr || b == nullptr) return 1;
    return vallist_find_list(a, b) != nullptr;
}

/* Lower-cased copy of text in the thread's growing buffer; valid until the next call. */
static const char *lowered(const char *text)
{
    liblocal_t *t = get_liblocal_t_varp();
    size_t need = strlen(text) + 1;
    if (t->grow_size[0] < need) {
        size_t size = need < 256 ? 256 : need;
        free(t->grow_buf[0]);
        t->grow_buf[0] = (char *)xmalloc(size);
        t->grow_size[0] = size;
    }
    memcpy(t->grow_buf[0], text, need);
    return kp_strlower(t->grow_buf[0]);
}

/*
** Most matcher steps one vallist_patmatch runs over all its pairs: each match
** is bounded, but lists from outside multiply them. Past it, no match.
*/
#define VALLIST_PATMATCH_STEP_BUDGET (8 * REGEX_NOMEMO_STEP_BUDGET)

int vallist_patmatch(vallist patterns, vallist values)
{
    if (patterns == nullptr || values == nullptr || strcmp(patterns->text, "*") == 0) return 1;
    unsigned long steps = 0;
    for (val *p = patterns; p != nullptr; p = p->next) {
        regex_prog *re = regex_cmp(lowered(p->text));
        if (re == nullptr) return 0;
        for (val *v = values; v != nullptr && steps < VALLIST_PATMATCH_STEP_BUDGET; v = v->next) {
            if (regex_exec(re, lowered(v->text)) != nullptr) {
                regex_done(re);
                return 1;
            }
            steps += re->steps;
        }
        regex_done(re);
    }
    return 0;
}

/* One value with its collation key. */
typedef struct collated {
    const char *text; /* the value (inside its list) */
    char *key;        /* heap collation key */
} collated;

static int collated_cmp(const void *a, const void *b)
{
    return strcoll(((const collated *)a)->key, ((const collated *)b)->key);
}

/* The values of list sorted by collation, equal ones dropped; *count set. Free with free_collated. */
static collated *collated_sorted(vallist list, size_t *count, char *buf)
{
    size_t n = (size_t)vallist_count(list);
    collated *arr = (collated *)xmalloc((n ? n : 1) * sizeof *arr);
    size_t i = 0;
    for (val *v = list; v != nullptr; v = v->next, i++) {
        arr[i].text = v->text;
        arr[i].key = xstrdup(collation_key(v->text, buf));
    }
    qsort(arr, n, sizeof *arr, collated_cmp);
    size_t kept = 0;
    for (i = 0; i < n; i++) {
        if (kept > 0 && strcoll(arr[kept - 1].key, arr[i].key) == 0) {
            free(arr[i].key);
            continue;
        }
        arr[kept++] = arr[i];
    }
    *count = kept;
    return arr;
}

static void free_collated(collated *arr, size_t n)
{
    for (size_t i = 0; i < n; i++)
        free(arr[i].key);
    free(arr);
}

val *vallist_find_unique(vallist a, vallist b)
{
    if (a == nullptr || b == nullptr) return a;
    char *buf = (char *)xmalloc(VALLIST_COLLATE_SIZE);
    size_t na, nb;
    collated *ca = collated_sorted(a, &na, buf);
    collated *cb = collated_sorted(b, &nb, buf);
    free(buf);
    const char *taken = nullptr;
    size_t i = 0, j = 0;
    while (i < na && taken == nullptr) {
        if (j >= nb) {
            taken = ca[i].text;
            break;
        }
        int r = strcoll(ca[i].key, cb[j].key);
        if (r == 0) {
            i++;
            j++;
        } else if (r < 0) {
            taken = ca[i].text;
        } else {
            j++;
        }
    }
    val *found = taken != nullptr ? vallist_find(a, taken) : nullptr;
    free_collated(ca, na);
    free_collated(cb, nb);
    return found;
}

/* ---- set operations ---- */

void vallist_merge(vallist source, vallist *dest)
{
    if (dest == nullptr) return;
    if (*dest == nullptr) {
        *dest = vallist_dup(source);
        return;
    }
    val *tail = last_of(*dest);
    for (val *s = source; s != nullptr; s = s->next)
        if (vallist_find_exact(*dest, s->text) == nullptr) vallist_append(dest, &tail, s->text);
}

void vallist_intersect(vallist reference, vallist *list)
{
    if (list == nullptr) return;
    vallist result = nullptr;
    for (val *r = reference; r != nullptr; r = r->next)
        if (vallist_find(*list, r->text) != nullptr) vallist_insert(&result, r->text);
    vallist_free(*list);
    *list = result;
}

void vallist_collide(vallist a, vallist b, vallist *common, vallist *only_a, vallist *only_b)
{
    if (common != nullptr) *common = nullptr;
    if (only_a != nullptr) *only_a = nullptr;
    if (only_b != nullptr) *only_b = nullptr;
    if ((only_b == nullptr && a == nullptr) || (only_a == nullptr && b == nullptr)) return;
    vallist rest = vallist_dup(b);
    val *ctail = nullptr, *atail = nullptr;
    for (val *v = a; v != nullptr; v = v->next) {
        if (vallist_delete(&rest, v->text)) {
            if (common != nullptr) vallist_append(common, &ctail, v->text);
        } else if (only_a != nullptr) {
            vallist_append(only_a, &atail, v->text);
        }
    }
    if (only_b != nullptr)
        *only_b = rest;
    else
        vallist_free(rest);
}

int vallist_subset(vallist a, vallist b)
{
    vallist rest = nullptr;
    vallist_collide(a, b, nullptr, nullptr, &rest);
    int subset = rest == nullptr;
    vallist_free(rest);
    return subset;
}

int vallist_diff_apply(vallist old, vallist newer, vallist *current, int mode)
{
    if (current == nullptr) return 0;
    if (mode != 1) {
        val **slot = current;
        while (*slot != nullptr) {
            val *v = *slot;
            if (vallist_find(old, v->text) != nullptr && vallist_find(newer, v->text) == nullptr) {
                *slot = v->next;
                val_free(v);
            } else {
                slot = &v->next;
            }
        }
        if (mode == 2) return 1;
    }
    for (val *n = newer; n != nullptr; n = n->next)
        if (vallist_find(old, n->text) == nullptr && vallist_find(*current, n->text) == nullptr)
            vallist_add(current, n->text);
    return 1;
}

/* ---- sorting ---- */

/* qsort passes no context: the comparator of the running sort lives in the thread's state. */
static int val_sort_trampoline(const void *a, const void *b)
{
    const void *va = *(void *const *)a;
    const void *vb = *(void *const *)b;
    return get_liblocal_t_varp()->val_compare(va, vb);
}

int vallist_sort(vallist *list, list_cmp_fn cmp, int dedupe)
{
    if (list == nullptr || *list == nullptr) return 0;
    if (cmp == nullptr) cmp = val_cmp;
    liblocal_t *t = get_liblocal_t_varp();
    list_cmp_fn saved = t->val_compare;
    t->val_compare = cmp;
    size_t n = list_count(*list);
    *list = (val *)list_sort(*list, n, val_sort_trampoline);
    t->val_compare = saved;
    if (dedupe) {
        val *prev = *list;
        while (prev->next != nullptr) {
            val *v = prev->next;
            if (cmp(prev, v) == 0) {
                prev->next = v->next;
                val_free(v);
                n--;
            } else {
                prev = v;
            }
        }
    }
    return (int)n;
}

int vallist_sort2(vallist list, list_cmp_fn cmp, val ***array)
{
    if (array != nullptr) *array = nullptr;
    if (cmp == nullptr) cmp = val_cmp;
    liblocal_t *t = get_liblocal_t_varp();
    list_cmp_fn saved = t->val_compare;
    t->val_compare = cmp;
    size_t n = 0;
    void **arr = list_sort2(list, &n, val_sort_trampoline);
    t->val_compare = saved;
    if (array != nullptr && n > 0) {
        val **out = (val **)xmalloc(n * sizeof *out);
        for (size_t i = 0; i < n; i++)
            out[i] = (val *)arr[i];
        *array = out;
    }
    free(arr);
    return (int)n;
}

/* ---- output and files ---- */

int val_print(FILE *stream, const val *v)
{
    if (v == nullptr) return -1;
    if (stream == nullptr) stream = stderr;
    int r = kp_fputs(v->text, stream);
    if (r < 0) return r;
    int s = kp_fputs(" ", stream);
    return s < 0 ? s : r + s;
}

void vallist_print(FILE *stream, vallist list)
{
    if (stream == nullptr) stream = stderr;
    for (val *v = list; v != nullptr; v = v->next)
        val_print(stream, v);
    kp_fputs("\n", stream);
}

int vallist_display(FILE *stream, vallist list)
{
    if (stream == nullptr) stream = stderr;
    int n = vallist_count(list);
    if (n == 0) return 0;
    val **vals = (val **)xmalloc((size_t)n * sizeof *vals);
    int i = 0;
    for (val *v = list; v != nullptr; v = v->next)
        vals[i++] = v;

    if (n <= VALLIST_DISPLAY_ONE_COLUMN) {
        for (i = 0; i < n; i++)
            kp_fprintf(stream, "\t%2d) %s\n", i + 1, vals[i]->text);
    } else if (n <= VALLIST_DISPLAY_TWO_COLUMNS) {
        int left = (n + 1) / 2;
        for (int r = 0; r < left; r++) {
            kp_fprintf(stream, "\t%2d) %-24s", r + 1, vals[r]->text);
            if (left + r < n) kp_fprintf(stream, "\t%2d) %-24s", left + r + 1, vals[left + r]->text);
            kp_fprintf(stream, "\n");
        }
    } else {
        int rows = (n + 2) / 3;
        int second = (n + 1) / 3;
        int third = n - rows - second;
        for (int r = 0; r < rows; r++) {
            kp_fprintf(stream, " %2d) %-21s", r + 1, vals[r]->text);
            if (r < second) kp_fprintf(stream, " %2d) %-21s", rows + r + 1, vals[rows + r]->text);
            if (r < third)
                kp_fprintf(stream, " %2d) %-21s", rows + second + r + 1, vals[rows + second + r]->text);
            kp_fprintf(stream, "\n");
        }
    }
    free(vals);
    return n;
}

errinfo *vallist_from_file(vallist *list, const char *path)
{
    if (list == nullptr) return nullptr;
    *list = nullptr;
    FILE *fp = path != nullptr ? kp_fopen(path, "rt", 0) : nullptr;
    if (fp == nullptr)
        return msg_create(VALLIST_MSG_OPEN_READ, VALLIST_ERR_CODE, "Unable to open file '%s' for reading\n",
                          STX_KIND_PATH, path != nullptr ? path : "");
    char *buf = (char *)xmalloc(VALLIST_LINE_SIZE);
    val *tail = nullptr;
    int continued = 0;
    while (kp_fgets(buf, VALLIST_LINE_SIZE, fp) != nullptr) {
        char *nl = strchr(buf, '\n');
        if (nl != nullptr) *nl = '\0';
        /* A line that filled the buffer exactly leaves only its newline for the next read. */
        if (!(continued && nl == buf)) vallist_add2(list, &tail, buf);
        continued = nl == nullptr;
    }
    free(buf);
    kp_fclose(fp);
    return nullptr;
}

/* The error object of value number index (0-based) that could not be written. */
static errinfo *write_error(unsigned long index, const char *text, int rc)
{
    return msg_create(VALLIST_MSG_WRITE_VALUE, VALLIST_ERR_CODE,
                      "Unable to write value #%lu '%s' to file (rc=%d)", STX_KIND_LONG, ulongtostr(index),
                      STX_KIND_TEXT, text, STX_KIND_INT, inttostr(rc));
}

errinfo *vallist_write_file(vallist list, const char *path)
{
    FILE *fp = path != nullptr ? kp_fopen(path, "wt", 0) : nullptr;
    if (fp == nullptr)
        return msg_create(VALLIST_MSG_OPEN_WRITE, VALLIST_ERR_CODE, "Unable to open file '%s' for writing\n",
                          STX_KIND_PATH, path != nullptr ? path : "");
    errinfo *err = nullptr;
    unsigned long index = 0;
    val *last = nullptr;
    for (val *v = list; v != nullptr; v = v->next, index++) {
        last = v;
        int rc = kp_fprintf(fp, "%s\n", v->text);
        if (rc < 0) {
            err_free(err);
            err = write_error(index, v->text, rc);
        }
    }
    /* Buffered values reach the file only here; losing them is a failed write of the last value. */
    if (kp_fclose(fp) != 0 && err == nullptr && last != nullptr) err = write_error(index - 1, last->text, -1);
    return err;
}
