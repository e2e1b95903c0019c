// The dump directory display over a backup the engine made of a folder laid
// out as a dump backup's inode tree ("file/00/000/00c", "directory/..."):
// entries are looked up by inode path up to the threshold and printed sorted,
// past it printed as they come with name and kind only; skipped names, the
// "/" entry of inode 0, a missing inode (<5186>), the type map's guess and
// its bounds, the fast inode-tree browse and its bitmap bound.
//
// The backup runs in a child process (the engine's globals are made for one
// run a process).
#include "quillet/base/xslots.h"
#include "quillet/direlem/hfs_info.h"
#include "quillet/options/utar_flags_info.h"
#include "quillet/restore/container_catalogue.h"
#include "quillet/restore/dumpdisplay.h"
#include "quillet/restore/utar_commands.h"
#include "tests/quillet/fbb/clientrun.h"
#include "tests/quillet/logcapture.h"
#include "tests/quillet/options/flagrecorder.h"
#include "tests/quillet/outputcapture.h"
#include "tests/support/tempdir.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{

const char *const unit = "demo";

// One directory record of dump format (native order): header and entries.
std::string dumprecord(const std::vector<std::pair<uint32_t, std::string>> &entries)
{
    std::string r(2048, '\0');
    auto put32 = [&](size_t off, uint32_t v) { memcpy(&r[off], &v, 4); };
    put32(0, 2);
    put32(24, 60012);
    put32(160, 1);
    size_t pos = 1024;
    for (size_t i = 0; i < entries.size(); i++) {
        size_t len = (8 + entries[i].second.size() + 1 + 3) & ~(size_t)3;
        if (i + 1 == entries.size()) len = r.size() - pos;
        put32(pos, entries[i].first);
        uint16_t l16 = (uint16_t)len;
        memcpy(&r[pos + 4], &l16, 2);
        r[pos + 7] = (char)entries[i].second.size();
        r.replace(pos + 8, entries[i].second.size(), entries[i].second);
        pos += len;
    }
    return r;
}

fileref bytesof(const std::string &s)
{
    fileref f;
    f.create_filemem_copy(s.data(), (uint32_t)s.size());
    return f;
}

int backup(const std::string &folder, const std::string &appliance, const std::string &id)
{
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) _exit(kptest::applianceBackup(folder, appliance, id, "").code == 0 ? 0 : 1);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<ustring> containers(const std::string &appliance, const std::string &id)
{
    std::map<unsigned long, std::string> found;
    for (const fs::directory_entry &d : fs::recursive_directory_iterator(fs::path(appliance) / unit)) {
        std::string name = d.path().filename().string();
        if (name == id + ".ss") found[1] = d.path().string();
        if (name.rfind(id + "_", 0) == 0 && name.size() > 3 && name.compare(name.size() - 3, 3, ".ss") == 0)
            found[strtoul(name.c_str() + id.size() + 1, nullptr, 10)] = d.path().string();
    }
    std::vector<ustring> out;
    for (auto &f : found)
        out.push_back(ustring(f.second.c_str()));
    return out;
}

// The lines printed on the listing channel, without the channel number.
std::vector<std::string> listed(const kptest::outputcapture &out)
{
    std::vector<std::string> r;
    for (const std::string &l : out.lines())
        if (l.rfind("4 ", 0) == 0) r.push_back(l.substr(2));
    return r;
}

class inodetree : public ::testing::Test
{
  protected:
    static kptest::tempdir *dir;
    static std::string src, app;
    static const char *id;

    static void SetUpTestSuite()
    {
        dir = new kptest::tempdir;
        src = dir->file("src");
        app = dir->file("app");
        // Files of inodes 12 to 15 (sizes 1 to 4 bytes) and the directory of inode 16.
        fs::create_directories(src + "/file/00/000");
        fs::create_directories(src + "/directory/00/000/010");
        for (int i = 12; i <= 15; i++) {
            char name[16];
            snprintf(name, sizeof name, "%03x", i);
            std::ofstream(src + "/file/00/000/" + name) << std::string((size_t)(i - 11), 'x');
        }
        std::ofstream(src + "/file/00/000/011") << "seventeen";
        // The type map: inode 16 (bit 7 of byte 2, the low bit of its pair) is a directory.
        fs::create_directories(src + "/.system_info");
        std::ofstream(src + "/.system_info/inode.type.map") << std::string("\0\0\x80\0", 4);
        ASSERT_EQ(backup(src, app, id), 0);
    }
    static void TearDownTestSuite()
    {
        delete dir;
        dir = nullptr;
    }

