// The module library's logger: levels and headers per destination, the
// names and errors of destination management, how log and lock files are
// made (mode, links, the process mask), the traces, the configuration
// listing with its hidden passwords, and two processes writing one log
// file under its lock without mixing their lines.
#include "agentbase/qvb/qvb_err.h"
#include "agentbase/qvb/qvb_logger.h"
#include "liblocal/kp_structext.h"
#include "tests/support/fdcapture.h"
#include "tests/support/filetext.h"
#include "tests/support/tempdir.h"

#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sched.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

// Frees the handle at the end of the scope. A test that reads a file afterwards may do so with the
// logger still open, since the lines are expected there at once.
struct Logger {
    qvb_logger_t *h;
    Logger(const std::string &name, uint32_t flags, int level)
        : h(qvb_logger_create(name.c_str(), flags, level))
    {
    }
    ~Logger() { qvb_logger_free(h); }
};

// Success is a null record. Freeing is right in both cases, since qvb_err_free accepts null.
void add(qvb_logger_t *h, const std::string &name, uint32_t flags, int level)
{
    qvb_err_t *err = qvb_logger_add_destination(h, name.c_str(), flags, level);
    EXPECT_EQ(err, nullptr);
    qvb_err_free(err);
}

// The message number and text of a record, which is freed.
std::pair<int, std::string> taken(qvb_err_t *err)
{
    // 0 stands for no record at all, and -1 further down for a record without a message object, so
    // the two can be told apart.
    if (err == nullptr) return {0, "(no error)"};
    char *text = qvb_err_text(err);
    // Number and text are copied before the record that holds them is freed. A record without text
    // gives an empty string.
    std::pair<int, std::string> r{err->message != nullptr ? err->message->stx.msgnum : -1, text ? text : ""};
    EXPECT_EQ(err->component, (uint64_t)QVB_COMP_LOGGER);
    free(text);
    qvb_err_free(err);
    return r;
}

// text with every run of digits made one 9, so that times and ids compare as their shape.
std::string shape(const std::string &text)
{
    // For example, "12:05:31.042Z" becomes "9:9:9.9Z". The length of a run of digits is lost, so a
    // test that cares about it must look at the raw text.
    std::string out;
    for (char c : text)
        if (!isdigit((unsigned char)c))
            out += c;
        else if (out.empty() || out.back() != '9')
            out += '9';
    return out;
}

} // namespace

TEST(QvbLogger, WritesReachDestinationsByLevelWithTheirHeaders)
{
    kptest::tempdir dir;
    std::string five = dir.file("five.log"), four = dir.file("four.log");
    // The first destination takes messages up to level 5 and the second up to level 4, so the
    // message of level 5 below must appear only in the first.
    Logger lg(five, QVB_LOG_NEWLINE, 5);
    add(lg.h, four, QVB_LOG_TIMESTAMP | QVB_LOG_PID | QVB_LOG_TRACEID, 4);
    qvb_logger_set_traceid("T:7");

    qvb_logger_printf(lg.h, 5, "five %d", 5);
    qvb_logger_printf_all(lg.h, "all");
    qvb_logger_write(lg.h, "|no end|");
    // This text is used as a format, so "%%" comes out as one percent sign.
    qvb_logger_printf_plain(lg.h, "plain%%");
    qvb_logger_printf_to(lg.h, five.c_str(), "only five");
    qvb_logger_indent(lg.h);
    qvb_logger_indent(lg.h);
    qvb_logger_printf_indented(lg.h, five.c_str(), "in");
    qvb_logger_outdent(lg.h);
    qvb_logger_outdent(lg.h);
    // One step back more than there were steps forward. The depth must stop at zero, so that "out"
    // is written without a tab.
    qvb_logger_outdent(lg.h);
    qvb_logger_printf_indented(lg.h, five.c_str(), "out");
    // The mask selects standard streams, and both destinations are files, so this text must not
    // appear in either.
    qvb_logger_printf_select(lg.h, 0, 2 | 4, "standard streams only");
    // The trace identifier is not tied to one logger, so it is cleared for the tests that follow.
    qvb_logger_set_traceid(nullptr);

    // The newline flag adds a line end to the printf forms, but "|no end|" and "plain%" run
    // straight on.
    EXPECT_EQ(kptest::filetext(five), "five 5\nall\n|no end|plain%\nonly five\n\t\tin\nout\n");
    // Time stamp (milliseconds of at most three digits), trace identifier, process id.
    std::string got = kptest::filetext(four);
    // "five 5" is missing because of its level. The two texts with a header each carry the full
    // one, "plain%" has none, and without the newline flag everything stands on one line.
    EXPECT_EQ(shape(got), "9-9-9T9:9:9.9Z [T:9](pid = 9) all9-9-9T9:9:9.9Z [T:9](pid = 9) |no end|plain%")
        << got;
    EXPECT_NE(got.find("(pid = " + std::to_string(getpid()) + ") all"), std::string::npos) << got;
    // The first '.' and the first 'Z' enclose the milliseconds of the first time stamp. shape()
    // hides their length, so it is checked here.
    size_t dot = got.find('.'), zone = got.find('Z');
    EXPECT_TRUE(dot != std::string::npos && zone > dot && zone - dot - 1 <= 3) << got;
}

