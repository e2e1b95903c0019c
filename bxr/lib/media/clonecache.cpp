/*
** The clone device cache: a snapshot of a pool's devices, jukeboxes and
** loaded volumes, built once before the save sets of a clone request are
** split over them.
*/
#include "bxr/lib/media/clonecache.h"

#include "bxr/lib/media/mmdb_reply.h"
#include "bxr/lib/media/mmdb_vol.h"
#include "bxr/lib/media/mmpred.h"
#include "bxr/lib/media/snodes.h"
#include "bxr/lib/resdb/svcdb.h"
#include "bxr/lib/storage/devaccess.h"
#include "liblocal/debug.h"
#include "liblocal/kp_attrlist.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

namespace
{

// Takes a snapshot of the devices, jukeboxes and volumes that a pool can clone to.
// build_pool_dev_vol_cache picks the device names, and add_device looks up the loaded volume of
// each and files the device either under its jukebox or in one of six device lists, by kind and by
// mounted state. Volumes within a list stand in rising v_amount2. The entries own their strings
// and volumes until free_dev_vol_cache_ctx; between two uses reset_dev_cache_ctx_sslist drops just
// the save-set assignments and keeps the snapshot.
const uint32_t NO_LIMIT = 0x7ffffff;
const int VOLUME_RETRY = 120; // seconds of retries of a volume fetch

const char *nz(const char *s)
{
    return s != nullptr ? s : "";
}

// Uses the open database when there is one and otherwise asks the server by name. The caller frees
// both the returned error and the list in out.
errinfo *query(resdb *db, const char *server, attrlist q, attrlist w, uint32_t max, reslist **out)
{
    *out = nullptr;
    return db != nullptr ? resdb_query(db, q, w, max, out) : bxr_resdb_query_count(server, q, w, max, out);
}

// The first non-empty value of attribute name, or null.
const char *first(attrlist al, const char *name)
{
    const char *v = attrlist_getvalue(al, name);
    return v != nullptr && *v != '\0' ? v : nullptr;
}

bool is_yes(attrlist al, const char *name)
{
    const char *v = attrlist_getvalue(al, name);
    return v != nullptr && strcasecmp(v, "Yes") == 0;
}

// Null means that the query failed, the pool was not found or it lists no devices; the builder
// then falls back to candidate_devices in each of these cases.
vallist pool_devices(resdb *db, const char *server, const char *pool)
{
    attrlist q = attrlist_build("type", "BXR pool", nullptr, "name", pool, nullptr, nullptr);
    attrlist w = attrlist_build("devices", nullptr, nullptr);
    reslist *r = nullptr;
    errinfo *e = query(db, server, q, w, 1, &r);
    attrlist_free(q);
    attrlist_free(w);
    vallist out = nullptr;
    if (e != nullptr) {
        if (KP_DEBUG_ON(1)) debugprintf("get_device_from_pool from resdb_query: %s\n", nz(e->text));
        err_free(e);
    } else if (r != nullptr) {
        attr *a = attrlist_find(r->rl_attrs, "devices");
        // Copied because the result list, which owns the original values, is freed before the
        // return.
        if (a != nullptr) out = vallist_dup(a->values);
        for (val *v = out; v != nullptr; v = v->next)
            if (KP_DEBUG_ON(1)) debugprintf("get_device_from_pool %s: %s\n", pool, v->text);
    }
    reslist_free(r);
    return out;
}

// Without a device list of its own, a pool may take any writable device that can clone into it.
vallist candidate_devices(resdb *db, const char *server, const char *pool)
{
    attrlist q = attrlist_build("type", "BXR device", nullptr, "read only", "No", nullptr, "enabled", "Yes",
                                nullptr, nullptr);
    attrlist w = attrlist_build("name", nullptr, "volume pool", nullptr, "media type", nullptr,
                                "media family", nullptr, "parent jukebox", nullptr, nullptr);
    reslist *list = nullptr;
    errinfo *e = query(db, server, q, w, NO_LIMIT, &list);
    attrlist_free(q);
    attrlist_free(w);
    vallist out = nullptr;
    if (e != nullptr) {
        if (KP_DEBUG_ON(1)) debugprintf("get_device_from_pool from resdb_query: %s\n", nz(e->text));
        err_free(e);
    }
    for (reslist *r = list; r != nullptr; r = r->next) {
        const char *family = attrlist_getvalue(r->rl_attrs, "media family");
        const char *mtype = attrlist_getvalue(r->rl_attrs, "media type");
        bool take = false;
        // Tape is taken whatever pool it names; the pool of the loaded volume is checked later, in
        // add_device or for the slots of its jukebox.
        if (family != nullptr && strcasecmp(family, "tape") == 0) {
            take = true;
        } else if (mtype != nullptr && strcmp(mtype, "Velmora COS") == 0) {
            // This media type is bound to its pools, so the device counts only if its own pool
            // list holds the one asked for.
            attr *vp = attrlist_find(r->rl_attrs, "volume pool");
            take = vp != nullptr && vp->values != nullptr && vallist_find_exact(vp->values, pool) != nullptr;
        } else {
            take = is_disk_or_file_mtype(mtype) != 0;
        }
        const char *name = first(r->rl_attrs, "name");
        if (take && name != nullptr) vallist_add(&out, name);
    }
    reslist_free(list);
    return out;
}

vallist snode_devices(resdb *db, const char *server, const char *snode)
{
    attrlist q = attrlist_build("type", "BXR Storage Node", nullptr, "enabled", "Yes", nullptr, nullptr);
    // A null snode leaves the name out of the query, which then gathers the devices of all enabled
    // storage nodes; a named one needs a single record.
    if (snode != nullptr) attrlist_set(&q, "name", snode);
    attrlist w = attrlist_build("list of configured devices", nullptr, nullptr);
    reslist *list = nullptr;
    errinfo *e = query(db, server, q, w, snode != nullptr ? 1 : NO_LIMIT, &list);
    attrlist_free(q);
    attrlist_free(w);
    vallist out = nullptr;
    if (e != nullptr) {
        if (KP_DEBUG_ON(1)) debugprintf("get_device_from_snode from resdb_query: %s\n", nz(e->text));
        err_free(e);
    }
    for (reslist *r = list; r != nullptr; r = r->next) {
        attr *a = attrlist_find(r->rl_attrs, "list of configured devices");
        if (a != nullptr)
            for (val *v = a->values; v != nullptr; v = v->next)
                vallist_add(&out, v->text);
    }
    reslist_free(list);
    return out;
}

// The server's own name stands in when the device yields no host. The result is a heap string that
// the cache entry takes over and frees.
char *device_snode(const char *device, const char *sname)
{
    if (device == nullptr || sname == nullptr) return nullptr;
    char *h = device_host(device);
    return h != nullptr ? h : strdup(sname);
}

// A volume qualifies if it belongs to the pool and is not full, recyclable or read-only. Jukebox
// slots compare the pool name without regard to case, single devices exactly: for pool "Clone", a
// volume of "clone" passes in a jukebox slot but not in a device.
bool usable(const vol_t *v, const char *pool, bool nocase)
{
    if (v->v_pool == nullptr || pool == nullptr) return false;
    bool same = nocase ? strcasecmp(v->v_pool, pool) == 0 : strcmp(v->v_pool, pool) == 0;
    return same && (v->v_flags & (VF_FULL | VF_RECYCLABLE | VF_READONLY)) == 0;
}

// Inserts e before the first entry of a larger v_amount2: equal values keep their order of arrival.
template <class L, class E> void insert_by_amount(L *list, E *e)
{
    // With 10, 20, 20 in the list, a new 20 passes all three and goes to the end, while a new 15
    // stops at the first 20 and goes before it. Both the list entries and e must already have
    // their volume set.
    E *at = list->head;
    while (at != nullptr && at->vol->v_amount2 <= e->vol->v_amount2)
        at = at->next;
    e->next = at;
    // When no larger entry was found, e follows the tail; in an empty zeroed list the tail is
    // null, so e becomes both head and tail.
    e->prev = at != nullptr ? at->prev : list->tail;
    if (e->prev != nullptr)
        e->prev->next = e;
    else
        list->head = e;
    if (at != nullptr)
        at->prev = e;
    else
        list->tail = e;
    list->count++;
}

void add_jukebox_volumes(jb_cache_entry *jb, attrlist jbattrs, const char *pool)
{
    attr *slots = attrlist_find(jbattrs, "volumes");
    for (val *v = slots != nullptr ? slots->values : nullptr; v != nullptr; v = v->next) {
        // A dash marks an empty slot and is counted, whereas an empty text is skipped uncounted.
        // Slots "-", "", "A", "-" give nempty 2 and one volume fetch.
        if (strcmp(v->text, "-") == 0) {
            jb->nempty++;
            continue;
        }
        if (*v->text == '\0') continue;
        vol_t *vol = nullptr;
        errinfo *e = get_volume_byname(v->text, &vol, 1, VOLUME_RETRY);
        // One volume that cannot be fetched costs its slot alone; the remaining slots are still
        // read.
        if (e != nullptr) {
            err_free(e);
            vol_free(vol);
            continue;
        }
        if (vol == nullptr) continue;
        if (!usable(vol, pool, true)) {
            vol_free(vol);
            continue;
        }
        jb_vol_entry *je = (jb_vol_entry *)calloc(1, sizeof *je);
        if (je == nullptr) {
            vol_free(vol);
            continue;
        }
        // The entry now owns the volume. Its pointer back to the jukebox is not owned and holds as
        // long as the jukebox entry stays where it is.
        je->vol = vol;
        je->jb = jb;
        insert_by_amount(&jb->vols, je);
        jb->nusable++;
    }
}

void add_to_jukebox(resdb *db, const char *server, const char *sname, const char *pool, jb_cache_list *list,
                    int *counter, int *nentries, const char *jukebox, const char *device)
{
    // Several drives can share a jukebox. The first one creates the entry and reads the slots, and
    // later ones merely join its device list, so the volumes are fetched once and the counters
    // rise once per jukebox.
    for (jb_cache_entry *j = list->head; j != nullptr; j = j->next)
        if (strcasecmp(j->name, jukebox) == 0) {
            if (vallist_find_exact(j->devices, device) == nullptr) vallist_add(&j->devices, device);
            return;
        }
    attrlist q = attrlist_build("type", "BXR jukebox", nullptr, "name", jukebox, nullptr, nullptr);
    attrlist w = attrlist_build("name", nullptr, "read hostname", nullptr, "volumes", nullptr, nullptr);
    reslist *r = nullptr;
    errinfo *e = query(db, server, q, w, 1, &r);
    attrlist_free(q);
    attrlist_free(w);
    if (e != nullptr) {
        err_print(e);
        err_free(e);
        return;
    }
    if (r == nullptr) return;
    jb_cache_entry *j = (jb_cache_entry *)calloc(1, sizeof *j);
    if (j == nullptr) {
        reslist_free(r);
        return;
    }
    j->name = strdup(jukebox);
    vallist_add(&j->devices, device);
    // The first device met decides the storage node for the whole jukebox; devices that join later
    // do not change it.
    j->snode = device_snode(device, sname);
    // The jukebox's zone is the one that lists it by name.
    j->rdz = get_attr_rdz_name(db, server, "jukebox", jukebox);
    j->prev = list->tail;
    if (list->tail != nullptr)
        list->tail->next = j;
    else
        list->head = j;
    list->tail = j;
    list->count++;
    (*counter)++;
    (*nentries)++;
    // Needs the query result, so it runs before the release below. The jukebox stays in the cache
    // even when none of its volumes is usable.
    add_jukebox_volumes(j, r->rl_attrs, pool);
    reslist_free(r);
}

// Files one device, or leaves it out when it is disabled, read-only, suspected, without a loaded
// volume or holding an unusable one. A failure here ends this device alone and the builder goes on
// with the next name.
void add_device(resdb *db, const char *server, const char *sname, const char *pool, const char *name,
                dev_vol_cache_ctx *c, volid_parser parser)
{
    attrlist q =
        attrlist_build("type", "BXR device", nullptr, "name", name, nullptr, "read only", "No", nullptr,
                       "enabled", "Yes", nullptr, "suspected device", "No", nullptr, nullptr);
    attrlist w =
        attrlist_build("name", nullptr, "ndmp", nullptr, "media type", nullptr, "media family", nullptr,
                       "parent jukebox", nullptr, "volume id", nullptr, "volume name", nullptr, nullptr);
    reslist *r = nullptr;
    errinfo *e = query(db, server, q, w, 1, &r);
    attrlist_free(q);
    attrlist_free(w);
    if (e != nullptr) {
        err_print(e);
        err_free(e);
        return;
    }
    const char *vid = r != nullptr ? first(r->rl_attrs, "volume id") : nullptr;
    // No record or no volume id ends it here, before the jukebox is looked at. A jukebox therefore
    // enters the cache through a device that has a volume loaded.
    if (vid == nullptr) {
        reslist_free(r);
        return;
    }
    volid_t id;
    memset(&id, 0, sizeof id);
    if (!parser(vid, &id)) {
        if (KP_DEBUG_ON(1)) debugprintf("Unable to get volid: %s\n", vid);
        reslist_free(r);
        return;
    }
    vol_t *vol = nullptr;
    e = get_volume(&id, &vol, 1, VOLUME_RETRY);
    if (e != nullptr || vol == nullptr) {
        if (KP_DEBUG_ON(1)) debugprintf("Unable to get volume with given volid: %s\n", vid);
        err_free(e);
        vol_free(vol);
        reslist_free(r);
        return;
    }
    attrlist al = r->rl_attrs;
    bool ndmp = is_yes(al, "ndmp");
    const char *family = attrlist_getvalue(al, "media family");
    const char *mtype = attrlist_getvalue(al, "media type");
    bool tape = family != nullptr && strcasecmp(family, "tape") == 0;
    const char *jukebox = first(al, "parent jukebox");
    // Comes before the pool check on purpose of the jukebox's other slots: a drive loaded with a
    // volume of another pool still brings its jukebox in. The volume fetched above is dropped
    // because the jukebox reads its own from the slots. A disk device that is not NDMP stays a
    // single device even if it names a jukebox.
    if ((ndmp || tape) && jukebox != nullptr) {
        vol_free(vol);
        if (ndmp)
            add_to_jukebox(db, server, sname, pool, &c->ndmp_jukeboxes, &c->n_ndmp_jukeboxes, &c->nentries,
                           jukebox, name);
        else
            add_to_jukebox(db, server, sname, pool, &c->jukeboxes, &c->n_jukeboxes, &c->nentries, jukebox,
                           name);
        reslist_free(r);
        return;
    }
    if (!usable(vol, pool, false)) {
        vol_free(vol);
        reslist_free(r);
        return;
    }
    dev_cache_entry *d = (dev_cache_entry *)calloc(1, sizeof *d);
    if (d == nullptr) {
        vol_free(vol);
        reslist_free(r);
        return;
    }
    d->vol = vol;
    d->device = strdup(name);
    d->rdz = get_attr_rdz_name(db, server, "device", name);
    d->snode = device_snode(name, sname);
    // The volume id is known to be set by now, so the volume name decides: a device with an id but
    // no name goes to the unmounted list.
    bool mounted = first(al, "volume name") != nullptr;
    bool disk = family != nullptr && strcmp(family, "disk") == 0;
    dev_cache_list *list;
    int *counter;
    // NDMP is tested first, so an NDMP device stays in the NDMP lists whatever its media type.
    // Devices that reach the last branch keep service type and class 0 from calloc.
    if (ndmp) {
        d->svc_type = 1, d->svc_class = 1;
        list = mounted ? &c->ndmp_mounted : &c->ndmp_unmounted;
        counter = mounted ? &c->n_ndmp_mounted : &c->n_ndmp_unmounted;
    } else if (disk && mtype != nullptr &&
               (strcmp(mtype, "Dovrel") == 0 || strcmp(mtype, "ambrisol") == 0 ||
                strcmp(mtype, "ZQ Cloud Tier") == 0)) {
        // The three media types share class 4 and the same lists; the last one gets type 6, the
        // other two type 4.
        d->svc_type = strcmp(mtype, "ZQ Cloud Tier") == 0 ? 6 : 4, d->svc_class = 4;
        list = mounted ? &c->zq_mounted : &c->zq_unmounted;
        counter = mounted ? &c->n_zq_mounted : &c->n_zq_unmounted;
    } else {
        list = mounted ? &c->dev_mounted : &c->dev_unmounted;
        counter = mounted ? &c->n_dev_mounted : &c->n_dev_unmounted;
    }
    insert_by_amount(list, d);
    (*counter)++;
    // Counts single devices and jukeboxes together, while counter points at the count of the one
    // list chosen above.
    c->nentries++;
    reslist_free(r);
}

void free_dev_list(dev_cache_list *l)
{
    for (dev_cache_entry *d = l->head; d != nullptr;) {
        dev_cache_entry *next = d->next;
        free(d->snode);
        free(d->device);
        free(d->rdz);
        vallist_free(d->sslist);
        vol_free(d->vol);
        free(d);
        d = next;
    }
    // Leaves an empty list that can be filled again; the counters in the context are not touched.
    memset(l, 0, sizeof *l);
}

void free_jb_list(jb_cache_list *l)
{
    for (jb_cache_entry *j = l->head; j != nullptr;) {
        jb_cache_entry *next = j->next;
        // The volume entries go first, as they hang off the jukebox entry freed below.
        for (jb_vol_entry *v = j->vols.head; v != nullptr;) {
            jb_vol_entry *vn = v->next;
            vallist_free(v->sslist);
            vol_free(v->vol);
            free(v);
            v = vn;
        }
        free(j->name);
        free(j->snode);
        free(j->rdz);
        vallist_free(j->devices);
        vallist_free(j->sslist);
        free(j);
        j = next;
    }
    memset(l, 0, sizeof *l);
}

void reset_dev_list(dev_cache_list *l)
{
    for (dev_cache_entry *d = l->head; d != nullptr; d = d->next) {
        vallist_free(d->sslist);
        d->sslist = nullptr;
        d->nss = 0;
    }
}

void reset_jb_list(jb_cache_list *l)
{
    for (jb_cache_entry *j = l->head; j != nullptr; j = j->next) {
        vallist_free(j->sslist);
        j->sslist = nullptr;
        j->nss = 0;
        // Save sets are assigned to the jukebox and to its single volumes, so both levels are
        // reset.
        for (jb_vol_entry *v = j->vols.head; v != nullptr; v = v->next) {
            vallist_free(v->sslist);
            v->sslist = nullptr;
            v->nss = 0;
        }
    }
}

} // namespace

