/*
** Runtime settings and port ranges of the backup-server client programs.
*/
#include "bxr/lib/bxr_runtime.h"

#include "bxr/lib/authmethods.h"
#include "bxr/lib/bxr_auth.h"
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/bxrdirs.h"
#include "bxr/lib/rap/rap_client.h"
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
#include "liblocal/kp_user.h"
#include "liblocal/kpinit.h"
#include "rpc/lib/auth.h"
#include "rpc/lib/rpcport.h"
#include "rpc/lib/xdr_liblocal.h"
#include "rpc/lib/xdr_untyped.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

namespace
{

const struct timeval call_timeout = {BXREXECD_TIMEOUT, 0};

kp_once_t setup_once = KP_ONCE_INIT;
kp_mutex *setup_mutex;

void destroy_setup_mutex()
{
    if (setup_mutex != nullptr) kp_mutex_destroy(setup_mutex);
    setup_mutex = nullptr;
}

void make_setup_mutex()
{
    setup_mutex = kp_mutex_new();
    if (setup_mutex != nullptr) atexit(destroy_setup_mutex);
}

void real_sleep(unsigned int ms)
{
    usleep((useconds_t)ms * 1000);
}

void (*Wait)(unsigned int ms) = real_sleep;

void sleep_ms(int ms)
{
    Wait((unsigned int)ms);
}

const char *first_value(attrlist list, const char *name)
{
    attr *a = attrlist_find(list, name);
    return a != nullptr && a->values != nullptr ? a->values->text : nullptr;
}

errinfo *no_ranges()
{
    return msg_create(4200, 31001, "System does not support restricted port ranges.");
}

// A client of the local bxrexecd with the default authentication, or null (the creation error set).
CLIENT *local_bxrexecd()
{
    CLIENT *c = __krzm_clnt_create("localhost", BXREXECD_PROG, BXREXECD_VERS, "tcp");
    if (c == nullptr) return nullptr;
    if (auth_create_default(c, "localhost", nullptr, "localhost", 0) == nullptr) {
        clnt_destroy_with_auth(&c);
        return nullptr;
    }
    return c;
}

bool_t xdr_text(XDR *x, void *p)
{
    return __krzm_xdr_string(x, (char **)p, ~0u);
}

// The token result of procedure 12.
struct token_result {
    enum_t status; // 0 the token, 1 an error, other values nothing
    char *token;
    errinfo err;
};

bool_t xdr_token_result(XDR *x, void *p)
{
    token_result *r = static_cast<token_result *>(p);
    if (!__krzm_xdr_enum(x, &r->status)) return 0;
    if (r->status == 0) return __krzm_xdr_string(x, &r->token, ~0u);
    if (r->status == 1) return xdr_errinfo(x, &r->err);
    return 1;
}

struct audit_args {
    char *target;
    errinfo *msg;
};

bool_t xdr_audit_args(XDR *x, void *p)
{
    audit_args *a = static_cast<audit_args *>(p);
    return __krzm_xdr_string(x, &a->target, 4096) && xdr_errinfo(x, a->msg);
}

bool_t xdr_attrlist_thunk(XDR *x, void *p)
{
    return xdr_attrlist_p(x, (attrlist *)p);
}

// Adds each entry of list that parses as a range to type; unparsable entries are skipped.
void add_ranges(vallist list, int type)
{
    for (val *v = list; v != nullptr; v = v->next) {
        int low = 0, high = 0;
        errinfo *e = bxrports_parse_range(v->text, &low, &high);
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
    char *text = bxrports_join(list);
    if (text != nullptr) add_to_environment(name, text, 0);
    free(text);
}

// The service and connection ranges from fetch(name, &list); the first failure is returned.
template <class F> errinfo *load_ranges(F fetch)
{
    vallist svc = nullptr;
    errinfo *e = fetch("service ports", &svc);
    if (e != nullptr) return e;
    rpcport_init();
    add_ranges(svc, 0);
    set_env_list("BXRENV_RPCPORT_SERVICE", svc);
    vallist_free(svc);
    vallist conn = nullptr;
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
    val **tail = &out;
    std::string s = text ? text : "";
    size_t i = 0;
    while (i <= s.size()) {
        size_t j = s.find(',', i);
        if (j == std::string::npos) j = s.size();
        if (j > i) {
            *tail = val_new(s.substr(i, j - i).c_str());
            if (*tail != nullptr) tail = &(*tail)->next;
        }
        i = j + 1;
    }
    return out;
}

bool is_server_daemon(const char *mast)
{
    static const char *const names[] = {"bxrd", "bxrindexd", "bxrmmdbd", "bxrjobd", "abxrd", "bxrsnmd"};
    if (mast == nullptr) return false;
    for (const char *n : names)
        if (strcasecmp(mast, n) == 0) return true;
    return false;
}

void fetch_session_ticket(const char *key)
{
    CLIENT *c = local_bxrexecd();
    if (c == nullptr) {
        errinfo *e = rpc_createerrinfo();
        if (Debug >= 1)
            debugprintf("Unable to retrieve session ticket from bxrexecd: %s\n", e ? e->text : "");
        err_free(e);
        return;
    }
    char *k = (char *)key;
    attrlist ticket = nullptr;
    if (CLNT_CALL(c, BXREXECD_SSN_TICKET, xdr_text, &k, xdr_attrlist_thunk, &ticket, call_timeout) ==
        RPC_SUCCESS) {
        if (ticket != nullptr) set_ssn_ticket(ticket); // taken over
    } else {
        errinfo *e = clnt_geterrinfo(c, nullptr);
        if (Debug >= 1)
            debugprintf("Unable to retrieve session ticket from bxrexecd: %s\n", e ? e->text : "");
        err_free(e);
        __krzm_xdr_free(xdr_attrlist_thunk, &ticket);
    }
    clnt_destroy_with_auth(&c);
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
        errinfo *m = msg_create(150002, 35012, "Unable to find the '%s' resource in the local database: %s",
                                STX_KIND_LITERAL, "89897:BXRLA", STX_KIND_ERRINFO, e);
        err_free(e);
        e = m;
    } else if (l == nullptr) {
        e = msg_create(150003, 35012, "Unable to find the '%s' resource in the local database.",
                       STX_KIND_LITERAL, "89897:BXRLA");
    } else {
        const char *v = first_value(l->rl_attrs, "connection encrypted");
        *on = v != nullptr && strcmp(v, "Enabled") == 0;
    }
    reslist_free(l);
    resdb_close(&db);
    return e;
}

} // namespace

