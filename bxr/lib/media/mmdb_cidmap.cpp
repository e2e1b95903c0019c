/*
** The client-id map calls and administrative procedures of the
** media-database client, and the client-id lookups of the client libraries.
*/
#include "bxr/lib/media/mmdb_cidmap.h"

#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/media/clientcache.h"
#include "bxr/lib/media/mif.h"
#include "bxr/lib/media/mmdb_clnt.h"
#include "bxr/lib/media/mmdb_conn.h"
#include "bxr/lib/media/mmdb_reply.h"
#include "bxr/lib/rap/mmdb_xdrutil.h"
#include "liblocal/kp_alloc.h"
#include "rpc/lib/xdr.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

// Releases the map's contents and the struct itself, so it suits maps handed out through the out
// parameters here and not one on the stack. Null is accepted.
void client_id_map_free(client_id_map *m)
{
    if (m != nullptr) __krzm_xdr_free_pointer(mmdbxdr::thunk<client_id_map, xdr_client_id_map>, m);
}

/*
** The appliance pseudo-client answers every call with an empty reply: a
** change asked of it would be reported as made. Null when the thread is not
** on the appliance, else the not-in-mode answer naming op.
*/
static errinfo *refuse_on_appliance(const char *op)
{
    mif_t *m = get_mif_t_varp();
    // The appliance test comes after the connection has been authenticated. If that fails, null is
    // returned and the actual call that follows reports the connection error.
    if (m->server_independent && krzm_mmdb_auth(m) && mmdb_on_appliance(m)) return mmdb_not_in_mode(op, 1);
    return nullptr;
}

/*
** The status-with-map pattern of the two map procedures: connect, call,
** hand the payload of status 2 over, repeat once after a forced reconnect.
*/
template <typename F> static errinfo *map_call(F stub, bool notfound_ok, client_id_map **out)
{
    if (out == nullptr) return err_set(ERR_TYPE_SYSTEM, EINVAL);
    *out = nullptr;
    mif_t *m = get_mif_t_varp();
    for (;;) {
        errinfo *err = nullptr;
        client_id_rslt res;
        // Cleared on each pass, because decoding fills in pointers and the free below walks them;
        // leftovers from a first try must not be seen.
        memset(&res, 0, sizeof res);
        if (!krzm_mmdb_auth(m)) {
            err = mmdb_get_error();
        } else if (stub(m->clnt, &res) == nullptr) {
            err = mmdb_check_rpc_error(m->clnt);
            // The stub gave no reply although the client reports no RPC error. An error is made up
            // here, as null would read as success.
            if (err == nullptr) err = err_setstr(ERR_TYPE_SYSTEM, EIO, "no reply from the media database");
        } else {
            // Three outcomes: status OK hands over the map, not-found is a plain success with a
            // null map if the caller allows it, and anything else becomes an error.
            if (res.status == MMDB_STATUS_OK) {
                *out = res.map;
                // Ownership has moved to the caller; without this the free below would release the
                // map just handed out.
                res.map = nullptr;
            } else if (!(notfound_ok && res.status == MMDB_STATUS_NOTFOUND)) {
                // Copied because the original is freed together with res.
                err = err_dup(&res.err);
            }
            __krzm_xdr_free(mmdbxdr::thunk<client_id_rslt, xdr_client_id_rslt>, &res);
        }
        if (!mmdb_retry_once(m->retry_since, &m->reconnected, nullptr, err)) return err;
        // Reached only when another try follows, so the first try's error is dropped.
        err_free(err);
    }
}

errinfo *mmdb_get_client_id_map(client_id_map *map, client_id_map **out)
{
    // Checked here as well as in map_call, since the appliance branch below returns before
    // map_call is reached.
    if (out == nullptr) return err_set(ERR_TYPE_SYSTEM, EINVAL);
    *out = nullptr;
    // The appliance keeps no client-id map: nothing is found there.
    mif_t *m = get_mif_t_varp();
    // A null error with a null *out is the not-found answer, the same as the daemon's road gives
    // for an unknown client.
    if (m->server_independent && krzm_mmdb_auth(m) && mmdb_on_appliance(m)) return nullptr;
    return map_call([&](CLIENT *c, client_id_rslt *r) { return clntmmdb_get_client_id_map_6({map}, c, r); },
                    true, out);
}

