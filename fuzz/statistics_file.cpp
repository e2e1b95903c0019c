// The controller's reading of the statistics file a backup or a recovery
// left in the tmp folder. The first byte picks the reader (even: backup,
// odd: recovery), the rest is the file. Only the file and JSON layers' exceptions may
// leave a reader; every record kept carries at most 32 alert arguments, and
// a file read whole is gone.
#include "agent/backup/catalogue/fwdbResponse.h"
#include "bxr/lib/bxrdirs.h"
#include "fuzz/fuzzinput.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
std::string folder;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    char tmpl[] = "/tmp/kpfuzz-stats.XXXXXX";
    kpfuzz::check(mkdtemp(tmpl) != nullptr, "scratch folder can be made");
    kpfuzz::remove_at_exit(tmpl);
    setenv("BXR_DIR_PATH", tmpl, 1);
    bxr_backup_server_type_set(BXR_INST_FWDQUORALINK);
    folder = std::string(tmpl) + "/tmp";
    kpfuzz::check(mkdir(folder.c_str(), 0700) == 0, "the tmp folder can be made");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kpfuzz::input in(data, size);
    bool backup = in.byte() % 2 == 0;
    std::string path = folder + "/job";
    kpfuzz::writefile(path.c_str(), in.rest());
    fwdbResponse r("Filesystem", "", boost::shared_ptr<std::list<std::string>>(new std::list<std::string>), 0,
                   "", "job");
    bool whole = false;
    try {
        if (backup)
            r.read_backup_stats(path);
        else
            r.readRecoverStats(path);
        whole = access(path.c_str(), F_OK) != 0;
    } catch (const std::exception &) {
        kpfuzz::check(access(path.c_str(), F_OK) == 0, "a file that fails to read stays");
    }
    for (const auto &s : r.statistics)
        kpfuzz::check(s.second.alert.count <= ERROR_ALERT_MAX_ARGS, "at most 32 arguments");
    kpfuzz::check(!whole || !r.statistics.empty(), "a file is deleted only once read whole");
    unlink(path.c_str());
    return 0;
}
