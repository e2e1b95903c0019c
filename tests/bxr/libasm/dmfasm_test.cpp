// The data-migration module over the stand-in backup interface library:
// migrated files keep their migration metadata and resident data through a
// save and a recover (holes as relative offsets, a 7 GiB hole cut into
// offsets that fit their words), offline files carry metadata alone, data
// before metadata and a verify are refused, and missing libraries or
// functions are clear errors that leave the file with a warning.
#include "bxr/lib/sfhead.h"
#include "bxr/lib/storage/clientattr.h"
#include "bxr/lib/storage/unixattr.h"
#include "bxr/libasm/asdf.h"
#include "bxr/libasm/asm_t.h"
#include "bxr/libasm/asmdispatch.h"
#include "bxr/libasm/asmrcvops.h"
#include "bxr/libasm/asmsave.h"
#include "bxr/libasm/asmsv.h"
#include "bxr/libasm/asmwalk.h"
#include "bxr/libasm/dmfasm.h"
#include "rpc/lib/xdr_untyped.h"
#include "tests/support/fdcapture.h"
#include "tests/support/tempdir.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace
{

const std::string Dmf_dir = std::string(KP_PLATFORM_LIBDIR) + "/dmf";

void put(const std::string &p, const std::string &text)
{
    std::ofstream(p, std::ios::binary) << text;
}

// A file that cannot be opened gives an empty string, so an absent file and an empty one look the
// same to the caller.
std::string get(const std::string &p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Any failure gives "(none)": the attribute is missing, the file is absent, or the value is longer
// than the 4096-byte buffer. An attribute that exists but is empty gives an empty string instead.
std::string attr(const std::string &p, const char *name)
{
    char buf[4096];
    ssize_t n = getxattr(p.c_str(), name, buf, sizeof buf);
    return n >= 0 ? std::string(buf, (size_t)n) : std::string("(none)");
}

// Saves the tree at root into memory and returns exactly the bytes written, closed by the end word
// that recover and sections stop at. The memory stream does not grow, so all a test saves has to
// fit in 16 MiB; holes cost next to nothing.
std::vector<char> save(const std::string &root)
{
    std::vector<char> stream(16 << 20);
    XDR x;
    __krzm_xdrmem_create(&x, stream.data(), (unsigned)stream.size(), XDR_ENCODE);
    asm_sv sv;
    asm_sv_init(&sv);
    asm_save_ctx ctx{};
    ctx.xdrs = &x;
    sv.ctx = &ctx;
    sv.vec.asdf = 1;
    asm_t *t = get_asm_t_varp();
    t->mode = 's';
    t->cwd[0] = '\0';
    std::string path = root;
    // asm_save takes a null-terminated list of writable strings, hence the copy of root in path,
    // which has to outlive the call.
    char *list[] = {&path[0], nullptr};
    char old[4096];
    EXPECT_NE(getcwd(old, sizeof old), nullptr);
    asm_save(&sv, list);
    // The working directory belongs to the whole process, so it is put back here for the code that
    // follows; t->cwd outlives this call too and is emptied both before and after the save.
    EXPECT_EQ(chdir(old), 0);
    t->cwd[0] = '\0';
    asm_sv_free_entries(&sv);
    // A zero word where the next record's sf_more would stand means "no more files". Without it a
    // reader would run off the end of the stream looking for another header.
    int32_t end = 0;
    EXPECT_TRUE(__krzm_xdr_int32_t(&x, &end));
    // The trim to the written length matters beyond saving memory: recover compares its final read
    // position with stream.size().
    stream.resize(xdr_getpos(&x));
    xdr_destroy(&x);
    return stream;
}

// Replays a stream made by save, with saved names under from mapped to the same names under to,
// and returns the result of asm_recover_stream.
int recover(std::vector<char> &stream, const std::string &from, const std::string &to, char mode = 'r')
{
    XDR x;
    __krzm_xdrmem_create(&x, stream.data(), (unsigned)stream.size(), XDR_DECODE);
    asm_t *t = get_asm_t_varp();
    t->mode = mode;
    t->reply = 'N';
    t->reply_ptr = &t->reply;
    EXPECT_EQ(asm_set_map_path(from.c_str(), to.c_str()), 1);
    asm_rcv_ctx c = {&x, nullptr, 0, nullptr};
    int r = asm_recover_stream(&c, nullptr);
    // Every byte must be consumed, whatever the result for the single files: a handler that reads
    // too little or too much of its section shows up here.
    EXPECT_EQ(xdr_getpos(&x), stream.size());
    xdr_destroy(&x);
    // The mapping is not tied to this stream, so it is cleared before a later recover can pick it
    // up.
    asm_set_map_path(nullptr, nullptr);
    return r;
}

struct section {
    uint32_t typevers;
    // Body bytes, counting the offset word of a data section: the five bytes of "tail!" make a
    // length of 9.
    uint32_t length;
    uint32_t reloff; // first word of a data section
};

std::map<std::string, uint32_t> Types; // saved type words of the last parse, by name

// The sections of every file of the stream, by saved name (the type words in Types).
std::map<std::string, std::vector<section>> sections(std::vector<char> &stream)
{
    // Types describes one stream only, so names left from an earlier parse must not linger.
    Types.clear();
    std::map<std::string, std::vector<section>> out;
    XDR x;
    __krzm_xdrmem_create(&x, stream.data(), (unsigned)stream.size(), XDR_DECODE);
    asm_t *t = get_asm_t_varp();
    for (;;) {
        sfhead h = {};
        // An undecodable header ends the parse just as the end word does, so a damaged stream
        // yields the files read so far and no error. Tests notice it through the sections they
        // then miss.
        if (!xdr_sfhead(&x, &h) || !h.sf_more) {
            sfhead_free(&h);
            break;
        }
        // The name is copied because sfhead_free releases the record before the sections are read,
        // and it is still needed as the key for each of them.
        std::string name = h.sf_saverec.sr_filename != nullptr ? h.sf_saverec.sr_filename : "";
        uca u = {};
        if (uca_get(&h.sf_saverec, &u) == 1) Types[name] = u.u.ux.ua.type;
        __krzm_xdr_free(xdr_unixattr_proc, &u.u.ux.ua);
        sfhead_free(&h);
        for (;;) {
            asdf_hdr *hdr = nullptr;
            char *body = nullptr;
            uint32_t size = 0;
            if (!asdf_read_section(&x, 1, 0, &hdr, t, &body, &size)) return out;
            // The end section is not recorded, so a file's list holds content sections alone and a
            // test can demand that all of them are metadata.
            if (ASDF_TYPE(hdr->typevers) == ASDF_END) break;
            uint32_t w = 0;
            // The word is in network byte order. It is an offset only in data sections; for others
            // it is just the first four body bytes, and a body shorter than that gives 0.
            if (hdr->length >= 4) memcpy(&w, body, 4);
            out[name].push_back({hdr->typevers, hdr->length, ntohl(w)});
        }
        // The checksum follows the file's end section and has to be read, though its result is not
        // tested, or the next header would be decoded from the wrong place.
        uint32_t sum = 0;
        xdr_checksum(&x, &sum);
    }
    xdr_destroy(&x);
    return out;
}

class DmfAsm : public ::testing::Test
{
  protected:
    kptest::tempdir dir;
    // Both initialisers use dir, so dir must stay declared above them. Only src is created in
    // SetUp; dest comes into being through the recover.
    std::string src = dir.file("src"), dest = dir.file("dest");
    void SetUp() override
    {
        setenv(DMF_HANDLE_LIBDIR_SETTING, Dmf_dir.c_str(), 1);
        setenv(DMF_BAPI_LIBDIR_SETTING, Dmf_dir.c_str(), 1);
        dmf_reset_for_tests();
        ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
        // This directive hands every file in src to dmfasm. It is itself part of the tree, so it
        // is saved, recovered and counted along with the test's own files.
        put(src + "/.bxr", "dmfasm : *\n");
    }
    void TearDown() override
    {
        unsetenv(DMF_HANDLE_LIBDIR_SETTING);
        unsetenv(DMF_BAPI_LIBDIR_SETTING);
        dmf_reset_for_tests();
        get_asm_t_varp()->mode = 0;
    }
    // Tries a real attribute in the test's own folder, because support depends on the file system
    // there. The probe is removed again so that it does not become part of the saved tree.
    bool xattrs_here()
    {
        std::string p = src + "/probe";
        put(p, "");
        bool ok = setxattr(p.c_str(), "user.probe", "1", 1, 0) == 0;
        unlink(p.c_str());
        return ok;
    }
};

TEST_F(DmfAsm, MigratedFilesKeepTheirMetadataAndResidentData)
{
    if (!xattrs_here()) GTEST_SKIP() << "no user extended attributes here";
    std::string resident;
    // The pattern repeats every 23 bytes, which divides no power of two: data misplaced by 4096
    // bytes is off by two letters and fails the comparison.
    for (int i = 0; i < 150000; i++)
        resident += (char)('a' + i % 23);
    put(src + "/resident", resident);
    ASSERT_EQ(setxattr((src + "/resident").c_str(), "user.dmf.meta", "tape7:slot3", 11, 0), 0);
    // data, a hole of 1 MiB, data
    int fd = open((src + "/holey").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0640);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, "head", 4, 0), 4);
    ASSERT_EQ(pwrite(fd, "tail", 4, 1 << 20), 4);
    close(fd);
    ASSERT_EQ(setxattr((src + "/holey").c_str(), "user.dmf.meta", "disk2", 5, 0), 0);
    // offline: its data is elsewhere, only its size and metadata are here
    fd = open((src + "/offline").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 1 << 20), 0);
    close(fd);
    ASSERT_EQ(setxattr((src + "/offline").c_str(), "user.dmf.offline", "1", 1, 0), 0);
    ASSERT_EQ(setxattr((src + "/offline").c_str(), "user.dmf.meta", "vault", 5, 0), 0);

    std::vector<char> stream = save(src);
    auto secs = sections(stream);
    // the offline file: only metadata sections follow its record
    ASSERT_FALSE(secs[src + "/offline"].empty());
    for (const section &s : secs[src + "/offline"])
        EXPECT_EQ(s.typevers, DMF_METADATA_TYPEVERS);
    // The order matters on recover: dmf_recover_data refuses data for a file whose metadata has
    // not been read.
    EXPECT_EQ(secs[src + "/resident"].front().typevers, DMF_METADATA_TYPEVERS) << "metadata before the data";

    kptest::fdcapture err(2, dir.file("err"));
    int r = recover(stream, src, dest);
    std::string text = err.finish();
    ASSERT_EQ(r, ASMFILE_GOOD) << text;
    EXPECT_EQ(get(dest + "/resident"), resident);
    // Holes read as zeros, so this proves the content only; the block count further down proves
    // that the hole was not filled in.
    EXPECT_EQ(get(dest + "/holey"), get(src + "/holey"));
    EXPECT_EQ(attr(dest + "/resident", "user.dmf.meta"), "tape7:slot3");
    EXPECT_EQ(attr(dest + "/holey", "user.dmf.meta"), "disk2");
    EXPECT_EQ(attr(dest + "/offline", "user.dmf.meta"), "vault");
    EXPECT_EQ(attr(dest + "/offline", "user.dmf.offline"), "1");
    struct stat st;
    ASSERT_EQ(stat((dest + "/offline").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 1 << 20);
    EXPECT_LT(st.st_blocks * 512, 1 << 20) << "nothing of an offline file is written";
    ASSERT_EQ(stat((dest + "/holey").c_str(), &st), 0);
    EXPECT_LT(st.st_blocks * 512, 1 << 20) << "the hole stays a hole";
}

