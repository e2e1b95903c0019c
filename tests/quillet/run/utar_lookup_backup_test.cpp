// Path lookups and file reads in backups the engine itself made onto the
// appliance stand-in, through the catalogue read from the backup's
// container files: a table of lookups (the root, nested entries, a path
// below a file, missing entries, letter case with case_sensitive on and
// off), the hidden "zqr_files.xml" and the backup tag read back byte for
// byte, and a cut container refused whole.
//
// Each backup runs in a child process (the engine's globals are made for
// one run a process).
#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_rapcrypt.h"
#include "quillet/base/xslots.h"
#include "quillet/direlem/hfs_info.h"
#include "quillet/fbb/context.h"
#include "quillet/fbb/savesetinfo.h"
#include "quillet/options/utar_flags_info.h"
#include "quillet/restore/container_catalogue.h"
#include "quillet/restore/utar_commands.h"
#include "quillet/run/client.h"
#include "tests/quillet/fbb/clientrun.h"
#include "tests/quillet/options/flagrecorder.h"
#include "tests/support/tempdir.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{

const char *const unit = "demo";
const std::string tagtext = "weekly-offsite";

// A full backup of folder as save set id; the run's exit code, -1 when it did not report.
int backup(const std::string &folder, const std::string &appliance, const std::string &id)
{
    int pipefd[2];
    EXPECT_EQ(pipe(pipefd), 0);
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(pipefd[0]);
        int code = kptest::applianceBackup(folder, appliance, id, "").code;
        ssize_t w = write(pipefd[1], &code, sizeof code);
        _exit(w == (ssize_t)sizeof code ? 0 : 98);
    }
    close(pipefd[1]);
    int code = -1;
    ssize_t n = read(pipefd[0], &code, sizeof code);
    close(pipefd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return n == (ssize_t)sizeof code ? code : -1;
}

// The container files of backup id in container order.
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

std::string filetext(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string bytesof(const fileref &f)
{
    ustring b;
    if (!f.isnull()) f.getdata(b);
    return std::string(b.c_str(), (size_t)b.length());
}

std::string upper(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return (char)toupper(c); });
    return s;
}

// One backup made once for the tests of this file.
class madebackup : public ::testing::Test
{
  protected:
    static kptest::tempdir *dir;
    static std::string src, app, zqr;
    static const char *id;

    static void SetUpTestSuite()
    {
        dir = new kptest::tempdir;
        src = dir->file("src");
        app = dir->file("app");
        // The run loop of this system writes no hidden directory; the
        // folder carries one where a run would put it, at the end of the
        // top directory.
        zqr = src + "/.system_info/zqr_files.xml";
        fs::create_directories(src + "/sub/deep");
        fs::create_directories(src + "/.system_info");
        std::ofstream(src + "/.system_info/backuptag") << tagtext;
        std::ofstream(src + "/a.txt") << "hello";
        std::ofstream(src + "/sub/deep/n.txt") << std::string(70000, 'n');
        std::ofstream(src + "/sub/f") << "f";
        std::ofstream(zqr) << "<zqrfiles><emd streamType=\"3\"/></zqrfiles>\n";
        ASSERT_EQ(backup(src, app, id), 0);
    }
    static void TearDownTestSuite()
    {
        delete dir;
        dir = nullptr;
    }

    kptest::quietflags<utar_flags_info> flags;
    utar_flags_info second;
};
kptest::tempdir *madebackup::dir = nullptr;
std::string madebackup::src, madebackup::app, madebackup::zqr;
const char *madebackup::id = "17000000001";

