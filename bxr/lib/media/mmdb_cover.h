/*
** Cover save sets found by their save time over the media-database client.
*/
#pragma once

#include "bxr/lib/media/mmdb_rec.h"

/*
** The cover save set of client whose save time is time, from server's media
** database (the thread's control word set to 0 and its server chosen
** first); null (a message printed) when there is none. The caller frees it
** with ss_free.
*/
ss_t *fetchcvr_given_cvrtime(const char *server, const char *client, time64_t time, int flag);
