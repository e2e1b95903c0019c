/*
** Volume operations through a resource-database handle or by server name:
** choose the device, start the operation in the device resource, poll it
** until the server has ended it, report.
*/
#include "bxr/lib/storage/volop.h"

#include "bxr/lib/resdb/svcdb.h"
#include "bxr/lib/storage/devaccess.h"
#include "liblocal/debug.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"

#include <stdlib.h>
#include <string.h>
#include <string>
#include <strings.h>
#include <unistd.h>
#include <vector>

namespace
{

const char *first(attrlist l, const char *name)
{
    attr *a = attrlist_find(l, name);
    return a != nullptr && a->values != nullptr ? a->values->text : nullptr;
}

bool stx_empty(const char *v)
{
    return v == nullptr || *v == '\0' || strcmp(v, "0 0") == 0;
}

int outcome_code(attrlist l)
{
    const char *n = first(l, "volume error number");
    return n != nullptr && *n != '\0' ? atoi(n) : VOLOP_DEFAULT_ERRNO;
}

void print_progress(const char *device, const std::string &text)
{
    msg_print(38683, 1000, MSG_DEST_STDERR, "%s: %s\n", STX_KIND_TEXT, device, STX_KIND_NESTED, text.c_str());
}

// The progress text of the wait by server: structured, or a plain "message".
struct progress_text {
    std::string text;
    bool plain = false;
    bool empty() const { return text.empty(); }
    void print(const char *device) const
    {
        if (plain)
            msg_print(38683, 1000, MSG_DEST_STDERR, "%s: %s\n", STX_KIND_TEXT, device, STX_KIND_TEXT,
                      text.c_str());
        else
            print_progress(device, text);
    }
};

bool op_ended(const char *op, const char *cur)
{
    return op == nullptr || cur == nullptr || *cur == '\0' || strcasecmp(cur, op) != 0;
}

// Fetches the resource of id from server's database with the wanted attributes.
errinfo *fetch_by_id(const char *server, const resid *id, attrlist wanted, reslist **out)
{
    *out = nullptr;
    resdb *db = nullptr;
    errinfo *err = bxr_resdb_connect(server, &db);
    if (err != nullptr) return err;
    if (db == nullptr || db->ops == nullptr || db->ops->retlist == nullptr) return err_set(ERR_TYPE_RAP, 3);
    residlist *ids = resid_new(id);
    err = db->ops->retlist(db, ids, wanted, out);
    residlist_free(ids);
    if (err != nullptr) Svcdb_cleanup();
    return err;
}

// Verbosity test of the device choice: level n, or trace bit 2^n (bit 1 for level 0).
bool vv(int verbosity, int level)
{
    return verbosity > level || Debug > level || (KpTrace & (1 << level)) != 0;
}

} // namespace

errinfo *do_volume_operation_args(resdb *db, const char *op, const char *device, reslist **list,
                                  const char *write_enabled, vallist args)
{
    if (list == nullptr) return err_set(ERR_TYPE_RAP, 3);
    if (*list == nullptr) {
        attrlist q = attrlist_build("type", "BXR device", nullptr, "name", device, nullptr, nullptr);
        attrlist w = attrlist_build("media family", nullptr, nullptr);
        errinfo *err = resdb_query(db, q, w, 1, list);
        attrlist_free(q);
        attrlist_free(w);
        if (err != nullptr) return err;
        if (*list == nullptr)
            return msg_create(32002, 35012, "no device named %s", STX_KIND_TEXT, device ? device : "");
        attrlist_setlist(&(*list)->rl_attrs, "volume label", nullptr);
    }
    attrlist *al = &(*list)->rl_attrs;
    attrlist_set(al, "volume operation", op != nullptr ? op : "");
    for (const char *n : {"message_I18N", "message", "volume message_I18N", "volume message", "volume name"})
        attrlist_setlist(al, n, nullptr);
    if (op == nullptr) return nullptr;
    if (strcasecmp(op, "Mount") == 0) attrlist_set(al, "write enabled", write_enabled ? write_enabled : "");
    attrlist_setlist(al, "operation arg", args);
    resource r = {*al, (*list)->rl_id};
    errinfo *err = db != nullptr && db->ops != nullptr && db->ops->update != nullptr
                       ? db->ops->update(db, &r)
                       : err_set(ERR_TYPE_RAP, 3);
    (*list)->rl_attrs = r.res_attrs;
    return err;
}

