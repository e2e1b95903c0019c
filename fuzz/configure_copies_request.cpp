// kelcon's "configure" and "discovery" of "COPIES" requests over any
// request, as their commands read them: the configure command decodes the
// password and checks its values (nothing is checked against an appliance),
// the copies discovery reads its asset list. Each ends in its record or one
// of the readers' exceptions.
#include "agent/controller/BackupDiscoverCommand.h"
#include "agent/controller/ConfigureCommand.h"
#include "fuzz/fuzzinput.h"

#include <exception>
#include <jansson.h>
#include <stdlib.h>
#include <sys/stat.h>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    kpfuzz::install_root("configurerequest");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    json_error_t err;
    json_t *doc = json_loadb(reinterpret_cast<const char *>(data), size, 0, &err);
    if (doc == nullptr) return 0;
    libcpp::JSONNode request(doc, true);
    try {
        ConfigureCommand configure(request);
        configure.parse();
        libcpp::JSONNode stats = configure.buildAssetStats();
        kpfuzz::check(json_is_array(stats.Value()), "the stats are an array");
    } catch (const std::exception &) {
    }
    try {
        BackupDiscoverCommand copies(request);
        copies.parse();
    } catch (const std::exception &) {
    }
    return 0;
}
