/*
** Restricted data zones and user privileges (see rdz.h).
*/
#include "bxr/lib/resdb/rdz.h"

#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/rap/bxr_auth.h"
#include "bxr/lib/rap/rap_state.h"
#include "bxr/lib/resdb/clientname.h"
#include "bxr/lib/resdb/svcdb.h"
#include "bxr/lib/resdb/userlist.h"
#include "bxr/lib/restype/reqauth.h"
#include "liblocal/debug.h"
#include "liblocal/kp_string.h"
#include "rpc/lib/auth.h"
#include "rpc/lib/svc.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

namespace
{

// The text of the attribute's first value, or null when the attribute is missing or has no values.
// The pointer is into l, so it must not be freed and is good only while l is unchanged.
const char *first(attrlist l, const char *name)
{
    attr *a = attrlist_find(l, name);
    return a != nullptr && a->values != nullptr ? a->values->text : nullptr;
}

// A null value is never held. Callers pass optional names straight through and get false for them.
bool holds(attrlist l, const char *name, const char *value)
{
    attr *a = attrlist_find(l, name);
    return a != nullptr && value != nullptr && vallist_find(a->values, value) != nullptr;
}

// Pairs a resource type or attribute name with the attribute of a "BXR restricted data zone"
// resource that lists members of that kind.
struct zone_kind {
    const char *name;
    const char *zone;
};

// Several names lead to one zone attribute: "client", "BXR client" and "destination client" are
// all looked up under "client". The names are compared exactly, so "Pool" and "BXR pool" need
// entries of their own.
const zone_kind KINDS[] = {
    {"directive", "directive"},
    {"BXR directive", "directive"},
    {"label template", "label"},
    {"BXR label", "label"},
    {"archive pool", "pool"},
    {"archive clone pool", "pool"},
    {"Pool", "pool"},
    {"source pools", "pool"},
    {"destination pool", "pool"},
    {"volume pool", "pool"},
    {"clone pool", "pool"},
    {"Snapshot Pool", "pool"},
    {"operation volume pool", "pool"},
    {"operation source pool", "pool"},
    {"BXR pool", "pool"},
    {"BXR Protection Policy", "protection policy"},
    {"protection policy", "protection policy"},
    {"BXR Protection Group", "group"},
    {"group", "group"},
    {"protection group list", "group"},
    {"BXR client", "client"},
    {"client", "client"},
    {"destination client", "client"},
    {"BXR device", "device"},
    {"devices", "device"},
    {"backup target disks", "device"},
    {"BXR jukebox", "jukebox"},
    {"BXR recover", "recover"},
    {"BXR Storage Node", "storage node"},
    {"BXR operation status", "status"},
};

} // namespace

vallist get_rdz_privileges(const krzmauth_parms *user)
{
    attr *a = user != nullptr ? attrlist_find(user->attrs, "restricted privileges") : nullptr;
    return a != nullptr ? vallist_dup(a->values) : nullptr;
}

// The result says whether the user has restricted privileges, not whether something was added.
// With "privileges" A and "restricted privileges" A, B only B is added; a second call adds nothing
// and still returns 1.
int add_rdz_privileges_to_user(krzmauth_parms *user)
{
    attr *r = user != nullptr ? attrlist_find(user->attrs, "restricted privileges") : nullptr;
    if (r == nullptr || r->values == nullptr) return 0;
    // The loop runs over a copy because attrlist_add changes user->attrs, the list that r belongs
    // to.
    vallist add = vallist_dup(r->values);
    for (val *v = add; v != nullptr; v = v->next)
        if (!holds(user->attrs, "privileges", v->text)) attrlist_add(&user->attrs, "privileges", v->text);
    vallist_free(add);
    return 1;
}

// A null privilege or client leaves out that test, so with both null each non-null user passes.
// With both given, the user must hold the privilege and have the client among the "restricted
// clients".
int rdz_user_has_privilege(const krzmauth_parms *user, const char *privilege, const char *client)
{
    if (user == nullptr) return 0;
    if (privilege != nullptr && !holds(user->attrs, "restricted privileges", privilege)) return 0;
    if (client != nullptr && !holds(user->attrs, "restricted clients", client)) return 0;
    return 1;
}

