// BMR details of a disaster-recovery asset built from its writers' files as
// the writers left them: the input is the critical-volumes file, a NUL, then
// the host-information file. Either the details come back as one JSON object
// naming the asset's type, or (files that are not JSON objects) empty.
#include "fuzz/fuzzinput.h"
#include "quillet/fbb/bmrwriter.h"
#include "quillet/fbb/context.h"
#include "quillet/options/utar_flags_info.h"

#include <jansson.h>
#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <unistd.h>
#include <vector>

static std::string root;

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    const char *base = getenv("TMPDIR");
    std::string t = std::string(base && *base ? base : "/tmp") + "/kpfuzz-bmr.XXXXXX";
    if (mkdtemp(t.data()) == nullptr) abort();
    root = t;
    atexit([] { (void)system(("rm -rf '" + root + "'").c_str()); });
    return 0;
}

static void put(const std::string &path, const std::string &bytes)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr) abort();
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kpfuzz::input in(data, size);
    std::string volumes = in.text(), host = in.rest();
    put(root + "/volumes", volumes);
    put(root + "/host", host);
    static utar_flags_info flags;
    context ctx(&flags);
    std::vector<bmrwriter> writers = {bmrwriter("CriticalVolumesMapping", (root + "/volumes").c_str()),
                                      bmrwriter("HostInfo", (root + "/host").c_str()), bmrwriter("NTDS", "")};
    ustring text = ctx.bmr_metadata(writers, "BMR");
    if (!text.empty()) {
        json_error_t err;
        json_t *top = json_loads(text.c_str(), 0, &err);
        kpfuzz::check(top != nullptr && json_is_object(top), "details are one JSON object");
        kpfuzz::check(json_is_string(json_object_get(top, "subType")), "details name the type");
        kpfuzz::check(json_object_get(top, "fileSystemCopyAttrs") != nullptr, "Active Directory flag");
        json_decref(top);
    }
    return 0;
}
