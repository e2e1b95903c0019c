/*
** Clean-up labels of deduplicated save sets and their node resources.
*/
#include "bxr/lib/media/dedup_labels.h"

#include "bxr/lib/bxrdirs.h"
#include "bxr/lib/media/clonelookup.h"
#include "bxr/lib/media/dedupss.h"
#include "bxr/lib/media/mmdb_clnt.h"
#include "bxr/lib/media/mmdb_conn.h"
#include "bxr/lib/media/mmdb_reply.h"
#include "bxr/lib/media/mmdb_ss.h"
#include "bxr/lib/media/mmdb_vol.h"
#include "bxr/lib/resdb/clientname.h"
#include "bxr/lib/resdb/serverhost.h"
#include "bxr/lib/resdb/svcdb.h"
#include "liblocal/debug.h"
#include "liblocal/kp_alloc.h"
#include "liblocal/kp_kpui.h"
#include "liblocal/kp_msgprint.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <unistd.h>

namespace
{

/* An argument error (code 35017), also written as a debug line naming where it arose. */
errinfo *arg_error(int line, int num, const char *text, const char *reason)
{
    if (Debug > 0 || (KpTrace & 0x1) != 0)
        debugprintf("An unexpected error occured in file: %s, line: %d, message = \"%s\"\n", __FILE__, line,
                    reason);
    return msg_create(num, 35017, text);
}
#define ARG_ERROR(num, text, reason) arg_error(__LINE__, num, text, reason)

int is_changed_meanwhile(const errinfo *e)
{
    return e != nullptr && e->code >= 30000 && e->code <= 39999 && e->code % 1000 == 18;
}

/* 1 when the debug folder holds the file that turns a missing node resource into a warning. */
int skip_check_file(std::string *path)
{
    const char *dir = find_bxrdebugdir();
    if (dir == nullptr) return 0;
    *path = std::string(dir) + "/" + DEDUP_SKIP_CHECK_FILE;
    return access(path->c_str(), F_OK) == 0;
}

/* The value of name in ss, or null when it is missing or empty. */
const char *nonempty(const ss_t *ss, const char *name)
{
    const char *v = attrlist_getvalue(ss->ss_al, name);
    return v != nullptr && *v != '\0' ? v : nullptr;
}

/* The parts of a label other than the host. */
struct label_parts {
    const char *domain, *snap, *session, *leaf;
};

bool missing(int num, const char *text, const char *id)
{
    msg_print(num, 35012, MSG_DEST_STDERR, text, STX_KIND_TEXT, id);
    return false;
}

/*
** The domain, snap-up time, session id and client-path leaf of ss, in the
** order the own label (session 86665) or the replica label (86661) checks
** them; false (printed) when one is missing or the client path has no slash.
*/
bool read_parts(const ss_t *ss, const char *id, int session_num, label_parts *p)
{
    if ((p->domain = nonempty(ss, "*Domain")) == nullptr)
        return missing(
            86659, "De-duplication save-set ID '%s' de-duplication domain attribute does not exist.\n", id);
    if ((p->snap = nonempty(ss, "*De-Dup snapup time")) == nullptr)
        return missing(86660,
                       "De-duplication save-set ID '%s' de-duplication time attribute does not exist.\n", id);
    if ((p->session = nonempty(ss, "*De-Dup session id")) == nullptr)
        return missing(
            session_num,
            session_num == 86665
                ? "De-duplication save-set ID '%s' de-duplication session attribute does not exist.\n"
                : "De-duplication save-set ID %s de-duplication session attribute does not exist.\n",
            id);
    return true;
}

bool read_leaf(const ss_t *ss, const char *id, label_parts *p)
{
    const char *path = nonempty(ss, "*Client path");
    if (path == nullptr)
        return missing(86662, "De-duplication save-set ID '%s' client path attribute does not exist.\n", id);
    const char *slash = strrchr(path, '/');
    if (slash == nullptr) {
        msg_print(86663, 35012, MSG_DEST_STDERR,
                  "De-duplication save-set ID '%s' client path attribute '%s' is incorrect.\n", STX_KIND_TEXT,
                  id, STX_KIND_TEXT, path);
        return false;
    }
    p->leaf = slash + 1;
    return true;
}

bool missing_host(const char *id)
{
    return missing(
        86658, "De-duplication save-set ID '%s' de-duplication server host attribute does not exist.\n", id);
}

/* *out = the node resources of type DEDUP_NODE_TYPE matching name (null: all) with the attributes of wanted.
 */
errinfo *query_nodes(resdb *rdb, const char *name, attrlist wanted, uint32_t max, reslist **out)
{
    attrlist q = attrlist_build("type", DEDUP_NODE_TYPE, nullptr, nullptr);
    if (name != nullptr) attrlist_set(&q, "name", name);
    errinfo *e = resdb_query(rdb, q, wanted, max, out);
    attrlist_free(q);
    return e;
}

void not_configured(const char *debug_form, const char *host)
{
    if (Debug > 0 || (KpTrace & 0x1) != 0) debugprintf(debug_form, host);
}

errinfo *node_not_configured(const char *host)
{
    return msg_create(86644, 35012,
                      "De-duplication node resources not configured for de-duplication host: \n %s\n",
                      STX_KIND_TEXT, host);
}

/*
** The stored values of attribute name of host's node resource into *res
** (the queried resource, the caller's to free): the shared first half of an
** append and a removal. *node is the configured node name (heap).
*/
errinfo *node_attr(resdb *rdb, const char *host, const char *name, const char *debug_form, reslist **res)
{
    *res = nullptr;
    int found = 0;
    char *node = nullptr;
    errinfo *e = find_dedup_node_name(rdb, host, &found, &node);
    if (e != nullptr) return e;
    if (!found) {
        not_configured(debug_form, host);
        return node_not_configured(host);
    }
    attrlist wanted = attrlist_build(name, nullptr, nullptr, nullptr);
    e = query_nodes(rdb, node, wanted, 1, res);
    attrlist_free(wanted);
    free(node);
    if (e == nullptr && *res == nullptr)
        e = msg_create(60206, 0, "Unable to retrieve backup %s for de-duplication node '%s'", STX_KIND_TEXT,
                       name, STX_KIND_TEXT, host);
    return e;
}

/* op repeated while the resource changed meanwhile, each failure posted, at most DEDUP_APPEND_ATTEMPTS times.
 */
template <typename F> errinfo *with_retries(F op)
{
    errinfo *e = nullptr;
    for (int attempt = 1; attempt <= DEDUP_APPEND_ATTEMPTS; attempt++) {
        err_free(e);
        e = op();
        if (e == nullptr) return nullptr;
        msg_post(MSG_DEST_LOG, e);
        if (!is_changed_meanwhile(e)) break;
    }
    return e;
}

} // namespace

