// The current index's writer-table queries and path lookup over rows put in
// by the sqlite3 shell: an empty writer name, a writer without files, the
// paths of linked files, and a lookup that needs all three of its rows.
#include "quillet/restore/file_index_ex.h"
#include "tests/quillet/logcapture.h"
#include "tests/quillet/restore/file_index_fixture.h"
#include "tests/support/tempdir.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>

namespace
{

using fitest::full_backup;

// Builds a real index with full_backup, changes its rows through the sqlite3 shell, and checks
// what the index answers when opened by file_index_impl::create. recindex computes a path's id
// with file_index_id and reads its row number, so the SQL run by script can point at rows the
// backup made. The tests change rows only while they hold no open index, and close each one they
// open.
ustring u(const std::string &s)
{
    return ustring(s.c_str());
}

// Runs sql on db with the sqlite3 shell; "" on success.
std::string script(const std::string &db, const std::string &sql)
{
    // The SQL stands inside double quotes of a shell command, so its literals use single quotes.
    // Error text joins the output and shows up in the failed comparison.
    std::string cmd = "sqlite3 -batch '" + db + "' \"" + sql + "\" 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) return "popen failed";
    std::string out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    // The prefix makes a failure differ from "" even when the shell printed nothing.
    return pclose(p) == 0 ? out : "sqlite3 failed: " + out;
}

std::string recindex(const std::string &db, const char *path)
{
    std::string r = fitest::shell(db, "SELECT rec_index FROM tbl_file_idx_records WHERE id = '" +
                                          file_index_id(u(path)).tostdstring() + "';");
    // The number is pasted into further SQL, so the line end must go.
    while (!r.empty() && r.back() == '\n')
        r.pop_back();
    return r;
}

} // namespace

TEST(file_index_writers, writer_names_metadata_and_protected_files)
{
    kptest::tempdir dir;
    std::string path = dir.file("w.rec");
    full_backup(path, true);
    ASSERT_EQ(
        script(path, "INSERT INTO tbl_bmr_metadata(id, writer_name, type, metadata, support_incr) VALUES "
                     "(1, 'A', 1, '<A/>', 1), (2, '', 1, '<E/>', 1), (3, 'B', 1, '<B/>', 0);"
                     "INSERT INTO tbl_bmr_files(id, rec_index) VALUES (1, " +
                         recindex(path, "/data/sub/f1") + "), (1, " + recindex(path, "/data/sub") + ");"),
        "");
    kptest::logcapture diag;
    file_index_implp fi = file_index_impl::create(u(path), 1);

    stringlist names;
    // Row 2 has an empty name: it turns the result false and is logged once, yet reading goes on
    // and B from row 3 is delivered.
    EXPECT_FALSE(fi->get_all_writer_names(names));
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names.front(), u("A"));
    EXPECT_EQ(names.back(), u("B"));
    EXPECT_EQ(
        diag.count("file_index_ex::get_all_writer_names::Unable to get writer name from metadata table"), 1);
    EXPECT_TRUE(diag.has("Leaving file_index_ex::get_all_writer_names"));

    // The preset text shows that a failed lookup leaves its output alone.
    ustring text("kept");
    EXPECT_TRUE(fi->get_vss_writer_metadata(u("B"), text));
    EXPECT_EQ(text, u("<B/>"));
    text = u("kept");
    EXPECT_FALSE(fi->get_vss_writer_metadata(u("C"), text));
    EXPECT_EQ(text, u("kept"));

    // B has no files: the vector is left as it was.
    std::vector<ustring> files{u("earlier")};
    fi->get_writer_prot_files(u("B"), files);
    ASSERT_EQ(files.size(), 1u);
    // A's files by path, slash separators and no trailing separator on the folder.
    fi->get_writer_prot_files(u("A"), files);
    // A's two paths are appended after "earlier", so they stand at 1 and 2; sorting them keeps the
    // check free of row order.
    ASSERT_EQ(files.size(), 3u);
    std::vector<std::string> got{files[1].tostdstring(), files[2].tostdstring()};
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"/data/sub", "/data/sub/f1"}));
    EXPECT_EQ(diag.count("Entering file_index_ex::get_writer_prot_files"), 2);
    fi->close();
}

TEST(file_index_writers, lookup_by_path_needs_the_record_its_offset_and_its_statistics)
{
    kptest::tempdir dir;
    std::string path = dir.file("l.rec");
    full_backup(path);
    {
        file_index_implp fi = file_index_impl::create(u(path), 1);
        ::location loc;
        ASSERT_TRUE(fi->lookup_by_path(upath(u("/data/sub/f1")), loc));
        EXPECT_EQ(loc.media, (uint32_t)location::media_zqr);
        EXPECT_EQ(loc.format, (uint32_t)location::format_qmsf);
        EXPECT_EQ(loc.auxid, 300); // the size word
        EXPECT_EQ(loc.header_size, 10);
        EXPECT_EQ(loc.footer_size, 5);
        EXPECT_EQ(loc.coverage_size, 310);
        EXPECT_EQ(loc.abs_offset, 200);
        EXPECT_EQ(loc.chksum, 0xABCDu);
        // The OR is 0 only if all four fields are 0.
        EXPECT_EQ(loc.chktype | loc.hdrchksum | loc.bdychksum | loc.ftrchksum, 0u);
        EXPECT_EQ(loc.containerid, 1u);
        fi->close();
    }
    std::string f2 = recindex(path, "/data/f2"), big = recindex(path, "/data/big");
    // Both paths keep their record row; f2 loses its offset and big its statistics.
    ASSERT_EQ(script(path, "DELETE FROM tbl_file_idx_offsets WHERE rec_index = " + f2 +
                               "; DELETE FROM tbl_file_idx_stats WHERE rec_index = " + big + ";"),
              "");
    file_index_implp fi = file_index_impl::create(u(path), 1);
    ::location loc;
    // Each path lacks a different row: offset, statistics, record.
    for (const char *p : {"/data/f2", "/data/big", "/data/none"}) {
        SCOPED_TRACE(p);
        EXPECT_FALSE(fi->lookup_by_path(upath(u(p)), loc));
    }
    fi->close();
}
