/*
** Volume operations over an open resource-database handle or by server name:
** the device that holds the volume is chosen, the operation is set into the
** device's resource and the client waits until the server has ended it,
** then turns the outcome into a message object.
*/
#pragma once

#include "bxr/lib/resdb/resdb.h"
#include "liblocal/kp_errinfo.h"
#include "liblocal/kp_kpui.h"
#include "liblocal/kp_vallist.h"

#define VOLOP_DEFAULT_ERRNO 31005 /* outcome code when "volume error number" is absent */

/*
** Starts operation op (may be null: the resource is only prepared) on device
** through db. *list (in/out) is the device's resource; when empty it is
** queried first. write_enabled (may be null) is set as "write enabled" for
** "Mount"; args (may be null) becomes "operation arg". Returns null or the
** query or update error; 32002 "no device named %s" when there is none.
*/
errinfo *do_volume_operation_args(resdb *db, const char *op, const char *device, reslist **list,
                                  const char *write_enabled, vallist args);

/*
** Waits for the end of op on device: *list is queried again (at most
** polls times, forever when polls is negative) until the server has
** cleared or changed "volume operation" (*ended 1). verbose prints the
** device's progress messages. Returns the outcome message (caller frees
** with err_free) or null; a device that has disappeared gives null.
*/
errinfo *jb_poll_server(resdb *db, const char *op, const char *device, reslist **list, int verbose, int polls,
                        int *ended);

/* do_volume_operation_args, then jb_poll_server without a limit; the outcome or the start's error. */
errinfo *rap_volume_operation_args(resdb *db, const char *op, const char *device, reslist **list, int verbose,
                                   const char *write_enabled, vallist args);

/*
** rap_volume_operation_args with arg (may be null) as the one-element
** "operation arg" list and, for "Mount", as the write-enabled value. The
** caller frees *list with reslist_free.
*/
errinfo *rap_volume_operation(resdb *db, const char *op, const char *device, reslist **list, int verbose,
                              const char *arg);

/*
** bxr_rap_volop_args: as rap_volume_operation_args, through server's
** resource database (the thread's cached handle). With no operation the
** resource is only prepared and the wait starts at once. A device resource
** that has disappeared ends the wait with null.
*/
errinfo *bxr_rap_volop_args(const char *server, const char *op, const char *device, reslist **list,
                            int verbose, const char *write_enabled, vallist args);

/* bxr_rap_volop_args with arg as "operation arg" and, for "Mount", as the write-enabled value. */
errinfo *bxr_rap_volop(const char *server, const char *op, const char *device, reslist **list, int verbose,
                       const char *arg);

/*
** *device = the resource of the enabled device to run a volume operation
** on volume volid in: a candidate has a name, a media type and, for the
** disk types, a "path id"; of several, the server's own device, else the
** first named by a "BXR stage" resource, else the first. db may be null
** (server is asked then). verbosity above n (or Debug, or trace bit
** 2^(n-1)) prints the selection notes of level n. The caller frees *device
** with reslist_free. Null, or the query error, or 90826 when no enabled
** device holds the volume, or 90829 when none of them fits.
*/
errinfo *find_device_for_volop(resdb *db, const char *server, const kpui_t *volid, reslist **device,
                               int verbosity);

/* "manual-recyclable", "readonly", "recyclable", "full" for the volume flag values, else "unknown". */
const char *vol_flagname(int flag);

/*
** Runs op on volume in device (may be null) through db and waits: values
** (may be null) become "operation arg"; for "Mount" the device is also the
** write-enabled value's mount device. The outcome (caller frees) or null.
*/
errinfo *do_volume_operation(resdb *db, const char *op, const char *volume, vallist values,
                             const char *device);