TEST(QvbLogger, DestinationNamesAreUniqueAndOnlyExactStandardNamesAreStreams)
{
    kptest::tempdir dir;
    Logger lg("stdout", QVB_LOG_PID, 3);
    // Adding a name a second time is no error, but it changes nothing: the flags and the level of
    // the first stay.
    add(lg.h, "stdout", QVB_LOG_TIMESTAMP, 9);
    // The case differs, so this is taken for a file of that name and not for the stream.
    add(lg.h, "Stdout", 0, 0);
    int n = 0;
    for (qvb_log_dest *d = lg.h->dests; d != nullptr; d = d->next)
        n++;
    EXPECT_EQ(n, 2);
    // A new destination goes to the head of the list, so the one added last is found first.
    qvb_log_dest *file = lg.h->dests, *out = file->next;
    EXPECT_STREQ(file->file_name, "Stdout");
    EXPECT_EQ(file->std_name, nullptr);
    EXPECT_STREQ(out->std_name, "stdout");
    EXPECT_EQ(out->flags, (uint32_t)QVB_LOG_PID) << "the first flags stay";
    EXPECT_EQ(out->level, 3);

    // An empty name is enough to refuse the whole logger, and the result is null.
    EXPECT_EQ(qvb_logger_create("", 0, 0), nullptr);
    EXPECT_EQ(taken(qvb_logger_add_destination(nullptr, "x", 0, 0)),
              std::make_pair(23865, std::string("The QVB logger handle was not specified.")));
    EXPECT_EQ(taken(qvb_logger_add_destination(lg.h, "", 0, 0)),
              std::make_pair(23866, std::string("The QVB logger destination was not specified.")));
    EXPECT_EQ(taken(qvb_logger_set_level(lg.h, "nowhere", 1)),
              std::make_pair(23867, std::string("The qvb_logger_t destination 'nowhere' does not exist.")));
    EXPECT_EQ(taken(qvb_logger_add_flags(lg.h, "nowhere", 1)).first, 23867);
    EXPECT_EQ(taken(qvb_logger_check(nullptr)),
              std::make_pair(23868, std::string("The QVB logger handle is NULL.")));
    // Deleting an unknown name passes without an error, unlike setting its level or its flags.
    EXPECT_EQ(taken(qvb_logger_delete_destination(lg.h, "nowhere")).first, 0);
    EXPECT_EQ(taken(qvb_logger_delete_destination(lg.h, "Stdout")).first, 0);
    EXPECT_EQ(lg.h->dests, out);

    // A file that cannot be made is a failure of check, and a write skips it.
    add(lg.h, dir.file("no/such/folder.log"), 0, 0);
    // Adding this destination succeeded although its folder is missing. The failure comes up only
    // when check tries to make the file.
    EXPECT_EQ(
        taken(qvb_logger_check(lg.h)),
        std::make_pair(31653, "The log file '" + dir.file("no/such/folder.log") + "' could not be created."));
    // A null name stands for all destinations, where an unknown name would be an error.
    EXPECT_EQ(taken(qvb_logger_set_level(lg.h, nullptr, 7)).first, 0);
    for (qvb_log_dest *d = lg.h->dests; d != nullptr; d = d->next)
        EXPECT_EQ(d->level, 7);
}

