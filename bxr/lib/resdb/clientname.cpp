/*
** Client names and host likeness over the name cache, the client-name cache
** and, when one is set, the backup server's client resources; and the cached
** test of a client's type.
*/
#include "bxr/lib/resdb/clientname.h"

#include "bxr/lib/resdb/svcdb.h"
#include "liblocal/debug.h"
#include "liblocal/kp_alloc.h"
#include "liblocal/kp_hostcache.h"
#include "liblocal/kp_inet.h"
#include "liblocal/kp_socket.h"
#include "liblocal/kp_time.h"

#include <initializer_list>
#include <netdb.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

// Resolves host names, aliases and addresses to backup client names, compares hosts by them, and
// answers whether a client has a given type. Lookups try the client-name cache first and turn to
// the database held here only when one is set; what the database finds is entered in the cache for
// the next call. clientname and get_client_by_name call each other when an address has to be
// replaced by its host name. is_client_type stands apart: it opens its own connection to a server
// and remembers a single answer.
static struct resdb *clientname_db; /* the client-name database, not owned */

void set_clientname_db(struct resdb *db)
{
    clientname_db = db;
}

struct resdb *get_clientname_db(void)
{
    return clientname_db;
}

/* The first value of name in list, or null. */
static const char *first_value(attrlist list, const char *name)
{
    attr *a = attrlist_find(list, name);
    return a != nullptr && a->values != nullptr ? a->values->text : nullptr;
}

/* The client resource whose aliases, else whose name, is name: null on failure or when there is none. */
static reslist *query_client(const char *name, bool *failed)
{
    attrlist wanted = attrlist_build("aliases", nullptr, "name", nullptr, nullptr);
    reslist *found = nullptr;
    *failed = false;
    // Aliases are tried before names, and the first hit ends the search. *failed lets the caller
    // tell a failed query from a client that does not exist, since both can leave the result null.
    for (const char *by : {"aliases", "name"}) {
        attrlist q = attrlist_build("type", "BXR client", nullptr, by, name, nullptr, nullptr);
        errinfo *e = resdb_query(clientname_db, q, wanted, 1, &found);
        attrlist_free(q);
        if (e != nullptr) {
            err_print(e);
            err_free(e);
            *failed = true;
            break;
        }
        if (found != nullptr) break;
    }
    attrlist_free(wanted);
    return found;
}

// The local buffer only has to live until get_client_by_name returns. If this host's name cannot
// be had, "localhost" itself is looked up.
char *clientname(const char *name)
{
    char local[64];
    if (name != nullptr && strcmp(name, "localhost") == 0) {
        if (kp_getlocalhost(local, sizeof local) != nullptr) name = local;
    }
    return get_client_by_name(name);
}

// Goes from cheap to costly: the cache, then for an address its primary host name, then the
// database, and last a reverse lookup of the address.
char *get_client_by_name(const char *name)
{
    if (name == nullptr || *name == '\0') return nullptr;
    char *primary = get_primaryclientname(name);
    if (primary != nullptr) return primary;
    if (kp_inet_isvalidaddr(name)) {
        char *host = get_primaryhostname(name);
        if (host != nullptr) {
            // A primary name that is itself an address is returned as the answer, and the caller
            // gets ownership. Otherwise the search restarts with the host name, which is no
            // address and so does not enter this branch again.
            if (kp_inet_isvalidaddr(host)) return host;
            if (Debug >= 6 || (KpTrace & 0x20) != 0)
                debugprintf("%s(%s): trying again, replacing the IP address with the primary host "
                            "name %s\n",
                            __func__, name, host);
            char *r = clientname(host);
            free(host);
            return r;
        }
    }
    // Without a client-name database (server-independent runs) only the cache answers.
    if (get_client_cache_update_style() == 1 || clientname_db == nullptr) return nullptr;
    bool failed = false;
    reslist *found = query_client(name, &failed);
    // A failed query ends the search here; the reverse lookup below is for a query that worked but
    // found nothing.
    if (failed) return nullptr;
    if (found != nullptr) {
        const char *client = first_value(found->rl_attrs, "name");
        char *r = nullptr;
        if (client != nullptr) {
            attr *al = attrlist_find(found->rl_attrs, "aliases");
            // The cache is filled before the name is returned, and a cache error turns the result
            // into null.
            errinfo *e = update_clients_list_cache(client, al != nullptr ? al->values : nullptr);
            if (e != nullptr) {
                err_print(e);
                err_free(e);
            } else {
                // Copied because the text belongs to the resource list freed below.
                r = xstrdup(client);
            }
        }
        reslist_free(found);
        return r;
    }
    // An address the server knows only by its host name: try that name.
    if (!kp_inet_isvalidaddr(name)) return nullptr;
    kp_inet_addr addr;
    if (kp_inet_pton(name, &addr) != 0) return nullptr;
    socklen_t len = addr.sa.sa_family == AF_INET6 ? sizeof addr.sin6 : sizeof addr.sin;
    char host[1025];
    // NI_NAMEREQD makes an address without a name fail instead of coming back as digits.
    if (kp_getnameinfo(&addr.sa, len, host, sizeof host, nullptr, 0, NI_NAMEREQD | NI_NOFQDN) != 0)
        return nullptr;
    // The same text again would only repeat the search that has just failed.
    if (strcmp(host, name) == 0) return nullptr;
    return clientname(host);
}

errinfo *update_clients_list_cache(const char *name, vallist aliases)
{
    size_t n = 0;
    for (val *v = aliases; v != nullptr; v = v->next)
        n++;
    // One extra zeroed slot ends the array with a null pointer, also when there are no aliases.
    // The array borrows the texts from aliases, so only the array itself is freed.
    char **array = (char **)calloc(n + 1, sizeof *array);
    if (array == nullptr) return err_set(1, 12);
    size_t i = 0;
    for (val *v = aliases; v != nullptr; v = v->next)
        array[i++] = v->text;
    int ok = client_list_add_client(name, array);
    free(array);
    return ok ? nullptr : err_set(1, 12);
}

