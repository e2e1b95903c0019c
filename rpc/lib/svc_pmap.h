/*
** Registration of a server's programs with the product's port mapper on
** this host (port-mapper protocol version 2 over TCP), and their withdrawal.
*/
#pragma once

#include <stdint.h>

/*
** Tells the local product port mapper that program and version are served
** over protocol (6 TCP, 17 UDP) at port, and records a cacheable program in
** the thread's port cache and BXRENV_PMAPS. 1 when the port mapper accepted
** the mapping, 0 when it refused it or could not be reached.
*/
int __krzm_pmap_set(uint64_t program, uint64_t version, int protocol, unsigned short port);

/* Withdraws every mapping of program and version from the local product port mapper. */
void __krzm_pmap_unset(uint64_t program, uint64_t version);