// Unlike rdz_user_has_privilege, a null client gives 0 here, because holds refuses a null value.
int rdz_user_has_remote_access(const krzmauth_parms *user, const char *client)
{
    return user != nullptr && holds(user->attrs, "restricted privileges", "Remote Access All Clients") &&
           holds(user->attrs, "restricted clients", client);
}

// The result is a string constant and must not be freed. Null means that zones do not cover this
// kind of name, which find_rdz_for_res turns into "no zone".
const char *get_rdz_selection_type(const char *name)
{
    if (name == nullptr) return nullptr;
    for (const auto &k : KINDS)
        if (strcmp(k.name, name) == 0) return k.zone;
    return nullptr;
}

// The member is searched in the zone attribute that belongs to name. For name "BXR client" and
// member "alpha" the query is type "BXR restricted data zone" with client "alpha", and the answer
// is the name of the zone found.
char *find_rdz_for_res(resdb *db, const char *name, const char *member)
{
    const char *kind = get_rdz_selection_type(name);
    // A kind without a zone attribute needs no query. The text is still allocated, so that the
    // caller can free each non-null result the same way.
    if (kind == nullptr) return strdup("");
    attrlist q = attrlist_build("type", "BXR restricted data zone", nullptr, kind, member, nullptr, nullptr);
    attrlist w = attrlist_build("name", nullptr, nullptr, nullptr);
    reslist *list = nullptr;
    // One zone is enough, so the query is limited to a single resource.
    errinfo *err = resdb_query(db, q, w, 1, &list);
    attrlist_free(q);
    attrlist_free(w);
    if (err != nullptr) {
        err_print(err);
        err_free(err);
        return nullptr;
    }
    char *out = nullptr;
    // No match is a valid answer and gives the empty string. Null is kept for a failed query and
    // for a zone resource that comes back without a name.
    if (list == nullptr) {
        out = strdup("");
    } else {
        const char *n = first(list->rl_attrs, "name");
        out = n != nullptr ? strdup(n) : nullptr;
    }
    reslist_free(list);
    return out;
}

// Null means access is granted, also when zone or info is null. A restricted user may name only
// the first entry of info->zones; other users may name each zone in the list. A restricted user
// with zones "east", "west" is therefore refused "west", while an unrestricted one with the same
// list gets it.
errinfo *rdz_access_valid(const char *zone, const rdz_user_info *info)
{
    if (zone == nullptr || info == nullptr) return nullptr;
    if (info->restricted) {
        const char *mine = info->zones != nullptr ? info->zones->text : "";
        // This comparison ignores case, so "East" and "east" are the same zone here.
        if (strcasecmp(zone, mine) != 0)
            return msg_create(
                123456, 55000,
                "Invalid Restricted Data Zone requested.  You cannot modify Restricted Data Zone "
                "'%s' because you are in Restricted Data Zone '%s'.\n",
                STX_KIND_TEXT, zone, STX_KIND_TEXT, mine);
        return nullptr;
    }
    if (vallist_find(info->zones, zone) == nullptr)
        return msg_create(127324, 55000,
                          "Invalid Restricted Data Zone requested.  Check that the Restricted Data Zone '%s' "
                          "exists and that you have access to it.",
                          STX_KIND_TEXT, zone);
    return nullptr;
}

