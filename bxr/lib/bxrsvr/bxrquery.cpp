/*
** Backup server queries and client administration.
*/
#include "bxr/lib/bxrsvr/bxrquery.h"

#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/bxrsvr/bxrsession.h"
#include "bxr/lib/media/bxrclnt.h"
#include "bxr/lib/rap/bxr_auth.h"
#include "bxr/lib/rap/bxr_keysettings.h"
#include "bxr/lib/rap/resource.h"
#include "bxr/lib/resdb/svcdb.h"
#include "liblocal/debug.h"
#include "liblocal/kp_hostos.h"
#include "liblocal/kp_socket.h"
#include "liblocal/kp_structext.h"
#include "rpc/lib/auth.h"
#include "rpc/lib/rpc_state.h"
#include "rpc/lib/xdr_untyped.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <strings.h>
#include <vector>

namespace
{

// Built-in default of the data-zone key's coding key; a setting may replace it.
const unsigned char BUILTIN_DZKEY_CODING_KEY[BXR_DZKEY_LEN] = {
    0x3c, 0x91, 0x0e, 0x7a, 0xd4, 0x58, 0xb2, 0x16, 0x6f, 0xe9, 0x23, 0x85, 0x4b, 0xc0, 0x17, 0xfa,
    0x62, 0x0d, 0xa8, 0x39, 0xde, 0x74, 0x1b, 0x95, 0xc6, 0x2e, 0x83, 0x50, 0xf7, 0x4a, 0x09, 0xbd};

errinfo *no_connection()
{
    return err_setstr(ERR_TYPE_RPC, 22012, "No current connection");
}

errinfo *invalid_parameters()
{
    return msg_create(92997, 55000, "Invalid parameters");
}

const char *first_value(attrlist list, const char *name)
{
    attr *a = attrlist_find(list, name);
    return a != nullptr && a->values != nullptr ? a->values->text : nullptr;
}

attrlist names(std::initializer_list<const char *> l)
{
    attrlist out = nullptr;
    for (const char *n : l)
        attrlist_add(&out, n, nullptr);
    return out;
}

// Queries host's local agent database for type "BXRLA"; wanted may be null.
errinfo *query_ladb(const char *host, attrlist wanted, reslist **out)
{
    *out = nullptr;
    resdb *db = nullptr;
    errinfo *e = bxr_ladb_net(host, &db);
    if (e != nullptr) return e;
    attrlist q = attrlist_build("type", "BXRLA", nullptr, nullptr);
    e = resdb_query(db, q, wanted, 1, out);
    attrlist_free(q);
    resdb_close(&db);
    return e;
}

// One resource of type with name = value from db, asking for wanted; null when none or on error.
reslist *find_client(resdb *db, const char *name, const char *value, const char *wanted)
{
    attrlist q = attrlist_build("type", "BXR client", nullptr, name, value, nullptr, nullptr);
    attrlist w = names({wanted});
    reslist *l = nullptr;
    errinfo *e = resdb_query(db, q, w, 1, &l);
    attrlist_free(q);
    attrlist_free(w);
    if (e != nullptr) {
        err_free(e);
        reslist_free(l);
        return nullptr;
    }
    return l;
}

// Parses the whole of s with form (nfields numbers) into *f[i]; true only on a full match.
bool full_match(const char *s, const char *form, int nfields, int *f[5])
{
    int v[5] = {0, 0, 0, 0, 0};
    int n = -1;
    std::string fm = std::string(form) + "%n";
    int got = 0;
    switch (nfields) {
    case 3:
        got = sscanf(s, fm.c_str(), &v[0], &v[1], &v[2], &n);
        break;
    case 4:
        got = sscanf(s, fm.c_str(), &v[0], &v[1], &v[2], &v[3], &n);
        break;
    case 5:
        got = sscanf(s, fm.c_str(), &v[0], &v[1], &v[2], &v[3], &v[4], &n);
        break;
    }
    if (got != nfields || n < 0 || s[n] != '\0') return false;
    for (int i = 0; i < nfields; i++)
        *f[i] = v[i];
    return true;
}

void free_bxrstat(bxrstat *s)
{
    __krzm_xdr_free(xdr_untyped<bxrstat, xdr_bxrstat>, s);
}

// A procedure answering a bxrstat: the call error, a copy of the reply's error, or null.
template <class CALL> errinfo *stat_call(CLIENT *clnt, CALL call)
{
    if (clnt == nullptr) return no_connection();
    bxrstat r;
    if (call(clnt, &r) == nullptr) return clnt_geterrinfo(clnt, nullptr);
    errinfo *e = r.status == BXRSTATUS_FAIL ? err_dup(&r.err) : nullptr;
    free_bxrstat(&r);
    return e;
}

} // namespace

