// Volume paths as a work order names them, read by the device-mapper and VxVM
// name parsers. Whatever a path holds, the names fit their limits, a
// normalized path of a mapper name holds both of them, and a path that
// cannot be split is refused by the layer's own exception only.
#include "agent/backup/bbcapture/VolumePaths.h"
#include "agent/backup/bbcapture/WTFSException.h"
#include "fuzz/fuzzinput.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string bytes((const char *)data, size);
    std::string path = bytes.c_str(); // a path ends at its first NUL
    const char *p = path.c_str();
    try {
        std::string group = getDmVolumeGroup(p);
        std::string volume = getDmLogicalVolume(p);
        kpfuzz::check(group.size() <= 127, "a group name holds at most 127 characters");
        std::string normal = normalizeLvmPath(p);
        if (path.find("/mapper/") != std::string::npos && !normal.empty())
            kpfuzz::check(normal.size() >= group.size() + volume.size() + 2 &&
                              normal.compare(normal.size() - volume.size(), volume.size(), volume) == 0,
                          "a normalized path ends in its volume name");
        std::string dg, vol;
        if (getVxDiskGroupAndVolume(p, dg, vol))
            kpfuzz::check(dg.size() <= 127, "a disk group holds at most 127");
        kpfuzz::check(getVxVolumeName(p).find('/') == std::string::npos, "a volume name holds no '/'");
    } catch (const WTFSInvalidPathException &) {
    }
    return 0;
}