// Reads attribute from the server's "BXR" resource and returns null only when its first value is
// "Yes". The other outcomes have separate messages: no resource came back, the attribute is absent
// or empty, or it has another value.
errinfo *rdz_check_support(const char *server, const char *attribute)
{
    attrlist q = attrlist_build("type", "BXR", nullptr, nullptr);
    attrlist w = attrlist_build(attribute, nullptr, nullptr, nullptr);
    reslist *list = nullptr;
    errinfo *err = bxr_resdb_query_count(server, q, w, 1, &list);
    attrlist_free(q);
    attrlist_free(w);
    // A query error is passed on as it is. The tests below run only after a successful query, and
    // both ways reach the same release of the list.
    if (err == nullptr) {
        attr *a = list != nullptr ? attrlist_find(list->rl_attrs, attribute) : nullptr;
        if (list == nullptr)
            err = msg_create(123456, 33013,
                             "Permission denied, you do not have enough privilege to view resources.\n");
        else if (a == nullptr || a->values == nullptr)
            err = msg_create(127325, 33013, "Your Brellix version is incompatible to use this feature.\n");
        else if (strcmp(a->values->text, "Yes") != 0)
            err = msg_create(
                127326, 33013,
                "Permission denied, Restricted Data Zones are not allowed to be configured with this "
                "resource.  This will need to be enabled by a global admin.\n");
    }
    reslist_free(list);
    return err;
}

// The first zone in the list that holds member decides, and later zones are not looked at. With
// member "m1" in zone "east", user_zone "east" gives 1, while "west" or a null user_zone gives 0.
int rdz_can_access_res(reslist *zones, const char *user_zone, const char *zone_attr, const char *member)
{
    for (reslist *z = zones; z != nullptr; z = z->next)
        if (holds(z->rl_attrs, zone_attr, member))
            return user_zone != nullptr && holds(z->rl_attrs, "name", user_zone) ? 1 : 0;
    // A member that is in none of the zones is open to everyone.
    return 1;
}

// A user without a zone is not limited and gets 1. A user with a zone gets 1 only for a member of
// the same zone, compared with case, so a member without a zone is refused.
int rdz_can_access_item(const char *member_zone, const char *user_zone)
{
    if (user_zone == nullptr || *user_zone == '\0') return 1;
    return member_zone != nullptr && *member_zone != '\0' && strcmp(member_zone, user_zone) == 0;
}

// Answers in two stages. An ordinary privilege is enough for each resource; failing that, a
// restricted privilege counts only for resources in the user's own zone, with a narrower rule for
// resources that have no zone.
int user_has_privilege(const krzmauth_parms *user, const char *privilege, attrlist resource)
{
    if (user == nullptr) return 0;
    if (privilege != nullptr && holds(user->attrs, "privileges", privilege)) return 1;
    bxr_p *p = get_bxr_p_varp();
    const char *zone = first(user->attrs, "rdz name");
    // The zone rule needs all of these: a named privilege, a resource to judge, a local database,
    // a handler that finds the resource's zone, the restricted privilege itself and the user's
    // zone name. When one is missing the answer is no, so a call without a resource can succeed
    // only through the ordinary privilege.
    if (privilege == nullptr || resource == nullptr || p->localdb == nullptr ||
        p->get_res_rdz_handler == nullptr || !holds(user->attrs, "restricted privileges", privilege) ||
        zone == nullptr)
        return 0;
    const char *type = first(resource, "type");
    // The handler's string belongs to this function and is released with free below, so a handler
    // must return heap memory, or null for a resource without a zone.
    char *rz = p->get_res_rdz_handler(type, resource);
    int answer = 0;
    if (rz != nullptr) {
        answer = strcmp(rz, zone) == 0;
    } else if (strcmp(privilege, "Monitor Brellix") == 0 && type != nullptr) {
        if (strcmp(type, "BXR restricted data zone") == 0)
            answer = holds(resource, "name", zone);
        else
            answer = strcmp(type, "BXR") != 0;
    }
    free(rz);
    return answer;
}

// The tests go from the widest grant to the narrowest: the global privilege, the user's "remote
// access" list, then the zone rule. Without a client only the global privilege can answer yes.
int user_has_remote_access(const krzmauth_parms *user, const char *client)
{
    if (user == nullptr) return 0;
    if (holds(user->attrs, "privileges", "Remote Access All Clients")) return 1;
    if (client == nullptr) return 0;
    if (holds(user->attrs, "remote access", client)) return 1;
    return rdz_user_has_remote_access(user, client);
}

