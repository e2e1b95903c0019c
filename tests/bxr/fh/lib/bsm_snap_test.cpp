// The snapshot ping through the test module laid into the fixed library
// folders, and the deletion through a fake "zqbsmd" first in the database
// agent's bin folder: its argument vector, the failed ids of its output file,
// its exit status, and no password on any printed line.
#include "bxr/fh/lib/bsm_snap.h"
#include "liblocal/debug.h"
#include "liblocal/fhlogger.h"
#include "liblocal/kpinit.h"
#include "tests/support/installroot.h"
#include "tests/support/tempdir.h"

#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

std::string slurp(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void copy_module(const std::string &to)
{
    std::ifstream in(SSTEST_MODULE_GOOD, std::ios::binary);
    std::ofstream out(to, std::ios::binary);
    out << in.rdbuf();
    out.close();
    chmod(to.c_str(), 0755);
}

// Standard error of the calls in between, read back by text().
class StderrCapture
{
  public:
    explicit StderrCapture(const std::string &path) : m_path(path)
    {
        fflush(stderr);
        m_saved = dup(2);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 2);
        close(fd);
    }
    std::string text()
    {
        fflush(stderr);
        if (m_saved >= 0) {
            dup2(m_saved, 2);
            close(m_saved);
            m_saved = -1;
        }
        return slurp(m_path);
    }
    ~StderrCapture() { text(); }

  private:
    std::string m_path;
    int m_saved;
};

class Snap : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        if (!root.ok()) GTEST_SKIP() << "no mount namespace: " << root.why();
        recordPath = dir.file("record");
        setenv("SSTEST_RECORD", recordPath.c_str(), 1);
        attrlist_set(&base, "BXR_FH_LOG_NAME", dir.path().c_str());
    }
    void TearDown() override
    {
        attrlist_free(base);
        delete logger;
        logger = nullptr;
        Debug = 0;
    }
    std::string record() { return slurp(recordPath); }

    kptest::installroot root;
    kptest::tempdir dir;
    std::string recordPath;
    attrlist base = nullptr;
};

} // namespace

TEST_F(Snap, PingOfAmbrisolSendsTheReplicationTechnology)
{
    copy_module(root.folder("quenapps/fileward/lib") + "/libssovqrwl.so");
    attrlist a = attrlist_dup(base);
    attrlist_set(&a, "BXR_SNAP_TYPE", "AMBRISOL");
    EXPECT_EQ(BSM_PingRWL(a), nullptr);
    std::string r = record();
    EXPECT_NE(
        r.find("instance-init COW BXR_SNAP_TYPE=AMBRISOL BXR_SNAP_TECH=RWL_CDP AMBRISOLRWL_APPLIANCE_NAME=-"),
        std::string::npos)
        << r;
    EXPECT_NE(r.find("instance-deleted COW"), std::string::npos);
    EXPECT_EQ(attrlist_find(a, "BXR_SNAP_TECH"), nullptr); // the caller's list is not changed
    ASSERT_NE(logger, nullptr);
    EXPECT_EQ(logger->m_log->stream, nullptr); // a cache-only logger
    attrlist_free(a);
}

TEST_F(Snap, PingOfAServerIndependentClientCarriesTheApplianceName)
{
    copy_module(root.folder("quenapps/dbgarrison/lib/lib64") + "/libzqbambrisol_rwl.so");
    attrlist a = attrlist_dup(base);
    attrlist_set(&a, "BXR_SNAP_TYPE", "ambrisol");
    attrlist_set(&a, "Server independent client direct", "Yes");
    attrlist_set(&a, "rwl management host", "rwl1");
    attrlist_set(&a, "rwl username", "admin");
    attrlist_set(&a, "rwl password", "s3cret");
    EXPECT_EQ(BSM_PingStorageArray(a), nullptr);
    EXPECT_NE(record().find("AMBRISOLRWL_APPLIANCE_NAME=rwl1@admin@s3cret rwl password=s3cret"),
              std::string::npos);
    attrlist_free(a);
}

