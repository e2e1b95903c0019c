// The recovery request reader over what a request file or the controller's
// job file may hold. The first byte picks the road: even, a request file
// named as by -j (and its symbolic-link map); odd, the job file
// "recovery_1.json" in the install's tmp folder. Nothing may escape the
// loader, a request file is taken whole or not at all, and a taken one holds
// what the reader promises.
#include "agent/recover/RecoveryRequest.h"
#include "bxr/lib/bxrdirs.h"
#include "fuzz/fuzzinput.h"

#include <cstdlib>
#include <string>
#include <sys/stat.h>

namespace
{

std::string Scratch;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    char tmpl[] = "/tmp/kpfuzz-recover.XXXXXX";
    kpfuzz::check(mkdtemp(tmpl) != nullptr, "scratch folder can be made");
    Scratch = tmpl;
    kpfuzz::remove_at_exit(tmpl);
    setenv("BXR_DIR_PATH", tmpl, 1);
    kpfuzz::check(mkdir(find_bxrtmpdir(), 0700) == 0, "the tmp folder can be made");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kpfuzz::input in(data, size);
    bool jobFile = in.byte() & 1;
    std::unique_ptr<RecoveryRequest> slot;
    if (!jobFile) {
        std::string path = Scratch + "/request.json";
        kpfuzz::writefile(path, in.rest());
        bool ok = load_recovery_request(path.c_str(), "", slot);
        kpfuzz::check(ok == (slot != nullptr), "a request only from a request file read whole");
        if (!ok) return 0;
        const RecoveryRequest &r = *slot;
        kpfuzz::check(r.metadata.version == "1.0", "only version 1.0");
        kpfuzz::check(r.metadata.level == 0 || r.metadata.level == 1, "a known level");
        kpfuzz::check(!r.metadata.assetSourcePath.empty(), "a source path");
        kpfuzz::check(!r.assets.empty(), "at least one asset");
        kpfuzz::check(r.agentBus.rfind("{\"agentBus\":{", 0) == 0, "the agent bus as an object");
        for (const RequestAsset &a : r.assets)
            kpfuzz::check(r.metadata.level == 1 || a.files.empty(), "files at file level only");
        std::map<std::string, std::string> links;
        try {
            r.readSymlinks(links);
        } catch (const RecoveryErrMsgException &) {
        }
        return 0;
    }
    std::string path = std::string(find_bxrtmpdir()) + "/recovery_1.json";
    kpfuzz::writefile(path, in.rest());
    kpfuzz::check(load_recovery_request(nullptr, "1", slot), "the job-file road goes on");
    return 0;
}
