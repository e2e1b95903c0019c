/*
** The required volumes of a recover, asked of the backup server once for
** all ranges or, when it cannot answer that, file by file. The recover
** client's one thread uses it.
*/
#include "bxr/browser/requiredvols.h"

#include "bxr/browser/indexbrowse.h"
#include "bxr/browser/recoverlist.h"
#include "bxr/browser/recoversession.h"
#include "bxr/browser/recoverversions.h"
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/bxrsvr/bxrrecover.h"
#include "bxr/lib/bxrsvr/bxrsession.h"
#include "bxr/lib/bxrsvr/srlookup.h"
#include "bxr/lib/media/bxrclnt.h"
#include "bxr/lib/media/mmdb_cover.h"
#include "bxr/lib/media/mmdb_reply.h"
#include "bxr/lib/media/mmdb_ss.h"
#include "bxr/lib/storage/clientattr.h"
#include "liblocal/debug.h"
#include "liblocal/kp_getdate.h"
#include "liblocal/kp_kpui.h"
#include "liblocal/kp_mount.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_string.h"
#include "liblocal/kp_structext.h"
#include "rpc/lib/xdr_untyped.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <strings.h>
#include <vector>

/* The localised text of message id with its default form. */
static std::string message_text(int id, const char *form)
{
    // The built-in form is used when msg_create gives no message or one without text. The text is
    // copied into the string before the message is freed, so the caller holds nothing that belongs
    // to it.
    errinfo *e = msg_create(id, 0, form);
    std::string t = e != nullptr && e->text != nullptr ? e->text : form;
    err_free(e);
    return t;
}

// The status must equal a table value as a whole; bits are not tested one by one. 0xc gives
// "on-line" although it contains the mounted bit 0x4, while a mix such as 0x6 (mounted with error)
// gives "unknown status". The pointer belongs to the calling thread's cache, so a caller must
// neither free it nor keep it past the end of the thread.
const char *volume_status_text(int status)
{
    static const struct {
        int status;
        int id;
        const char *form;
    } texts[] = {{VOL_MOUNTED, 71747, "mounted"},
                 {VOL_NEARLINE, 71748, "near-line"},
                 {VOL_ONLINE, 71749, "on-line"},
                 {VOL_OFFLINE, 71750, "off-line"},
                 {-1, 71751, "unknown status"}};
    /* each text is looked up once a thread and stays valid while others are asked for */
    static thread_local std::string looked_up[5];
    size_t i = 0;
    // The search stops at index 4 without testing it, so the -1 row serves every status not found
    // above and must stay last. A new status needs its row before it, and the 4 and the size of
    // looked_up raised with it.
    while (i < 4 && texts[i].status != status)
        i++;
    if (looked_up[i].empty()) looked_up[i] = message_text(texts[i].id, texts[i].form);
    return looked_up[i].c_str();
}

static void free_node(volreq *n)
{
    free(n->name);
    free(n->volume);
    free(n->location);
    free(n);
}

// Takes a list with or without its dummy head: freeing from head->next keeps the head usable,
// freeing from head ends the list. The successor is read before the node goes, because the node's
// memory is gone after free_node.
void volreq_free(volreq *head)
{
    while (head != nullptr) {
        volreq *n = head->next;
        free_node(head);
        head = n;
    }
}

