/*
** Attribute lists: sorted insertion by case-insensitive name, look-up,
** query matching, merging, removal, ordering and the localised copy of an
** attribute. Values are value lists; the generic list operations link them.
*/
#include "liblocal/kp_attrlist.h"

#include "liblocal/kp_alloc.h"
#include "liblocal/kp_mount.h"
#include "liblocal/kp_numtext.h"
#include "liblocal/kp_string.h"
#include "liblocal/kp_structext.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

/* The password-masking switch read by the attribute text form. */
static int attr_password_switch = 1;

/* Name order of two attributes (records). */
static int attr_name_cmp(const void *a, const void *b)
{
    return kp_straicmp(((const attr *)a)->name, ((const attr *)b)->name);
}

static int attr_cmp_records(const void *a, const void *b)
{
    return attr_cmp((const attr *)a, (const attr *)b);
}

static void *attr_dup_record(const void *a)
{
    return attr_dup((const attr *)a);
}

/* Appends values (taken over) behind a's values. */
static void attach_values(attr *a, vallist values)
{
    if (values == nullptr) return;
    if (a->values == nullptr)
        a->values = values;
    else
        list_append(a->values, values);
}

/* ---- single attributes ---- */

attr *attr_new(const char *name, const char *value)
{
    if (name == nullptr) name = "";
    size_t len = strlen(name);
    attr *a = (attr *)xmalloc(sizeof(attr) + len + 1);
    a->next = nullptr;
    a->values = value != nullptr && *value != '\0' ? val_new(value) : nullptr;
    memcpy(a->name, name, len + 1);
    return a;
}

attr *attr_dup(const attr *a)
{
    if (a == nullptr) return nullptr;
    attr *c = attr_new(a->name, nullptr);
    c->values = vallist_dup(a->values);
    return c;
}

void attr_elem_free(attr *a)
{
    if (a == nullptr) return;
    vallist_free(a->values);
    free(a);
}

int attr_hasval(const attr *a, const char *value)
{
    if (a == nullptr || value == nullptr) return 0;
    return vallist_find(a->values, value) != nullptr;
}

int attr_hasval_name(const attr *a, const char *value, char **name)
{
    if (!attr_hasval(a, value)) return 0;
    if (name != nullptr) *name = xstrdup(a->name);
    return 1;
}

int attr_cmp(const attr *a, const attr *b)
{
    if (a == b) return 0;
    if (a == nullptr) return -1;
    if (b == nullptr) return 1;
    int r = kp_straicmp(a->name, b->name);
    return r != 0 ? r : vallist_cmp(a->values, b->values);
}

char *attr_extract_val(attr *a)
{
    if (a == nullptr || a->values == nullptr) return nullptr;
    val *v = a->values;
    a->values = v->next;
    /* The block outlives its link: its text slides to the front and the block is the text. */
    size_t len = strlen(v->text);
    char *text = (char *)v;
    memmove(text, v->text, len + 1);
    return text;
}

char **attr_extract_vallist(int *count, attr *a)
{
    int n = a != nullptr ? vallist_count(a->values) : 0;
    if (count != nullptr) *count = n;
    if (n == 0) return nullptr;
    char **texts = (char **)xmalloc((size_t)n * sizeof *texts);
    for (int i = 0; i < n; i++)
        texts[i] = attr_extract_val(a);
    return texts;
}

int *attr_passwords(int on)
{
    attr_password_switch = on;
    return &attr_password_switch;
}

int attr_passwords_masked(void)
{
    return attr_password_switch;
}

/* ---- building, copying, freeing ---- */

attrlist attrlist_build(const char *name, ...)
{
    attrlist list = nullptr;
    va_list ap;
    va_start(ap, name);
    for (const char *n = name; n != nullptr; n = va_arg(ap, const char *)) {
        attrlist_add(&list, n, nullptr);
        const char *v;
        while ((v = va_arg(ap, const char *)) != nullptr)
            attrlist_add(&list, n, v);
    }
    va_end(ap);
    return list;
}

