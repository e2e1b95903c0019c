/*
** The client plug-in library's session helpers over the backup server's
** client libraries.
*/
#include "bxr/libbqp/bqp_helper.h"

#include "bxr/lib/rap/resource.h"
#include "bxr/lib/resdb/resdb.h"
#include "bxr/lib/resdb/svcdb.h"

#include <string.h>

static const char Src[] = "bxr/libbqp/bqp_helper";
#define CHECK_AS(cond, text) ((cond) ? 1 : (bqp_check_failed((text), Src, __LINE__), 0))

static const char *err_text(const errinfo *e)
{
    return e != nullptr && e->text != nullptr && e->text[0] != '\0' ? e->text : "?";
}

errinfo *bqp_get_ndmp_app_info_helper(const bqp_ndmp_query_st *query, bqp_value_list *values)
{
    if (query == nullptr || values == nullptr) return bqp_err(BQP_ERR_INVALID_PARAMS, nullptr);
    resdb *db = nullptr;
    errinfo *err = bxr_resdb_net(query->server, &db);
    if (err != nullptr) {
        bqp_print_message(2, "%s: failed to create RAP DB connection to server %s: %s", Src,
                          query->server != nullptr ? query->server : "?", err_text(err));
        return err;
    }
    attrlist q = nullptr, wanted = nullptr;
    attrlist_set(&q, "type", "BXR client");
    attrlist_set(&q, "name", query->client);
    attrlist_set(&q, "ndmp", "Yes");
    attrlist_set(&wanted, "application information", nullptr);
    reslist *res_list = nullptr;
    err = resdb_query(db, q, wanted, BXR_ALL_RESOURCES, &res_list);
    if (err != nullptr) {
        bqp_print_message(2, "%s: failed to create RAP DB connection to server %s: %s", Src,
                          query->server != nullptr ? query->server : "?", err_text(err));
    } else {
        attr *info =
            res_list != nullptr ? attrlist_find(res_list->rl_attrs, "application information") : nullptr;
        if (CHECK_AS(info != nullptr && info->values != nullptr,
                     "res_list && HAS_VALUE(res_list->res.attrs)")) {
            for (const val *v = info->values; v != nullptr; v = v->next) {
                bqp_print_message(6, "Application Info entry: %s", v->text);
                values->pfn_add(values, v->text);
            }
        }
    }
    attrlist_free(q);
    attrlist_free(wanted);
    reslist_free(res_list);
    resdb_close(&db);
    return err;
}
