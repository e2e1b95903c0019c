/*
** The runtime set-up of the backup-server client programs over this host's
** local agent database: port ranges from bxrexecd, the database or the
** environment, the connection-encryption flag and the local agent's server
** list, and the log details of the rolling logs.
*/
#include "bxr/lib/resdb/runtime_ladb.h"

#include "bxr/lib/authmethods.h"
#include "bxr/lib/bxr_runtime.h"
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/bxrdirs.h"
#include "bxr/lib/rap/bxr_auth.h"
#include "bxr/lib/rap/rap_state.h"
#include "bxr/lib/rap/resource.h"
#include "bxr/lib/resdb/resdb.h"
#include "bxr/lib/resdb/svcdb.h"
#include "liblocal/debug.h"
#include "liblocal/kp_alloc.h"
#include "liblocal/kp_hostcache.h"
#include "liblocal/kp_lock.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_socket.h"
#include "liblocal/kp_structext.h"
#include "liblocal/kpinit.h"
#include "rpc/lib/auth.h"
#include "rpc/lib/rpcport.h"

#include <stdlib.h>
#include <string.h>
#include <string>
#include <strings.h>
#include <unistd.h>

namespace
{

// Makes make_setup_mutex run a single time however many threads enter bxr_runtime_init first, so
// all of them lock the same mutex.
kp_once_t setup_once = KP_ONCE_INIT;
kp_mutex *setup_mutex;

// Runs at process exit. Clearing the pointer keeps a destroyed mutex from being found through
// setup_mutex.
void destroy_setup_mutex()
{
    if (setup_mutex != nullptr) kp_mutex_destroy(setup_mutex);
    setup_mutex = nullptr;
}

// A failed creation leaves setup_mutex null and is not tried again; bxr_runtime_init tests for
// that and gives up. The exit handler is registered only when there is a mutex to destroy.
void make_setup_mutex()
{
    setup_mutex = kp_mutex_new();
    if (setup_mutex != nullptr) atexit(destroy_setup_mutex);
}

// The result points into list, so it must be used or copied before list is freed. Null stands both
// for a missing attribute and for one without values; further values are ignored.
const char *first_value(attrlist list, const char *name)
{
    attr *a = attrlist_find(list, name);
    return a != nullptr && a->values != nullptr ? a->values->text : nullptr;
}

// Adds each entry of list that parses as a range to type; unparsable entries are skipped.
void add_ranges(vallist list, int type)
{
    for (val *v = list; v != nullptr; v = v->next) {
        int low = 0, high = 0;
        errinfo *e = bxrports_parse_range(v->text, &low, &high);
        // The type is 0 for service ranges and 1 for connection ranges, as load_ranges passes
        // them. A range that cannot be added is dropped as quietly as one that does not parse.
        if (e == nullptr) e = rpcport_add_range(low, high, type);
        err_free(e);
    }
}

// Excludes each entry's port; a bad entry is told and the next one follows.
void exclude_ports(vallist list)
{
    for (val *v = list; v != nullptr; v = v->next) {
        int port = 0;
        char *id = nullptr;
        errinfo *e = bxrports_parse_excluded(v->text, &port, &id);
        // Only the port matters here, so the identifier that came with the entry is released at
        // once, whether or not parsing succeeded.
        free(id);
        if (e == nullptr) e = rpcport_exclude_port((uint16_t)port);
        if (e != nullptr) {
            msg_print(101203, 54000, MSG_DEST_STDERR,
                      "Unable to exclude port (%s) from RPC port ranges: %s\n", STX_KIND_TEXT, v->text,
                      STX_KIND_ERRINFO, e);
            err_free(e);
        }
    }
}

void set_env_list(const char *name, vallist list)
{
    // When no joined text comes back the environment variable is left as it was.
    char *text = bxrports_join(list);
    if (text != nullptr) add_to_environment(name, text, 0);
    free(text);
}

// The service and connection ranges from fetch(name, &list); the first failure is returned.
template <class F> errinfo *load_ranges(F fetch)
{
    vallist svc = nullptr;
    // The first fetch comes before rpcport_init, so a source that cannot be read leaves the ranges
    // already in force untouched.
    errinfo *e = fetch("service ports", &svc);
    if (e != nullptr) return e;
    rpcport_init();
    add_ranges(svc, 0);
    // bxrports_init_from_env reads this variable and its connection counterpart back when the
    // ranges cannot be loaded, and cuts them at the commas with split_commas.
    set_env_list("BXRENV_RPCPORT_SERVICE", svc);
    vallist_free(svc);
    vallist conn = nullptr;
    // By now the service ranges are loaded and published. A failure here is still returned, but
    // does not take them back.
    e = fetch("connection ports", &conn);
    if (e != nullptr) return e;
    // One reset for both types: a second would lose the service ranges just added.
    add_ranges(conn, 1);
    set_env_list("BXRENV_RPCPORT_CONNECTION", conn);
    vallist_free(conn);
    return nullptr;
}

// Splits text at commas into a list.
vallist split_commas(const char *text)
{
    vallist out = nullptr;
    // tail is the address of the link to fill next, first the head and then the last node's next,
    // so entries keep their order without a special case for the first one.
    val **tail = &out;
    std::string s = text ? text : "";
    size_t i = 0;
    // Empty pieces are skipped and blanks are kept. With "10-20,,30" (size 9) the pieces are 0 to
    // 5, the empty one at 6, and 7 to 9; i then becomes 10 and the loop ends. Null or empty text
    // gives a null list.
    while (i <= s.size()) {
        size_t j = s.find(',', i);
        if (j == std::string::npos) j = s.size();
        if (j > i) {
            *tail = val_new(s.substr(i, j - i).c_str());
            // If no node was made, tail stays put and the next entry takes the same slot.
            if (*tail != nullptr) tail = &(*tail)->next;
        }
        i = j + 1;
    }
    return out;
}

// Compares without regard to case; a null name is no daemon. bxr_runtime_init skips the login
// token exchange for these programs.
bool is_server_daemon(const char *mast)
{
    static const char *const names[] = {"bxrd", "bxrindexd", "bxrmmdbd", "bxrjobd", "abxrd", "bxrsnmd"};
    if (mast == nullptr) return false;
    for (const char *n : names)
        if (strcasecmp(mast, n) == 0) return true;
    return false;
}

// The encryption flag of the local agent resource: null and *on, or the error.
errinfo *query_encryption(int *on)
{
    *on = 0;
    resdb *db = nullptr;
    errinfo *e = bxr_ladb_net("localhost", &db);
    if (e != nullptr) {
        if (Debug >= 1)
            debugprintf("Unable to connect to BXRLA database to query the '%s' attribute: %s\n", "servers",
                        e->text);
        return e;
    }
    attrlist q = attrlist_build("type", "BXRLA", nullptr, nullptr);
    attrlist w = attrlist_build("connection encrypted", nullptr, nullptr);
    reslist *l = nullptr;
    e = resdb_query(db, q, w, 1, &l);
    attrlist_free(q);
    attrlist_free(w);
    if (e != nullptr) {
        // The new message is built before e is freed because it takes e as an argument.
        errinfo *m = msg_create(150002, 35012, "Unable to find the '%s' resource in the local database: %s",
                                STX_KIND_LITERAL, "89897:BXRLA", STX_KIND_ERRINFO, e);
        err_free(e);
        e = m;
    } else if (l == nullptr) {
        e = msg_create(150003, 35012, "Unable to find the '%s' resource in the local database.",
                       STX_KIND_LITERAL, "89897:BXRLA");
    } else {
        // Encryption counts as on only for the exact text "Enabled"; a missing attribute or any
        // other spelling means off. v points into l, so the flag is worked out before l is freed.
        const char *v = first_value(l->rl_attrs, "connection encrypted");
        *on = v != nullptr && strcmp(v, "Enabled") == 0;
    }
    reslist_free(l);
    resdb_close(&db);
    return e;
}

} // namespace

