/*
** The clean-up of de-duplication nodes: scheduled labels deleted on each
** node in batches, their outcomes reported, and the deleted ones recorded
** for process_dedup_labels to merge.
*/
#include "bxr/lib/media/dedup_cleanup.h"

#include "bxr/lib/media/dedup_cmd.h"
#include "liblocal/debug.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"

#include <errno.h>
#include <set>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <strings.h>
#include <unistd.h>

namespace
{

struct nocase {
    bool operator()(const std::string &a, const std::string &b) const
    {
        return strcasecmp(a.c_str(), b.c_str()) < 0;
    }
};

errinfo *cleanup_failed(const char *node)
{
    return msg_create(86651, 35017, "De-duplication backup cleanup failed for node '%s'.\n", STX_KIND_HOST,
                      node);
}

void print_summary(const oruvel_ssl *r, const char *node)
{
    if (r->msg != nullptr)
        msg_print(86652, 1000, MSG_DEST_STDERR,
                  "De-duplication cleanup return message from de-duplication node '%s' is \"%s\".\n",
                  STX_KIND_HOST, node, STX_KIND_TEXT, r->msg);
}

void print_failure(const oruvel_ss_entry *en, const char *node)
{
    if (en->msg != nullptr)
        msg_print(
            86653, 2000, MSG_DEST_STDERR,
            "De-duplication cleanup failed message from de-duplication node '%s' and save-set ID '%s' is "
            "\"%s\".\n",
            STX_KIND_HOST, node, STX_KIND_TEXT, en->ssid, STX_KIND_TEXT, en->msg);
}

void print_success(const oruvel_ss_entry *en, const char *node)
{
    if (!KP_DEBUG_ON(3)) return;
    if (en->msg != nullptr)
        msg_print(
            86654, 0, MSG_DEST_STDERR,
            "De-duplication cleanup success status message from de-duplication node '%s' and save-set ID "
            "'%s' is \"%s\".\n",
            STX_KIND_HOST, node, STX_KIND_TEXT, en->ssid, STX_KIND_TEXT, en->msg);
    else
        msg_print(
            86655, 0, MSG_DEST_STDERR,
            "De-duplication cleanup returned success status for de-duplication node '%s' and save-set ID "
            "'%s'.\n",
            STX_KIND_HOST, node, STX_KIND_TEXT, en->ssid);
}

// The node's credentials and the node tool's deletion of labels; null result only on an error.
errinfo *delete_on_node(resdb *rdb, const char *node, vallist labels, oruvel_ssl **out)
{
    *out = nullptr;
    char *user = nullptr, *password = nullptr;
    errinfo *e = get_dedup_node_credentials(rdb, node, &user, &password);
    if (e != nullptr) return e;
    oruvel_ssl *r = delete_oruvel_ssl(node, user, password, labels);
    if (password != nullptr) memset(password, 0, strlen(password));
    free(user);
    free(password);
    if (r == nullptr) return cleanup_failed(node);
    print_summary(r, node);
    *out = r;
    return nullptr;
}

} // namespace

void free_dedup_ssid_elems(dedup_ssid_elem *list)
{
    while (list != nullptr) {
        dedup_ssid_elem *next = list->next;
        free(list);
        list = next;
    }
}

int label_excluded_from_pass(int kind, const char *label, const char *, const btree *tree)
{
    if (kind == DEDUP_PASS_REPLICA_NODE) return label == nullptr || strstr(label, "/REPLICATE") != nullptr;
    if (kind != DEDUP_PASS_REPLICAS || tree == nullptr || label == nullptr) return 0;
    char *id = copy_dedup_ssid(label);
    int found = id != nullptr && find_dedup_ssid_node(tree, id) != nullptr;
    free(id);
    return found;
}

errinfo *dedup_backup_delete(resdb *rdb, const char *node, vallist labels, vallist *failed)
{
    if (labels == nullptr) return nullptr;
    oruvel_ssl *r = nullptr;
    errinfo *e = delete_on_node(rdb, node, labels, &r);
    if (e != nullptr) return e;
    btree tree;
    memset(&tree, 0, sizeof tree);
    build_dedup_ssid_btree(&tree, labels);
    vallist done = nullptr;
    for (int i = r->nentries - 1; i >= 0; i--) {
        const oruvel_ss_entry *en = &r->entries[i];
        dedup_ssid_node *n = en->ssid != nullptr ? find_dedup_ssid_node(&tree, en->ssid) : nullptr;
        if (en->status != 0) {
            print_failure(en, node);
            if (failed != nullptr && n != nullptr) vallist_insert(failed, n->label);
        } else {
            print_success(en, node);
            if (n != nullptr) vallist_insert(&done, n->label);
        }
    }
    if (r->nentries == 0)
        e = cleanup_failed(node);
    else if (done != nullptr)
        e = insert_done_labels(rdb, node, done);
    vallist_free(done);
    free_dedup_ssid_btree(&tree);
    free_oruvel_ssl(r);
    return e;
}

