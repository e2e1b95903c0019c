// The resource-administration records' generated coders against the bytes the
// hand-written ones sent (rap_records_wire.h): a record of every type decodes
// from them, every byte read, and encodes back to the same bytes; chosen
// members hold the values the bytes were made from; a record cut short fails
// and releases what it decoded.
#include "tests/bxr/lib/rap/rap_records_wire.h"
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

// Checks the coders in three passes over the shared case table: a full round trip, decoding of
// shortened input, and a look at single members. The row count comes from the table itself, and
// the wire file is loaded once and shared by all tests through wires(). Index i joins a row to its
// bytes, while decoded() starts from a name for the member checks. Whatever decodes successfully
// is released with the routine that decoded it.
const size_t ncases = sizeof rapwire::cases / sizeof rapwire::cases[0];

const std::vector<std::pair<std::string, bytes>> &wires()
{
    // Read on the first call and kept for the life of the program, so the references that wire_of
    // hands out stay valid across tests.
    static const auto w = kpwire::read_wire_file(KP_WIRE_DIR "/rap/rap_records.wire");
    return w;
}

// The bytes of case i, the file's line i.
const bytes &wire_of(size_t i)
{
    return kpwire::wire_at(wires(), i, rapwire::cases[i].name);
}

bool has_attr(attrlist l, const char *name)
{
    // A null list is simply empty and gives false. Only the name is compared, never the values.
    for (; l != nullptr; l = l->next)
        if (strcmp(l->name, name) == 0) return true;
    return false;
}

// The first case of that name decoded, with its routine for the release.
void *decoded(const char *name, xdrproc_t *proc)
{
    for (size_t i = 0; i < ncases; i++)
        if (strcmp(rapwire::cases[i].name, name) == 0) {
            *proc = rapwire::cases[i].proc;
            return kpwire::decode(rapwire::cases[i].proc, rapwire::cases[i].size, wire_of(i));
        }
    // A fatal assertion cannot be used in a function that returns a value, so this records the
    // failure and returns null; the caller's ASSERT_NE then stops the test. In that case *proc is
    // left as it was.
    ADD_FAILURE() << name;
    return nullptr;
}

TEST(RapRecordsWire, EveryTypeReadsAndWritesTheOldBytes)
{
    ASSERT_EQ(ncases, 69u);
    // Has to hold before the loops index both sequences with the same i.
    ASSERT_EQ(wires().size(), ncases);
    for (size_t i = 0; i < ncases; i++) {
        const rapwire::wire_case &c = rapwire::cases[i];
        SCOPED_TRACE(c.name);
        const bytes &wire = wire_of(i);
        unsigned int read = 0;
        void *rec = kpwire::decode(c.proc, c.size, wire, &read);
        ASSERT_NE(rec, nullptr);
        // A coder could return success with bytes left over; the count shows that it consumed the
        // whole record.
        EXPECT_EQ(read, wire.size()) << "every byte read";
        EXPECT_EQ(encode(c.proc, rec), wire);
        release(c.proc, rec);
    }
}

TEST(RapRecordsWire, CutRecordsFailAndReleaseWhatTheyDecoded)
{
    for (size_t i = 0; i < ncases; i++) {
        const rapwire::wire_case &c = rapwire::cases[i];
        SCOPED_TRACE(c.name);
        const bytes &wire = wire_of(i);
        // A 40-byte record is cut to 36, 20 and 2 bytes. A 4-byte enumeration gives 0, 2 and 2,
        // and the 0 is skipped below. For a size under 4 the subtraction would wrap to a huge
        // value, which the same check skips.
        for (size_t cut : {wire.size() - 4, wire.size() / 2, (size_t)2}) {
            if (cut >= wire.size() || cut == 0) continue;
            EXPECT_EQ(kpwire::decode(c.proc, c.size, bytes(wire.begin(), wire.begin() + (long)cut)), nullptr) << cut;
        }
    }
}

TEST(RapRecordsWire, MembersHoldTheValuesTheBytesWereMadeFrom)
{
    // Each decoded() call overwrites this, so a record has to be released before the next one is
    // decoded.
    xdrproc_t proc = nullptr;
    auto *id = static_cast<resid *>(decoded("resid", &proc));
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(id->rid_bytes[0], 7);
    EXPECT_EQ(id->rid_bytes[31], 7 + 31);
    EXPECT_EQ(id->rid_seq, 0x80000001u) << "the low 32 bits, zero-extended";
    release(proc, id);

    auto *k = static_cast<krzmauth_parms *>(decoded("krzmauth_parms", &proc));
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->issue_time, 1700000005);
    EXPECT_EQ(k->expire_time, -5);
    EXPECT_STREQ(k->domain_type, "nis");
    EXPECT_STREQ(k->domain, "example.org");
    EXPECT_EQ(k->flag, 0);
    EXPECT_STREQ(k->host, "host5");
    EXPECT_EQ(k->appid, 0x80000000u);
    EXPECT_STREQ(k->user, "operator");
    // Fatal, because the next two lines index the array.
    ASSERT_EQ(k->groups.groups_len, 2u);
    EXPECT_STREQ(k->groups.groups_val[0], "wheel");
    EXPECT_STREQ(k->groups.groups_val[1], "g0");
    EXPECT_TRUE(has_attr(k->attrs, "name5"));
    ASSERT_NE(k->next, nullptr);
    EXPECT_EQ(k->next->issue_time, 1700000006);
    EXPECT_STREQ(k->next->domain, "") << "a null text went out empty";
    EXPECT_EQ(k->next->flag, 1);
    EXPECT_STREQ(k->next->groups.groups_val[1], "g1");
    EXPECT_EQ(k->next->next, nullptr);
    release(proc, k);

    auto *s = static_cast<krzmsvc_parms *>(decoded("krzmsvc_parms", &proc));
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s->ksp_host, "server2");
    EXPECT_EQ(s->ksp_prog, 390102u);
    EXPECT_EQ(s->ksp_vers, 0x80000002u);
    EXPECT_STREQ(s->ksp_service, "rap");
    EXPECT_TRUE(has_attr(s->ksp_attrs, "name2"));
    release(proc, s);

    auto *r = static_cast<RAPPROC_RETRIEVE_args *>(decoded("RAPPROC_RETRIEVE_args", &proc));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->max, 12u);
    ASSERT_NE(r->ids, nullptr);
    EXPECT_EQ(r->ids->ril_id.rid_seq, 0x80000009u);
    ASSERT_NE(r->ids->next, nullptr);
    // The two sequence numbers differ, so a list decoded in the wrong order would show.
    EXPECT_EQ(r->ids->next->ril_id.rid_seq, 0x8000000Au);
    EXPECT_TRUE(has_attr(r->attrs, "name10"));
    EXPECT_EQ(r->wanted, nullptr);
    release(proc, r);
}

} // namespace
