// The type registry over a small in-memory store: two registered types with
// handlers; create, update and delete through the dispatch with handler
// refusals; the check of a resource against its type; the built-in type
// handlers; the change log (encrypted values masked, callers filtered) and
// the audit messages.
#include "bxr/lib/rap/rap_state.h"
#include "bxr/lib/rap/rapcrypt.h"
#include "bxr/lib/resdb/auditlog.h"
#include "bxr/lib/resdb/reshand.h"
#include "bxr/lib/restype/attrhand.h"
#include "bxr/lib/restype/typereg.h"
#include "liblocal/kp_msgprint.h"
#include "tests/support/freshprocess.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>
#include <string.h>
#include <string>
#include <vector>

namespace
{

// The store: resources by resource number.
std::vector<resource *> Store;

// Finds a stored resource by its number alone. The sequence must not count: an update raises
// rid_seq in the store while Current_id keeps the one from creation, and the next update or delete
// still has to find the resource. The pointer returned belongs to Store.
resource *stored_find(const resid *id)
{
    for (resource *r : Store)
        if (resnum_cmp(&r->res_id, id) == 0) return r;
    return nullptr;
}

// Adds the id and sequence of each stored resource that matches the query. A limit of 0 means no
// limit; with a limit of 1 the second match is left out because n is already 1. mtime may be null.
errinfo *store_query(void *, attrlist query, residlist **ids, int64_t *mtime, uint32_t limit, void *)
{
    uint32_t n = 0;
    for (resource *r : Store)
        if ((limit == 0 || n < limit) && attrlist_match(query, r->res_attrs)) {
            residlist_add(ids, &r->res_id, r->res_id.rid_seq);
            n++;
        }
    if (mtime != nullptr) *mtime = 1;
    return nullptr;
}

// Fills r with attributes of its own, either the selected ones or a full copy, so the caller can
// free them without touching the store. The id is copied back as well, which gives the caller the
// current sequence.
errinfo *store_retrieve(void *, resource *r, attrlist select, void *)
{
    resource *s = stored_find(&r->res_id);
    if (s == nullptr) return err_set(3, 12);
    r->res_attrs = select != nullptr ? attrlist_copy(select, s->res_attrs) : attrlist_dup(s->res_attrs);
    r->res_id = s->res_id;
    return nullptr;
}

int Refuse_delete;
// The id of the resource created last. store_res is handed an attribute list and no id, so updates
// and deletes go to this one. A test that keeps two resources can therefore change only the newer.
resid Current_id;

// The resource handler: stores on create and update, removes on delete.
errinfo *store_res(void *, attrlist *stored, void *object, int op, void *, resinfo *)
{
    attrlist *res = (attrlist *)object;
    (void)stored;
    if (op == HANDOP_CHECKRES) {
        // Only a "forbidden" attribute with values is refused. Creation fills in the attributes a
        // request leaves out, without values, so refusing the bare name would turn down every
        // resource of the type.
        attr *f = attrlist_find(*res, "forbidden");
        if (f != nullptr && f->values != nullptr) return msg_create(1, 35017, "forbidden attribute");
        return nullptr;
    }
    if (op == HANDOP_CREATERES) {
        resource *r = res_new(nullptr, attrlist_dup(*res));
        // The new resource needs its id before Current_id copies it; otherwise later updates and
        // deletes would look for an unset id.
        resid_set(&r->res_id);
        Current_id = r->res_id;
        Store.push_back(r);
    } else if (op == HANDOP_UPDATERES) {
        resource *r = stored_find(&Current_id);
        if (r == nullptr) return err_set(3, 12);
        // The stored resource takes a copy and drops its old list, since the list behind object
        // still belongs to the caller.
        attrlist_free(r->res_attrs);
        r->res_attrs = attrlist_dup(*res);
        r->res_id.rid_seq++;
    } else if (op == HANDOP_DELETERES) {
        // The refusal comes before the loop, so a refused delete leaves Store as it was.
        if (Refuse_delete) return msg_create(2, 35017, "delete refused");
        for (size_t i = 0; i < Store.size(); i++)
            if (resnum_cmp(&Store[i]->res_id, &Current_id) == 0) {
                res_free(Store[i]);
                Store.erase(Store.begin() + i);
                break;
            }
    }
    return nullptr;
}

// The texts that audit_post has received, in order. TearDown does not empty it, so a second test
// that turns the audit trace on has to count from the size it finds.
std::vector<std::string> Audit;

// Copies the text, so nothing here depends on how long the error lives. A message without text
// still adds an entry, which keeps the counts right.
errinfo *audit_post(errinfo *e)
{
    Audit.push_back(e != nullptr && e->text != nullptr ? e->text : "");
    return nullptr;
}

// Gives 0 for no error, so a call that succeeds by mistake fails the comparison instead of reading
// through null.
int msgnum(const errinfo *e)
{
    return e != nullptr ? e->stx.msgnum : 0;
}

// Reads the whole file in pieces of up to 512 bytes: 1200 bytes come as 512, 512 and 176, and the
// next read of 0 ends the loop. A file that cannot be opened gives an empty string.
std::string file_text(const std::string &path)
{
    std::string out;
    FILE *f = fopen(path.c_str(), "r");
    if (f == nullptr) return out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    fclose(f);
    return out;
}

// Sets up the two types over the store for each test. Types and handlers are registered for the
// process and outlive the fixture; TearDown undoes only the audit hook, the audit trace and the
// stored resources.
class Registry : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        static const unsigned char key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        rap_set_s_crypt_key(key);
        queryhand_add(nullptr, store_query, nullptr, 1);
        retrvhand_add(nullptr, store_retrieve, nullptr, 1);
        // The client type is audited and may be changed. The fixed type below is read-only, so a
        // create on it is refused before store_res could store anything.
        client =
            type_init("TEST client", TYPEF_AUDIT, "A client.", nullptr, store_res, nullptr, nullptr, nullptr);
        vallist yesno = vallist_build("Yes", "No", nullptr);
        attrhand_set(client, "name", ATTRF_SINGLE | ATTRF_KEY, "Its name.", nullptr, hand_string, nullptr);
        attrhand_set(client, "password", ATTRF_ENCRYPT | ATTRF_NULLOK, nullptr, nullptr, hand_string,
                     nullptr);
        // The last argument is the default. A create that leaves "enabled" out stores it as "Yes",
        // in the spelling of the choice and not of this text.
        attrhand_set(client, "enabled", 0, nullptr, nullptr, hand_yesno, (void *)"yes");
        attrhand_set(client, "serial", ATTRF_RO | ATTRF_NULLOK, nullptr, nullptr, hand_string, nullptr);
        attrhand_set(client, "comment", ATTRF_NULLOK, nullptr, nullptr, hand_text, nullptr);
        attrhand_set(client, "now", ATTRF_DYNAMIC | ATTRF_RO | ATTRF_NULLOK, nullptr, nullptr, dynamic_now,
                     nullptr);
        attrhand_set(client, "forbidden", ATTRF_NULLOK, nullptr, nullptr, hand_string, nullptr);
        vallist_free(yesno);
        fixed = type_init("TEST fixed", TYPEF_RO, nullptr, nullptr, store_res, nullptr, nullptr, nullptr);
        attrhand_set(fixed, "name", 0, nullptr, nullptr, hand_string, nullptr);
        auditlog_set_post_func(audit_post);
    }
    void TearDown() override
    {
        auditlog_set_post_func(nullptr);
        bxr_auditlog_disable_rap_trace();
        // Store owns its resources. The tests take Store[0] to be the one they have just created,
        // so each must start with an empty store.
        for (resource *r : Store)
            res_free(r);
        Store.clear();
    }
    // Answers a retrieve by replacing the values of the attribute with "computed", whatever was
    // stored. The old values are freed first because the attribute owns them. Other operations go
    // on to hand_attr.
    static errinfo *dynamic_now(void *data, attrlist *stored, void *object, int op, void *db, resinfo *info)
    {
        if (op == HANDOP_RETREVATTR && object != nullptr) {
            attr *a = (attr *)object;
            vallist_free(a->values);
            a->values = vallist_build("computed", nullptr);
            return nullptr;
        }
        return hand_attr(data, stored, object, op, db, info);
    }
    type_desc *client = nullptr;
    type_desc *fixed = nullptr;
};

} // namespace

