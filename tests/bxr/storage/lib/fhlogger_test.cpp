// The module logger: numbered lines from two threads, per-module levels and
// their bounds, the trace cache (kept, cut, off, written after the first
// error), held lines, the log file's mode and the retention of old debug files.
#include "liblocal/debug.h"
#include "liblocal/fhlogger.h"
#include "liblocal/kp_msgprint.h"
#include "tests/support/tempdir.h"

#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utime.h>

namespace
{

std::string slurp(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A file start into dir, with standard output and error left alone.
attrlist file_attrs(const kptest::tempdir &dir, const char *level = "5")
{
    attrlist a = nullptr;
    attrlist_set(&a, "BXR_FH_LOG_NAME", dir.file("bqsnap").c_str());
    attrlist_set(&a, "BXR_FH_DEBUG_CLOSE_STD", "false");
    attrlist_set(&a, "BXR_FH_DEBUG_DUPTO_LOG", "false");
    attrlist_set(&a, "BXR_FH_DEBUG_LEVEL", level);
    attrlist_set(&a, "BXR_FH_DEBUG_ID", "77");
    return a;
}

attrlist cache_attrs(const kptest::tempdir &dir)
{
    attrlist a = nullptr;
    attrlist_set(&a, "BXR_FH_LOG_NAME", dir.path().c_str());
    return a;
}

void write_debug(FHLogger &l, int module, int level, const char *text)
{
    ASSERT_EQ(l.AcquireLock(), 0);
    l.m_messageLevel = level;
    l.m_callerLine = 42;
    snprintf(l.m_callerFile, FH_CALLER_FILE_SIZE, "%s", "src/dir/snapfile.cpp");
    l.debug(module, "%s", text);
}

std::string ring(const FHLogger &l)
{
    return std::string(l.m_trace->ring);
}

} // namespace

TEST(FHLogger, TwoThreadsWriteUniqueConsecutivelyNumberedLines)
{
    kptest::tempdir dir;
    attrlist a = file_attrs(dir, "3"); // one log file: level 3 or below
    FHLogger l;
    l.init("kelcon", a);
    attrlist_free(a);
    int64_t before = l.m_messageCounter;

    auto writer = [&l](const char *who) {
        for (int i = 0; i < 200; i++) {
            if (l.AcquireLock() != 0) return;
            l.m_messageLevel = 3;
            l.m_callerLine = static_cast<uint32_t>(i);
            snprintf(l.m_callerFile, FH_CALLER_FILE_SIZE, "%s", "w.cpp");
            l.debug(0, "%s line %d", who, i);
        }
    };
    std::thread t1(writer, "one"), t2(writer, "two");
    t1.join();
    t2.join();
    l.end();
    std::string text = slurp(dir.file("bqsnap.raw"));
    std::regex re("\\[msg #([0-9]+) w\\.cpp ([0-9]+) FHDBG 3\\] (one|two) line ([0-9]+)");
    std::set<long> numbers;
    int lines = 0;
    for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) {
        numbers.insert(std::stol((*it)[1]));
        EXPECT_EQ((*it)[2], (*it)[4]);
        lines++;
    }
    EXPECT_EQ(lines, 400);
    ASSERT_EQ(numbers.size(), 400u);
    EXPECT_EQ(*numbers.begin(), before + 1);
    EXPECT_EQ(*numbers.rbegin(), before + 400);
}

