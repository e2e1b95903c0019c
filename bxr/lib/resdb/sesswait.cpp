/* The wait for a free storage-node session (see sesswait.h). */
#include "bxr/lib/resdb/sesswait.h"

#include "bxr/lib/resdb/serverhost.h"
#include "bxr/lib/resdb/svcdb.h"
#include "liblocal/kp_msgprint.h"

#include <stdio.h>
#include <time.h>
#include <unistd.h>

namespace
{

// The media-daemon version a session count belongs to, from its id.
uint32_t version_of(uint32_t id)
{
    return ((id >> 28) & 7) <= 1 ? (id & 1023) * 100 + 5 : 5;
}

} // namespace

int mm_wait_for_available_session(const char *server, const char *node, uint32_t version, const char *pool,
                                  const char *volume, int seconds)
{
    if (node == nullptr) return 0;
    if (server == nullptr) server = bxr_getserverhost();
    attrlist q = attrlist_build("type", "BXR Storage Node", nullptr, "name", node, nullptr, nullptr);
    attrlist w = attrlist_build("list of configured devices", nullptr, nullptr);
    reslist *nodes = nullptr;
    errinfo *err = bxr_resdb_query_count(server, q, w, BXR_ALL_RESOURCES, &nodes);
    attrlist_free(q);
    attrlist_free(w);
    if (err != nullptr || nodes == nullptr) {
        msg_print(
            169313, 0, MSG_DEST_STDERR,
            "Unable to query RAP database for device information for storage node %s while waiting for a "
            "session to become available: %s\n",
            STX_KIND_HOST, node, STX_KIND_ERRINFO, err);
        if (err != nullptr) err_free(err);
        reslist_free(nodes);
        return 0;
    }
    attrlist dq = attrlist_build("type", "BXR device", nullptr, nullptr);
    for (reslist *n = nodes; n != nullptr; n = n->next) {
        attr *a = attrlist_find(n->rl_attrs, "list of configured devices");
        for (val *v = a != nullptr ? a->values : nullptr; v != nullptr; v = v->next)
            attrlist_add(&dq, "name", v->text);
    }
    reslist_free(nodes);
    if (volume != nullptr) attrlist_set(&dq, "volume name", volume);
    if (pool != nullptr) attrlist_set(&dq, "volume pool", pool);
    attrlist dw = attrlist_build("name", nullptr, "active/authorized sessions", nullptr, nullptr);
    int answer = 0;
    time_t start = time(nullptr);
    while (time(nullptr) - start < seconds) {
        reslist *devs = nullptr;
        err = bxr_resdb_query_count(server, dq, dw, BXR_ALL_RESOURCES, &devs);
        if (err != nullptr) {
            msg_print(
                169314, 0, MSG_DEST_STDERR,
                "Unable to query RAP database for device information while waiting for a session to become "
                "available: %s\n",
                STX_KIND_ERRINFO, err);
            err_free(err);
            break;
        }
        if (devs == nullptr || attrlist_find(devs->rl_attrs, "active/authorized sessions") == nullptr) {
            reslist_free(devs);
            break;
        }
        for (reslist *d = devs; d != nullptr && answer == 0; d = d->next) {
            attr *s = attrlist_find(d->rl_attrs, "active/authorized sessions");
            for (val *v = s != nullptr ? s->values : nullptr; v != nullptr; v = v->next) {
                int id = 0, active = 0, authorized = 0;
                if (sscanf(v->text, "%d:%d/%d", &id, &active, &authorized) != 3) continue;
                if (version_of((uint32_t)id) != version) continue;
                if (active < authorized) answer = 1;
                break; // the first value of the version decides for this device
            }
        }
        reslist_free(devs);
        if (answer) break;
        sleep(5);
    }
    attrlist_free(dq);
    attrlist_free(dw);
    return answer;
}
