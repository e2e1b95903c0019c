// The walker under a lowered descriptor limit: a thread whose state is made
// after setrlimit gets a small open-folder budget, and a tree deeper than
// that budget is still walked whole by closing and re-opening parents.
#include "bxr/lib/storage/clientattr.h"
#include "bxr/libasm/asm_t.h"
#include "bxr/libasm/asmwalk.h"
#include "tests/support/freshprocess.h"
#include "tests/support/tempdir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <set>
#include <string.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace
{

std::set<std::string> Saved;

int record(asm_sv *sv, uca *, void *)
{
    Saved.insert(sv->sv_name);
    return 3;
}

struct outcome {
    int result = 0;
    int32_t budget = 0;
    int32_t open_after = -1;
};

// Walks root on the calling thread as the save-list driver starts a walk.
outcome walk(const std::string &root)
{
    outcome o;
    asm_t *t = get_asm_t_varp();
    o.budget = t->max_open_dirs;
    asm_sv sv;
    asm_sv_init(&sv);
    asm_save_ctx ctx{};
    sv.ctx = &ctx;
    snprintf(t->pathbuf, sizeof t->pathbuf, "%s", root.c_str());
    sv.sv_name = t->pathbuf;
    sv.sv_fname = t->pathbuf + strlen(t->pathbuf);
    sv.sv_ep = nullptr;
    struct stat st;
    if (lstat(root.c_str(), &st) != 0 || chdir(root.c_str()) != 0) return o;
    sv.root_dev = st.st_dev;
    sv.vec.save_routine = record;
    o.result = asm_walk(&sv);
    o.open_after = t->open_dirs;
    return o;
}

} // namespace

TEST(AsmWalkRlimit, LoweredDescriptorLimitStillWalksADeepTree)
{
    if (!kptest::in_fresh_process()) return; // the descriptor table size is taken once per process
    kptest::tempdir d;
    std::string r = d.path(), p = r;
    std::set<std::string> want{r + "/"};
    for (int i = 0; i < 12; i++) {
        p += "/d" + std::to_string(i);
        ASSERT_EQ(mkdir(p.c_str(), 0755), 0);
        want.insert(p + "/");
        for (int j = 0; j < 2; j++) {
            std::string f = p + "/f" + std::to_string(j);
            int fd = open(f.c_str(), O_WRONLY | O_CREAT, 0644);
            ASSERT_GE(fd, 0);
            close(fd);
            want.insert(f);
        }
    }
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    struct rlimit keep;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &keep), 0);
    struct rlimit low = keep;
    low.rlim_cur = 20; // 16 are held back for the rest of the save: four folders open at most
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    outcome o;
    std::thread th([&] { o = walk(r); }); // a fresh state takes its budget from the lowered limit
    th.join();
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &keep), 0);
    ASSERT_EQ(chdir(old), 0);
    EXPECT_EQ(o.budget, 4);
    EXPECT_EQ(o.result, 3);
    EXPECT_EQ(o.open_after, 0);
    EXPECT_EQ(Saved, want);
}
