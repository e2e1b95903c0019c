/*
** Cover-set queries: a snapshot backup's save sets point to their cover
** through "*coverid"; the media database answers the member queries by the
** keys "fetch snapshots only", "fetch backup copies only" and "cover no mask".
*/
#include "bxr/lib/media/mmdb_cover.h"

#include "bxr/lib/media/mmdb_conn.h"
#include "bxr/lib/media/mmdb_reply.h"
#include "bxr/lib/media/mmdb_ss.h"
#include "bxr/lib/rap/rap_i18n.h"
#include "liblocal/debug.h"
#include "liblocal/kp_kpui.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"
#include "rpc/lib/xdr_untyped.h"

#include <stdio.h>

/* ---- kinds ---- */

/* The record's attribute name counts only when it exists, has a value and reads true. */
static int kind_attr(const ss_t *ss, const char *name)
{
    attr *a = attrlist_find(ss->ss_al, name);
    return a != nullptr && a->values != nullptr && attr_to_bool(a, 1);
}

int is_pitss(const ss_t *ss)
{
    if (ss == nullptr) {
        msg_print(86601, 82002, MSG_DEST_STDERR,
                  "Unable to find out whether a given save-set record is a snapshot save-set: the save-set "
                  "record is missing.\n");
        return 0;
    }
    return kind_attr(ss, "*snapset");
}

int is_cvrss(const ss_t *ss)
{
    if (ss == nullptr) {
        msg_print(
            86599, 82002, MSG_DEST_STDERR,
            "Unable to find out whether a given save-set record is a cover save-set: the save-set record "
            "is missing.\n");
        return 0;
    }
    return kind_attr(ss, "*coverset");
}

int is_metass(const ss_t *ss)
{
    if (ss == nullptr) {
        msg_print(86600, 82002, MSG_DEST_STDERR,
                  "Unable to find out whether a given save-set record is a stream metadata save-set: the "
                  "save-set record is missing.\n");
        return 0;
    }
    return kind_attr(ss, "*stream_metadata");
}

int is_metadatass(const ss_t *ss)
{
    if (ss == nullptr) {
        msg_print(86602, 82002, MSG_DEST_STDERR,
                  "Unable to find out whether a given save-set record is a per-stream metadata save-set: the "
                  "save-set record is missing.\n");
        return 0;
    }
    return kind_attr(ss, "*stream_metadata");
}

int is_savess(const ss_t *ss)
{
    if (ss == nullptr) {
        msg_print(
            86597, 82002, MSG_DEST_STDERR,
            "Unable to find out whether a given save-set is traditional-rollover: the save-set record is "
            "missing.\n");
        return 0;
    }
    return !kind_attr(ss, "*snapset") && !kind_attr(ss, "*coverset") && !kind_attr(ss, "*stream_metadata");
}

/* ---- common steps ---- */

/* The messages of one query family: database error, not responding, bad cover time. */
struct family {
    int dberr_id;
    const char *dberr;
    int down_id;
    const char *down;
    int badtime_id;
    const char *badtime;
};

static const family Pit_family = {
    138090,
    "Unable to fetch the snap-set contained within given cover save-set: %s.\n",
    86589,
    "Unable to fetch the snap-set contained within given cover save-set: the media database is not "
    "responding.\n",
    86590,
    "Unable to fetch the snap-set contained within given cover save-set: the cover savetime is incorrect.\n"};

static const family Ss_family = {
    138091,
    "Unable to fetch the first available conventional save-set record contained within given cover save-set: "
    "%s.\n",
    86592,
    "Unable to fetch the first available conventional save-set record contained within given cover save-set: "
    "the media database is not responding.\n",
    86593,
    "Unable to fetch the first available conventional save-set record contained within given cover save-set: "
    "the cover savetime passed is incorrect.\n"};

static const family Meta_family = {
    138093,
    "Unable to fetch the stream metadata save set for a given snapshot session ID: %s.\n",
    86607,
    "Unable to fetch the stream metadata save set for a given snapshot session ID: the media database is not "
    "responding.\n",
    0,
    nullptr};

