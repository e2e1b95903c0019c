// kelrecover's option reading over any command line: the input is the
// arguments, each ended by a NUL byte. The reading either takes the options
// or stops at the first refused one; the values it keeps stay within their
// bounds whatever the line says.
#include "agent/recover/RecoverCommandLine.h"
#include "bxr/browser/recoverattrs.h"
#include "bxr/libasm/asm_t.h"
#include "fuzz/fuzzinput.h"
#include "liblocal/debug.h"
#include "liblocal/kp_dbgintr.h"
#include "liblocal/kpinit.h"
#include "tests/support/loopback_names.h"

#include <stdlib.h>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    kptest::name_v6_loopback();
    static char dir[] = "/tmp/recover_command_line.XXXXXX";
    if (mkdtemp(dir) != nullptr) setenv("BXR_DIR_PATH", dir, 1);
    unsetenv("BXR_MAST");
    kp_set_progname("kelrecover");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<std::string> words = kpfuzz::words("kelrecover", data, size);
    std::vector<char *> argv;
    for (auto &w : words)
        argv.push_back(&w[0]);
    argv.push_back(nullptr);

    reset_recover_client_settings();
    set_recover_attrs(nullptr);
    asm_t *t = get_asm_t_varp();
    t->reply = 'n';
    t->norecover = 0;
    Vflag = 0;
    Debug = 0;
    recover_option_state state;
    int rc = parse_recover_command_line((int)words.size(), argv.data(), state);
    kpfuzz::check(rc == 0 || rc == -1, "the reading answers 0 or -1");
    kpfuzz::check(state.max_streams >= 1, "at least one stream");
    kpfuzz::check(state.last_backup_id.size() <= 63, "the last backup id keeps its bound");
    kpfuzz::check(state.first_operand >= 1 && state.first_operand <= (int)words.size(),
                  "the operands start inside the line");
    reset_recover_client_settings();
    set_recover_attrs(nullptr);
    return 0;
}
