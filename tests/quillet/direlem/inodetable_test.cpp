// Tests of the inode table: golden images of every version made by Python's
// struct and read back (and, for the current versions, written byte for byte
// the same), damaged images (short, counts past the end, a child cycle), the
// --x20 switches, and the run's add, prune and offset updates.
#include "quillet/base/xslots.h"
#include "quillet/direlem/inodetable.h"
#include "quillet/base/lowhash.h"
#include "tests/quillet/logcapture.h"
#include "tests/quillet/outputlines.h"
#include "tests/support/tempdir.h"
#include "tests/support/textfiles.h"

#include <gtest/gtest.h>
#include <string.h>
#include <string>

namespace
{

// Writes one image per name into dir: img(version, entries, count, extra)
// where an entry is (inode, id byte, size, isdir, knowngood, dir_offset,
// children, aux).
const char *imagemaker = R"PY(
import struct, sys, os
d = sys.argv[1]
def img(version, entries, count=None, extra=b''):
    out = struct.pack('<QQQQ', 0xa5125a34aa675589, version, 0, len(entries) if count is None else count)
    for (ino, idb, size, isdir, kg, doff, kids, aux) in entries:
        out += struct.pack('<Q', ino) + bytes([idb]) * 20 + struct.pack('<q', size)
        if version >= 3: out += bytes([isdir])
        if version >= 4: out += bytes([kg])
        if version in (1004, 3004):
            out += struct.pack('<QQ', doff, len(kids)) + b''.join(struct.pack('<Q', k) for k in sorted(kids))
        if version in (2004, 3004): out += struct.pack('<4Q', *aux)
    return out + extra
E = lambda ino, isdir=0, kids=(), doff=0: (ino, ino & 0xff, ino * 10, isdir, 1, doff, kids, (ino, 2, 3, 4))
imgs = {
  'v2': img(2, [E(5), E(7)]),
  'v3': img(3, [E(5, 1), E(7, 0)]),
  'v4': img(4, [E(5, 1), E(7, 0), E(9, 0)]),
  'v2004': img(2004, [E(5), E(7)]),
  'v1004': img(1004, [E(1, 1, (2, 3), 100), E(2, 0, (), 200), E(3, 1, (4,), 300), E(4, 0, (), 400)]),
  'v3004': img(3004, [E(1, 1, (2,), 100), E(2, 0, (), 200)]),
  'dup': img(4, [E(5, 1), (5, 9, 1, 0, 1, 0, (), (0, 0, 0, 0))]),
  'pastend': img(4, [E(5), E(7)], count=1000000),
  'hugecount': img(4, [E(5)], count=0xffffffffffffffff),
  'kidspastend': img(1004, [E(1, 1, ())])[:-8] + struct.pack('<Q', 2**61),
  'cycle': img(1004, [E(1, 1, (2,), 10), E(2, 1, (1, 3), 20), E(3, 0, (), 30)]),
  'extra': img(4, [E(5)], extra=img(4, [E(7), E(9)])[32:]),
  'extraodd': img(4, [E(5)], extra=img(4, [E(7)])[32:] + b'x' * 10),
  'empty': img(4, []),
  'short': img(4, [])[:31],
  'badmagic': b'\0' * 32,
  'v5': img(5, []),
}
for k, v in imgs.items():
    open(os.path.join(d, k), 'wb').write(v)
)PY";

