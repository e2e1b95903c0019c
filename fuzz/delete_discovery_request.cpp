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
    static char tmpl[] = "/tmp/kpfuzz-deleterequest.XXXXXX";
    kpfuzz::check(mkdtemp(tmpl) != nullptr, "scratch folder can be made");
    kpfuzz::check(mkdir((std::string(tmpl) + "/logs").c_str(), 0755) == 0, "the logs folder can be made");
    kpfuzz::check(mkdir((std::string(tmpl) + "/tmp").c_str(), 0755) == 0, "the tmp folder can be made");
    setenv("BXR_DIR_PATH", tmpl, 1);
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
