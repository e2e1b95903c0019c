/*
** Clone requests: the split of a request's save sets over the clone device
** cache, the hand-over of the assignments, and the smaller clone services.
*/
#include "bxr/lib/media/clonereq.h"

#include "bxr/lib/media/bxrclnt.h"
#include "bxr/lib/media/clonelookup.h"
#include "bxr/lib/media/mmdb_reply.h"
#include "bxr/lib/media/mmdb_ss.h"
#include "bxr/lib/media/mmdb_vol.h"
#include "bxr/lib/media/mmpred.h"
#include "bxr/lib/rap/mmdb_xdrutil.h"
#include "bxr/lib/resdb/clientname.h"
#include "bxr/lib/resdb/svcdb.h"
#include "bxr/lib/storage/volop.h"
#include "liblocal/debug.h"
#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_hostcache.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <strings.h>

using mmdbxdr::thunk;

namespace
{

const char *nz(const char *s)
{
    return s != nullptr ? s : "";
}

// An entry without a zone serves any request. An entry with a zone needs the same zone in the
// request, compared with regard to case, so a request without a zone does not get it.
bool zone_ok(const char *entry_zone, const char *rdz)
{
    if (entry_zone == nullptr || *entry_zone == '\0') return true;
    return rdz != nullptr && *rdz != '\0' && strcmp(entry_zone, rdz) == 0;
}

// A null list allows any host, but a list that holds nothing except empty texts allows none,
// because its loop ends without a match.
bool snode_ok(const char *server, vallist snodes, const char *host)
{
    if (server == nullptr || host == nullptr) return false;
    if (snodes == nullptr) return true;
    for (val *v = snodes; v != nullptr; v = v->next) {
        if (*v->text == '\0') continue;
        // The name bxrserverhost in the list stands for the server of this request, so it is
        // replaced before the comparison.
        const char *name = strcasecmp(v->text, "bxrserverhost") == 0 ? server : v->text;
        if (strcasecmp(name, host) == 0 || similarnames(name, host)) return true;
    }
    return false;
}

// The state for placing one save set: the limits of the request and the parsed id. The pointers
// are borrowed; the cache is written to through passes().
struct request {
    const char *server;
    vallist snodes;
    const char *rdz;
    dev_vol_cache_ctx *cache;
    kpui_t id;