TEST(QvbLogger, NewLogFilesAreOwnerWrittenGroupReadWhateverTheMaskAndLinksAreRefused)
{
    kptest::tempdir dir;
    // With a mask of 0 nothing is taken away from the mode the logger asks for, so a file opened
    // too widely would show. An ordinary mask could hide that.
    mode_t before = umask(0);
    {
        Logger wide(dir.file("wide.log"), 0, 0);
        add(wide.h, dir.file("narrow.log"), QVB_LOG_NARROW_MODE, 0);
        qvb_logger_printf_all(wide.h, "x");
    }
    // umask can be read only by setting it. This one call puts the old mask back and returns the
    // one in force, which must still be 0.
    EXPECT_EQ(umask(before), 0u) << "the process mask is left alone";
    for (const char *name : {"wide.log", "narrow.log"}) {
        struct stat st;
        ASSERT_EQ(stat(dir.file(name).c_str(), &st), 0) << name;
        // Both files must end with the same mode, with or without the narrow flag.
        EXPECT_EQ(st.st_mode & 07777, (mode_t)QVB_LOG_FILE_MODE) << name;
        EXPECT_EQ(kptest::filetext(dir.file(name)), "x");
    }

    std::ofstream(dir.file("target")) << "kept";
    // The link points at an existing file that the user may write, so only the logger's own
    // refusal can keep the text out of it.
    ASSERT_EQ(symlink(dir.file("target").c_str(), dir.file("link.log").c_str()), 0);
    Logger lg(dir.file("link.log"), 0, 0);
    EXPECT_EQ(taken(qvb_logger_check(lg.h)).first, 31653);
    qvb_logger_printf_all(lg.h, "written through a link");
    // The target is unchanged, so the write neither appended to it nor emptied it.
    EXPECT_EQ(kptest::filetext(dir.file("target")), "kept");
}

