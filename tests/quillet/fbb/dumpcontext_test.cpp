// Tests of the dump stream writer: the record layout (checksums, directory
// entries and blocks, huge directories, sliced files), streams that the real
// restore lists and extracts byte for byte, and NetApp ACLs carried in inode 3
// read back by the stream reader.
#include "quillet/fbb/dumpcontext.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <stdio.h>
#include <sys/stat.h>

#include "quillet/base/dumporder.h"
#include "quillet/base/lowhash.h"
#include "quillet/base/memman.h"
#include "quillet/base/runstage.h"
#include "quillet/base/xslots.h"
#include "quillet/direlem/dirrec_views.h"
#include "quillet/fbb/context.h"
#include "quillet/options/utar_flags_info.h"
#include "tests/quillet/container/dumptools.h"
#include "tests/quillet/outputcapture.h"
#include "tests/support/tempdir.h"
#include "tests/support/textfiles.h"

namespace {

// Builds an element for the writer. An inode of 0 means that it has no number yet, as the
// generated-number test uses it. The octal modes are those of a directory (040755) and of a
// regular file (0100640).
DIRELEM item(const std::string &name, uint32_t inode, bool dir, uint64_t size)
{
    DIRELEM e;
    e.set_fields(lowhash_digest(name.data(), (uint32_t)name.size()), 1600000000, 1600000000, 1600000000, size,
                 dir ? DIRELEM::attr_dir : 0, ustring(name.c_str()));
    e.set_inodeinfo(0, inode, dir ? 2 : 1);
    e.set_unixattrs((uint16_t)(dir ? 040755 : 0100640), 0, 0);
    e.set_hasattrblock(); // the packed record carries mode, owner and inode
    return e;
}

// Lays the packed records of the children one after the other into a single buffer, the form in
// which add_directory takes a directory's content. Each child is copied first, so the caller's
// elements stay as they are, and changes made to them later don't reach the buffer.
fileref records(const std::vector<DIRELEM> &children)
{
    fileref out;
    for (DIRELEM c : children) c.dolayout(out, true);
    return out;
}

fileref bytes(const std::string &s)
{
    fileref f;
    f.create_filemem_copy(s.data(), (uint32_t)s.size());
    return f;
}

// Every header of a stream (walked by the record sizes the writer uses).
struct header {
    // The count is in 1024-byte blocks, size is the length in bytes of the whole object, and at is
    // the offset of the header in the stream.
    int32_t type, inode, count;
    uint64_t size;
    size_t at;
};

// Steps from header to header using nothing but each record's own type, count and block map, so a
// wrong count makes the walk land in data and the checksum fail. sumsok turns false at the first
// bad header and stays false.
std::vector<header> headers(const std::string &s, bool &sumsok)
{
    std::vector<header> out;
    sumsok = true;
    for (size_t p = 0; p + 1024 <= s.size();) {
        const unsigned char *h = (const unsigned char *)s.data() + p;
        uint32_t sum = 0;
        for (int i = 0; i < 256; i++) sum += get32_dumporder(h + 4 * i);
        // The dump format picks the checksum field so that the 256 words of 32 bits in a header
        // add up to 84446, with overflow wrapping round.
        sumsok = sumsok && sum == 84446;
        header x{(int32_t)get32_dumporder(h), (int32_t)get32_dumporder(h + 20), (int32_t)get32_dumporder(h + 160),
                 read_be64(h + 40), p};
        out.push_back(x);
        // An end record (type 5) has no data behind it, whatever its count says.
        size_t blocks = x.type == 5 ? 0 : (size_t)x.count;
        // For these types the bytes from offset 164 on tell which blocks are present, and a zero
        // marks a hole that takes no room in the stream. With a count of 3 and the bytes 1, 0, 1,
        // two blocks follow and the next header is 3072 bytes further on. The map has 512 bytes,
        // hence the bound.
        if (x.type == 1 || x.type == 2 || x.type == 4)
            for (int i = 0; i < x.count && i < 512; i++) blocks -= h[164 + i] ? 0 : 1;
        p += 1024 * (blocks + 1);
    }
    return out;
}

// Every entry the reader makes of a stream, in order, with its bytes.
struct readback {
    std::vector<std::string> paths;
    std::map<std::string, std::string> data;
    std::string all;
    bool clean = true; // every entry ended with 0
};

// Drains the parser and collects the bytes three ways: by path, in one string over all entries,
// and as the order of the paths. If the source is refused, the result is empty and not clean.
readback readentries(dumpstream::parser &p, const std::string &s)
{
    readback r;
    fileref src;
    src.create_filemem_copy(s.data(), (uint32_t)s.size());
    if (!p.setmemorysource(src)) {
        r.clean = false;
        return r;
    }
    DIRELEMp e;
    fileref a, b;
    while (p.getentry(e, a, b)) {
        std::string path = e->getpath().unix_image().c_str();
        r.paths.push_back(path);
        char buf[1000];
        int64_t n;
        // readdata returns the number of bytes, 0 at the end of the entry and a negative value on
        // an error, so n still tells after the loop how the entry ended. The small buffer forces
        // many calls for the larger entries.
        while ((n = p.readdata(buf, sizeof(buf))) > 0) {
            r.data[path].append(buf, (size_t)n);
            r.all.append(buf, (size_t)n);
        }
        r.clean = r.clean && n == 0;
    }
    return r;
}

struct WriterTest : ::testing::Test {
    static void SetUpTestSuite() { memman::init(0, nullptr); }
    void SetUp() override
    {
        // All three flags start off, so a test that wants ACLs has to switch them on before it
        // constructs its dumpcontext.
        flags.dumpnetapp_acls = false;
        flags.ontap73acls = false;
        flags.ndmpcontrol = false;
        output.create_filelist(65536, true);
    }
    void TearDown() override { RunStage::reset(); }
    // Returns a copy of what has been written so far, so take it after do_end.
    std::string stream() const { return std::string((const char *)output.data(), output.size()); }

