// kelcon's "delete" and "discovery" requests over any request: the delete
// command reads its copies into groups and renders its answer, the asset
// discovery reads its application system; each ends in a result or one of
// the readers' exceptions. Nothing is deleted or discovered.
#include "agent/controller/BackupDeleteCommand.h"
#include "agent/controller/HostDiscoverCommand.h"
#include "fuzz/fuzzinput.h"

#include <exception>
#include <jansson.h>
#include <stdlib.h>
#include <sys/stat.h>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    kpfuzz::install_root("deleterequest");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    json_error_t err;
    json_t *doc = json_loadb(reinterpret_cast<const char *>(data), size, 0, &err);
    if (doc == nullptr) return 0;
    libcpp::JSONNode request(doc, true);
    try {
        BackupDeleteCommand remove(request);
        remove.parse();
        libcpp::JSONNode answer = remove.toJson();
        kpfuzz::check(json_is_object(answer.Value()), "the delete answer is an object");
    } catch (const std::exception &) {
    }
    try {
        HostDiscoverCommand discover(request);
        discover.parse();
    } catch (const std::exception &) {
    }
    return 0;
}
