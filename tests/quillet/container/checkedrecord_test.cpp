// The checked record: ranges merge as they are entered and only a range
// inside one entered is covered; the stored form reads back to the same
// record, and any stored form that is cut, changed, out of order or of
// another form is refused whole and vouches for nothing. A container the
// run wrote is trusted by the next run only while its size and time are
// the stored ones and older than the record's own time; the round reads
// back, and the forms without it, or without written containers, still read
// (their ranges, stamped by nothing, are read back once). The ranges of any
// container are trusted only while it is as stamped when the record was
// stored. A copy of a container carries its ranges.
#include "quillet/base/lowhash.h"
#include "quillet/container/checkedrecord.h"

#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

namespace
{

const std::string A = "/u/data_ss/b/1.ss", B = "/u/data_ss/b/2.ss";

checkedrecord sample()
{
    checkedrecord r;
    r.add(A, 0, 100);
    r.add(A, 300, 400);
    r.add(B, 50, 60);
    return r;
}

// Sets the record's trailing digest to the one of what precedes it, so a
// changed body is refused for what it says, not only for its digest.
std::string resealed(std::string image)
{
    image.resize(image.size() - hashcode::length);
    hashcode h = lowhash_digest(image.data(), (uint32_t)image.size());
    return image + std::string((const char *)h.bytes, hashcode::length);
}

void put64(std::string &s, size_t at, uint64_t v)
{
    for (int i = 0; i < 8; i++)
        s[at + i] = (char)(v >> (8 * i));
}

TEST(checkedrecord, ranges_merge_and_only_what_lies_inside_one_is_covered)
{
    checkedrecord r;
    r.add(A, 10, 20);
    r.add(A, 20, 30); // touching: one range
    r.add(A, 40, 50);
    r.add(A, 45, 60); // overlapping
    r.add(A, -5, 3);  // refused: before the start
    r.add(A, 70, 70); // refused: empty
    r.add("", 0, 10); // refused: no container
    struct ask {
        std::string path;
        int64_t start, end;
        bool covered;
    };
    const std::vector<ask> table = {
        {A, 10, 30, true},  {A, 12, 18, true},  {A, 10, 31, false}, {A, 9, 20, false},
        {A, 30, 40, false}, {A, 25, 45, false}, {A, 40, 60, true},  {A, 0, 3, false},
        {B, 10, 20, false}, {A, 15, 15, false}, {"", 0, 1, false},
    };
    for (const ask &a : table)
        EXPECT_EQ(r.covers(a.path, a.start, a.end), a.covered) << a.path << " " << a.start << "-" << a.end;
    checkedrecord other;
    other.add(A, 30, 40);
    r.merge(other);
    EXPECT_TRUE(r.covers(A, 10, 60));
    r.drop(A);
    EXPECT_TRUE(r.empty());
}

// A copy of a container made after its ranges were found intact carries
// them; the container keeps its own, and a copy of one without ranges or
// of itself enters nothing.
TEST(checkedrecord, a_copy_of_a_container_carries_its_ranges)
{
    const std::string C = "/u/data_ss/c/1.ss";
    checkedrecord r = sample();
    r.copyranges(A, C);
    for (const std::string &p : {A, C}) {
        EXPECT_TRUE(r.covers(p, 0, 100)) << p;
        EXPECT_TRUE(r.covers(p, 300, 400)) << p;
        EXPECT_FALSE(r.covers(p, 100, 300)) << p;
    }
    EXPECT_EQ(r.containers(), 3u);
    r.copyranges("/u/data_ss/b/9.ss", "/u/data_ss/c/9.ss");
    r.copyranges(B, B);
    EXPECT_EQ(r.containers(), 3u);
    EXPECT_FALSE(r.holds("/u/data_ss/c/9.ss"));
    EXPECT_TRUE(r.covers(B, 50, 60));
}

// What another record (the previous backup's) holds of a container is
// entered under its copy in this one, merged with what this one holds there.
TEST(checkedrecord, a_copy_carries_the_ranges_another_record_holds)
{
    const std::string C = "/u/data_ss/c/1.ss";
    const checkedrecord previous = sample();
    checkedrecord r;
    r.add(C, 100, 300);
    r.copyranges(previous, A, C);
    EXPECT_TRUE(r.covers(C, 0, 400));
    EXPECT_FALSE(r.holds(A));
    r.copyranges(previous, "/u/data_ss/b/9.ss", "/u/data_ss/c/9.ss");
    EXPECT_FALSE(r.holds("/u/data_ss/c/9.ss"));
    r.copyranges(r, C, B);
    EXPECT_FALSE(r.holds(B));
}

TEST(checkedrecord, the_stored_form_reads_back_to_the_same_record)
{
    checkedrecord r = sample(), back;
    ASSERT_TRUE(back.parse((const unsigned char *)r.image().data(), r.image().size()));
    EXPECT_EQ(back.image(), r.image());
    EXPECT_EQ(back.containers(), 2u);
    EXPECT_TRUE(back.covers(A, 300, 400));
    EXPECT_TRUE(back.covers(B, 50, 60));
    EXPECT_FALSE(back.covers(A, 100, 300));
    checkedrecord none, empty;
    ASSERT_TRUE(empty.parse((const unsigned char *)none.image().data(), none.image().size()));
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(checkedrecord::pathbeside("/u/meta_rec/b/17.rec"), "/u/meta_rec/b/17.checked");
}

TEST(checkedrecord, a_stored_form_that_is_not_whole_is_refused_and_vouches_for_nothing)
{
    const std::string good = sample().image();
    // The first container's name starts after the magic, the count and its length.
    const size_t name = 8 + 4 + 4, firstrange = name + A.size() + 4;
    struct damage {
        const char *name;
        std::function<std::string()> bytes;
    };
    const std::vector<damage> table = {
        {"nothing", [] { return std::string(); }},
        {"cut by one byte", [&] { return good.substr(0, good.size() - 1); }},
        {"cut to the header", [&] { return good.substr(0, 12); }},
        {"one more byte", [&] { return good + "x"; }},
        {"a byte of a range changed",
         [&] {
             std::string s = good;
             s[firstrange + 2] ^= 1;
             return s;
         }},
        {"another form's magic",
         [&] {
             std::string s = good;
             s[7] = '0';
             return resealed(s);
         }},
        {"a range that ends before it starts",
         [&] {
             std::string s = good;
             put64(s, firstrange + 8, 0);
             return resealed(s);
         }},
        {"ranges out of order",
         [&] {
             std::string s = good;
             put64(s, firstrange, 350);
             put64(s, firstrange + 8, 360);
             return resealed(s);
         }},
        {"touching ranges",
         [&] {
             std::string s = good;
             put64(s, firstrange + 8, 300);
             return resealed(s);
         }},
        {"a range past the largest offset",
         [&] {
             std::string s = good;
             put64(s, firstrange + 16 + 8, UINT64_MAX);
             return resealed(s);
         }},
        {"containers out of order",
         [&] {
             std::string s = good;
             s[name + A.size() - 4] = '9';
             return resealed(s);
         }},
        {"more containers than it holds",
         [&] {
             std::string s = good;
             s[8] = 3;
             return resealed(s);
         }},
        {"a name longer than the record",
         [&] {
             std::string s = good;
             s[name - 2] = 0x7f;
             return resealed(s);
         }},
        {"a container without ranges",
         [&] {
             std::string s = good.substr(0, name + A.size());
             s += std::string(4, '\0');
             s[8] = 1;
             return resealed(s + std::string(hashcode::length, '\0'));
         }},
    };
    for (const damage &d : table) {
        SCOPED_TRACE(d.name);
        std::string bytes = d.bytes();
        checkedrecord r = sample();
        EXPECT_FALSE(r.parse((const unsigned char *)bytes.data(), bytes.size()));
        EXPECT_TRUE(r.empty());
        EXPECT_FALSE(r.covers(A, 0, 100));
    }
}

TEST(checkedrecord, a_written_container_is_trusted_only_unchanged_and_older_than_the_record)
{
    const std::string C = "/u/data_ss/c/3.ss";
    checkedrecord r = sample();
    r.addwritten(C);
    r.addwritten(B);
    r.stamp(C, 5000, 100);
    // B is never stamped: the appliance could not describe it.
    checkedrecord stored;
    ASSERT_TRUE(stored.parse((const unsigned char *)r.image().data(), r.image().size()));
    ASSERT_EQ(stored.writtencontainers().size(), 1u);
    EXPECT_EQ(stored.writtencontainers().at(C).size, 5000);
    EXPECT_EQ(stored.writtencontainers().at(C).mtime, 100);

    struct row {
        const char *name;
        int64_t recordtime;
        bool found;
        int64_t size, mtime;
        bool trusted;
    };
    const row table[] = {
        {"unchanged, written before the record", 101, true, 5000, 100, true},
        {"written in the record's second", 100, true, 5000, 100, false},
        {"record time unknown", -1, true, 5000, 100, false},
        {"grown since", 101, true, 5001, 100, false},
        {"changed since", 101, true, 5000, 102, false},
        {"gone", 101, false, 0, 0, false},
    };
    for (const row &t : table) {
        SCOPED_TRACE(t.name);
        checkedrecord back = stored;
        back.trustwritten(t.recordtime, [&](const std::string &path, int64_t &size, int64_t &mtime) {
            EXPECT_EQ(path, C);
            size = t.size;
            mtime = t.mtime;
            return t.found;
        });
        EXPECT_TRUE(back.writtencontainers().empty());
        EXPECT_EQ(back.covers(C, 0, 5000), t.trusted);
        EXPECT_FALSE(back.covers(C, 0, 5001));
        // What was checked stays whatever the written containers say.
        EXPECT_TRUE(back.covers(A, 300, 400));
    }
}

TEST(checkedrecord, the_forms_without_the_start_the_round_or_written_containers_still_read)
{
    checkedrecord counted = sample();
    counted.setround(7);
    counted.setstarted(1700000123);
    checkedrecord back;
    ASSERT_TRUE(back.parse((const unsigned char *)counted.image().data(), counted.image().size()));
    EXPECT_EQ(back.getround(), 7u);
    EXPECT_EQ(back.getstarted(), 1700000123);
    // The body ends with the count of written containers (none), the round,
    // the start, then the count of held containers (none): the older forms
    // lack the held ones, then the start too, then the round too, the oldest
    // all four.
    struct older {
        char form;
        size_t cut;
    };
    for (const older o : {older{'4', 4}, older{'3', 12}, older{'2', 16}, older{'1', 20}}) {
        SCOPED_TRACE(o.form);
        std::string image = counted.image();
        image.resize(image.size() - hashcode::length - o.cut);
        image[7] = o.form;
        image = resealed(image + std::string(hashcode::length, '\0'));
        checkedrecord old;
        old.setround(3);
        old.setstarted(5);
        ASSERT_TRUE(old.parse((const unsigned char *)image.data(), image.size()));
        EXPECT_EQ(old.getround(), o.form >= '3' ? 7u : 0u);
        EXPECT_EQ(old.getstarted(), o.form == '4' ? 1700000123 : 0);
        old.setround(0);
        old.setstarted(0);
        EXPECT_EQ(old.image(), sample().image());
        EXPECT_TRUE(old.covers(B, 50, 60));
        // No stamp vouches for its ranges: the next run reads them back.
        old.trust(1000, [](const std::string &, int64_t &size, int64_t &mtime) {
            size = 1;
            mtime = 1;
            return true;
        });
        EXPECT_FALSE(old.covers(B, 50, 60));
        EXPECT_FALSE(old.covers(A, 300, 400));
    }
}

} // namespace

