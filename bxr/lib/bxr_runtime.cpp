/*
** Runtime settings and port ranges of the backup-server client programs.
*/
#include "bxr/lib/bxr_runtime.h"

#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/bxrdirs.h"
#include "bxr/lib/rap/bxr_auth.h"
#include "bxr/lib/rap/rap_client.h"
#include "bxr/lib/rap/resource.h"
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

void real_sleep(unsigned int ms)
{
    usleep((useconds_t)ms * 1000);
}

void (*Wait)(unsigned int ms) = real_sleep;

void sleep_ms(int ms)
{
    Wait((unsigned int)ms);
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

} // namespace

errinfo *bxrports_no_ranges(void)
{
    return msg_create(4200, 31001, "System does not support restricted port ranges.");
}

void bxr_fetch_session_ticket(const char *key)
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
    if (e == nullptr && (a == nullptr || a->values == nullptr)) e = bxrports_no_ranges();
    if (e == nullptr) *out = vallist_dup(a->values);
    reslist_free(l);
    return e;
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
