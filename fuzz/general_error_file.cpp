// The reading of the general error file a failed command left in the tmp
// folder. Nothing may leave the reader, the file is gone afterwards, and an
// alert read keeps to its field sizes.
#include "agent/backup/catalogue/fwdbResponse.h"
#include "bxr/lib/bxrdirs.h"
#include "fuzz/fuzzinput.h"

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
std::string file;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    char tmpl[] = "/tmp/kpfuzz-generalerror.XXXXXX";
    kpfuzz::check(mkdtemp(tmpl) != nullptr, "scratch folder can be made");
    kpfuzz::remove_at_exit(tmpl);
    setenv("BXR_DIR_PATH", tmpl, 1);
    bxr_backup_server_type_set(BXR_INST_FWDQUORALINK);
    std::string folder = std::string(tmpl) + "/tmp";
    kpfuzz::check(mkdir(folder.c_str(), 0700) == 0, "the tmp folder can be made");
    file = folder + "/" + ERROR_ALERT_FILE_NAME;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kpfuzz::writefile(file.c_str(), std::string((const char *)data, size));
    fwdbResponse r("Filesystem", "", boost::shared_ptr<std::list<std::string>>(new std::list<std::string>), 0,
                   "", "job");
    r.readYrmiGeneralResponse();
    kpfuzz::check(r.generalErrorRead, "the file was there");
    kpfuzz::check(access(file.c_str(), F_OK) != 0, "the file is deleted");
    const ErrorAlert &a = r.generalError.alert;
    kpfuzz::check(a.count <= ERROR_ALERT_MAX_ARGS, "at most 32 arguments");
    kpfuzz::check(strlen(a.errorCode) < ERROR_ALERT_CODE_SIZE, "the code fits");
    kpfuzz::check(r.generalError.status.empty() || r.generalError.status == "FAILURE", "failure or nothing");
    return 0;
}
