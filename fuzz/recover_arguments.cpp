// kelrecover's first pass over any command line: the input is the
// arguments, each ended by a NUL byte. The pass either rewrites every pair
// behind a bare -h into its buffer or refuses the line; the secrets of the
// original vector are starred, with their lengths kept, and the copy is
// always null-ended.
#include "agent/backup/main/ErrorAlert.h"
#include "agent/recover/RecoverEntry.h"
#include "fuzz/fuzzinput.h"
#include "quillet/base/errfailure.h"

#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <vector>

// A refused line writes its alert file into the install folder's tmp: one of
// this run's own, never the machine's.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    char tmpl[] = "/tmp/kpfuzz-recoverargs.XXXXXX";
    kpfuzz::check(mkdtemp(tmpl) != nullptr, "scratch folder can be made");
    kpfuzz::remove_at_exit(tmpl);
    kpfuzz::check(mkdir((std::string(tmpl) + "/tmp").c_str(), 0700) == 0, "the tmp folder can be made");
    set_error_alert_install_dir(tmpl);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<std::string> words = kpfuzz::words("kelrecover", data, size);
    std::vector<size_t> lengths;
    std::vector<char *> argv;
    for (auto &w : words) {
        lengths.push_back(w.size());
        argv.push_back(&w[0]);
    }
    argv.push_back(nullptr);
    int argc = (int)words.size();

    char **copy = nullptr;
    try {
        copy = rewrite_recover_arguments(argc, argv.data());
    } catch (const errfailure &) {
        return 0; // a refusal, thrown with its reason
    }
    if (copy == nullptr || copy[argc] != nullptr) abort(); // a refusal always says why
    for (int i = 0; i < argc; i++)
        if (copy[i] == nullptr || strlen(copy[i]) >= RECOVER_ARG_BUFFER) abort();
    free_argument_vector(argc, copy);
    for (int i = 0; i < argc; i++)
        if (strlen(argv[i]) != lengths[i]) abort();
    return 0;
}