    // any_matched records that zone and storage node fitted at least once. It is set before the
    // callers look at volumes or slots, so it can be 1 even though the save set ends up rejected.
    bool passes(const char *zone, const char *host)
    {
        if (!zone_ok(zone, rdz) || !snode_ok(server, snodes, host)) return false;
        cache->any_matched = 1;
        return true;
    }
    // Takes the first fitting device in list order whose volume does not already hold the save
    // set, so a clone is not put beside an existing copy on the same volume. A device without a
    // volume passes that test.
    dev_cache_entry *device(dev_cache_list &l)
    {
        for (dev_cache_entry *d = l.head; d != nullptr; d = d->next)
            if (passes(d->rdz, d->snode) && !ssid_in_vol(&id, d->vol)) return d;
        return nullptr;
    }
    // A jukebox without usable volumes is passed over, but only after passes() has run, so it
    // still counts for any_matched.
    jb_vol_entry *jukebox_volume(jb_cache_list &l)
    {
        for (jb_cache_entry *j = l.head; j != nullptr; j = j->next) {
            if (!passes(j->rdz, j->snode) || j->nusable == 0) continue;
            for (jb_vol_entry *v = j->vols.head; v != nullptr; v = v->next)
                if (!ssid_in_vol(&id, v->vol)) return v;
        }
        return nullptr;
    }
    // nempty is only read here, not counted down, so several save sets may be given to the same
    // jukebox.
    jb_cache_entry *jukebox_slot(jb_cache_list &l)
    {
        for (jb_cache_entry *j = l.head; j != nullptr; j = j->next)
            if (passes(j->rdz, j->snode) && j->nempty != 0) return j;
        return nullptr;
    }
};

// Works for devices, jukebox volumes and jukeboxes alike, as each has sslist and nss. Both must
// change together: the hand-over skips entries whose nss is 0 and would lose the ids listed there.
template <class E> void assign(E *e, const char *text)
{
    vallist_add(&e->sslist, text);
    e->nss++;
}

// Rejects the whole request with a single message, where split() reports each id on its own.
void no_device(vallist ssids, vallist *rejected)
{
    for (val *v = ssids; v != nullptr; v = v->next)
        vallist_add(rejected, v->text);
    msg_print(166766, 50000, MSG_DEST_STDERR,
              "Unable to clone the save set(s) because no clone device is available.\n");
}

// The walk of one id, over the lists of one kind (the NDMP kind has no separate appliance lists).
struct lists {
    // The two slots are tried in order, so the first list is preferred. A slot may be null, and
    // its number must stand at the same index of the array beside it.
    dev_cache_list *mounted[2];
    int nmounted[2];
    jb_cache_list *jukeboxes;
    int njukeboxes;
    dev_cache_list *unmounted[2];
    int nunmounted[2];
};

// Tries the targets by rising effort: mounted devices, volumes in jukeboxes, devices that need a
// mount, then jukebox slots that need a label and a mount. The first hit ends the search for that
// id, so each id lands either in one target's list or in rejected. The input list itself is not
// changed.
void split(const char *server, vallist snodes, const char *rdz, dev_vol_cache_ctx *cache, vallist ssids,
           vallist *rejected, ssid_parser parser, const lists &l)
{
    for (val *v = ssids; v != nullptr; v = v->next) {
        request rq = {server, snodes, rdz, cache, {}};
        uint64_t word = 0;
        // An id that cannot be parsed is rejected alone; the rest of the request goes on.
        if (!parser(v->text, &rq.id, &word)) {
            vallist_add(rejected, v->text);
            msg_print(166767, 50000, MSG_DEST_STDERR,
                      "Unable to clone the save set because the save set ID %s is not available.\n",
                      STX_KIND_TEXT, *v->text ? v->text : "?");
            continue;
        }
        dev_cache_entry *d = nullptr;
        // The second list is searched only if the first gave no device. An empty or absent list is
        // skipped without a call.
        for (int i = 0; i < 2 && d == nullptr; i++)
            if (l.mounted[i] != nullptr && l.nmounted[i] != 0) d = rq.device(*l.mounted[i]);
        if (d != nullptr) {
            assign(d, v->text);
            if (KP_DEBUG_ON(1))
                debugprintf("will assign saveset %s to dev %s for clone\n", v->text, d->device);
            continue;
        }
        if (l.njukeboxes != 0) {
            jb_vol_entry *jv = rq.jukebox_volume(*l.jukeboxes);
            if (jv != nullptr) {
                assign(jv, v->text);
                if (KP_DEBUG_ON(1))
                    debugprintf("will assign saveset %s to jukebox %s for clone\n", v->text, jv->jb->name);
                continue;
            }
        }
        // d is still null at this point, since a mounted device would have ended this round above,
        // so the variable can be reused for the devices that need a mount.
        for (int i = 0; i < 2 && d == nullptr; i++)
            if (l.unmounted[i] != nullptr && l.nunmounted[i] != 0) d = rq.device(*l.unmounted[i]);
        if (d != nullptr) {
            assign(d, v->text);
            if (KP_DEBUG_ON(1))
                debugprintf("will assign saveset %s to %s for clone, but it needs mount volume\n", v->text,
                            d->device);
            continue;
        }
        if (l.njukeboxes != 0) {
            jb_cache_entry *j = rq.jukebox_slot(*l.jukeboxes);
            if (j != nullptr) {
                assign(j, v->text);
                if (KP_DEBUG_ON(1))
                    debugprintf(
                        "will assign saveset %s to jukebox %s for clone, but it needs label and mount "
                        "volume\n",
                        v->text, j->name);
                continue;
            }
        }
        // Reached when none of the four kinds of target took the save set.
        vallist_add(rejected, v->text);
        msg_print(141669, 50000, MSG_DEST_STDERR,
                  "Cannot find any devices to use for cloning %s. Skipping cloning!\n", STX_KIND_TEXT,
                  v->text);
    }
}

errinfo *bad_parameter()
{
    return msg_create(108646, 55000, "Invalid parameter\n");
}

// Stops at the first error and returns it; devices handled before that have already been handed
// over and are not taken back. The caller owns the returned error.
errinfo *send_devices(dev_cache_list &l, int svc_type, int flag, bool pass_device, bool needs_mount,
                      clone_request_fn fn, void *data, void *value)
{
    for (dev_cache_entry *d = l.head; d != nullptr; d = d->next) {
        if (d->nss == 0) continue;
        // The device name is held back when the volume still has to be mounted. The id list is
        // passed without a copy and printed afterwards, so the callback must leave it intact.
        errinfo *e =
            fn(data, svc_type, flag, d->vol, pass_device ? d->device : nullptr, d->snode, value, d->sslist);
        if (e != nullptr) return e;
        if (needs_mount) {
            msg_print(123910, 50000, MSG_DEST_STDERR,
                      "assign clone request to %s, but it needs mount volume %s for:\n", STX_KIND_TEXT,
                      nz(d->device), STX_KIND_VOLUME, d->vol != nullptr ? nz(d->vol->v_name) : "");
            print_vallist(d->sslist, 2, 4);
        }
    }
    return nullptr;
}

// Sends each volume's own list, with the storage node taken from the jukebox and no device name,
// since no drive has been chosen yet.
errinfo *send_jukebox_volumes(jb_cache_list &l, int svc_type, int flag, clone_request_fn fn, void *data,
                              void *value)
{
    for (jb_cache_entry *j = l.head; j != nullptr; j = j->next)
        for (jb_vol_entry *v = j->vols.head; v != nullptr; v = v->next) {
            if (v->nss == 0) continue;
            errinfo *e = fn(data, svc_type, flag, v->vol, nullptr, j->snode, value, v->sslist);
            if (e != nullptr) return e;
        }
    return nullptr;
}

// Sends the list kept on the jukebox itself, which is separate from the lists of its volumes; one
// jukebox can therefore be served by both functions. Volume and device are null because neither is
// chosen yet.
errinfo *send_jukebox_slots(jb_cache_list &l, int svc_type, int flag, clone_request_fn fn, void *data,
                            void *value)
{
    for (jb_cache_entry *j = l.head; j != nullptr; j = j->next) {
        if (j->nss == 0) continue;
        errinfo *e = fn(data, svc_type, flag, nullptr, nullptr, j->snode, value, j->sslist);
        if (e != nullptr) return e;
        msg_print(123911, 50000, MSG_DEST_STDERR,
                  "assign clone request to %s, but it needs label and mount volume for:\n", STX_KIND_TEXT,
                  nz(j->name));
        print_vallist(j->sslist, 2, 4);
    }
    return nullptr;
}

} // namespace

