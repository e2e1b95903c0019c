// The diagnostic log's top-files list and its debugging aids: list order,
// threshold and eviction; file counters; random chunks with and without
// reuse; difference bounds; range errors; the marker file (in the test's
// folder); the timing statistic; the hash trace selection; and the binary
// record file (mode 0600, never through a link).
#include "quillet/base/accumstat.h"
#include "quillet/base/debug.h"
#include "quillet/base/fileref.h"
#include "quillet/base/lowhash.h"
#include "tests/quillet/logcapture.h"
#include "tests/support/tempdir.h"

#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
// Passes the length along, so zero bytes inside the content are kept.
std::string content(const fileref &f)
{
    ustring s;
    f.getdata(s);
    return std::string(s.c_str(), s.length());
}

// Gives an empty string for a missing file as well as for an empty one.
std::string readall(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}
} // namespace

TEST(topfiles, best_entries_above_the_threshold)
{
    kptest::logcapture log;
    // The list holds two entries. 5 and 9 fill it, and 7 displaces 5. The second 7, the 0 and the
    // call with list size 0 are not taken, yet all six calls count as candidates and three as
    // inserted.
    debug::filelog(2, "<file name=\"%s\"/>\n", 5, "five");
    debug::filelog(2, "<file name=\"%s\"/>\n", 9, "nine");
    debug::filelog(2, "<file name=\"%s\"/>\n", 7, "seven");
    debug::filelog(2, "<file name=\"%s\"/>\n", 7, "seven again"); // not above the threshold 7
    debug::filelog(2, "<file name=\"%s\"/>\n", 0, "zero");
    debug::filelog(0, "<file name=\"%s\"/>\n", 100, "no list");
    // A line that does not make the list is still written to the log.
    EXPECT_TRUE(log.has("<file name=\"seven again\"/>"));
    EXPECT_EQ(content(debug::get_topfiles(2, 3)),
              "<filestats maxfiles=\"2\" threshold=\"3\" files=\"2\" candidates=\"6\" inserted=\"3\">\n"
              "<file name=\"nine\"/>\n<file name=\"seven\"/>\n</filestats>\n");
    EXPECT_TRUE(log.has("Logging 2 files to filestats"));
    // Reading keeps the list.
    EXPECT_NE(content(debug::get_topfiles(2, 3)).find("nine"), std::string::npos);
}

TEST(topfiles, equal_scores_keep_insertion_order)
{
    kptest::logcapture log;
    // An empty list still gives a complete document, with all its counts at 0.
    EXPECT_EQ(content(debug::get_topfiles(5, 0)), "<filestats maxfiles=\"5\" threshold=\"0\" files=\"0\" "
                                                  "candidates=\"0\" inserted=\"0\">\n</filestats>\n");
    debug::filelog(2, "a\n", 4);
    debug::filelog(2, "b\n", 4);
    debug::filelog(2, "c\n", 4); // the lowest id goes first
    // Entries of equal score come out newest first. Here c is taken although its score only equals
    // those held, whereas in the test above a second 7 was refused after the first had displaced
    // an entry.
    EXPECT_EQ(content(debug::get_topfiles(2, 0)), "<filestats maxfiles=\"2\" threshold=\"0\" files=\"2\" "
                                                  "candidates=\"3\" inserted=\"3\">\nc\nb\n</filestats>\n");
}

TEST(debugaids, file_counters)
{
    kptest::logcapture log;
    // Traced as files/bytes: 1/100, 2/150, then 1/50 after the close and 2/60 at the end. The
    // maxima stay at 2 and 150.
    debug::fileopened(100);
    debug::fileopened(50);
    debug::fileclosed(100);
    debug::fileopened(10);
    debug::printfilecounts();
    EXPECT_TRUE(log.has("FILE maxfile = 2, maxbyte = 150")) << log.all();
    EXPECT_TRUE(log.has("FILE curfile = 2, curbyte = 60"));
}

