// Seeds of the job-reply target: one reply of every body type, written by
// the client's own encoder, from a memory stream and a peer stream; and of
// the job-message target: an output piece, a state change and an exit status.
#include "bxr/lib/jobs/jobs.h"
#include "rpc/lib/xdr_liblocal.h"

#include <string.h>
#include <string>

namespace
{

// Runs an XDR routine over m into a stack buffer and returns just the bytes written, whose number
// xdr_getpos gives. If the routine fails, for example because the message needs more than 4096
// bytes, the result is empty and the seed keeps only the leading byte its caller puts in front.
template <class T> std::string encode(bool_t (*f)(XDR *, T *), T *m)
{
    char buf[4096];
    XDR x;
    __krzm_xdrmem_create(&x, buf, sizeof buf, XDR_ENCODE);
    bool_t ok = f(&x, m);
    std::string out(buf, ok ? xdr_getpos(&x) : 0);
    xdr_destroy(&x);
    return out;
}

std::string enc(job_reply *r)
{
    return encode(xdr_job_reply, r);
}

} // namespace

void jobseeds(void (*put)(const char *, const char *, const std::string &, const std::string &))
{
    attrlist al = attrlist_build("job id", "5001", nullptr, "level", "full", nullptr, nullptr);
    // The resource gets a duplicate of al, because al itself also serves the record and attrs
    // bodies and is freed on its own at the end, apart from the list.
    resource res = {attrlist_dup(al), {}};
    reslist *list = nullptr;
    reslist_add(&list, &res);
    // Linked on the stack, so one must come after two, whose address it holds. Followed from one,
    // the list reads 8, then 9, and nothing here needs freeing.
    job_uint_list two = {nullptr, 9}, one = {&two, 8};
    errinfo *e = msg_create(17977, 90001, "Please pass a valid jobid");
    struct {
        const char *name;
        job_reply r;
    } seeds[11];
    // Whatever is not set below, such as the body of type 0, is then encoded from zeros and not
    // from stack contents.
    memset(seeds, 0, sizeof seeds);
    const char *names[] = {"none", "enum",    "record", "attrs",   "list",       "hyper",
                           "uint", "reslist", "error",  "version", "reslist-ext"};
    // t is at once the index, the body type and the place in names, so the three must stay in
    // step. The error reply is the one marked unsuccessful: t = 8 gives reqid 1033 and success 0.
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
    // The same list as in reply 7, which is why it is freed once, after both are encoded.
    seeds[10].r.body.ext.res = list;
    // The shift needs the 64-bit constant, as bit 40 lies outside a 32-bit int.
    seeds[10].r.body.ext.uh = 1ull << 40;
    seeds[10].r.body.ext.u = 3;
    // Each reply is written twice with the same encoding, after a first byte of 0 or 0x80, which
    // makes 22 seeds.
    for (auto &s : seeds)
        for (int peer : {0, 0x80})
            put("corpus", "job_reply", std::string(s.name) + (peer ? "-peer" : ""),
                std::string(1, char(peer)) + enc(&s.r));
    char text[] = "cloning to the disk pool\n";
    // strlen gives 25 here, so the newline is sent and the terminating NUL is not.
    job_stdio_msg out = {5002, text, (uint32_t)strlen(text)};
    job_state_msg state = {5002, 70, 30, 0};
    job_exit_msg status = {5002, 1, 1};
    // The first byte's low bits pick the message: 0 output, 1 state, 2 exit status.
    for (int peer : {0, 0x80}) {
        std::string tag = peer ? "-peer" : "";
        put("corpus", "job_messages", "output" + tag,
            std::string(1, char(peer | 0)) + encode(xdr_job_stdio_msg, &out));
        // With peer set, the first byte here is 0x80 | 1 = 0x81.
        put("corpus", "job_messages", "state" + tag,
            std::string(1, char(peer | 1)) + encode(xdr_job_state_msg, &state));
        put("corpus", "job_messages", "exit" + tag,
            std::string(1, char(peer | 2)) + encode(xdr_job_exit_msg, &status));
    }
    // The encoders read through these pointers, so the frees come after the last put. The copy
    // inside reply 8 and the original e are released separately.
    msg_free(&seeds[8].r.body.err);
    err_free(e);
    reslist_free(list);
    attrlist_free(al);
}