void bxr_parse_version(const char *text, bxr_version *out)
{
    memset(out, 0, sizeof *out);
    if (text == nullptr) return;
    char w[4][65];
    const char *s = sscanf(text, "%64s %64s %64s %64s", w[0], w[1], w[2], w[3]) == 4 ? w[2] : text;
    int *f5[5] = {&out->major, &out->minor, &out->third, &out->fourth, &out->build};
    int *f4b[5] = {&out->major, &out->minor, &out->third, &out->build, nullptr};
    int *f3b[5] = {&out->major, &out->minor, &out->build, nullptr, nullptr};
    int *f4[5] = {&out->major, &out->minor, &out->third, &out->fourth, nullptr};
    if (!full_match(s, "%d.%d.%d.%d.Build.%d", 5, f5) && !full_match(s, "%d.%d.%d.Build.%d", 4, f4b) &&
        !full_match(s, "%d.%d.Build.%d", 3, f3b) && !full_match(s, "%d.%d.%d.%d", 4, f4))
        memset(out, 0, sizeof *out);
    if (out->major != 0) return;
    // The digit runs of the text (before ".Build." when a build number follows) fill the empty fields.
    std::string part(text);
    std::vector<char> head(part.size() + 1);
    int build = 0;
    if (sscanf(text, "%[^'.'].Build.%d", head.data(), &build) == 2) {
        part = head.data();
        out->build = build;
    }
    int32_t *fields[4] = {&out->major, &out->minor, &out->third, &out->fourth};
    for (size_t i = 0; i < part.size();) {
        if (!isdigit((unsigned char)part[i])) {
            i++;
            continue;
        }
        size_t j = i;
        long long n = 0;
        while (j < part.size() && isdigit((unsigned char)part[j])) {
            if (n < 1000000000) n = n * 10 + (part[j] - '0');
            j++;
        }
        for (auto *fp : fields)
            if (*fp == 0) {
                *fp = (int32_t)n;
                break;
            }
        i = j;
    }
    if (out->major == 0) out->minor = out->third = out->fourth = 0;
}

errinfo *bxr_get_version(const char *host, bxr_version *out)
{
    bxr_t *t = get_bxr_t_varp();
    if (t->si_mode) return nullptr;
    memset(out, 0, sizeof *out);
    char local[65];
    if (host == nullptr || *host == '\0') host = kp_getlocalhost(local, sizeof local);
    attrlist w = names({"version", "Brellix version", "client OS type"});
    reslist *l = nullptr;
    errinfo *e = query_ladb(host, w, &l);
    attrlist_free(w);
    if (e == nullptr && l == nullptr) e = err_set(3, 12);
    if (e == nullptr) {
        const char *text = first_value(l->rl_attrs, "Brellix version");
        if (text == nullptr) text = first_value(l->rl_attrs, "version");
        if (text == nullptr) {
            e = msg_create(103402, 35012, "Unable to retrieve Brellix version from host '%s'", STX_KIND_HOST,
                           host ? host : "");
        } else {
            bxr_parse_version(text, out);
            const char *os = first_value(l->rl_attrs, "client OS type");
            out->os_type = get_client_os_type(os ? os : "");
        }
    }
    reslist_free(l);
    return e;
}

