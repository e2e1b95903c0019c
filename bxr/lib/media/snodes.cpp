/*
** Storage nodes and restricted data zones: which storage node reads a
** volume (the devices that hold it, its location, the client's recover
** storage nodes), and the zone and storage-node look-ups around it.
*/
#include "bxr/lib/media/snodes.h"

#include "bxr/lib/media/mmdb_conn.h"
#include "bxr/lib/media/mmdb_vol.h"
#include "bxr/lib/resdb/clientname.h"
#include "bxr/lib/resdb/rdz.h"
#include "bxr/lib/resdb/serverhost.h"
#include "bxr/lib/resdb/svcdb.h"
#include "bxr/lib/storage/devaccess.h"
#include "bxr/lib/storage/jbhost.h"
#include "liblocal/debug.h"
#include "liblocal/kp_alloc.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#define ALL_RESOURCES 0x7ffffff
#define DEVICE_LIST_SECONDS 60

namespace
{
loc_volid_cache Process_slots; /* shared by callers without slots of their own, unlocked */
}

/* The query through db, else addressed to server. */
static errinfo *query(resdb *db, const char *server, attrlist q, attrlist wanted, uint32_t max, reslist **out)
{
    *out = nullptr;
    if (db != nullptr) return resdb_query(db, q, wanted, max, out);
    return bxr_resdb_query_count(server, q, wanted, max, out);
}

static const char *nz(const char *s)
{
    return s != nullptr ? s : "";
}

static bool holds_nocase(attrlist l, const char *name, const char *value)
{
    attr *a = attrlist_find(l, name);
    for (val *v = a != nullptr ? a->values : nullptr; v != nullptr; v = v->next)
        if (strcasecmp(v->text, value) == 0) return true;
    return false;
}

static void release_slots(loc_volid_cache *c)
{
    attrlist_free(c->wanted);
    attrlist_free(c->type);
    reslist_free(c->devices);
    if (c->opened != nullptr) resdb_close(&c->opened);
    memset(c, 0, sizeof *c);
}

/* Gives the results and 1 when the zones let the storage node serve; else frees host and gives 0. */
static int grant(reslist *zones, const char *user_zone, char *host, const vol_t *v, char **snode,
                 char **volname)
{
    if (!rdz_can_access_res(zones, user_zone, "storage node", host)) {
        free(host);
        return 0;
    }
    *snode = host;
    *volname = xstrdup(v->v_name);
    return 1;
}

