/*
** Authentication methods by peer address: names and bits of the methods,
** parsing of the rules, and the method list with its look-up.
*/
#include "bxr/lib/authmethods.h"

#include "bxr/lib/rap/rap_client.h"
#include "bxr/lib/rap/resdb_ops.h"
#include "bxr/lib/rap/resource.h"
#include "liblocal/debug.h"
#include "liblocal/kp_hostcache.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

/* The methods, in the order names are written. */
static const struct {
    const char *name; /* name in rules and configuration */
    int number;       /* its bits */
} method_table[] = {
    {"bxrauth", 24},
    {"gsskrzmv1", 16},
    {"bxrlogon", 8},
    {"oldauth", 15},
};

static int max_auth_attempts = AUTH_MAX_ATTEMPTS_DEFAULT;

int get_max_auth_attempts(void)
{
    return max_auth_attempts;
}

const char *get_default_auth_entry(void)
{
    static char entry[64];
    if (entry[0] == '\0') snprintf(entry, sizeof entry, "%s/%d,%s/%s", "0.0.0.0", 0, "bxrauth", "oldauth");
    return entry;
}

int get_auth_method_number(const char *name)
{
    if (name == nullptr || *name == '\0') return -1;
    for (const auto &m : method_table)
        if (strcasecmp(m.name, name) == 0) return m.number;
    return -1;
}

const char *get_auth_method_name(int number)
{
    if (number < 0) return nullptr;
    for (const auto &m : method_table)
        if (m.number == number) return m.name;
    return nullptr;
}

errinfo *auth_methods_to_number(const char *text, int *bits)
{
    if (bits == nullptr) return err_set(ERR_TYPE_SYSTEM, EINVAL);
    *bits = 0;
    if (text == nullptr || *text == '\0') return nullptr;
    char *copy = strdup(text);
    if (copy == nullptr) return err_set(ERR_TYPE_SYSTEM, ENOMEM);
    errinfo *last = nullptr;
    char *save = nullptr;
    for (char *name = strtok_r(copy, "/", &save); name != nullptr; name = strtok_r(nullptr, "/", &save)) {
        int n = get_auth_method_number(name);
        if (n >= 0) {
            *bits |= n;
            continue;
        }
        if (last != nullptr) err_free(last);
        last = msg_create(86528, 52000, "Authentication method '%s' is invalid or unsupported.",
                          STX_KIND_TEXT, name);
    }
    free(copy);
    return last;
}

errinfo *number_to_auth_methods(int bits, char *buf, size_t size)
{
    if (buf == nullptr) return err_set(ERR_TYPE_SYSTEM, EINVAL);
    size_t used = 0;
    int written = 0;
    for (const auto &m : method_table) {
        if ((m.number & bits) != m.number) continue;
        size_t len = strlen(m.name);
        if (size - used <= len + 1) return err_set(ERR_TYPE_SYSTEM, ENOMEM);
        if (written) buf[used++] = '/';
        memcpy(buf + used, m.name, len);
        used += len;
        buf[used] = '\0';
        written = 1;
    }
    if (!written && bits != 0) return err_set(ERR_TYPE_SYSTEM, EINVAL);
    return nullptr;
}