void build_pool_dev_vol_cache(resdb *db, const char *server, const char *pool, const char *snode,
                              dev_vol_cache_ctx *cache, volid_parser parser)
{
    // These calls return with the cache untouched. A missing pool or server name is found after
    // the memset and leaves an empty cache instead.
    if ((db == nullptr && server == nullptr) || cache == nullptr || parser == nullptr) return;
    // Overwrites without freeing, so the context passed in must not still hold entries.
    memset(cache, 0, sizeof *cache);
    char *sname = get_servername_from_rap(db, server);
    if (sname == nullptr || pool == nullptr) {
        free(sname);
        return;
    }
    vallist cand = pool_devices(db, server, pool);
    // The pool's own device list takes precedence, and the wider search runs when it gave nothing.
    if (cand == nullptr) cand = candidate_devices(db, server, pool);
    vallist snodes = cand != nullptr ? snode_devices(db, server, snode) : nullptr;
    vallist names = nullptr;
    // Keeps the devices that a storage node has configured: candidates A, B, C against configured
    // B, C, D leave B and C.
    for (val *v = cand; v != nullptr; v = v->next)
        if (vallist_find_exact(snodes, v->text) != nullptr) vallist_add(&names, v->text);
    // The order set here is the order of arrival. It settles ties between equal v_amount2 values
    // and which drive gives a jukebox its storage node.
    vallist_sort(&names, nullptr, 1);
    for (val *v = names; v != nullptr; v = v->next)
        add_device(db, server, sname, pool, v->text, cache, parser);
    vallist_free(names);
    vallist_free(snodes);
    vallist_free(cand);
    free(sname);
}

