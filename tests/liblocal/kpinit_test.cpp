// Start-up, state blocks, exit handlers, program name and environment copy.
#include "liblocal/kpinit.h"
#include "tests/support/freshprocess.h"

#include <gtest/gtest.h>
#include <locale.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

std::string progname()
{
    char buf[256];
    return kp_get_progname(buf, sizeof buf);
}

TEST(KpInit, ProgramNameIsLowerCasedBaseNameCutAtFirstDot)
{
    if (!kptest::in_fresh_process()) return; // the program name is the process's
    EXPECT_EQ(progname(), "(pid " + std::to_string(getpid()) + ")");
    kp_set_progname("/opt/bin/KelSave.tar.gz");
    EXPECT_EQ(progname(), "kelsave");
    kp_set_progname("");
    kp_set_progname(nullptr);
    EXPECT_EQ(progname(), "kelsave");
    EXPECT_EQ(kp_get_progname(nullptr, 10), nullptr);
}

TEST(KpInit, StartUpTakesNameFromArgvAndIsRepeatable)
{
    if (!kptest::in_fresh_process()) return; // start-up runs once per process
    char arg0[] = "/usr/sbin/Kelcon";
    char *argv[] = {arg0, nullptr};
    EXPECT_EQ(kpinit_done(), 0);
    _kpinit("kelcon", 1, argv);
    EXPECT_EQ(kpinit_done(), 1);
    EXPECT_STREQ(get_saved_appname(), "kelcon");
    EXPECT_EQ(progname(), "kelcon");
    _kpinit("other", 1, argv);
    EXPECT_STREQ(get_saved_appname(), "kelcon");
    EXPECT_STREQ(kpinit(nullptr), "garrison");
}

TEST(KpInit, AsciiValueIsTheProcessOwnText)
{
    setenv("KPTEST_ASCII", "plain", 1);
    EXPECT_EQ(kp_getenv("KPTEST_ASCII"), getenv("KPTEST_ASCII"));
    EXPECT_EQ(kp_getenv("KPTEST_UNSET_VARIABLE"), nullptr);
}

TEST(KpInit, ConvertedValueIsCachedAndStaysValidAfterChange)
{
    setlocale(LC_ALL, "C.UTF-8");
    setenv("KPTEST_WIDE", "caf\xc3\xa9", 1);
    const char *first = kp_getenv("KPTEST_WIDE");
    ASSERT_NE(first, nullptr);
    EXPECT_NE(first, getenv("KPTEST_WIDE"));
    EXPECT_STREQ(first, "caf\xc3\xa9");
    EXPECT_EQ(kp_getenv("KPTEST_WIDE"), first);

    ASSERT_EQ(kp_putenv2("KPTEST_WIDE=th\xc3\xa9"), 0);
    const char *second = kp_getenv("KPTEST_WIDE");
    ASSERT_NE(second, nullptr);
    EXPECT_STREQ(second, "th\xc3\xa9");
    // The retired value is still readable (ASan would flag a freed one).
    EXPECT_STREQ(first, "caf\xc3\xa9");
    setlocale(LC_ALL, "C");
}

TEST(KpInit, UnconvertibleValueGivesNull)
{
    setlocale(LC_ALL, "C");
    setenv("KPTEST_BAD", "\xff\xfe", 1);
    EXPECT_EQ(kp_getenv("KPTEST_BAD"), nullptr);
}

int count_entries(const char *prefix)
{
    liblocal_p *p = get_liblocal_p_varp();
    int n = 0;
    for (char **e = p->envp; *e; e++)
        if (strncmp(*e, prefix, strlen(prefix)) == 0) n++;
    return n;
}

TEST(KpInit, PutenvKeepsOneEntryPerNameAndPrependsNewNames)
{
    _kpinit(nullptr, 0, nullptr);
    ASSERT_EQ(kp_putenv2("KPTEST_A=1"), 0);
    EXPECT_STREQ(get_liblocal_p_varp()->envp[0], "KPTEST_A=1");
    ASSERT_EQ(kp_putenv2("KPTEST_A=2"), 0);
    EXPECT_EQ(count_entries("KPTEST_A="), 1);
    EXPECT_STREQ(getenv("KPTEST_A"), "2");
    // A name that is a prefix of another is a different variable.
    ASSERT_EQ(kp_putenv2("KPTEST_AB=3"), 0);
    EXPECT_EQ(count_entries("KPTEST_A="), 1);
    EXPECT_STREQ(get_liblocal_p_varp()->envp[0], "KPTEST_AB=3");
    EXPECT_EQ(kp_putenv(nullptr), 0);
}

TEST(KpInit, GetenvUlongForms)
{
    struct {
        const char *value;  // null: unset
        const char *tunable;
        unsigned long base, want;
    } cases[] = {
        {nullptr, "KPTEST_X=%50,10:100", 400, 100},
        {"<7", "KPTEST_X=%50,10:100", 400, 10},
        {"%25", "KPTEST_X=D", 400, 100},
        {">500", "KPTEST_X=D", 400, 500},
        {"=42", "KPTEST_X=D", 400, 42},
        {"D", "KPTEST_X=7", 400, 400},
        {"123", "KPTEST_X=7,*:*", 400, 123},
        {"99999999999", "KPTEST_X=7", 0, 4294967295UL},
    };
    for (const auto &c : cases) {
        if (c.value)
            setenv("KPTEST_X", c.value, 1);
        else
            unsetenv("KPTEST_X");
        EXPECT_EQ(kp_getenv_ulong(c.tunable, c.base), c.want) << c.tunable << " with " << (c.value ? c.value : "unset");
    }
}

