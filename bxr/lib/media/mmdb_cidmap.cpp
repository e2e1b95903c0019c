/*
** The client-id map call of the media-database client and the client-id
** lookups of the client libraries.
*/
#include "bxr/lib/media/mmdb_cidmap.h"

#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/media/clientcache.h"
#include "bxr/lib/media/mif.h"
#include "bxr/lib/media/mmdb_clnt.h"
#include "bxr/lib/media/mmdb_xdrutil.h"
#include "rpc/lib/xdr.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

void client_id_map_free(client_id_map *m)
{
    if (m != nullptr) __krzm_xdr_free_pointer(mmdbxdr::thunk<client_id_map, xdr_client_id_map>, m);
}

errinfo *mmdb_get_client_id_map(client_id_map *map, client_id_map **out)
{
    if (out == nullptr) return err_set(ERR_TYPE_SYSTEM, EINVAL);
    *out = nullptr;
    mif_t *m = get_mif_t_varp();
    if (m == nullptr || m->clnt == nullptr)
        return err_setstr(ERR_TYPE_SYSTEM, ENOTCONN, "not connected to the media database");
    client_id_rslt res;
    memset(&res, 0, sizeof res);
    if (clntmmdb_get_client_id_map_6(map, m->clnt, &res) == nullptr) {
        errinfo *e = clnt_geterrinfo(m->clnt, "get_client_id_map");
        return e != nullptr ? e : err_setstr(ERR_TYPE_SYSTEM, EIO, "no reply from the media database");
    }
    errinfo *err = nullptr;
    if (res.status == MMDB_STATUS_OK) {
        // The payload is handed over; a reply without one is nothing found.
        *out = res.map;
        res.map = nullptr;
    } else if (res.status != MMDB_STATUS_NOTFOUND) {
        err = err_dup(&res.err);
    }
    __krzm_xdr_free(mmdbxdr::thunk<client_id_rslt, xdr_client_id_rslt>, &res);
    return err;
}

int get_client_id(const char *name, kpui_t *id)
{
    if (name == nullptr || id == nullptr) return 0;
    cc_t *cc = get_cc_t_varp();
    bool cached = cc != nullptr && cc->cc_client != nullptr && strcasecmp(cc->cc_client, name) == 0;
    if (cached && !kpui_is_zeroid(&cc->cc_client_id)) {
        *id = cc->cc_client_id;
        return 1;
    }
    client_id_map q;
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
    if (cached) cc->cc_client_id = *id;
    client_id_map_free(found);
    return 1;
}

char *get_client_id_str(const char *name, char *out)
{
    kpui_t id;
    if (out == nullptr || !get_client_id(name, &id)) return nullptr;
    return kpui_to_string(&id, out, 2);
}