    void SetUp() override
    {
        cat.reset(new container_catalogue(containers(app, id), ustring(src.c_str())));
        hfs.store = cat.get();
        hfs.data = cat.get();
        ref.hfs = &hfs;
        commands.reset(new utar_commands(&flags, ref, &second));
        backupmeta b = cat->record(ustring(id), 0, ustring());
        DIRELEMp root = b.todirelem();
        DIRELEM e(*root);
        ustring error;
        ASSERT_TRUE(
            commands->get_direlem(b.location(), upath(ustring(src.c_str())), e, error, upath(), false))
            << error.c_str();
        top = e;
    }

    // A display over the inode tree fed one directory record.
    void show(const std::vector<std::pair<uint32_t, std::string>> &entries, uint32_t threshold, bool xml,
              const fileref &typemap = fileref(), bool fast = false, const xml_messagep &browse = {})
    {
        display d(xml, true, false, threshold, commands.get(), top, browse, typemap, fast);
        bool keep = true;
        ASSERT_TRUE(d.append_chunk(bytesof(dumprecord(entries)), keep));
        (void)d.finished();
        if (fast && !d.fast_browse()) {
            uapp::outputprint(1, "Could not traverse PELD to get all child direlems");
            d.browse_ordinary();
        }
    }

    kptest::quietflags<utar_flags_info> flags;
    utar_flags_info second;
    std::unique_ptr<container_catalogue> cat;
    hfs_info hfs;
    utar_commands::accountref ref;
    std::unique_ptr<utar_commands> commands;
    DIRELEM top;
    kptest::outputcapture out;
};
kptest::tempdir *inodetree::dir = nullptr;
std::string inodetree::src, inodetree::app;
const char *inodetree::id = "17000000002";

