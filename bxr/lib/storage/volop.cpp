/*
** Volume operations through a resource-database handle: start the operation
** in the device resource, poll it until the server has ended it, report.
*/
#include "bxr/lib/storage/volop.h"

#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"

#include <stdlib.h>
#include <string.h>
#include <string>
#include <strings.h>
#include <unistd.h>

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
