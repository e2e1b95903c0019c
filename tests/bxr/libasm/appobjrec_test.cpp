// Application records kept with browse entries: the bytes of every record
// type and layout, their decoding back to an equal record, and freeing.
#include "bxr/libasm/appobjrec.h"

#include <gtest/gtest.h>
#include <string.h>
#include <string>

namespace
{

std::string hex(const char *b, uint32_t n)
{
    static const char d[] = "0123456789abcdef";
    std::string h;
    for (uint32_t i = 0; i < n; i++) {
        // Without the cast a byte such as 0xfe could be negative where char is signed, and would
        // index before the table.
        h += d[(unsigned char)b[i] >> 4];
        h += d[(unsigned char)b[i] & 15];
    }
    return h;
}

TEST(AppObjRec, FolderPropertiesKeepTheirBytes)
{
    // The unread count lies above the signed 32-bit range, and the size has eight different bytes,
    // so a swapped half or byte shows.
    MSEXCH_FolderProps p = {7, 0xfffffffeu, 0x1122334455667788ull};
    char buf[64];
    XDR x;
    __krzm_xdrmem_create(&x, buf, sizeof buf, XDR_ENCODE);
    ASSERT_TRUE(xdr_MSEXCH_FolderProps(&x, &p));
    EXPECT_EQ(hex(buf, xdr_getpos(&x)), "00000007fffffffe1122334455667788");
    MSEXCH_FolderProps back;
    memset(&back, 0, sizeof back);
    XDR d;
    // The decoder gets just the 16 bytes written, so a routine that reads more than it wrote fails
    // here.
    __krzm_xdrmem_create(&d, buf, xdr_getpos(&x), XDR_DECODE);
    ASSERT_TRUE(xdr_MSEXCH_FolderProps(&d, &back));
    EXPECT_EQ(back.item_count, p.item_count);
    EXPECT_EQ(back.unread_count, p.unread_count);
    EXPECT_EQ(back.folder_size, p.folder_size);
}

TEST(AppObjRec, ExchangeOpaqueRecordKeepsItsBytes)
{
    // The 10-byte name takes two zero bytes of padding and the 8-byte class none; 1 << 33 goes out
    // as the words 2 and 0.
    MSEXCH_Opaque o = {3, (char *)"Inbox item", (char *)"IPM.Note", 1ull << 33, -2, 0x80000001u};
    char buf[256];
    uint32_t n = encode_exch_opaque(&o, buf, sizeof buf);
    ASSERT_NE(n, 0u);
    EXPECT_EQ(
        hex(buf, n),
        "000000030000000a496e626f78206974656d00000000000849504d2e4e6f74650000000200000000fffffffffffffffe"
        "80000001");
    MSEXCH_Opaque back;
    ASSERT_TRUE(decode_exch_opaque(buf, n, &back));
    EXPECT_EQ(back.version, o.version);
    EXPECT_STREQ(back.display_name, o.display_name);
    EXPECT_STREQ(back.message_class, o.message_class);
    EXPECT_EQ(back.size, o.size);
    EXPECT_EQ(back.received, o.received);
    EXPECT_EQ(back.flags, o.flags);
    // Runs after the last use of the decoded strings; the pointer must then be null, so no stale
    // one is left behind.
    exch_opaque_clear(&back);
    EXPECT_EQ(back.display_name, nullptr);
}

// One layout: the magic that selects it and the hex it must produce for the same object.
struct medi_row {
    unsigned long magic;
    const char *bytes;
};

TEST(AppObjRec, EveryMeditechLayoutKeepsItsBytes)
{
    // Each layout extends the one before: name and size, then the group, then the creation time,
    // where -7 ends in f9.
    const medi_row rows[] = {
        {CATYPE_MEDI_OBJ1, "000000054f424a2e310000000000000100000002"},
        {CATYPE_MEDI_OBJ2, "000000054f424a2e3100000000000001000000020000000367727000"},
        {CATYPE_MEDI_OBJ3, "000000054f424a2e3100000000000001000000020000000367727000fffffffffffffff9"},
    };
    for (const medi_row &row : rows) {
        SCOPED_TRACE(row.magic);
        medi_object o = {0, (char *)"OBJ.1", 0x100000002ull, (char *)"grp", -7};
        char buf[256];
        uint32_t n = encode_magic_data(row.magic, &o, buf, sizeof buf);
        ASSERT_NE(n, 0u);
        EXPECT_EQ(hex(buf, n), row.bytes);
        medi_object back;
        ASSERT_TRUE(decode_magic_data(row.magic, buf, n, &back));
        // The object went in with magic 0 and the bytes hold none, so this value comes from the
        // argument to the decode.
        EXPECT_EQ(back.magic, (uint32_t)row.magic);
        EXPECT_STREQ(back.name, "OBJ.1");
        EXPECT_EQ(back.size, o.size);
        // A field its layout does not carry must come back as null or 0, not as the value the
        // object had.
        if (row.magic == CATYPE_MEDI_OBJ1)
            EXPECT_EQ(back.group, nullptr);
        else
            EXPECT_STREQ(back.group, "grp");
        EXPECT_EQ(back.created, row.magic == CATYPE_MEDI_OBJ3 ? -7 : 0);
        medi_object_clear(&back);
        EXPECT_EQ(back.name, nullptr);
    }
}

} // namespace
