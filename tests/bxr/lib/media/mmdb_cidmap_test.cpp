// The client-id map and administrative procedures of the media-database
// client against a loopback stand-in: a found map is handed over, status 32
// is nothing found without an error, other statuses are errors, the
// plain-status procedures carry their arguments and errors; the key store
// refuses the backup server's media database.
#include "bxr/lib/media/mmdb_cidmap.h"
#include "bxr/lib/media/mmdb_mkeys.h"
#include "tests/bxr/lib/media/mmdb_loopback.h"

#include <atomic>
#include <string>

namespace
{

using namespace mmdbloop;

std::string Last; // what the stand-in saw of the last call
std::atomic<int> Calls{0};

kpui_t id_of(uint32_t n)
{
    kpui_t id;
    memset(&id, 0, sizeof id);
    id.bytes[3] = KPUI_TYPE_NAME;
    id.bytes[7] = (uint8_t)n;
    id.bytes[19] = 1;
    return id;
}

void serve(struct svc_req *rq, SVCXPRT *xprt)
{
    Calls++;
    switch (rq->rq_proc) {
    case MMDB_GET_CLIENT_ID_MAP_PROC:
    case MMDB_SET_CLIENT_ID_MAP_PROC: {
        client_id_map *map = nullptr;
        int32_t value = 0;
        MMDB_GET_CLIENT_ID_MAP_args g;
        MMDB_SET_CLIENT_ID_MAP_args s;
        bool get = rq->rq_proc == MMDB_GET_CLIENT_ID_MAP_PROC;
        if (get ? !getargs<MMDB_GET_CLIENT_ID_MAP_args, xdr_MMDB_GET_CLIENT_ID_MAP_args>(xprt, &g)
                : !getargs<MMDB_SET_CLIENT_ID_MAP_args, xdr_MMDB_SET_CLIENT_ID_MAP_args>(xprt, &s))
            return;
        map = get ? g.map : s.map;
        value = get ? 0 : s.value;
        std::string name = map != nullptr && map->cim_name != nullptr ? map->cim_name : "";
        Last = name + "/" + std::to_string(value);
        client_id_rslt r;
        memset(&r, 0, sizeof r);
        client_id_map found;
        memset(&found, 0, sizeof found);
        if (name == "known") {
            r.status = MMDB_STATUS_OK;
            found.cim_clientid = id_of(7);
            found.cim_name = const_cast<char *>("known");
            r.map = &found;
        } else if (name == "broken") {
            r.status = MMDB_STATUS_FAILED;
            r.err.code = 85002;
            r.err.text = const_cast<char *>("map damaged");
        } else {
            r.status = MMDB_STATUS_NOTFOUND;
        }
        reply<client_id_rslt, xdr_client_id_rslt>(xprt, &r);
        if (get)
            freeargs<MMDB_GET_CLIENT_ID_MAP_args, xdr_MMDB_GET_CLIENT_ID_MAP_args>(xprt, &g);
        else
            freeargs<MMDB_SET_CLIENT_ID_MAP_args, xdr_MMDB_SET_CLIENT_ID_MAP_args>(xprt, &s);
        return;
    }
    case MMDB_DELETE_CLIENT_ID_MAP_PROC: {
        MMDB_DELETE_CLIENT_ID_MAP_args a;
        if (!getargs<MMDB_DELETE_CLIENT_ID_MAP_args, xdr_MMDB_DELETE_CLIENT_ID_MAP_args>(xprt, &a)) return;
        Last =
            std::string("delete ") + (a.map != nullptr && a.map->cim_name != nullptr ? a.map->cim_name : "");
        status(xprt, Last == "delete refused" ? 85002 : 0, "not deleted");
        freeargs<MMDB_DELETE_CLIENT_ID_MAP_args, xdr_MMDB_DELETE_CLIENT_ID_MAP_args>(xprt, &a);
        return;
    }
    case MMDB_MERGE_CLIENTS_PROC: {
        MMDB_MERGE_CLIENTS_args a;
        if (!getargs<MMDB_MERGE_CLIENTS_args, xdr_MMDB_MERGE_CLIENTS_args>(xprt, &a)) return;
        Last = "merge";
        for (val *v = a.names; v != nullptr; v = v->next)
            Last += std::string(" ") + v->text;
        status(xprt, 0);
        freeargs<MMDB_MERGE_CLIENTS_args, xdr_MMDB_MERGE_CLIENTS_args>(xprt, &a);
        return;
    }
    case MMDB_ASM_DATA6_PROC: {
        MMDB_ASM_DATA6_args a;
        if (!getargs<MMDB_ASM_DATA6_args, xdr_MMDB_ASM_DATA6_args>(xprt, &a)) return;
        Last = "asm " + std::to_string(a.action) + " " + (a.text != nullptr ? a.text : "");
        status(xprt, 0);
        freeargs<MMDB_ASM_DATA6_args, xdr_MMDB_ASM_DATA6_args>(xprt, &a);
        return;
    }
    case MMDB_MANAGE6_PROC: {
        MMDB_MANAGE6_args a;
        if (!getargs<MMDB_MANAGE6_args, xdr_MMDB_MANAGE6_args>(xprt, &a)) return;
        Last = "manage " + std::to_string(a.action) + " " + std::to_string(a.flag);
        status(xprt, 83010, "manage refused");
        freeargs<MMDB_MANAGE6_args, xdr_MMDB_MANAGE6_args>(xprt, &a);
        return;
    }
    default:
        __krzm_svcerr_noproc(xprt);
    }
}

struct CidMap : Fixture {
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(Fixture::SetUp());
        handler() = serve;
        Calls = 0;
    }
};

