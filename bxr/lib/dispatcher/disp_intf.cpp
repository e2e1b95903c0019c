/*
** Per-thread dispatcher connections: found by server name (case-insensitive),
** pinged before reuse, made and selected with retries, authenticated for
** "bxrdispd" and the authentication service set back to "bxrd" afterwards.
*/
#include "bxr/lib/dispatcher/disp_intf.h"

#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/dispatcher/disp_proto.h"
#include "bxr/lib/media/snooze.h"
#include "bxr/lib/rap/authgen_cred.h"
#include "bxr/lib/rap/bxr_auth.h"
#include "bxr/lib/resdb/serverhost.h"
#include "liblocal/debug.h"
#include "liblocal/kp_alloc.h"
#include "liblocal/kp_hostcache.h"
#include "liblocal/kp_numtext.h"
#include "liblocal/kp_structext.h"
#include "liblocal/kp_thread.h"
#include "rpc/lib/auth.h"
#include "rpc/lib/xdr_untyped.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

namespace
{

// Held once for the whole process, unlike the connection records, which hang off each thread's
// bxr_t.
unsigned int attempt_pause_ms = 3000;

// Serves disp_get_clnt and disp_drop_clnt; disp_select_service reports the same range error as
// 98741, with the number in the text.
errinfo *bad_service()
{
    return msg_create(98738, 55000, "Dispatcher: invalid service type.");
}

// The thread's backup server when the caller names none, else this installation's server host.
const char *default_server()
{
    bxr_t *t = get_bxr_t_varp();
    // An empty name counts as none and falls through to the server host.
    if (t != nullptr && t->bxr_server != nullptr && *t->bxr_server != '\0') return t->bxr_server;
    return bxr_getserverhost();
}

// Returns the record matching server. Without a match it names a nameless head record, and failing
// that it pushes a new one to the front of the list.
disp_info *find_or_add(const char *server)
{
    bxr_t *t = get_bxr_t_varp();
    for (disp_info *d = t->disp_conns; d != nullptr; d = d->next)
        if (d->server != nullptr && strcasecmp(d->server, server) == 0) return d;
    disp_info *head = t->disp_conns;
    if (head != nullptr && head->server == nullptr) {
        // These clients were made under no server name, so they go before the record gets one;
        // otherwise they would be handed out as connections to server.
        for (CLIENT *&c : head->clnts)
            if (c != nullptr) clnt_destroy_with_auth(&c);
        head->server = xstrdup(server);
        return head;
    }
    // Zeroed memory matters here, because a null slot means that no client is cached for that
    // service type.
    disp_info *d = static_cast<disp_info *>(xcalloc(1, sizeof *d));
    d->server = xstrdup(server);
    d->next = head;
    t->disp_conns = d;
    return d;
}

// Unlike find_or_add it never adds a record, so dropping a client of an unknown server leaves the
// list as it was.
disp_info *find(const char *server)
{
    for (disp_info *d = get_bxr_t_varp()->disp_conns; d != nullptr; d = d->next)
        if (d->server != nullptr && strcasecmp(d->server, server) == 0) return d;
    return nullptr;
}

// A new client for server, authenticated as the server expects; null on failure.
CLIENT *make_client(const char *server)
{
    if (samehost("localhost", server)) return clnt_create_with_auth(server, DISPPROG, DISPVERS, "tcp", 27);
    CLIENT *c = clnt_buf_create(server, DISPPROG, DISPVERS, "tcp", 0, 0);
    if (c == nullptr) return nullptr;
    int flavours = 0;
    // Flavours the server reports are cut to those in the mask 27, and a failed query allows the
    // whole mask. A report of 6 gives 6 & 27 = 2.
    flavours = CLNT_CONTROL(c, CLGET_AUTH_METHODS, (char *)&flavours) ? (flavours & 27) : 27;
    CLNT_CONTROL(c, CLSET_AUTH_METHODS, (char *)&flavours);
    kp_authgen_cred *list = nullptr;
    krzmsvc_parms *svc = nullptr;
    errinfo *e = acquire_kp_authgen_cred(server, nullptr, nullptr, nullptr, -1, nullptr, nullptr, flavours,
                                         &list, &svc);
    if (e == nullptr) {
        AUTH *a = auth_create_default(c, nullptr, list, server, 0);
        free_kp_authgen_cred_list(list);
        free_krzmsvc_parms(svc);
        if (a == nullptr) {
            clnt_destroy_with_auth(&c);
            return nullptr;
        }
        return c;
    }
    // Missing credentials are not fatal: the error is logged at debug level 3 and freed, and the
    // client is returned without the auth_create_default step.
    if (KP_DEBUG_ON(3))
        debugprintf("Failed to acquire credentials from dispatcher server %s: %s\n", server,
                    e->text ? e->text : "");
    err_free(e);
    return c;
}

} // namespace

