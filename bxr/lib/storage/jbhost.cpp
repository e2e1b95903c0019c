/*
** The storage node for a jukebox volume: storage nodes of the client tried
** in order against the candidate devices, then the jukebox's read host or
** its first device's host, then any allowed device host.
*/
#include "bxr/lib/storage/jbhost.h"

#include "bxr/lib/media/mmdb_reply.h"
#include "bxr/lib/media/mmdb_vol.h"
#include "bxr/lib/media/mmpred.h"
#include "bxr/lib/media/snodes.h"
#include "bxr/lib/resdb/clientname.h"
#include "bxr/lib/resdb/rdz.h"
#include "bxr/lib/storage/devaccess.h"
#include "liblocal/debug.h"
#include "liblocal/kp_alloc.h"

#include <stdlib.h>
#include <string.h>

// Picks the host that should serve a jukebox volume by querying the resource database and
// narrowing a list of candidate devices. The exported entry first obtains the zone list for the
// server, then hands it to the worker, which consults it for storage nodes and devices alike. The
// small lookup helpers return value lists that the caller owns, and a failed query looks the same
// to their callers as a missing attribute. The chosen host is a heap string that the caller frees,
// or null when nothing qualifies.
#define ALL_RESOURCES 0x7ffffff

vallist get_res_vl(resdb *db, const char *type, const char *name, const char *attr_name)
{
    if (db == nullptr || type == nullptr || name == nullptr || attr_name == nullptr) return nullptr;
    // Each attribute name is followed by its values and a null, and a further null ends the list.
    // The wanted list below gives a name with no values, so it has two nulls in a row.
    attrlist query = attrlist_build("type", type, nullptr, "name", name, nullptr, nullptr);
    attrlist wanted = attrlist_build(attr_name, nullptr, nullptr);
    reslist *found = nullptr;
    errinfo *e = resdb_query(db, query, wanted, 1, &found);
    attrlist_free(query);
    attrlist_free(wanted);
    vallist out = nullptr;
    if (e != nullptr) {
        if (KP_DEBUG_ON(3))
            debugprintf("get_res_vl from resdb_query: %s\n", e->text != nullptr ? e->text : "");
        err_free(e);
    } else if (found != nullptr) {
        attr *a = attrlist_find(found->rl_attrs, attr_name);
        // The values belong to found, which is released just below, so the caller must get its own
        // copy.
        if (a != nullptr) out = vallist_dup(a->values);
    }
    reslist_free(found);
    return out;
}

vallist get_client_vl(resdb *db, const char *client, const char *attr_name)
{
    return get_res_vl(db, "BXR client", client, attr_name);
}

vallist get_snode_vl(resdb *db, const char *snode, const char *attr_name)
{
    return get_res_vl(db, "BXR Storage Node", snode, attr_name);
}

static bool is_ndmp_device(const char *name)
{
    return strstr(name, " (NDMP)") != nullptr;
}

/* The host of device: its host part, or a copy of server (may give null). */
static char *host_of(const char *device, const char *server)
{
    char *h = device_host(device);
    if (h == nullptr && server != nullptr) h = xstrdup(server);
    return h;
}

/* 1 when a "BXR Storage Node" host exists whose NDMP type matches the request. */
static bool snode_type_matches(resdb *db, const char *host, bool ndmp)
{
    attrlist query = attrlist_build("type", "BXR Storage Node", nullptr, "name", host, nullptr, nullptr);
    attrlist wanted = attrlist_build("name", nullptr, "type of storage node", nullptr, nullptr);
    reslist *found = nullptr;
    errinfo *e = resdb_query(db, query, wanted, 1, &found);
    attrlist_free(query);
    attrlist_free(wanted);
    bool ok = false;
    if (e != nullptr) {
        if (KP_DEBUG_ON(3))
            debugprintf("jukebox_device_host(), error query storage node: '%s'\n",
                        e->text != nullptr ? e->text : "");
        err_free(e);
    } else if (found != nullptr) {
        const char *t = attrlist_getvalue(found->rl_attrs, "type of storage node");
        // A node without a type counts as not NDMP: with t null the left side is false, which
        // matches a request where ndmp is false and rejects one where it is true.
        ok = (t != nullptr && strcmp(t, "ndmp") == 0) == ndmp;
    }
    reslist_free(found);
    return ok;
}

