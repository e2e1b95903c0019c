/*
** Resource schema look-ups over a built-in table of the server's resource
** types, reference queries, and attribute lists as resource text.
*/
#include "bxr/lib/restype/schema.h"

#include "bxr/lib/rap/resource.h"
#include "bxr/lib/resdb/restext.h"
#include "liblocal/kp_lock.h"
#include "liblocal/kp_ordered.h"

#include <errno.h>
#include <string.h>
#include <string>
#include <strings.h>

namespace
{

typedef attrlist (*query_builder)(void);

struct layout_row {
    const char *attr, *cls, *subcls;
    int order;
};

struct reference_row {
    const char *attr;
    query_builder build;
    const char *offered;
};

struct schema_type {
    btree_node node; /* tree links; first */
    const char *type;
    const layout_row *layout;
    const char *const *table;
    const reference_row *refs;
};

attrlist q_type(const char *t)
{
    return attrlist_build("type", t, nullptr, nullptr);
}
attrlist q_policies()
{
    return q_type("BXR policy");
}
attrlist q_clients()
{
    return q_type("BXR client");
}
attrlist q_schedules()
{
    return q_type("BXR schedule");
}
attrlist q_groups()
{
    return q_type("BXR group");
}
attrlist q_directives()
{
    return q_type("BXR directive");
}
attrlist q_storage_nodes()
{
    return q_type("BXR Storage Node");
}
attrlist q_label_templates()
{
    return q_type("BXR label");
}
attrlist q_probes()
{
    return q_type("BXR probe");
}
attrlist q_hypervisors()
{
    return q_type("BXR hypervisor");
}
attrlist q_zones()
{
    return q_type("BXR restricted data zone");
}
attrlist q_protection_groups()
{
    return q_type("BXR Protection Group");
}
attrlist q_snapshot_policies()
{
    return q_type("BXR Snapshot Policy");
}
attrlist q_dedup_nodes()
{
    return q_type("BXR De-duplication Node");
}
attrlist q_file_devices()
{
    return attrlist_build("type", "BXR device", nullptr, "media type", "file", "adv_file", "Dovrel", "objstr",
                          nullptr, nullptr);
}
attrlist q_enabled_pools()
{
    return attrlist_build("type", "BXR pool", nullptr, "enabled", "Yes", nullptr, nullptr);
}
attrlist q_clone_pools()
{
    return attrlist_build("type", "BXR pool", nullptr, "pool type", "Backup Clone", nullptr, nullptr);
}
attrlist q_backup_pools()
{
    return attrlist_build("type", "BXR pool", nullptr, "pool type", "Backup", nullptr, nullptr);
}
attrlist q_destination_pools()
{
    return attrlist_build("type", "BXR pool", nullptr, "pool type", "Backup Clone", "Archive Clone", nullptr,
                          nullptr);
}
attrlist q_archive_clone_pools()
{
    return attrlist_build("type", "BXR pool", nullptr, "enabled", "Yes", nullptr, "pool type",
                          "Archive Clone", nullptr, nullptr);
}
attrlist q_archive_pools()
{
    return attrlist_build("type", "BXR pool", nullptr, "enabled", "Yes", nullptr, "pool type", "Archive",
                          nullptr, nullptr);
}

const layout_row Client_layout[] = {
    {"name", "General", "Identity", 1},
    {"comment", "General", "Identity", 2},
    {"aliases", "General", "Identity", 3},
    {"schedule", "General", "Backup", 1},
    {"browse policy", "General", "Backup", 2},
    {"retention policy", "General", "Backup", 3},
    {"group", "General", "Backup", 4},
    {"pool", "General", "Backup", 5},
    {"storage nodes", "Globals", "Configuration", 1},
    {"clone storage nodes", "Globals", "Configuration", 2},
    {"directive", "Apps & Modules", "Backup", 1},
    {"parallelism", "Globals", "Configuration", 3},
    {"hostname", "System", "Protocol", 1},
    {"ONC program number", "System", "Protocol", 2},
    {nullptr, nullptr, nullptr, 0},
};
const char *const Client_table[] = {"name", "comment", "schedule", "group", nullptr};
const reference_row Client_refs[] = {
    {"schedule", q_schedules, "name"},
    {"browse policy", q_policies, "name"},
    {"retention policy", q_policies, "name"},
    {"group", q_groups, "name"},
    {"pool", q_backup_pools, "name"},
    {"storage nodes", q_storage_nodes, "name"},
    {"clone storage nodes", q_storage_nodes, "name"},
    {"directive", q_directives, "name"},
    {"protection group", q_protection_groups, "name"},
    {"restricted data zone", q_zones, "name"},
    {"hypervisor", q_hypervisors, "name"},
    {"probe", q_probes, "name"},
    {nullptr, nullptr, nullptr},
};

const layout_row Device_layout[] = {
    {"name", "General", "Identity", 1},
    {"comment", "General", "Identity", 2},
    {"media type", "General", "Configuration", 1},
    {"enabled", "General", "Status", 1},
    {"storage node", "Configuration", "Configuration", 1},
    {"deduplication node", "Configuration", "Configuration", 2},
    {"volume name", "Running", "Status", 1},
    {nullptr, nullptr, nullptr, 0},
};
const char *const Device_table[] = {"name", "media type", "enabled", "volume name", nullptr};
const reference_row Device_refs[] = {
    {"storage node", q_storage_nodes, "name"},
    {"deduplication node", q_dedup_nodes, "name"},
    {"label template", q_label_templates, "name"},
    {nullptr, nullptr, nullptr},
};

const layout_row Group_layout[] = {
    {"name", "General", "Identity", 1},
    {"comment", "General", "Identity", 2},
    {"snapshot policy", "General", "Configuration", 1},
    {"status", "Running", "Status", 1},
    {nullptr, nullptr, nullptr, 0},
};
const char *const Group_table[] = {"name", "comment", "status", nullptr};
const reference_row Group_refs[] = {
    {"snapshot policy", q_snapshot_policies, "name"},
    {"clients", q_clients, "name"},
    {nullptr, nullptr, nullptr},
};

const layout_row Pool_layout[] = {
    {"name", "General", "Identity", 1},
    {"comment", "General", "Identity", 2},
    {"enabled", "General", "Configuration", 1},
    {"pool type", "General", "Configuration", 2},
    {"devices", "Configuration", "Configuration", 1},
    {"label template", "Configuration", "Configuration", 2},
    {"recycle to other pools", "Configuration", "Configuration", 3},
    {nullptr, nullptr, nullptr, 0},
};
const char *const Pool_table[] = {"name", "enabled", "pool type", nullptr};
const reference_row Pool_refs[] = {
    {"devices", q_file_devices, "name"},
    {"label template", q_label_templates, "name"},
    {"clone pool", q_clone_pools, "name"},
    {"destination pool", q_destination_pools, "name"},
    {"archive clone pool", q_archive_clone_pools, "name"},
    {"archive pool", q_archive_pools, "name"},
    {"recycle to other pools", q_enabled_pools, "name"},
    {nullptr, nullptr, nullptr},
};

const layout_row Schedule_layout[] = {
    {"name", "General", "Identity", 1},
    {"comment", "General", "Identity", 2},
    {"period", "General", "Configuration", 1},
    {"action", "General", "Configuration", 2},
    {nullptr, nullptr, nullptr, 0},
};
const char *const Schedule_table[] = {"name", "period", nullptr};
const reference_row No_refs[] = {{nullptr, nullptr, nullptr}};
const layout_row No_layout[] = {{nullptr, nullptr, nullptr, 0}};

// Ordered by type name (exact comparison).
schema_type Types[] = {
    {{}, "BXR client", Client_layout, Client_table, Client_refs},
    {{}, "BXR device", Device_layout, Device_table, Device_refs},
    {{}, "BXR directive", No_layout, nullptr, No_refs},
    {{}, "BXR group", Group_layout, Group_table, Group_refs},
    {{}, "BXR pool", Pool_layout, Pool_table, Pool_refs},
    {{}, "BXR schedule", Schedule_layout, Schedule_table, No_refs},
};

btree Tree;
kp_once_t Tree_once = KP_ONCE_INIT;

int node_cmp(const btree_node *a, const btree_node *b)
{
    return strcmp(((const schema_type *)a)->type, ((const schema_type *)b)->type);
}

int key_cmp(const void *key, const btree_node *n)
{
    return strcmp((const char *)key, ((const schema_type *)n)->type);
}

void build_tree()
{
    btree_init(&Tree, node_cmp, key_cmp, nullptr);
    for (schema_type &t : Types)
        btree_insert(&Tree, &t.node);
    btree_balance(&Tree);
}

const schema_type *find_type(const char *type)
{
    if (type == nullptr) return nullptr;
    // Built once under a once-control: look-ups may come from several threads.
    kp_once(&Tree_once, build_tree);
    return (const schema_type *)btree_search(&Tree, type);
}

std::string query_text(attrlist q)
{
    std::string out;
    for (const attr *a = q; a != nullptr; a = a->next) {
        if (!out.empty()) out += "; ";
        out += a->name;
        out += ":";
        for (const val *v = a->values; v != nullptr; v = v->next) {
            out += " ";
            out += v->text;
        }
    }
    return out;
}

} // namespace

