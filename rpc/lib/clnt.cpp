/*
** What every client handle shares whatever its transport: destruction with
** its authentication, the texts of call and creation errors, their error
** objects and codes, and the error objects of I/O abstraction objects.
*/
#include "rpc/lib/clnt.h"

#include "liblocal/debug.h"
#include "liblocal/kp_hostcache.h"
#include "liblocal/kp_inet.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"
#include "rpc/lib/clnt_tcp.h"
#include "rpc/lib/clnt_udp.h"
#include "rpc/lib/pmap_clnt.h"
#include "rpc/lib/rpc_state.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

// Opens CLIENT handles by trying a host's addresses in turn, turns RPC failures into texts and
// errinfo objects, probes which versions of a program answer, and tears handles down. Failures
// travel by two routes: a call leaves its error in the handle, read back through CLNT_GETERR,
// while a failed creation leaves it in the thread's rpc_createerr. Both routes build their text in
// one per-thread buffer, so a caller must use or copy a text before asking for the next. The
// creation functions stack on clnt_buf_create, and the probe opens and destroys one handle for
// each null call it makes.
void clnt_destroy_with_auth(CLIENT **clntp)
{
    if (clntp == nullptr || *clntp == nullptr) return;
    CLIENT *clnt = *clntp;
    *clntp = nullptr;
    // The transport's destroy operation frees the handle but not its AUTH, so the AUTH has to go
    // first, while cl_auth can still be read.
    if (clnt->cl_auth != nullptr) {
        AUTH_DESTROY(clnt->cl_auth);
        clnt->cl_auth = nullptr;
    }
    CLNT_DESTROY(clnt);
}

XDR *get_xdr_from_chandle(CLIENT *clnt)
{
    XDR *xdrs = nullptr;
    // xdrs counts only when the control call returns nonzero; a transport that does not know
    // CLGET_XDRS takes the null return.
    if (clnt == nullptr || !CLNT_CONTROL(clnt, CLGET_XDRS, &xdrs)) return nullptr;
    return xdrs;
}

/* ---- texts ---- */

const char *__krzm_clnt_sperrno(enum clnt_stat status)
{
    return render_literal_id(nullptr, rpc_errstr((int)status), nullptr);
}

/* The text of an authentication reason. */
static const char *auth_reason_text(int why)
{
    switch (why) {
    case AUTH_OK:
        return msg_lit_create(947, "Authentication OK");
    case AUTH_BADCRED:
        return msg_lit_create(948, "Invalid client credential");
    case AUTH_REJECTEDCRED:
        return msg_lit_create(949, "Server rejected credential");
    case AUTH_BADVERF:
        return msg_lit_create(950, "Invalid client verifier");
    case AUTH_REJECTEDVERF:
        return msg_lit_create(951, "Server rejected verifier");
    case AUTH_TOOWEAK:
        return msg_lit_create(952, "Client credential too weak");
    case AUTH_INVALIDRESP:
        return msg_lit_create(953, "Invalid server verifier");
    case RPCSEC_GSS_CREDPROBLEM:
        return msg_lit_create(77573, "GSS-API credential problem");
    case RPCSEC_GSS_CTXPROBLEM:
        return msg_lit_create(77574, "GSS-API context problem");
    default:
        return msg_lit_create(356, "Failed (unspecified error)");
    }
}

/* The text of errno value e. */
static const char *errno_text(int e, char *buf, size_t size)
{
    // This relies on the GNU strerror_r, which returns the text and may leave buf untouched.
    // Callers must use the returned pointer and not read buf itself.
    return strerror_r(e, buf, size);
}

/* Appends a formatted detail at *used in buf, cut to the room left. */
static void append(char *buf, size_t *used, const char *form, ...) __attribute__((format(printf, 3, 4)));
// used is the running length of the text in a buffer of RPC_ERRBUF_SIZE bytes, and buf must be at
// least that large. A detail that does not fit is cut, and later ones are dropped without an
// error.
static void append(char *buf, size_t *used, const char *form, ...)
{
    // At 1023 only the terminating null still fits, so there is nothing left to add.
    if (*used >= RPC_ERRBUF_SIZE - 1) return;
    va_list ap;
    va_start(ap, form);
    int n = vsnprintf(buf + *used, RPC_ERRBUF_SIZE - *used, form, ap);
    va_end(ap);
    if (n < 0) return;
    *used += (size_t)n;
    // vsnprintf returns the length it wanted, not what it wrote. With 1000 bytes used and a detail
    // of 100, the sum is 1100 and is pulled back to 1023; without this the next call would compute
    // a size that wraps below zero.
    if (*used > RPC_ERRBUF_SIZE - 1) *used = RPC_ERRBUF_SIZE - 1;
}