// Readies the snapshot for another split without asking the server again: volumes, devices and
// entry counts stay as built.
void reset_dev_cache_ctx_sslist(dev_vol_cache_ctx *c)
{
    if (c == nullptr) return;
    c->any_matched = 0;
    reset_dev_list(&c->zq_mounted);
    reset_dev_list(&c->zq_unmounted);
    reset_dev_list(&c->dev_mounted);
    reset_dev_list(&c->dev_unmounted);
    reset_dev_list(&c->ndmp_mounted);
    reset_dev_list(&c->ndmp_unmounted);
    reset_jb_list(&c->jukeboxes);
    reset_jb_list(&c->ndmp_jukeboxes);
}

// Releases the context itself as well as its lists, so it must have come from the heap and is gone
// afterwards.
void free_dev_vol_cache_ctx(dev_vol_cache_ctx *c)
{
    if (c == nullptr) return;
    free_dev_list(&c->zq_mounted);
    free_dev_list(&c->zq_unmounted);
    free_dev_list(&c->dev_mounted);
    free_dev_list(&c->dev_unmounted);
    free_dev_list(&c->ndmp_mounted);
    free_dev_list(&c->ndmp_unmounted);
    free_jb_list(&c->jukeboxes);
    free_jb_list(&c->ndmp_jukeboxes);
    free(c);
}
