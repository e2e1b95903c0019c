// The test module "bigasm": the size rule, the generated words and their
// check, the save of a tree whose rules name the module (one 0x1f00 section
// per 8 KiB of the chosen size, nothing of the file's own data) and the
// recover that only checks: a good stream verifies and writes nothing, a
// damaged word is a file error, a cut stream a stream error; the same for
// the pieces of the pre-section form.
#include "bxr/lib/sfhead.h"
#include "bxr/lib/storage/clientattr.h"
#include "bxr/lib/idlist.h"
#include "bxr/libasm/asdf.h"
#include "bxr/libasm/asmmodules.h"
#include "bxr/libasm/bigasm.h"
#include "tests/bxr/libasm/modtrip.h"
#include "tests/support/tempdir.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <map>
#include <string.h>
#include <string>
#include <vector>

using namespace modtrip;

namespace
{

// The cases work on streams held in memory. save from modtrip turns a tree into bytes, sections_of
// takes those bytes apart by file, and recover or bigasm_recover runs the check over them. The
// measure throughout is generated, which gives the bytes bigasm_fill makes for a length and a
// position in the data set; the same length at another position gives other bytes. BigAsmTree
// builds a new tree and stream for each of its cases, while the other cases need no files and run
// from tables of rows.
struct saved {
    uint64_t size = 0;                                      // the size in the record
    std::vector<std::pair<uint32_t, std::string>> sections; // type word and body of each section
};

// Each file of the stream by name: its recorded size and its sections.
std::map<std::string, saved> sections_of(std::vector<char> &stream)
{
    std::map<std::string, saved> out;
    XDR x;
    __krzm_xdrmem_create(&x, stream.data(), (unsigned)stream.size(), XDR_DECODE);
    asm_t *t = get_asm_t_varp();
    for (;;) {
        sfhead h = {};
        // The stream ends where a header does not decode or says that no more follow; what was
        // decoded of the header is freed either way.
        if (!xdr_sfhead(&x, &h) || !h.sf_more) {
            sfhead_free(&h);
            break;
        }
        std::string name = h.sf_saverec.sr_filename;
        uca u = {};
        EXPECT_EQ(CA(get)(&h.sf_saverec, &u), 1);
        // Keys by the part after the last slash. A name without a slash is kept whole, as npos + 1
        // wraps to 0.
        saved &s = out[name.substr(name.rfind('/') + 1)];
        s.size = CA(size)(&u);
        for (;;) {
            asdf_hdr *hdr = nullptr;
            char *body = nullptr;
            uint32_t size = 0;
            if (!asdf_read_section(&x, 1, 0, &hdr, t, &body, &size)) {
                ADD_FAILURE() << "a section of " << name << " does not read";
                // Leaves only the loop over sections, so the files found before it still reach the
                // caller.
                break;
            }
            // The end section closes the file's data and is not stored, so a file of size 0 has an
            // empty list.
            if (ASDF_TYPE(hdr->typevers) == ASDF_END) break;
            s.sections.push_back({hdr->typevers, std::string(body, hdr->length)});
        }
        uint32_t sum = 0;
        // The checksum word stands between the end section and the next header. It has to be read
        // even though its value is not used, or the next header would be decoded from the wrong
        // place.
        EXPECT_TRUE(xdr_checksum(&x, &sum));
        // Attributes lie in a union, so the Unix member is freed only when catype says it is the
        // one in use.
        if (u.catype == UCA_UNIX) __krzm_xdr_free(xdr_unixattr_proc, &u.u.ux.ua);
        sfhead_free(&h);
    }
    xdr_destroy(&x);
    return out;
}

std::string generated(size_t len, uint64_t pos)
{
    std::string s(len, '\0');
    bigasm_fill(&s[0], len, pos);
    return s;
}

// Puts word value at byte position at of s.
void set_word(std::string &s, size_t at, uint32_t value)
{
    // Data words are stored in network byte order, so the value is converted first. Copying bytes
    // also works when the position is not aligned for a 32-bit word.
    uint32_t w = htonl(value);
    memcpy(&s[at], &w, 4);
}

} // namespace