// The status selects which member of the error's union is read, so re_status and the detail must
// belong together. The buffer is emptied before prefix is used, so prefix must not itself be a
// text returned from the thread's error buffer. A null error gives an empty string.
char *clnt_sperror_rpc_err(const struct rpc_err *error, const char *prefix)
{
    char *buf = rpc_get_errbuf();
    size_t used = 0;
    buf[0] = '\0';
    if (error == nullptr) return buf;
    const char *text = __krzm_clnt_sperrno(error->re_status);
    if (prefix != nullptr)
        append(buf, &used, "%s: %s", prefix, text);
    else
        append(buf, &used, "%s", text);

    char etext[256];
    unsigned int status = error->re_status;
    // Statuses from 30 up have no meaning of their own here, so their detail is read as the pair
    // s1 and s2. Handling them first leaves the switch with numbers below 30; those it does not
    // list add nothing after the status text.
    if (status >= 30) {
        append(buf, &used, "; s1 = %lu, s2 = %lu", (unsigned long)error->re_lb.s1,
               (unsigned long)error->re_lb.s2);
        return buf;
    }
    switch (status) {
    case RPC_CANTSEND:
    case RPC_CANTRECV: {
        const struct sockaddr_storage *ss = &error->re_peer;
        char addr[INET6_ADDRSTRLEN] = "";
        int port = 0, v6 = 0, known = 0;
        // The address family decides how the peer is read. A family of 0, as in a zeroed record,
        // or a failed inet_ntop leaves known at 0, and only the errno is printed.
        if (ss->ss_family == AF_INET) {
            const struct sockaddr_in *sin = (const struct sockaddr_in *)ss;
            known = inet_ntop(AF_INET, &sin->sin_addr, addr, sizeof addr) != nullptr;
            port = ntohs(sin->sin_port);
        } else if (ss->ss_family == AF_INET6) {
            const struct sockaddr_in6 *sin6 = (const struct sockaddr_in6 *)ss;
            known = inet_ntop(AF_INET6, &sin6->sin6_addr, addr, sizeof addr) != nullptr;
            port = ntohs(sin6->sin6_port);
            v6 = 1;
        }
        // For IPv6 the brackets go round the port, which sets it apart from the colons inside the
        // address.
        if (known)
            append(buf, &used, "; peer = %s:%s%d%s, errno = %s", addr, v6 ? "[" : "", port, v6 ? "]" : "",
                   errno_text(error->re_errno, etext, sizeof etext));
        else
            append(buf, &used, "; errno = %s", errno_text(error->re_errno, etext, sizeof etext));
        break;
    }
    case RPC_VERSMISMATCH:
    case RPC_PROGVERSMISMATCH:
        append(buf, &used, get_localized_form(944, nullptr, "; low version = %lu, high version = %lu"),
               (unsigned long)error->re_vers.low, (unsigned long)error->re_vers.high);
        break;
    case RPC_AUTHERROR:
        append(buf, &used, "; why = %s", auth_reason_text(error->re_why));
        break;
    case RPC_SYSTEMERROR:
    case RPC_CANTSTORE:
        append(buf, &used, "; errno = %s", errno_text(error->re_errno, etext, sizeof etext));
        break;
    default:
        break;
    }
    return buf;
}

char *__krzm_clnt_sperror(CLIENT *clnt, const char *prefix)
{
    struct rpc_err error;
    // Zeroing gives the record a defined status and an unknown peer before the transport fills it
    // in.
    memset(&error, 0, sizeof error);
    CLNT_GETERR(clnt, &error);
    return clnt_sperror_rpc_err(&error, prefix);
}

void __krzm_clnt_perror(CLIENT *clnt, const char *prefix)
{
    msg_print(0, 52000, MSG_DEST_STDERR, "%s\n", STX_KIND_ERRTEXT, __krzm_clnt_sperror(clnt, prefix));
}

void __krzm_clnt_perrno(enum clnt_stat status)
{
    msg_print(0, 52000, MSG_DEST_STDERR, "RPC: %s", STX_KIND_ERRTEXT, __krzm_clnt_sperrno(status));
}