vallist vallistbyaddr(const struct sockaddr *addr)
{
    if (addr == nullptr) return nullptr;
    socklen_t len = addr->sa_family == AF_INET6 ? sizeof(struct sockaddr_in6) : sizeof(struct sockaddr_in);
    char host[1025], serv[32];
    host[0] = '\0';
    // The host name is required; without it there is nothing to look a client up by, and the list
    // stays empty.
    if (kp_getnameinfo(addr, len, host, sizeof host, serv, sizeof serv, NI_NAMEREQD) != 0 || host[0] == '\0')
        return nullptr;
    vallist list = nullptr;
    char *client = clientname(host);
    if (client != nullptr) {
        vallist_add(&list, client);
        free(client);
    }
    vallist_add(&list, host);
    return list;
}

// With cache update style 1 the comparison is left to sameclient. Otherwise both names are
// resolved and their client names compared ignoring case; two names that both resolve to nothing
// are not similar.
int similarclients(const char *a, const char *b)
{
    if (get_client_cache_update_style() == 1) return sameclient(a, b);
    char *ca = get_client_by_name(a);
    char *cb = ca != nullptr ? get_client_by_name(b) : nullptr;
    int same = ca != nullptr && cb != nullptr && strcasecmp(ca, cb) == 0;
    free(ca);
    free(cb);
    return same;
}

// The cheap text comparison comes first, the client lookup, which may query the database, last.
// Two empty names are not similar although their texts are equal.
int similarnames(const char *a, const char *b)
{
    if (a == nullptr || b == nullptr || *a == '\0' || *b == '\0') return 0;
    if (a == b || strcmp(a, b) == 0) return 1;
    if (samehost(a, b)) return 1;
    return similarclients(a, b);
}

int similarname(vallist list, const char *name)
{
    if (list == nullptr) return 0;
    // A direct hit saves the lookups that similarnames may make for each member.
    if (vallist_find(list, name) != nullptr) return 1;
    for (val *v = list; v != nullptr; v = v->next)
        if (similarnames(v->text, name)) return 1;
    return 0;
}

/* The one cached answer of is_client_type. */
static struct {
    char *client;  /* client name, or null when empty */
    char *attr;    /* attribute name */
    time64_t used; /* service time of last use */
    int result;    /* the answer */
} type_cache;

// The old strings are freed before the new ones are copied, so the arguments must not point into
// type_cache. A null client empties the cache.
static void type_cache_set(const char *client, const char *attr, int result)
{
    free(type_cache.client);
    free(type_cache.attr);
    type_cache.client = client != nullptr ? xstrdup(client) : nullptr;
    type_cache.attr = attr != nullptr ? xstrdup(attr) : nullptr;
    type_cache.used = svc_time();
    type_cache.result = result;
}

int is_client_type(const char *server, const char *client, const char *attr)
{
    bool dbg = Debug >= 1 || (KpTrace & 1) != 0;
    if (client == nullptr) {
        if (dbg) debugprintf("%s(), NULL value for client name.\n", __func__);
        return 0;
    }
    if (attr == nullptr) {
        if (dbg) debugprintf("%s(), NULL value for client type.\n", __func__);
        return 0;
    }
    // Holds the server name only when it was looked up here; it stays null for a caller's own
    // name, so that one is never freed.
    char *found_server = nullptr;
    if (server == nullptr) {
        if (dbg) debugprintf("%s(), NULL value for server name.\n", __func__);
        found_server = bxr_findserver(nullptr, nullptr, 0);
        if (found_server == nullptr) return 0;
        server = found_server;
    }
    time64_t now = svc_time();
    // An answer last used at 1000 still counts at 1119 and has expired at 1120. Each hit renews
    // the time, so an answer asked for often enough stays.
    if (type_cache.client != nullptr && type_cache.used + 119 >= now) {
        if (strcasecmp(type_cache.client, client) == 0 && strcasecmp(type_cache.attr, attr) == 0) {
            type_cache.used = now;
            free(found_server);
            return type_cache.result;
        }
        // A question about another client or attribute drops the stored answer at once, before the
        // server is asked.
        type_cache_set(nullptr, nullptr, 0);
    }
    resdb *db = nullptr;
    errinfo *e = bxr_resdb_net(server, &db);
    // server may point to this string, so it must not be used from here on.
    free(found_server);
    if (e != nullptr) {
        err_print(e);
        err_free(e);
        return 0;
    }
    // The attribute's value is part of the query, so any resource that comes back means yes and
    // its contents need no check.
    attrlist q =
        attrlist_build("type", "BXR client", nullptr, "name", client, nullptr, attr, "Yes", nullptr, nullptr);
    attrlist wanted = attrlist_build("name", nullptr, nullptr, nullptr);
    reslist *list = nullptr;
    e = resdb_query(db, q, wanted, 1, &list);
    attrlist_free(q);
    attrlist_free(wanted);
    resdb_close(&db);
    if (e != nullptr) {
        err_free(e);
        reslist_free(list);
        return type_cache.result;
    }
    int found = list != nullptr;
    reslist_free(list);
    // A "no" is stored as well as a "yes"; a failed connection or query returns earlier and stores
    // nothing.
    type_cache_set(client, attr, found);
    return found;
}

int is_client_ndmp(const char *server, const char *client)
{
    return is_client_type(server, client, "ndmp");
}

int is_client_nas(const char *server, const char *client)
{
    return is_client_type(server, client, "NAS device");
}
