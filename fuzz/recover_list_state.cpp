// Recover lists as users and the controller write them (the list file of
// kelrecover's -I, plain or tagged): the file is read line by line as the
// recover program reads it and every line goes through the tagged-form
// recognizer, which must always give one of its states, and the end of
// input closes any open document.
#include "bxr/browser/recoverlistfmt.h"
#include "bxr/lib/resdb/bxrtext.h"
#include "fuzz/inputfile.h"

#include <stdio.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 200000) return 0;
    std::string path = fuzz_input_file("recover_list_state", data, size);
    if (path.empty()) return 0;
    FILE *f = fopen(path.c_str(), "r");
    if (f == nullptr) {
        unlink(path.c_str());
        return 0;
    }
    static char line[12288];
    int state = RLIST_PLAIN;
    while (nextline(f, path.c_str(), line, sizeof line, 1) != nullptr) {
        state = recover_list_state(line, state);
        if (state < RLIST_PLAIN || state > RLIST_EXCLUDE) __builtin_trap();
    }
    const int end = recover_list_state(nullptr, state);
    if (end != (state == RLIST_PLAIN ? RLIST_PLAIN : RLIST_IGNORED)) __builtin_trap();
    fclose(f);
    unlink(path.c_str());
    return 0;
}