// Unlike the text of a call error, the detail here is chosen by cf_stat and read from cf_error.
// The prefix is copied into a local array before the thread's buffer is written.
char *__krzm_clnt_spcreateerror(const char *prefix)
{
    struct rpc_createerr *ce = __get_rpc_createerr();
    char pre[RPC_ERRBUF_SIZE];
    if (prefix != nullptr)
        snprintf(pre, sizeof pre, "%s: ", prefix);
    else
        pre[0] = '\0';
    /* The status text goes through a literal buffer: copy it before the next one is taken. */
    char status[RPC_ERRBUF_SIZE];
    snprintf(status, sizeof status, "%s", __krzm_clnt_sperrno(ce->cf_stat));
    char *buf = rpc_get_errbuf();
    char etext[256];
    switch (ce->cf_stat) {
    case RPC_SYSTEMERROR:
        snprintf(buf, RPC_ERRBUF_SIZE, get_localized_form(80720, nullptr, "%s%s - %s"), pre, status,
                 errno_text(ce->cf_error.re_errno, etext, sizeof etext));
        break;
    case RPC_PMAPFAILURE:
        // For a port mapper failure cf_error holds the error of the port mapper call itself, so
        // its re_status is printed as the reason behind the outer status.
        snprintf(buf, RPC_ERRBUF_SIZE, get_localized_form(80720, nullptr, "%s%s - %s"), pre, status,
                 __krzm_clnt_sperrno(ce->cf_error.re_status));
        break;
    case RPC_AUTHERROR:
        snprintf(buf, RPC_ERRBUF_SIZE, get_localized_form(80721, nullptr, "%s%s; why = %s"), pre, status,
                 auth_reason_text(ce->cf_error.re_why));
        break;
    default:
        snprintf(buf, RPC_ERRBUF_SIZE, get_localized_form(80722, nullptr, "%s%s"), pre, status);
        break;
    }
    return buf;
}

void __krzm_clnt_pcreateerror(const char *prefix)
{
    msg_print(0, 52000, MSG_DEST_STDERR, "%s\n", STX_KIND_ERRTEXT, __krzm_clnt_spcreateerror(prefix));
}

/* ---- error objects ---- */

int err_setsevrpc(const struct rpc_err *error)
{
    // Examples: a time-out, status 5, gives 20005. Status 7 never gives 20000 plus its status by
    // that route; its reason decides, so AUTH_OK gives 20007, AUTH_BADCRED 24007, and a reason of
    // 15 gives 25007.
    if (error == nullptr) return 20000 + RPC_FAILED;
    if (error->re_status != RPC_AUTHERROR) return 20000 + (int)error->re_status;
    int why = error->re_why;
    if (why == AUTH_OK) return 20007;
    // The GSS reasons must be tested before the comparison with 14, so that they get 23007
    // whatever their numeric values are.
    if (why == 9 || why == RPCSEC_GSS_CREDPROBLEM || why == RPCSEC_GSS_CTXPROBLEM) return 23007;
    if (why > 14) return 25007;
    return 24007;
}

/* A system error whose errno is ETIMEDOUT is reported as a time-out. */
static void timeout_rule(struct rpc_err *error)
{
    if (error->re_status == RPC_SYSTEMERROR && error->re_errno == ETIMEDOUT) error->re_status = RPC_TIMEDOUT;
}

// The time-out rule has to run before both the code and the text are made, so that they agree:
// status 12 with ETIMEDOUT yields 20005 and the time-out text, not 20012. A null clnt is described
// by the zeroed record, that is, as status 0.
errinfo *clnt_geterrinfo(CLIENT *clnt, const char *prefix)
{
    struct rpc_err error;
    memset(&error, 0, sizeof error);
    if (clnt != nullptr) CLNT_GETERR(clnt, &error);
    timeout_rule(&error);
    return msg_create(76677, err_setsevrpc(&error), "%s", STX_KIND_ERRTEXT,
                      clnt_sperror_rpc_err(&error, prefix));
}

