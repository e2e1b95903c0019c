/*
** Attribute handlers: the base behaviour (read-only refusal, retrieval
** fill-in, value check, help text) and the typed handlers on top of it.
*/
#include "bxr/lib/restype/attrhand.h"

#include "bxr/lib/authmethods.h"
#include "bxr/lib/rap/rapcrypt.h"
#include "bxr/lib/resdb/reshand.h"
#include "liblocal/debug.h"
#include "liblocal/kp_alloc.h"
#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_encoding.h"
#include "liblocal/kp_getdate.h"
#include "liblocal/kp_inet.h"
#include "liblocal/kp_string.h"

#include <ctype.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <strings.h>

namespace
{

const char *attr_type_of(attrlist *stored)
{
    if (stored == nullptr) return nullptr;
    attr *t = attrlist_find(*stored, "type");
    return t != nullptr && t->values != nullptr ? t->values->text : nullptr;
}

attr *as_attr(void *object)
{
    return (attr *)object;
}

errinfo *first_of(errinfo *a, errinfo *b)
{
    if (a != nullptr) {
        if (b != nullptr) err_free(b);
        return a;
    }
    return b;
}

/* Keeps the values for which keep() is true; returns the first refused value's copy (or empty). */
template <class F> std::string filter_values(attr *a, F keep)
{
    std::string first;
    bool found = false;
    val **link = &a->values;
    while (*link != nullptr) {
        val *v = *link;
        if (keep(v->text)) {
            link = &v->next;
            continue;
        }
        if (!found) {
            first = v->text;
            found = true;
        }
        *link = v->next;
        val_free(v);
    }
    return found ? first : std::string("\1");
}

bool refused(const std::string &first)
{
    return first != "\1";
}

/* Lifts the read-only flag of info around fn. */
errinfo *without_ro(rap_handler_fn fn, void *data, attrlist *stored, void *object, int op, void *db,
                    resinfo *info)
{
    if (info == nullptr) return fn(data, stored, object, op, db, info);
    uint32_t saved = info->ri_flags;
    info->ri_flags &= ~(uint32_t)ATTRF_RO;
    errinfo *err = fn(data, stored, object, op, db, info);
    info->ri_flags = (info->ri_flags & ~(uint32_t)ATTRF_RO) | (saved & ATTRF_RO);
    return err;
}

void set_type(resinfo *info, const char *type)
{
    free(info->ri_type);
    info->ri_type = xstrdup(type);
}

bool all_digits(const char *s, size_t max)
{
    size_t n = strlen(s);
    if (n == 0 || n > max) return false;
    for (size_t i = 0; i < n; i++)
        if (!isdigit((unsigned char)s[i])) return false;
    return true;
}

bool complete_long(const char *s, long *out)
{
    if (*s == '\0') return false;
    char *end = nullptr;
    errno = 0;
    long v = strtol(s, &end, 10);
    if (errno != 0 || *end != '\0') return false;
    *out = v;
    return true;
}

/* A value is required by the address and port handlers: null when present (or nullok and absent). */
errinfo *need_value(attr *a, const resinfo *info, const char *name)
{
    if (info != nullptr && (info->ri_flags & ATTRF_NULLOK) && (a == nullptr || a->values == nullptr))
        return nullptr;
    if (a == nullptr || a->values == nullptr || a->values->text[0] == '\0')
        return msg_create(88002, 30005, "Attribute '%s' must have a value", STX_KIND_TEXT, name);
    return nullptr;
}

const char *name_of(const attr *a, const resinfo *info)
{
    if (a != nullptr) return a->name;
    return info != nullptr && info->ri_name != nullptr ? info->ri_name : "<NULL>";
}

} // namespace

