// The test program the server stand-in serves (tests/rpc/tirpc/svct.x), with
// the XDR of its records in our runtime's routines.
#pragma once

#include "rpc/lib/xdr.h"

#include <stdint.h>

namespace kptest
{

const uint32_t SVCT_PROG = 0x2004e902;
const uint32_t SVCT_V2 = 2;
const uint32_t SVCT_V3 = 3;
const uint32_t SVCT_NULL = 0;
const uint32_t SVCT_ECHO = 1;
const uint32_t SVCT_WHO = 2;
const uint32_t SVCT_LOGIN = 3;

// The caller's identity as the service routine saw it.
struct svct_who {
    int flavour = -1;
    int uid = 0;
    int gid = 0;
    char *machname = nullptr;
    unsigned int ngids = 0;
    unsigned int *gids = nullptr;
    int krzm_type = -1;
    unsigned int krzm_len = 0;
    char *krzm_data = nullptr;
    char *krzm_user = nullptr;
    char *krzm_host = nullptr;
    int login_ok = 0;
};

inline bool_t xdr_svct_who(XDR *x, void *p)
{
    svct_who *w = static_cast<svct_who *>(p);
    return __krzm_xdr_int(x, &w->flavour) && __krzm_xdr_int(x, &w->uid) && __krzm_xdr_int(x, &w->gid) &&
           __krzm_xdr_string(x, &w->machname, 1024) &&
           __krzm_xdr_array(x, reinterpret_cast<char **>(&w->gids), &w->ngids, 1024, sizeof(unsigned int),
                            reinterpret_cast<xdrproc_t>(__krzm_xdr_u_int)) &&
           __krzm_xdr_int(x, &w->krzm_type) && __krzm_xdr_bytes(x, &w->krzm_data, &w->krzm_len, 65536) &&
           __krzm_xdr_string(x, &w->krzm_user, 1024) && __krzm_xdr_string(x, &w->krzm_host, 1024) &&
           __krzm_xdr_int(x, &w->login_ok);
}

// Echo arguments and results: counted bytes.
struct svct_bytes {
    unsigned int len = 0;
    char *val = nullptr;
};

inline bool_t xdr_svct_bytes(XDR *x, void *p)
{
    svct_bytes *b = static_cast<svct_bytes *>(p);
    return __krzm_xdr_bytes(x, &b->val, &b->len, 1u << 20);
}

} // namespace kptest