errinfo *jb_poll_server(resdb *db, const char *op, const char *device, reslist **list, int verbose, int polls,
                        int *ended)
{
    int dummy = 0;
    if (ended == nullptr) ended = &dummy;
    *ended = 0;
    attrlist q = attrlist_build("type", "BXR device", nullptr, "name", device, nullptr, nullptr);
    attrlist w = attrlist_build("volume operation", nullptr, "volume message_I18N", nullptr, "volume message",
                                nullptr, "volume id", nullptr, "long volume id", nullptr, "volume label",
                                nullptr, "volume current capacity", nullptr, "volume expiration", nullptr,
                                "message_I18N", nullptr, "message", nullptr, "media type", nullptr,
                                "volume type", nullptr, "volume error number", nullptr, nullptr);
    std::string progress, plain;
    errinfo *err = nullptr;
    bool gone = false;
    for (int n = 0; polls < 0 || n < polls; n++) {
        reslist_free(*list);
        *list = nullptr;
        err = resdb_query(db, q, w, 1, list);
        if (err != nullptr) break;
        if (*list == nullptr) {
            gone = true;
            break;
        }
        attrlist al = (*list)->rl_attrs;
        const char *cur = first(al, "volume operation");
        // A device resource without the attribute has ended too, so that the wait cannot hang on it.
        if (op == nullptr || cur == nullptr || *cur == '\0' || strcasecmp(cur, op) != 0) *ended = 1;
        if (verbose) {
            const char *i18n = first(al, "message_I18N");
            const char *msg = first(al, "message");
            if (!stx_empty(i18n) && progress != i18n) {
                progress = i18n;
                print_progress(device, progress);
            } else if (msg != nullptr && *msg != '\0' && plain != msg) {
                plain = msg;
                msg_print(0, 1000, MSG_DEST_STDERR, "%s: %s\n", STX_KIND_TEXT, device, STX_KIND_TEXT, msg);
            }
        }
        if (*ended) break;
        sleep(1);
    }
    attrlist_free(q);
    attrlist_free(w);
    if (err != nullptr || gone || *list == nullptr) return err;
    attrlist al = (*list)->rl_attrs;
    int code = outcome_code(al);
    const char *vi18n = first(al, "volume message_I18N");
    if (!stx_empty(vi18n)) {
        if (!progress.empty() && progress != vi18n) print_progress(device, progress);
        return msg_create_from_stbuf(code, vi18n);
    }
    const char *vmsg = first(al, "volume message");
    if (vmsg != nullptr) {
        if (!progress.empty() && progress != vmsg) print_progress(device, progress);
        return msg_create(6211, code, "%s", STX_KIND_TEXT, vmsg);
    }
    if (!progress.empty()) print_progress(device, progress);
    return nullptr;
}

errinfo *rap_volume_operation_args(resdb *db, const char *op, const char *device, reslist **list, int verbose,
                                   const char *write_enabled, vallist args)
{
    errinfo *err = do_volume_operation_args(db, op, device, list, write_enabled, args);
    if (err != nullptr) return err;
    int ended = 0;
    return jb_poll_server(db, op, device, list, verbose, -1, &ended);
}

errinfo *rap_volume_operation(resdb *db, const char *op, const char *device, reslist **list, int verbose,
                              const char *arg)
{
    vallist args = arg != nullptr ? vallist_build(arg, nullptr) : nullptr;
    errinfo *err = rap_volume_operation_args(db, op, device, list, verbose, arg, args);
    vallist_free(args);
    return err;
}

