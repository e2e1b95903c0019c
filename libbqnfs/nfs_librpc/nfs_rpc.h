/*
** The wire side of the NFS client: NFS and MOUNT client handles, every NFS
** call with time-outs, retries and reconnection, one wrapper per procedure
** used, and the mapping of NFS and MOUNT statuses to errors.
*/
#pragma once

#include "libbqnfs/nfs_lib.h"
#include "libbqnfs/nfs_librpc/nfs3_prot.h"

#include <stdint.h>

/* Creation statuses the library sets itself. */
#define NFS_CREATE_PROTO 17 /* transport not supported */
#define NFS_CREATE_HOST 13  /* host not found */
#define NFS_CREATE_SYS 12   /* socket, bind or connect failure */

/* errno of NFS status s (0 for unknown ones). */
int nfs_map_errno(uint32_t s);
/* Text of NFS status s (library-owned). */
const char *nfs_strerror(uint32_t s);
/* The errinfo of NFS status s: message 34245, code 13000 + errno. */
errinfo *nfs_errinfo(uint32_t s);
int mnt_map_errno(uint32_t s);
const char *mnt_strerror(uint32_t s);
errinfo *mnt_errinfo(uint32_t s);

/*
** A client for program and version on host over transport ("tcp", "udp",
** null or empty: "tcp"), sizes for TCP; port type 2 binds a reserved port
** here, 1 leaves the socket to the runtime. Null with the creation error set.
*/
CLIENT *libbqnfs_clnt_buf_create(const char *host, uint32_t program, uint32_t version, const char *transport,
                                 unsigned int sendsz, unsigned int recvsz, int port_type);

/* Makes conn's NFS client (AUTH_SYS with its uid and gid) and pings it. */
errinfo *nfs_clnt_create(nfs_conn_t *conn);
/* Destroys and re-creates conn's NFS client; the caller holds the RPC lock. */
errinfo *nfs_reconnect(nfs_conn_t *conn);
/* A MOUNT client over transport, pinged; the caller destroys it with clnt_destroy_with_auth. */
errinfo *mnt_clnt_create_ex(const char *host, const char *transport, CLIENT **out);
/* mnt_clnt_create_ex over "udp", then "tcp". */
errinfo *mnt_clnt_create(const char *host, CLIENT **out);

/*
** The calling hook of nfs_rpc_call: null uses the client's call operation.
** Tests set it to answer calls without a server.
*/
typedef enum clnt_stat (*nfs_call_hook_fn)(nfs_conn_t *conn, uint32_t proc, xdrproc_t xargs, void *args,
                                           xdrproc_t xres, void *res);
extern nfs_call_hook_fn Nfs_call_hook;

/*
** The total time-out in milliseconds of every client handle the library
** makes and of each NFS attempt over UDP; 0 (the default) keeps the
** library's own. Tests make it small, so that a server that stops answering
** costs them little.
*/
extern long Nfs_rpc_timeout_ms;

/* Called after every call that went to a server (null: none); tests watch the traffic with it. */
typedef void (*nfs_call_observer_fn)(uint32_t proc, void *args, void *res, enum clnt_stat status);
extern nfs_call_observer_fn Nfs_call_observer;

/*
** Calls NFS procedure proc (1 to 21) on conn with up to three attempts;
** retryable and reconnectable RPC failures are tried again. res must be
** zeroed; the caller frees it with __krzm_xdr_free.
*/
errinfo *nfs_rpc_call(nfs_conn_t *conn, uint32_t proc, xdrproc_t xargs, void *args, xdrproc_t xres,
                      void *res);

/* Pings conn's client (NULL procedure). */
errinfo *nfs_rpc_null(CLIENT *clnt, const char *host);

/* Wrappers: *status is the NFS status (0 when the call failed at the RPC level). */
errinfo *nfs_rpc_getattr(nfs_fh_elem_t *fh, fattr3 *attrs, uint32_t *status);
errinfo *nfs_rpc_setattr(nfs_fh_elem_t *fh, const sattr3 *attrs, uint32_t *status);
/* LOOKUP of name in dir: *fh_out a new handle (free with nfs_fh3_free), attrs with their time when given. */
errinfo *nfs_rpc_lookup(nfs_fh_elem_t *dir, const char *name, nfs_fh3 **fh_out, fattr3 *attrs,
                        int *have_attrs, int64_t *attr_time, uint32_t *status);