const char *svctype_tostr(int type)
{
    static const char *const names[] = {"Regular", "NDMP",     "Path2tape", "File service",
                                        "ZQ",      "Snapshot", "ZQCT",      "None"};
    // The 8 must follow the number of names above. Negative and larger types give Unknown.
    return type >= 0 && type < 8 ? names[type] : "Unknown";
}

// Returns no status: the outcome is found in the cache entries and in rejected. With a missing
// argument it returns silently, and nothing is added to rejected.
void validate_split_request(const char *server, vallist snodes, const char *rdz, dev_vol_cache_ctx *c,
                            vallist ssids, vallist *rejected, ssid_parser parser)
{
    if (ssids == nullptr || rejected == nullptr || c == nullptr || server == nullptr || parser == nullptr)
        return;
    // Must come before the walk, because assign() only appends: ids left from an earlier split
    // would be handed over again.
    reset_dev_cache_ctx_sslist(c);
    if (c->n_zq_mounted == 0 && c->n_dev_mounted == 0 && c->n_jukeboxes == 0 && c->n_zq_unmounted == 0 &&
        c->n_dev_unmounted == 0) {
        c->any_matched = 0;
        no_device(ssids, rejected);
        return;
    }
    // The zq lists stand first in both pairs, so they are preferred to the dev lists of the same
    // mount state. A mounted dev device still comes before an unmounted zq one.
    lists l = {{&c->zq_mounted, &c->dev_mounted},
               {c->n_zq_mounted, c->n_dev_mounted},
               &c->jukeboxes,
               c->n_jukeboxes,
               {&c->zq_unmounted, &c->dev_unmounted},
               {c->n_zq_unmounted, c->n_dev_unmounted}};
    split(server, snodes, rdz, c, ssids, rejected, parser, l);
}

