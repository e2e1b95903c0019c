// The diagnostic log's own files: generations rotated by the writes that
// pass the size limit, names that are and are not generations, the overflow
// notice of a long line, lines split under their header, and a rotation that
// fails without losing lines.
#include "quillet/base/debug.h"
#include "quillet/base/servlogfile.h"
#include "tests/quillet/base/stderr_capture.h"
#include "tests/support/filetext.h"
#include "tests/support/tempdir.h"

#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

// Drives the two log writers, debug::logfile and servlogfile, on files in a temporary folder and
// checks what is on disk afterwards. Generations are planted with put before a log opens. A write
// that would pass the size limit first moves the current file to .001, shifts the older ones up
// and drops those beyond the number kept. servlogfile also counts positions over all generations,
// so a line can still be found after its file was renamed. Tests that go through the global debug
// object install it, take it back and delete it themselves.
void put(const std::string &path, const std::string &text)
{
    std::ofstream(path) << text;
}

TEST(DebugLogfile, RotationShiftsGenerationsAndDropsTheOldest)
{
    kptest::tempdir dir;
    std::string n = dir.file("diag");
    put(n + ".001", "one");
    put(n + ".002", "two");
    put(n + ".003", "three");
    put(n + ".abc", "letters"); // not a generation
    put(n + ".x.7", "seven");   // generation 7 with a dotted base name
    put(dir.file("other.001"), "another base name");
    // The limit is 10 bytes and three generations are kept.
    debug::logfile log(n.c_str(), 10, 3);
    log.setrotate(true);
    log.writebytes("0123456\n", 8);
    EXPECT_EQ(kptest::filetext(n + ".001"), "one") << "under the limit: no rotation yet";
    log.writebytes("abcdef\n", 7); // 8 + 7 > 10
    // The shift runs one up for each file: the current one to .001, "one" to .002, "two" to .003.
    // "three" would become .004 and is dropped.
    EXPECT_EQ(kptest::filetext(n + ".001"), "0123456\n");
    EXPECT_EQ(kptest::filetext(n + ".002"), "one");
    EXPECT_EQ(kptest::filetext(n + ".003"), "two");
    EXPECT_FALSE(kptest::pathexists(n + ".004"));
    EXPECT_FALSE(kptest::pathexists(n + ".x.7"));
    EXPECT_FALSE(kptest::pathexists(n + ".x.008")) << "generation 7 is beyond the three kept";
    EXPECT_EQ(kptest::filetext(n + ".abc"), "letters");
    EXPECT_EQ(kptest::filetext(dir.file("other.001")), "another base name");
    EXPECT_EQ(kptest::filetext(n), "abcdef\n");
    struct stat st;
    ASSERT_EQ(stat((n + ".001").c_str(), &st), 0);
    // A file that has been rotated away is made read-only.
    EXPECT_EQ(st.st_mode & 0777, 0444u);
}

TEST(DebugLogfile, KeptHighGenerationMovesUpByOne)
{
    kptest::tempdir dir;
    std::string n = dir.file("b");
    put(n + ".x.7", "seven");
    debug::logfile log(n.c_str(), 4, 10);
    log.setrotate(true);
    // Six bytes pass the limit of 4 even in an empty file, so the first write already rotates.
    // Generation 7 becomes 8, still within the ten kept, and its new name is padded to three
    // digits.
    log.writebytes("12345\n", 6);
    EXPECT_EQ(kptest::filetext(n + ".x.008"), "seven");
}

TEST(DebugLogfile, WithoutRotationTheFileJustGrows)
{
    kptest::tempdir dir;
    std::string n = dir.file("grow");
    put(n, "old\n");
    // setrotate is not called here, so the limit of 4 has no effect although the file passes it.
    debug::logfile log(n.c_str(), 4, 3);
    EXPECT_EQ(log.byteswritten(), 4u) << "counted from the size at open";
    log.writebytes("more than four\n", 15);
    EXPECT_FALSE(kptest::pathexists(n + ".001"));
    EXPECT_EQ(kptest::filetext(n), "old\nmore than four\n");
}

