// The controller settings file: registrations added once per host and device
// path, removed wherever they occur, values trimmed on the next load, and the
// library's errors for missing elements and broken files. Two processes that
// add at once keep both registrations and a well-formed file; an object
// that loaded before another writer changed the file keeps that change; a
// writer killed in the middle of its write leaves the old file whole; the
// file keeps its mode, and a new one and its lock are the owner's alone.
#include "agentbase/appcommon/appSettings.h"
#include "tests/support/tempdir.h"
#include "tests/support/textfiles.h"

#include <boost/property_tree/xml_parser.hpp>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace pt = boost::property_tree;
using libappcommon::appSettings;

namespace
{

// A command's output less its last line feed.
std::string sh(const std::string &cmd)
{
    std::string out = kptest::command_output(cmd);
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

pt::ptree entry(const std::string &host, const std::string &device, const std::string &user = "u1",
                const std::string &protocol = "tcp")
{
    pt::ptree e;
    e.put("zqHostName", host);
    e.put("devicePath", device);
    e.put("fcServiceName", "");
    e.put("zqUser", user);
    e.put("type", "primary");
    e.put("protocol", protocol);
    return e;
}

struct SettingsFile : ::testing::Test {
    kptest::tempdir root;
    std::string folder = root.file("settings");
    std::string file = folder + "/.app.settings";

    void SetUp() override { ASSERT_EQ(mkdir(folder.c_str(), 0755), 0); }
    std::string text() const { return kptest::slurp(file); }
    void write(const std::string &bytes) const { std::ofstream(file) << bytes; }
    // Host and device path of every credential in file order, "host|device;" each, as xmllint reads them.
    std::string registrations() const
    {
        auto [code, out] =
            kptest::command_result("xmllint --noout '" + file +
                                   "' 2>&1 && xmllint --xpath "
                                   "'//credential/*[self::zqHostName or self::devicePath]/text()' '" +
                                   file + "' 2>&1");
        if (code != 0) return "<not well-formed> " + out;
        std::string joined;
        size_t n = 0;
        for (char c : out) {
            if (c == '\n') {
                joined += (n++ % 2 == 0) ? "|" : ";";
            } else {
                joined += c;
            }
        }
        return joined;
    }
    std::string element(int credential, const char *name) const
    {
        return sh("xmllint --xpath 'string(//credential[" + std::to_string(credential) + "]/" + name +
                  ")' '" + file + "'");
    }
};

ino_t inode_of(const std::string &path)
{
    struct stat st {
    };
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

} // namespace

TEST_F(SettingsFile, TheFirstAddMakesTheFileWithOneCredential)
{
    appSettings(root.path()).addCredential(entry("zq1", "su1"));
    EXPECT_EQ(registrations(), "zq1|su1;");
    std::string t = text();
    EXPECT_EQ(t.rfind("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n", 0), 0u) << t;
    EXPECT_NE(t.find("\n<settings>\n\t<credentials>\n\t\t<credential>\n\t\t\t<zqHostName>zq1</zqHostName>"),
              std::string::npos)
        << t;
    // The entry's elements, in the order the caller put them; the empty one too.
    EXPECT_NE(
        t.find("<devicePath>su1</devicePath>\n\t\t\t<fcServiceName/>\n\t\t\t<zqUser>u1</zqUser>\n\t\t\t<type>"
               "primary</type>\n\t\t\t<protocol>tcp</protocol>"),
        std::string::npos)
        << t;
}

TEST_F(SettingsFile, LoadingWritesNothing)
{
    {
        appSettings settings(root.path());
    }
    EXPECT_NE(access(file.c_str(), F_OK), 0);
    EXPECT_EQ(sh("ls -A '" + folder + "'"), "");
}

TEST_F(SettingsFile, AddsAndRemovesByHostDevicePathAndUser)
{
    // Each step on a fresh object, as the callers do; the registrations after it.
    const struct {
        const char *op, *host, *device, *user, *after, *users;
    } steps[] = {
        {"add", "zq1", "su1", "u1", "zq1|su1;", "u1"},
        // Registered already: nothing changes.
        {"add", "zq1", "su1", "u1", "zq1|su1;", "u1"},
        // A second user of the unit is a registration of its own.
        {"add", "zq1", "su1", "other", "zq1|su1;zq1|su1;", "u1 other"},
        {"add", "zq1", "su2", "u1", "zq1|su1;zq1|su1;zq1|su2;", "u1 other u1"},
        {"add", "zq2", "su1", "u1", "zq1|su1;zq1|su1;zq1|su2;zq2|su1;", "u1 other u1 u1"},
        // Letter case makes another host.
        {"add", "ZQ1", "su1", "u1", "zq1|su1;zq1|su1;zq1|su2;zq2|su1;ZQ1|su1;", "u1 other u1 u1 u1"},
        {"remove", "zq9", "su1", "u1", "zq1|su1;zq1|su1;zq1|su2;zq2|su1;ZQ1|su1;", "u1 other u1 u1 u1"},
        {"remove", "zq1", "su9", "u1", "zq1|su1;zq1|su1;zq1|su2;zq2|su1;ZQ1|su1;", "u1 other u1 u1 u1"},
        // Removing the second user keeps the first user's row.
        {"remove", "zq1", "su1", "other", "zq1|su1;zq1|su2;zq2|su1;ZQ1|su1;", "u1 u1 u1 u1"},
        {"remove", "zq1", "su1", "u1", "zq1|su2;zq2|su1;ZQ1|su1;", "u1 u1 u1"},
        {"remove", "ZQ1", "su1", "u1", "zq1|su2;zq2|su1;", "u1 u1"},
    };
    for (const auto &s : steps) {
        appSettings settings(root.path());
        if (std::string(s.op) == "add")
            settings.addCredential(entry(s.host, s.device, s.user));
        else
            settings.removeCredential(entry(s.host, s.device, s.user));
        EXPECT_EQ(registrations(), s.after) << s.op << " " << s.host << " " << s.device << " " << s.user;
        EXPECT_EQ(sh("xmllint --xpath '//credential/zqUser/text()' '" + file + "' | paste -sd' '"), s.users)
            << s.op << " " << s.user;
    }
}

TEST_F(SettingsFile, EveryChangeRewritesTheFile)
{
    appSettings(root.path()).addCredential(entry("zq1", "su1"));
    ino_t before = inode_of(file);
    appSettings(root.path()).addCredential(entry("zq1", "su1", "u1", "fc"));
    EXPECT_NE(inode_of(file), before);
    before = inode_of(file);
    appSettings(root.path()).removeCredential(entry("zq9", "su1"));
    EXPECT_NE(inode_of(file), before);
    EXPECT_EQ(registrations(), "zq1|su1;");
    EXPECT_EQ(element(1, "protocol"), "tcp");
}

TEST_F(SettingsFile, RemovingATargetRegisteredTwiceRemovesBoth)
{
    write(
        "<settings><credentials>"
        "<credential><zqHostName>zq1</zqHostName><devicePath>su1</devicePath></credential>"
        "<credential><zqHostName>zq2</zqHostName></credential>"
        "<credential><zqHostName>zq1</zqHostName><devicePath>su1</devicePath><zqUser>b</zqUser></credential>"
        "</credentials></settings>");
    // The credential without a device path is not read: its host differs. One without a user
    // is any user's.
    appSettings(root.path()).removeCredential(entry("zq1", "su1", "b"));
    EXPECT_EQ(sh("xmllint --xpath 'count(//credential)' '" + file + "'"), "1");
    EXPECT_EQ(element(1, "zqHostName"), "zq2");
}

TEST_F(SettingsFile, ValuesAreTrimmedOnTheNextLoad)
{
    appSettings(root.path()).addCredential(entry("  zq1 ", "su1", "a   b  c"));
    EXPECT_EQ(element(1, "zqHostName"), "  zq1 ");
    appSettings(root.path()).addCredential(entry("zq2", "su1"));
    EXPECT_EQ(registrations(), "zq1|su1;zq2|su1;");
    EXPECT_EQ(element(1, "zqUser"), "a b c");
}

TEST_F(SettingsFile, MissingElementsAndBrokenFilesAreTheLibrarysErrors)
{
    const std::string stored = "<settings><credentials><credential><zqHostName>zq1</zqHostName>"
                               "<devicePath>su1</devicePath></credential></credentials></settings>";
    const struct {
        const char *name;
        std::string file; // the file before, or "" for none
        bool remove;
        pt::ptree entry;
        std::string error; // what() of the exception
    } cases[] = {
        {"entry without host", stored, false,
         [] {
             pt::ptree e;
             e.put("devicePath", "su1");
             return e;
         }(),
         "No such node (zqHostName)"},
        {"entry without device path", stored, true,
         [] {
             pt::ptree e;
             e.put("zqHostName", "zq1");
             return e;
         }(),
         "No such node (devicePath)"},
        {"no credentials element", "<settings/>", false, entry("zq1", "su1"),
         "No such node (settings.credentials)"},
        {"a stored credential without device path",
         "<settings><credentials><credential><zqHostName>zq5"
         "</zqHostName></credential></credentials></settings>",
         false, entry("zq1", "su1"), "No such node (devicePath)"},
        {"the same one removed",
         "<settings><credentials><credential><zqHostName>zq1"
         "</zqHostName></credential></credentials></settings>",
         true, entry("zq1", "su1"), "No such node (devicePath)"},
    };
    for (const auto &c : cases) {
        write(c.file);
        std::string before = text();
        try {
            appSettings settings(root.path());
            if (c.remove)
                settings.removeCredential(c.entry);
            else
                settings.addCredential(c.entry);
            ADD_FAILURE() << c.name << ": no exception";
        } catch (const pt::ptree_bad_path &e) {
            EXPECT_EQ(std::string(e.what()), c.error) << c.name;
        }
        EXPECT_EQ(text(), before) << c.name;
    }

    // A file cut in the middle is refused with its name and line.
    write("<settings>\n<credentials>\n<credential><zqHostNa");
    try {
        appSettings settings(root.path());
        ADD_FAILURE() << "a cut file loaded";
    } catch (const pt::xml_parser_error &e) {
        EXPECT_EQ(e.filename(), file);
        EXPECT_EQ(e.line(), 3u);
    }
}

TEST_F(SettingsFile, WithoutTheSettingsFolderNothingCanBeSaved)
{
    ASSERT_EQ(rmdir(folder.c_str()), 0);
    appSettings settings(root.path());
    try {
        settings.addCredential(entry("zq1", "su1"));
        ADD_FAILURE() << "saved without a folder";
    } catch (const pt::xml_parser_error &e) {
        EXPECT_EQ(e.message(), "cannot open file");
        EXPECT_EQ(e.filename(), file);
    }
    EXPECT_NE(access(folder.c_str(), F_OK), 0);
}

TEST_F(SettingsFile, TheFileKeepsItsMode)
{
    appSettings(root.path()).addCredential(entry("zq1", "su1"));
    ASSERT_EQ(chmod(file.c_str(), 0640), 0);
    appSettings(root.path()).addCredential(entry("zq2", "su1"));
    struct stat st {
    };
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(registrations(), "zq1|su1;zq2|su1;");
}

TEST_F(SettingsFile, ANewFileAndItsLockAreTheOwnersAloneWhateverTheUmask)
{
    mode_t before = umask(0);
    appSettings(root.path()).addCredential(entry("zq1", "su1"));
    umask(before);
    for (const std::string &f : {file, file + ".lck"}) {
        struct stat st {
        };
        ASSERT_EQ(stat(f.c_str(), &st), 0) << f;
        EXPECT_EQ(st.st_mode & 07777, 0600u) << f;
    }
}

TEST_F(SettingsFile, AChangeMadeAfterTheLoadIsKept)
{
    // Both load first; each add still sees what the other one wrote.
    appSettings configure(root.path());
    appSettings admin(root.path());
    admin.addCredential(entry("zq1", "su1"));
    configure.addCredential(entry("zq2", "su1"));
    EXPECT_EQ(registrations(), "zq1|su1;zq2|su1;");
    admin.removeCredential(entry("zq9", "su9"));
    EXPECT_EQ(registrations(), "zq1|su1;zq2|su1;");
}

TEST_F(SettingsFile, TwoWritersAtOnceKeepEveryRegistration)
{
    const int each = 15;
    for (int run = 0; run < 3; run++) {
        pid_t writers[2];
        for (int w = 0; w < 2; w++) {
            writers[w] = fork();
            ASSERT_GE(writers[w], 0);
            if (writers[w] == 0) {
                int failed = 0;
                for (int i = 0; i < each; i++) {
                    try {
                        appSettings(root.path())
                            .addCredential(
                                entry("zq" + std::to_string(w), "su" + std::to_string(run * each + i)));
                    } catch (...) {
                        failed++;
                    }
                }
                _exit(failed);
            }
        }
        for (pid_t p : writers) {
            int status = -1;
            ASSERT_EQ(waitpid(p, &status, 0), p);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
        EXPECT_EQ(kptest::command_result("xmllint --noout '" + file + "'").first, 0) << text();
        EXPECT_EQ(sh("xmllint --xpath 'count(//credential)' '" + file + "'"),
                  std::to_string(2 * each * (run + 1)))
            << "run " << run;
    }
    // Every one of them, once.
    std::string all = registrations();
    for (int w = 0; w < 2; w++)
        for (int i = 0; i < 3 * each; i++) {
            std::string one = "zq" + std::to_string(w) + "|su" + std::to_string(i) + ";";
            EXPECT_NE(all.find(one), std::string::npos) << one;
        }
}

TEST_F(SettingsFile, AWriterKilledInTheMiddleLeavesTheOldFile)
{
    for (int i = 0; i < 20; i++)
        appSettings(root.path()).addCredential(entry("zq1", "su" + std::to_string(i)));
    const std::string before = text();
    ASSERT_GT(before.size(), 2000u);
    // The writer may write fewer bytes than the whole new file: it is killed by
    // SIGXFSZ when its write passes the limit.
    pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        struct rlimit none = {0, 0}, cut = {before.size() / 2, before.size() / 2};
        setrlimit(RLIMIT_CORE, &none);
        setrlimit(RLIMIT_FSIZE, &cut);
        signal(SIGXFSZ, SIG_DFL);
        try {
            appSettings(root.path()).addCredential(entry("zq2", "su1"));
        } catch (...) {
        }
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(writer, &status, 0), writer);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
    EXPECT_EQ(text(), before);
    EXPECT_EQ(kptest::command_result("xmllint --noout '" + file + "'").first, 0);
    // The next writer starts from that file.
    appSettings(root.path()).addCredential(entry("zq2", "su1"));
    EXPECT_EQ(sh("xmllint --xpath 'count(//credential)' '" + file + "'"), "21");
}

TEST_F(SettingsFile, ALoadWaitsForTheWriterHoldingTheLock)
{
    appSettings(root.path()).addCredential(entry("zq1", "su1"));
    int fd = open((file + ".lck").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    pid_t reader = fork();
    ASSERT_GE(reader, 0);
    if (reader == 0) {
        // save writes the tree as loaded: it shows what the load saw.
        try {
            appSettings(root.path()).save();
        } catch (...) {
            _exit(100);
        }
        _exit(0);
    }
    // The reader is queued behind the lock (a blocked waiter of /proc/locks).
    bool waiting = false;
    for (int i = 0; i < 3000 && !waiting; i++) {
        std::ifstream locks("/proc/locks");
        std::string line;
        while (std::getline(locks, line))
            if (line.find("->") != std::string::npos &&
                line.find(" " + std::to_string(reader) + " ") != std::string::npos)
                waiting = true;
        if (!waiting) usleep(10000);
    }
    EXPECT_TRUE(waiting);
    // What the writer leaves is what the reader loads.
    write("<settings><credentials><credential><zqHostName>zq7</zqHostName><devicePath>su7</devicePath>"
          "</credential></credentials></settings>");
    ASSERT_EQ(flock(fd, LOCK_UN), 0);
    close(fd);
    int status = -1;
    ASSERT_EQ(waitpid(reader, &status, 0), reader);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(registrations(), "zq7|su7;");
}
