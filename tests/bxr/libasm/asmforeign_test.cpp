// Sections other platforms write, on recover: backup-API streams are stepped
// over with a notice per kind that cannot be applied (a stream may span
// sections), other files' NT data is appended as data, password-protected
// data closes the file, the attribute-folder sections are ignored for good
// once the file system says it has no such folders, and resource-fork,
// catalog and foreign attribute sections are reported and not applied.
// Round trips: streams the walker writes with such sections among a file's
// own recover the file's data equal; a nested save stream fed to the
// recovering child lands in the attribute folder it is given.
#include "bxr/lib/storage/clientattr.h"
#include "bxr/lib/storage/dosattr.h"
#include "bxr/libasm/asdf.h"
#include "bxr/libasm/asm_t.h"
#include "bxr/libasm/asmdispatch.h"
#include "bxr/libasm/asmforeign.h"
#include "bxr/libasm/asmrcvops.h"
#include "bxr/libasm/asmrecover.h"
#include "bxr/libasm/asmsave.h"
#include "bxr/libasm/asmsv.h"
#include "bxr/libasm/asmwalk.h"
#include "rpc/lib/xdr_untyped.h"
#include "tests/support/fdcapture.h"
#include "tests/support/tempdir.h"

#include <algorithm>
#include <errno.h>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

std::string get(const std::string &p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void put(const std::string &p, const std::string &text)
{
    std::ofstream(p, std::ios::binary) << text;
}

size_t occurrences(const std::string &s, const std::string &what)
{
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1))
        n++;
    return n;
}

// One Win32 stream: header (id, attributes, 64-bit size, name size), name, body.
std::string nt_stream(uint32_t id, const std::string &body, const std::string &name = "")
{
    std::string s;
    auto le32 = [&s](uint32_t v) {
        for (int i = 0; i < 4; i++)
            s += (char)(v >> (8 * i));
    };
    le32(id);
    le32(0);
    le32((uint32_t)body.size());
    le32(0);
    le32((uint32_t)name.size());
    return s + name + body;
}

uca backup_api_file()
{
    uca u{};
    u.catype = UCA_NT;
    u.u.nt.kpattr = KPATTR_BACKUP_API;
    return u;
}

class AsmForeign : public ::testing::Test
{
  protected:
    kptest::tempdir dir;
    void SetUp() override { get_asm_t_varp()->mode = 'r'; }
    void TearDown() override
    {
        get_asm_t_varp()->xattr_unsupported = 0;
        get_asm_t_varp()->mode = 0;
    }
    // Hands body to the list's handler of typevers for rf; what went to standard error.
    std::string feed(asm_rcvfile &rf, uint32_t typevers, const std::string &body)
    {
        kptest::fdcapture err(2, dir.file("err"));
        asdf_hdr h = {typevers, (uint32_t)body.size()};
        asdf_recover_section(&rf, &h, body.data());
        return err.finish();
    }
};

TEST_F(AsmForeign, BackupApiStreamsAreSteppedOverWithANoticePerKindNotValidHere)
{
    struct row {
        uint32_t id;
        const char *notice; // null: stepped over silently
    } rows[] = {
        {NT_STREAM_DATA, nullptr},
        {NT_STREAM_EA, "extended attribute data for f is not valid on this platform, skipping"},
        {NT_STREAM_SECURITY, nullptr},
        {NT_STREAM_ALTERNATE, "alternate data for f is not valid on this platform, skipping"},
        {NT_STREAM_LINK, nullptr},
        {NT_STREAM_PROPERTY, "object id data for f is not valid on this platform, skipping"},
        {NT_STREAM_OBJECT_ID, "object id data for f is not valid on this platform, skipping"},
        {NT_STREAM_REPARSE, "reparse point data for f is not valid on this platform, skipping"},
        {NT_STREAM_SPARSE, "sparse block data for f is not valid on this platform, skipping"},
        {10, nullptr},
    };
    uca u = backup_api_file();
    std::string path = dir.file("f");
    for (const row &r : rows) {
        put(path, "");
        asm_rcvfile rf = asm_rcvfile_init("f", open(path.c_str(), O_WRONLY));
        rf.attrs = &u;
        std::string err = feed(rf, 0x1C00, nt_stream(r.id, "body of the stream", "name"));
        if (r.notice != nullptr)
            EXPECT_EQ(occurrences(err, r.notice), 1u) << r.id << ": " << err;
        else
            EXPECT_EQ(err.find("not valid on this platform"), std::string::npos) << r.id << ": " << err;
        EXPECT_EQ(rf.f.status, ASMFILE_GOOD);
        EXPECT_EQ(rf.f.nodata, 1) << "the size says nothing of a backup-API file";
        EXPECT_EQ(rf.nt_stream_left, 0u);
        close(rf.f.fd);
        asm_rcvfile_free(&rf);
        EXPECT_EQ(get(path), "") << "nothing of a backup-API stream is written here";
    }
}

