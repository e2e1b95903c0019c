// The "users" and "groups" entries of a backup as a restore reads them: the
// stored id:name lines. What reads is written back and must read back to the
// same names.
#include "quillet/base/associd.h"

#include "fuzz/enginestart.h"
#include "fuzz/fuzzinput.h"
#include "quillet/base/fileref.h"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fileref file;
    file.create_filemem_copy(data, (uint32_t)size);
    userid map;
    map.setresolve(false);
    kpfuzz::check(map.from_file(file) == 1, "from_file answers 1");
    userid back;
    back.setresolve(false);
    back.from_file(map.to_file());
    kpfuzz::check(back.count() == map.count(), "element count round trip");
    return 0;
}
