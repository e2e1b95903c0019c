/*
** Cluster awareness: the process-wide cluster type and its initialisation,
** and whether a host name is a virtual host active on this node. A host
** that is no cluster node answers every host-name question with no.
*/
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* Cluster types of Clu_cluster_type. */
#define CLU_TYPE_UNDEFINED -99 /* no initialisation has run yet */
#define CLU_TYPE_NONE 0        /* not a cluster node, or cluster queries switched off */
#define CLU_TYPE_NATIVE 1      /* the native cluster back-end */
#define CLU_TYPE_LC 2          /* the cluster-map back-end */

/* The process's cluster type; -99 and 0 both mean not a cluster. */
extern int Clu_cluster_type;

/*
** (Re)decides the cluster type under the module lock. NO_CLU_QUERY equal
** to "TRUE" (any case) keeps it 0 without asking a back-end; a host without
** a back-end that knows it stays 0 and gets NO_CLU_QUERY=TRUE in its
** environment when that variable was unset, so that its children skip the
** queries.
*/
void clu_init(void);

/* 1 when name (may be null) is a virtual host active on this node, else 0. */
int clu_is_localvirthost(const char *name);

#ifdef __cplusplus
}
#endif
