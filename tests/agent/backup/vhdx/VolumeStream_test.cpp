// The volume stream over a real file: sector-aligned transfers deliver the
// file's bytes whatever the position, the end of the volume reads as zeros,
// a device that gives short transfers (injected below) still fills every
// byte asked for, and one that ends before the volume's length is an error,
// never zeros in the backup. Writes round-trip and refuse misalignment.
#include "agent/backup/vhdx/VolumeStream.h"
#include "tests/agent/backup/vhdx/streamerrors.h"
#include "tests/support/tempdir.h"

#include <algorithm>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

// The test program is linked with read wrapped: reads of the armed descriptor deliver at most
// shortReadMax bytes per call, as a device under load may.
static int shortReadFd = -1;
// Has an effect only while shortReadFd names the descriptor being read.
static size_t shortReadMax = 0;
static int shortReadCalls = 0;

// The linker's wrap option sends calls of read to __wrap_read and binds __real_read to the C
// library's function; both names need C linkage to match.
extern "C" ssize_t __real_read(int fd, void *buf, size_t count);
extern "C" ssize_t __wrap_read(int fd, void *buf, size_t count)
{
    if (fd == shortReadFd) {
        shortReadCalls++;
        // The request is shortened before the real call, so the file offset moves only by what is
        // delivered and the next read continues there.
        if (count > shortReadMax) count = shortReadMax;
    }
    return __real_read(fd, buf, count);
}