errinfo *get_dedupss_label(const ss_t *ss, char **host, char **label)
{
    if (host == nullptr || label == nullptr)
        return ARG_ERROR(
            86664,
            "Unable to generate a de-duplication label for cleanup use: the pointer for the label or "
            "for the de-duplication server name is missing.\n",
            "invalid argument: NULL is not allowed");
    *host = nullptr;
    *label = nullptr;
    if (!is_dedupss(ss)) return nullptr;
    char id[KPUI_STRING_SIZE];
    kpui_to_string(&ss->ss_ssid, id, 1);
    label_parts p;
    if (!read_parts(ss, id, 86665, &p)) return nullptr;
    const char *dhost = nonempty(ss, "*De-duplication host");
    if (dhost == nullptr) {
        missing_host(id);
        return nullptr;
    }
    if (!read_leaf(ss, id, &p)) return nullptr;
    char buf[DEDUP_LABEL_MAX + 1];
    snprintf(buf, sizeof buf, "%s=%s:%s:%s:%s", id, p.domain, p.leaf, p.snap, p.session);
    *label = xstrdup(buf);
    *host = xstrdup(dhost);
    return nullptr;
}

errinfo *get_replicatess_labels(resdb *rdb, const ss_t *ss, attrlist *labels)
{
    if (!is_dedupss(ss)) return nullptr;
    if (labels == nullptr)
        return ARG_ERROR(
            86656,
            "Unable to generate replicate de-duplication label for cleanup use for replication: the "
            "label list pointer is missing.",
            "invalid argument: labels is NULL");
    if (rdb == nullptr)
        return ARG_ERROR(
            86657,
            "Unable to generate replicate de-duplication label for cleanup use for replication: the "
            "resource database handle is missing.",
            "invalid argument: rdb is NULL");
    char id[KPUI_STRING_SIZE];
    kpui_to_string(&ss->ss_ssid, id, 1);
    const char *dhost = nonempty(ss, "*De-duplication host");
    if (dhost == nullptr) {
        missing_host(id);
        return nullptr;
    }
    vallist hosts = nullptr;
    const char *rhost = nonempty(ss, "*Replication host");
    if (rhost != nullptr) {
        vallist_add(&hosts, rhost);
    } else {
        if (Debug > 0 || (KpTrace & 0x1) != 0)
            debugprintf("de-duplication ssid %s replication server host attribute doesn't exist.\n", id);
        errinfo *e = get_replicate_server_list(rdb, dhost, &hosts);
        if (e != nullptr) {
            vallist_free(hosts);
            return e;
        }
    }
    label_parts p;
    if (hosts == nullptr || !read_parts(ss, id, 86661, &p) || !read_leaf(ss, id, &p)) {
        vallist_free(hosts);
        return nullptr;
    }
    char buf[DEDUP_LABEL_MAX + 1];
    snprintf(buf, sizeof buf, "%s=/REPLICATE/%s%s:%s:%s:%s", id, dhost, p.domain, p.leaf, p.snap, p.session);
    for (val *h = hosts; h != nullptr; h = h->next)
        if (*h->text != '\0') attrlist_add(labels, h->text, buf);
    vallist_free(hosts);
    return nullptr;
}

