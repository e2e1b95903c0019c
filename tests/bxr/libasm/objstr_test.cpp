// Object-store duplication: the wrapper codes and the stubbing rule, and the
// whole road: a save stream recovered with a state attached leaves the
// restored files, a data-handle stream with stubs in place of the file data
// and an index of where each file begins; the stream as it was read comes
// back byte for byte from those, then 4 zero bytes; an offset that starts
// no saved file is refused. Without a state the hooks do nothing.
#include "bxr/lib/bxr_varp.h"
#include "bxr/libasm/asdf.h"
#include "bxr/libasm/asm_t.h"
#include "bxr/libasm/asmdispatch.h"
#include "bxr/libasm/asmsave.h"
#include "bxr/libasm/asmsv.h"
#include "bxr/libasm/objstr.h"
#include "rpc/lib/xdr_untyped.h"
#include "tests/support/tempdir.h"

#include <algorithm>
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

void put(const std::string &p, const std::string &text)
{
    std::ofstream(p, std::ios::binary) << text;
}

// Fills n bytes from a linear congruential generator, so the same n and seed give the same bytes
// on each run. Taking bits 16 to 23 avoids the low bits, whose period is short, and leaves data
// that hardly compresses.
std::string pattern(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) {
        seed = seed * 1103515245u + 12345u;
        s[i] = (char)(seed >> 16);
    }
    return s;
}

// Saves the folder's entries named from "." into a stream ended by the false header.
std::vector<char> save_relative(const std::string &root)
{
    // A memory XDR stream cannot grow, so the 16 MiB must hold the whole encoded tree; the vector
    // is cut to the encoded length at the end.
    std::vector<char> stream(16 << 20);
    XDR x;
    __krzm_xdrmem_create(&x, stream.data(), (unsigned)stream.size(), XDR_ENCODE);
    asm_sv sv;
    asm_sv_init(&sv);
    asm_save_ctx ctx{};
    ctx.xdrs = &x;
    sv.ctx = &ctx;
    sv.vec.asdf = 1;
    sv.vec.holey_count = 1;
    // The asm_t is shared state of the process, not part of sv, so the mode and cwd set here
    // outlast this function.
    asm_t *t = get_asm_t_varp();
    t->mode = 's';
    char old[4096];
    EXPECT_NE(getcwd(old, sizeof old), nullptr);
    EXPECT_EQ(chdir(root.c_str()), 0);
    // cwd is emptied on both sides of the save because the process changes folder each time, and a
    // path kept from before would then be wrong.
    t->cwd[0] = '\0';
    char here[] = ".";
    char *paths[] = {here, nullptr};
    EXPECT_LE(asm_save(&sv, paths), 3);
    t->cwd[0] = '\0';
    EXPECT_EQ(chdir(old), 0);
    asm_sv_free_entries(&sv);
    // Zero where the next header would begin says that no more files follow. It adds 4 bytes,
    // which the recovery has to consume too.
    int32_t end = 0;
    EXPECT_TRUE(__krzm_xdr_int32_t(&x, &end));
    stream.resize(xdr_getpos(&x));
    xdr_destroy(&x);
    return stream;
}

// Recovers the stream into folder and returns the run's status. The paths in the stream are
// relative, so the process has to stand in folder while the run lasts.
int recover_in(std::vector<char> &stream, const std::string &folder)
{
    XDR x;
    __krzm_xdrmem_create(&x, stream.data(), (unsigned)stream.size(), XDR_DECODE);
    asm_t *t = get_asm_t_varp();
    t->mode = 'r';
    t->reply = 'N';
    t->reply_ptr = &t->reply;
    char old[4096];
    EXPECT_NE(getcwd(old, sizeof old), nullptr);
    EXPECT_EQ(chdir(folder.c_str()), 0);
    asm_rcv_ctx c = {&x, nullptr, 0, nullptr};
    int r = asm_recover_stream(&c, nullptr);
    EXPECT_EQ(chdir(old), 0);
    // The run must end exactly after the closing zero word; stopping short or reading on would
    // show as a different position.
    EXPECT_EQ(xdr_getpos(&x), stream.size());
    xdr_destroy(&x);
    return r;
}

