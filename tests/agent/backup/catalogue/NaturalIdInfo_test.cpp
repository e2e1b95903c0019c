// The natural identifier of a file-system asset, checked against a digest
// taken by openssl: a mount point whose device (an ext4 image made by
// mkfs.ext4) has a UUID, one whose device has none, a path that is no mount
// point, and the missing arguments.
#include "agent/backup/catalogue/NaturalIdInfo.h"
#include "liblocal/kp_mount.h"
#include "tests/support/tempdir.h"
#include "tests/support/textfiles.h"

#include <fstream>
#include <gtest/gtest.h>
#include <string>

namespace
{

const char *const Uuid = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";

class NaturalId : public ::testing::Test
{
  protected:
    kptest::tempdir dir;
    std::string fstab, mtab;
    void SetUp() override
    {
        const std::string img = dir.path() + "/fs.img";
        ASSERT_EQ(
            system(("truncate -s 2M '" + img + "' && mkfs.ext4 -q -F -U " + Uuid + " '" + img + "'").c_str()),
            0);
        std::ofstream(dir.path() + "/plain.img") << "no file system here\n";
        fstab = dir.path() + "/fstab";
        mtab = dir.path() + "/mtab";
        std::ofstream(fstab) << "";
        std::ofstream(mtab) << img << " /Data/Vol ext4 rw 0 0\n"
                            << dir.path() << "/plain.img /plain ext4 rw 0 0\n";
        kp_mount_methods m = {};
        m.fstab_path = fstab.c_str();
        m.mtab_path = mtab.c_str();
        kp_mount_config(&m);
        donefstab();
    }
    void TearDown() override
    {
        donefstab();
        kp_mount_config(nullptr);
    }
    // "R01" and the URL-safe Base64 SHA-256 of "FILE_SYSTEM" and identity.
    std::string expected(const std::string &identity)
    {
        std::ofstream(dir.path() + "/id") << "FILE_SYSTEM" << identity;
        std::string digest = kptest::command_output("openssl dgst -sha256 -binary '" + dir.path() +
                                                    "/id' | basenc --base64url");
        return "R01" + digest.substr(0, digest.find('\n'));
    }
};

TEST_F(NaturalId, IdentityIsShortHostUuidAndAssetInLowerCase)
{
    struct row {
        const char *host, *asset, *identity;
    } rows[] = {
        {"Node1.Example.COM", "/Data/Vol", "node13f2504e0-4f89-11d3-9a0c-0305e82c3301/data/vol"},
        {"node1", "/plain", "node1/plain"},
        {"node1.example.com", "/not/mounted", "node1/not/mounted"},
    };
    for (const row &r : rows) {
        char id[NATURAL_ID_SIZE] = "";
        ASSERT_EQ(get_naturalId_info(r.host, r.asset, id), 1) << r.asset;
        EXPECT_EQ(id, expected(r.identity)) << r.asset;
    }
}

TEST_F(NaturalId, MissingHostOrAssetGivesNothing)
{
    struct row {
        const char *host, *asset;
    } rows[] = {{nullptr, "/Data/Vol"}, {"", "/Data/Vol"}, {"node1", nullptr}, {"node1", ""}};
    for (const row &r : rows) {
        char id[NATURAL_ID_SIZE] = "untouched";
        EXPECT_EQ(get_naturalId_info(r.host, r.asset, id), 0);
        EXPECT_STREQ(id, "untouched");
    }
}

} // namespace
