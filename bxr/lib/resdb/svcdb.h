/*
** The backup server's resource database and the local agent database over
** the network, the thread's cached handle to one server's database, server
** discovery (this host, given names, the local agent's list, a broadcast),
** and the questions answered from the server's resources: its clients, the
** clients a user may reach, and two recovery privileges.
*/
#pragma once

#include "bxr/lib/resdb/resdb.h"
#include "liblocal/kp_vallist.h"

struct bxr_t;
struct krzmauth_parms;

#define BXR_SVCDB_NAME_MAX 88    /* characters of the cached handle's server name kept */
#define BXR_FIRST_SERVER_MAX 999 /* characters of the remembered broadcast answer kept */
#define BXR_ALL_RESOURCES 134217727
#define BXR_FINDINDEX_PATH_MAX 12288

/* Opens host's resource database (program 390109 version 2, service "bxrd"). */
errinfo *bxr_resdb_net(const char *host, resdb **db);
/* Opens host's local agent database (program 390113 version 1, service "bxrexec"). */
errinfo *bxr_ladb_net(const char *host, resdb **db);

/* Connects the thread's cached handle to server and returns it in *db (not the caller's to close). */
errinfo *bxr_resdb_connect(const char *server, resdb **db);
/* resdb_query through the cached handle; a failure closes the handle. */
errinfo *bxr_resdb_query_count(const char *server, attrlist query, attrlist wanted, uint32_t max,
                               reslist **out);
/* The update operation through the cached handle; a failure closes the handle. */
errinfo *bxr_resdb_update(const char *server, resource *r);
/* getids then retlist through the cached handle (all matches); a failure closes the handle. */
errinfo *bxr_resdb_retlist(const char *server, attrlist query, attrlist wanted, reslist **out);
/* The cached handle, or null. */
resdb *get_Svcdb(void);
/* The cached handle for server, connecting first when there is none. */
errinfo *reget_Svcdb(const char *server, resdb **db);
/* Closes the cached handle of the calling thread, or of t, and forgets its server. */
void Svcdb_cleanup(void);
void Svcdb_cleanup_with_varp(struct bxr_t *t);

/*
** Reply callback of a discovery broadcast: (reply, sender) -> true to stop.
** The collector adds the sender's host name to the thread's server list.
*/
typedef int (*bxr_server_reply_fn)(void *reply, struct sockaddr *sender);
int collect_server_reply(void *reply, struct sockaddr *sender);
/*
** Broadcasts for backup servers. With stop_at_first the first answer ends
** the broadcast and the gathered names are returned; otherwise the servers
** whose database opens (and, with client, that know a "BXR client" of that
** name) in sorted order. The caller frees the list.
*/
vallist bxr_servers(const char *client, int stop_at_first, bxr_server_reply_fn reply);
/* bxr_servers with the collector and no stop. */
vallist bxr_getservers(const char *client);

/*
** The server to use: this installation's host, name, second (may be null),
** the local agent's servers, an earlier broadcast answer, a new broadcast,
** and finally this host. With announce message 3817 names it. A new copy.
*/
char *bxr_findserver(const char *name, const char *second, int announce);
/*
** The server for an administrator: this installation's host when it
** answers, else bxr_findserver of this host or, when the current directory
** lies on a remote mount, of that mount's host. A new copy.
*/
char *bxr_findadminserver(int announce);
/*
** *index = the client whose index holds dir (null or empty: the current
** directory): the host of a remote mount (dir, when given, gets the path on
** that host, at most BXR_FINDINDEX_PATH_MAX bytes), else client (null stays
** null). A new copy. Message 86957 when the current directory is unknown.
*/
errinfo *bxr_findindex(const char *client, char *dir, int flag, char **index);
/* Prints message 3816 for program. */
void workaround(const char *program);

/* The names of all clients of server, sorted; null when its database cannot be opened. */
vallist bxr_getclients(const char *server);
/*
** The clients user (null: the calling process) may reach on server, sorted:
** all with "Remote Access All Clients" or as an administrator, else those
** whose "remote access" admits the user, and the user's own client. Null
** when the server's database cannot be opened.
*/
vallist bxr_getaccessclients(const char *server, const struct krzmauth_parms *user);
/* 1 when the server's "BXR" resource grants privilege. */
int server_has_privilege(const char *server, const char *privilege);
/* 1 when user (null: the calling process) is on the server's administrator list. */
int user_is_server_admin(const char *server, const struct krzmauth_parms *user);
/* "Remote Access All Clients" or an administrator. */
int can_direct_remote_recover(const char *server);
/* "Cross Platform Recovery". */
int can_cross_platform_recover(const char *server);

/*
** Sets the feature attributes of this host's file-system entry (the "BXRLA"
** resource of the local-agent database on "localhost"): each attribute of
** features replaces the entry's values of that name, one update for all.
** features empty: an error, nothing opened.
*/
errinfo *update_bxrladb_fs_entry_features(attrlist features);
