/*
** Clone requests: the split of a request's save sets over the clone device
** cache and the hand-over of every assignment to the caller's request
** routine, the service type names, the recover-pool-selection record, the
** server's and storage nodes' RPS switches, the other save sets of a bundle,
** and the recover-space operation on a volume.
*/
#pragma once

#include "bxr/lib/media/clonecache.h"
#include "bxr/lib/media/objrec.h"
#include "rpc/lib/clnt.h"

/* Turns a save-set id text into *id (word unused here); non-zero when it names an available save set. */
typedef int (*ssid_parser)(const char *text, kpui_t *id, uint64_t *word);
/*
** One assignment handed to the caller: data, service type, flag, volume (may
** be null), device (may be null), storage node host, the caller's value and
** the assigned save-set id texts. A non-null result stops the walk.
*/
typedef errinfo *(*clone_request_fn)(void *data, int svc_type, int flag, vol_t *vol, const char *device,
                                     const char *host, void *value, vallist ssids);

/* The bundle cache of add_ssbundle_save_sets: per volume the save-set records read (the caller frees). */
typedef struct ssbundle_cache {
    struct ssbundle_cache *next; /* following node, or null */
    volid_t volid;               /* the volume */
    ss_lst *sss;                 /* its save-set records (owned), or null */
} ssbundle_cache;

/* Frees a bundle cache with its records (null ignored). */
void free_ssbundle_cache(ssbundle_cache *cache);

/* The name of a service type ("Regular" ... "None"; "Unknown" for any other number). */
const char *svctype_tostr(int type);

/*
** Assigns each save-set id text of ssids to an entry of cache that passes the
** storage nodes of snodes (may be null: any) and the zone rdz (may be null);
** the rejected texts are appended to *rejected. Nothing happens when ssids,
** rejected, cache, server or parser is missing.
*/
void validate_split_request(const char *server, vallist snodes, const char *rdz, dev_vol_cache_ctx *cache,
                            vallist ssids, vallist *rejected, ssid_parser parser);
/* validate_split_request over the NDMP lists. */
void validate_split_ndmp_request(const char *server, vallist snodes, const char *rdz,
                                 dev_vol_cache_ctx *cache, vallist ssids, vallist *rejected,
                                 ssid_parser parser);
/*
** Calls fn for every assignment of cache, in list order; the first error is
** returned. 108646 without cache, fn or data.
*/
errinfo *preprocess_clone_request(dev_vol_cache_ctx *cache, void *value, int svc_type, clone_request_fn fn,
                                  void *data);
errinfo *preprocess_ndmp_clone_request(dev_vol_cache_ctx *cache, void *value, int svc_type,
                                       clone_request_fn fn, void *data);

/* Prints the non-empty values of list, per_line (0: 1) a line, to standard output (dest 1) or error. */
void print_vallist(vallist list, int dest, int per_line);

/* Decodes *out (must be null; the caller frees with xdr free and free) from size bytes of buf. */
errinfo *decode_rps_info(const char *buf, unsigned int size, rps_info_t **out);
/* Encodes info into *buf (the caller frees) of *size bytes. */
errinfo *encode_rps_info(rps_info_t *info, char **buf, unsigned int *size);

/* 1 when the server's "Disable RPS Clone" is "Yes" (db may be null: server's database). */
int is_rps_disabled(resdb *db, const char *server);
/* 1 when every ready storage node of the server behind clnt has the RPS clone capability (0x40). */
int is_rps_clone_capable(CLIENT *clnt);

/*
** Adds to *ids (and *ids2, may be null) the id texts of the other save sets
** of ss's bundle on vol that are in neither *ids nor skip; records read are
** kept in *cache. 1, or 0 on bad arguments or a text of *ids that does not parse.
*/
int add_ssbundle_save_sets(const ss_t *ss, const vol_t *vol, ssbundle_cache **cache, ss_lst *skip,
                           vallist *ids, vallist *ids2, ssid_parser parser);

/*
** Recovers the space of the save sets *ss_listp (ids as texts) on volume
** volid through the device that holds it: their list becomes the device's
** "operation arg" (the caller's list is empty afterwards) and the server is
** asked for "Recover space" on that device (op_switch as the operation's
** verbosity, op_arg as its argument). Only disk and file devices can; a
** volume no device holds is named by its record. Null or the error.
*/
errinfo *do_recoverspace_op(const char *server, vallist *ss_listp, const char *op_arg, int op_switch,
                            int verbosity, const kpui_t *volid);
