// Seeds of the job-reply target: one reply of every body type, written by
// the client's own encoder, from a memory stream and a peer stream.
#include "bxr/lib/jobs/jobs.h"
#include "rpc/lib/xdr_liblocal.h"

#include <string.h>
#include <string>

namespace
{

std::string enc(job_reply *r)
{
    char buf[4096];
    XDR x;
    __krzm_xdrmem_create(&x, buf, sizeof buf, XDR_ENCODE);
    bool_t ok = xdr_job_reply(&x, r);
    std::string out(buf, ok ? xdr_getpos(&x) : 0);
    xdr_destroy(&x);
    return out;
}

} // namespace

void jobseeds(void (*put)(const char *, const char *, const std::string &, const std::string &))
{
    attrlist al = attrlist_build("job id", "5001", nullptr, "level", "full", nullptr, nullptr);
    resource res = {attrlist_dup(al), {}};
    reslist *list = nullptr;
    reslist_add(&list, &res);
    job_uint_list two = {nullptr, 9}, one = {&two, 8};
    errinfo *e = msg_create(17977, 90001, "Please pass a valid jobid");
    struct {
        const char *name;
        job_reply r;
    } seeds[11];
    memset(seeds, 0, sizeof seeds);
    const char *names[] = {"none",  "enum", "record",  "attrs",  "list",    "hyper",
                           "uint",  "reslist", "error", "version", "reslist-ext"};
    for (int t = 0; t <= 10; t++) {
        job_reply &r = seeds[t].r;
        seeds[t].name = names[t];
        r.reqid = 1025 + t, r.value = 5001, r.success = t != 8, r.type = t;
    }
    seeds[1].r.body.e = 2;
    seeds[2].r.body.rec = {7, 1, (char *)"text", 2, al};
    seeds[3].r.body.attrs = al;
    seeds[4].r.body.list = &one;
    seeds[5].r.body.hyper = -5;
    seeds[6].r.body.u = 6;
    seeds[7].r.body.res = list;
    err_dup2(e, &seeds[8].r.body.err);
    seeds[9].r.body.u = 8100;
    seeds[10].r.body.ext.res = list;
    seeds[10].r.body.ext.uh = 1ull << 40;
    seeds[10].r.body.ext.u = 3;
    for (auto &s : seeds)
        for (int peer : {0, 0x80})
            put("corpus", "job_reply", std::string(s.name) + (peer ? "-peer" : ""),
                std::string(1, char(peer)) + enc(&s.r));
    msg_free(&seeds[8].r.body.err);
    err_free(e);
    reslist_free(list);
    attrlist_free(al);
}
