/*
** The client description the client sends the backup server about its
** host (software version, hardware, operating system, disk use, and on a
** cluster node the physical host name), and the host's network addresses.
*/
#pragma once

#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_hostos.h"
#include "liblocal/kp_vallist.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The version texts of the description ("version", "Brellix version"). */
#define CLIENT_ATTRS_VERSION "20.2.0.0-54"

/*
** A new description of this host: "version", "Brellix version", "arch",
** "kernel arch", "CPU type", "machine type", "OS", "client OS type",
** "CPUs", "disks", "MB used" and "system time", each left out when the
** system description lacks it; on a cluster node "CPUs" is "0" and
** "physical hostname" names this node. Never fails; the caller frees it
** with attrlist_free.
*/
attrlist get_client_attrs(void);

/*
** The numeric texts of every interface address but loopback, in the order
** of the interface list; null when there are none or the list cannot be
** read. The caller frees it with vallist_free.
*/
vallist get_network_vallist(void);

/* Replaces the system description behind get_client_attrs (null: sysdesc); for tests. */
void client_attrs_set_sysdesc(int (*desc)(kp_sysdesc *out));

#ifdef __cplusplus
}
#endif