// Runs the same walk over the ndmp lists alone. Their second slots are null with a number of 0,
// which split() tests before it uses a list.
void validate_split_ndmp_request(const char *server, vallist snodes, const char *rdz, dev_vol_cache_ctx *c,
                                 vallist ssids, vallist *rejected, ssid_parser parser)
{
    if (ssids == nullptr || rejected == nullptr || c == nullptr || server == nullptr || parser == nullptr)
        return;
    reset_dev_cache_ctx_sslist(c);
    if (c->n_ndmp_mounted == 0 && c->n_ndmp_jukeboxes == 0 && c->n_ndmp_unmounted == 0) {
        c->any_matched = 0;
        no_device(ssids, rejected);
        return;
    }
    lists l = {{&c->ndmp_mounted, nullptr}, {c->n_ndmp_mounted, 0},        &c->ndmp_jukeboxes,
               c->n_ndmp_jukeboxes,         {&c->ndmp_unmounted, nullptr}, {c->n_ndmp_unmounted, 0}};
    split(server, snodes, rdz, c, ssids, rejected, parser, l);
}

// Hands over what validate_split_request() assigned, in the same order of preference as the split.
// Once a list returns an error, the remaining lists are not sent.
errinfo *preprocess_clone_request(dev_vol_cache_ctx *c, void *value, int svc_type, clone_request_fn fn,
                                  void *data)
{
    if (c == nullptr || fn == nullptr || data == nullptr) return bad_parameter();
    // With svc_type 6 the zq devices get type 6 and flag 4; with svc_type 2 they get type 2 and
    // flag 0. The dev devices and the jukeboxes get type 0 and flag 0 in either case.
    int flag = svc_type == 4 || svc_type == 6 ? 4 : 0;
    errinfo *e = send_devices(c->zq_mounted, svc_type, flag, true, false, fn, data, value);
    if (e == nullptr) e = send_devices(c->dev_mounted, 0, 0, true, false, fn, data, value);
    if (e == nullptr) e = send_jukebox_volumes(c->jukeboxes, 0, 0, fn, data, value);
    if (e == nullptr) e = send_devices(c->zq_unmounted, svc_type, flag, false, true, fn, data, value);
    if (e == nullptr) e = send_devices(c->dev_unmounted, 0, 0, false, true, fn, data, value);
    if (e == nullptr) e = send_jukebox_slots(c->jukeboxes, 0, 0, fn, data, value);
    return e;
}

// Unlike the call for the other lists, each target here gets the caller's svc_type, together with
// flag 1.
errinfo *preprocess_ndmp_clone_request(dev_vol_cache_ctx *c, void *value, int svc_type, clone_request_fn fn,
                                       void *data)
{
    if (c == nullptr || fn == nullptr || data == nullptr) return bad_parameter();
    errinfo *e = send_devices(c->ndmp_mounted, svc_type, 1, true, false, fn, data, value);
    if (e == nullptr) e = send_jukebox_volumes(c->ndmp_jukeboxes, svc_type, 1, fn, data, value);
    if (e == nullptr) e = send_devices(c->ndmp_unmounted, svc_type, 1, false, true, fn, data, value);
    if (e == nullptr) e = send_jukebox_slots(c->ndmp_jukeboxes, svc_type, 1, fn, data, value);
    return e;
}

// With per_line 4 and six ids a to f, the first line holds a to d, each followed by a comma, and
// the second reads e, f and a closing semicolon. A dest of 1 selects standard output, other values
// standard error.
void print_vallist(vallist list, int dest, int per_line)
{
    if (per_line <= 0) per_line = 1;
    int where = dest == 1 ? MSG_DEST_STDOUT : MSG_DEST_STDERR;
    std::string line;
    int n = 0;
    for (val *v = list; v != nullptr; v = v->next) {
        if (*v->text == '\0') continue;
        // Searches ahead for another non-empty text rather than testing next, so that empty
        // entries at the end of the list do not keep the closing semicolon and the last line from
        // being written.
        bool last = true;
        for (val *w = v->next; w != nullptr; w = w->next)
            if (*w->text != '\0') last = false;
        line += v->text;
        line += last ? ";" : ", ";
        if (++n == per_line || last) {
            msg_print(0, 10000, where, "%s\n", STX_KIND_TEXT, line.empty() ? "?" : line.c_str());
            line.clear();
            n = 0;
        }
    }
}