TEST(debugaids, random_chunks)
{
    kptest::logcapture log;
    // Draws the two numbers randchunk() is going to use and then seeds again, so its result can be
    // predicted: the first decides the length, the second is the first word.
    srand(77);
    int r1 = rand();
    int r2 = rand();
    srand(77);
    fileref chunk;
    hashcode h;
    ASSERT_TRUE(debug::randchunk(chunk, h, 3, 8, 8, false));
    // Comes to 1 for either remainder, since 0 is raised to 1, so the chunk has 4 bytes.
    int words = r1 % 2 == 0 ? 1 : r1 % 2;
    ASSERT_EQ(chunk.size(), (uint32_t)words * 4);
    uint32_t w;
    memcpy(&w, chunk.dataptr(0), 4);
    EXPECT_EQ(w, (uint32_t)r2);
    hashcode expect;
    chunk.hash(expect);
    EXPECT_EQ(h, expect);

    // With reuse on, the next call hands out the same chunk and hash again, and the set-up line is
    // logged only once.
    ASSERT_TRUE(debug::randchunk(chunk, h, 3, 4, 4000, true));
    fileref second;
    hashcode h2;
    ASSERT_TRUE(debug::randchunk(second, h2, 3, 4, 4000, true));
    EXPECT_EQ(content(chunk), content(second));
    EXPECT_EQ(h, h2);
    EXPECT_EQ(log.count("debug::randchunk() reuse initialized."), 1);

    fileref untouched;
    untouched.create_filemem_cstr("keep");
    // The fourth call with a maximum of 3: reused chunks were counted as well. A refusal leaves
    // the caller's fileref as it was.
    EXPECT_FALSE(debug::randchunk(untouched, h, 3, 4, 8, false)); // the maximum was reached
    EXPECT_EQ(content(untouched), "keep");

    fileref tiny;
    // Clears the count of chunks handed out; without it the maximum of 1 in the next call would
    // already be exceeded.
    debug::resetaids();
    EXPECT_TRUE(debug::randchunk(tiny, h, 1, 0, 0, false)); // below one word: one word
    EXPECT_EQ(tiny.size(), 4u);
}

TEST(debugaids, difference_bounds_and_range_errors)
{
    kptest::logcapture log;
    unsigned char a[16] = {0}, b[16] = {0};
    b[10] = 1;
    int lower = -1, upper = -1;
    EXPECT_EQ(debug::memdiffbounds(a, b, 16, lower, upper), 1);
    // The bounds are half open: the only differing byte is at 10, so upper is 11.
    EXPECT_EQ(lower, 10);
    EXPECT_EQ(upper, 11);
    EXPECT_EQ(debug::memdiffbounds(a, b, 0, lower, upper), 0);
    EXPECT_EQ(debug::memdiffbounds(a, b, 3, lower, upper), 1);
    EXPECT_EQ(lower, 0);
    EXPECT_EQ(upper, 1);
    // A negative size is reported in the log and answered with -1, apart from the 0 for equal and
    // 1 for different.
    EXPECT_EQ(debug::memdiffbounds(a, b, -1, lower, upper), -1);
    EXPECT_TRUE(log.has("debug::memdiffbounds, buffer size of -1 is incomprehensible"));

    bool valid = true;
    debug::rangeerror(&valid, "level", 12, 0, 10, false);
    EXPECT_FALSE(valid);
    EXPECT_TRUE(log.has("level value = 12 out of range 0 .. 10"));
    // The last argument switches the message to hex, so 255 is shown as 0xff. valid is already
    // false from the call before, so only the text is checked here.
    debug::rangeerror(&valid, "mask", 255, 0, 15, true);
    EXPECT_TRUE(log.has("mask value = 0xff out of range 0x0 .. 0xf"));
}

TEST(debugaids, marker_file)
{
    kptest::tempdir dir;
    std::string marker = dir.file("marker");
    debug::setmarkerfile(marker.c_str());
    debug::markertrace("Run: first"); // no file: given up
    {
        std::ofstream create(marker);
    }
    // The file exists by now, but the first attempt found none and tracing stays off until
    // markerreset().
    debug::markertrace("Run: silent");
    EXPECT_EQ(readall(marker), "");
    // Returns the address of the exit code, not a copy. markerend() reads it later, which is why
    // the 3 stored below appears in the last line instead of the initial 999.
    int *code = debug::markerreset();
    EXPECT_EQ(*code, 999);
    debug::markertrace("Run: backup");
    *code = 3;
    debug::markerend();
    std::string text = readall(marker);
    EXPECT_NE(text.find("] Run: backup\n"), std::string::npos) << text;
    EXPECT_NE(text.find("] End: Exit code 3\n"), std::string::npos) << text;
    EXPECT_NE(text.find(ustring::sprintf(" %5d] ", (int)getpid()).c_str()), std::string::npos) << text;
    EXPECT_EQ(text[0], '[');
    // With '[' at 0 the year fills 1 to 4, so the slashes fall at 5 and 8 and the dash before the
    // time of day at 11.
    EXPECT_EQ(text[5], '/');
    EXPECT_EQ(text[11], '-');
}