TEST(BigAsm, CheckOfOnePieceTakesWhatWasGeneratedThere)
{
    // The short rows agree with comparing only the first quarter: a quarter of 15 bytes holds no
    // whole word, and a quarter of 24 bytes holds one. The last row has 64 bytes, whose quarter
    // would be four words, but its second word is 0 and so only the first is compared.
    struct row {
        const char *name;
        std::string piece;
        // The byte position handed to the check, which need not be the one the piece was generated
        // for.
        uint64_t pos;
        int good;
    } rows[] = {
        {"words of their positions", generated(4096, 0), 0, 1},
        {"later in the data set", generated(1024, 1 << 20), 1 << 20, 1},
        {"the position wraps at 2^32", generated(64, (1ull << 32) - 16), (1ull << 32) - 16, 1},
        {"another position", generated(1024, 4096), 0, 0},
        {"a piece of fewer than 16 bytes is not checked", std::string(15, 'x'), 0, 1},
        {"16 to 31 bytes: the first word alone", generated(4, 0) + std::string(20, 'x'), 0, 1},
        {"16 to 31 bytes, first word wrong", generated(24, 8), 0, 0},
        {"a second word of 0: the first word alone", generated(4, 64) + std::string(60, '\0'), 64, 1},
    };
    for (row &r : rows)
        EXPECT_EQ(bigasm_check(r.piece.data(), r.piece.size(), r.pos), r.good) << r.name;
    // the first quarter is compared word by word; beyond it nothing
    std::string s = generated(4096, 0);
    // A quarter of 4096 bytes is 1024, so the word at 1020 is the last one compared and the word
    // at 1024 the first one ignored.
    set_word(s, 1020, 7);
    EXPECT_EQ(bigasm_check(s.data(), s.size(), 0), 0);
    s = generated(4096, 0);
    set_word(s, 1024, 7);
    EXPECT_EQ(bigasm_check(s.data(), s.size(), 0), 1);
}

TEST(BigAsm, SizeArgumentJoinedOrNextUpToTheNextModule)
{
    // The rows fix how the list is read: only what follows "bigasm" counts, the search stops at
    // the next module name, other options are stepped over, and the first size wins, so "-S", "5",
    // "-S9" gives 5. A last "-S" with nothing after it gives no size.
    struct row {
        std::vector<const char *> ids;
        const char *value;
    } rows[] = {
        {{"bigasm", "-S3"}, "3"},
        {{"bigasm", "-S", "2M"}, "2M"},
        {{"bigasm", "-v", "-S", "5", "-S9"}, "5"},
        {{"bigasm", "-S"}, nullptr},
        {{"bigasm"}, nullptr},
        {{"compressasm", "-S4", "bigasm"}, nullptr},
        {{"bigasm", "compressasm", "-S4"}, nullptr},
        {{"headasm", "-S4"}, nullptr},
    };
    for (const row &r : rows) {
        // tail points at the link to be filled next, so the ids are appended in the order of the
        // row without a special case for the first.
        idlist *head = nullptr, **tail = &head;
        for (const char *id : r.ids) {
            *tail = idalloc(id);
            tail = &(*tail)->next;
        }
        asm_save_ctx ctx{};
        ctx.ids = head;
        asm_sv sv;
        asm_sv_init(&sv);
        sv.ctx = &ctx;
        // The result is compared before idlistfree below, so it may point into the text of an id.
        const char *v = asm_module_size_arg(&sv, "bigasm");
        if (r.value == nullptr)
            EXPECT_EQ(v, nullptr) << r.ids.size();
        else
            EXPECT_STREQ(v, r.value);
        idlistfree(head);
    }
}

TEST(BigAsm, SizeValueIsAnAmountOrABareCountOfKilobytes)
{
    // K and M are decimal steps here: 2M gives 2000 kilobytes, not 2048. A fraction is rounded up,
    // so 1.5K gives 2. An empty text, a sign, an unknown suffix and a number too large to hold are
    // refused.
    struct row {
        const char *value;
        int ok;
        uint64_t kb;
    } rows[] = {
        {"3", 1, 3}, {"0", 1, 0}, {"20K", 1, 20}, {"2M", 1, 2000}, {"1.5K", 1, 2},
        {"x", 0, 0}, {"", 0, 0},  {"-3", 0, 0},   {"3X", 0, 0},    {"99999999999999999999999", 0, 0},
    };
    for (const row &r : rows) {
        // Starts from a value that no row expects, so an accepted row passes only if the function
        // really wrote its result.
        uint64_t kb = 4242;
        EXPECT_EQ(asm_module_size_kb(r.value, &kb), r.ok) << r.value;
        if (r.ok) {
            EXPECT_EQ(kb, r.kb) << r.value;
        }
    }
}