errinfo *bxrports_parse_range(const char *text, int *low, int *high)
{
    auto invalid = [&]() { return msg_create(4201, 35017, "Invalid range of ports configured on system."); };
    if (text == nullptr || low == nullptr || high == nullptr) return invalid();
    std::string s = text;
    size_t dash = s.find('-');
    std::string a = dash == std::string::npos ? s : s.substr(0, dash);
    std::string b = dash == std::string::npos ? s : s.substr(dash + 1);
    auto number = [](const std::string &t, int *out) {
        if (t.empty() || t.size() > 5) return false;
        for (char c : t)
            if (c < '0' || c > '9') return false;
        *out = atoi(t.c_str());
        return true;
    };
    int l = 0, h = 0;
    // Ends outside 1 to 65535, or a low end above the high end, would be a range the runtime cannot use.
    if (!number(a, &l) || !number(b, &h) || l < 1 || h > 65535 || l > h) return invalid();
    *low = l;
    *high = h;
    return nullptr;
}

errinfo *bxrports_parse_excluded(const char *text, int *port, char **id)
{
    if (id != nullptr) *id = nullptr;
    const char *colon = text != nullptr ? strchr(text, ':') : nullptr;
    if (colon == nullptr)
        return msg_create(101202, 54000, "The string must be in the following format, <id>:<port>.");
    if ((size_t)(colon - text) > BXRPORTS_ID_MAX)
        return msg_create(101200, 54000, "Port ID cannot exceed %u characters.", STX_KIND_UINT,
                          std::to_string(BXRPORTS_ID_MAX).c_str());
    const char *p = colon + 1;
    char *end = nullptr;
    errno = 0;
    long v = *p != '\0' ? strtol(p, &end, 10) : -1;
    if (*p == '\0' || *p == '-' || *p == '+' || errno != 0 || *end != '\0' || v < 0 || v > 65535)
        return msg_create(101201, 54000, "Port number is not valid.");
    *port = (int)v;
    if (id != nullptr) *id = strndup(text, (size_t)(colon - text));
    return nullptr;
}