errinfo *attr_typecheck(attr *a, const resinfo *info)
{
    if (a == nullptr || info == nullptr) return nullptr;
    errinfo *err = nullptr;
    if ((info->ri_flags & ATTRF_FIXED_TO_DEFAULTS) == ATTRF_FIXED_TO_DEFAULTS &&
        info->ri_defaults != nullptr) {
        if (vallist_cmp_exact(a->values, info->ri_defaults) != 0) {
            vallist_free(a->values);
            a->values = vallist_dup(info->ri_defaults);
            err = msg_create(32877, 35025, "%s must be %s%s", STX_KIND_TEXT, a->name, STX_KIND_TEXT,
                             info->ri_defaults->text, STX_KIND_TEXT, info->ri_defaults->next ? "..." : "");
        }
    }
    if ((info->ri_flags & ATTRF_NULLOK) && a->values != nullptr && a->values->next == nullptr &&
        a->values->text[0] == '\0') {
        vallist_free(a->values);
        a->values = nullptr;
    } else if (!(info->ri_flags & ATTRF_NULLOK) && a->values == nullptr) {
        a->values = vallist_dup(info->ri_defaults);
        err = first_of(err,
                       msg_create(84912, 35003, "Attribute '%s' must have a value", STX_KIND_TEXT, a->name));
    }
    if ((info->ri_flags & ATTRF_SINGLE) && a->values != nullptr && a->values->next != nullptr) {
        vallist_free(a->values->next);
        a->values->next = nullptr;
        err = first_of(err, msg_create(84913, 35024, "Attribute '%s' can take only a single value",
                                       STX_KIND_TEXT, a->name));
    }
    return err;
}

errinfo *hand_attr(void *data, attrlist *stored, void *object, int op, void *db, resinfo *info)
{
    (void)data;
    (void)db;
    attr *a = as_attr(object);
    if (op == HANDOP_TYPEATTR && info != nullptr) {
        if (info->ri_help == nullptr) info->ri_help = xstrdup(NO_HELP_TEXT);
        return nullptr;
    }
    if (info == nullptr || stored == nullptr || a == nullptr) {
        const char *t = attr_type_of(stored);
        return msg_create(84916, 35017, "Invalid argument for handling attribute '%s', type '%s'",
                          STX_KIND_TEXT, a != nullptr ? a->name : "<NULL>", STX_KIND_TEXT,
                          t != nullptr ? t : "<NULL>");
    }
    switch (op) {
    case HANDOP_UPDATEATTR:
        if (info->ri_flags & ATTRF_RO)
            return msg_create(2479, 35025, "%s is a read-only attribute", STX_KIND_TEXT, a->name);
        return nullptr;
    case HANDOP_RETREVATTR:
        if (a->values == nullptr) {
            attr *s = attrlist_find(*stored, a->name);
            if (s != nullptr && s != a) a->values = vallist_dup(s->values);
        }
        return nullptr;
    case HANDOP_CHECKATTR:
        return attr_typecheck(a, info);
    default:
        return nullptr;
    }
}

errinfo *hand_string(void *data, attrlist *stored, void *object, int op, void *db, resinfo *info)
{
    if (op == HANDOP_TYPEATTR && info != nullptr) {
        set_type(info, "string");
        if (data != nullptr) vallist_insert(&info->ri_defaults, (const char *)data);
    }
    attr *a = as_attr(object);
    if (op == HANDOP_RETREVATTR && Debug > 0 && a != nullptr) {
        bool named = false;
        for (const val *v = a->values; v != nullptr; v = v->next) {
            if (is_utf8_mbs(v->text)) continue;
            if (KP_DEBUG_ON(1)) {
                if (!named) debugprintf("I18N: name = %s\n", a->name);
                debugprintf("    not Unicode: \"%s\"\n", v->text);
            }
            named = true;
        }
    }
    return hand_attr(data, stored, object, op, db, info);
}

errinfo *hand_rostring(void *data, attrlist *stored, void *object, int op, void *db, resinfo *info)
{
    attr *a = as_attr(object);
    bool fixed = info != nullptr && (info->ri_flags & 0x121) == 0x121;
    if (op == HANDOP_UPDATEATTR || (op == HANDOP_CHECKATTR && fixed)) {
        if (op == HANDOP_CHECKATTR && a != nullptr && a->values == nullptr &&
            !(info->ri_flags & ATTRF_NULLOK))
            a->values = vallist_dup(info->ri_defaults);
        return without_ro(hand_string, data, stored, object, op, db, info);
    }
    return hand_string(data, stored, object, op, db, info);
}

