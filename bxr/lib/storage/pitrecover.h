/*
** Point-in-time (snapshot) save sets deleted, purged, restored and rolled
** back by the snapshot module's programs, and the snapshot save sets of a
** volume.
*/
#pragma once

#include "bxr/lib/media/mmdb_rec.h"
#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_errinfo.h"
#include "liblocal/kp_vallist.h"

/*
** Deletes snap-set ssid (may be null with the option form) with
** "bxrsnapck" ("bxrnassnapck" for a NAS client) on the client (this host,
** unchecked, for an NDMP or NAS client). With "options count" and
** "options" in options the arguments are the "options" values; "zq vdisk
** host", "zq vdisk username", "zq vdisk password" (and "zq vdisk port")
** reach a remote "bxrsnapck" in its environment only. A log without
** "BXRSNAPCK::success" is 86998. Flags, log and status as run_snapcmd.
*/
errinfo *delete_pit_ss(const char *server, const char *client, const ssid_t *ssid, int verbose,
                       int debug_level, int flags, attrlist options, int log_fd, int *estat_or_pid);

/*
** The appliance virtual-disk environment of the check program from
** options: *env gets a new null-terminated vector (free with
** free_str_vector; the password entry is overwritten first) and the count,
** 0 (and null) unless host, user name and password all have values.
*/
int setup_zqvdisk_envvars(attrlist options, char ***env);

/*
** Starts (without waiting, descriptors on /dev/null) the deletion of the
** snap-sets ssids of client; backup_flag adds "-b", attributes are copied
** into the options. 0, or -1 (printed) when there are no ids or the start
** failed. purge_flickhold_ss: no backup flag and no attributes;
** purge_flickhold_vol: with both.
*/
int private_purge_flickhold_ss(const char *server, const char *client, vallist ssids, int backup_flag,
                               attrlist attributes);
int purge_flickhold_ss(const char *server, const char *client, vallist ssids);
int purge_flickhold_vol(const char *server, const char *client, vallist ssids, attrlist attributes);

/*
** The first save set of each of the nhosts hosts (ss_host, exact) in list
** order; a new array of nhosts pointers into list (caller frees the array),
** or null (87006 printed) when a save set matches no host.
*/
const ss_t **divide_ss_by_hostname(const ss_lst *list, char *const *hosts, int nhosts);

/*
** Starts the cleanup of the snapshot save sets of list per client host,
** skipping hosts whose first save set is a container or cover-set child.
** 0, or -1 (printed) when the list is empty or any host failed.
*/
int purge_snap_ss(const char *server, const ss_lst *list);

/*
** The snapshot, cover and rollover save sets on volume of server's media
** database (the conventional ones are dropped); null (printed) when the
** database does not answer or there is no such volume. Caller frees.
*/
ss_lst *snap_ss_on_volume(const char *server, const char *volume);
/* The same from a fetched volume list, which is consumed. */
ss_lst *snap_ss_on_vollist(vol_lst *volumes);

/*
** Restores from snap-set ss with "bxrsnap_recover" on the client
** ("bxrnassnap_recover" on the storage node for a NAS save set);
** directed_host, destination and extra (each may be null) and the
** attributes with a value are passed on. A log without "Completed the
** restore" is 87002.
*/
errinfo *restore_pit_ss(const char *server, const char *client, const char *storage_node,
                        const char *directed_host, const ss_t *ss, const char *extra, const char *destination,
                        int verbose, int debug_level, int flags, int log_fd, int *estat_or_pid,
                        attrlist attributes);

/*
** Rolls back to snap-set ssid on run_host (null: the client) with
** "bxrsnap_recover" ("bxrsnap_vss_recover", unchecked, for a VSS save
** set); mode 1 forces the rollback. 3884 (no save set), 102595 (NAS),
** 47358 (no vendor), 87003 (a log without "Completed the rollback"); every
** error is also printed.
*/
errinfo *rollback_pit_ss(const char *server, const char *client, const char *storage_node,
                         const char *run_host, const ssid_t *ssid, const char *extra, int mode, int verbose,
                         int debug_level, int flags, int log_fd, int *estat_or_pid, attrlist attributes);
