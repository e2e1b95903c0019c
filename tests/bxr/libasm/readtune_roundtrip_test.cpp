// A tree with a file above 8 MiB saved by the section writer while the read
// size is tuned, read back section by section and compared with the files;
// the same save with the size fixed gives the same data; the reads after
// tuning ask for the tuned size.
#include "agentbase/agentbus/progress.h"
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/savestream.h"
#include "bxr/lib/sfhead.h"
#include "bxr/libasm/asdf.h"
#include "bxr/libasm/asm_t.h"
#include "bxr/libasm/asmfops.h"
#include "bxr/libasm/asmsave.h"
#include "bxr/libasm/asmwalk.h"
#include "bxr/libasm/readtune.h"
#include "tests/support/tempdir.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <map>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

uint64_t Now_usec;

// Every reading moves the clock on by the same amount, so every step takes as long as the last.
int ticking_clock(struct timeval *tv, void *)
{
    Now_usec += 1000;
    tv->tv_sec = (time_t)(Now_usec / 1000000);
    tv->tv_usec = (suseconds_t)(Now_usec % 1000000);
    return 0;
}

void put(const std::string &path, const std::string &text)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, text.data(), text.size()), (ssize_t)text.size());
    close(fd);
}

struct session {
    bool parsed = false;
    int result = 0;
    std::map<std::string, std::string> data; // by saved name
    uint32_t read_size = 0;
    uint32_t tuned = 0;
    uint32_t resize_pending = 0;
    std::vector<std::pair<uint64_t, size_t>> reads; // file size and length of every read asked for
};

thread_local session *Recording;

// The ordinary read, with each request noted.
ssize_t noting_read(void *ctx, char *buf, size_t len)
{
    asmfile *f = (asmfile *)ctx;
    Recording->reads.emplace_back(f->stat != nullptr ? file_get_stsize(f->stat) : 0, len);
    return file_read(ctx, buf, len);
}

// Saves the paths with asm_save on a fresh thread (a new save session) and reads the data sections back.
session save_and_read(std::vector<std::string> paths, bool size_by_env)
{
    session s;
    std::thread([&] {
        Asm_read_size_by_env = size_by_env;
        asm_fops_t noting = *asm_fops_default();
        noting.asm_read = noting_read;
        asm_fops_override(&noting);
        Recording = &s;
        std::vector<char> buf(32 << 20);
        XDR x;
        __krzm_xdrmem_create(&x, buf.data(), (unsigned)buf.size(), XDR_ENCODE);
        asm_sv sv;
        asm_sv_init(&sv);
        asm_save_ctx ctx{};
        ctx.xdrs = &x;
        sv.ctx = &ctx;
        sv.vec.asdf = 1;
        asm_t *t = get_asm_t_varp();
        t->cwd[0] = '\0';
        std::vector<char *> list;
        for (std::string &p : paths)
            list.push_back(&p[0]);
        list.push_back(nullptr);
        char old[4096];
        EXPECT_NE(getcwd(old, sizeof old), nullptr);
        s.result = asm_save(&sv, list.data());
        EXPECT_EQ(chdir(old), 0);
        unsigned end = xdr_getpos(&x);
        xdr_destroy(&x);
        asm_sv_free_entries(&sv);
        asm_fops_override(nullptr);
        Quit = 0;
        Asm_read_size_by_env = 0;
        s.read_size = get_bxr_t_varp()->read_size;
        s.tuned = get_bxr_t_varp()->read_tune->done;
        s.resize_pending = get_bxr_t_varp()->read_tune->resize_pending;

        __krzm_xdrmem_create(&x, buf.data(), end, XDR_DECODE);
        bool ok = true;
        while (ok && xdr_getpos(&x) < end) {
            sfhead h = {};
            if (!xdr_sfhead(&x, &h)) {
                ok = false;
                break;
            }
            std::string &content =
                s.data[h.sf_saverec.sr_filename != nullptr ? h.sf_saverec.sr_filename : ""];
            sfhead_free(&h);
            for (;;) {
                asdf_hdr *hdr = nullptr;
                char *body = nullptr;
                uint32_t size = 0;
                if (!asdf_read_section(&x, 1, 0, &hdr, t, &body, &size)) {
                    ok = false;
                    break;
                }
                if (hdr->typevers == 0) break;
                if (ASDF_TYPE(hdr->typevers) != BXR_ASDF_FILE_DATA_TYPE) continue; // attributes
                if (hdr->length < 4) {
                    ok = false;
                    break;
                }
                uint32_t be;
                memcpy(&be, body, 4);
                content.append(ntohl(be), '\0');
                content.append(body + 4, hdr->length - 4);
            }
            uint32_t sum = 0;
            ok = ok && xdr_checksum(&x, &sum);
        }
        xdr_destroy(&x);
        s.parsed = ok;
    }).join();
    return s;
}