    utar_flags_info flags;
    context ctx{&flags};
    fileref output;
    kptest::outputcapture out;
};

} // namespace

// Checks the directory layout byte by byte on one directory of 40 files.
TEST_F(WriterTest, EntriesStayInsideTheirBlocksAndEveryHeaderSumsUp)
{
    dumpcontext w(&ctx, output, true, ustring(""));
    std::vector<DIRELEM> kids;
    // Names of 20 and 21 bytes make entries of 32 bytes; enough of them fill
    // several 512-byte blocks.
    for (int i = 0; i < 40; i++) kids.push_back(item(std::string(i % 2 ? 21 : 20, (char)('a' + i % 26)) + std::to_string(i), 0, false, 0));
    for (int i = 0; i < 40; i++) kids[i].set_inodeinfo(0, 20 + i, 1);
    // Two digits from 10 to 49 after 18 or 19 letters give names of 20 or 21 bytes. With the 8
    // bytes in front of a name and its NUL that is 29 or 30 bytes, which round up to 32. The inode
    // numbers and names set here are the ones that count, since records() runs afterwards.
    for (int i = 0; i < 40; i++) kids[i].setname(ustring((std::string(i % 2 ? 19 : 18, (char)('a' + i % 26)) + std::to_string(10 + i)).c_str()));
    DIRELEM root = item("root", 2, true, 0);
    ASSERT_NE(w.add_directory(root, records(kids), nullptr), nullptr);
    // The order is fixed by the stream: the maps come before the directories, the directories
    // before any file, and the end record last.
    w.do_maps();
    w.do_directories();
    w.do_end();
    bool sums = false;
    std::string s = stream();
    std::vector<header> h = headers(s, sums);
    EXPECT_TRUE(sums);
    // In the order of the stream these are the volume header (1), the two inode maps (6 and 3),
    // the one directory (2) and the end (5). No file was written, so there are no file records.
    ASSERT_EQ(h.size(), 5u);
    EXPECT_EQ(h[0].type, 1);
    EXPECT_EQ(h[1].type, 6);
    EXPECT_EQ(h[2].type, 3);
    EXPECT_EQ(h[3].type, 2);
    EXPECT_EQ(h[3].inode, 2);
    EXPECT_EQ(h[4].type, 5);
    // The directory's data: whole 1024-byte blocks; no entry crosses a
    // 512-byte block and the last of every block reaches its end.
    std::string data = s.substr(h[3].at + 1024, (size_t)h[3].count * 1024);
    EXPECT_EQ(h[3].size, data.size());
    std::vector<std::string> names;
    for (size_t block = 0; block < data.size(); block += 512) {
        size_t p = block;
        while (p < block + 512) {
            const unsigned char *e = (const unsigned char *)data.data() + p;
            uint16_t len = get16_dumporder(e + 4), namelen = get16_dumporder(e + 6);
            // "." and ".." take 12 bytes each, so the first 512-byte block has room for 15 names,
            // the second for 16 and the third for the last 9. Three such blocks are 1536 bytes,
            // and rounding to 2048 leaves a fourth one that is all zeros.
            if (len == 0 && p == block) {
                // The padding to whole 1024-byte blocks.
                EXPECT_EQ(data.find_first_not_of('\0', p), std::string::npos);
                break;
            }
            // The smallest entry is 12 bytes: 8 in front, a short name and its NUL, rounded up to
            // four. The assertion is fatal because a length of 0 would keep this loop from ever
            // moving on.
            ASSERT_GE(len, 12) << p;
            ASSERT_LE(p + len, block + 512) << p;
            // An entry with inode 0 is unused space and doesn't count as a name.
            if (get32_dumporder(e) != 0) {
                names.push_back(std::string((const char *)e + 8, namelen));
                // Only the last entry of a block is stretched.
                if ((namelen == 20 || namelen == 21) && p + len != block + 512) {
                    EXPECT_EQ(len, 32) << names.back();
                }
            }
            p += len;
        }
    }
    // The 40 files plus "." and "..", which have to come first.
    ASSERT_EQ(names.size(), 42u);
    EXPECT_EQ(names[0], ".");
    EXPECT_EQ(names[1], "..");
    EXPECT_EQ(names[2], std::string(18, 'a') + "10");
}