errinfo *parse_network_entry(const char *text, char **host, kp_inet_addr *mask)
{
    if (text == nullptr || host == nullptr || mask == nullptr) return err_set(ERR_TYPE_SYSTEM, EINVAL);
    *host = nullptr;
    const char *slash = strchr(text, '/');
    if (slash == nullptr) {
        kp_inet_netmask_from_prefix(AF_INET6, 128, mask);
        *host = strdup(text);
        return *host != nullptr ? nullptr : err_set(ERR_TYPE_SYSTEM, ENOMEM);
    }
    char *h = strndup(text, (size_t)(slash - text));
    if (h == nullptr) return err_set(ERR_TYPE_SYSTEM, ENOMEM);
    const char *m = slash + 1;
    kp_inet_addr as_addr;
    memset(&as_addr, 0, sizeof as_addr);
    if (*m != '\0' && kp_inet_isvalidaddr(m) && kp_inet_pton(m, &as_addr) == 0) {
        *mask = as_addr;
        *host = h;
        return nullptr;
    }
    char *end = nullptr;
    errno = 0;
    long prefix = strtol(m, &end, 10);
    int family = kp_inet_getaf(h) == AF_INET ? AF_INET : AF_INET6;
    long most = family == AF_INET ? 32 : 128;
    if (*m == '\0' || end == nullptr || *end != '\0' || errno != 0 || prefix < 0 || prefix > most ||
        kp_inet_netmask_from_prefix(family, (int)prefix, mask) != 0) {
        free(h);
        return msg_create(2517, 10022, "Bad network mask: %s", STX_KIND_TEXT, m);
    }
    *host = h;
    return nullptr;
}

errinfo *parse_auth_methods(const char *rule, char **host, kp_inet_addr *mask, int *bits)
{
    if (host == nullptr || mask == nullptr || bits == nullptr) return err_set(ERR_TYPE_SYSTEM, EINVAL);
    *host = nullptr;
    *bits = 0;
    if (rule == nullptr || *rule == '\0') return nullptr;
    char copy[AUTH_METHODS_RULE_MAX + 1];
    snprintf(copy, sizeof copy, "%s", rule);
    char *comma = strchr(copy, ',');
    if (comma == nullptr)
        return msg_create(86526, 35005,
                          "Invalid authentication method string: missing comma between host address and "
                          "authentication method.");
    *comma = '\0';
    char *h = nullptr;
    errinfo *err = parse_network_entry(copy, &h, mask);
    if (err != nullptr) return err;
    if (strcmp(h, "0.0.0.0") != 0 && !kp_inet_isvalidhost(h)) {
        err = msg_create(86527, 35005, "Name '%s' is not a valid host name.", STX_KIND_HOST, h);
        free(h);
        return err;
    }
    err = auth_methods_to_number(comma + 1, bits);
    if (err != nullptr) {
        free(h);
        *bits = 0;
        return err;
    }
    *host = h;
    return nullptr;
}

void auth_methods_free(auth_method_list *list)
{
    if (list == nullptr) return;
    auth_method_entry *e = list->entries;
    while (e != nullptr) {
        auth_method_entry *next = e->next;
        kp_freeaddrinfo(e->addrs);
        free(e);
        e = next;
    }
    free(list);
}

errinfo *auth_methods_lookup(auth_method_list *list, const struct sockaddr *address, int *bits)
{
    if (bits == nullptr) return err_set(ERR_TYPE_SYSTEM, EINVAL);
    // A peer no rule covers, or that cannot be judged, never gets AUTH_NONE or AUTH_UNIX.
    *bits = AUTH_METHODS_UNCOVERED;
    if (list == nullptr || address == nullptr) return err_set(ERR_TYPE_SYSTEM, EINVAL);
    kp_inet_addr peer;
    memset(&peer, 0, sizeof peer);
    if (address->sa_family == AF_INET)
        memcpy(&peer.sin, address, sizeof peer.sin);
    else if (address->sa_family == AF_INET6)
        memcpy(&peer.sin6, address, sizeof peer.sin6);
    else
        return msg_create(3856, 15097, "Internet address type unsupported");
    for (auth_method_entry *e = list->entries; e != nullptr; e = e->next) {
        for (struct addrinfo *ai = e->addrs; ai != nullptr; ai = ai->ai_next) {
            kp_inet_addr a;
            memset(&a, 0, sizeof a);
            if (ai->ai_addr == nullptr || ai->ai_addrlen > sizeof a) continue;
            memcpy(&a, ai->ai_addr, ai->ai_addrlen);
            if (kp_inet_addrcmp_netmask(&peer, &a, &e->mask) == 0) {
                *bits = e->bits;
                return nullptr;
            }
        }
    }
    return nullptr;
}