errinfo *nfs_rpc_access(nfs_fh_elem_t *fh, uint32_t access, uint32_t *status);
/*
** READ of count bytes at offset: *data (malloc, caller frees) with *got bytes
** and *eof. A reply with more bytes than asked, or with a count that does not
** match its data, is refused with error 5 and nothing is handed over.
*/
errinfo *nfs_rpc_read(nfs_fh_elem_t *fh, uint64_t offset, uint32_t count, char **data, uint32_t *got,
                      int *eof, uint32_t *status);
errinfo *nfs_rpc_write(nfs_fh_elem_t *fh, uint64_t offset, uint32_t count, const char *data, int stable,
                       uint32_t *written, int *committed, char verf[NFS3_WRITEVERFSIZE], uint32_t *status);
errinfo *nfs_rpc_create(nfs_fh_elem_t *dir, const char *name, int guarded, uint32_t mode, nfs_fh3 **fh_out,
                        fattr3 *attrs, int *have_attrs, uint32_t *status);
errinfo *nfs_rpc_mkdir(nfs_fh_elem_t *dir, const char *name, uint32_t mode, nfs_fh3 **fh_out, fattr3 *attrs,
                       int *have_attrs, uint32_t *status);
errinfo *nfs_rpc_remove(nfs_fh_elem_t *dir, const char *name, uint32_t *status);
errinfo *nfs_rpc_rmdir(nfs_fh_elem_t *dir, const char *name, uint32_t *status);
errinfo *nfs_rpc_rename(nfs_fh_elem_t *from, const char *from_name, nfs_fh_elem_t *to, const char *to_name,
                        uint32_t *status);
/* READDIR: *entries (free with nfs_entry3_free) and *eof; verf in and out. */
errinfo *nfs_rpc_readdir(nfs_fh_elem_t *dir, uint64_t cookie, char verf[NFS3_COOKIEVERFSIZE], uint32_t count,
                         entry3 **entries, int *eof, uint32_t *status);
errinfo *nfs_rpc_readdirplus3(nfs_fh_elem_t *dir, uint64_t cookie, char verf[NFS3_COOKIEVERFSIZE],
                              uint32_t dircount, entryplus3 **entries, int *eof, uint32_t *status);
/* FSSTAT: the reply's sizes in *out (status and attributes cleared). */
errinfo *nfs_rpc_fsstat(nfs_fh_elem_t *fh, FSSTAT3res *out, uint32_t *status);
errinfo *nfs_rpc_fsinfo(nfs_fh_elem_t *fh, nfs_fsinfo_t *out, uint32_t *status);
errinfo *nfs_rpc_commit(nfs_fh_elem_t *fh, char verf[NFS3_WRITEVERFSIZE], uint32_t *status);

/* MOUNT calls on a MOUNT client. */
errinfo *mnt_rpc_null(CLIENT *clnt);
/* MNT of path: *fh (free with nfs_fh3_free) and the flavours (malloc) with their count. */
errinfo *mnt_rpc_mnt(CLIENT *clnt, const char *path, nfs_fh3 **fh, int32_t **flavours, unsigned int *count);
errinfo *mnt_rpc_umnt(CLIENT *clnt, const char *path);
/* EXPORT: the export paths in the server's order (free with nfs_exports_free). */
errinfo *mnt_rpc_export(CLIENT *clnt, nfs_export_t **list);

/* Releases what the functions above hand out. */
void nfs_fh3_free(nfs_fh3 *fh);
nfs_fh3 *nfs_fh3_dup(const nfs_fh3 *fh);
void nfs_entry3_free(entry3 *list);
void nfs_entryplus3_free(entryplus3 *list);
void nfs_exports_free(nfs_export_t *list);
