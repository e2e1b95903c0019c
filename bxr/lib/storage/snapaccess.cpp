/*
** Snapshot access checks and server lookups: the user's identity asked of
** the server, its administrator list and privileges, NAS device resources
** with their deciphered credentials, and the index's metadata records.
*/
#include "bxr/lib/storage/snapaccess.h"

#include "bxr/lib/media/index.h"
#include "bxr/lib/media/mmdb_cover.h"
#include "bxr/lib/media/mmdb_reply.h"
#include "bxr/lib/media/snooze.h"
#include "bxr/lib/rap/bxr_auth.h"
#include "bxr/lib/rap/rapcrypt.h"
#include "bxr/lib/resdb/rdz.h"
#include "bxr/lib/resdb/svcdb.h"
#include "bxr/lib/restype/reqauth.h"
#include "bxr/lib/rm/rmconn.h"
#include "bxr/lib/storage/snapsvc.h"
#include "liblocal/debug.h"
#include "liblocal/kp_alloc.h"
#include "liblocal/kp_inet.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"
#include "rpc/lib/xdr_untyped.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

namespace
{

#define IDENTITY_TRIES 5 /* asks of the user's identity while the server answers a retryable error */

errinfo *invalid_input()
{
    return msg_create(47367, 15022, "Invalid input arguments\n");
}

// The identity of the user asking server, asked again while the answer is retryable.
errinfo *identity(const char *server, krzmauth_parms *out)
{
    errinfo *err = nullptr;
    for (int i = 0; i < IDENTITY_TRIES; i++) {
        err_free(err);
        memset(out, 0, sizeof *out);
        err = krzm_parms(server, nullptr, "bxrd", nullptr, 4, nullptr, out);
        if (err == nullptr || !snap_identity_retryable(err->code)) return err;
        free_krzmauth_parms(out);
        if (i + 1 < IDENTITY_TRIES) snooze(1);
    }
    return err;
}

const char *text_of(const errinfo *e)
{
    return e != nullptr && e->text != nullptr ? e->text : "";
}

} // namespace

int snap_identity_retryable(int code)
{
    if (code == -13) return 1;
    if ((code / 1000) % 10 == 3) return 1;
    return code >= 20000 && code <= 29999 && code % 1000 == 8;
}

errinfo *snap_admin_check(const char *server, const krzmauth_parms *user)
{
    if (KP_DEBUG_ON(2)) debugprintf("Peeping into server '%s' for User group Information..\n", server);
    attrlist q = attrlist_build("type", "BXR usergroup", nullptr, "name", "Administrators", nullptr, nullptr);
    attrlist w = attrlist_build("users", nullptr, nullptr);
    reslist *l = nullptr;
    errinfo *err = bxr_resdb_query_count(server, q, w, BXR_ALL_RESOURCES, &l);
    attrlist_free(q);
    attrlist_free(w);
    if (err != nullptr) return err;
    attr *users = l != nullptr ? attrlist_find(l->rl_attrs, "users") : nullptr;
    if (users == nullptr || users->values == nullptr) {
        reslist_free(l);
        return msg_create(
            47366, 12013,
            "User Groups Information missing from server[%s]. Rejecting the administrator-snapshot "
            "request.\n",
            STX_KIND_HOST, server);
    }
    if (Debug >= 3)
        for (val *v = users->values; v != nullptr; v = v->next)
            fprintf(stderr, "%s\n", v->text);
    err = check_acl_access(user, users->values, "administrator", 0);
    reslist_free(l);
    if (err != nullptr)
        msg_print(87010, 15013, MSG_DEST_STDERR,
                  "User \"%s\" on \"%s\" is not in the administrator list of \"%s\".\n", STX_KIND_USER,
                  user->user != nullptr ? user->user : "", STX_KIND_HOST,
                  user->host != nullptr ? user->host : "", STX_KIND_HOST, server);
    return err;
}

errinfo *snap_auth_acl(const char *server, const void *request)
{
    if (server == nullptr || request == nullptr) return invalid_input();
    krzmauth_parms user;
    errinfo *err = identity(server, &user);
    if (err != nullptr) return err;
    err = snap_admin_check(server, &user);
    free_krzmauth_parms(&user);
    return err;
}

