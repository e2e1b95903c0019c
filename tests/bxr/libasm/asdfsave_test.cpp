// The section data writer: a tree saved by a section-writing module, read
// back section by section, restored to disk (holes by seeking) and compared
// with the original; hole levels, a trailing hole, wrappers.
#include "agent/common/agentbus/progress.h"
#include "bxr/libasm/asdf.h"
#include "bxr/libasm/asm_t.h"
#include "bxr/libasm/asmsave.h"
#include "bxr/libasm/asmwalk.h"
#include "bxr/libasm/clientattr.h"
#include "bxr/libasm/savestream.h"
#include "bxr/libasm/sfhead.h"
#include "tests/support/tempdir.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <map>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

struct section {
    uint32_t typevers, length, reloff;
};

struct saved {
    int result = 0;
    std::map<std::string, std::vector<section>> sections; // by path
    std::map<std::string, std::string> data;              // rebuilt content by path
};

void put(const std::string &p, const std::string &text)
{
    std::ofstream(p, std::ios::binary) << text;
}

std::string slurp(const std::string &p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Saves root with hole level `level` and the given wrappers, reads the stream back; false when it does not
// parse.
bool save_and_read(const std::string &root, int level, asm_wrapper *wrappers, saved &out)
{
    std::vector<char> buf(16 << 20);
    XDR x;
    __krzm_xdrmem_create(&x, buf.data(), (unsigned)buf.size(), XDR_ENCODE);
    asm_sv sv;
    asm_sv_init(&sv);
    asm_save_ctx ctx{};
    ctx.xdrs = &x;
    sv.ctx = &ctx;
    sv.vec.asdf = 1;
    sv.vec.holey_count = level;
    sv.vec.wrappers = wrappers;
    asm_t *t = get_asm_t_varp();
    char old[4096];
    EXPECT_NE(getcwd(old, sizeof old), nullptr);
    EXPECT_EQ(chdir(root.c_str()), 0);
    snprintf(t->pathbuf, sizeof t->pathbuf, "%s", root.c_str());
    sv.sv_name = t->pathbuf;
    sv.sv_fname = t->pathbuf + strlen(t->pathbuf);
    struct stat st;
    EXPECT_EQ(lstat(root.c_str(), &st), 0);
    sv.root_dev = st.st_dev;
    out.result = asm_walk(&sv);
    EXPECT_EQ(chdir(old), 0);
    unsigned end = xdr_getpos(&x);
    xdr_destroy(&x);
    asm_sv_free_entries(&sv);
    Quit = 0;

    __krzm_xdrmem_create(&x, buf.data(), end, XDR_DECODE);
    bool ok = true;
    while (ok && xdr_getpos(&x) < end) {
        sfhead h = {};
        if (!xdr_sfhead(&x, &h)) {
            ok = false;
            break;
        }
        std::string name = h.sf_saverec.sr_filename != nullptr ? h.sf_saverec.sr_filename : "";
        sfhead_free(&h);
        std::string &content = out.data[name];
        std::vector<section> &secs = out.sections[name];
        for (;;) {
            asdf_hdr *hdr = nullptr;
            char *body = nullptr;
            uint32_t size = 0;
            if (!asdf_read_section(&x, 1, 0, &hdr, t, &body, &size)) {
                ok = false;
                break;
            }
            if (hdr->typevers == 0) break;
            uint32_t outer = hdr->typevers;
            asmfile f = asmfile_init(1);
            hdr = asdf_unwrap_section(hdr, &f, &body, t);
            if (hdr == nullptr || ASDF_TYPE(hdr->typevers) != BXR_ASDF_FILE_DATA_TYPE || hdr->length < 4) {
                ok = false;
                break;
            }
            uint32_t be;
            memcpy(&be, body, 4);
            section s = {outer, hdr->length, ntohl(be)};
            secs.push_back(s);
            content.append(s.reloff, '\0');
            content.append(body + 4, hdr->length - 4);
        }
        uint32_t sum = 0;
        ok = ok && xdr_checksum(&x, &sum);
    }
    xdr_destroy(&x);
    return ok;
}

// Writes content as a file the way a recover does: holes by seeking past them.
void restore(const std::string &path, const std::vector<section> &secs, const std::string &content)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    size_t pos = 0;
    for (const section &s : secs) {
        if (s.reloff > 0) {
            ASSERT_GE(lseek(fd, (off_t)s.reloff - 1, SEEK_CUR), 0);
            ASSERT_EQ(write(fd, "", 1), 1);
        }
        pos += s.reloff;
        size_t n = s.length - 4;
        ASSERT_EQ(write(fd, content.data() + pos, n), (ssize_t)n);
        pos += n;
    }
    close(fd);
}

struct fixture {
    kptest::tempdir d;
    std::string r = d.path() + "/tree";
    std::string zeros1m = std::string(1 << 20, '\0');
    std::string mixed;
    std::string small_gap;
    fixture()
    {
        EXPECT_EQ(mkdir(r.c_str(), 0755), 0);
        std::string text;
        for (int i = 0; i < 200000; i++)
            text += (char)('a' + i % 19);
        mixed = text.substr(0, 5000) + std::string(100 * 1024, '\0') + text.substr(5000, 30001);
        small_gap = "head" + std::string(40, '\0') + "tail";
        put(r + "/text", text);
        put(r + "/zeros", zeros1m);
        put(r + "/mixed", mixed);
        put(r + "/smallgap", small_gap);
        put(r + "/empty", "");
        put(r + "/trailing", "data" + std::string(70000, '\0'));
        EXPECT_EQ(symlink("text", (r + "/ln").c_str()), 0);
    }
};

