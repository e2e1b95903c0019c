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

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>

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

/* ---- covers of a snapshot ---- */

/* The messages of one cover collector. */
struct cover_family {
    family f;
    int missing_id;
    const char *missing;
    int nosnap_id;
    int nosnap_code;
    const char *nosnap; /* (server, id) */
    int nocover_id;
    int nocover_code;
    const char *nocover; /* (id) */
};

static const cover_family Snapid_covers = {
    {138085, "Unable to fetch the list of cover save-sets for a given snapshot ID: %s.\n", 86563,
     "Unable to fetch the list of cover save-sets for a given snapshot ID: the media database is not "
     "responding.\n",
     0, nullptr},
    86564,
    "Unable to fetch the list of cover save-sets for a given snapshot ID: the snapshot ID is missing.\n",
    3880,
    85004,
    "No snap-sets found in BQ server [%s] for snapid of [%s]",
    86567,
    55000,
    "Unable to find cover save-sets for given cover snapid of [%s].\n"};

static const cover_family Session_covers = {
    {138086, "Unable to fetch the list of cover save sets: %s.\n", 86568,
     "Unable to fetch the list of cover save sets: the media database is not responding.\n", 0, nullptr},
    86569,
    "Unable to fetch the list of cover save sets: the snapshot session pointer is missing.\n",
    47350,
    85004,
    "No snap-sets found in BQ server [%s] for snapsession of [%s]",
    86570,
    85004,
    "Failed to find cover save-sets for given cover snapsession of [%s].\n"};

static const cover_family Session_ss_covers = {
    {138087, "Unable to fetch the list of cover save-sets for given snapshot session ID: %s.\n", 86571,
     "Unable to fetch the list of cover save-sets for given snapshot session ID: the media database is not "
     "responding.\n",
     0, nullptr},
    86572,
    "Unable to fetch the list of cover save-sets for given snapshot session ID: the snapshot session ID is "
    "missing.\n",
    47350,
    85004,
    "No snap-sets found in BQ server [%s] for snapsession of [%s]",
    86570,
    85004,
    "Failed to find cover save-sets for given cover snapsession of [%s].\n"};

static const char *host_or_empty(const char *s)
{
    return s != nullptr ? s : "";
}

/* The covers of the save sets that q finds for client over all times. */
static ss_lst *covers_of(const cover_family &c, const char *server, const char *client, const char *name,
                         const char *key, const char *id, bool snapsets_only)
{
    if (id == nullptr) {
        msg_print(c.missing_id, 85002, MSG_DEST_STDERR, c.missing);
        return nullptr;
    }
    if (!select_db(server, c.f)) return nullptr;
    attrlist q = attrlist_build(key, id, nullptr, nullptr);
    if (snapsets_only) attrlist_set(&q, "*snapset", "Yes");
    ssr_rslt *r = range_query(client, name, q, 0, 0, 0, 1);
    attrlist_free(q);
    if (r == nullptr) return nullptr;
    if (r->status != MMDB_STATUS_OK) {
        msg_post(MSG_DEST_STDERR, &r->err);
        free_result(r);
        return nullptr;
    }
    int n = ss_lst_count(r->ss_list);
    if (n == 0) {
        msg_print(c.nosnap_id, c.nosnap_code, MSG_DEST_STDERR, c.nosnap, STX_KIND_HOST, host_or_empty(server),
                  STX_KIND_TEXT, id);
        free_result(r);
        return nullptr;
    }
    ssid_t *ids = (ssid_t *)calloc((size_t)n, sizeof(ssid_t));
    if (ids == nullptr) {
        int e = errno;
        msg_print(86565, 15000 + e, MSG_DEST_STDERR,
                  "Unable to allocate memory while fetching a list of cover save-sets: %s\n",
                  STX_KIND_ERRTEXT, strerror(e));
        free_result(r);
        return nullptr;
    }
    int k = 0;
    for (ss_lst *l = r->ss_list; l != nullptr; l = l->next) {
        if (l->ss == nullptr) continue;
        const char *cid = attrlist_getvalue(l->ss->ss_al, "*coverid");
        if (cid == nullptr || string_to_kpui(cid, &ids[k], nullptr) < 0) {
            msg_print(86566, 85002, MSG_DEST_STDERR,
                      "Found a snap-set without cover. This should not happen.\n");
            free(ids);
            free_result(r);
            return nullptr;
        }
        if (KP_DEBUG_ON(2)) debugprintf("Found cvsssid of [%s]\n", cid);
        k++;
    }
    free_result(r);
    ss_lst *covers = fetchcvr_ids((uint32_t)k, ids, 1);
    free(ids);
    if (covers == nullptr)
        msg_print(c.nocover_id, c.nocover_code, MSG_DEST_STDERR, c.nocover, STX_KIND_TEXT, id);
    return covers;
}

