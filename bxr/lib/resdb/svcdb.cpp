/*
** Resource-database access of the client libraries: network handles to a
** server's resource database and a host's local agent database, the
** thread's cached handle, server discovery and the privilege questions.
*/
#include "bxr/lib/resdb/svcdb.h"

#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/rap/bxr_auth.h"
#include "bxr/lib/resdb/clientname.h"
#include "bxr/lib/resdb/rdz.h"
#include "bxr/lib/resdb/rpath.h"
#include "bxr/lib/resdb/serverhost.h"
#include "bxr/lib/resdb/userlist.h"
#include "liblocal/debug.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_string.h"
#include "rpc/lib/pmap_clnt.h"

#include <errno.h>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

errinfo *open_db(const char *host, const char *prog, const char *vers, resdb **db)
{
    attrlist bind = attrlist_build("hostname", host, nullptr, "ONC program number", prog, nullptr,
                                   "auth program number", prog, nullptr, "ONC version number", vers, nullptr,
                                   "auth version number", vers, nullptr, nullptr);
    errinfo *err = resdb_net(bind, 0, 0, db);
    attrlist_free(bind);
    return err;
}

// Makes the thread's cached handle the one for server.
errinfo *svcdb_connect(const char *server, resdb **db)
{
    bxr_t *t = get_bxr_t_varp();
    const char *name = server != nullptr ? server : "";
    if (strcmp(name, t->svcdb_server) != 0) {
        Svcdb_cleanup_with_varp(t);
        kp_strlcpy(t->svcdb_server, name, BXR_SVCDB_NAME_MAX + 1);
    }
    if (t->svcdb == nullptr) {
        errinfo *err = bxr_resdb_net(name, &t->svcdb);
        if (err != nullptr) {
            t->svcdb = nullptr;
            return err;
        }
    }
    *db = t->svcdb;
    return nullptr;
}

// A failure of the cached handle closes it, so no broken handle is reused.
errinfo *drop_on_error(errinfo *err)
{
    if (err != nullptr) {
        bxr_t *t = get_bxr_t_varp();
        resdb_close(&t->svcdb);
    }
    return err;
}

// The broadcast's stop flag belongs to the broadcast running on this thread,
// so two threads broadcasting at once do not share it.
thread_local int broadcast_stop = 0;

// The first server that answered a broadcast in this process.
std::mutex first_mutex;
std::string first_server;

bool answers(const char *host)
{
    if (host == nullptr || *host == '\0') return false;
    CLIENT *c = __krzm_clnt_create(host, 390103, 2, "tcp");
    if (c == nullptr) return false;
    clnt_destroy_with_auth(&c);
    return true;
}

// The reply callback of the broadcast running on this thread.
thread_local bxr_server_reply_fn broadcast_fn = nullptr;

bool_t forward_reply(void *reply, struct sockaddr *sender)
{
    return broadcast_fn != nullptr ? broadcast_fn(reply, sender) != 0 : 0;
}

vallist query_names(resdb *db, attrlist query, const char *name)
{
    attrlist wanted = attrlist_build(name, nullptr, nullptr, nullptr);
    reslist *list = nullptr;
    errinfo *err = resdb_query(db, query, wanted, BXR_ALL_RESOURCES, &list);
    attrlist_free(wanted);
    vallist out = nullptr;
    if (err == nullptr) {
        for (reslist *r = list; r != nullptr; r = r->next) {
            attr *a = attrlist_find(r->rl_attrs, name);
            if (a != nullptr && a->values != nullptr) vallist_addsort(&out, a->values->text);
        }
    } else {
        err_free(err);
    }
    reslist_free(list);
    return out;
}

// The values of attribute name of the server's "BXR" resource, through the cached handle.
errinfo *server_values(const char *server, const char *name, vallist *out)
{
    *out = nullptr;
    attrlist q = attrlist_build("type", "BXR", nullptr, nullptr);
    attrlist w = attrlist_build(name, nullptr, nullptr, nullptr);
    reslist *list = nullptr;
    errinfo *err = bxr_resdb_query_count(server, q, w, 1, &list);
    attrlist_free(q);
    attrlist_free(w);
    if (err == nullptr && list != nullptr) {
        attr *a = attrlist_find(list->rl_attrs, name);
        if (a != nullptr) *out = vallist_dup(a->values);
    }
    reslist_free(list);
    return err;
}

} // namespace

errinfo *bxr_resdb_net(const char *host, resdb **db)
{
    krzm_authinit(nullptr, "bxrd", -1, nullptr);
    return open_db(host, "390109", "2", db);
}

