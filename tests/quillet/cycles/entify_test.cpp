// Entified volume paths: member names turned back into plain paths, and the
// encoding round trip that must keep a literal "_2F" of a volume path.
#include "quillet/cycles/entify.h"

#include <gtest/gtest.h>

namespace {

TEST(Entify, NamesTurnBackIntoPlainPaths)
{
    struct row {
        const char *name, *path;
    } rows[] = {
        {"_2Fvol_2Fdata/dir/file", "/vol/data/dir/file"},
        {"_2Fvol_2Fdata", "/vol/data"},             // no slash: decoded whole
        {"a_5F2Fb/x", "a_2Fb/x"},                   // a literal _2F survives
        {"/x/y", "x/y"},                            // the leading slash is no split point
        {"_2Fmy_5Fvol/rest_2F_5F", "/my_vol/rest_2F_5F"}, // the rest is not decoded
        {"", ""},
        {"/", ""},
    };
    for (const row &r : rows)
        EXPECT_STREQ(unentify_path(r.name).c_str(), r.path) << r.name;
}

TEST(Entify, EncodingRoundTripsThroughUnentify)
{
    for (const char *volume : {"/vol/data", "a_2Fb", "/mnt/my_vol", "/x_5F/y"}) {
        ustring name = ustring::escapepath(volume);
        EXPECT_EQ(std::string(name.c_str()).find('/'), std::string::npos) << volume;
        ustring back = unentify_path(ustring((std::string(name.c_str()) + "/dir/f").c_str()));
        std::string want = std::string(volume) + "/dir/f";
        EXPECT_STREQ(back.c_str(), want.c_str()) << volume;
    }
    EXPECT_STREQ(ustring::escapepath("a_2Fb").c_str(), "a_5F2Fb");
}

} // namespace