ss_lst *fetchcvrs_given_snapid(const char *server, const char *client, const char *name, const char *snapid)
{
    return covers_of(Snapid_covers, server, client, name, "*snapid", snapid, true);
}

ss_lst *fetchcvrs_given_snapsession(const char *server, const char *client, const char *name,
                                    const char *session)
{
    return covers_of(Session_covers, server, client, name, "*snap_sessionid", session, true);
}

ss_lst *fetchss_given_snapsession(const char *server, const char *client, const char *name,
                                  const char *session)
{
    return covers_of(Session_ss_covers, server, client, name, "*snap_sessionid", session, false);
}

static const family Cvr_for_ssid_family = {
    138088, "Unable to fetch the list of cover save-sets: %s.\n",
    86573,  "Unable to fetch the list of cover save-sets: the media database is not responding.\n",
    0,      nullptr};

static std::string id_text(const ssid_t *id)
{
    char b[KPUI_STRING_SIZE] = "";
    if (id != nullptr) kpui_to_string(id, b, 2);
    return b;
}

ss_t *fetchcvr_for_ssid(const char *server, const ssid_t *ssid)
{
    if (ssid == nullptr || kpui_is_zeroid(ssid)) {
        msg_print(86574, 85002, MSG_DEST_STDERR,
                  "Unable to fetch the list of cover save-sets: the snap-set or save-set ID is incorrect.\n");
        return nullptr;
    }
    if (!select_db(server, Cvr_for_ssid_family)) return nullptr;
    std::string t = id_text(ssid);
    ss_t *ss = fetchss_id(ssid, 1);
    if (ss == nullptr) {
        msg_print(3884, 85004, MSG_DEST_STDERR, "No save-set found in media database for [%s].\n",
                  STX_KIND_TEXT, t.c_str());
        return nullptr;
    }
    kpui_t cid = Zero_kpui;
    const char *v = attrlist_getvalue(ss->ss_al, "*coverid");
    bool ok = v != nullptr && string_to_kpui(v, &cid, nullptr) >= 0;
    ss_free(ss);
    if (!ok) {
        msg_print(3885, 82002, MSG_DEST_STDERR, "Given ssid [%s] does not contain any cover set reference.\n",
                  STX_KIND_TEXT, t.c_str());
        return nullptr;
    }
    return fetchcvr_id(&cid, 1);
}

/* ---- members of a snapshot session ---- */

#define SESSION_WINDOW 604800 /* seconds either side of the session's time */

static const family Session_family = {
    138089,
    "Unable to fetch all save-sets records within a given snapshot session: %s.\n",
    86578,
    "Unable to fetch all save-sets records within a given snapshot session: the media database is not "
    "responding.\n",
    0,
    nullptr};

static bool hosts_given(const char *server, const char *client)
{
    if (server == nullptr || *server == '\0') {
        msg_print(
            86575, 85002, MSG_DEST_STDERR,
            "Unable to fetch all save-sets records within a given snapshot session: the Brellix server host "
            "name is missing.\n");
        return false;
    }
    if (client == nullptr || *client == '\0') {
        msg_print(
            86576, 85002, MSG_DEST_STDERR,
            "Unable to fetch all save-sets records within a given snapshot session: the Brellix client host "
            "name is missing.\n");
        return false;
    }
    return true;
}