TEST(DebugLogfile, LongLineGetsTheOverflowNotice)
{
    kptest::tempdir dir;
    std::string n = dir.file("long");
    std::string text(5000, 'q');
    {
        debug::logfile log(n.c_str());
        va_list none;
        // write takes a va_list, as vprintf does, so this lambda turns ordinary arguments into
        // one. The list has to be started and ended anew for each call, because a call that reads
        // it uses it up.
        auto call = [&](const char *fmt, ...) {
            va_start(none, fmt);
            log.write(fmt, none);
            va_end(none);
        };
        call("%s\n", text.c_str());
        call("short %d\n", 1);
    }
    // The notice stands before the long text, which still arrives whole. The next line is short
    // and carries no notice.
    EXPECT_EQ(kptest::filetext(n), "DEBUG::LOGFILE::WRITE WOULD HAVE OVERFLOWED -- " + text + "\nshort 1\n");
}

TEST(DebugLogfile, MultiLineMessageRepeatsTheHeader)
{
    kptest::tempdir dir;
    std::string n = dir.file("ml");
    {
        debug::logfile log(n.c_str());
        std::string line = "2026-01-01T00:00:00.000Z [tag]  first\nsecond\n";
        log.writebytes(line.data(), line.size());
    }
    // The header runs up to and including the two blanks after the tag, and it is put before the
    // second line as well, so each line in the file can be read alone.
    EXPECT_EQ(kptest::filetext(n), "2026-01-01T00:00:00.000Z [tag]  first\n2026-01-01T00:00:00.000Z [tag]  second\n");
}

TEST(DebugLogfile, FailedRotationIsReportedOnceAndLinesGoOn)
{
    kptest::tempdir dir;
    std::string n = dir.file("f");
    // A non-empty folder as a generation beyond the kept ones cannot be removed.
    ASSERT_EQ(mkdir((n + ".005").c_str(), 0755), 0);
    put(n + ".005/inside", "x");
    std::string err;
    {
        // The capture must begin before the log writes anything, since the failure is reported on
        // standard error.
        kptest::stderrcapture capture(dir.file("stderr"));
        debug::logfile log(n.c_str(), 4, 2);
        log.setrotate(true);
        // Nine bytes pass the limit of 4, so both writes call for a rotation. The first failure is
        // reported, the second stays silent, and both lines land in the unrotated file.
        log.writebytes("line one\n", 9);
        log.writebytes("line two\n", 9);
        err = capture.finish();
    }
    EXPECT_EQ(kptest::countof(err, "debug::logfile cannot rotate " + n), 1) << err;
    EXPECT_EQ(kptest::filetext(n), "line one\nline two\n");
}

TEST(DebugLogfile, OpenFailureDropsLines)
{
    kptest::tempdir dir;
    std::string err;
    {
        kptest::stderrcapture capture(dir.file("stderr"));
        // The folders in this path do not exist, so the constructor reports the failed open and
        // the object stays usable: writebytes then does nothing.
        debug::logfile log(dir.file("missing/dir/log").c_str());
        EXPECT_FALSE(log.isopen());
        log.writebytes("dropped\n", 8);
        err = capture.finish();
    }
    EXPECT_NE(err.find("cannot redirect output to " + dir.file("missing/dir/log") + " errno="),
              std::string::npos)
        << err;
}

TEST(DebugLogfile, TheLogWritesIntoItsNamedFile)
{
    kptest::tempdir dir;
    std::string n = dir.file("named");
    debug *d = new debug("unit", 0, false, true);
    // debug::print writes through the object installed here. takeglobal hands it back, and
    // deleting it ends the log before the files are read.
    debug::setglobal(d);
    d->setloglimit(200);
    d->setloggenerations(2);
    d->setlogfile(n.c_str());
    d->setlogrotation(true);
    // Each text is 23 characters, so with line feeds the ten lines take at least 240 bytes. That
    // passes the limit of 200 and forces a rotation, whatever is put before each line.
    for (int i = 0; i < 10; i++)
        debug::print("line %d of the named log", i);
    delete debug::takeglobal();
    EXPECT_TRUE(kptest::pathexists(n + ".001"));
    EXPECT_NE(kptest::filetext(n).find("line 9 of the named log"), std::string::npos);
}

} // namespace