namespace
{

constexpr int64_t MiB = 1 << 20;

// i * 131 repeats every 256 bytes; adding the sector number makes neighbouring sectors differ.
// Byte 0 is 0 and byte 512 is 1, so data read from the wrong sector shows.
std::vector<uint8_t> pattern(size_t n)
{
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = (uint8_t)(i * 131 + (i >> 9));
    return b;
}

struct Volume {
    // Must stay declared before path, whose initialiser uses it.
    kptest::tempdir dir;
    std::string path = dir.file("volume");
    std::vector<uint8_t> bytes;
    int fd = -1;
    explicit Volume(size_t size, int flags = O_RDONLY) : bytes(pattern(size))
    {
        int w = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        EXPECT_EQ(write(w, bytes.data(), bytes.size()), (ssize_t)bytes.size());
        close(w);
        // Opened anew after the writing, so the descriptor starts at offset 0 with the access mode
        // the test asked for.
        fd = open(path.c_str(), flags);
    }
    ~Volume()
    {
        if (fd >= 0) close(fd);
        // Disarms the wrapper; a later test may get the same descriptor number and must not have
        // its reads shortened.
        shortReadFd = -1;
    }
    std::vector<uint8_t> onDisk() const
    {
        // Asks for one byte more than the file should have, so that a file that grew compares
        // unequal.
        std::vector<uint8_t> b(bytes.size() + 1);
        int r = open(path.c_str(), O_RDONLY);
        // Goes round the wrapper, so the check is neither shortened nor counted.
        ssize_t n = __real_read(r, b.data(), b.size());
        close(r);
        b.resize(n < 0 ? 0 : (size_t)n);
        return b;
    }
};

struct ReadCase {
    const char *name;
    int64_t volume;    // bytes of the file and the stream's length
    int32_t transfer;  // transfer size
    int64_t position;  // where the read starts
    int32_t count;     // bytes asked
    size_t shortReads; // 0, or the most a read call delivers
};

// In AcrossTheEnd the read starts 1000 bytes before the end: 1000 bytes come from the file, and
// the other 523288 must be zeros.
const ReadCase readCases[] = {
    {"WholeTransferInTheMiddle", 4 * MiB, 512 * 1024, 1 * MiB, 512 * 1024, 0},
    {"InsideASector", 4 * MiB, 512 * 1024, 100, 512 * 1024, 0},
    {"SmallerThanATransfer", 4 * MiB, 512 * 1024, 777, 1000, 0},
    {"AcrossTheEnd", 3 * MiB + 1000, 512 * 1024, 3 * MiB, 512 * 1024, 0},
    {"AtTheEnd", 2 * MiB, 512 * 1024, 2 * MiB, 4096, 0},
    {"ShortTransfers", 4 * MiB, 512 * 1024, 1 * MiB, 512 * 1024, 1000},
    {"ShortTransfersInsideASector", 4 * MiB, 512 * 1024, 300, 512 * 1024, 700},
    {"ShortTransfersAcrossTheEnd", 1 * MiB + 100, 64 * 1024, 1 * MiB - 4096, 64 * 1024, 513},
};

void PrintTo(const ReadCase &c, std::ostream *os)
{
    *os << c.name;
}

class VolumeStreamReads : public ::testing::TestWithParam<ReadCase>
{
};

TEST_P(VolumeStreamReads, DeliverTheVolumesBytesAndZerosPastItsEnd)
{
    const ReadCase &c = GetParam();
    Volume v((size_t)c.volume);
    VolumeStream s(v.fd, 512, c.transfer, true, true, false);
    s.SetLength(c.volume);
    if (c.shortReads) {
        shortReadFd = v.fd;
        shortReadMax = c.shortReads;
    }
    // Eight guard bytes of 0xEE on each side of the target range show any write outside it.
    std::vector<uint8_t> got((size_t)c.count + 16, 0xEE);
    s.SetPosition(c.position);
    ASSERT_EQ(s.Read(got.data(), 8, c.count), c.count);
    std::vector<uint8_t> want((size_t)c.count + 16, 0xEE);
    for (int64_t i = 0; i < c.count; i++)
        want[(size_t)(8 + i)] = c.position + i < c.volume ? v.bytes[(size_t)(c.position + i)] : 0;
    EXPECT_EQ(got, want);
    // The position stops at the end of the volume although the full count is returned:
    // AcrossTheEnd ends at 3 MiB + 1000, and AtTheEnd stays at 2 MiB.
    EXPECT_EQ(s.GetPosition(),
              std::min<int64_t>(c.position + c.count, std::max<int64_t>(c.volume, c.position)));
    if (c.shortReads) {
        EXPECT_GT(shortReadCalls, 1);
    }
}

INSTANTIATE_TEST_SUITE_P(VolumeStream, VolumeStreamReads, ::testing::ValuesIn(readCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(VolumeStream, ADeviceEndingBeforeTheVolumeIsAnErrorNotZeros)
{
    // The file has three sectors while the stream is told 4096 bytes, so the read gets 1536 bytes
    // and then finds the device at its end.
    Volume v(1536);
    VolumeStream s(v.fd, 512, 512 * 1024, true, true, false);
    s.SetLength(4096);
    std::vector<uint8_t> got(4096);
    EXPECT_RUNTIME_ERROR(s.Read(got.data(), 0, 4096), "KpStream::Read error");
    EXPECT_EQ(s.GetPosition(), 1536) << "the position stays behind the last byte delivered";
}

TEST(VolumeStream, WritesRoundTripInTransfersAndRefuseMisalignment)
{
    Volume v(4 * MiB, O_RDWR);
    VolumeStream s(v.fd, 512, 2 * MiB, true, true, true);
    s.SetLength(4 * MiB);
    std::vector<uint8_t> data = pattern(4 * MiB);
    // Reversed, the data differ from what the file already holds, so a write that did nothing
    // cannot pass.
    std::reverse(data.begin(), data.end());
    s.SetPosition(0);
    // Twice the transfer size, so the stream has to split the write.
    EXPECT_EQ(s.Write(data.data(), 0, 4 * MiB), 4 * MiB);
    EXPECT_EQ(s.GetPosition(), 4 * MiB);
    EXPECT_EQ(v.onDisk(), data);

    s.SetPosition(0);
    EXPECT_RUNTIME_ERROR(s.Write(data.data(), 0, 1000),
                         "VolumeStream::Write: Misaligned write position or count");
    // Here the count is a whole sector and only the position is misaligned; before, it was the
    // count of 1000.
    s.SetPosition(100);
    EXPECT_RUNTIME_ERROR(s.Write(data.data(), 0, 512),
                         "VolumeStream::Write: Misaligned write position or count");
    EXPECT_EQ(s.GetPosition(), 100);
    EXPECT_EQ(v.onDisk(), data) << "nothing was written";
}

TEST(VolumeStream, SeeksAndAllocationOfAStreamGivenNoList)
{
    Volume v(4096);
    VolumeStream s(v.fd, 512, 512 * 1024, true, true, false);
    EXPECT_EQ(s.GetAllocatedExtents(), (std::vector<DiskExtent>{DiskExtent(0, 0)}));
    // The list is returned by reference, so clearing it changes the stream. With the list empty,
    // the next query fills it with one extent over the whole length.
    s.GetExtentList().clear();
    s.SetLength(1LL << 30);
    EXPECT_EQ(s.GetAllocatedExtents(), (std::vector<DiskExtent>{DiskExtent(0, 1LL << 30)}));
    EXPECT_EQ(s.GetExtentList(), (std::vector<DiskExtent>{DiskExtent(0, 1LL << 30)}));
    EXPECT_RUNTIME_ERROR(s.Seek(-1, 1), "VolumeStream failure, Attempt to move before beginning of disk");
    EXPECT_EQ(s.GetPosition(), 0);
    // Origin 2 counts from the set length, not from the 4096 bytes the file has.
    EXPECT_EQ(s.Seek(-512, 2), (1LL << 30) - 512);
    s.Close();
    uint8_t b[512];
    // Setting the position of a closed stream does not fail; the error comes with the read.
    s.SetPosition(0);
    EXPECT_RUNTIME_ERROR(s.Read(b, 0, 512), "VolumeStream:kp_stream seek failed.\n");
    // The stream has been closed, so the fixture's destructor must not close the descriptor number
    // again.
    v.fd = -1;
}

} // namespace