// On failure *out is null, so callers may free it either way. No database, no resource, no such
// attribute and an attribute without values all end in the bxrports_no_ranges error; success
// therefore means at least one value.
errinfo *bxrports_get_local(const char *name, vallist *out)
{
    *out = nullptr;
    resdb *db = get_bxr_localdb();
    if (db == nullptr) return bxrports_no_ranges();
    attrlist q = attrlist_build("type", "BXR system port ranges", nullptr, nullptr);
    attrlist w = attrlist_build(name, nullptr, nullptr);
    reslist *l = nullptr;
    errinfo *e = resdb_query(db, q, w, 1, &l);
    attrlist_free(q);
    attrlist_free(w);
    attr *a = e == nullptr && l != nullptr ? attrlist_find(l->rl_attrs, name) : nullptr;
    if (e == nullptr && (a == nullptr || a->values == nullptr)) e = bxrports_no_ranges();
    // The values belong to l, which is freed next, so the caller gets its own copy.
    if (e == nullptr) *out = vallist_dup(a->values);
    reslist_free(l);
    return e;
}

// Loads the port ranges from bxrexecd on host, or from the local database when host is null. If
// that fails, the ranges in the environment are used and the error is dropped. The authentication
// methods are then set up whatever became of the ports, and their failure never changes the
// result.
errinfo *bxrports_init_from_env(const char *host, int wait)
{
    CLIENT *c = nullptr;
    errinfo *err = nullptr;
    if (host != nullptr) {
        err = bxrports_connect(host, &c, wait);
        if (err == nullptr)
            err = load_ranges([&](const char *n, vallist *out) { return bxrports_get(c, n, out); });
        if (err == nullptr) {
            vallist ex = nullptr;
            errinfo *xe = bxrports_get(c, "excluded service ports", &ex);
            // The exclusions are optional when they come from a host: failing to get them is only
            // a debug message and err stays null.
            if (xe == nullptr)
                exclude_ports(ex);
            else if (Debug >= 1)
                debugprintf("Unable to set excluded service ports: %s\n", xe->text);
            err_free(xe);
            vallist_free(ex);
        }
        if (err != nullptr) {
            errinfo *m = msg_create(145078, 35017, "Failed to initialize ports using bxrexecd on %s: %s",
                                    STX_KIND_HOST, host, STX_KIND_ERRINFO, err);
            err_free(err);
            err = m;
        }
    } else {
        bxr_p *p = get_bxr_p_varp();
        // The lock covers the whole sequence of reads from the shared local database. It is
        // released before the authentication block below, which takes the same lock again.
        kp_mutex_lock(p->bxr_p_lock);
        err = load_ranges([](const char *n, vallist *out) { return bxrports_get_local(n, out); });
        if (err == nullptr) {
            vallist ex = nullptr;
            err = bxrports_get_local("excluded service ports", &ex);
            if (err == nullptr) exclude_ports(ex);
            vallist_free(ex);
        }
        kp_mutex_unlock(p->bxr_p_lock);
        if (err != nullptr) {
            errinfo *m =
                msg_create(145077, 35017, "Failed to initialize ports using local resource database: %s\n",
                           STX_KIND_ERRINFO, err);
            err_free(err);
            err = m;
        }
    }
    const char *svc_env = getenv("BXRENV_RPCPORT_SERVICE");
    // The environment is consulted only after a failure, and only the service variable decides; a
    // missing connection variable simply gives an empty list.
    if (err != nullptr && svc_env != nullptr) {
        const char *conn_env = getenv("BXRENV_RPCPORT_CONNECTION");
        if (Debug >= 1) debugprintf("%s('%s', '%s')\n", __func__, svc_env, conn_env ? conn_env : "");
        vallist svc = split_commas(svc_env);
        vallist conn = split_commas(conn_env);
        // The reset must come before both add_ranges calls. With no service entries it is left
        // out, and the connection ranges are added to what is already there.
        if (svc != nullptr) rpcport_init();
        add_ranges(svc, 0);
        add_ranges(conn, 1);
        vallist_free(svc);
        vallist_free(conn);
        err_free(err);
        err = nullptr;
    }
    // Methods that are already set are kept, so a repeated call does not build them again.
    if (!auth_methods_are_set()) {
        bxr_p *p = get_bxr_p_varp();
        kp_mutex_lock(p->bxr_p_lock);
        auth_method_list *list = nullptr;
        // c is null when the local database was used, and otherwise is the connection opened
        // above, which is why it is destroyed only after this block.
        errinfo *ae = create_auth_methods(&list, get_bxr_localdb(), c);
        if (ae == nullptr && list != nullptr && list->entries != nullptr) {
            // The list stays in use as the global one and must not be freed here; in the other
            // branch nobody took it over, so it is released.
            set_global_auth_methods(&list->base);
        } else {
            if (Debug >= 1)
                debugprintf("Could not get the list of valid auth methods\n%s%s", ae ? ae->text : "",
                            ae ? "\n" : "");
            auth_methods_free(list);
        }
        err_free(ae);
        kp_mutex_unlock(p->bxr_p_lock);
    }
    if (c != nullptr) clnt_destroy_with_auth(&c);
    return err;
}