static errinfo *list_lookup(auth_methods *methods, const struct sockaddr *address, int *mask)
{
    return auth_methods_lookup((auth_method_list *)methods, address, mask);
}

static void list_destroy(auth_methods *methods)
{
    auth_methods_free((auth_method_list *)methods);
}

static const struct auth_methods_ops list_ops = {list_lookup, list_destroy};

/* The addresses of host, or an error naming it. */
static errinfo *resolve(const char *host, struct addrinfo **addrs)
{
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    *addrs = nullptr;
    int rc = kp_getaddrinfo(host, nullptr, &hints, addrs);
    if (rc == 0 && *addrs != nullptr) return nullptr;
    int e = rc == EAI_SYSTEM ? errno : ENOENT;
    return msg_create(61239, 15000 + e, "Failed to get DNS information for host '%s': %s\n", STX_KIND_HOST,
                      host, STX_KIND_ERRTEXT, gai_strerror(rc != 0 ? rc : EAI_NONAME));
}

errinfo *create_auth_methods_attrs(auth_method_list **out, const attr *attribute, int verbose)
{
    if (out == nullptr) return err_set(ERR_TYPE_SYSTEM, EINVAL);
    *out = nullptr;
    if (attribute == nullptr || attribute->values == nullptr) return err_set(ERR_TYPE_SYSTEM, EINVAL);
    auth_method_list *list = (auth_method_list *)calloc(1, sizeof *list);
    if (list == nullptr) return err_set(ERR_TYPE_SYSTEM, ENOMEM);
    list->base.ops = &list_ops;
    auth_method_entry **tail = &list->entries;
    int any_gss = 0;
    for (val *v = attribute->values; v != nullptr; v = v->next) {
        char *host = nullptr;
        kp_inet_addr mask;
        memset(&mask, 0, sizeof mask);
        int bits = 0;
        errinfo *err = parse_auth_methods(v->text, &host, &mask, &bits);
        if (err != nullptr) {
            if (verbose)
                msg_print(86524, 52000, MSG_DEST_STDERR,
                          "Cannot parse the authentication methods field value '%s': %s\n", STX_KIND_TEXT,
                          v->text, STX_KIND_ERRINFO, err);
            auth_methods_free(list);
            return err;
        }
        if (host == nullptr) continue; /* an empty rule */
        auth_method_entry *e = (auth_method_entry *)calloc(1, sizeof *e);
        if (e == nullptr) {
            free(host);
            auth_methods_free(list);
            return err_set(ERR_TYPE_SYSTEM, ENOMEM);
        }
        err = resolve(host, &e->addrs);
        free(host);
        if (err != nullptr) {
            free(e);
            auth_methods_free(list);
            return err;
        }
        e->mask = mask;
        e->bits = bits;
        *tail = e;
        tail = &e->next;
        if (bits & AUTH_METHOD_GSS) any_gss = 1;
    }
    if (!any_gss) {
        *out = list;
        return nullptr;
    }

    /* The GSS mechanism talks to the local authentication daemon: the loopback must have it. */
    struct sockaddr_in loop;
    memset(&loop, 0, sizeof loop);
    loop.sin_family = AF_INET;
    loop.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int loop_bits = AUTH_METHODS_UNCOVERED;
    errinfo *err = auth_methods_lookup(list, (struct sockaddr *)&loop, &loop_bits);
    if (err != nullptr) err_free(err);
    if (loop_bits & AUTH_METHOD_GSS) {
        *out = list;
        return nullptr;
    }
    auth_method_entry *e = (auth_method_entry *)calloc(1, sizeof *e);
    if (e == nullptr || resolve("localhost", &e->addrs) != nullptr) {
        free(e);
        auth_methods_free(list);
        return err_set(ERR_TYPE_SYSTEM, ENOMEM);
    }
    kp_inet_netmask_from_prefix(AF_INET6, 128, &e->mask);
    e->bits = loop_bits | AUTH_METHOD_GSS;
    e->next = list->entries;
    list->entries = e;
    if (verbose) {
        char names[256];
        errinfo *nerr = number_to_auth_methods(AUTH_METHOD_GSS, names, sizeof names);
        if (nerr != nullptr) {
            err_free(nerr);
            snprintf(names, sizeof names, "%s", "(Unknown)");
        }
        msg_print(
            3854, 52000, MSG_DEST_STDERR,
            "Some authentication methods require localhost support in order to use them when communicating "
            "with a remote host.  The following auth methods were enabled for the localhost (even though "
            "configuration suggests otherwise): %s.\n",
            STX_KIND_TEXT, names);
    }
    *out = list;
    return nullptr;
}