errinfo *dedup_backup_delete_ex(resdb *rdb, const char *node, vallist labels, dedup_ssid_elem **ids)
{
    if (labels == nullptr) return nullptr;
    oruvel_ssl *r = nullptr;
    errinfo *e = delete_on_node(rdb, node, labels, &r);
    if (e != nullptr) return e;
    if (r->failed) e = cleanup_failed(node);
    for (int i = r->nentries - 1; i >= 0; i--) {
        const oruvel_ss_entry *en = &r->entries[i];
        if (en->status == 0) {
            print_success(en, node);
            continue;
        }
        print_failure(en, node);
        if (ids == nullptr || en->ssid == nullptr) continue;
        dedup_ssid_elem *el = (dedup_ssid_elem *)calloc(1, sizeof *el);
        if (el == nullptr) continue;
        if (string_to_kpui(en->ssid, &el->id, nullptr) < 0) {
            free(el);
            continue;
        }
        el->next = *ids;
        *ids = el;
    }
    free_oruvel_ssl(r);
    return e;
}

errinfo *dedup_backup_cleanup_server(resdb *rdb, const char *node, vallist *failed, int kind, const char *src,
                                     vallist src_failed)
{
    if (rdb == nullptr || node == nullptr || *node == '\0') return err_set(ERR_TYPE_SYSTEM, EINVAL);
    attrlist q = attrlist_build("type", DEDUP_NODE_TYPE, nullptr, "name", node, nullptr, nullptr);
    attrlist w = attrlist_build(DEDUP_SCHEDULED_ATTR, nullptr, nullptr);
    reslist *res = nullptr;
    errinfo *e = resdb_query(rdb, q, w, 1, &res);
    attrlist_free(q);
    attrlist_free(w);
    if (e != nullptr || res == nullptr) {
        reslist_free(res);
        return e;
    }
    attr *a = attrlist_find(res->rl_attrs, DEDUP_SCHEDULED_ATTR);
    vallist list = a != nullptr ? vallist_dup(a->values) : nullptr;
    reslist_free(res);
    btree tree;
    memset(&tree, 0, sizeof tree);
    bool have_tree = kind == DEDUP_PASS_REPLICAS && src_failed != nullptr;
    if (have_tree) build_dedup_ssid_btree(&tree, src_failed);
    if (kind == DEDUP_PASS_REPLICA_NODE || kind == DEDUP_PASS_REPLICAS) {
        vallist kept = nullptr;
        val **tail = &kept;
        for (val *v = list; v != nullptr;) {
            val *next = v->next;
            v->next = nullptr;
            if (label_excluded_from_pass(kind, v->text, src, have_tree ? &tree : nullptr)) {
                vallist_free(v);
            } else {
                *tail = v;
                tail = &v->next;
            }
            v = next;
        }
        list = kept;
    }
    while (list != nullptr && e == nullptr) {
        vallist batch = nullptr;
        vallist_chunk(&list, &batch, DEDUP_CLEANUP_BATCH);
        e = dedup_backup_delete(rdb, node, batch, failed);
        vallist_free(batch);
    }
    vallist_free(list);
    if (have_tree) free_dedup_ssid_btree(&tree);
    return e;
}

errinfo *dedup_backup_cleanup(resdb *rdb)
{
    vallist nodes = nullptr;
    errinfo *e = get_dedup_server_list(rdb, &nodes);
    if (e != nullptr) return e;
    // The node programs must not share this process's terminal session.
    (void)setsid();
    std::set<std::string, nocase> replicas;
    for (val *n = nodes; n != nullptr; n = n->next) {
        vallist r = nullptr;
        e = get_replicate_server_list(rdb, n->text, &r);
        if (e != nullptr) {
            msg_post(MSG_DEST_LOG, e);
            err_free(e);
            e = nullptr;
        } else {
            for (val *v = r; v != nullptr; v = v->next)
                replicas.insert(v->text);
        }
        vallist_free(r);
    }
    bool posted = false;
    auto post = [&](errinfo *x) {
        msg_post(MSG_DEST_LOG, x);
        err_free(x);
        posted = true;
    };
    for (val *n = nodes; n != nullptr; n = n->next) {
        int kind = replicas.count(n->text) ? DEDUP_PASS_REPLICA_NODE : DEDUP_PASS_NODE;
        vallist failed = nullptr;
        e = dedup_backup_cleanup_server(rdb, n->text, &failed, kind, nullptr, nullptr);
        if (e != nullptr) {
            post(e);
            vallist_free(failed);
            continue;
        }
        vallist r = nullptr;
        e = get_replicate_server_list(rdb, n->text, &r);
        if (e != nullptr) post(e);
        for (val *t = e == nullptr ? r : nullptr; t != nullptr; t = t->next) {
            errinfo *te =
                dedup_backup_cleanup_server(rdb, t->text, nullptr, DEDUP_PASS_REPLICAS, n->text, failed);
            if (te != nullptr) post(te);
        }
        e = nullptr;
        vallist_free(r);
        vallist_free(failed);
    }
    vallist_free(nodes);
    if (!posted) return nullptr;
    return msg_create(
        57367, 2000,
        "There are some errors while processing de-duplication backup removals. Please check daemon "
        "logs for more details.\n");
}
