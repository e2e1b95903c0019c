/*
** Cluster awareness core: the cluster type with its initialisation, the
** host-name rules of all cluster code and the dispatch of the host-name
** questions to the cluster back-ends.
*/
#include "agentbase/cluster/clu.h"

#include "agentbase/cluster/clu_internal.h"
#include "liblocal/debug.h"
#include "liblocal/kp_alloc.h"
#include "liblocal/kp_file.h"
#include "liblocal/kp_inet.h"
#include "liblocal/kp_lock.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_path.h"
#include "liblocal/kp_string.h"
#include "liblocal/kpinit.h"

#include <ctype.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/utsname.h>
#include <unistd.h>

int Clu_cluster_type = CLU_TYPE_UNDEFINED;

static int clu_init_done;
static kp_mutex *clu_lock;
static kp_once_t clu_lock_once = KP_ONCE_INIT;
static int b_clusmode;
static int b_clusmode_flagset;
static int owner_ignore;
static int owner_ignore_known;
static int os_major = -1;
static char clu_root[4096];

static void reset_once(void)
{
    kp_once_reset(&clu_lock_once);
}

static void make_lock(void)
{
    clu_lock = kp_mutex_new();
    kp_atexit(reset_once);
}

/* The module lock; a module that cannot lock cannot answer safely. */
static kp_mutex *module_lock(void)
{
    kp_once(&clu_lock_once, make_lock);
    if (clu_lock == nullptr) raise(SIGTERM);
    return clu_lock;
}

void clu_module_lock(void)
{
    kp_mutex_lock(module_lock());
}

void clu_module_unlock(void)
{
    kp_mutex_unlock(module_lock());
}

void clu_set_root(const char *root)
{
    kp_strlcpy(clu_root, root != nullptr ? root : "", sizeof clu_root);
}

char *clu_fixed_path(const char *path, char *buf, size_t size)
{
    snprintf(buf, size, "%s%s", clu_root, path);
    return buf;
}

int clu_expand_path(const char *path, char *buf, size_t size)
{
    if (fullpath2(path, buf, size, 0) == nullptr) {
        if (path[0] == '/') {
            kp_strlcpy(buf, path, size);
        } else {
            char cwd[4096];
            if (getcwd(cwd, sizeof cwd) == nullptr) return -1;
            if ((size_t)snprintf(buf, size, "%s/%s", cwd, path) >= size) return -1;
        }
    }
    size_t n = strlen(buf);
    while (n > 1 && buf[n - 1] == '/')
        buf[--n] = '\0';
    return 0;
}

void clu_init(void)
{
    clu_module_lock();
    Clu_cluster_type = CLU_TYPE_NONE;
    const char *query = kp_getenv("NO_CLU_QUERY");
    if (query != nullptr && strcasecmp(query, "TRUE") == 0) {
        clu_init_done = 1;
        clu_module_unlock();
        return;
    }
    clu_init_lc();
    if (clu_is_cluster_host_lc()) {
        Clu_cluster_type = CLU_TYPE_LC;
        if (KP_DEBUG_ON(7)) debugprintf("Clu_cluster_type = LC\n");
    } else {
        clu_init_hp();
        if (!clu_is_cluster_host_lc() && clu_is_cluster_host_hp()) {
            Clu_cluster_type = CLU_TYPE_NATIVE;
            if (KP_DEBUG_ON(7)) debugprintf("Clu_cluster_type = NATIVE\n");
        }
    }
    if (Clu_cluster_type == CLU_TYPE_NONE && query == nullptr) add_to_environment("NO_CLU_QUERY", "TRUE", 0);
    clu_init_done = 1;
    clu_module_unlock();
}

static int is_cluster_type(void)
{
    return Clu_cluster_type == CLU_TYPE_NATIVE || Clu_cluster_type == CLU_TYPE_LC;
}

int clu_is_cluster_host(void)
{
    if (!clu_init_done) clu_init();
    clu_module_lock();
    int answer = is_cluster_type();
    clu_module_unlock();
    return answer;
}

int clu_is_cluster_mode(const char *name, const char *folder)
{
    if (!clu_init_done) clu_init();
    if (b_clusmode_flagset) return b_clusmode;
    if (name == nullptr || folder == nullptr) return 0;
    char path[4096];
    snprintf(path, sizeof path, "%s%s.clustersvr", folder, name);
    kpstat st;
    b_clusmode = kp_stat(path, &st) == 0;
    b_clusmode_flagset = 1;
    if (KP_DEBUG_ON(9)) debugprintf("%s: %s gives %d\n", __func__, path, b_clusmode);
    return b_clusmode;
}