errinfo *hand_limitstring(void *data, attrlist *stored, void *object, int op, void *db, resinfo *info)
{
    long limit = (long)(intptr_t)data;
    if (limit < 3) limit = 3;
    if (op == HANDOP_TYPEATTR) {
        if (info != nullptr) set_type(info, "string");
        return hand_attr(nullptr, stored, object, op, db, info);
    }
    attr *a = as_attr(object);
    errinfo *err = nullptr;
    if (op == HANDOP_CHECKATTR && a != nullptr) {
        for (val **link = &a->values; *link != nullptr; link = &(*link)->next) {
            if ((long)strlen((*link)->text) <= limit) continue;
            std::string cut((*link)->text, (size_t)limit - 3);
            cut += "...";
            val *next = (*link)->next;
            val *nv = val_new(cut.c_str());
            nv->next = next;
            val_free(*link);
            *link = nv;
            if (err != nullptr) err_free(err);
            err = msg_create(84917, 35017, "'%s' is longer than the maximum size [%ld bytes] allowed\n",
                             STX_KIND_TEXT, cut.c_str(), STX_KIND_LONG, std::to_string(limit).c_str());
        }
    }
    if (err != nullptr) return err;
    return hand_attr(nullptr, stored, object, op, db, info);
}

errinfo *hand_choice(void *data, attrlist *stored, void *object, int op, void *db, resinfo *info)
{
    attr *a = as_attr(object);
    if (op == HANDOP_TYPEATTR) {
        if (info == nullptr) return hand_attr(nullptr, stored, object, op, db, info);
        set_type(info, "choice");
        info->ri_flags |= ATTRF_FIXED;
        if (data == nullptr && info->ri_choices == nullptr)
            return msg_create(84918, 35017, "Invalid initialization for attribute '%s'", STX_KIND_TEXT,
                              name_of(a, info));
        if (data != nullptr) {
            vallist_free(info->ri_choices);
            info->ri_choices = vallist_dup((vallist)data);
        }
        return hand_attr(nullptr, stored, object, op, db, info);
    }
    if (op != HANDOP_CHECKATTR || a == nullptr || info == nullptr)
        return hand_attr(nullptr, stored, object, op, db, info);
    vallist choices = info->ri_choices;
    errinfo *err = nullptr;
    if (choices != nullptr && !((info->ri_flags & ATTRF_NULLOK) && a->values != nullptr &&
                                a->values->next == nullptr && a->values->text[0] == '\0')) {
        std::string bad =
            filter_values(a, [&](const char *t) { return vallist_find(choices, t) != nullptr; });
        if (refused(bad)) {
            std::string all;
            for (const val *c = choices; c != nullptr; c = c->next) {
                if (!all.empty()) all += ",";
                all += c->text;
            }
            if (all.size() > 128) all.resize(128);
            const char *shown = lookup_i18n_rname_val_attr(a->name);
            err = msg_create(100024, 35022, "'%s' invalid choice for '%s', valid values are '%s'.",
                             STX_KIND_TEXT, bad.c_str(), STX_KIND_TEXT, shown, STX_KIND_TEXT, all.c_str());
        }
    }
    errinfo *base = hand_attr(nullptr, stored, object, op, db, info);
    if (err != nullptr) {
        if (base != nullptr) err_free(base);
        return err;
    }
    return base;
}

