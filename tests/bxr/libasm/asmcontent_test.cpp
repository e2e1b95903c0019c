// The file-content modules through the walker and the recover driver: swap
// files come back full of zeros at their saved size (sparse ones sparse) with
// their attributes and no data in the stream, and count as empty; translated
// files are stored translated and recover equal, as sections and as
// chunk-framed pieces; single-stream files are counted by the running total,
// and recovered under the storage separator into the target device, never
// above it.
#include "bxr/lib/sfhead.h"
#include "bxr/libasm/asdf.h"
#include "bxr/libasm/asm_t.h"
#include "bxr/libasm/asmcontent.h"
#include "bxr/libasm/asmdispatch.h"
#include "bxr/libasm/asmfops.h"
#include "bxr/libasm/asmrcvops.h"
#include "bxr/libasm/asmsave.h"
#include "bxr/libasm/asmsv.h"
#include "bxr/libasm/asmwalk.h"
#include "liblocal/kp_dbgintr.h"
#include "rpc/lib/xdr_untyped.h"
#include "tests/support/fdcapture.h"
#include "tests/support/tempdir.h"

#include <algorithm>
#include <arpa/inet.h>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

// Returns what the command prints on standard output; its exit status is lost, so callers compare
// the text.
std::string sh(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

void put(const std::string &p, const std::string &text)
{
    std::ofstream(p, std::ios::binary) << text;
}

std::string get(const std::string &p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Searches raw bytes rather than a C string, because the stream is full of zeros.
bool contains(const std::vector<char> &stream, const std::string &what)
{
    return std::search(stream.begin(), stream.end(), what.begin(), what.end()) != stream.end();
}

// Walks root into a save stream (sections with asdf) and ends it.
std::vector<char> save(const std::string &root, int asdf = 1)
{
    std::vector<char> stream(32 << 20);
    XDR x;
    __krzm_xdrmem_create(&x, stream.data(), (unsigned)stream.size(), XDR_ENCODE);
    asm_sv sv;
    asm_sv_init(&sv);
    asm_save_ctx ctx{};
    ctx.xdrs = &x;
    sv.ctx = &ctx;
    sv.vec.asdf = asdf;
    asm_t *t = get_asm_t_varp();
    t->mode = 's';
    // The walk changes the current folder and the folder remembered here, so the latter is cleared
    // before and after the run and the process is moved back.
    t->cwd[0] = '\0';
    // The list takes writable strings, so the walk gets its own copy of the path.
    std::string path = root;
    char *list[] = {&path[0], nullptr};
    char old[4096];
    EXPECT_NE(getcwd(old, sizeof old), nullptr);
    EXPECT_LE(asm_save(&sv, list), 3);
    EXPECT_EQ(chdir(old), 0);
    t->cwd[0] = '\0';
    asm_sv_free_entries(&sv);
    // A zero word ends the stream; the recover run stops at it, and the buffer is then cut to the
    // bytes really written.
    int32_t end = 0;
    EXPECT_TRUE(__krzm_xdr_int32_t(&x, &end));
    stream.resize(xdr_getpos(&x));
    xdr_destroy(&x);
    return stream;
}

// Recovers stream with the names under from moved to to (null: as saved); the run's status.
int recover(std::vector<char> &stream, const char *from, const char *to)
{
    XDR x;
    __krzm_xdrmem_create(&x, stream.data(), (unsigned)stream.size(), XDR_DECODE);
    asm_t *t = get_asm_t_varp();
    t->mode = 'r';
    // The reply is preset to 'N' through reply_ptr, so that a name conflict finds an answer
    // without a person at the terminal.
    t->reply = 'N';
    t->reply_ptr = &t->reply;
    if (from != nullptr) {
        EXPECT_EQ(asm_set_map_path(from, to), 1);
    }
    asm_rcv_ctx c = {&x, nullptr, 0, nullptr};
    int r = asm_recover_stream(&c, nullptr);
    EXPECT_EQ(xdr_getpos(&x), stream.size()) << "the run stops at the stream's end";
    xdr_destroy(&x);
    // The mapping is global and is removed again, or the next recovery would rename its files too.
    asm_set_map_path(nullptr, nullptr);
    return r;
}

class AsmContent : public ::testing::Test
{
  protected:
    kptest::tempdir dir;
    // Members are initialised in the order they are declared, so dir has to come before the two
    // paths made from it. The dest folder is not created here; recovery has to make it.
    std::string src = dir.file("src"), dest = dir.file("dest");
    void SetUp() override { ASSERT_EQ(mkdir(src.c_str(), 0755), 0); }
    // The single-stream counters belong to the thread and the mode to the shared state, so both
    // outlive a test and are reset here.
    void TearDown() override
    {
        *ssdf_thread_state() = ssdf_state{};
        get_asm_t_varp()->mode = 0;
    }
};

TEST_F(AsmContent, SwapFilesComeBackAsZerosAtTheirSizeWithTheirAttributes)
{
    struct row {
        const char *name;
        uint64_t size;
        bool written; // data written (allocated) rather than a hole
    } rows[] = {{"sparse.swap", 1 << 20, false}, {"full.swap", 200000, true}, {"empty.swap", 0, false}};
    for (const row &r : rows) {
        std::string p = src + "/" + r.name;
        int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0640);
        ASSERT_GE(fd, 0);
        if (r.written) {
            std::string data(r.size, 'S');
            ASSERT_EQ(write(fd, data.data(), data.size()), (ssize_t)data.size());
        } else {
            // Growing the file without writing leaves a hole, so it has a size but no data blocks.
            ASSERT_EQ(ftruncate(fd, (off_t)r.size), 0);
        }
        close(fd);
    }
    put(src + "/keep", "ordinary data\n");
    // The rule file in the folder applies swapasm to the names ending in .swap, while "keep" is
    // saved as an ordinary file.
    put(src + "/.bxr", "swapasm : *.swap\n");
    // Access lists depend on the tool and the file system, so they are compared only if setting
    // one worked here.
    bool acl = system(("setfacl -m u:nobody:r '" + src + "/full.swap' 2>/dev/null").c_str()) == 0;
    struct timespec old[2] = {{1000000000, 0}, {1100000000, 0}};
    // The times are set last, as writing would change them. An old modification time cannot be
    // mistaken for the time of recovery.
    ASSERT_EQ(utimensat(AT_FDCWD, (src + "/full.swap").c_str(), old, 0), 0);
    std::vector<char> stream = save(src);
    EXPECT_FALSE(contains(stream, std::string(64, 'S'))) << "no data of a swap file is saved";
    EXPECT_TRUE(contains(stream, "ordinary data"));
    ASSERT_EQ(recover(stream, src.c_str(), dest.c_str()), ASMFILE_GOOD);
    for (const row &r : rows) {
        std::string p = dest + "/" + r.name;
        struct stat st;
        ASSERT_EQ(stat(p.c_str(), &st), 0) << r.name;
        EXPECT_EQ((uint64_t)st.st_size, r.size) << r.name;
        EXPECT_EQ(get(p), std::string(r.size, '\0')) << r.name;
        if (r.written) {
            // st_blocks counts units of 512 bytes, so a file written out needs at least its size
            // in blocks.
            EXPECT_GE((uint64_t)st.st_blocks * 512, r.size) << r.name << " is written out";
        } else {
            // The extra 1 lets the empty file pass, where 0 blocks must be less than 0 + 1.
            EXPECT_LT((uint64_t)st.st_blocks * 512, r.size + 1) << r.name << " stays sparse";
        }
    }
    EXPECT_EQ(get(dest + "/keep"), "ordinary data\n");
    EXPECT_EQ(sh("stat -c '%a %Y' '" + dest + "/full.swap'"), sh("stat -c '%a %Y' '" + src + "/full.swap'"));
    if (acl) {
        EXPECT_EQ(sh("cd '" + dest + "' && getfacl -p full.swap"),
                  sh("cd '" + src + "' && getfacl -p full.swap"));
    }
}

TEST_F(AsmContent, ASwapFileCountsAsEmptyAndKeepsItsRecords)
{
    int fd = open((src + "/big.swap").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // The file is only a hole of 4 GiB, a size that no longer fits into 32 bits, so truncation of
    // the size would show.
    ASSERT_EQ(ftruncate(fd, (off_t)4 << 30), 0);
    close(fd);
    // counted directly: the records are put back as they were
    asm_sv sv;
    asm_sv_init(&sv);
    asm_save_ctx ctx{};
    sv.ctx = &ctx;
    sv.vec.asdf = 1;
    void *st = asm_stat_alloc();
    ASSERT_EQ(asm_lstat((src + "/big.swap").c_str(), st), 0);
    asm_t *t = get_asm_t_varp();
    t->estimate = 1;
    snprintf(t->pathbuf, sizeof t->pathbuf, "%s", (src + "/big.swap").c_str());
    sv.sv_name = t->pathbuf;
    sv.sv_fname = t->pathbuf;
    uca u{};
    u.catype = UCA_UNIX;
    u.u.ux.ua.type = 1;
    CA(set_size)(&u, (uint64_t)4 << 30);
    EXPECT_EQ(swap_count(&sv, &u, st), ASMFILE_GOOD);
    // Counting treats the file as empty, but afterwards both the attribute record and the stat
    // record must show the full size again, since they are the caller's.
    EXPECT_EQ(CA(size)(&u), (uint64_t)4 << 30);
    EXPECT_EQ(file_get_stsize(st), (uint64_t)4 << 30);
    EXPECT_LT(sv.est_data, 4096u) << "nothing of the 4 GiB is counted";
    // A missing attribute or stat record is accepted and does not fail the file.
    EXPECT_EQ(swap_count(&sv, nullptr, st), ASMFILE_GOOD);
    EXPECT_EQ(swap_count(&sv, &u, nullptr), ASMFILE_GOOD);
    t->estimate = 0;
    asm_stat_free(st);
}

TEST_F(AsmContent, TranslationIsItsOwnInverseAndTheWrapperCoversWholeWords)
{
    std::string block = "translate me twice";
    std::string copy = block;
    xlate_bytes(&copy[0], copy.size());
    EXPECT_NE(copy, block);
    // Undoing the XOR on each translated byte must give a character of the original text.
    for (char ch : copy)
        EXPECT_EQ(block.find((char)(ch ^ XLATE_CONSTANT)) != std::string::npos, true);
    xlate_bytes(&copy[0], copy.size());
    EXPECT_EQ(copy, block);

    // an inner section of length 5 behind room for the wrapper header
    alignas(4) char buf[8 + 8 + 8] = {};
    asdf_hdr *inner = (asdf_hdr *)(buf + 8);
    inner->typevers = 0x0100;
    inner->length = 5;
    memcpy(buf + 16, "abcde", 5);
    asdf_hdr *w = xlate_wrap(inner, nullptr, nullptr, nullptr);
    ASSERT_EQ((char *)w, buf);
    EXPECT_EQ(w->typevers, XLATE_TYPEVERS);
    // The length is the inner header plus its data without padding: 8 + 5 = 13.
    EXPECT_EQ(w->length, 13u);
    EXPECT_EQ(ntohl(inner->length), 5u);
    EXPECT_NE(memcmp(buf + 16, "abcde", 5), 0);
    // two words are translated back, the inner header is host order again
    asdf_hdr *back = xlate_unwrap(w, buf + 8, nullptr, nullptr);
    ASSERT_EQ(back, inner);
    EXPECT_EQ(back->typevers, 0x0100u);
    EXPECT_EQ(back->length, 5u);
    EXPECT_EQ(memcmp(buf + 16, "abcde", 5), 0);
    // an inner length past the wrapper's body is refused
    asdf_hdr bad = {XLATE_TYPEVERS, 9};
    alignas(4) char body[16] = {};
    uint32_t big = htonl(100);
    memcpy(body + 4, &big, 4);
    EXPECT_EQ(xlate_unwrap(&bad, body, nullptr, nullptr), nullptr);
    // Four bytes cannot hold the 8-byte inner header, so the section is refused before that header
    // is read.
    asdf_hdr tiny = {XLATE_TYPEVERS, 4};
    EXPECT_EQ(xlate_unwrap(&tiny, body, nullptr, nullptr), nullptr);
}

TEST_F(AsmContent, TranslatedFilesAreStoredTranslatedAndRecoverEqual)
{
    std::string big;
    for (int i = 0; i < 300000; i++)
        big += (char)('a' + i % 26);
    put(src + "/letters", big);
    put(src + "/short", "plain words here\n");
    put(src + "/.bxr", "+xlateasm : *\n");
    std::vector<char> stream = save(src);
    // Every stretch of the file contains the alphabet in order, so this search would find any part
    // stored as it is.
    EXPECT_FALSE(contains(stream, "abcdefghijklmnop"));
    EXPECT_FALSE(contains(stream, "plain words here"));
    ASSERT_EQ(recover(stream, src.c_str(), dest.c_str()), ASMFILE_GOOD);
    EXPECT_EQ(system(("diff -r '" + src + "' '" + dest + "'").c_str()), 0);
}

TEST_F(AsmContent, TheFilterWritesTranslatedPiecesThatRecoverEqual)
{
    std::vector<char> stream(1 << 16);
    XDR x;
    __krzm_xdrmem_create(&x, stream.data(), (unsigned)stream.size(), XDR_ENCODE);
    asm_set_filter_stream(&x);
    get_asm_t_varp()->mode = 'r'; // no save set: no cut-off to check
    // The text has 17 + 9000 + 13 = 9030 bytes, so it goes out as one piece of the full 9000 and
    // one of 30.
    std::string data = "the first piece, " + std::string(9000, 'x') + " and the last";
    asmfile f = asmfile_init(0);
    for (size_t at = 0; at < data.size(); at += 9000) {
        std::string piece = data.substr(at, 9000);
        char *p = &piece[0];
        uint32_t n = (uint32_t)piece.size();
        ASSERT_EQ(xlate_filter(&f, &p, &n, 100), ASMFILE_GOOD);
    }
    // A piece without data is accepted, even with a null pointer.
    uint32_t zero = 0;
    char *none = nullptr;
    EXPECT_EQ(xlate_filter(&f, &none, &zero, 100), ASMFILE_GOOD);
    asm_set_filter_stream(nullptr);
    // The filter writes only the pieces; the false flag that ends the list has to be added here,
    // or the reader would run past the last one.
    bool_t no = 0;
    ASSERT_TRUE(__krzm_xdr_bool(&x, &no));
    stream.resize(xdr_getpos(&x));
    xdr_destroy(&x);
    EXPECT_FALSE(contains(stream, "the first piece"));
    // a piece too long for the stream form is refused
    std::string huge(9001, 'h');
    // One byte more than the limit of 9000 must be refused.
    char *hp = &huge[0];
    uint32_t hn = 9001;
    asm_set_filter_stream(&x);
    EXPECT_EQ(xlate_filter(&f, &hp, &hn, 100), ASMFILE_FAILED);
    asm_set_filter_stream(nullptr);

    XDR in;
    __krzm_xdrmem_create(&in, stream.data(), (unsigned)stream.size(), XDR_DECODE);
    asm_rcv_ctx c = {&in, nullptr, 0, nullptr};
    std::string out = dir.file("out");
    asm_rcvfile rf = asm_rcvfile_init(out.c_str(), open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    sfhead h{};
    xlate_recover_data(&c, &h, nullptr, &rf);
    EXPECT_EQ(rf.f.status, ASMFILE_GOOD);
    // The file's offset moves with each recovered piece and ends at the full length.
    EXPECT_EQ(rf.f.offset, data.size());
    close(rf.f.fd);
    asm_rcvfile_free(&rf);
    xdr_destroy(&in);
    EXPECT_EQ(get(out), data);
    // a stream cut inside a piece fails the file
    XDR cut;
    // The first 100 bytes end inside the first piece of 9000, so its length is read but its data
    // is incomplete.
    __krzm_xdrmem_create(&cut, stream.data(), 100, XDR_DECODE);
    asm_rcv_ctx cc = {&cut, nullptr, 0, nullptr};
    asm_rcvfile rf2 = asm_rcvfile_init(out.c_str(), -1);
    xlate_recover_data(&cc, &h, nullptr, &rf2);
    EXPECT_EQ(rf2.f.status, ASMFILE_FAILED);
    asm_rcvfile_free(&rf2);
    xdr_destroy(&cut);
}

TEST_F(AsmContent, SingleStreamFilesAreCountedByTheRunningTotal)
{
    // Data is counted in chunks of up to 8192 bytes, each with 8 bytes of framing and padded to a
    // multiple of four. So 8193 bytes make two chunks: 8193 + 16 + 3 = 8212. An empty file has no
    // chunk and adds nothing.
    struct {
        uint64_t size;
        uint64_t adds;
    } rows[] = {{8193, 8193 + 16 + 3}, {8192, 8192 + 8}, {0, 0}, {5, 5 + 8 + 3}};
    ssdf_state *s = ssdf_thread_state();
    for (const auto &r : rows) {
        std::string name = "f" + std::to_string(r.size);
        put(src + "/" + name, std::string(r.size, 'c'));
    }
    put(src + "/.bxr", "ssdfasm : f*\n");
    s->flags = SSDF_COUNT_ONLY;
    s->total = 0;
    std::vector<char> stream = save(src);
    uint64_t want = 0;
    for (const auto &r : rows)
        want += r.adds;
    EXPECT_EQ(s->total, want);
    EXPECT_FALSE(contains(stream, std::string(64, 'c'))) << "counted files write no data";
}

TEST_F(AsmContent, SingleStreamFilesAreSavedWholeAndFoldersAsUsual)
{
    ASSERT_EQ(mkdir((src + "/a").c_str(), 0755), 0);
    put(src + "/a/c", std::string(30000, 'd'));
    put(src + "/top", "top file\n");
    put(src + "/.bxr", "ssdfasm : *\n");
    // Both stream forms are tried, without and with sections, and each is recovered into its own
    // folder so that no file is left over from the other.
    for (int asdf : {0, 1}) {
        std::vector<char> stream = save(src, asdf);
        EXPECT_TRUE(contains(stream, std::string(64, 'd'))) << asdf;
        EXPECT_TRUE(contains(stream, "top file")) << asdf;
        EXPECT_EQ(ssdf_thread_state()->last_size, 30000u) << "the last file saved was a/c";
        std::string to = dest + std::to_string(asdf);
        EXPECT_EQ(recover(stream, src.c_str(), to.c_str()), ASMFILE_GOOD);
        EXPECT_EQ(system(("diff -r '" + src + "' '" + to + "'").c_str()), 0);
    }
}

TEST_F(AsmContent, SingleStreamNamesTakeTheStorageSeparatorAndStayBelowTheDevice)
{
    // Leading separators are dropped, and the saved name's own separator is turned into the
    // storage one. A ".." is refused only as a whole component, so "..x" passes, and a name
    // without any component is refused.
    struct {
        const char *saved;
        char sep;
        const char *want; // null: refused
    } rows[] = {
        {"a\\b\\c", '/', "/dev0/a/b/c"},
        {"/a/b/c", '/', "/dev0/a/b/c"},
        {"a/b\\c", '\\', "/dev0\\a/b\\c"}, // the backslash is looked for first: it is the separator already
        {"a\\b/c", '/', "/dev0/a/b/c"},
        {"/../etc/x", '/', nullptr},
        {"a\\..\\b", '/', nullptr},
        {"", '/', nullptr},
        {"///", '/', nullptr},
        {"..x/y", '/', "/dev0/..x/y"},
    };
    for (const auto &r : rows) {
        char out[256];
        int ok = ssdf_target_path("/dev0", r.saved, r.sep, out, sizeof out);
        if (r.want == nullptr) {
            EXPECT_EQ(ok, 0) << r.saved;
        } else {
            ASSERT_EQ(ok, 1) << r.saved;
            EXPECT_STREQ(out, r.want) << r.saved;
        }
    }
    char small[8];
    // The result "/dev0/long/name" needs 16 bytes with its terminating zero; a buffer of 8 is
    // refused rather than filled with a shortened path.
    EXPECT_EQ(ssdf_target_path("/dev0", "/long/name", '/', small, sizeof small), 0);
    EXPECT_EQ(ssdf_target_path(nullptr, "/a", '/', small, sizeof small), 0);
}

} // namespace
