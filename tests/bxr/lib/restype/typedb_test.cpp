// Type information and the registry over a resource database (a small
// in-memory kind of the resdb handle): the per-thread cache of info_get and
// its refresh, reference choices, the database check against registered
// types, uniqueness of a value, and the default handlers storing resources.
#include "bxr/lib/rap/rapcrypt.h"
#include "bxr/lib/resdb/resdb.h"
#include "bxr/lib/resdb/reshand.h"
#include "bxr/lib/restype/attrhand.h"
#include "bxr/lib/restype/typeinfo.h"
#include "bxr/lib/restype/typereg.h"
#include "tests/support/freshprocess.h"

#include <gtest/gtest.h>
#include <string.h>
#include <string>
#include <vector>

namespace
{

struct memdb {
    std::vector<resource *> res;
    int getids_calls = 0;
    int type_queries = 0;
};

memdb *state(resdb *db)
{
    return (memdb *)db->priv;
}

resource *find(memdb *m, const resid *id)
{
    for (resource *r : m->res)
        if (resnum_cmp(&r->res_id, id) == 0) return r;
    return nullptr;
}

errinfo *m_create(resdb *db, resource *r)
{
    resource *c = res_new(nullptr, attrlist_dup(r->res_attrs));
    resid_set(&c->res_id);
    r->res_id = c->res_id;
    state(db)->res.push_back(c);
    return nullptr;
}

errinfo *m_del(resdb *db, resource *r)
{
    memdb *m = state(db);
    for (size_t i = 0; i < m->res.size(); i++)
        if (resnum_cmp(&m->res[i]->res_id, &r->res_id) == 0) {
            res_free(m->res[i]);
            m->res.erase(m->res.begin() + i);
            return nullptr;
        }
    return err_set(3, 12);
}

errinfo *m_update(resdb *db, resource *r)
{
    resource *s = find(state(db), &r->res_id);
    if (s == nullptr) return err_set(3, 12);
    attrlist_free(s->res_attrs);
    s->res_attrs = attrlist_dup(r->res_attrs);
    s->res_id.rid_seq++;
    r->res_id.rid_seq = s->res_id.rid_seq;
    return nullptr;
}

errinfo *m_retlist(resdb *db, residlist *ids, attrlist wanted, reslist **out)
{
    for (residlist *i = ids; i != nullptr; i = i->next) {
        resource *s = find(state(db), &i->ril_id);
        if (s == nullptr) continue;
        reslist *n = reslist_new(&s->res_id,
                                 wanted ? attrlist_copy(wanted, s->res_attrs) : attrlist_dup(s->res_attrs));
        reslist **tail = out;
        while (*tail)
            tail = &(*tail)->next;
        *tail = n;
    }
    return nullptr;
}

errinfo *m_getids(resdb *db, attrlist query, uint32_t max, residlist **out)
{
    memdb *m = state(db);
    m->getids_calls++;
    attr *t = attrlist_find(query, "type");
    if (t != nullptr && t->values != nullptr && strcmp(t->values->text, "type") == 0) m->type_queries++;
    uint32_t n = 0;
    for (resource *r : m->res) {
        if (max != 0 && n >= max) break;
        if (query != nullptr && !attrlist_match(query, r->res_attrs)) continue;
        residlist **tail = out;
        while (*tail)
            tail = &(*tail)->next;
        *tail = resid_new(&r->res_id);
        n++;
    }
    return nullptr;
}

errinfo *m_modtime(resdb *, int64_t *out)
{
    *out = 42;
    return nullptr;
}

const resdb_ops Mem_ops = {m_create,  m_del,   m_update, nullptr, nullptr, m_retlist, m_getids,
                           m_modtime, nullptr, nullptr,  nullptr, nullptr, nullptr,   nullptr};

struct fixture_db {
    memdb m;
    resdb db = {&m, &Mem_ops};
    ~fixture_db()
    {
        for (resource *r : m.res)
            res_free(r);
    }
    resource *add(attrlist attrs)
    {
        resource r = {attrs, {}};
        m_create(&db, &r);
        attrlist_free(attrs);
        return m.res.back();
    }
    int count_type(const char *type)
    {
        int n = 0;
        for (resource *r : m.res) {
            attr *t = attrlist_find(r->res_attrs, "type");
            if (t != nullptr && t->values != nullptr && strcmp(t->values->text, type) == 0) n++;
        }
        return n;
    }
};

std::string values(const vallist l)
{
    std::string out;
    for (const val *v = l; v != nullptr; v = v->next) {
        if (!out.empty()) out += "|";
        out += v->text;
    }
    return out;
}

} // namespace