int loc_volid_2(resdb *db, const char *filter, char **snode, char **volname, const char *server,
                const char *client, const volid_t *volid, reslist *zones, const char *user_zone, int verbose,
                loc_volid_cache *cache)
{
    if (verbose > 3) msg_print(0, 0, MSG_DEST_STDERR, "loc_volid:\n");
    loc_volid_cache *c = cache != nullptr ? cache : &Process_slots;
    if (volid == nullptr || kpui_is_zeroid(volid)) {
        release_slots(c);
        if (cache != nullptr) mdb_cache_setsize(0);
        return 1;
    }
    vol_t *v = find_vol(volid);
    if (v == nullptr) {
        msg_print(5869, 3000, MSG_DEST_STDERR, "find_vol missing volume info\n");
        return 0;
    }
    if (verbose > 3)
        msg_print(0, 0, MSG_DEST_STDERR, "  volname: %s\n", STX_KIND_VOLUME, v->v_name ? v->v_name : "NULL");
    if (v->v_name == nullptr) return 0;
    if (db == nullptr && c->opened == nullptr) {
        errinfo *e = bxr_resdb_net(server, &c->opened);
        if (e != nullptr) {
            err_free(e);
            c->opened = nullptr;
            *snode = *volname = nullptr;
            return 0;
        }
    }
    resdb *h = db != nullptr ? db : c->opened;
    if (c->wanted == nullptr) {
        c->wanted = attrlist_build("name", nullptr, "volume name", nullptr, "volume id", nullptr, "ndmp",
                                   nullptr, "media type", nullptr, nullptr);
        c->type = attrlist_build("type", "BXR device", nullptr, nullptr);
    }
    time_t now = time(nullptr);
    if (c->devices != nullptr && now - c->queried > DEVICE_LIST_SECONDS) {
        reslist_free(c->devices);
        c->devices = nullptr;
    }
    bool walk = true;
    if (c->devices == nullptr) {
        errinfo *e = resdb_query(h, c->type, c->wanted, ALL_RESOURCES, &c->devices);
        if (e != nullptr) {
            err_free(e);
            reslist_free(c->devices);
            c->devices = nullptr;
            walk = false;
        } else {
            c->queried = now;
        }
    }
    char idtext[KPUI_STRING_SIZE];
    kpui_to_string(&v->v_volid, idtext, 0);
    bool named = false; // some device holds the volume name
    for (reslist *d = walk ? c->devices : nullptr; d != nullptr; d = d->next) {
        attrlist a = d->rl_attrs;
        const char *mtype = attrlist_getvalue(a, "media type");
        if (filter != nullptr && strcmp(filter, "dovrel") == 0 &&
            (mtype == nullptr || strcasecmp(mtype, "Dovrel") != 0))
            continue;
        const char *ndmp = attrlist_getvalue(a, "ndmp");
        if (filter != nullptr && strcmp(filter, "ndmp") == 0 && (ndmp == nullptr || strcmp(ndmp, "Yes") != 0))
            continue;
        bool taken;
        if (mtype != nullptr && strcmp(mtype, "Velmora COS") == 0) {
            const char *vid = attrlist_getvalue(a, "volume id");
            taken = vid != nullptr && strcasecmp(vid, idtext) == 0;
        } else {
            taken = holds_nocase(a, "volume name", v->v_name);
            named = named || taken;
        }
        const char *name = attrlist_getvalue(a, "name");
        if (!taken || name == nullptr || *name == '\0') continue;
        if (verbose > 3) msg_print(0, 0, MSG_DEST_STDERR, "  mounted on: %s\n", STX_KIND_TEXT, name);
        if (!rdz_can_access_res(zones, user_zone, "device", name)) {
            msg_print(140152, 0, MSG_DEST_STDERR,
                      "The device '%s' is not accessible due to Restricted Data Zone restrictions.\n",
                      STX_KIND_TEXT, name);
            return 0;
        }
        char *host = device_host(name);
        if (host == nullptr && server != nullptr) host = xstrdup(server);
        if (host == nullptr) break;
        if (!rdz_can_access_res(zones, user_zone, "storage node", host)) {
            msg_print(
                140153, 0, MSG_DEST_STDERR,
                "The device '%s' controlled by the storage node '%s' is not accessible due to Restricted "
                "Data Zone restrictions applied to the storage node.\n",
                STX_KIND_TEXT, name, STX_KIND_HOST, host);
            free(host);
            return 0;
        }
        *snode = host;
        *volname = xstrdup(v->v_name);
        return 1;
    }
    if (!named && v->v_location != nullptr) {
        if (verbose > 3)
            msg_print(0, 0, MSG_DEST_STDERR, "  using v_location: %s\n", STX_KIND_TEXT, v->v_location);
        char *host = jukebox_device_host_2(h, nullptr, server, v->v_location, nullptr, filter, zones,
                                           user_zone, JB_MODE_RECOVER);
        if (host != nullptr) {
            *snode = host;
            *volname = xstrdup(v->v_name);
            return 1;
        }
        if (verbose > 1)
            msg_print(0, 0, MSG_DEST_STDERR, " Jukebox device host unknown for location %s.\n", STX_KIND_TEXT,
                      v->v_location);
    }
    msg_print(0, 0, MSG_DEST_STDERR,
              "Device location of volume %s is unknown. Checking recover storage node of Client host %s.\n",
              STX_KIND_VOLUME, v->v_name, STX_KIND_HOST, nz(client));
    char *host = find_recover_snode_from_client(h, server, client);
    if (host == nullptr) {
        for (reslist *d = c->devices; d != nullptr && host == nullptr; d = d->next) {
            const char *vid = attrlist_getvalue(d->rl_attrs, "volume id");
            const char *name = attrlist_getvalue(d->rl_attrs, "name");
            if (vid == nullptr || strcmp(vid, idtext) != 0 || name == nullptr || *name == '\0') continue;
            host = device_host(name);
            if (host == nullptr && server != nullptr) host = xstrdup(server);
        }
        if (host == nullptr && server != nullptr) host = xstrdup(server);
        if (host == nullptr) {
            msg_print(140154, 0, MSG_DEST_STDERR,
                      "Could not determine the recover storage node to use for the volume.\n");
            *snode = *volname = nullptr;
            return 0;
        }
    }
    msg_print(140155, 0, MSG_DEST_STDERR, "Device location of volume %s is being set to host %s\n",
              STX_KIND_VOLUME, v->v_name, STX_KIND_HOST, host);
    return grant(zones, user_zone, host, v, snode, volname);
}

int loc_volid(resdb *db, const char *filter, char **snode, char **volname, const char *server,
              const char *client, const volid_t *volid, int verbose)
{
    reslist *zones = nullptr;
    errinfo *e = get_rdzs_for_volumes(db, server, &zones);
    if (e != nullptr) {
        err_print(e);
        err_free(e);
        return 0;
    }
    int r = loc_volid_2(db, filter, snode, volname, server, client, volid, zones, nullptr, verbose, nullptr);
    reslist_free(zones);
    return r;
}

