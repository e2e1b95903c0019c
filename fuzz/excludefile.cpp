// Exclude and include pattern files as a user or a work order hands them in:
// the first byte picks exact-name mode and case, the rest is the file. Every
// pattern that enters is matched against a few paths and tested for
// relevance to a source list; nothing may crash or hang.
#include "fuzz/enginestart.h"
#include "fuzz/fuzzinput.h"
#include "quillet/direlem/exclude.h"

#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) return 0;
    const char *tmp = getenv("TMPDIR");
    std::string path =
        std::string(tmp && *tmp ? tmp : "/tmp") + "/kpfuzz-exclude-" + std::to_string(getpid());
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr) return 0;
    fwrite(data + 1, 1, size - 1, f);
    fclose(f);

    exclude list(true, true);
    list.setup(false, (data[0] & 1) == 0);
    list.enter_file(ustring(path.c_str()));
    unlink(path.c_str());
    for (const char *p : {"/", "/home/user/a.o", "/var/tmp/x/", "relative/name", "/a b/c"})
        (void)list.ismember(upath(ustring(p)));
    list.print_counts();
    list.print_members();

    std::string first((const char *)data + 1, size - 1);
    first = first.substr(0, first.find('\n'));
    stringlist sources(std::vector<ustring>{ustring("/home/user"), ustring("*.c"), ustring("/srv/*/old")});
    (void)exclude::matchespaths(ustring(first.c_str()), sources);
    exclude::check_case = true;
    return 0;
}
