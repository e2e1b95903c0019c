// Client option services: working folders derived from where the program
// lies, configuration files read in their order, the settings file written
// once and only inside an installation, cid.bin and session-ticket files
// (written owner-only; damaged ones refused), XML option elements, and the
// scaling of settings.
#include "quillet/base/encodings.h"
#include "quillet/base/output.h"
#include "quillet/base/sessionticket.h"
#include "quillet/options/client_config_flags.h"
#include "tests/quillet/outputcapture.h"
#include "tests/support/tempdir.h"

#include <fstream>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace
{

class placedflags : public client_config_flags
{
  public:
    explicit placedflags(const std::string &exe) : exe(exe.c_str()) { exitonerror = false; }
    ustring executablepath() const override { return exe; }
    ustring exe;
};

void writefile(const std::string &path, const std::string &text)
{
    std::ofstream f(path);
    f << text;
}

std::string readfile(const std::string &path)
{
    std::ifstream f(path);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

const char *argv0[] = {"quillet", nullptr};

// The cases point HOME at their own folders and settle the locale charset,
// which is kept for the whole process: each starts from the state a program
// starts with and puts HOME back for the cases after it.
class ClientConfigServicesTest : public testing::Test
{
  protected:
    void SetUp() override
    {
        const char *home = getenv("HOME");
        hadhome = home != nullptr;
        if (hadhome) savedhome = home;
        encodings::reset();
    }
    void TearDown() override
    {
        if (hadhome)
            setenv("HOME", savedhome.c_str(), 1);
        else
            unsetenv("HOME");
        encodings::reset();
    }
    bool hadhome = false;
    std::string savedhome;
};

TEST_F(ClientConfigServicesTest, FoldersFollowTheBinFolderOfTheProgram)
{
    setenv("HOME", "/home/someone", 1);
    struct row {
        const char *exe;
        const char *bin, *var, *sys, *settings;
    } rows[] = {
        {"/opt/x/bin/quillet", "/opt/x/bin", "/opt/x/var", "/opt/x/etc", "/opt/x/settings"},
        {"/opt/x/bin64/quillet", "/opt/x/bin", "/opt/x/var", "/opt/x/etc", "/opt/x/settings"},
        {"/opt/x/BIN/quillet", "/opt/x/bin", "/opt/x/var", "/opt/x/etc", "/opt/x/settings"},
        {"/opt/x/sbin/quillet", "/home/someone", "/home/someone/.oruveldata", "", ""},
        {"", "/home/someone", "/home/someone/.oruveldata", "", ""},
    };
    for (const row &r : rows) {
        placedflags f(r.exe);
        f.readconfigfiles(2, 1, argv0);
        EXPECT_STREQ(f.bindir.c_str(), r.bin) << r.exe;
        EXPECT_STREQ(f.vardir.c_str(), r.var) << r.exe;
        EXPECT_STREQ(f.sysdir.c_str(), r.sys) << r.exe;
        EXPECT_STREQ(f.settingsdir.c_str(), r.settings) << r.exe;
    }
}

TEST_F(ClientConfigServicesTest, FilesAreReadInOrderTheLastOneWinning)
{
    kptest::tempdir dir;
    std::string home = dir.file("home");
    mkdir(home.c_str(), 0755);
    mkdir(dir.file("var").c_str(), 0755);
    setenv("HOME", home.c_str(), 1);
    std::string exe = dir.file("bin/quillet");
    {
        placedflags f(exe);
        EXPECT_FALSE(f.readconfigfiles(2, 1, argv0));
    }
    const std::string files[] = {dir.file("var/oruvel.cmd"), home + "/.oruvel", dir.file("var/quillet.cmd"),
                                 home + "/.quillet"};
    for (int i = 0; i < 4; i++)
        writefile(files[i], "--verbose=" + std::to_string(i + 1) + "\n");
    for (int i = 3; i >= 0; i--) {
        placedflags f(exe);
        EXPECT_TRUE(f.readconfigfiles(2, 1, argv0));
        EXPECT_EQ(f.verbose, i + 1);
        remove(files[i].c_str());
    }
    // The agent program reads neither of the home files.
    writefile(home + "/.oruvel", "--verbose=7\n");
    placedflags agent(exe);
    EXPECT_FALSE(agent.readconfigfiles(8, 1, argv0));
    EXPECT_NE(agent.verbose, 7);
}

TEST_F(ClientConfigServicesTest, VersionAndIgnoreconfigReadNothing)
{
    kptest::tempdir dir;
    setenv("HOME", dir.path().c_str(), 1);
    writefile(dir.file(".oruvel"), "--verbose=5\n");
    {
        const char *argv[] = {"quillet", "--version", nullptr};
        placedflags f("");
        EXPECT_FALSE(f.readconfigfiles(2, 2, argv));
        EXPECT_TRUE(f.ignoreconfig);
        EXPECT_NE(f.verbose, 5);
    }
    kptest::outputcapture out;
    const char *argv[] = {"quillet", "--ignoreconfig", nullptr};
    placedflags f("");
    EXPECT_TRUE(f.readconfigfiles(2, 2, argv));
    EXPECT_NE(f.verbose, 5);
    EXPECT_TRUE(out.has("3 Ignoring config files")) << out.all();
}

// The published output object, console off, keeping its lines as "<channel>:<level>:<line>".
struct publishedoutput {
    publishedoutput() : o(new output("quillet"))
    {
        o->setconsole(false);
        delete output::setglobal(o);
        o->sethook(
            [](void *v, int c, int level, bool, const char *line) {
                static_cast<std::vector<std::string> *>(v)->push_back(std::to_string(c) + ":" +
                                                                      std::to_string(level) + ":" + line);
            },
            &lines);
    }
    ~publishedoutput() { delete output::setglobal(nullptr); }
    bool has(const std::string &needle) const
    {
        for (const std::string &l : lines)
            if (l.find(needle) != std::string::npos) return true;
        return false;
    }
    output *o;
    std::vector<std::string> lines;
};

TEST_F(ClientConfigServicesTest, LoggingOpensTheLogFileOnTheOutputAndSettlesTheLocale)
{
    kptest::tempdir dir;
    setenv("HOME", dir.path().c_str(), 1);
    publishedoutput out;
    std::string log = dir.file("run.log");
    std::string logarg = "--logfile=" + log;
    const char *argv[] = {"quillet",           "--ignoreconfig",
                          logarg.c_str(),      "--localeoverride=ISO-8859-15",
                          "--logtimeformat=0", nullptr};
    placedflags f("");
    ASSERT_TRUE(f.readconfigfiles(2, 5, argv));
    f.setuplogging(5, argv);
    EXPECT_STREQ(f.logfile.c_str(), log.c_str());
    ASSERT_NE(out.o->logfile(), nullptr);
    EXPECT_STREQ(out.o->logname().c_str(), log.c_str());
    EXPECT_TRUE(out.has("3:1:quillet Info <0000>: Logging to " + log)) << readfile(log);
    EXPECT_NE(readfile(log).find("Logging to " + log), std::string::npos) << readfile(log);
    EXPECT_STREQ(encodings::localecharset().c_str(), "ISO-8859-15");

    // Info messages said to go at level 3 appear only from that level on.
    ustring serverid;
    f.vardir = dir.file("none").c_str();
    f.readcid(serverid);
    EXPECT_FALSE(out.has("Reading CID")) << "Info at level 1";
    out.o->setlevel(3, 3);
    f.readcid(serverid);
    EXPECT_TRUE(out.has("3:3:quillet Info <0000>: - - Reading CID '" + dir.file("none") + "/cid.bin'"));
    EXPECT_TRUE(out.has("3:3:quillet Info <0000>: - - Unable to open CID file"));

    // A log file that cannot be opened leaves the option empty.
    std::string bad = "--logfile=" + dir.file("missing/run.log");
    const char *badargv[] = {"quillet", bad.c_str(), nullptr};
    placedflags g("");
    g.setuplogging(2, badargv);
    EXPECT_TRUE(g.logfile.empty()) << g.logfile.c_str();
}

// A log file named by a configuration file is opened as soon as the files are read.
TEST_F(ClientConfigServicesTest, LogFileFromAConfigurationFileIsOpened)
{
    kptest::tempdir dir;
    setenv("HOME", dir.path().c_str(), 1);
    publishedoutput out;
    writefile(dir.file(".oruvel"), "--logfile=" + dir.file("conf.log") + "\n");
    placedflags f("");
    EXPECT_TRUE(f.readconfigfiles(2, 1, argv0));
    ASSERT_NE(out.o->logfile(), nullptr);
    EXPECT_STREQ(out.o->logname().c_str(), dir.file("conf.log").c_str());
    struct stat st;
    EXPECT_EQ(stat(dir.file("conf.log").c_str(), &st), 0);
}

TEST_F(ClientConfigServicesTest, BackupProgramUsesItsSettingsFileWrittenOnce)
{
    kptest::tempdir dir;
    setenv("HOME", dir.file("nohome").c_str(), 1);
    mkdir(dir.file("settings").c_str(), 0755);
    writefile(dir.file("settings/oruvel.cmd"), "--verbose=9\n");
    placedflags f(dir.file("bin/kelsave"));
    EXPECT_FALSE(f.readconfigfiles(57, 1, argv0));
    EXPECT_NE(f.verbose, 9);

    std::vector<std::pair<ustring, ustring>> values = {{"verbose", "4"}, {"debug", "0"}};
    EXPECT_TRUE(f.dump_flags_to_file(values));
    EXPECT_EQ(readfile(dir.file("settings/.kelsave.filewardconfig")), "--debug=0\n--verbose=4\n");
    values[0].second = "6";
    EXPECT_FALSE(f.dump_flags_to_file(values));

    placedflags again(dir.file("bin/kelsave"));
    EXPECT_TRUE(again.readconfigfiles(57, 1, argv0));
    EXPECT_EQ(again.verbose, 4);

    // Outside an installation nothing is written to the current folder.
    placedflags loose("/usr/local/kelsave");
    loose.readconfigfiles(57, 1, argv0);
    EXPECT_FALSE(loose.dump_flags_to_file(values));
}

TEST_F(ClientConfigServicesTest, ClientIdFileTable)
{
    kptest::tempdir dir;
    struct row {
        const char *content;
        bool ok;
        const char *server, *cid, *serverid;
    } rows[] = {
        {"0a1b\n", true, "keep", "0a1b", ""},
        {"host1\nabc123\nff00\n", true, "keep", "abc123", "ff00"},
        {"host1\nxyz\n", false, "keep", "xyz", ""},
        {"host1\n0a\nnothex\n", false, "keep", "0a", "nothex"},
        {"", false, "keep", "", ""},
    };
    for (const row &r : rows) {
        kptest::outputcapture out;
        writefile(dir.file("cid.bin"), r.content);
        placedflags f("");
        f.vardir = dir.path().c_str();
        f.server = "keep";
        ustring serverid;
        EXPECT_EQ(f.readcid(serverid), r.ok) << r.content;
        EXPECT_STREQ(f.server.c_str(), r.server);
        EXPECT_STREQ(f.clientid.c_str(), r.cid);
        EXPECT_STREQ(serverid.c_str(), r.serverid);
        EXPECT_EQ(out.has("0 Corrupted local CID"), !r.ok) << out.all();
    }
    placedflags f("");
    ASSERT_TRUE(f.writecid("srv", "00ff", dir.path().c_str(), "12"));
    EXPECT_EQ(readfile(dir.file("cid.bin")), "srv\n00ff\n12\n");
    f.vardir = dir.path().c_str();
    ustring serverid;
    EXPECT_TRUE(f.readcid(serverid));
    EXPECT_STREQ(f.server.c_str(), "srv");
    EXPECT_FALSE(f.writecid("srv", "00ff", dir.file("missing").c_str(), ""));
}

TEST_F(ClientConfigServicesTest, TicketsAreWrittenOwnerOnlyAndCheckedOnRead)
{
    kptest::tempdir dir;
    kptest::outputcapture out;
    placedflags f("");
    std::string path = dir.file("ticket");
    std::string hash40(40, 'a');
    ASSERT_TRUE(f.write_ticket(path.c_str(), "<session-ticket id=\"42\"/>", hash40.c_str()));
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(out.has(hash40));

    ustring ticket, hash;
    int64_t sid = -1;
    EXPECT_TRUE(f.read_ticket(path.c_str(), ticket, hash, sid, false));
    EXPECT_EQ(sid, 42);
    EXPECT_STREQ(hash.c_str(), hash40.c_str());

    ASSERT_TRUE(f.write_ticket(path.c_str(), "<session-ticket id=\"1\"/>", std::string(39, 'a').c_str()));
    EXPECT_FALSE(f.read_ticket(path.c_str(), ticket, hash, sid, false));
    EXPECT_TRUE(out.has("1 Wrong hash size=39"));

    hash = "";
    EXPECT_FALSE(f.read_ticket("@abcde", ticket, hash, sid, false));
    EXPECT_TRUE(out.has("Session ticket is not in a valed base64 format."));
    EXPECT_TRUE(f.read_ticket(ustring::concat("@", ustring("<session-ticket id=\"7\"/>").tobase64()), ticket,
                              hash, sid, true));
    EXPECT_EQ(sid, 1); // the id given by the options stays
    EXPECT_FALSE(f.read_ticket("<session-ticket id=\"3\"", ticket, hash, sid, false));
    EXPECT_FALSE(f.read_ticket(dir.file("none").c_str(), ticket, hash, sid, false));
    EXPECT_TRUE(out.has("Cannot read ticket from disk file"));
}

// A secure ticket, as the system writes it, is read by its own reader from
// every source form and gives its session id; one that is incomplete or
// fails its checks is refused.
TEST_F(ClientConfigServicesTest, SecureTicketsAreReadByTheirReader)
{
    kptest::tempdir dir;
    kptest::outputcapture out;
    placedflags f("");
    auto secure = [](uint64_t id, const char *path) {
        securesessionticket t(2, 7, clientinfo(ustring("host1")), ustring("10.0.0.1"), ustring("10.0.0.2"), 0,
                              3600, 1, id, 42, ustring(path), ustring("read,backup"), false, ustring("s"),
                              ustring("SIGVALUE"), ustring("k"), ustring("rsa"), ustring("2048"),
                              ustring("sha256"));
        // Tickets travel as one line: the writer's line breaks become spaces.
        std::string xml = t.toxml(true).c_str();
        for (char &ch : xml)
            if (ch == '\n') ch = ' ';
        return xml.substr(xml.find('<'));
    };
    std::string good = secure(99, "/acct/sub_1");
    ASSERT_EQ(good.rfind("<secure_st_connection", 0), 0u) << good;
    std::string hash40(40, 'b');
    std::string file = dir.file("ticket");
    ASSERT_TRUE(f.write_ticket(file.c_str(), ustring(good.c_str()), hash40.c_str()));

    struct tcase {
        const char *name;
        std::string source;
        bool idfromflags;
        bool ok;
        int64_t sid; // the session id afterwards (starting from 5)
    } cases[] = {
        {"plug-in", good, false, true, 99},
        {"plug-in, id from options", good, true, true, 5},
        {"inline", "@" + std::string(ustring(good.c_str()).tobase64().c_str()), false, true, 99},
        {"file with hash", file, false, true, 99},
        {"incomplete", "<secure_st_connection/>", false, false, 0},
        {"session id 0", secure(0, "/acct"), false, false, 0},
        {"path not plain", secure(8, "/a b"), false, false, 8},
    };
    for (auto &c : cases) {
        ustring ticket, hash;
        int64_t sid = 5;
        EXPECT_EQ(f.read_ticket(ustring(c.source.c_str()), ticket, hash, sid, c.idfromflags), c.ok) << c.name;
        EXPECT_EQ(sid, c.sid) << c.name;
        if (c.ok) {
            EXPECT_STREQ(ticket.c_str(), good.c_str()) << c.name;
        }
    }
    EXPECT_FALSE(out.has("SIGVALUE"));
}

TEST_F(ClientConfigServicesTest, XmlOptionElementsAndScaling)
{
    placedflags f("");
    xml_messagep a(new xml_message("flag"));
    a->setattr("name", "verbose");
    a->setattr("value", "3");
    xml_messagep b(new xml_message("flag"));
    b->setattr("name", "verbose");
    b->setattr("value", "8");
    b->setattr("pidnum", "5");
    EXPECT_TRUE(f.parsexmlflaglist({a, b}, 4, "src"));
    EXPECT_EQ(f.verbose, 3);
    EXPECT_TRUE(f.parsexmlflaglist({b}, 5, "src"));
    EXPECT_EQ(f.verbose, 8);

    EXPECT_EQ(client_config_flags::scalesetting(-4, 1000, 10, 0), 250u);
    EXPECT_EQ(client_config_flags::scalesetting(-4, 1000, 10, 100), 100u);
    EXPECT_EQ(client_config_flags::scalesetting(5, 1000, 10, 0), 10u);
    EXPECT_EQ(client_config_flags::scalesetting(-2000, 1000, 0, 0), 0u);

    kptest::outputcapture out;
    f.max_host_streams = 11;
    f.warnstreams();
    EXPECT_TRUE(out.has(
        "You requested 11 concurrent streams. The recommended maximum number of concurrent streams is 10."));
}

} // namespace