errinfo *get_rdzs_for_volumes(resdb *db, const char *server, reslist **zones)
{
    *zones = nullptr;
    if (db == nullptr && server == nullptr) return nullptr;
    resdb *opened = nullptr;
    if (db == nullptr) {
        errinfo *e = bxr_resdb_net(server, &opened);
        if (e != nullptr) return e;
        db = opened;
    }
    attrlist q = attrlist_build("type", "BXR restricted data zone", nullptr, nullptr);
    attrlist wanted = attrlist_build("name", nullptr, "jukebox", nullptr, "device", nullptr, "storage node",
                                     nullptr, nullptr);
    errinfo *e = resdb_query(db, q, wanted, ALL_RESOURCES, zones);
    attrlist_free(q);
    attrlist_free(wanted);
    if (e != nullptr) {
        reslist_free(*zones);
        *zones = nullptr;
    }
    if (opened != nullptr) resdb_close(&opened);
    return e;
}

char *find_recover_snode_from_client(resdb *db, const char *server, const char *client)
{
    if (server == nullptr || client == nullptr) {
        if (KP_DEBUG_ON(1)) debugprintf("Incorrect parms to find_recover_sn_by_client\n");
        return nullptr;
    }
    attrlist q = attrlist_build("type", "BXR client", nullptr, "name", client, nullptr, nullptr);
    attrlist wanted = attrlist_build("name", nullptr, "recover storage nodes", nullptr, nullptr);
    reslist *found = nullptr;
    errinfo *e = query(db, server, q, wanted, 1, &found);
    attrlist_free(q);
    attrlist_free(wanted);
    if (e != nullptr) {
        msg_print(89667, 3000, MSG_DEST_STDERR,
                  "Could not query the Client resource of '%s' for the 'recover storage node' list: %s\n",
                  STX_KIND_HOST, client, STX_KIND_TEXT, nz(e->text));
        err_free(e);
        reslist_free(found);
        return nullptr;
    }
    if (found == nullptr) return nullptr;
    vallist candidates = nullptr;
    attr *a = attrlist_find(found->rl_attrs, "recover storage nodes");
    if (a != nullptr && a->values != nullptr && a->values->text[0] != '\0') {
        candidates = vallist_dup(a->values);
    } else {
        if (KP_DEBUG_ON(1))
            debugprintf("find_recover_sn_by_client: Using server %s as recover storage node for client %s.\n",
                        server, client);
        vallist_add(&candidates, server);
    }
    reslist_free(found);
    char *result = nullptr;
    for (vallist cand = candidates; cand != nullptr && result == nullptr; cand = cand->next) {
        const char *name = strcmp(cand->text, "bxrserverhost") == 0 ? server : cand->text;
        int valid = 0;
        char *snode = nullptr;
        e = is_valid_snode(db, server, name, &valid, &snode);
        if (e != nullptr) {
            if (KP_DEBUG_ON(1))
                debugprintf("is_valid_snode for `%s' returned error: %s \n", name, nz(e->text));
            err_free(e);
        } else if (!valid) {
            if (KP_DEBUG_ON(1)) debugprintf("`%s' is not a valid storage node\n", name);
        } else {
            result = snode;
            snode = nullptr;
        }
        free(snode);
    }
    vallist_free(candidates);
    return result;
}

errinfo *is_valid_snode(resdb *db, const char *server, const char *name, int *valid, char **snode)
{
    *valid = 0;
    if (db == nullptr && server == nullptr)
        return msg_create(112698, 50000, "Invalid params, both resource db handle and bq server are NULL.\n");
    if (name != nullptr && name[0] != '\0' && name[0] != ' ' && strcasecmp(name, "bxrserverhost") == 0) {
        *valid = 1;
        if (snode != nullptr)
            *snode = xstrdup(
                server != nullptr && server[0] != '\0' && server[0] != ' ' ? server : bxr_getserverhost());
        return nullptr;
    }
    attrlist q = attrlist_build("type", "BXR Storage Node", nullptr, nullptr);
    attrlist wanted = attrlist_build("name", nullptr, nullptr);
    reslist *found = nullptr;
    errinfo *e = query(db, server, q, wanted, ALL_RESOURCES, &found);
    attrlist_free(q);
    attrlist_free(wanted);
    if (e != nullptr) {
        reslist_free(found);
        return e;
    }
    for (reslist *r = found; r != nullptr; r = r->next) {
        const char *n = attrlist_getvalue(r->rl_attrs, "name");
        if (n == nullptr || !similarnames(n, name)) continue;
        *valid = 1;
        if (snode != nullptr) *snode = xstrdup(n);
        break;
    }
    reslist_free(found);
    return nullptr;
}