errinfo *get_dedup_cleanup_labels(resdb *rdb, const ss_t *ss, attrlist *labels)
{
    char *host = nullptr, *label = nullptr;
    errinfo *e = get_dedupss_label(ss, &host, &label);
    if (e == nullptr) e = get_replicatess_labels(rdb, ss, labels);
    if (e == nullptr && label != nullptr) attrlist_add(labels, host, label);
    free(host);
    free(label);
    if (e != nullptr && labels != nullptr) {
        attrlist_free(*labels);
        *labels = nullptr;
    }
    return e;
}

errinfo *get_dedupvol_label_all(resdb *rdb, const vol_t *v, attrlist *labels, int replicas)
{
    if (labels == nullptr)
        return ARG_ERROR(
            86667,
            "Unable to generate all de-duplication labels for cleanup use: the label list pointer is "
            "missing.",
            "invalid argument: labels is NULL");
    *labels = nullptr;
    if (replicas && rdb == nullptr)
        return ARG_ERROR(
            86668,
            "Unable to generate all de-duplication labels for cleanup use: the resource database "
            "handle is missing and it is true to get replication labels.",
            "invalid argument: rdb is NULL");
    if (v == nullptr || v->v_ssids.ssids_t_len == 0) return nullptr;
    ss_lst *list = fetchss_ids(v->v_ssids.ssids_t_len, v->v_ssids.ssids_t_val, 1);
    if (list == nullptr) {
        errinfo *e = mmdb_get_error();
        if (e != nullptr) return e;
    }
    errinfo *e = nullptr;
    for (ss_lst *n = list; n != nullptr && e == nullptr; n = n->next) {
        if (n->ss == nullptr || !is_dedupss(n->ss)) continue;
        if (clone_exists(n->ss)) {
            char id[KPUI_STRING_SIZE];
            if (Debug > 0 || (KpTrace & 0x1) != 0)
                debugprintf("Dedupe saveset %s not marked for deletion. Valid clone exists.\n",
                            kpui_to_string(&n->ss->ss_ssid, id, 1));
            continue;
        }
        if (replicas) {
            e = get_dedup_cleanup_labels(rdb, n->ss, labels);
        } else {
            char *host = nullptr, *label = nullptr;
            e = get_dedupss_label(n->ss, &host, &label);
            if (e == nullptr && label != nullptr) attrlist_add(labels, host, label);
            free(host);
            free(label);
        }
    }
    ss_lst_free(list);
    if (e != nullptr) {
        attrlist_free(*labels);
        *labels = nullptr;
    }
    return e;
}

