// kelcon's request reader over what the agent service may write to its
// standard input: each input is handed to a whole request cycle on fd 0
// (read, checked, logged, the command made and run, the answer built), which
// must end with one JSON answer and no exception. Requests that name an
// agent bus are left out: their publisher would connect to whatever address
// the input names; so are backup and recovery requests, which start programs,
// and discovery, delete and monitoring requests, which start programs or reach the
// credential store and the appliance (their reading is delete_discovery_request's
// and monitor_request's), configure requests, which reach the appliance and
// the credential store (configure_copies_request's), and the preferred-node and application-system query
// requests, which ask the cluster tools and the host's names (their reading is
// appsystem_request's).
#include "agent/controller/agent.h"
#include "fuzz/fuzzinput.h"

#include <fcntl.h>
#include <jansson.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

bool namesBus(json_t *value)
{
    if (json_is_object(value)) {
        const char *name;
        json_t *member;
        json_object_foreach(value, name, member)
        {
            if (strcmp(name, "agentBus") == 0 || namesBus(member)) return true;
        }
    } else if (json_is_array(value)) {
        for (size_t i = 0; i < json_array_size(value); i++)
            if (namesBus(json_array_get(value, i))) return true;
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    kpfuzz::install_root("kelcon");
    // The answers go nowhere; libFuzzer reports on standard error.
    int null = open("/dev/null", O_WRONLY);
    kpfuzz::check(null >= 0 && dup2(null, 1) == 1, "standard output can be dropped");
    close(null);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    json_error_t err;
    json_t *doc = json_loadb(reinterpret_cast<const char *>(data), size, JSON_DECODE_ANY, &err);
    bool bus = namesBus(doc);
    // Backup and recovery requests start kelsave or kelrecover; their reading is job_request's.
    const char *command = json_string_value(json_object_get(doc, "command"));
    bool job =
        command != nullptr && (strcasecmp(command, "backup") == 0 || strcasecmp(command, "recovery") == 0 ||
                               strcasecmp(command, "discovery") == 0 || strcasecmp(command, "delete") == 0 ||
                               strcasecmp(command, "getpreferrednode") == 0 ||
                               strcasecmp(command, "configure") == 0 ||
                               strcasecmp(command, "APPLICATION_SYSTEM_QUERY") == 0 ||
                               strcasecmp(command, "setSelfServiceMonitoringConfiguration") == 0);
    json_decref(doc);
    if (bus || job) return 0;

    int fd = memfd_create("request", MFD_CLOEXEC);
    kpfuzz::check(fd >= 0, "a memory file can be made");
    kpfuzz::check(size == 0 || write(fd, data, size) == (ssize_t)size, "the input can be written");
    kpfuzz::check(lseek(fd, 0, SEEK_SET) == 0 && dup2(fd, 0) == 0, "the input becomes standard input");
    close(fd);
    char name[] = "kelcon";
    char *argv[] = {name, nullptr};
    {
        agent controller(1, argv);
        controller.run();
    }
    close(0);
    return 0;
}
