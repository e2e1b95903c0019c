/*
** The appliance credentials of the snapshot protection product: the host,
** user, password and device path of a device, volume, appliance host or
** snapshot save set from the backup server's resource database, the
** virtual-disk credentials a snapshot module needs, and the choice among a
** save set and its cover set's members of the one in a requested media pool.
*/
#pragma once

#include "bxr/lib/media/mmdb_rec.h"
#include "bxr/lib/resdb/resdb.h"
#include "bxr/storage/ssm/client/ssinterface.h"
#include "liblocal/kp_errinfo.h"

#include <string>

/* Lookup kinds of getZQDeviceAccessInfo. */
#define ZQ_LOOKUP_DEVICE 0
#define ZQ_LOOKUP_VOLUME 1
#define ZQ_LOOKUP_PROTECTION_VOLUME 2
#define ZQ_LOOKUP_HOST 3

/* Restore hints of the pool matching. */
#define ZQ_HINT_PIT 1
#define ZQ_HINT_CONVENTIONAL 2

/* The most answers a device query asks for. */
#define ZQ_QUERY_MAX 134217727

/* The point-in-time flag of a save set's flag bits. */
#define ZQ_SSF_PIT 0x04000000u

/*
** The device access information of the device that key names by kind
** (ZQ_LOOKUP_*) on server's resource database: media type, host, remote
** user, password and (when devpath is not null) device path, each a heap
** text the caller frees. Every out is cleared first. Null on success, else
** an error the caller owns; outs already set stay for the caller to free.
*/
errinfo *getZQDeviceAccessInfo(const char *server, int kind, const char *key, char **mtype, char **host,
                               char **user, char **password, char **devpath);

/* The credentials of the protection-product device of a volume id (media type "ambrisol" required). */
errinfo *getZQVolumeAccessInfo(const char *server, char **host, char **user, char **password, char **devpath,
                               const volid_t *volid);

/* The credentials of the protection-product device of an appliance host. */
errinfo *getZQHostAccessInfo(const char *server, const char *zqhost, char **user, char **password,
                             char **devpath);

/* The media type and credentials of the device of a volume id (any Dovrel device). */
errinfo *getZQVDiskDeviceAccessInfo(const char *server, char **mtype, char **host, char **user,
                                    char **password, char **devpath, const volid_t *volid);

/* *volid = the long volume id of a protection-product device in media pool pool on server. */
errinfo *get_AMBRISOL_volid_from_mediapool(const char *server, const char *pool, volid_t *volid);

/*
** The appliance host a snapshot description buffer names: after
** "<TargetArrayDev>" up to the next ':' when tech is "TALVIQ" (any case),
** else after "<tgtZQ ip=\"" up to the next '"'. Empty when the marker is
** missing; the rest of the buffer when the terminator is.
*/
std::string bsm_snapbuffer_host(const char *buffer, const char *tech);

/* The credentials of the device that holds the snapshot save set ss. */
errinfo *setupVDiskCredsFromSaveset(const char *server, const ss_t *ss, char **host, char **user,
                                    char **password, char **devpath);

/*
** Puts the virtual-disk credentials a snapshot module needs ("zq vdisk
** host", "zq vdisk username", "zq vdisk password") into holder's list,
** trying the device, the pool, the appliance host, the save set ss (may be
** null), the supplied attributes and the environment in turn. True when
** credentials were set.
*/
bool setupZQVDiskCredentials(SSAttrListHolder *holder, const ss_t *ss);

/* Whether a clone of ss lies in media pool pool, for restore hint hint. */
bool doesSSbelongtoThePool(const ss_t *ss, const char *pool, int hint);

/*
** *ss (in and out) becomes the save set to restore from pool: the given one
** when it is no cover set and belongs to the pool, else the first member of
** its cover set that does. Save sets not chosen are released (ss_free); *ss
** is null when none matches. Null, or an error the caller owns.
*/
errinfo *FetchSSmatchingThePool(ss_t **ss, const char *pool, int hint);

/*
** Replaces how a server's resource database is opened (null: the backup
** server's, bxr_resdb_net). Handles are kept one per server name for the
** life of the process; setting an opener forgets the kept ones (their owner
** closes them).
*/
void bsm_set_resdb_opener(errinfo *(*open)(const char *server, resdb **db));