char *bxrports_join(vallist list)
{
    std::string s;
    for (val *v = list; v != nullptr && s.size() <= BXRPORTS_ENV_MAX; v = v->next)
        s += std::string(v->text) + ",";
    return strdup(s.c_str());
}

errinfo *bxrports_connect(const char *host, CLIENT **clnt, int wait)
{
    if (host == nullptr)
        return msg_create(86943, 15022,
                          "Unable to get/set socket port ranges on a system: the system name is missing.");
    if (clnt == nullptr)
        return msg_create(86944, 15022,
                          "Unable to get/set socket port ranges on a system: the pointer for return value is "
                          "missing.");
    *clnt = nullptr;
    char local[256];
    const char *me = kp_getlocalhost(local, sizeof local);
    bool is_local = me != nullptr && strcasecmp(host, me) == 0;
    int tries = wait ? 15 : 1;
    errinfo *last = nullptr;
    for (int i = 0; i < tries; i++) {
        CLIENT *c = __krzm_clnt_create(host, BXREXECD_PROG, BXREXECD_VERS, "tcp");
        if (c != nullptr) {
            if (!is_local) {
                krzm_authinit(host, "bxrexec", -1, nullptr);
            } else {
                int methods = 0;
                if (!CLNT_CONTROL(c, CLGET_AUTH_METHODS, (char *)&methods)) methods = 27;
                methods &= ~4;
                CLNT_CONTROL(c, CLSET_AUTH_METHODS, (char *)&methods);
            }
            if (auth_create_default(c, host, nullptr, host, 0) == nullptr) {
                errinfo *e = rpc_createerrinfo();
                clnt_destroy_with_auth(&c);
                err_free(last);
                return e;
            }
            err_free(last);
            *clnt = c;
            return nullptr;
        }
        err_free(last);
        last = rpc_createerrinfo();
        if (i + 1 < tries) {
            if (Debug >= 1) debugprintf("Waiting for bxrexecd to start.\n");
            sleep_ms(1000);
        }
    }
    return last != nullptr ? last : msg_create(4199, 35017, "Service not available.\n");
}

void bxr_runtime_set_wait(void (*wait)(unsigned int ms))
{
    Wait = wait != nullptr ? wait : real_sleep;
}

errinfo *bxrports_get(CLIENT *clnt, const char *name, vallist *out)
{
    *out = nullptr;
    if (clnt == nullptr)
        return msg_create(86945, 35017, "Unable to get specified ports: the client handle is missing.");
    attrlist q = attrlist_build("type", "BXR system port ranges", nullptr, nullptr);
    attrlist w = attrlist_build(name, nullptr, nullptr);
    residlist *ids = nullptr;
    reslist *l = nullptr;
    int32_t when = 0;
    errinfo *e = rap_getids(q, 1, &ids, &when, clnt);
    if (e == nullptr && ids != nullptr) e = rap_retrieve(ids, w, &l, clnt);
    attrlist_free(q);
    attrlist_free(w);
    residlist_free(ids);
    attr *a = e == nullptr && l != nullptr ? attrlist_find(l->rl_attrs, name) : nullptr;
    if (e == nullptr && (a == nullptr || a->values == nullptr)) e = no_ranges();
    if (e == nullptr) *out = vallist_dup(a->values);
    reslist_free(l);
    return e;
}