errinfo *get_dedup_server_list(resdb *rdb, vallist *out)
{
    if (rdb == nullptr)
        return ARG_ERROR(
            86650,
            "Unable to get a list for all de-duplication servers: the resource database handle is "
            "missing.",
            "invalid argument: rapdb handle is NULL");
    attrlist wanted = attrlist_build("name", nullptr, nullptr, nullptr);
    reslist *res = nullptr;
    errinfo *e = query_nodes(rdb, nullptr, wanted, BXR_ALL_RESOURCES, &res);
    attrlist_free(wanted);
    for (reslist *r = res; e == nullptr && r != nullptr; r = r->next) {
        attr *a = attrlist_find(r->rl_attrs, "name");
        for (val *v = a != nullptr ? a->values : nullptr; v != nullptr; v = v->next) {
            if (*v->text == '\0') continue;
            vallist_add(out, v->text);
            break;
        }
    }
    reslist_free(res);
    return e;
}

errinfo *find_dedup_node_name(resdb *rdb, const char *host, int *found, char **node)
{
    if (rdb == nullptr)
        return ARG_ERROR(
            86636,
            "Unable to find a configured de-duplication server name: the resource database handle is "
            "missing.",
            "invalid argument: rapdb handle is NULL");
    if (found == nullptr)
        return ARG_ERROR(
            86637, "Unable to find a configured de-duplication server name: the result pointer is missing.",
            "invalid argument: NULL is not allowed");
    *found = 0;
    if (node != nullptr) *node = nullptr;
    if (host == nullptr || *host == '\0')
        return ARG_ERROR(
            86638,
            "Unable to find a configured de-duplication server name: the server name is missing or "
            "empty.",
            "invalid argument: NULL is not allowed");
    vallist nodes = nullptr;
    errinfo *e = get_dedup_server_list(rdb, &nodes);
    for (val *v = nodes; e == nullptr && v != nullptr; v = v->next) {
        if (!similarnames(v->text, host)) continue;
        *found = 1;
        if (node != nullptr) *node = xstrdup(v->text);
        break;
    }
    vallist_free(nodes);
    return e;
}

errinfo *get_replicate_server_list(resdb *rdb, const char *host, vallist *out)
{
    if (rdb == nullptr)
        return ARG_ERROR(
            86648,
            "Unable to get a list for all replication servers: the resource database handle is missing.",
            "invalid argument: rapdb handle is NULL");
    int found = 0;
    char *node = nullptr;
    errinfo *e = find_dedup_node_name(rdb, host, &found, &node);
    if (e != nullptr) return e;
    if (!found) {
        std::string path;
        if (!skip_check_file(&path)) {
            not_configured("De-duplication node resources not configured for de-duplication host: \n %s\n",
                           host);
            return node_not_configured(host);
        }
        if (Debug > 0 || (KpTrace & 0x1) != 0)
            debugprintf("File '%s' found. Bypassing RAP error for missing Dedupe Node resource. \n",
                        path.c_str());
        msg_print(86649, 51000, MSG_DEST_STDERR,
                  "Allowing Brellix to proceed with the requested Dedupe operation.\n");
    }
    attrlist wanted = attrlist_build("Replication node", nullptr, nullptr, nullptr);
    reslist *res = nullptr;
    e = query_nodes(rdb, node, wanted, 1, &res);
    attrlist_free(wanted);
    free(node);
    if (e == nullptr && res != nullptr) {
        attr *a = attrlist_find(res->rl_attrs, "Replication node");
        if (a != nullptr && a->values != nullptr && *a->values->text != '\0')
            for (val *v = a->values; v != nullptr; v = v->next)
                vallist_add(out, v->text);
    }
    reslist_free(res);
    return e;
}