// Covers both kinds of object that need more than one record, since a header can map no more than
// 512 blocks of 1024 bytes.
TEST_F(WriterTest, HugeDirectoryAndBigFileAreCutIntoContinuationRecords)
{
    dumpcontext w(&ctx, output, true, ustring(""));
    std::vector<DIRELEM> kids;
    // 4000 entries of 140 bytes: more than 0x7FFFF bytes of entries.
    for (int i = 0; i < 4000; i++) {
        // The names are 121 to 124 bytes long, so an entry takes 132 or 136 bytes and three fit
        // into a 512-byte block. The 4000 names need 1334 such blocks or 667 of 1024 bytes: too
        // many for one record, few enough for two.
        std::string name = std::to_string(i) + std::string(120, 'x');
        kids.push_back(item(name, (uint32_t)(100000 + i), false, 0));
    }
    // 0x180000 bytes are 1536 blocks of 1024, exactly three full records.
    kids.push_back(item("big", 99, false, 0x180000));
    ASSERT_NE(w.add_directory(item("root", 2, true, 0), records(kids), nullptr), nullptr);
    w.do_maps();
    w.do_directories();
    DIRELEM big = kids.back();
    // get_seq tells which number the maps gave to this child of the directory passed in. The
    // element must carry that number before write_file, or the file's records would not match its
    // directory entry.
    big.set_inodeinfo(0, (uint32_t)w.get_seq(big, w.directories()), 1);
    std::string content(0x180000, 'z');
    w.write_file(big, bytes(content));
    w.do_end();
    bool sums = false;
    std::string s = stream();
    std::vector<header> h = headers(s, sums);
    EXPECT_TRUE(sums);
    std::vector<header> dir, file;
    for (const header &x : h) {
        // A continuation has type 4 and repeats the inode of the record it continues, so both
        // types are gathered under one number.
        if ((x.type == 2 || x.type == 4) && x.inode == 2) dir.push_back(x);
        if ((x.type == 2 || x.type == 4) && x.inode == (int32_t)big.get_inode()) file.push_back(x);
    }
    ASSERT_EQ(dir.size(), 2u);
    EXPECT_EQ(dir[0].type, 2);
    EXPECT_EQ(dir[1].type, 4);
    // Each slice carries the size of the whole directory and not its own share; the counts of the
    // two slices add up to it.
    EXPECT_EQ(dir[0].size, dir[1].size);
    EXPECT_EQ(dir[0].size, (uint64_t)(dir[0].count + dir[1].count) * 1024);
    EXPECT_LE(dir[0].count, 512);
    EXPECT_TRUE(out.has("<6482>Handling huge directory: \""));
    ASSERT_EQ(file.size(), 3u);
    EXPECT_EQ(file[0].type, 2);
    EXPECT_EQ(file[1].type, 4);
    EXPECT_EQ(file[2].type, 4);
    for (const header &x : file) {
        EXPECT_EQ(x.count, 512);
        EXPECT_EQ(x.size, 0x180000u);
    }
    // Two slices of 0x80000 bytes come before the third, so its data is the content from 0x100000
    // on.
    EXPECT_EQ(s.substr(file[2].at + 1024, 0x80000), content.substr(0x100000));
}