// Splits at the first " at ": "V.001 at shelf 2" gives volume "V.001" and location "shelf 2", and
// a name without it becomes the volume with a null location. The node owns its three strings. A
// null name leaves the strings alone and changes just the range and status.
volreq *volreq_set(volreq *node, const char *name, int64_t save_time, uint64_t first, uint64_t end,
                   int status)
{
    node->save_time = save_time;
    node->first = first;
    node->end = end;
    node->status = status;
    if (name != nullptr) {
        // All copies are made before the old strings are released. That keeps the node whole when
        // memory runs out, and lets name point into the node's own strings.
        char *n = strdup(name);
        const char *at = strstr(name, " at ");
        char *vol = at != nullptr ? strndup(name, (size_t)(at - name)) : strdup(name);
        char *loc = at != nullptr ? strdup(at + 4) : nullptr;
        if (n == nullptr || vol == nullptr || (at != nullptr && loc == nullptr)) {
            free(n);
            free(vol);
            free(loc);
            return node; /* the node keeps its old name */
        }
        free(node->name);
        free(node->volume);
        free(node->location);
        node->name = n;
        node->volume = vol;
        node->location = loc;
    }
    return node;
}

// Keeps one node per save time, or per save time and volume when a name is given. A null name
// matches whatever node of that save time comes first. Widening covers the gap as well: 0 to 100
// followed by 500 to 600 leaves one node 0 to 600, so the list may ask for more than the entries
// hold but not for less.
int volreq_add(int64_t save_time, uint64_t first, uint64_t end, const char *name, int status, volreq *head)
{
    for (volreq *n = head->next; n != nullptr; n = n->next)
        if (n->save_time == save_time &&
            (name == nullptr || (n->name != nullptr && strcmp(n->name, name) == 0))) {
            if (first < n->first) n->first = first;
            if (end > n->end) n->end = end;
            n->status |= status;
            return 1;
        }
    // The node must start zeroed, since volreq_set frees the strings it replaces.
    volreq *node = (volreq *)calloc(1, sizeof *node);
    if (node == nullptr) return 1; /* the range goes unreported; nothing else depends on it */
    volreq_set(node, name, save_time, first, end, status);
    volreq *at = head;
    // The list is kept by save time, then by the start a range had when it was inserted. Equal
    // keys go behind those already there because of the <=. The dummy head lets a new first node
    // go in without a special case, and required_volumes counts on equal save times being
    // neighbours.
    while (at->next != nullptr && (at->next->save_time < save_time ||
                                   (at->next->save_time == save_time && at->next->first <= first)))
        at = at->next;
    node->next = at->next;
    at->next = node;
    return 1;
}

// Returns the error bit so that callers can report and hand back a status in one statement; the
// bit then travels up through the or-ed results of volreq_tree.
static int cant_get_volume(const char *path)
{
    msg_print(71752, 2, MSG_DEST_STDERR, "can't get volume info for `%s'\n", STX_KIND_PATH, path);
    return VOL_ERROR;
}

/* The string of a critical volume record that holds the id (text) of the save set the volume went to. */
#define OSSR_VOL_SSID 6

/*
** Adds the whole of every save set an offline system state entry names
** through its critical volumes. A failure is reported and ends only this
** part of the entry's walk.
*/
static void collect_ossr(entry *ep, volreq *head)
{
    OSSR_opaque_props *p = entry_get_ossrprops(ep);
    if (p == nullptr) {
        msg_print(82358, 3, MSG_DEST_STDERR, "Call to function get_ossr_props() failed.");
        return;
    }
    // Volumes that went to the same save set meet in one node, because they are added without a
    // name and with the same save time. The first unreadable id or missing save set ends the loop,
    // and the ranges added before it stay in the list.
    for (critical_volume_list *l = p->vols; l != nullptr; l = l->next) {
        const char *text = l->vol != nullptr ? l->vol->s[OSSR_VOL_SSID] : nullptr;
        kpui_t id;
        if (text == nullptr || text[0] == '\0' || string_to_kpui(text, &id, nullptr) == -1) {
            msg_print(82359, 3, MSG_DEST_STDERR,
                      "Failed to get required Brellix volumes info in build_ossr_vollist().");
            return;
        }
        ss_t *ss = fetchss_id(&id, 1);
        if (ss == nullptr) {
            msg_print(82360, 3, MSG_DEST_STDERR, "Failed to get save set for ssid %s.", STX_KIND_TEXT, text);
            return;
        }
        volreq_add(ss->ss_time, 0, ss->ss_size, nullptr, 0, head);
        ss_free(ss);
    }
}