errinfo *rpc_createerrinfo(void)
{
    struct rpc_createerr *ce = __get_rpc_createerr();
    // A copy is changed, so the thread's creation error stays as it was.
    struct rpc_err error = ce->cf_error;
    // cf_error may carry a nested status, such as the port mapper call's own. Putting cf_stat in
    // its place makes the code follow the outer failure: status 14 gives 20014 whatever the nested
    // one was.
    error.re_status = ce->cf_stat;
    timeout_rule(&error);
    return msg_create(42503, err_setsevrpc(&error), "%s", STX_KIND_ERRTEXT,
                      __krzm_clnt_spcreateerror(nullptr));
}

/* Message number and form of each error kind of an I/O abstraction object. */
static const struct {
    int msgid;        /* message number */
    const char *form; /* its form */
} ioabs_forms[] = {
    {1003, "A read operation needs to be performed, but the resource was not ready yet. reason: \"%s\""},
    {1004, "A write operation needs to be performed, but the resource was not ready yet. reason: \"%s\""},
    {1005,
     "A time out occurred while waiting for a resourc to become ready for an operation. reason: \"%s\""},
    {1006, "An interrupt occurred while trying to perform an operation. reason: \"%s\""},
    {1007, "The resource is no longer available for use. reason: \"%s\""},
    {1008, "An invalid operation was performed on the resource. reason: \"%s\""},
    {1009, "An unexpected error occurred. reason: \"%s\""},
};

// The error kinds from IOABS_ERR_READ_BLOCK to IOABS_ERR_UNEXPECTED index ioabs_forms as kind
// minus one, so the enum and the table must keep the same order and length. The errinfo code is
// the errno plus 10000: EINVAL, 22 on Linux, becomes 10022. A kind outside that range falls
// through to a plain system error.
errinfo *ioabs_errinfo(ioabstraction *io)
{
    if (io == nullptr) return err_set(ERR_TYPE_SYSTEM, EINVAL);
    ioabs_error e = {0, IOABS_ERR_NONE};
    ioabs_get_last_error(io, &e);
    if (e.kind == IOABS_ERR_NONE) return nullptr;
    char etext[256];
    if (e.kind >= IOABS_ERR_READ_BLOCK && e.kind <= IOABS_ERR_UNEXPECTED)
        return msg_create(ioabs_forms[e.kind - 1].msgid, e.err + 10000, ioabs_forms[e.kind - 1].form,
                          STX_KIND_ERRTEXT, errno_text(e.err, etext, sizeof etext));
    if (KP_DEBUG_ON(1))
        debugprintf("An unexpected error occured in file: %s, line: %d, message = \"%s\"\n", __FILE__,
                    __LINE__,
                    "An ioabstraction error case was not handled by the function to get error details");
    return err_set(ERR_TYPE_SYSTEM, e.err);
}

/* ---- creation by host and protocol ---- */