attrlist attrlist_dup(attrlist list)
{
    return (attrlist)list_dup(list, attr_dup_record);
}

void attrlist_free(attrlist list)
{
    while (list != nullptr) {
        attr *next = list->next;
        attr_elem_free(list);
        list = next;
    }
}

attrlist attrlist_copy(attrlist names, attrlist source)
{
    attrlist result = nullptr;
    for (attr *n = names; n != nullptr; n = n->next) {
        attr *s = attrlist_find(source, n->name);
        if (s == nullptr) continue;
        attr *c = attr_dup(s);
        attr *existing = nullptr;
        list_addelem(c, &result, &existing, attr_name_cmp);
        if (existing != nullptr) attr_elem_free(c);
    }
    return result;
}

/* ---- insertion ---- */

/*
** The attribute named name: the existing one, or a new one without values
** linked in its sorted place (*created then 1). Null when list is null.
*/
static attr *obtain(attrlist *list, const char *name, int *created)
{
    *created = 0;
    if (list == nullptr) return nullptr;
    attr *fresh = attr_new(name, nullptr);
    attr *existing = nullptr;
    list_addelem(fresh, list, &existing, attr_name_cmp);
    if (existing != nullptr) {
        attr_elem_free(fresh);
        return existing;
    }
    *created = 1;
    return fresh;
}

attr *attrlist_set(attrlist *list, const char *name, const char *value)
{
    int created;
    attr *a = obtain(list, name, &created);
    if (a == nullptr) return nullptr;
    vallist_free(a->values);
    a->values = value != nullptr && *value != '\0' ? val_new(value) : nullptr;
    return a;
}

attr *attrlist_add(attrlist *list, const char *name, const char *value)
{
    int created;
    attr *a = obtain(list, name, &created);
    if (a == nullptr) return nullptr;
    if (value != nullptr && (*value != '\0' || !created)) vallist_add(&a->values, value);
    return a;
}

void attrlist_addempty(attrlist *list, const char *name, const char *value)
{
    int created;
    attr *a = obtain(list, name, &created);
    if (a == nullptr) return;
    if (created)
        vallist_add(&a->values, value != nullptr ? value : "");
    else if (value != nullptr)
        vallist_add(&a->values, value);
}

attr *attrlist_addlist(attrlist *list, const char *name, vallist values)
{
    int created;
    attr *a = obtain(list, name, &created);
    if (a != nullptr) attach_values(a, vallist_dup(values));
    return a;
}

attr *attrlist_setlist(attrlist *list, const char *name, vallist values)
{
    return attrlist_setlist_nodup(list, name, vallist_dup(values));
}

attr *attrlist_setlist_nodup(attrlist *list, const char *name, vallist values)
{
    int created;
    attr *a = obtain(list, name, &created);
    if (a == nullptr) {
        vallist_free(values);
        return nullptr;
    }
    vallist_free(a->values);
    a->values = values;
    return a;
}

void attrlist_default(attrlist *list, const char *name, const char *value)
{
    if (list == nullptr) return;
    attr *a = attrlist_find(*list, name);
    if (a == nullptr || a->values == nullptr) attrlist_add(list, name, value);
}

int attrlist_replace(attrlist *list, const char *name, const char *value)
{
    if (list == nullptr) return 0;
    attr *a = attrlist_find(*list, name);
    if (a != nullptr) {
        if (a->values == nullptr && value == nullptr) return 0;
        if (a->values != nullptr && a->values->next == nullptr && value != nullptr &&
            strcmp(a->values->text, value) == 0)
            return 0;
    }
    attrlist_set(list, name, value);
    return 1;
}

/* ---- look-up and values ---- */

attr *attrlist_find(attrlist list, const char *name)
{
    if (name == nullptr) return nullptr;
    for (attr *a = list; a != nullptr; a = a->next)
        if (kp_straicmp(a->name, name) == 0) return a;
    return nullptr;
}