TEST(FHLogger, RegisterAndResetModuleLevelsFollowTheirTables)
{
    kptest::tempdir dir;
    attrlist a = cache_attrs(dir);
    FHLogger c;
    c.init("zqbsmd", a, 8, 8);
    EXPECT_EQ(c.registerModule(2), 4); // after modules 1..3 of the cache-only start
    EXPECT_EQ(c.m_moduleLevels[4], 0);
    EXPECT_EQ(c.registerModule(7), 5);
    EXPECT_EQ(c.m_moduleLevels[5], 7);

    kptest::tempdir dir2;
    attrlist b = file_attrs(dir2);
    FHLogger f;
    f.init("kelcon", b);
    EXPECT_EQ(f.registerModule(10), 2);
    EXPECT_EQ(f.m_moduleLevels[2], 0);
    attrlist_free(b);

    struct {
        int level, indexResult, indexStored, nameResult;
        const char *nameStored;
    } rows[] = {
        {0, 0, 0, 0, "0"}, {2, 0, 0, 0, "0"},         {3, 0, 3, 0, "0"},         {4, 0, 4, 0, "4"},
        {9, 0, 9, 0, "9"}, {10, -1, -1, -1, nullptr}, {-1, -1, -1, -1, nullptr},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.level);
        c.m_moduleLevels[6] = -1;
        EXPECT_EQ(c.resetModuleLevel(6, r.level), r.indexResult);
        EXPECT_EQ(c.m_moduleLevels[6], r.indexStored);
        attrlist_free(c.m_moduleLevelsByName);
        c.m_moduleLevelsByName = nullptr;
        EXPECT_EQ(c.resetModuleLevel("mod", r.level), r.nameResult);
        attr *at = attrlist_find(c.m_moduleLevelsByName, "mod");
        if (r.nameStored == nullptr)
            EXPECT_EQ(at, nullptr);
        else
            EXPECT_STREQ(at->values->text, r.nameStored);
    }
    attrlist_free(a);
}

TEST(FHLogger, ModuleIndexesOutsideTheTableAreRefused)
{
    kptest::tempdir dir;
    attrlist a = cache_attrs(dir);
    FHLogger l;
    l.init("zqbsmd", a, 8, 8);
    attrlist_free(a);
    int last = 0;
    for (int i = 0; i < 100; i++) {
        int idx = l.registerModule(5);
        if (idx < 0) break;
        last = idx;
    }
    EXPECT_EQ(last, FH_MODULE_MAX - 1);
    EXPECT_EQ(l.registerModule(5), -1);
    EXPECT_EQ(l.resetModuleLevel(FH_MODULE_MAX, 5), -1);
    EXPECT_EQ(l.resetModuleLevel(-1, 5), -1);
    EXPECT_EQ(l.resetModuleLevel(FH_MODULE_MAX - 1, 5), 0);
}

TEST(FHLogger, PerModuleLevelsDecideWhatIsPrintedAndCached)
{
    kptest::tempdir dir;
    attrlist a = cache_attrs(dir);
    FHLogger l;
    l.init("zqbsmd", a, 8, 8);
    attrlist_free(a);
    l.resetCache();
    // module 1 is 3, module 3 is 9; the cache keeps up to 5.
    ASSERT_NO_FATAL_FAILURE(write_debug(l, 1, 4, "module one level four"));
    EXPECT_NE(ring(l).find("FHDBG 4] module one level four"), std::string::npos);
    ASSERT_NO_FATAL_FAILURE(write_debug(l, 1, 7, "module one level seven"));
    EXPECT_EQ(ring(l).find("level seven"), std::string::npos);
    ASSERT_NO_FATAL_FAILURE(write_debug(l, 3, 7, "module three level seven"));
    EXPECT_EQ(ring(l).find("module three level seven"), std::string::npos); // printed, not cached
    // A line above both levels, and a null format, write nothing and free the lock.
    int64_t n = l.m_messageCounter;
    ASSERT_NO_FATAL_FAILURE(write_debug(l, 1, 8, "dropped"));
    ASSERT_EQ(l.AcquireLock(), 0);
    l.m_messageLevel = 1;
    l.debug(0, nullptr);
    EXPECT_EQ(l.m_messageCounter, n);
    EXPECT_EQ(l.AcquireLock(), 0); // the lock was released each time
    l.ReleaseLock();
    // Named modules: a missing module counts as level 0.
    l.registerModule("named", 6);
    ASSERT_EQ(l.AcquireLock(), 0);
    l.m_messageLevel = 6;
    l.debug("named", "%s", "named six");
    ASSERT_EQ(l.AcquireLock(), 0);
    l.m_messageLevel = 6;
    l.debug("unknown", "%s", "unknown six");
    EXPECT_EQ(l.m_messageCounter, n + 1);
}

