// Attributes of restored entries, set through the entries' own descriptors:
// a fixture tree of the cases where the order of owner, mode, security and
// times matters (set-ID files of another owner, a read-only file with
// extended attributes and an ACL, a file below a folder with a default ACL,
// a folder whose times predate its children, hard links) is backed up by
// fbbdemo, restored element by element through the recovery task, and each
// entry compared with stat, getfacl and getfattr against its source; and a
// link swapped in for a folder while its files are restored is never
// written through.
#include "agent/recover/FbbRecoveryTask.h"
#include "bxr/browser/recoverattrs.h"
#include "fbbrestore.h"
#include "tests/support/filetext.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace fbbtest;
namespace fs = std::filesystem;

namespace
{

class FbbAttributeRestore : public backupfixture
{
  protected:
    void SetUp() override
    {
        if (geteuid() != 0) GTEST_SKIP() << "files of another owner need root";
        ASSERT_NO_FATAL_FAILURE(backupfixture::SetUp());
        set_recover_attrs(nullptr);
    }
    void TearDown() override
    {
        set_recover_attrs(nullptr);
        backupfixture::TearDown();
    }
    // What the tools say of an entry, its own name left out.
    static std::string facts(const std::string &path)
    {
        const std::string p = q(path);
        std::string s = sh("stat -c '%F %a %U %G %h %Y' " + p);
        s += sh("getfacl -p --omit-header " + p);
        s += sh("getfattr -d --absolute-names " + p + " | grep -v '^# file:' || true");
        return s;
    }
};

struct attributecase {
    const char *name;
    const char *setup;                 // run in the source tree before the backup
    std::vector<const char *> entries; // compared after the restore
};

const std::vector<attributecase> attributecases = {
    {"a set-user-ID program of another owner keeps the bit",
     "printf '#!/bin/sh\\n' > suid && chown nobody:nogroup suid && chmod 4755 suid",
     {"suid"}},
    {"a set-group-ID file of another owner keeps the bit",
     "printf data > sgid && chown nobody:nogroup sgid && chmod 2750 sgid",
     {"sgid"}},
    {"a read-only file keeps its extended attributes, its ACL and its mode",
     "printf secret > readonly && setfattr -n user.tag -v kept readonly"
     " && setfattr -n user.other -v 'two words' readonly && setfacl -m u:nobody:r,g:nogroup:rw readonly"
     " && chmod 0400 readonly",
     {"readonly"}},
    {"a folder with a default ACL hands it to the file below as backed up",
     "mkdir inheriting && setfacl -d -m u:nobody:rwx inheriting && printf x > inheriting/file"
     " && chmod 640 inheriting/file",
     {"inheriting", "inheriting/file"}},
    {"a file cut back to its mode below a folder with a default ACL gets none of it",
     "mkdir passing && setfacl -d -m u:nobody:rwx passing && printf z > passing/plain"
     " && setfacl -b passing/plain && chmod 604 passing/plain",
     {"passing", "passing/plain"}},
    {"a folder's times are set after its children are restored",
     "mkdir -p dated/inner && printf y > dated/inner/file && touch -d '2011-03-04 05:06:07' dated/inner/file"
     " && touch -d '2012-05-06 07:08:09' dated/inner && touch -d '2013-07-08 09:10:11' dated",
     {"dated", "dated/inner", "dated/inner/file"}},
    {"hard links come back as one file of two names with its attributes",
     "printf linked > first && ln first second && chown nobody first && chmod 0604 first"
     " && touch -d '2014-01-02 03:04:05' first",
     {"first", "second"}},
};

} // namespace

TEST_F(FbbAttributeRestore, EachCaseRestoresWithTheOwnerModeSecurityAndTimesOfItsSource)
{
    for (const attributecase &c : attributecases)
        sh("cd " + q(src) + " && " + c.setup);
    ASSERT_NO_FATAL_FAILURE(backup());
    ASSERT_NO_FATAL_FAILURE(connect());
    FbbRecoveryTask t(targetparams(), backupparams(), recoveroptions());
    ASSERT_TRUE(t.open());
    std::vector<restored> got = restoreall(t, dest);
    for (const restored &r : got)
        EXPECT_TRUE(r.ok) << r.relative;
    for (const attributecase &c : attributecases) {
        SCOPED_TRACE(c.name);
        for (const char *entry : c.entries) {
            SCOPED_TRACE(entry);
            EXPECT_EQ(facts(dest + "/" + entry), facts(src + "/" + entry));
        }
    }
    struct stat a, b;
    ASSERT_EQ(lstat((dest + "/first").c_str(), &a), 0);
    ASSERT_EQ(lstat((dest + "/second").c_str(), &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino) << "the two names are one file";
    EXPECT_EQ(kptest::filetext(dest + "/readonly"), "secret");
}

// The folder of a file is checked once and held open: a link put in its
// place after the check, and before the file is written, leads nowhere.
TEST_F(FbbAttributeRestore, ALinkSwappedInForAFolderWhileItsFilesRestoreIsNeverWrittenThrough)
{
    sh("cd " + q(src) +
       " && mkdir sub && printf one > sub/first && printf two > sub/second"
       " && chmod 0600 sub/second && setfattr -n user.tag -v here sub/second");
    ASSERT_NO_FATAL_FAILURE(backup());
    ASSERT_NO_FATAL_FAILURE(connect());
    kptest::tempdir outside;
    FbbRecoveryTask t(targetparams(), backupparams(), recoveroptions());
    ASSERT_TRUE(t.open());
    bool swapped = false;
    restoreall(t, dest, [&](const std::string &relative) {
        if (relative != "sub/second") return;
        sh("mv " + q(dest + "/sub") + " " + q(dest + "/sub.moved") + " && ln -s " + q(outside.path()) + " " +
           q(dest + "/sub"));
        swapped = true;
    });
    ASSERT_TRUE(swapped);
    EXPECT_TRUE(fs::is_empty(outside.path())) << "a restored file went through the link";
    // The file went into the folder that was checked, with its attributes.
    EXPECT_EQ(kptest::filetext(dest + "/sub.moved/second"), "two");
    EXPECT_EQ(facts(dest + "/sub.moved/second"), facts(src + "/sub/second"));
}
