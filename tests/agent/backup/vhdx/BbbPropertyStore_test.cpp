// The builders' property store: first value wins, the flat form written and
// read back, and the attributes the block save stores.
#include "agent/backup/vhdx/BbbPropertyStore.h"

#include <gtest/gtest.h>
#include <map>
#include <string>

TEST(BbbPropertyStore, an_absent_key_reads_empty_and_the_first_value_stays)
{
    BbbPropertyStore store;
    EXPECT_EQ(store.Get("VHDX_GUID"), "");
    EXPECT_EQ(store.GetWide(L"VHDX_GUID"), L"");
    store.narrow.emplace("VHDX_GUID", "{first}");
    // The rule that the first value stays comes from emplace, which leaves an existing key
    // untouched; assigning through the index operator would replace it.
    store.narrow.emplace("VHDX_GUID", "{second}");
    store.wide.emplace(L"VHDX_GUID", L"{wide}");
    EXPECT_EQ(store.Get("VHDX_GUID"), "{first}");
    // The narrow and wide halves are separate maps, so the same key can hold a different value in
    // each.
    EXPECT_EQ(store.GetWide(L"VHDX_GUID"), L"{wide}");
}

TEST(BbbPropertyStore, flatten_writes_key_order_and_parse_reads_it_back)
{
    BbbPropertyStore empty;
    // The x bytes are markers: an empty store must return 0 and leave the buffer as it was.
    char none[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(empty.Flatten(none), 0u);
    EXPECT_EQ(none[0], 'x');

    BbbPropertyStore store;
    store.narrow.emplace("c", "");
    store.narrow.emplace("a", "b");
    char out[16];
    // The map sorts a before c although c went in first. "a=b" with its NUL takes 4 bytes and "c="
    // with its NUL takes 3, which makes 7; an empty value is still written.
    ASSERT_EQ(store.Flatten(out), 7u);
    EXPECT_EQ(std::string(out, 7), std::string("a=b\0c=\0", 7));

    BbbPropertyStore back;
    back.Parse(out, 7);
    EXPECT_EQ(back.narrow, store.narrow);
}

TEST(BbbPropertyStore, parse_takes_only_texts_with_an_equals_sign_ended_by_a_nul)
{
    // Four pieces: "a=1" is taken, "b" has no equals sign and is dropped, "=x" is taken under the
    // empty key, and "c=2" is dropped because the 12 bytes end before a NUL.
    const char twelve[] = {'a', '=', '1', '\0', 'b', '\0', '=', 'x', '\0', 'c', '=', '2'};
    BbbPropertyStore store;
    store.Parse(twelve, sizeof twelve);
    std::map<std::string, std::string> want{{"a", "1"}, {"", "x"}};
    EXPECT_EQ(store.narrow, want);

    std::string long_text(300, '\0');
    long_text.replace(0, 4, std::string("k=v\0", 4));
    // The whole length is scanned, not its low eight bits alone.
    BbbPropertyStore whole;
    // The low eight bits of 256 are zero, so a length cut to one byte would scan nothing and miss
    // k.
    whole.Parse(long_text.data(), 256);
    EXPECT_EQ(whole.Get("k"), "v");
    const std::string two = "a=" + std::string(300, 'x') + std::string("\0m=w\0", 5);
    BbbPropertyStore past;
    past.Parse(two.data(), uint32_t(two.size()));
    EXPECT_EQ(past.Get("a"), std::string(300, 'x'));
    EXPECT_EQ(past.Get("m"), "w");
    BbbPropertyStore before;
    // One byte less cuts off just the NUL behind "m=w", so that text no longer counts.
    before.Parse(two.data(), uint32_t(two.size() - 1));
    EXPECT_EQ(before.Get("m"), "");
}

TEST(BbbPropertyStore, attributes_carry_a_leading_asterisk_and_the_wide_half_wins)
{
    BbbPropertyStore store;
    store.narrow.emplace("BBB_VHDX_BAT_OFFSET", "2097152");
    store.narrow.emplace("VHDX_GUID", "{narrow}");
    store.wide.emplace(L"VHDX_GUID", L"{wide-\u00e9}");
    attrlist list = nullptr;
    store.ToAttributes(&list);
    attr *offset = attrlist_find(list, "*BBB_VHDX_BAT_OFFSET");
    ASSERT_NE(offset, nullptr);
    ASSERT_NE(offset->values, nullptr);
    EXPECT_STREQ(offset->values->text, "2097152");
    attr *guid = attrlist_find(list, "*VHDX_GUID");
    ASSERT_NE(guid, nullptr);
    // The wide value is stored as UTF-8: the single character e9 becomes the two bytes c3 a9.
    EXPECT_STREQ(guid->values->text, "{wide-\xc3\xa9}");
    EXPECT_EQ(attrlist_find(list, "BBB_VHDX_BAT_OFFSET"), nullptr);
    attrlist_free(list);
    // A key longer than the property texts keeps all of it: a cut one would be another attribute.
    BbbPropertyStore wide_key;
    std::string key(2000, 'k');
    wide_key.narrow.emplace(key, "v");
    // The list just freed must not be handed on, so the next one starts from null.
    list = nullptr;
    wide_key.ToAttributes(&list);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(std::string(list->name), "*" + key);
    attrlist_free(list);
}
