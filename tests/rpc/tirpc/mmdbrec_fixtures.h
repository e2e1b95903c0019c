// The values of the record fixtures both ends of the media-record comparison
// build (ours in mmdbrec_peer.cpp, libtirpc's in mmdbrec_tirpc_test.cpp), and
// the table of fixture names; has_err marks fixtures that carry an errinfo.
#pragma once

#include <stdint.h>

namespace mmdbfix
{

const uint8_t ID_A = 0x11, ID_B = 0x22, ID_C = 0x33;
const char *const HOST = "client.example";
const char *const NAME = "/data/home";
const char *const ERRTEXT = "media database down";
const int32_t ERRCODE = 83001;
const int64_t TIME = 1700000000, TIME_NEG = -5;
const uint64_t SIZE = 0x123456789ull, BIG = 0xFFFFFFFFFFFFFFFFull;
const int64_t CLONEID = 1700000001, OFFSET = 65536, VALUE = INT64_MIN;

// The index records.
const char *const PATH = "/data/home/a.txt";
const char FID[6] = {1, 2, 3, 4, 5, 6};
const char CATTR[3] = {'a', 'b', 'c'};
const uint64_t IDX_ID = 0x100000001ull;
const uint32_t APPID = 68, CATYPE = 4;
const char *const MOD1 = "uasm", *const MOD2 = "xlate", *const MODARG = "-x";
const char HANDLE[5] = {'h', 'a', 'n', 'd', 'l'};
const char CURSOR = 0x5A;

// The resource-administration records.
const uint8_t RID_A = 0x44, RID_B = 0x55, RID_C = 0x66;
const uint64_t SEQ = 0x100000007ull;
const char *const SVC_HOST = "backup.example", *const SERVICE = "bxrexecd";
const uint32_t SVC_PROG = 390113, SVC_VERS = 1;
const char OCRED[5] = {'c', 'r', 'e', 'd', '!'};
const char NONCE[8] = {1, 2, 3, 4, 5, 6, 7, 8};
const char *const GROUP1 = "wheel", *const GROUP2 = "backup";
const int32_t EVENT = 12, RAPTIME = 1700000100;

struct fixture {
    const char *name;
    bool has_err;
};

const fixture TABLE[] = {
    {"ss", false},
    {"ss-empty", false},
    {"vol", false},
    {"client_id_map", false},
    {"mmdb_range", false},
    {"select_vol_info", false},
    {"ss_clone_del_lst", false},
    {"ss_err_lst", true},
    {"volid_list", false},
    {"client_id_map_lst", false},
    {"ssid_lst", false},
    {"ss_rslt-ok", false},
    {"ss_rslt-err", true},
    {"ssr_rslt", false},
    {"ssid_rslt", true},
    {"vol_rslt", false},
    {"volr_rslt", false},
    {"volf_rslt-ok", true},
    {"volf_rslt-fail", true},
    {"client_id_rslt-ok", false},
    {"client_id_rslt-none", false},
    {"client_id_rslt-err", true},
    {"ss5", false},
    {"vol5", false},
    {"idxrec6", false},
    {"v5idxrec", false},
    {"bxrfx6_query", false},
    {"bxrfx6_lookup_keys", false},
    {"bxrfx6_multi_query", false},
    {"bxrfx6_lookup_res", false},
    {"bxrfx6_multi_lookup_res", true},
    {"bxrfx_lookup_res", false},
    {"bxrfx_info_res", false},
    {"bxrstat-err", true},
    {"BXRFX_LOOKUP_6_args", false},
    {"BXRFX_MULTIKEY_LOOKUP_BY_RANGE_6_args", false},
    {"BXRFX_UPDATE_args", false},
    {"resid", false},
    {"resource", false},
    {"residlist", false},
    {"reslist", false},
    {"krzmsvc_parms", false},
    {"krzmsvc_parms_old", false},
    {"krzmauth_parms", false},
    {"rap_event_notification_args", false},
    {"RAPPROC_GETIDS_args", false},
    {"RAPPROC_RETRIEVE_args", false},
    {"RAPPROC_UPDATE_args", false},
    {"KRZM_AUTH_args", false},
    {"KRZM_REAUTH_args", false},
    {"getids_reply-ok", false},
    {"getids_reply-msg", true},
    {"retrieve_reply-empty", false},
    {"update_reply", false},
    {"append_reply", false},
    {"create_reply", false},
    {"delete_reply-err", true},
    {"krzmparms_reply-moved", false},
    {"krzmparms_reply_old-moved", false},
    {"krzmauth_reply", false},
    {"krzmauth_reply_old", false},
    {"krzmnonce_reply-msg", true},
};

} // namespace mmdbfix
