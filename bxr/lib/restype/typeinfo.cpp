/*
** Resource type information: resinfo records to and from their text form,
** the flags text, look-ups, binding to a resource, printing and callouts.
*/
#include "bxr/lib/restype/typeinfo.h"

#include "liblocal/debug.h"
#include "liblocal/kp_alloc.h"
#include "liblocal/kp_attrtext.h"
#include "liblocal/kp_string.h"

#include <stdlib.h>
#include <string.h>
#include <string>
#include <strings.h>

namespace
{

class_callout_fn Class_callout;
typelist_callout_fn Classes_callout;
typelist_callout_fn Refs_callout;
typelist_callout_fn Table_callout;
i18n_rname_callout_fn I18n_rname_callout;

/* Flag words in the order the flags text writes them. */
const struct {
    uint32_t bit;
    const char *word;
} Flag_words[] = {
    {ATTRF_GUIRO, "guiro"},
    {ATTRF_DYNAMIC, "dynamic"},
    {ATTRF_HIDDEN, "hidden"},
    {ATTRF_SINGLE, "single"},
    {ATTRF_NULLOK, "nullok"},
    {ATTRF_NOCREATE, "nocreate"},
    {ATTRF_KEY, "key"},
    {ATTRF_ENCRYPT, "encrypt"},
    {ATTRF_FIXED, "fixed"},
    {ATTRF_RADIO, "radio"},
    {ATTRF_BOOLEAN, "boolean"},
    {ATTRF_TEMPLATE, "template"},
    {ATTRF_TRUNC, "trunc"},
    {ATTRF_DATE, "date"},
    {ATTRF_ECHOMBT, "echombt"},
    {ATTRF_GUINOSORT, "guinosort"},
    {ATTRF_AUDIT, "security audit"},
};

char *dup_or_null(const char *s)
{
    return s != nullptr ? xstrdup(s) : nullptr;
}

/* A choice in single quotes, a backslash before every backslash and quote. */
void quote_choice(std::string &out, const char *c)
{
    out += '\'';
    for (const char *p = c; *p; p++) {
        if (*p == '\\' || *p == '\'') out += '\\';
        out += *p;
    }
    out += '\'';
}

/* The single-quoted words of a choice kind text, a backslash taking the next character as it is. */
vallist read_choices(const char *text)
{
    vallist out = nullptr;
    const char *p = text;
    while (*p) {
        if (*p != '\'') {
            p++;
            continue;
        }
        std::string w;
        for (p++; *p && *p != '\''; p++) {
            if (*p == '\\' && p[1]) p++;
            w += *p;
        }
        if (*p == '\'') p++;
        vallist_add(&out, w.c_str());
    }
    return out;
}

resinfo *copy_one(const resinfo *src)
{
    resinfo *r = resinfo_new();
    r->ri_name = dup_or_null(src->ri_name);
    r->ri_flags = src->ri_flags;
    r->ri_help = dup_or_null(src->ri_help);
    r->ri_type = dup_or_null(src->ri_type);
    r->ri_min = src->ri_min;
    r->ri_max = src->ri_max;
    r->ri_choices = vallist_dup(src->ri_choices);
    r->ri_defaults = vallist_dup(src->ri_defaults);
    r->ri_class = dup_or_null(src->ri_class);
    r->ri_subclass = dup_or_null(src->ri_subclass);
    r->ri_weight = src->ri_weight;
    if (src->ri_ref != nullptr) {
        r->ri_ref = (resinfo_ref *)xcalloc(1, sizeof *r->ri_ref);
        r->ri_ref->rr_db = src->ri_ref->rr_db;
        r->ri_ref->rr_query = attrlist_dup(src->ri_ref->rr_query);
        r->ri_ref->rr_attr = dup_or_null(src->ri_ref->rr_attr);
    }
    r->ri_attr = src->ri_attr;
    return r;
}

void append(resinfo **head, resinfo **tail, resinfo *r)
{
    r->prev = *tail;
    if (*tail != nullptr)
        (*tail)->next = r;
    else
        *head = r;
    *tail = r;
}

} // namespace

resinfo *resinfo_new(void)
{
    return (resinfo *)xcalloc(1, sizeof(resinfo));
}

resinfo *resinfo_find(resinfo *list, const char *name)
{
    if (name == nullptr) return nullptr;
    for (resinfo *r = list; r != nullptr; r = r->next)
        if (r->ri_name != nullptr && strcasecmp(r->ri_name, name) == 0) return r;
    return nullptr;
}

void info_setflags(char *out, const resinfo *info, int cut)
{
    std::string s = (info->ri_flags & ATTRF_RO) ? "ro" : "rw";
    uint32_t flags = info->ri_flags | (cut ? ATTRF_TRUNC : 0);
    for (const auto &w : Flag_words)
        if (flags & w.bit) {
            s += ' ';
            s += w.word;
        }
    s += " weight=" + std::to_string(info->ri_weight);
    if (info->ri_subclass != nullptr && *info->ri_subclass) s += std::string(" subcls=") + info->ri_subclass;
    if (info->ri_class != nullptr) s += std::string(" class=") + info->ri_class;
    kp_strlcpy(out, s.c_str(), INFO_FLAGS_SIZE);
}

