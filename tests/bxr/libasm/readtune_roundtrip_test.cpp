// A tree with a file above 8 MiB saved by the section writer while the read
// size is tuned, read back section by section and compared with the files;
// the same save with the size fixed gives the same data.
#include "agent/common/agentbus/progress.h"
#include "bxr/lib/bxr_varp.h"
#include "bxr/libasm/asdf.h"
#include "bxr/libasm/asm_t.h"
#include "bxr/libasm/asmsave.h"
#include "bxr/libasm/asmwalk.h"
#include "bxr/libasm/readtune.h"
#include "bxr/libasm/savestream.h"
#include "bxr/libasm/sfhead.h"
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
};

// Saves root on a fresh thread (a new save session) and reads the data sections back.
session save_and_read(const std::string &root, bool size_by_env)
{
    session s;
    std::thread([&] {
        Asm_read_size_by_env = size_by_env;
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
        snprintf(t->pathbuf, sizeof t->pathbuf, "%s", root.c_str());
        sv.sv_name = t->pathbuf;
        sv.sv_fname = t->pathbuf + strlen(t->pathbuf);
        struct stat st;
        EXPECT_EQ(lstat(root.c_str(), &st), 0);
        sv.root_dev = st.st_dev;
        char old[4096];
        EXPECT_NE(getcwd(old, sizeof old), nullptr);
        EXPECT_EQ(chdir(root.c_str()), 0);
        s.result = asm_walk(&sv);
        EXPECT_EQ(chdir(old), 0);
        unsigned end = xdr_getpos(&x);
        xdr_destroy(&x);
        asm_sv_free_entries(&sv);
        Quit = 0;
        Asm_read_size_by_env = 0;
        s.read_size = get_bxr_t_varp()->read_size;
        s.tuned = get_bxr_t_varp()->read_tune->done;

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

TEST(ReadTuneRoundTrip, ALargeFileSavedWhileTuningComesBackWhole)
{
    kptest::tempdir dir;
    std::string root = dir.file("tree");
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    std::string large(9 * 1024 * 1024 + 777, '\0'), small = "a small file\n";
    for (size_t i = 0; i < large.size(); ++i)
        large[i] = (char)((i * 131u) ^ (i >> 13) ^ 1);
    put(root + "/large", large);
    put(root + "/small", small);

    read_tune_set_clock(ticking_clock);
    session tuned = save_and_read(root, false);
    session fixed = save_and_read(root, true);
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

} // namespace
