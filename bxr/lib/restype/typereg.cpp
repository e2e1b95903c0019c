/*
** The registry of served resource types and its dispatch: registration,
** query and retrieve handler lists, resource operations, updates and
** creates, the change log and the audit entries.
*/
#include "bxr/lib/restype/typereg.h"

#include "bxr/lib/rap/rap_state.h"
#include "bxr/lib/rap/rapcrypt.h"
#include "bxr/lib/resdb/auditlog.h"
#include "bxr/lib/restype/attrhand.h"
#include "bxr/lib/restype/reqauth.h"
#include "bxr/lib/restype/typeinfo.h"
#include "liblocal/debug.h"
#include "liblocal/kp_alloc.h"
#include "liblocal/kp_attrtext.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_string.h"
#include "liblocal/kp_time.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace
{

const char NO_TYPE_HELP[] = "No resource type information is available.";

/* The caller of the resource operation being dispatched on this thread (set by reshand_call_log). */
thread_local const krzmauth_parms *Current_caller;

errinfo *rap_err(int number)
{
    return err_set(3, number);
}

bool is_rap_err(const errinfo *e, int number)
{
    return e != nullptr && ERR_CODE_TYPE(e->code) == 3 && ERR_CODE_NUMBER(e->code) == number;
}

/* A list whose order matters and whose names may repeat: appended at the tail. */
void pairs_append(attrlist *list, const char *name, vallist values)
{
    attr *a = attr_new(name, nullptr);
    a->values = vallist_dup(values);
    attr **tail = list;
    while (*tail != nullptr)
        tail = &(*tail)->next;
    *tail = a;
}

errinfo *call_res(type_desc *t, attrlist *stored, attrlist *res, int op)
{
    if (t->td_fn == nullptr) return nullptr;
    return t->td_fn(t->td_data, stored, res, op, t->td_db, nullptr);
}

errinfo *call_attr(attrhand *h, attrlist *stored, attr *a, int op)
{
    return h->ah_fn(h->ah_data, stored, a, op, h->ah_db, h->ah_info);
}

handnode **list_of(int query)
{
    rap_p *p = get_rap_p_varp();
    handnode **list = query ? &p->rp_queryhands : &p->rp_retrvhands;
    if (*list == nullptr) {
        handnode *n = (handnode *)xcalloc(1, sizeof *n);
        if (query)
            n->hn_query = queryhand_types;
        else
            n->hn_retrv = retrvhand_types;
        *list = n;
    }
    return list;
}

handnode *hand_insert(int query, void *db, query_handler_fn q, retrv_handler_fn r, void *data, int append)
{
    handnode **list = list_of(query);
    handnode *n = (handnode *)xcalloc(1, sizeof *n);
    n->hn_query = q;
    n->hn_retrv = r;
    n->hn_data = data;
    n->hn_db = db;
    if (append) {
        handnode **tail = list;
        while (*tail != nullptr)
            tail = &(*tail)->next;
        *tail = n;
    } else {
        n->next = *list;
        *list = n;
    }
    return n;
}

/* The query text of a reference: "name: v1 v2; name2: v" as the description carries it. */
std::string query_text(attrlist q)
{
    std::string out;
    for (const attr *a = q; a != nullptr; a = a->next) {
        if (!out.empty()) out += "; ";
        out += a->name;
        out += ":";
        for (const val *v = a->values; v != nullptr; v = v->next) {
            out += " ";
            out += v->text;
        }
    }
    return out;
}

const char *first_of(attrlist list, const char *name, const char *fallback)
{
    attr *a = attrlist_find(list, name);
    return a != nullptr && a->values != nullptr ? a->values->text : fallback;
}

void recover_requestor(const char *type, attrlist *res)
{
    if (strcasecmp(type, "BXR recover") != 0) return;
    const char *user = Current_caller != nullptr && Current_caller->user != nullptr ? Current_caller->user
                                                                                    : "non-user modification";
    attrlist_set(res, "recover requestor", user);
}

bool hidden_in_log(const type_desc *t, const char *name)
{
    if (strcasecmp(name, "datazone pass phrase") == 0) return true;
    const attrhand *h = attrhand_find(t, name);
    return h != nullptr && h->ah_info != nullptr && (h->ah_info->ri_flags & ATTRF_ENCRYPT);
}

bool dynamic_attr(const type_desc *t, const char *name)
{
    const attrhand *h = attrhand_find(t, name);
    return h != nullptr && h->ah_info != nullptr && (h->ah_info->ri_flags & ATTRF_DYNAMIC);
}

/* Writes one change-log entry: the header line, then the attributes (hidden values masked). */
void log_entry(const type_desc *t, int msgid, const char *form, const krzmauth_parms *id, const char *type,
               const char *name, attrlist list, bool with_name)
{
    rap_hooks *h = rap_get_hooks();
    FILE *f = h->log_stream;
    bool close_it = false;
    if (f == nullptr && h->log_name != nullptr) {
        int fd = open(h->log_name, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        f = fd >= 0 ? fdopen(fd, "a") : nullptr;
        if (f == nullptr && fd >= 0) close(fd);
        close_it = f != nullptr;
    }
    if (f == nullptr) f = stderr;
    char when[256];
    i18n_nctime(time(nullptr), when, sizeof when);
    const char *user = id != nullptr && id->user != nullptr ? id->user : "";
    const char *host = id != nullptr && id->host != nullptr ? id->host : "";
    std::string text;
    const char *rendered =
        with_name ? render_string(msgid, nullptr, form, STX_KIND_TEXT, "MONITOR_RAP", STX_KIND_USER, user,
                                  STX_KIND_HOST, host, STX_KIND_TEXT, type, STX_KIND_TEXT, name)
                  : render_string(msgid, nullptr, form, STX_KIND_TEXT, "MONITOR_RAP", STX_KIND_USER, user,
                                  STX_KIND_HOST, host, STX_KIND_TEXT, type);
    fprintf(f, "-----------------\n%s %s", when, rendered != nullptr ? rendered : "");
    for (const attr *a = list; a != nullptr; a = a->next)
        attr_print(f, a, hidden_in_log(t, a->name) ? ATTR_HIDE_VALUES : 0);
    fflush(f);
    if (close_it) fclose(f);
}

bool logged_caller(const krzmauth_parms *id)
{
    return id != nullptr && (id->appid == 22 || id->appid == 0 || id->appid == 1);
}

audit_requester requester_of(const krzmauth_parms *id)
{
    audit_requester r;
    kp_strlcpy(r.ar_user, id != nullptr && id->user != nullptr ? id->user : "UNKNOWN", sizeof r.ar_user);
    kp_strlcpy(r.ar_host, id != nullptr && id->host != nullptr ? id->host : "UNKNOWN", sizeof r.ar_host);
    return r;
}

/* Re-encrypts the encrypted attributes of every resource with the noted key, then makes it current. */
void reencrypt_with_new_key()
{
    rap_hooks *h = rap_get_hooks();
    if (!h->new_key_set) return;
    h->new_key_set = 0;
    const unsigned char *cur = rap_get_s_crypt_key();
    if (cur != nullptr && memcmp(cur, h->new_key, RAP_NEWKEY_LEN) == 0) return;
    unsigned char newkey[RAP_NEWKEY_LEN];
    memcpy(newkey, h->new_key, sizeof newkey);
    for (type_desc *t = get_rap_p_varp()->rp_types; t != nullptr; t = t->next) {
        bool any = false;
        for (attrhand *a = t->td_hands; a != nullptr; a = a->next)
            if (a->ah_info != nullptr && (a->ah_info->ri_flags & ATTRF_ENCRYPT)) any = true;
        if (!any) continue;
        attrlist q = attrlist_build("type", t->td_name, nullptr, nullptr);
        residlist *ids = nullptr;
        errinfo *err = queryhand_call(q, &ids, nullptr, 0x7ffffff);
        attrlist_free(q);
        if (err != nullptr) {
            msg_print(
                101485, 52000, MSG_DEST_STDERR,
                "Unable to query RAP database during update operation on ciphertexts for resource type %s "
                "with new key: %s\n",
                STX_KIND_TEXT, t->td_name, STX_KIND_ERRTEXT, err->text ? err->text : "");
            err_free(err);
            continue;
        }
        for (residlist *i = ids; i != nullptr; i = i->next) {
            resource r = {};
            r.res_id = i->ril_id;
            if ((err = retrvhand_call(&r, nullptr, 0)) != nullptr) {
                err_free(err);
                attrlist_free(r.res_attrs);
                continue;
            }
            bool changed = false;
            for (attrhand *a = t->td_hands; a != nullptr; a = a->next) {
                if (a->ah_info == nullptr || !(a->ah_info->ri_flags & ATTRF_ENCRYPT)) continue;
                attr *v = attrlist_find(r.res_attrs, a->ah_info->ri_name);
                if (v == nullptr || v->values == nullptr) continue;
                err = rap_s_decrypt(v->values);
                if (err == nullptr) err = rap_s_encrypt_withkey(&v->values, newkey, RAP_NEWKEY_LEN);
                if (err != nullptr) {
                    msg_print(101484, 52000, MSG_DEST_STDERR,
                              "Unable to operate on ciphertext for attribute %s in resource %s for resource "
                              "type %s "
                              "with new key. Re-enter the value for the attribute to solve this error: %s\n",
                              STX_KIND_TEXT, v->name, STX_KIND_TEXT, first_of(r.res_attrs, "name", "unknown"),
                              STX_KIND_TEXT, t->td_name, STX_KIND_ERRTEXT, err->text ? err->text : "");
                    err_free(err);
                    continue;
                }
                changed = true;
            }
            if (changed && (err = call_res(t, &r.res_attrs, &r.res_attrs, HANDOP_UPDATERES)) != nullptr) {
                msg_print(
                    101420, 52000, MSG_DEST_STDERR,
                    "Unable to update RAP database for updated ciphertext for resource type %s with new key: "
                    "%s\n",
                    STX_KIND_TEXT, t->td_name, STX_KIND_ERRTEXT, err->text ? err->text : "");
                err_free(err);
            }
            attrlist_free(r.res_attrs);
        }
        residlist_free(ids);
    }
    rap_set_s_crypt_key(newkey);
}

/* The dispatch of reshand_call; *changes receives what the change log lists. */
errinfo *dispatch(const char *type, attrlist *res, attrlist *stored, int op, attrlist *changes)
{
    if (res == nullptr)
        return msg_create(84904, 35017, "Unable to call resource handler: the resource is null.");
    if (op > 31)
        return msg_create(84905, 35017,
                          "Unable to call resource handler: the handler operation type is invalid.");
    type_desc *t = type_find(type);
    if (t == nullptr) return rap_err(RAP_ERR_NO_SUCH_TYPE);
    if ((op == HANDOP_CREATERES || op == HANDOP_DELETERES) && (t->td_flags & TYPEF_RO))
        return msg_create(84906, 35025,
                          "Unable to create or delete resource: resource type '%s' is read-only.",
                          STX_KIND_TEXT, t->td_name);
    attrlist scratch = nullptr;
    if (stored == nullptr) stored = &scratch;
    errinfo *err = nullptr;
    switch (op) {
    case HANDOP_CREATERES:
        recover_requestor(t->td_name, res);
        err = update_attrs_for_create(t, res, stored, changes, Current_caller);
        if (err == nullptr) {
            err = call_res(t, stored, res, HANDOP_CREATERES);
            if (err != nullptr && rap_get_hooks()->create_failed != nullptr)
                rap_get_hooks()->create_failed(changes != nullptr ? *changes : *res);
        }
        break;
    case HANDOP_UPDATERES:
        recover_requestor(t->td_name, res);
        rap_get_hooks()->new_key_set = 0;
        err = update_attrs(t, res, stored, changes != nullptr, changes, 0);
        if (is_rap_err(err, RAP_ERR_NO_SUCH_ATTR)) {
            err_free(err);
            err = nullptr;
            break;
        }
        if (err == nullptr) err = call_res(t, stored, res, HANDOP_UPDATERES);
        if (err == nullptr) reencrypt_with_new_key();
        break;
    case HANDOP_DELETERES: {
        rap_hooks *h = rap_get_hooks();
        if (h->before_delete != nullptr && (err = h->before_delete(res)) != nullptr) break;
        if (changes != nullptr)
            for (const attr *a = *res; a != nullptr; a = a->next)
                if (!dynamic_attr(t, a->name)) pairs_append(changes, a->name, a->values);
        err = call_res(t, stored, res, HANDOP_DELETERES);
        if (err != nullptr && h->before_delete != nullptr && h->undo != nullptr)
            h->undo(changes ? *changes : *res);
        break;
    }
    case HANDOP_INITRES:
        for (attrhand *h = t->td_hands; h != nullptr; h = h->next) {
            errinfo *e = call_attr(h, stored, attrlist_find(*res, h->ah_info->ri_name), HANDOP_INITATTR);
            if (e != nullptr && err == nullptr)
                err = e;
            else if (e != nullptr)
                err_free(e);
        }
        if (err == nullptr) err = call_res(t, stored, res, HANDOP_INITRES);
        break;
    case HANDOP_CHECKRES: {
        attrlist fresh = nullptr;
        for (attrhand *h = t->td_hands; h != nullptr; h = h->next) {
            const char *n = h->ah_info->ri_name;
            attr *have = attrlist_find(*res, n);
            if (have != nullptr) {
                attrlist_setlist(&fresh, n, have->values);
                continue;
            }
            attr *a = attrlist_setlist(&fresh, n, h->ah_info->ri_defaults);
            if ((h->ah_info->ri_flags & ATTRF_ENCRYPT) && a->values != nullptr) {
                errinfo *e = rap_s_encrypt(&a->values);
                if (e != nullptr) {
                    msg_print(101055, 32000, MSG_DEST_STDERR,
                              "Unable to set encrypted default values of attribute '%s' of resource '%s': %s",
                              STX_KIND_TEXT, n, STX_KIND_TEXT, first_of(*res, "name", "unknown"),
                              STX_KIND_ERRTEXT, e->text ? e->text : "");
                    err_free(e);
                    vallist_free(a->values);
                    a->values = nullptr;
                }
            }
        }
        for (attrhand *h = t->td_hands; h != nullptr; h = h->next) {
            errinfo *e = call_attr(h, stored, attrlist_find(fresh, h->ah_info->ri_name), HANDOP_CHECKATTR);
            if (e != nullptr && err == nullptr)
                err = e;
            else if (e != nullptr)
                err_free(e);
        }
        attrlist_sort(&fresh);
        if (attrlist_equal(fresh, *res)) {
            attrlist_free(fresh);
        } else {
            attrlist_free(*res);
            *res = fresh;
            if (err == nullptr) err = rap_err(RAP_ERR_NO_SUCH_ATTR);
        }
        if (err == nullptr) err = call_res(t, stored, res, HANDOP_CHECKRES);
        break;
    }
    default:
        err = call_res(t, stored, res, op);
        break;
    }
    attrlist_free(scratch);
    return err;
}

} // namespace

rap_hooks *rap_get_hooks(void)
{
    rap_p *p = get_rap_p_varp();
    if (p->rp_hooks == nullptr) {
        p->rp_hooks = (rap_hooks *)xcalloc(1, sizeof(rap_hooks));
        static const rap_hooks_owner registry = {rap_hooks_free};
        rap_set_hooks_owner(&registry);
    }
    return p->rp_hooks;
}

void rap_hooks_free(rap_hooks *h)
{
    if (h == nullptr) return;
    free(h->log_name);
    if (h->log_stream != nullptr) fclose(h->log_stream);
    free(h);
}

const char *rap_op_to_str(int op)
{
    switch (op) {
    case HANDOP_CREATERES:
        return "HANDOP_CREATERES";
    case HANDOP_DELETERES:
        return "HANDOP_DELETERES";
    case HANDOP_UPDATERES:
        return "HANDOP_UPDATERES";
    case HANDOP_INITRES:
        return "HANDOP_INITRES";
    case HANDOP_CHECKRES:
        return "HANDOP_CHECKRES";
    case HANDOP_UPDATEATTR:
        return "HANDOP_UPDATEATTR";
    case HANDOP_RETREVATTR:
        return "HANDOP_RETREVATTR";
    case HANDOP_CHECKATTR:
        return "HANDOP_CHECKATTR";
    case HANDOP_INITATTR:
        return "HANDOP_INITATTR";
    case HANDOP_TYPEATTR:
        return "HANDOP_TYPEATTR";
    default:
        return "Unknown rap operation";
    }
}

type_desc *type_init(const char *name, uint32_t flags, const char *help, void *db, rap_handler_fn fn,
                     void *data, vallist classes, vallist table)
{
    if (name == nullptr) return nullptr;
    rap_p *p = get_rap_p_varp();
    for (type_desc *t = p->rp_types; t != nullptr; t = t->next)
        if (strcasecmp(t->td_name, name) == 0) return t;
    type_desc *t = (type_desc *)xcalloc(1, sizeof *t);
    t->td_name = xstrdup(name);
    t->td_flags = flags;
    t->td_db = db;
    t->td_fn = fn;
    t->td_data = data;
    resid_set(&t->td_id);
    t->td_classes = vallist_dup(classes);
    t->td_table = vallist_dup(table);
    attrlist_set(&t->td_desc, "type", "type");
    attrlist_set(&t->td_desc, "type name", name);
    attrlist_set(&t->td_desc, "type help", help != nullptr ? help : NO_TYPE_HELP);
    attrlist_setlist(&t->td_desc, "type table", t->td_table);
    attrlist_setlist(&t->td_desc, "type classes", t->td_classes);
    attrlist_add(&t->td_desc, "type references", nullptr);
    type_desc **tail = &p->rp_types;
    while (*tail != nullptr)
        tail = &(*tail)->next;
    *tail = t;
    if (p->rp_last_type == nullptr) p->rp_last_type = t;
    vallist defaults = vallist_build(name, nullptr);
    attrhand_set(t, "type", ATTRF_RO | ATTRF_SINGLE, help, defaults, hand_string, nullptr);
    vallist_free(defaults);
    return t;
}

void attrhand_set(type_desc *t, const char *name, uint32_t flags, const char *help, vallist defaults,
                  rap_handler_fn fn, void *data)
{
    if (t == nullptr || name == nullptr || fn == nullptr || attrhand_find(t, name) != nullptr) return;
    resinfo *info = resinfo_new();
    info->ri_name = xstrdup(name);
    info->ri_flags = flags;
    info->ri_help = help != nullptr ? xstrdup(help) : nullptr;
    info->ri_defaults = vallist_dup(defaults);
    if (info_class_of(t->td_name, name, &info->ri_class, &info->ri_subclass, &info->ri_weight) != 0) {
        info->ri_class = xstrdup(NOT_DEFINED);
        info->ri_subclass = xstrdup(NOT_DEFINED);
    }
    if (strlen(info->ri_class) > 64) info->ri_class[64] = '\0';
    if (info->ri_subclass != nullptr && strlen(info->ri_subclass) > 64) info->ri_subclass[64] = '\0';
    errinfo *err = fn(data, &t->td_desc, nullptr, HANDOP_TYPEATTR, t->td_db, info);
    if (err != nullptr) err_free(err);
    if (strcasecmp(name, "type") != 0) {
        attr *text = resinfo_to_info(info);
        attrlist_setlist(&t->td_desc, name, text->values);
        attr_elem_free(text);
    }
    attrlist_add(&t->td_desc, "type attributes", name);
    if (info->ri_ref != nullptr) {
        attrlist_add(&t->td_desc, "type references", name);
        attrlist_add(&t->td_desc, "type references", query_text(info->ri_ref->rr_query).c_str());
        attrlist_add(&t->td_desc, "type references", info->ri_ref->rr_attr ? info->ri_ref->rr_attr : "name");
    }
    attrhand *h = (attrhand *)xcalloc(1, sizeof *h);
    h->ah_fn = fn;
    h->ah_data = data;
    h->ah_db = t->td_db;
    h->ah_info = info;
    attrhand **link = &t->td_hands;
    while (*link != nullptr && strcasecmp((*link)->ah_info->ri_name, name) < 0)
        link = &(*link)->next;
    h->next = *link;
    *link = h;
}

handnode *queryhand_add(void *db, query_handler_fn fn, void *data, int append)
{
    return hand_insert(1, db, fn, nullptr, data, append);
}

handnode *queryhand_set(void *db, query_handler_fn fn, void *data)
{
    return hand_insert(1, db, fn, nullptr, data, 0);
}

handnode *retrvhand_add(void *db, retrv_handler_fn fn, void *data, int append)
{
    return hand_insert(0, db, nullptr, fn, data, append);
}

handnode *retrvhand_set(void *db, retrv_handler_fn fn, void *data)
{
    return hand_insert(0, db, nullptr, fn, data, 0);
}

errinfo *queryhand_types(void *data, attrlist query, residlist **ids, int64_t *mtime, uint32_t limit,
                         void *db)
{
    (void)data;
    (void)mtime;
    (void)db;
    attr *qt = attrlist_find(query, "type");
    if (qt == nullptr || qt->values == nullptr || strcasecmp(qt->values->text, "type") != 0) return nullptr;
    rap_p *p = get_rap_p_varp();
    if (limit == 1 && p->rp_last_type != nullptr && attrlist_match(query, p->rp_last_type->td_desc)) {
        residlist_add(ids, &p->rp_last_type->td_id, p->rp_last_type->td_id.rid_seq);
        return nullptr;
    }
    uint32_t n = 0;
    for (type_desc *t = p->rp_types; t != nullptr && (limit == 0 || n < limit); t = t->next) {
        if (!attrlist_match(query, t->td_desc)) continue;
        residlist_add(ids, &t->td_id, t->td_id.rid_seq);
        p->rp_last_type = t;
        n++;
    }
    return nullptr;
}

errinfo *retrvhand_types(void *data, resource *r, attrlist select, void *db)
{
    (void)data;
    (void)db;
    rap_p *p = get_rap_p_varp();
    type_desc *found = nullptr;
    if (p->rp_last_type != nullptr && resnum_cmp(&p->rp_last_type->td_id, &r->res_id) == 0)
        found = p->rp_last_type;
    for (type_desc *t = p->rp_types; found == nullptr && t != nullptr; t = t->next)
        if (resnum_cmp(&t->td_id, &r->res_id) == 0) found = t;
    if (found == nullptr) return rap_err(RAP_ERR_NO_SUCH_RESOURCE);
    if (!(found->td_flags & TYPEF_REFCURRENT)) {
        for (attrhand *h = found->td_hands; h != nullptr; h = h->next) {
            if (h->ah_info->ri_ref == nullptr || strcasecmp(h->ah_info->ri_name, "type") == 0) continue;
            attr *text = resinfo_to_info(h->ah_info);
            attrlist_setlist(&found->td_desc, h->ah_info->ri_name, text->values);
            attr_elem_free(text);
        }
        found->td_flags |= TYPEF_REFCURRENT;
    }
    attrlist_free(r->res_attrs);
    r->res_attrs = select != nullptr ? attrlist_copy(select, found->td_desc) : attrlist_dup(found->td_desc);
    r->res_id = found->td_id;
    return nullptr;
}

errinfo *queryhand_call(attrlist query, residlist **ids, int64_t *mtime, uint32_t limit)
{
    if (ids == nullptr)
        return msg_create(84907, 35017, "Unable to call query handlers: the resource ID list is null.");
    residlist **tail = ids;
    while (*tail != nullptr)
        tail = &(*tail)->next;
    residlist *collected = nullptr;
    residlist **ctail = &collected;
    for (handnode *n = *list_of(1); n != nullptr; n = n->next) {
        if (n->hn_query == nullptr) continue;
        residlist *got = nullptr;
        errinfo *err = n->hn_query(n->hn_data, query, &got, mtime, limit, n->hn_db);
        if (err != nullptr) {
            residlist_free(got);
            residlist_free(collected);
            return err;
        }
        *ctail = got;
        while (*ctail != nullptr)
            ctail = &(*ctail)->next;
    }
    *tail = collected;
    return nullptr;
}

errinfo *retrvhand_call(resource *r, attrlist select, int op)
{
    (void)op;
    if (r == nullptr)
        return msg_create(84908, 35017, "Unable to call retrieve handlers: the resource is null.");
    attrlist_free(r->res_attrs);
    r->res_attrs = nullptr;
    errinfo *last = nullptr;
    handnode *answered = nullptr;
    for (handnode *n = *list_of(0); n != nullptr; n = n->next) {
        if (n->hn_retrv == nullptr) continue;
        if (last != nullptr) err_free(last);
        last = n->hn_retrv(n->hn_data, r, select, n->hn_db);
        if (last == nullptr) {
            answered = n;
            break;
        }
        if (!is_rap_err(last, RAP_ERR_NO_SUCH_RESOURCE)) return last;
    }
    if (answered == nullptr) return last != nullptr ? last : rap_err(RAP_ERR_NO_SUCH_RESOURCE);
    if (answered->hn_retrv == retrvhand_types && rap_get_hooks()->after_retrieve != nullptr)
        rap_get_hooks()->after_retrieve(r);
    attr *ta = attrlist_find(r->res_attrs, "type");
    if (ta == nullptr || ta->values == nullptr)
        return msg_create(84909, 35017, "No type in internal resource");
    type_desc *t = type_find(ta->values->text);
    if (t == nullptr) return nullptr;
    for (attrhand *h = t->td_hands; h != nullptr; h = h->next) {
        if (!(h->ah_info->ri_flags & (ATTRF_DYNAMIC | ATTRF_ENCRYPT))) continue;
        if (select != nullptr && attrlist_find(select, h->ah_info->ri_name) == nullptr) continue;
        attr *a = attrlist_find(r->res_attrs, h->ah_info->ri_name);
        if (a == nullptr && (h->ah_info->ri_flags & ATTRF_DYNAMIC))
            a = attrlist_add(&r->res_attrs, h->ah_info->ri_name, nullptr);
        if (a == nullptr) continue;
        errinfo *err = call_attr(h, &r->res_attrs, a, HANDOP_RETREVATTR);
        if (err != nullptr) return err;
    }
    return nullptr;
}

errinfo *update_attrs(type_desc *t, attrlist *res, attrlist *stored, int want_changes, attrlist *changes,
                      int dry_run)
{
    if (want_changes && changes == nullptr) return rap_err(RAP_ERR_NULL_ARG);
    if (res == nullptr || *res == nullptr) return rap_err(RAP_ERR_NO_SUCH_ATTR);
    attrlist empty = nullptr;
    if (stored == nullptr) stored = &empty;
    attrlist collected = nullptr;
    errinfo *err = nullptr;
    for (attr *a = *res; a != nullptr && err == nullptr; a = a->next) {
        attrhand *h = attrhand_find(t, a->name);
        if (h == nullptr) continue;
        err = call_attr(h, stored, a, HANDOP_CHECKATTR);
        if (err == nullptr && (h->ah_info->ri_flags & ATTRF_ENCRYPT) && a->values != nullptr)
            err = rap_s_encrypt(&a->values);
    }
    if (err == nullptr) {
        attrlist_sort(res);
        err = call_res(t, stored, res, HANDOP_CHECKRES);
    }
    attrlist updated = dry_run ? nullptr : attrlist_dup(*stored);
    for (attr *a = *res; a != nullptr && err == nullptr; a = a->next) {
        attrhand *h = attrhand_find(t, a->name);
        if (h == nullptr) {
            if (KP_DEBUG_ON(2))
                debugprintf(
                    "Attempt to update resource '%s':'%s', with non-member attribute '%s'='%s', ignoring "
                    "attribute\n",
                    t->td_name, first_of(*stored, "name", ""), a->name,
                    a->values != nullptr ? a->values->text : "(empty)");
            continue;
        }
        err = call_attr(h, stored, a, HANDOP_UPDATEATTR);
        if (err != nullptr) break;
        if (want_changes && rap_get_hooks()->log_on && !(h->ah_info->ri_flags & (ATTRF_RO | ATTRF_DYNAMIC))) {
            attr *old = attrlist_find(*stored, a->name);
            if (old != nullptr) {
                pairs_append(&collected, old->name, old->values);
            } else {
                vallist nul = vallist_build("null", nullptr);
                pairs_append(&collected, "null", nul);
                vallist_free(nul);
            }
            pairs_append(&collected, a->name, a->values);
        }
        if (!dry_run) attrlist_setlist(&updated, a->name, a->values);
    }
    if (err != nullptr) {
        attrlist_free(collected);
        attrlist_free(updated);
        return err;
    }
    if (!dry_run) {
        attrlist_free(*stored);
        *stored = updated;
        attrlist_free(*res);
        *res = attrlist_dup(*stored);
    }
    attrlist_free(empty);
    if (changes != nullptr)
        *changes = collected;
    else
        attrlist_free(collected);
    return nullptr;
}

errinfo *update_attrs_for_create(type_desc *t, attrlist *res, attrlist *stored, attrlist *changes,
                                 const krzmauth_parms *id)
{
    (void)id;
    rap_hooks *hooks = rap_get_hooks();
    if (hooks->before_create != nullptr)
        if (errinfo *e = hooks->before_create(res)) return e;
    attrlist empty = nullptr;
    if (stored == nullptr) stored = &empty;
    errinfo *err = nullptr;
    for (attrhand *h = t->td_hands; h != nullptr && err == nullptr; h = h->next) {
        const char *n = h->ah_info->ri_name;
        attr *a = attrlist_find(*res, n);
        if (a == nullptr) {
            a = attrlist_setlist(res, n, h->ah_info->ri_defaults);
            errinfo *e = call_attr(h, stored, a, HANDOP_CHECKATTR);
            if (e != nullptr) err_free(e);
        } else {
            err = call_attr(h, stored, a, HANDOP_CHECKATTR);
        }
        if (err == nullptr && (h->ah_info->ri_flags & ATTRF_ENCRYPT) && a->values != nullptr)
            err = rap_s_encrypt(&a->values);
    }
    if (err == nullptr) {
        attrlist_sort(res);
        err = call_res(t, stored, res, HANDOP_CHECKRES);
    }
    if (err != nullptr && hooks->create_failed != nullptr) hooks->create_failed(*res);
    if (err == nullptr && changes != nullptr) *changes = attrlist_dup(*res);
    attrlist_free(empty);
    return err;
}

errinfo *reshand_call(const char *type, attrlist *res, attrlist *stored, int op)
{
    bool audit = bxr_auditlog_get_status() != 0;
    attrlist before = audit && stored != nullptr ? attrlist_dup(*stored) : nullptr;
    if (audit && before == nullptr && res != nullptr && op == HANDOP_DELETERES) before = attrlist_dup(*res);
    errinfo *err = dispatch(type, res, stored, op, nullptr);
    if (audit) {
        audit_requester r = requester_of(Current_caller);
        write_to_auditlog(type, before, res != nullptr ? *res : nullptr, op, Current_caller ? &r : nullptr,
                          err);
    }
    attrlist_free(before);
    return err;
}

errinfo *reshand_call_log(const char *type, resource *res, resource *stored, int op, const krzmauth_parms *id)
{
    rap_hooks *h = rap_get_hooks();
    bool log = h->log_on && logged_caller(id) &&
               (op == HANDOP_CREATERES || op == HANDOP_DELETERES || op == HANDOP_UPDATERES);
    bool audit = bxr_auditlog_get_status() != 0;
    attrlist *resp = res != nullptr ? &res->res_attrs : nullptr;
    attrlist *storedp = stored != nullptr ? &stored->res_attrs : nullptr;
    attrlist before = nullptr;
    if (audit)
        before = storedp != nullptr
                     ? attrlist_dup(*storedp)
                     : (resp != nullptr && op == HANDOP_DELETERES ? attrlist_dup(*resp) : nullptr);
    const krzmauth_parms *saved = Current_caller;
    Current_caller = id;
    attrlist changes = nullptr;
    errinfo *err = dispatch(type, resp, storedp, op, log ? &changes : nullptr);
    Current_caller = saved;
    if (audit) {
        audit_requester r = requester_of(id);
        write_to_auditlog(type, before, resp != nullptr ? *resp : nullptr, op, id ? &r : nullptr, err);
    }
    attrlist_free(before);
    if (log && err == nullptr) {
        const type_desc *t = type_find(type);
        attrlist src = resp != nullptr ? *resp : nullptr;
        const char *tname = t != nullptr ? t->td_name : type;
        const char *rname = first_of(src, "name", first_of(storedp ? *storedp : nullptr, "name", "UNKNOWN"));
        if (op == HANDOP_CREATERES)
            log_entry(t, 2475, "%s: %s@%s CREATED '%s' resource with attributes:\n", id, tname, rname, src,
                      false);
        else if (op == HANDOP_DELETERES)
            log_entry(t, 2476, "%s: %s@%s DELETED '%s' resource with attributes:\n", id, tname, rname,
                      changes, false);
        else
            log_entry(t, 2474, "%s: %s@%s CHANGED '%s' resource, %s:\n", id, tname, rname, changes, true);
    }
    attrlist_free(changes);
    return err;
}

errinfo *res_typecheck(attrlist *res)
{
    if (res == nullptr)
        return msg_create(84904, 35017, "Unable to call resource handler: the resource is null.");
    const char *type = first_of(*res, "type", nullptr);
    return reshand_call(type, res, nullptr, HANDOP_CHECKRES);
}

void setup_raplogfile(const char *name, int keep_open)
{
    rap_hooks *h = rap_get_hooks();
    if (h->log_stream != nullptr) {
        fclose(h->log_stream);
        h->log_stream = nullptr;
    }
    if (name == nullptr) return;
    free(h->log_name);
    h->log_name = xstrdup(name);
    if (keep_open) {
        int fd = open(name, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) {
            fchmod(fd, 0600);
            h->log_stream = fdopen(fd, "a");
            if (h->log_stream == nullptr) close(fd);
        }
    }
}

void rap_crypt_notify_newkey(const unsigned char *key)
{
    if (key == nullptr) return;
    rap_hooks *h = rap_get_hooks();
    memcpy(h->new_key, key, RAP_NEWKEY_LEN);
    h->new_key_set = 1;
}

void rl_enable(int on, attrlist res)
{
    rap_hooks *h = rap_get_hooks();
    int was = h->log_on;
    h->log_on = on != 0;
    if (was || !on) return;
    krzmauth_parms *owned = nullptr;
    const krzmauth_parms *id = Current_caller;
    if (id == nullptr) id = owned = rap_get_krzmauth_parms();
    if (id == nullptr) return;
    const char *type = first_of(res, "type", "UNKNOWN");
    attrlist rest = nullptr;
    for (const attr *a = res; a != nullptr; a = a->next)
        if (strcasecmp(a->name, "type") != 0 && strcasecmp(a->name, "name") != 0)
            pairs_append(&rest, a->name, a->values);
    log_entry(type_find(type), 2474, "%s: %s@%s CHANGED '%s' resource, %s:\n", id, type,
              first_of(res, "name", "UNKNOWN"), rest, true);
    attrlist_free(rest);
    krzmauth_parms_release(owned);
}