/* Prints e (or nothing) with the family's database-error form. */
static void print_dberr(const family &f, errinfo *e)
{
    msg_print(f.dberr_id, 85002, MSG_DEST_STDERR, f.dberr, STX_KIND_ERRTEXT,
              e != nullptr && e->text != nullptr ? e->text : "");
}

/* Selects server's media database; false (reported) when it does not answer. */
static bool select_db(const char *server, const family &f)
{
    mmdb_control(0);
    mmdb_server(server);
    if (mmdb_getstatus() >= 0) return true;
    errinfo *e = mmdb_get_error();
    if (e != nullptr)
        print_dberr(f, e);
    else
        msg_print(f.down_id, 85002, MSG_DEST_STDERR, f.down);
    err_free(e);
    return false;
}

static bool bad_cover_time(time64_t t)
{
    return t <= 0 || t == 2147483647;
}

static void time_text(time64_t t, char *buf, size_t size)
{
    snprintf(buf, size, "%lld", (long long)t);
}

static void free_result(ssr_rslt *r)
{
    if (r != nullptr) __krzm_xdr_free_pointer(xdr_untyped<ssr_rslt, xdr_ssr_rslt>, r);
}

/* The range query of the client's save sets with q from..to, at most count (0 all). */
static ssr_rslt *range_query(const char *client, const char *name, attrlist q, time64_t from, time64_t to,
                             uint64_t count, int flag)
{
    mmdb_range range = {from, to, count};
    return old_fetchss_range(client, name, q, &range, 0, nullptr, &Zero_kpui, (bool_t)flag);
}

/*
** Takes the first save set out of a result; null (the result's error posted
** when the query failed) when there is none. The result is freed.
*/
static ss_t *take_first(ssr_rslt *r, bool *failed)
{
    *failed = false;
    if (r == nullptr) {
        *failed = true;
        return nullptr;
    }
    ss_t *ss = nullptr;
    if (r->status != MMDB_STATUS_OK) {
        if (r->err.code != 0) {
            msg_post(MSG_DEST_STDERR, &r->err);
            *failed = true;
        }
    } else if (r->ss_list != nullptr) {
        ss = r->ss_list->ss;
        r->ss_list->ss = nullptr;
    }
    free_result(r);
    return ss;
}

/* ---- by cover time ---- */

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
        msg_print(138094, 85002, MSG_DEST_STDERR,
                  "Unable to fetch cover save-set record for a given savetime: %s.\n", STX_KIND_ERRTEXT,
                  e->text != nullptr ? e->text : "");
    else
        msg_print(31957, 85004, MSG_DEST_STDERR, "No cover-sets found in BQ server [%s] for time of [%s].\n",
                  STX_KIND_HOST, server != nullptr ? server : "", STX_KIND_TIME, when);
    err_free(e);
    return nullptr;
}

/* What sets the PIT and the conventional query apart. */
struct member_kind {
    const family *f;
    const char *key;                  /* the member key of the query */
    int (*is_wanted)(const ss_t *ss); /* the kind the cover query must give */
    int (*direct_ok)(const ss_t *ss); /* the kind a direct read may give */
    int notfound_id;                  /* the cover query found nothing */
    const char *notfound;
    int direct_none_id; /* the direct read found nothing */
    const char *direct_none;
    const char *direct_trace; /* before the direct read */
};

/* A save set read directly stands for the conventional member unless it is a PIT or a cover. */
static int neither_pit_nor_cover(const ss_t *ss)
{
    return !is_pitss(ss) && !is_cvrss(ss);
}

static const member_kind Pit_kind = {
    &Pit_family,
    "fetch snapshots only",
    is_pitss,
    is_pitss,
    31958,
    "Cover-time based query did not find any snap-sets in server [%s] for time of [%s].\n",
    31959,
    "No snap-sets found in BQ server [%s] for time of [%s].\n",
    "Will attempt fetching snap-set directly.\n"};

