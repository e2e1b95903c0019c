// The section data writer: a tree saved by a section-writing module, read
// back section by section, restored to disk (holes by seeking) and compared
// with the original; hole levels, a trailing hole, wrappers.
#include "agentbase/agentbus/progress.h"
#include "bxr/lib/savestream.h"
#include "bxr/lib/sfhead.h"
#include "bxr/lib/storage/clientattr.h"
#include "bxr/libasm/asdf.h"
#include "bxr/libasm/asm_t.h"
#include "bxr/libasm/asmsave.h"
#include "bxr/libasm/asmwalk.h"
#include "bxr/libasm/linuxxattr.h"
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
#include <sys/xattr.h>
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
    std::map<std::string, std::vector<std::pair<std::string, std::string>>>
        xattrs;                                // attribute sections by path
    std::map<std::string, uint32_t> xattr_len; // body length of the attribute section by path
};

uint64_t get64(const char *p)
{
    uint64_t v = 0;
    for (int i = 0; i < 8; i++)
        v = v << 8 | (unsigned char)p[i];
    return v;
}

// Parses an attribute section body; false when it does not hold together.
bool parse_xattrs(const char *body, uint32_t len, std::vector<std::pair<std::string, std::string>> &out)
{
    if (len < 8) return false;
    uint64_t count = get64(body);
    uint32_t pos = 8;
    for (uint64_t i = 0; i < count; i++) {
        const void *nul = memchr(body + pos, 0, len - pos);
        if (nul == nullptr) return false;
        std::string name(body + pos);
        pos += (uint32_t)name.size() + 1;
        if (len - pos < 8) return false;
        uint64_t v = get64(body + pos);
        pos += 8;
        if (v > len - pos) return false;
        out.emplace_back(name, std::string(body + pos, v));
        pos += (uint32_t)v;
    }
    return pos == len;
}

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
            if (hdr != nullptr && (hdr->typevers == 0x3800 || hdr->typevers == 0x3900)) continue; // ACLs
            if (hdr != nullptr && hdr->typevers == ASDF_XATTR_TYPEVERS) {
                out.xattr_len[name] = hdr->length;
                if (!parse_xattrs(body, hdr->length, out.xattrs[name])) {
                    ok = false;
                    break;
                }
                continue;
            }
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
            ASSERT_NO_FATAL_FAILURE(restore(back + "/" + n, s.sections[p], s.data[p]));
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

    // the translation wrapper: every data section arrives wrapped and reads back whole
    asm_wrapper xlate = {"xlateasm", nullptr, nullptr};
    saved a;
    ASSERT_TRUE(save_and_read(fx.r, 1, &xlate, a));
    EXPECT_EQ(a.result, 3);
    EXPECT_EQ(a.data[fx.r + "/mixed"], fx.mixed);
    for (const section &sec : a.sections[fx.r + "/text"])
        EXPECT_EQ(ASDF_TYPE(sec.typevers), 0x14u);

    // a wrapper routine that fails: the file fails
    asm_wrapper bad = {"xlateasm", (void *)refuse_wrap, nullptr};
    saved b;
    save_and_read(fx.r, 0, &bad, b);
    EXPECT_EQ(b.result, 5);
}

// Runs cmd in a shell; its standard output.
std::string run(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;)
        out.append(buf, n);
    pclose(p);
    return out;
}

TEST(AsdfSaveData, ExtendedAttributesRoundTrip)
{
    fixture fx;
    std::string a = fx.r + "/text", m = fx.r + "/mixed";
    ASSERT_EQ(setxattr(a.c_str(), "user.a", "x", 1, 0), 0) << "user attributes not supported here";
    ASSERT_EQ(setxattr(a.c_str(), "user.bb", "", 0, 0), 0);
    std::string bin("\0\1\2\377binary", 10);
    ASSERT_EQ(setxattr(m.c_str(), "user.bin", bin.data(), bin.size(), 0), 0);
    // an access ACL: the attribute section leaves it to the ACL sections
    bool acl =
        std::system(("setfacl -m u:nobody:r " + m + " " + fx.r + "/smallgap 2>/dev/null").c_str()) == 0;
    saved s;
    ASSERT_TRUE(save_and_read(fx.r, 1, nullptr, s));
    EXPECT_EQ(s.result, 3);
    // two entries: 8 + (7 + 8 + 1) + (8 + 8 + 0)
    EXPECT_EQ(s.xattr_len[a], 40u);
    EXPECT_EQ(s.xattrs[a].size(), 2u);
    EXPECT_EQ(s.data[a], slurp(a));
    EXPECT_EQ(s.data[m], fx.mixed);
    for (const auto &kv : s.xattrs[m])
        EXPECT_EQ(kv.first.rfind("system.posix_acl", 0), std::string::npos) << kv.first;
    EXPECT_EQ(s.xattr_len.count(fx.r + "/zeros"), 0u); // no attributes, no section

    // restored with the attributes read back, the files' attributes compare equal
    std::string back = fx.d.path() + "/back";
    ASSERT_EQ(mkdir(back.c_str(), 0755), 0);
    for (const char *n : {"text", "mixed"}) {
        std::string src = fx.r + "/" + n, dst = back + "/" + n;
        ASSERT_NO_FATAL_FAILURE(restore(dst, s.sections[src], s.data[src]));
        for (const auto &kv : s.xattrs[src])
            ASSERT_EQ(setxattr(dst.c_str(), kv.first.c_str(), kv.second.data(), kv.second.size(), 0), 0);
        EXPECT_EQ(slurp(dst), slurp(src));
        std::string cmd = "cd '" + fx.r + "' && getfattr -d -m '^user\\.' -e hex " + n;
        std::string want = run(cmd);
        EXPECT_NE(want.find("user."), std::string::npos);
        EXPECT_EQ(run("cd '" + back + "' && getfattr -d -m '^user\\.' -e hex " + n), want);
    }
    if (acl) {
        // the ACL travels in its own sections: the attribute section must not carry it
        EXPECT_NE(run("getfacl -c " + m).find("user:nobody:r"), std::string::npos);
        EXPECT_EQ(s.xattr_len.count(fx.r + "/smallgap"), 0u); // only an ACL: no attribute section
    }

    // the estimate counts the attribute section
    asm_sv sv;
    asm_sv_init(&sv);
    sv.vec.asdf = 1;
    sv.sv_name = (char *)a.c_str();
    sv.sv_fname = (char *)a.c_str();
    metadata_linux_count(&sv, nullptr, nullptr);
    // the name list (15 bytes) and the values (1 byte), padded, behind an 8-byte header
    EXPECT_EQ(sv.est_data, 8u + 16u);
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