errinfo *bxr_rap_volop_args(const char *server, const char *op, const char *device, reslist **list,
                            int verbose, const char *write_enabled, vallist args)
{
    if (list == nullptr) return err_set(ERR_TYPE_RAP, 3);
    if (*list == nullptr) {
        attrlist q = attrlist_build("type", "BXR device", nullptr, "name", device, nullptr, nullptr);
        attrlist w =
            attrlist_build("volume label", nullptr, "media family", nullptr, "media type", nullptr, nullptr);
        errinfo *err = bxr_resdb_query_count(server, q, w, 1, list);
        attrlist_free(q);
        attrlist_free(w);
        if (err != nullptr) return err;
        if (*list == nullptr)
            return msg_create(32002, 35012, "no device named %s", STX_KIND_TEXT, device ? device : "");
        attrlist_setlist(&(*list)->rl_attrs, "volume label", nullptr);
    }
    attrlist *al = &(*list)->rl_attrs;
    attrlist_set(al, "volume operation", op != nullptr ? op : "");
    for (const char *n : {"message_I18N", "message", "volume message_I18N", "volume message", "volume name"})
        attrlist_setlist(al, n, nullptr);
    if (op != nullptr) {
        if (strcasecmp(op, "Mount") == 0)
            attrlist_set(al, "write enabled", write_enabled ? write_enabled : "");
        attrlist_setlist(al, "operation arg", args);
        resource r = {*al, (*list)->rl_id};
        errinfo *err = bxr_resdb_update(server, &r);
        (*list)->rl_attrs = r.res_attrs;
        if (err != nullptr) return err;
    }

    resid id = (*list)->rl_id;
    attrlist w = attrlist_build("volume operation", nullptr, "volume message_I18N", nullptr, "volume message",
                                nullptr, "volume label", nullptr, "volume current capacity", nullptr,
                                "message_I18N", nullptr, "message", nullptr, "media type", nullptr,
                                "volume type", nullptr, "volume error number", nullptr, nullptr);
    progress_text progress;
    errinfo *err = nullptr;
    for (;;) {
        reslist_free(*list);
        err = fetch_by_id(server, &id, w, list);
        if (err != nullptr || *list == nullptr) break;
        attrlist cur = (*list)->rl_attrs;
        bool ended = op_ended(op, first(cur, "volume operation"));
        bool changed = false;
        if (verbose) {
            const char *i18n = first(cur, "message_I18N");
            const char *msg = first(cur, "message");
            if (!stx_empty(i18n) && progress.text != i18n) {
                progress.text = i18n;
                progress.plain = false;
                changed = true;
            } else if (msg != nullptr && *msg != '\0' && progress.text != msg) {
                progress.text = msg;
                progress.plain = true;
                changed = true;
            }
        }
        if (ended) break;
        if (changed)
            progress.print(device);
        else
            sleep(1);
    }
    attrlist_free(w);
    if (err != nullptr || *list == nullptr) return err;
    attrlist al2 = (*list)->rl_attrs;
    int code = outcome_code(al2);
    const char *vi18n = first(al2, "volume message_I18N");
    if (!stx_empty(vi18n) && progress.text != vi18n && !progress.empty()) {
        progress.print(device);
        return msg_create_from_stbuf(code, vi18n);
    }
    const char *vmsg = first(al2, "volume message");
    if (vmsg != nullptr) {
        if (!progress.empty() && progress.text != vmsg) progress.print(device);
        return msg_create(6211, code, "%s", STX_KIND_TEXT, vmsg);
    }
    if (!progress.empty()) progress.print(device);
    return nullptr;
}

errinfo *bxr_rap_volop(const char *server, const char *op, const char *device, reslist **list, int verbose,
                       const char *arg)
{
    vallist args = arg != nullptr ? vallist_build(arg, nullptr) : nullptr;
    errinfo *err = bxr_rap_volop_args(server, op, device, list, verbose, arg, args);
    vallist_free(args);
    return err;
}

namespace
{

bool is_path_type(const char *mtype)
{
    for (const char *t : {"adv_file", "Dovrel", "Nimbrel", "ZQ Cloud Tier", "objstr", "ambrisol"})
        if (strcasecmp(mtype, t) == 0) return true;
    return false;
}

errinfo *query_devices(resdb *db, const char *server, attrlist q, attrlist w, reslist **out)
{
    return db != nullptr ? resdb_query(db, q, w, BXR_ALL_RESOURCES, out)
                         : bxr_resdb_query_count(server, q, w, BXR_ALL_RESOURCES, out);
}

// The device the server itself reaches: a name without a remote device host.
bool server_device(const char *name)
{
    char *h = device_host(name);
    bool local = h == nullptr || *h == '\0';
    free(h);
    return local;
}

} // namespace

