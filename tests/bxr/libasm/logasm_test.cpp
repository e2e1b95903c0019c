// The "logasm" recover: a log that grew while it was saved comes back with
// all the data the stream holds (compared with cmp against the grown file;
// the default recover reports such a log grown); its other files, hard
// links and conflicts with existing files are recovered as the default
// recover does.
#include "bxr/lib/sfhead.h"
#include "bxr/libasm/asmfops.h"
#include "bxr/libasm/asmmodules.h"
#include "bxr/libasm/logasm.h"
#include "tests/bxr/libasm/modtrip.h"
#include "tests/support/tempdir.h"

#include <algorithm>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using namespace modtrip;

namespace
{

// The log that gets a line more while its first piece is read.
std::string Growing;
int Grown;
asm_fops_t Table;

ssize_t growing_read(void *ctx, char *buf, size_t len)
{
    struct stat reading, log;
    const asmfile *f = (const asmfile *)ctx;
    if (!Growing.empty() && !Grown && fstat(f->fd, &reading) == 0 && stat(Growing.c_str(), &log) == 0 &&
        reading.st_ino == log.st_ino) {
        Grown = 1;
        int fd = open(Growing.c_str(), O_WRONLY | O_APPEND);
        EXPECT_GE(fd, 0);
        std::string more = "a line written while the log was saved\n" + pattern(30000, 9);
        EXPECT_EQ(write(fd, more.data(), more.size()), (ssize_t)more.size());
        close(fd);
    }
    return asm_fops_default()->asm_read(ctx, buf, len);
}

std::vector<char> save_growing(const std::string &src, const std::string &log)
{
    Growing = log;
    Grown = 0;
    Table = *asm_fops_default();
    Table.asm_read = growing_read;
    asm_fops_override(&Table);
    int r = 0;
    std::vector<char> stream = save(src, &r);
    asm_fops_override(nullptr);
    Growing.clear();
    EXPECT_EQ(r, 3) << "a log may grow while it is saved";
    EXPECT_EQ(Grown, 1);
    return stream;
}

// The recover driver's loop with routine in place of the module it would choose: logasm is
// transparent, so the records written here name the default module.
int recover_with(std::vector<char> &stream, const std::string &from, const std::string &to,
                 af_recover_func routine)
{
    XDR x;
    __krzm_xdrmem_create(&x, stream.data(), (unsigned)stream.size(), XDR_DECODE);
    asm_t *t = get_asm_t_varp();
    t->mode = 'r';
    t->reply = 'N';
    t->reply_ptr = &t->reply;
    EXPECT_EQ(asm_set_map_path(from.c_str(), to.c_str()), 1);
    asm_rcv_ctx c = {&x, nullptr, 0, nullptr};
    int worst = 3;
    for (;;) {
        sfhead h = {};
        if (!xdr_sfhead(&x, &h) || !h.sf_more) {
            sfhead_free(&h);
            break;
        }
        uca *u = CA(alloc)();
        EXPECT_EQ(CA(get)(&h.sf_saverec, u), 1);
        EXPECT_EQ(map_path(&h.sf_saverec.sr_filename, 1), 1);
        if (CA(is_hardlink)(u)) {
            EXPECT_EQ(map_path(CA(hardlink_path_addr)(u), 0), 1);
        }
        worst = std::max(worst, routine(&c, &h, u));
        CA(free)(u);
        sfhead_free(&h);
    }
    EXPECT_EQ(xdr_getpos(&x), stream.size()) << "every file was read to its end";
    xdr_destroy(&x);
    asm_set_map_path(nullptr, nullptr);
    t->mode = 0;
    return worst;
}

void make_tree(const std::string &src, const char *rules)
{
    ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
    put(src + "/.bxr", rules);
    put(src + "/app.log", "first line\n" + pattern(5000, 1));
    put(src + "/quiet.log", pattern(70000, 2), 0640);
    ASSERT_EQ(link((src + "/quiet.log").c_str(), (src + "/quiet.again").c_str()), 0);
}

} // namespace

TEST(LogAsm, Registered)
{
    EXPECT_EQ(asm_find_recover("logasm")->recover, logasm_recover);
}

TEST(LogAsm, AGrownLogRecoversWithAllItsSavedData)
{
    kptest::tempdir dir;
    std::string src = dir.file("src"), dest = dir.file("dest");
    ASSERT_NO_FATAL_FAILURE(make_tree(src, "logasm : *\n"));
    std::vector<char> stream = save_growing(src, src + "/app.log");
    EXPECT_EQ(recover_with(stream, src, dest, logasm_recover), 3);
    for (const char *f : {"app.log", "quiet.log", "quiet.again"})
        EXPECT_TRUE(run("cmp '" + src + "/" + f + "' '" + dest + "/" + f + "'")) << f;
    struct stat a, b;
    ASSERT_EQ(stat((dest + "/quiet.log").c_str(), &a), 0);
    ASSERT_EQ(stat((dest + "/quiet.again").c_str(), &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino) << "the hard link is one file again";
    EXPECT_EQ(a.st_mode & 07777, 0640u);
}

TEST(LogAsm, TheDefaultRecoverReportsTheSameLogGrown)
{
    kptest::tempdir dir;
    std::string src = dir.file("src"), dest = dir.file("dest");
    ASSERT_NO_FATAL_FAILURE(make_tree(src, "logasm : *\n"));
    std::vector<char> stream = save_growing(src, src + "/app.log");
    EXPECT_EQ(recover_with(stream, src, dest, default_recover), 4);
}

TEST(LogAsm, AnExistingFileIsLeftAsTheConflictAnswerSays)
{
    kptest::tempdir dir;
    std::string src = dir.file("src"), dest = dir.file("dest");
    ASSERT_NO_FATAL_FAILURE(make_tree(src, "logasm : *\n"));
    int r = 0;
    std::vector<char> stream = save(src, &r);
    ASSERT_EQ(r, 3);
    ASSERT_EQ(mkdir(dest.c_str(), 0755), 0);
    put(dest + "/app.log", "kept\n");
    EXPECT_EQ(recover_with(stream, src, dest, logasm_recover), 3); // the answer is 'N': nothing overwritten
    EXPECT_EQ(get(dest + "/app.log"), "kept\n");
    EXPECT_TRUE(run("cmp '" + src + "/quiet.log' '" + dest + "/quiet.log'"));
}
