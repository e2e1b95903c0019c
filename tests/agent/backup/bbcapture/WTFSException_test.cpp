// The write-tracker layer's failures read as their catchers expect: each
// message composed from its arguments, the optional parts only when given.
#include "agent/backup/bbcapture/WTFSException.h"

#include <gtest/gtest.h>

TEST(WTFSException, MessagesAreComposedFromTheirArguments)
{
    struct Case {
        // Copies are needed because what() points into a temporary exception that ends within the
        // initialiser. A code of 0 or an empty path leaves its part out of the message. An invalid
        // path without detail text changes the wording and drops the code, even when it is -22.
        std::string got, want;
    } cases[] = {
        {WTFSException("plain").what(), "plain"},
        {WTFSMountException("/dev/sdb1", 0, "").what(), "Unable to mount volume /dev/sdb1"},
        {WTFSMountException("/dev/sdb1", 8192, "/tmp/m").what(),
         "Unable to mount volume /dev/sdb1to path /tmp/m Error:8192"},
        {WTFSMountException("/dev/sdb1", 2, "").what(), "Unable to mount volume /dev/sdb1 Error:2"},
        {WTFSUnmountException(0, "/mnt").what(), "Unable to unmount path /mnt"},
        {WTFSUnmountException(256, "/mnt").what(), "Unable to unmount path /mnt.Error:256"},
        {WTFSInvalidPathException(-22, "/x", "Its not a mount-point/block-device").what(),
         "Path [/x]Its not a mount-point/block-device Error:-22"},
        {WTFSInvalidPathException(0, "/x", "bad").what(), "Path [/x]bad"},
        {WTFSInvalidPathException(-22, "/x", "").what(), "Error accessing [/x]"},
        {WTFSUnsupportedFileSystemException("/dev/sdc").what(), "Unsupported file system on volume /dev/sdc"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.got, c.want);
}

TEST(WTFSException, KeepsItsArgumentsAndIsCaughtAsAStandardException)
{
    try {
        throw WTFSMountException("/dev/vg/lv", 5, "/m");
    } catch (const std::exception &e) {
        // Caught by reference, the exception keeps its full type, so the cast succeeds. Catching
        // by value would cut it down to the base class and lose the volume, code and path.
        const auto *m = dynamic_cast<const WTFSMountException *>(&e);
        // Stops the test here, since the lines below use the pointer.
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->volume, "/dev/vg/lv");
        EXPECT_EQ(m->code(), 5);
        EXPECT_EQ(m->path, "/m");
        EXPECT_NE(dynamic_cast<const WTFSException *>(&e), nullptr);
    }
    WTFSInvalidPathException p(-22, "/p", "detail");
    EXPECT_EQ(p.code(), -22);
    EXPECT_EQ(p.path, "/p");
}