namespace
{

TEST(checkedrecord, the_ranges_of_a_container_are_trusted_only_while_it_is_as_stamped)
{
    const std::string C = "/u/data_ss/c/3.ss";
    checkedrecord r = sample();
    r.add(C, 0, 10);
    r.addwritten(C);
    r.stamp(C, 5000, 90);
    r.stampheld(A, 400, 100);
    // B is never stamped: the appliance could not describe it; C's own stamp stands.
    r.stampheld(C, 1, 1);
    checkedrecord stored;
    ASSERT_TRUE(stored.parse((const unsigned char *)r.image().data(), r.image().size()));
    ASSERT_EQ(stored.heldstamps().size(), 1u);
    EXPECT_EQ(stored.heldstamps().at(A).size, 400);
    EXPECT_EQ(stored.heldstamps().at(A).mtime, 100);
    EXPECT_EQ(stored.image(), r.image());

    struct row {
        const char *name;
        int64_t recordtime;
        bool found;
        int64_t size, mtime;
        bool trusted;
    };
    const row table[] = {
        {"unchanged, stamped before the record", 101, true, 400, 100, true},
        // Its ranges were checked before the stamp: only a change since counts.
        {"unchanged, stamped in the record's second", 100, true, 400, 100, true},
        {"unchanged, record time unknown", -1, true, 400, 100, true},
        {"grown since", 101, true, 401, 100, false},
        {"changed since (its shared bytes included)", 101, true, 400, 101, false},
        {"gone", 101, false, 0, 0, false},
    };
    for (const row &t : table) {
        SCOPED_TRACE(t.name);
        checkedrecord back = stored;
        std::map<std::string, int> asked;
        back.trust(t.recordtime, [&](const std::string &path, int64_t &size, int64_t &mtime) {
            asked[path]++;
            if (path == C) {
                size = 5000;
                mtime = 90;
                return true;
            }
            size = t.size;
            mtime = t.mtime;
            return t.found;
        });
        EXPECT_EQ(back.covers(A, 300, 400), t.trusted);
        EXPECT_EQ(back.covers(A, 0, 100), t.trusted);
        EXPECT_FALSE(back.covers(B, 50, 60));
        // C as written: whole while unchanged; each container is asked once.
        EXPECT_EQ(back.covers(C, 0, 5000), t.recordtime > 90);
        EXPECT_TRUE(back.heldstamps().empty());
        for (const auto &n : asked)
            EXPECT_EQ(n.second, 1) << n.first;
    }
}

} // namespace
