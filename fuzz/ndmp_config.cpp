// The NDMP configuration file of a client as an administrator writes it:
// every pair handed on has a name free of '=', line ends and leading blanks,
// a value free of '=' and line ends, and no line gives more than one pair.
#include "bxr/browser/ndmpretrieve.h"
#include "fuzz/fuzzinput.h"
#include "fuzz/inputfile.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

namespace
{

void check_pair(const char *name, const char *value, void *arg)
{
    kpfuzz::check(name[0] != '\0', "a name is never empty");
    kpfuzz::check(name[0] != ' ' && name[0] != '\t' && name[0] != '#',
                  "leading blanks and comments are not names");
    kpfuzz::check(strpbrk(name, "=\n") == nullptr, "a name holds no '=' nor line end");
    kpfuzz::check(strpbrk(value, "=\n") == nullptr, "a value ends at the second '=' and at the line end");
    kpfuzz::check(strlen(name) + strlen(value) < NDMP_NAME_MAX, "a pair fits in one line");
    (*(size_t *)arg)++;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 200000) return 0;
    std::string path = fuzz_input_file("ndmp_config", data, size);
    if (path.empty()) return 0;
    FILE *f = fopen(path.c_str(), "r");
    if (f != nullptr) {
        size_t handed = 0;
        int pairs = ndmp_config_parse(f, check_pair, &handed);
        kpfuzz::check(pairs >= 0 && (size_t)pairs == handed, "the count is the pairs handed");
        size_t lines = 1;
        for (size_t i = 0; i < size; i++)
            if (data[i] == '\n') lines++;
        kpfuzz::check((size_t)pairs <= lines, "at most one pair a line");
        kpfuzz::check(feof(f), "the file is read to its end");
        fclose(f);
    }
    unlink(path.c_str());
    return 0;
}
