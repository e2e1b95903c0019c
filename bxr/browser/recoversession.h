/*
** The recover session with the backup server: the values it starts with
** (client whose index is browsed, user, index type, session option), its
** start and renewal, and the return to the folder the recover started in.
*/
#pragma once

#include "liblocal/kp_errinfo.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Bytes of the user name sent with the session start. */
#define RECOVER_USER_SIZE 514

extern char *recover_client;                 /* client whose index is browsed (owned), or null */
extern char Recover_user[RECOVER_USER_SIZE]; /* user name sent to the server */
extern int Recover_index_type;               /* index application type of the session start */
extern int Recover_session_option;           /* the second value the session start sends */

/*
** Chooses the client whose index is browsed (client, or the owner of path
** and that host's index client; path, a BROWSE_PATH_SIZE buffer, then
** gets the path as that client knows it) and the server (server, or the one
** found for the client), keeps index type and session option and starts the
** session. Null, or the error; a failed start clears client and server.
*/
errinfo *bind_recover_server(const char *client, const char *server, char *path, int index_type,
                             int session_option);
/* Frees the client, the server and the recover attributes of the session. */
void free_recover_session(void);
/* bxr_init(server) and bxr_start with the session values. Null, or the error. */
errinfo *start_recover_session(const char *server);
/* Ends the current session and starts it again with RecoverServer. Null, or the start's error. */
errinfo *rebindbxr(void);
/* Changes to the save-stream module's saved folder; a failure only writes a debug line. */
void return_to_start_dir(void);

#ifdef __cplusplus
}
#endif
