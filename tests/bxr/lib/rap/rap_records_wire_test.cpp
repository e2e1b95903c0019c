// The resource-administration records' generated coders against the bytes the
// hand-written ones sent (rap_records_wire.h): a record of every type decodes
// from them, every byte read, and encodes back to the same bytes; chosen
// members hold the values the bytes were made from; a record cut short fails
// and releases what it decoded.
#include "tests/bxr/lib/rap/rap_records_wire.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

namespace
{

typedef std::vector<unsigned char> bytes;

bytes from_hex(const char *hex)
{
    bytes b;
    for (size_t i = 0; hex[i] != '\0' && hex[i + 1] != '\0'; i += 2)
        b.push_back((unsigned char)std::stoul(std::string(hex + i, 2), nullptr, 16));
    return b;
}

// wire decoded into a new zeroed record of c; the record, or null (released) when that fails.
void *decode(const rapwire::wire_case &c, const bytes &wire, unsigned int *read = nullptr)
{
    bytes copy = wire;
    XDR x;
    __krzm_xdrmem_create(&x, copy.data(), (unsigned int)copy.size(), XDR_DECODE);
    void *rec = calloc(1, c.size);
    bool_t ok = c.proc(&x, rec);
    if (read != nullptr) *read = xdr_getpos(&x);
    if (ok) return rec;
    __krzm_xdr_free(c.proc, rec);
    free(rec);
    return nullptr;
}

bytes encode(const rapwire::wire_case &c, void *rec)
{
    bytes buf(1 << 18);
    XDR x;
    __krzm_xdrmem_create(&x, buf.data(), (unsigned int)buf.size(), XDR_ENCODE);
    EXPECT_TRUE(c.proc(&x, rec));
    buf.resize(xdr_getpos(&x));
    return buf;
}

void release(const rapwire::wire_case &c, void *rec)
{
    __krzm_xdr_free(c.proc, rec);
    free(rec);
}

bool has_attr(attrlist l, const char *name)
{
    for (; l != nullptr; l = l->next)
        if (strcmp(l->name, name) == 0) return true;
    return false;
}

const rapwire::wire_case &named(const char *name)
{
    for (const rapwire::wire_case &c : rapwire::cases)
        if (strcmp(c.name, name) == 0) return c;
    ADD_FAILURE() << name;
    return rapwire::cases[0];
}

TEST(RapRecordsWire, EveryTypeReadsAndWritesTheOldBytes)
{
    ASSERT_EQ(sizeof rapwire::cases / sizeof rapwire::cases[0], 69u);
    for (const rapwire::wire_case &c : rapwire::cases) {
        SCOPED_TRACE(c.name);
        bytes wire = from_hex(c.wire);
        unsigned int read = 0;
        void *rec = decode(c, wire, &read);
        ASSERT_NE(rec, nullptr);
        EXPECT_EQ(read, wire.size()) << "every byte read";
        EXPECT_EQ(encode(c, rec), wire);
        release(c, rec);
    }
}

TEST(RapRecordsWire, CutRecordsFailAndReleaseWhatTheyDecoded)
{
    for (const rapwire::wire_case &c : rapwire::cases) {
        SCOPED_TRACE(c.name);
        bytes wire = from_hex(c.wire);
        for (size_t cut : {wire.size() - 4, wire.size() / 2, (size_t)2}) {
            if (cut >= wire.size() || cut == 0) continue;
            EXPECT_EQ(decode(c, bytes(wire.begin(), wire.begin() + (long)cut)), nullptr) << cut;
        }
    }
}

TEST(RapRecordsWire, MembersHoldTheValuesTheBytesWereMadeFrom)
{
    const rapwire::wire_case &ci = named("resid");
    auto *id = static_cast<resid *>(decode(ci, from_hex(ci.wire)));
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(id->rid_bytes[0], 7);
    EXPECT_EQ(id->rid_bytes[31], 7 + 31);
    EXPECT_EQ(id->rid_seq, 0x80000001u) << "the low 32 bits, zero-extended";
    release(ci, id);

    const rapwire::wire_case &cp = named("krzmauth_parms");
    auto *k = static_cast<krzmauth_parms *>(decode(cp, from_hex(cp.wire)));
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->issue_time, 1700000005);
    EXPECT_EQ(k->expire_time, -5);
    EXPECT_STREQ(k->domain_type, "nis");
    EXPECT_STREQ(k->domain, "example.org");
    EXPECT_EQ(k->flag, 0);
    EXPECT_STREQ(k->host, "host5");
    EXPECT_EQ(k->appid, 0x80000000u);
    EXPECT_STREQ(k->user, "operator");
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
    release(cp, k);

    const rapwire::wire_case &cs = named("krzmsvc_parms");
    auto *s = static_cast<krzmsvc_parms *>(decode(cs, from_hex(cs.wire)));
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s->ksp_host, "server2");
    EXPECT_EQ(s->ksp_prog, 390102u);
    EXPECT_EQ(s->ksp_vers, 0x80000002u);
    EXPECT_STREQ(s->ksp_service, "rap");
    EXPECT_TRUE(has_attr(s->ksp_attrs, "name2"));
    release(cs, s);

    const rapwire::wire_case &cr = named("RAPPROC_RETRIEVE_args");
    auto *r = static_cast<RAPPROC_RETRIEVE_args *>(decode(cr, from_hex(cr.wire)));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->max, 12u);
    ASSERT_NE(r->ids, nullptr);
    EXPECT_EQ(r->ids->ril_id.rid_seq, 0x80000009u);
    ASSERT_NE(r->ids->next, nullptr);
    EXPECT_EQ(r->ids->next->ril_id.rid_seq, 0x8000000Au);
    EXPECT_TRUE(has_attr(r->attrs, "name10"));
    EXPECT_EQ(r->wanted, nullptr);
    release(cr, r);
}

} // namespace