errinfo *bxr_get_installed_products(const char *host, attr **out)
{
    if (get_bxr_t_varp()->si_mode) return nullptr;
    if (out == nullptr) return invalid_parameters();
    *out = nullptr;
    attrlist w = names({"installed products"});
    reslist *l = nullptr;
    errinfo *e = query_ladb(host, w, &l);
    attrlist_free(w);
    if (e == nullptr) {
        if (l == nullptr || l->rl_attrs == nullptr)
            e = msg_create(92141, 55000, "Unable to retrieve Brellix installed products attribute for '%s'",
                           STX_KIND_HOST, host ? host : "");
        else if ((*out = attr_dup(l->rl_attrs)) == nullptr)
            e = err_set(1, 12);
    }
    reslist_free(l);
    return e;
}

errinfo *bxr_get_clientinfo(const char *host, attrlist *out)
{
    if (get_bxr_t_varp()->si_mode) return nullptr;
    if (out == nullptr) return invalid_parameters();
    *out = nullptr;
    reslist *l = nullptr;
    errinfo *e = query_ladb(host, nullptr, &l);
    if (e == nullptr) {
        if (l == nullptr || l->rl_attrs == nullptr)
            e = msg_create(92143, l == nullptr ? 55000 : 50005,
                           "Unable to retrieve Brellix client info for '%s'", STX_KIND_HOST,
                           host ? host : "");
        else
            *out = attrlist_dup(l->rl_attrs);
    }
    reslist_free(l);
    return e;
}

int bxr_is_valid_client(const char *server, const char *host)
{
    if (get_bxr_t_varp()->si_mode || server == nullptr || host == nullptr) return 0;
    resdb *db = nullptr;
    errinfo *e = bxr_resdb_net(server, &db);
    if (e != nullptr) {
        if (Debug >= 1)
            debugprintf("Failed to create RAP database connection to server %s: %s\n", server, e->text);
        err_free(e);
        return 0;
    }
    reslist *l = find_client(db, "name", host, "name");
    if (l == nullptr) l = find_client(db, "aliases", host, "name");
    resdb_close(&db);
    if (l == nullptr) {
        if (Debug >= 1) debugprintf("Failed to find client resource for host %s\n", host);
        return 0;
    }
    reslist_free(l);
    return 1;
}

int bxr_get_client_os(const char *server, const char *host, char **out)
{
    if (get_bxr_t_varp()->si_mode || server == nullptr || host == nullptr || out == nullptr) return 0;
    resdb *db = nullptr;
    errinfo *e = bxr_resdb_net(server, &db);
    if (e != nullptr) {
        if (Debug >= 1)
            debugprintf("Failed to create RAP database connection to bxr server %s: %s\n", server, e->text);
        err_free(e);
        return 0;
    }
    std::string client = host;
    // A host found by alias is looked up under its resource's name (its first alias would find
    // nothing when it is not also the name).
    if (reslist *a = find_client(db, "aliases", host, "name")) {
        const char *v = first_value(a->rl_attrs, "name");
        client = v ? v : "unknown";
        reslist_free(a);
    }
    reslist *l = find_client(db, "name", client.c_str(), "client OS type");
    resdb_close(&db);
    if (l == nullptr) {
        if (Debug >= 1) debugprintf("Failed to find client resource for host %s\n", host);
        return 0;
    }
    const char *os = first_value(l->rl_attrs, "client OS type");
    *out = strdup(os ? os : "unknown");
    reslist_free(l);
    return *out != nullptr;
}

