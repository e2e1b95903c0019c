// The OCFS module: a tree whose folder rule names "ocfsasm" is saved with
// direct reads of its regular files (the default save for anything else),
// recovered through the module's recover entry and compared with diff and
// cmp; the reader's pieces, an open failure that fails the file alone, and
// the recover-side prefix mapping.
#include "bxr/libasm/asmfops.h"
#include "bxr/libasm/asmmodules.h"
#include "bxr/libasm/ocfsasm.h"
#include "tests/bxr/libasm/modtrip.h"
#include "tests/support/tempdir.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <string>
#include <unistd.h>
#include <vector>

using namespace modtrip;

namespace
{

// What the recording table saw: the flags of each open, the length asked of each read.
std::vector<std::pair<std::string, int>> Opens;
std::vector<size_t> Reads;
const char *Refused; // an entry whose open fails with EACCES, or null
asm_fops_t Recording;

// Notes the open before deciding on it, so a refused attempt is in Opens too. errno is set as a
// failing open would set it, for the caller to report.
int recording_open(const char *path, int flags, mode_t mode)
{
    Opens.push_back({path, flags});
    if (Refused != nullptr && strcmp(path, Refused) == 0) {
        errno = EACCES;
        return -1;
    }
    // Goes through the default table by name; calling through the table in force would come back
    // to this function.
    return asm_fops_default()->asm_open(path, flags, mode);
}

ssize_t recording_read(void *ctx, char *buf, size_t len)
{
    // Logs the length asked for, not the length obtained, so a read that meets the end of the file
    // shows up as well.
    Reads.push_back(len);
    return asm_fops_default()->asm_read(ctx, buf, len);
}

// Puts the recording table in force for one scope and takes it out again even when an assertion
// leaves the scope early. The logs are globals, so two of these must not overlap.
struct recording {
    recording()
    {
        Opens.clear();
        Reads.clear();
        Refused = nullptr;
        // Starting from a copy of the default table keeps the other operations as they are; just
        // open and read are replaced.
        Recording = *asm_fops_default();
        Recording.asm_open = recording_open;
        Recording.asm_read = recording_read;
        asm_fops_override(&Recording);
    }
    ~recording()
    {
        asm_fops_override(nullptr);
        Refused = nullptr;
    }
};

// Gives the flags of the first open under exactly this name, or -1 if there was none. Names are as
// the save passes them, so a file in sub is found as "leaf", not "sub/leaf".
int flags_of(const std::string &name)
{
    for (const auto &o : Opens)
        if (o.first == name) return o.second;
    return -1;
}

// The sizes cover the edges of reading in pieces: nothing, one byte, exactly 4096, lengths that
// are no multiple of 512, and files longer than one 64 KiB piece. The ASSERTs leave this function
// alone, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
void make_tree(const std::string &root)
{
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root + "/sub").c_str(), 0750), 0);
    put(root + "/.bxr", "ocfsasm : *\n");
    put(root + "/sub/.bxr", "ocfsasm : *\n");
    put(root + "/empty", "");
    put(root + "/one", "1");
    put(root + "/block", pattern(4096, 2));
    put(root + "/odd", pattern(200000, 3), 0600);
    put(root + "/large", pattern((1 << 20) + 3, 4));
    put(root + "/sub/leaf", pattern(70000, 5));
    ASSERT_EQ(symlink("sub/leaf", (root + "/link").c_str()), 0);
}

} // namespace

TEST(OcfsAsm, RegisteredWithItsOwnHandlersAndRecoverEntry)
{
    const asmproto *p = asm_find_proto("ocfsasm");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->query, ocfsasm_query);
    EXPECT_EQ(p->save, ocfsasm_save);
    EXPECT_EQ(p->read, ocfsasm_read);
    ASSERT_NE(asm_find_recover("ocfsasm"), nullptr);
    EXPECT_EQ(asm_find_recover("ocfsasm")->recover, ocfsasm);
    // Null arguments show that the query answers 1 without looking at the entry.
    EXPECT_EQ(ocfsasm_query(nullptr, nullptr), 1);
}