TEST_F(AsmForeign, AStreamSpanningThreeSectionsIsSteppedOverAsAWhole)
{
    uca u = backup_api_file();
    asm_rcvfile rf = asm_rcvfile_init("f", -1);
    rf.attrs = &u;
    std::string whole = nt_stream(NT_STREAM_SECURITY, std::string(1000, 's')) +
                        nt_stream(NT_STREAM_ALTERNATE, std::string(30, 'a'));
    // cut inside the first body twice; the second header starts inside the third section
    std::string err = feed(rf, 0x1C00, whole.substr(0, 300));
    EXPECT_EQ(rf.nt_stream_type, (uint32_t)NT_STREAM_SECURITY);
    EXPECT_EQ(rf.nt_stream_left, 1000u);
    EXPECT_EQ(rf.nt_stream_done, 280u);
    err += feed(rf, 0x1C00, whole.substr(300, 600));
    EXPECT_EQ(rf.nt_stream_done, 880u);
    err += feed(rf, 0x1C00, whole.substr(900));
    EXPECT_EQ(occurrences(err, "alternate data for f is not valid"), 1u) << err;
    EXPECT_EQ(rf.nt_stream_left, 0u);
    EXPECT_EQ(rf.nt_stream_done, 30u);
    EXPECT_EQ(rf.f.status, ASMFILE_GOOD);
    asm_rcvfile_free(&rf);
}

TEST_F(AsmForeign, AHeaderCutShortOrANameRunningPastItsSectionMarksTheFileDamaged)
{
    uca u = backup_api_file();
    std::string good = nt_stream(NT_STREAM_SECURITY, "xx", "name");
    struct {
        const char *what;
        std::string body;
    } rows[] = {
        {"header cut short", good.substr(0, 12)},
        {"name past the section", good.substr(0, 22)},
        {"huge name size", nt_stream(1, "", "").replace(16, 4, std::string("\xff\xff\xff\xff", 4))},
    };
    for (const auto &r : rows) {
        asm_rcvfile rf = asm_rcvfile_init("f", -1);
        rf.attrs = &u;
        feed(rf, 0x1C00, r.body);
        EXPECT_EQ(rf.f.status, ASMFILE_WARNING) << r.what;
        EXPECT_EQ(rf.skip_remainder, 1) << r.what;
        asm_rcvfile_free(&rf);
    }
}

TEST_F(AsmForeign, ForeignSectionsAreReportedAndNotApplied)
{
    struct {
        uint32_t typevers;
        const char *message;
    } rows[] = {
        {0x5200, "Failed to recover resource fork for f: "},
        {0x5300, "Failed to recover catalog information for f: "},
        {0x6200, "Failed to recover extended attributes for f: "},
    };
    for (const auto &r : rows) {
        asm_rcvfile rf = asm_rcvfile_init("f", -1);
        std::string err = feed(rf, r.typevers, std::string(16, 'r'));
        EXPECT_EQ(occurrences(err, r.message), 1u) << err;
        EXPECT_NE(err.find(strerror(ENOSYS)), std::string::npos) << err;
        EXPECT_EQ(rf.f.status, ASMFILE_GOOD) << "the file's status is left as it was";
        asm_rcvfile_free(&rf);
    }
}