int snap_user_privileged(const char *server, const krzmauth_parms *user)
{
    static const char *const needed[] = {"Operate Brellix", "Backup Local Data", "Recover Local Data"};
    bool ok = true;
    for (const char *p : needed)
        ok = ok && user_has_privilege(user, p, nullptr);
    if (ok) return 1;
    msg_print(
        88430, 15013, MSG_DEST_STDERR,
        "Checking Brellix Privileges: User %s@%s does not have \"%s\",\"%s\" and \"%s\" privileges on %s\n",
        STX_KIND_USER, user->user != nullptr ? user->user : "", STX_KIND_HOST,
        user->host != nullptr ? user->host : "", STX_KIND_TEXT, needed[0], STX_KIND_TEXT, needed[1],
        STX_KIND_TEXT, needed[2], STX_KIND_HOST, server);
    return 0;
}

int check_bq_permissions(const char *server)
{
    if (am_i_zqmora_bxrfhd()) return 1;
    if (server == nullptr) {
        msg_print(47359, 15022, MSG_DEST_STDERR, "Checking Brellix Permissions: Invalid input arguments.\n");
        return 0;
    }
    krzmauth_parms user;
    errinfo *err = identity(server, &user);
    if (err != nullptr) {
        msg_print(87008, err->code, MSG_DEST_STDERR, "Unable to check Brellix Permissions: %s\n",
                  STX_KIND_ERRTEXT, text_of(err));
        err_free(err);
        return 0;
    }
    int ok = snap_user_privileged(server, &user);
    free_krzmauth_parms(&user);
    return ok;
}

errinfo *check_valid_host(const char *host)
{
    if (KP_DEBUG_ON(3)) debugprintf("%s(): Checking for valid host/address %s\n", __func__, host ? host : "");
    if (host == nullptr) return nullptr;
    if (!kp_inet_isvalidhost(host)) {
        int e = errno != 0 ? errno : ENOENT;
        return msg_create(61239, 14000 + e, "Failed to get DNS information for host '%s': %s\n",
                          STX_KIND_HOST, host, STX_KIND_ERRTEXT, strerror(e));
    }
    if (KP_DEBUG_ON(3)) debugprintf("%s(): Found DNS entry for %s\n", __func__, host);
    return nullptr;
}

errinfo *log_brellix_message(const char *first, const char *second, const char *third)
{
    if (first == nullptr || second == nullptr || third == nullptr) return invalid_input();
    structext *m = msg_structext_create(0, "%s: %s: %s.", STX_KIND_TEXT, first, STX_KIND_TEXT, second,
                                        STX_KIND_TEXT, third);
    if (m != nullptr) bxrrm_message(m, "QWM Client");
    return nullptr;
}

namespace
{

const char *const Nas_wanted[] = {"type",
                                  "name",
                                  "NAS device management name",
                                  "NAS management user",
                                  "NAS management password",
                                  "NAS file access user",
                                  "NAS file access password",
                                  "remote user",
                                  "password"};

attrlist wanted_attrs()
{
    attrlist w = nullptr;
    for (const char *n : Nas_wanted)
        attrlist_setlist(&w, n, nullptr);
    return w;
}

char *value_copy(attrlist l, const char *name)
{
    attr *a = attrlist_find(l, name);
    return a != nullptr && a->values != nullptr ? xstrdup(a->values->text) : nullptr;
}

// The clear text of a stored password (caller overwrites and frees), or null.
char *deciphered(attrlist l, const char *name)
{
    char *v = value_copy(l, name);
    if (v == nullptr) return nullptr;
    setrapcryptkey(rap_default_key());
    rap_crypt_single(v);
    return v;
}

void put(char **out, char *value, bool secret)
{
    if (out != nullptr) {
        *out = value;
    } else if (value != nullptr) {
        if (secret) memset(value, 0, strlen(value));
        free(value);
    }
}

void trace_query(const char *what, int line)
{
    if (KP_DEBUG_ON(7)) debugprintf("%s:%d: %s\n", __FILE__, line, what);
}

} // namespace

