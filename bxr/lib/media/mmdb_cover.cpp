/*
** The cover save set of a save time, by a range query of cover records.
*/
#include "bxr/lib/media/mmdb_cover.h"

#include "bxr/lib/media/mmdb_conn.h"
#include "bxr/lib/media/mmdb_reply.h"
#include "bxr/lib/media/mmdb_ss.h"
#include "liblocal/kp_msgprint.h"

#include <stdio.h>

ss_t *fetchcvr_given_cvrtime(const char *server, const char *client, time64_t time, int flag)
{
    if (time <= 0) {
        msg_print(86609, 85002, MSG_DEST_STDERR,
                  "Unable to fetch cover save-set record for a given savetime: the cover savetime passed is "
                  "incorrect.\n");
        return nullptr;
    }
    mmdb_control(0);
    mmdb_server(server);
    attrlist q = attrlist_build("*coverset", "Yes", nullptr, "cover no mask", "Yes", nullptr, nullptr);
    mmdb_range range = {time, time, 0};
    int more = 0;
    ss_lst *l = fetchss_range(client, nullptr, q, &range, -1, nullptr, nullptr, (bool_t)flag, &more);
    attrlist_free(q);
    ss_t *ss = ss_lst_take_first(l);
    if (ss != nullptr) return ss;
    errinfo *e = mmdb_get_error();
    char when[32];
    snprintf(when, sizeof when, "%lld", (long long)time);
    if (e != nullptr)
        msg_print(138094, 85002, MSG_DEST_STDERR, "Unable to fetch cover save-set record for a given savetime: %s.\n",
                  STX_KIND_ERRTEXT, e->text != nullptr ? e->text : "");
    else
        msg_print(31957, 85004, MSG_DEST_STDERR, "No cover-sets found in BQ server [%s] for time of [%s].\n",
                  STX_KIND_HOST, server != nullptr ? server : "", STX_KIND_TIME, when);
    err_free(e);
    return nullptr;
}
