/*
** Device access texts (checked whole for their parts and lengths before
** anything is copied), remote-device names, and the device checks against
** hosts and the server's storage nodes.
*/
#include "bxr/lib/storage/devaccess.h"

#include "bxr/lib/rap/rap_i18n.h"
#include "bxr/lib/resdb/clientname.h"
#include "bxr/lib/resdb/resdb.h"
#include "bxr/lib/resdb/serverhost.h"
#include "liblocal/debug.h"
#include "liblocal/kp_alloc.h"
#include "liblocal/kp_hostcache.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_socket.h"
#include "liblocal/kp_string.h"
#include "liblocal/kp_structext.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

// Splits and builds device names and access texts, and settles which host a device belongs to.
// device_host and device_path take a "rd=" name apart and device_full puts one together; the
// checks rely on these three and on similarnames for comparing hosts. check_addhost combines them:
// it finds the device's host, asks check_devhost_consistency for the server's name for it, and
// rebuilds the device name. That lookup keeps its last match in a process-wide cache, so its
// answer depends on earlier calls.
static char *dup_part(const char *s, size_t n)
{
    char *p = (char *)xmalloc(n + 1);
    memcpy(p, s, n);
    p[n] = '\0';
    return p;
}

errinfo *get_dev_access_info(const char *text, dev_access_info *out, int split)
{
    // Clearing first leaves both parts empty on every error return, and also supplies the NUL
    // after the host, which is copied below without one.
    memset(out, 0, sizeof *out);
    if (text == nullptr || *text == '\0')
        return msg_create(86774, 15022,
                          "Unable to get the device access information: the device access path is missing or "
                          "empty, expecting 'host%spath'.",
                          STX_KIND_TEXT, ":");
    if (!split) {
        size_t n = strlen(text);
        // The size includes the NUL, so the longest accepted path has 12287 characters.
        if (n >= DEV_ACCESS_PATH_SIZE)
            return msg_create(77735, 50001, "Device path `%s' is too long: expecting less than %d characters",
                              STX_KIND_PATH, text, STX_KIND_INT, inttostr(DEV_ACCESS_PATH_SIZE));
        memcpy(out->path, text, n + 1);
        return nullptr;
    }
    // Only the first colon separates: "h:/a:b" gives host "h" and path "/a:b".
    const char *colon = strchr(text, ':');
    if (colon == nullptr)
        return msg_create(
            86775, 15022,
            "Unable to get the device access information: device access path '%s' is incorrect : "
            "expecting 'host%spath'.",
            STX_KIND_PATH, text, STX_KIND_TEXT, ":");
    size_t hlen = (size_t)(colon - text);
    if (hlen == 0)
        return msg_create(86776, 15022,
                          "Unable to get the device access information: the host name is missing or empty.");
    // The message gets a copy cut to 63 characters, because the host part of text is not
    // NUL-terminated.
    if (hlen >= DEV_ACCESS_HOST_SIZE) {
        char host[DEV_ACCESS_HOST_SIZE];
        memcpy(host, text, DEV_ACCESS_HOST_SIZE - 1);
        host[DEV_ACCESS_HOST_SIZE - 1] = '\0';
        return msg_create(
            86777, 15022,
            "Unable to get the device access information: host name '%s' is too long, expecting "
            "less than %d characters.",
            STX_KIND_HOST, host, STX_KIND_INT, inttostr(DEV_ACCESS_HOST_SIZE));
    }
    const char *path = colon + 1;
    size_t plen = strlen(path);
    if (plen == 0)
        return msg_create(
            86778, 15022,
            "Unable to get the device access information: the device path is missing or empty.");
    if (plen >= DEV_ACCESS_PATH_SIZE)
        return msg_create(86779, 15022,
                          "Unable to get the device access information: device path '%s' is too long, "
                          "expecting less than %d characters.",
                          STX_KIND_PATH, path, STX_KIND_INT, inttostr(DEV_ACCESS_PATH_SIZE));
    // Both lengths have been checked by now, so nothing is copied from a text that is later
    // refused.
    memcpy(out->host, text, hlen);
    memcpy(out->path, path, plen + 1);
    return nullptr;
}

