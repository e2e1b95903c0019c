/*
** Resource-database handles: the network kind over the RAP client, and the
** generic query and set routines.
*/
#include "bxr/lib/resdb/resdb.h"

#include "bxr/lib/rap/rap_client.h"
#include "bxr/lib/rap/rap_state.h"
#include "bxr/lib/resdb/reshand.h"
#include "liblocal/debug.h"
#include "rpc/lib/clnt_tcp.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

// Counts the sequence conflicts that net_change and net_delete met while retrying was allowed,
// summed over all network handles.
int32_t _Retries_Rap_Seq_Err = 0;

namespace
{

// Shared by most null-argument errors of this file; the message number tells the cases apart.
const int NET_CODE = 35017;

errinfo *null_handle(int msgid, const char *form)
{
    return msg_create(msgid, NET_CODE, form);
}

// Null for a null handle and also for one that net_close has already emptied, so a single test in
// each operation covers both.
resdb_net_state *state(resdb *db)
{
    return db != nullptr ? (resdb_net_state *)db->priv : nullptr;
}

// A RAP error code 3xxxx whose last three digits are n.
bool rap_code_is(const errinfo *e, int n)
{
    // With n = 18 the code 33018 matches, while 33012 and 43018 do not. The range test keeps out
    // errors of other families that end in the same digits.
    return e != nullptr && e->code >= 30000 && e->code <= 39999 && e->code % 1000 == n;
}

// The flag is read again after each conflict, so a change made between attempts takes effect.
bool retries_off()
{
    rap_p *p = get_rap_p_varp();
    return p->rp_no_retry != 0;
}

// Zero is left out when the number wraps, because resdb_set takes 0 to mean a resource that is not
// stored yet: 7 becomes 8, and 4294967295 becomes 1.
void seq_up(resource *r)
{
    uint32_t s = (uint32_t)r->res_id.rid_seq;
    r->res_id.rid_seq = s == UINT32_MAX ? 1 : s + 1;
}

// Undoes seq_up for a nonzero number: 8 goes back to 7, and 1 goes back to 4294967295.
void seq_down(resource *r)
{
    uint32_t s = (uint32_t)r->res_id.rid_seq;
    r->res_id.rid_seq = s == 1 ? UINT32_MAX : s - 1;
}

// The sequence number is sent as it stands, and a conflict is not retried. refresh_choices runs
// after a failure as well.
errinfo *net_create(resdb *db, resource *r)
{
    resdb_net_state *s = state(db);
    if (s == nullptr)
        return null_handle(85155,
                           "Unable to create a resource in a network based resource database for private "
                           "data: the resource database handle is null.");
    if (s->clnt == nullptr)
        return null_handle(85156,
                           "Unable to create a resource in a network based resource database for private "
                           "data: the query for database binding is null.");
    errinfo *err = rap_create(r, s->direction, s->clnt);
    refresh_choices();
    return err;
}

// Update and append: a sequence conflict is retried with the next number, up to 100 attempts.
errinfo *net_change(resdb *db, resource *r, bool append)
{
    resdb_net_state *s = state(db);
    if (s == nullptr)
        return append ? null_handle(85161, "Unable to append a resource in a network based resource database "
                                           "for private data: the resource database handle is null.")
                      : null_handle(85159, "Unable to update a resource in a network based resource database "
                                           "for private data: the resource database handle is null.");
    if (s->clnt == nullptr)
        return append ? null_handle(85162, "Unable to append a resource in a network based resource database "
                                           "for private data: the query for database binding is null.")
                      : null_handle(85160, "Unable to update a resource in a network based resource database "
                                           "for private data: the query for database binding is null.");
    // The lock is held over all attempts, so other changes, deletes and queries through this
    // handle wait until the retries are over.
    kp_mutex_lock(s->lock);
    errinfo *err = nullptr;
    for (int attempt = 0; attempt < 100; attempt++) {
        // The server expects the stored number plus 1. Starting from 7, the first attempt sends 8;
        // after a conflict the number goes back to 7, up to 8 again at the end of the loop, and
        // the next attempt sends 9. On success the resource keeps the number that was accepted.
        seq_up(r);
        err = append ? rap_append(r, s->direction, s->clnt) : rap_update(r, s->direction, s->clnt);
        if (!append) refresh_choices();
        if (err == nullptr) break;
        // Takes back the increment before deciding whether to go on. An error that is not retried
        // thus leaves the resource with the number this attempt started from.
        seq_down(r);
        if (!rap_code_is(err, 18) || retries_off()) break;
        _Retries_Rap_Seq_Err++;
        // Moves the starting point up by one, so that the next attempt tries a new number and not
        // the one just refused.
        seq_up(r);
    }
    kp_mutex_unlock(s->lock);
    return err;
}

errinfo *net_update(resdb *db, resource *r)
{
    return net_change(db, r, false);
}

errinfo *net_append(resdb *db, resource *r)
{
    return net_change(db, r, true);
}

// The first attempt sends the number unchanged, unlike net_change, and each conflict raises it by
// one. Starting from 7 the attempts send 7, 8, 9 and so on, at most 10 of them. The resource keeps
// the raised number afterwards.
errinfo *net_delete(resdb *db, resource *r)
{
    resdb_net_state *s = state(db);
    if (s == nullptr)
        return null_handle(85157,
                           "Unable to delete a resource from a network based resource database for private "
                           "data: the resource database handle is null.");
    if (s->clnt == nullptr)
        return null_handle(85158,
                           "Unable to delete a resource from a network based resource database for private "
                           "data: the query for database binding is null.");
    kp_mutex_lock(s->lock);
    errinfo *err = nullptr;
    for (int attempt = 0; attempt < 10; attempt++) {
        err = rap_delete(r, s->direction, s->clnt);
        refresh_choices();
        if (err == nullptr || !rap_code_is(err, 18) || retries_off()) break;
        _Retries_Rap_Seq_Err++;
        seq_up(r);
    }
    kp_mutex_unlock(s->lock);
    return err;
}

// The lock covers just this one call. net_retrieve comes through here too, and must not hold the
// lock itself.
errinfo *net_retlist(resdb *db, residlist *ids, attrlist wanted, reslist **out)
{
    resdb_net_state *s = state(db);
    if (s == nullptr)
        return null_handle(85164,
                           "Unable to retrieve the resource list for the given resource IDs from a network "
                           "based resource database for private data: the resource database handle is null.");
    if (out == nullptr)
        return null_handle(85165,
                           "Unable to retrieve the resource list for the given resource IDs from a network "
                           "based resource database for private data: the resource list pointer passed is "
                           "null.");
    kp_mutex_lock(s->lock);
    errinfo *err = rap_retrieve(ids, wanted, out, s->clnt);
    kp_mutex_unlock(s->lock);
    return err;
}

// Fetches the resource through a list of one identifier. The null list of wanted attributes sets
// no selection. On an error r keeps its old attributes and identifier.
errinfo *net_retrieve(resdb *db, resource *r)
{
    if (state(db) == nullptr)
        return null_handle(85163,
                           "Unable to retrieve a resource from a network based resource database for private "
                           "data: the resource database handle is null.");
    residlist *one = resid_new(&r->res_id);
    reslist *got = nullptr;
    errinfo *err = net_retlist(db, one, nullptr, &got);
    resid_free(one);
    // An empty answer without an error is turned into RAP error 12, so that got is known to be
    // non-null in the block below.
    if (err == nullptr && got == nullptr) err = err_set(ERR_TYPE_RAP, 12);
    if (err == nullptr) {
        attrlist_free(r->res_attrs);
        // The fetched attributes are moved, not copied. got->rl_attrs is cleared so that
        // reslist_free does not release what r now owns.
        r->res_attrs = got->rl_attrs;
        got->rl_attrs = nullptr;
        // The identifier brings the server's current sequence number with it, from which the next
        // update counts on.
        r->res_id = got->rl_id;
    }
    reslist_free(got);
    return err;
}

errinfo *net_getids(resdb *db, attrlist query, uint32_t max, residlist **out)
{
    resdb_net_state *s = state(db);
    if (s == nullptr)
        return null_handle(85166,
                           "Unable to get the resource IDs of the resources that match a query from a "
                           "network based resource database for private data: the resource database handle "
                           "is null.");
    if (out == nullptr)
        return null_handle(85167,
                           "Unable to get the resource IDs of the resources that match a query from a "
                           "network based resource database for private data: the resource ID list pointer "
                           "passed is null.");
    // rap_getids needs a place for this value; it is not passed on to the caller.
    int32_t t = 0;
    kp_mutex_lock(s->lock);
    errinfo *err = rap_getids(query, max, out, &t, s->clnt);
    kp_mutex_unlock(s->lock);
    return err;
}

// Fills two slots of net_ops. Like the other operations that the network kind does not offer, it
// answers with RAP error 1 instead of leaving a null pointer in the table.
errinfo *net_unsupported(resdb *)
{
    return err_set(ERR_TYPE_RAP, 1);
}

errinfo *net_modtime(resdb *, int64_t *)
{
    return err_set(ERR_TYPE_RAP, 1);
}

// Releases what resdb_net_encrypt put into the state, but not the handle itself, which resdb_close
// frees afterwards.
errinfo *net_close(resdb *db)
{
    resdb_net_state *s = state(db);
    if (s == nullptr)
        return null_handle(85154,
                           "Unable to close a network based resource database for private data: the resource "
                           "database handle is null.");
    attrlist_free(s->server);
    clnt_destroy_with_auth(&s->clnt);
    kp_mutex_destroy(s->lock);
    free(s);
    // After this, state() returns null for the handle, so a second close is reported as an error
    // and does not touch freed memory.
    db->priv = nullptr;
    return nullptr;
}

errinfo *net_disable_io(resdb *, int)
{
    return err_set(ERR_TYPE_RAP, 1);
}

// Reports success without doing anything, unlike the unsupported operations around it.
errinfo *net_check_idle(resdb *)
{
    return nullptr;
}

errinfo *net_private(resdb *, int, void *)
{
    return err_set(ERR_TYPE_RAP, 1);
}

// The table is filled by position, so the order here must follow the order of the fields in
// resdb_ops.
const resdb_ops net_ops = {net_create,      net_delete,      net_update,     net_append, net_retrieve,
                           net_retlist,     net_getids,      net_modtime,    net_close,  net_disable_io,
                           net_unsupported, net_unsupported, net_check_idle, net_private};

} // namespace