errinfo *bxrports_get_local(const char *name, vallist *out)
{
    *out = nullptr;
    resdb *db = get_bxr_localdb();
    if (db == nullptr) return no_ranges();
    attrlist q = attrlist_build("type", "BXR system port ranges", nullptr, nullptr);
    attrlist w = attrlist_build(name, nullptr, nullptr);
    reslist *l = nullptr;
    errinfo *e = resdb_query(db, q, w, 1, &l);
    attrlist_free(q);
    attrlist_free(w);
    attr *a = e == nullptr && l != nullptr ? attrlist_find(l->rl_attrs, name) : nullptr;
    if (e == nullptr && (a == nullptr || a->values == nullptr)) e = no_ranges();
    if (e == nullptr) *out = vallist_dup(a->values);
    reslist_free(l);
    return e;
}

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
    if (err != nullptr && svc_env != nullptr) {
        const char *conn_env = getenv("BXRENV_RPCPORT_CONNECTION");
        if (Debug >= 1)
            debugprintf("bxrports_init_from_env('%s', '%s')\n", svc_env, conn_env ? conn_env : "");
        vallist svc = split_commas(svc_env);
        vallist conn = split_commas(conn_env);
        if (svc != nullptr) rpcport_init();
        add_ranges(svc, 0);
        add_ranges(conn, 1);
        vallist_free(svc);
        vallist_free(conn);
        err_free(err);
        err = nullptr;
    }
    if (!auth_methods_are_set()) {
        bxr_p *p = get_bxr_p_varp();
        kp_mutex_lock(p->bxr_p_lock);
        auth_method_list *list = nullptr;
        errinfo *ae = create_auth_methods(&list, get_bxr_localdb(), c);
        if (ae == nullptr && list != nullptr && list->entries != nullptr) {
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

namespace
{

// Reads the token file: 1 with *text (heap; null when the file has gone), 0 after a failure (told).
int read_token_file(const std::string &path, char **text)
{
    *text = nullptr;
    // The file may be planted by someone else: no links, only the user's own private regular file.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return 1;
        if (Debug >= 1) debugprintf("Unable to access authentication token: %s\n", strerror(errno));
        msg_print(136613, 35012, MSG_DEST_STDERR, "The login token file '%s' cannot be used: %s\n",
                  STX_KIND_PATH, path.c_str(), STX_KIND_ERRTEXT, strerror(errno));
        return 0;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
        msg_print(
            136614, 35012, MSG_DEST_STDERR,
            "The login token file '%s' is not a regular file of this user closed to group and others.\n",
            STX_KIND_PATH, path.c_str());
        close(fd);
        return 0;
    }
    std::string buf((size_t)st.st_size, '\0');
    ssize_t got = 0;
    while ((size_t)got < buf.size()) {
        ssize_t n = read(fd, &buf[got], buf.size() - got);
        if (n <= 0) break;
        got += n;
    }
    close(fd);
    if ((size_t)got != buf.size()) {
        if (Debug >= 1) debugprintf("Unable to read authentication token: %s\n", "short read");
        return 0;
    }
    *text = strdup(buf.c_str());
    return *text != nullptr;
}

// Exchanges text at the local bxrexecd: 1 with *token (heap), 0 after a failure.
int exchange_token(char *text, char **token)
{
    *token = nullptr;
    CLIENT *c = local_bxrexecd();
    if (c == nullptr) {
        errinfo *e = rpc_createerrinfo();
        if (Debug >= 1) debugprintf("Unable to retrieve user token from bxrexecd: %s\n", e ? e->text : "");
        err_free(e);
        return 0;
    }
    token_result r;
    memset(&r, 0, sizeof r);
    int ok = 0;
    if (CLNT_CALL(c, BXREXECD_TOKEN_XCHG, xdr_text, &text, xdr_token_result, &r, call_timeout) !=
        RPC_SUCCESS) {
        errinfo *e = clnt_geterrinfo(c, nullptr);
        if (Debug >= 1) debugprintf("Unable to retrieve user token from bxrexecd: %s\n", e ? e->text : "");
        err_free(e);
    } else if (r.status == 0 && r.token != nullptr) {
        *token = strdup(r.token);
        ok = *token != nullptr;
    } else if (Debug >= 1) {
        debugprintf("Unable to retrieve user token from bxrexecd: %s\n", r.err.text ? r.err.text : "refused");
    }
    __krzm_xdr_free(xdr_token_result, &r);
    clnt_destroy_with_auth(&c);
    return ok;
}

} // namespace

char *bxr_login_token_exchange(void)
{
    const char *dir = find_bxrtokendir();
    struct passwd pw, *res = nullptr;
    char pwbuf[4096];
    if (dir == nullptr || kp_getpwuid_r(geteuid(), &pw, pwbuf, sizeof pwbuf, &res) != 0 || res == nullptr) {
        set_serialized_token(BXR_INVALID_TOKEN);
        return strdup(BXR_INVALID_TOKEN);
    }
    std::string path = std::string(dir) + "/.bxrlogin." + pw.pw_name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        set_serialized_token(nullptr);
        return nullptr;
    }
    std::string lockpath = path + ".lck";
    int lfd = open(lockpath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lfd < 0) {
        msg_print(136611, 35012, MSG_DEST_STDERR, "Failed to open the lock file: %s\n", STX_KIND_ERRTEXT,
                  strerror(errno));
        set_serialized_token(BXR_INVALID_TOKEN);
        return strdup(BXR_INVALID_TOKEN);
    }
    int locked = 0, lock_errno = 0;
    for (int i = 0; i < BXR_TOKEN_LOCK_TRIES && !locked; i++) {
        locked = flock(lfd, LOCK_EX | LOCK_NB) == 0;
        lock_errno = errno;
        if (!locked && i + 1 < BXR_TOKEN_LOCK_TRIES) {
            if (Debug >= 1) debugprintf("waiting for a token lock\n");
            sleep_ms(100);
        }
    }
    if (!locked) {
        msg_print(136612, 35012, MSG_DEST_STDERR, "Failed to obtain a lock on the token file: %s\n",
                  STX_KIND_ERRTEXT, strerror(lock_errno));
        close(lfd);
        set_serialized_token(BXR_INVALID_TOKEN);
        return strdup(BXR_INVALID_TOKEN);
    }
    char *text = nullptr;
    int ok = read_token_file(path, &text);
    flock(lfd, LOCK_UN);
    close(lfd);
    char *token = nullptr;
    if (ok && text != nullptr) ok = exchange_token(text, &token);
    free(text);
    if (!ok) {
        free(token);
        set_serialized_token(BXR_INVALID_TOKEN);
        return strdup(BXR_INVALID_TOKEN);
    }
    set_serialized_token(token);
    return token;
}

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
            if (server != nullptr && strcasecmp(v->text, server) == 0) continue;
            *tail = val_new(v->text);
            if (*tail != nullptr) tail = &(*tail)->next;
        }
        vallist front = server != nullptr ? val_new(server) : nullptr;
        if (front != nullptr) {
            front->next = kept;
            kept = front;
        }
        attrlist_setlist_nodup(&l->rl_attrs, "servers", kept);
        resource r = {l->rl_attrs, l->rl_id};
        e = db->ops->update(db, &r);
        l->rl_attrs = r.res_attrs;
    }
    if (e != nullptr && Debug >= 1)
        debugprintf("Unable to update BXRLA resource's '%s' attribute: %s\n", "servers", e->text);
    reslist_free(l);
    resdb_close(&db);
    return e;
}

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
    attrlist attrs = l != nullptr ? attrlist_dup(l->rl_attrs) : nullptr;
    if (l == nullptr) {
        const char *slash = strrchr(path, '/');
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
        r.res_attrs = attrlist_dup(attrs);
        errinfo *ce = db->ops->create(db, &r);
        err_free(ce);
        attrlist_free(r.res_attrs);
    }
    reslist_free(l);
    const char *v;
    if (rendered_path && (v = first_value(attrs, "runtime rendered log")) != nullptr)
        *rendered_path = strdup(v);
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