TEST(debugaids, timing_statistic)
{
    kptest::logcapture log;
    // 100.0 is the time from which a single addition is reported as slow, and 2 asks for a report
    // at every second addition.
    accumstat st("copy", 100.0, 2);
    st.add(1.0);
    EXPECT_FALSE(log.has("copy elapsed"));
    st.add(2.0); // the second addition is reported
    EXPECT_TRUE(log.has("copy elapsed=2.000 total=3.000 count=2 average=1.500")) << log.all();
    // The third addition is not due by the interval, so only its length can cause this report.
    st.add(200.0); // slow: reported
    EXPECT_TRUE(log.has("copy elapsed=200.000"));
    {
        // While the scope lives it counts as active. Its end adds the measured time as the fourth
        // addition, so the total can only grow from 1 + 2 + 200 = 203.
        accumstat::scope s(st);
        double t;
        int c, a;
        st.read(t, c, a);
        EXPECT_EQ(a, 1);
    }
    double t;
    int c, a;
    st.read(t, c, a);
    EXPECT_EQ(c, 4);
    EXPECT_EQ(a, 0);
    EXPECT_GE(t, 203.0);
    accumstat never("never", 100.0, 0); // no interval: only slow additions
    never.add(1.0);
    EXPECT_FALSE(log.has("never elapsed"));
}

TEST(debugaids, hash_trace_selection)
{
    unsigned char h[20] = {0};
    // Sets the lowest byte of the last of the five words, the one sampling looks at; its value is
    // 5.
    h[16] = 5;
    EXPECT_FALSE(debug::traceselected(h)); // empty set
    debug::traceadd(h);
    EXPECT_TRUE(debug::traceselected(h));
    debug::traceremove(h);
    EXPECT_FALSE(debug::traceselected(h));

    debug::tracesample(10000); // every hash
    EXPECT_TRUE(debug::traceselected(h));
    // The argument is in hundredths of a percent. 0.5 % of 2 to the power 32 is 21474836, and the
    // word 5 lies below that.
    debug::tracesample(50); // 0.5 %: words below 21474836
    EXPECT_TRUE(debug::traceselected(h));
    // Turns the last word into 0x80000005, far above the sampling limit.
    h[19] = 0x80;
    EXPECT_FALSE(debug::traceselected(h));
    unsigned char zero[20] = {0};
    // The first word is not zero but the last one is, which shows that sampling uses the last.
    zero[0] = 1;
    EXPECT_FALSE(debug::traceselected(zero)); // a zero word is never sampled
    // Sampling refuses h as it now stands, so the selection below can come only from the set.
    debug::settracereference(h);
    debug::traceadd(h);
    EXPECT_TRUE(debug::traceselected(h)); // the reference follows the set
    debug::tracestop();
    EXPECT_FALSE(debug::traceselected(h));
}

TEST(debugaids, record_file)
{
    kptest::tempdir dir;
    std::string path = dir.file("dbfile");
    debug::setdbfile(path.c_str());
    debug::dbfilerecord("hello", 1, 2, 3, 4, 5, 6, 7, 8);
    debug::dbfilerecord("x", 0, 0, 0, 0, 0, 0, 0, 9);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string bytes = readall(path);
    // 56 bytes of fixed fields plus the 5 characters of "hello"; saved stack frames may follow.
    ASSERT_GE(bytes.size(), 61u);
    uint32_t v[8], len, frames, pid, reserved;
    // Fields are copied out with memcpy because a record may start at any byte offset. The pid is
    // at 8, the eight values at 12, the text length at 44, the frame count at 48, a reserved word
    // at 52 and the text at 56.
    memcpy(&pid, bytes.data() + 8, 4);
    memcpy(v, bytes.data() + 12, 32);
    memcpy(&len, bytes.data() + 44, 4);
    memcpy(&frames, bytes.data() + 48, 4);
    memcpy(&reserved, bytes.data() + 52, 4);
    EXPECT_EQ(pid, (uint32_t)getpid());
    EXPECT_EQ(v[0], 1u);
    EXPECT_EQ(v[7], 8u);
    EXPECT_EQ(len, 5u);
    EXPECT_LE(frames, 64u);
    EXPECT_EQ(reserved, 0u);
    EXPECT_EQ(bytes.substr(56, 5), "hello");
    // Each frame takes 8 bytes, so with 10 frames the second record would start at 56 + 5 + 80 =
    // 141. Finding its 9 there proves that records are appended without padding.
    size_t second = 56 + 5 + frames * 8;
    ASSERT_GT(bytes.size(), second + 56);
    memcpy(v, bytes.data() + second + 12, 32);
    EXPECT_EQ(v[7], 9u);

    // A link planted at the name is not followed.
    std::string target = dir.file("target");
    std::string link = dir.file("link");
    // The target does not exist, so if the record were written through the link, the file would
    // appear and access() would succeed.
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    debug::setdbfile(link.c_str());
    debug::dbfilerecord("x", 0, 0, 0, 0, 0, 0, 0, 0);
    EXPECT_NE(access(target.c_str(), F_OK), 0);
    // The name outlives the test, so it is moved away from the folder that goes with dir.
    debug::setdbfile("dbfile");
}