CLIENT *clnt_buf_create(const char *host, uint32_t program, uint32_t version, const char *protocol,
                        unsigned int sendsz, unsigned int recvsz)
{
    struct rpc_createerr *ce = &get_rpc_t_varp()->createerr;
    // Defaulting before the comparison means a null protocol never reaches strcasecmp.
    if (protocol == nullptr || protocol[0] == '\0') protocol = "tcp";
    int tcp;
    if (strcasecmp(protocol, "tcp") == 0)
        tcp = 1;
    else if (strcasecmp(protocol, "udp") == 0)
        tcp = 0;
    else {
        // The status is stored twice because readers differ: the creation texts switch on cf_stat,
        // while cf_error can be read as a record of its own.
        ce->cf_stat = RPC_UNKNOWNPROTO;
        ce->cf_error.re_status = RPC_UNKNOWNPROTO;
        return nullptr;
    }
    if (host == nullptr || host[0] == '\0' || is_myname(host)) host = "localhost";

    struct addrinfo hints, *list = nullptr;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = tcp ? SOCK_STREAM : SOCK_DGRAM;
    if (kp_getaddrinfo(host, nullptr, &hints, &list) != 0 || list == nullptr) {
        ce->cf_stat = RPC_UNKNOWNHOST;
        ce->cf_error.re_status = RPC_UNKNOWNHOST;
        return nullptr;
    }
    CLIENT *clnt = nullptr;
    int refused = 0;
    // The loop stops at the first address that yields a handle, so later addresses are tried only
    // after a failure. Entries of other families are skipped.
    for (struct addrinfo *ai = list; ai != nullptr && clnt == nullptr; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
        struct sockaddr_storage address;
        memset(&address, 0, sizeof address);
        // The copy is bounded by the size of address, and the zeroing before it covers whatever a
        // shorter socket address leaves over.
        memcpy(&address, ai->ai_addr, ai->ai_addrlen < sizeof address ? ai->ai_addrlen : sizeof address);
        if (KP_DEBUG_ON(9)) {
            char numeric[INET6_ADDRSTRLEN] = "";
            const void *in = ai->ai_family == AF_INET6
                                 ? (const void *)&((struct sockaddr_in6 *)&address)->sin6_addr
                                 : (const void *)&((struct sockaddr_in *)&address)->sin_addr;
            inet_ntop(ai->ai_family, in, numeric, sizeof numeric);
            debugprintf("Creating %s RPC client handle with host %s (%s, prog %lu, vers %lu)\n",
                        tcp ? "tcp" : "udp", host, numeric, (unsigned long)program, (unsigned long)version);
        }
        // Reset for each address, because the create functions receive it by pointer and could
        // leave a value from a failed attempt.
        int sock = -1;
        if (tcp) {
            /* A refusal here may be only this address's: it is told, and the cached port
               forgotten, when the host's last address has refused too. */
            int last = 1;
            // last stays 1 only if no IPv4 or IPv6 entry follows. For a list of one IPv6 and one
            // IPv4 address, the first round announces more addresses and the second does not.
            for (struct addrinfo *n = ai->ai_next; n != nullptr && last; n = n->ai_next)
                last = n->ai_family != AF_INET && n->ai_family != AF_INET6;
            clnttcp_more_addresses(!last);
            clnt =
                __krzm_clnttcp_create((struct sockaddr *)&address, program, version, &sock, sendsz, recvsz);
            // This call switches the announcement off again before anything else on the thread
            // creates a handle, and its result tells whether a refusal was held back during the
            // attempt.
            if (clnttcp_more_addresses(0)) refused = 1;
        } else {
            struct timeval wait = {5, 0};
            clnt = __krzm_clntudp_create((struct sockaddr *)&address, program, version, wait, &sock);
        }
        if (clnt != nullptr) {
            // For UDP, 25 seconds in total with a 5 second retry wait leaves room for about five
            // tries.
            struct timeval total = {tcp ? 30 : 25, 0};
            CLNT_CONTROL(clnt, CLSET_TIMEOUT, &total);
        } else if (KP_DEBUG_ON(2)) {
            debugprintf("%s\n", __krzm_clnt_spcreateerror("Failed to create RPC client handle"));
        }
    }
    /* An earlier address refused the cached port and none answered: it is stale. */
    if (clnt == nullptr && refused) pmap_cache_clear();
    // ai points into this list throughout the loop, so it can be released only here.
    kp_freeaddrinfo(list);
    return clnt;
}

/* ---- creation by host with authentication, and the liveness probe ---- */

CLIENT *__krzm_clnt_create(const char *host, uint32_t program, uint32_t version, const char *protocol)
{
    if (protocol == nullptr || protocol[0] == '\0') protocol = "tcp";
    return clnt_buf_create(host, program, version, protocol, 0, 0);
}

// The result of auth_create_default is only tested here, not stored, and a null one fails the
// whole creation. The handle is then destroyed, so the caller has nothing to release.
CLIENT *clnt_create_with_auth(const char *host, uint32_t program, uint32_t version, const char *protocol,
                              int mask)
{
    CLIENT *clnt = __krzm_clnt_create(host, program, version, protocol);
    if (clnt == nullptr) return nullptr;
    int allowed = 0;
    // The mask can only remove methods the handle already allows: 6 narrowed by 3 leaves 2. A
    // transport that cannot report its methods gets the mask as it stands.
    if (CLNT_CONTROL(clnt, CLGET_AUTH_METHODS, &allowed))
        allowed &= mask;
    else
        allowed = mask;
    // The narrowed set must be in the handle before the authentication is chosen.
    CLNT_CONTROL(clnt, CLSET_AUTH_METHODS, &allowed);
    if (auth_create_default(clnt, nullptr, nullptr, nullptr, 0) == nullptr) {
        clnt_destroy_with_auth(&clnt);
        return nullptr;
    }
    return clnt;
}

/* Outcome of one null call in the probe. */
enum ping_result { PING_OK, PING_VERSIONS, PING_FAILED, PING_NOCLIENT };