// Binds to the server first and builds the handle afterwards. *db is set only when everything has
// succeeded and is null after later failures; the caller's server list stays with the caller.
errinfo *resdb_net_encrypt(attrlist server, int flag, enum_t direction, resdb **db, int encrypt)
{
    if (db == nullptr)
        return msg_create(
            85150, NET_CODE,
            "Unable to create a network based resource database handle: the resource database handle "
            "pointer passed is null.");
    *db = nullptr;
    if (server == nullptr)
        return msg_create(
            85151, 35020,
            "Unable to create a network based resource database handle: the RAP database server is "
            "null.");
    // rap_bind wipes the password from the list it gets: bind with a copy, keep one without it.
    attrlist bind = attrlist_dup(server);
    CLIENT *clnt = nullptr;
    errinfo *err = rap_bind(&bind, &clnt, encrypt);
    // A failed bind leaves only the copied list to release.
    if (err != nullptr) {
        attrlist_free(bind);
        return err;
    }
    CLNT_CONTROL(clnt, CLSET_TIMEOUT, nullptr);
    auto *s = (resdb_net_state *)calloc(1, sizeof(resdb_net_state));
    auto *h = (resdb *)calloc(1, sizeof(resdb));
    kp_mutex *lock = kp_mutex_new();
    // The three allocations are checked together. free accepts null, but the lock is destroyed
    // only if it was made; the bound client also has to go, since no handle will own it.
    if (s == nullptr || h == nullptr || lock == nullptr) {
        free(s);
        free(h);
        if (lock != nullptr) kp_mutex_destroy(lock);
        attrlist_free(bind);
        clnt_destroy_with_auth(&clnt);
        return err_set(ERR_TYPE_SYSTEM, ENOMEM);
    }
    s->lock = lock;
    s->clnt = clnt;
    // The list left over from binding now belongs to the state, and net_close releases it.
    s->server = bind;
    s->direction = direction;
    s->flag = flag;
    h->priv = s;
    h->ops = &net_ops;
    *db = h;
    return nullptr;
}