namespace {

// Writes a tree {a: text, sub/{b: big, e: empty}, deep/x/y} through the
// writer in the caller's order and returns the files by path.
std::map<std::string, std::string> writetree(dumpcontext &w)
{
    // The files cover an empty one, a nested one and one of 300004 bytes. That one fills 292
    // blocks and part of another, so its last block is padded, yet it still fits into one record.
    std::map<std::string, std::string> files = {{"a", "hello dump\n"},
                                                {"sub/b", std::string(300000, 'b') + "tail"},
                                                {"sub/e", ""},
                                                {"deep/x/y", "y data"}};
    DIRELEM root = item("root", 2, true, 0), sub = item("sub", 30, true, 0), deep = item("deep", 31, true, 0),
            x = item("x", 32, true, 0);
    // The sizes in the elements have to equal the lengths of the contents passed to write_file
    // later.
    DIRELEM a = item("a", 40, false, files["a"].size()), b = item("b", 41, false, files["sub/b"].size()),
            e = item("e", 42, false, 0), y = item("y", 43, false, files["deep/x/y"].size());
    // A parent has to be added before its children, because add_directory takes the parent's list
    // element. A subdirectory appears twice: as a record among its parent's children and in a call
    // of its own.
    dirlistelem *r = w.add_directory(root, records({a, sub, deep}), nullptr);
    dirlistelem *s = w.add_directory(sub, records({b, e}), r);
    dirlistelem *d = w.add_directory(deep, records({x}), r);
    dirlistelem *dx = w.add_directory(x, records({y}), d);
    w.do_maps();
    w.do_directories();
    // Files in ascending written number, as the maps gave them out.
    std::vector<std::pair<int32_t, std::pair<DIRELEM, std::string>>> order;
    for (auto &f : std::vector<std::tuple<DIRELEM *, dirlistelem *, std::string>>{
             {&a, r, "a"}, {&b, s, "sub/b"}, {&e, s, "sub/e"}, {&y, dx, "deep/x/y"}}) {
        DIRELEM el = *std::get<0>(f);
        // The number is looked up through the directory the file lies in. It replaces the one
        // given above, such as 40 for "a", in a copy of the element.
        int32_t seq = w.get_seq(el, std::get<1>(f));
        el.set_inodeinfo(0, (uint32_t)seq, 1);
        order.push_back({seq, {el, std::get<2>(f)}});
    }
    // Compares the numbers only; DIRELEM itself needs no ordering.
    std::sort(order.begin(), order.end(), [](const auto &l, const auto &m) { return l.first < m.first; });
    for (auto &o : order) w.write_file(o.second.first, bytes(files[o.second.second]));
    w.do_end();
    return files;
}

} // namespace

// The real restore lists a written stream and extracts every file byte for
// byte, in host and in big-endian order.
TEST_F(WriterTest, RestoreListsAndExtractsAWrittenStream)
{
    if (!kptest::havedumptools()) GTEST_SKIP() << "restore missing";
    // Both byte orders go through the same checks, each with its own directory, so neither run
    // sees files of the other.
    for (bool host : {true, false}) {
        kptest::tempdir t;
        std::string path = t.file("stream");
        std::map<std::string, std::string> files;
        {
            // The pipe and the writer live in this block alone, so both are destroyed before
            // restore opens the file.
            dumpstream::pipectrl pipe{fileref()};
            ASSERT_TRUE(pipe.init_fileref(ustring(path.c_str()), 0, 0, false));
            dumpcontext w(&ctx, pipe.output(), host, ustring(""));
            files = writetree(w);
        }
        std::map<std::string, int> listed = kptest::restorelisting(path);
        for (const char *name : {"./a", "./sub", "./sub/b", "./sub/e", "./deep", "./deep/x", "./deep/x/y"})
            EXPECT_EQ(listed.count(name), 1u) << name << " host " << host << "\n"
                                               << kptest::runcmd("restore -t -f " + path + " 2>&1");
        std::string where = t.file("x");
        ASSERT_EQ(mkdir(where.c_str(), 0700), 0);
        // The two piped answers are for restore's questions in extract mode: volume 1, and no to
        // setting owner and mode of the current directory. Without them it would wait for input.
        std::string got = kptest::runcmd("cd " + where + " && printf '1\\nn\\n' | restore -x -f " + path + " 2>&1");
        EXPECT_EQ(got.find("FAILED"), std::string::npos) << got;
        // Compared with == inside EXPECT_TRUE so that a mismatch doesn't print 300004 bytes twice.
        for (const auto &f : files) EXPECT_TRUE(kptest::slurp(where + "/" + f.first) == f.second) << f.first << "\n" << got;
    }
}

