/*
** Snapshot save-set kinds and the cover-set queries over the media-database
** client: the cover of a save time, the point-in-time (PIT) or the first
** conventional member of that cover, and the stream-metadata save set of a
** snapshot session.
*/
#pragma once

#include "bxr/lib/media/mmdb_rec.h"
#include "liblocal/kp_time.h"

/*
** Kinds of a snapshot backup's save sets: 1 or 0; a null record prints its
** message (code 82002) and gives 0. Conventional is none of the other kinds.
*/
int is_pitss(const ss_t *ss);
int is_cvrss(const ss_t *ss);
int is_metass(const ss_t *ss);
int is_metadatass(const ss_t *ss);
int is_savess(const ss_t *ss);

/*
** The cover save set of client whose save time is time, from server's media
** database (the thread's control word set to 0 and its server chosen
** first); null (a message printed) when there is none. The caller frees it
** with ss_free.
*/
ss_t *fetchcvr_given_cvrtime(const char *server, const char *client, time64_t time, int flag);

/*
** The queries below first select server's media database (control word 0);
** one that does not answer is reported and gives null. Results are the
** caller's (ss_free); every failure is printed and gives null.
*/

/*
** The PIT member of the cover of time (0 and 2147483647 are refused before
** any query); when the cover query finds none, the client's save set of that
** exact time if it is PIT.
*/
ss_t *fetchpit_given_time(const char *server, const char *client, time64_t time, int flag);
/*
** The first conventional member of the cover of time; when the cover query
** finds none, the client's save set of that exact time unless PIT or cover.
*/
ss_t *fetchss_given_time(const char *server, const char *client, time64_t time, int flag);
/* The stream-metadata save set of snapshot session session. */
ss_t *fetch_metadata_given_snapsession(const char *server, const char *client, const char *session);