TEST_F(DmfAsm, ASevenGibHoleIsCarriedInOffsetsThatFitTheirWords)
{
    int fd = open((src + "/big").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // 7 GiB is 0x1c0000000 and needs 33 bits, while an offset word has 32. The cast comes before
    // the shift so that the shift is done in off_t.
    const off_t hole = (off_t)7 << 30;
    ASSERT_EQ(pwrite(fd, "tail!", 5, hole), 5);
    close(fd);
    std::vector<char> stream = save(src);
    std::vector<section> data;
    // The map needs a name of its own: looping directly over an element of the returned temporary
    // would leave the loop with a destroyed vector.
    auto all = sections(stream);
    for (const section &s : all[src + "/big"])
        if (s.typevers == 0x0100) data.push_back(s);
    // The hole is split as 3 + 3 + 1 GiB, that is 0xc0000000 twice and then 0x40000000. The first
    // two sections hold nothing but their offset word, length 4; the last adds the five bytes of
    // "tail!", length 9.
    ASSERT_EQ(data.size(), 3u);
    EXPECT_EQ(data[0].length, 4u);
    EXPECT_EQ(data[0].reloff, 0xc0000000u);
    EXPECT_EQ(data[1].length, 4u);
    EXPECT_EQ(data[1].reloff, 0xc0000000u);
    EXPECT_EQ(data[2].length, 9u);
    EXPECT_EQ(data[2].reloff, 0x40000000u);
}

TEST_F(DmfAsm, DataBeforeMetadataAndVerifyAreRefused)
{
    asm_rcvfile rf = asm_rcvfile_init("f", -1);
    dmf_note_recover_file("f");
    // A well-formed data body, a zero relative offset and four bytes of data, so the refusal comes
    // from the missing metadata and not from the body.
    char body[8] = {0, 0, 0, 0, 'd', 'a', 't', 'a'};
    kptest::fdcapture err(2, dir.file("err"));
    dmf_recover_data(&rf, body, sizeof body);
    dmf_verify_data(&rf, body, sizeof body);
    std::string text = err.finish();
    EXPECT_NE(text.find("Internal dmfasm error, metadata unread. File f not recovered"), std::string::npos);
    EXPECT_NE(text.find("Dmfasm verify data is not implemented"), std::string::npos);
    EXPECT_EQ(rf.f.status, ASMFILE_WARNING);
    asm_rcvfile_free(&rf);
}

TEST_F(DmfAsm, MissingLibrariesOrFunctionsAreClearErrors)
{
    put(src + "/file", "data\n");
    // A null folder stands for the working Dmf_dir, so each row breaks one library only.
    // "handle_as_bapi" is a marker and not a path; the loop replaces it with the fake folder.
    struct {
        const char *handle_dir;
        const char *bapi_dir;
        const char *says;
    } rows[] = {
        {"/nonexistent", nullptr, "Cannot open the data-migration library /nonexistent/libhandle.so"},
        {nullptr, "/nonexistent", "Cannot open the data-migration library /nonexistent/libbapi.so"},
        // a library that is there but is not the backup interface: its first function is missing
        {nullptr, "handle_as_bapi", "has no function BapiBkpFileClose"},
    };
    std::string fake = dir.file("fake");
    ASSERT_EQ(mkdir(fake.c_str(), 0755), 0);
    ASSERT_EQ(symlink((Dmf_dir + "/libhandle.so").c_str(), (fake + "/libbapi.so").c_str()), 0);
    for (const auto &r : rows) {
        // Every row starts from a reset, so that the libraries are looked up anew in that row's
        // folders.
        dmf_reset_for_tests();
        setenv(DMF_HANDLE_LIBDIR_SETTING, r.handle_dir != nullptr ? r.handle_dir : Dmf_dir.c_str(), 1);
        const char *b = r.bapi_dir == nullptr                       ? Dmf_dir.c_str()
                        : strcmp(r.bapi_dir, "handle_as_bapi") == 0 ? fake.c_str()
                                                                    : r.bapi_dir;
        setenv(DMF_BAPI_LIBDIR_SETTING, b, 1);
        kptest::fdcapture err(2, dir.file("err"));
        std::vector<char> stream = save(src);
        std::string text = err.finish();
        EXPECT_NE(text.find(r.says), std::string::npos) << text;
        EXPECT_NE(text.find("Bapi or XFS handle library not found for path '"), std::string::npos) << text;
    }
}

TEST_F(DmfAsm, FilesWithAccessControlListsAreMarked)
{
    put(src + "/with_acl", "guarded\n");
    put(src + "/plain", "open\n");
    if (system(("setfacl -m u:nobody:r '" + src + "/with_acl' 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "no ACLs here";
    ASSERT_EQ(mkdir((src + "/dir").c_str(), 0755), 0);
    ASSERT_EQ(system(("setfacl -d -m u:nobody:rx '" + src + "/dir' 2>/dev/null").c_str()), 0);
    std::vector<char> stream = save(src);
    // Called for its side effect of filling Types; the returned sections are not needed.
    sections(stream);
    EXPECT_NE(Types[src + "/with_acl"] & 0x20000000u, 0u);
    EXPECT_EQ(Types[src + "/plain"] & 0x20000000u, 0u);
    // Folders are saved with a trailing slash, so the key needs it too; without it the lookup
    // would insert a zero word and the test would fail.
    EXPECT_NE(Types[src + "/dir/"] & 0x20000000u, 0u) << "a default ACL marks the folder";
}

TEST_F(DmfAsm, AnEstimateCountsMetadataAndResidentData)
{
    if (!xattrs_here()) GTEST_SKIP() << "no user extended attributes here";
    put(src + "/resident", std::string(100000, 'r'));
    ASSERT_EQ(setxattr((src + "/resident").c_str(), "user.dmf.meta", "tape7", 5, 0), 0);
    asm_sv sv;
    asm_sv_init(&sv);
    // The context keeps a null xdrs: an estimate adds up sizes and writes no stream.
    asm_save_ctx ctx{};
    sv.ctx = &ctx;
    sv.vec.asdf = 1;
    get_asm_t_varp()->cwd[0] = '\0';
    std::string path = src;
    char *list[] = {&path[0], nullptr};
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    // The three entries are the folder itself, its .bxr file and resident.
    EXPECT_EQ(estimate_paths(&sv, list), 3);
    EXPECT_EQ(chdir(old), 0);
    get_asm_t_varp()->cwd[0] = '\0';
    asm_sv_free_entries(&sv);
    // the data with its section headers, and the metadata the library reports
    EXPECT_GE(sv.est_data, 100000u + 12 + 5 + 8);
    EXPECT_LT(sv.est_data, 100000u + 4096);
}

TEST_F(DmfAsm, ALibraryFailureLeavesTheFileWithAWarningAndTheNextOneSaved)
{
    if (!xattrs_here()) GTEST_SKIP() << "no user extended attributes here";
    struct {
        const char *fault;
        const char *says;
    } rows[] = {
        {"read", "BapiBkpFileReadData failed for "},
        {"query", "BapiBkpFileQueryExtent failed for "},
        {"open", "BapiBkpFileOpen for "},
    };
    for (const auto &r : rows) {
        put(src + "/a_bad", std::string(5000, 'b'));
        put(src + "/b_good", "good data\n");
        // Rewriting a_bad keeps its attributes, and flags of 0 let this call replace the fault
        // left by the previous row.
        ASSERT_EQ(setxattr((src + "/a_bad").c_str(), "user.dmf.fail", r.fault, strlen(r.fault), 0), 0);
        kptest::fdcapture err(2, dir.file("err"));
        std::vector<char> stream = save(src);
        std::string text = err.finish();
        EXPECT_NE(text.find(r.says), std::string::npos) << text;
        std::string to = dest + r.fault;
        // The result is ignored because a_bad may spoil it; what counts is that the stream stays
        // readable past the failed file. Each fault has its own target folder, so b_good from an
        // earlier row cannot satisfy the check.
        recover(stream, src, to);
        EXPECT_EQ(get(to + "/b_good"), "good data\n") << r.fault;
        EXPECT_NE(get(to + "/a_bad"), std::string(5000, 'b')) << r.fault << ": a failed file is not whole";
    }
}

} // namespace