TEST(BigAsm, RegisteredForSaveAndRecover)
{
    const asmproto *p = asm_find_proto("bigasm");
    ASSERT_NE(p, nullptr);
    // The lookup by name is what ties a "bigasm" rule to these functions, so the pointers
    // themselves are compared.
    EXPECT_EQ(p->save, bigasm_save);
    EXPECT_EQ(p->attributes, bigasm_attrs);
    EXPECT_EQ(asm_find_recover("bigasm")->recover, bigasm_recover);
}

class BigAsmTree : public ::testing::Test
{
  protected:
    // Declared before src and dest, whose initialisers use it; members are initialised in the
    // order of their declaration.
    kptest::tempdir dir;
    std::string src = dir.file("src"), dest = dir.file("dest");
    std::vector<char> stream;
    void SetUp() override
    {
        ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
        // One rule for each file: a size joined to the option, none at all, an amount with a
        // suffix, one that cannot be read, and zero.
        put(src + "/.bxr", "bigasm -S3 : big\n"
                           "bigasm : small\n"
                           "bigasm -S20K : joined\n"
                           "bigasm -Snot-an-amount : bad\n"
                           "bigasm -S0 : none\n");
        // The contents are plain letters, and their lengths differ from the chosen sizes, so
        // neither could pass for generated data.
        put(src + "/big", std::string(1 << 20, 'b'));
        put(src + "/small", std::string(1500, 's'));
        put(src + "/joined", "j");
        put(src + "/bad", std::string(3000, 'x'));
        put(src + "/none", std::string(10, 'n'));
        int r = 0;
        stream = save(src, &r);
        // A failed ASSERT here keeps the body of the case from running on a useless stream.
        ASSERT_EQ(r, 3);
    }
};