void volreq_add_pit(vallist dates, volreq *head)
{
    for (val *d = dates; d != nullptr; d = d->next) {
        // The conventional save set is tried first and added whole, from 0 to its size. The second
        // lookup runs only when that finds nothing, and its save set serves just to reach the
        // session below.
        time64_t t = bxr_getdate(d->text);
        ss_t *ss = fetchss_given_time(RecoverServer, recover_client, t, 0);
        if (ss != nullptr)
            volreq_add(ss->ss_time, 0, ss->ss_size, nullptr, 0, head);
        else
            ss = fetchpit_given_time(RecoverServer, recover_client, t, 0);
        // A date for which neither lookup finds a save set is passed over without a report, and
        // the next date is tried.
        if (ss == nullptr) continue;
        const char *session = attrlist_getvalue(ss->ss_al, "*snap_sessionid");
        if (session != nullptr) {
            ss_t *meta = fetch_metadata_given_snapsession(RecoverServer, recover_client, session);
            if (meta != nullptr) volreq_add(meta->ss_time, 0, meta->ss_size, nullptr, 0, head);
            ss_free(meta);
        }
        // The save set is freed last because session was taken from its attributes and is still
        // needed for the metadata lookup.
        ss_free(ss);
    }
}

#define VERSIONS_BATCH 100

/* The date lists of the older backups of an incremental entry; an error ends the walk, reported. */
static void collect_incr_versions(entry *ep, volreq *head)
{
    // Two forms of the path are kept: the browse form for messages and the index form for the
    // request. The walk starts at the entry's own save time, or at the browse time when it has
    // none.
    char shown[BROWSE_PATH_SIZE], path[BROWSE_PATH_SIZE];
    entry_path_at(ep, shown, 0);
    to_index_path(shown, path);
    int64_t when = ep->e_savetime != 0 ? ep->e_savetime : (int64_t)Browsetime;
    uca *ca = CA(alloc)();
    for (;;) {
        mversions_reply reply;
        memset(&reply, 0, sizeof reply);
        // Each round asks for up to 100 versions at or before when, then moves when to just below
        // the oldest one received. If a batch runs from 900 down to 500, the next request asks for
        // 499 and earlier.
        errinfo *e = bxr_versions(path, when, VERSIONS_BATCH, &reply);
        if (e != nullptr) {
            // Code 15022 ends the walk without a message; any other error is reported first. In
            // both cases the ranges found so far are kept.
            if (e->code != 15022) cant_get_volume(shown);
            err_free(e);
            break;
        }
        int64_t oldest = INT64_MAX;
        for (uint32_t i = 0; i < reply.versions_len; i++) {
            idxrec6 *rec = reply.versions_val[i].rec;
            if (rec == nullptr) continue;
            // The oldest time is taken before the attributes are looked at, so records that are
            // filtered out below still move the walk back in time.
            if (rec->sr_savetime < oldest) oldest = rec->sr_savetime;
            // Without an attribute holder the records add nothing, but the walk still runs to its
            // normal end.
            if (ca == nullptr || !CA(get)(rec, ca)) continue;
            int kind = CA(exttype)(ca);
            vssextattr *u = CA(vss_extattr)(ca);
            if (kind == 4 || (kind == 5 && u != nullptr && u->version >= 2 && u->version <= 5)) {
                VSS_ext_attr *v = CA(vss_props)(ca);
                if (v != nullptr) volreq_add_pit(v->vals, head);
            }
        }
        // The records and the lists reached through them belong to the reply, so it is released
        // only after the batch has been worked through.
        __krzm_xdr_free(xdr_untyped<mversions_reply, xdr_mversions_reply>, &reply);
        /* a batch with nothing at or below the time asked would be asked again for ever */
        if (oldest > when || oldest <= 0) break;
        when = oldest - 1;
    }
    if (ca != nullptr) CA(free)(ca);
}