TEST_F(AsmForeign, PasswordProtectedDataClosesTheFileWithAWarning)
{
    for (uint32_t typevers : {0x1A00u, 0x1E00u}) {
        std::string path = dir.file("p");
        put(path, "");
        asm_rcvfile rf = asm_rcvfile_init("p", open(path.c_str(), O_WRONLY));
        ASSERT_GE(rf.f.fd, 0);
        std::string err = feed(rf, typevers, std::string(8, 'p'));
        EXPECT_NE(err.find("Can't recover password protected data"), std::string::npos) << err;
        EXPECT_EQ(rf.f.fd, -1);
        EXPECT_EQ(rf.f.status, ASMFILE_WARNING);
        EXPECT_EQ(rf.pwprotected, 1);
        EXPECT_EQ(rf.skip_remainder, 1);
        asm_rcvfile_free(&rf);
    }
}

TEST_F(AsmForeign, AttributeFolderSectionsAreIgnoredOnceTheFileSystemHasNone)
{
    asm_t *t = get_asm_t_varp();
    std::string path = dir.file("x");
    put(path, "data");
    asm_rcvfile rf = asm_rcvfile_init("x", open(path.c_str(), O_RDONLY));
    // an end section before any nested recover changes nothing
    feed(rf, 0x5500, "");
    EXPECT_EQ(t->xattr_unsupported, 0);
    std::string err = feed(rf, 0x5500, std::string(64, 'n'));
    EXPECT_EQ(t->xattr_unsupported, 1) << "Linux answers EINVAL";
    EXPECT_EQ(rf.xattr, nullptr);
    EXPECT_EQ(err, "");
    EXPECT_EQ(rf.f.status, ASMFILE_GOOD);
    close(rf.f.fd);
    asm_rcvfile_free(&rf);
    // another file's section is ignored at once, even without a descriptor or a file
    asm_rcvfile other = asm_rcvfile_init(dir.file("missing").c_str(), -1);
    feed(other, 0x5500, std::string(64, 'n'));
    EXPECT_EQ(other.xattr, nullptr);
    EXPECT_EQ(other.f.status, ASMFILE_GOOD);
    asm_rcvfile_free(&other);
}

// ---- round trips through the walker and the recover driver ----

std::vector<uint32_t> Extra_types;
std::string Extra_body;

// The file's data, then the extra sections (the walker's data routine).
void data_with_extras(asm_sv *sv, uca *u, asmfile *f)
{
    asdf_save_data(sv, u, f);
    for (uint32_t tv : Extra_types) {
        std::vector<char> b(Extra_body.size() + 64);
        memcpy(b.data() + 56, Extra_body.data(), Extra_body.size());
        ASSERT_TRUE(
            asdf_output_section(sv->ctx->xdrs, b.data() + 56, (uint32_t)Extra_body.size(), tv, f, nullptr));
    }
}

// Walks root (names from root, or from "." with relative) into a save stream and ends it.
std::vector<char> save(const std::string &root, bool extras, bool relative = false)
{
    std::vector<char> stream(4 << 20);
    XDR x;
    __krzm_xdrmem_create(&x, stream.data(), (unsigned)stream.size(), XDR_ENCODE);
    asm_sv sv;
    asm_sv_init(&sv);
    asm_save_ctx ctx{};
    ctx.xdrs = &x;
    sv.ctx = &ctx;
    sv.vec.asdf = 1;
    if (extras) sv.vec.data_routine = data_with_extras;
    asm_t *t = get_asm_t_varp();
    t->mode = 's';
    char old[4096];
    EXPECT_NE(getcwd(old, sizeof old), nullptr);
    EXPECT_EQ(chdir(root.c_str()), 0);
    if (relative) {
        t->cwd[0] = '\0';
        char here[] = ".";
        char *paths[] = {here, nullptr};
        EXPECT_LE(asm_save(&sv, paths), 3);
        t->cwd[0] = '\0';
    } else {
        snprintf(t->pathbuf, sizeof t->pathbuf, "%s", root.c_str());
        sv.sv_name = t->pathbuf;
        sv.sv_fname = t->pathbuf + strlen(t->pathbuf);
        struct stat st;
        EXPECT_EQ(lstat(root.c_str(), &st), 0);
        sv.root_dev = st.st_dev;
        EXPECT_LE(asm_walk(&sv), 3);
    }
    EXPECT_EQ(chdir(old), 0);
    asm_sv_free_entries(&sv);
    int32_t end = 0;
    EXPECT_TRUE(__krzm_xdr_int32_t(&x, &end));
    stream.resize(xdr_getpos(&x));
    xdr_destroy(&x);
    return stream;
}

