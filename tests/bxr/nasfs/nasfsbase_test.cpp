// The protocol names map to their codes byte for byte, and the factory gives
// a backend for NFS version 3, none for a system mount or an unknown code,
// and refuses UNKNOWN with its exception.
#include "bxr/nasfs/nasfsbase.h"
#include "bxr/nasfs/nasfsnfsv3.h"

#include <gtest/gtest.h>
#include <stdexcept>

using namespace nasfslib;

TEST(NasfsProtocol, NamesMapToCodesByteForByte)
{
    struct {
        const char *name;
        nasfsProtocol code;
    } cases[] = {
        {"nasfs_cifs", CIFS},
        {"nasfs_nfsv3", NFSV3},
        {"nasfs_nfsv4", NFSV4},
        {"nasfs_systemmount", SYSTEMMOUNT},
        {"NASFS_NFSV4", UNKNOWN},
        {"nasfs_nfsv4 ", UNKNOWN},
        {" nasfs_nfsv3", UNKNOWN},
        {"nfs", UNKNOWN},
        {"", UNKNOWN},
    };
    for (auto &c : cases)
        EXPECT_EQ(nasfsProtocolByName(c.name), c.code) << "'" << c.name << "'";
}

TEST(NasfsFactory, GivesNfsv3BackendAndNoneForSystemMount)
{
    std::shared_ptr<Nasfsbase> b = createBackend(NFSV3);
    ASSERT_TRUE(b);
    EXPECT_NE(dynamic_cast<nasfsnfsv3 *>(b.get()), nullptr);
    EXPECT_EQ(b->getId(), 0);
    EXPECT_EQ(b->getLastError(), "");
    b->setId(4711);
    EXPECT_EQ(b->getId(), 4711);
    for (int code : {(int)SYSTEMMOUNT, 5, -1, 1000})
        EXPECT_FALSE(createBackend(code)) << code;
}

TEST(NasfsFactory, UnknownProtocolThrows)
{
    try {
        createBackend(UNKNOWN);
        FAIL() << "no exception";
    } catch (const std::invalid_argument &e) {
        EXPECT_STREQ(e.what(), "Uknown protocol specified.");
    }
}
