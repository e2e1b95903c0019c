// The directory echo of a verbose add: each new directory of the expanded
// paths is printed once in the client's own path form, a directory already
// printed or an ancestor of it is not printed again, and an empty name or
// an inactive echo forgets the remembered directory.
#include "bxr/browser/direcho.h"
#include "bxr/browser/indexbrowse.h"
#include "bxr/lib/bxr_varp.h"
#include "liblocal/kp_dbgintr.h"
#include "tests/support/fdcapture.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string>

namespace
{

TEST(DirectoryEcho, PrintsEachNewDirectoryOnce)
{
    kptest::tempdir dir;
    struct {
        int ns;
        int echo, verbose;
        const char *name;
        const char *printed; // standard output of the call
    } rows[] = {
        {NS_UNIX, 1, 1, "/home/sub/", "/home/sub\n"},
        {NS_UNIX, 1, 1, "/home/sub/f", ""}, // its own directory
        {NS_UNIX, 1, 1, "/home/g", ""},     // an ancestor of the one printed
        {NS_UNIX, 1, 1, "/home/other/x", "/home/other\n"},
        {NS_UNIX, 1, 1, "/home/sub//", "/home/sub\n"}, // a trailing run of "/" counts as one
        {NS_UNIX, 1, 1, "/top", ""},                   // "/" is an ancestor of the one printed
        {NS_UNIX, 1, 1, "", ""},                       // forgets
        {NS_UNIX, 1, 1, "relative", "relative\n"},     // no "/": taken whole
        {NS_UNIX, 1, 1, "", ""},                       // forgets
        {NS_UNIX, 1, 1, "relative", "relative\n"},
        {NS_UNIX, 0, 1, "/a/b", ""}, // echo off: nothing, and forgotten
        {NS_UNIX, 1, 1, "relative", "relative\n"},
        {NS_UNIX, 1, 0, "/a/b", ""}, // not verbose: nothing, and forgotten
        {NS_UNIX, 1, 1, "relative", "relative\n"},
        {NS_UNIX, 1, 1, nullptr, ""},
        {NS_WIN, 1, 1, "/C/dir/f", "C:\\dir\n"}, // the client's own form
        {NS_WIN, 1, 1, "/C/dir/g", ""},
    };
    int i = 0;
    for (const auto &r : rows) {
        set_client_namespace(r.ns);
        Add_echo = r.echo;
        Vflag = r.verbose;
        kptest::fdcapture out(1, dir.path() + "/out" + std::to_string(i));
        EXPECT_EQ(expand_check(r.name, nullptr), 0);
        fflush(stdout);
        std::string text = out.finish();
        // the line comes after the message time stamp
        if (!text.empty()) text = text.substr(text.find(' ') + 1);
        EXPECT_EQ(text, r.printed) << "row " << i << " " << (r.name ? r.name : "(null)");
        i++;
    }
    Add_echo = 0;
    Vflag = 0;
    expand_check("", nullptr);
    set_client_namespace(NS_UNIX);
}

} // namespace