ssr_rslt *fetchall_for_session_given_snapsession(const char *server, const char *client, time64_t time,
                                                 const char *session)
{
    if (!hosts_given(server, client)) return nullptr;
    if (session == nullptr) {
        msg_print(
            86580, 85002, MSG_DEST_STDERR,
            "Unable to fetch all save-sets records within a given snapshot session: the snap session pointer "
            "is missing.\n");
        return nullptr;
    }
    if (!select_db(server, Session_family)) return nullptr;
    attrlist q = attrlist_build("*snap_sessionid", session, nullptr, nullptr);
    time64_t from = time != 0 ? time - SESSION_WINDOW : 0;
    time64_t to = time != 0 ? time + SESSION_WINDOW : 0;
    ssr_rslt *r = range_query(client, nullptr, q, from, to, 0, 1);
    attrlist_free(q);
    if (r == nullptr) return nullptr;
    if (r->status != MMDB_STATUS_OK) {
        msg_post(MSG_DEST_STDERR, &r->err);
        free_result(r);
        return nullptr;
    }
    if (ss_lst_count(r->ss_list) == 0) {
        msg_print(47350, 85004, MSG_DEST_STDERR,
                  "No snap-sets found in BQ server [%s] for snapsession of [%s]", STX_KIND_HOST, server,
                  STX_KIND_TEXT, session);
        free_result(r);
        return nullptr;
    }
    return r;
}

/* The session of ss ("unknown" for an attribute without value), or null when it has none. */
static bool session_of(const ss_t *ss, std::string *out)
{
    attr *a = attrlist_find(ss->ss_al, "*snap_sessionid");
    if (a == nullptr) return false;
    *out = a->values != nullptr ? a->values->text : "unknown";
    return true;
}

ssr_rslt *fetchall_for_session_given_sstime(const char *server, const char *client, time64_t time)
{
    if (!hosts_given(server, client)) return nullptr;
    if (time == 0) {
        msg_print(
            86577, 85002, MSG_DEST_STDERR,
            "Unable to fetch all save-sets records within a given snapshot session: the save-set savetime is "
            "zero.\n");
        return nullptr;
    }
    if (!select_db(server, Session_family)) return nullptr;
    char when[32];
    time_text(time, when, sizeof when);
    ss_t *ss = fetchss_time(client, time, 1);
    if (ss == nullptr) {
        msg_print(47352, 85004, MSG_DEST_STDERR, "No saveset found in BQ server [%s] for time of [%s].\n",
                  STX_KIND_HOST, server, STX_KIND_TIME, when);
        return nullptr;
    }
    std::string session;
    bool has = session_of(ss, &session);
    ss_free(ss);
    if (!has) {
        msg_print(47353, 82002, MSG_DEST_STDERR, "No snap attribute set for saveset time [%s]\n",
                  STX_KIND_TIME, when);
        return nullptr;
    }
    return fetchall_for_session_given_snapsession(server, client, time, session.c_str());
}

ssr_rslt *fetchall_for_session_given_cvrtime(const char *server, const char *client, time64_t time)
{
    if (!hosts_given(server, client)) return nullptr;
    if (time == 0) {
        msg_print(86579, 85002, MSG_DEST_STDERR,
                  "Unable to fetch all save-sets records within a given snapshot session: the cover save-set "
                  "savetime is zero.\n");
        return nullptr;
    }
    if (!select_db(server, Session_family)) return nullptr;
    char when[32];
    time_text(time, when, sizeof when);
    ss_t *cover = fetchcvr_given_cvrtime(server, client, time, 1);
    if (cover == nullptr) {
        msg_print(47354, 85004, MSG_DEST_STDERR, "Could not find cover saveset for time '%s'\n",
                  STX_KIND_TIME, when);
        return nullptr;
    }
    std::string session;
    bool has = session_of(cover, &session);
    ss_free(cover);
    if (!has) {
        msg_print(47355, 85002, MSG_DEST_STDERR, "No snap attribute set for cover time '%s'\n", STX_KIND_TIME,
                  when);
        return nullptr;
    }
    return fetchall_for_session_given_snapsession(server, client, time, session.c_str());
}