// Works in falling order of preference and stops at the first host found. The result stays null
// until a step succeeds, and every exit after the jukebox check goes through done, which applies
// the zone check and frees the lists.
char *jukebox_device_host_2(resdb *db, const char *client, const char *server, const char *jukebox,
                            const char *volume, const char *devtype, reslist *zones, const char *user_zone,
                            int mode)
{
    if (jukebox == nullptr) return nullptr;
    bool ndmp = devtype != nullptr && strcmp(devtype, "ndmp") == 0;
    char *result = nullptr;
    // Declared before the first goto because C++ forbids jumping forward past an initialised
    // declaration into its scope, and null so that done can tell nothing was fetched.
    vallist snodes = nullptr, candidates = nullptr;
    reslist *jb = nullptr;
    attrlist query = attrlist_build("type", "BXR jukebox", nullptr, "name", jukebox, nullptr, nullptr);
    attrlist wanted = attrlist_build("name", nullptr, "devices", nullptr, "read hostname", nullptr, nullptr);
    // A null db leaves both e and jb null, so it takes the same path as an unknown jukebox.
    errinfo *e = db != nullptr ? resdb_query(db, query, wanted, 1, &jb) : nullptr;
    attrlist_free(query);
    attrlist_free(wanted);
    if (e != nullptr || jb == nullptr) {
        if (KP_DEBUG_ON(3)) {
            if (e != nullptr)
                debugprintf("jukebox_device_host(), error query jukebox: '%s'\n",
                            e->text != nullptr ? e->text : "");
            else
                debugprintf("jukebox_device_host(), no jukebox named: '%s'\n", jukebox);
        }
        err_free(e);
        result = device_host(jukebox);
        goto done;
    }
    if (client != nullptr && server != nullptr) {
        // In recover mode the recover list wins outright when it exists; the ordinary list is read
        // only if that lookup gave null, and the two are not merged.
        if (mode == JB_MODE_RECOVER) snodes = get_client_vl(db, client, "recover storage nodes");
        if (snodes == nullptr) snodes = get_client_vl(db, client, "storage nodes");
    }
    if (volume != nullptr) {
        vol_lst *vols = fetchvol_name(volume, 0);
        if (vols != nullptr && vols->vol != nullptr && vols->vol->v_pool != nullptr) {
            // A pool's device list replaces the jukebox's own list rather than being intersected
            // with it. Without a volume, a pool or a pool device list, candidates stays null and
            // the jukebox's devices are used below.
            candidates = get_res_vl(db, "BXR pool", vols->vol->v_pool, "devices");
            if (candidates != nullptr && KP_DEBUG_ON(3))
                debugprintf("pool_restricted_devs(),devices restricted to pool '%s'\n", vols->vol->v_pool);
        }
        vol_lst_free(vols);
    }
    if (candidates == nullptr) {
        attr *a = attrlist_find(jb->rl_attrs, "devices");
        if (a != nullptr) candidates = vallist_dup(a->values);
    }
    if (candidates == nullptr) {
        if (KP_DEBUG_ON(3)) debugprintf("jukebox_device_host(), no devices.\n");
        result = device_host(jukebox);
        goto done;
    }
    // The client's storage nodes in order of preference, each against the devices in order.
    for (vallist s = snodes; s != nullptr && result == nullptr; s = s->next) {
        // The placeholder stands for the server's own name. It cannot yield null here, since
        // snodes is filled only when server is not null.
        const char *node = strcmp(s->text, "bxrserverhost") == 0 ? server : s->text;
        if (!rdz_can_access_res(zones, user_zone, "storage node", node)) continue;
        // Node order outranks device order: with nodes a, b and devices on hosts b, a, the result
        // is a, although b's device comes first.
        for (vallist d = candidates; d != nullptr && result == nullptr; d = d->next) {
            if (!rdz_can_access_res(zones, user_zone, "device", d->text)) continue;
            if (is_ndmp_device(d->text) != ndmp || get_device_enabled(db, d->text) != 1) continue;
            char *h = host_of(d->text, server);
            if (h != nullptr && similarnames(h, node)) {
                if (KP_DEBUG_ON(3)) debugprintf("jukebox_device_host(), device node: '%s'\n", h);
                result = h;
            } else {
                free(h);
            }
        }
    }
    if (result == nullptr) {
        const char *read_host = attrlist_getvalue(jb->rl_attrs, "read hostname");
        char *h =
            read_host != nullptr && *read_host != '\0' ? xstrdup(read_host) : device_host(candidates->text);
        // A host found here but failing the type check is dropped and the device scan below still
        // runs. With no host at all, a non-NDMP request ends here, giving the server only when no
        // client was named, while an NDMP request goes on to the scan.
        if (h != nullptr) {
            if (snode_type_matches(db, h, ndmp))
                result = h;
            else
                free(h);
        } else if (!ndmp) {
            result = client == nullptr && server != nullptr ? xstrdup(server) : nullptr;
            goto done;
        }
    }
    // Last resort, looser than the node pass: it asks for zone access and a matching NDMP kind,
    // but not whether the device is enabled or listed among the client's nodes.
    for (vallist d = candidates; d != nullptr && result == nullptr; d = d->next) {
        if (!rdz_can_access_res(zones, user_zone, "device", d->text)) continue;
        char *h = host_of(d->text, server);
        if (h == nullptr) continue;
        if (rdz_can_access_res(zones, user_zone, "storage node", h) && is_ndmp_device(d->text) == ndmp)
            result = h;
        else
            free(h);
    }
done:
    // Applies to results from every path, including those taken from the jukebox name or read
    // host, which had no zone check earlier. A refused host becomes null; no further candidate is
    // tried.
    if (result != nullptr && !rdz_can_access_res(zones, user_zone, "storage node", result)) {
        free(result);
        result = nullptr;
    }
    vallist_free(snodes);
    vallist_free(candidates);
    reslist_free(jb);
    return result;
}

char *jukebox_device_host(resdb *db, const char *client, const char *server, const char *jukebox,
                          const char *volume, const char *devtype, int mode)
{
    reslist *zones = nullptr;
    errinfo *e = get_rdzs_for_volumes(db, server, &zones);
    if (e != nullptr) {
        err_print(e);
        err_free(e);
        return nullptr;
    }
    // The zones are only borrowed by the worker, so they are freed here after it returns; h is a
    // separate string and outlives them.
    char *h = jukebox_device_host_2(db, client, server, jukebox, volume, devtype, zones, nullptr, mode);
    reslist_free(zones);
    return h;
}