TEST_F(BigAsmTree, SavesGeneratedDataOfTheChosenSizeInEightKilobyteSections)
{
    std::map<std::string, saved> files = sections_of(stream);
    struct row {
        const char *name;
        uint64_t size;
        // The expected section lengths, which add up to size: 20480 splits into 8192, 8192 and a
        // rest of 4096.
        std::vector<uint32_t> lengths;
    } rows[] = {
        {"big", 3072, {3072}},   // -S 3 on a 1 MB file
        {"small", 2048, {2048}}, // no size: 1500 bytes rounded up to whole kilobytes
        {"joined", 20480, {8192, 8192, 4096}},
        {"bad", 3072, {3072}}, // a refused amount is ignored
        {"none", 0, {}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // Checked before the lookup below, as operator[] would add an empty entry for a missing
        // name.
        ASSERT_EQ(files.count(r.name), 1u);
        const saved &s = files[r.name];
        EXPECT_EQ(s.size, r.size);
        ASSERT_EQ(s.sections.size(), r.lengths.size());
        // The position runs on through all sections of a file: those of "joined" start at 0, 8192
        // and 16384. A fill that began again at 0 in each section would fail from the second one
        // on.
        uint64_t pos = 0;
        for (size_t i = 0; i < s.sections.size(); i++) {
            EXPECT_EQ(s.sections[i].first, BIGASM_TYPEVERS);
            EXPECT_EQ(s.sections[i].second, generated(r.lengths[i], pos));
            pos += r.lengths[i];
        }
    }
}

TEST_F(BigAsmTree, RecoverChecksTheDataAndWritesNothing)
{
    // Result 3 means the check accepted the data; the loop then makes sure that not even an empty
    // file was created.
    EXPECT_EQ(recover(stream, src, dest), 3);
    for (const char *f : {"big", "small", "joined", "bad", "none"})
        EXPECT_NE(access((dest + "/" + f).c_str(), F_OK), 0) << f;
}

TEST_F(BigAsmTree, ADamagedWordFailsItsFileAndACutStreamTheRun)
{
    // the word of byte 400 of "big" (in the checked first quarter of its one section)
    std::string around = generated(12, 396);
    auto at = std::search(stream.begin(), stream.end(), around.begin(), around.end());
    ASSERT_NE(at, stream.end());
    std::vector<char> damaged = stream;
    // Byte 7 of the match is the last byte of its second word, so flipping the lowest bit changes
    // the word of byte 400 by one. The change is made in a copy, which keeps at valid for the cut
    // below.
    damaged[(at - stream.begin()) + 7] ^= 1;
    EXPECT_EQ(recover(damaged, src, dest), 4);

    // Ends 496 bytes into the generated data, well before its section is complete.
    std::vector<char> cut(stream.begin(), at + 100);
    XDR x;
    __krzm_xdrmem_create(&x, cut.data(), (unsigned)cut.size(), XDR_DECODE);
    asm_t *t = get_asm_t_varp();
    // The mode belongs to the thread's block, which later cases share, so it is set back to 0 at
    // the end.
    t->mode = 'r';
    asm_rcv_ctx c = {&x, nullptr, 0, nullptr};
    EXPECT_EQ(asm_recover_stream(&c, nullptr), 5);
    xdr_destroy(&x);
    t->mode = 0;
}

// The pre-section form by hand: pieces behind XDR booleans, the end, the checksum word.
TEST(BigAsm, PreSectionPiecesAreCheckedInTurn)
{
    // In the second row the middle piece was generated for position 0 but stands at 9000, while
    // the last piece is right for 12000. The file must fail all the same, so a later good piece
    // does not make up for it.
    struct row {
        const char *name;
        std::vector<std::string> pieces;
        bool cut;
        int status;
    } rows[] = {
        {"good pieces", {generated(9000, 0), generated(3000, 9000), generated(10, 12000)}, false, 3},
        {"a piece out of place", {generated(9000, 0), generated(3000, 0), generated(1000, 12000)}, false, 4},
        {"the stream ends in a piece", {generated(9000, 0)}, true, 5},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<char> buf(64 << 10);
        XDR x;
        __krzm_xdrmem_create(&x, buf.data(), (unsigned)buf.size(), XDR_ENCODE);
        for (const std::string &p : r.pieces) {
            bool_t more = 1;
            char *d = (char *)p.data();
            unsigned n = (unsigned)p.size();
            // Each piece is a true boolean followed by a counted run of bytes. Its own length
            // serves as the upper bound too, so encoding cannot refuse it for size.
            ASSERT_TRUE(__krzm_xdr_bool(&x, &more) && __krzm_xdr_bytes(&x, &d, &n, n));
        }
        bool_t no = 0;
        // after is a marker written behind the checksum word; reading it back shows where the
        // recover stopped.
        uint32_t sum = 0, after = 0x5eed;
        ASSERT_TRUE(__krzm_xdr_bool(&x, &no) && xdr_checksum(&x, &sum) && __krzm_xdr_uint32_t(&x, &after));
        // 4000 bytes reach into the first piece of 9000, so its announced length promises more
        // than the stream holds.
        unsigned end = r.cut ? 4000 : xdr_getpos(&x);
        xdr_destroy(&x);
        __krzm_xdrmem_create(&x, buf.data(), end, XDR_DECODE);
        asm_rcv_ctx c = {&x, nullptr, 0, nullptr};
        sfhead h = {};
        h.sf_magic = SF_MAGIC1;
        char name[] = "piecewise";
        h.sf_saverec.sr_filename = name;
        uca u = {};
        u.catype = UCA_UNIX;
        u.u.ux.ua.type = 1;
        // The sum of the pieces in the first row: 9000, 3000 and 10.
        u.u.ux.ua.size = 12010;
        EXPECT_EQ(bigasm_recover(&c, &h, &u), r.status);
        if (!r.cut) {
            // the file's data and checksum word are read past whatever the check found
            uint32_t next = 0;
            EXPECT_TRUE(__krzm_xdr_uint32_t(&x, &next));
            EXPECT_EQ(next, 0x5eedu);
        }
        xdr_destroy(&x);
    }
}