errinfo *resdb_net(attrlist server, int flag, enum_t direction, resdb **db)
{
    return resdb_net_encrypt(server, flag, direction, db, 0);
}

// The client is lent, not handed over: it still belongs to db, must not be destroyed by the caller
// and is gone after the close. Calls made on it directly do not take the handle's lock.
CLIENT *resnet_share_handle(resdb *db)
{
    resdb_net_state *s = state(db);
    return s != nullptr ? s->clnt : nullptr;
}

// Works in two steps for each kind of database: getids finds the matching identifiers, then
// retlist fetches their attributes. If nothing matches, the second step is skipped and the result
// is success with *out null, so callers must test the list as well as the error.
errinfo *resdb_query(resdb *db, attrlist query, attrlist wanted, uint32_t max, reslist **out)
{
    if (out == nullptr)
        return msg_create(
            85179, NET_CODE,
            "Unable to return a list of resources from a database: the resource list pointer passed is "
            "null.");
    *out = nullptr;
    if (db == nullptr || db->ops == nullptr)
        return msg_create(
            85180, NET_CODE,
            "Unable to return a list of resources from a database: the resource database for query is "
            "null.");
    residlist *ids = nullptr;
    errinfo *err = db->ops->getids(db, query, max, &ids);
    if (err == nullptr && ids != nullptr) err = db->ops->retlist(db, ids, wanted, out);
    residlist_free(ids);
    if (err != nullptr) {
        if (Debug >= 1)
            debugprintf("RAP Database query failed. errnum = %d and errstr = %s\n", err->code, err->text);
        // A retlist that fails may already have stored part of the list. It is dropped, so that an
        // error goes together with a null *out.
        reslist_free(*out);
        *out = nullptr;
    }
    return err;
}

