// Seeds of the snapshot library's readers: output files of the snapshot
// program as the test's stand-in writes them (one id per line, CR-LF ends,
// blank lines, none at all), and snapshot description buffers of both
// technologies with and without their terminators.
#include "fuzz/seedenc.h"

#include <string>

using kpseed::putfn;

void snapseeds(putfn put)
{
    put("corpus", "bsm_failed_ids", "two-ids", "102\n105\n");
    put("corpus", "bsm_failed_ids", "crlf", "4294967297\r\n7\r\n");
    put("corpus", "bsm_failed_ids", "blank-lines", "\n\n12\n\n");
    put("corpus", "bsm_failed_ids", "no-end", "99");
    put("corpus", "bsm_failed_ids", "empty", "");
    put("corpus", "bsm_snapbuffer_host", "tgtzq",
        std::string(1, '\0') + "<snap><tgtZQ ip=\"10.0.0.5\" port=\"3260\"/></snap>");
    put("corpus", "bsm_snapbuffer_host", "talviq",
        std::string(1, '\1') + "<snap><TargetArrayDev>arr7:lun3</TargetArrayDev></snap>");
    put("corpus", "bsm_snapbuffer_host", "unterminated", std::string(1, '\0') + "<tgtZQ ip=\"10.0.0.5");
    put("corpus", "bsm_snapbuffer_host", "no-marker", std::string(1, '\1') + "<snap/>");
}
