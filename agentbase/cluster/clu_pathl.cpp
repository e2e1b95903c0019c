/*
** The cluster path list: the owning host of every path of the client's
** save sets, built once per save and asked which paths a host owns, and
** the single owner questions answered straight from the back-ends.
*/
#include "agentbase/cluster/clu.h"
#include "agentbase/cluster/clu_internal.h"
#include "liblocal/debug.h"
#include "liblocal/kp_alloc.h"
#include "liblocal/kp_inet.h"
#include "liblocal/kp_path.h"
#include "liblocal/kp_socket.h"
#include "liblocal/kp_string.h"

#include <netdb.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#define PATHL_NAME 64
#define PATHL_PATH 12288
#define PATHL_MAX_VHOSTS 256

typedef struct clu_pathl_node {
    char *path;  /* private copy, never null */
    char *owner; /* owning host, or null */
    struct clu_pathl_node *next;
} clu_pathl_node;

static clu_pathl_node *pathl;
static clu_pathl_node *pathl_cursor;

static void ready(void)
{
    if (Clu_cluster_type == CLU_TYPE_UNDEFINED) clu_init();
}

static clu_pathl_node *new_node(const char *path, const char *owner)
{
    clu_pathl_node *n = (clu_pathl_node *)xcalloc(1, sizeof *n);
    n->path = xstrdup(path);
    n->owner = owner != nullptr ? xstrdup(owner) : nullptr;
    return n;
}

void clu_pathl_addpath(const char *path)
{
    if (path == nullptr) {
        if (KP_DEBUG_ON(2)) debugprintf("%s: pathname is NULL\n", __func__);
        return;
    }
    clu_module_lock();
    clu_pathl_node *n = new_node(path, nullptr);
    n->next = pathl;
    pathl = n;
    clu_module_unlock();
}

void clu_pathl_free(void)
{
    clu_module_lock();
    while (pathl != nullptr) {
        clu_pathl_node *n = pathl->next;
        free(pathl->path);
        free(pathl->owner);
        free(pathl);
        pathl = n;
    }
    pathl_cursor = nullptr;
    clu_module_unlock();
}

int clu_is_pathl_created(void)
{
    return pathl != nullptr;
}

void clu_pathl_addvirthosts(void)
{
    ready();
    if (Clu_cluster_type != CLU_TYPE_NATIVE && Clu_cluster_type != CLU_TYPE_LC) return;
    clu_module_lock();
    for (clu_pathl_node *n = pathl; n != nullptr; n = n->next) {
        if (Clu_cluster_type == CLU_TYPE_LC) {
            char *names[PATHL_MAX_VHOSTS];
            int count = clu_pathl_getvhosts_lc(n->path, names, PATHL_NAME);
            if (count <= 0) continue;
            free(n->owner);
            n->owner = names[0];
            clu_pathl_node *after = n;
            for (int i = 1; i < count; i++) {
                clu_pathl_node *extra = new_node(n->path, nullptr);
                extra->owner = names[i];
                extra->next = after->next;
                after->next = extra;
                after = extra;
            }
            n = after;
        } else {
            char buf[PATHL_NAME];
            if (get_vhost_by_path_hp(n->path, buf, sizeof buf) != nullptr) {
                free(n->owner);
                n->owner = xstrdup(buf);
            }
        }
    }
    clu_module_unlock();
}

void clu_pathl_finalize(void)
{
    ready();
    clu_module_lock();
    char host[PATHL_NAME] = "";
    if (kp_getlocalhost_lc(host, sizeof host) == nullptr || host[0] == '\0') {
        if (KP_DEBUG_ON(1))
            debugprintf("%s: kp_getlocalhost(hostname, sizeof (hostname)) is NULL\n", __func__);
        clu_module_unlock();
        return;
    }
    clu_pathl_node *reversed = nullptr;
    while (pathl != nullptr) {
        clu_pathl_node *n = pathl;
        pathl = n->next;
        if (n->owner == nullptr) n->owner = xstrdup(host);
        n->next = reversed;
        reversed = n;
    }
    pathl = reversed;
    clu_module_unlock();
}

void clu_pathl_normalize(char *(*fn)(const char *host))
{
    clu_module_lock();
    pathl_cursor = pathl;
    clu_module_unlock();
    for (;;) {
        clu_module_lock();
        clu_pathl_node *n = pathl_cursor;
        if (n == nullptr) {
            clu_module_unlock();
            return;
        }
        char copy[PATHL_NAME] = "";
        if (n->owner != nullptr) kp_strlcpy(copy, n->owner, sizeof copy);
        clu_module_unlock();
        /* The function runs without the lock: it may ask cluster questions itself. */
        if (copy[0] != '\0' && fn != nullptr) {
            char *renamed = fn(copy);
            if (renamed == nullptr) {
                if (KP_DEBUG_ON(2)) debugprintf("pathlist_set_hostname: host is NULL\n");
            } else {
                clu_module_lock();
                free(n->owner);
                n->owner = renamed;
                clu_module_unlock();
            }
        }
        clu_module_lock();
        pathl_cursor = n->next;
        clu_module_unlock();
    }
}

/* path made absolute into out; 0, or -1 when it has no absolute form. */
static int absolute(const char *path, char *out, size_t size)
{
    if (fullpath2(path, out, size, 0) != nullptr) return 0;
    if (path[0] == '/') return -1;
    char cwd[PATHL_PATH];
    if (getcwd(cwd, sizeof cwd) == nullptr) return -1;
    return (size_t)snprintf(out, size, "%s/%s", cwd, path) < size ? 0 : -1;
}