TEST_F(Snap, PingFailuresNameTheirCause)
{
    copy_module(root.folder("quenapps/fileward/lib") + "/libssovq-zephlo.so");
    struct {
        const char *type;
        const char *extra;
        int msgnum;
        int code;
        const char *text;
    } rows[] = {
        {"zephlo", nullptr, 154317, 4999, "Invalid BXR_SNAP_TYPE passed to BSM_PingStorageArray"},
        {nullptr, nullptr, 154317, 4999, "Invalid BXR_SNAP_TYPE passed to BSM_PingStorageArray"},
        {"ovqrwl", nullptr, 148746, 15022, "Failed to initialize SCM : Cannot find library [libssovqrwl.so]"},
        {"ovq-zephlo", "SSTEST_INIT_FAIL", 148747, 4999,
         "Init of SC module failed, Error:instance init refused"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.text);
        attrlist a = attrlist_dup(base);
        if (r.type != nullptr) attrlist_set(&a, "BXR_SNAP_TYPE", r.type);
        if (r.extra != nullptr) attrlist_set(&a, r.extra, "1");
        errinfo *e = BSM_PingStorageArray(a);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->stx.msgnum, r.msgnum);
        EXPECT_EQ(e->code, r.code);
        EXPECT_STREQ(e->text, r.text);
        err_free(e);
        attrlist_free(a);
    }
    errinfo *e = BSM_PingStorageArray(nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 154316);
    err_free(e);
}

// The module's directory service keeps the attributes of its first use: this
// case needs a process of its own, as every CTest entry is.
TEST_F(Snap, PingWithoutACowInstanceAnswersNull)
{
    copy_module(root.folder("quenapps/fileward/lib") + "/libssovq-zephlo.so");
    attrlist a = attrlist_dup(base);
    attrlist_set(&a, "BXR_SNAP_TYPE", "OVQ-ZEPHLO");
    attrlist_set(&a, "SSTEST_NO_COW", "1");
    errinfo *e = BSM_PingStorageArray(a);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 148746);
    EXPECT_STREQ(e->text, "Failed to initialize SCM : NULL");
    err_free(e);
    attrlist_free(a);
}

namespace
{

const char *const kFakeZqbsmd = R"(#!/bin/sh
printf '%s\n' "$@" > "$ZQBSMD_ARGS"
out=""; prev=""
for a in "$@"; do [ "$prev" = "-output" ] && out="$a"; prev="$a"; done
[ -n "$ZQBSMD_FAILED" ] && printf '%s\n' $ZQBSMD_FAILED > "$out"
exit ${ZQBSMD_EXIT:-0}
)";

// The children the runner starts see the library's own environment.
class Delete : public Snap
{
  protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(Snap::SetUp());
        if (IsSkipped()) return;
        // The runner asks whether "localhost" is this host, which resolves ::1:
        // this mount namespace gets a hosts file with both loopbacks.
        std::string hosts = dir.file("hosts");
        char host[256] = "";
        gethostname(host, sizeof host - 1);
        std::ofstream(hosts) << "127.0.0.1 localhost " << host
                             << "\n::1 localhost ip6-localhost ip6-loopback\n";
        ASSERT_EQ(mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0) << strerror(errno);
        std::string bin = root.folder("quenapps/dbgarrison/bin");
        tmpdir = root.folder("quenapps/dbgarrison/tmp");
        std::ofstream(bin + "/zqbsmd") << kFakeZqbsmd;
        chmod((bin + "/zqbsmd").c_str(), 0755);
        argsPath = dir.file("args");
        kp_putenv2(("ZQBSMD_ARGS=" + argsPath).c_str());
        kp_putenv2("ZQBSMD_FAILED=");
        kp_putenv2("ZQBSMD_EXIT=");
        attrlist_set(&attrs, "Server independent client direct", "Yes");
        attrlist_set(&attrs, "rwl password", "s3cret");
        attrlist_set(&attrs, "AMBRISOLRWL_APPLIANCE_NAME", "rwl1@admin@s3cret");
        attrlist_set(&attrs, "empty one", "");
        ids = vallist_build("101", "102", nullptr);
    }
    void TearDown() override
    {
        attrlist_free(attrs);
        vallist_free(ids);
        vallist_free(failed);
        Snap::TearDown();
    }
    std::vector<std::string> args()
    {
        std::vector<std::string> v;
        std::istringstream in(slurp(argsPath));
        for (std::string l; std::getline(in, l);)
            v.push_back(l);
        return v;
    }
    std::string output() { return tmpdir + "/BSM_DeleteSnapshot_SI." + std::to_string(getpid()) + ".log"; }

    std::string tmpdir, argsPath;
    attrlist attrs = nullptr;
    vallist ids = nullptr, failed = nullptr;
};

} // namespace