errinfo *hand_number(void *data, attrlist *stored, void *object, int op, void *db, resinfo *info)
{
    if (op == HANDOP_TYPEATTR) {
        if (info != nullptr) {
            set_type(info, "number");
            info->ri_min = info->ri_max = 0;
            if ((intptr_t)data != 0)
                vallist_insert(&info->ri_defaults, std::to_string((intptr_t)data).c_str());
        }
        return hand_attr(nullptr, stored, object, op, db, info);
    }
    attr *a = as_attr(object);
    if (op == HANDOP_CHECKATTR && a != nullptr) {
        std::string bad = filter_values(a, [](const char *t) { return all_digits(t, 10); });
        if (refused(bad)) {
            bool too_long = bad.size() > 10 && all_digits(bad.substr(0, 11).c_str(), 11);
            if (too_long)
                return msg_create(84919, 35023, "The value of %s is too large for an unsigned 32-bit number",
                                  STX_KIND_TEXT, a->name);
            return msg_create(84920, 35023, "The value of %s is not a positive number", STX_KIND_TEXT,
                              a->name);
        }
    }
    return hand_attr(nullptr, stored, object, op, db, info);
}

errinfo *hand_uint64(void *data, attrlist *stored, void *object, int op, void *db, resinfo *info)
{
    if (op == HANDOP_TYPEATTR) return hand_number(data, stored, object, op, db, info);
    attr *a = as_attr(object);
    if (op == HANDOP_CHECKATTR && a != nullptr) {
        bool overflow = false;
        std::string bad = filter_values(a, [&](const char *t) {
            if (*t == '\0' || *t == '-' || *t == '+' || isspace((unsigned char)*t)) return false;
            char *end = nullptr;
            errno = 0;
            unsigned long long v = strtoull(t, &end, 10);
            (void)v;
            if (*end != '\0') return false;
            if (errno == ERANGE) {
                if (!overflow) overflow = true;
                return false;
            }
            return true;
        });
        if (refused(bad)) {
            if (overflow && strspn(bad.c_str(), "0") != bad.size())
                return msg_create(84921, 35023, "The value of %s is too large for an unsigned 64-bit number",
                                  STX_KIND_TEXT, a->name);
            return msg_create(84920, 35023, "The value of %s is not a positive number", STX_KIND_TEXT,
                              a->name);
        }
    }
    return hand_attr(nullptr, stored, object, op, db, info);
}

errinfo *hand_range(void *data, attrlist *stored, void *object, int op, void *db, resinfo *info)
{
    attr *a = as_attr(object);
    if (op == HANDOP_TYPEATTR) {
        if (info == nullptr) return hand_attr(nullptr, stored, object, op, db, info);
        set_type(info, "number");
        info->ri_min = info->ri_max = 0;
        vallist r = (vallist)data;
        if (r != nullptr) {
            auto ok = [](const val *v) {
                return v != nullptr && (isdigit((unsigned char)v->text[0]) || v->text[0] == '-');
            };
            if (!ok(r) || !ok(r->next))
                return msg_create(84922, 35017, "Illegal range for attribute '%s'", STX_KIND_TEXT,
                                  name_of(a, info));
            info->ri_min = (int32_t)strtol(r->text, nullptr, 10);
            info->ri_max = (int32_t)strtol(r->next->text, nullptr, 10);
        }
        return hand_attr(nullptr, stored, object, op, db, info);
    }
    if (op == HANDOP_CHECKATTR && a != nullptr && info != nullptr) {
        errinfo *err = nullptr;
        for (val **link = &a->values; *link != nullptr;) {
            long v = 0;
            errinfo *e = nullptr;
            if (!complete_long((*link)->text, &v))
                e = msg_create(84923, 35023, "The value of %s is not a number", STX_KIND_TEXT, a->name);
            else if (v < info->ri_min || v > info->ri_max)
                e = msg_create(87038, 35023, "The value of %s is out of range [%d to %d].", STX_KIND_TEXT,
                               a->name, STX_KIND_INT, std::to_string(info->ri_min).c_str(), STX_KIND_INT,
                               std::to_string(info->ri_max).c_str());
            if (e == nullptr) {
                link = &(*link)->next;
                continue;
            }
            val *gone = *link;
            *link = gone->next;
            val_free(gone);
            if (err != nullptr) err_free(err);
            err = e;
        }
        if (err != nullptr) return err;
    }
    return hand_attr(nullptr, stored, object, op, db, info);
}

