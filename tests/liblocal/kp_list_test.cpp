// Keyed lists and tables: ownership of removed values, time-to-live expiry,
// use counts, iterators that survive removals, and the per-thread block.
#include "liblocal/kp_list.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// Counts calls of release_value, which is how the tests see who gave a value up. Both fixtures
// reset it.
int released = 0;
void release_value(void *v)
{
    released++;
    free(v);
}

void *copy_value(const void *v)
{
    return strdup((const char *)v);
}

// Stands for a copy function that fails.
void *no_copy(const void *)
{
    return nullptr;
}

int compare_text(const void *a, const void *b)
{
    return strcmp((const char *)a, (const char *)b);
}

unsigned int hash_text(const void *key)
{
    // Equal texts give equal hashes, as compare_text requires of a table. "a" gives 5381 * 33 + 97
    // = 177670; longer texts may wrap, which is well defined for unsigned numbers.
    unsigned int h = 5381;
    for (const char *p = (const char *)key; *p; p++) h = h * 33 + (unsigned char)*p;
    return h;
}

char *text(const char *s)
{
    return strdup(s);
}

std::string as_text(void *v)
{
    // A null is turned into a text because std::string cannot be built from one.
    return v != nullptr ? std::string((const char *)v) : std::string("<null>");
}

// Keys are string literals (never released); values are heap texts.
class KpListTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        released = 0;
        owning = kp_list_new(release_value, copy_value, compare_text, nullptr, KP_CONTAINER_OWNS_VALUES);
        ASSERT_NE(owning, nullptr);
    }
    void TearDown() override
    {
        // A test that has already destroyed the list sets the pointer to null. Otherwise the 0
        // expected here also shows that the test left no iterator or extra reference behind.
        if (owning != nullptr) {
            EXPECT_EQ(kp_list_destroy(owning), 0u);
        }
    }
    std::vector<std::string> walk(kp_list *l)
    {
        std::vector<std::string> out;
        // Positions run from 1 to the size, inclusive.
        for (uint32_t i = 1; i <= kp_list_size(l); i++) {
            void *v = nullptr;
            kp_list_nth(l, i, &v);
            out.push_back(as_text(v));
        }
        return out;
    }
    kp_list *owning = nullptr;
};

TEST_F(KpListTest, PositionsCountFromOneAndOverflowToTheTail)
{
    kp_list_append(owning, (void *)"b", text("B"));
    kp_list_prepend(owning, (void *)"a", text("A"));
    // Positions beyond the end, 99 and the largest value alike, append at the tail and are not
    // refused.
    kp_list_insert(owning, (void *)"c", text("C"), 99);
    kp_list_insert(owning, (void *)"d", text("D"), UINT32_MAX);
    // Position 2 of A B C D gives A X B C D; position 0 then goes to the head, and so does push.
    kp_list_insert(owning, (void *)"x", text("X"), 2);
    kp_list_insert(owning, (void *)"y", text("Y"), 0);
    kp_list_push(owning, text("P"));
    EXPECT_EQ(walk(owning), (std::vector<std::string>{"P", "Y", "A", "X", "B", "C", "D"}));
    EXPECT_EQ(kp_list_index(owning, "x"), 4u);
    EXPECT_EQ(kp_list_index(owning, "zz"), 0u);
    EXPECT_EQ(kp_error_get_last(), 49u);

    // A non-null start shows that a failed look-up clears its output.
    void *v = (void *)1;
    EXPECT_EQ(kp_list_nth(owning, 0, &v), 49u);
    EXPECT_EQ(v, nullptr);
    EXPECT_EQ(kp_list_nth(owning, 8, &v), 49u);
    EXPECT_EQ(kp_list_remove_index(owning, 8, &v), 49u);
    EXPECT_EQ(kp_list_remove_index(owning, 0, &v), 49u);
    EXPECT_EQ(kp_list_push(owning, nullptr), 2u);
    // The value is a literal, so it must be refused without being released.
    EXPECT_EQ(kp_list_append(nullptr, nullptr, (void *)"never"), 2u);
    EXPECT_EQ(kp_list_size(nullptr), 0u);
    released = 0;
    EXPECT_EQ(kp_list_remove_all(owning), 0u);
    // The seven entries account for seven releases, so the refused calls above have added or
    // removed nothing.
    EXPECT_EQ(released, 7);
    EXPECT_EQ(kp_list_pop(owning, &v), 49u);
}