namespace
{

TEST(ServiceLog, ServiceLinesAreFoundByTheirGlobalPosition)
{
    kptest::tempdir dir;
    std::string n = dir.file("service");
    put(n, "from an earlier run\n");
    debug *d = new debug("unit", 0, false, false);
    debug::setglobal(d);
    FILE *quiet = fopen(dir.file("debug").c_str(), "w");
    // The other output of the log goes to this file. It has to stay open until the debug object is
    // deleted, hence the fclose at the very end.
    d->redirect(quiet);
    // Without a service log the position is -1, not 0, which would be a real position.
    EXPECT_EQ(debug::servlogposition(), -1);
    d->setservlog(n.c_str());
    const int64_t earlier = 20; // the history counts what the file held already
    EXPECT_EQ(debug::servlogposition(), earlier);
    debug::print("|a trace line is no service line");
    EXPECT_EQ(debug::servlogposition(), earlier);
    debug::warning("<0101>first warning");
    // The position after a line is where the next one starts, so this is the start of the
    // information line.
    int64_t second = debug::servlogposition();
    debug::info("<0102>then information");
    int64_t end = debug::servlogposition();
    EXPECT_GT(end, second);

    int64_t at = -1;
    ustring file;
    // A position inside a line leads back to its start: second + 3 gives second.
    ASSERT_TRUE(debug::servlogfind(second + 3, at, file));
    EXPECT_EQ(at, second);
    EXPECT_EQ(file, n.c_str());
    ASSERT_TRUE(debug::servlogfind(0, at, file));
    EXPECT_EQ(at, 0);
    // At the end position no line has begun yet, so nothing is found there, just as for a negative
    // position.
    EXPECT_FALSE(debug::servlogfind(end, at, file));
    EXPECT_FALSE(debug::servlogfind(-1, at, file));
    std::string text = kptest::filetext(n);
    EXPECT_EQ(text.rfind("from an earlier run\n", 0), 0u);
    EXPECT_NE(text.find("first warning"), std::string::npos);
    delete debug::takeglobal();
    fclose(quiet);
}

TEST(ServiceLog, PositionsFollowLinesIntoRotatedGenerations)
{
    kptest::tempdir dir;
    std::string n = dir.file("svc");
    // Two lines of 25 bytes do not fit under 30, so each generation holds one line.
    servlogfile log(n.c_str(), 30, 5);
    log.setrotate(true);
    std::vector<int64_t> starts;
    for (int i = 0; i < 4; i++) {
        starts.push_back(log.position());
        log.print("line number %d of the log", i); // 25 bytes each: every further line rotates
    }
    EXPECT_EQ(log.position(), 4 * 25);
    for (int i = 0; i < 4; i++) {
        int64_t at;
        ustring file;
        ASSERT_TRUE(log.find(starts[i] + 5, at, file)) << i;
        EXPECT_EQ(at, starts[i]);
        std::string expect = i == 3 ? n : n + "." + std::string(i == 2 ? "001" : i == 1 ? "002" : "003");
        EXPECT_EQ(file, expect.c_str()) << i;
        EXPECT_EQ(kptest::filetext(expect), "line number " + std::to_string(i) + " of the log\n");
    }
}

} // namespace

