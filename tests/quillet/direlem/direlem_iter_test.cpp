// The directory-element iterator over chunks held in memory and over a
// scripted catalogue: composites expand in order and skip null entries,
// unexpected chunk kinds and damaged records end the walk with an error,
// children of a QMSF directory are laid back to back after its header, and
// the catalogue's result codes decide between a child, the end and an error.
#include "quillet/direlem/backupmeta.h"
#include "quillet/direlem/direlem_iter.h"
#include "tests/quillet/direlem/memchunks.h"
#include "tests/quillet/logcapture.h"

#include <gtest/gtest.h>
#include <map>
#include <stdexcept>
#include <string.h>
#include <string>
#include <vector>

namespace
{

// Different fill bytes give different hashes, so the tests use small numbers as the names of their
// chunks.
hashcode hashof(unsigned char fill)
{
    return kptest::filledhash(fill);
}

using memreader = kptest::memchunks;

// The run's answers are plain switches that a test can flip between two walks. The iterator
// reaches this object through hfs_info, so it has to outlive the walk.
struct runctx : hfs_runcontext {
    bool ok = true, strict = false, accepted = false;
    int calls = 0;
    // As the run does: the child lies in its parent's container.
    bool set_location_info(const char *, const ::location &parent, DIRELEM &de) override
    {
        // Counted before the switch is looked at, so refused children are counted as well.
        calls++;
        if (!ok) return false;
        ::location l = de.location();
        // Only the container comes from the parent. The offset is kept as it was handed in, so the
        // offsets seen by the tests are the iterator's own work.
        l.containerid = parent.containerid;
        de.set_location(l, false);
        return true;
    }
    bool strictlocation() const override { return strict; }
    bool relaxedlocation() const override { return false; }
    bool toleratelocation() const override { return false; }
    bool backupaccepted(uint64_t) const override { return accepted; }
};

// The packed record of a child called name, optionally with a location.
std::string record(const std::string &name, const ::location *loc = nullptr)
{
    DIRELEM e;
    e.sethash(hashof(0x33));
    e.set_base_mtime(1700000000);
    e.set_nominalsize(10);
    e.set_unixattrs(0100644, 0, 0);
    e.setname(ustring(name.c_str()));
    // Without loc the packed child carries no location that the test has set, which suits the
    // tests that look at names only.
    if (loc != nullptr) e.set_location(*loc, false);
    fileref out;
    EXPECT_TRUE(e.dolayout(out, false));
    // The length is passed because a packed record is binary and may contain zero bytes.
    return std::string((const char *)out.data(), out.size());
}

// A composite entry: the hash and an 8-byte size (kind 11).
std::string entry(const hashcode &h)
{
    // Twenty hash bytes and eight size bytes make an entry of 28 bytes. Anything shorter at the
    // end of a composite is an incomplete entry.
    std::string s((const char *)h.bytes, 20);
    uint64_t size = 100;
    return s + std::string((const char *)&size, 8);
}

// The iterator is taken by value, so the caller's own one does not move. A default-built iterator
// marks the end, and an error during the walk passes through to the caller.
std::vector<std::string> names(direlem_iter it)
{
    std::vector<std::string> out;
    for (direlem_iter end; it != end; ++it)
        out.push_back(it->getname().c_str());
    return out;
}

struct direlem_iters : ::testing::Test {
    kptest::logcapture log;
    std::shared_ptr<memreader> reader = std::make_shared<memreader>();
    runctx ctx;
    hfs_info hfs;
    // Only the address of ctx is stored. As ctx is declared before hfs it is destroyed after it,
    // so the pointer stays valid for the life of the fixture.
    direlem_iters() { hfs.context = &ctx; }
};

} // namespace

TEST_F(direlem_iters, null_hash_is_at_the_end_at_once)
{
    direlem_iter it(hashcode::nullhash(), &hfs, reader);
    // The reader holds no chunk at this point, so the walk ends because of the null hash itself
    // and not because some chunk was empty.
    EXPECT_TRUE(it.atend());
    EXPECT_TRUE(it == direlem_iter());
    EXPECT_TRUE(log.has("direlem_iter::init zero or empty metadata hash"));
    EXPECT_THROW(direlem_iter(hashof(1), nullptr, reader), std::runtime_error);
}