// Each test gets a fresh folder of images, named by the keys in the script. They are packed
// independently of the table's own writer, so a mistake shared by its reader and writer would
// still show. The tests need python3 on the path.
class inodeimages : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        std::string script = dir.file("make.py");
        FILE *f = fopen(script.c_str(), "w");
        fputs(imagemaker, f);
        // Closing flushes the script to disk, which must happen before the interpreter is started
        // on it.
        fclose(f);
        // A fatal failure in SetUp keeps the test body from running, so no test goes on without
        // its images.
        ASSERT_EQ(system(("python3 " + script + " " + dir.path()).c_str()), 0);
    }
    // The bytes are copied into the fileref because the string that holds them ends with this
    // call.
    fileref image(const std::string &name)
    {
        std::string s = kptest::slurp(dir.file(name));
        fileref f;
        f.create_filemem_copy(s.data(), (uint32_t)s.size());
        return f;
    }
    std::string raw(const std::string &name) { return kptest::slurp(dir.file(name)); }
    // Writes the table into a fresh fileref and returns all its bytes, so that a test can compare
    // them with a golden image.
    static std::string written(const inode_table &t, uint32_t version)
    {
        fileref out;
        out.create_filelist(0);
        t.image(out, version, true);
        std::string s(out.size(), '\0');
        out->getslice(0, out.size(), &s[0]);
        return s;
    }
    // Builds the id the script gives an entry: 20 equal bytes, taken from the low byte of the
    // inode number. Inode 5 therefore has id(5).
    static location_types::MetadataId id(unsigned char b)
    {
        unsigned char bytes[20];
        memset(bytes, b, sizeof bytes);
        return location_types::MetadataId(hashcode(bytes));
    }

    // Must stay ahead of log, which is constructed from it. Members are built in the order of
    // declaration and destroyed in reverse.
    kptest::tempdir dir;
    kptest::logcapture log{dir};
    kptest::outputlines out;
};