void look_up_info(const char *type, const char *attr, const char **cls, const char **subcls, int *order)
{
    const char *c = SCHEMA_MISC, *s = SCHEMA_MISC;
    int o = 0;
    const schema_type *t = find_type(type);
    for (const layout_row *r = t != nullptr ? t->layout : nullptr; attr != nullptr && r != nullptr && r->attr;
         r++)
        if (strcasecmp(r->attr, attr) == 0) {
            c = r->cls;
            s = r->subcls;
            o = r->order;
            break;
        }
    if (cls != nullptr) *cls = c;
    if (subcls != nullptr) *subcls = s;
    if (order != nullptr) *order = o;
}

vallist look_up_classes(const char *type)
{
    vallist out = nullptr;
    const schema_type *t = find_type(type);
    for (const layout_row *r = t != nullptr ? t->layout : nullptr; r != nullptr && r->attr; r++)
        if (vallist_find_exact(out, r->cls) == nullptr) vallist_add(&out, r->cls);
    if (out == nullptr) vallist_add(&out, SCHEMA_MISC);
    return out;
}

vallist look_up_table(const char *type)
{
    vallist out = nullptr;
    const schema_type *t = find_type(type);
    for (const char *const *c = t != nullptr ? t->table : nullptr; c != nullptr && *c; c++)
        vallist_add(&out, *c);
    return out;
}