errinfo *find_device_for_volop(resdb *db, const char *server, const kpui_t *volid, reslist **device,
                               int verbosity)
{
    char vid[KPUI_STRING_SIZE] = "";
    if (volid != nullptr) kpui_to_string(volid, vid, 2);
    if (device != nullptr) *device = nullptr;
    if (vv(verbosity, 1))
        msg_print(90825, 50000, MSG_DEST_STDERR, "Selecting device for volume operation on volume ID '%s'\n",
                  STX_KIND_TEXT, vid);
    attrlist q = attrlist_build("type", "BXR device", nullptr, "volume id", vid, nullptr, "enabled", "Yes",
                                "Service", nullptr, nullptr);
    attrlist w = attrlist_build("name", nullptr, "media type", nullptr, "path id", nullptr, "operation arg",
                                nullptr, nullptr);
    reslist *devs = nullptr;
    errinfo *err = query_devices(db, server, q, w, &devs);
    attrlist_free(q);
    attrlist_free(w);
    std::vector<reslist *> cands;
    reslist *chosen = nullptr;
    if (err == nullptr && devs == nullptr)
        err =
            msg_create(90826, 35012, "No enabled device found containing volume ID '%s'", STX_KIND_TEXT, vid);
    if (err == nullptr) {
        for (reslist *d = devs; d != nullptr; d = d->next) {
            const char *name = first(d->rl_attrs, "name");
            if (name == nullptr || *name == '\0') continue;
            const char *mt = first(d->rl_attrs, "media type");
            const char *pid = first(d->rl_attrs, "path id");
            const char *missing = nullptr;
            if (mt == nullptr || *mt == '\0')
                missing = "media type";
            else if (is_path_type(mt) && (pid == nullptr || *pid == '\0'))
                missing = "path id";
            if (missing != nullptr) {
                if (vv(verbosity, 2))
                    msg_print(90827, 50000, MSG_DEST_STDERR, "Device '%s' has no '%s' value.\n",
                              STX_KIND_TEXT, name, STX_KIND_TEXT, missing);
                continue;
            }
            if (vv(verbosity, 2))
                msg_print(90828, 50000, MSG_DEST_STDERR, "Found device '%s' for volume ID '%s'.\n",
                          STX_KIND_TEXT, name, STX_KIND_TEXT, vid);
            cands.push_back(d);
        }
        if (cands.empty()) {
            if (vv(verbosity, 1))
                msg_print(90829, 50000, MSG_DEST_STDERR, "No device found for volume ID '%s'.\n",
                          STX_KIND_TEXT, vid);
            err = msg_create(90829, 35012, "No device found for volume ID '%s'.\n", STX_KIND_TEXT, vid);
        } else if (cands.size() == 1) {
            chosen = cands[0];
            if (vv(verbosity, 1))
                msg_print(90830, 50000, MSG_DEST_STDERR,
                          "Selecting the only device '%s' for volume ID '%s'.\n", STX_KIND_TEXT,
                          first(chosen->rl_attrs, "name"), STX_KIND_TEXT, vid);
        } else {
            for (reslist *c : cands)
                if (server_device(first(c->rl_attrs, "name"))) {
                    chosen = c;
                    if (vv(verbosity, 1))
                        msg_print(90831, 50000, MSG_DEST_STDERR,
                                  "Preferring server device '%s' for volume ID '%s'.\n", STX_KIND_TEXT,
                                  first(c->rl_attrs, "name"), STX_KIND_TEXT, vid);
                    break;
                }
            if (chosen == nullptr) {
                attrlist sq = attrlist_build("type", "BXR stage", nullptr, nullptr);
                attrlist_setlist(&sq, "devices", nullptr);
                for (reslist *c : cands)
                    attrlist_add(&sq, "devices", first(c->rl_attrs, "name"));
                attrlist sw =
                    attrlist_build("name", nullptr, "enabled", nullptr, "devices", nullptr, nullptr);
                reslist *stages = nullptr;
                errinfo *serr = query_devices(db, server, sq, sw, &stages);
                attrlist_free(sq);
                attrlist_free(sw);
                if (serr != nullptr) {
                    if (vv(verbosity, 0))
                        msg_print(
                            90832, 50000, MSG_DEST_STDERR,
                            "Unable to query '%s' resources to select a device for a volume operation: %s\n",
                            STX_KIND_TEXT, "BXR stage", STX_KIND_ERRTEXT,
                            serr->text != nullptr ? serr->text : "");
                    err_free(serr);
                }
                reslist *stage = stages;
                for (reslist *s = stages; s != nullptr; s = s->next) {
                    const char *en = first(s->rl_attrs, "enabled");
                    if (en != nullptr && strcmp(en, "Yes") == 0) {
                        stage = s;
                        break;
                    }
                }
                if (stage != nullptr) {
                    const char *sn = first(stage->rl_attrs, "name");
                    if (vv(verbosity, 2))
                        msg_print(90833, 50000, MSG_DEST_STDERR,
                                  "Using '%s' resource '%s' to select a device for volume ID '%s'.\n",
                                  STX_KIND_TEXT, "BXR stage", STX_KIND_TEXT, sn != nullptr ? sn : "<NULL>",
                                  STX_KIND_TEXT, vid);
                    attr *sd = attrlist_find(stage->rl_attrs, "devices");
                    for (val *v = sd != nullptr ? sd->values : nullptr; v != nullptr && chosen == nullptr;
                         v = v->next) {
                        if (vv(verbosity, 3))
                            msg_print(90834, 50000, MSG_DEST_STDERR,
                                      "Searching for '%s' in identified devices\n", STX_KIND_TEXT, v->text);
                        for (reslist *c : cands)
                            if (strcmp(first(c->rl_attrs, "name"), v->text) == 0) {
                                chosen = c;
                                break;
                            }
                    }
                }
                reslist_free(stages);
                if (chosen == nullptr) {
                    chosen = cands[0];
                    if (vv(verbosity, 1))
                        msg_print(90835, 50000, MSG_DEST_STDERR,
                                  "Selecting the first identified device '%s' for volume ID '%s'.\n",
                                  STX_KIND_TEXT, first(chosen->rl_attrs, "name"), STX_KIND_TEXT, vid);
                }
            }
        }
    }
    if (chosen != nullptr) {
        // Unlink the chosen node so that it outlives the rest of the query result.
        for (reslist **pp = &devs; *pp != nullptr; pp = &(*pp)->next)
            if (*pp == chosen) {
                *pp = chosen->next;
                chosen->next = nullptr;
                break;
            }
        if (vv(verbosity, 1))
            msg_print(90836, 50000, MSG_DEST_STDERR,
                      "Selected device '%s' for volume operation on volume ID '%s'.\n", STX_KIND_TEXT,
                      first(chosen->rl_attrs, "name"), STX_KIND_TEXT, vid);
        if (device != nullptr)
            *device = chosen;
        else
            reslist_free(chosen);
    }
    reslist_free(devs);
    if (err != nullptr && vv(verbosity, 0))
        msg_print(90837, 50000, MSG_DEST_STDERR,
                  "No suitable enabled device found for volume operation on volume ID '%s'.\n", STX_KIND_TEXT,
                  vid);
    return err;
}

const char *vol_flagname(int flag)
{
    switch (flag) {
    case -513:
        return "manual-recyclable";
    case -33:
        return "readonly";
    case -17:
        return "recyclable";
    case -2:
        return "full";
    default:
        break;
    }
    if (KP_DEBUG_ON(1)) debugprintf("%s(): unknown flag value 0x%x\n", __func__, ~flag);
    return render_literal(995, nullptr, "unknown", msg_next_litbuf());
}

errinfo *do_volume_operation(resdb *db, const char *op, const char *volume, vallist values,
                             const char *device)
{
    vallist args = values != nullptr ? vallist_dup(values) : nullptr;
    if (args == nullptr && volume != nullptr) args = vallist_build(volume, nullptr);
    const char *mount = op != nullptr && strcasecmp(op, "Mount") == 0 ? device : nullptr;
    reslist *list = nullptr;
    errinfo *err = rap_volume_operation_args(db, op, device, &list, 0, mount, args);
    reslist_free(list);
    vallist_free(args);
    return err;
}