TEST_F(Registry, RegistrationIsOnceAndSorted)
{
    // Handlers stay registered for the whole process, and every one answers each query.
    if (!kptest::in_fresh_process()) return;
    EXPECT_EQ(type_init("test CLIENT", 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), client);
    EXPECT_EQ(type_find("Test Client"), client);
    EXPECT_EQ(type_find("no such"), nullptr);
    EXPECT_EQ(type_find(nullptr), nullptr);
    attrhand *first = attrhand_find(client, "NAME");
    ASSERT_NE(first, nullptr);
    // A second registration under a known name changes nothing: the handler stays hand_string and
    // the record is the same one.
    attrhand_set(client, "name", 0, nullptr, nullptr, hand_number, nullptr);
    EXPECT_EQ(attrhand_find(client, "name"), first);
    EXPECT_EQ(first->ah_fn, (rap_handler_fn)hand_string);
    std::string order;
    for (attrhand *h = client->td_hands; h != nullptr; h = h->next)
        order += std::string(h->ah_info->ri_name) + ";";
    // The handlers are sorted by name, not by the order of registration. "type" is among them
    // although SetUp does not add it.
    EXPECT_EQ(order, "comment;enabled;forbidden;name;now;password;serial;type;");
    attr *ta = attrlist_find(client->td_desc, "type attributes");
    ASSERT_NE(ta, nullptr);
    EXPECT_STREQ(ta->values->text, "type");
    // Here "name" follows "type" directly, so unlike the handler list this one is not
    // alphabetical.
    EXPECT_STREQ(ta->values->next->text, "name");
    attr *en = attrlist_find(client->td_desc, "enabled");
    ASSERT_NE(en, nullptr);
    EXPECT_STREQ(en->values->text, "choice 'Yes' 'No'");
    EXPECT_STREQ(rap_op_to_str(HANDOP_CHECKATTR), "HANDOP_CHECKATTR");
    EXPECT_STREQ(rap_op_to_str(3), "Unknown rap operation");

    // The built-in type handlers serve the descriptions.
    attrlist q = attrlist_build("type", "type", nullptr, "type name", "TEST fixed", nullptr, nullptr);
    residlist *ids = nullptr;
    EXPECT_EQ(queryhand_call(q, &ids, nullptr, 1), nullptr);
    ASSERT_EQ(ids != nullptr, true);
    resource r = {};
    // A retrieve needs only the id and fills in the attributes. The resource itself is on the
    // stack, so just its list is freed.
    r.res_id = ids->ril_id;
    EXPECT_EQ(retrvhand_call(&r, nullptr, 0), nullptr);
    EXPECT_STREQ(attrlist_find(r.res_attrs, "type name")->values->text, "TEST fixed");
    attrlist_free(r.res_attrs);
    residlist_free(ids);
    attrlist_free(q);
    EXPECT_EQ(msgnum(queryhand_call(nullptr, nullptr, nullptr, 0)), 84907);
}

