// The fix-up of hex-framed one-element paths before a lookup.
#include "quillet/restore/udirelem_meta.h"

#include "tests/quillet/logcapture.h"

#include <gtest/gtest.h>

TEST(udirelem_meta, corrected_paths)
{
    kptest::logcapture log;
    struct {
        const char *in;
        bool rebuild;
        const char *out;
        bool converted;
    } cases[] = {
        {"@41@", false, "A", true},
        {"@2f6574632f706173737764@", false, "/etc/passwd", true},
        {"@4@", false, "@4@", false},     // odd number of digits
        {"@zz@", false, "@zz@", false},   // not hex
        {"41", false, "41", false},       // not framed
        {"/@41@", false, "/@41@", false}, // absolute
        {"/@41@", true, "/@41@", false},
        {"a/@41@", false, "a/@41@", false}, // two elements
        {"/x/y", true, "/x/y", false},
    };
    for (const auto &c : cases) {
        log.clear();
        upath in{ustring(c.in)};
        upath out = get_corrected_path(in, c.rebuild);
        EXPECT_EQ(out.image('/'), ustring(c.out)) << c.in;
        EXPECT_EQ(out.kind(), in.kind());
        EXPECT_EQ(log.has(std::string("get_corrected_path: path converted to '") + c.out + "'"), c.converted) << c.in;
    }
}