std::string pattern(size_t n, unsigned salt)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = (char)((i * 131u) ^ (i >> 13) ^ salt);
    return s;
}

// The lengths asked of the reader for the file of the given size, in order.
std::vector<size_t> reads_of(const session &s, uint64_t size)
{
    std::vector<size_t> out;
    for (const auto &r : s.reads)
        if (r.first == size) out.push_back(r.second);
    return out;
}

TEST(ReadTuneRoundTrip, ALargeFileSavedWhileTuningComesBackWhole)
{
    kptest::tempdir dir;
    std::string root = dir.file("tree");
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    std::string large = pattern(9 * 1024 * 1024 + 777, 1), small = "a small file\n";
    ASSERT_NO_FATAL_FAILURE(put(root + "/large", large));
    ASSERT_NO_FATAL_FAILURE(put(root + "/small", small));

    read_tune_set_clock(ticking_clock);
    session tuned = save_and_read({root}, false);
    session fixed = save_and_read({root}, true);
    read_tune_set_clock(nullptr);

    ASSERT_TRUE(tuned.parsed);
    EXPECT_EQ(tuned.result, 3);
    EXPECT_EQ(tuned.read_size, 1048576u);
    EXPECT_EQ(tuned.tuned, 1u);
    EXPECT_TRUE(tuned.data[root + "/large"] == large);
    EXPECT_EQ(tuned.data[root + "/small"], small);

    ASSERT_TRUE(fixed.parsed);
    EXPECT_EQ(fixed.result, 3);
    EXPECT_EQ(fixed.read_size, BXR_READ_SIZE_DEFAULT);
    EXPECT_TRUE(fixed.data == tuned.data);
}

TEST(ReadTuneRoundTrip, TheReadsAfterTuningTakeTheTunedSize)
{
    const size_t MiB = 1024 * 1024;
    kptest::tempdir dir;
    std::string large = pattern(11 * MiB + 777, 3), after = pattern(3 * MiB + 5, 7);
    ASSERT_NO_FATAL_FAILURE(put(dir.file("large"), large));
    ASSERT_NO_FATAL_FAILURE(put(dir.file("after"), after));
    std::vector<std::string> list = {dir.file("large"), dir.file("after")};

    read_tune_set_clock(ticking_clock);
    session tuned = save_and_read(list, false);
    session fixed = save_and_read(list, true);
    read_tune_set_clock(nullptr);

    ASSERT_TRUE(tuned.parsed);
    EXPECT_EQ(tuned.result, 3);
    EXPECT_EQ(tuned.read_size, MiB);
    EXPECT_EQ(tuned.tuned, 1u);
    EXPECT_EQ(tuned.resize_pending, 0u) << "the buffer was sized after tuning";
    EXPECT_TRUE(tuned.data[dir.file("large")] == large);
    EXPECT_TRUE(tuned.data[dir.file("after")] == after);
    // the tuning run reads the first 8 MiB in one request; every read after it asks for the tuned size
    std::vector<size_t> want_large = {8 * MiB, MiB, MiB, MiB, MiB};
    EXPECT_EQ(reads_of(tuned, large.size()), want_large);
    EXPECT_EQ(reads_of(tuned, after.size()), (std::vector<size_t>{MiB, MiB, MiB, MiB}));

    // a size given through the environment is never tuned: large files read in 8 MiB, others in that size
    ASSERT_TRUE(fixed.parsed);
    EXPECT_EQ(fixed.result, 3);
    EXPECT_EQ(fixed.read_size, BXR_READ_SIZE_DEFAULT);
    EXPECT_TRUE(fixed.data == tuned.data);
    EXPECT_EQ(reads_of(fixed, large.size()), (std::vector<size_t>{8 * MiB, 8 * MiB}));
    EXPECT_EQ(reads_of(fixed, after.size()).size(), after.size() / BXR_READ_SIZE_DEFAULT + 1);
}

} // namespace