TEST_F(Registry, CreateUpdateDeleteWithRefusals)
{
    if (!kptest::in_fresh_process()) return;
    krzmauth_parms id = {};
    id.user = (char *)"admin";
    id.host = (char *)"here";
    id.appid = 1;

    resource req = {};
    req.res_attrs = attrlist_build("type", "TEST client", nullptr, "name", "c1", nullptr, "password",
                                   "secret", nullptr, "unknown attr", "x", nullptr, nullptr);
    errinfo *e = reshand_call_log("TEST client", &req, nullptr, HANDOP_CREATERES, &id);
    // The text is read only when the assertion fails, so a null e is not followed.
    ASSERT_EQ(e, nullptr) << e->text;
    ASSERT_EQ(Store.size(), 1u);
    resource *s = Store[0];
    EXPECT_STREQ(attrlist_find(s->res_attrs, "enabled")->values->text, "Yes");
    const char *pw = attrlist_find(s->res_attrs, "password")->values->text;
    EXPECT_EQ(pw[0], '\t') << "stored encrypted";
    // rap_s_decrypt works in place, so it is given a copy and the stored value stays encrypted.
    attr *dec = attr_dup(attrlist_find(s->res_attrs, "password"));
    EXPECT_EQ(rap_s_decrypt(dec->values), nullptr);
    EXPECT_STREQ(dec->values->text, "secret");
    attr_elem_free(dec);
    attrlist_free(req.res_attrs);

    // Read back through the retrieve handlers: the dynamic value is computed.
    resource back = {};
    back.res_id = s->res_id;
    ASSERT_EQ(retrvhand_call(&back, nullptr, 0), nullptr);
    EXPECT_STREQ(attrlist_find(back.res_attrs, "now")->values->text, "computed");
    EXPECT_STREQ(attrlist_find(back.res_attrs, "name")->values->text, "c1");

    // A read-only attribute is refused and nothing is stored.
    resource upd = {};
    // An update lists only the attributes to change; back supplies the stored state they are laid
    // over.
    upd.res_attrs = attrlist_build("serial", "123", nullptr, nullptr);
    e = reshand_call_log("TEST client", &upd, &back, HANDOP_UPDATERES, &id);
    EXPECT_EQ(msgnum(e), 2479);
    err_free(e);
    EXPECT_EQ(attrlist_find(Store[0]->res_attrs, "serial")->values, nullptr);
    attrlist_free(upd.res_attrs);

    // A bad choice is refused; a handler refusal at the type check too.
    upd.res_attrs = attrlist_build("enabled", "maybe", nullptr, nullptr);
    e = reshand_call_log("TEST client", &upd, &back, HANDOP_UPDATERES, &id);
    EXPECT_EQ(msgnum(e), 100024);
    err_free(e);
    attrlist_free(upd.res_attrs);
    // hand_string has nothing against this value. The refusal comes from store_res at
    // HANDOP_CHECKRES, ahead of the operation that would store it.
    upd.res_attrs = attrlist_build("forbidden", "x", nullptr, nullptr);
    e = reshand_call_log("TEST client", &upd, &back, HANDOP_UPDATERES, &id);
    EXPECT_NE(e, nullptr);
    err_free(e);
    EXPECT_EQ(attrlist_find(Store[0]->res_attrs, "forbidden")->values, nullptr);
    attrlist_free(upd.res_attrs);

    // A good update stores the new value.
    upd.res_attrs = attrlist_build("comment", "hello", nullptr, "enabled", "no", nullptr, nullptr);
    ASSERT_EQ(reshand_call_log("TEST client", &upd, &back, HANDOP_UPDATERES, &id), nullptr);
    EXPECT_STREQ(attrlist_find(Store[0]->res_attrs, "comment")->values->text, "hello");
    EXPECT_STREQ(attrlist_find(Store[0]->res_attrs, "enabled")->values->text, "No");
    EXPECT_STREQ(attrlist_find(Store[0]->res_attrs, "name")->values->text, "c1");
    attrlist_free(upd.res_attrs);

    // Only unknown attributes: nothing changes.
    upd.res_attrs = attrlist_build("no such", "x", nullptr, nullptr);
    ASSERT_EQ(reshand_call_log("TEST client", &upd, &back, HANDOP_UPDATERES, &id), nullptr);
    EXPECT_EQ(attrlist_find(Store[0]->res_attrs, "no such"), nullptr);
    attrlist_free(upd.res_attrs);

    // Delete refused by the handler keeps the resource; then it goes.
    resource del = {};
    // A full copy, because the delete frees the stored resource while the request is still in use.
    res_dup2(Store[0], &del);
    Refuse_delete = 1;
    e = reshand_call_log("TEST client", &del, nullptr, HANDOP_DELETERES, &id);
    EXPECT_NE(e, nullptr);
    err_free(e);
    EXPECT_EQ(Store.size(), 1u);
    Refuse_delete = 0;
    EXPECT_EQ(reshand_call_log("TEST client", &del, nullptr, HANDOP_DELETERES, &id), nullptr);
    EXPECT_EQ(Store.size(), 0u);
    attrlist_free(del.res_attrs);
    attrlist_free(back.res_attrs);

    // A read-only type refuses create and delete; an unknown type is RAP error 11.
    resource f = {};
    f.res_attrs = attrlist_build("type", "TEST fixed", nullptr, "name", "f", nullptr, nullptr);
    e = reshand_call("TEST fixed", &f.res_attrs, nullptr, HANDOP_CREATERES);
    EXPECT_EQ(msgnum(e), 84906);
    err_free(e);
    e = reshand_call("nothing", &f.res_attrs, nullptr, HANDOP_CREATERES);
    ASSERT_NE(e, nullptr);
    // Only the last three decimal digits of the code are compared, so the thousands do not matter.
    EXPECT_EQ(e->code % 1000, 11);
    err_free(e);
    EXPECT_EQ(msgnum(reshand_call("TEST fixed", nullptr, nullptr, HANDOP_CHECKRES)), 84904);
    EXPECT_EQ(msgnum(reshand_call("TEST fixed", &f.res_attrs, nullptr, 32)), 84905);
    attrlist_free(f.res_attrs);
}

