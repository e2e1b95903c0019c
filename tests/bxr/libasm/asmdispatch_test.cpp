// Save streams written by the walker are recovered file by file through the
// recover driver into a fresh folder (the saved names moved there) and
// compared with the tree they came from: diff, cmp, stat, readlink, getfacl
// and getfattr. A name at the target replaced by a symbolic link gets
// nothing written through it; a name whose ".." climbs out of the recover
// folder is refused, a sibling whose name begins with the relocated
// folder's is left alone; holes and seeks past a file's saved size fail that file
// alone and the files after it are recovered.
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/savestream.h"
#include "bxr/lib/sfhead.h"
#include "bxr/lib/storage/clientattr.h"
#include "bxr/libasm/asdf.h"
#include "bxr/libasm/asm_t.h"
#include "bxr/libasm/asmcontent.h"
#include "bxr/libasm/asmdispatch.h"
#include "bxr/libasm/asmrcvops.h"
#include "bxr/libasm/asmsv.h"
#include "bxr/libasm/asmwalk.h"
#include "liblocal/kp_dbgintr.h"
#include "rpc/lib/xdr_untyped.h"
#include "tests/support/freshprocess.h"
#include "tests/support/tempdir.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace
{

// Returns what the command wrote to standard output, whatever its exit status; a failed popen
// gives an empty string.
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

// True only for exit status 0, so a difference found by cmp or diff counts as false just like a
// command that fails.
bool run(const std::string &cmd)
{
    return system(cmd.c_str()) == 0;
}

// The chmod after writing sets the mode exactly, free of the umask. An existing file is truncated
// and written again, so it keeps its inode, owner and links but gets a new modification time.
void put(const std::string &p, const std::string &text, mode_t mode = 0644)
{
    std::ofstream(p, std::ios::binary) << text;
    chmod(p.c_str(), mode);
}

// A file that cannot be opened reads as empty.
std::string get(const std::string &p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every kind of entry a Linux folder holds; device nodes only as root.
void make_tree(const std::string &root, bool *acl)
{
    // The ASSERT macros return from this helper only, not from the test, so callers have to wrap
    // the call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root + "/sub").c_str(), 0750), 0);
    ASSERT_EQ(mkdir((root + "/sub/deeper").c_str(), 0700), 0);
    std::string big;
    // i * 7 alone would repeat every 256 bytes; adding i / 251 shifts the pattern as it goes, so a
    // block recovered at the wrong offset does not compare equal by chance.
    for (int i = 0; i < 200000; i++)
        big += (char)(i * 7 + i / 251);
    put(root + "/regular", big, 0604);
    put(root + "/empty", "");
    put(root + "/readonly", "not writable\n", 0444);
    put(root + "/setuid", "special bits\n", 04755);
    put(root + "/sub/deeper/leaf", "deep\n");
    // Zeros alone; data, a long zero run, data; a hole at the end.
    int fd = open((root + "/zeros").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // Only the length is set and nothing is written, so the whole 1 MiB is one hole.
    ASSERT_EQ(ftruncate(fd, 1 << 20), 0);
    close(fd);
    fd = open((root + "/sparse").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0640);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, "head", 4, 0), 4);
    // Data lies at 0, at 100 KiB and at 3 MiB. The length is then set to 5 MiB, so the file ends
    // in a hole of almost 2 MiB that no later data marks.
    ASSERT_EQ(pwrite(fd, "middle", 6, 100 << 10), 6);
    ASSERT_EQ(pwrite(fd, "x", 1, 3 << 20), 1);
    ASSERT_EQ(ftruncate(fd, 5 << 20), 0);
    close(fd);
    put(root + "/sub/linked", "one file, two names\n");
    // Two names of one inode in different folders: the recover has to link them again instead of
    // writing two files.
    ASSERT_EQ(link((root + "/sub/linked").c_str(), (root + "/second_name").c_str()), 0);
    ASSERT_EQ(symlink("sub/linked", (root + "/symlink").c_str()), 0);
    ASSERT_EQ(symlink("/nowhere/at/all", (root + "/dangling").c_str()), 0);
    ASSERT_EQ(mkfifo((root + "/fifo").c_str(), 0620), 0);
    // mknod for devices and chown to another user need root; without it the tree is smaller but
    // the tests still hold.
    if (geteuid() == 0) {
        ASSERT_EQ(mknod((root + "/chardev").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
        ASSERT_EQ(mknod((root + "/blockdev").c_str(), S_IFBLK | 0640, makedev(7, 200)), 0);
        ASSERT_EQ(chown((root + "/regular").c_str(), 65534, 65534), 0);
        ASSERT_EQ(lchown((root + "/symlink").c_str(), 65534, 65534), 0);
    }
    put(root + "/attrs", "attributes\n");
    // Extended attributes are required for these tests, while ACLs are optional: acl is set only
    // when both setfacl commands succeed.
    ASSERT_EQ(setxattr((root + "/attrs").c_str(), "user.note", "kept", 4, 0), 0);
    *acl = run("setfacl -m u:nobody:rw " + root + "/attrs 2>/dev/null") &&
           run("setfacl -d -m u:nobody:rx " + root + "/sub 2>/dev/null");
    struct timespec old[2] = {{1000000000, 0}, {1200000000, 0}};
    // Done after the writes and the chown of this file. A time far in the past cannot match by
    // accident the moment at which the file is recovered.
    ASSERT_EQ(utimensat(AT_FDCWD, (root + "/regular").c_str(), old, 0), 0);
}

// Walks root into a memory save stream with the section writer and ends the stream.
std::vector<char> save(const std::string &root, int asdf = 1)
{
    // A memory stream does not grow, so the buffer has to hold the whole saved tree; it is cut to
    // the used length at the end.
    std::vector<char> stream(16 << 20);
    XDR x;
    __krzm_xdrmem_create(&x, stream.data(), (unsigned)stream.size(), XDR_ENCODE);
    asm_sv sv;
    asm_sv_init(&sv);
    asm_save_ctx ctx{};
    ctx.xdrs = &x;
    sv.ctx = &ctx;
    // With asdf 0 the data is written without sections, and the hole count is switched off along
    // with it.
    sv.vec.asdf = asdf;
    sv.vec.holey_count = asdf;
    asm_t *t = get_asm_t_varp();
    t->mode = 's';
    char old[4096];
    EXPECT_NE(getcwd(old, sizeof old), nullptr);
    // The walk starts from inside root, so the working folder is changed for it and put back
    // before returning; relative paths of the process would break otherwise.
    EXPECT_EQ(chdir(root.c_str()), 0);
    snprintf(t->pathbuf, sizeof t->pathbuf, "%s", root.c_str());
    sv.sv_name = t->pathbuf;
    // Points at the terminating null of the path, so the last name component is empty for the root
    // while sv_name holds the full path.
    sv.sv_fname = t->pathbuf + strlen(t->pathbuf);
    struct stat st;
    EXPECT_EQ(lstat(root.c_str(), &st), 0);
    // Gives the walk the device of its starting folder, which asm_sv_init cannot know.
    sv.root_dev = st.st_dev;
    EXPECT_LE(asm_walk(&sv), 3);
    EXPECT_EQ(chdir(old), 0);
    asm_sv_free_entries(&sv);
    // A zero word where the next file header would begin. Readers take it as a header with sf_more
    // 0 and stop there.
    int32_t end = 0;
    EXPECT_TRUE(__krzm_xdr_int32_t(&x, &end));
    stream.resize(xdr_getpos(&x));
    xdr_destroy(&x);
    return stream;
}

// Recovers stream with the saved names under from moved to to; the run's status.
int recover(std::vector<char> &stream, const std::string &from, const std::string &to, char answer = 'N',
            char mode = 'r')
{
    XDR x;
    __krzm_xdrmem_create(&x, stream.data(), (unsigned)stream.size(), XDR_DECODE);
    asm_t *t = get_asm_t_varp();
    t->mode = mode;
    // answer is what the recover does about a name that exists already. reply_ptr has to point at
    // it, as the conflict code is given the answer through that pointer.
    t->reply = answer;
    t->reply_ptr = &t->reply;
    // The mapping stays in force after this function returns; TearDown takes it away.
    EXPECT_EQ(asm_set_map_path(from.c_str(), to.c_str()), 1);
    asm_rcv_ctx c = {&x, nullptr, 0, nullptr};
    int r = asm_recover_stream(&c, nullptr);
    // Stopping short or reading too far would both show here, even when the status is good.
    EXPECT_EQ(xdr_getpos(&x), stream.size()) << "the run stops at the stream's end";
    xdr_destroy(&x);
    return r;
}

// Kind, mode, owner, size, links and (but for symbolic links, which keep none) modification time.
std::string listing(const std::string &dir)
{
    // The fields differ by kind. Devices show their numbers in place of a size, folders leave out
    // size and link count, and symbolic links add their target. The sort makes two listings
    // comparable, and -mindepth 1 leaves the top folder itself out.
    return sh("cd '" + dir +
              "' && find . -mindepth 1 | sort | while read f; do "
              "if [ -L \"$f\" ]; then stat -c '%n %F %a %u %g %s %h' \"$f\"; readlink \"$f\"; "
              "elif [ -b \"$f\" ] || [ -c \"$f\" ]; then stat -c '%n %F %a %u %g %t:%T %Y' \"$f\"; "
              "elif [ -d \"$f\" ]; then stat -c '%n %F %a %u %g %Y' \"$f\"; "
              "else stat -c '%n %F %a %u %g %s %h %Y' \"$f\"; fi; done");
}

class AsmDispatch : public ::testing::Test
{
  protected:
    // Must stay declared before src and dest: members are initialized in this order and both call
    // dir.file.
    kptest::tempdir dir;
    std::string src = dir.file("src"), dest = dir.file("dest");
    void TearDown() override
    {
        // The mapping and the mode are process-wide, so a test that leaves early on an ASSERT
        // would otherwise hand them to the next one.
        asm_set_map_path(nullptr, nullptr);
        get_asm_t_varp()->mode = 0;
    }
};

TEST_F(AsmDispatch, WalkedTreeRecoversEqualIntoAFreshFolder)
{
    bool acl = false;
    ASSERT_NO_FATAL_FAILURE(make_tree(src, &acl));
    std::vector<char> stream = save(src);
    EXPECT_EQ(recover(stream, src, dest), ASMFILE_GOOD);
    // diff compares no special files; stat below does
    EXPECT_TRUE(run("diff -r --no-dereference -x fifo -x chardev -x blockdev '" + src + "' '" + dest + "'"));
    EXPECT_EQ(listing(dest), listing(src));
    for (const char *f : {"regular", "sparse", "zeros", "setuid", "readonly"})
        EXPECT_TRUE(run("cmp '" + src + "/" + f + "' '" + dest + "/" + f + "'")) << f;
    // holes come back as holes
    struct stat st;
    ASSERT_EQ(stat((dest + "/zeros").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 1 << 20);
    // st_blocks counts units of 512 bytes. The 1 MiB file may take up less than 64 KiB, which
    // fails if the zeros were written out.
    EXPECT_LT(st.st_blocks * 512, 64 << 10);
    ASSERT_EQ(stat((dest + "/sparse").c_str(), &st), 0);
    EXPECT_LT(st.st_blocks * 512, 1 << 20);
    struct stat a, b;
    ASSERT_EQ(stat((dest + "/sub/linked").c_str(), &a), 0);
    ASSERT_EQ(stat((dest + "/second_name").c_str(), &b), 0);
    // Equal inode numbers prove a link; equal content alone would also be true of two copies.
    EXPECT_EQ(a.st_ino, b.st_ino);
    // The pattern "-" takes in the attributes of all namespaces, not only those under user.
    EXPECT_EQ(sh("cd '" + dest + "' && getfattr -R -d -m - . 2>/dev/null"),
              sh("cd '" + src + "' && getfattr -R -d -m - . 2>/dev/null"));
    if (acl) {
        EXPECT_EQ(sh("cd '" + dest + "' && getfacl -R -p . 2>/dev/null"),
                  sh("cd '" + src + "' && getfacl -R -p . 2>/dev/null"));
    }
}

TEST_F(AsmDispatch, DataSavedBeforeSectionsRecoversEqual)
{
    bool acl = false;
    ASSERT_NO_FATAL_FAILURE(make_tree(src, &acl));
    // The second argument turns the sections off. Extended attributes and ACLs are therefore not
    // compared below, only contents and the listing.
    std::vector<char> stream = save(src, 0);
    EXPECT_EQ(recover(stream, src, dest), ASMFILE_GOOD);
    EXPECT_TRUE(run("diff -r --no-dereference -x fifo -x chardev -x blockdev '" + src + "' '" + dest + "'"));
    EXPECT_EQ(listing(dest), listing(src));
}

TEST_F(AsmDispatch, VerifyFindsTheTreeEqualAndAChangedFileDifferent)
{
    // the tree's ACL and extended-attribute sections are passed over without a word
    bool acl = false;
    ASSERT_NO_FATAL_FAILURE(make_tree(src, &acl));
    std::vector<char> stream = save(src);
    // The length 4 is needed because the searched bytes contain nulls, at which a plain C string
    // would end.
    ASSERT_NE(std::string(stream.data(), stream.size()).find(std::string("\0\0\x3a\0", 4)), std::string::npos)
        << "the stream holds an extended-attribute section";
    if (acl) {
        EXPECT_NE(std::string(stream.data(), stream.size()).find(std::string("\0\0\x38\0", 4)),
                  std::string::npos)
            << "and an ACL section";
    }
    testing::internal::CaptureStderr();
    // Mapping src to itself keeps the saved names, and mode 'v' compares them with the files in
    // place. The same stream serves again after the change below.
    EXPECT_EQ(recover(stream, src, src, 'N', 'v'), ASMFILE_GOOD);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("not recognized"), std::string::npos) << err;
    // same size and times, other bytes
    std::string body = get(src + "/regular");
    // Flipping one bit keeps the length. Together with the restored times below, only a comparison
    // of the bytes can find the difference.
    body[1000] ^= 1;
    put(src + "/regular", body, 0604);
    struct timespec old[2] = {{1000000000, 0}, {1200000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (src + "/regular").c_str(), old, 0), 0);
    EXPECT_EQ(recover(stream, src, src, 'N', 'v'), ASMFILE_WARNING);
}

// The answer to an existing name at the target, against a target replaced by a symbolic link.
TEST_F(AsmDispatch, ANameReplacedByASymbolicLinkGetsNothingWrittenThroughIt)
{
    // One file and one folder with a file in it, so that both a link at the last name and a link
    // in the middle of a path are met.
    ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((src + "/sub").c_str(), 0755), 0);
    put(src + "/file", "saved data\n");
    put(src + "/sub/inner", "inner data\n");
    std::vector<char> stream = save(src);
    // N leaves the link, O replaces the link itself and not the file behind it, and R leaves it
    // and writes the saved file beside it as file.R.
    struct row {
        char answer;
        const char *file_after; // what dest/file holds afterwards ("" : still the link)
    } rows[] = {{'N', ""}, {'O', "saved data\n"}, {'R', ""}};
    // Every answer gets its own outside and target folder, so that no row starts from what another
    // left behind.
    for (const row &r : rows) {
        std::string outside = dir.file(std::string("outside_") + r.answer);
        ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
        put(outside + "/victim", "untouched\n");
        std::string to = dir.file(std::string("dest_") + r.answer);
        ASSERT_EQ(mkdir(to.c_str(), 0755), 0);
        ASSERT_EQ(symlink((outside + "/victim").c_str(), (to + "/file").c_str()), 0);
        ASSERT_EQ(symlink(outside.c_str(), (to + "/sub").c_str()), 0);
        int status = recover(stream, src, to, r.answer);
        // Holds for all three answers: sub is a link to a folder, so inner cannot be recovered
        // whatever is decided about file.
        EXPECT_GE(status, ASMFILE_WARNING) << r.answer; // the folder behind a link is refused
        EXPECT_EQ(get(outside + "/victim"), "untouched\n") << r.answer;
        EXPECT_FALSE(run("test -e '" + outside + "/inner'")) << r.answer;
        struct stat st;
        // lstat looks at the link itself; stat would report the victim behind it as a regular
        // file.
        ASSERT_EQ(lstat((to + "/file").c_str(), &st), 0);
        if (*r.file_after != '\0') {
            EXPECT_TRUE(S_ISREG(st.st_mode)) << r.answer;
            EXPECT_EQ(get(to + "/file"), r.file_after);
        } else
            EXPECT_TRUE(S_ISLNK(st.st_mode)) << r.answer;
        if (r.answer == 'R') {
            EXPECT_EQ(get(to + "/file.R"), "saved data\n");
        }
    }
}

TEST_F(AsmDispatch, AFolderReplacedByASymbolicLinkKeepsTheLinkedFolderAsItIs)
{
    ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
    // Saved with 0700 while the outside folder has 0755. If the saved mode were applied through
    // the link, the last check would see 0700.
    ASSERT_EQ(mkdir((src + "/sub").c_str(), 0700), 0);
    std::vector<char> stream = save(src);
    std::string outside = dir.file("outside");
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    ASSERT_EQ(rmdir((src + "/sub").c_str()), 0);
    ASSERT_EQ(symlink(outside.c_str(), (src + "/sub").c_str()), 0);
    // recovered in place: the saved names as they are
    XDR x;
    // The run is set up by hand because recover() would install a mapping, and this case needs the
    // saved names unmapped.
    __krzm_xdrmem_create(&x, stream.data(), (unsigned)stream.size(), XDR_DECODE);
    asm_t *t = get_asm_t_varp();
    t->mode = 'r';
    t->reply = 'N';
    t->reply_ptr = &t->reply;
    asm_rcv_ctx c = {&x, nullptr, 0, nullptr};
    EXPECT_EQ(asm_recover_stream(&c, nullptr), ASMFILE_WARNING);
    xdr_destroy(&x);
    struct stat st;
    ASSERT_EQ(stat(outside.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

// A copy of stream with the first data section of the file saved as name rewritten by edit,
// and every save-file header by head when given.
std::vector<char> rewrite(const std::vector<char> &in, const std::string &name,
                          void (*edit)(std::vector<char> &body, uint32_t *typevers),
                          void (*head)(sfhead *h) = nullptr)
{
    // Copies file by file: the header, then sections up to the end section, then the checksum. The
    // input is copied first because the decoder wants a buffer it may write to. The output has
    // 4096 bytes to spare, which limits how much an edit may add.
    std::vector<char> src = in, out(in.size() + 4096);
    XDR r, w;
    __krzm_xdrmem_create(&r, src.data(), (unsigned)src.size(), XDR_DECODE);
    __krzm_xdrmem_create(&w, out.data(), (unsigned)out.size(), XDR_ENCODE);
    asm_t *t = get_asm_t_varp();
    for (;;) {
        sfhead h = {};
        EXPECT_TRUE(xdr_sfhead(&r, &h));
        // The end marker is read here but not copied; a new one is written after the loop.
        if (!h.sf_more) break;
        // Decided before head runs and before sfhead_free releases the name.
        bool target = h.sf_saverec.sr_filename != nullptr && name == h.sf_saverec.sr_filename;
        if (head != nullptr) head(&h);
        EXPECT_TRUE(xdr_sfhead(&w, &h));
        // The header is finished once written, and the loop below needs only the target flag from
        // it.
        sfhead_free(&h);
        bool edited = false;
        for (;;) {
            asdf_hdr *hdr = nullptr;
            char *body = nullptr;
            uint32_t size = 0;
            EXPECT_TRUE(asdf_read_section(&r, 1, 0, &hdr, t, &body, &size));
            uint32_t tv = hdr->typevers;
            std::vector<char> b;
            // An empty section leaves b empty without touching body.
            if (hdr->length > 0) b.assign(body, body + hdr->length);
            // Only the first data section is handed to edit. A large file may have several, and
            // the later ones pass unchanged.
            if (target && !edited && ASDF_TYPE(tv) == BXR_ASDF_FILE_DATA_TYPE) {
                edit(b, &tv);
                edited = true;
            }
            // The section writer gets a pointer 8 bytes into the buffer, so there is room in front
            // of the body and 4 bytes behind it. A body of 100 bytes takes a buffer of 112.
            std::vector<char> buf(8 + b.size() + 4);
            if (!b.empty()) memcpy(buf.data() + 8, b.data(), b.size());
            asmfile f = asmfile_init(1);
            // The end section is written as a header of two zero words and leaves the section
            // loop, so it does not go through asdf_output_section.
            if (ASDF_TYPE(tv) == ASDF_END) {
                asdf_hdr end = {0, 0};
                EXPECT_TRUE(xdr_asdf_hdr(&w, &end));
                break;
            }
            EXPECT_TRUE(asdf_output_section(&w, buf.data() + 8, (uint32_t)b.size(), tv, &f, nullptr));
        }
        // The value read from the input is passed on to the output, also for a file whose section
        // was edited.
        uint32_t sum = 0;
        EXPECT_TRUE(xdr_checksum(&r, &sum));
        EXPECT_TRUE(xdr_checksum(&w, &sum));
    }
    int32_t end = 0;
    EXPECT_TRUE(__krzm_xdr_int32_t(&w, &end));
    out.resize(xdr_getpos(&w));
    xdr_destroy(&r);
    xdr_destroy(&w);
    return out;
}

// Writes v in network byte order, as XDR stores its words. The caller has to make sure that at + 4
// lies within b.
void put_word(std::vector<char> &b, size_t at, uint32_t v)
{
    v = htonl(v);
    memcpy(b.data() + at, &v, 4);
}

TEST_F(AsmDispatch, HolesAndSeeksPastTheSavedSizeFailThatFileAlone)
{
    ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
    // The saved size of 3000 is what the damaged offsets are measured against: 3001 in the second
    // row is one byte too many.
    put(src + "/a_damaged", std::string(3000, 'a'));
    put(src + "/b_after", "recovered after the damage\n");
    std::vector<char> stream = save(src);
    struct row {
        const char *what;
        void (*edit)(std::vector<char> &, uint32_t *);
    } rows[] = {
        {"hole past the size", [](std::vector<char> &b, uint32_t *) { put_word(b, 0, 0x7fffffff); }},
        {"hole just past the size", [](std::vector<char> &b, uint32_t *) { put_word(b, 0, 3001); }},
        {"seek past the size",
         [](std::vector<char> &b, uint32_t *tv) {
             // A seek body is one 64-bit offset with its high word first. Word 1 set to 0x40000000
             // means 1 GiB.
             b.assign(8, 0);
             put_word(b, 4, 0x40000000);
             *tv = ASDF_TYPEVERS(ASDF_SEEK_TYPE, 0);
         }},
        {"data shorter than saved", [](std::vector<char> &b, uint32_t *) { b.resize(b.size() - 40); }},
        {"seek beyond 32 bits",
         [](std::vector<char> &b, uint32_t *tv) {
             b.assign(8, 0);
             // High word 1 and low word 0 make 4 GiB. Code that kept only the low 32 bits would
             // see offset 0 and accept the seek.
             put_word(b, 0, 1);
             *tv = ASDF_TYPEVERS(ASDF_SEEK_TYPE, 0);
         }},
    };
    int i = 0;
    for (const row &r : rows) {
        // Starts from the undamaged stream each time, so every row carries just its own damage.
        std::vector<char> damaged = rewrite(stream, src + "/a_damaged", r.edit);
        std::string to = dir.file("dest" + std::to_string(i++));
        EXPECT_GE(recover(damaged, src, to), ASMFILE_WARNING) << r.what;
        struct stat st;
        if (stat((to + "/a_damaged").c_str(), &st) == 0) {
            // The damaged file may be absent or partial, but it must not have been stretched
            // beyond its saved size.
            EXPECT_LE(st.st_size, 3000) << r.what;
        }
        EXPECT_EQ(get(to + "/b_after"), "recovered after the damage\n") << r.what;
    }
    // overwriting: a damaged new file leaves the old one whole
    std::vector<char> damaged = rewrite(stream, src + "/a_damaged", rows[0].edit);
    std::string old = dir.file("old");
    ASSERT_EQ(mkdir(old.c_str(), 0755), 0);
    put(old + "/a_damaged", "the old file\n");
    // With 'O' the old file may go only when the new one is complete. The saved data fails here,
    // so the old content has to survive.
    EXPECT_GE(recover(damaged, src, old, 'O'), ASMFILE_WARNING);
    EXPECT_EQ(get(old + "/a_damaged"), "the old file\n");
    EXPECT_EQ(sh("ls -a '" + old + "'"), ".\n..\na_damaged\nb_after\n") << "no new file is left beside it";
    // the same rewrite without a change recovers whole: the damage is what fails
    std::vector<char> same = rewrite(stream, src + "/a_damaged", [](std::vector<char> &, uint32_t *) {});
    // Shows that rewrite() itself does no harm, without which the failures above would prove
    // nothing about the damage.
    EXPECT_EQ(recover(same, src, dir.file("clean")), ASMFILE_GOOD);
    EXPECT_EQ(get(dir.file("clean/a_damaged")), std::string(3000, 'a'));
}

TEST_F(AsmDispatch, ProgressDotsComeOnePerTwentyFilesWithoutNames)
{
    ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
    for (int i = 0; i < 45; i++)
        put(src + "/f" + std::to_string(i), "x");
    std::vector<char> stream = save(src); // 46 files with the folder
    // Vflag and the progress style are process-wide and are put back before the check.
    int v = Vflag;
    Vflag = 1;
    asm_set_progress_style(1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(recover(stream, src, dest), ASMFILE_GOOD);
    std::string out = testing::internal::GetCapturedStdout();
    asm_set_progress_style(0);
    Vflag = v;
    // 46 files pass two full twenties, so two dots; the remaining six print nothing, and neither
    // do the names.
    EXPECT_EQ(out, "..");
}

// A save record that names no module is recovered by the module of the client's namespace.
TEST_F(AsmDispatch, AFileWithoutModuleRecordsGoesToTheModuleOfItsNamespace)
{
    ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
    put(src + "/file", "saved without a module record\n");
    // The empty name matches no file, so no section is edited; only head does something, for every
    // header.
    std::vector<char> bare = rewrite(
        save(src), "", [](std::vector<char> &, uint32_t *) {},
        [](sfhead *h) {
            ar_free(h->sf_saverec.sr_ar);
            // Cleared after the free, so that the header is written without the record and
            // sfhead_free does not meet the old pointer.
            h->sf_saverec.sr_ar = nullptr;
        });
    std::string device = dir.file("device");
    ASSERT_EQ(mkdir(device.c_str(), 0755), 0);
    // Namespace 0 recovers the file as usual. Namespace 12 needs a device: without one the file
    // fails with the message, with one it succeeds but lands below the device, so recovered is
    // false in both rows.
    struct {
        int ns;
        const char *device; // the single-stream target, or none
        int status;
        bool recovered;
        const char *says;
    } cases[] = {
        {0, nullptr, ASMFILE_GOOD, true, ""},
        {12, nullptr, ASMFILE_WARNING, false, "device is null. failed to create directories"},
        {12, device.c_str(), ASMFILE_GOOD, false, ""},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ns);
        std::string to = dir.file("ns" + std::to_string(c.ns) + "_" + std::to_string(n++));
        set_client_namespace(c.ns);
        // The device is per-thread state read during the recover; it and the namespace are reset
        // right after the run, before anything is checked.
        ssdf_thread_state()->device = c.device;
        testing::internal::CaptureStderr();
        int r = recover(bare, src, to);
        std::string err = testing::internal::GetCapturedStderr();
        set_client_namespace(0);
        ssdf_thread_state()->device = nullptr;
        EXPECT_EQ(r, c.status) << err;
        EXPECT_EQ(run("cmp -s '" + src + "/file' '" + to + "/file'"), c.recovered);
        // An empty says is found at position 0, so those rows make no demand on the messages.
        EXPECT_NE(err.find(c.says), std::string::npos) << err;
        // a single-stream file lands under the target device, below its saved (mapped) name
        if (c.device != nullptr) {
            // The full mapped path is appended to the device: device /t/device and target
            // /t/ns12_2 give /t/device/t/ns12_2/file.
            EXPECT_TRUE(run("cmp -s '" + src + "/file' '" + device + to + "/file'")) << err;
        }
    }
}

TEST_F(AsmDispatch, SymbolicLinksKeepTheOwnerTheyWereMadeWithWhenAsked)
{
    if (geteuid() != 0) GTEST_SKIP() << "owners are set as root only";
    ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
    put(src + "/target", "x");
    ASSERT_EQ(symlink("target", (src + "/link").c_str()), 0);
    ASSERT_EQ(lchown((src + "/link").c_str(), 65534, 65534), 0);
    std::vector<char> stream = save(src);
    for (int skip : {0, 1}) {
        // When set, the link stays with the user who runs the recover, which is root here, so uid
        // 0 instead of 65534.
        set_skip_symlink_owner(skip);
        std::string to = dir.file("to" + std::to_string(skip));
        EXPECT_EQ(recover(stream, src, to), ASMFILE_GOOD);
        struct stat st;
        ASSERT_EQ(lstat((to + "/link").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, skip ? 0u : 65534u) << skip;
        ASSERT_EQ(stat((to + "/target").c_str(), &st), 0);
        // Changing the owner through the link instead of on it would show up as 65534 on the
        // target file.
        EXPECT_EQ(st.st_uid, 0u) << "the file it points to keeps its owner";
    }
    set_skip_symlink_owner(0);
}

// Answers of the prompt, in turn; counted.
std::string Answers;
int Asked = 0;
// Asked counts questions beyond the prepared answers too. Those get 'E', so a code path that asks
// too often ends instead of looping.
char next_answer(const char *)
{
    int i = Asked++;
    return i < (int)Answers.size() ? Answers[i] : 'E';
}

// A result of -1 means do not recover, 1 means go ahead under the same name, and 0 means go ahead
// under a new name.
TEST_F(AsmDispatch, ConflictAnswersAreStoredUpperCaseAndAskedAgainLowerCase)
{
    std::string a = dir.file("a");
    struct row {
        const char *answers; // the prompt's answers
        char stored;         // the answer in force before the first conflict
        int first, second;   // results of two conflicts in turn
        // For "xN" the x is rejected and N is read within the first conflict. N is then kept, so
        // the second conflict asks nothing: two questions in all.
        int asked;           // questions asked over both
    } rows[] = {
        {"n", 0, -1, -1, 2},  // lower case: the next conflict asks again (and gets E)
        {"N", 0, -1, -1, 1},  // upper case: every later conflict without asking
        {"xN", 0, -1, -1, 2}, // anything else asks again
        {"E", 0, -1, -1, 2},  {"", 'N', -1, -1, 0}, {"", 'O', 1, 1, 0},
    };
    Asm_conflict_prompt = next_answer;
    for (const row &r : rows) {
        put(a, "exists\n");
        Answers = r.answers;
        Asked = 0;
        asm_t *t = get_asm_t_varp();
        t->reply = r.stored;
        // Points the conflict code at the stored reply, where an upper-case answer is kept between
        // the two calls.
        t->reply_ptr = &t->reply;
        uca u = {};
        u.catype = UCA_UNIX;
        u.u.ux.ua.type = 1;
        char *p = strdup(a.c_str());
        EXPECT_EQ(resolve_name_conflict(&p, &u), r.first) << r.answers;
        EXPECT_EQ(resolve_name_conflict(&p, &u), r.second) << r.answers;
        EXPECT_EQ(Asked, r.asked) << r.answers;
        EXPECT_STREQ(p, a.c_str()) << "the name stays";
        free(p);
        // Even with 'O' the resolver only decides. The old file must still be there afterwards,
        // because the recover may yet fail.
        EXPECT_EQ(get(a), "exists\n") << "a regular file is only replaced when the new one is whole";
    }
    // R: with a and a.R there, the name becomes a.R.R
    put(a + ".R", "exists too\n");
    get_asm_t_varp()->reply = 'R';
    uca u = {};
    u.catype = UCA_UNIX;
    u.u.ux.ua.type = 1;
    char *p = strdup(a.c_str());
    // The name is replaced through the pointer, which is why it has to come from strdup and is
    // freed through p afterwards.
    EXPECT_EQ(resolve_name_conflict(&p, &u), 0);
    EXPECT_EQ(std::string(p), a + ".R.R");
    free(p);
    Asm_conflict_prompt = nullptr;
    // without a prompt the file is not recovered
    get_asm_t_varp()->reply = 'n';
    p = strdup(a.c_str());
    EXPECT_EQ(resolve_name_conflict(&p, &u), -1);
    free(p);
}

TEST_F(AsmDispatch, ACutStreamNeverRecoversAsComplete)
{
    ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
    put(src + "/first", std::string(20000, 'f'));
    put(src + "/second", "second\n");
    std::vector<char> stream = save(src);
    int i = 0;
    // The cuts run from inside the first header to the final word. Dropping the last 4 bytes
    // removes only the end marker: all files are whole, and yet the run has to fail, since nothing
    // says that the stream was complete.
    for (size_t cut :
         {size_t(10), stream.size() / 3, stream.size() / 2, stream.size() - 8, stream.size() - 4}) {
        std::vector<char> part(stream.begin(), stream.begin() + (long)cut);
        XDR x;
        __krzm_xdrmem_create(&x, part.data(), (unsigned)part.size(), XDR_DECODE);
        asm_t *t = get_asm_t_varp();
        t->mode = 'r';
        t->reply = 'N';
        t->reply_ptr = &t->reply;
        // Each cut gets a fresh target, so leftovers of a shorter cut cause no name conflicts.
        ASSERT_EQ(asm_set_map_path(src.c_str(), dir.file("cut" + std::to_string(i++)).c_str()), 1);
        asm_rcv_ctx c = {&x, nullptr, 0, nullptr};
        EXPECT_EQ(asm_recover_stream(&c, nullptr), ASMFILE_FAILED) << "cut at " << cut;
        xdr_destroy(&x);
    }
}

TEST_F(AsmDispatch, RelocatedNamesMayNotClimbOutOfTheRecoverFolder)
{
    // Refusal goes by depth below the prefix. In /a/s/../../x the parts go one down, one up and
    // one more up, which leaves the folder: result 0 and the name unchanged. /a/s/../x comes back
    // only to the folder itself and is mapped with its dots kept.
    struct row {
        const char *from, *name;
        int mapped;
        const char *after;
    } rows[] = {
        {"/a", "/a/x", 1, "/b/x"},
        {"/a", "/a", 1, "/b"},
        {"/a", "/a/", 1, "/b/"},
        // a sibling whose name begins with the prefix is no part of it
        {"/a", "/ab/x", 1, "/ab/x"},
        {"/data", "/database/x", 1, "/database/x"},
        {"/data", "/data.old/x", 1, "/data.old/x"},
        {"/data/", "/data/x", 1, "/b/x"},
        {"/data/", "/database/x", 1, "/database/x"},
        {"/", "/x/y", 1, "/b/x/y"},
        {"/a", "/a/../x", 0, "/a/../x"},
        {"/a", "/a/s/../../x", 0, "/a/s/../../x"},
        {"/a", "/a/s/../x", 1, "/b/s/../x"},
        {"/a", "/c/x", 1, "/c/x"},
    };
    for (const row &r : rows) {
        // The target is /b in every row, so after depends on from and name alone.
        ASSERT_EQ(asm_set_map_path(r.from, "/b"), 1);
        char *p = strdup(r.name);
        EXPECT_EQ(map_path(&p, 1), r.mapped) << r.from << " " << r.name;
        EXPECT_STREQ(p, r.after) << r.from << " " << r.name;
        free(p);
    }
    // A prefix without a target maps nothing: the call succeeds and the name stays as it was.
    ASSERT_EQ(asm_set_map_path("/a", nullptr), 1);
    char *p = strdup("/a/x");
    EXPECT_EQ(map_path(&p, 1), 1);
    EXPECT_STREQ(p, "/a/x");
    free(p);
}

// A relocation of one folder recovers that folder whole and nothing of a
// sibling whose name begins with the folder's: no name of it is moved to
// beside the recover folder.
TEST_F(AsmDispatch, ARelocatedFolderLeavesItsSiblingPrefixAlone)
{
    ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
    // /database and /data.old both begin with the text /data without lying inside that folder.
    for (const char *d : {"/data", "/data/sub", "/database", "/data.old"})
        ASSERT_EQ(mkdir((src + d).c_str(), 0755), 0);
    put(src + "/data/f", "in data\n");
    put(src + "/data/sub/g", "deeper\n", 0600);
    ASSERT_EQ(setxattr((src + "/data/sub/g").c_str(), "user.k", "v", 1, 0), 0);
    put(src + "/database/x", "sibling\n");
    put(src + "/data.old/y", "other sibling\n");
    std::vector<char> stream = save(src);
    // Set up by hand because only /data is relocated and the status of the run is not part of this
    // test.
    XDR x;
    __krzm_xdrmem_create(&x, stream.data(), (unsigned)stream.size(), XDR_DECODE);
    asm_t *t = get_asm_t_varp();
    t->mode = 'r';
    t->reply = 'N';
    t->reply_ptr = &t->reply;
    ASSERT_EQ(asm_set_map_path((src + "/data").c_str(), dest.c_str()), 1);
    asm_rcv_ctx c = {&x, nullptr, 0, nullptr};
    asm_recover_stream(&c, nullptr);
    xdr_destroy(&x);
    EXPECT_TRUE(run("diff -r '" + src + "/data' '" + dest + "'"));
    EXPECT_EQ(listing(dest), listing(src + "/data"));
    EXPECT_EQ(sh("cd '" + dest + "' && getfattr -R -d -m - . 2>/dev/null"),
              sh("cd '" + src + "/data' && getfattr -R -d -m - . 2>/dev/null"));
    // A plain text replacement of the prefix would turn /database/x into the target's name
    // followed by base/x, so these two names beside the target must not exist.
    for (const char *beside : {"base", ".old"})
        EXPECT_FALSE(access((dest + beside).c_str(), F_OK) == 0) << dest + beside;
}

TEST_F(AsmDispatch, AHardLinkIntoThePartNotRecoveredIsNotLinkedToTheLiveFile)
{
    ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((src + "/sub").c_str(), 0755), 0);
    put(src + "/outer", "two names\n");
    // The inode has one name outside the relocated folder and one inside, so the link partner of
    // sub/inner is not among the recovered files.
    ASSERT_EQ(link((src + "/outer").c_str(), (src + "/sub/inner").c_str()), 0);
    put(src + "/sub/plain", "plain\n");
    std::vector<char> stream = save(src);
    XDR x;
    __krzm_xdrmem_create(&x, stream.data(), (unsigned)stream.size(), XDR_DECODE);
    asm_t *t = get_asm_t_varp();
    t->mode = 'r';
    t->reply = 'N';
    t->reply_ptr = &t->reply;
    ASSERT_EQ(asm_set_map_path((src + "/sub").c_str(), dest.c_str()), 1);
    std::string only = src + "/sub/";
    // The list of prefixes ends with a null pointer and points into only, which has to live until
    // the run is over.
    const char *const prefixes[] = {only.c_str(), nullptr};
    asm_rcv_ctx c = {&x, nullptr, 0, nullptr};
    asm_recover_stream(&c, prefixes);
    xdr_destroy(&x);
    EXPECT_EQ(get(dest + "/plain"), "plain\n");
    struct stat st;
    ASSERT_EQ(stat((src + "/outer").c_str(), &st), 0);
    // The live file had two names before the run. A link made from the recover folder would raise
    // the count to 3.
    EXPECT_EQ(st.st_nlink, 2u) << "nothing in the recover folder is a name of the live file";
}

TEST_F(AsmDispatch, TheSizeCheckReadsTheNewFileEntryOfEachLayout)
{
    // A 32-bit field cannot hold large sizes, so the entry's two words supply the rest. Field 5
    // with words 5 and 1 gives 1 * 2^32 + 5. With words 1 and 5 the second is the low half and the
    // size is the same. In the third row only 5 bytes arrived, hence the warning.
    struct row {
        unsigned long catype;
        uint32_t field, w0, w1; // the 32-bit size field and the entry's two words
        uint64_t arrived;
        int status;
    } rows[] = {
        {CATYPE_UNIX_2, 5, 5, 1, (1ull << 32) + 5, ASMFILE_GOOD}, // first word equals the field: low half
        {CATYPE_UNIX_4, 5, 1, 5, (1ull << 32) + 5, ASMFILE_GOOD}, // second word equals it: the reverse
        {CATYPE_UNIX_2, 5, 5, 1, 5, ASMFILE_WARNING},
        {CATYPE_UNIX_2, 7, 5, 1, 7, ASMFILE_GOOD}, // neither: the saved size
        {CATYPE_UNIX_3, 9, 5, 1, 9, ASMFILE_GOOD},
        {CATYPE_FSATTR, 9, 3, 2, (2ull << 32) + 3, ASMFILE_GOOD}, // other layouts: low word first
    };
    std::string f = dir.file("sized");
    for (const row &r : rows) {
        // Four zero bytes serve as the checksum word that is still to be read after the data.
        char sum[4] = {};
        XDR x;
        __krzm_xdrmem_create(&x, sum, sizeof sum, XDR_DECODE);
        sfhead h = {};
        h.sf_magic = SF_MAGIC3;
        // Borrowed from f, as n is by the attributes below, so neither h nor u may be released
        // with its free routine.
        h.sf_saverec.sr_filename = &f[0];
        h.sf_saverec.sr_catype = r.catype;
        nunixfileid n = {{r.w0, r.w1}};
        uca u = {};
        u.catype = UCA_UNIX;
        u.u.ux.ua.type = 1;
        u.u.ux.ua.mode = 0100644;
        u.u.ux.ua.size = r.field;
        u.u.ux.ua.ext.exttype = 5;
        u.u.ux.ua.ext.nfe = &n;
        asm_rcv_ctx c = {&x, nullptr, 0, nullptr};
        asm_rcvfile rf = asm_rcvfile_init(f.c_str(), -1);
        rf.ctx = &c;
        // No data is moved: the offset alone says how many bytes are taken to have arrived, which
        // lets sizes beyond 4 GiB be tested.
        rf.f.offset = r.arrived;
        // Keeps attributes from being applied, since no file was created under this name and the
        // descriptor is -1.
        rf.noattrs = 1;
        default_recover_fini(&c, &h, &u, &rf, 0);
        EXPECT_EQ(rf.f.status, r.status) << std::hex << r.catype << " " << r.arrived;
        asm_rcvfile_free(&rf);
        xdr_destroy(&x);
    }
}

TEST_F(AsmDispatch, UnderARelocationNothingIsRecoveredOutsideIt)
{
    ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((src + "/sub").c_str(), 0755), 0);
    put(src + "/sub/moved", "moved\n");
    put(src + "/left", "left behind\n");
    std::vector<char> stream = save(src);
    // Removed after the save, so if the run recovered it in place the file would be back and the
    // last check would fail.
    ASSERT_EQ(unlink((src + "/left").c_str()), 0);
    // A file left out because it lies outside the mapping is no failure; the status stays good.
    EXPECT_EQ(recover(stream, src + "/sub", dest), ASMFILE_GOOD);
    EXPECT_EQ(get(dest + "/moved"), "moved\n");
    EXPECT_FALSE(run("test -e '" + src + "/left'"))
        << "a name outside the moved part is not recovered in place";
}

TEST_F(AsmDispatch, CreatedirsMakesTheMissingFoldersAbove)
{
    std::string base = dir.path();
    // The result is 1 when a folder had to be made. base/a/b/c makes a and a/b but not c, so
    // base/a/b/d finds everything there and gives 0. The slash at the end of base/e/f/ makes f a
    // folder to create as well. A name without a slash has nothing above it.
    struct row {
        std::string path;
        int result;
    } rows[] = {
        {"plain", 0}, {base + "/x", 0}, {base + "/a/b/c", 1}, {base + "/a/b/d", 0}, {base + "/e/f/", 1},
    };
    for (row &r : rows) {
        std::string copy = r.path;
        EXPECT_EQ(createdirs(&copy[0]), r.result) << r.path;
        // The routine gets a writable buffer and may change it while working, but has to hand it
        // back as it was.
        EXPECT_EQ(copy, r.path);
    }
    struct stat st;
    ASSERT_EQ(stat((base + "/a/b").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    ASSERT_EQ(stat((base + "/e/f").c_str(), &st), 0);
}

TEST_F(AsmDispatch, AFolderInTheWayOfAFileUnderOverwriteFailsThatFileAlone)
{
    bool acl = false;
    ASSERT_NO_FATAL_FAILURE(make_tree(src, &acl));
    std::vector<char> stream = save(src);
    ASSERT_EQ(mkdir(dest.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dest + "/regular").c_str(), 0755), 0);
    // With a file inside, the folder cannot be removed by a plain rmdir, so overwriting has to
    // fail.
    put(dest + "/regular/inside", "in the way\n");
    // The counter runs on across the tests of a process, so only the difference is checked.
    uint32_t before = get_asm_t_varp()->failed_files;
    int fd = open(dir.file("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Standard error is sent to a file for the run. The duplicate kept here is what puts it back,
    // and that must happen before the checks so that their messages reach the terminal.
    int saved = dup(2);
    dup2(fd, 2);
    int r = recover(stream, src, dest, 'Y');
    dup2(saved, 2);
    close(saved);
    close(fd);
    // the answer said overwrite, the folder cannot go: a failure, not a quiet skip
    EXPECT_EQ(r, ASMFILE_WARNING);
    EXPECT_NE(get(dir.file("stderr")).find("cannot overwrite directory with a file"), std::string::npos);
    EXPECT_EQ(get_asm_t_varp()->failed_files, before + 1);
    EXPECT_EQ(get(dest + "/regular/inside"), "in the way\n");
    // Leaves out regular, the one name that failed; everything else must have been recovered as if
    // nothing had been in the way.
    EXPECT_TRUE(run("diff -r --no-dereference -x fifo -x chardev -x blockdev -x regular '" + src + "' '" +
                    dest + "'"));
}

TEST_F(AsmDispatch, FailedFilesCountInTheSlotTheRetrievalSets)
{
    bool acl = false;
    ASSERT_NO_FATAL_FAILURE(make_tree(src, &acl));
    std::vector<char> stream = save(src);
    ASSERT_EQ(mkdir(dest.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dest + "/empty").c_str(), 0755), 0);
    put(dest + "/empty/inside", "in the way\n");
    // While the slot points here, a failed file is counted in this variable and not in
    // failed_files. The slot must be set back to null before the variable goes out of scope.
    uint64_t counted = 0;
    uint32_t own = get_asm_t_varp()->failed_files;
    *asm_failed_counter() = &counted;
    int fd = open(dir.file("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int saved = dup(2);
    dup2(fd, 2);
    EXPECT_EQ(recover(stream, src, dest, 'Y'), ASMFILE_WARNING);
    dup2(saved, 2);
    close(saved);
    close(fd);
    *asm_failed_counter() = nullptr;
    EXPECT_EQ(counted, 1u);
    // The thread's own counter has to stand still, or the file would have been counted twice.
    EXPECT_EQ(get_asm_t_varp()->failed_files, own);
}

TEST_F(AsmDispatch, EntriesOfTheRetrievalReadPastFilesAndRefuseMissingArguments)
{
    bool acl = false;
    ASSERT_NO_FATAL_FAILURE(make_tree(src, &acl));
    std::vector<char> stream = save(src);
    // Missing arguments give a failure status before anything is read.
    EXPECT_EQ(recover_save_file(nullptr, nullptr, nullptr), ASMFILE_FAILED);
    // every file of the stream is read past, to its end header
    XDR x;
    __krzm_xdrmem_create(&x, stream.data(), (unsigned)stream.size(), XDR_DECODE);
    int files = 0;
    for (;;) {
        sfhead h = {};
        ASSERT_TRUE(xdr_sfhead(&x, &h));
        if (!h.sf_more) {
            sfhead_free(&h);
            break;
        }
        // skip_save_file expects the header to be read already and leaves the stream at the next
        // one, which the following turn of the loop depends on.
        EXPECT_EQ(skip_save_file(&x, 1, (h.sf_magic & ~4ul) != SF_MAGIC1), 1) << h.sf_saverec.sr_filename;
        sfhead_free(&h);
        files++;
    }
    EXPECT_EQ(xdr_getpos(&x), stream.size());
    xdr_destroy(&x);
    // The tree has 16 entries with its root, and two devices more when run as root.
    EXPECT_GE(files, 15);
    // a stream cut inside a file's data is a read error
    std::vector<char> cut(stream.begin(), stream.begin() + stream.size() / 2);
    __krzm_xdrmem_create(&x, cut.data(), (unsigned)cut.size(), XDR_DECODE);
    // Three outcomes are kept apart: 1 goes on, 0 is a read error inside a file, and -1 is a
    // header that failed or the end marker. Only 0 passes, so the cut at half the stream has to
    // fall into a file's data.
    int ok = 1;
    while (ok) {
        sfhead h = {};
        if (!xdr_sfhead(&x, &h) || !h.sf_more) {
            sfhead_free(&h);
            ok = -1;
            break;
        }
        ok = skip_save_file(&x, 1, (h.sf_magic & ~4ul) != SF_MAGIC1);
        sfhead_free(&h);
    }
    EXPECT_EQ(ok, 0);
    xdr_destroy(&x);
}

} // namespace

// A recover run by nobody under an access mode: the private file of root is
// refused with the mode's indication and its data passed over, the file
// after it is recovered equal.
TEST_F(AsmDispatch, ARefusedFileIsPassedOverAndTheNextOneRecovered)
{
    if (geteuid() != 0 || getpwnam("nobody") == nullptr) GTEST_SKIP() << "needs root and the user nobody";
    // The caller's identity is read once per process, and the children inherit it.
    if (!kptest::in_fresh_process()) return;
    struct row {
        int access_mode;
        const char *indication;
    } rows[] = {
        {1, "Permission denied for recover of `"},
        {2, "Permission denied for recover of `"},
        {3, "' -- must be owner"},
    };
    // The child runs as nobody, who has to be able to pass through every folder above the files;
    // an ordinary private temporary folder would stop it.
    kptest::tempdir reach{kptest::tempdir::reachable};
    std::string from = reach.file("src");
    ASSERT_EQ(mkdir(from.c_str(), 0755), 0);
    put(from + "/a_private", "root alone reads this\n", 0600);
    put(from + "/b_shared", std::string(30000, 'b'), 0644);
    // Access mode 3 asks for the owner, so the shared file must belong to the user the child
    // becomes; 65534 is used for both.
    ASSERT_EQ(chown((from + "/b_shared").c_str(), 65534, 65534), 0);
    std::vector<char> stream = save(from);
    for (const row &r : rows) {
        std::string out = reach.file("out" + std::to_string(r.access_mode));
        ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
        // The child has to create dest in here after giving up root.
        ASSERT_EQ(chown(out.c_str(), 65534, 65534), 0);
        std::string err = reach.file("err" + std::to_string(r.access_mode));
        // Text still buffered at the fork would be written by both processes.
        fflush(stderr);
        pid_t pid = fork();
        if (pid == 0) {
            int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            // The order matters: groups and group id can be changed only while still root, so
            // setuid comes last. A failure exits with 99, which no recover status in this test
            // equals.
            if (fd < 0 || dup2(fd, 2) < 0 || setgroups(0, nullptr) != 0 || setgid(65534) != 0 ||
                setuid(65534) != 0)
                _exit(99);
            get_asm_t_varp()->access_mode = r.access_mode;
            int result = recover(stream, from, out + "/dest");
            fflush(stderr);
            // The recover status becomes the exit code. _exit skips the parent's exit handlers, so
            // the buffer has to be flushed by hand first.
            _exit(result);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), ASMFILE_WARNING) << get(err);
        EXPECT_NE(get(err).find(r.indication), std::string::npos) << get(err);
        // The exact output says two things: a_private is missing, and b_shared, which comes after
        // it in the stream, is equal.
        EXPECT_EQ(sh("diff -r '" + from + "' '" + out + "/dest'"), "Only in " + from + ": a_private\n");
        EXPECT_EQ(sh("stat -c '%a %u %s' '" + out + "/dest/b_shared'"), "644 65534 30000\n");
    }
}