TEST(InfoGet, CachedPerThreadUntilRefreshed)
{
    // The thread's type cache counts the queries of the whole process.
    if (!kptest::in_fresh_process()) return;
    fixture_db f;
    f.add(attrlist_build("type", "type", nullptr, "type name", "INFO thing", nullptr, "type attributes",
                         "mode", "count", "ref", nullptr, "mode", "choice 'Fast' 'it\\'s slow'",
                         "rw single class=C", "How fast.", "Fast", nullptr, "count", "number 1 100",
                         "rw weight=3 class=C", nullptr, "ref", "choice", "rw trunc class=C",
                         "Another thing.", nullptr, "omitted", "string", "rw", nullptr, "type references",
                         "ref", "type: INFO other", "name", nullptr, nullptr));
    f.add(attrlist_build("type", "INFO other", nullptr, "name", "zeta", nullptr, nullptr));
    f.add(attrlist_build("type", "INFO other", nullptr, "name", "alpha", nullptr, nullptr));
    attrlist res = attrlist_build("type", "INFO thing", nullptr, nullptr);

    resinfo *info = info_get(&f.db, res);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(f.m.type_queries, 1);
    std::string names;
    for (resinfo *r = info; r != nullptr; r = r->next)
        names += std::string(r->ri_name) + ";";
    EXPECT_EQ(names, "type;mode;count;ref;");
    EXPECT_EQ(values(resinfo_find(info, "type")->ri_defaults), "INFO thing");
    EXPECT_EQ(resinfo_find(info, "type")->ri_flags & 0x29u, 0x29u);
    resinfo *mode = resinfo_find(info, "mode");
    EXPECT_EQ(values(mode->ri_choices), "Fast|it's slow");
    EXPECT_EQ(values(mode->ri_defaults), "Fast");
    EXPECT_STREQ(mode->ri_help, "How fast.");
    resinfo *count = resinfo_find(info, "count");
    EXPECT_EQ(count->ri_min, 1);
    EXPECT_EQ(count->ri_max, 100);
    EXPECT_EQ(count->ri_weight, 3);
    EXPECT_STREQ(count->ri_help, "No help information is available for this attribute.");
    resinfo *ref = resinfo_find(info, "ref");
    ASSERT_NE(ref->ri_ref, nullptr);
    EXPECT_EQ(values(ref->ri_choices), "alpha|zeta");
    resinfo_free(info);

    info = info_get(&f.db, res);
    EXPECT_EQ(f.m.type_queries, 1) << "served from the thread's cache";
    resinfo_free(info);
    refresh_type_info_cache();
    info = info_get(&f.db, res);
    EXPECT_EQ(f.m.type_queries, 2) << "queried again after a refresh";
    resinfo_free(info);

    // A type without description: nothing, and nothing cached.
    attrlist none = attrlist_build("type", "INFO none", nullptr, nullptr);
    EXPECT_EQ(info_get(&f.db, none), nullptr);
    EXPECT_EQ(info_get(&f.db, none), nullptr);
    EXPECT_EQ(f.m.type_queries, 4);
    EXPECT_EQ(info_get(nullptr, res), nullptr);
    attrlist_free(none);
    attrlist_free(res);
}