errinfo *access_info_val(const char *host, const char *access_path, char **out)
{
    (void)host; // what a given host is to add is not settled; the local host stands in
    *out = nullptr;
    if (access_path == nullptr || *access_path == '\0')
        return msg_create(
            86773, 15022,
            "Unable to build the device access string: the device access path is missing or empty.");
    char local[DEV_ACCESS_HOST_SIZE] = "";
    kp_getlocalhost(local, sizeof local);
    size_t n = strlen(access_path) + strlen(local) + 2;
    *out = (char *)xmalloc(n);
    snprintf(*out, n, "%s:%s", access_path, local);
    return nullptr;
}

static bool is_remote(const char *name)
{
    return name != nullptr && strncasecmp(name, "rd=", 3) == 0;
}

// Null means that the name carries no host, and callers then choose a default. "rd=h:/d" gives
// "h"; "rd=[fe80::1]:/d" gives "fe80::1", as the brackets keep the address's own colons from
// ending the host.
char *device_host(const char *name)
{
    if (!is_remote(name)) return nullptr;
    const char *h = name + 3;
    if (*h == '[') {
        const char *close = strchr(h, ']');
        if (close == nullptr) return nullptr;
        if (strchr(close + 1, ':') != nullptr) return dup_part(h + 1, (size_t)(close - h - 1));
    }
    const char *colon = strchr(h, ':');
    return colon != nullptr ? dup_part(h, (size_t)(colon - h)) : nullptr;
}

const char *device_path(const char *name)
{
    if (!is_remote(name)) return name;
    const char *close = strchr(name, ']');
    // Starting at the closing bracket skips the colons of a bracketed address: "rd=[fe80::1]:/d"
    // gives "/d". The result lives only as long as name.
    const char *colon = strchr(close != nullptr ? close : name, ':');
    return colon != nullptr ? colon + 1 : name;
}

char *device_full(const char *path, const char *host)
{
    if (host == nullptr) return xstrdup(path);
    // Seven covers "rd=", two brackets, the colon and the NUL; the form without brackets needs two
    // bytes less.
    size_t n = strlen(path) + strlen(host) + 7;
    char *full = (char *)malloc(n);
    if (full == nullptr) return nullptr;
    if (strchr(host, ':') != nullptr)
        snprintf(full, n, "rd=[%s]:%s", host, path);
    else
        snprintf(full, n, "rd=%s:%s", host, path);
    return full;
}

namespace
{
char Snode_cache[DEV_ACCESS_HOST_SIZE]; /* the storage-node name last found */
}

/* Every resource of type with its "name", or null (also on a failing query). */
static reslist *names_of(resdb *db, const char *type)
{
    if (db == nullptr) return nullptr;
    attrlist query = attrlist_build("type", type, nullptr, nullptr);
    attrlist wanted = attrlist_build("name", nullptr, nullptr);
    reslist *found = nullptr;
    errinfo *e = resdb_query(db, query, wanted, 0x7ffffff, &found);
    attrlist_free(query);
    attrlist_free(wanted);
    // A failed query is only traced, so callers see it as a list without matches.
    if (e != nullptr) {
        if (KP_DEBUG_ON(3)) debugprintf("check_devhost_consistency: %s\n", e->text != nullptr ? e->text : "");
        err_free(e);
        reslist_free(found);
        return nullptr;
    }
    return found;
}

char *check_devhost_consistency(resdb *db, const char *name)
{
    if (name == nullptr) return nullptr;
    char *host = is_remote(name) ? device_host(name) : xstrdup(name);
    if (host == nullptr) return nullptr;
    char *result = nullptr;
    // An exact match with the cache means the name is already the server's, and null tells the
    // caller to keep it.
    if (strcmp(host, Snode_cache) == 0) {
        free(host);
        return nullptr;
    }
    // Another spelling of the cached host is answered without querying the server.
    if (Snode_cache[0] != '\0' && similarnames(Snode_cache, host)) {
        free(host);
        return xstrdup(Snode_cache);
    }
    // Storage nodes are searched before devices, so a node's own name wins over the spelling used
    // in a device name.
    reslist *nodes = names_of(db, "BXR Storage Node");
    for (reslist *r = nodes; r != nullptr && result == nullptr; r = r->next) {
        const char *n = attrlist_getvalue(r->rl_attrs, "name");
        if (n != nullptr && similarnames(n, host)) {
            kp_strlcpy(Snode_cache, n, sizeof Snode_cache);
            // Copied from the cache rather than from n, so this call and later ones return the
            // same text, including any cut to the cache's size.
            result = xstrdup(Snode_cache);
        }
    }
    reslist_free(nodes);
    // Without a matching node, the host parts of the configured devices are tried. Devices without
    // a host part yield null and are passed over.
    if (result == nullptr) {
        reslist *devices = names_of(db, "BXR device");
        for (reslist *r = devices; r != nullptr && result == nullptr; r = r->next) {
            char *dh = device_host(attrlist_getvalue(r->rl_attrs, "name"));
            if (dh != nullptr && similarnames(dh, host)) {
                kp_strlcpy(Snode_cache, dh, sizeof Snode_cache);
                result = xstrdup(Snode_cache);
            }
            free(dh);
        }
        reslist_free(devices);
    }
    free(host);
    return result;
}