TEST(ObjStr, WrapperCodesAndTheStubbingRule)
{
    EXPECT_EQ(objstr_asdf_type_map(0x1900), 1);
    EXPECT_EQ(objstr_asdf_type_map(0x1600), 2);
    EXPECT_EQ(objstr_asdf_type_map(0x1701), 3);
    // The whole type word counts, low byte included: 0x1701 has code 3, while 0x1700 has no code
    // and gives 255.
    EXPECT_EQ(objstr_asdf_type_map(0x1700), 255);
    for (uint8_t c = 1; c <= 3; c++)
        EXPECT_EQ(objstr_asdf_type_map(objstr_asdf_type_unmap(c)), c);
    objstr_state st;
    objstr_state_init(&st);
    // The hooks reach the state through this pointer to a local, so it has to be cleared before st
    // goes out of scope.
    get_asm_t_varp()->objstr = &st;
    // aes, then compressasm: bytes 1, 2, 0, 0 in the order peeled; a fourth wrapper has no room
    objstr_clear_asm_wrappers_map();
    EXPECT_EQ(objstr_set_asm_wrapper(0x1900), 0);
    EXPECT_EQ(objstr_set_asm_wrapper(0x1600), 1);
    EXPECT_EQ(std::vector<int>(st.wrappers, st.wrappers + 4), (std::vector<int>{1, 2, 0, 0}));
    EXPECT_EQ(objstr_set_asm_wrapper(0x1400), -1) << "a wrapper the stub cannot record";
    // The result is the slot taken. Slot 2 here shows that the refused 0x1400 used none up.
    EXPECT_EQ(objstr_set_asm_wrapper(0x1701), 2);
    EXPECT_EQ(objstr_set_asm_wrapper(0x1701), -1) << "at most three";
    // The length that decides is pre_len, the base length being 100 in each row. 25 rounds up to
    // 28, above the 20 bytes of a stub, so that section is replaced. Type 0x3a00, type 0 and a
    // state with stubbing off keep their data whatever the length.
    struct {
        uint32_t base, pre_tv, pre_len;
        int stub_on;
        bool stubbed;
    } rows[] = {
        {0x0100, 0x0100, 20, 1, false}, // 20 bytes round up to 20, not above the stub
        {0x0100, 0x0100, 25, 1, true},   {0x0100, 0x1600, 400, 1, true},  {0x6500, 0x6500, 100, 1, true},
        {0x3a00, 0x3a00, 400, 1, false}, {0x0100, 0x0100, 400, 0, false}, {0x0000, 0x0000, 400, 1, false},
    };
    for (const auto &r : rows) {
        st.stub = r.stub_on;
        asdf_hdr base = {r.base, 100}, pre = {r.pre_tv, r.pre_len};
        EXPECT_EQ(objstr_do_sf_asdf_sect_stub(&base, &pre), r.stubbed)
            << std::hex << r.base << " " << r.pre_len;
    }
    for (uint32_t tv : {0x2500u, 0x3200u, 0x3400u, 0x4400u, 0x7200u, 0x7300u, 0x7400u})
        EXPECT_FALSE(objstr_compat_asdf_base_type(tv)) << std::hex << tv;
    EXPECT_TRUE(objstr_compat_asdf_base_type(0x0100));
    get_asm_t_varp()->objstr = nullptr;
    // without a state every hook succeeds and does nothing
    EXPECT_FALSE(objstr_mode());
    sfhead h = {};
    EXPECT_TRUE(objstr_dup_sf_hdr(&h));
    EXPECT_TRUE(objstr_dup_sf_checksum(7));
    char buf[8];
    EXPECT_EQ(objstr_rv_read_dh_stub_file_range(buf, 0, sizeof buf), -1) << "no state to rebuild from";
}