// The reader takes a written stream back: the same entries, directories
// and bytes.
TEST_F(WriterTest, ReaderReadsAWrittenStream)
{
    {
        dumpcontext w(&ctx, output, true, ustring(""));
        writetree(w);
    }
    std::string s = stream();
    dumpstream::parser p(nullptr, ustring(""), 0);
    readback r = readentries(p, s);
    EXPECT_TRUE(r.clean);
    int dirs = 0, filesseen = 0;
    for (const std::string &path : r.paths) {
        int kind = 0;
        // Sorts the paths by what they stand for: kind 1 is a directory and kind 2 a file. The
        // start, map and end entries fall under neither count.
        dumpformat::objectpath_to_inode(upath(ustring(path.c_str())), kind);
        dirs += kind == 1;
        filesseen += kind == 2;
    }
    // The entries include their headers and padding, so joined together they must give the stream
    // again without a gap or an overlap.
    EXPECT_EQ(r.all, s);
    // The root counts too: root, sub, deep and deep/x.
    EXPECT_EQ(dirs, 4);
    EXPECT_EQ(filesseen, 4);
    std::vector<uint32_t> kids;
    ASSERT_TRUE(p.directories().readchildren(2, kids));
    // The children of the root are a, sub and deep; "." and ".." are not among them.
    EXPECT_EQ(kids.size(), 3u);
}

// NetApp ACLs carried as inode 3's data: the reader with ontap73acls makes
// one entry for inode 3 and one for every ACL record inside it.
TEST_F(WriterTest, InodeThreeAclsRoundTripThroughTheReader)
{
    flags.dumpnetapp_acls = true;
    // Both flags together choose the inode 3 form. With dumpnetapp_acls alone the writer makes a
    // separate ACL section, as a later test shows.
    flags.ontap73acls = true;
    std::string acl1(100, '1'), acl2(3000, '2');
    DIRELEM f1 = item("f1", 40, false, 0), f2 = item("f2", 41, false, 0), f3 = item("f3", 42, false, 0);
    dirrec_pack::dumpdir_data(f1.dirrecs()).set(70, bytes(acl1));
    dirrec_pack::dumpdir_data(f2.dirrecs()).set(71, bytes(acl2));
    // f1 and f3 share ACL 70, so it must be written once: the list below has two ACL records for
    // three files.
    dirrec_pack::dumpdir_data(f3.dirrecs()).set(70, bytes(acl1));
    {
        dumpcontext w(&ctx, output, true, ustring(""));
        ASSERT_TRUE(w.inode3acls());
        dirlistelem *r = w.add_directory(item("root", 2, true, 0), records({f1, f2, f3}), nullptr);
        ASSERT_NE(r, nullptr);
        w.do_maps();
        w.do_directories();
        w.do_netapp_inode3_acls();
        w.do_end();
    }
    // The parser gets the context here, unlike in most tests, because it has to see ontap73acls to
    // take inode 3 apart.
    dumpstream::parser p(&ctx, ustring(""), 0);
    readback r = readentries(p, stream());
    EXPECT_TRUE(r.clean);
    std::vector<std::string> &paths = r.paths;
    std::map<std::string, std::string> &data = r.data;
    // The last part of an ACL path is its number in hex: 70 is 046 and 71 is 047. The entry for
    // inode 3 itself comes before the records found inside it.
    std::vector<std::string> want = {"start", "inode.use.map", "inode.stream.map", "directory/2", "acl3/3",
                                     "acl3/00/000/046", "acl3/00/000/047", "end.1"};
    EXPECT_EQ(paths, want);
    // A record is a 1024-byte header and the ACL padded to whole blocks: 3000 bytes become 3072.
    ASSERT_EQ(data["acl3/00/000/047"].size(), 1024u + 3072u);
    EXPECT_EQ(data["acl3/00/000/047"].substr(1024, 3000), acl2);
    EXPECT_EQ(get32_dumporder((const unsigned char *)data["acl3/00/000/046"].data() + 24), 60023u);
}