// Moves server to the front of the local agent's "servers" attribute, adding it if absent, and
// stores the resource. With the values "a", "B", "c" and server "b" the result is "b", "a", "c". A
// null server keeps the values and their order.
errinfo *update_bxrla_attr(const char *server)
{
    resdb *db = nullptr;
    errinfo *e = bxr_ladb_net("localhost", &db);
    if (e != nullptr) {
        if (Debug >= 1)
            debugprintf("Unable to connect to BXRLA database to update '%s' attribute: %s\n", "servers",
                        e->text);
        return e;
    }
    attrlist q = attrlist_build("type", "BXRLA", nullptr, nullptr);
    reslist *l = nullptr;
    e = resdb_query(db, q, nullptr, 1, &l);
    attrlist_free(q);
    if (e == nullptr && l == nullptr)
        e = msg_create(150003, 35012, "Unable to find the '%s' resource in the local database.",
                       STX_KIND_LITERAL, "89897:BXRLA");
    if (e == nullptr) {
        attr *a = attrlist_find(l->rl_attrs, "servers");
        vallist kept = nullptr;
        val **tail = &kept;
        for (val *v = a ? a->values : nullptr; v != nullptr; v = v->next) {
            // Dropping every entry that matches, whatever its case, keeps the name from appearing
            // twice once it is put in front.
            if (server != nullptr && strcasecmp(v->text, server) == 0) continue;
            *tail = val_new(v->text);
            if (*tail != nullptr) tail = &(*tail)->next;
        }
        vallist front = server != nullptr ? val_new(server) : nullptr;
        if (front != nullptr) {
            front->next = kept;
            kept = front;
        }
        // kept is not freed afterwards: it becomes part of the resource's attributes and goes with
        // them in reslist_free.
        attrlist_setlist_nodup(&l->rl_attrs, "servers", kept);
        resource r = {l->rl_attrs, l->rl_id};
        e = db->ops->update(db, &r);
        // r only borrowed the list, and the update gets a pointer to r. Taking the pointer back
        // makes reslist_free release the list as the update left it.
        l->rl_attrs = r.res_attrs;
    }
    if (e != nullptr && Debug >= 1)
        debugprintf("Unable to update BXRLA resource's '%s' attribute: %s\n", "servers", e->text);
    reslist_free(l);
    resdb_close(&db);
    return e;
}