TEST(AsdfSaveData, RoundTripAtEachHoleLevel)
{
    for (int level : {0, 1, 2}) {
        SCOPED_TRACE(level);
        fixture fx;
        saved s;
        ASSERT_TRUE(save_and_read(fx.r, level, nullptr, s));
        EXPECT_EQ(s.result, 3);
        std::string back = fx.d.path() + "/back";
        ASSERT_EQ(mkdir(back.c_str(), 0755), 0);
        for (const char *n : {"text", "zeros", "mixed", "smallgap", "empty", "trailing"}) {
            SCOPED_TRACE(n);
            std::string p = fx.r + "/" + n;
            ASSERT_EQ(s.data.count(p), 1u);
            EXPECT_EQ(s.data[p], slurp(p));
            restore(back + "/" + n, s.sections[p], s.data[p]);
        }
        EXPECT_EQ(std::system(("cmp -s " + fx.r + "/mixed " + back +
                               "/mixed && diff -r --no-dereference -x ln " + fx.r + " " + back)
                                  .c_str()),
                  0);
        // The symbolic link has a record and no data sections.
        EXPECT_TRUE(s.sections[fx.r + "/ln"].empty());
        EXPECT_TRUE(s.sections[fx.r + "/empty"].empty());
        const std::vector<section> &z = s.sections[fx.r + "/zeros"];
        const std::vector<section> &gap = s.sections[fx.r + "/smallgap"];
        ASSERT_EQ(gap.size(), 1u); // a short zero stretch stays data
        EXPECT_EQ(gap[0].reloff, 0u);
        if (level == 0) {
            // no hole search: the zeros are data
            uint64_t bytes = 0;
            for (const section &sec : z)
                bytes += sec.length - 4;
            EXPECT_EQ(bytes, 1u << 20);
        } else {
            // one section closes the hole with a single zero byte
            ASSERT_EQ(z.size(), 1u);
            EXPECT_EQ(z[0].length, 5u);
            EXPECT_EQ(z[0].reloff, (1u << 20) - 1);
            const std::vector<section> &m = s.sections[fx.r + "/mixed"];
            bool hole_as_offset = false;
            for (const section &sec : m)
                hole_as_offset = hole_as_offset || sec.reloff >= 90 * 1024;
            EXPECT_TRUE(hole_as_offset);
            struct stat st;
            ASSERT_EQ(stat((back + "/zeros").c_str(), &st), 0);
            EXPECT_EQ(st.st_size, 1 << 20);
            EXPECT_LT(st.st_blocks * 512, 1 << 20); // restored sparse
        }
    }
}

asdf_hdr *refuse_wrap(asdf_hdr *, asdf_hdr *, asmfile *, char **)
{
    return nullptr;
}

TEST(AsdfSaveData, WrappersInForce)
{
    fixture fx;
    // the checksum wrapper: every data section arrives wrapped and reads back whole
    asm_wrapper crc = {"posixcrcasm", nullptr, nullptr};
    saved s;
    ASSERT_TRUE(save_and_read(fx.r, 1, &crc, s));
    EXPECT_EQ(s.result, 3);
    EXPECT_EQ(s.data[fx.r + "/mixed"], fx.mixed);
    for (const section &sec : s.sections[fx.r + "/text"])
        EXPECT_EQ(ASDF_TYPE(sec.typevers), (uint32_t)ASDF_CRC_TYPE);

    // an encryption wrapper without its routine: no file data goes out unprotected
    asm_wrapper aes = {"aes", nullptr, nullptr};
    saved a;
    save_and_read(fx.r, 1, &aes, a);
    EXPECT_GE(a.result, 4);
    for (const auto &kv : a.sections)
        EXPECT_TRUE(kv.second.empty()) << kv.first;

    // a wrapper routine that fails: the file fails
    asm_wrapper bad = {"xlateasm", (void *)refuse_wrap, nullptr};
    saved b;
    save_and_read(fx.r, 0, &bad, b);
    EXPECT_EQ(b.result, 5);
}

TEST(AsdfSaveData, NextDataRun)
{
    struct {
        std::string data;
        uint32_t start, length;
    } cases[] = {
        {std::string(64, '\0'), 0, 0},
        {"abcd" + std::string(60, '\0'), 0, 64},
        {std::string(40, '\0') + "abcd", 0, 44},   // a stretch shorter than the threshold is data
        {std::string(200, '\0') + "abcd", 200, 4}, // a longer one is a hole
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.data.size());
        std::string d = c.data + std::string(4, '\0');
        uint32_t s = 99, l = 99;
        asdf_next_data_run(nullptr, d.data(), (uint32_t)c.data.size(), 0, &s, &l);
        EXPECT_EQ(l, c.length);
        if (l != 0) {
            EXPECT_EQ(s, c.start);
        }
    }
    // a run stops at a block boundary followed by zeros, and goes on over one followed by data
    std::string blocks = std::string(8192, 'x') + std::string(8192, '\0') + std::string(8192, 'y');
    uint32_t s = 0, l = 0;
    asdf_next_data_run(nullptr, blocks.data(), (uint32_t)blocks.size(), 0, &s, &l);
    EXPECT_EQ(l, 8192u);
    std::string full(3 * 8192, 'z');
    asdf_next_data_run(nullptr, full.data(), (uint32_t)full.size(), 0, &s, &l);
    EXPECT_EQ(l, full.size());
}

} // namespace
