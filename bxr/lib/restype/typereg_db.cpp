/*
** The registry's handlers over a resource database: default query,
** retrieve and resource handlers, the database check against the
** registered types, uniqueness of an attribute value, and the legacy
** cipher migration handler.
*/
#include "bxr/lib/rap/rap_state.h"
#include "bxr/lib/rap/rapcrypt.h"
#include "bxr/lib/resdb/resdb.h"
#include "bxr/lib/restype/attrhand.h"
#include "bxr/lib/restype/typereg.h"
#include "liblocal/debug.h"
#include "liblocal/kp_msgprint.h"

#include <errno.h>
#include <string.h>
#include <string>
#include <strings.h>
#include <time.h>

namespace
{

const uint32_t ALL = 0x7ffffff;

/* The resource record whose res_attrs the handler form points at (see hand_res). */
resource *record_of(attrlist *attrs)
{
    return (resource *)(void *)attrs;
}

void progress(time_t *last, int msgid, const char *form, int done)
{
    time_t now = time(nullptr);
    if (now - *last < 30) return;
    *last = now;
    msg_print(msgid, 51000, MSG_DEST_STDERR, form, STX_KIND_INT, std::to_string(done).c_str());
}

errinfo *db_delete(resdb *db, resource *r)
{
    return db->ops->del(db, r);
}

} // namespace

errinfo *hand_query(void *data, attrlist query, residlist **ids, int64_t *mtime, uint32_t limit, void *dbv)
{
    (void)data;
    resdb *db = (resdb *)dbv;
    if (ids == nullptr)
        return msg_create(84914, 35017, "Unable to query RAP database: the resource ID list is null.");
    if (mtime == nullptr)
        return msg_create(84915, 35017,
                          "Unable to query RAP database: the modify time of the database is null.");
    if (db == nullptr || db->ops == nullptr) return err_set(3, RAP_ERR_NULL_ARG);
    errinfo *e = db->ops->getids(db, query, limit, ids);
    if (e != nullptr) return e;
    e = db->ops->modtime(db, mtime);
    if (e != nullptr) {
        residlist_free(*ids);
        *ids = nullptr;
    }
    return e;
}

errinfo *hand_retrv(void *data, resource *r, attrlist select, void *dbv)
{
    (void)data;
    resdb *db = (resdb *)dbv;
    if (db == nullptr || db->ops == nullptr || r == nullptr) return err_set(3, RAP_ERR_NULL_ARG);
    residlist *ids = resid_new(&r->res_id);
    reslist *out = nullptr;
    errinfo *e = db->ops->retlist(db, ids, select, &out);
    residlist_free(ids);
    if (e == nullptr && out == nullptr) e = err_set(3, RAP_ERR_NO_SUCH_RESOURCE);
    if (e == nullptr) {
        attrlist_free(r->res_attrs);
        r->res_attrs = out->rl_attrs;
        out->rl_attrs = nullptr;
        r->res_id = out->rl_id;
    }
    reslist_free(out);
    return e;
}

errinfo *hand_res(void *data, attrlist *stored, void *object, int op, void *dbv, resinfo *info)
{
    (void)data;
    (void)info;
    resdb *db = (resdb *)dbv;
    if (db == nullptr || object == nullptr) return err_set(3, RAP_ERR_NULL_ARG);
    resource *r = record_of((attrlist *)object);
    if (op == HANDOP_CREATERES) return resdb_set(db, r);
    if (op == HANDOP_UPDATERES) {
        // The request may carry only the identifier of the stored resource.
        resource *s = stored != nullptr ? record_of(stored) : nullptr;
        if (s != nullptr && r->res_id.rid_seq == 0) r->res_id = s->res_id;
        return resdb_set(db, r);
    }
    if (op == HANDOP_DELETERES) {
        errinfo *e = db_delete(db, r);
        if (e == nullptr) {
            attrlist_free(r->res_attrs);
            r->res_attrs = nullptr;
        }
        return e;
    }
    return nullptr;
}

void defhand_init(struct resdb *db)
{
    queryhand_set(db, hand_query, nullptr);
    retrvhand_set(db, hand_retrv, nullptr);
}