/*
** The backups an MSSQL entry needs: its own, then the older ones down to the
** full backup they depend on. 0 when the chain has no full backup.
*/
static int collect_mssql(entry *ep, volreq *head)
{
    // An entry without versions is accepted only if it is named "/". For any other name the 0
    // makes volreq_collect drop the whole list, not just this entry.
    entry_version *v = entry_get_versions(ep);
    if (v == nullptr) return ep->e_name != nullptr && strcmp(ep->e_name, "/") == 0;
    // The walk begins at the version with the entry's own save time; newer ones are not needed. It
    // relies on older versions following in the chain.
    while (v != nullptr && v->save_time != ep->e_savetime)
        v = v->next;
    if (v == nullptr) return 0;
    uint64_t first = ep->e_offset, end = ep->e_offset + ep->e_length;
    volreq_add(v->save_time, first, end, nullptr, 0, head);
    // The loop starts at the entry's own version, so an entry that is itself a full backup ends
    // here with one range. With an entry at 300 and older versions at 200 and 100, the last of
    // them full, ranges for 300, 200 and 100 are added and the result is 1. Reaching the end
    // without a "full" gives 0.
    for (; v != nullptr; v = v->next) {
        if (v->save_time < ep->e_savetime) volreq_add(v->save_time, first, end, nullptr, 0, head);
        if (v->level != nullptr && strcmp(v->level, "full") == 0) return 1;
    }
    return 0;
}

static int collect_one(entry *ep, volreq *head)
{
    // An unmarked entry, or one flagged E_NOLOOKUP, needs no volume, and that counts as success.
    if (!(ep->e_flags & E_MARKED) || (ep->e_flags & E_NOLOOKUP)) return 1;
    // A hard link's data lies with its holder, so the holder's save time and range are used from
    // here on. Symbolic links also have link text but stand for themselves. A link whose holder
    // cannot be found fails the collection.
    if (ep->e_link != nullptr && E_FTYPE(ep) != ET_LNK) {
        ep = resolve_hardlink(ep);
        if (ep == nullptr) return 0;
    }
    switch (ep->e_namespace) {
    case NS_MSSQL:
        return collect_mssql(ep, head);
    case NS_MSEXCH:
        // The entry itself is changed to cover its full size from offset 0, so later readers of
        // e_offset and e_length, volreq_entry among them, see the same range as the list.
        ep->e_offset = 0;
        ep->e_length = ep->e_size;
        return volreq_add(ep->e_savetime, 0, ep->e_size, nullptr, 0, head);
    case NS_WIN: {
        if (ep->e_name != nullptr && is_ossr_saveset(ep->e_name)) collect_ossr(ep, head);
        // With these properties the entry's own range is not added; what it needs comes from the
        // save sets its date texts name. An "incr" level also brings in the date lists of the
        // older backups.
        VSS_opaque_props *props = entry_get_vssprops(ep);
        if (props != nullptr) {
            volreq_add_pit(props->vals, head);
            const char *level = props->t[1];
            if (level != nullptr && strcasecmp(level, "incr") == 0) collect_incr_versions(ep, head);
            return 1;
        }
        // The kind of save set is read from the parent's name. For the kinds tested here the range
        // starts at 0 and the entry's offset is cleared to match; other entries keep the offset
        // they have.
        const char *pn =
            ep->e_parent != nullptr && ep->e_parent->e_name != nullptr ? ep->e_parent->e_name : "";
        if (strncmp(pn, "REGISTRY:", 9) == 0 || strncmp(pn, "REPAIRDISK:", 11) == 0 || is_ow_saveset(pn) ||
            is_sow_saveset(pn)) {
            ep->e_offset = 0;
            return volreq_add(ep->e_savetime, 0, ep->e_length, nullptr, 0, head);
        }
        return volreq_add(ep->e_savetime, ep->e_offset, ep->e_offset + ep->e_length, nullptr, 0, head);
    }
    default:
        return volreq_add(ep->e_savetime, ep->e_offset, ep->e_offset + ep->e_length, nullptr, 0, head);
    }
}