TEST_F(direlem_iters, composite_chunks_expand_in_order)
{
    reader->add(hashof(1), 9, record("a") + record("b"));
    reader->add(hashof(2), 9, record("c"));
    // A composite directory chunk: a null entry, both data chunks, a cut-off tail.
    reader->add(hashof(9), 11, entry(hashcode::nullhash()) + entry(hashof(1)) + entry(hashof(2)) + "tail");
    // The null entry is skipped, the next two lead to a and b in one chunk and c in the other, and
    // the four bytes of "tail" are too few for a 28-byte entry and are ignored.
    direlem_iter it(hashof(9), &hfs, reader);
    // This walk runs on a copy, so the iterator itself still stands on "a" for the steps below.
    EXPECT_EQ(names(it), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(log.has("direlem_iter::expand_diratomic_data found empty or zero hash!"));

    // Copies read on independently; postfix increment gives the one before.
    direlem_iter second = it;
    // The postfix form moves second on to "b" and returns an iterator that still stands on "a".
    // The one it was copied from stays where it was.
    direlem_iter before = second++;
    EXPECT_EQ(before->getname(), "a");
    EXPECT_EQ(second->getname(), "b");
    EXPECT_EQ(it->getname(), "a");
    EXPECT_TRUE(it == before);
    EXPECT_FALSE(it == second);
}

TEST_F(direlem_iters, unreadable_chunks_end_the_walk_with_an_error)
{
    // In the junk case a whole record comes first, so the damage lies behind a child that can be
    // read. The last chunk is stored under hash 5 and lists hash 5, a loop that has no end of its
    // own.
    struct Case {
        const char *what;
        uint8_t kind;
        std::string bytes;
        const char *error;
    } cases[] = {
        {"data chunk", 1, record("x"), "unable to read directory contents: unexpected chunk type"},
        {"cut record", 9, record("x").substr(0, 30), "Unable to populate direlem in direlem_iter"},
        {"record then junk", 9, record("x") + "\x01\x02", "Unable to populate direlem in direlem_iter"},
        {"composite naming itself", 11, entry(hashof(5)), "composite 0505050505... listed again"},
    };
    for (const Case &c : cases) {
        // Every case uses the same hash, so the chunk added last has to be the one that is read.
        reader->add(hashof(5), c.kind, c.bytes);
        try {
            // Building the iterator and walking it both happen inside the try block, so the error
            // may come from the first read or from a later step.
            names(direlem_iter(hashof(5), &hfs, reader));
            ADD_FAILURE() << c.what;
        } catch (const std::runtime_error &e) {
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << c.what << ": " << e.what();
        }
    }
    DIRELEM file;
    file.setname("plain");
    try {
        direlem_iter it(file, &hfs, false, reader);
        ADD_FAILURE() << "a file was iterated";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "Given non-directory 'plain' to iterate in direlem_iter");
    }
}

