/*
** The dispatcher client's connections: one client handle per server and
** service type in the calling thread's dispatcher records (disp_conns of
** bxr_t), pinged before reuse, made with three attempts and bound to their
** service by the selection call.
*/
#pragma once

#include "liblocal/kp_errinfo.h"
#include "rpc/lib/clnt.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
** *out = the thread's client for server (null: the thread's backup server)
** and service type 1 to 6: the cached one when it still answers procedure 0,
** else a new one (three attempts, 3 seconds apart), selected for the
** service. The client stays the thread's; never destroy it. Errors: 98738 for
** a service type outside 1 to 6, 98735 without a server name, the selection's
** error, or the last client-creation error.
*/
errinfo *disp_get_clnt(const char *server, int service, CLIENT **out);
/* Destroys the cached client of server and service (if any) and empties its slot; 98738 for a bad service. */
errinfo *disp_drop_clnt(const char *server, int service);
/* Procedure 1 on clnt for service: 98741 for a bad service, 98742 without clnt, 98743 for another service. */
errinfo *disp_select_service(int service, CLIENT *clnt);

/*
** The pause between two attempts at making a client, in milliseconds (3000;
** tests shorten it). Returns the one before.
*/
unsigned int disp_set_attempt_pause(unsigned int ms);

#ifdef __cplusplus
}
#endif