// Creates or updates, depending on the sequence number: 0 stands for a resource that has not been
// stored yet.
errinfo *resdb_set(resdb *db, resource *r)
{
    if (db == nullptr || db->ops == nullptr || r == nullptr) return err_set(ERR_TYPE_RAP, 3);
    if ((uint32_t)r->res_id.rid_seq == 0) return db->ops->create(db, r);
    errinfo *err = db->ops->update(db, r);
    // A code such as 33012 on the update leads to a create with the same resource. Other errors go
    // back to the caller.
    if (rap_code_is(err, 12)) return db->ops->create(db, r);
    return err;
}

// An error from the close operation is dropped and the handle is freed in either case, so *dbp is
// null afterwards and a repeated call does nothing.
void resdb_close(resdb **dbp)
{
    if (dbp == nullptr || *dbp == nullptr) return;
    resdb *db = *dbp;
    if (db->ops != nullptr && db->ops->close != nullptr) {
        errinfo *e = db->ops->close(db);
        if (e != nullptr) err_free(e);
    }
    free(db);
    *dbp = nullptr;
}

// The result has the names and order of wanted, with values copied from attrs. A null wanted means
// a copy of everything. For attrs a=1, b=2 and wanted b, c the result is b=2 followed by c as it
// stood in wanted.
attrlist resdb_wanted_copy(attrlist attrs, attrlist wanted)
{
    if (wanted == nullptr) return attrlist_dup(attrs);
    attrlist out = attrlist_dup(wanted);
    for (attr *w = out; w != nullptr; w = w->next) {
        attr *have = nullptr;
        // Names are compared without case, and the first match ends the search.
        for (attr *a = attrs; a != nullptr && have == nullptr; a = a->next)
            if (strcasecmp(a->name, w->name) == 0) have = a;
        // A wanted attribute that the resource lacks stays in the result, with whatever values
        // wanted gave it.
        if (have == nullptr) continue;
        vallist_free(w->values);
        w->values = vallist_dup(have->values);
    }
    return out;
}

namespace
{

// One of these characters is enough to make the value a pattern. A plain dot counts, so "db1.log"
// is treated as a pattern, while "db1" is not.
bool is_pattern(const char *v)
{
    return strpbrk(v, "\\.^$*[]") != nullptr;
}

// BXR_REGEXP_OLD, read by the first pattern query (a thread-safe static initialisation).
int regexp_old()
{
    // The environment is read once per process; changing the variable after the first call has no
    // effect.
    static const int on = [] {
        const char *e = getenv("BXR_REGEXP_OLD");
        int v = e != nullptr && (strcasecmp(e, "yes") == 0 || strcasecmp(e, "y") == 0) ? 1 : 0;
        if (v == 1 && Debug >= 1) debugprintf("REGEXP: Old Behavior has been turned ON.\n");
        return v;
    }();
    return on;
}

} // namespace