// Visits the children before the entry itself. A failure anywhere empties the list and returns 0
// up through all levels, so a caller sees either the ranges of the whole subtree or a bare head.
// The head stays the caller's and can be filled again.
int volreq_collect(entry *ep, volreq *head)
{
    if (ep == nullptr) return 1;
    for (entry *c = ep->e_child; c != nullptr; c = c->e_next)
        if (!volreq_collect(c, head)) {
            volreq_free(head->next);
            head->next = nullptr;
            return 0;
        }
    if (!collect_one(ep, head)) {
        volreq_free(head->next);
        head->next = nullptr;
        return 0;
    }
    return 1;
}

/* One node per volume of a ", "-separated text: the first reuses node, the others follow it. */
static void split_volumes(volreq *node, const char *text, int status)
{
    // "A at x, B" turns node into volume A with location x and puts a node for B behind it, both
    // with the same range and status. A null or empty text still gives one pass and leaves node
    // with an empty name.
    std::string all = text != nullptr ? text : "";
    size_t pos = 0;
    volreq *at = node;
    bool firstone = true;
    for (;;) {
        size_t comma = all.find(", ", pos);
        std::string one = all.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        if (firstone) {
            volreq_set(node, one.c_str(), node->save_time, node->first, node->end, status);
            firstone = false;
        } else {
            volreq *n = (volreq *)calloc(1, sizeof *n);
            // When memory runs out the remaining volumes of the text are left out, and those
            // already linked stay.
            if (n == nullptr) break;
            volreq_set(n, one.c_str(), node->save_time, node->first, node->end, status);
            // The new node goes between the last one split off and the old successor, so the nodes
            // of later ranges stay reachable and in order.
            n->next = at->next;
            at->next = n;
            at = n;
        }
        if (comma == std::string::npos) break;
        pos = comma + 2;
    }
}