TEST(KpInitDeathTest, GetenvUlongMalformedDescriptionAborts)
{
    EXPECT_DEATH(kp_getenv_ulong("KPTEST_X=", 1), "improperly formatted");
    EXPECT_DEATH(kp_getenv_ulong("=5", 1), "improperly formatted");
}

TEST(KpInit, StdioShutdownSwitchFromEnvironment)
{
    struct {
        const char *value;
        int on;
        const char *after;
    } cases[] = {{"01", 1, "0"}, {"yes", 1, "0"}, {"0", 0, "0"}, {"", 0, ""}};
    for (const auto &c : cases) {
        setenv("BXR_SHUTDOWN_STDIO", c.value, 1);
        liblocal_p *p = liblocal_p_init();
        EXPECT_EQ(p->shutdown_stdio, c.on) << c.value;
        EXPECT_STREQ(getenv("BXR_SHUTDOWN_STDIO"), c.after) << c.value;
        liblocal_p_clean(p);
    }
}

TEST(KpInit, StructuredTextPoolSizeFromEnvironment)
{
    struct {
        const char *value;
        int slots;
    } cases[] = {{"100", 64}, {"500", 128}, {"10", 32}, {"64", 64}, {"128", 128}};
    for (const auto &c : cases) {
        setenv("MSG_STRUCTURED_TEXT_POOL_SIZE", c.value, 1);
        liblocal_t *t = liblocal_t_init();
        EXPECT_EQ(t->stx_ring_count, c.slots) << c.value;
        EXPECT_EQ(t->err_ring_count, 32);
        liblocal_t_clean(t);
    }
}

std::vector<char> order;
void handler_a() { order.push_back('A'); }
void handler_b() { order.push_back('B'); }
void handler_late() { order.push_back('L'); }
void handler_c()
{
    order.push_back('C');
    kp_atexit(handler_late);
}

TEST(KpInit, ExitHandlersRunNewestFirstOnce)
{
    kp_atexit(handler_a);
    kp_atexit(handler_b);
    kp_atexit(handler_c);
    kp_atexit_execute_and_remove_all();
    EXPECT_EQ(std::string(order.begin(), order.end()), "CLBA");
    kp_atexit_execute_and_remove_all();
    EXPECT_EQ(order.size(), 4u);
}

TEST(KpInit, UnregisteredHandlerDoesNotRun)
{
    order.clear();
    kp_atexit(handler_a);
    kp_atexit(handler_b);
    EXPECT_EQ(kp_unatexit(handler_a), 0u);
    EXPECT_NE(kp_unatexit(handler_a), 0u);
    kp_atexit_execute_and_remove_all();
    EXPECT_EQ(std::string(order.begin(), order.end()), "B");
}

void say_1() { fputs("1", stderr); }
void say_2() { fputs("2", stderr); }

TEST(KpInitDeathTest, ExitRunsHandlersBeforeLeaving)
{
    EXPECT_EXIT(
        {
            kp_atexit(say_1);
            kp_atexit(say_2);
            kp_exit(3);
        },
        testing::ExitedWithCode(3), "21");
}

TEST(KpInit, ThreadBlockIsPerThreadAndFreedAtThreadExit)
{
    liblocal_t *mine = get_liblocal_t_varp();
    EXPECT_EQ(get_liblocal_t_varp(), mine);
    liblocal_t *theirs = nullptr;
    pthread_t th;
    ASSERT_EQ(pthread_create(
                  &th, nullptr,
                  [](void *out) -> void * {
                      liblocal_t *t = get_liblocal_t_varp();
                      t->trace_id = strdup("job-1");  // freed with the block at thread exit
                      *(liblocal_t **)out = t;
                      return nullptr;
                  },
                  &theirs),
              0);
    pthread_join(th, nullptr);
    EXPECT_NE(theirs, nullptr);
    EXPECT_NE(theirs, mine);
}

TEST(KpInit, ProductLines)
{
    EXPECT_STREQ(kp_product_get_string(), "garrison");
    EXPECT_STREQ(kp_product_get_value("Product"), "garrison");
    EXPECT_STRNE(kp_product_get_value("Build number"), "");
    EXPECT_STREQ(kp_product_get_value("No such key"), "");
    testing::internal::CaptureStderr();
    EXPECT_EQ(kpprint_productinfo(), 0);
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("@(#) Product:      garrison\n"), std::string::npos);
    EXPECT_NE(out.find("@(#) Build info:"), std::string::npos);
}

TEST(KpInit, AddenvpPutsNewTextFirstAndKeepsOldArray)
{
    char a[] = "A=1", b[] = "B=2", n[] = "N=0";
    char *old[] = {a, b, nullptr};
    char **grown = addenvp(old, n);
    ASSERT_NE(grown, nullptr);
    EXPECT_EQ(grown[0], n);
    EXPECT_EQ(grown[1], a);
    EXPECT_EQ(grown[2], b);
    EXPECT_EQ(grown[3], nullptr);
    free(grown);
    char **fresh = addenvp(nullptr, n);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh[0], n);
    EXPECT_EQ(fresh[1], nullptr);
    free(fresh);
}

TEST(KpInit, Utf8ArgvConvertsOnlyHighByteArguments)
{
    setlocale(LC_ALL, "C.UTF-8");
    char a0[] = "prog", a1[] = "r\xc3\xa9sum\xc3\xa9";
    char *argv[] = {a0, a1, nullptr};
    utf8_argv(2, argv);
    EXPECT_EQ(argv[0], a0);
    EXPECT_STREQ(argv[1], "r\xc3\xa9sum\xc3\xa9");
    setlocale(LC_ALL, "C");
}

}  // namespace