// A restore target deep in the tree gets its ancestors in front; numbers are
// generated for elements that have none, and the stream reads back as one
// chain of directories from the root.
TEST_F(WriterTest, TargetAncestorsAndGeneratedNumbers)
{
    {
        dumpcontext w(&ctx, output, true, ustring(""));
        DIRELEM target = item("c", 0, true, 0);
        target.setpath(upath(ustring("/a/b/c")));
        DIRELEM f = item("f", 0, false, 0);
        ASSERT_NE(w.add_directory(target, records({f}), nullptr), nullptr);
        // The doubled slashes must not make empty components. The target was added with the path
        // /a/b/c, and this call puts a and b in front of it.
        w.insert_target(ustring("//a//b/c"));
        std::vector<std::string> names;
        for (dirlistelem *d = w.directories(); d != nullptr; d = d->next)
            names.push_back(std::string(d->element.getname().c_str()) + ":" + std::to_string(d->element.get_inode()) +
                            ":" + (d->parent ? d->parent->element.getname().c_str() : "-"));
        // The topmost ancestor becomes the root with inode 2 and no parent. The others still have
        // 0, which gen_inodes has to replace before do_maps uses the numbers.
        EXPECT_EQ(names, (std::vector<std::string>{"a:2:-", "b:0:a", "c:0:b"}));
        w.gen_inodes();
        w.do_maps();
        w.do_directories();
        w.do_end();
    }
    dumpstream::parser p(nullptr, ustring(""), 0);
    EXPECT_TRUE(readentries(p, stream()).clean);
    std::vector<uint32_t> kids;
    ASSERT_TRUE(p.directories().readchildren(2, kids));
    ASSERT_EQ(kids.size(), 1u);
    // The number is converted to a temporary before the call, so kids can be both the source of
    // the argument and the result. The sizes of 1 show that readchildren replaces the old content;
    // appending would give 2 here.
    ASSERT_TRUE(p.directories().readchildren((int32_t)kids[0], kids));
    ASSERT_EQ(kids.size(), 1u);
    ASSERT_TRUE(p.directories().readchildren((int32_t)kids[0], kids));
    EXPECT_EQ(kids.size(), 1u); // the file f
    EXPECT_FALSE(out.has("<6041>No inode for file")) << out.all();
}

TEST_F(WriterTest, RunsTheContextLoopOnce)
{
    dumpcontext w(&ctx, output, true, ustring(""));
    ASSERT_TRUE(ctx.open(ustring("c"), ustring("t"), ustring(""), ustring("")));
    ctx.add(context::K_DONE, nullptr, 3);
    // The value queued with K_DONE ends the loop and becomes its result.
    EXPECT_EQ(w.runloop(), 3);
}