TEST_F(inodetree, entries_are_looked_up_and_printed_sorted_by_name)
{
    show({{2, "."}, {2, ".."}, {14, "zeta"}, {12, "Alpha"}, {13, "beta"}}, 10000, false);
    std::vector<std::string> lines = listed(out);
    ASSERT_EQ(lines.size(), 3u) << out.all();
    // Sorted ignoring case, each with the dump's inode and the size found in the backup.
    EXPECT_NE(lines[0].find("        12 "), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("Alpha"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("beta"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find("zeta"), std::string::npos) << lines[2];
    EXPECT_NE(lines[2].find(" 3 "), std::string::npos) << lines[2];
    EXPECT_FALSE(out.has("<5186>")) << out.all();
}

TEST_F(inodetree, past_the_threshold_entries_come_unsorted_with_name_and_kind_only)
{
    xml_messagep browse(new xml_message(ustring("browse")));
    ASSERT_NO_FATAL_FAILURE(
        show({{15, "e"}, {14, "d"}, {12, "a"}, {13, "b"}, {16, "c"}}, 2, true, fileref(), false, browse));
    ASSERT_EQ(browse->children.size(), 5u) << out.all();
    std::vector<std::string> names, sizes, kinds;
    for (const xml_messagep &c : browse->children) {
        names.push_back(c->get(ustring("name")).tostdstring());
        sizes.push_back(c->get(ustring("size")).tostdstring());
        kinds.push_back(c->name.tostdstring());
    }
    EXPECT_EQ(names, (std::vector<std::string>{"e", "d", "a", "b", "c"}));
    // Entries 1 and 2 were looked up (4 and 3 bytes); the later ones were not.
    EXPECT_EQ(sizes[0], "4");
    EXPECT_EQ(sizes[1], "3");
    EXPECT_EQ(sizes[2], "0");
    EXPECT_EQ(sizes[4], "0");
    EXPECT_EQ(kinds[2], "file");
}

TEST_F(inodetree, dots_stream_names_and_the_inode_zero_slash_end_or_vanish)
{
    show({{12, "keep"},
          {13, "."},
          {13, ".."},
          {14, "file.doc_ntstreams_xyz"},
          {15, "lengthy_name_ntstreams_1"},
          {0, "ignored"},
          {0, "/"},
          {16, "after"}},
         10000, false);
    std::vector<std::string> lines = listed(out);
    ASSERT_EQ(lines.size(), 1u) << out.all();
    EXPECT_NE(lines[0].find("keep"), std::string::npos);
}

TEST_F(inodetree, a_missing_inode_stops_the_directory_after_its_message)
{
    show({{12, "a"}, {99, "gone"}, {13, "b"}}, 10000, false);
    EXPECT_TRUE(out.has("1 <5186>\"directory/00/000/063\" not found in backup.")) << out.all();
    std::vector<std::string> lines = listed(out);
    ASSERT_EQ(lines.size(), 1u) << out.all();
    EXPECT_NE(lines[0].find(" a"), std::string::npos);
}

TEST_F(inodetree, the_type_map_guess_and_its_bounds)
{
    // Two bytes cover inodes 1 to 8: inode 16 is beyond them and reads as unknown,
    // so the first file guess is flipped to the directory that is there.
    fileref map;
    map.create_filemem(2);
    memset(map.data(), 0, 2);
    ASSERT_NO_FATAL_FAILURE(show({{16, "sub"}, {12, "a"}}, 10000, true, map, false,
                                 xml_messagep(new xml_message(ustring("browse")))));
    EXPECT_FALSE(out.has("<5186>")) << out.all();
    // A map that says "directory" for inode 12 gets no second try at the file.
    fileref dirmap;
    dirmap.create_filemem(4);
    memset(dirmap.data(), 0, 4);
    inodetypemap(dirmap).setkind(12, dumpformat::KIND_DIRECTORY);
    ASSERT_NO_FATAL_FAILURE(show({{12, "a"}}, 10000, false, dirmap));
    EXPECT_TRUE(out.has("<5186>\"directory/00/000/00c\" not found in backup.")) << out.all();
}

TEST_F(inodetree, the_type_map_is_read_from_the_backup)
{
    fileref map;
    ASSERT_TRUE(display::load_typemap(commands.get(), top, map)) << out.all();
    EXPECT_TRUE(out.has("3 <8514>Reading typemap file \".system_info/inode.type.map\"."));
    EXPECT_TRUE(out.has("3 <8516>Typemap file \".system_info/inode.type.map\" read successfully."));
    ASSERT_EQ(map.size(), 4u);
    EXPECT_EQ(inodetypemap(map).kind(16), dumpformat::KIND_DIRECTORY);
    EXPECT_EQ(inodetypemap(map).kind(12), dumpformat::KIND_NONE);
    // With the map the directory is looked up as one at once.
    kptest::logcapture log;
    xslots[11] |= 1;
    ASSERT_NO_FATAL_FAILURE(show({{16, "sub"}}, 10000, false, map));
    xslots[11] &= ~1;
    EXPECT_EQ(log.count("display::process_entry  ino_num:10(16) name:sub (directory/00/000/010)"), 1)
        << out.all();
    EXPECT_EQ(log.count("(file/00/000/010)"), 0);
    EXPECT_EQ(listed(out).size(), 1u) << out.all();
    // Below another element there is no map.
    DIRELEM other(top);
    ustring error;
    ::location at = top.location();
    static_cast<baselocation &>(at) = *top.getmetadataid();
    ASSERT_TRUE(commands->get_direlem(at, upath(ustring("directory")), other, error, upath(), false))
        << error.c_str();
    EXPECT_FALSE(display::load_typemap(commands.get(), other, map));
    EXPECT_TRUE(map.isnull());
    EXPECT_TRUE(out.has("2 <8513>Path \".system_info/inode.type.map\" not found in backup (")) << out.all();
}

TEST_F(inodetree, the_fast_browse_walks_the_inode_tree_once)
{
    kptest::logcapture log;
    ASSERT_NO_FATAL_FAILURE(show({{14, "zeta"}, {12, "alpha"}, {17, "nine"}}, 10000, false, fileref(), true));
    std::vector<std::string> lines = listed(out);
    ASSERT_EQ(lines.size(), 3u) << out.all();
    EXPECT_NE(lines[0].find("alpha"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("nine"), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find(" 9 "), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find("zeta"), std::string::npos) << lines[2];
    EXPECT_FALSE(out.has("Could not traverse PELD")) << out.all();
}

TEST_F(inodetree, an_inode_beyond_the_bitmap_bound_goes_the_ordinary_way)
{
    ASSERT_NO_FATAL_FAILURE(show({{12, "alpha"}, {4294967295u, "huge"}}, 10000, false, fileref(), true));
    EXPECT_TRUE(out.has("Could not traverse PELD to get all child direlems")) << out.all();
    // The ordinary way looks each entry up: the huge inode is not in the backup.
    EXPECT_TRUE(out.has("<5186>\"directory/ff/fff/fff\" not found in backup.")) << out.all();
    std::vector<std::string> lines = listed(out);
    ASSERT_EQ(lines.size(), 1u) << out.all();
    EXPECT_NE(lines[0].find("alpha"), std::string::npos);
}

} // namespace