errinfo *resdb_typecheck(struct resdb *db)
{
    if (db == nullptr) return err_set(3, RAP_ERR_NULL_ARG);
    time_t last = time(nullptr);
    int done = 0;
    for (type_desc *t = get_rap_p_varp()->rp_types; t != nullptr; t = t->next, done++) {
        progress(&last, 83277, "Checking resource types in the RAP database (%d types completed)...\n", done);
        if (!(t->td_flags & TYPEF_SINGLE) && (t->td_flags & TYPEF_NOAUTO)) continue;
        attrlist q = attrlist_build("type", t->td_name, nullptr, nullptr);
        reslist *found = nullptr;
        errinfo *e = resdb_query(db, q, nullptr, ALL, &found);
        attrlist_free(q);
        if (e != nullptr) return e;
        if ((t->td_flags & TYPEF_SINGLE) && found != nullptr) {
            for (reslist *extra = found->next; extra != nullptr; extra = extra->next) {
                msg_print(84910, 32000, MSG_DEST_STDERR,
                          "Found more than one resources in RAP database for a single value resource "
                          "entry.\nPlease "
                          "check your configuration.");
                resource r = {extra->rl_attrs, extra->rl_id};
                errinfo *de = db_delete(db, &r);
                if (de != nullptr) err_free(de);
            }
        }
        if (found == nullptr && !(t->td_flags & TYPEF_NOAUTO)) {
            resource r = {};
            r.res_attrs = attrlist_build("type", t->td_name, nullptr, nullptr);
            e = resdb_set(db, &r);
            attrlist_free(r.res_attrs);
            if (e != nullptr) {
                reslist_free(found);
                return e;
            }
        }
        reslist_free(found);
    }
    reslist *all = nullptr;
    errinfo *e = resdb_query(db, nullptr, nullptr, ALL, &all);
    if (e != nullptr) return e;
    done = 0;
    for (reslist *n = all; n != nullptr; n = n->next, done++) {
        progress(&last, 83278, "Checking resource types in the RAP database (%d resources completed)...\n",
                 done);
        resource r = {n->rl_attrs, n->rl_id};
        n->rl_attrs = nullptr;
        attr *ta = attrlist_find(r.res_attrs, "type");
        type_desc *t = ta != nullptr && ta->values != nullptr ? type_find(ta->values->text) : nullptr;
        if (t == nullptr) {
            msg_print(84911, 32011, MSG_DEST_STDERR,
                      "Found invalid resource type in RAP database.\nPlease check your configuration.");
            if (KP_DEBUG_ON(1))
                debugprintf("Found invalid resource types in RAP database: %s\n", resid_string(&r.res_id));
            errinfo *de = db_delete(db, &r);
            if (de != nullptr) err_free(de);
            attrlist_free(r.res_attrs);
            continue;
        }
        bool store = false;
        if (ta->values->next != nullptr) {
            vallist_free(ta->values->next);
            ta->values->next = nullptr;
            store = true;
        }
        std::string tname = t->td_name;
        errinfo *ce = reshand_call(tname.c_str(), &r.res_attrs, &r.res_attrs, HANDOP_CHECKRES);
        if (ce != nullptr) {
            if (ERR_CODE_TYPE(ce->code) == 3 && ERR_CODE_NUMBER(ce->code) == RAP_ERR_NO_SUCH_ATTR)
                store = true;
            err_free(ce);
        }
        bool init = true;
        if (store) {
            errinfo *se = resdb_set(db, &r);
            if (se != nullptr) {
                init = ERR_CODE_TYPE(se->code) == ERR_TYPE_SYSTEM;
                err_free(se);
            }
        }
        if (init) {
            errinfo *ie = reshand_call(tname.c_str(), &r.res_attrs, &r.res_attrs, HANDOP_INITRES);
            if (ie != nullptr) err_free(ie);
        }
        attrlist_free(r.res_attrs);
    }
    reslist_free(all);
    return nullptr;
}

errinfo *resource_exists(struct resdb *db, const char *type, const char *name, const attr *a, int offset)
{
    if (a == nullptr || a->values == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    attrlist q = attrlist_build("type", type, nullptr, name, a->values->text, nullptr, nullptr);
    reslist *found = nullptr;
    errinfo *e = resdb_query(db, q, nullptr, 1, &found);
    attrlist_free(q);
    if (e != nullptr) {
        err_free(e);
        return nullptr;
    }
    errinfo *hit = nullptr;
    if (found != nullptr)
        hit = msg_create(0, 30000 + offset, "%s: %s", STX_KIND_TEXT, a->name, STX_KIND_TEXT, a->values->text);
    reslist_free(found);
    return hit;
}

errinfo *hand_legacy_crypt_support(void *data, attrlist *stored, void *object, int op, void *db,
                                   resinfo *info)
{
    attr *a = (attr *)object;
    bool encrypted = info != nullptr && (info->ri_flags & ATTRF_ENCRYPT);
    if (op == HANDOP_RETREVATTR && encrypted && a != nullptr && a->values != nullptr &&
        !is_legacy_crypt(a->values->text)) {
        errinfo *e = rap_s_decrypt(a->values);
        if (e != nullptr) return e;
        rap_crypt(a->values);
    } else if (op == HANDOP_INITATTR && a != nullptr && a->values != nullptr &&
               is_legacy_crypt(a->values->text) && a->values->text[0] != '\0') {
        rap_crypt(a->values);
        errinfo *e = rap_s_encrypt(&a->values);
        if (e == nullptr && db != nullptr && stored != nullptr) {
            if (attrlist_find(*stored, a->name) != a) attrlist_setlist(stored, a->name, a->values);
            e = resdb_set((resdb *)db, (resource *)(void *)stored);
        }
        if (e != nullptr) {
            msg_print(101056, 52000, MSG_DEST_STDERR, "Unable to migrate legacy ciphertext: %s\n",
                      STX_KIND_ERRTEXT, e->text ? e->text : "");
            err_free(e);
        }
    }
    return hand_string(data, stored, object, op, db, info);
}
