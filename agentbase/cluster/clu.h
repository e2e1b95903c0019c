/*
** Cluster awareness: the process-wide cluster type and its initialisation,
** the host-name rules shared by all cluster code, and the dispatch of the
** host-name questions to the cluster back-ends. A host that is no cluster
** node answers every host-name question with the local host name.
*/
#pragma once

#include "liblocal/kp_file.h"

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Cluster types of Clu_cluster_type. */
#define CLU_TYPE_UNDEFINED -99 /* no initialisation has run yet */
#define CLU_TYPE_NONE 0        /* not a cluster node, or cluster queries switched off */
#define CLU_TYPE_NATIVE 1      /* the Serviceguard back-end */
#define CLU_TYPE_LC 2          /* the cluster-map back-end */

/* The process's cluster type; -99 and 0 both mean not a cluster. */
extern int Clu_cluster_type;

/*
** (Re)decides the cluster type under the module lock. NO_CLU_QUERY equal
** to "TRUE" (any case) keeps it 0 without asking a back-end; a host that no
** back-end knows stays 0 and gets NO_CLU_QUERY=TRUE in its environment when
** that variable was unset, so that its children skip the queries.
*/
void clu_init(void);

/* 1 when the type is NATIVE or LC, else 0; initialises first when needed. */
int clu_is_cluster_host(void);

/*
** 1 when the marker file folder + name + ".clustersvr" exists (folder ends
** with its '/'). Cached for the process once both arguments were given;
** either null gives 0 and caches nothing.
*/
int clu_is_cluster_mode(const char *name, const char *folder);

/* 1 when the two names are the same host (kp_inet_hostcmp), else 0. */
int clu_hostname_cmp(const char *host1, const char *host2);

/*
** 1 when the names match: equal ignoring case, or the first label of the
** one qualified name equals the other; else cmp (may be null) decides.
** Both strings must be writable (a dot is cut and restored).
*/
int clu_hosts_matchbyname(char *host1, char *host2, int (*cmp)(const char *, const char *));

/* 1 when name (may be null) is a virtual host active on this node, else 0. */
int clu_is_localvirthost(const char *name);

/*
** Next mount entry that belongs to a cluster package, or null. Start with
** *handle null and call until null; the handle is spent then.
*/
kp_mntent *clu_get_vhost_mntent(void **handle);

/* The default client name of the whole cluster, or null. */
const char *clu_dflt_name(void);

/* 1 when the cluster has a cluster-wide file system, else 0. */
int clu_has_cfs(void);

/* Walk over the local virtual host names: restart set first, then 0, until null. Module-owned text. */
const char *clu_get_local_vhost_list(int restart);

/* LC only: writes the cluster map cache file; 1 when written, 0 otherwise (and for any other type). */
int clu_build_cache(void);

/* Stores the instance name the LC back-end counts as a local virtual host (63 characters). */
void clu_set_bqinstname(const char *name);

/* Always null: no cluster-server folder is kept apart in this system. */
const char *clu_get_clustersvr_bxrdir(void);

/* 1 when "pathownerignore" lies beside the running program (decided once; verbose prints the search). */
int clu_path_owner_ignore(int verbose);

/* Major number of the OS release, or -1 while it cannot be read. */
int os_vers_major_num(void);

/*
** Root below which the fixed files and commands of the cluster products
** are looked up; null or "" is the real root. Set before the first use.
*/
void clu_set_root(const char *root);

/* ---- the cluster path list ---- */

/* Start modes of clus_get_service_hostname. */
#define SM_STANDALONE 1 /* the service runs on this host alone */
#define SM_CLUSTER 2    /* the service runs in the cluster */

/* Puts a copy of path (may be null: ignored) at the front of the list, without owner. */
void clu_pathl_addpath(const char *path);
/* Empties the list. */
void clu_pathl_free(void);
/* 1 when the list holds a path, else 0. */
int clu_is_pathl_created(void);
/* Gives the listed paths their virtual owners; a path owned by several local virtual hosts stands once per
 * host. */