errinfo *bxr_status_info(bxr_res_stat_request_t *req, attrlist *out)
{
    bxr_t *t = get_bxr_t_varp();
    if (t->si_mode) return nullptr;
    if (req == nullptr || out == nullptr)
        return msg_create(72698, 5, "Invalid parameter passed to bxr_status_info() API.\n");
    // No handle: reported as the other calls do, never dereferenced.
    if (t->bxr_clnt == nullptr) return no_connection();
    bxr_res_stat_result_t r;
    if (clntbxr_res_status_info_2(req, t->bxr_clnt, &r) == nullptr) {
        struct rpc_err re;
        memset(&re, 0, sizeof re);
        CLNT_GETERR(t->bxr_clnt, &re);
        return err_set(ERR_TYPE_RPC, (int)re.re_status);
    }
    errinfo *e = nullptr;
    if (r.ok) {
        *out = r.attrs;
        r.attrs = nullptr;
    } else {
        e = err_dup(&r.err);
    }
    __krzm_xdr_free(xdr_untyped<bxr_res_stat_result_t, xdr_bxr_res_stat_result_t>, &r);
    return e;
}

errinfo *bxr_datazone_key(char *key)
{
    bxr_t *t = get_bxr_t_varp();
    if (t->si_mode) return nullptr;
    const char *server = t->bxr_server;
    if (server == nullptr) {
        if (Debug >= 1) debugprintf("%s: Server is NULL, Using RecoverServer as server.\n", __func__);
        server = RecoverServer;
    }
    if (server == nullptr)
        return msg_create(82941, 25013, "Could not retrieve datazone key: server name not found");
    CLIENT *c = __krzm_clnt_create(server, BXRPROG, BXRVERS, "tcp");
    if (c == nullptr)
        return msg_create(4193, 25000 + (int)__get_rpc_createerr()->cf_stat, "Could not connect to server.");
    errinfo *e = nullptr;
    if (auth_create_default(c, server, nullptr, server, 1) == nullptr &&
        auth_create_default(c, server, nullptr, server, 0) == nullptr) {
        e = msg_create(4192, 25007, "Authentication failed.");
    } else {
        datazone_key_reply r;
        if (clntbxr_datazone_key_2(c, &r) == nullptr) {
            e = clnt_geterrinfo(c, nullptr);
        } else {
            if (r.stat.status == BXRSTATUS_FAIL) {
                e = err_dup(&r.stat.err);
            } else {
                unsigned char coding[BXR_DZKEY_LEN];
                e = bxr_key_setting("DATAZONE_KEY_CODING_KEY", BUILTIN_DZKEY_CODING_KEY, coding,
                                    sizeof coding);
                if (e == nullptr) {
                    memcpy(key, r.key, BXR_DZKEY_LEN);
                    krzm_decode_ocred(key, BXR_DZKEY_LEN, coding);
                }
                explicit_bzero(coding, sizeof coding);
            }
            __krzm_xdr_free(xdr_untyped<datazone_key_reply, xdr_datazone_key_reply>, &r);
        }
    }
    clnt_destroy_with_auth(&c);
    return e;
}

int bxr_get_resdb_server(resdb *db, char *buf, size_t size)
{
    if (buf == nullptr || get_bxr_t_varp()->si_mode) return -1;
    if (size > 0) buf[0] = '\0';
    if (db == nullptr || size == 0) return -1;
    attrlist q = attrlist_build("type", "BXR", nullptr, nullptr);
    attrlist w = names({"name"});
    reslist *l = nullptr;
    errinfo *e = resdb_query(db, q, w, 1, &l);
    attrlist_free(q);
    attrlist_free(w);
    err_free(e);
    const char *name = l != nullptr ? first_value(l->rl_attrs, "name") : nullptr;
    if (name != nullptr) snprintf(buf, size, "%s", name);
    reslist_free(l);
    return buf[0] != '\0' ? 0 : -1;
}