char *clu_pathl_gethost(const char *path, char *buffer, size_t len)
{
    if (len > 0) buffer[0] = '\0';
    ready();
    clu_module_lock();
    if (Clu_cluster_type != CLU_TYPE_NATIVE && Clu_cluster_type != CLU_TYPE_LC) {
        clu_module_unlock();
        return kp_getlocalhost(buffer, len);
    }
    if (path == nullptr) {
        if (KP_DEBUG_ON(2)) debugprintf("%s: path is NULL\n", __func__);
        clu_module_unlock();
        return kp_getlocalhost_lc(buffer, len);
    }
    const char *dflt = Clu_cluster_type == CLU_TYPE_LC ? clu_dflt_name_lc() : nullptr;
    if (dflt != nullptr) {
        clu_module_unlock();
        kp_strlcpy(buffer, dflt, len);
        return buffer;
    }
    char abs[PATHL_PATH];
    int have_abs = absolute(path, abs, sizeof abs) == 0;
    char *found;
    if (Clu_cluster_type == CLU_TYPE_LC)
        found = have_abs ? get_vhost_by_path_lc(abs, buffer, len) : nullptr;
    else
        found = get_vhost_by_path_hp(have_abs ? abs : path, buffer, len);
    if (found == nullptr) kp_getlocalhost(buffer, len);
    clu_module_unlock();
    return buffer;
}

void clu_pathl_getmounts(const char *host, char ***array)
{
    *array = nullptr;
    ready();
    if (host == nullptr) {
        if (KP_DEBUG_ON(1)) debugprintf("%s: host is NULL\n", __func__);
        return;
    }
    clu_module_lock();
    if (Clu_cluster_type == CLU_TYPE_LC && clu_dflt_name_lc() != nullptr) {
        clu_pathl_getmounts_lc(host, array);
        clu_module_unlock();
        return;
    }
    char h[PATHL_NAME];
    size_t count = 0;
    for (clu_pathl_node *n = pathl; n != nullptr; n = n->next) {
        kp_strlcpy(h, host, sizeof h);
        if (n->owner != nullptr && clu_hosts_matchbyname(h, n->owner, clu_hostname_cmp)) count++;
    }
    if (count > 0) {
        char **out = (char **)xcalloc(count + 1, sizeof *out);
        size_t i = 0;
        for (clu_pathl_node *n = pathl; n != nullptr; n = n->next) {
            kp_strlcpy(h, host, sizeof h);
            if (n->owner != nullptr && clu_hosts_matchbyname(h, n->owner, clu_hostname_cmp))
                out[i++] = xstrdup(n->path);
        }
        *array = out;
    }
    clu_module_unlock();
}

int clu_pathl_hostpath_match(const char *host, const char *path, int (*cmp)(const char *, const char *))
{
    ready();
    if (host == nullptr || path == nullptr) {
        if (KP_DEBUG_ON(1)) debugprintf("clu_pathl_hostmatch: parameter problems\n");
        return 0;
    }
    char copy[PATHL_NAME];
    kp_strlcpy(copy, host, sizeof copy);
    /* The type stands for the map's answer, so that switched-off queries run no command here. */
    if (Clu_cluster_type == CLU_TYPE_LC && clu_dflt_name() == nullptr)
        return match_host_by_path_lc(path, copy, sizeof copy);
    char owner[PATHL_NAME];
    clu_pathl_gethost(path, owner, sizeof owner);
    return clu_hosts_matchbyname(copy, owner, cmp);
}

char *clus_get_hostname(const char *host, const char *path, char *buffer, size_t len)
{
    ready();
    if (host != nullptr)
        kp_strlcpy(buffer, host, len);
    else
        clu_pathl_gethost(path, buffer, len);
    return buffer;
}

char *clus_get_service_hostname(const char *host, const char *path, int mode, void *unused, char *buffer,
                                size_t len)
{
    (void)unused;
    ready();
    if (mode == SM_STANDALONE) {
        kp_getlocalhost(buffer, len);
    } else if (mode == SM_CLUSTER) {
        if (host == nullptr) {
            clus_get_hostname(nullptr, path, buffer, len);
        } else {
            struct addrinfo hints = {}, *res = nullptr;
            hints.ai_flags = AI_CANONNAME;
            hints.ai_socktype = SOCK_STREAM;
            hints.ai_protocol = IPPROTO_TCP;
            if (kp_getaddrinfo(host, nullptr, &hints, &res) == 0 && res != nullptr) {
                char canon[PATHL_NAME];
                kp_strlcpy(canon, res->ai_canonname != nullptr ? res->ai_canonname : host, sizeof canon);
                clus_get_hostname(canon, path, buffer, len);
            }
            kp_freeaddrinfo(res);
        }
    }
    return buffer;
}

void pathlist_add_a_clushost(const char *path, const char *host)
{
    if (path == nullptr || host == nullptr) {
        if (KP_DEBUG_ON(1)) debugprintf("%s: parameter problems\n", __func__);
        return;
    }
    for (clu_pathl_node *n = pathl; n != nullptr; n = n->next)
        if (strcmp(n->path, path) == 0) {
            free(n->owner);
            n->owner = xstrdup(host);
            return;
        }
}