TEST_F(KpListTest, OwningListReleasesRemovedValuesOthersHandThemBack)
{
    kp_list_append(owning, (void *)"k", text("V"));
    void *v = (void *)1;
    EXPECT_EQ(kp_list_remove_node(owning, "k", &v), 0u);
    // The value has been released, so the output is null and not a dangling pointer.
    EXPECT_EQ(v, nullptr);
    EXPECT_EQ(released, 1);

    kp_list *lending = kp_list_new(release_value, nullptr, compare_text, nullptr, 0);
    ASSERT_NE(lending, nullptr);
    char *value = text("W");
    kp_list_append(lending, (void *)"k", value);
    kp_list_append(lending, (void *)"j", text("J"));
    // Pop takes the head, here the first appended entry. This list does not own its values, so the
    // pointer comes back and the test frees it.
    EXPECT_EQ(kp_list_pop(lending, &v), 0u);
    EXPECT_EQ(v, value);
    EXPECT_EQ(released, 1);
    free(value);
    // Destruction releases what is left whatever the option.
    EXPECT_EQ(kp_list_destroy(lending), 0u);
    EXPECT_EQ(released, 2);
}

TEST_F(KpListTest, DuplicateKeysAndTimeToLive)
{
    // A plain append does not look for the key, so both entries stay.
    kp_list_append(owning, (void *)"k", text("1"));
    kp_list_append(owning, (void *)"k", text("2"));
    EXPECT_EQ(kp_list_size(owning), 2u);
    kp_list_remove_all(owning);

    EXPECT_EQ(kp_list_append_with_ttl(owning, (void *)"k", text("live"), 3600), 0u);
    char *refused = text("refused");
    // Appending with a time-to-live refuses a key that is still live. The value then remains the
    // caller's, hence the free below.
    EXPECT_EQ(kp_list_append_with_ttl(owning, (void *)"k", refused, 3600), 22u);
    free(refused);
    EXPECT_EQ(kp_list_size(owning), 1u);
    kp_list_remove_all(owning);

    // A negative time-to-live makes an entry that is already expired.
    released = 0;
    EXPECT_EQ(kp_list_append_with_ttl(owning, (void *)"k", text("old"), -1), 0u);
    EXPECT_EQ(kp_list_append_with_ttl(owning, (void *)"k", text("new"), 3600), 0u);
    // The expired entry is released to make room for the new one, so one entry remains.
    EXPECT_EQ(released, 1);
    void *v = nullptr;
    EXPECT_EQ(kp_list_find(owning, "k", &v), 0u);
    EXPECT_EQ(as_text(v), "new");
    EXPECT_EQ(kp_list_size(owning), 1u);
}

TEST_F(KpListTest, ExpiredEntryIsRemovedOnLookUp)
{
    kp_list_append_with_ttl(owning, (void *)"gone", text("G"), -1);
    kp_list_append_with_ttl(owning, (void *)"soon", text("S"), 0);  // expires once this second is over
    void *v = (void *)1;
    // The first look-up reports the expiry with 80 and removes the entry; the second finds nothing
    // and reports 49.
    EXPECT_EQ(kp_list_find(owning, "gone", &v), 80u);
    EXPECT_EQ(v, nullptr);
    EXPECT_EQ(released, 1);
    EXPECT_EQ(kp_list_find(owning, "gone", &v), 49u);
    EXPECT_EQ(kp_list_size(owning), 1u);
}

TEST_F(KpListTest, GetHandsOutACopy)
{
    char *value = text("orig");
    kp_list_append(owning, (void *)"k", value);
    void *v = nullptr;
    EXPECT_EQ(kp_list_get(owning, "k", &v), 0u);
    // Get returns a copy that the caller frees, while find hands out the stored pointer.
    EXPECT_NE(v, value);
    EXPECT_EQ(as_text(v), "orig");
    free(v);
    EXPECT_EQ(kp_list_get(owning, "absent", &v), 49u);
    EXPECT_EQ(kp_list_get(owning, "k", nullptr), 2u);

    kp_list *failing = kp_list_new(release_value, no_copy, compare_text, nullptr, 1);
    kp_list_append(failing, (void *)"k", text("x"));
    // A failed copy has its own code, distinct from a missing key (49).
    EXPECT_EQ(kp_list_get(failing, "k", &v), 53u);
    kp_list_destroy(failing);
}