TEST_F(inodeimages, every_version_reads_and_current_ones_write_back)
{
    // The two switches select the version a table treats as current: none gives 4, test alone
    // 2004, tree alone 1004, both 3004. Versions 2 and 3 have no known-good byte in their records,
    // so all_knowngood is false after reading them.
    struct {
        const char *name;
        bool tree, test;
        size_t entries;
        bool allgood;
    } cases[] = {
        {"v2", false, false, 2, false},  {"v3", false, false, 2, false},  {"v4", false, false, 3, true},
        {"v2004", false, true, 2, true}, {"v1004", true, false, 4, true}, {"v3004", true, true, 2, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        inode_table t;
        // Both switches have to be set before parse, since they decide which versions it accepts.
        t.use_inode_tree = c.tree;
        t.TEST_TREE_FORMAT = c.test;
        ASSERT_TRUE(t.parse(image(c.name)));
        EXPECT_EQ(t.size(), c.entries);
        EXPECT_EQ(t.all_knowngood, c.allgood);
        location_types::MetadataId mid;
        int64_t size = 0;
        bool isdir = false;
        uint64_t offset = 1;
        // The first inode is 5 in the flat images and 1 in the tree images. The bool counts as 0
        // or 1, so 5 - 4 * 0 is 5 and 5 - 4 * 1 is 1. The size is ten times the inode, 50 or 10.
        ASSERT_TRUE(t.lookup(5 - 4 * c.tree, mid, size, isdir, offset));
        EXPECT_EQ(mid, id((unsigned char)(5 - 4 * c.tree)));
        EXPECT_EQ(size, (5 - 4 * c.tree) * 10);
        // Version 2 records hold no directory byte, and lookup then reports the entry as a
        // directory.
        if (std::string(c.name) == "v2") {
            EXPECT_TRUE(isdir);
        }
        if (c.tree) {
            EXPECT_EQ(offset, 100u);
        }
        if (c.test) {
            uint64_t aux[4];
            ASSERT_TRUE(t.lookup_aux(5 - 4 * c.tree, mid, size, isdir, offset, aux));
            // The script stores the inode number followed by 2, 3 and 4, so the first and last
            // values show that all four words are read at the right place.
            EXPECT_EQ(aux[0], (uint64_t)(5 - 4 * c.tree));
            EXPECT_EQ(aux[3], 4u);
        }
        // Images in the table's own version are written back byte for byte.
        if ((uint32_t)atoi(c.name + 1) == t.currentversion()) {
            EXPECT_EQ(written(t, t.currentversion()), raw(c.name));
        }
    }
    EXPECT_TRUE(out.has("Parsing earlier inode_table version:2, current version:4"));
}

TEST_F(inodeimages, refused_and_damaged_images)
{
    // The entries column is what the table holds after parse, also when parse fails. Whole records
    // read before the damage stay: pastend claims a million entries, has two and keeps both. The
    // message counts from 0, so the third, absent record is entry 2.
    struct {
        const char *name;
        bool tree;
        bool result;
        size_t entries;
        const char *message;
    } cases[] = {
        {"short", false, false, 0, "cannot parse short fileref"},
        {"empty", false, true, 0, nullptr},
        {"badmagic", false, false, 0, "found unknown magic number"},
        {"v5", false, false, 0, "found unknown table version"},
        {"v1004", false, false, 0, "found unknown table version"},
        {"dup", false, true, 1, nullptr},
        {"pastend", false, false, 2, "ends inside entry 2 of 1000000"},
        {"hugecount", false, false, 1, "ends inside entry 1"},
        {"kidspastend", true, false, 0, "ends inside the"},
        {"extra", false, true, 1, "use --x20=32 to attempt to load them as well"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        inode_table t;
        t.use_inode_tree = c.tree;
        EXPECT_EQ(t.parse(image(c.name)), c.result);
        EXPECT_EQ(t.size(), c.entries);
        if (c.message != nullptr) {
            EXPECT_TRUE(out.has(c.message));
        }
    }
    // A flat version 4 image may also be loaded with the tree switched on. Its records have no
    // offset and no children, so these come out as 0 and empty.
    inode_table v4tree;
    v4tree.use_inode_tree = true;
    ASSERT_TRUE(v4tree.parse(image("v4")));
    ASSERT_NE(v4tree.findtree(5), nullptr);
    EXPECT_EQ(v4tree.findtree(5)->dir_offset, 0u);
    EXPECT_TRUE(v4tree.findtree(5)->child_dir_list.empty());

    inode_table dup;
    ASSERT_TRUE(dup.parse(image("dup")));
    EXPECT_EQ(dup.find(5)->size, 50); // the first entry stays

    // An empty fileref, an empty name and a missing file are refused, and the same table object
    // can still load a good file afterwards.
    EXPECT_FALSE(dup.parse(fileref()));
    EXPECT_FALSE(dup.parse_file(""));
    EXPECT_FALSE(dup.parse_file(dir.file("nothing").c_str()));
    EXPECT_TRUE(dup.parse_file(dir.file("v4").c_str()));
}

TEST_F(inodeimages, remainder_loaded_with_x20)
{
    // This slot is global, so it has to go back to 0 at the end or later tests would see it. The
    // checks here are EXPECT, which lets the test reach that line after a failure.
    xslots[20] = 32;
    inode_table t;
    EXPECT_TRUE(t.parse(image("extra")));
    // The header counts one entry and two more records follow it, which makes three.
    EXPECT_EQ(t.size(), 3u);
    EXPECT_TRUE(out.has("attempting to load them since --x20=32 is set"));
    EXPECT_TRUE(out.has("Loading the remaining 2 entries..."));
    // A remainder that is not whole records ends after what fits.
    inode_table odd;
    // A version 4 record takes 8 + 20 + 8 + 1 + 1 = 38 bytes. After the counted entry comes one
    // whole record and then 10 odd bytes, so two entries are loaded and parse still succeeds.
    EXPECT_TRUE(odd.parse(image("extraodd")));
    EXPECT_EQ(odd.size(), 2u);
    xslots[20] = 0;
}

// Inode 1 has child 2, and 2 has children 1 and 3. A walk that did not remember where it had been
// would go round between 1 and 2 without end.
TEST_F(inodeimages, child_walks_end_on_a_cycle)
{
    inode_table t;
    t.use_inode_tree = true;
    ASSERT_TRUE(t.parse(image("cycle")));
    std::set<uint64_t> links;
    EXPECT_TRUE(t.collect_hardlink_inodes(1, links));
    // Inodes 1 and 2 are directories, so just the file 3 is collected.
    EXPECT_EQ(links, std::set<uint64_t>({3}));
    EXPECT_TRUE(t.change_dir_offset(1, 5, true, false));
    // Each offset grows by 5 exactly once, from 10, 20 and 30, although inode 1 is reached again
    // through 2.
    EXPECT_EQ(t.findtree(1)->dir_offset, 15u);
    EXPECT_EQ(t.findtree(2)->dir_offset, 25u);
    EXPECT_EQ(t.findtree(3)->dir_offset, 35u);
    EXPECT_TRUE(t.update_dir_offset(1, 15, true, false, false));
    // A start inode that is not in the table makes the walk fail.
    EXPECT_FALSE(t.collect_hardlink_inodes(77, links));
}

TEST_F(inodeimages, run_updates)
{
    inode_table t;
    t.use_inode_tree = true;
    ASSERT_TRUE(t.parse(image("v1004")));
    // The base is kept apart from the stored offsets: findtree shows an entry's offset without it,
    // while lookup adds it.
    t.base_dir_offset = 1000;
    // A directory with three hard-linked children, the second outside the region.
    std::set<uint64_t> kids{11, 12, 13};
    // The children are named before they have entries of their own, so add does not require them
    // to exist.
    EXPECT_TRUE(t.add(10, id(1), 0, true, true, 500, &kids));
    EXPECT_TRUE(t.add(11, id(2), 1, true, false, 10));
    EXPECT_TRUE(t.add(12, id(3), 1, true, false, 5000));
    EXPECT_TRUE(t.add(13, id(4), 1, true, false, 20));
    std::pair<uint64_t, int64_t> region{0, 100};
    // The region limits which children move. Offsets 10 and 20 lie in it and become 17 and 27,
    // while 5000 stays. The start inode moves although its 500 is outside, so lookup gives 1000 +
    // 500 + 7 = 1507.
    EXPECT_TRUE(t.change_dir_offset(10, 7, true, false, &region));
    EXPECT_EQ(t.findtree(11)->dir_offset, 17u);
    EXPECT_EQ(t.findtree(12)->dir_offset, 5000u);
    EXPECT_EQ(t.findtree(13)->dir_offset, 27u);
    location_types::MetadataId mid;
    int64_t size;
    bool isdir;
    uint64_t offset;
    ASSERT_TRUE(t.lookup(10, mid, size, isdir, offset));
    EXPECT_EQ(offset, 1507u);

    // A second add in the same run keeps the first; the stomp line only for another id.
    EXPECT_FALSE(t.add(11, id(2), 1, true, false, 0));
    EXPECT_FALSE(log.has("Attempted to stomp"));
    EXPECT_FALSE(t.add(11, id(9), 1, true, false, 0));
    EXPECT_TRUE(log.has("Attempted to stomp on inode_tree_entry(11"));
    EXPECT_EQ(t.findtree(11)->metadataid, id(2));
    // A loaded entry is overwritten.
    EXPECT_FALSE(t.add(2, id(8), 1, true, false, 0));
    EXPECT_EQ(t.findtree(2)->metadataid, id(8));

    // Inode 14 has no entry in the table, and the list still takes it. A child already listed
    // gives false.
    EXPECT_TRUE(t.add_to_child_list(10, 14));
    EXPECT_FALSE(t.add_to_child_list(10, 14));
    // Marking leaves the entry in place until prune, so size() still counts it.
    EXPECT_TRUE(t.mark_for_removal(1));
    EXPECT_FALSE(t.mark_for_removal(99));
    xslots[20] = 16;
    // The table has 4 loaded and 4 added entries. With this slot value just the marked inode 1 is
    // left out, which gives 7.
    EXPECT_EQ(t.entry_count(true), t.size() - 1);
    xslots[20] = 0;
    // With the slot at 0, loaded entries that the run did not touch drop out too. Inodes 10 to 13
    // and the overwritten 2 remain, and prune then keeps the same five.
    EXPECT_EQ(t.entry_count(false), 5u);
    t.prune();
    EXPECT_EQ(t.size(), 5u);
    // Prune clears the mark of this run on the entries it keeps.
    EXPECT_FALSE(t.findtree(10)->created_or_updated);

    inode_table flat;
    EXPECT_TRUE(flat.add(0, id(1), 0, true, false));
    EXPECT_TRUE(flat.add(3, id(1), 0, true, false));
    // The result is the number of entries the callback accepted. It turns down inode 0 and accepts
    // 3, so the count is 1.
    EXPECT_EQ(flat.for_each([](uint64_t ino, const location_types::MetadataId &, int64_t, bool, bool, bool) {
        return ino > 0;
    }),
              1u);
    // The finding is read from the printed line, which a table with inodes 0 and 3 brings about.
    flat.check_order();
    EXPECT_TRUE(out.has("Sort ERROR!"));
}

} // namespace