uint32_t info_getflags(char *text, char **cls, char **subcls, int *weight)
{
    if (cls != nullptr) *cls = nullptr;
    if (subcls != nullptr) *subcls = nullptr;
    if (weight != nullptr) *weight = 0;
    if (text == nullptr) return 0;
    uint32_t bits = 0;
    // The text is only read here; callers may hand in a buffer they reuse.
    std::string t = text;
    size_t classat = std::string::npos;
    for (size_t i = 0; i + 6 <= t.size(); i++)
        if ((i == 0 || t[i - 1] == ' ') && strncasecmp(t.c_str() + i, "class=", 6) == 0) {
            classat = i;
            break;
        }
    std::string head = classat == std::string::npos ? t : t.substr(0, classat);
    if (classat != std::string::npos && cls != nullptr) *cls = xstrdup(t.c_str() + classat + 6);
    size_t at = 0;
    while (at < head.size()) {
        while (at < head.size() && head[at] == ' ')
            at++;
        size_t end = head.find(' ', at);
        if (end == std::string::npos) end = head.size();
        std::string w = head.substr(at, end - at);
        at = end;
        if (w.empty()) continue;
        if (strncasecmp(w.c_str(), "weight=", 7) == 0) {
            if (weight != nullptr) *weight = atoi(w.c_str() + 7);
        } else if (strncasecmp(w.c_str(), "subcls=", 7) == 0) {
            // The subclass runs up to the blank before "class=".
            std::string sub = head.substr(at - w.size() + 7);
            while (!sub.empty() && sub.back() == ' ')
                sub.pop_back();
            if (subcls != nullptr) *subcls = xstrdup(sub.c_str());
            break;
        } else if (strcasecmp(w.c_str(), "ro") == 0) {
            bits |= ATTRF_RO;
        } else if (strcasecmp(w.c_str(), "security") == 0 && head.compare(at, 6, " audit") == 0) {
            bits |= ATTRF_AUDIT;
            at += 6;
        } else {
            for (const auto &f : Flag_words)
                if (strcasecmp(w.c_str(), f.word) == 0) bits |= f.bit;
        }
    }
    return bits;
}

attr *resinfo_to_info(resinfo *info)
{
    std::string kind;
    if (info->ri_type != nullptr && strcasecmp(info->ri_type, "choice") == 0) {
        kind = "choice";
        for (const val *v = info->ri_choices; v != nullptr; v = v->next) {
            kind += ' ';
            quote_choice(kind, v->text);
        }
    } else if (info->ri_min != info->ri_max) {
        kind = "number " + std::to_string(info->ri_min) + " " + std::to_string(info->ri_max);
    } else {
        kind = info->ri_type != nullptr ? info->ri_type : "string";
    }
    char flags[INFO_FLAGS_SIZE];
    info_setflags(flags, info, 0);
    attr *a = attr_new(info->ri_name, nullptr);
    vallist_add(&a->values, kind.c_str());
    vallist_add(&a->values, flags);
    vallist_add(&a->values, info->ri_help != nullptr ? info->ri_help : NO_HELP_TEXT);
    for (const val *v = info->ri_defaults; v != nullptr; v = v->next)
        vallist_add(&a->values, v->text);
    return a;
}

int info_class_of(const char *type, const char *attrname, char **cls, char **subcls, int *weight)
{
    *cls = *subcls = nullptr;
    *weight = 0;
    if (Class_callout == nullptr || Class_callout(type, attrname, cls, subcls, weight) != 0) {
        free(*cls);
        free(*subcls);
        *cls = *subcls = nullptr;
        *weight = 0;
        return -1;
    }
    return 0;
}

resinfo *resinfo_from_info(const char *type, const attr *a)
{
    resinfo *r = resinfo_new();
    r->ri_name = xstrdup(a->name);
    const val *v = a->values;
    const char *kind = v != nullptr ? v->text : "string";
    if (v != nullptr) v = v->next;
    if (strncasecmp(kind, "number ", 7) == 0) {
        r->ri_type = xstrdup("number");
        char *end = nullptr;
        r->ri_min = (int32_t)strtol(kind + 7, &end, 10);
        r->ri_max = end != nullptr ? (int32_t)strtol(end, nullptr, 10) : 0;
    } else if (strncasecmp(kind, "choice", 6) == 0) {
        r->ri_type = xstrdup("choice");
        r->ri_choices = read_choices(kind + 6);
    } else {
        r->ri_type = xstrdup(kind);
    }
    if (v != nullptr) {
        char *flags = xstrdup(v->text);
        r->ri_flags = info_getflags(flags, &r->ri_class, &r->ri_subclass, &r->ri_weight);
        free(flags);
        v = v->next;
    }
    r->ri_flags |= ATTRF_OWNED;
    if (r->ri_class == nullptr) {
        free(r->ri_subclass);
        r->ri_subclass = nullptr;
        if (info_class_of(type, a->name, &r->ri_class, &r->ri_subclass, &r->ri_weight) != 0) {
            r->ri_class = xstrdup(NOT_DEFINED);
            r->ri_subclass = xstrdup(NOT_DEFINED);
            r->ri_weight = 0;
        }
    }
    r->ri_help = xstrdup(v != nullptr ? v->text : NO_HELP_TEXT);
    if (v != nullptr) v = v->next;
    for (; v != nullptr; v = v->next)
        vallist_add(&r->ri_defaults, v->text);
    return r;
}

