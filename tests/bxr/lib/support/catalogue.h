// A German message catalogue made by gencat in a test's tempdir and made the
// process's catalogue root, for tests that show localised names.
#pragma once

#include "liblocal/kp_locale.h"
#include "tests/support/tempdir.h"

#include <fstream>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string>
#include <sys/stat.h>

namespace kptest
{

// msgs: catalogue lines of set 1 ("2337 Rechnername\n"), then further sets
// ("$set 9\n9895 ...\n" for message 89895); 10000 messages a set.
inline void german_catalogue(const tempdir &dir, const std::string &msgs)
{
    std::string cat = dir.file("cat"), de = cat + "/de", etc = dir.file("etc");
    mkdir(cat.c_str(), 0700);
    mkdir(de.c_str(), 0700);
    mkdir(etc.c_str(), 0700);
    std::ofstream(de + "/src.msg") << "$set 1\n1 BXRYOLGMT:01020300:\n2 BXRSETCOUNT:10000:\n" << msgs;
    std::string cmd = "gencat " + de + "/brellixr.cat " + de + "/src.msg";
    ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
    std::ofstream(etc + "/configcat") << "dir: de de_DE\nmod: brellix de_DE\n";
    setenv("BXRCATALOGDIR", cat.c_str(), 1);
    setenv("LC_ALL", "C", 1);
    kp_locale_set_config_dir(etc.c_str());
    // A second start-up would reopen the catalogues of the root an earlier case made and removed.
    kp_locales_reset();
    ASSERT_EQ(init_locales("kptool", ""), 0);
}

} // namespace kptest