TEST(ObjStr, ARebuildNeverReadsAboveItsBaseFolder)
{
    kptest::tempdir dir;
    // The index is 64 zero bytes, so a number decoded from it is 0, which agrees with the offset 0
    // asked for below.
    std::vector<char> dh(4096), di(64);
    XDR w;
    __krzm_xdrmem_create(&w, dh.data(), (unsigned)dh.size(), XDR_ENCODE);
    sfhead h = {};
    h.sf_magic = SF_MAGIC3;
    h.sf_more = 1;
    // Joined to the base folder, this name climbs out of it: base/./../outside is a sibling of
    // base.
    char name[] = "./../outside";
    h.sf_saverec.sr_filename = name;
    ASSERT_TRUE(xdr_sfhead(&w, &h));
    unsigned dh_len = xdr_getpos(&w);
    xdr_destroy(&w);
    XDR dh_in, di_in;
    __krzm_xdrmem_create(&dh_in, dh.data(), dh_len, XDR_DECODE);
    __krzm_xdrmem_create(&di_in, di.data(), (unsigned)di.size(), XDR_DECODE);
    objstr_state st;
    objstr_state_init(&st);
    // The state holds a bare pointer into this string, so the string must stay unchanged for as
    // long as the state is used.
    std::string base = dir.file("base") + "/";
    st.dh_in = &dh_in;
    st.di_in = &di_in;
    st.base = base.c_str();
    st.fd = 0;
    get_asm_t_varp()->objstr = &st;
    char buf[8]; // the header alone would fill it
    EXPECT_EQ(objstr_rv_read_dh_stub_file_range(buf, 0, sizeof buf), -1);
    get_asm_t_varp()->objstr = nullptr;
    objstr_state_release(&st);
    xdr_destroy(&dh_in);
    xdr_destroy(&di_in);
}

// The parameter is the text of the .bxr rule file put in the source tree; an empty one means that
// no such file is written.
class ObjStrRoad : public ::testing::TestWithParam<const char *>
{
};

