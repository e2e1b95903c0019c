// The local-file stream: data written through it reads back, anything less
// than a whole read or write is an error, and SetLength changes the file but
// not the stream's length field.
#include "agent/backup/bbcapture/KpStream.h"
#include "tests/support/tempdir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

// Writes a patterned file through one stream and reads it back through another, then drives the
// read-only stream into a short read, a refused write and a bad seek, each of which must throw its
// own message.
TEST(KpStream, WritesReadBackAndShortTransfersFail)
{
    kptest::tempdir dir;
    std::string path = dir.file("data");
    std::vector<uint8_t> data(70000);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (uint8_t)(i * 17);
    {
        KpStream out;
        ASSERT_TRUE(out.Create(path.c_str(), 0600));
        // Two writes cover the 70000 bytes, 65536 and then 4464; the second argument is the offset
        // into the buffer, not the file.
        EXPECT_EQ(out.Write(data.data(), 0, 65536), 65536);
        EXPECT_EQ(out.Write(data.data(), 65536, 70000 - 65536), 70000 - 65536);
        out.Flush();
    }
    KpStream in;
    ASSERT_TRUE(in.Open(path.c_str(), O_RDONLY, 0));
    std::vector<uint8_t> back(70000);
    // The tail is read before the head, so the comparison holds only if SetPosition moves the file
    // offset and Read honours its buffer offset.
    in.SetPosition(100);
    EXPECT_EQ(in.GetPosition(), 100);
    ASSERT_EQ(in.Read(back.data(), 100, 69900), 69900);
    in.SetPosition(0);
    ASSERT_EQ(in.Read(back.data(), 0, 100), 100);
    EXPECT_EQ(back, data);
    // Ten bytes remain here, so a request for 100 must throw instead of returning 10.
    in.SetPosition(69990);
    try {
        in.Read(back.data(), 0, 100);
        FAIL() << "a short read returned";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "KpStream::Read error");
    }
    try {
        in.Write(data.data(), 0, 10);
        FAIL() << "a write to a read-only descriptor returned";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "KpStream::Write error.");
    }
    try {
        in.Seek(-1, 0);
        FAIL() << "a seek before the start returned";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "kp_stream seek failed.\n");
    }
    EXPECT_FALSE(in.Open(dir.file("missing").c_str(), O_RDONLY, 0));
}

TEST(KpStream, SetLengthChangesTheFileNotTheLengthField)
{
    kptest::tempdir dir;
    std::string path = dir.file("data");
    KpStream s;
    ASSERT_TRUE(s.Open(path.c_str(), O_RDWR | O_CREAT, 0600));
    s.SetLength(12345);
    struct stat st;
    // The size comes from the path, independent of what the stream itself reports.
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 12345);
    EXPECT_EQ(s.GetLength(), 0);
    s.Close();
    // A repeated Close must be harmless.
    s.Close();
}
