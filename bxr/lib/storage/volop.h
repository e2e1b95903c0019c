/*
** Volume operations over an open resource-database handle: the operation is
** set into the device's resource and the client waits until the server has
** ended it, then turns the outcome into a message object.
*/
#pragma once

#include "bxr/lib/resdb/resdb.h"
#include "liblocal/kp_errinfo.h"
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
