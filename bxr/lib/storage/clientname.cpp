/*
** Client names and host likeness over the name cache and the client-name
** cache. The backup server's client resources are not consulted here: in
** server-independent runs there is no client-name database, and the cached
** client names are all there is.
*/
#include "bxr/lib/storage/clientname.h"

#include "liblocal/debug.h"
#include "liblocal/kp_alloc.h"
#include "liblocal/kp_hostcache.h"
#include "liblocal/kp_inet.h"
#include "liblocal/kp_socket.h"

#include <netdb.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

// Turns host names and addresses into client names from caches, and decides on that basis whether
// two names mean the same machine. Lookups start at clientname, which replaces "localhost" before
// handing over to get_client_by_name; the text returned belongs to the caller. The likeness tests
// build on each other: similarname walks a list through similarnames, which falls back on
// similarclients once plain comparison and samehost have failed.
char *clientname(const char *name)
{
    char local[64];
    if (name != nullptr && strcmp(name, "localhost") == 0) {
        if (kp_getlocalhost(local, sizeof local) != nullptr) name = local;
    }
    return get_client_by_name(name);
}

char *get_client_by_name(const char *name)
{
    if (name == nullptr || *name == '\0') return nullptr;
    char *primary = get_primaryclientname(name);
    if (primary != nullptr) return primary;
    // An address unknown to the cache gets a second chance through its primary host name. If that
    // is itself an address, it is returned as the client name; otherwise the lookup starts over
    // with the name, and host is freed only after that call has used it.
    if (kp_inet_isvalidaddr(name)) {
        char *host = get_primaryhostname(name);
        if (host != nullptr) {
            if (kp_inet_isvalidaddr(host)) return host;
            if (Debug >= 6 || (KpTrace & 0x20) != 0)
                debugprintf(
                    "get_client_by_name(%s): trying again, replacing the IP address with the primary host "
                    "name %s\n",
                    name, host);
            char *r = clientname(host);
            free(host);
            return r;
        }
    }
    // Without a client-name database (server-independent runs) only the cache answers.
    return nullptr;
}

errinfo *update_clients_list_cache(const char *name, vallist aliases)
{
    size_t n = 0;
    for (val *v = aliases; v != nullptr; v = v->next)
        n++;
    // The extra zeroed slot ends the array with a null pointer. The entries borrow the texts of
    // aliases, so only the array is freed afterwards.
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
    // NI_NAMEREQD makes an address without a name fail, so a numeric text does not enter the list
    // as a host name.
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

int similarclients(const char *a, const char *b)
{
    if (get_client_cache_update_style() == 1) return sameclient(a, b);
    char *ca = get_client_by_name(a);
    // The second lookup is skipped when the first fails. Two unknown names therefore count as
    // different, even if they are equal.
    char *cb = ca != nullptr ? get_client_by_name(b) : nullptr;
    int same = ca != nullptr && cb != nullptr && strcasecmp(ca, cb) == 0;
    free(ca);
    free(cb);
    return same;
}

int similarnames(const char *a, const char *b)
{
    if (a == nullptr || b == nullptr || *a == '\0' || *b == '\0') return 0;
    if (a == b || strcmp(a, b) == 0) return 1;
    // Tests run from plain comparison to lookups, so identical names match without being known to
    // any cache.
    if (samehost(a, b)) return 1;
    return similarclients(a, b);
}

int similarname(vallist list, const char *name)
{
    if (list == nullptr) return 0;
    // The whole list is searched for the name itself before any entry is put through the lookups
    // of similarnames.
    if (vallist_find(list, name) != nullptr) return 1;
    for (val *v = list; v != nullptr; v = v->next)
        if (similarnames(v->text, name)) return 1;
    return 0;
}