// NetApp ACLs as an ACL section: end record, the ACL inode bitmap and one ACL
// record per element, read back as the ACL section of the stream.
TEST_F(WriterTest, AclSectionFollowsTheFirstEndRecord)
{
    flags.dumpnetapp_acls = true;
    std::string acl(1500, 'A');
    DIRELEM f1 = item("f1", 40, false, 0);
    dirrec_pack::dumpdir_data(f1.dirrecs()).set(70, bytes(acl));
    {
        dumpcontext w(&ctx, output, true, ustring(""));
        ASSERT_TRUE(w.netappacls());
        ASSERT_FALSE(w.inode3acls());
        ASSERT_NE(w.add_directory(item("root", 2, true, 0), records({f1}), nullptr), nullptr);
        w.do_maps();
        w.do_directories();
        // The records were packed from f1 earlier, so this changes the local element only. The
        // path expected below has this number as 064, not the 40 of the element, which would be
        // 028 in hex.
        f1.set_inodeinfo(0, (uint32_t)w.get_seq(f1, w.directories()), 1);
        fileref header;
        // Hands back the header for an empty file, so that the ACL number in it can be checked
        // without searching the stream.
        w.do_zero_length_file(f1, header);
        EXPECT_EQ(get32_dumporder(header.data() + 988), 70u); // the ACL that applies
        w.write_file(f1, fileref());
        // The ACL section begins with an end record of its own, so the stream has two: end.1 from
        // this call and end.2 from do_end.
        w.do_acls();
        w.do_end();
    }
    std::string s = stream();
    bool sums = false;
    // Only the checksums matter here, so the list of headers is dropped. The walk goes past the
    // first end record and covers the ACL section too.
    headers(s, sums);
    EXPECT_TRUE(sums);
    dumpstream::parser p(nullptr, ustring(""), 0);
    readback r = readentries(p, s);
    std::vector<std::string> &paths = r.paths;
    const std::string &aclrecord = r.data["acl/00/000/046"];
    EXPECT_EQ(paths, (std::vector<std::string>{"start", "inode.use.map", "inode.stream.map", "directory/2",
                                               "file/00/000/064", "end.1", "inode.acl.map", "acl/00/000/046",
                                               "end.2"}));
    EXPECT_TRUE(p.aclbitmap().isset(70));
    // 1500 bytes of ACL are padded to 2048, while the size in the header stays 1500, which is how
    // a reader knows where the padding starts.
    ASSERT_EQ(aclrecord.size(), 1024u + 2048u);
    EXPECT_EQ(aclrecord.substr(1024, 1500), acl);
    EXPECT_EQ(read_be64((const unsigned char *)aclrecord.data() + 40), 1500u);
}

// Inode 3's data longer than one slice goes out as TS_INODE and TS_ADDR
// records; the reader joins them, so an ACL record cut by the slice end
// still comes out whole.
TEST_F(WriterTest, InodeThreeDataContinuesThroughTsAddr)
{
    flags.dumpnetapp_acls = true;
    flags.ontap73acls = true;
    std::vector<DIRELEM> kids;
    for (int i = 0; i < 300; i++) {
        DIRELEM f = item("f" + std::to_string(i), (uint32_t)(40 + i), false, 0);
        // Every file gets an ACL number of its own, so none are shared and all 300 records are
        // written.
        dirrec_pack::dumpdir_data(f.dirrecs()).set((uint32_t)(1000 + i), bytes(std::string(2000, (char)('a' + i % 26))));
        kids.push_back(f);
    }
    {
        dumpcontext w(&ctx, output, true, ustring(""));
        ASSERT_NE(w.add_directory(item("root", 2, true, 0), records(kids), nullptr), nullptr);
        w.do_maps();
        w.do_directories();
        w.do_netapp_inode3_acls();
        w.do_end();
    }
    std::string s = stream();
    bool sums = false;
    int inode3records = 0;
    for (const header &h : headers(s, sums)) inode3records += (h.type == 2 || h.type == 4) && h.inode == 3;
    // A record is 3 blocks, so 300 make 900: a full slice of 512 and one of 388. The first slice
    // holds 170 whole records and 2 blocks of the next, which is the one the reader has to join.
    EXPECT_EQ(inode3records, 2); // 300 records of 3072 bytes: two slices
    dumpstream::parser p(&ctx, ustring(""), 0);
    readback r = readentries(p, s);
    EXPECT_TRUE(r.clean);
    // The start, the two maps and the root directory make 4; then come inode 3 itself, the 300
    // ACLs and the end.
    ASSERT_EQ(r.paths.size(), 4u + 1 + 300 + 1);
    EXPECT_EQ(r.paths[4], "acl3/3");
    EXPECT_EQ(r.paths.back(), "end.1");
    for (int i = 0; i < 300; i++) {
        std::string path = dumpformat::inode_to_objectpath((uint32_t)(1000 + i), 3, false).unix_image().c_str();
        const std::string &rec = r.data[path];
        ASSERT_EQ(rec.size(), 3072u) << path;
        // The letter depends on i, so a record joined with the wrong piece or filed under a
        // neighbour's number is noticed.
        EXPECT_EQ(rec.substr(1024, 2000), std::string(2000, (char)('a' + i % 26))) << path;
        EXPECT_EQ(get32_dumporder((const unsigned char *)rec.data() + 24), 60023u);
    }
}