errinfo *bxr_ladb_net(const char *host, resdb **db)
{
    krzm_authinit(nullptr, "bxrexec", -1, nullptr);
    return open_db(host, "390113", "1", db);
}

errinfo *bxr_resdb_connect(const char *server, resdb **db)
{
    return svcdb_connect(server, db);
}

errinfo *bxr_resdb_query_count(const char *server, attrlist query, attrlist wanted, uint32_t max,
                               reslist **out)
{
    resdb *db = nullptr;
    errinfo *err = svcdb_connect(server, &db);
    if (err != nullptr) return err;
    return drop_on_error(resdb_query(db, query, wanted, max, out));
}

errinfo *bxr_resdb_update(const char *server, resource *r)
{
    resdb *db = nullptr;
    errinfo *err = svcdb_connect(server, &db);
    if (err != nullptr) return err;
    return drop_on_error(db->ops->update(db, r));
}

errinfo *bxr_resdb_retlist(const char *server, attrlist query, attrlist wanted, reslist **out)
{
    resdb *db = nullptr;
    errinfo *err = svcdb_connect(server, &db);
    if (err != nullptr) return err;
    return drop_on_error(resdb_query(db, query, wanted, BXR_ALL_RESOURCES, out));
}

resdb *get_Svcdb(void)
{
    return get_bxr_t_varp()->svcdb;
}

errinfo *reget_Svcdb(const char *server, resdb **db)
{
    bxr_t *t = get_bxr_t_varp();
    if (t->svcdb != nullptr) {
        *db = t->svcdb;
        return nullptr;
    }
    return svcdb_connect(server, db);
}

void Svcdb_cleanup_with_varp(bxr_t *t)
{
    if (t == nullptr) return;
    resdb_close(&t->svcdb);
    t->svcdb_server[0] = '\0';
}

void Svcdb_cleanup(void)
{
    Svcdb_cleanup_with_varp(get_bxr_t_varp());
}

int collect_server_reply(void *, struct sockaddr *sender)
{
    if (sender == nullptr || sender->sa_family != AF_INET) return broadcast_stop;
    vallist names = vallistbyaddr(sender);
    if (names != nullptr) {
        bxr_t *t = get_bxr_t_varp();
        if (!similarname(t->servers, names->text)) vallist_addsort(&t->servers, names->text);
    }
    vallist_free(names);
    return broadcast_stop;
}

vallist bxr_servers(const char *client, int stop_at_first, bxr_server_reply_fn reply)
{
    bxr_t *t = get_bxr_t_varp();
    vallist_free(t->servers);
    t->servers = nullptr;
    int saved = broadcast_stop;
    broadcast_stop = stop_at_first;
    bxr_server_reply_fn saved_fn = broadcast_fn;
    broadcast_fn = reply;
    __krzm_clnt_broadcast(390109, 2, 0, __krzm_xdr_void, nullptr, __krzm_xdr_void, nullptr, forward_reply);
    broadcast_fn = saved_fn;
    broadcast_stop = saved;
    vallist found = t->servers;
    t->servers = nullptr;
    if (stop_at_first) return found;
    vallist kept = nullptr;
    for (val *v = found; v != nullptr; v = v->next) {
        resdb *db = nullptr;
        errinfo *err = bxr_resdb_net(v->text, &db);
        if (err != nullptr) {
            err_free(err);
            continue;
        }
        bool keep = client == nullptr;
        if (!keep) {
            attrlist q = attrlist_build("type", "BXR client", nullptr, "name", client, nullptr, nullptr);
            attrlist w = attrlist_build("name", nullptr, nullptr, nullptr);
            reslist *list = nullptr;
            errinfo *qe = resdb_query(db, q, w, 1, &list);
            keep = qe == nullptr && list != nullptr;
            if (qe != nullptr) err_free(qe);
            reslist_free(list);
            attrlist_free(q);
            attrlist_free(w);
        }
        resdb_close(&db);
        if (keep) vallist_addsort(&kept, v->text);
    }
    vallist_free(found);
    return kept;
}

vallist bxr_getservers(const char *client)
{
    return bxr_servers(client, 0, collect_server_reply);
}