TEST_F(Delete, TheProgramGetsItsArgumentVectorInOrder)
{
    struct {
        int appid, debug;
        const char *file;
        std::vector<std::string> want;
    } rows[] = {
        {77,
         9,
         "/x/ids",
         {"-DeleteSnapshot_ASM", "-client", "c1", "-D9", "-attr",
          "AMBRISOLRWL_APPLIANCE_NAME=rwl1@admin@s3cret", "-attr", "rwl password=s3cret", "-attr",
          "Server independent client direct=Yes", "-appid", "77", "-ssid", "101", "-ssid", "102",
          "-ssidfilename", "/x/ids", "-output"}},
        {3,
         8,
         nullptr,
         {"-DeleteSnapshot_SI", "-client", "c1", "-attr", "AMBRISOLRWL_APPLIANCE_NAME=rwl1@admin@s3cret",
          "-attr", "rwl password=s3cret", "-attr", "Server independent client direct=Yes", "-appid", "3",
          "-ssid", "101", "-ssid", "102", "-output"}},
    };
    // The attributes go in the list's order (the newest first); the empty one is left out.
    for (const auto &r : rows) {
        errinfo *e = BSM_DeleteSnapshot_SI("c1", attrs, r.appid, r.debug, r.file, ids, &failed);
        EXPECT_EQ(e, nullptr) << (e != nullptr && e->text != nullptr ? e->text : "");
        std::vector<std::string> want = r.want;
        want.push_back(output());
        std::vector<std::string> got = args();
        EXPECT_EQ(got, want);
        EXPECT_EQ(failed, nullptr);
    }
}

TEST_F(Delete, FailedIdsComeFromTheOutputFileWhichIsRemoved)
{
    kp_putenv2("ZQBSMD_FAILED=102 105");
    errinfo *e = BSM_DeleteSnapshot_SI("c1", attrs, 3, 0, nullptr, ids, &failed);
    EXPECT_EQ(e, nullptr);
    ASSERT_NE(failed, nullptr);
    EXPECT_STREQ(failed->text, "102");
    ASSERT_NE(failed->next, nullptr);
    EXPECT_STREQ(failed->next->text, "105");
    EXPECT_EQ(failed->next->next, nullptr);
    EXPECT_NE(access(output().c_str(), F_OK), 0);
}

TEST_F(Delete, AStaleOutputFileIsNotTakenForThisRunsAnswer)
{
    std::ofstream(output()) << "999\n";
    errinfo *e = BSM_DeleteSnapshot_SI("c1", attrs, 3, 0, nullptr, ids, &failed);
    EXPECT_EQ(e, nullptr);
    EXPECT_EQ(failed, nullptr);
}

TEST_F(Delete, ARefusedCommandLineIsAnErrorAndNoPasswordIsPrinted)
{
    Debug = 2;
    kp_putenv2("ZQBSMD_EXIT=22");
    StderrCapture cap(dir.file("stderr"));
    errinfo *e = BSM_DeleteSnapshot_SI("c1", attrs, 3, 0, nullptr, ids, &failed);
    std::string err = cap.text();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 4238);
    EXPECT_NE(std::string(e->text).find("exited with return code [22]"), std::string::npos);
    err_free(e);
    // The pair is printed with its value masked (the runner's line masking covers it again).
    EXPECT_NE(err.find("-attr rwl password="), std::string::npos) << err;
    EXPECT_NE(err.find("AMBRISOLRWL_APPLIANCE_NAME=rwl1@admin@******"), std::string::npos);
    EXPECT_EQ(err.find("s3cret"), std::string::npos) << err;

    // With an output file the error's text becomes the program's answer.
    kp_putenv2("ZQBSMD_FAILED=101");
    e = BSM_DeleteSnapshot_SI("c1", attrs, 3, 0, nullptr, ids, &failed);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->text, "101\n");
    err_free(e);
    ASSERT_NE(failed, nullptr);
    EXPECT_STREQ(failed->text, "101");
}

TEST_F(Delete, ASuccessfulRunIsTracedMasked)
{
    Debug = 2;
    StderrCapture cap(dir.file("stderr"));
    errinfo *e = BSM_DeleteSnapshot_SI("c1", attrs, 3, 0, nullptr, ids, &failed);
    std::string err = cap.text();
    EXPECT_EQ(e, nullptr);
    EXPECT_NE(err.find("Successfully ran: "), std::string::npos) << err;
    EXPECT_EQ(err.find("s3cret"), std::string::npos) << err;
}