namespace
{

std::string sixty(char c)
{
    return std::string(59, c); // with its line feed, 60 bytes
}

TEST(ServiceLog, RotationKeepsTheNewestGenerationsReadOnly)
{
    kptest::tempdir dir;
    std::string n = dir.file("rot");
    // This log rotates without a call to setrotate. One line of 60 bytes fits under 100, two do
    // not.
    servlogfile log(n.c_str(), 100, 2);
    for (char c : {'a', 'b', 'c'})
        log.print("%s", sixty(c).c_str());
    EXPECT_EQ(kptest::filetext(n), sixty('c') + "\n");
    EXPECT_EQ(kptest::filetext(n + ".001"), sixty('b') + "\n");
    EXPECT_EQ(kptest::filetext(n + ".002"), sixty('a') + "\n");
    log.print("%s", sixty('d').c_str());
    EXPECT_EQ(kptest::filetext(n + ".002"), sixty('b') + "\n"); // the first line is gone
    EXPECT_FALSE(kptest::pathexists(n + ".003"));
    struct stat st;
    ASSERT_EQ(stat((n + ".001").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0444u); // root writes through it anyway: the bits are what counts
    // All four lines count, 240 bytes, although the first was deleted with its generation:
    // dropping a file does not move the positions.
    EXPECT_EQ(log.position(), 4u * 60);
}

TEST(ServiceLog, LineEndsAndLongLines)
{
    kptest::tempdir dir;
    std::string n = dir.file("ends");
    servlogfile log(n.c_str(), 0, 3); // no limit: never rotates
    log.print("no end");
    log.print("with end\n");
    // print adds a line feed where the text has none, so an empty text becomes an empty line.
    // write, used last, adds nothing.
    log.print("%s", "");
    std::string big(5000, 'x');
    log.print("%s", big.c_str());
    log.write(ustring("raw"));
    EXPECT_EQ(kptest::filetext(n), "no end\nwith end\n\n" + big + "\nraw");
    EXPECT_FALSE(kptest::pathexists(n + ".001"));
}

TEST(ServiceLog, LinesAreReadBackByGlobalPositionAcrossGenerations)
{
    kptest::tempdir dir;
    std::string n = dir.file("hist");
    std::string g2 = "old line\n" + std::string(90, 'o') + "\n"; // 100 bytes
    std::string g1 = "newer line\n" + std::string(38, 'n') + "\n"; // 50 bytes
    {
        // The files must be complete before the log opens, because it takes its starting position
        // from their sizes. The block closes the streams in time.
        std::ofstream(n + ".002") << g2;
        std::ofstream(n + ".001") << g1;
        std::ofstream(n) << "current line\n";
    }
    servlogfile log(n.c_str(), 1000, 5);
    // The oldest generation comes first: .002 covers 0 to 99, .001 covers 100 to 149, and the
    // current file starts at 150.
    EXPECT_EQ(log.position(), 100u + 50u + 13u);
    struct cas {
        uint64_t at;
        const char *line;
        uint64_t next;
    } cases[] = {{0, "old line\n", 9}, {100, "newer line\n", 111}, {150, "current line\n", 163}, {9, nullptr, 0}};
    for (const cas &c : cases) {
        uint64_t next = 0;
        ustring line;
        // next receives the start of the following line, also across files: the line at 9 ends
        // .002, so next is 100, where .001 begins.
        bool got = log.lineat(c.at, next, line);
        if (c.line == nullptr) {
            EXPECT_TRUE(got); // a line of 'o's begins there
            EXPECT_EQ(next, 100u);
            continue;
        }
        ASSERT_TRUE(got) << c.at;
        EXPECT_EQ(line, c.line) << c.at;
        EXPECT_EQ(next, c.next) << c.at;
    }
    uint64_t offset, size;
    ustring path;
    // Position 120 lies in .001, which begins at 100, so the offset within that file is 20 and the
    // size is that of the file.
    log.finderror(120, offset, path, size);
    EXPECT_EQ(offset, 20u);
    EXPECT_EQ(size, 50u);
    EXPECT_EQ(path, (n + ".001").c_str());
}

TEST(ServiceLog, AFileThatCannotBeOpenedTakesNoLines)
{
    kptest::tempdir dir;
    std::string n = dir.file("missing/dir/log");
    servlogfile log(n.c_str(), 100, 2);
    EXPECT_FALSE(log.isopen());
    log.print("nowhere to go");
    // A line that could not be written does not advance the position.
    EXPECT_EQ(log.position(), 0u);
    uint64_t next;
    ustring line;
    EXPECT_FALSE(log.lineat(0, next, line));
}

} // namespace
