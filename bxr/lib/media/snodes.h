/*
** Storage nodes and restricted data zones: the storage node (and volume
** name) that reads a volume, the first valid recover storage node of a
** client, the zones of the server, of a resource and of clients to be
** cloned together, the server's name and the storage nodes that clone
** from a storage node.
*/
#pragma once

#include "bxr/lib/media/mmdb_rec.h"
#include "bxr/lib/resdb/resdb.h"
#include "liblocal/kp_errinfo.h"
#include "liblocal/kp_vallist.h"

#include <time.h>

/*
** The cache slots of loc_volid_2: the prepared device query, the devices
** (valid 60 seconds after their query) and a handle opened on the
** caller's behalf. A zeroed record is empty; a call with the zero volume
** id releases it.
*/
typedef struct loc_volid_cache {
    attrlist wanted;  /* the device attributes asked for */
    attrlist type;    /* the query: "type" = "BXR device" */
    reslist *devices; /* the devices of the last query, or null */
    resdb *opened;    /* handle opened to the server, or null */
    time_t queried;   /* time of the last successful device query */
} loc_volid_cache;

/*
** Chooses the storage node that reads volume volid: *snode and *volname
** become new texts (the caller frees both) and 1 is returned, else 0.
** db (may be null: one is opened to server and kept in the slots), filter
** "dovrel" or "ndmp" (may be null: any device), zones (may be null) with
** user_zone (may be null) restrict devices and storage nodes; cache (may
** be null: the process-wide slots, unlocked). The zero id releases the
** slots and returns 1.
*/
int loc_volid_2(resdb *db, const char *filter, char **snode, char **volname, const char *server,
                const char *client, const volid_t *volid, reslist *zones, const char *user_zone, int verbose,
                loc_volid_cache *cache);

/* loc_volid_2 with the server's zones, no user zone and the process-wide slots. */
int loc_volid(resdb *db, const char *filter, char **snode, char **volname, const char *server,
              const char *client, const volid_t *volid, int verbose);

/*
** *zones = every "BXR restricted data zone" with its "name", "jukebox",
** "device" and "storage node" (caller frees); through db, else a handle
** opened to server for the call. Neither: no error and no zones.
*/
errinfo *get_rdzs_for_volumes(resdb *db, const char *server, reslist **zones);

/* The first valid storage node of client's "recover storage nodes" (the server when empty) as a new text, or
 * null. */
char *find_recover_snode_from_client(resdb *db, const char *server, const char *client);

/*
** *valid = 1 when name is a storage node ("bxrserverhost" is the server);
** *snode (may be null) then gets the configured name as a new text.
** Error 112698 without db and server, or the query's error.
*/
errinfo *is_valid_snode(resdb *db, const char *server, const char *name, int *valid, char **snode);

/*
** *zone = the zone holding every one of clients (null: the main data
** zone) as a new text. Error 85206 when several clients are not all in
** the zone found; query errors are dropped (printed with print or Debug).
*/
errinfo *get_clients_rdz(const char *server, vallist clients, char **zone, int print);

/* The backup server's name from its "BXR" resource as a new text, or null (message 86629). */
char *get_servername_from_rap(resdb *db, const char *server);

/* The name of the first zone whose attribute holds value, as a new text, or null. */
char *get_attr_rdz_name(resdb *db, const char *server, const char *attr_name, const char *value);

/*
** The "clone storage nodes" of storage node snode, else the "storage
** nodes" of the client of that name; a new list, or null.
*/
vallist get_clone_snodes_by_snode(resdb *db, const char *server, const char *snode);