// The order matters: the save makes the stream, the recovery turns it into files, data-handle
// stream and index, and the rebuild reads those three. The restored files must therefore stay
// untouched until the last read.
TEST_P(ObjStrRoad, AStreamRecoveredIntoTheStoreIsRebuiltByteForByte)
{
    kptest::tempdir dir;
    std::string src = dir.file("src"), dest = dir.file("dest");
    ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dest.c_str(), 0755), 0);
    std::string big;
    for (int i = 0; i < 30000; i++)
        big += "compress" + std::to_string(i % 97);
    // The text before this compresses well, 296900 bytes of it; the 1000 patterned bytes hardly
    // do, so one file has both kinds of data.
    big += pattern(1000, 3);
    put(src + "/big", big);
    // Unwrapped, these 10 bytes round up to 12, not above the 20 of a stub, so they stay in the
    // data-handle stream as they are.
    put(src + "/tiny", "ten bytes!");
    ASSERT_EQ(mkdir((src + "/sub").c_str(), 0755), 0);
    put(src + "/sub/mid", pattern(70000, 5));
    int fd = open((src + "/sparse").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, "start", 5, 0), 5);
    // Writing at 1 MiB leaves a hole after the first 5 bytes, so the file's data comes in separate
    // parts with a gap between them.
    ASSERT_EQ(pwrite(fd, "end", 3, 1 << 20), 3);
    close(fd);
    ASSERT_EQ(symlink("big", (src + "/link").c_str()), 0);
    // wrapped sections are wrapped again, innermost first, when they are rebuilt
    if (*GetParam() != '\0') put(src + "/.bxr", GetParam());
    // saved in a session: save time and application id in every record
    bxr_t *b = get_bxr_t_varp();
    b->bxr_sc.savetime = 1700000000;
    b->appid = 1;
    std::vector<char> stream = save_relative(src);
    b->bxr_sc.savetime = 0;
    if (strstr(GetParam(), "compressasm") != nullptr) {
        // XDR writes numbers high byte first, so type 0x1600 stands in the stream as 00 00 16 00.
        // Without this check a rule that took no effect would pass as one more unwrapped run.
        const char tv[4] = {0, 0, 0x16, 0}; // a compressed section's type word
        EXPECT_NE(std::search(stream.begin(), stream.end(), tv, tv + 4), stream.end())
            << "sections are wrapped";
    }

    std::vector<char> dh(stream.size() + (1 << 20)), di(1 << 16);
    XDR dup, idx;
    __krzm_xdrmem_create(&dup, dh.data(), (unsigned)dh.size(), XDR_ENCODE);
    __krzm_xdrmem_create(&idx, di.data(), (unsigned)di.size(), XDR_ENCODE);
    objstr_state st;
    objstr_state_init(&st);
    st.dup = &dup;
    st.di = &idx;
    std::string base = dest + "/";
    st.base = base.c_str();
    get_asm_t_varp()->objstr = &st;
    EXPECT_TRUE(objstr_mode());
    EXPECT_EQ(recover_in(stream, dest), ASMFILE_GOOD);
    get_asm_t_varp()->objstr = nullptr;
    // Both lengths are taken before the streams are destroyed; they bound what the rebuild may
    // decode, as the buffers are larger than their contents.
    unsigned dh_len = xdr_getpos(&dup), di_len = xdr_getpos(&idx);
    xdr_destroy(&dup);
    xdr_destroy(&idx);
    // Stubbed data is later read back from these files, so a difference here would also spoil the
    // rebuild.
    EXPECT_EQ(system(("diff -r '" + src + "' '" + dest + "'").c_str()), 0);
    EXPECT_GT(st.stubbed, 50000u) << "the file data is stubbed";
    EXPECT_EQ(di_len % OBJSTR_DI_ENTRY_SIZE, 0u);
    // The six are big, tiny, sub, sub/mid, sparse and link; the top folder and a rule file can add
    // more.
    EXPECT_GE(di_len / OBJSTR_DI_ENTRY_SIZE, 6u) << "one entry per saved file";
    EXPECT_EQ(st.stubbed, stream.size() - dh_len) << "ss_offset - dh_offset adds up to the stubbed bytes";

    // the rebuild, in reads of odd sizes
    XDR dh_in, di_in;
    __krzm_xdrmem_create(&dh_in, dh.data(), dh_len, XDR_DECODE);
    __krzm_xdrmem_create(&di_in, di.data(), di_len, XDR_DECODE);
    st.dh_in = &dh_in;
    st.di_in = &di_in;
    // The same state now serves the other direction: its two inputs are set and its output is
    // removed, while base still names the folder with the restored files.
    st.dup = nullptr;
    st.fd = 0;
    get_asm_t_varp()->objstr = &st;
    std::vector<char> again;
    // 7777 is 4 times 1944 plus 1, so reads end inside XDR's 4-byte units, and the next call must
    // go on from the middle of a header, a stub or file data.
    char piece[7777];
    for (;;) {
        ssize_t n = objstr_rv_read_dh_stub_file_range(piece, again.size(), sizeof piece);
        ASSERT_GT(n, 0);
        again.insert(again.end(), piece, piece + n);
        // A short read marks the end. The size limit stops a rebuild that would run on, as no more
        // than 4 bytes are due after the stream.
        if ((size_t)n < sizeof piece || again.size() > stream.size() + 8) break;
    }
    // This has to stop the test, because the comparison below would otherwise step past the end of
    // again.
    ASSERT_GE(again.size(), stream.size());
    EXPECT_TRUE(std::vector<char>(again.begin(), again.begin() + (long)stream.size()) == stream)
        << "the stream as it was read";
    EXPECT_EQ(again.size(), stream.size() + 4) << "then 4 zero bytes";
    EXPECT_EQ(std::string(again.end() - 4, again.end()), std::string(4, '\0'));
    // an offset inside a file starts nothing
    xdr_setpos(&di_in, 0);
    EXPECT_EQ(objstr_rv_read_dh_stub_file_range(piece, 13, 10), -1);
    get_asm_t_varp()->objstr = nullptr;
    objstr_state_release(&st);
    xdr_destroy(&dh_in);
    xdr_destroy(&di_in);
}

// The last rule set puts two wrappers on big, so its sections have to be wrapped twice, in the
// right order, to match the stream.
INSTANTIATE_TEST_SUITE_P(Wrappers, ObjStrRoad,
                         ::testing::Values("", "+compressasm : big mid\n", "+posixcrcasm : *\n",
                                           "+compressasm : big\n+posixcrcasm : big\n"));

} // namespace
