// The appliance's operating-system version text as the session layer reads
// it from the appliance: the input is the text. A text that reads is written
// back in the appliance's own form and must read back to the same record.
#include "fuzz/fuzzinput.h"
#include "zqrmgr/zqosversion.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text((const char *)data, size);
    zqr_version_record rec;
    parse_appliance_os_version(text.c_str(), rec);
    kpfuzz::check(memchr(rec.build, 0, sizeof rec.build) != nullptr, "build text ends inside the record");
    static const zqr_version_record zero = {};
    if (memcmp(&rec, &zero, sizeof rec) == 0 || rec.build[0] == '\0' || strpbrk(rec.build, "-. \t\r\n") != nullptr)
        return 0;
    char again[96];
    snprintf(again, sizeof again, "Dovrel OS %u.%u.%u.%u-%s", rec.major, rec.minor, rec.third, rec.fourth,
             rec.build);
    zqr_version_record back;
    parse_appliance_os_version(again, back);
    kpfuzz::check(memcmp(&rec, &back, sizeof rec) == 0, "version text reads back");
    return 0;
}