char *bxr_findserver(const char *name, const char *second, int announce)
{
    const char *local = bxr_getserverhost();
    std::string chosen;
    if (answers(local))
        chosen = local;
    else if (name != nullptr && strcasecmp(name, local) != 0 && answers(name))
        chosen = name;
    else if (second != nullptr && (name == nullptr || strcasecmp(second, name) != 0) && answers(second))
        chosen = second;
    if (chosen.empty()) {
        resdb *la = nullptr;
        errinfo *err = bxr_ladb_net(local, &la);
        krzm_authinit(nullptr, "bxrstat", -1, nullptr);
        if (err == nullptr) {
            attrlist q = attrlist_build("type", "BXRLA", nullptr, nullptr);
            attrlist w = attrlist_build("servers", nullptr, nullptr, nullptr);
            reslist *list = nullptr;
            errinfo *qe = resdb_query(la, q, w, 1, &list);
            resdb_close(&la);
            attr *a = qe == nullptr && list != nullptr ? attrlist_find(list->rl_attrs, "servers") : nullptr;
            for (val *v = a != nullptr ? a->values : nullptr; v != nullptr && chosen.empty(); v = v->next)
                if (answers(v->text)) chosen = v->text;
            if (qe != nullptr) err_free(qe);
            reslist_free(list);
            attrlist_free(q);
            attrlist_free(w);
        } else {
            err_free(err);
        }
    }
    if (chosen.empty()) {
        {
            std::lock_guard<std::mutex> g(first_mutex);
            chosen = first_server;
        }
        if (chosen.empty()) {
            vallist found = bxr_servers(nullptr, 1, collect_server_reply);
            if (found != nullptr) {
                std::lock_guard<std::mutex> g(first_mutex);
                if (first_server.empty())
                    first_server.assign(found->text, strnlen(found->text, BXR_FIRST_SERVER_MAX));
                chosen = first_server;
            }
            vallist_free(found);
        }
        if (chosen.empty()) chosen = local;
    }
    if (announce)
        msg_print(3817, 31000, MSG_DEST_STDOUT, "Using %s as server\n", STX_KIND_HOST, chosen.c_str());
    return strdup(chosen.c_str());
}

void workaround(const char *program)
{
    msg_print(3816, 31000, MSG_DEST_STDERR,
              "%s: unable to locate server. You should run '%s -s <servername>'\n", STX_KIND_PROGRAM, program,
              STX_KIND_PROGRAM, program);
}

char *bxr_findadminserver(int announce)
{
    const char *local = bxr_getserverhost();
    if (answers(local)) return strdup(local);
    std::string candidate = local;
    char *cwd = getcwd(nullptr, 0);
    if (cwd != nullptr) {
        char *path = cwd;
        char *host = nullptr;
        if (bxr_rpath(&path, &host, announce) == 1) {
            if (host != nullptr && *host != '\0') candidate = host;
            if (path != cwd) free(path);
        }
        free(host);
        free(cwd);
    }
    return bxr_findserver(candidate.c_str(), nullptr, announce);
}

errinfo *bxr_findindex(const char *client, char *dir, int flag, char **index)
{
    *index = nullptr;
    std::string where;
    if (dir != nullptr && *dir != '\0') {
        where = dir;
    } else {
        char *cwd = getcwd(nullptr, 0);
        if (cwd == nullptr) {
            int e = errno;
            return msg_create(86957, 12000 + e, "Cannot discover the current directory: %s\n",
                              STX_KIND_ERRTEXT, strerror(e));
        }
        where = cwd;
        free(cwd);
    }
    char *orig = strdup(where.c_str());
    if (orig == nullptr) return err_set(ERR_TYPE_SYSTEM, ENOMEM);
    char *path = orig;
    char *host = nullptr;
    std::string answer = client != nullptr ? client : "";
    bool remote = bxr_rpath(&path, &host, flag) == 1;
    if (remote) {
        if (host != nullptr) answer = host;
        if (dir != nullptr) kp_strlcpy(dir, path, BXR_FINDINDEX_PATH_MAX);
        if (path != orig) free(path);
    }
    free(host);
    free(orig);
    if (!remote && client == nullptr) return nullptr;
    *index = strdup(answer.c_str());
    if (*index == nullptr) return err_set(ERR_TYPE_SYSTEM, ENOMEM);
    return nullptr;
}

vallist bxr_getclients(const char *server)
{
    resdb *db = nullptr;
    errinfo *err = bxr_resdb_net(server, &db);
    if (err != nullptr) {
        err_free(err);
        return nullptr;
    }
    attrlist q = attrlist_build("type", "BXR client", nullptr, nullptr);
    vallist names = query_names(db, q, "name");
    attrlist_free(q);
    resdb_close(&db);
    return names;
}

int server_has_privilege(const char *server, const char *privilege)
{
    vallist privs = nullptr;
    errinfo *err = server_values(server, "privileges", &privs);
    if (err != nullptr) {
        err_print(err);
        err_free(err);
        return 0;
    }
    int has = vallist_find(privs, privilege) != nullptr;
    vallist_free(privs);
    return has;
}

