// A resource database in memory for the predicates and clone tests: getids
// by query match, retlist with the wanted attributes, update by identifier
// with an optional hook that plays the server's part, append of values, and
// scripted failures.
#pragma once

#include "bxr/lib/resdb/resdb.h"

#include <functional>
#include <string.h>
#include <vector>

namespace kptest
{

struct memresdb {
    std::vector<resource *> res;
    int fail_queries = 0;          // the next so many getids fail
    int queries = 0;               // getids calls
    std::vector<int> append_codes; // codes (RAP type) the next appends fail with, in order (0: succeeds)
    int appends = 0;               // append calls
    std::vector<int> update_codes; // codes (RAP type) the next updates fail with, in order (0: succeeds)
    int updates = 0;               // update calls
    std::function<void(attrlist *)> on_update; // the server's reaction to an update
    resdb db = {this, &ops()};

    ~memresdb()
    {
        for (resource *r : res)
            res_free(r);
    }
    // Adds a resource from attrlist_build arguments' result (taken over).
    void add(attrlist attrs)
    {
        resource *c = res_new(nullptr, attrs);
        resid_set(&c->res_id);
        c->res_id.rid_seq = 1;
        res.push_back(c);
    }

  private:
    static memresdb *self(resdb *db) { return (memresdb *)db->priv; }
    static resource *find(memresdb *m, const resid *id)
    {
        for (resource *r : m->res)
            if (resnum_cmp(&r->res_id, id) == 0) return r;
        return nullptr;
    }
    static errinfo *update(resdb *db, resource *r)
    {
        memresdb *m = self(db);
        m->updates++;
        if (!m->update_codes.empty()) {
            int code = m->update_codes.front();
            m->update_codes.erase(m->update_codes.begin());
            if (code != 0) return err_set(3, code);
        }
        resource *s = find(self(db), &r->res_id);
        if (s == nullptr) return err_set(3, 12);
        // As the server does: the attributes sent replace those of the stored resource.
        attrlist sent = r->res_attrs;
        attrlist_merge(&sent, &s->res_attrs);
        if (self(db)->on_update) self(db)->on_update(&s->res_attrs);
        return nullptr;
    }
    static errinfo *append(resdb *db, resource *r)
    {
        memresdb *m = self(db);
        m->appends++;
        if (!m->append_codes.empty()) {
            int code = m->append_codes.front();
            m->append_codes.erase(m->append_codes.begin());
            if (code != 0) return err_set(3, code);
        }
        resource *s = find(m, &r->res_id);
        if (s == nullptr) return err_set(3, 12);
        for (attr *a = r->res_attrs; a != nullptr; a = a->next)
            attrlist_addlist(&s->res_attrs, a->name, a->values);
        return nullptr;
    }
    static errinfo *retlist(resdb *db, residlist *ids, attrlist wanted, reslist **out)
    {
        reslist **tail = out;
        for (residlist *i = ids; i != nullptr; i = i->next) {
            resource *s = find(self(db), &i->ril_id);
            if (s == nullptr) continue;
            *tail = reslist_new(&s->res_id,
                                wanted ? attrlist_copy(wanted, s->res_attrs) : attrlist_dup(s->res_attrs));
            tail = &(*tail)->next;
        }
        return nullptr;
    }
    static errinfo *getids(resdb *db, attrlist query, uint32_t max, residlist **out)
    {
        memresdb *m = self(db);
        m->queries++;
        if (m->fail_queries > 0) {
            m->fail_queries--;
            return err_set(3, 5);
        }
        uint32_t n = 0;
        residlist **tail = out;
        for (resource *r : m->res) {
            if (max != 0 && n >= max) break;
            if (query != nullptr && !attrlist_match(query, r->res_attrs)) continue;
            *tail = resid_new(&r->res_id);
            tail = &(*tail)->next;
            n++;
        }
        return nullptr;
    }
    static const resdb_ops &ops()
    {
        static const resdb_ops o = {nullptr, nullptr, update,  append,  nullptr, retlist, getids,
                                    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
        return o;
    }
};

} // namespace kptest