errinfo *append_dedup_node_labels(resdb *rdb, const char *host, const char *name, vallist labels)
{
    if (rdb == nullptr)
        return ARG_ERROR(
            86642,
            "Unable to append new or done label list for a given de-duplication server: the resource "
            "database handle is missing.",
            "invalid argument: rapdb handle is NULL");
    if (host == nullptr || *host == '\0')
        return ARG_ERROR(
            86643,
            "Unable to append new or done label list for a given de-duplication server: the server "
            "name is missing.",
            "invalid argument: NULL is not allowed");
    reslist *res = nullptr;
    errinfo *e = node_attr(rdb, host, name,
                           "Append label(s) failed because de-duplication node resources not configured for "
                           "following de-duplication hosts: \n %s\n",
                           &res);
    if (e == nullptr) {
        if (rdb->ops == nullptr || rdb->ops->append == nullptr) {
            e = err_set(ERR_TYPE_RAP, 3);
        } else {
            // Only the attribute goes: the append grows the stored list by exactly these labels.
            resource *r = res_new(&res->rl_id, nullptr);
            attrlist_setlist(&r->res_attrs, name, labels);
            e = rdb->ops->append(rdb, r);
            res_free(r);
        }
    }
    reslist_free(res);
    return e;
}

errinfo *insert_new_labels(resdb *rdb, const char *host, vallist labels)
{
    return with_retries([&] { return append_dedup_node_labels(rdb, host, DEDUP_SCHEDULED_ATTR, labels); });
}

errinfo *remove_new_labels(resdb *rdb, const char *host, vallist labels)
{
    if (rdb == nullptr || host == nullptr || *host == '\0') return err_set(ERR_TYPE_SYSTEM, EINVAL);
    return with_retries([&]() -> errinfo * {
        reslist *res = nullptr;
        errinfo *e =
            node_attr(rdb, host, DEDUP_SCHEDULED_ATTR,
                      "Removing label(s) failed because de-duplication node resources not configured "
                      "for following de-duplication hosts: \n %s\n",
                      &res);
        if (e == nullptr) {
            if (rdb->ops == nullptr || rdb->ops->update == nullptr) {
                e = err_set(ERR_TYPE_RAP, 3);
            } else {
                attr *a = attrlist_find(res->rl_attrs, DEDUP_SCHEDULED_ATTR);
                vallist kept = a != nullptr ? vallist_dup(a->values) : nullptr;
                vallist_remove_values(labels, &kept);
                // The identifier carries the sequence number read, so a list changed meanwhile is refused.
                resource *r = res_new(&res->rl_id, nullptr);
                attrlist_setlist_nodup(&r->res_attrs, DEDUP_SCHEDULED_ATTR, kept);
                e = rdb->ops->update(rdb, r);
                res_free(r);
            }
        }
        reslist_free(res);
        return e;
    });
}

errinfo *check_dedup_node(resdb *rdb, vallist hosts)
{
    vallist nodes = nullptr;
    errinfo *e = get_dedup_server_list(rdb, &nodes);
    if (e != nullptr) return e;
    std::string absent;
    for (val *h = hosts; h != nullptr; h = h->next) {
        if (*h->text == '\0') continue;
        bool known = false;
        for (val *n = nodes; n != nullptr && !known; n = n->next)
            known = similarnames(n->text, h->text) != 0;
        if (!known) absent += std::string(h->text) + " ";
    }
    vallist_free(nodes);
    if (absent.empty()) return nullptr;
    if (absent.size() > DEDUP_LABEL_MAX) absent.resize(DEDUP_LABEL_MAX);
    msg_print(83921, 1000, MSG_DEST_STDERR,
              "De-duplication node resources not configured for following de-duplication hosts:  %s\n",
              STX_KIND_TEXT, absent.c_str());
    std::string path;
    if (!skip_check_file(&path))
        return msg_create(83922, 35012,
                          "De-duplication node resources not configured for de-duplication hosts: \n %s\n",
                          STX_KIND_TEXT, absent.c_str());
    if (Debug > 0 || (KpTrace & 0x1) != 0)
        debugprintf("File '%s' found. Bypassing RAP error for missing Dedupe Node resource. \n",
                    path.c_str());
    msg_print(83920, 1000, MSG_DEST_STDERR,
              "Allowing Brellix to proceed with the requested Dedupe operation.\n");
    return nullptr;
}

errinfo *get_tls_rdb(resdb **rdb, const char *server)
{
    if (rdb == nullptr) return err_set(ERR_TYPE_SYSTEM, EINVAL);
    *rdb = nullptr;
    errinfo *e = bxr_resdb_connect(server != nullptr && *server != '\0' ? server : bxr_getserverhost(), rdb);
    if (e != nullptr) {
        *rdb = nullptr;
        return e;
    }
    if (*rdb == nullptr) return msg_create(86669, 35020, "Cannot connect to resource database.");
    return nullptr;
}