TEST(QvbLogger, LockFilesAreMadePrivateAndAMissingOneOnlyCostsTheLock)
{
    kptest::tempdir dir;
    Logger lg("stderr", 0, 0);
    add(lg.h, "stdout", 0, 0);
    qvb_logger_set_lock_file(lg.h, dir.file("std.lck").c_str());
    // One call without a destination name gives the same lock file to both streams, and each has
    // its own open descriptor.
    for (qvb_log_dest *d = lg.h->dests; d != nullptr; d = d->next) {
        EXPECT_GE(d->lock_fd, 0) << d->name;
        EXPECT_EQ(d->lock_path, dir.file("std.lck"));
    }
    struct stat st;
    ASSERT_EQ(stat(dir.file("std.lck").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, (mode_t)QVB_LOCK_FILE_MODE);

    // The capture has to be in place before the lock file is changed, since the notice about the
    // failure goes to standard error.
    kptest::fdcapture err(2, dir.file("stderr"));
    qvb_logger_set_lock_file(lg.h, dir.file("no/such/std.lck").c_str());
    qvb_logger_printf_to(lg.h, "stderr", "still written\n");
    std::string said = err.finish();
    EXPECT_NE(said.find("INFO: Cannot open the lock file for stderr (pid=" + std::to_string(getpid()) +
                        "). Lock is ignored.  " + dir.file("no/such/std.lck") + ": "),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("still written\n"), std::string::npos) << said;
    // The head of the list is stdout, which was added last. Its earlier lock is gone too, so the
    // failed path replaced the good one and the old lock was not kept.
    EXPECT_EQ(lg.h->dests->lock_fd, -1);
}

TEST(QvbLogger, TracesGoToTheDestinationsThatAskForThem)
{
    kptest::tempdir dir;
    std::string traces = dir.file("traces.log"), errors = dir.file("errors.log"),
                quiet = dir.file("quiet.log");
    // Three destinations at the same level differ only in their flags: one asks for traces, one
    // for errors at exit and one for nothing.
    Logger lg(traces, QVB_LOG_TRACES, 0);
    add(lg.h, errors, QVB_LOG_EXIT_ERRORS, 0);
    add(lg.h, quiet, 0, 0);
    errinfo *info = msg_create(4711, 0, "It broke: %s", STX_KIND_TEXT, "disk");
    qvb_err_t *err = qvb_err_create_with_info("f", QVB_COMP_LOGGER, QVB_ERR_SYSTEM, info);
    // The message object is freed right after the record is made, and its text is still expected
    // below. The record must therefore not depend on the caller's object.
    err_free(info);

    // An empty function name and a null one are both written as "NULL FUNC NAME".
    qvb_logger_entering(lg.h, "");
    qvb_logger_exiting(lg.h, "f", nullptr);
    // The same call is written in two ways: the trace gets one short line, and the error
    // destination gets the message text as well. The clean exit before it leaves nothing in the
    // error file.
    qvb_logger_exiting(lg.h, "f", err);
    qvb_logger_exiting(lg.h, nullptr, err);
    qvb_err_free(err);

    EXPECT_EQ(kptest::filetext(traces), "NULL FUNC NAME: Entering.\nf: Exiting.\nf: Exiting with an "
                                        "error.\nNULL FUNC NAME: Exiting with an error.\n");
    EXPECT_EQ(
        kptest::filetext(errors),
        "f: Exiting with error:\nIt broke: disk\nNULL FUNC NAME: Exiting with error:\nIt broke: disk\n");
    // The file was never made, which shows that adding a destination does not create it.
    EXPECT_FALSE(kptest::pathexists(quiet));
}

TEST(QvbLogger, MessageObjectsAndCallOutcomesAreWrittenAsText)
{
    kptest::tempdir dir;
    std::string path = dir.file("calls.log");
    Logger lg(path, QVB_LOG_NEWLINE, 5);
    errinfo *info = msg_create(4712, 0, "Cannot reach %s", STX_KIND_TEXT, "host");
    qvb_logger_error_line(lg.h, info);
    // Level 6 is above the destination's 5, so this call leaves no line, and the expected text
    // begins with "Cannot reach host" just once.
    qvb_logger_error_level(lg.h, 6, info);
    qvb_logger_call_started(lg.h, "zq_open");
    qvb_logger_call_finished(lg.h, "zq_open", info);
    qvb_logger_call_finished(lg.h, "zq_open", nullptr);
    qvb_err_t *err = qvb_err_create_with_info("g", QVB_COMP_LOGGER, QVB_ERR_SYSTEM, info);
    qvb_logger_print_err(lg.h, err);
    qvb_err_free(err);
    // The dump splits the code by decimal places: 25017 is type 2, severity 5 and number 17.
    info->code = 25017;
    qvb_err_dump(lg.h, info);

    // A destination that posts hands the object to the message system instead.
    kptest::fdcapture out(1, dir.file("stdout"));
    // Made after the capture has begun, so that what it posts to standard output lands in the
    // captured file.
    Logger posting("stdout", QVB_LOG_POST, 0);
    qvb_logger_error_line(posting.h, info);
    std::string posted = out.finish();
    err_free(info);
    EXPECT_EQ(kptest::filetext(path),
              "Cannot reach host\n"
              "Started to call the 'zq_open' function.\n"
              "The 'zq_open' function completed with an error: Cannot reach host\n"
              "The 'zq_open' function completed successfully.\n"
              "Cannot reach host\n"
              "Cannot reach host\n"
              "The error TYPE is 2, SEVERITY is 5, NUMBER is 17, errnum is 25017, errstr is "
              "'Cannot reach host'.\n");
    EXPECT_NE(posted.find("Cannot reach host"), std::string::npos) << posted;
}

TEST(QvbLogger, ConfigurationListingHidesPasswordValuesWhateverTheirCase)
{
    kptest::tempdir dir;
    std::string conf = dir.file("module.cfg"), log = dir.file("list.log");
    // The input has a comment, an empty line, a line of blanks and an indented entry. It also
    // spells the password names in several ways, and its last line has no equals sign.
    std::ofstream(conf)
        << "# comment\n\n   \n  user=bob\nPASSWORD=s1\ndbPassword=s2\nmy_pswd = s3\npasswd=s4\nplain\n";
    Logger lg(log, 0, 5);
    qvb_logger_print_config_file(lg.h, 0, conf.c_str());
    // Comments and blank lines are dropped, and leading blanks give way to one tab. The name is
    // kept up to the equals sign and what follows is replaced, so "my_pswd = s3" becomes "my_pswd
    // =******". The line without an equals sign is printed whole.
    EXPECT_EQ(kptest::filetext(log),
              "-- Configuration file: " + conf +
                  "\n\tuser=bob\n\tPASSWORD=******\n\tdbPassword=******\n\tmy_pswd =******\n"
                  "\tpasswd=******\n\tplain\n-- End of configuration file\n");

    // The unnamed stream is closed at the end of the statement, which leaves an empty file behind.
    std::ofstream(dir.file("empty.cfg")).flush();
    std::string out = dir.file("empty.log");
    Logger empty(out, QVB_LOG_NEWLINE, 1);
    qvb_logger_print_config_file(empty.h, 0, dir.file("empty.cfg").c_str());
    // An empty configuration file is reported as one that could not be read, and no heading or end
    // line is written.
    EXPECT_EQ(kptest::filetext(out),
              "Could not read the configuration file\nFailed to determine the size of the "
              "configuration file " +
                  dir.file("empty.cfg") + ". Verify that the configuration file is not empty.\n");
}

TEST(QvbLogger, ProductInformationNamesTheProductAndTheSystem)
{
    kptest::tempdir dir;
    std::string path = dir.file("info.log");
    Logger lg(path, QVB_LOG_NEWLINE, 5);
    qvb_logger_set_product_name_callback([] { return "Named by the caller"; });
    qvb_logger_print_product_info(lg.h);
    // A null callback brings back the built-in name. The log keeps both listings, so both names
    // are looked for in one text.
    qvb_logger_set_product_name_callback(nullptr);
    qvb_logger_print_product_info(lg.h);
    std::string text = kptest::filetext(path);
    // The lines are searched for as parts, and the one for the system stops after its label,
    // because the rest depends on the machine.
    for (const char *line :
         {"Product Information\n\tName:\tNamed by the caller\n\tArch:\tlinux86w\n\tBuild:\t20.2.0.0-54\n",
          "\tName:\tGarrison File-System Agent 20.2.0.0 54\n", "System Information\n\tOS:\t"})
        EXPECT_NE(text.find(line), std::string::npos) << line << " in " << text;
}

TEST(QvbErr, OneStaticRecordStandsForEveryLackOfMemory)
{
    qvb_err_t *a = qvb_err_create("qvb_alloc", QVB_COMP_UTIL, QVB_ERR_NOMEM);
    // The second creation writes into the same record, so the first pointer now shows the second
    // function and component too. A caller must use such a record before the next one is made.
    qvb_err_t *b = qvb_err_create("qvb_snprintf", QVB_COMP_LOGGER, QVB_ERR_NOMEM);
    EXPECT_EQ(a, &No_mem_err);
    EXPECT_EQ(a, b);
    EXPECT_STREQ(b->function, "qvb_snprintf");
    EXPECT_EQ(b->component, (uint64_t)QVB_COMP_LOGGER);
    EXPECT_EQ(b->is_static, 1);
    // There is no message object behind this record, so a caller must be ready for a null text.
    EXPECT_EQ(qvb_err_text(b), nullptr);
    // The record is not on the heap. Freeing it, even twice, only resets it, and the code is then
    // 0.
    qvb_err_free(a);
    qvb_err_free(b);
    EXPECT_EQ(No_mem_err.code, 0u);

    // errno is set right before the call because a record of the system kind picks it up when it
    // is created.
    errno = ENOENT;
    qvb_err_t *c = qvb_err_create("f", QVB_COMP_UTIL, QVB_ERR_SYSTEM);
    EXPECT_EQ(c->sys_errno, ENOENT);
    EXPECT_EQ(c->is_static, 0);
    EXPECT_EQ(qvb_err_dup(c), nullptr);
    qvb_err_free(c);
    qvb_err_free(nullptr);
}

TEST(QvbErr, ClassifyPicksErrorsAndServerFaults)
{
    // Split into type, severity and number, 3000 and 13999 have severity 3 and count. Severity 2
    // counts in 22001, of type 2, but not in 2000, of type 0. Severities 4 and 5 do not count, and
    // the negative code does.
    struct {
        int code, want;
    } cases[] = {{3000, 1}, {22001, 1}, {25010, 0}, {24000, 0}, {-13, 1}, {2000, 0}, {30001, 0}, {13999, 1}};
    for (const auto &c : cases) {
        errinfo *e = msg_create(1, 0, "x");
        e->code = c.code;
        EXPECT_EQ(qvb_err_classify(e), c.want) << c.code;
        err_free(e);
    }
    EXPECT_EQ(qvb_err_classify(nullptr), 0);
}

// Records far longer than a stream buffer go out in several system calls,
// so only the file's write lock keeps two writers' records apart. The
// parent holds that lock first and sees both writers wait for it.
TEST(QvbLogger, TwoProcessesWritingOneLogNeverMixTheirRecords)
{
    kptest::tempdir dir;
    const std::string path = dir.file("shared.log");
    const size_t Size = 256 * 1024;
    const int Count = 8;
    int held = open(path.c_str(), O_RDWR | O_CREAT, 0640);
    ASSERT_GE(held, 0);
    // Start and length stay 0, which for fcntl means the whole file, including whatever is added
    // to it later.
    struct flock lk = {};
    lk.l_type = F_WRLCK;
    lk.l_whence = SEEK_SET;
    // A lock of this kind belongs to the process and is not passed on by fork, so the children
    // have to wait for it like strangers.
    ASSERT_EQ(fcntl(held, F_SETLK, &lk), 0);
    struct stat st;
    ASSERT_EQ(fstat(held, &st), 0);

    // The pipe is a starting gate. Nothing is ever written to it; a read on it ends once no write
    // end is open any more.
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    pid_t writers[2];
    for (int w = 0; w < 2; w++) {
        writers[w] = fork();
        ASSERT_GE(writers[w], 0);
        if (writers[w] == 0) {
            // The child has to close its own copy of the write end, or its read would wait for
            // itself for ever.
            close(go[1]);
            char c;
            if (read(go[0], &c, 1) != 0) _exit(3);
            // The logger is made after the fork and behind the gate, so the two writers share no
            // handle and no lock.
            qvb_logger_t *lg = qvb_logger_create(path.c_str(), QVB_LOG_PID | QVB_LOG_NEWLINE, 0);
            if (lg == nullptr) _exit(4);
            std::string record(Size, w == 0 ? 'a' : 'b');
            for (int i = 0; i < Count; i++)
                qvb_logger_printf(lg, 0, "%s", record.c_str());
            qvb_logger_free(lg);
            // _exit ends the child without running the exit handlers or flushing the stream
            // buffers it took over from the test program.
            _exit(0);
        }
    }
    close(go[0]);
    close(go[1]); // both writers start now

    // Both writers wait for the lock, and nothing is written while it is held.
    std::string ino = ":" + std::to_string((unsigned long)st.st_ino) + " ";
    int waiting = 0, exited = 0;
    while (waiting < 2 && exited == 0) {
        // The table is read anew in each pass, so the count must start again. Lines with "->" are
        // requests that wait for a lock.
        waiting = 0;
        std::ifstream locks("/proc/locks");
        for (std::string line; std::getline(locks, line);)
            if (line.find("->") != std::string::npos && line.find(ino) != std::string::npos) waiting++;
        int status;
        // A writer that ends early would never show up as waiting, so this check keeps the loop
        // from running for ever. It also collects the child, which is why the test stops right
        // after the loop in that case.
        for (pid_t p : writers)
            if (waitpid(p, &status, WNOHANG) == p) exited++;
        if (waiting < 2) sched_yield();
    }
    ASSERT_EQ(exited, 0) << "a writer got through while the log was locked";
    // The end of the file is still at 0, so neither writer put down even a header before it had
    // the lock.
    EXPECT_EQ(lseek(held, 0, SEEK_END), 0);
    // Closing releases the lock and lets the writers go on. Closing any descriptor of this file in
    // the parent would do the same, so the file must not be opened and closed here earlier.
    close(held);

    for (pid_t p : writers) {
        int status = 0;
        ASSERT_EQ(waitpid(p, &status, 0), p);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    std::ifstream in(path);
    int seen[2] = {0, 0};
    for (std::string line; std::getline(in, line);) {
        // The header ends with ") ", and the record itself is made of one letter, so the first
        // match is the end of the header.
        size_t body = line.find(") ");
        ASSERT_NE(body, std::string::npos);
        std::string record = line.substr(body + 2);
        // A record that was cut off, or had a piece of another put into it, would not have exactly
        // this length.
        ASSERT_EQ(record.size(), Size);
        char c = record[0];
        ASSERT_TRUE(c == 'a' || c == 'b');
        ASSERT_EQ(record.find_first_not_of(c), std::string::npos) << "a record mixed with another";
        // The letter tells which child wrote the body, and the header must carry the process id of
        // that same child. This catches a header of one writer in front of the body of the other.
        ASSERT_EQ(line.substr(0, body + 2), "(pid = " + std::to_string(writers[c - 'a']) + ") ");
        seen[c - 'a']++;
    }
    // Eight whole records from each writer: none was lost or overwritten while the two took turns.
    EXPECT_EQ(seen[0], Count);
    EXPECT_EQ(seen[1], Count);
}