int user_is_server_admin(const char *server, const krzmauth_parms *user)
{
    vallist admins = nullptr;
    errinfo *err = server_values(server, "administrator", &admins);
    if (err != nullptr) {
        err_print(err);
        err_free(err);
        return 0;
    }
    int is = 0;
    if (user != nullptr) {
        is = is_in_userlist(user, admins, nullptr, nullptr, "administrator", 0, 0);
    } else {
        krzmauth_parms me;
        memset(&me, 0, sizeof me);
        err = build_krzmauth_parms(0, &me);
        if (err != nullptr) {
            err_print(err);
            err_free(err);
        } else {
            is = is_in_userlist(&me, admins, nullptr, nullptr, "administrator", 0, 0);
        }
        free_krzmauth_parms(&me);
    }
    vallist_free(admins);
    return is;
}

int can_direct_remote_recover(const char *server)
{
    return server_has_privilege(server, "Remote Access All Clients") || user_is_server_admin(server, nullptr);
}

int can_cross_platform_recover(const char *server)
{
    return server_has_privilege(server, "Cross Platform Recovery");
}

vallist bxr_getaccessclients(const char *server, const krzmauth_parms *user)
{
    resdb *db = nullptr;
    errinfo *err = bxr_resdb_net(server, &db);
    if (err != nullptr) {
        err_free(err);
        return nullptr;
    }
    krzmauth_parms me;
    memset(&me, 0, sizeof me);
    bool built = false;
    if (user == nullptr) {
        err = build_krzmauth_parms(0, &me);
        if (err != nullptr) {
            err_print(err);
            err_free(err);
            resdb_close(&db);
            return nullptr;
        }
        built = true;
        user = &me;
    }
    vallist out = nullptr;
    attrlist q = attrlist_build("type", "BXR client", nullptr, nullptr);
    if (server_has_privilege(server, "Remote Access All Clients") || user_is_server_admin(server, user)) {
        out = query_names(db, q, "name");
    } else {
        attrlist w = attrlist_build("name", nullptr, "remote access", nullptr, nullptr);
        reslist *list = nullptr;
        err = resdb_query(db, q, w, BXR_ALL_RESOURCES, &list);
        attrlist_free(w);
        if (err != nullptr) {
            err_print(err);
            err_free(err);
        }
        // The user's own client is always reachable.
        char *own = user->host != nullptr ? clientname(user->host) : nullptr;
        for (reslist *r = err == nullptr ? list : nullptr; r != nullptr; r = r->next) {
            attr *n = attrlist_find(r->rl_attrs, "name");
            if (n == nullptr || n->values == nullptr) continue;
            const char *name = n->values->text;
            attr *ra = attrlist_find(r->rl_attrs, "remote access");
            if (bxr_index_access(user, name, user->host, ra != nullptr ? ra->values : nullptr) ||
                (own != nullptr && strcasecmp(own, name) == 0))
                vallist_addsort(&out, name);
        }
        free(own);
        reslist_free(list);
    }
    attrlist_free(q);
    resdb_close(&db);
    if (built) free_krzmauth_parms(&me);
    return out;
}

errinfo *update_bxrladb_fs_entry_features(attrlist features)
{
    if (features == nullptr)
        return msg_create(0, ERR_TYPE_SYSTEM * 10000 + 5000 + EINVAL,
                          "Missing feature for ladb FS entry update");
    resdb *db = nullptr;
    errinfo *e = bxr_ladb_net("localhost", &db);
    if (e != nullptr) {
        debugprintf("ERROR: Failed to open the BXR ladb: %s\n", e->text != nullptr ? e->text : "");
        return e;
    }
    attrlist q = attrlist_build("type", "BXRLA", nullptr, nullptr);
    reslist *l = nullptr;
    e = resdb_query(db, q, nullptr, 1, &l);
    attrlist_free(q);
    if (e == nullptr && l == nullptr)
        e = msg_create(150003, 35012, "Unable to find the '%s' resource in the local database.",
                       STX_KIND_LITERAL, "89897:BXRLA");
    if (e == nullptr) {
        for (attr *a = features; a != nullptr; a = a->next)
            attrlist_setlist(&l->rl_attrs, a->name, a->values);
        resource r = {l->rl_attrs, l->rl_id};
        e = db->ops->update(db, &r);
        l->rl_attrs = r.res_attrs;
    }
    reslist_free(l);
    resdb_close(&db);
    return e;
}

namespace
{
// The thread block's cached resource-database handle is closed when its thread ends.
const bool svcdb_slot_registered = (bxr_register_slot(BXR_SLOT_SVCDB, {nullptr, Svcdb_cleanup_with_varp}), true);
} // namespace