int check_addhost(const char *device, char **full, const char *host, const char *server, resdb *db, int *ndmp)
{
    if (server == nullptr) server = bxr_getserverhost();
    *full = nullptr;
    char *own_host = nullptr;
    // A host written in the device name overrides the host argument. For a plain device the host
    // defaults to the server, and a device on the server keeps its name unchanged.
    if (!is_remote(device)) {
        if (host == nullptr) host = server;
        if (similarnames(host, server)) *full = xstrdup(device);
    } else {
        own_host = device_host(device);
        if (own_host != nullptr) host = own_host;
    }
    if (*full == nullptr && db == nullptr) *full = xstrdup(device);
    if (*full == nullptr) {
        // Null here means the present host name stays. With a node called "n1" that matches
        // "n1.dom", "rd=n1.dom:/d" becomes "rd=n1:/d"; a plain "/d" on that host becomes the same.
        char *snode = check_devhost_consistency(db, host);
        *full = device_full(device_path(device), snode != nullptr ? snode : host);
        free(snode);
    }
    // Freed only now, since host may point to it up to the rebuild above.
    free(own_host);
    if (ndmp != nullptr && *full != nullptr) {
        *ndmp = 0;
        if (db != nullptr) {
            // The query uses the rewritten name, so the flag is found only if the device is
            // configured under exactly that name. A failed or empty query leaves it 0.
            attrlist query = attrlist_build("type", "BXR device", nullptr, "name", *full, nullptr, nullptr);
            attrlist wanted = attrlist_build("ndmp", nullptr, nullptr);
            reslist *found = nullptr;
            errinfo *e = resdb_query(db, query, wanted, 1, &found);
            if (e == nullptr && found != nullptr)
                *ndmp = attr_to_bool(attrlist_find(found->rl_attrs, "ndmp"), 0);
            err_free(e);
            reslist_free(found);
            attrlist_free(query);
            attrlist_free(wanted);
        }
    }
    return *full != nullptr;
}

int is_on_host(const char *device, const char *host)
{
    char *part = device_host(device);
    // A host part in the device name decides alone; the host argument is then ignored.
    if (part != nullptr) {
        int mine = is_myname(part);
        free(part);
        return mine;
    }
    if (host != nullptr && is_myname(host)) return 1;
    return similarnames(host, bxr_getserverhost());
}

int devs_on_multi_hosts(attrlist jukebox, vallist devices, const char *device, const char *dflt)
{
    char *jb_host = nullptr;
    const char *ndmp = attrlist_getvalue(jukebox, "NDMP jukebox");
    if (ndmp != nullptr && strcmp(ndmp, "Yes") == 0) {
        const char *h = attrlist_getvalue(jukebox, "NDMP hostname");
        if (h == nullptr) {
            msg_print(86782, 35012, 2, "NDMP jukebox host name is missing. This should not happen.\n");
            // Without the host name there is nothing to compare with, so the devices are reported
            // as not spread over hosts.
            return 0;
        }
        jb_host = xstrdup(h);
    } else {
        // Outside NDMP the jukebox's host comes from its device name, with dflt as the fallback.
        jb_host = device_host(device);
        if (jb_host == nullptr && dflt != nullptr) jb_host = xstrdup(dflt);
    }
    int multi = 0;
    for (vallist v = devices; v != nullptr && !multi; v = v->next) {
        char *h = device_host(v->text);
        // A device without a host part is taken to be on dflt. Since similarnames refuses null, a
        // host missing on either side counts as a different one. The first mismatch ends the loop.
        multi = !similarnames(h != nullptr ? h : dflt, jb_host);
        free(h);
    }
    free(jb_host);
    if (KP_DEBUG_ON(2)) debugprintf("devs_on_multi_hosts returning %d\n", multi);
    return multi;
}
