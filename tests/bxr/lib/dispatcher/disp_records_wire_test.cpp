// The dispatcher records' generated coders against the bytes the hand-written
// ones sent (disp_records_wire.h): a record of every type decodes from them,
// every byte read, and encodes back to the same bytes; a parameter or reply
// record is stamped by its decoder whatever header word the peer sent; a
// record cut short fails and releases what it decoded.
#include "bxr/lib/dispatcher/disp_common.h"
#include "tests/bxr/lib/dispatcher/disp_records_wire.h"
#include "tests/bxr/lib/support/wirefile.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

namespace
{

using kpwire::bytes;
using kpwire::encode;
using kpwire::release;

// Runs each row of the case table against its stored bytes: a full round trip, a decode with the
// header word zeroed, and decodes of shortened input. A last test looks up a few types by name and
// compares their members with values computed from a running number, which catches members swapped
// alike in decoder and encoder, something a round trip can't see. Each decoded record belongs to
// the test and goes back through the routine that built it.
const size_t ncases = sizeof dispwire::cases / sizeof dispwire::cases[0];

// The file is read once, on the first call; later calls return the same vector, so references into
// it stay good for the whole run.
const std::vector<std::pair<std::string, bytes>> &wires()
{
    static const auto w = kpwire::read_wire_file(KP_WIRE_DIR "/dispatcher/disp_records.wire");
    return w;
}

// The bytes of case i, the file's line i.
const bytes &wire_of(size_t i)
{
    return kpwire::wire_at(wires(), i, dispwire::cases[i].name);
}

// Returns null when the routine refuses the bytes. Otherwise the caller owns the record and must
// release it with c.proc.
void *decode(const dispwire::wire_case &c, const bytes &wire, unsigned int *read = nullptr)
{
    return kpwire::decode(c.proc, c.size, wire, read);
}

TEST(DispRecordsWire, EveryTypeReadsAndWritesTheOldBytes)
{
    ASSERT_EQ(ncases, 95u);
    // Rows and lines are paired by index alone, so unequal counts stop the test before any pair is
    // used.
    ASSERT_EQ(wires().size(), ncases);
    for (size_t i = 0; i < ncases; i++) {
        const dispwire::wire_case &c = dispwire::cases[i];
        SCOPED_TRACE(c.name);
        const bytes &wire = wire_of(i);
        unsigned int read = 0;
        void *rec = decode(c, wire, &read);
        ASSERT_NE(rec, nullptr);
        // A decoder that stopped early would still report success; only the count shows the
        // leftover bytes.
        EXPECT_EQ(read, wire.size()) << "every byte read";
        EXPECT_EQ(encode(c.proc, rec), wire);
        release(c.proc, rec);
    }
}

TEST(DispRecordsWire, DecodedParameterAndReplyRecordsAreStamped)
{
    int stamped = 0;
    for (size_t i = 0; i < ncases; i++) {
        const dispwire::wire_case &c = dispwire::cases[i];
        if (!c.stamped) continue;
        SCOPED_TRACE(c.name);
        stamped++;
        // A copy, because wires() is shared and the comparison below needs the untouched bytes.
        bytes wire = wire_of(i);
        // The peer's header word claims opcode 0 and no structure type.
        memset(wire.data(), 0, 8);
        unsigned int read = 0;
        void *rec = decode(c, wire, &read);
        ASSERT_NE(rec, nullptr);
        EXPECT_TRUE(disp_is_disp_ptr(rec));
        EXPECT_TRUE(disp_is_valid_opcode(disp_get_opcode(rec)));
        EXPECT_EQ(encode(c.proc, rec), wire_of(i)) << "the stamp is the header the old coders sent";
        release(c.proc, rec);
    }
    // Without this count, a row whose flag was lost would just be skipped and the test would still
    // pass.
    EXPECT_EQ(stamped, 77);
}

TEST(DispRecordsWire, CutRecordsFailAndReleaseWhatTheyDecoded)
{
    for (size_t i = 0; i < ncases; i++) {
        const dispwire::wire_case &c = dispwire::cases[i];
        SCOPED_TRACE(c.name);
        const bytes &wire = wire_of(i);
        // For the 12 bytes of disp_id the cuts are 8, 6 and 4; the 6 ends in the middle of a word.
        for (size_t cut : {wire.size() - 4, wire.size() / 2, (size_t)4}) {
            // A cut at the full length would be a whole record and decode. This happens for a
            // 4-byte wire, where the cuts are 0, 2 and 4.
            if (cut >= wire.size()) continue;
            unsigned int read = 0;
            EXPECT_EQ(decode(c, bytes(wire.begin(), wire.begin() + (long)cut), &read), nullptr) << cut;
        }
    }
}

// The members of a case decoded, to hold the values the old bytes were made
// from: the n-th member filled (from 2, depth first) holds its kind's value of n.
int64_t hyper_of(int n)
{
    // hyper_of(2) is -17179869186: negative, with different 32-bit halves, so a lost sign or
    // swapped halves show. The cast comes first because an int can't be shifted by 33.
    return -((int64_t)n << 33) - n;
}
uint64_t uhyper_of(int n)
{
    return 0x8000000000000000ull + (uint64_t)n;
}
uint32_t uint_of(int n)
{
    // The top bit is set, so a value read as signed would come out negative.
    return 0x80000000u + (uint32_t)n;
}
unsigned long ulong_of(int n)
{
    // Fits the 32 bits XDR sends for an unsigned long, with the top bit set: sign extension into a
    // 64-bit long would change it.
    return 0xC0000000ul + (unsigned long)n;
}
double double_of(int n)
{
    // A quarter is exact in binary, so the doubles can be compared with plain equality.
    return n + 0.25;
}
std::string text_of(int n)
{
    // Numbers divisible by five give the zero-length case: 5 is empty, 3 is "text 3".
    return n % 5 == 0 ? "" : "text " + std::to_string(n);
}

// T is not checked against the row, so the name must be that of T. Null means an unknown name or a
// failed decode, and callers assert on it.
template <class T> T *decoded(const char *name)
{
    for (size_t i = 0; i < ncases; i++)
        if (strcmp(dispwire::cases[i].name, name) == 0) return static_cast<T *>(decode(dispwire::cases[i], wire_of(i)));
    // Non-fatal, since gtest's fatal macros can't be used in a function that returns a value.
    ADD_FAILURE() << name;
    return nullptr;
}

template <class T> void release_as(const char *name, T *rec)
{
    for (const dispwire::wire_case &c : dispwire::cases)
        if (strcmp(c.name, name) == 0) release(c.proc, rec);
}

TEST(DispRecordsWire, MembersHoldTheValuesTheBytesWereMadeFrom)
{
    auto *id = decoded<disp_id>("disp_id");
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(id->value, hyper_of(2));
    EXPECT_EQ(id->part2, uint_of(3));
    release_as("disp_id", id);

    auto *s = decoded<disp_series_item>("disp_series_item");
    ASSERT_NE(s, nullptr);
    for (disp_series_item *i = s; i != nullptr; i = i->next) {
        // The first item uses numbers 2 to 15. Both items expect m1 to be 2, as 16 % 7 is also 2.
        int n = i == s ? 2 : 16; // the second item follows the fourteen members of the first
        EXPECT_EQ(i->m1, n % 7);
        EXPECT_EQ(std::string(i->m2), text_of(n + 1));
        EXPECT_EQ(i->m3, -(n + 2));
        EXPECT_EQ(i->m4, -(n + 3));
        EXPECT_EQ(i->m5, hyper_of(n + 4));
        EXPECT_EQ(i->m6, hyper_of(n + 5));
        EXPECT_EQ(i->m7, double_of(n + 6));
        EXPECT_EQ(i->m8, double_of(n + 7));
        EXPECT_EQ(i->m9, double_of(n + 8));
        EXPECT_EQ(i->m10, hyper_of(n + 9));
        EXPECT_EQ(i->m11, hyper_of(n + 10));
        EXPECT_EQ(i->m12, double_of(n + 11));
        EXPECT_EQ(i->m13, double_of(n + 12));
        EXPECT_EQ(i->m14, double_of(n + 13));
    }
    ASSERT_NE(s->next, nullptr);
    EXPECT_EQ(s->next->next, nullptr);
    release_as("disp_series_item", s);

    auto *d = decoded<disp_detail_rec>("disp_detail_rec");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(std::string(d->m2), text_of(3));
    // A flag holds the low bit of its number: 0 for 4 here, 1 for 7 at m6.
    EXPECT_EQ(d->m3, 4 & 1);
    EXPECT_EQ(d->m4, hyper_of(5));
    EXPECT_EQ(d->m5, hyper_of(6));
    EXPECT_EQ(d->m6, 7 & 1);
    EXPECT_EQ(std::string(d->m7), text_of(8));
    EXPECT_EQ(d->m8, ulong_of(9));
    EXPECT_EQ(d->m9, hyper_of(10));
    // Members not compared still use up a number: m10 takes 11, so m11 is at 12.
    EXPECT_EQ(d->m11, hyper_of(12));
    EXPECT_EQ(d->m12, ulong_of(13));
    EXPECT_EQ(d->m13, ulong_of(14));
    EXPECT_EQ(d->m15, ulong_of(16));
    EXPECT_EQ(d->m17, ulong_of(18));
    release_as("disp_detail_rec", d);

    auto *r41 = decoded<disp_op41_ret>("disp_op41_ret");
    ASSERT_NE(r41, nullptr);
    EXPECT_EQ(disp_get_opcode(r41), 41);
    EXPECT_EQ(disp_get_struct_type(r41), DISP_ST_RET);
    EXPECT_EQ(std::string(r41->label), text_of(3));
    ASSERT_NE(r41->err, nullptr);
    EXPECT_STREQ(r41->err->text, "failure 4");
    ASSERT_NE(r41->attrs, nullptr);
    EXPECT_STREQ(r41->attrs->name, "a5");
    ASSERT_NE(r41->attrs->values, nullptr);
    EXPECT_STREQ(r41->attrs->values->text, "v1");
    // In this reply err takes 4 and attrs 5, so m1 is at 6; the parameter record below has no such
    // step and its m1 is at 5.
    EXPECT_EQ(r41->m1, -6);
    EXPECT_EQ(r41->m2, -7);
    EXPECT_EQ(r41->m3, uhyper_of(8));
    EXPECT_EQ(r41->m4, uhyper_of(9));
    release_as("disp_op41_ret", r41);

    auto *p21 = decoded<disp_op21_params>("disp_op21_params");
    ASSERT_NE(p21, nullptr);
    EXPECT_EQ(p21->m1, -5);
    EXPECT_EQ(p21->m2, hyper_of(6));
    ASSERT_NE(p21->m3, nullptr);
    EXPECT_EQ(p21->m3->res_id.rid_seq, 0x80000000u + 7u);
    // This is 7 + 1, not a member number of its own: all of m3 uses only 7, as m4 takes 8 and m5
    // takes 9.
    EXPECT_EQ(p21->m3->res_id.rid_bytes[1], 8);
    EXPECT_EQ(p21->m4, nullptr) << "the eighth member was left empty";
    ASSERT_NE(p21->m5, nullptr);
    EXPECT_STREQ(p21->m5->name, "a9");
    release_as("disp_op21_params", p21);

    auto *v = decoded<disp_text_values_item>("disp_text_values_item");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(std::string(v->m1), text_of(2));
    EXPECT_EQ(std::string(v->m2), text_of(3));
    ASSERT_NE(v->m3, nullptr);
    EXPECT_STREQ(v->m3->text, "first");
    ASSERT_NE(v->m3->next, nullptr);
    // Both values of the list share number 4, so m4 is at 5 and therefore empty.
    EXPECT_STREQ(v->m3->next->text, "second 4");
    EXPECT_EQ(std::string(v->m4), text_of(5));
    EXPECT_EQ(std::string(v->m5), text_of(6));
    release_as("disp_text_values_item", v);

    auto *p16 = decoded<disp_op16_params>("disp_op16_params");
    ASSERT_NE(p16, nullptr);
    EXPECT_EQ(p16->m1, 5);
    EXPECT_EQ(p16->m2, 6);
    release_as("disp_op16_params", p16);
}

} // namespace