TEST_F(CidMap, GetHandsOverAFoundMapAndTellsNothingFoundFromFailure)
{
    client_id_map q;
    memset(&q, 0, sizeof q);
    client_id_map *out = reinterpret_cast<client_id_map *>(1);
    q.cim_name = const_cast<char *>("known");
    ASSERT_EQ(mmdb_get_client_id_map(&q, &out), nullptr);
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out->cim_name, "known");
    kpui_t seven = id_of(7);
    EXPECT_EQ(kpui_cmp(&out->cim_clientid, &seven), 0);
    client_id_map_free(out);

    q.cim_name = const_cast<char *>("unknown");
    EXPECT_EQ(mmdb_get_client_id_map(&q, &out), nullptr) << "status 32 is no error";
    EXPECT_EQ(out, nullptr);

    q.cim_name = const_cast<char *>("broken");
    errinfo *e = mmdb_get_client_id_map(&q, &out);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, 85002);
    EXPECT_STREQ(e->text, "map damaged");
    EXPECT_EQ(out, nullptr);
    err_free(e);

    e = mmdb_get_client_id_map(&q, nullptr);
    EXPECT_NE(e, nullptr) << "an out place is required";
    err_free(e);
    EXPECT_EQ(Calls, 3);
}

TEST_F(CidMap, SetCarriesItsValueAndNothingFoundIsAnError)
{
    client_id_map q;
    memset(&q, 0, sizeof q);
    client_id_map *out = nullptr;
    q.cim_name = const_cast<char *>("known");
    ASSERT_EQ(mmdb_set_client_id_map(&q, 5, &out), nullptr);
    EXPECT_EQ(Last, "known/5");
    ASSERT_NE(out, nullptr);
    client_id_map_free(out);
    q.cim_name = const_cast<char *>("unknown");
    errinfo *e = mmdb_set_client_id_map(&q, 1, &out);
    EXPECT_NE(e, nullptr) << "only the get procedure takes status 32 for an answer";
    EXPECT_EQ(out, nullptr);
    err_free(e);
}

TEST_F(CidMap, ClientIdsComeFromTheMap)
{
    kpui_t id;
    EXPECT_EQ(get_client_id("known", &id), 1);
    kpui_t seven = id_of(7);
    EXPECT_EQ(kpui_cmp(&id, &seven), 0);
    char text[KPUI_STRING_SIZE];
    EXPECT_NE(get_client_id_str("known", text), nullptr);
    EXPECT_EQ(get_client_id("unknown", &id), 0);
    EXPECT_TRUE(kpui_is_zeroid(&id));
    EXPECT_EQ(get_client_id_str("unknown", text), nullptr);
}

TEST_F(CidMap, PlainStatusProceduresCarryArgumentsAndErrors)
{
    client_id_map q;
    memset(&q, 0, sizeof q);
    q.cim_name = const_cast<char *>("old");
    EXPECT_EQ(mmdb_delete_client_id_map(&q), nullptr);
    EXPECT_EQ(Last, "delete old");
    q.cim_name = const_cast<char *>("refused");
    errinfo *e = mmdb_delete_client_id_map(&q);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, 85002);
    err_free(e);

    vallist names = vallist_build("a", "b", nullptr);
    EXPECT_EQ(mmdb_merge_clients(&q, names), nullptr);
    EXPECT_EQ(Last, "merge a b");
    vallist_free(names);
    EXPECT_EQ(asm_data(3, "data"), nullptr);
    EXPECT_EQ(Last, "asm 3 data");
    e = mmdb_manage(2, 1);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(Last, "manage 2 1");
    EXPECT_STREQ(e->text, "manage refused");
    err_free(e);
}

TEST_F(CidMap, KeysAreRefusedByTheBackupServersMediaDatabase)
{
    char buf[16];
    size_t len = 0;
    struct {
        errinfo *e;
        int msg;
    } cases[] = {
        {mmdb_write_key(0, "k", "v"), 165172},
        {mmdb_read_key(0, "k", buf, sizeof buf, &len), 165174},
        {mmdb_remove_key(0, "k"), 165176},
    };
    for (auto &c : cases) {
        ASSERT_NE(c.e, nullptr);
        EXPECT_EQ((int)c.e->stx.msgnum, c.msg);
        EXPECT_NE(strstr(c.e->text, "cannot be called in Brellix workflows"), nullptr) << c.e->text;
        err_free(c.e);
    }
    EXPECT_EQ(Calls, 0) << "nothing reaches the server";
}

} // namespace