TEST_F(madebackup, lookups_by_path_in_the_backup)
{
    container_catalogue cat(containers(app, id), ustring(src.c_str()));
    hfs_info hfs;
    hfs.store = &cat;
    hfs.data = &cat;
    utar_commands::accountref ref;
    ref.hfs = &hfs;
    backupmeta b = cat.record(ustring(id), 0, ustring());
    const std::string s = src;
    struct row {
        std::string path;
        bool casesensitive;
        bool found;
        bool isdir;
        std::string error; // expected error text when not found
    } rows[] = {
        {"/", true, true, true, ""},
        {s, true, true, true, ""},
        {s + "/sub/deep/n.txt", true, true, false, ""},
        {"sub", true, false, false, "Element 'sub' at position 0 in search path 'sub' not found"},
        {".system_info/backuptag", true, true, false, ""},
        {".system_info/backuptag/more", true, false, false,
         "Element 'backuptag' at position 1 in search path '.system_info/backuptag/more' is not a directory"},
        {s + "/missing", true, false, false, "Element 'missing' at position "},
        {s + "/a.txt/x", true, false, false, "Element 'a.txt' at position "},
        {upper(s) + "/SUB/DEEP/N.TXT", true, false, false, " not found"},
        {upper(s) + "/SUB/DEEP/N.TXT", false, true, false, ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.path + (r.casesensitive ? "" : " (case_sensitive off)"));
        flags.case_sensitive = r.casesensitive;
        utar_commands c(&flags, ref, &second);
        DIRELEMp root = b.todirelem();
        DIRELEM e(*root);
        ustring error;
        upath path(ustring(r.path.c_str()));
        bool got = c.get_direlem(b.location(), path, e, error, upath(), false);
        EXPECT_EQ(got, r.found) << error.c_str();
        if (r.found) {
            EXPECT_EQ(e.isdir(), r.isdir);
            EXPECT_TRUE(error.empty());
            if (r.casesensitive) {
                EXPECT_EQ(e.getpath().image('/').tostdstring(), r.path);
            }
        } else {
            EXPECT_NE(error.tostdstring().find(r.error), std::string::npos) << error.c_str();
        }
    }
    // A base path puts the found element's path under it.
    utar_commands c(&flags, ref, &second);
    DIRELEMp root = b.todirelem();
    DIRELEM e(*root);
    ustring error;
    ASSERT_TRUE(c.get_direlem(b.location(), upath(ustring((s + "/a.txt").c_str())), e, error,
                              upath(ustring("/restore")), false));
    EXPECT_EQ(e.getpath().image('/').tostdstring(), "/restore" + s + "/a.txt");
}

TEST_F(madebackup, files_read_back_hold_the_bytes_that_were_backed_up)
{
    container_catalogue cat(containers(app, id), ustring(src.c_str()));
    hfs_info hfs;
    hfs.store = &cat;
    hfs.data = &cat;
    utar_commands::accountref ref;
    ref.hfs = &hfs;
    backupmeta b = cat.record(ustring(id), 0, ustring());
    utar_commands c(&flags, ref, &second);

    fileref xml;
    ASSERT_TRUE(c.get_zqrfiles_xml(b, ustring("zqr_files.xml"), xml));
    EXPECT_EQ(bytesof(xml), filetext(zqr));
    fileref big;
    ASSERT_TRUE(c.get_file(b, big, upath(ustring((src + "/sub/deep/n.txt").c_str()))));
    EXPECT_EQ(bytesof(big), filetext(src + "/sub/deep/n.txt"));
    fileref tag;
    ASSERT_TRUE(c.get_file(b, tag, upath(ustring(".system_info/backuptag"))));
    EXPECT_EQ(bytesof(tag), tagtext);
    // The tag is read only for records whose tag hash says there is one,
    // unless x21 bit 12 asks for every record: a catalogue record has none.
    EXPECT_TRUE(c.get_backuptag(b).empty());
    xslots[21] |= 0x1000;
    EXPECT_EQ(c.get_backuptag(b).tostdstring(), tagtext);
    xslots[21] &= ~0x1000;

    // Nothing is reported read that was not: a missing file, a folder, and
    // a command object without a data reader leave the caller's file as it was.
    fileref untouched;
    untouched.create_filemem_copy("keep", 4);
    EXPECT_FALSE(c.get_zqrfiles_xml(b, ustring("nosuch.xml"), untouched));
    EXPECT_FALSE(c.get_file(b, untouched, upath(ustring((src + "/sub").c_str()))));
    hfs.data = nullptr;
    EXPECT_FALSE(c.get_file(b, untouched, upath(ustring((src + "/a.txt").c_str()))));
    EXPECT_EQ(bytesof(untouched), "keep");
}

TEST_F(madebackup, a_cut_container_is_refused_whole)
{
    std::vector<ustring> files = containers(app, id);
    ASSERT_FALSE(files.empty());
    std::string cut = dir->file("cut.ss");
    std::string whole = filetext(files[0].tostdstring());
    // The last four cuts take part or all of the stream terminator only.
    for (size_t keep : {(size_t)100, whole.size() / 2, whole.size() - 200, whole.size() - 40,
                        whole.size() - 4, whole.size() - 3, whole.size() - 2, whole.size() - 1}) {
        std::ofstream(cut, std::ios::binary | std::ios::trunc) << whole.substr(0, keep);
        std::vector<ustring> damaged = files;
        damaged[0] = ustring(cut.c_str());
        EXPECT_THROW(container_catalogue(damaged, ustring(src.c_str())), std::runtime_error) << keep;
    }
}

} // namespace
