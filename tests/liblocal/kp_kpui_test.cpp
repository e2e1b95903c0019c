// Unique identifiers: layout of what kpui_create makes, ordering rules, the
// decimal and long text forms with their parsers (damaged texts in one
// table), the clone and pair forms, and the growing id array.
#include "liblocal/kp_inet.h"
#include "liblocal/kp_kpui.h"

#include <gtest/gtest.h>
#include <set>
#include <string>

namespace
{

uint32_t word(const kpui_t &id, int w)
{
    // Reads word w, 0 to 4, with the most significant byte first, whatever the machine's byte
    // order. The casts come before the shifts so that a high byte never moves into a sign bit.
    const uint8_t *b = id.bytes + 4 * w;
    return (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3];
}

TEST(Kpui, CreateLaysOutTypeNumberTimeCounterAndAddress)
{
    kpui_t a, b;
    kpui_create(&a, KPUI_TYPE_SAVESET, 42);
    kpui_create(&b, KPUI_TYPE_SAVESET, 42);
    EXPECT_EQ(word(a, 0), 6u);
    EXPECT_EQ(kpui_get_private(&a), 42u);
    EXPECT_NE(word(a, 2), 0u);
    // The counter is the upper half of word 3; the lower half holds address bytes, so it is
    // shifted away before subtracting.
    EXPECT_EQ((word(b, 3) >> 16) - (word(a, 3) >> 16), 1u) << "the host counter steps";
    EXPECT_NE(kpui_cmp(&a, &b), 0);

    // Address bytes 0,1 sit reversed in bytes 14,15; bytes 2..5 reversed in 16..19.
    kp_ifaddress *list = nullptr;
    ASSERT_EQ(kp_get_ifaddresses(&list), 0);
    const unsigned char *hw = nullptr;
    for (kp_ifaddress *i = list; i != nullptr && hw == nullptr; i = i->next)
        if (!kp_inet_isloopback(&i->addr)) hw = i->hwaddr;
    // A machine with only loopback has no hardware address to compare, and the block is skipped.
    if (hw != nullptr) {
        EXPECT_EQ(a.bytes[14], hw[1]);
        EXPECT_EQ(a.bytes[15], hw[0]);
        EXPECT_EQ(a.bytes[16], hw[5]);
        EXPECT_EQ(a.bytes[19], hw[2]);
    }
    kp_free_ifaddresses(list);

    kpui_t n;
    kpui_create(&n, KPUI_TYPE_NUMBER, 7);
    // A plain number carries no time, counter or address, so equal numbers give identical bytes.
    EXPECT_EQ(word(n, 2) | word(n, 3) | word(n, 4), 0u);
    kpui_create64(&n, KPUI_TYPE_64, 0x123456789abcULL);
    // The value needs more than 32 bits, so a lost upper half would show.
    EXPECT_EQ(kpui_get_private64(&n), 0x123456789abcULL);
    kpui_create_special(&n, 9);
    EXPECT_EQ(word(n, 0), 9u);
    EXPECT_EQ(word(n, 4), 0u);
    // The last two arguments land in swapped order: 33 goes to word 3 and 22 to word 2. Word 4
    // becomes 127.0.0.1.
    kpui_create_old(&n, 3, 11, 33, 22);
    EXPECT_EQ(word(n, 1), 11u);
    EXPECT_EQ(word(n, 2), 22u);
    EXPECT_EQ(word(n, 3), 33u);
    EXPECT_EQ(word(n, 4), 0x7F000001u);
    EXPECT_EQ(kpui_get_idtype(nullptr), 0u);
}

TEST(Kpui, Ordering)
{
    kpui_t one, five, old1, old2;
    kpui_create(&one, KPUI_TYPE_NUMBER, 42);
    kpui_create(&five, KPUI_TYPE_VOLUME, 42);
    EXPECT_EQ(kpui_cmp(&one, &five), 0) << "a type-1 id matches by private number";
    kpui_create(&five, KPUI_TYPE_VOLUME, 43);
    EXPECT_EQ(kpui_cmp(&one, &five), -1);
    kpui_create_old(&old1, 3, 1, 2, 3);
    old2 = old1;
    // Byte 19 belongs to word 4, which does not count between old forms.
    old2.bytes[19] ^= 0xff;
    EXPECT_EQ(kpui_cmp(&old1, &old2), 0) << "old forms ignore their last word";
    // Byte 4 is the top byte of word 1, turning 1 into 0xff000001. The result -1 shows an unsigned
    // comparison; a signed one would see a negative number and order them the other way.
    old2.bytes[4] = 0xff;
    EXPECT_EQ(kpui_cmp(&old1, &old2), -1);
    EXPECT_TRUE(kpui_is_zeroid(&Zero_kpui));
    EXPECT_TRUE(kpui_is_notid(&Not_kpui));
    EXPECT_FALSE(kpui_is_notid(&Zero_kpui));
}

TEST(Kpui, TextFormsRoundTrip)
{
    kpui_t id, back;
    kpui_create(&id, KPUI_TYPE_SAVESET, 42);
    char buf[KPUI_STRING_SIZE];
    EXPECT_STREQ(kpui_to_string(&id, buf, 0), "42");
    std::string longform = kpui_to_string(&id, buf, 1);
    EXPECT_EQ(longform.size(), (size_t)KPUI_LONG_LEN);
    char *end = nullptr;
    std::string padded = "  " + longform + " tail";
    EXPECT_EQ(string_to_kpui(padded.c_str(), &back, &end), KPUI_TYPE_SAVESET);
    EXPECT_EQ(memcmp(back.bytes, id.bytes, 20), 0);
    // Leading blanks are skipped, and end stops right after the id, leaving the rest to the
    // caller.
    EXPECT_STREQ(end, " tail");

    EXPECT_STREQ(kpui_to_string(&Not_kpui, buf, 0), "4294967295");
    EXPECT_STREQ(kpui_to_string(&Zero_kpui, buf, 0), "0");
    kpui_create64(&id, KPUI_TYPE_64, 5000000000ULL);
    // 5000000000 is above the 32-bit limit, so the decimal form must use the whole 64-bit value.
    EXPECT_STREQ(kpui_to_strn(&id, nullptr, 0, 0), "5000000000");
    kpui_create(&id, KPUI_TYPE_NAME, 1);
    EXPECT_EQ(strlen(kpui_to_string(&id, buf, 0)), (size_t)KPUI_LONG_LEN) << "other types use the long form";
    char small[10];
    // Ten bytes hold 9 characters and the terminator: the text is cut short, not refused.
    EXPECT_EQ(strlen(kpui_to_long_string(&id, small, sizeof small)), 9u);

    EXPECT_EQ(string_to_kpui("123", &back, nullptr), KPUI_TYPE_NUMBER);
    EXPECT_EQ(kpui_get_private(&back), 123u);
    EXPECT_EQ(string_to_kpui64("123", &back, nullptr), KPUI_TYPE_64);
    EXPECT_EQ(kpui_get_private64(&back), 123u);
}

TEST(Kpui, DamagedTextsAreRefused)
{
    kpui_t id;
    kpui_create(&id, KPUI_TYPE_VOLUME, 77);
    char buf[KPUI_STRING_SIZE];
    std::string good = kpui_to_string(&id, buf, 1);
    std::string badcrc = good;
    // The swap always changes the character and keeps it a hex digit, so the refusal must come
    // from the check value and not from the syntax.
    badcrc[7] = badcrc[7] == '0' ? '1' : '0';
    std::string badbyte = good;
    badbyte[20] = badbyte[20] == '0' ? '1' : '0';
    std::string cut = good.substr(0, 40);
    std::string nohyphen = good;
    nohyphen[8] = '+';
    // 4294967296 is one more than 32 bits can hold. The last row has eight digits, like the start
    // of a long form, but no hyphen after them.
    const std::string rows[] = {badcrc, badbyte,      cut,  nohyphen, "",
                                "abc",  "4294967296", "-5", "12ab",   "12345678+1"};
    for (const std::string &t : rows) {
        kpui_t out;
        EXPECT_EQ(string_to_kpui(t.c_str(), &out, nullptr), -1) << t;
    }
    EXPECT_EQ(string_to_kpui(nullptr, &id, nullptr), -1);
}

TEST(Kpui, CloneAndPairForms)
{
    kpui_t ss, vol, out, second;
    kpui_create(&ss, KPUI_TYPE_SAVESET, 5);
    kpui_create(&vol, KPUI_TYPE_VOLUME, 6);
    char a[KPUI_STRING_SIZE], b[KPUI_STRING_SIZE];
    std::string sst = kpui_to_string(&ss, a, 1), volt = kpui_to_string(&vol, b, 1);

    unsigned long clone = 99;
    // A trailing blank after the clone number is accepted, whereas the "x" below is refused.
    // Refusal overwrites both outputs, so no earlier result can be mistaken for a new one.
    EXPECT_EQ(string_to_kpui_cloneid((sst + "/3 ").c_str(), &out, &clone), 1);
    EXPECT_EQ(clone, 3u);
    EXPECT_EQ(memcmp(out.bytes, ss.bytes, 20), 0);
    EXPECT_EQ(string_to_kpui_cloneid((sst + "/3x").c_str(), &out, &clone), 0);
    EXPECT_TRUE(kpui_is_notid(&out));
    EXPECT_EQ(clone, 0u);
    EXPECT_EQ(string_to_kpui_cloneid(volt.c_str(), &out, &clone), 0) << "a volume id is no backup id";
    EXPECT_EQ(string_to_kpui_cloneid("", &out, nullptr), 0);
    EXPECT_EQ(string_to_kpui_cloneid("17", &out, nullptr), 1);
    // The object is static, so the registered pointer stays valid until it is taken back below.
    // While it reports 1, a plain number becomes a 64-bit id.
    static const kpui_mode_source sim_mode = {[] { return 1; }};
    kpui_set_mode_source(&sim_mode);
    EXPECT_EQ(string_to_kpui_cloneid("17", &out, nullptr), 1);
    EXPECT_EQ(kpui_get_idtype(&out), (uint32_t)KPUI_TYPE_64);
    kpui_set_mode_source(nullptr);

    EXPECT_EQ(string_to_kpui_pair((sst + " / " + volt).c_str(), &out, &second), 1);
    EXPECT_EQ(memcmp(second.bytes, vol.bytes, 20), 0);
    EXPECT_EQ(string_to_kpui_pair(sst.c_str(), &out, &second), 1);
    // A missing second part is allowed and gives the zero id; a second part of the wrong type
    // fails and gives the not-an-id value.
    EXPECT_TRUE(kpui_is_zeroid(&second));
    EXPECT_EQ(string_to_kpui_pair((sst + "/" + sst).c_str(), &out, &second), 0);
    EXPECT_TRUE(kpui_is_notid(&second));
    EXPECT_EQ(string_to_kpui_pair("0", &out, &second), 0) << "the zero id is no save set";
    EXPECT_TRUE(kpui_is_notid(&out));
    EXPECT_EQ(string_to_kpui_pair((sst + " junk").c_str(), &out, nullptr), 0);
}

TEST(Kpui, IdListGrows)
{
    kpui_list *list = alloc_ids();
    kpui_t id;
    for (int i = 0; i < 5001; i++) {
        kpui_create(&id, KPUI_TYPE_NUMBER, (uint32_t)i);
        // The same variable is reused on each turn, so the list has to store the bytes and not the
        // pointer.
        add_id(list, &id);
    }
    EXPECT_EQ(list->capacity, 7000);
    EXPECT_EQ(list->count, 5001);
    // Numbers equal their positions, so the last entry shows that order survives the growth.
    EXPECT_EQ(kpui_get_private(&list->ids[5000]), 5000u);
    free_ids(list);
    free_ids(nullptr);
}

} // namespace