errinfo *audit_post_to_bxrexecd(errinfo *e)
{
    char prog[256];
    if (e == nullptr || strcmp(kp_get_progname(prog, sizeof prog), "bxrexecd") == 0) return nullptr;
    bxr_p *p = get_bxr_p_varp();
    errinfo *fail = nullptr;
    for (int attempt = 0; attempt < 2; attempt++) {
        err_free(fail);
        fail = nullptr;
        kp_mutex_lock(p->bxr_p_lock3);
        if (p->p_clnt == nullptr) p->p_clnt = local_bxrexecd();
        if (p->p_clnt == nullptr) {
            errinfo *ce = rpc_createerrinfo();
            fail =
                msg_create(95665, 35017,
                           "Unable to connect to local bxrexecd in order to log security audit message: %s",
                           STX_KIND_ERRINFO, ce);
            err_free(ce);
            kp_mutex_unlock(p->bxr_p_lock3);
            break; // told at once
        }
        audit_args a = {(char *)"", e};
        enum_t result = 0;
        if (CLNT_CALL(p->p_clnt, BXREXECD_AUDIT, xdr_audit_args, &a, (xdr_untyped<enum_t, __krzm_xdr_enum>),
                      &result, call_timeout) != RPC_SUCCESS) {
            errinfo *ce = clnt_geterrinfo(p->p_clnt, nullptr);
            fail = msg_create(95664, 35017, "Unable to send security audit message to the local bxrexecd: %s",
                              STX_KIND_ERRINFO, ce);
            err_free(ce);
        } else if (result != 0) {
            fail = msg_create(
                95663, 35017,
                "Unable to log security audit message because the local bxrexecd process refused to "
                "record the message.");
        }
        if (fail == nullptr) {
            kp_mutex_unlock(p->bxr_p_lock3);
            return nullptr;
        }
        clnt_destroy_with_auth(&p->p_clnt);
        p->p_clnt = nullptr;
        kp_mutex_unlock(p->bxr_p_lock3);
        if (attempt == 0) sleep_ms(1000);
    }
    msg_post(MSG_DEST_LOG, fail);
    char text[2048];
    msg_printbuf(fail, text, sizeof text, nullptr, 1);
    syslog(LOG_INFO, "%s", text);
    kp_mutex_lock(p->bxr_p_lock3);
    if (p->console_out == nullptr) p->console_out = fopen("/dev/console", "w");
    if (p->console_out != nullptr) {
        fprintf(p->console_out, "%s\n", text);
        fflush(p->console_out);
    }
    kp_mutex_unlock(p->bxr_p_lock3);
    return fail;
}

int bxr_runtime_init(const char *host, int wait)
{
    bxr_t *t = get_bxr_t_varp();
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

    if (const char *key = getenv("BXR session ticket key")) {
        fetch_session_ticket(key);
    } else if (!get_ignore_user_token() && !is_server_daemon(getenv("BXR_MAST"))) {
        free(bxr_login_token_exchange());
    }

    int appid = krzm_auth_get_appid();
    if (appid != 4 && appid != 9) {
        char *server = nullptr, *service = nullptr;
        int said = 0;
        unsigned char key[32];
        memset(key, 0, sizeof key);
        krzm_auth_get_service_info(&server, &service, &said, key, sizeof key);
        int on = 0;
        e = query_encryption(&on);
        krzm_authoverride(server, service, nullptr, key);
        explicit_bzero(key, sizeof key);
        free(server);
        free(service);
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
        if (access(marker.c_str(), F_OK) == 0)
            msg_print(171092, 0, MSG_DEST_STDERR, "FIPS mode is enabled\n");
    }
    kp_mutex_unlock(setup_mutex);
    return 1;
}

int bxr_runtime_init_default(const char *host)
{
    return bxr_runtime_init(host, 1);
}