errinfo *get_clients_rdz(const char *server, vallist clients, char **zone, int print)
{
    *zone = nullptr;
    if (clients == nullptr) return nullptr;
    bool one = clients->next == nullptr;
    attrlist q = attrlist_build("type", "BXR restricted data zone", nullptr, nullptr);
    attrlist_setlist(&q, "client", clients);
    attrlist wanted = one ? attrlist_build("name", nullptr, nullptr)
                          : attrlist_build("name", nullptr, "client", nullptr, nullptr);
    reslist *found = nullptr;
    errinfo *e = bxr_resdb_query_count(server, q, wanted, 1, &found);
    attrlist_free(q);
    attrlist_free(wanted);
    if (e != nullptr) {
        if (print || Debug > 0) err_print(e);
        err_free(e);
        reslist_free(found);
        return nullptr;
    }
    if (found == nullptr) return nullptr;
    const char *name = attrlist_getvalue(found->rl_attrs, "name");
    if (!one) {
        attr *members = attrlist_find(found->rl_attrs, "client");
        for (vallist c = clients; c != nullptr; c = c->next) {
            if (members != nullptr && vallist_find(members->values, c->text) != nullptr) continue;
            reslist_free(found);
            return msg_create(
                85206, 4000,
                "You cannot clone these save sets all at once, there is a conflict with the "
                "restricted data zone privileges.  Please ensure all save sets for any single clone "
                "belong to either a single Restricted Data Zone or all save sets belong to the main "
                "data zone.");
        }
    }
    if (name != nullptr) *zone = xstrdup(name);
    reslist_free(found);
    return nullptr;
}

char *get_servername_from_rap(resdb *db, const char *server)
{
    attrlist q = attrlist_build("type", "BXR", nullptr, nullptr);
    attrlist wanted = attrlist_build("name", nullptr, nullptr);
    reslist *found = nullptr;
    errinfo *e = query(db, server, q, wanted, 1, &found);
    attrlist_free(q);
    attrlist_free(wanted);
    const char *name =
        e == nullptr && found != nullptr ? attrlist_getvalue(found->rl_attrs, "name") : nullptr;
    char *result = name != nullptr ? xstrdup(name) : nullptr;
    err_free(e);
    reslist_free(found);
    if (result == nullptr) msg_print(86629, 50000, MSG_DEST_STDOUT, "Cannot find Brellix Server name.");
    return result;
}

char *get_attr_rdz_name(resdb *db, const char *server, const char *attr_name, const char *value)
{
    if (attr_name == nullptr || value == nullptr) return nullptr;
    attrlist q =
        attrlist_build("type", "BXR restricted data zone", nullptr, attr_name, value, nullptr, nullptr);
    attrlist wanted = attrlist_build("name", nullptr, nullptr);
    reslist *found = nullptr;
    errinfo *e = query(db, server, q, wanted, 1, &found);
    attrlist_free(q);
    attrlist_free(wanted);
    char *result = nullptr;
    if (e != nullptr) {
        if (KP_DEBUG_ON(1)) debugprintf("is_vaid_rdz_device from resdb_query: %s\n", nz(e->text));
        err_free(e);
    } else if (found != nullptr) {
        const char *name = attrlist_getvalue(found->rl_attrs, "name");
        if (name != nullptr && *name != '\0') result = xstrdup(name);
    }
    reslist_free(found);
    return result;
}

/* A copy of attr's values of the first resource of type named name; query errors count as none. */
static vallist first_values(resdb *db, const char *server, const char *type, const char *name,
                            const char *attr_name)
{
    attrlist q = attrlist_build("type", type, nullptr, "name", name, nullptr, nullptr);
    attrlist wanted = attrlist_build(attr_name, nullptr, nullptr);
    reslist *found = nullptr;
    errinfo *e = query(db, server, q, wanted, 1, &found);
    attrlist_free(q);
    attrlist_free(wanted);
    vallist out = nullptr;
    if (e != nullptr) {
        if (KP_DEBUG_ON(1)) debugprintf("get_clone_snodes_by_snode: %s\n", nz(e->text));
        err_free(e);
    } else if (found != nullptr) {
        attr *a = attrlist_find(found->rl_attrs, attr_name);
        if (a != nullptr) out = vallist_dup(a->values);
    }
    reslist_free(found);
    return out;
}

vallist get_clone_snodes_by_snode(resdb *db, const char *server, const char *snode)
{
    if (snode == nullptr || (db == nullptr && server == nullptr)) return nullptr;
    vallist nodes = first_values(db, server, "BXR Storage Node", snode, "clone storage nodes");
    if (nodes != nullptr) {
        if (KP_DEBUG_ON(1))
            debugprintf("get_clone_snodes_by_snode from resdb_query:%s: %s\n", snode, nodes->text);
        return nodes;
    }
    return first_values(db, server, "BXR client", snode, "storage nodes");
}
