// The head of a file that may be an XML document: the test looks at no
// more than its 256 bytes, and an accepted head starts with '<' after blanks.
#include "fuzz/enginestart.h"
#include "fuzz/fuzzinput.h"
#include "quillet/base/xmlnodes.h"

#include <string.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 1024) return 0;
    bool yes = xmlfile_looksxml(data, size);
    if (yes) {
        const void *lt = memchr(data, '<', size < 256 ? size : 256);
        kpfuzz::check(lt != nullptr, "an accepted head holds '<'");
        kpfuzz::check(memchr(data, '>', size < 256 ? size : 256) != nullptr, "and its '>' within 256 bytes");
    }
    return 0;
}