int recover(std::vector<char> &stream, const std::string &from, const std::string &to)
{
    XDR x;
    __krzm_xdrmem_create(&x, stream.data(), (unsigned)stream.size(), XDR_DECODE);
    asm_t *t = get_asm_t_varp();
    t->mode = 'r';
    t->reply = 'N';
    t->reply_ptr = &t->reply;
    EXPECT_EQ(asm_set_map_path(from.c_str(), to.c_str()), 1);
    asm_rcv_ctx c = {&x, nullptr, 0, nullptr};
    int r = asm_recover_stream(&c, nullptr);
    EXPECT_EQ(xdr_getpos(&x), stream.size());
    xdr_destroy(&x);
    asm_set_map_path(nullptr, nullptr);
    return r;
}

bool same_tree(const std::string &a, const std::string &b)
{
    return system(("diff -r '" + a + "' '" + b + "' >/dev/null").c_str()) == 0;
}

TEST_F(AsmForeign, ForeignSectionsAmongAFilesOwnLeaveItsDataWhole)
{
    struct row {
        std::vector<uint32_t> types;
        std::string body;
        int status;
        const char *message;
        std::string tail; // appended to each file's data on recover
    } rows[] = {
        {{0x5200}, std::string(40, 'f'), ASMFILE_GOOD, "Failed to recover resource fork for ", ""},
        {{0x5300, 0x6200},
         std::string(12, 'c'),
         ASMFILE_GOOD,
         "Failed to recover catalog information for ",
         ""},
        // the saved size is the file's own: the appended bytes make the size check warn
        {{0x1C00},
         "appended as data\n",
         ASMFILE_WARNING,
         "grew by 17 bytes during save",
         "appended as data\n"},
        {{0x5500, 0x5500}, std::string(100, 'x'), ASMFILE_GOOD, nullptr, ""},
        {{0x2300}, std::string(8, 'i'), ASMFILE_GOOD, nullptr, ""},
    };
    int n = 0;
    for (const row &r : rows) {
        std::string src = dir.file("src" + std::to_string(n)), dest = dir.file("dest" + std::to_string(n));
        n++;
        ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
        std::string big;
        for (int i = 0; i < 70000; i++)
            big += (char)(i * 13 + i / 7);
        put(src + "/one", big);
        put(src + "/two", "second file\n");
        Extra_types = r.types;
        Extra_body = r.body;
        std::vector<char> stream = save(src, true);
        Extra_types.clear();
        get_asm_t_varp()->xattr_unsupported = 0;
        kptest::fdcapture err(2, dir.file("err"));
        int status = recover(stream, src, dest);
        std::string text = err.finish();
        EXPECT_EQ(status, r.status) << text;
        if (r.message != nullptr) {
            EXPECT_EQ(occurrences(text, r.message), 2u) << text; // once per file
        }
        EXPECT_EQ(get(dest + "/one"), big + r.tail);
        EXPECT_EQ(get(dest + "/two"), "second file\n" + r.tail);
    }
}

TEST_F(AsmForeign, PasswordProtectedDataLeavesTheFileIncompleteAndTheNextOneWhole)
{
    std::string src = dir.file("src"), dest = dir.file("dest");
    ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
    put(src + "/a", "first\n");
    put(src + "/b", "second\n");
    Extra_types = {0x1A00, 0x0100};
    Extra_body = std::string(4, '\0') + "late data";
    std::vector<char> stream = save(src, true);
    Extra_types.clear();
    kptest::fdcapture err(2, dir.file("err"));
    int status = recover(stream, src, dest);
    std::string text = err.finish();
    EXPECT_EQ(status, ASMFILE_WARNING) << text;
    EXPECT_EQ(occurrences(text, "Can't recover password protected data"), 2u) << text;
    // the data before the protected section is there, the section after it is read and ignored
    EXPECT_EQ(get(dest + "/a"), "first\n");
    EXPECT_EQ(get(dest + "/b"), "second\n");
}