/* ---- members of a cover ---- */

static const family All_family = {
    138092,
    "Unable to fetch all save-sets records that are contained within given cover save-set: %s.\n",
    86595,
    "Unable to fetch all save-sets records that are contained within given cover save-set: the media "
    "database is "
    "not responding.\n",
    86596,
    "Unable to fetch all save-sets records that are contained within given cover save-set: the cover "
    "savetime "
    "passed is incorrect.\n"};

/* The members of key of the cover of time; *failed when the query failed (its error posted). */
static ss_lst *members(const char *client, const char *key, time64_t time, int flag, bool *failed)
{
    *failed = false;
    attrlist q = attrlist_build(key, "Yes", nullptr, nullptr);
    ssr_rslt *r = range_query(client, nullptr, q, time, time, 0, flag);
    attrlist_free(q);
    if (r == nullptr) {
        *failed = true;
        return nullptr;
    }
    if (r->status != MMDB_STATUS_OK) {
        msg_post(MSG_DEST_STDERR, &r->err);
        free_result(r);
        *failed = true;
        return nullptr;
    }
    ss_lst *l = r->ss_list;
    r->ss_list = nullptr;
    free_result(r);
    return l;
}

ss_lst *fetchall_given_cvrtime(const char *server, const char *client, time64_t time, int flag)
{
    if (bad_cover_time(time)) {
        msg_print(All_family.badtime_id, 85002, MSG_DEST_STDERR, All_family.badtime);
        return nullptr;
    }
    if (!select_db(server, All_family)) return nullptr;
    char when[32];
    time_text(time, when, sizeof when);
    bool failed;
    ss_lst *pits = members(client, "fetch snapshots only", time, flag, &failed);
    if (failed) return nullptr;
    ss_lst *convs = members(client, "fetch backup copies only", time, flag, &failed);
    if (failed) {
        ss_lst_free(pits);
        return nullptr;
    }
    if (pits == nullptr && KP_DEBUG_ON(2))
        debugprintf("no snap-set in BQ Server [%s] for time of [%s].\n", host_or_empty(server), when);
    if (convs == nullptr && KP_DEBUG_ON(2))
        debugprintf("no save-sets in BQ Server [%s] for time of [%s].\n", host_or_empty(server), when);
    if (pits == nullptr && convs == nullptr) {
        msg_print(41928, 85004, MSG_DEST_STDERR, "No save-sets found in BQ server [%s] for time of [%s].\n",
                  STX_KIND_HOST, host_or_empty(server), STX_KIND_TIME, when);
        return nullptr;
    }
    ss_lst_append(&pits, convs);
    return pits;
}

ss_lst *fetchall_given_cvrssid(const char *server, const char *client, int flag, const ssid_t *cvrid)
{
    if (cvrid == nullptr || kpui_is_zeroid(cvrid)) {
        msg_print(86598, 85002, MSG_DEST_STDERR,
                  "Unable to fetch all save-sets records that are contained within given cover save-set: the "
                  "save-set's SSID is incorrect.\n");
        return nullptr;
    }
    if (!select_db(server, All_family)) return nullptr;
    ss_t *cover = fetchcvr_id(cvrid, 1);
    if (cover == nullptr) {
        msg_print(3898, 85004, MSG_DEST_STDERR, "No cover save-set found in media database for [%s].\n",
                  STX_KIND_TEXT, id_text(cvrid).c_str());
        return nullptr;
    }
    time64_t t = cover->ss_time;
    ss_free(cover);
    return fetchall_given_cvrtime(server, client, t, flag);
}

