/*
** Type information read from a resource database: the description
** resource of a type, its records with reference choices, and the
** per-thread cache of one type's records.
*/
#include "bxr/lib/rap/rap_state.h"
#include "bxr/lib/resdb/resdb.h"
#include "bxr/lib/resdb/restext.h"
#include "bxr/lib/restype/typeinfo.h"
#include "liblocal/debug.h"
#include "liblocal/kp_alloc.h"

#include <stdlib.h>
#include <string.h>
#include <string>
#include <strings.h>
#include <time.h>

int Type_info_cache_timeout = 57;
int64_t Type_info_cache_last_reset;

namespace
{

const char TYPE_HELP[] = "This is the type of this resource.";
const uint32_t REF_ALL = 134217727;

const char *first_of(attrlist list, const char *name)
{
    attr *a = attrlist_find(list, name);
    return a != nullptr && a->values != nullptr ? a->values->text : nullptr;
}

void cache_clear(rap_t *t)
{
    resinfo_free(t->rt_tic_list);
    t->rt_tic_list = nullptr;
    free(t->rt_tic_type);
    t->rt_tic_type = nullptr;
    t->rt_tic_db = nullptr;
    t->rt_tic_time = 0;
}

/* The text form of "type" itself. */
vallist type_text(const char *tname, attrlist desc)
{
    resinfo info = {};
    info.ri_name = (char *)"type";
    info.ri_type = (char *)"string";
    info.ri_flags = ATTRF_RO | ATTRF_SINGLE | ATTRF_NOCREATE;
    const char *help = first_of(desc, "type help");
    info.ri_help = (char *)(help != nullptr ? help : TYPE_HELP);
    info.ri_defaults = vallist_build(tname, nullptr);
    char *cls = nullptr, *sub = nullptr;
    int weight = 0;
    if (info_class_of(tname, "type", &cls, &sub, &weight) != 0) {
        cls = xstrdup("System");
        sub = xstrdup("Administration");
        weight = 100;
    }
    info.ri_class = cls;
    info.ri_subclass = sub;
    info.ri_weight = weight;
    attr *a = resinfo_to_info(&info);
    vallist out = a->values;
    a->values = nullptr;
    attr_elem_free(a);
    vallist_free(info.ri_defaults);
    free(cls);
    free(sub);
    return out;
}

} // namespace

void refresh_type_info_cache(void)
{
    __atomic_store_n(&Type_info_cache_last_reset, (int64_t)time(nullptr), __ATOMIC_RELEASE);
}

attrlist restype_get(struct resdb *db, attrlist attrs)
{
    const char *type = first_of(attrs, "type");
    if (db == nullptr || type == nullptr) return nullptr;
    attrlist q = attrlist_build("type", "type", nullptr, "type name", type, nullptr, nullptr);
    reslist *found = nullptr;
    errinfo *e = resdb_query(db, q, nullptr, 1, &found);
    attrlist_free(q);
    if (e != nullptr || found == nullptr) {
        if (e != nullptr) err_free(e);
        reslist_free(found);
        return nullptr;
    }
    attrlist desc = found->rl_attrs;
    found->rl_attrs = nullptr;
    reslist_free(found);
    if (attrlist_find(desc, "type classes") == nullptr) {
        vallist v = get_classes_callout() != nullptr ? get_classes_callout()(type) : nullptr;
        if (v == nullptr) v = vallist_build(NOT_DEFINED, nullptr);
        attrlist_setlist_nodup(&desc, "type classes", v);
    }
    if (attrlist_find(desc, "type references") == nullptr)
        attrlist_setlist_nodup(&desc, "type references",
                               get_refs_callout() != nullptr ? get_refs_callout()(type) : nullptr);
    if (attrlist_find(desc, "type table") == nullptr)
        attrlist_setlist_nodup(&desc, "type table",
                               get_table_callout() != nullptr ? get_table_callout()(type) : nullptr);
    return desc;
}