TEST_F(AsmForeign, OnLinuxTheSaveWritesNoAttributeFolderSections)
{
    std::string src = dir.file("src"), dest = dir.file("dest");
    ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
    put(src + "/a", "first\n");
    put(src + "/b", "second\n");
    std::vector<char> stream = save(src, false);
    EXPECT_EQ(get_asm_t_varp()->xattr_unsupported, 1) << "the first file's query failed with EINVAL";
    // a 0x55 section's header would carry the type word 0x00005500, as an
    // XDR word at a word's place (the same bytes elsewhere are other data)
    bool section = false;
    for (size_t at = 0; at + 4 <= stream.size() && !section; at += 4)
        section = stream[at] == 0 && stream[at + 1] == 0 && stream[at + 2] == 0x55 && stream[at + 3] == 0;
    EXPECT_FALSE(section);
    EXPECT_EQ(recover(stream, src, dest), ASMFILE_GOOD);
    EXPECT_TRUE(same_tree(src, dest));
}

TEST_F(AsmForeign, TheRecoveringChildRecoversANestedStreamIntoTheAttributeFolder)
{
    // the nested stream: a whole save stream of an attribute folder's entries, named from "."
    std::string attrs = dir.file("attrs"), folder = dir.file("folder");
    ASSERT_EQ(mkdir(attrs.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    put(attrs + "/note", "kept beside the file\n");
    put(attrs + "/other", std::string(40000, 'o'));
    std::vector<char> stream = save(attrs, false, true);
    xattr_rcv_state s{};
    s.folder_fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(s.folder_fd, 0);
    s.read_fd = s.write_fd = -1;
    s.child = -1;
    int w = xattr_recover_start(&s);
    ASSERT_GE(w, 0);
    EXPECT_EQ(s.read_fd, -1) << "the parent keeps only the write end";
    ASSERT_EQ(write(w, stream.data(), stream.size()), (ssize_t)stream.size());
    close(w);
    close(s.folder_fd);
    // SIGCHLD is ignored while nested streams are recovered: the wait ends when the child has
    // gone, and its status is not kept (nor looked at)
    int status = -1;
    EXPECT_EQ(waitpid(s.child, &status, 0), -1);
    EXPECT_EQ(errno, ECHILD);
    signal(SIGCHLD, SIG_DFL);
    signal(SIGPIPE, SIG_DFL);
    EXPECT_TRUE(same_tree(attrs, folder));
}

} // namespace

namespace
{
TEST(AsmFlagConversions, StatusFlagsAndAttributeFlagsMapBothWays)
{
    struct {
        uint32_t flags;
        uint64_t ino;
        uint32_t attr_flags; // expected attribute flag word
        int exttype;
        uint32_t back; // the flag word converted back
    } rows[] = {
        {0x3, 77, 0x10000000u | 0x80000u, 0, 0x3},
        {0x4 | 0x8, 77, 0x10000u | 0x20000u, 0, 0xc},
        {0x10, 77, 0x80000000u, 0, 0x10},
        {0x40000000u, 77, 0x80000000u, 0, 0x10}, // bits 28 to 31 equal to 4
        {0x20, 77, 0, 2, 0x20},
        {0x1, 0, 0x10000000u | ASM_CAF_NO_FILENO, 0, 0x1},
    };
    for (const auto &r : rows) {
        asm_flagstat st = {0x12345, r.flags, r.ino};
        _ntattr a{};
        a.kpattr = 0xffffffffu; // cleared first
        EXPECT_EQ(ca_flags_from_stat(&st, &a), r.ino);
        EXPECT_EQ(a.kpattr, r.attr_flags) << std::hex << r.flags;
        EXPECT_EQ(a.ntattr, 0x2345u) << "the low 16 bits of the first word";
        EXPECT_EQ(a.ext.exttype, r.exttype);
        asm_flagstat back = {0, 0, 99};
        stat_flags_from_ca(&a, &back);
        EXPECT_EQ(back.flags, r.back) << std::hex << r.flags;
        EXPECT_EQ(back.word0, 0x2345u);
        EXPECT_EQ(back.ino, r.ino == 0 ? 0u : 99u) << "a file number of 0 comes back as 0";
    }
}
} // namespace