// Splits the query in two: attributes without patterns are matched by the database, and those with
// patterns are tested here on what it returns. The limit max applies to the database's answer,
// before the patterns are tested, so the result can hold fewer than max resources although more
// would match.
errinfo *resdb_querypat(resdb *db, attrlist query, attrlist wanted, uint32_t max, reslist **out)
{
    if (db == nullptr || db->ops == nullptr || out == nullptr) return err_set(ERR_TYPE_RAP, 17);
    bool old = regexp_old() == 1;
    attrlist reduced = attrlist_dup(query), patterns = nullptr;
    for (attr *a = reduced; a != nullptr; a = a->next) {
        bool pat = false;
        // One pattern among the values moves the whole attribute to the local test, its plain
        // values included.
        for (val *v = a->values; v != nullptr && !pat; v = v->next)
            pat = is_pattern(v->text);
        if (!pat) continue;
        attrlist_addlist(&patterns, a->name, a->values);
        // The attribute stays in the reduced query by name only, so that its pattern text is not
        // compared literally by the database.
        vallist_free(a->values);
        a->values = nullptr;
    }
    // Without patterns this is an ordinary query. It uses the caller's own query and wanted lists,
    // so the database makes the selection of attributes itself.
    if (patterns == nullptr) {
        attrlist_free(reduced);
        return resdb_query(db, query, wanted, max, out);
    }
    // The database is asked for every attribute the patterns and the caller need.
    errinfo *err = resdb_query(db, reduced, nullptr, max, out);
    attrlist_free(reduced);
    if (err != nullptr) {
        attrlist_free(patterns);
        return err;
    }
    reslist *kept = nullptr, **tail = &kept;
    for (reslist *n = *out; n != nullptr;) {
        // The next node is remembered and the link cut before the node is judged. Otherwise
        // reslist_free would release the rest of the list along with a rejected node.
        reslist *next = n->next;
        n->next = nullptr;
        bool ok = true;
        // Each pattern attribute has to match, and the first one that fails ends the test. An
        // attribute that is missing or empty fails too, unless the old behavior is on and the
        // patterns accept an empty list.
        for (attr *p = patterns; p != nullptr && ok; p = p->next) {
            attr *have = attrlist_find(n->rl_attrs, p->name);
            if (have == nullptr || have->values == nullptr)
                ok = old && vallist_patmatch(p->values, nullptr);
            else
                ok = vallist_patmatch(p->values, have->values) != 0;
        }
        if (ok) {
            // The attributes are cut down to the wanted ones only now, because the patterns may
            // concern attributes that the caller did not ask for.
            if (wanted != nullptr) {
                attrlist w = resdb_wanted_copy(n->rl_attrs, wanted);
                attrlist_free(n->rl_attrs);
                n->rl_attrs = w;
            }
            *tail = n;
            // The tail pointer keeps the accepted resources in the database's order.
            tail = &n->next;
        } else {
            reslist_free(n);
        }
        n = next;
    }
    *out = kept;
    attrlist_free(patterns);
    return nullptr;
}

// Asks for each resource that has a type and collects the distinct names in sorted order. The
// caller frees the list. Null can mean an empty database as well as a failed query.
vallist resdb_types(resdb *db)
{
    attrlist q = attrlist_build("type", nullptr, nullptr);
    attrlist w = attrlist_build("type", nullptr, nullptr);
    reslist *list = nullptr;
    errinfo *err = resdb_query(db, q, w, 134217727, &list);
    vallist out = nullptr;
    if (err == nullptr)
        for (reslist *n = list; n != nullptr; n = n->next) {
            const char *t = attrlist_getvalue(n->rl_attrs, "type");
            // Names are compared exactly, so two spellings that differ only in case are both
            // listed.
            if (t != nullptr && vallist_find_exact(out, t) == nullptr) (void)vallist_addsort_exact(&out, t);
        }
    reslist_free(list);
    attrlist_free(q);
    attrlist_free(w);
    return out;
}

