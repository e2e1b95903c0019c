/*
** The client library's entry into cluster awareness: the query switch, the
** cluster path list of the local save sets, this installation's host, the
** owner host of a path and the start mode.
*/
#include "bxr/lib/resdb/serverhost.h"

#include "agentbase/cluster/clu.h"
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/bxrdirs.h"
#include "bxr/lib/resdb/bxrtext.h"
#include "bxr/lib/resdb/clientname.h"
#include "bxr/lib/resdb/resdb.h"
#include "bxr/lib/resdb/svcdb.h"
#include "liblocal/debug.h"
#include "liblocal/kp_alloc.h"
#include "liblocal/kp_path.h"
#include "liblocal/kp_string.h"
#include "liblocal/kp_structext.h"

#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

#define HOST_SIZE 64
#define MAX_OWNERS 256

namespace
{
char *Server_host;  /* cached for the life of the process */
int Start_mode = 4; /* 4: not yet known */
} // namespace

int clu_query_enabled(void)
{
    bxr_p *p = get_bxr_p_varp();
    if (!p->clu_query_known) {
        const char *v = getenv("NO_CLU_QUERY");
        p->clu_query = v == nullptr || strcmp(v, "TRUE") != 0;
        p->clu_query_known = 1;
    }
    return (int)p->clu_query;
}

void clu_pathl_create(const char *server, resdb *db)
{
    if (!clu_query_enabled()) return;
    resdb *opened = nullptr;
    if (db != nullptr) {
        if (get_clientname_db() == nullptr) set_clientname_db(db);
    } else if (server != nullptr && get_clientname_db() == nullptr) {
        if (KP_DEBUG_ON(3)) debugprintf("clientname() passed, for %s.\n", server);
        errinfo *e = bxr_resdb_net(server, &opened);
        if (e == nullptr)
            set_clientname_db(opened);
        else
            err_free(e);
    }
    clu_init();
    clu_pathl_free();
    vallist paths = local_saveset_list(nullptr);
    for (vallist v = paths; v != nullptr; v = v->next)
        clu_pathl_addpath(v->text);
    vallist_free(paths);
    clu_pathl_addvirthosts();
    clu_pathl_finalize();
    clu_pathl_normalize(clientname);
    if (opened != nullptr) {
        resdb_close(&opened);
        set_clientname_db(nullptr);
    }
}

const char *bxr_getserverhost(void)
{
    if (Server_host != nullptr) return Server_host;
    if (clu_query_enabled())
        clu_pathl_create(nullptr, nullptr);
    else if (KP_DEBUG_ON(7))
        debugprintf("Reduced cluster query.\n");
    char buf[HOST_SIZE];
    clus_get_hostname(nullptr, find_bxrresdir(), buf, sizeof buf);
    Server_host = xstrdup(buf);
    if (KP_DEBUG_ON(3)) debugprintf("%s(): returning clus_get_hostname() = %s\n", __func__, Server_host);
    return Server_host;
}

/* names joined by ", " in (size + 2) * count - 1 bytes, cut when longer. */
static std::string join_owners(const std::vector<std::string> &names, size_t size)
{
    std::string all;
    for (const std::string &n : names) {
        if (!all.empty()) all += ", ";
        all += n;
    }
    size_t room = (size + 2) * names.size() - 1;
    if (all.size() >= room) all.resize(room - 1);
    return all;
}

errinfo *determine_host_by_path(const char *path, char *buffer, size_t size)
{
    if (!clu_is_cluster_host_lc() || clu_dflt_name() != nullptr || path == nullptr) {
        clu_pathl_gethost(path, buffer, size);
        return nullptr;
    }
    char *owners[MAX_OWNERS];
    int n = clu_pathl_getvhosts_lc(path, owners, HOST_SIZE);
    if (n <= 0) {
        clu_pathl_gethost(path, buffer, size);
        return nullptr;
    }
    if (n == 1) {
        kp_strlcpy(buffer, owners[0], size);
        free(owners[0]);
        return nullptr;
    }
    std::vector<std::string> all, clients;
    for (int i = 0; i < n; i++) {
        all.push_back(owners[i]);
        char *c = get_client_by_name(owners[i]);
        if (c != nullptr) {
            bool seen = false;
            for (const std::string &k : clients)
                seen = seen || k == c;
            if (!seen) clients.push_back(c);
            free(c);
        }
        free(owners[i]);
    }
    if (clients.size() == 1) {
        kp_strlcpy(buffer, clients[0].c_str(), size);
        return nullptr;
    }
    if (clients.empty())
        return msg_create(80486, 55000,
                          "Path `%s' has multiple owners: `%s', none of then are defined in Brellix server. "
                          "Please define one (and only one) of them as a Brellix client resource.\n",
                          STX_KIND_PATH, path, STX_KIND_TEXT, join_owners(all, size).c_str());
    return msg_create(
        80485, 55000,
        "Path `%s' has multiple owners: `%s', which are defined in Brellix server. Please define "
        "only one of them as a Brellix client resource or use the -c option to specify one of "
        "them.\n",
        STX_KIND_PATH, path, STX_KIND_TEXT, join_owners(clients, size).c_str());
}

int clus_startmode(void)
{
    if (Start_mode != 4) return Start_mode;
    const char *argv0 = kp_get_argv0();
    const char *folder = argv0 != nullptr ? find_origin(argv0) : nullptr;
    if (!clu_is_cluster_mode("Brellix", folder)) {
        Start_mode = clu_dflt_name() == nullptr ? 1 : 3;
        return Start_mode;
    }
    Start_mode = 3;
    if (clu_is_cluster_host()) {
        char res_owner[HOST_SIZE] = "", path_owner[HOST_SIZE] = "";
        clu_pathl_gethost(find_bxrresdir(), res_owner, sizeof res_owner);
        clu_pathl_gethost(nullptr, path_owner, sizeof path_owner);
        if (res_owner[0] != '\0' && path_owner[0] != '\0' && !similarnames(res_owner, path_owner))
            Start_mode = 2;
    }
    return Start_mode;
}