unsigned int disp_set_attempt_pause(unsigned int ms)
{
    unsigned int old = attempt_pause_ms;
    attempt_pause_ms = ms;
    return old;
}

// The service is checked before the client, so a bad service with a null client gives 98741. A
// reply error wins over a type mismatch.
errinfo *disp_select_service(int service, CLIENT *clnt)
{
    if (service < DISP_SERVICE_MIN || service > DISP_SERVICE_MAX)
        return msg_create(98741, 55000, "Dispatcher: invalid service type (%d) requested", STX_KIND_INT,
                          inttostr(service));
    if (clnt == nullptr) return msg_create(98742, 55000, "Dispatcher: invalid client.");
    disp_service_req req = {service, nullptr};
    disp_service_ret res;
    // The stub has already released and cleared res when it returns null, so leaving without the
    // free below loses nothing.
    if (clntdisp_service_type_1(&req, clnt, &res) == nullptr) return clnt_geterrinfo(clnt, nullptr);
    errinfo *e = nullptr;
    if (res.err != nullptr)
        e = err_dup(res.err);
    else if (res.type != service)
        e = msg_create(98743, 55000, "Dispatcher: requested %d but obtained service type (%d).", STX_KIND_INT,
                       inttostr(service), STX_KIND_INT, inttostr((int)res.type));
    // Releases res.err as well, which is why the error was duplicated above.
    __krzm_xdr_free(xdr_untyped<disp_service_ret, xdr_disp_service_ret>, &res);
    return e;
}

// Having no server name, record or cached client counts as success; the sole error is the service
// range.
errinfo *disp_drop_clnt(const char *server, int service)
{
    if (service < DISP_SERVICE_MIN || service > DISP_SERVICE_MAX) return bad_service();
    if (server == nullptr) server = default_server();
    if (server == nullptr || *server == '\0') return nullptr;
    disp_info *d = find(server);
    if (d != nullptr && d->clnts[service] != nullptr) clnt_destroy_with_auth(&d->clnts[service]);
    return nullptr;
}

errinfo *disp_get_clnt(const char *server, int service, CLIENT **out)
{
    *out = nullptr;
    if (service < DISP_SERVICE_MIN || service > DISP_SERVICE_MAX) return bad_service();
    if (server == nullptr) server = default_server();
    if (server == nullptr || *server == '\0')
        return msg_create(98735, 55000, "Dispatcher: dispatcher server hostname is invalid.");
    disp_info *d = find_or_add(server);
    // A client that fails the ping is destroyed and its slot reads as empty below, so the call
    // goes on to build a new one.
    if (d->clnts[service] != nullptr && !clnt_nullproc_ping(d->clnts[service]))
        clnt_destroy_with_auth(&d->clnts[service]);
    if (d->clnts[service] != nullptr) {
        *out = d->clnts[service];
        return nullptr;
    }
    char *name = xstrdup(server); // the record's name may not outlive the calls below
    // From here to the reset to "bxrd" there is no return, so failures also restore the service
    // name.
    krzm_authinit(name, "bxrdispd", -1, nullptr);
    errinfo *err = nullptr;
    CLIENT *c = nullptr;
    for (int attempt = 0; attempt < 3; attempt++) {
        c = make_client(name);
        if (c != nullptr) {
            // Only failed creation is retried; a client that was made but could not be selected
            // ends the loop with that error.
            if ((err = disp_select_service(service, c)) != nullptr) clnt_destroy_with_auth(&c);
            break;
        }
        if (attempt < 2) {
            // Whole seconds as the save stream sleeps; a shortened test pause may leave a rest.
            snooze(attempt_pause_ms / 1000);
            if (attempt_pause_ms % 1000 != 0) kp_thread_sleep(attempt_pause_ms % 1000);
        }
    }
    if (c == nullptr && err == nullptr) err = rpc_createerrinfo();
    if (c != nullptr) {
        // Looked up again by the private copy of the name, since the calls above may have changed
        // the records. A client that meanwhile took the slot is destroyed before being replaced.
        d = find_or_add(name);
        if (d->clnts[service] != nullptr) clnt_destroy_with_auth(&d->clnts[service]);
        d->clnts[service] = c;
        *out = c;
    }
    const char *back = default_server();
    krzm_authinit(back, "bxrd", -1, nullptr);
    free(name);
    return err;
}