errinfo *get_dedupvol_label(const vol_t *v, attrlist *labels)
{
    return get_dedupvol_label_all(nullptr, v, labels, 0);
}

errinfo *get_dedupvolid_label(const volid_t *id, attrlist *labels)
{
    if (id == nullptr) return nullptr;
    if (labels == nullptr)
        return ARG_ERROR(
            86666,
            "Unable to generate de-duplication labels for cleanup use: the label list pointer is "
            "missing.\n",
            "invalid argument: labels is NULL");
    vol_t *v = nullptr;
    errinfo *e = get_volume(id, &v, 1, 0);
    if (e != nullptr) {
        vol_free(v);
        return e;
    }
    if (v == nullptr) return nullptr;
    e = get_dedupvol_label(v, labels);
    vol_free(v);
    return e;
}

char *copy_dedup_ssid(const char *label)
{
    if (label == nullptr) return nullptr;
    const char *eq = strchr(label, '=');
    size_t n = eq != nullptr ? (size_t)(eq - label) : strlen(label);
    char *id = (char *)malloc(n + 1);
    if (id == nullptr) return nullptr;
    memcpy(id, label, n);
    id[n] = '\0';
    return id;
}

int dedup_ssid_cmp(const btree_node *a, const btree_node *b)
{
    return strcmp(((const dedup_ssid_node *)a)->key, ((const dedup_ssid_node *)b)->key);
}

int dedup_ssid_cmp_key(const void *key, const btree_node *node)
{
    return strcmp((const char *)key, ((const dedup_ssid_node *)node)->key);
}

int dedup_ssid_swap(btree_node *from, btree_node *to)
{
    dedup_ssid_node *f = (dedup_ssid_node *)from, *t = (dedup_ssid_node *)to;
    char *k = f->key, *l = f->label;
    f->key = t->key, f->label = t->label;
    t->key = k, t->label = l;
    return 1;
}

errinfo *build_dedup_ssid_btree(btree *tree, vallist labels)
{
    if (tree == nullptr) return err_set(ERR_TYPE_SYSTEM, EINVAL);
    if (tree->node_cmp == nullptr) btree_init(tree, dedup_ssid_cmp, dedup_ssid_cmp_key, dedup_ssid_swap);
    for (val *v = labels; v != nullptr; v = v->next) {
        char *id = copy_dedup_ssid(v->text);
        if (id == nullptr) {
            msg_print(86640, 55000, MSG_DEST_STDERR,
                      "A problem has occurred for de-duplication backup %s, it has been dropped.\n",
                      STX_KIND_TEXT, v->text);
            continue;
        }
        if (btree_search(tree, id) != nullptr) {
            free(id); // the first label of an id wins
            continue;
        }
        dedup_ssid_node *n = (dedup_ssid_node *)calloc(1, sizeof *n);
        char *label = n != nullptr ? strdup(v->text) : nullptr;
        if (label == nullptr) {
            msg_print(86639, 15000 + ENOMEM, MSG_DEST_STDERR,
                      "Unable to allocate memory for de-duplication backup %s: %s\n", STX_KIND_TEXT, v->text,
                      STX_KIND_ERRTEXT, strerror(ENOMEM));
            free(n);
            free(id);
            continue;
        }
        n->key = id;
        n->label = label;
        btree_insert(tree, &n->links);
    }
    return nullptr;
}

dedup_ssid_node *find_dedup_ssid_node(const btree *tree, const char *ssid)
{
    if (tree == nullptr || ssid == nullptr || tree->root == nullptr) return nullptr;
    return (dedup_ssid_node *)btree_search(tree, ssid);
}

void free_dedup_ssid_btree(btree *tree)
{
    if (tree == nullptr) return;
    // Bottom-up through the parent links: a leaf is freed once its children are.
    btree_node *n = tree->root;
    while (n != nullptr) {
        if (n->left != nullptr) {
            n = n->left;
            continue;
        }
        if (n->right != nullptr) {
            n = n->right;
            continue;
        }
        btree_node *parent = n->parent;
        if (parent != nullptr) {
            if (parent->left == n)
                parent->left = nullptr;
            else
                parent->right = nullptr;
        }
        dedup_ssid_node *d = (dedup_ssid_node *)n;
        free(d->key);
        free(d->label);
        free(d);
        n = parent;
    }
    tree->root = nullptr;
    tree->count = 0;
}