// Repeats the update only for codes from 33000 to 33999 other than 33018, the sequence conflict,
// which goes straight back to the caller. For example, 33005 is tried again and 33018 is not. At
// most 100 updates are sent in all.
errinfo *update_res_no_sequence_retry(resdb *db, resource *r)
{
    if (db == nullptr || db->ops == nullptr || r == nullptr) return err_set(ERR_TYPE_RAP, 17);
    // Switched off for the updates below and back on before the return. A new early return between
    // the two calls would leave the setting off for later requests.
    rap_retryerrs(0);
    errinfo *err = db->ops->update(db, r);
    // Bounded, so that a server that keeps answering busy cannot hold the caller forever.
    for (int tries = 1;
         tries < 100 && err != nullptr && err->code >= 33000 && err->code <= 33999 && err->code != 33018;
         tries++)
        err = db->ops->update(db, r);
    rap_retryerrs(1);
    return err;
}

// Fetches one resource by the text form of its identifier, without a getids step. Text that
// string_resid cannot read gives the same error as a null argument.
errinfo *rap_query_residstr(resdb *db, const char *id, attrlist wanted, reslist **out)
{
    if (db == nullptr || db->ops == nullptr || id == nullptr || out == nullptr)
        return err_set(ERR_TYPE_RAP, 17);
    resid rid;
    if (string_resid(id, &rid) != 0) return err_set(ERR_TYPE_RAP, 17);
    residlist *one = resid_new(&rid);
    errinfo *err = db->ops->retlist(db, one, wanted, out);
    resid_free(one);
    return err;
}

// The limit is set on the client and so holds for later calls through this handle too, not just
// the next one.
errinfo *resdb_timeout(resdb *db, long seconds)
{
    resdb_net_state *s = state(db);
    if (s == nullptr)
        return msg_create(85152, NET_CODE,
                          "Unable to set a timeout on a network based resource database for "
                          "private data: the resource database handle is null.");
    struct timeval tv = {seconds, 0};
    CLNT_CONTROL(s->clnt, CLSET_TIMEOUT, (char *)&tv);
    return nullptr;
}

// The callout is handed to the client as a plain pointer, and nothing here checks or releases it.
errinfo *resdb_callout(resdb *db, void *callout)
{
    resdb_net_state *s = state(db);
    if (s == nullptr)
        return msg_create(85153, NET_CODE,
                          "Unable to set a callout on a network based resource database for "
                          "private data: the resource database handle is null.");
    CLNT_CONTROL(s->clnt, CLSET_PROGRESS, (char *)callout); // request 24: the progress callout
    return nullptr;
}

// Works only on a resource whose sequence number is 0. With another number it returns null at once
// and sends no request.
errinfo *resnet_refresh(resdb *db, resource *r)
{
    if (state(db) == nullptr)
        return msg_create(85168, NET_CODE,
                          "Unable to refresh a resource in a network based resource database "
                          "for private data: the resource database handle is null.");
    if (r == nullptr)
        return msg_create(85169, NET_CODE,
                          "Unable to refresh a resource in a network based resource database "
                          "for private data: the resource pointer passed is null.");
    if ((uint32_t)r->res_id.rid_seq != 0) return nullptr;
    // Asks only for attributes that have a value in r. For a=1, b without values and c=3 the
    // request names a and c.
    attrlist names = nullptr;
    for (attr *a = r->res_attrs; a != nullptr; a = a->next)
        if (a->values != nullptr) attrlist_add(&names, a->name, nullptr);
    residlist *one = resid_new(&r->res_id);
    reslist *got = nullptr;
    errinfo *err = db->ops->retlist(db, one, names, &got);
    resid_free(one);
    attrlist_free(names);
    // As in net_retrieve, an empty answer becomes RAP error 12, so the merge below can rely on
    // got.
    if (err == nullptr && got == nullptr) err = err_set(ERR_TYPE_RAP, 12);
    if (err == nullptr) {
        attrlist_merge(&got->rl_attrs, &r->res_attrs);
        // Takes over the server's sequence number as well. Once that is nonzero, a further refresh
        // of r returns early and resdb_set updates instead of creating.
        r->res_id = got->rl_id;
    }
    reslist_free(got);
    return err;
}