// Asks about all ranges in one request. A 0 leaves head bare, which is what lets gather go on with
// the file-by-file way on the same head.
int required_volumes(entry *ep, volreq *head, int *status_out, ss_lst **ss_out)
{
    if (ss_out != nullptr) *ss_out = nullptr;
    if (!bxr_volumes_supported() || !volreq_collect(ep, head)) return 0;
    // With nothing marked the call succeeds without asking the server and without writing
    // status_out, so callers set it to 0 beforehand.
    if (head->next == nullptr) return 1;
    *status_out = 0;
    // The nodes are remembered before the request because split_volumes later inserts others
    // between them. Position i in this vector remains the range of request i and of answer i.
    std::vector<volreq *> nodes;
    for (volreq *n = head->next; n != nullptr; n = n->next)
        nodes.push_back(n);
    uint64_t clone = ep != nullptr && (ep->e_flags & E_FULLPATH) ? ep->e_gid : 0;
    bxr_t *t = get_bxr_t_varp();
    volumes_reply reply;
    memset(&reply, 0, sizeof reply);
    errinfo *e;
    // The request form follows the version held in the session. Both forms carry the same save
    // time, start, length and clone; the list stores an end, so the length is end minus first.
    int wide = t->volumes_version != BXRPROC_VOLUMES32;
    if (wide) {
        std::vector<ssreq> reqs;
        for (volreq *n : nodes)
            reqs.push_back({n->save_time, n->first, n->end - n->first, clone});
        ssreqa a = {(uint32_t)reqs.size(), reqs.data()};
        e = bxr_volumes(&a, &reply);
    } else {
        std::vector<ssreq32> reqs;
        for (volreq *n : nodes)
            reqs.push_back({n->save_time, (unsigned long)n->first, (unsigned long)(n->end - n->first),
                            (unsigned long)clone});
        ssreqa32 a = {(uint32_t)reqs.size(), reqs.data()};
        e = bxr_volumes32(&a, &reply);
    }
    // A refused request is noted only in debug output, since the caller can still ask file by
    // file.
    if (e != nullptr) {
        if (KP_DEBUG_ON(1)) {
            std::string lead = wide ? message_text(16282, "not using BXR_VOLUMES due to error: ")
                                    : message_text(16283, "not using bxr_volumes32 due to error: ");
            debugprintf("%s%s\n", lead.c_str(), e->text != nullptr ? e->text : "");
        }
        err_free(e);
        volreq_free(head->next);
        head->next = nullptr;
        return 0;
    }
    // Answers are matched to ranges by position alone. A differing count would give volumes to the
    // wrong save times, so the whole reply is dropped.
    if (reply.vols_len != nodes.size()) {
        if (KP_DEBUG_ON(1))
            debugprintf("expected %u volumes entries and got %u\n", (unsigned)nodes.size(), reply.vols_len);
        __krzm_xdr_free(xdr_untyped<volumes_reply, xdr_volumes_reply>, &reply);
        volreq_free(head->next);
        head->next = nullptr;
        return 0;
    }
    for (size_t i = 0; i < nodes.size(); i++) {
        int st = (int)reply.vols_val[i].code;
        *status_out |= st;
        split_volumes(nodes[i], reply.vols_val[i].volumes, st);
    }
    __krzm_xdr_free(xdr_untyped<volumes_reply, xdr_volumes_reply>, &reply);
    if (ss_out != nullptr && wide) {
        // tail points at the link to be filled next, so the save sets come out in the order of the
        // ranges.
        ss_lst **tail = ss_out;
        int64_t last = 0;
        for (size_t i = 0; i < nodes.size(); i++) {
            // Equal save times are neighbours here, so comparing with the previous one is enough:
            // times 100, 100 and 200 lead to two lookups. The test on i keeps a first save time of
            // 0 from being taken for a repeat.
            if (i > 0 && nodes[i]->save_time == last) continue;
            last = nodes[i]->save_time;
            ss_t *ss = fetchss_time(recover_client, (time64_t)last, 0);
            // A save time without a save set is left out, so ss_out can be shorter than the list
            // of ranges.
            if (ss == nullptr) continue;
            ss_lst *l = (ss_lst *)calloc(1, sizeof *l);
            if (l == nullptr) {
                __krzm_xdr_free_pointer(xdr_untyped<ss_t, xdr_ss_t>, ss);
                continue;
            }
            l->ss = ss;
            *tail = l;
            tail = &l->next;
        }
    }
    return 1;
}

// Null stands for lack of memory and for a failed request alike. A head with no nodes behind it
// means that nothing is marked. The caller frees the result with volreq_free.
volreq *list_required_volumes(entry *ep, ss_lst **ss_out)
{
    volreq *head = (volreq *)calloc(1, sizeof *head);
    if (head == nullptr) return nullptr;
    int status = 0;
    if (!required_volumes(ep, head, &status, ss_out)) {
        volreq_free(head);
        return nullptr;
    }
    return head;
}