int clean_dedup_ssid_done(vallist *scheduled, vallist deleted)
{
    if (scheduled == nullptr) return 0;
    btree tree;
    memset(&tree, 0, sizeof tree);
    build_dedup_ssid_btree(&tree, *scheduled);
    vallist_free(*scheduled);
    *scheduled = nullptr;
    int all = 1;
    for (val *v = deleted; v != nullptr; v = v->next) {
        char *id = copy_dedup_ssid(v->text);
        if (id == nullptr || *id == '\0') {
            msg_print(86641, 52000, MSG_DEST_STDERR,
                      "De-duplication cleanup encountered an invalid de-duplication backup %s, it has been "
                      "dropped.\n",
                      STX_KIND_TEXT, v->text);
            free(id);
            all = 0;
            continue;
        }
        btree_node *n = btree_search(&tree, id);
        free(id);
        if (n == nullptr) {
            all = 0;
            continue;
        }
        if (btree_remove(&tree, &n)) {
            dedup_ssid_node *d = (dedup_ssid_node *)n;
            free(d->key);
            free(d->label);
            free(d);
        }
    }
    // Each remaining label at the head while walking in order: the list ends in descending id order.
    for (btree_node *n = btree_first(&tree); n != nullptr; n = btree_next(n))
        vallist_insert(scheduled, ((dedup_ssid_node *)n)->label);
    free_dedup_ssid_btree(&tree);
    return all;
}

errinfo *get_dedup_node_credentials(resdb *rdb, const char *node, char **user, char **password)
{
    if (user != nullptr) *user = nullptr;
    if (password != nullptr) *password = nullptr;
    if (rdb == nullptr)
        return ARG_ERROR(86634,
                         "Unable to get de-duplication server user name and password: the resource database "
                         "handle is missing.",
                         "invalid argument: rapdb handle is NULL");
    if (node == nullptr || *node == '\0' || user == nullptr || password == nullptr)
        return ARG_ERROR(86635,
                         "Unable to get de-duplication server user name and password: the de-duplication "
                         "server name is missing or empty.",
                         "invalid argument: NULL is not allowed");
    attrlist wanted = attrlist_build("remote user", nullptr, "password", nullptr, nullptr);
    reslist *res = nullptr;
    errinfo *e = query_nodes(rdb, node, wanted, 1, &res);
    attrlist_free(wanted);
    if (e == nullptr && res == nullptr)
        e = msg_create(69537, 0, "Unable to retrieve user/password for de-duplication node '%s'",
                       STX_KIND_HOST, node);
    if (e == nullptr) {
        const char *u = attrlist_getvalue(res->rl_attrs, "remote user");
        const char *p = attrlist_getvalue(res->rl_attrs, "password");
        if (u != nullptr && *u != '\0') *user = xstrdup(u);
        if (p != nullptr && *p != '\0') *password = xstrdup(p);
    }
    reslist_free(res);
    return e;
}

errinfo *insert_done_labels(resdb *rdb, const char *host, vallist labels)
{
    return with_retries([&] { return append_dedup_node_labels(rdb, host, DEDUP_DELETED_ATTR, labels); });
}