vallist look_up_references(const char *type)
{
    const schema_type *t = find_type(type);
    if (t == nullptr) return nullptr;
    vallist out = nullptr;
    for (const reference_row *r = t->refs; r->attr; r++) {
        attrlist q = r->build();
        vallist_add(&out, r->attr);
        vallist_add(&out, query_text(q).c_str());
        vallist_add(&out, r->offered);
        attrlist_free(q);
    }
    return out;
}

int init_choice(const char *type, const char *attr, attrlist *query, char **offered)
{
    if (query != nullptr) *query = nullptr;
    if (offered != nullptr) *offered = nullptr;
    const schema_type *t = find_type(type);
    for (const reference_row *r = t != nullptr ? t->refs : nullptr;
         attr != nullptr && r != nullptr && r->attr; r++)
        if (strcasecmp(r->attr, attr) == 0) {
            if (query != nullptr) *query = r->build();
            if (offered != nullptr) *offered = strdup(r->offered);
            return 1;
        }
    return 0;
}

size_t attrs_to_buf(attrlist list, char *buf, size_t size)
{
    resource r = {};
    r.res_attrs = list;
    return res_storebuf(buf, size, &r);
}

errinfo *attrs_storebuf(attrlist list, char *buf, size_t size)
{
    size_t n = attrs_to_buf(list, buf, size);
    if (n == 0 || list == nullptr) return err_set(ERR_TYPE_SYSTEM, EINVAL);
    if (n < size) return nullptr;
    return msg_create(129153, 52000, "Parameters length (%d) exceeds maximum length allowed (%d).\n",
                      STX_KIND_INT, std::to_string(n).c_str(), STX_KIND_INT,
                      std::to_string(size > 0 ? size - 1 : 0).c_str());
}

errinfo *buf_to_attrs(const char *text, attrlist *list)
{
    if (text == nullptr || list == nullptr) return err_set(ERR_TYPE_SYSTEM, EINVAL);
    resource r = {};
    const char *cursor = text;
    int line = 0, column = 0;
    errinfo *e = res_parsebuf(&cursor, &line, &column, &r);
    if (e != nullptr) {
        attrlist_free(r.res_attrs);
        *list = nullptr;
        return e;
    }
    *list = r.res_attrs;
    return nullptr;
}