int volreq_entry(entry *ep, volreq *head)
{
    entry *file = ep;
    if (ep->e_link != nullptr && E_FTYPE(ep) != ET_LNK) {
        file = resolve_hardlink(ep);
        if (file == nullptr) return cant_get_volume(entry_path(ep));
    } else if (ep->e_flags & E_FILEID) {
        // An entry known by file id is looked up through the index to get the name it was saved
        // under, and then in the tree by that name. If either step finds nothing, the entry itself
        // is used.
        char path[BROWSE_PATH_SIZE];
        entry_path_at(ep, path, 0);
        saverec_entry *sr = getsrbyname_ex_wrap(path, ep->e_savetime, (long long)entry_get_fileid(ep),
                                                (long long)entry_get_fsid(ep), 1);
        if (sr != nullptr && sr->rec != nullptr && sr->rec->sr_filename != nullptr) {
            entry *found = find_entry(sr->rec->sr_filename, ep->e_savetime, 0);
            if (found != nullptr) file = found;
        }
        free_saverec_entry(sr);
    }
    uint64_t first = file->e_offset, end = file->e_offset + file->e_length;
    // A node of the same save time that encloses the range already answers the question: 0 to 1000
    // covers 200 to 300. A partial overlap does not, and the server is asked.
    for (volreq *n = head->next; n != nullptr; n = n->next)
        if (n->save_time == file->e_savetime && n->first <= first && end <= n->end) return 0;
    char path[BROWSE_PATH_SIZE], name[BROWSE_PATH_SIZE];
    entry_path_at(file, path, 0);
    /* the index knows the file by its name in the client's form */
    to_index_path(path, name);
    mversions_reply reply;
    memset(&reply, 0, sizeof reply);
    // One version at or before the save time is requested, but only a record with exactly that
    // save time is accepted. An older version would name volumes that do not hold this data.
    errinfo *e = bxr_versions(name, file->e_savetime, 1, &reply);
    const mverlist *v = nullptr;
    if (e == nullptr)
        for (uint32_t i = 0; i < reply.versions_len; i++)
            if (reply.versions_val[i].rec != nullptr &&
                reply.versions_val[i].rec->sr_savetime == file->e_savetime)
                v = &reply.versions_val[i];
    err_free(e);
    if (v == nullptr) {
        __krzm_xdr_free(xdr_untyped<mversions_reply, xdr_mversions_reply>, &reply);
        return cant_get_volume(path);
    }
    // v points into the reply, so the status and the volume text are taken out before the reply is
    // freed.
    int status = (int)v->disp.code;
    std::string all = v->disp.volumes != nullptr ? v->disp.volumes : "";
    size_t pos = 0;
    for (;;) {
        size_t comma = all.find(", ", pos);
        std::string one = all.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        if (volreq_add(file->e_savetime, first, end, one.c_str(), status, head) != 1) status |= VOL_ERROR;
        if (comma == std::string::npos) break;
        pos = comma + 2;
    }
    __krzm_xdr_free(xdr_untyped<mversions_reply, xdr_mversions_reply>, &reply);
    // Zero is reserved for a range that is already covered, so a server status of 0 is handed back
    // as VOL_ERROR.
    return status != 0 ? status : VOL_ERROR;
}

int volreq_tree(entry *ep, volreq *head)
{
    if (ep == nullptr) return 0;
    // The entry is handled before its children, so a range it adds can spare its descendants a
    // request of their own when it encloses theirs.
    int status = (ep->e_flags & E_MARKED) ? volreq_entry(ep, head) : 0;
    for (entry *c = ep->e_child; c != nullptr; c = c->e_next)
        status |= volreq_tree(c, head);
    return status;
}

/* The volume list below root, by the volumes request or file by file; null when memory is short. */
static volreq *gather(entry *root, int *status)
{
    volreq *head = (volreq *)calloc(1, sizeof *head);
    if (head == nullptr) return nullptr;
    *status = 0;
    // The second way starts with an empty list, as required_volumes leaves none of its ranges
    // behind on failure. Its status replaces whatever the first attempt wrote.
    if (!required_volumes(root, head, status, nullptr)) *status = volreq_tree(root, head);
    return head;
}