errinfo *decode_rps_info(const char *buf, unsigned int size, rps_info_t **out)
{
    // *out must be null on entry; a pointer to an existing record is refused, not overwritten.
    if (out == nullptr || *out != nullptr) return msg_create(0, 50000, "Incorrect parm to decode_rps_info\n");
    // The zeroed record matters: XDR decoding allocates memory where it finds a null pointer, and
    // would write through a stray one.
    rps_info_t *r = (rps_info_t *)calloc(1, sizeof *r);
    if (r == nullptr) return err_set(1, ENOMEM);
    XDR x;
    // A null buffer is treated as one of length 0, so decoding finds no data instead of reading
    // from address 0.
    __krzm_xdrmem_create(&x, (void *)buf, buf != nullptr ? size : 0, XDR_DECODE);
    bool_t ok = xdr_rps_info_t(&x, r);
    xdr_destroy(&x);
    errinfo *e = nullptr;
    // The checks depend on this order: the name and the operation are looked at only after
    // decoding has succeeded. Operations 1 to 4 are accepted.
    if (!ok)
        e = msg_create(71298, 50000, "Unable to decode the input information\n");
    else if (r->name[0] == nullptr || *r->name[0] == '\0' || !is_validhostname(r->name[0]))
        e = msg_create(71299, 50000, "Server name is NULL or not valid.\n");
    else if (r->op < 1 || r->op > 4)
        e = msg_create(71784, 50000, "Unsupported rpsop_type (%d) in decode_rps_info, exiting\n",
                       STX_KIND_INT, std::to_string(r->op).c_str());
    if (e != nullptr) {
        // Two steps are needed: the XDR call releases what decoding attached to the record, also
        // after a partial decode, and free() releases the record itself.
        __krzm_xdr_free(thunk<rps_info_t, xdr_rps_info_t>, r);
        free(r);
        return e;
    }
    *out = r;
    return nullptr;
}

// On success *buf is malloc memory that the caller frees, and *size is the number of bytes
// written. On failures after the argument check both are left empty.
errinfo *encode_rps_info(rps_info_t *info, char **buf, unsigned int *size)
{
    if (info == nullptr || buf == nullptr || size == nullptr)
        return msg_create(0, 50000, "Incorrect parm to encode_rps_info\n");
    *buf = nullptr;
    *size = 0;
    uint64_t need = __krzm_xdr_sizeof(thunk<rps_info_t, xdr_rps_info_t>, info);
    // A size of 0, or one of 0x7fffffff and above, takes the same path as a failed allocation. The
    // upper limit also keeps the later cast to unsigned int from cutting the value.
    char *b = need > 0 && need < 0x7fffffff ? (char *)malloc((size_t)need) : nullptr;
    if (b == nullptr) return msg_create(71302, 50000, "Unable to encode rps_info_t\n");
    XDR x;
    __krzm_xdrmem_create(&x, b, (unsigned int)need, XDR_ENCODE);
    unsigned int start = xdr_getpos(&x);
    bool_t ok = xdr_rps_info_t(&x, info);
    // The position has to be read before the stream is destroyed; the length is the distance
    // between the two positions.
    unsigned int end = xdr_getpos(&x);
    xdr_destroy(&x);
    if (!ok) {
        free(b);
        return msg_create(71302, 50000, "Unable to encode rps_info_t\n");
    }
    *buf = b;
    *size = end - start;
    if (KP_DEBUG_ON(1))
        debugprintf("%s: sizeof input rps_info=%u, sizeof xdr'd rps_info=%u\n", __func__,
                    (unsigned)sizeof(rps_info_t), *size);
    return nullptr;
}

// An open database is preferred, and the server is queried only without one. A failed query, no
// matching resource or a missing attribute all give 0, the same as a value other than Yes.
int is_rps_disabled(resdb *db, const char *server)
{
    if (db == nullptr && server == nullptr) return 0;
    attrlist q = attrlist_build("type", "BXR", nullptr, nullptr);
    attrlist w = attrlist_build("Disable RPS Clone", nullptr, nullptr);
    reslist *r = nullptr;
    errinfo *e = db != nullptr ? resdb_query(db, q, w, 1, &r) : bxr_resdb_query_count(server, q, w, 1, &r);
    attrlist_free(q);
    attrlist_free(w);
    int off = 0;
    if (e != nullptr) {
        if (KP_DEBUG_ON(1)) debugprintf("Unable to read disable rps clone flag: %s\n", nz(e->text));
        err_free(e);
    } else if (r != nullptr) {
        const char *v = attrlist_getvalue(r->rl_attrs, "Disable RPS Clone");
        off = v != nullptr && strcasecmp(v, "Yes") == 0;
    }
    reslist_free(r);
    return off;
}

