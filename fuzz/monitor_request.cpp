// kelcon's "setSelfServiceMonitoringConfiguration" request over any request:
// the monitoring command reads its agent-bus settings and renders its
// answer; each ends in an answer object or one of the readers' exceptions.
// Nothing is stored.
#include "agent/controller/MonitorCommand.h"
#include "fuzz/fuzzinput.h"

#include <exception>
#include <jansson.h>
#include <stdlib.h>
#include <sys/stat.h>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    kpfuzz::install_root("monitorrequest");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    json_error_t err;
    json_t *doc = json_loadb(reinterpret_cast<const char *>(data), size, 0, &err);
    if (doc == nullptr) return 0;
    libcpp::JSONNode request(doc, true);
    try {
        MonitorCommand monitor(request);
        monitor.parse();
        libcpp::JSONNode answer = monitor.result();
        kpfuzz::check(json_is_object(answer.Value()), "the monitoring answer is an object");
        const char *status = json_string_value(json_object_get(answer.Value(), "status"));
        kpfuzz::check(status != nullptr, "the monitoring answer has a status");
    } catch (const std::exception &) {
    }
    return 0;
}