TEST_F(Registry, CheckDropsUnknownAndFillsDefaults)
{
    attrlist res = attrlist_build("type", "TEST client", nullptr, "name", "c", nullptr, "stray", "x", nullptr,
                                  "enabled", "Yes", nullptr, nullptr);
    // The check reports the mismatch and also repairs the list in place: the stray attribute goes
    // and the absent ones are added. The second call therefore finds nothing to report.
    errinfo *e = res_typecheck(&res);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code % 1000, 30) << e->text;
    err_free(e);
    EXPECT_EQ(attrlist_find(res, "stray"), nullptr);
    EXPECT_NE(attrlist_find(res, "comment"), nullptr);
    // Now it matches its type.
    e = res_typecheck(&res);
    EXPECT_EQ(e, nullptr) << e->text;
    attrlist_free(res);
}

TEST_F(Registry, ChangeLogMasksEncryptedAndFiltersCallers)
{
    kptest::tempdir dir;
    std::string log = dir.file("rap.log");
    setup_raplogfile(log.c_str(), 0);
    rl_enable(1, nullptr);
    krzmauth_parms id = {};
    id.user = (char *)"ops";
    id.host = (char *)"box";
    id.appid = 1;
    resource req = {};
    req.res_attrs = attrlist_build("type", "TEST client", nullptr, "name", "c2", nullptr, "password", "pw1",
                                   nullptr, nullptr);
    ASSERT_EQ(reshand_call_log("TEST client", &req, nullptr, HANDOP_CREATERES, &id), nullptr);
    resource stored = {};
    // The state before the update, against which the change is logged. The logged name c2 has to
    // come from here, as upd has no name.
    res_dup2(Store[0], &stored);
    resource upd = {};
    upd.res_attrs = attrlist_build("password", "pw2", nullptr, "comment", "c", nullptr, nullptr);
    ASSERT_EQ(reshand_call_log("TEST client", &upd, &stored, HANDOP_UPDATERES, &id), nullptr);
    std::string text = file_text(log);
    EXPECT_NE(text.find("MONITOR_RAP: ops@box CREATED 'TEST client' resource with attributes:"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("MONITOR_RAP: ops@box CHANGED 'TEST client' resource, c2:"), std::string::npos)
        << text;
    EXPECT_NE(text.find("*******"), std::string::npos) << text;
    EXPECT_EQ(text.find("pw1"), std::string::npos) << text;
    EXPECT_EQ(text.find("pw2"), std::string::npos) << text;
    // A stored ciphertext starts with a tab, so a log without tabs has none of them.
    EXPECT_EQ(text.find('\t'), std::string::npos) << "no ciphertext in the log";

    // A caller with application id 5 is not logged.
    size_t before = text.size();
    id.appid = 5;
    attrlist_free(upd.res_attrs);
    upd.res_attrs = attrlist_build("comment", "d", nullptr, nullptr);
    ASSERT_EQ(reshand_call_log("TEST client", &upd, &stored, HANDOP_UPDATERES, &id), nullptr);
    // The log only grows, so an equal size means no line was written. The audit test uses the same
    // application id and still gets its messages; the filter is for the change log alone.
    EXPECT_EQ(file_text(log).size(), before);
    // The log settings are process-wide, and the file is let go before dir ends its life at the
    // end of the test.
    rl_enable(0, nullptr);
    setup_raplogfile(nullptr, 0);
    attrlist_free(upd.res_attrs);
    attrlist_free(req.res_attrs);
    attrlist_free(stored.res_attrs);
}

TEST_F(Registry, AuditMessagesForAuditedTypesAndAttributes)
{
    bxr_auditlog_enable_rap_trace();
    krzmauth_parms id = {};
    id.user = (char *)"ops";
    id.host = (char *)"box";
    id.appid = 5;
    resource req = {};
    req.res_attrs = attrlist_build("type", "TEST client", nullptr, "name", "c3", nullptr, nullptr);
    ASSERT_EQ(reshand_call_log("TEST client", &req, nullptr, HANDOP_CREATERES, &id), nullptr);
    ASSERT_EQ(Audit.size(), 1u);
    EXPECT_EQ(Audit[0],
              "Successfully created Resource type: 'TEST client', Resource name: 'c3' by user: 'ops' on "
              "host: 'box'");
    resource stored = {};
    res_dup2(Store[0], &stored);
    // A change of a plain attribute is not audited; one of an encrypted attribute is.
    resource upd = {};
    upd.res_attrs = attrlist_build("comment", "x", nullptr, nullptr);
    ASSERT_EQ(reshand_call_log("TEST client", &upd, &stored, HANDOP_UPDATERES, &id), nullptr);
    EXPECT_EQ(Audit.size(), 1u);
    attrlist_free(upd.res_attrs);
    upd.res_attrs = attrlist_build("password", "new", nullptr, nullptr);
    ASSERT_EQ(reshand_call_log("TEST client", &upd, &stored, HANDOP_UPDATERES, &id), nullptr);
    ASSERT_EQ(Audit.size(), 2u);
    EXPECT_NE(Audit[1].find("for Attribute: 'password' by user: 'ops'"), std::string::npos) << Audit[1];
    attrlist_free(upd.res_attrs);
    // Names match in either case. The answer is true for the encrypted attribute of an audited
    // type and false for a plain attribute or an unknown type.
    EXPECT_TRUE(bxr_auditlog_white_listed("test client", "PASSWORD"));
    EXPECT_FALSE(bxr_auditlog_white_listed("test client", "comment"));
    EXPECT_FALSE(bxr_auditlog_white_listed("none", "password"));

    // A deletion of a resource without a name is logged as "default".
    write_to_auditlog("TEST client", nullptr, nullptr, 2, nullptr, nullptr);
    ASSERT_EQ(Audit.size(), 3u);
    EXPECT_NE(Audit[2].find("Resource name: 'default'"), std::string::npos) << Audit[2];
    attrlist_free(req.res_attrs);
    attrlist_free(stored.res_attrs);
}