TEST(ResdbTypecheck, DatabaseMatchesRegisteredTypes)
{
    fixture_db f;
    static const unsigned char key[16] = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3};
    rap_set_s_crypt_key(key);
    type_desc *c = type_init("DB client", 0, nullptr, &f.db, hand_res, nullptr, nullptr, nullptr);
    attrhand_set(c, "name", ATTRF_SINGLE, nullptr, nullptr, hand_string, nullptr);
    vallist off = vallist_build("No", nullptr);
    attrhand_set(c, "enabled", 0, nullptr, off, hand_yesno, nullptr);
    vallist_free(off);
    type_desc *s = type_init("DB single", TYPEF_SINGLE | TYPEF_NOAUTO, nullptr, &f.db, hand_res, nullptr,
                             nullptr, nullptr);
    attrhand_set(s, "name", 0, nullptr, nullptr, hand_string, nullptr);
    type_init("DB auto", 0, nullptr, &f.db, hand_res, nullptr, nullptr, nullptr);
    defhand_init(&f.db);

    f.add(attrlist_build("type", "DB client", "DB other", nullptr, "name", "c1", nullptr, "stray", "x",
                         nullptr, nullptr));
    f.add(attrlist_build("type", "DB single", nullptr, "name", "s1", nullptr, nullptr));
    f.add(attrlist_build("type", "DB single", nullptr, "name", "s2", nullptr, nullptr));
    f.add(attrlist_build("type", "DB gone", nullptr, "name", "g", nullptr, nullptr));
    ASSERT_EQ(resdb_typecheck(&f.db), nullptr);
    EXPECT_EQ(f.count_type("DB single"), 1);
    EXPECT_EQ(f.count_type("DB gone"), 0);
    EXPECT_EQ(f.count_type("DB auto"), 1);
    ASSERT_EQ(f.count_type("DB client"), 1);
    resource *client = nullptr;
    for (resource *r : f.m.res)
        if (strcmp(attrlist_find(r->res_attrs, "type")->values->text, "DB client") == 0) client = r;
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(attrlist_find(client->res_attrs, "stray"), nullptr);
    EXPECT_EQ(values(attrlist_find(client->res_attrs, "type")->values), "DB client");
    EXPECT_EQ(values(attrlist_find(client->res_attrs, "enabled")->values), "No");

    // The default handlers find, read and store resources of the database.
    attrlist q = attrlist_build("type", "DB client", nullptr, nullptr);
    residlist *ids = nullptr;
    ASSERT_EQ(queryhand_call(q, &ids, nullptr, 0) == nullptr, false)
        << "a null time is refused by hand_query";
    int64_t mtime = 0;
    ids = nullptr;
    ASSERT_EQ(queryhand_call(q, &ids, &mtime, 0), nullptr);
    EXPECT_EQ(mtime, 42);
    ASSERT_NE(ids, nullptr);
    resource r = {};
    r.res_id = ids->ril_id;
    residlist_free(ids);
    ASSERT_EQ(retrvhand_call(&r, nullptr, 0), nullptr);
    EXPECT_STREQ(attrlist_find(r.res_attrs, "name")->values->text, "c1");
    resource upd = {};
    upd.res_attrs = attrlist_build("enabled", "yes", nullptr, nullptr);
    ASSERT_EQ(reshand_call_log("DB client", &upd, &r, HANDOP_UPDATERES, nullptr), nullptr);
    EXPECT_EQ(values(attrlist_find(client->res_attrs, "enabled")->values), "Yes");
    EXPECT_EQ(values(attrlist_find(client->res_attrs, "name")->values), "c1");

    attr *name = attr_new("name", "c1");
    errinfo *e = resource_exists(&f.db, "DB client", "name", name, 5);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(ERR_CODE_TYPE(e->code), 3);
    EXPECT_EQ(ERR_CODE_NUMBER(e->code), 5);
    err_free(e);
    attr_elem_free(name);
    name = attr_new("name", "nobody");
    EXPECT_EQ(resource_exists(&f.db, "DB client", "name", name, 5), nullptr);
    attr_elem_free(name);
    attrlist_free(q);
    attrlist_free(upd.res_attrs);
    attrlist_free(r.res_attrs);
}

TEST(HandLegacyCrypt, RetrievalGivesLegacyFormInitMigrates)
{
    fixture_db f;
    static const unsigned char key[16] = {2, 7, 1, 8, 2, 8, 1, 8, 2, 8, 4, 5, 9, 0, 4, 5};
    rap_set_s_crypt_key(key);
    resinfo *info = resinfo_new();
    info->ri_name = strdup("password");
    info->ri_flags = ATTRF_ENCRYPT;
    resource *stored = f.add(attrlist_build("type", "LC", nullptr, "password", "secret", nullptr, nullptr));
    attr *pw = attrlist_find(stored->res_attrs, "password");
    ASSERT_EQ(rap_s_encrypt(&pw->values), nullptr);

    attr *a = attr_dup(pw);
    ASSERT_EQ(hand_legacy_crypt_support(nullptr, &stored->res_attrs, a, HANDOP_RETREVATTR, &f.db, info),
              nullptr);
    EXPECT_TRUE(is_legacy_crypt(a->values->text));
    EXPECT_STRNE(a->values->text, "secret");
    rap_crypt(a->values);
    EXPECT_STREQ(a->values->text, "secret");

    // A value left in the legacy coding is encrypted again and stored.
    rap_crypt(a->values);
    resource copy = {};
    res_dup2(stored, &copy);
    attrlist_setlist(&copy.res_attrs, "password", a->values);
    attr *in = attrlist_find(copy.res_attrs, "password");
    ASSERT_EQ(hand_legacy_crypt_support(nullptr, &copy.res_attrs, in, HANDOP_INITATTR, &f.db, info), nullptr);
    EXPECT_FALSE(is_legacy_crypt(in->values->text));
    attr *now = attrlist_find(f.m.res[0]->res_attrs, "password");
    EXPECT_EQ(now->values->text[0], '\t');
    vallist plain = vallist_dup(now->values);
    ASSERT_EQ(rap_s_decrypt(plain), nullptr);
    EXPECT_STREQ(plain->text, "secret");
    vallist_free(plain);
    attrlist_free(copy.res_attrs);
    attr_elem_free(a);
    resinfo_free(info);
}
