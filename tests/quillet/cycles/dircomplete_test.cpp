// How a directory takes in its children's reports: what each reported child
// leaves in its element (hash, stored size, internal and atomic marks), the
// security child's dependency hash and the record naming it, and the inode
// table of a change-journal backup. The directory is a manual one that is
// never queued; stand-in children report to it directly.
#include "quillet/cycles/nbackdir.h"
#include "quillet/direlem/dirrec_views.h"
#include "quillet/direlem/hardlinktable.h"
#include "quillet/direlem/inodetable.h"
#include "quillet/run/workelem.h"
#include "tests/quillet/cycles/filecyclefixture.h"

#include <sys/stat.h>

namespace
{

// A child that reports what the test sets on it.
class reporter : public BackCycle
{
  public:
    reporter(cycle *parent, workelem *w) : BackCycle(parent, nullptr, w) { setautodelete(false); }
};

class dircomplete : public kptest::filecyclefixture
{
  protected:
    nbackdir *d = nullptr;
    DIRELEMp de;

    void TearDown() override
    {
        delete d;
        d = nullptr;
        kptest::filecyclefixture::TearDown();
    }
    // A manual directory over "d" (not queued), writing into the container
    // or (usecont false) without one; with inodes it keeps an inode table.
    nbackdir *directory(bool usecont, inode_table *inodes = nullptr, hardlink_path_table *links = nullptr)
    {
        ::mkdir(dir.file("d").c_str(), 0755);
        upath p(ustring(dir.file("d").c_str()));
        de = DIRELEMp(new DIRELEM(p));
        workelem *w = new workelem(nullptr, p, de, nullptr);
        w->assetname = "a";
        w->use_container = usecont ? 1 : 0;
        if (usecont) w->container = container;
        d = new nbackdir(parent, w, 0, true, false, false, false, 3, 0, false, nullptr, usecont, false,
                         inodes, links, true);
        return d;
    }
    // An element of the directory's list, as the walk would have entered it.
    DIRELEMp element(const char *name, bool isdir, uint64_t size)
    {
        DIRELEMp e(new DIRELEM());
        e->setname(ustring(name));
        e->setpath(upath(ustring(dir.file(std::string("d/") + name).c_str())));
        e->set_isdir(isdir);
        e->set_unixattrs(isdir ? 0755 : 0644, 0, 0);
        e->set_nominalsize(size);
        return e;
    }
};

const hashcode &somehash()
{
    static hashcode h = hashcode::fromhex(ustring("0102030405060708090a0b0c0d0e0f1011121314"));
    return h;
}

TEST_F(dircomplete, a_reported_child_leaves_its_hash_size_and_marks_in_its_element)
{
    struct row {
        const char *what;
        bool usecont;      // the directory writes into a container
        bool isdir;        // the child's element
        uint64_t nominal;  // the element's nominal size
        bool realhash;     // the child's hash is not the null hash
        bool error;        // the child failed
        bool excluded;     // the child lies in an excluded directory
        int included;      // entries it took in by include rules
        bool atomic;       // the child's hash names one atomic chunk
        bool internal;     // expected internal mark
        uint64_t recorded; // expected stored size
    } rows[] = {
        {"file in a container, no data", true, false, 0, false, false, false, 0, false, false, 9},
        {"file with data", true, false, 5, true, false, false, 0, false, false, 5},
        {"failed file", true, false, 5, false, true, false, 0, false, true, 5},
        {"subdirectory", true, true, 0, false, false, false, 0, false, true, 9},
        {"file bound for the dedup server", false, false, 0, false, false, false, 0, false, true, 9},
        {"excluded, nothing included", true, true, 0, true, false, true, 0, false, true, 9},
        {"excluded, something included", true, true, 0, true, false, true, 1, false, false, 9},
        {"one atomic chunk", false, false, 3, true, false, false, 0, true, false, 3},
    };
    for (const row &r : rows) {
        ASSERT_NO_FATAL_FAILURE(fresh());
        nbackdir *n = directory(r.usecont);
        DIRELEMp e = element("x", r.isdir, r.nominal);
        n->nforked = 1;
        int index = n->add_element(e);
        reporter child(n, nullptr);
        child.offset = index;
        child.hash = r.realhash ? somehash() : hashcode::nullhash();
        child.spare = 9;
        child.error = r.error ? 1 : 0;
        child.excluded = r.excluded ? 1 : 0;
        child.included = r.included;
        child.isatomic = r.atomic ? 1 : 0;
        uint64_t before = n->total;
        n->childdone(&child);
        EXPECT_EQ(n->ncollected, 1) << r.what;
        EXPECT_EQ(e->isinternal(), r.internal) << r.what;
        EXPECT_TRUE(e->gethash() == child.hash) << r.what;
        EXPECT_EQ(e->recordsize(), r.recorded) << r.what;
        EXPECT_EQ(e->isatomic(), r.atomic) << r.what;
        EXPECT_FALSE(e->islink()) << r.what << ": the atomic mark is not the link bit";
        EXPECT_EQ(n->total, before + 9) << r.what;
    }
}

TEST_F(dircomplete, a_child_element_flagged_internal_passes_the_mark_on)
{
    nbackdir *n = directory(true);
    DIRELEMp e = element("x", false, 4);
    n->nforked = 1;
    int index = n->add_element(e);
    DIRELEMp own = element("x", false, 4);
    own->set_extattr2_bit7();
    workelem w(nullptr, own->getpath(), own, nullptr);
    reporter child(n, &w);
    child.offset = index;
    child.hash = somehash();
    n->childdone(&child);
    EXPECT_TRUE(e->isinternal());
}

TEST_F(dircomplete, the_security_child_enters_its_hash_and_the_record_naming_it)
{
    nbackdir *n = directory(true);
    de->add_dephash(hashcode::emptyhash()); // an earlier dependency takes index 0
    n->nforked = 1;
    reporter child(n, nullptr);
    child.hash = somehash();
    n->security_child = &child;
    n->childdone(&child);
    uint32_t index = 99;
    ASSERT_TRUE(dirrec_pack::u32_data(de->dirrecs(), dirrec::KIND_ALTHASH).get(index));
    EXPECT_EQ(index, 1u);
    EXPECT_EQ(n->ncollected, 1);
    EXPECT_TRUE(n->elements.empty()) << "no element of the list is touched";
}

TEST_F(dircomplete, a_change_journal_backup_enters_directories_and_hard_links_into_its_inode_table)
{
    flags.pluginid = pluginid(1049);
    inode_table inodes;
    inodes.use_inode_tree = true;
    hardlink_path_table links;
    nbackdir *n = directory(true, &inodes, &links);
    de->set_inodeinfo(1, 500, 2);
    struct row {
        const char *name;
        bool isdir;
        uint64_t inode;
        uint32_t nlink;
        bool entered; // into the directory's child list
    } rows[] = {
        {"sub", true, 501, 2, true},
        {"linked", false, 502, 2, true},
        {"plain", false, 503, 1, false},
    };
    inodes.add(501, location_types::MetadataId(), 0, false, true);
    n->nforked = 3;
    for (const row &r : rows) {
        DIRELEMp e = element(r.name, r.isdir, 0);
        e->set_inodeinfo(1, r.inode, r.nlink);
        int index = n->add_element(e);
        reporter child(n, nullptr);
        child.offset = index;
        child.hash = somehash();
        n->childdone(&child);
    }
    EXPECT_EQ(n->inode_map, (std::set<uint64_t>{501, 502}));
    location_types::MetadataId id;
    int64_t size = 0;
    bool isdir = false;
    uint64_t offset = 0;
    ASSERT_TRUE(inodes.lookup(501, id, size, isdir, offset));
    EXPECT_TRUE(id == location_types::MetadataId(somehash())) << "the subdirectory's id follows its hash";
    ASSERT_TRUE(inodes.lookup(502, id, size, isdir, offset));
    EXPECT_FALSE(isdir);
    EXPECT_TRUE(id == location_types::MetadataId(somehash()));
    EXPECT_FALSE(inodes.lookup(503, id, size, isdir, offset)) << "a file with one link is not kept";
    EXPECT_TRUE(links.ismodified(502)) << "the hard link's path is recorded";

    // The end of the walk enters the directory itself with its children;
    // without a consumer the directory then finishes and deletes itself.
    nbackdir::startconsumer = nullptr;
    n->childdone(nullptr);
    nbackdir::startconsumer = nbackdir::consumercycle;
    d = nullptr;
    EXPECT_EQ(parent->reports, 1);
    ASSERT_TRUE(inodes.lookup(500, id, size, isdir, offset));
    EXPECT_TRUE(isdir);
    EXPECT_TRUE(id == location_types::MetadataId(hashcode::emptyhash()));
    const inode_tree_entry *t = inodes.findtree(500);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->child_dir_list, (std::set<uint64_t>{501, 502}));
}

TEST_F(dircomplete, other_backups_keep_no_inode_table)
{
    flags.pluginid = pluginid(1001);
    inode_table inodes;
    nbackdir *n = directory(true, &inodes);
    DIRELEMp e = element("sub", true, 0);
    e->set_inodeinfo(1, 501, 2);
    n->nforked = 1;
    reporter child(n, nullptr);
    child.offset = n->add_element(e);
    child.hash = somehash();
    n->childdone(&child);
    EXPECT_TRUE(n->inode_map.empty());
    EXPECT_EQ(inodes.size(), 0u);
}

} // namespace