errinfo *get_nas_management_info_from_ss(const char *server, int use_client_resource, const char *nas_host,
                                         const char *group, char **management_name, char **management_user,
                                         char **management_password, char **file_access_user,
                                         char **file_access_password, char **remote_user, char **password)
{
    for (char **o : {management_name, management_user, management_password, file_access_user,
                     file_access_password, remote_user, password})
        if (o != nullptr) *o = nullptr;
    if (server == nullptr || nas_host == nullptr) return invalid_input();
    attrlist w = wanted_attrs();
    reslist *found = nullptr;
    errinfo *err = nullptr;
    if (use_client_resource) {
        attrlist q = attrlist_build("type", "BXR client", nullptr, "name", nas_host, nullptr, "NAS device",
                                    "Yes", nullptr, nullptr);
        if (group != nullptr) attrlist_set(&q, "group", group);
        trace_query("bxr_resdb_query_count ", __LINE__);
        err = bxr_resdb_query_count(server, q, w, BXR_ALL_RESOURCES, &found);
        if (err == nullptr && found == nullptr && group != nullptr) {
            attrlist_setlist(&q, "group", nullptr);
            attrlist_free(q);
            q = attrlist_build("type", "BXR client", nullptr, "name", nas_host, nullptr, "NAS device", "Yes",
                               nullptr, nullptr);
            trace_query("bxr_resdb_query_count no-specific-group", __LINE__);
            err = bxr_resdb_query_count(server, q, w, BXR_ALL_RESOURCES, &found);
        }
        attrlist_free(q);
    }
    if (err == nullptr && found == nullptr) {
        resdb *db = nullptr;
        err = bxr_resdb_net(server, &db);
        if (err != nullptr) {
            attrlist_free(w);
            return err;
        }
        attrlist q = attrlist_build("type", "BXR NAS device", nullptr, "name", nas_host, nullptr, nullptr);
        trace_query("resdb_query no-groups", __LINE__);
        err = resdb_query(db, q, w, BXR_ALL_RESOURCES, &found);
        attrlist_free(q);
        resdb_close(&db);
    }
    attrlist_free(w);
    if (err != nullptr) {
        msg_print(53272, 52000, MSG_DEST_LOG | MSG_DEST_STDERR, "Error querying information from server.\n");
        reslist_free(found);
        return err;
    }
    if (found == nullptr) {
        errinfo *e = msg_create(20131, 52000, "Server %s does not contain any client resource for host %s\n",
                                STX_KIND_HOST, server, STX_KIND_HOST, nas_host);
        msg_post(MSG_DEST_STDERR, e);
        return e;
    }
    attrlist a = found->rl_attrs;
    const char *mn = attrlist_getvalue(a, "NAS device management name");
    put(management_name, xstrdup(mn != nullptr && *mn != '\0' ? mn : nas_host), false);
    put(management_user, value_copy(a, "NAS management user"), false);
    put(management_password, deciphered(a, "NAS management password"), true);
    put(file_access_user, value_copy(a, "NAS file access user"), false);
    put(file_access_password, deciphered(a, "NAS file access password"), true);
    put(remote_user, value_copy(a, "remote user"), false);
    put(password, deciphered(a, "password"), true);
    reslist_free(found);
    return nullptr;
}

namespace
{

#define BRC_BATCH 100     /* records of one index lookup */
#define BRC_SLOT_MIN 8192 /* bytes of a record's slot at least */
#define BRC_TAIL_ZEROS 10 /* zero bytes after the collected attributes */

void free_recs(idxrec6p *recs, uint32_t n)
{
    for (uint32_t i = 0; recs != nullptr && i < n; i++)
        if (recs[i] != nullptr) __krzm_xdr_free_pointer(xdr_untyped<idxrec6, xdr_idxrec6>, recs[i]);
    free(recs);
}

int fail(errinfo **error, errinfo *e, int msgid, const char *form, const char *server)
{
    msg_print(msgid, e != nullptr ? e->code : 0, MSG_DEST_STDERR, form, STX_KIND_HOST, server);
    if (e != nullptr) err_print(e);
    if (error != nullptr)
        *error = e;
    else
        err_free(e);
    return -1;
}

} // namespace