// Every output may be null and is otherwise first set to zero or null. The result is null in all
// cases, so a caller sees failures only as outputs left at those values. The two texts are
// allocated with strdup and belong to the caller.
errinfo *bxrlog_query(const char *path, const char *owner, int *size_mb, int *versions, char **rendered_path,
                      int *rollover_by_size, char **rollover_time)
{
    if (size_mb) *size_mb = 0;
    if (versions) *versions = 0;
    if (rendered_path) *rendered_path = nullptr;
    if (rollover_by_size) *rollover_by_size = 0;
    if (rollover_time) *rollover_time = nullptr;
    if (path == nullptr) return nullptr;
    resdb *db = get_bxr_localdb();
    // Stays null when the shared handle serves; only a connection opened here is closed at the
    // end, never the shared one.
    resdb *opened = nullptr;
    if (db == nullptr) {
        char me[256];
        errinfo *e = bxr_ladb_net(kp_getlocalhost(me, sizeof me), &opened);
        if (e != nullptr) {
            err_free(e);
            return nullptr;
        }
        db = opened;
    }
    attrlist q = attrlist_build("type", "BXR log", nullptr, "log path", path, nullptr, nullptr);
    reslist *l = nullptr;
    errinfo *e = resdb_query(db, q, nullptr, 1, &l);
    attrlist_free(q);
    err_free(e);
    // attrs is a list of its own in both cases, copied here or built below, so l can be freed
    // before the outputs are read.
    attrlist attrs = l != nullptr ? attrlist_dup(l->rl_attrs) : nullptr;
    if (l == nullptr) {
        // The name is the part after the last slash: "/logs/app.log" gives "app.log", and a path
        // without a slash is used whole.
        const char *slash = strrchr(path, '/');
        // A null ends each attribute's values, and a second one ends the list. The rendered log
        // and the rollover time have no values, so their outputs stay null, while the size becomes
        // 2, the versions 10 and rollover by size 0.
        attrs = attrlist_build("type", "BXR log", nullptr, "log path", path, nullptr, "owner",
                               owner ? owner : "", nullptr, "maximum size MB", "2", nullptr,
                               "maximum versions", "10", nullptr, "name", slash ? slash + 1 : path, nullptr,
                               "runtime rendered log", nullptr, "runtime rollover by time", nullptr,
                               "runtime rollover by size", "Disabled", nullptr, nullptr);
        // The administrators of the first log resource that names some, else of the local agent.
        reslist *logs = nullptr;
        attrlist lq = attrlist_build("type", "BXR log", nullptr, nullptr);
        errinfo *le = resdb_query(db, lq, nullptr, 1000, &logs);
        attrlist_free(lq);
        err_free(le);
        attr *admin = nullptr;
        // Stops at the first resource with an administrator value. admin points into logs, or into
        // la below, so both lists must live until its values have been set in attrs.
        for (reslist *r = logs; r != nullptr && admin == nullptr; r = r->next) {
            attr *a = attrlist_find(r->rl_attrs, "administrator");
            if (a != nullptr && a->values != nullptr) admin = a;
        }
        reslist *la = nullptr;
        if (admin == nullptr) {
            attrlist aq = attrlist_build("type", "BXRLA", nullptr, nullptr);
            errinfo *ae = resdb_query(db, aq, nullptr, 1, &la);
            attrlist_free(aq);
            err_free(ae);
            if (la != nullptr) admin = attrlist_find(la->rl_attrs, "administrator");
        }
        if (admin != nullptr) attrlist_setlist(&attrs, "administrator", admin->values);
        reslist_free(logs);
        reslist_free(la);
        resource r;
        memset(&r, 0, sizeof r);
        // attrs is still read below, so the create call works on a separate copy that is freed
        // right after it.
        r.res_attrs = attrlist_dup(attrs);
        errinfo *ce = db->ops->create(db, &r);
        // A resource that could not be stored is no obstacle: the outputs are filled from attrs
        // all the same.
        err_free(ce);
        attrlist_free(r.res_attrs);
    }
    reslist_free(l);
    const char *v;
    // Here and below an attribute without a value leaves the output as it was set at the start.
    if (rendered_path && (v = first_value(attrs, "runtime rendered log")) != nullptr)
        *rendered_path = strdup(v);
    // Text that does not start with a number gives 0 from atoi.
    if (size_mb && (v = first_value(attrs, "maximum size MB")) != nullptr) *size_mb = atoi(v);
    if (versions && (v = first_value(attrs, "maximum versions")) != nullptr) *versions = atoi(v);
    if (rollover_by_size && (v = first_value(attrs, "runtime rollover by size")) != nullptr)
        *rollover_by_size = strcmp(v, "Enabled") == 0;
    if (rollover_time && (v = first_value(attrs, "runtime rollover by time")) != nullptr)
        *rollover_time = strdup(v);
    attrlist_free(attrs);
    resdb_close(&opened);
    return nullptr;
}

