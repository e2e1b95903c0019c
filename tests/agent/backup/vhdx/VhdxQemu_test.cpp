// Dynamic images checked by qemu-img: it takes them as VHDX with 2 MiB
// clusters, finds nothing to repair, and reads the same disk back that the
// builder was given (compare, and convert to raw then cmp).
#include "agent/backup/vhdx/VHDxDynamicDiskBuilder.h"
#include "tests/agent/backup/vhdx/vhdxfixture.h"
#include "tests/support/tempdir.h"

#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <stdio.h>
#include <string.h>
#include <string>
#include <sys/wait.h>

using namespace vhdxtest;

namespace
{

// Runs a shell command line; its exit status and standard output.
int run(const std::string &command, std::string *out = nullptr)
{
    // Standard error is folded into the captured text so that a failing assertion can print what
    // the tool complained about.
    FILE *p = popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) return -1;
    char buffer[4096];
    size_t n;
    // The pipe is drained to its end even when the caller wants no output, so the command cannot
    // block on a full pipe or die writing to a closed one.
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0)
        if (out != nullptr) out->append(buffer, n);
    int status = pclose(p);
    // A command ended by a signal has no exit status; it gives -1, which cannot pass for the 0 the
    // test expects.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void write_raw(const std::vector<uint8_t> &bytes, const std::string &path)
{
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
}

} // namespace

struct allocation {
    const char *name;
    std::vector<DiskExtent> extents; // of a 21 MiB disk
};

// GoogleTest finds this overload by the argument's type and prints the case's name instead of the
// raw bytes of the struct.
void PrintTo(const allocation &a, std::ostream *os)
{
    *os << a.name;
}

class VhdxQemu : public ::testing::TestWithParam<allocation>
{
};

TEST_P(VhdxQemu, qemu_img_reads_the_dynamic_image_as_the_disk_it_was_built_from)
{
    kptest::tempdir dir;
    // With 2 MiB blocks, 21 MiB makes ten whole blocks and an eleventh of 1 MiB.
    const uint64_t size = 21 * MiB; // the last block is short
    MemoryDisk disk(size, GetParam().extents, 7);
    Guid guid;
    CreateGuid(&guid);
    VHDxDynamicDiskBuilder builder(disk.stream(), VHDX_BLOCK_SIZE, size, 2048, guid, nullptr);
    std::unique_ptr<BuiltStream> image(builder.Build());
    const std::string vhdx = dir.file("image.vhdx"), raw = dir.file("disk.raw"), back = dir.file("back.raw");
    write_image(*image, vhdx);
    // Bytes outside the extents are zero here, so what the image leaves unallocated has to read
    // back as zeros.
    write_raw(disk.bytes, raw);

    std::string info;
    ASSERT_EQ(run("qemu-img info --output=json " + vhdx, &info), 0) << info;
    EXPECT_NE(info.find("\"format\": \"vhdx\""), std::string::npos) << info;
    EXPECT_NE(info.find("\"virtual-size\": " + std::to_string(size)), std::string::npos) << info;
    EXPECT_NE(info.find("\"cluster-size\": 2097152"), std::string::npos) << info;
    std::string check;
    EXPECT_EQ(run("qemu-img check -f vhdx " + vhdx, &check), 0) << check;
    EXPECT_NE(check.find("No errors were found"), std::string::npos) << check;
    std::string compare;
    EXPECT_EQ(run("qemu-img compare -f vhdx -F raw " + vhdx + " " + raw, &compare), 0) << compare;
    std::string convert;
    ASSERT_EQ(run("qemu-img convert -f vhdx -O raw " + vhdx + " " + back, &convert), 0) << convert;
    // Unlike the compare above, which tolerates a longer image with a zero tail, cmp also fails
    // when the lengths differ.
    EXPECT_EQ(run("cmp " + raw + " " + back), 0);
}

// The run at 3 MiB starts in the middle of block 1 and fills block 2; the one at 6 MiB - 512 puts
// one sector on each side of the edge between blocks 2 and 3.
INSTANTIATE_TEST_SUITE_P(
    Allocations, VhdxQemu,
    ::testing::Values(allocation{"no_payload", {}}, allocation{"one_sector_run_in_block_0", {{0, 4096}}},
                      allocation{"runs_across_and_inside_blocks", {{3 * MiB, 3 * MiB}, {10 * MiB, 512}}},
                      allocation{"every_block_the_last_short", {{0, 21 * MiB}}},
                      allocation{"runs_at_block_edges", {{6 * MiB - 512, 1024}, {20 * MiB, MiB}}}),
    [](const ::testing::TestParamInfo<allocation> &info) { return std::string(info.param.name); });