TEST(OcfsAsm, TreeSavedWithDirectReadsRecoversEqual)
{
    kptest::tempdir dir;
    std::string src = dir.file("src"), dest = dir.file("dest");
    ASSERT_NO_FATAL_FAILURE(make_tree(src));
    std::vector<char> stream;
    {
        // The scope ends the recording before the recovery, which then runs with the default
        // operations.
        recording rec;
        int r = 0;
        stream = save(src, &r);
        EXPECT_EQ(r, 3);
        // regular files are read past the page cache; the symbolic link is the default save's
        for (const char *f : {"empty", "one", "block", "odd", "large", "leaf"})
            EXPECT_NE(flags_of(f) & O_DIRECT, 0) << f;
        EXPECT_EQ(flags_of("link"), -1);
        for (size_t n : Reads)
            EXPECT_LE(n, (size_t)OCFSASM_READ_PIECE);
    }
    EXPECT_EQ(recover(stream, src, dest), 3);
    // Without --no-dereference diff would follow the link and compare the file behind it, so a
    // link recovered as a plain copy would pass.
    EXPECT_TRUE(run("diff -r --no-dereference '" + src + "' '" + dest + "'"));
    for (const char *f : {"odd", "large", "sub/leaf"})
        EXPECT_TRUE(run("cmp '" + src + "/" + f + "' '" + dest + "/" + f + "'")) << f;
    // readlink adds no terminator; the zeroed array and the byte held back supply it.
    char target[64] = {};
    ASSERT_GT(readlink((dest + "/link").c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "sub/leaf");
    struct stat a, b;
    ASSERT_EQ(stat((src + "/odd").c_str(), &a), 0);
    ASSERT_EQ(stat((dest + "/odd").c_str(), &b), 0);
    EXPECT_EQ(a.st_mode, b.st_mode);
    EXPECT_EQ(a.st_mtime, b.st_mtime);
}

TEST(OcfsAsm, ReaderAsksInPiecesOfAtMost64KiB)
{
    kptest::tempdir dir;
    // asked lists the length of each read in order: 200000 is three pieces of 65536 and one of
    // 3392. With 100000 bytes in the file the second piece brings 34464, and that short piece does
    // not end the loop; the third gives 0 and does.
    struct row {
        size_t file, count;
        std::vector<size_t> asked;
        ssize_t result;
    } rows[] = {
        {300000, 200000, {65536, 65536, 65536, 3392}, 200000},
        {100000, 200000, {65536, 65536, 65536}, 100000}, // the piece that gives 0 ends it
        {0, 200000, {65536}, 0},
        {70000, 1000, {1000}, 1000},
    };
    std::vector<char> buf(300000);
    for (const row &r : rows) {
        std::string p = dir.file("f" + std::to_string(r.file));
        put(p, pattern(r.file));
        asmfile f = asmfile_init(1);
        f.fd = open(p.c_str(), O_RDONLY);
        ASSERT_GE(f.fd, 0);
        // Made anew for each row, since its constructor empties Reads; the lengths of the row
        // before would otherwise still be in the list.
        recording rec;
        EXPECT_EQ(ocfsasm_read(&f, buf.data(), r.count), r.result) << r.file;
        EXPECT_EQ(Reads, r.asked) << r.file;
        EXPECT_EQ(std::string(buf.data(), (size_t)std::max<ssize_t>(r.result, 0)),
                  pattern(r.file).substr(0, (size_t)std::max<ssize_t>(r.result, 0)));
        close(f.fd);
    }
    // a first piece that fails is the result
    asmfile f = asmfile_init(1);
    // A read on descriptor -1 fails at once. The result must be -1 and not 0, which would look
    // like an empty file.
    f.fd = -1;
    EXPECT_EQ(ocfsasm_read(&f, buf.data(), 10), -1);
}

TEST(OcfsAsm, AFileThatCannotBeOpenedFailsAloneOrStopsInErrorMode)
{
    kptest::tempdir dir;
    std::string src = dir.file("src");
    ASSERT_NO_FATAL_FAILURE(make_tree(src));
    // walk is the result expected of the save. A clean tree gives 3; one refused file gives 4 when
    // the walk goes on, and 5 in error mode.
    struct row {
        int error_mode, walk;
    } rows[] = {{0, 4}, {1, 5}};
    for (const row &r : rows) {
        std::string dest = dir.file("dest" + std::to_string(r.error_mode));
        std::vector<char> stream;
        {
            recording rec;
            // Must come after rec is made, because its constructor sets Refused back to null.
            Refused = "odd";
            int result = 0;
            stream = save(src, &result, 1, r.error_mode);
            EXPECT_EQ(result, r.walk);
        }
        if (r.error_mode == 1) continue;
        // The result is 3 as for a clean tree, so the refused file leaves nothing in the stream
        // that upsets the recovery of the others.
        EXPECT_EQ(recover(stream, src, dest), 3);
        EXPECT_NE(access((dest + "/odd").c_str(), F_OK), 0) << "nothing is recovered of the refused file";
        EXPECT_TRUE(run("cmp '" + src + "/large' '" + dest + "/large'"));
        EXPECT_TRUE(run("cmp '" + src + "/sub/leaf' '" + dest + "/sub/leaf'"));
    }
}