// Returns 1 when the set-up is done and 0 after a failure. The mutex is held from the lock to the
// end, so calls from several threads run one after another and each return in between has to
// unlock it.
int bxr_runtime_init(const char *host, int wait)
{
    bxr_t *t = get_bxr_t_varp();
    // This combination returns before the mutex, the log query function and the ports are touched.
    if (t->si_mode && t->appid == 1) return 1;
    kp_once(&setup_once, make_setup_mutex);
    if (setup_mutex == nullptr) {
        msg_print(103055, 35017, MSG_DEST_STDERR, "Unable to get mutex while getting port range.\n");
        return 0;
    }
    kp_mutex_lock(setup_mutex);
    setlog_dtls_query_func(bxrlog_query);
    if (const char *rp = getenv("BXR_RENDERED_PATH")) setup_rendered_logfile(rp);

    errinfo *e = bxrports_init_from_env(host, wait);
    if (e != nullptr) {
        // A null host means the local machine, so it shares the message with this machine's own
        // names.
        if (host == nullptr || is_myname(host))
            msg_print(145072, 35017, MSG_DEST_STDERR, "Unable to get port range from local bxrexecd: %s\n",
                      STX_KIND_ERRINFO, e);
        else
            msg_print(145073, 35017, MSG_DEST_STDERR, "Unable to get port range from remote bxrexecd: %s\n",
                      STX_KIND_ERRINFO, e);
        err_free(e);
        kp_mutex_unlock(setup_mutex);
        return 0;
    }

    // A session ticket key in the environment takes precedence over the login token exchange.
    if (const char *key = getenv("BXR session ticket key")) {
        bxr_fetch_session_ticket(key);
    } else if (!get_ignore_user_token() && !is_server_daemon(getenv("BXR_MAST"))) {
        // Only the exchange itself is wanted; the text it returns is freed unread.
        free(bxr_login_token_exchange());
    }

    int appid = krzm_auth_get_appid();
    // For these two identifiers neither the service information nor the encryption flag is
    // touched.
    if (appid != 4 && appid != 9) {
        char *server = nullptr, *service = nullptr;
        int said = 0;
        unsigned char key[32];
        memset(key, 0, sizeof key);
        // The server, service and key are read before the database query and set again right after
        // it, ahead of the error check, so they are put back whether the query succeeded or not.
        krzm_auth_get_service_info(&server, &service, &said, key, sizeof key);
        int on = 0;
        e = query_encryption(&on);
        krzm_authoverride(server, service, nullptr, key);
        // An ordinary memset could be optimised away because key is not read again; explicit_bzero
        // is guaranteed to clear it from the stack.
        explicit_bzero(key, sizeof key);
        free(server);
        free(service);
        // Without a known encryption flag the whole set-up fails, even though the ports are loaded
        // by now.
        if (e != nullptr) {
            if (Debug >= 1)
                debugprintf("Unable to query the connection encrypted flag from bxrexecd: %s\n", e->text);
            err_free(e);
            kp_mutex_unlock(setup_mutex);
            return 0;
        }
        set_connection_encrypt(on);
    }
    auditlog_set_post_func(audit_post_to_bxrexecd);
    const char *dbg = find_bxrdebugdir();
    if (dbg != nullptr && !kppurify_is_running()) {
        std::string marker = std::string(dbg) + "/fipsenable";
        // Only the marker file's existence counts, not its content, and all it does here is print
        // the notice.
        if (access(marker.c_str(), F_OK) == 0)
            msg_print(171092, 0, MSG_DEST_STDERR, "FIPS mode is enabled\n");
    }
    kp_mutex_unlock(setup_mutex);
    return 1;
}

// The same set-up with wait fixed at 1.
int bxr_runtime_init_default(const char *host)
{
    return bxr_runtime_init(host, 1);
}
