// One file for each library: an open by path of a library whose file name is
// already loaded passes only for that same file (through a link too).
#include "liblocal/kp_dlone.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "liblocal/kp_errinfo.h"
#include "tests/support/tempdir.h"

namespace {

std::string copy_of(const std::string &from, const std::string &to)
{
    std::string cmd = "cp '" + from + "' '" + to + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
    return to;
}

TEST(DlOne, ALoadedLibraryPassesForItsOwnFileAndAnyLinkAndFailsForACopyNamingBoth)
{
    kptest::tempdir dir;
    std::string first = copy_of(KP_DLONE_LIBRARY, dir.path() + "/" + "libdlone_probe.so");
    std::string other = dir.path() + "/other";
    ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
    std::string copy = copy_of(first, other + "/libdlone_probe.so");
    std::string link = dir.path() + "/linked";
    ASSERT_EQ(mkdir(link.c_str(), 0700), 0);
    ASSERT_EQ(symlink(first.c_str(), (link + "/libdlone_probe.so").c_str()), 0);

    // Nothing of that name loaded yet: any file may be opened.
    EXPECT_EQ(kp_dl_loaded_path(first.c_str()), nullptr);
    EXPECT_EQ(kp_dl_check_one(copy.c_str()), nullptr);

    void *handle = dlopen(first.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    char *loaded = kp_dl_loaded_path("libdlone_probe.so");
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(std::string(loaded), first);
    free(loaded);

    struct {
        std::string path;
        bool refused;
    } rows[] = {
        {first, false},
        {link + "/libdlone_probe.so", false},
        {"libdlone_probe.so", false}, // a bare name is the loader's: it finds the loaded one
        {copy, true},
        {dir.path() + "/missing/libdlone_probe.so", true},
    };
    for (const auto &row : rows) {
        errinfo *e = kp_dl_check_one(row.path.c_str());
        EXPECT_EQ(e != nullptr, row.refused) << row.path;
        if (e != nullptr) {
            std::string text = e->text != nullptr ? e->text : "";
            EXPECT_EQ(e->stx.msgnum, 207020);
            EXPECT_NE(text.find("'" + row.path + "'"), std::string::npos) << text;
            EXPECT_NE(text.find("'" + first + "'"), std::string::npos) << text;
            err_free(e);
        }
    }
    dlclose(handle);
}

} // namespace