/* Calls procedure 0 of program and version on host; PING_VERSIONS fills *low and *high. */
static enum ping_result ping_once(const char *host, uint32_t program, uint32_t version, uint64_t *low,
                                  uint64_t *high)
{
    // Without a handle there is no call error to print, so the caller gets PING_NOCLIENT and
    // reports the thread's creation error.
    CLIENT *clnt = __krzm_clnt_create(host, program, version, "tcp");
    if (clnt == nullptr) return PING_NOCLIENT;
    struct timeval tmo = {10, 0};
    enum clnt_stat st = CLNT_CALL(clnt, 0, __krzm_xdr_void, nullptr, __krzm_xdr_void, nullptr, tmo);
    enum ping_result r = PING_OK;
    // A version mismatch counts as an answer only if the caller passed somewhere to put the range.
    // With a null low, as for a single given version, it is an ordinary failure and is printed.
    if (st == RPC_PROGVERSMISMATCH && low != nullptr) {
        struct rpc_err err;
        // The range has to be copied out before the handle is destroyed below.
        CLNT_GETERR(clnt, &err);
        *low = err.re_vers.low;
        *high = err.re_vers.high;
        r = PING_VERSIONS;
    } else if (st != RPC_SUCCESS) {
        __krzm_clnt_perror(clnt, "bxrrpcinfo");
        if (KP_DEBUG_ON(1))
            debugprintf("Failed to contact program %lu version %lu\n", (unsigned long)program,
                        (unsigned long)version);
        r = PING_FAILED;
    }
    clnt_destroy_with_auth(&clnt);
    return r;
}

/* Pings one given version: 1 on success. */
static int ping_version(const char *host, uint32_t program, uint32_t version)
{
    enum ping_result r = ping_once(host, program, version, nullptr, nullptr);
    if (r == PING_NOCLIENT) {
        __krzm_clnt_pcreateerror("bxrrpcinfo");
        if (KP_DEBUG_ON(1))
            debugprintf("tcpping_svc: program %lu version %lu is not available\n", (unsigned long)program,
                        (unsigned long)version);
    }
    return r == PING_OK;
}

// A given version takes one call. For version 0 the range must be found first: a call to version 0
// normally draws a mismatch reply that names the lowest and highest versions, and each version in
// between is then called.
int __krzm_tcpping_svc(const char *host, uint32_t program, uint32_t version)
{
    if (host == nullptr || program == 0) {
        if (KP_DEBUG_ON(1)) debugprintf("tcpping_svc: bad arguments.\n");
        return 0;
    }
    if (version != 0) return ping_version(host, program, version);

    uint64_t low = 0, high = 0;
    enum ping_result r = ping_once(host, program, 0, &low, &high);
    if (r == PING_OK) {
        /* Version 0 is accepted: the highest one tells whether every version is. */
        r = ping_once(host, program, 0xFFFFFFFFu, &low, &high);
        if (r == PING_OK) {
            low = 0;
            high = 0xFFFFFFFFu;
        }
    }
    // Either of the two calls above can end here; a PING_FAILED has already been printed by
    // ping_once.
    if (r == PING_NOCLIENT) {
        __krzm_clnt_pcreateerror("bxrrpcinfo");
        if (KP_DEBUG_ON(1)) debugprintf("tcpping_svc: program %lu is not available\n", (unsigned long)program);
        return 0;
    }
    if (r == PING_FAILED) return 0;
    if (high < low) return 1;
    /* One client per version: a server that claims a huge range is not walked whole. */
    if (high - low >= TCPPING_MAX_VERSIONS) {
        msg_print(0, 52000, MSG_DEST_STDERR,
                  "bxrrpcinfo: program %lu answers versions %lu to %lu; at most %d versions are probed\n",
                  STX_KIND_LONG, ulongtostr(program), STX_KIND_LONG, ulongtostr((unsigned long)low), STX_KIND_LONG,
                  ulongtostr((unsigned long)high), STX_KIND_INT, inttostr(TCPPING_MAX_VERSIONS));
        return 0;
    }
    int all = 1;
    // v is 64 bits wide so that the loop ends even if high is 0xFFFFFFFF, where a 32-bit counter
    // would wrap to 0. A failing version does not stop the loop, so each one that is missing gets
    // its own message.
    for (uint64_t v = low; v <= high; v++)
        if (!ping_version(host, program, (uint32_t)v)) all = 0;
    return all;
}