TEST_F(KpListTest, ReferencedEntryRefusesTryRemovalUntilUnreferenced)
{
    kp_list_append(owning, (void *)"k", text("V"));
    void *v = nullptr;
    EXPECT_EQ(kp_list_reference(owning, "k", &v), 0u);
    EXPECT_EQ(as_text(v), "V");
    // The use count blocks both try variants, by key and by position, with code 12.
    EXPECT_EQ(kp_list_try_remove_node(owning, "k", &v), 12u);
    EXPECT_EQ(kp_list_try_remove_index(owning, 1, &v), 12u);
    EXPECT_EQ(kp_list_unreference(owning, "k"), 0u);
    EXPECT_EQ(kp_list_unreference(owning, "k"), 0u);  // never below 0
    EXPECT_EQ(kp_list_try_remove_node(owning, "k", &v), 0u);
    // The entry is gone by now, so this is a missing key and not a count already at 0.
    EXPECT_EQ(kp_list_unreference(owning, "k"), 49u);
}

TEST_F(KpListTest, ReplaceHandsOutOrReleasesTheOldPair)
{
    char *first = text("1");
    kp_list_append(owning, (void *)"k", first);
    void *old_key = nullptr, *old_value = nullptr;
    char *second = text("2");
    // With outputs given, the old pair goes back to the caller even though the list owns its
    // values, so the test frees the first text.
    EXPECT_EQ(kp_list_replace(owning, (void *)"k", &old_key, second, &old_value), 0u);
    EXPECT_EQ(old_value, first);
    EXPECT_STREQ((const char *)old_key, "k");
    free(first);

    // Without outputs the old value is released, but never when it is the new one.
    released = 0;
    // The new value is the very pointer already stored; releasing it would leave the entry
    // pointing at freed memory.
    EXPECT_EQ(kp_list_replace(owning, (void *)"k", nullptr, second, nullptr), 0u);
    EXPECT_EQ(released, 0);
    EXPECT_EQ(kp_list_replace(owning, (void *)"k", nullptr, text("3"), nullptr), 0u);
    EXPECT_EQ(released, 1);

    kp_list_reference(owning, "k", &old_value);
    char *busy = text("busy");
    // An entry in use is not replaced, and the refused value stays with the caller.
    EXPECT_EQ(kp_list_replace(owning, (void *)"k", nullptr, busy, nullptr), 12u);
    free(busy);
    kp_list_unreference(owning, "k");

    old_key = old_value = (void *)1;
    // An absent key is appended at the tail, and both outputs are cleared because there is no old
    // pair.
    EXPECT_EQ(kp_list_replace(owning, (void *)"new", &old_key, text("N"), &old_value), 0u);
    EXPECT_EQ(old_key, nullptr);
    EXPECT_EQ(old_value, nullptr);
    EXPECT_EQ(walk(owning), (std::vector<std::string>{"3", "N"}));
    EXPECT_EQ(kp_list_replace(owning, (void *)"k", nullptr, nullptr, nullptr), 2u);
}

