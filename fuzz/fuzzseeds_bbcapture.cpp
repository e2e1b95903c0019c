// Seeds of the block-based capture targets: volume paths as the parsers'
// own normalizer writes them, from device-mapper and VxVM names.
#include "agent/backup/bbcapture/VolumePaths.h"

#include <string>

void bbcaptureseeds(void (*put)(const char *, const char *, const std::string &, const std::string &))
{
    const char *paths[] = {"/dev/mapper/vg0-data", "/dev/mapper/my--vg-my--lv", "/dev/mapper/vg0-data-cow",
                           "/dev/mapper/mpatha", "/dev/vx/dsk/dg1/vol1"};
    int n = 0;
    for (const char *p : paths) {
        put("corpus", "volume_paths", "path-" + std::to_string(n), p);
        put("corpus", "volume_paths", "normalized-" + std::to_string(n++), normalizeLvmPath(p));
    }
}