// Null when the administrator list can be read, otherwise an error. The test relies on what the
// server returns for the attribute: a missing or empty value, or the text saying that the list may
// not be viewed, means the user lacks the privilege.
errinfo *is_pre7_bqadmin(resdb *db)
{
    attrlist q = attrlist_build("type", "BXR", nullptr, nullptr);
    attrlist w = attrlist_build("administrator", nullptr, nullptr, nullptr);
    reslist *list = nullptr;
    errinfo *err = resdb_query(db, q, w, 1, &list);
    attrlist_free(q);
    attrlist_free(w);
    if (err == nullptr && list != nullptr) {
        const char *v = first(list->rl_attrs, "administrator");
        // The text has to match the server's wording exactly; otherwise it would pass for a real
        // administrator entry.
        if (v == nullptr || *v == '\0' || strcmp(v, "No privilege to view administrator list") == 0)
            err = msg_create(86921, 32013, "User does not have '%s' privilege.", STX_KIND_LITERAL,
                             "2344:administrator");
    }
    reslist_free(list);
    return err;
}

// Goes through all user groups and gathers the privileges and names of those that contain user. If
// the query fails, out still gets its attributes: "administrator" becomes "False" and both lists
// are empty.
int get_user_privileges(resdb *db, const krzmauth_parms *user, attrlist *out)
{
    attrlist q = attrlist_build("type", "BXR usergroup", nullptr, nullptr);
    attrlist w = attrlist_build("name", nullptr, "users", nullptr, "privileges", nullptr, nullptr);
    reslist *list = nullptr;
    errinfo *err = resdb_query(db, q, w, BXR_ALL_RESOURCES, &list);
    attrlist_free(q);
    attrlist_free(w);
    if (err != nullptr) err_free(err);
    vallist privs = nullptr, member = nullptr;
    bool admin = false, seen_admins = false;
    for (reslist *g = err == nullptr ? list : nullptr; g != nullptr; g = g->next) {
        attr *users = attrlist_find(g->rl_attrs, "users");
        // A single name in a group's "users" list is a user, not a host.
        bool in =
            users != nullptr && is_in_userlist(user, users->values, nullptr, nullptr, "administrator", 1, 0);
        const char *name = first(g->rl_attrs, "name");
        // Only the first group named "Administrators" decides the administrator flag. A later
        // group of that name still adds its privileges and its name, but cannot change the flag.
        if (name != nullptr && strcmp(name, "Administrators") == 0 && !seen_admins) {
            seen_admins = true;
            admin = in;
        }
        // Groups without the user add nothing. The administrator test stands before this line so
        // that a non-member also marks that group as seen.
        if (!in) continue;
        attr *p = attrlist_find(g->rl_attrs, "privileges");
        for (val *v = p != nullptr ? p->values : nullptr; v != nullptr; v = v->next)
            vallist_addsort(&privs, v->text);
        if (name != nullptr) vallist_add(&member, name);
    }
    reslist_free(list);
    if (out != nullptr) {
        attrlist_set(out, "administrator", admin ? "True" : "False");
        attrlist_setlist(out, "privileges", privs);
        attrlist_setlist(out, "Member of", member);
    }
    vallist_free(privs);
    vallist_free(member);
    return 0;
}

// A missing list admits nobody. The client's name takes no part in the decision, which rests on
// the user, the host and the list.
int bxr_index_access(const krzmauth_parms *user, const char *, const char *host, vallist remote_access)
{
    if (user == nullptr || remote_access == nullptr) return 0;
    return is_in_userlist(user, remote_access, host, similarnames, "remote access", 0, 0) ? 1 : 0;
}