void volumes_needed(entry *root, vallist *names, int *status_out)
{
    int status = 0;
    volreq *head = gather(root, &status);
    if (head == nullptr) return;
    for (volreq *n = head->next; n != nullptr; n = n->next) {
        // Names already in the caller's list count as seen, so repeated calls with one list do not
        // double them. Nodes without a volume are passed over, while their status bits are still
        // part of status.
        if (n->volume == nullptr) continue;
        bool seen = false;
        for (val *v = *names; v != nullptr && !seen; v = v->next)
            seen = strcmp(v->text, n->volume) == 0;
        if (!seen) vallist_add(names, n->volume);
    }
    if (status_out != nullptr) *status_out |= status;
    volreq_free(head);
}

// The save time is all that ties a volume node back to files, so every marked entry of that time
// loses its mark, whichever volume its data is on. Children are visited even when their parent was
// not marked.
void unmark_by_savetime(entry *ep, int64_t t)
{
    if (ep == nullptr) return;
    if ((ep->e_flags & E_MARKED) && ep->e_savetime == t) {
        ep->e_flags &= ~(uint32_t)E_MARKED;
        msg_print(66917, 2, MSG_DEST_STDOUT | MSG_DEST_NOPREFIX, "Unmarking:%s\n", STX_KIND_PATH,
                  ep->e_name != nullptr ? ep->e_name : "");
    }
    for (entry *c = ep->e_child; c != nullptr; c = c->e_next)
        unmark_by_savetime(c, t);
}

void unmark_invalid_volumes(entry *root)
{
    int status = 0;
    volreq *head = gather(root, &status);
    if (head == nullptr) return;
    std::string unknown = message_text(3933, "Unknown");
    for (volreq *n = head->next; n != nullptr; n = n->next)
        if (n->volume != nullptr && strcmp(n->volume, unknown.c_str()) == 0) {
            msg_print(66918, 2, MSG_DEST_STDERR, "Unmarking files from invalid required volume\n");
            // This changes marks in the tree and leaves the volume list as it is, so the loop over
            // the list can go on.
            unmark_by_savetime(root, n->save_time);
        }
    volreq_free(head);
    // The totals go back to 0 before the list is built anew from the marks that are left. This
    // also happens when no volume was unknown.
    Recover.n.total_files = 0;
    Recover.n.ndmp_bytes = 0;
    build_recover_list(nullptr);
}

char *format_volume_list(vallist names, int status, const char *title, const char *question,
                         const char *suffix)
{
    std::string header;
    // The tests run from worst to best, and the first that fits gives the header. With 0x12 the
    // error bit is joined by another, giving "some had errors"; 0x2 alone gives "all had errors".
    // 0x14 is off-line with mounted, giving "some off-line". 0x8 is caught as near-line before the
    // on-line test, which leaves 0x4 and 0xc for "all on-line". A status of 0 gives just the
    // colon.
    if (status & VOL_ERROR)
        header = (status & ~VOL_ERROR) != 0 ? message_text(16324, " (some had errors):\n")
                                            : message_text(16323, " (all had errors):\n");
    else if (status & VOL_OFFLINE)
        header = (status & VOL_ONLINE) != 0 ? message_text(16326, " (some off-line):\n")
                                            : message_text(16325, " (all off-line):\n");
    else if (status == VOL_NEARLINE)
        header = message_text(16327, " (all near-line):\n");
    else if ((status & VOL_ONLINE) != 0 && (status & ~VOL_ONLINE) == 0)
        header = message_text(16328, " (all on-line):\n");
    else
        header = ":\n";
    std::string out = title != nullptr ? title : "";
    out += header;
    for (val *v = names; v != nullptr; v = v->next) {
        out += "        ";
        out += v->text;
        out += "\n";
    }
    if (question != nullptr) out += question;
    if (suffix != nullptr) out += suffix;
    // The text goes out as a heap copy that the caller must free, since the string ends with this
    // function.
    char *r = strdup(out.c_str());
    if (r == nullptr) msg_print(0, 2, MSG_DEST_STDERR, "%s\n", STX_KIND_ERRTEXT, strerror(ENOMEM));
    return r;
}