resinfo *resinfo_get_info(const resinfo *list, attrlist res, int add_missing)
{
    resinfo *head = nullptr, *tail = nullptr;
    for (const resinfo *s = list; s != nullptr; s = s->next) {
        resinfo *r = copy_one(s);
        r->ri_flags |= ATTRF_OWNED;
        if (r->ri_subclass == nullptr) r->ri_subclass = xstrdup(NOT_DEFINED);
        r->ri_attr = attrlist_find(res, r->ri_name);
        append(&head, &tail, r);
    }
    if (add_missing) {
        for (attr *a = res; a != nullptr; a = a->next) {
            if (resinfo_find(head, a->name) != nullptr) continue;
            resinfo *r = resinfo_new();
            r->ri_name = xstrdup(a->name);
            r->ri_type = xstrdup("string");
            r->ri_help = xstrdup(NO_HELP_TEXT);
            r->ri_flags = 0x4021;
            if (strcasecmp(a->name, "hostname") == 0 || strncasecmp(a->name, "ONC ", 4) == 0)
                r->ri_flags = 0x402B;
            if (strcasecmp(a->name, "name") == 0) r->ri_flags |= ATTRF_KEY;
            if (strcasecmp(a->name, "types created") == 0) r->ri_flags |= ATTRF_HIDDEN;
            if (strcasecmp(a->name, "save set") == 0) r->ri_flags |= ATTRF_ECHOMBT;
            r->ri_attr = a;
            if (strcasecmp(a->name, "type") == 0) {
                r->ri_flags |= ATTRF_SINGLE;
                r->ri_defaults = vallist_dup(a->values);
                // "type" goes first.
                r->next = head;
                if (head != nullptr) head->prev = r;
                head = r;
                if (tail == nullptr) tail = r;
                continue;
            }
            append(&head, &tail, r);
        }
    }
    attr *t = attrlist_find(res, "type");
    if (Class_callout != nullptr && t != nullptr && t->values != nullptr) {
        for (resinfo *r = head; r != nullptr; r = r->next) {
            if (r->ri_class != nullptr) continue;
            free(r->ri_subclass);
            r->ri_subclass = nullptr;
            if (info_class_of(t->values->text, r->ri_name, &r->ri_class, &r->ri_subclass, &r->ri_weight) != 0)
                r->ri_subclass = xstrdup(NOT_DEFINED);
        }
    }
    return head;
}

resinfo *resinfo_get(const resinfo *list, attrlist res)
{
    return resinfo_get_info(list, res, 1);
}

attrlist info_default(const resinfo *list)
{
    attrlist out = nullptr;
    for (const resinfo *r = list; r != nullptr; r = r->next)
        attrlist_setlist(&out, r->ri_name, r->ri_defaults);
    return out;
}

void resinfo_print(FILE *stream, const resource *r, const resinfo *list, int flags)
{
    if (stream == nullptr || r == nullptr) return;
    for (const resinfo *i = list; i != nullptr; i = i->next) {
        if (i->ri_attr == nullptr) continue;
        if ((i->ri_flags & (ATTRF_RO | ATTRF_DYNAMIC)) == (ATTRF_RO | ATTRF_DYNAMIC) &&
            !(flags & RESINFO_PRINT_DYNAMIC))
            continue;
        if ((i->ri_flags & ATTRF_HIDDEN) && !(flags & RESINFO_PRINT_HIDDEN)) continue;
        int pf = (flags & RESINFO_PRINT_ALT) ? ATTR_NO_PADDING : 0;
        if (i->ri_flags & ATTRF_ENCRYPT) pf |= ATTR_HIDE_VALUES;
        attr_print(stream, i->ri_attr, pf);
    }
    if (flags & RESINFO_PRINT_ID)
        fprintf(stream, "%*s: %s;\n", 28, "resource identifier", resid_string(&r->res_id));
}

void set_callouts(class_callout_fn cls, typelist_callout_fn classes, typelist_callout_fn refs,
                  typelist_callout_fn table)
{
    Class_callout = cls;
    Classes_callout = classes;
    Refs_callout = refs;
    Table_callout = table;
}

void set_krzm_i18n_rname_callout(i18n_rname_callout_fn fn)
{
    I18n_rname_callout = fn;
}

class_callout_fn get_class_callout(void)
{
    return Class_callout;
}
typelist_callout_fn get_classes_callout(void)
{
    return Classes_callout;
}
typelist_callout_fn get_refs_callout(void)
{
    return Refs_callout;
}
typelist_callout_fn get_table_callout(void)
{
    return Table_callout;
}
i18n_rname_callout_fn get_krzm_i18n_rname_callout(void)
{
    return I18n_rname_callout;
}
