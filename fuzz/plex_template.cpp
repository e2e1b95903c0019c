// Fuzz target of the plex template reader: a template file from the
// temporary folder, which anyone who can write there may have changed. A
// record it accepts must come back out of the writer byte for byte.
#include "agent/backup/vhdx/PlexTemplate.h"
#include "fuzz/fuzzinput.h"

#include <stddef.h>
#include <stdint.h>
#include <string.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    PlexTemplate t;
    if (!DecodePlexTemplate(data, size, &t)) return 0;
    kpfuzz::check(t.differencing == 0 || t.differencing == 1, "differencing 0 or 1");
    kpfuzz::check(t.path.size() <= PLEX_TEMPLATE_PATH_UNITS, "path inside its field");
    uint8_t again[PLEX_TEMPLATE_SIZE];
    kpfuzz::check(EncodePlexTemplate(t, again), "an accepted template can be written");
    kpfuzz::check(memcmp(again, data, PLEX_TEMPLATE_SIZE) == 0, "written as read");
    return 0;
}