static const member_kind Ss_kind = {
    &Ss_family,
    "fetch backup copies only",
    is_savess,
    neither_pit_nor_cover,
    31960,
    "Cover-time based query did not find any save-sets in server [%s] for time of [%s].\n",
    31961,
    "No save-sets found in BQ server [%s] for time of [%s].\n",
    "Will attempt fetching save-set directly.\n"};

/*
** The first member of the cover of time when it is of the wanted kind;
** without members, the client's save set of that very time if its kind fits.
*/
static ss_t *member_given_time(const member_kind &k, const char *server, const char *client, time64_t time,
                               int flag)
{
    if (bad_cover_time(time)) {
        msg_print(k.f->badtime_id, 85002, MSG_DEST_STDERR, k.f->badtime);
        return nullptr;
    }
    if (!select_db(server, *k.f)) return nullptr;
    attrlist q = attrlist_build(k.key, "Yes", nullptr, nullptr);
    bool failed;
    ss_t *ss = take_first(range_query(client, nullptr, q, time, time, 0, flag), &failed);
    attrlist_free(q);
    if (failed) return nullptr;
    if (ss != nullptr) {
        if (k.is_wanted(ss)) return ss;
        ss_free(ss);
        return nullptr;
    }
    char when[32];
    time_text(time, when, sizeof when);
    const char *host = server != nullptr ? server : "";
    msg_print(k.notfound_id, 84004, MSG_DEST_STDERR, k.notfound, STX_KIND_HOST, host, STX_KIND_TIME, when);
    debugprintf("%s", k.direct_trace);
    ss = fetchss_time(client, time, 1);
    if (ss == nullptr) {
        msg_print(k.direct_none_id, 85004, MSG_DEST_STDERR, k.direct_none, STX_KIND_HOST, host, STX_KIND_TIME,
                  when);
        return nullptr;
    }
    if (k.direct_ok(ss)) return ss;
    if (KP_DEBUG_ON(2)) {
        if (&k == &Pit_kind) {
            debugprintf("SS is found given time [%s] but is not a snap-set.", when);
        } else {
            char id[KPUI_STRING_SIZE];
            debugprintf("SS [%s] is found given time [%s] but is either a snap-set or cover-set.\n",
                        kpui_to_string(&ss->ss_ssid, id, 1), when);
        }
    }
    ss_free(ss);
    return nullptr;
}

ss_t *fetchpit_given_time(const char *server, const char *client, time64_t time, int flag)
{
    return member_given_time(Pit_kind, server, client, time, flag);
}

ss_t *fetchss_given_time(const char *server, const char *client, time64_t time, int flag)
{
    return member_given_time(Ss_kind, server, client, time, flag);
}

/* ---- stream metadata of a session ---- */

ss_t *fetch_metadata_given_snapsession(const char *server, const char *client, const char *session)
{
    if (server == nullptr || *server == '\0') {
        msg_print(86604, 85002, MSG_DEST_STDERR,
                  "Unable to fetch the stream metadata save set for a given snapshot session ID: the Brellix "
                  "server host name is missing.\n");
        return nullptr;
    }
    if (client == nullptr || *client == '\0') {
        msg_print(86605, 85002, MSG_DEST_STDERR,
                  "Unable to fetch the stream metadata save set for a given snapshot session ID: the Brellix "
                  "client host name is missing.\n");
        return nullptr;
    }
    if (session == nullptr) {
        msg_print(86606, 85002, MSG_DEST_STDERR,
                  "Unable to fetch the stream metadata save set for a given snapshot session ID: the snap "
                  "session pointer is missing.\n");
        return nullptr;
    }
    if (!select_db(server, Meta_family)) return nullptr;
    attrlist q =
        attrlist_build("*snap_sessionid", session, nullptr, "*stream_metadata", "Yes", nullptr, nullptr);
    bool failed;
    ss_t *ss = take_first(range_query(client, nullptr, q, 0, 0, 1, 1), &failed);
    attrlist_free(q);
    if (ss == nullptr && !failed)
        msg_print(47350, 85004, MSG_DEST_STDERR,
                  "No snap-sets found in BQ server [%s] for snapsession of [%s]", STX_KIND_HOST, server,
                  STX_KIND_TEXT, session);
    return ss;
}