void clu_pathl_addvirthosts(void);
/* Gives the remaining paths this node as owner and puts the list back in the order of addition. */
void clu_pathl_finalize(void);
/* Replaces each owner by fn's result (a heap text the list takes; null keeps the owner); fn runs unlocked. */
void clu_pathl_normalize(char *(*fn)(const char *host));
/* The owner of path (null: this node) into buffer (len bytes); buffer. */
char *clu_pathl_gethost(const char *path, char *buffer, size_t len);
/* *array: the listed paths host owns, null-ended (caller frees each and the array), or null when none. */
void clu_pathl_getmounts(const char *host, char ***array);
/* 1 when host owns path (cmp, may be null, as for clu_hosts_matchbyname), else 0. */
int clu_pathl_hostpath_match(const char *host, const char *path, int (*cmp)(const char *, const char *));
/* host (may be null: the owner of path) into buffer; buffer. */
char *clus_get_hostname(const char *host, const char *path, char *buffer, size_t len);
/*
** The host a service stands for into buffer: this host for SM_STANDALONE,
** for SM_CLUSTER the canonical name of host or the owner of path; buffer
** untouched for other modes or a host that does not resolve. unused is ignored.
*/
char *clus_get_service_hostname(const char *host, const char *path, int mode, void *unused, char *buffer,
                                size_t len);
/* Sets the owner of the listed path equal to path; not locked. */
void pathlist_add_a_clushost(const char *path, const char *host);

/* ---- Serviceguard back-end ---- */

/* (Re)builds the package list, the path map and the local virtual host list. */
void clu_init_hp(void);
/* 1 when Serviceguard reports this node "up", else 0. */
int clu_is_cluster_host_hp(void);
/* 1 when host (may be null) is a package's virtual host, else 0. */
int clu_is_localvirthost_hp(const char *host);
/* Virtual host owning path copied into buffer (len bytes); buffer, or null when none. */
char *get_vhost_by_path_hp(const char *path, char *buffer, size_t len);
/* Next mounted file system that is a mapped path; *handle starts null; null at the end. */
kp_mntent *clu_get_vhost_mntent_hp(void **handle);
/* Walk over the local virtual hosts (restart flag); module-owned text or null. */
const char *clu_get_local_vhost_list_hp(int restart);

/* ---- cluster-map back-end ---- */

/*
** Folder of the cluster map cache file (with its trailing '/'); null or ""
** is "/var/cache/" below the root. The cache is read in place of the
** command, so it is read only when the folder and the file belong to root
** (or this process's user) and no one else may write them.
*/
void clu_set_lc_cache_dir(const char *dir);
/* (Re)reads the cluster map text: the cache file while it exists, else the command. */
void clu_init_lc(void);
/* 1 when the cluster map named this node an LC cluster node. */
int clu_is_cluster_host_lc(void);
/* The cluster name, or null when the map gives none. */
const char *clu_dflt_name_lc(void);
/* 1 when the map gives a cluster name. */
int clu_has_cfs_lc(void);
/* The LC node name when the map gives one, else the local host name, into buffer (len bytes); buffer. */
char *kp_getlocalhost_lc(char *buffer, size_t len);
/* Stores the instance name (63 characters). */
void clu_set_bqinstname_lc(const char *name);
/* 1 when host (may be null) is a virtual host active on this node. */
int clu_is_localvirthost_lc(const char *host);
/*
** The local virtual hosts owning path (longest covering owned path), each in
** a new buffer of len bytes in names (at least 256 slots; the caller frees
** each); their count.
*/
int clu_pathl_getvhosts_lc(const char *path, char **names, size_t len);
/* The owner of path (the cluster name when there is one) into buffer; buffer, or null (buffer emptied). */
char *get_vhost_by_path_lc(const char *path, char *buffer, size_t len);
/* 1 when host owns path, or for an unowned path when host is this node; else 0. */
int match_host_by_path_lc(const char *path, const char *host, size_t len);
/* With a cluster name and host naming it: every owned path, last first, null-ended (caller frees); else null.
 */
void clu_pathl_getmounts_lc(const char *host, char ***array);
/* Next mount entry covered by an owned path; *handle starts null; null at the end. */
kp_mntent *clu_get_vhost_mntent_lc(void **handle);
/* Walk over the local virtual hosts (restart flag); module-owned text or null. */
const char *clu_get_local_vhost_list_lc(int restart);
/* Writes the cache file from the command's output; 1 when written, else 0. */
int clu_build_cache_lc(void);
/* Removes the cache file: 0 when it is gone (also when there was none), 1 when removal failed. */
int clu_unlink_cache_file_lc(void);
/* The cache file's path into buffer (4096 bytes): 0, or -1 (buffer empty) when it does not fit. */
int get_lc_map_cache_fname(char *buffer);

#ifdef __cplusplus
}
#endif
