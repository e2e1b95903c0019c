// De-duplication node resources for the deletion tests: an in-memory
// resource database put in as the thread's handle to this installation's
// server, node resources added by name, and their "Backups scheduled for
// deletion" read back.
#pragma once

#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/media/dedup_labels.h"
#include "bxr/lib/resdb/serverhost.h"
#include "liblocal/kp_kpui.h"
#include "liblocal/kp_string.h"
#include "tests/bxr/lib/media/memresdb.h"

#include <string>
#include <vector>

namespace kptest
{

struct dedup_nodes {
    memresdb mem;
    dedup_nodes()
    {
        bxr_t *t = get_bxr_t_varp();
        kp_strlcpy(t->svcdb_server, bxr_getserverhost(), sizeof t->svcdb_server);
        t->svcdb = &mem.db;
    }
    ~dedup_nodes()
    {
        bxr_t *t = get_bxr_t_varp();
        t->svcdb = nullptr; // not heap: never closed by the library
        t->svcdb_server[0] = '\0';
    }
    void node(const char *name, const std::vector<std::string> &scheduled = {}, const char *replica = nullptr)
    {
        attrlist a = attrlist_build("type", DEDUP_NODE_TYPE, nullptr, "name", name, nullptr, nullptr);
        attrlist_setlist(&a, DEDUP_SCHEDULED_ATTR, nullptr);
        for (const std::string &s : scheduled)
            attrlist_add(&a, DEDUP_SCHEDULED_ATTR, s.c_str());
        if (replica != nullptr) attrlist_set(&a, "Replication node", replica);
        mem.add(a);
    }
    std::vector<std::string> scheduled(const char *name)
    {
        std::vector<std::string> out;
        for (resource *r : mem.res) {
            const char *n = attrlist_getvalue(r->res_attrs, "name");
            if (n == nullptr || strcmp(n, name) != 0) continue;
            attr *a = attrlist_find(r->res_attrs, DEDUP_SCHEDULED_ATTR);
            for (val *v = a != nullptr ? a->values : nullptr; v != nullptr; v = v->next)
                out.push_back(v->text);
        }
        return out;
    }
};

// Marks ss as a deduplicated save set on host (replica: its replication host, may be null).
inline void make_dedup(ss_t *ss, const char *host, const char *replica = nullptr,
                       const char *path = "/vol/data/leaf")
{
    attrlist_set(&ss->ss_al, "*De-duplication", "Yes");
    attrlist_set(&ss->ss_al, "*De-duplication host", host);
    if (replica != nullptr) attrlist_set(&ss->ss_al, "*Replication host", replica);
    attrlist_set(&ss->ss_al, "*Domain", "/dom");
    attrlist_set(&ss->ss_al, "*De-Dup snapup time", "1700000000");
    attrlist_set(&ss->ss_al, "*De-Dup session id", "42");
    if (path != nullptr) attrlist_set(&ss->ss_al, "*Client path", path);
}

// The label make_dedup's attributes give (replica_of: the replica label for that host).
inline std::string label_of(const ss_t *ss, const char *replica_of = nullptr)
{
    char id[KPUI_STRING_SIZE];
    kpui_to_string(&ss->ss_ssid, id, 1);
    if (replica_of != nullptr)
        return std::string(id) + "=/REPLICATE/" + replica_of + "/dom:leaf:1700000000:42";
    return std::string(id) + "=/dom:leaf:1700000000:42";
}

} // namespace kptest