// The result and the grant are separate. *out becomes 1 as soon as the client is found with a
// "remote access" list, even if that list does not admit the user; only the entry added to
// user->attrs shows that access is allowed.
void add_remote_access_matches(resdb *db, const char *client, krzmauth_parms *user, int *out)
{
    int result = 0;
    if (client != nullptr && user != nullptr) {
        // The name may point into known, which is why known is freed only at the end, after the
        // last use of name. When clientname has no answer, the caller's spelling is used.
        char *known = clientname(client);
        const char *name = known != nullptr ? known : client;
        // A user on the client's own host is granted access without asking the database.
        if (similarnames(name, user->host)) {
            result = 1;
            // The name is added only when it is not there yet, so repeated calls do not let the
            // list grow.
            if (!holds(user->attrs, "remote access", name)) attrlist_add(&user->attrs, "remote access", name);
        } else if (db != nullptr) {
            attrlist q = attrlist_build("type", "BXR client", nullptr, "name", name, nullptr, nullptr);
            attrlist w = attrlist_build("name", nullptr, "remote access", nullptr, nullptr);
            reslist *list = nullptr;
            errinfo *err = resdb_query(db, q, w, 1, &list);
            attrlist_free(q);
            attrlist_free(w);
            if (err != nullptr) err_free(err);
            attr *n = err == nullptr && list != nullptr ? attrlist_find(list->rl_attrs, "name") : nullptr;
            attr *ra =
                err == nullptr && list != nullptr ? attrlist_find(list->rl_attrs, "remote access") : nullptr;
            // Both attributes must have values. A client resource without a "remote access" list
            // leaves *out at 0 and grants nothing.
            if (n != nullptr && n->values != nullptr && ra != nullptr && ra->values != nullptr) {
                result = 1;
                // Access is granted when the user's physical host is the client itself, when the
                // list admits the user on the physical host, or when it admits the user on the
                // identity's own host, which a null host asks for. Without a "physical hostname"
                // only the last way remains.
                const char *phys = first(user->attrs, "physical hostname");
                if ((phys != nullptr && similarnames(phys, name)) ||
                    (phys != nullptr && bxr_index_access(user, name, phys, ra->values)) ||
                    bxr_index_access(user, name, nullptr, ra->values)) {
                    if (!holds(user->attrs, "remote access", name))
                        attrlist_add(&user->attrs, "remote access", name);
                }
            }
            reslist_free(list);
        }
        free(known);
    }
    if (out != nullptr) *out = result;
}

// With a request the identity comes from its credentials; without one it is built for the calling
// process, and host is left untouched. On success *id belongs to the caller. On an error *id is
// not set and the identity made so far has already been released.
errinfo *bxr_authenticate(char *host, size_t size, krzmauth_parms **id, struct svc_req *req, void *)
{
    if (req == nullptr) {
        if (id == nullptr) return nullptr;
        krzmauth_parms *me = krzmauth_parms_new();
        if (me == nullptr) return err_set(ERR_TYPE_SYSTEM, ENOMEM);
        errinfo *err = build_krzmauth_parms(0, me);
        if (err != nullptr) {
            krzmauth_parms_release(me);
            return err;
        }
        *id = me;
        return nullptr;
    }
    krzmauth_parms *caller = nullptr;
    errinfo *err = svc_req_get_krzmauth_parms(req, &caller, get_rap_p_varp()->rp_srv_key);
    if (err != nullptr) {
        dfprintf(1, "Unable to extract krzm_auth parms from RPC request info during BXR authentication: %s\n",
                 err->text != nullptr ? err->text : "");
        krzmauth_parms_release(caller);
        return err;
    }
    // The host is worked out even when the caller does not want it, so that a failing
    // svc_req_client is reported in both cases. The scratch buffer then takes the unwanted name.
    char scratch[64];
    char *buf = host != nullptr && size > 0 ? host : scratch;
    size_t len = host != nullptr && size > 0 ? size : sizeof scratch;
    // With RPCSEC_GSS the host is the one in the extracted identity. For other flavors
    // svc_req_client supplies it, and that call can fail.
    if (req->rq_cred.oa_flavor == RPCSEC_GSS) {
        kp_strlcpy(buf, caller->host != nullptr ? caller->host : "", len);
    } else {
        err = svc_req_client(req, buf, len);
        if (err != nullptr) {
            krzmauth_parms_release(caller);
            return err;
        }
    }
    // Ownership of the identity either passes to the caller or ends here.
    if (id != nullptr)
        *id = caller;
    else
        krzmauth_parms_release(caller);
    return nullptr;
}
