// kelsave's second option pass over any command line: the input is the
// arguments, each ended by a NUL byte. The pass either takes every option
// into the run context or refuses the line with its message; a password it
// takes is never left in clear in the option list.
#include "agent/backup/main/BackupRun.h"
#include "bxr/lib/bxrdirs.h"
#include "fuzz/fuzzinput.h"
#include "liblocal/debug.h"
#include "tests/support/loopback_names.h"

#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    kptest::name_v6_loopback();
    // The refusals write the general error file into a tmp folder of the fuzzer's own.
    static char dir[] = "/tmp/kelsave_options.XXXXXX";
    if (mkdtemp(dir) != nullptr) {
        setenv("BXR_DIR_PATH", dir, 1);
        mkdir((std::string(dir) + "/tmp").c_str(), 0700);
    }
    bxr_backup_server_type_set(BXR_INST_FWDQUORALINK);
    unsetenv("BXR_MAST");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<std::string> words = kpfuzz::words("kelsave", data, size);
    std::vector<char *> argv;
    for (auto &w : words)
        argv.push_back(&w[0]);
    argv.push_back(nullptr);

    reset_backup_front();
    backup_front().manualMode = true;
    BackupRunContext ctx;
    setup_run_environment(ctx, (int)words.size(), argv.data());
    try {
        verify_input_parameters(ctx);
        kpfuzz::check(attrlist_getvalue(ctx.options, "DFA_SI_CONTAINER_SIZE") != nullptr,
                      "a taken line has a container size");
    } catch (const std::exception &e) {
        kpfuzz::check(*e.what() != '\0', "a refusal names its cause");
    }
    Debug = 0; // -D of one input must not flood the next
    cleanup_run(ctx);
    return 0;
}
