// Seeds of the remote-save message target: one body of each message the
// handlers follow, for the tracked job 5002, written by the jobs client's own
// encoders; the first byte picks the message type (0 and 1 output, 2 state,
// 3 exit, 4 attributes, 5 indication).
#include "bxr/lib/jobs/jobs.h"

#include <string.h>
#include <string>

namespace
{

template <class T> std::string enc(bool_t (*f)(XDR *, T *), T *m)
{
    char buf[4096];
    XDR x;
    __krzm_xdrmem_create(&x, buf, sizeof buf, XDR_ENCODE);
    bool_t ok = f(&x, m);
    std::string out(buf, ok ? xdr_getpos(&x) : 0);
    xdr_destroy(&x);
    return out;
}

} // namespace

void csvjobseeds(void (*put)(const char *, const char *, const std::string &, const std::string &))
{
    char text[] = "saving /vol1\n";
    job_stdio_msg out = {5002, text, (uint32_t)strlen(text)};
    job_state_msg started = {5002, 30, 20, 0};
    job_state_msg completed = {5002, 70, 40, 0};
    job_exit_msg status = {5002, 0, 1};
    attrlist al = attrlist_build("completed savetime", "1767225600", nullptr, "data size", "2048", nullptr,
                                 "completion severity", "10", nullptr, nullptr);
    job_attrs_msg attrs = {5002, al, 0};
    job_indication_rec ind = {5002, 30, 1767225600, (char *)"save", (char *)"a warning", 0};
    const struct {
        const char *name;
        int kind;
        std::string body;
    } seeds[] = {{"output", 0, enc(xdr_job_stdio_msg, &out)},
                 {"error-output", 1, enc(xdr_job_stdio_msg, &out)},
                 {"started", 2, enc(xdr_job_state_msg, &started)},
                 {"completed", 2, enc(xdr_job_state_msg, &completed)},
                 {"exit", 3, enc(xdr_job_exit_msg, &status)},
                 {"attributes", 4, enc(xdr_job_attrs_msg, &attrs)},
                 {"indication", 5, enc(xdr_job_indication_rec, &ind)}};
    for (auto &s : seeds)
        put("corpus", "csv_job_messages", s.name, std::string(1, char(s.kind)) + s.body);
    attrlist_free(al);
}