TEST_F(direlem_iters, qmsf_children_lie_back_to_back_after_the_header)
{
    std::string chunk;
    const char *childnames[] = {"one", "two", "three"};
    int64_t coverage[] = {100, 50, 10};
    for (int i = 0; i < 3; i++) {
        ::location l;
        l.media = ::location::media_zqr;
        l.format = ::location::format_qmsf;
        l.containerid = 5;
        l.coverage_size = coverage[i];
        // Header and footer sizes are set to show that they do not count: the next child starts
        // after the coverage size alone.
        l.header_size = 8;
        l.footer_size = 4;
        chunk += record(childnames[i], &l);
    }
    reader->add(hashof(7), 9, chunk);
    DIRELEM dir;
    dir.setname("dir");
    dir.set_isdir(true);
    dir.sethash(hashof(7));
    ::location dl;
    dl.media = ::location::media_zqr;
    dl.format = ::location::format_qmsf;
    dl.containerid = 5;
    dl.abs_offset = 1000;
    dl.header_size = 24;
    dl.coverage_size = 500;
    dir.set_location(dl, false);
    std::vector<int64_t> offsets;
    for (direlem_iter it(dir, &hfs, false, reader), end; it != end; ++it)
        offsets.push_back(it->location().abs_offset);
    // The directory starts at 1000 and its header takes 24, so the first child lies at 1024.
    // Adding the coverage sizes gives 1024 + 100 = 1124 and 1124 + 50 = 1174.
    EXPECT_EQ(offsets, (std::vector<int64_t>{1024, 1124, 1174}));
    EXPECT_EQ(ctx.calls, 3);

    // A run that demands location data refuses a child it cannot place.
    ctx.ok = false;
    ctx.strict = true;
    // The context now fails to place a child and also demands locations, and together these turn
    // the first child into an error.
    EXPECT_THROW(names(direlem_iter(dir, &hfs, false, reader)), std::runtime_error);
    EXPECT_EQ(names(direlem_iter(dir, &hfs, true, reader)).size(), 3u); // nolocation keeps them as read
}

namespace
{
// Hands out one scripted answer per call, a result code with or without an element. Once the
// script is used up it returns 0 and adds nothing.
struct scriptedcatalogue : hfs_metadatainterface {
    std::vector<std::pair<int, DIRELEMp>> answers;
    size_t at = 0;
    int next(std::vector<DIRELEMp> &out, int wanted, std::shared_ptr<hfs_cursor> &) override
    {
        EXPECT_EQ(wanted, 1);
        if (at >= answers.size()) return 0;
        auto a = answers[at++];
        // A null handle stands for a code that comes without an element, so nothing is added to
        // the output.
        if (a.second) out.push_back(a.second);
        return a.first;
    }
};

DIRELEMp named(const char *name)
{
    DIRELEMp e(new DIRELEM);
    e->setname(name);
    return e;
}
} // namespace

TEST_F(direlem_iters, catalogue_codes_give_a_child_the_end_or_an_error)
{
    auto cat = std::make_shared<scriptedcatalogue>();
    // Code 6 with an element still delivers that element; code 6 without one is the end of the
    // walk.
    cat->answers = {{0, named("a")}, {6, named("b")}, {6, DIRELEMp()}};
    EXPECT_EQ(names(direlem_iter(cat)), (std::vector<std::string>{"a", "b"}));

    auto bad = std::make_shared<scriptedcatalogue>();
    bad->answers = {{0, named("a")}, {3, named("b")}};
    // Building the iterator already takes the first answer, so code 3 only turns up on the
    // increment. It is an error even though an element comes with it.
    direlem_iter it(bad);
    try {
        ++it;
        ADD_FAILURE() << "code 3 was taken";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "Unable get next direlem from catalog in direlem_iter. Error code 3");
    }
    EXPECT_THROW(direlem_iter(std::shared_ptr<hfs_metadatainterface>()), std::runtime_error);
    EXPECT_THROW(direlem_iter(ustring("key"), &hfs), std::runtime_error); // no store
}

TEST_F(direlem_iters, a_backup_root_is_read_from_its_root_hash)
{
    reader->add(hashof(3), 9, record("etc") + record("home"));
    roothashlistrec rec;
    rec.roothash = hashof(3);
    // The record carries just the root hash, and the children are whatever the chunk stored under
    // that hash lists.
    backupmeta backup(rec, backupmeta::kind_server);
    EXPECT_EQ(names(direlem_iter(backup, &hfs, reader)), (std::vector<std::string>{"etc", "home"}));
    EXPECT_TRUE(direlem_iter(backupmeta(), &hfs, reader).atend()); // the empty record has no children
    try {
        direlem_iter it(backup, nullptr, reader);
        ADD_FAILURE() << "iterated without server access";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "NULL hfs_info in direlem_iter");
    }
}