namespace
{

// One node's merge of its deleted labels out of its scheduled ones.
errinfo *merge_node_labels(resdb *rdb, const char *name)
{
    if (rdb == nullptr)
        return ARG_ERROR(
            86645,
            "Unable to merge new or done label list for a given de-duplication server: the resource "
            "database handle is missing.",
            "invalid argument: rapdb handle is NULL");
    if (name == nullptr || *name == '\0')
        return ARG_ERROR(86646,
                         "Unable to merge new or done label list for a given de-duplication server: the "
                         "de-duplication server name is missing or empty.",
                         "invalid argument: NULL is not allowed");
    int found = 0;
    char *node = nullptr;
    errinfo *e = find_dedup_node_name(rdb, name, &found, &node);
    if (e != nullptr) return e;
    if (!found) {
        not_configured(
            "Merge dedupe label(s) failed because de-duplication node resources not configured for "
            "following de-duplication hosts: \n %s\n",
            name);
        return msg_create(
            86647, 35012,
            "De-duplication node resources not configured for following de-duplication hosts: \n "
            "%s\n",
            STX_KIND_TEXT, name);
    }
    attrlist wanted = attrlist_build(DEDUP_SCHEDULED_ATTR, nullptr, DEDUP_DELETED_ATTR, nullptr, nullptr);
    reslist *res = nullptr;
    e = query_nodes(rdb, node, wanted, 1, &res);
    attrlist_free(wanted);
    free(node);
    if (e == nullptr && res == nullptr)
        e = msg_create(60207, 0, "Unable to retrieve backup for de-duplication node '%s'", STX_KIND_HOST,
                       name);
    if (e != nullptr) {
        reslist_free(res);
        return e;
    }
    attr *sched = attrlist_find(res->rl_attrs, DEDUP_SCHEDULED_ATTR);
    attr *done = attrlist_find(res->rl_attrs, DEDUP_DELETED_ATTR);
    vallist kept = sched != nullptr ? vallist_dup(sched->values) : nullptr;
    bool merge = done != nullptr && done->values != nullptr && *done->values->text != '\0';
    if (merge) clean_dedup_ssid_done(&kept, done->values);
    if (rdb->ops == nullptr || rdb->ops->update == nullptr) {
        e = err_set(ERR_TYPE_RAP, 3);
        vallist_free(kept);
    } else {
        // The identifier carries the sequence number read: a resource changed meanwhile is refused (3x018).
        resource *r = res_new(&res->rl_id, nullptr);
        attrlist_setlist_nodup(&r->res_attrs, DEDUP_SCHEDULED_ATTR, kept);
        attrlist_setlist(&r->res_attrs, DEDUP_DELETED_ATTR,
                         merge ? nullptr : (done ? done->values : nullptr));
        e = rdb->ops->update(rdb, r);
        res_free(r);
    }
    reslist_free(res);
    return e;
}

} // namespace

errinfo *process_dedup_labels(resdb *rdb, int retries)
{
    vallist nodes = nullptr;
    errinfo *e = get_dedup_server_list(rdb, &nodes);
    if (e != nullptr) return e;
    int act = msg_get_act_id();
    bool failed = false;
    for (val *n = nodes; n != nullptr; n = n->next) {
        for (int attempt = 1;; attempt++) {
            e = merge_node_labels(rdb, n->text);
            if (e == nullptr) break;
            failed = true;
            msg_set_act_id(e, act);
            msg_post(MSG_DEST_LOG, e);
            bool again = is_changed_meanwhile(e) && attempt <= retries;
            err_free(e);
            e = nullptr;
            if (!again) break;
        }
    }
    vallist_free(nodes);
    if (!failed) return nullptr;
    return msg_create(57367, 2000,
                      "There are some errors while processing de-duplication backup removals. Please check "
                      "daemon logs for more details.\n");
}

errinfo *dedupe_ss_deletion_ok(const ss_t *ss, const char *server)
{
    if (!is_dedupss(ss)) return nullptr;
    resdb *rdb = nullptr;
    errinfo *e = get_tls_rdb(&rdb, server);
    if (e != nullptr) return e;
    attrlist labels = nullptr;
    e = get_dedup_cleanup_labels(rdb, ss, &labels);
    if (e == nullptr) {
        vallist hosts = nullptr;
        for (attr *a = labels; a != nullptr; a = a->next)
            if (*a->name != '\0') vallist_add(&hosts, a->name);
        e = check_dedup_node(rdb, hosts);
        vallist_free(hosts);
    }
    attrlist_free(labels);
    return e;
}

void vallist_chunk(vallist *list, vallist *batch, int count)
{
    if (batch == nullptr) return;
    *batch = nullptr;
    if (list == nullptr || *list == nullptr) return;
    int n = count > 2 ? count - 1 : 1;
    val *last = *list;
    for (int i = 1; i < n && last->next != nullptr; i++)
        last = last->next;
    *batch = *list;
    *list = last->next;
    last->next = nullptr;
}