attr *attrlist_case_find(attrlist list, const char *name, int mode)
{
    if (name == nullptr) return nullptr;
    if (mode != 1) return attrlist_find(list, name);
    for (attr *a = list; a != nullptr; a = a->next)
        if (strcmp(a->name, name) == 0) return a;
    return nullptr;
}

/* Shell-style name match of the name-pattern module. */
static int name_match(const char *pattern, const char *name)
{
    return fmatch(pattern, name) == 1;
}

attr *attrlist_regex_find(attrlist list, const char *pattern)
{
    if (pattern == nullptr) return nullptr;
    char *pat = kp_strlower(xstrdup(pattern));
    attr *found = nullptr;
    for (attr *a = list; a != nullptr && found == nullptr; a = a->next) {
        char *name = kp_strlower(xstrdup(a->name));
        if (name_match(pat, name)) found = a;
        free(name);
    }
    free(pat);
    return found;
}

char *attrlist_getvalue(attrlist list, const char *name)
{
    attr *a = attrlist_find(list, name);
    return a != nullptr && a->values != nullptr ? a->values->text : nullptr;
}

long attrlist_getint(attrlist list, const char *name)
{
    const char *v = attrlist_getvalue(list, name);
    return v != nullptr ? strtol(v, nullptr, 10) : 0;
}

uint64_t attrlist_getuint64(attrlist list, const char *name)
{
    const char *v = attrlist_getvalue(list, name);
    return v != nullptr ? kp_strtoui64(v, nullptr, 10, nullptr) : 0;
}

int attrlist_hasattr(attrlist list, const char *name, const char *value)
{
    return attr_hasval(attrlist_find(list, name), value);
}

int attrlist_hasattr_valmatch(attrlist list, const char *name, vallist values)
{
    attr *a = attrlist_find(list, name);
    if (a == nullptr) return 0;
    for (val *v = values; v != nullptr; v = v->next)
        if (attr_hasval(a, v->text)) return 1;
    return 0;
}

int attrlist_hasattr_eitherval(attrlist list, const char *name, const char *first, const char *second)
{
    attr *a = attrlist_find(list, name);
    return attr_hasval(a, first) || attr_hasval(a, second);
}

/* ---- comparison and matching ---- */

int attrlist_equal(attrlist a, attrlist b)
{
    return list_cmp(a, b, attr_cmp_records) == 0;
}

int attrlist_subset(attrlist first, attrlist second)
{
    return list_subset(first, second, attr_cmp_records);
}

int attrlist_exact_name_match(attrlist a, attrlist b)
{
    return list_cmp(a, b, attr_name_cmp) == 0;
}

/* The walk shared by attrlist_match and query_match; strict: values required where the query has them. */
static int match_lists(attrlist query, attrlist record, int strict)
{
    attr *q = query;
    attr *r = record;
    while (q != nullptr) {
        while (r != nullptr && kp_straicmp(r->name, q->name) < 0)
            r = r->next;
        if (r == nullptr || kp_straicmp(r->name, q->name) != 0) return 0;
        if (q->values != nullptr) {
            if (r->values == nullptr) {
                if (strict) return 0;
            } else if (!vallist_match(q->values, r->values)) {
                return 0;
            }
        }
        q = q->next;
        r = r->next;
    }
    return 1;
}

int attrlist_match(attrlist query, attrlist record)
{
    return match_lists(query, record, 0);
}

int query_match(attrlist query, attrlist record)
{
    return match_lists(query, record, 1);
}

/* ---- merging, removal, order ---- */

void attrlist_merge(attrlist *source, attrlist *dest)
{
    if (source == nullptr || dest == nullptr) return;
    attrlist copy = attrlist_dup(*source);
    attrlist replaced = nullptr;
    list_addlist(&copy, dest, &replaced, attr_name_cmp);
    attrlist_free(replaced);
}