// Starts from any non-empty reply as capable and lets the nodes veto it. A failed call gives 0.
int is_rps_clone_capable(CLIENT *clnt)
{
    if (clnt == nullptr) return 0;
    snode_capabilities_list res;
    // Cleared so that the reply is decoded into null pointers and an empty reply can be told by
    // its fields.
    memset(&res, 0, sizeof res);
    if (clntbxr_get_snode_capabilities_2(clnt, &res) == nullptr) return 0;
    // An empty reply names no storage node at all.
    int capable = (res.name != nullptr && *res.name != '\0') || res.caps != nullptr || res.next != nullptr;
    for (snode_capabilities_list *n = &res; n != nullptr && capable; n = n->next) {
        const char *ready = attrlist_getvalue(n->caps, "ready");
        const char *flags = attrlist_getvalue(n->caps, "storage node availability flags");
        // A node that is not ready or reports no flags is passed over and leaves the answer as it
        // is.
        if (ready == nullptr || strcasecmp(ready, "Yes") != 0 || flags == nullptr) continue;
        char *end = nullptr;
        errno = 0;
        // strtoul would accept a minus sign and wrap the value, so such a text is not parsed; end
        // then stays null, which the next test treats as a failure. The text 64 has bit 0x40 and
        // keeps the node capable, while 32, or 64 followed by a letter, makes the result 0.
        unsigned long f = *flags != '\0' && *flags != '-' ? strtoul(flags, &end, 10) : 0;
        if (end == nullptr || *end != '\0' || errno != 0 || (f & 0x40) == 0) capable = 0;
    }
    // Frees the decoded members and the further nodes; the first node is a local variable and is
    // not freed itself.
    __krzm_xdr_free(thunk<snode_capabilities_list, xdr_snode_capabilities_list>, &res);
    return capable;
}

void free_ssbundle_cache(ssbundle_cache *c)
{
    while (c != nullptr) {
        // The link is read before the node is freed, as it cannot be read afterwards.
        ssbundle_cache *next = c->next;
        ss_lst_free(c->sss);
        free(c);
        c = next;
    }
}

// Adds the other save sets on vol that share the bundle of ss, so that the bundle is handled as a
// whole. A save set without a bundle is a success with nothing to add. A 0 can come after some ids
// have been appended, and these stay in the lists.
int add_ssbundle_save_sets(const ss_t *ss, const vol_t *vol, ssbundle_cache **cache, ss_lst *skip,
                           vallist *ids, vallist *ids2, ssid_parser parser)
{
    if (ss == nullptr || ids == nullptr || cache == nullptr || vol == nullptr) return 0;
    const char *bundle = attrlist_getvalue(ss->ss_al, "save set bundle");
    if (bundle == nullptr) return 1;
    ssbundle_cache *node = *cache, **tail = cache;
    // The cache has one node per volume, so the save sets of a volume are fetched on the first
    // call and reused later. tail ends at the last link, ready for a new node. The caller releases
    // the cache with free_ssbundle_cache().
    for (; node != nullptr; tail = &node->next, node = node->next)
        if (kpui_cmp(&node->volid, &vol->v_volid) == 0) break;
    if (node == nullptr) {
        // With calloc the list of a volume without save sets stays null, and the loop below has
        // nothing to do.
        node = (ssbundle_cache *)calloc(1, sizeof *node);
        if (node == nullptr) return 0;
        node->volid = vol->v_volid;
        if (vol->v_ssids.ssids_t_len > 0)
            node->sss = fetchcvr_ids(vol->v_ssids.ssids_t_len, vol->v_ssids.ssids_t_val, 1);
        *tail = node;
    }
    for (ss_lst *l = node->sss; l != nullptr; l = l->next) {
        const ss_t *o = l->ss;
        if (o == nullptr || kpui_cmp(&o->ss_ssid, &ss->ss_ssid) == 0) continue;
        attr *a = attrlist_find(o->ss_al, "save set bundle");
        if (a == nullptr || vallist_find_exact(a->values, bundle) == nullptr) continue;
        bool found = false;
        // Ids are compared in parsed form because one id can be written in more than one way. Ids
        // appended in earlier rounds are part of the list, so they are not added twice. A text
        // that cannot be parsed ends the call.
        for (val *v = *ids; v != nullptr && !found; v = v->next) {
            kpui_t id;
            uint64_t word = 0;
            if (parser == nullptr || !parser(v->text, &id, &word)) return 0;
            found = kpui_cmp(&id, &o->ss_ssid) == 0;
        }
        // Save sets on the skip list count as found, which keeps them out of both id lists.
        for (ss_lst *s = skip; s != nullptr && !found; s = s->next)
            found = s->ss != nullptr && kpui_cmp(&s->ss->ss_ssid, &o->ss_ssid) == 0;
        if (found) continue;
        char buf[KPUI_STRING_SIZE];
        kpui_to_string(&o->ss_ssid, buf, 1); // the long form: a short one may not tell two ids apart
        vallist_add(ids, buf);
        if (ids2 != nullptr) vallist_add(ids2, buf);
    }
    return 1;
}