TEST(FHLogger, TheRingCutsLongLinesAndWrapsOldestFirst)
{
    kptest::tempdir dir;
    attrlist a = cache_attrs(dir);
    attrlist_set(&a, "BXR_FH_DEBUG_CACHE_SIZE", "64");
    FHLogger l;
    l.init("zqbsmd", a, 8, 8);
    attrlist_free(a);
    l.resetCache();
    std::string longtext(200, 'x');
    ASSERT_NO_FATAL_FAILURE(write_debug(l, 0, 3, longtext.c_str()));
    EXPECT_EQ(ring(l).size(), 63u);
    ASSERT_NO_FATAL_FAILURE(write_debug(l, 0, 3, "A"));
    ASSERT_NO_FATAL_FAILURE(write_debug(l, 0, 3, "B"));
    EXPECT_TRUE(l.m_trace->wrapped);
    EXPECT_NE(ring(l).find("] B"), std::string::npos);
}

TEST(FHLogger, CacheLevelZeroTurnsTheCacheOff)
{
    kptest::tempdir dir;
    attrlist a = cache_attrs(dir);
    attrlist_set(&a, "BXR_FH_DEBUG_CACHE_LEVEL", "0");
    FHLogger l;
    l.init("zqbsmd", a, 8, 8);
    attrlist_free(a);
    EXPECT_EQ(l.m_cacheLevel, -2);
    l.resetCache();
    ASSERT_NO_FATAL_FAILURE(write_debug(l, 0, 1, "not cached"));
    errinfo *e = msg_create(1, 5000, "%s", STX_KIND_TEXT, "an error");
    l.error(e, "f.cpp", 1, 1);
    err_free(e);
    EXPECT_EQ(ring(l), "");
    EXPECT_EQ(l.m_trace->stream, nullptr);
}