void attrlist_append(attrlist source, attrlist dest)
{
    for (attr *s = source; s != nullptr; s = s->next) {
        if (s->values == nullptr) continue;
        attr *d = attrlist_find(dest, s->name);
        if (d != nullptr) attach_values(d, vallist_dup(s->values));
    }
}

void attrlist_merge_or_add(attrlist source, attrlist *dest)
{
    if (dest == nullptr) return;
    for (attr *s = source; s != nullptr; s = s->next) {
        attr *d = attrlist_find(*dest, s->name);
        if (d == nullptr) {
            attr *c = attr_dup(s);
            attr *existing = nullptr;
            list_addelem(c, dest, &existing, attr_name_cmp);
            continue;
        }
        for (val *v = s->values; v != nullptr; v = v->next)
            if (vallist_find_exact(d->values, v->text) == nullptr) vallist_add(&d->values, v->text);
    }
}

attrlist attrlist_remove(attrlist *names, attrlist *list)
{
    if (names == nullptr || list == nullptr) return nullptr;
    attrlist removed = nullptr;
    list_removeelem(names, list, &removed, attr_name_cmp);
    attrlist_free(*names);
    *names = removed;
    return removed;
}

int attr_delete(attrlist *list, const char *name)
{
    if (list == nullptr) return 0;
    attrlist names = attr_new(name, nullptr);
    /* attrlist_remove frees the names list and hands back the removed chain in its place. */
    attrlist removed = attrlist_remove(&names, list);
    int n = removed != nullptr;
    attrlist_free(removed);
    return n;
}

void attrlist_intersect(attrlist *reference, attrlist *list)
{
    if (list == nullptr) return;
    attrlist removed = nullptr;
    list_intersect(reference, list, &removed, attr_name_cmp);
    attrlist_free(removed);
}

void attrlist_order(attrlist order, attrlist *list)
{
    if (list == nullptr) return;
    attrlist chain = nullptr;
    attr **tail = &chain;
    for (attr *o = order; o != nullptr; o = o->next) {
        for (attr **slot = list; *slot != nullptr; slot = &(*slot)->next) {
            if (kp_straicmp((*slot)->name, o->name) != 0) continue;
            attr *a = *slot;
            *slot = a->next;
            a->next = nullptr;
            *tail = a;
            tail = &a->next;
            break;
        }
    }
    if (chain == nullptr) return;
    *tail = *list;
    *list = chain;
}

void attrlist_sort(attrlist *list)
{
    if (list == nullptr || *list == nullptr || (*list)->next == nullptr) return;
    vallist names = nullptr;
    for (attr *a = *list; a != nullptr; a = a->next)
        vallist_addsort(&names, a->name);
    attrlist order = nullptr;
    attr **tail = &order;
    for (val *v = names; v != nullptr; v = v->next) {
        *tail = attr_new(v->text, nullptr);
        tail = &(*tail)->next;
    }
    attrlist_order(order, list);
    attrlist_free(order);
    vallist_free(names);
}

char *attrlist_add_I18Nattr(attrlist *list, const char *name, int remove)
{
    if (list == nullptr) return nullptr;
    attr *source = attrlist_find(*list, name);
    if (source == nullptr || source->values == nullptr) return nullptr;
    char newname[ATTR_I18N_NAME_MAX + 1];
    snprintf(newname, sizeof newname, "%s_I18N", name);

    vallist converted = nullptr;
    val *tail = nullptr;
    for (val *v = source->values; v != nullptr; v = v->next) {
        char *stbuf = msg_string_to_stbuf(v->text);
        vallist_append(&converted, &tail, stbuf != nullptr ? stbuf : "");
        free(stbuf);
    }
    attr *added = attrlist_setlist_nodup(list, newname, converted);

    /* A name cut to exactly its own length names the source itself: it must stay. */
    if (remove && added != source) {
        for (attr **slot = list; *slot != nullptr; slot = &(*slot)->next) {
            if (*slot != source) continue;
            *slot = source->next;
            attr_elem_free(source);
            break;
        }
    }
    return added->name;
}