errinfo *hand_statistics(void *data, attrlist *stored, void *object, int op, void *db, resinfo *info)
{
    svc_stat_rec *rec = (svc_stat_rec *)data;
    if (rec == nullptr)
        return msg_create(84925, 35017,
                          "Unable to handle attribute 'statistics': the statistics structure is null.");
    attr *a = as_attr(object);
    if (op == HANDOP_TYPEATTR) {
        if (info != nullptr) {
            set_type(info, "statistics");
            info->ri_flags |= ATTRF_RO | ATTRF_DYNAMIC;
            if (info->ri_help == nullptr)
                info->ri_help = xstrdup("A list of names and values in the form: name=value. The name "
                                        "'elapsed'\ngives the number of "
                                        "seconds since statistics counting started. A value can\nhave an "
                                        "optional range represented by "
                                        "'/number' following the value.");
        }
        rec->ss_start = time(nullptr);
        return nullptr;
    }
    if (op == HANDOP_RETREVATTR) {
        if (a != nullptr) {
            vallist_free(a->values);
            a->values =
                svc_stats(rec->ss_names, rec->ss_values, rec->ss_last, (long)(time(nullptr) - rec->ss_start));
        }
        return nullptr;
    }
    return hand_attr(nullptr, stored, object, op, db, info);
}

errinfo *hand_server_statistics(void *data, attrlist *stored, void *object, int op, void *db, resinfo *info)
{
    svc_server_stat_rec *rec = (svc_server_stat_rec *)data;
    if (rec == nullptr)
        return msg_create(
            84926, 35017,
            "Unable to handle attribute 'server statistics': the server statistics structure is null.");
    attr *a = as_attr(object);
    if (op == HANDOP_TYPEATTR && info != nullptr) {
        set_type(info, "statistics");
        info->ri_flags |= ATTRF_RO | ATTRF_DYNAMIC;
        if (info->ri_help == nullptr)
            info->ri_help = xstrdup(
                "A list of names and values in the form: name=value. The name 'elapsed'\ngives the number of "
                "seconds since statistics counting started. A value can\nhave an optional range represented "
                "by "
                "'/number' following the value.");
        rec->sss_start = time(nullptr);
    }
    if ((op == HANDOP_RETREVATTR || op == HANDOP_TYPEATTR) && a != nullptr) {
        vallist_free(a->values);
        a->values =
            svc_server_stats(rec->sss_names, rec->sss_counters, (long)(time(nullptr) - rec->sss_start));
    }
    return hand_attr(nullptr, stored, object, op, db, info);
}

#define USER_RO(name, base)                                                                                  \
    errinfo *name(void *data, attrlist *stored, void *object, int op, void *db, resinfo *info)               \
    {                                                                                                        \
        if (op == HANDOP_UPDATEATTR) return without_ro(base, data, stored, object, op, db, info);            \
        return base(data, stored, object, op, db, info);                                                     \
    }
USER_RO(hand_user_RO_string, hand_string)
USER_RO(hand_user_RO_number, hand_number)
USER_RO(hand_user_RO_choice, hand_choice)
USER_RO(hand_user_RO_yesno, hand_yesno)
USER_RO(hand_user_RO_text, hand_text)
#undef USER_RO

errinfo *hand_time(void *data, attrlist *stored, void *object, int op, void *db, resinfo *info)
{
    attr *a = as_attr(object);
    if (op == HANDOP_CHECKATTR && a != nullptr && a->values != nullptr) {
        const char *v = a->values->text;
        size_t n = strlen(v);
        std::string shown = n > 15 ? std::string(v, 14) + "..." : std::string(v);
        int h = -1, m = -1;
        char tail = 0;
        if (n <= 5 && sscanf(v, "%d:%d%c", &h, &m, &tail) == 2 && strchr(v, ':') != nullptr &&
            isdigit((unsigned char)v[0])) {
            if (h < 0 || h > 23 || m < 0 || m > 59)
                return msg_create(71175, 35005,
                                  "Invalid %s '%s', valid hours are 0 to 23 and minutes are 0 to 59",
                                  STX_KIND_TEXT, a->name, STX_KIND_TEXT, shown.c_str());
            char buf[16];
            snprintf(buf, sizeof buf, "%02d:%02d", h, m);
            val_update(&a->values, buf);
        } else {
            return msg_create(71174, 35005, "Invalid %s '%s', must be hh:mm", STX_KIND_TEXT, a->name,
                              STX_KIND_TEXT, shown.c_str());
        }
    }
    return hand_string(data, stored, object, op, db, info);
}

