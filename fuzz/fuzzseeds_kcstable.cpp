// Seeds of the stable-value table readers: /proc tables as the kernel prints them.
#include "fuzz/seedenc.h"

#include <string>

using kpseed::putfn;

// The first byte tells the tables apart: 0 for swaps, 1 for cpuinfo, 2 for partitions. It is built
// with an explicit length of 1, because a std::string made from "\0" alone would be empty and the
// table's own first letter would take its place.
void kcstableseeds(putfn put)
{
    put("corpus", "stable_values", "swaps",
        std::string("\0", 1) + "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n"
                               "/dev/sda2                               partition\t8388604\t\t0\t\t-2\n"
                               "/swapfile                               file\t\t1048572\t\t0\t\t-3\n");
    // The heading without rows, as the kernel prints it when no swap is in use.
    put("corpus", "stable_values", "swaps-header-only",
        std::string("\0", 1) + "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n");
    // The second processor's block stops after vendor_id, so its other fields are absent.
    put("corpus", "stable_values", "cpuinfo",
        std::string("\1", 1) +
            "processor\t: 0\nvendor_id\t: GenuineIntel\ncpu family\t: 6\nmodel\t\t: 85\n"
            "model name\t: Intel(R) Xeon(R) CPU\ncache size\t: 16384 KB\n\nprocessor\t: 1\n"
            "vendor_id\t: GenuineIntel\n");
    put("corpus", "stable_values", "partitions",
        std::string("\2", 1) + "major minor  #blocks  name\n\n   8        0  104857600 sda\n"
                               "   8        1     524288 sda1\n 259        0  500107608 nvme0n1\n");
}