errinfo *bxr_retrieve_user_privs(CLIENT *clnt, struct krzmauth_parms *parms, attrlist *out)
{
    bxr_t *t = get_bxr_t_varp();
    if (clnt == nullptr) clnt = t->bxr_clnt;
    if (clnt == nullptr) {
        CLIENT *c = __krzm_clnt_create("localhost", BXRPROG, BXRVERS, "tcp");
        if (c == nullptr) return rpc_createerrinfo();
        if (auth_create_default(c, "localhost", nullptr, nullptr, 0) == nullptr) {
            errinfo *e = rpc_createerrinfo();
            clnt_destroy_with_auth(&c);
            return e;
        }
        t->bxr_clnt = clnt = c;
    }
    attrlist r = nullptr;
    if (clntbxr_get_user_privs_2(parms, clnt, &r) == nullptr) return clnt_geterrinfo(clnt, nullptr);
    *out = r;
    return nullptr;
}

errinfo *bxr_get_rdz_info(rdzinfo *out)
{
    bxr_t *t = get_bxr_t_varp();
    memset(out, 0, sizeof *out);
    if (t->bxr_clnt == nullptr) return no_connection();
    rdzinfo_reply r;
    if (clntbxr_get_rdz_info_2(t->bxr_clnt, &r) == nullptr) return clnt_geterrinfo(t->bxr_clnt, nullptr);
    if (r.status == RDZINFO_FAIL) {
        errinfo *e = err_dup(&r.err);
        __krzm_xdr_free(xdr_untyped<rdzinfo_reply, xdr_rdzinfo_reply>, &r);
        return e;
    }
    *out = r.info;
    return nullptr;
}

errinfo *add_res_to_rdz(const char *server, const char *zone, const char *attrname, const char *value)
{
    resdb *db = nullptr;
    errinfo *e = bxr_resdb_net(server, &db);
    if (e != nullptr) return e;
    attrlist q = attrlist_build("type", "BXR restricted data zone", nullptr, "name", zone ? zone : "",
                                nullptr, nullptr);
    reslist *l = nullptr;
    e = resdb_query(db, q, nullptr, 1, &l);
    attrlist_free(q);
    if (e == nullptr && l == nullptr)
        e = msg_create(123456, 35012,
                       "Unable to find the Restricted Data Zone '%s': the resource does not exist.\n",
                       STX_KIND_TEXT, zone ? zone : "");
    attr *a = e == nullptr && attrname != nullptr ? attrlist_find(l->rl_attrs, attrname) : nullptr;
    if (a != nullptr && value != nullptr) {
        bool present = false;
        for (val *v = a->values; v != nullptr && !present; v = v->next)
            present = strcasecmp(v->text, value) == 0;
        if (!present) {
            attrlist_add(&l->rl_attrs, attrname, value);
            resource r = {l->rl_attrs, l->rl_id};
            e = db->ops->update(db, &r);
            l->rl_attrs = r.res_attrs;
        }
    }
    reslist_free(l);
    resdb_close(&db);
    return e;
}

errinfo *bxr_valid_rdz_selection(attrlist attrs, bool_t flag)
{
    return stat_call(get_bxr_t_varp()->bxr_clnt,
                     [&](CLIENT *c, bxrstat *r) { return clntbxr_valid_rdz_selection_2(attrs, flag, c, r); });
}

errinfo *bxr_purge_client(const char *client)
{
    bxr_t *t = get_bxr_t_varp();
    if (!t->si_mode && t->bxr_clnt == nullptr) return no_connection();
    return stat_call(t->bxr_clnt,
                     [&](CLIENT *c, bxrstat *r) { return clntbxr_purge_client_2((char *)client, c, r); });
}

errinfo *bxr_merge_clients(const char *client, vallist names, const char *client2)
{
    bxr_t *t = get_bxr_t_varp();
    if (!t->si_mode && t->bxr_clnt == nullptr) return no_connection();
    return stat_call(t->bxr_clnt, [&](CLIENT *c, bxrstat *r) {
        return clntbxr_merge_clients_2((char *)client, names, (char *)client2, c, r);
    });
}