errinfo *mmdb_set_client_id_map(client_id_map *map, int value, client_id_map **out)
{
    if (out != nullptr) *out = nullptr;
    errinfo *e = refuse_on_appliance("mmdb_set_client_id_map");
    if (e != nullptr) return e;
    // Not-found is an error here, unlike in the lookup: a change that met no map must not look
    // like success.
    return map_call(
        [&](CLIENT *c, client_id_rslt *r) {
            return clntmmdb_set_client_id_map_6({map, (int32_t)value}, c, r);
        },
        false, out);
}

errinfo *mmdb_delete_client_id_map(client_id_map *map)
{
    errinfo *e = refuse_on_appliance("mmdb_delete_client_id_map");
    if (e != nullptr) return e;
    return mmdb_plain_status(
        [&](CLIENT *c, errinfo *r) { return clntmmdb_delete_client_id_map_6({map}, c, r); });
}

errinfo *mmdb_merge_clients(client_id_map *map, vallist names)
{
    errinfo *e = refuse_on_appliance("mmdb_merge_clients");
    if (e != nullptr) return e;
    return mmdb_plain_status([&](CLIENT *c, errinfo *r) {
        return clntmmdb_merge_clients_6({map, names}, c, r);
    });
}

errinfo *asm_data(int action, const char *text)
{
    // The const_cast is for the argument struct only; the text is encoded, not changed.
    return mmdb_plain_status([&](CLIENT *c, errinfo *r) {
        return clntmmdb_asm_data6_6({(enum_t)action, const_cast<char *>(text)}, c, r);
    });
}

errinfo *mmdb_manage(int action, int flag)
{
    return mmdb_plain_status([&](CLIENT *c, errinfo *r) {
        return clntmmdb_manage6_6({(enum_t)action, (bool_t)flag}, c, r);
    });
}

// Returns 1 with the id filled in, or 0. After a failed lookup the id is zeroed, but with a null
// argument it is left alone. Lookup errors are printed here and not passed on.
int get_client_id(const char *name, kpui_t *id)
{
    if (name == nullptr || id == nullptr) return 0;
    cc_t *cc = get_cc_t_varp();
    bool cached = cc != nullptr && cc->cc_client != nullptr && strcasecmp(cc->cc_client, name) == 0;
    // A zero id means that this client's id has not been learned yet, so the lookup goes ahead and
    // stores it at the end. Names are compared without regard to case.
    if (cached && !kpui_is_zeroid(&cc->cc_client_id)) {
        *id = cc->cc_client_id;
        return 1;
    }
    client_id_map q;
    // Zeroed so that the name is the only thing set in the query.
    memset(&q, 0, sizeof q);
    q.cim_name = const_cast<char *>(name);
    client_id_map *found = nullptr;
    errinfo *err = mmdb_get_client_id_map(&q, &found);
    if (err != nullptr) {
        err_print(err);
        err_free(err);
    }
    if (found == nullptr) {
        memset(id, 0, sizeof *id);
        return 0;
    }
    *id = found->cim_clientid;
    // Only the thread's own cached client is remembered; ids looked up for other names are not
    // stored.
    if (cached) cc->cc_client_id = *id;
    client_id_map_free(found);
    return 1;
}

char *get_client_id_str(const char *name, char *out)
{
    kpui_t id;
    // The size of out is not known here, so the caller must supply a buffer large enough for the
    // id's text. On failure out is not written.
    if (out == nullptr || !get_client_id(name, &id)) return nullptr;
    return kpui_to_string(&id, out, 2);
}
