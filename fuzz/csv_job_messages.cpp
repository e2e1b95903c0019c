// What the jobs daemon sends about a remote save of a cluster shared volume,
// as the save's handlers receive it on a session channel: job output (21,
// 22), state changes (50), exit status (80), attributes (90) and indications
// (210). The first byte picks the message type; the rest is its body, sent
// from one end of a socketpair and handled at the other with a tracker of job
// 5002. A body the decoder refuses is an error of the handler; what is
// accepted for the tracked job must be in the tracker.
#include "bxr/lib/jobs/jobs.h"
#include "bxr/save/saveasrjobs.h"
#include "fuzz/fuzzinput.h"

#include <stdio.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

struct raw_body {
    const std::string *bytes;
};

bool_t put_raw(XDR *x, void *p)
{
    const std::string &b = *((raw_body *)p)->bytes;
    return b.empty() || xdr_putbytes(x, (char *)b.data(), (unsigned int)b.size());
}

const int32_t Types[] = {21, 22, 50, 80, 90, 210};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kpfuzz::input in(data, size);
    int32_t type = Types[in.byte() % 6];
    std::string body = in.rest();
    if (body.size() > 100000) return 0; // more than the socket holds without a reader
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
    int big = 262144;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    ssnchnl *from = ssnchnl_create_fd(sv[0], -1, -1);
    ssnchnl *to = ssnchnl_create_fd(sv[1], -1, -1);
    kpfuzz::check(from != nullptr && to != nullptr, "channels are made over a socketpair");
    csv_job_tracker tracker{};
    kpfuzz::check(csv_register_job_handlers(to, 5002, &tracker) == nullptr, "the handlers install");
    raw_body rb = {&body};
    errinfo *e = from->ops->send_msg(from, (uint32_t)type, SSNCHNL_MESSAGE, &rb, put_raw);
    if (e == nullptr) {
        // Job output goes to standard error: keep it out of the fuzzer's own report.
        FILE *keep = stderr;
        FILE *quiet = fopen("/dev/null", "w");
        if (quiet != nullptr) stderr = quiet;
        e = to->ops->process(to);
        stderr = keep;
        if (quiet != nullptr) fclose(quiet);
    }
    err_free(e);
    kpfuzz::check(tracker.jobid == 5002, "the tracker keeps its job");
    kpfuzz::check(tracker.indication_seen ||
                      (tracker.indication_text == nullptr && tracker.indication_text2 == nullptr),
                  "indication texts only with an indication");
    csv_job_tracker_clear(&tracker);
    from->ops->destroy(from);
    to->ops->destroy(to);
    return 0;
}
