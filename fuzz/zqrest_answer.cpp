// An answer of the appliance's REST interface as the virtual-disk library
// reads it: a 32-bit status, then two pieces (the header text as received and
// the body). The frame judges it, the header parser cuts the header text, and
// the system and stream readers read the body. A refusal never carries the
// success code, a success needs a JSON object under 200 or 201, and the
// readers keep every text field terminated and leave what they do not own.
#include "ZQVDiskSDK/ZQRestapi/ZQRestApi.h"
#include "fuzz/fuzzinput.h"

#include <string.h>
#include <string>

namespace
{

bool terminated(const char *field, size_t size)
{
    return memchr(field, '\0', size) != nullptr;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kpfuzz::input in(data, size);
    int64_t status = in.u32() % 1000;
    std::vector<std::string> pieces = in.pieces(2);
    pieces.resize(2);
    const std::string &headers = pieces[0];
    const std::string &body = pieces[1];

    ZQRestResponse r;
    r.http_code = status;
    r.body = body;
    bool refused = false;
    try {
        zqrest_judge_response(r, headers, "detail");
    } catch (const errfailure &x) {
        refused = true;
        kpfuzz::check(x.code() != 0, "a refused answer never reads as success");
    }
    if (!refused) {
        kpfuzz::check(status == 200 || status == 201, "only 200 and 201 succeed");
        kpfuzz::check(!body.empty() && !headers.empty(), "a success has a body and headers");
    }
    for (const auto &h : r.headers) {
        kpfuzz::check(h.first.find_first_of("\r\n") == std::string::npos, "a header name is one line");
        kpfuzz::check(h.second.find_first_of("\r\n") == std::string::npos, "a header value is one line");
    }

    zqv_system_info info;
    memset(&info, 'k', sizeof info);
    zqv_system_info before = info;
    try {
        zqrest_read_system_info(body, &info);
    } catch (const errfailure &x) {
        kpfuzz::check(x.code() != 0, "a refused system answer carries a code");
    }
    kpfuzz::check(memcmp(info.reserved, before.reserved, sizeof info.reserved) == 0,
                  "the leading field is left");
    struct {
        const char *field;
        const char *was;
        size_t size;
    } fields[] = {
        {info.model, before.model, sizeof info.model},
        {info.serialno, before.serialno, sizeof info.serialno},
        {info.version, before.version, sizeof info.version},
        {info.replication_license, before.replication_license, sizeof info.replication_license},
        {info.block_services_license, before.block_services_license, sizeof info.block_services_license}};
    for (const auto &f : fields)
        kpfuzz::check(memcmp(f.field, f.was, f.size) == 0 || terminated(f.field, f.size),
                      "a filled field is terminated within its size");
    kpfuzz::check(memcmp(info.replication_license, before.replication_license, 64) == 0 ||
                      strcmp(info.replication_license, "REPLICATION") == 0,
                  "the replication licence is the feature's name");

    zqv_stream_counts counts;
    memset(&counts, 0x5a, sizeof counts);
    zqv_stream_counts cbefore = counts;
    try {
        zqrest_read_stream_counts(body, &counts);
    } catch (const errfailure &x) {
        kpfuzz::check(x.code() != 0, "a refused stream answer carries a code");
    }
    kpfuzz::check(counts.write_stream_limit == cbefore.write_stream_limit || counts.write_stream_limit == 800,
                  "the write-stream limit is 800 when set");
    kpfuzz::check(memcmp(counts.other, cbefore.other, sizeof counts.other) == 0 &&
                      counts.read_stream_limit == cbefore.read_stream_limit,
                  "the other counters are left");
    return 0;
}
