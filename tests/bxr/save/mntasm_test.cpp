// The mount-point directives from a mount table: every mount point but the
// root and the table itself gets the mount-point module in its parent folder.
#include "bxr/lib/idlist.h"
#include "bxr/libasm/asmrules.h"
#include "bxr/save/mntasm.h"
#include "tests/support/tempdir.h"

#include <fstream>
#include <gtest/gtest.h>
#include <string>

namespace
{

// The directives of folder's prototype: "name:pattern" of each entry, joined by "|".
std::string rules_of(const char *folder)
{
    asm_proto *p = asm_pslookup(folder, nullptr);
    if (p == nullptr || p->groups == nullptr) return "<none>";
    std::string out;
    for (asm_dirgroup *g = p->groups; g != nullptr; g = g->next)
        for (asm_dirent *e = g->entries; e != nullptr; e = e->next) {
            if (!out.empty()) out += "|";
            out += std::string(e->ids != nullptr ? e->ids->id_str : "") + ":" +
                   (e->patterns != nullptr ? e->patterns->id_str : "");
        }
    return out;
}

} // namespace

TEST(Mntasm, EachMountPointGetsTheModuleInItsParent)
{
    kptest::tempdir dir;
    std::string table = dir.file("mtab");
    std::ofstream(table) << "/dev/vda1 / ext4 rw 0 0\n"
                            "/dev/vdb1 /srv/data ext4 rw 0 0\n"
                            "tmpfs /srv//cache/ tmpfs rw 0 0\n"
                            "none /etc/mtab bind rw 0 0\n";
    setup_mntasm_from(table.c_str());
    // A folder block opened again gets a group of its own, the newest first.
    EXPECT_EQ(rules_of("/srv/"), "mntasm:cache|mntasm:data");
    EXPECT_EQ(rules_of("/etc/"), "<none>");
    EXPECT_EQ(rules_of("/"), "<none>");
    asm_t_free_current();
}

TEST(Mntasm, AMissingTableAddsNothing)
{
    kptest::tempdir dir;
    testing::internal::CaptureStderr();
    setup_mntasm_from(dir.file("none").c_str());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Cannot open the mount table."), std::string::npos) << err;
    EXPECT_EQ(rules_of("/srv/"), "<none>");
    asm_t_free_current();
}