// With a device for the volume, its attributes are checked and the operation is started. Without
// one, the result is an error in each case, and the volume record serves only to choose its text.
// The caller's list is emptied only once the operation is about to be sent; after an earlier error
// it is unchanged.
errinfo *do_recoverspace_op(const char *server, vallist *ss_listp, const char *op_arg, int op_switch,
                            int verbosity, const kpui_t *volid)
{
    if (ss_listp == nullptr) return msg_create(0, 0, "do_recoverspace_op: ss_listp is NULL\n");
    char vid[KPUI_STRING_SIZE] = "";
    if (volid != nullptr) kpui_to_string(volid, vid, 2);
    if (verbosity > 3 && *ss_listp != nullptr) {
        int count = 0;
        for (val *v = *ss_listp; v != nullptr; v = v->next)
            count++;
        char n[16];
        snprintf(n, sizeof n, "%d", count);
        msg_print(116374, 50000, MSG_DEST_STDOUT,
                  "do_recoverspace_op(): deleting %d savesets from volume %s.\n", STX_KIND_INT, n,
                  STX_KIND_TEXT, vid);
    }
    reslist *device = nullptr;
    // The resource is released on the error path too, so the caller receives nothing but the
    // error.
    errinfo *err = find_device_for_volop(nullptr, server, volid, &device, verbosity);
    if (err != nullptr) {
        reslist_free(device);
        return err;
    }
    if (device != nullptr) {
        attrlist *al = &device->rl_attrs;
        attr *type = attrlist_find(*al, "media type");
        attr *arg = attrlist_find(*al, "operation arg");
        // mtype may be null when the attribute exists without a value; it is still passed to the
        // type check, as only a missing attribute has its own message.
        const char *mtype = type != nullptr && type->values != nullptr ? type->values->text : nullptr;
        const char *name = attrlist_getvalue(*al, "name");
        if (type == nullptr || arg == nullptr)
            err = msg_create(32368, 30012, "can not find attribute %s.", STX_KIND_TEXT,
                             type == nullptr ? "media type" : "operation arg");
        else if (!is_disk_or_file_mtype(mtype))
            err = msg_create(80855, 0,
                             "Space can only be recovered from Dovrel, adv_file and file type devices.");
        else if (name == nullptr || *name == '\0')
            err = msg_create(6332, 30012, "volume %s, is not accessible by any device.", STX_KIND_TEXT, vid);
        else {
            // name points into the resource, whose attributes are changed next and whose address
            // goes to the call, so a copy of the device name is used.
            std::string dev = name;
            // The ids become the device's operation arguments, the caller's list emptied.
            vallist ids = *ss_listp;
            *ss_listp = nullptr;
            // Removes the old operation arguments before the new ids are passed.
            attrlist_setlist_nodup(al, "operation arg", nullptr);
            err = bxr_rap_volop_args(server, "Recover space", dev.c_str(), &device, op_switch, op_arg, ids);
            vallist_free(ids);
        }
        reslist_free(device);
        return err;
    }
    // If the record is found, the message can name the volume; otherwise only its id is given,
    // which is an empty text when volid is null.
    vol_t *vol = volid != nullptr ? fetchvol_id(volid, 0) : nullptr;
    if (vol == nullptr)
        return msg_create(6329, 0, "Cannot access volid %s, please mount the volume or verify its label.",
                          STX_KIND_TEXT, vid);
    err = msg_create(6330, 0, "Cannot access volume %s, please mount the volume or verify its label.",
                     STX_KIND_TEXT, vol->v_name != nullptr ? vol->v_name : "");
    vol_free(vol);
    return err;
}
