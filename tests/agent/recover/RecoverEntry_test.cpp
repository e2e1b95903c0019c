// The entry's two vector operations: the first pass that rewrites the -h
// pairs (and hides secrets in the original vector), and the addition of the
// default pairs to the extended vector.
#include "agent/backup/main/ErrorAlert.h"
#include "agent/recover/RecoverEntry.h"
#include "liblocal/kp_errinfo.h"
#include "tests/support/errcaught.h"
#include "tests/support/filetext.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

// A writable argument vector, as the kernel gives a process.
struct argvec {
    std::vector<std::string> store;
    std::vector<char *> ptrs;
    explicit argvec(std::vector<std::string> args) : store(std::move(args))
    {
        for (std::string &s : store)
            ptrs.push_back(&s[0]);
        ptrs.push_back(nullptr);
    }
    int argc() const { return (int)store.size(); }
    char **argv() { return ptrs.data(); }
};

std::vector<std::string> texts(int argc, char **v)
{
    std::vector<std::string> out;
    for (int i = 0; i < argc; i++)
        out.push_back(v[i] != nullptr ? v[i] : "(null)");
    return out;
}

TEST(RecoverEntry, TheFirstPassRenamesThePairsBehindABareH)
{
    struct {
        const char *given, *written;
    } rows[] = {
        {"DFA_SI_ZQ_HOST=zq1", "BXR_DFA_SI_ZQ_HOST=zq1"},
        {"BXR_DFA_SI_ZQ_HOST=zq1", "BXR_DFA_SI_ZQ_HOST=zq1"},
        {"DFA_SI_ZQ_PASSWORD=pw", "BXR_DFA_SI_ZQ_PASSWORD=pw"},
        {"BXR_DFA_SI_ZQ_PASSWORD=pw", "BXR_DFA_SI_ZQ_PASSWORD=pw"},
        {"DFA_SI_EXCLUDE_NON_CRITICAL_DYNAMIC_DISK=1", "BXR_DFA_SI_DR_EXCLUDE_NON_CRITICAL_DYNAMIC_DISK=1"},
        {"DFA_SI_DEVICE_PATH=su1", "BXR_DFA_SI_DEVICE_PATH=su1"},
        {"DFA_SI=TRUE", "BXR_DFA_SI=TRUE"},
        {"JOB_ID=job-1", "JOB_ID=job-1"},
        {"dfa_si_zq_host=lower", "dfa_si_zq_host=lower"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.given);
        argvec a({"kelrecover", "-h", r.given, "-S", "12"});
        char **copy = rewrite_recover_arguments(a.argc(), a.argv());
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(texts(a.argc(), copy),
                  (std::vector<std::string>{"kelrecover", "-h", r.written, "-S", "12"}));
        EXPECT_EQ(copy[a.argc()], nullptr);
        free_argument_vector(a.argc(), copy);
    }
}

TEST(RecoverEntry, AJoinedPairIsLeftAsItIsAndALongOneIsKeptWhole)
{
    // A shortened argument would name another place (a -d cut mid-name), so none is cut.
    std::string longValue(5000, 'v');
    std::string longPath = "/r/" + std::string(5000, 'd');
    argvec a({"kelrecover", "-hDFA_SI_ZQ_HOST=zq1", "-h", "DFA_SI_ZQ_HOST=" + longValue, "-d", longPath});
    char **copy = rewrite_recover_arguments(a.argc(), a.argv());
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy[1], "-hDFA_SI_ZQ_HOST=zq1");
    EXPECT_EQ(std::string(copy[3]), "BXR_DFA_SI_ZQ_HOST=" + longValue);
    EXPECT_EQ(std::string(copy[5]), longPath);
    free_argument_vector(a.argc(), copy);
}

TEST(RecoverEntry, APairWithoutANameStopsThePass)
{
    // The refusal leaves its alert file in the install folder's tmp: this test's own.
    kptest::tempdir dir;
    ASSERT_EQ(mkdir((dir.path() + "/tmp").c_str(), 0700), 0);
    set_error_alert_install_dir(dir.path().c_str());
    for (const char *bad : {"=value", "novalue", "NAME=  "}) {
        SCOPED_TRACE(bad);
        argvec a({"kelrecover", "-h", bad});
        char **copy = a.argv();
        errinfo *e = kptest::caught([&] { copy = rewrite_recover_arguments(a.argc(), a.argv()); });
        EXPECT_EQ(copy, a.argv()) << "nothing returned";
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->code, 55000);
        EXPECT_STREQ(e->text, "Attribute name is invalid or missing.\n");
        err_free(e);
        const std::string alert = dir.path() + "/tmp/" + ERROR_ALERT_FILE_NAME;
        EXPECT_NE(kptest::filetext(alert).find("\"ARF0016\""), std::string::npos);
        unlink(alert.c_str());
    }
    set_error_alert_install_dir(nullptr);
}

TEST(RecoverEntry, SecretsLeaveTheProcessListOnceCopied)
{
    argvec a({"kelrecover", "-h", "DFA_SI_ZQ_PASSWORD=hunter2", "-p", "my phrase", "-pjoined", "-h",
              "DFA_SI_ZQ_USER=backup"});
    char **copy = rewrite_recover_arguments(a.argc(), a.argv());
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy[2], "BXR_DFA_SI_ZQ_PASSWORD=hunter2");
    EXPECT_STREQ(copy[4], "my phrase");
    EXPECT_STREQ(copy[5], "-pjoined");
    EXPECT_EQ(texts(a.argc(), a.argv()),
              (std::vector<std::string>{"kelrecover", "-h", "DFA_SI_ZQ_PASSWORD=*******", "-p", "*********",
                                        "-p******", "-h", "DFA_SI_ZQ_USER=backup"}));
    free_argument_vector(a.argc(), copy);
}

TEST(RecoverEntry, TheDefaultPairsExtendTheVectorByFour)
{
    argvec a({"kelrecover", "-S", "12"});
    char **copy = rewrite_recover_arguments(a.argc(), a.argv());
    ASSERT_NE(copy, nullptr);
    char **extended = (char **)calloc((size_t)a.argc() + 7, sizeof(char *));
    int count = a.argc();
    ASSERT_EQ(kptest::caught([&] { add_default_option(&count, copy, extended, "BXR_DFA_SI=TRUE"); }),
              nullptr);
    ASSERT_EQ(kptest::caught([&] { add_default_option(&count, copy, extended, "BXR_DFA_SI_USE_ZQ=TRUE"); }),
              nullptr);
    EXPECT_EQ(count, a.argc() + 4);
    EXPECT_EQ(texts(count, extended),
              (std::vector<std::string>{"kelrecover", "-S", "12", "-h", "BXR_DFA_SI=TRUE", "-h",
                                        "BXR_DFA_SI_USE_ZQ=TRUE"}));
    EXPECT_EQ(extended[count], nullptr);

    int zero = 0;
    for (auto call : {+[](int *n, char **s, char **x) {
             return kptest::caught([&] { add_default_option(n, s, x, "A=TRUE"); });
         }}) {
        errinfo *r = call(&zero, copy, extended);
        ASSERT_NE(r, nullptr);
        EXPECT_STREQ(r->text, "Length is invalid or the array is empty.\n");
        err_free(r);
        r = call(&count, copy, nullptr);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->code, 15000);
        err_free(r);
    }
    free(copy); // the extended vector owns the buffers now
    free_argument_vector(count, extended);
}

} // namespace