int clu_hostname_cmp(const char *host1, const char *host2)
{
    if (host1 == nullptr || host2 == nullptr) return 0;
    return kp_inet_hostcmp(host1, host2) == 0;
}

int clu_hosts_matchbyname(char *host1, char *host2, int (*cmp)(const char *, const char *))
{
    if (host1 == nullptr || host2 == nullptr || host1[0] == '\0' || host2[0] == '\0') return 0;
    if (host1 == host2) return 1;
    char *dot1 = strchr(host1, '.');
    char *dot2 = strchr(host2, '.');
    int match;
    if ((dot1 == nullptr) == (dot2 == nullptr)) {
        match = strcasecmp(host1, host2) == 0;
    } else {
        char *dot = dot1 != nullptr ? dot1 : dot2;
        *dot = '\0';
        match = strcasecmp(host1, host2) == 0;
        *dot = '.';
    }
    if (!match && cmp != nullptr) match = cmp(host1, host2) != 0;
    return match;
}

int clu_is_localvirthost(const char *name)
{
    if (KP_DEBUG_ON(7)) debugprintf("%s: entering\n", __func__);
    if (!clu_init_done) clu_init();
    clu_module_lock();
    int answer = 0;
    if (KP_DEBUG_ON(9)) debugprintf("%s: host %s\n", __func__, name != nullptr ? name : "(null)");
    if (Clu_cluster_type == CLU_TYPE_NATIVE)
        answer = clu_is_localvirthost_hp(name);
    else if (Clu_cluster_type == CLU_TYPE_LC)
        answer = clu_is_localvirthost_lc(name);
    clu_module_unlock();
    if (KP_DEBUG_ON(7)) debugprintf("%s: leaving with %d\n", __func__, answer);
    return answer;
}

kp_mntent *clu_get_vhost_mntent(void **handle)
{
    if (!clu_init_done) clu_init();
    clu_module_lock();
    kp_mntent *entry = nullptr;
    if (Clu_cluster_type == CLU_TYPE_NATIVE && clu_is_cluster_host_hp())
        entry = clu_get_vhost_mntent_hp(handle);
    else if (Clu_cluster_type == CLU_TYPE_LC)
        entry = clu_get_vhost_mntent_lc(handle);
    clu_module_unlock();
    return entry;
}

const char *clu_dflt_name(void)
{
    if (!clu_init_done) clu_init();
    return Clu_cluster_type == CLU_TYPE_LC ? clu_dflt_name_lc() : nullptr;
}

int clu_has_cfs(void)
{
    if (!clu_init_done) clu_init();
    return Clu_cluster_type == CLU_TYPE_LC ? clu_has_cfs_lc() : 0;
}

int clu_build_cache(void)
{
    return Clu_cluster_type == CLU_TYPE_LC ? clu_build_cache_lc() : 0;
}

void clu_set_bqinstname(const char *name)
{
    clu_module_lock();
    clu_set_bqinstname_lc(name);
    clu_module_unlock();
}

const char *clu_get_local_vhost_list(int restart)
{
    if (!clu_init_done) clu_init();
    clu_module_lock();
    const char *name = nullptr;
    if (Clu_cluster_type == CLU_TYPE_NATIVE)
        name = clu_get_local_vhost_list_hp(restart);
    else if (Clu_cluster_type == CLU_TYPE_LC)
        name = clu_get_local_vhost_list_lc(restart);
    clu_module_unlock();
    return name;
}

const char *clu_get_clustersvr_bxrdir(void)
{
    return nullptr;
}

/* The folder of the running program with its '/', or null. */
static const char *program_folder(void)
{
    const char *argv0 = kp_get_argv0();
    return argv0 != nullptr ? find_origin(argv0) : nullptr;
}

int clu_path_owner_ignore(int verbose)
{
    if (owner_ignore_known) return owner_ignore;
    if (verbose) msg_print(0, 50000, 2, "Searching for Brellix bin 'pathownerignore' file.\n");
    const char *folder = program_folder();
    if (folder != nullptr) {
        char path[4096];
        snprintf(path, sizeof path, "%spathownerignore", folder);
        kpstat st;
        owner_ignore = kp_stat(path, &st) == 0;
        if (owner_ignore && verbose)
            msg_print(0, 50000, 2, "Detected ownership override file %s.\n", STX_KIND_PATH, path);
    }
    owner_ignore_known = 1;
    return owner_ignore;
}

int os_vers_major_num(void)
{
    if (os_major > 0) return os_major;
    struct utsname u;
    if (uname(&u) != 0) return os_major;
    const char *p = u.release;
    while (*p != '\0' && !isdigit((unsigned char)*p))
        p++;
    if (*p != '\0') os_major = (int)strtol(p, nullptr, 10);
    return os_major;
}
