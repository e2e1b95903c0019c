// The cloud gateway options file as the wrapper reads it at each mount: every
// word goes to a local option setter standing in for the library's, which
// checks what it is handed and refuses the key "refuse".
#include "bxr/lib/storage/libnm.h"
#include "bxr/lib/storage/libnm_internal.h"

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <unistd.h>

namespace
{

std::string Config; // the options file of this process

uint32_t set_option(const char *key, const char *value)
{
    // The reader promises a key and a value, both shorter than an options-file word.
    if (key == nullptr || value == nullptr || *key == '\0' || *value == '\0') abort();
    if (strlen(key) >= NMCL_OPTION_MAX || strlen(value) >= NMCL_OPTION_MAX) abort();
    return strcmp(key, "refuse") == 0 ? 0xC000000Du : 0;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    const char *tmp = getenv("TMPDIR");
    std::string dir = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    Config = dir + "/nm_config." + std::to_string(getpid());
    bq_nmcl_set_paths(nullptr, Config.c_str());
    libnm.tallowfs_setOption = set_option;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FILE *f = fopen(Config.c_str(), "wb");
    if (f == nullptr) return 0;
    bool ok = fwrite(data, 1, size, f) == size;
    if (fclose(f) != 0 || !ok) return 0;
    read_tallowfs_config_file();
    unlink(Config.c_str());
    return 0;
}