TEST(FHLogger, TheFirstErrorWithTheFlagWritesTheHistoryToTheTraceFile)
{
    kptest::tempdir dir;
    attrlist a = cache_attrs(dir);
    FHLogger l;
    l.init("zqbsmd", a, 8, 8);
    attrlist_free(a);
    ASSERT_NO_FATAL_FAILURE(write_debug(l, 0, 3, "before one"));
    ASSERT_NO_FATAL_FAILURE(write_debug(l, 0, 3, "before two"));
    errinfo *e = msg_create(1, 5000, "%s", STX_KIND_TEXT, "no trace yet");
    l.error(e, "f.cpp", 10, 0);
    err_free(e);
    EXPECT_EQ(l.m_trace->stream, nullptr);
    std::string path = l.m_trace->path;
    EXPECT_NE(path.find(".trace"), std::string::npos);
    EXPECT_EQ(access(path.c_str(), F_OK), -1);
    e = msg_create(1, 5000, "%s", STX_KIND_TEXT, "first with flag");
    l.error(e, "f.cpp", 11, 1);
    err_free(e);
    ASSERT_NO_FATAL_FAILURE(write_debug(l, 0, 3, "after"));
    std::string text = slurp(path);
    size_t p1 = text.find("before one"), p2 = text.find("before two"), p3 = text.find("no trace yet"),
           p4 = text.find("Error [msg #"), p5 = text.find("first with flag"), p6 = text.find("] after");
    ASSERT_NE(p1, std::string::npos);
    EXPECT_LT(p1, p2);
    EXPECT_LT(p2, p3);
    EXPECT_LT(p3, p5);
    EXPECT_LT(p5, p6);
    EXPECT_NE(p4, std::string::npos);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(FHLogger, HeldLinesAreNotPrintedButStillCached)
{
    kptest::tempdir dir;
    attrlist a = file_attrs(dir, "3");
    FHLogger l;
    l.init("kelcon", a);
    attrlist_free(a);
    logger = &l;
    FHDebugCacheBegin();
    ASSERT_NO_FATAL_FAILURE(write_debug(l, 0, 3, "held back line"));
    EXPECT_NE(ring(l).find("held back line"), std::string::npos);
    FHDebugCacheEnd();
    ASSERT_NO_FATAL_FAILURE(write_debug(l, 0, 3, "printed line"));
    l.end();
    std::string text = slurp(dir.file("bqsnap.raw"));
    EXPECT_EQ(text.find("held back line"), std::string::npos);
    EXPECT_NE(text.find("printed line"), std::string::npos);
}

TEST(FHLogger, TheLogFileIsMadeWithMode0640AndALinkIsRefused)
{
    kptest::tempdir dir;
    umask(0);
    attrlist a = file_attrs(dir);
    {
        FHLogger l;
        l.init("kelcon", a);
        struct stat st;
        ASSERT_EQ(stat(dir.file("bqsnap.raw").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
    }
    attrlist_free(a);
    kptest::tempdir dir2;
    std::string victim = dir2.file("victim");
    {
        std::ofstream(victim) << "keep";
    }
    ASSERT_EQ(symlink(victim.c_str(), dir2.file("bqsnap.raw").c_str()), 0);
    attrlist b = file_attrs(dir2);
    {
        FHLogger l;
        l.init("kelcon", b);
        EXPECT_EQ(l.m_log->stream, nullptr);
    }
    attrlist_free(b);
    EXPECT_EQ(slurp(victim), "keep");
    umask(022);
}

TEST(FHLogger, RetentionDeletesOnlyOldDebugFiles)
{
    kptest::tempdir dir;
    time_t now = time(nullptr);
    struct {
        const char *name;
        bool dir;
        long age;
        bool deleted;
    } rows[] = {
        {"prog.old.debug.raw", false, 1000, true},
        {"prog.old.debug.log", false, 1000, true},
        {"prog.new.debug.raw", false, 10, false},
        {"a.debug.raw", false, 1000, true}, // 11 characters: still a candidate
        {".debug.raw", false, 1000, false}, // 10 characters
        {"d.old.debug.raw", true, 1000, false},
        {"prog.old.raw", false, 1000, false},
        {"prog.edge.debug.raw", false, 500, false}, // exactly the limit
    };
    for (auto &r : rows) {
        std::string p = dir.file(r.name);
        if (r.dir)
            mkdir(p.c_str(), 0755);
        else
            std::ofstream(p) << "x";
        struct utimbuf t = {now - r.age, now - r.age};
        utime(p.c_str(), &t);
    }
    attrlist a = cache_attrs(dir);
    FHLogger l;
    l.init("zqbsmd", a, 8, 8);
    attrlist_free(a);
    l.enforce_debug_logfile_retention(dir.path().c_str(), 500);
    for (auto &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(access(dir.file(r.name).c_str(), F_OK) != 0, r.deleted);
    }
}

TEST(FHLogger, TheCurrentDebugFileSurvivesTheSweep)
{
    kptest::tempdir dir;
    attrlist a = file_attrs(dir, "7");
    attrlist_set(&a, "BXR_FH_SINGLE_LOG", "false");
    FHLogger l;
    l.init("kelcon", a);
    attrlist_free(a);
    std::string dbg = l.m_debug->path;
    ASSERT_NE(dbg.find(".debug.raw"), std::string::npos);
    ASSERT_EQ(access(dbg.c_str(), F_OK), 0);
    struct utimbuf t = {time(nullptr) - 100000, time(nullptr) - 100000};
    utime(dbg.c_str(), &t);
    l.enforce_debug_logfile_retention(dir.path().c_str(), 10);
    EXPECT_EQ(access(dbg.c_str(), F_OK), 0);
}

TEST(FHLogger, DestructorClearsTheProcessPointer)
{
    kptest::tempdir dir;
    attrlist a = cache_attrs(dir);
    {
        FHLogger *l = new FHLogger();
        l->init("zqbsmd", a, 8, 8);
        logger = l;
        delete l;
    }
    EXPECT_EQ(logger, nullptr);
    attrlist_free(a);
}

TEST(FHLogger, StandardOutputAndErrorGoToTheLogFileByDefault)
{
    kptest::tempdir dir;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        attrlist a = nullptr;
        attrlist_set(&a, "BXR_FH_LOG_NAME", dir.file("bqsnap").c_str());
        attrlist_set(&a, "BXR_FH_DEBUG_LEVEL", "3");
        FHLogger l;
        l.init("kelcon", a);
        printf("to standard output\n");
        fflush(stdout);
        fprintf(stderr, "to standard error\n");
        fflush(stderr);
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    std::string text = slurp(dir.file("bqsnap.raw"));
    EXPECT_NE(text.find("to standard output"), std::string::npos);
    EXPECT_NE(text.find("to standard error"), std::string::npos);
}

TEST(FHLogger, ErrorsOfTheOmberyLoggerWithoutASinkAreDropped)
{
    kptest::tempdir dir;
    attrlist a = file_attrs(dir, "3");
    FHLogger l;
    l.init(FHLogger::AMBRISOL_LOGGER_NAME, a);
    attrlist_free(a);
    l.resetCache();
    int64_t n = l.m_messageCounter;
    errinfo *e = msg_create(1, 5000, "%s", STX_KIND_TEXT, "dropped error");
    l.error(e, "f.cpp", 1, 1);
    err_free(e);
    EXPECT_EQ(l.m_messageCounter, n);
    EXPECT_EQ(ring(l), "");
    // A log record still goes through, printed and cached.
    e = msg_create(1, 5000, "%s", STX_KIND_TEXT, "a log record");
    l.log(e, "dir/f.cpp", 7);
    err_free(e);
    EXPECT_NE(ring(l).find("LOG [msg #"), std::string::npos);
    EXPECT_NE(ring(l).find(" f.cpp 7 FHDBG 0] a log record"), std::string::npos);
    EXPECT_EQ(l.m_messageCounter, n + 2); // printed and cached: two numbers
}

TEST(FHLogger, OnlyASuppliedLevelBecomesTheProcessDebugLevel)
{
    struct {
        const char *level;
        int want;
    } rows[] = {{nullptr, 0}, {"4", 4}, {"2", 2}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.level != nullptr ? r.level : "none");
        Debug = 0;
        kptest::tempdir dir;
        attrlist a = nullptr;
        attrlist_set(&a, "BXR_FH_LOG_NAME", dir.file("bqsnap").c_str());
        attrlist_set(&a, "BXR_FH_DEBUG_CLOSE_STD", "false");
        attrlist_set(&a, "BXR_FH_DEBUG_DUPTO_LOG", "false");
        if (r.level != nullptr) attrlist_set(&a, "BXR_FH_DEBUG_LEVEL", r.level);
        FHLogger l;
        l.init("kelcon", a);
        attrlist_free(a);
        EXPECT_EQ(Debug, r.want);
        EXPECT_EQ(l.m_moduleLevels[0], r.level != nullptr ? atoi(r.level) : 3);
    }
    Debug = 0;
}

TEST(FHLogger, TheLogNameSettingPicksFolderAndName)
{
    kptest::tempdir dir;
    std::string sub = dir.file("sub");
    mkdir(sub.c_str(), 0755);
    struct {
        std::string setting;
        std::string path;
    } rows[] = {
        {sub, sub + "/bqsnap.raw"},
        {sub + "/mylog", sub + "/mylog.raw"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.setting);
        attrlist a = nullptr;
        attrlist_set(&a, "BXR_FH_LOG_NAME", r.setting.c_str());
        attrlist_set(&a, "BXR_FH_DEBUG_CLOSE_STD", "false");
        attrlist_set(&a, "BXR_FH_LOGSIZE", "1");
        FHLogger l;
        l.init("kelcon", a);
        attrlist_free(a);
        EXPECT_EQ(std::string(l.m_log->path), r.path);
    }
}

TEST(FHLogger, ASecondStartWithALargerCacheGetsALargerRing)
{
    kptest::tempdir dir;
    attrlist a = cache_attrs(dir);
    attrlist_set(&a, "BXR_FH_DEBUG_CACHE_SIZE", "64");
    FHLogger l;
    l.init("zqbsmd", a, 8, 8);
    attrlist_set(&a, "BXR_FH_DEBUG_CACHE_SIZE", "4096");
    l.init("zqbsmd", a, 8, 8);
    attrlist_free(a);
    l.resetCache();
    std::string text(1000, 'y');
    ASSERT_NO_FATAL_FAILURE(write_debug(l, 0, 3, text.c_str()));
    EXPECT_NE(ring(l).find(text), std::string::npos);
}