TEST_F(KpListTest, WalkSurvivesRemovalOfItsCurrentEntry)
{
    for (const char *k : {"a", "b", "c", "d"}) kp_list_append(owning, (void *)k, text(k));
    // The iterator is created once and used for both walks; start and end set its position again.
    kp_iterator *it = kp_iterator_new(owning);
    ASSERT_NE(it, nullptr);
    std::vector<std::string> seen;
    void *v = nullptr, *key = nullptr;
    // The entry is removed while the iterator stands on it, yet the next step after b must reach
    // c. The key stays readable after the removal because it is a literal the list never releases.
    for (unsigned int code = kp_iterator_start_key_data(it, &key, &v); code == 0;
         code = kp_iterator_next_key_data(it, &key, &v)) {
        seen.push_back(as_text(v));
        // Remove b and the tail d as the walk stands on them.
        if (strcmp((const char *)key, "b") == 0 || strcmp((const char *)key, "d") == 0)
            kp_list_remove_node(owning, key, nullptr);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(walk(owning), (std::vector<std::string>{"a", "c"}));

    // Backwards, removing the head as the walk reaches it: nothing is given twice.
    seen.clear();
    // With a removed as the head, no earlier entry is left and the walk ends. The iterator settles
    // on the surviving neighbour c without handing it out a second time.
    for (unsigned int code = kp_iterator_end(it, &v); code == 0; code = kp_iterator_previous(it, &v)) {
        seen.push_back(as_text(v));
        if (as_text(v) == "a") kp_list_remove_node(owning, "a", nullptr);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"c", "a"}));
    EXPECT_EQ(kp_iterator_current(it, &v), 0u);
    EXPECT_EQ(as_text(v), "c");

    // A step past the end stays on the last entry.
    EXPECT_EQ(kp_iterator_next(it, &v), 49u);
    EXPECT_EQ(v, nullptr);
    EXPECT_EQ(kp_iterator_current(it, &v), 0u);
    EXPECT_EQ(as_text(v), "c");
    EXPECT_EQ(kp_iterator_destroy(it), 0u);
}

TEST_F(KpListTest, DestroyWaitsForIteratorsAndExtraReferences)
{
    kp_list_append(owning, (void *)"k", text("V"));
    kp_iterator *it = kp_iterator_new(owning);
    ASSERT_NE(it, nullptr);
    // A live iterator makes destruction fail with 12 and leaves the list whole, so it can be tried
    // again once the iterator is gone.
    EXPECT_EQ(kp_list_destroy(owning), 12u);
    EXPECT_EQ(kp_list_size(owning), 1u);
    EXPECT_EQ(kp_iterator_destroy(it), 0u);

    EXPECT_EQ(kp_object_reference(owning), 0u);
    // With an extra reference held, destroy succeeds but gives up only one reference: nothing is
    // released and the list stays usable.
    EXPECT_EQ(kp_list_destroy(owning), 0u);
    EXPECT_EQ(released, 0);
    EXPECT_EQ(kp_list_size(owning), 1u);
    // The registry's own release reaches the destroy function on the last reference.
    EXPECT_EQ(kp_object_unreference(owning), 0u);
    EXPECT_EQ(released, 1);
    // The list no longer exists, and the null keeps TearDown from destroying it again.
    owning = nullptr;
}

void sum_lengths(void *value, void *data)
{
    *(size_t *)data += strlen((const char *)value);
}

TEST_F(KpListTest, ForeachAndUnlockedMode)
{
    kp_list_append(owning, (void *)"a", text("xx"));
    kp_list_append(owning, (void *)"b", text("yyy"));
    size_t total = 0;
    EXPECT_EQ(kp_list_foreach(owning, sum_lengths, &total), 0u);
    EXPECT_EQ(total, 5u);
    EXPECT_EQ(kp_list_foreach(owning, nullptr, &total), 2u);
    // Under its owner's lock a container takes none of its own.
    EXPECT_EQ(kp_object_set_attribute(owning, KP_CONTAINER_NOLOCK), 0u);
    kp_list_append(owning, (void *)"c", text("z"));
    EXPECT_EQ(kp_list_size(owning), 3u);
}

TEST_F(KpListTest, ConcurrentAppendsAndRemovalsKeepTheCount)
{
    // The values are small numbers cast to pointers, so no release or copy function is given.
    kp_list *shared = kp_list_new(nullptr, nullptr, nullptr, nullptr, 0);
    ASSERT_NE(shared, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; i++)
        threads.emplace_back([&] {
            // The stored number starts at 1 because push refuses a null value.
            for (int j = 0; j < 2000; j++) kp_list_push(shared, (void *)(uintptr_t)(j + 1));
            void *v;
            // A thread pops half of what it has already pushed, so the list cannot run empty at
            // any interleaving. 8 * 2000 pushes less 8 * 1000 pops leave 8000; a lost update would
            // change that.
            for (int j = 0; j < 1000; j++) kp_list_pop(shared, &v);
        });
    for (auto &t : threads) t.join();
    EXPECT_EQ(kp_list_size(shared), 8u * 1000);
    kp_list_destroy(shared);
}

class KpTableTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        released = 0;
        // Seven slots are fewer than the ten or thirty keys some tests add, so keys must share
        // slots and the chains get exercised.
        table = kp_table_new(release_value, copy_value, compare_text, nullptr, hash_text, 7, KP_CONTAINER_OWNS_VALUES);
        ASSERT_NE(table, nullptr);
    }
    // Expecting 0 requires each test to destroy its iterators before it ends.
    void TearDown() override { EXPECT_EQ(kp_table_destroy(table), 0u); }
    kp_table *table = nullptr;
};

TEST_F(KpTableTest, FindsRemovesAndRefusesBadArguments)
{
    for (const char *k : {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"}) kp_table_add(table, (void *)k, text(k));
    EXPECT_EQ(kp_table_size(table), 10u);
    void *v = nullptr;
    EXPECT_EQ(kp_table_find(table, "h", &v), 0u);
    EXPECT_EQ(as_text(v), "h");
    EXPECT_EQ(kp_table_get(table, "h", &v), 0u);
    EXPECT_EQ(as_text(v), "h");
    // This frees the copy from get; the pointer that find returned still belongs to the table.
    free(v);
    EXPECT_EQ(kp_table_remove(table, "h", &v), 0u);
    EXPECT_EQ(v, nullptr);
    EXPECT_EQ(released, 1);
    EXPECT_EQ(kp_table_find(table, "h", &v), 49u);
    EXPECT_EQ(kp_table_size(table), 9u);

    // A table needs at least one slot and a hash function; without either none is made.
    EXPECT_EQ(kp_table_new(nullptr, nullptr, compare_text, nullptr, hash_text, 0, 0), nullptr);
    EXPECT_EQ(kp_table_new(nullptr, nullptr, compare_text, nullptr, nullptr, 5, 0), nullptr);
    EXPECT_EQ(kp_table_find(nullptr, "a", &v), 2u);
    EXPECT_EQ(kp_table_size(nullptr), 0u);
    EXPECT_EQ(kp_table_remove_all(table), 0u);
    // One release from the single removal plus nine from here.
    EXPECT_EQ(released, 10);
    EXPECT_EQ(kp_table_size(table), 0u);
}

TEST_F(KpTableTest, TimeToLiveExpiresRenewsAndFlushes)
{
    kp_table_add_with_ttl(table, (void *)"old1", text("1"), -1, 0);
    kp_table_add_with_ttl(table, (void *)"old2", text("2"), -10, 0);
    kp_table_add_with_ttl(table, (void *)"live", text("3"), 3600, 0);
    char *dup = text("dup");
    EXPECT_EQ(kp_table_add_with_ttl(table, (void *)"live", dup, 3600, 0), 22u);
    free(dup);
    uint32_t count = 99;
    // The flush removes the two expired entries and reports how many, leaving the live one.
    EXPECT_EQ(kp_table_ttl_flush(table, &count), 0u);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(released, 2);
    EXPECT_EQ(kp_table_size(table), 1u);

    // A look-up with a time-to-live renews the entry's expiry, here into the past.
    void *v = nullptr;
    // The look-up succeeds first and then sets the new expiry, so the entry is found this once and
    // is expired for the next call.
    EXPECT_EQ(kp_table_find_with_ttl(table, "live", &v, -5, 0), 0u);
    EXPECT_EQ(as_text(v), "3");
    EXPECT_EQ(kp_table_find(table, "live", &v), 80u);
    EXPECT_EQ(kp_table_find(table, "live", &v), 49u);
}

TEST_F(KpTableTest, TryModeSparesExpiredEntriesInUse)
{
    kp_table_add_with_ttl(table, (void *)"k", text("first"), 3600, 0);
    void *v = nullptr;
    ASSERT_EQ(kp_table_reference(table, "k", &v), 0u);
    // The reference is taken before the expiry is moved into the past, because a plain look-up of
    // an expired entry would not succeed.
    ASSERT_EQ(kp_table_find_with_ttl(table, "k", &v, -5, 0), 0u);  // expired, still referenced

    uint32_t count = 99;
    // The expired entry is in use, so it is kept, the count is 0 and code 12 reports that
    // something was spared.
    EXPECT_EQ(kp_table_try_ttl_flush(table, &count), 12u);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(kp_table_try_remove(table, "k", &v), 12u);
    // The final 1 asks for try mode: the old entry is neither removed nor in the way, and two
    // entries share the key for a while.
    EXPECT_EQ(kp_table_add_with_ttl(table, (void *)"k", text("second"), 3600, 1), 0u);
    EXPECT_EQ(kp_table_size(table), 2u);
    EXPECT_EQ(kp_table_find(table, "k", &v), 0u);
    // The look-up passes over the expired entry and returns the live one.
    EXPECT_EQ(as_text(v), "second");
    // Without try the old entry goes whatever its use.
    EXPECT_EQ(kp_table_ttl_flush(table, &count), 0u);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(kp_table_size(table), 1u);
}

TEST_F(KpTableTest, ReplaceIgnoresUseCountAndAddsWhenAbsent)
{
    char *first = text("1");
    kp_table_add(table, (void *)"k", first);
    void *v = nullptr, *old_value = nullptr;
    kp_table_reference(table, "k", &v);
    // Unlike the list's replace, this one goes ahead although the entry is referenced.
    EXPECT_EQ(kp_table_replace(table, (void *)"k", nullptr, text("2"), &old_value), 0u);
    EXPECT_EQ(old_value, first);
    free(first);
    EXPECT_EQ(kp_table_replace(table, (void *)"other", nullptr, text("3"), nullptr), 0u);
    EXPECT_EQ(kp_table_size(table), 2u);
    // The use count outlives the replacement, and the output is the value now stored under the
    // key.
    EXPECT_EQ(kp_table_unreference(table, "k", &v), 0u);
    EXPECT_EQ(as_text(v), "2");
}

TEST_F(KpTableTest, IteratorVisitsEveryEntryOnceAcrossRemovals)
{
    std::set<std::string> keys;
    for (int i = 0; i < 30; i++) keys.insert("key" + std::to_string(i));
    // The table receives pointers into these strings, so the vector must not be resized while the
    // walk uses them.
    std::vector<std::string> storage(keys.begin(), keys.end());
    for (auto &k : storage) kp_table_add(table, (void *)k.c_str(), text(k.c_str()));

    kp_iterator *it = kp_iterator_new(table);
    ASSERT_NE(it, nullptr);
    std::set<std::string> seen;
    void *key = nullptr, *v = nullptr;
    int removed = 0;
    for (unsigned int code = kp_iterator_start_key_data(it, &key, &v); code == 0;
         code = kp_iterator_next_key_data(it, &key, &v)) {
        // Inserting into the set fails for a text already seen, which catches an entry visited
        // twice.
        EXPECT_TRUE(seen.insert(as_text(v)).second) << as_text(v);
        // The set grows by one at each step, so removal happens at 3, 6 and so on up to 30: ten
        // removals, twenty entries left.
        if (seen.size() % 3 == 0) {
            EXPECT_EQ(kp_table_remove(table, key, nullptr), 0u);
            removed++;
        }
    }
    EXPECT_EQ(seen, keys);
    EXPECT_EQ(kp_table_size(table), 30u - removed);
    // Table iterators move forward only; stepping back and jumping to the end both give 64.
    EXPECT_EQ(kp_iterator_previous(it, &v), 64u);
    EXPECT_EQ(kp_iterator_end(it, &v), 64u);
    EXPECT_EQ(kp_table_destroy(table), 12u);
    EXPECT_EQ(kp_iterator_destroy(it), 0u);
}

TEST(KpTavrin, BlockIsPerThreadAndHoldsTheErrorRecord)
{
    kp_tavrin *mine = _kp_tavrin_get();
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(_kp_tavrin_get(), mine);
    kp_error_set_last(ENOENT, KP_ERROR_KIND_ERRNO);
    EXPECT_NE(mine->error, nullptr);

    kp_tavrin *other = nullptr;
    kp_error_record *other_record = nullptr;
    std::thread([&] {
        other = _kp_tavrin_get();
        kp_error_set_last(EACCES, KP_ERROR_KIND_ERRNO);
        // Both pointers are compared after the thread has ended but never followed, since its
        // block need not outlive it.
        other_record = other->error;
    }).join();
    EXPECT_NE(other, mine);
    EXPECT_NE(other_record, mine->error);
    // ENOENT reads back as 49, the library's own code. The other thread's EACCES has not replaced
    // it.
    EXPECT_EQ(kp_error_get_last(), 49u);
}

}  // namespace
