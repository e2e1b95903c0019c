// Hash maps: keyed operations, bucket order, the rotating operations, eviction,
// letter case of string keys, and concurrent use of a locked map.
#include "quillet/base/tassoc.h"

#include <gtest/gtest.h>
#include <locale.h>

#include <thread>
#include <vector>

namespace {

// Scalar integer keys hash to the complement of their value, so the bucket order in the cases
// below can be worked out by hand as ~key % nbuckets.
typedef tassoc<scalar<int>, int> intmap;

// Collects what foreach visits, in order.
class collect : public intmap::iterator {
public:
    // Keeps the plain int of each key, so a visiting order can be compared with a vector<int>
    // literal; the value is ignored.
    void visit(const scalar<int> &key, const int &) override { keys.push_back(key.value); }
    std::vector<int> keys;
};

TEST(TassocTest, KeyedOperations)
{
    tassoc<ustring, ustring> m;
    EXPECT_EQ(m.nbuckets(), 32u);
    // A get of an absent key hands back the value type's empty value, "" here and 0 for intmap
    // below. It cannot tell an absent key from a stored empty value; lookup and contains can.
    EXPECT_TRUE(m.get("absent").empty());
    EXPECT_EQ(m.count(), 0);

    m.set("key", "one");
    m.set("key", "two");
    EXPECT_EQ(m.count(), 1);
    EXPECT_EQ(m.get("key"), ustring("two"));

    // add does not overwrite: "three" is dropped, and the value already there comes back through
    // the third argument.
    ustring existing;
    EXPECT_FALSE(m.add("key", "three", existing));
    EXPECT_EQ(existing, ustring("two"));
    EXPECT_EQ(m.get("key"), ustring("two"));
    EXPECT_TRUE(m.add("other", "x", existing));
    EXPECT_EQ(m.count(), 2);

    ustring out("untouched");
    // A failed lookup leaves its output alone, so a caller may preset a default. A failed remove,
    // further down, empties it instead.
    EXPECT_FALSE(m.lookup("absent", out));
    EXPECT_EQ(out, ustring("untouched"));
    EXPECT_TRUE(m.lookup("other", out));
    EXPECT_EQ(out, ustring("x"));

    EXPECT_TRUE(m.remove("other", out));
    EXPECT_EQ(out, ustring("x"));
    // out still holds "x" from the call before, so the empty check shows that the failed remove
    // cleared it.
    EXPECT_FALSE(m.remove("other", out));
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(m.erase("other"));
    EXPECT_TRUE(m.erase("key"));
    EXPECT_EQ(m.count(), 0);

    intmap ints;
    EXPECT_EQ(ints.get(5), 0);
    ints.set(5, 7);
    ints.clear();
    EXPECT_EQ(ints.count(), 0);
    ints.set(6, 8);
    EXPECT_EQ(ints.count(), 1);
    EXPECT_EQ(ints.get(6), 8);
}

TEST(TassocTest, ChangeCountMovesWithEveryChangeAndNoRead)
{
    intmap m(4, true);
    int v = 0;
    uint64_t last = m.changecount();
    // Each call compares with the count seen by the previous call and then takes the present one
    // as the new base. The calls therefore have to follow the operations one by one, with none
    // left out.
    auto changed = [&] {
        bool moved = m.changecount() != last;
        last = m.changecount();
        return moved;
    };
    m.set(1, 10);
    EXPECT_TRUE(changed());
    m.set(1, 11); // a new value under a present key
    EXPECT_TRUE(changed());
    EXPECT_TRUE(m.lookup(1, v));
    EXPECT_TRUE(m.contains(1));
    EXPECT_EQ(m.get(1), 11);
    EXPECT_FALSE(changed());
    EXPECT_FALSE(m.add(1, 12, v));
    EXPECT_FALSE(changed());
    EXPECT_TRUE(m.add(2, 20, v));
    EXPECT_TRUE(changed());
    EXPECT_FALSE(m.erase(3));
    EXPECT_FALSE(changed());
    EXPECT_TRUE(m.erase(2));
    EXPECT_TRUE(changed());
    scalar<int> k;
    EXPECT_TRUE(m.pop(k, v));
    EXPECT_TRUE(changed());
    m.set(4, 40);
    // Called only to move the base past the set above, so that the next check sees the effect of
    // clear alone. The set is there to give clear an element to remove, as pop took the last one.
    changed();
    m.clear();
    EXPECT_TRUE(changed());
}

TEST(TassocTest, StringKeysAreFoundUnderAnyLetterCase)
{
    // Matching É with é needs a UTF-8 character type. The locale belongs to the whole process, so
    // it is set before the first key is hashed and put back to "C" at the end.
    ASSERT_NE(setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
    tassoc<ustring, int> m(1000, true);
    // Enough spellings that exact-byte hashing would put most pairs in different buckets.
    const char *names[] = {"Name", "Program Files", "HOME", "ReadMe.TXT", "/Var/Log/Messages", "\xc3\x89" "cole"};
    // The last literal is in two pieces because a hex escape takes in every hex digit after it:
    // "\xa9C" would be read as one escape.
    const char *other[] = {"name", "PROGRAM FILES", "home", "readme.txt", "/var/log/MESSAGES", "\xc3\xa9" "COLE"};
    for (int i = 0; i < 6; i++) m.set(names[i], i);
    for (int i = 0; i < 6; i++) {
        EXPECT_TRUE(m.contains(other[i])) << other[i];
        EXPECT_EQ(m.get(other[i]), i) << other[i];
    }
    m.set("NAME", 99); // the same key: one element, the stored spelling stays
    EXPECT_EQ(m.count(), 6);
    // The order of keys() follows the hash, so the stored spelling is searched for instead of
    // being expected at an index.
    std::vector<ustring> keys = m.keys();
    bool kept = false;
    for (const ustring &k : keys) kept = kept || k == ustring("Name");
    EXPECT_TRUE(kept);
    setlocale(LC_CTYPE, "C");
}

// A table whose names differ when their letter case does.
class exacttable : public tassoc<ustring, int> {
public:
    exacttable() : tassoc<ustring, int>(32, false) {}
    // The inherited hash ignores letter case, so "Name" and "name" fall into the same bucket and
    // only this comparison keeps them apart.
    bool keyequals(const assocelem *e, const ustring &k) const override { return e->key == k; }
};

TEST(TassocTest, ASubclassCanMatchKeysExactly)
{
    exacttable t;
    t.set("Name", 1);
    t.set("name", 2);
    EXPECT_EQ(t.count(), 2);
    EXPECT_EQ(t.get("Name"), 1);
    EXPECT_EQ(t.get("name"), 2);
    EXPECT_FALSE(t.contains("NAME"));

    // With csustring as the key type the exact match comes from the key itself, and no subclass is
    // needed.
    tassoc<csustring, int> cs;
    cs.set(csustring("A"), 1);
    EXPECT_FALSE(cs.contains(csustring("a")));
    EXPECT_TRUE(cs.contains(csustring("A")));
}

TEST(TassocTest, ScalarKeysSpreadByTheirComplement)
{
    // ~0 % 32 and ~32 % 32 are both 31: keys that differ by a multiple of the bucket count
    // collide, which the shared map below makes use of.
    EXPECT_EQ(scalar<int>(0).hash() % 32, scalar<int>(32).hash() % 32);
    intmap m;
    for (int k = 0; k < 4; k++) m.set(k, k * 10);
    std::vector<scalar<int>> keys = m.keys();
    ASSERT_EQ(keys.size(), 4u);
    EXPECT_EQ(keys[0].value, 3); // ~3 % 32 = 28 comes first
    EXPECT_EQ(keys[3].value, 0);

    // Two keys in one bucket: the newest is visited first.
    intmap shared;
    shared.set(0, 1);
    shared.set(32, 2);
    collect c;
    EXPECT_EQ(shared.foreach(c), 2);
    EXPECT_EQ(c.keys, (std::vector<int>{32, 0}));

    collect none;
    intmap empty;
    EXPECT_EQ(empty.foreach(none), 0);
    EXPECT_TRUE(none.keys.empty());

    int dummy = 0;
    tassoc<scalar<int *>, int> bypointer;
    bypointer.set(&dummy, 4);
    EXPECT_EQ(bypointer.get(&dummy), 4);
}

TEST(TassocTest, HardLinkAndNumberKeysHashAsTheirFieldsSay)
{
    // The expected values fit d ^ (d << 19) ^ low half of n ^ high half of n. For n = 0x100000002
    // the halves are 2 and 1, which gives 3.
    struct {
        uint32_t d;
        uint64_t n;
        uint32_t hash;
    } cases[] = {
        {0, 0, 0},
        {1, 0, 1u ^ (1u << 19)},
        {0, 0x100000002ull, 3},
        {7, 0xffffffff00000000ull, 7u ^ 0xffffffffu ^ (7u << 19)},
    };
    for (const auto &c : cases) EXPECT_EQ(hard_link_id(c.d, c.n).hash(), c.hash) << c.d << " " << c.n;

    // Same hash, different fields: two keys.
    tassoc<hard_link_id, int> links;
    // The halves 2 and 1 here and 1 and 2 in the next key both give hash 3, so the two elements
    // stay separate only if the fields are compared as well.
    links.set(hard_link_id(0, 0x100000002ull), 1);
    links.set(hard_link_id(0, 0x200000001ull), 2);
    EXPECT_EQ(links.count(), 2);
    EXPECT_EQ(links.get(hard_link_id(0, 0x100000002ull)), 1);
    EXPECT_FALSE(links.contains(hard_link_id(1, 0x100000002ull)));

    EXPECT_EQ(univint(5).hash(), ~5u);
    tassoc<univint, bool> prefixes;
    prefixes.set(univint(0xdeadbeef), true);
    EXPECT_TRUE(prefixes.get(univint(0xdeadbeef)));
    EXPECT_FALSE(prefixes.get(univint(0xdeadbeee)));
}

TEST(TassocTest, PopDrainsInBucketOrder)
{
    intmap m;
    // Buckets: ~29 % 32 = 2, ~26 % 32 = 5, ~1 % 32 = 30.
    m.set(26, 5);
    m.set(29, 2);
    m.set(1, 30);
    // foreach leaves the map as it is, so the order seen here can be checked again with pop. The
    // keys went in as 26, 29, 1, which rules out insertion order.
    collect c;
    m.foreach(c);
    EXPECT_EQ(c.keys, (std::vector<int>{29, 26, 1}));
    scalar<int> k;
    int v = 0;
    std::vector<int> popped;
    while (m.pop(k, v)) popped.push_back(k.value);
    EXPECT_EQ(popped, (std::vector<int>{29, 26, 1}));
    EXPECT_EQ(m.count(), 0);
    EXPECT_FALSE(m.pop(k, v));
}

TEST(TassocTest, NextUnvisitedVisitsEachElementOncePerStamp)
{
    intmap m;
    for (int i = 0; i < 3; i++) m.set(i, i);
    scalar<int> k;
    int v = 0;
    // New elements count as visited for stamp 0, so a caller's first round has to use another
    // stamp.
    EXPECT_FALSE(m.nextunvisited(k, v, 0));
    std::vector<int> seen;
    while (m.nextunvisited(k, v, 1)) seen.push_back(k.value);
    EXPECT_EQ(seen.size(), 3u);
    // An element added after a round is finished is still unvisited for that round's stamp, so
    // only key 100 comes back.
    m.set(100, 1);
    ASSERT_TRUE(m.nextunvisited(k, v, 1));
    EXPECT_EQ(k.value, 100);
    EXPECT_FALSE(m.nextunvisited(k, v, 1));
    // A new stamp makes the whole map unvisited again: the three first keys and key 100.
    int again = 0;
    while (m.nextunvisited(k, v, 2)) again++;
    EXPECT_EQ(again, 4);
}

// Evicts the elements whose value is below the threshold passed as argument.
class evictingmap : public intmap {
public:
    // arg is the pointer given to evict or evictall, passed on untyped, so callers of this map
    // must pass the address of an int. An element equal to the limit stays.
    bool shouldevict(void *arg, const scalar<int> &, const int &value) const override
    {
        return value < *(int *)arg;
    }
};

TEST(TassocTest, EvictRemovesOnlyWhatTheSubclassAllows)
{
    // Without an override nothing may be evicted, although the value 1 is far below the limit.
    intmap plain;
    plain.set(1, 1);
    int limit = 100;
    EXPECT_EQ(plain.evictall(&limit), 0);
    EXPECT_EQ(plain.count(), 1);

    evictingmap m;
    for (int i = 0; i < 64; i++) m.set(i, i);
    // The second argument picks one bucket, here 31. The 64 keys fill the 32 buckets with two
    // each.
    EXPECT_EQ(m.evict(&limit, (int)(scalar<int>(0).hash() % 32)), 2); // keys 0 and 32
    limit = 40;
    // Values 1 to 39 are below the limit, but 32 is already gone, which makes 38; 40 to 63 remain,
    // which makes 24.
    EXPECT_EQ(m.evictall(&limit), 38);
    EXPECT_EQ(m.count(), 24);
    int removed = 0;
    limit = 1000;
    for (int i = 0; i < 32; i++) removed += m.evict(&limit); // the cursor walks every bucket
    EXPECT_EQ(removed, 24);
    EXPECT_EQ(m.count(), 0);
}

TEST(TassocTest, LockedMapTakesConcurrentWriters)
{
    refcounter<tassoc<scalar<int>, int>> shared(new tassoc<scalar<int>, int>(64, true));
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++) {
        // Each thread holds its own copy of the handle, and all copies lead to the one map.
        threads.emplace_back([shared, t] {
            for (int i = 0; i < 2000; i++) {
                // The key ranges of the threads do not overlap, so the result is the same for any
                // interleaving while buckets and the element count are contended. Each odd i
                // erases the even key stored just before it, which leaves 1000 odd keys per
                // thread.
                shared->set(t * 10000 + i, i);
                if (i % 2) shared->erase(t * 10000 + i - 1);
            }
        });
    }
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(shared->count(), 8 * 1000);
    EXPECT_EQ(shared->get(3 * 10000 + 1999), 1999);
    EXPECT_FALSE(shared->contains(3 * 10000 + 1998));
}

} // namespace