/* What sets the by-id PIT and conventional lookups apart. */
struct by_id_kind {
    const member_kind *k;
    int badid_id;
    const char *badid;
    int nocover_id;
    const char *nocover; /* (server, id) */
    const char *direct_trace;
    int none_id;
    const char *none; /* (id) */
    int wrong_id;
    int wrong_code;
    const char *wrong; /* (id) */
};

static const by_id_kind Pit_by_id = {
    &Pit_kind,
    86591,
    "Unable to fetch the snap-set contained within given cover save-set: the save-set's SSID passed is "
    "incorrect.\n",
    3890,
    "Cover-ssid based query did not find any snap-sets in server [%s] for ssid of [%s].\n",
    "Will attempt fetching snap-set directly.\n",
    3884,
    "No save-set found in media database for [%s].\n",
    3891,
    85002,
    "Save-set corresponding to given ssid = [%s] is not a snap-set.\n"};

static const by_id_kind Ss_by_id = {
    &Ss_kind,
    86594,
    "Unable to fetch the first available conventional save-set record contained within given cover save-set: "
    "the save-set's SSID is missing.\n",
    3894,
    "Cover-time based query did not find any save-sets in server [%s] for ssid of [%s].\n",
    "Will attempt fetching save-sets directly.\n",
    3895,
    "No BQ save-set found in media database for [%s].\n",
    3896,
    81000,
    "SS found for given ssid [%s] is either a snap-set or cover-set.\n"};

static ss_t *member_given_cvrssid(const by_id_kind &b, const char *server, const char *client, int flag,
                                  const ssid_t *cvrid)
{
    if (cvrid == nullptr || kpui_is_zeroid(cvrid)) {
        msg_print(b.badid_id, 85002, MSG_DEST_STDERR, b.badid);
        return nullptr;
    }
    if (!select_db(server, *b.k->f)) return nullptr;
    std::string t = id_text(cvrid);
    ss_t *cover = fetchcvr_id(cvrid, 1);
    if (cover != nullptr) {
        time64_t when = cover->ss_time;
        ss_free(cover);
        return member_given_time(*b.k, server, client, when, flag);
    }
    msg_print(b.nocover_id, 84004, MSG_DEST_STDERR, b.nocover, STX_KIND_HOST, host_or_empty(server),
              STX_KIND_TEXT, t.c_str());
    if (Debug >= 0) debugprintf("%s", b.direct_trace);
    ss_t *ss = fetchss_id(cvrid, 1);
    if (ss == nullptr) {
        msg_print(b.none_id, 85004, MSG_DEST_STDERR, b.none, STX_KIND_TEXT, t.c_str());
        return nullptr;
    }
    if (b.k->direct_ok(ss)) return ss;
    msg_print(b.wrong_id, b.wrong_code, MSG_DEST_STDERR, b.wrong, STX_KIND_TEXT, t.c_str());
    ss_free(ss);
    return nullptr;
}

ss_t *fetchpit_given_cvrssid(const char *server, const char *client, int flag, const ssid_t *cvrid)
{
    return member_given_cvrssid(Pit_by_id, server, client, flag, cvrid);
}

ss_t *fetchss_given_cvrssid(const char *server, const char *client, int flag, const ssid_t *cvrid)
{
    return member_given_cvrssid(Ss_by_id, server, client, flag, cvrid);
}

kpui_t fetchcvr_id_given_ss(const ss_t *ss)
{
    kpui_t id = Zero_kpui;
    if (ss == nullptr) {
        msg_print(
            86603, 82002, MSG_DEST_STDERR,
            "Unable to fetch the cover SSID for a given save-set record: the save-set record is missing.\n");
        return id;
    }
    if (ss->ss_al == nullptr) {
        if (KP_DEBUG_ON(2)) debugprintf("ss_al is NULL.\n");
        return id;
    }
    const char *v = attrlist_getvalue(ss->ss_al, "*coverid");
    if (v == nullptr) return id;
    if (KP_DEBUG_ON(5)) debugprintf("cvr ssid val is [%s].\n", v);
    if (string_to_kpui(v, &id, nullptr) < 0) id = Zero_kpui;
    return id;
}