int get_brc_meta_for_save_time(long cover_time, const char *server, const char *client, char **buffer,
                               size_t *size, errinfo **error)
{
    if (error != nullptr) *error = nullptr;
    ss_t *pit = fetchpit_given_time(server, client, (time64_t)cover_time, 1);
    if (pit == nullptr) {
        if (Debug >= 0) debugprintf("No PIT saveset found with the specified time\n");
        return -1;
    }
    const char *a = attrlist_getvalue(pit->ss_al, "*appid");
    uint32_t appid = a != nullptr ? (uint32_t)strtoul(a, nullptr, 10) : 1;
    int64_t when = pit->ss_time;
    ss_free(pit);

    unsigned char key[32];
    memset(key, 0, sizeof key);
    krzm_auth_get_service_info(nullptr, nullptr, nullptr, key, sizeof key);
    krzm_authinit(server, "bxrindexd", 5, key);
    explicit_bzero(key, sizeof key);
    CLIENT *conn = nullptr;
    errinfo *e = index_connect(server, &conn, 3);
    if (e != nullptr) return fail(error, e, 87011, "Cannot connect to server \"%s\".\n", server);
    index_handle *h = nullptr;
    e = index_start(conn, client, appid, 0, 1, &h);
    if (e != nullptr) {
        clnt_destroy_with_auth(&conn);
        return fail(error, e, 87012, "Unable to start session with server \"%s\".\n", server);
    }
    std::string out;
    int objects = 0;
    bxrfx_last *cursor = nullptr;
    bxrfx_query q;
    index_init_query(&q, (char *)"", when, when != 0 ? BXRFX_TM_EQ : BXRFX_TM_NONE);
    for (;;) {
        uint32_t n = BRC_BATCH;
        idxrec6p *recs = nullptr;
        e = index_lookup(h, &cursor, &q, &n, &recs);
        if (e != nullptr) {
            free_recs(recs, n);
            free(cursor);
            err_free(index_end(h, 0));
            index_free_handle(h);
            clnt_destroy_with_auth(&conn);
            return fail(error, e, 87013, "Lookup to server \"%s\" failed.\n", server);
        }
        std::vector<std::string> slots(n);
        int skipped = 0;
        for (uint32_t i = 0; i < n; i++) {
            idxrec6 *r = recs[i];
            if (r == nullptr || r->sr_savetime == 0) continue;
            if (r->sr_appid != 200) {
                skipped++;
                continue;
            }
            if (KP_DEBUG_ON(5)) debugprintf("found record: %s\n", r->sr_filename ? r->sr_filename : "");
            objects++;
            if (r->sr_filename != nullptr && strstr(r->sr_filename, "/brcmeta/") != nullptr &&
                r->clientattr_val)
                slots[i].assign(r->clientattr_val, r->clientattr_len);
        }
        if (skipped > 0 && KP_DEBUG_ON(5)) debugprintf("Skipped over %d media record\n", skipped);
        for (const std::string &s : slots)
            out += s;
        free_recs(recs, n);
        if (cursor == nullptr) break;
    }
    if (KP_DEBUG_ON(1))
        debugprintf("get_brc_meta_for_save_time processed %d objects total size of %d.\n", objects,
                    (int)out.size());
    char *b = (char *)calloc(out.size() + BRC_TAIL_ZEROS, 1);
    if (b == nullptr) {
        if (Debug >= 0) debugprintf("Internal error could not allocate memory.\n");
        err_free(index_end(h, 0));
        index_free_handle(h);
        clnt_destroy_with_auth(&conn);
        return -1;
    }
    memcpy(b, out.data(), out.size());
    *buffer = b;
    *size = out.size() + BRC_TAIL_ZEROS;
    err_free(index_end(h, 0));
    index_free_handle(h);
    clnt_destroy_with_auth(&conn);
    return 0;
}