/* The first value of name in list, or null. */
static const char *first_value(attrlist list, const char *name)
{
    attr *a = attrlist_find(list, name);
    return a != nullptr && a->values != nullptr ? a->values->text : nullptr;
}

/* A whole decimal number of text into *n: 1, else 0. */
static int whole_number(const char *text, int *n)
{
    if (text == nullptr || *text == '\0') return 0;
    char *end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < 0 || v > 0x7fffffff) return 0;
    *n = (int)v;
    return 1;
}

errinfo *create_auth_methods(auth_method_list **out, struct resdb *db, CLIENT *clnt)
{
    if (out == nullptr) return err_set(ERR_TYPE_SYSTEM, EINVAL);
    *out = nullptr;
    if (clnt == nullptr && db == nullptr) return err_set(ERR_TYPE_SYSTEM, EINVAL);
    int verbose = clnt == nullptr;
    attrlist query = attrlist_build("type", "BXRLA", nullptr, nullptr);
    attrlist wanted =
        attrlist_build("auth methods", nullptr, "max auth attempts", nullptr, "positive DNS cache TTL",
                       nullptr, "negative DNS cache TTL", nullptr, nullptr);
    residlist *ids = nullptr;
    reslist *res = nullptr;
    errinfo *err = nullptr;
    if (clnt != nullptr) {
        int32_t when = 0;
        err = rap_getids(query, 1, &ids, &when, clnt);
        if (err == nullptr && ids != nullptr) err = rap_retrieve(ids, wanted, &res, clnt);
    } else {
        err = db->ops->getids(db, query, 1, &ids);
        if (err == nullptr && ids != nullptr) err = db->ops->retlist(db, ids, wanted, &res);
    }
    attrlist_free(query);
    attrlist_free(wanted);
    residlist_free(ids);
    if (err != nullptr) {
        reslist_free(res);
        return err;
    }
    attrlist attrs = res != nullptr ? res->rl_attrs : nullptr;
    int attempts = 0;
    if (whole_number(first_value(attrs, "max auth attempts"), &attempts)) {
        max_auth_attempts = attempts;
        rap_set_max_auth_attempts(attempts);
    }
    attr *methods = attrlist_find(attrs, "auth methods");
    if (methods == nullptr || methods->values == nullptr) {
        reslist_free(res);
        return msg_create(86525, 32012, "Attribute '%s' in %s resource does not exist.", STX_KIND_LITERAL,
                          "51953:auth methods", STX_KIND_TEXT, "BXRLA");
    }
    err = create_auth_methods_attrs(out, methods, verbose);
    const char *pos = first_value(attrs, "positive DNS cache TTL");
    const char *neg = first_value(attrs, "negative DNS cache TTL");
    int p = 0, n = 0;
    if (err == nullptr && whole_number(pos, &p) && whole_number(neg, &n)) {
        if (Debug >= 1)
            debugprintf(
                "Setting DNS cache TTLs to %s secs for positive lookups and %s secs for negative lookups\n",
                pos, neg);
        dns_cache_set_ttls(p, n);
        kp_inet_cache_set_ttls(p, n);
    }
    reslist_free(res);
    return err;
}