errinfo *hand_bxrdate(void *data, attrlist *stored, void *object, int op, void *db, resinfo *info)
{
    attr *a = as_attr(object);
    if ((op == HANDOP_UPDATEATTR || op == HANDOP_CHECKATTR) && a != nullptr && a->values != nullptr &&
        a->values->text[0] != '\0' && bxr_getdate(a->values->text) <= 0) {
        errinfo *err = msg_create(11528, 35003, "Illegal date format '%s' for %s", STX_KIND_TEXT,
                                  a->values->text, STX_KIND_TEXT, a->name);
        if (op == HANDOP_CHECKATTR) {
            vallist_free(a->values);
            a->values = nullptr;
        }
        return err;
    }
    return hand_string(data, stored, object, op, db, info);
}

errinfo *hand_address(void *data, attrlist *stored, void *object, int op, void *db, resinfo *info)
{
    attr *a = as_attr(object);
    if (op == HANDOP_CHECKATTR) {
        if (errinfo *e = need_value(a, info, name_of(a, info))) return e;
        for (const val *v = a != nullptr ? a->values : nullptr; v != nullptr; v = v->next)
            if (!kp_inet_isvalidaddr(v->text))
                return msg_create(85706, 30005, "%s is not a valid internet address", STX_KIND_TEXT, v->text);
    }
    return hand_string(data, stored, object, op, db, info);
}

static errinfo *port_check(attr *a, const resinfo *info, long low, int msgid, const char *form)
{
    if (errinfo *e = need_value(a, info, name_of(a, info))) return e;
    for (const val *v = a != nullptr ? a->values : nullptr; v != nullptr; v = v->next) {
        long n = 0;
        if (!isdigit((unsigned char)v->text[0]) || !complete_long(v->text, &n) || n < low || n > 65535)
            return msg_create(msgid, 30005, form, STX_KIND_TEXT, v->text);
    }
    return nullptr;
}

errinfo *hand_unreserved_port(void *data, attrlist *stored, void *object, int op, void *db, resinfo *info)
{
    if (op == HANDOP_CHECKATTR)
        if (errinfo *e =
                port_check(as_attr(object), info, 1024, 85707,
                           "%s is not a valid unreserved internet port number within the range: 1024-65535"))
            return e;
    return hand_string(data, stored, object, op, db, info);
}

errinfo *hand_port(void *data, attrlist *stored, void *object, int op, void *db, resinfo *info)
{
    if (op == HANDOP_CHECKATTR)
        if (errinfo *e = port_check(as_attr(object), info, 0, 85708,
                                    "%s is not a valid internet port number within the range: 0-65535"))
            return e;
    return hand_string(data, stored, object, op, db, info);
}

errinfo *hand_address_with_prefix(void *data, attrlist *stored, void *object, int op, void *db, resinfo *info)
{
    attr *a = as_attr(object);
    if (op == HANDOP_CHECKATTR) {
        if (errinfo *e = need_value(a, info, name_of(a, info))) return e;
        if (a != nullptr && a->values != nullptr) {
            char *host = nullptr;
            kp_inet_addr mask;
            errinfo *pe = parse_network_entry(a->values->text, &host, &mask);
            free(host);
            if (pe != nullptr || strchr(a->values->text, '/') == nullptr) {
                if (pe != nullptr) err_free(pe);
                return msg_create(89237, 30005,
                                  "Attribute '%s' must be in the form: <network address>/<prefix>",
                                  STX_KIND_TEXT, a->name);
            }
        }
    }
    return hand_string(data, stored, object, op, db, info);
}