void do_ref_type(resinfo *info)
{
    if (info == nullptr || info->ri_ref == nullptr || info->ri_ref->rr_db == nullptr) return;
    const char *name = info->ri_ref->rr_attr != nullptr ? info->ri_ref->rr_attr : "name";
    attrlist want = attrlist_build(name, nullptr, nullptr);
    reslist *found = nullptr;
    errinfo *e =
        resdb_query((struct resdb *)info->ri_ref->rr_db, info->ri_ref->rr_query, want, REF_ALL, &found);
    attrlist_free(want);
    if (e != nullptr) {
        err_free(e);
        return;
    }
    vallist choices = nullptr;
    for (const reslist *n = found; n != nullptr; n = n->next) {
        attr *a = attrlist_find(n->rl_attrs, name);
        for (const val *v = a != nullptr ? a->values : nullptr; v != nullptr; v = v->next)
            vallist_addsort_exact(&choices, v->text);
    }
    reslist_free(found);
    vallist_free(info->ri_choices);
    info->ri_choices = choices;
    info->ri_flags |= ATTRF_REFCURRENT;
}

resinfo *info_get(struct resdb *db, attrlist attrs)
{
    const char *type = first_of(attrs, "type");
    if (type == nullptr || db == nullptr) return nullptr;
    rap_t *t = get_rap_t_varp();
    int64_t now = (int64_t)time(nullptr);
    if (__atomic_load_n(&Type_info_cache_last_reset, __ATOMIC_ACQUIRE) >= t->rt_tic_time) t->rt_tic_time = 0;
    if (Type_info_cache_timeout > 0 && t->rt_tic_list != nullptr && t->rt_tic_db == db &&
        t->rt_tic_type != nullptr && strcasecmp(t->rt_tic_type, type) == 0 && t->rt_tic_time != 0 &&
        now - t->rt_tic_time < Type_info_cache_timeout) {
        resinfo *copy = resinfo_dup(t->rt_tic_list);
        if (copy != nullptr) return copy;
        copy = t->rt_tic_list;
        t->rt_tic_list = nullptr;
        cache_clear(t);
        return copy;
    }
    cache_clear(t);
    attrlist desc = restype_get(db, attrs);
    if (desc == nullptr) return nullptr;
    const char *tname = first_of(desc, "type name");
    std::string name = tname != nullptr ? tname : type;
    attr *order = attrlist_find(desc, "type attributes");
    attr *refs = attrlist_find(desc, "type references");
    vallist ttext = type_text(name.c_str(), desc);
    resinfo *head = nullptr, *tail = nullptr;
    auto append = [&](resinfo *r) {
        r->prev = tail;
        if (tail != nullptr)
            tail->next = r;
        else
            head = r;
        tail = r;
    };
    bool type_listed = order != nullptr && vallist_find(order->values, "type") != nullptr;
    if (!type_listed) {
        attr fake_head = {};
        attr *a = attr_new("type", nullptr);
        a->values = vallist_dup(ttext);
        append(resinfo_from_info(name.c_str(), a));
        attr_elem_free(a);
        (void)fake_head;
    }
    for (const val *n = order != nullptr ? order->values : nullptr; n != nullptr; n = n->next) {
        attr *a = attrlist_find(desc, n->text);
        bool is_type = strcasecmp(n->text, "type") == 0;
        if (a == nullptr && !is_type) continue;
        attr *src = attr_new(n->text, nullptr);
        src->values = is_type ? vallist_dup(ttext) : vallist_dup(a->values);
        resinfo *r = resinfo_from_info(name.c_str(), src);
        attr_elem_free(src);
        // A choice whose choices come from other resources.
        for (const val *v = refs != nullptr ? refs->values : nullptr; v != nullptr && !is_type; v = v->next) {
            if (strcasecmp(v->text, n->text) != 0 || v->next == nullptr || v->next->next == nullptr) continue;
            std::string qtext = std::string(v->next->text) + "\n";
            const char *cursor = qtext.c_str();
            int line = 0, column = 0;
            resource q = {};
            errinfo *e = res_parsebuf(&cursor, &line, &column, &q);
            if (e != nullptr) {
                err_free(e);
                attrlist_free(q.res_attrs);
                break;
            }
            r->ri_ref = (resinfo_ref *)xcalloc(1, sizeof *r->ri_ref);
            r->ri_ref->rr_db = db;
            r->ri_ref->rr_query = q.res_attrs;
            r->ri_ref->rr_attr = xstrdup(v->next->next->text);
            if (r->ri_flags & ATTRF_TRUNC) do_ref_type(r);
            break;
        }
        append(r);
    }
    vallist_free(ttext);
    attrlist_free(desc);
    t->rt_tic_list = resinfo_dup(head);
    if (t->rt_tic_list != nullptr) {
        t->rt_tic_db = db;
        t->rt_tic_type = xstrdup(type);
        t->rt_tic_time = now;
    }
    return head;
}
