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

/*
** The cover save sets of the client's snap-sets (save-set name may be
** null) of snapshot snapid, of snapshot session session (snap-sets only),
** or of any save set of that session. Null (printed) when an argument is
** missing, nothing is found or a snap-set has no cover. Caller frees with
** ss_lst_free.
*/
ss_lst *fetchcvrs_given_snapid(const char *server, const char *client, const char *name, const char *snapid);
ss_lst *fetchcvrs_given_snapsession(const char *server, const char *client, const char *name,
                                    const char *session);
ss_lst *fetchss_given_snapsession(const char *server, const char *client, const char *name,
                                  const char *session);
/* The cover of save set ssid (its "*coverid"); null (printed) for the zero id or when there is none. */
ss_t *fetchcvr_for_ssid(const char *server, const ssid_t *ssid);

/*
** All save sets of snapshot session session of client, within seven days
** of time (0: any time); by the save time of one of them; by the time of
** their cover. The query result (caller frees with
** __krzm_xdr_free_pointer of xdr_ssr_rslt) or null (printed).
*/
ssr_rslt *fetchall_for_session_given_snapsession(const char *server, const char *client, time64_t time,
                                                 const char *session);
ssr_rslt *fetchall_for_session_given_sstime(const char *server, const char *client, time64_t time);
ssr_rslt *fetchall_for_session_given_cvrtime(const char *server, const char *client, time64_t time);

/*
** The members of the cover of time (or of the cover cvrid): the PIT save
** sets first, then the conventional ones. Null (printed) when there are
** none. Caller frees with ss_lst_free.
*/
ss_lst *fetchall_given_cvrtime(const char *server, const char *client, time64_t time, int flag);
ss_lst *fetchall_given_cvrssid(const char *server, const char *client, int flag, const ssid_t *cvrid);
/*
** The PIT, resp. first conventional, member of the cover cvrid; without
** such a cover the save set cvrid itself when it is of that kind.
*/
ss_t *fetchpit_given_cvrssid(const char *server, const char *client, int flag, const ssid_t *cvrid);
ss_t *fetchss_given_cvrssid(const char *server, const char *client, int flag, const ssid_t *cvrid);
/* The cover id in ss's "*coverid"; the zero id when there is none (or, printed, for a null ss). */
kpui_t fetchcvr_id_given_ss(const ss_t *ss);
