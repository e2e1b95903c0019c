// Where the records of a recovery write: a request record's folder below the
// destination (an image asset mapped below the source path, refused with
// ARF0006 when it lies elsewhere or climbs out with ".."), a job's restore
// target (trailing slashes folded, the asset's own path without a
// destination), the destinations of a job's selected files with their
// renames, and the stream-count limit and closing summary of a run.
#include "agent/recover/BackupPreparation.h"
#include "agent/recover/RecoverUtilities.h"
#include "agent/recover/RecoveryJobs.h"
#include "agent/recover/RequestBatches.h"
#include "bxr/libasm/asm_t.h"
#include "tests/support/fdcapture.h"
#include "tests/support/tempdir.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace
{

std::string argument(const ErrorAlert &a, const char *name)
{
    for (uint64_t i = 0; i < a.count; i++)
        if (strcmp(a.arguments[i].argumentName, name) == 0) return a.arguments[i].argumentValue;
    return "<none>";
}

TEST(RecoveryDestinations, ARequestRecordIsPlacedBelowTheDestination)
{
    kptest::tempdir dir;
    const std::string restore = dir.file("restore");
    // With source "/data" and asset "/data/projects", the rest "/projects" goes below the
    // destination and gets one closing slash. "/data/../../etc" also begins with "/data", so
    // comparing prefixes would not be enough to refuse it. A file-level record skips the
    // comparison: "/anything" is accepted for "/data". Without a destination the asset's own path
    // is the target, even outside the source path; that asset lies in the temporary folder because
    // the call creates the target on disk.
    struct {
        const char *what;
        bool fileLevel;
        std::string destination, source, asset;
        bool ok;
        std::string target; // "" when refused
    } cases[] = {
        {"an image below the source path", false, restore, "/data", "/data/projects", true,
         restore + "/projects/"},
        {"trailing slashes of the destination", false, restore + "//", "/data", "/data/projects", true,
         restore + "/projects/"},
        {"the source path itself", false, restore, "/data", "/data", true, restore + "/"},
        {"an image of another folder", false, restore, "/data", "/other", false, ""},
        {"an image whose rest climbs out", false, restore, "/data", "/data/../../etc", false, ""},
        {"a file-level record", true, restore + "///", "/data", "/anything", true, restore + "/"},
        {"no destination", false, "", "/x", dir.file("asset"), true, dir.file("asset") + "/"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh record for each case, so that neither an alert nor a target path from the case
        // before can satisfy the checks.
        recover_chunked_asset_info r;
        r.backup.backupTime = "1798639541";
        r.backup.assetName = ustring(c.asset);
        r.options.fileLevel = c.fileLevel;
        EXPECT_EQ(buildRecoveryPathname(r, ustring(c.destination), c.source), c.ok);
        if (c.ok) {
            // The result comes back in the record itself: its options now hold the finished target
            // path, and the folder already exists when the call returns.
            EXPECT_EQ(r.options.targetPath.tostdstring(), c.target);
            EXPECT_TRUE(fs::is_directory(c.target));
            EXPECT_STREQ(r.result.alert.errorCode, "");
        } else {
            EXPECT_STREQ(r.result.alert.errorCode, "ARF0006");
            EXPECT_EQ(argument(r.result.alert, "pathName"), c.source);
            // The alert names the asset with a slash appended, while the source path is given as
            // it was passed in.
            EXPECT_EQ(argument(r.result.alert, "assetName"), c.asset + "/");
        }
    }
    EXPECT_FALSE(fs::exists(dir.file("etc")));
}

TEST(RecoveryDestinations, ADestinationThatCannotBeMadeFailsWithItsAlert)
{
    kptest::tempdir dir;
    // A regular file stands where a parent folder would be needed. Creating a folder below it
    // fails for any user, root included, which a test based on permissions could not promise.
    std::string blocker = dir.file("file");
    FILE *f = fopen(blocker.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    recover_chunked_asset_info r;
    r.backup.assetName = "/data";
    r.options.fileLevel = true;
    EXPECT_FALSE(buildRecoveryPathname(r, ustring(blocker + "/below"), "/data"));
    EXPECT_STREQ(r.result.alert.errorCode, "ARF0010");
    // The path in the alert already has its closing slash, so it is the normalized target that is
    // reported and not the text the caller gave.
    EXPECT_EQ(argument(r.result.alert, "targetPath"), blocker + "/below/");

    // The job variant signals the failure through its return value alone. A caller that wants an
    // alert for the user has to fill it in itself.
    RecoveryJob job;
    job.options.targetPath = ustring(blocker + "/below");
    EXPECT_FALSE(createRestoreTarget(job));
    EXPECT_STREQ(job.result.alert.errorCode, "") << "the job's alert is left as it was";
}

TEST(RecoveryDestinations, AJobsRestoreTargetEndsInOneSlash)
{
    kptest::tempdir dir;
    // There is no source path here: the asset's name matters just when the destination is empty,
    // and "/data" leaves no trace in the first two targets.
    struct {
        std::string destination, asset, target;
    } cases[] = {
        {dir.file("restore") + "///", "/data", dir.file("restore") + "/"},
        {dir.file("plain"), "/data", dir.file("plain") + "/"},
        {"", dir.file("asset"), dir.file("asset") + "/"},
    };
    for (auto &c : cases) {
        RecoveryJob job;
        job.backup.assetName = ustring(c.asset);
        job.options.targetPath = ustring(c.destination);
        EXPECT_TRUE(createRestoreTarget(job)) << c.destination;
        // The job's target path is rewritten in place, so later steps can append to it without
        // adding a slash.
        EXPECT_EQ(job.options.targetPath.tostdstring(), c.target);
        EXPECT_TRUE(fs::is_directory(c.target));
    }
}

TEST(RecoveryDestinations, ExistingDestinationsOfAJobAreRenamedUnlessOverwrittenOrRestoredToTheSource)
{
    kptest::tempdir dir;
    // The folder and the file a.txt are present before any mapping, while new.txt is left out;
    // whether a destination exists is what decides about the rename.
    fs::create_directories(dir.file("r/data/folder"));
    FILE *f = fopen(dir.file("r/data/a.txt").c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    // The new name is the old path, then the backup time, then the stamp, joined by hyphens: a.txt
    // of backup 42 becomes "a.txt-42-Dec16113045". The suffix follows the extension, and folders
    // are treated like files. Either flag, overwrite or restoreToSource, is enough to keep the
    // plain name.
    struct {
        const char *what;
        bool overwrite, toSource;
        const char *source;
        std::string expected;
    } cases[] = {
        {"an existing file", false, false, "/data/a.txt", dir.file("r/data/a.txt") + "-42-Dec16113045"},
        {"an existing folder", false, false, "/data/folder", dir.file("r/data/folder") + "-42-Dec16113045"},
        {"a new file", false, false, "/data/new.txt", dir.file("r/data/new.txt")},
        {"overwrite", true, false, "/data/a.txt", dir.file("r/data/a.txt")},
        {"restore to the source", false, true, "/data/a.txt", dir.file("r/data/a.txt")},
    };
    for (auto &c : cases) {
        // Two jobs select the same file from different backups. With a shared stamp, the backup
        // time is what keeps their renamed copies from colliding.
        std::vector<RecoveryJob> jobs(2);
        for (size_t j = 0; j < jobs.size(); j++) {
            RecoveryJob &job = jobs[j];
            job.backupTime = j == 0 ? "42" : "43";
            // The target carries its closing slash, the form createRestoreTarget leaves behind.
            // "/data/a.txt" then lands at r/data/a.txt, with its full path kept below the target.
            job.options.targetPath = ustring(dir.file("r") + "/");
            job.options.renameStamp = "Dec16113045";
            job.options.overwrite = c.overwrite;
            job.options.restoreToSource = c.toSource;
            file_index_file_location entry{ustring(c.source), false, 0, 0};
            job.fileLocations.push_back(entry);
        }
        mapJobDestinations(jobs);
        EXPECT_EQ(jobs[0].fileLocations[0].path.tostdstring(), c.expected) << c.what;
        // The second job's name is derived from the first by turning "-42-" into "-43-". Where no
        // rename is expected nothing is found, and both jobs must then map to the very same path.
        std::string second = c.expected;
        size_t at = second.find("-42-");
        if (at != std::string::npos) second.replace(at, 4, "-43-");
        EXPECT_EQ(jobs[1].fileLocations[0].path.tostdstring(), second)
            << c.what << ": each with its own backup time";
    }
}

TEST(RecoveryDestinations, TheStreamCountIsLimitedToTheItemsAndToEight)
{
    kptest::tempdir dir;
    // The result is the smallest of the wish, the item count and eight, but at least one: 20
    // wished for 3 items gives 3, 12 for 100 gives 8, and 4 for no items still gives 1. Zero and
    // negative wishes also end at 1, which is announced as single stream mode.
    struct {
        int32_t count;
        int64_t items;
        int32_t expected;
        const char *line;
    } cases[] = {
        {20, 3, 3, "multi stream mode. The stream count is 3."},
        {0, 5, 1, "single stream mode. The stream count is 1."},
        {-4, 5, 1, "single stream mode"},
        {12, 100, 8, "The stream count is 8."},
        {4, 0, 1, "single stream mode"},
        {2, 5, 2, "The stream count is 2."},
    };
    for (auto &c : cases) {
        int32_t count = c.count;
        kptest::fdcapture err(2, dir.file("err"));
        kptest::fdcapture out(1, dir.file("out"));
        clamp_stream_count(count, c.items);
        // The text of both descriptors is joined, so the check does not depend on which of them
        // carries the message.
        std::string text = out.finish() + err.finish();
        EXPECT_EQ(count, c.expected) << c.count << " for " << c.items;
        EXPECT_NE(text.find(c.line), std::string::npos) << text;
    }
}

TEST(RecoveryDestinations, TheSummaryOfARunWithinOneSecondShowsOneSecondInTheTotalAndTheDuration)
{
    kptest::tempdir dir;
    for (bool success : {true, false}) {
        RecoveryResult r;
        r.dataTransferred = 4096;
        // Starting an hour ahead makes the elapsed time negative, whatever the speed of the
        // machine. This reaches the lower bound of one second without relying on how fast the call
        // runs.
        const int64_t start = (int64_t)time(nullptr) + 3600; // later than any end: no measurable time
        kptest::fdcapture err(2, dir.file("err"));
        kptest::fdcapture out(1, dir.file("out"));
        // The return value follows the success flag passed in, and the times and duration are
        // filled in for a failed run too.
        EXPECT_EQ(print_recovery_summary(success, r, start), success ? 0 : -1);
        std::string text = out.finish() + err.finish();
        EXPECT_EQ(r.duration, 1u) << "the duration is the total printed";
        EXPECT_EQ(r.startTime.tostdstring(), std::to_string(start));
        EXPECT_FALSE(r.endTime.empty());
        EXPECT_NE(text.find("0 hours 00 minutes 01 seconds"), std::string::npos) << text;
        EXPECT_NE(text.find("data transferred: 4096"), std::string::npos) << text;
        EXPECT_NE(text.find(success ? "recovery of file based backup is completed"
                                    : "Unable to perform recovery of file based backup"),
                  std::string::npos)
            << text;
    }
}

TEST(RecoveryDestinations, TheConfirmationAnswersYesAndLeavesItsValues)
{
    kptest::tempdir dir;
    // Both numbers and the default answer "n" are handed over to show that none of them influences
    // the answer: the integers keep their values and the reply is still "yes".
    int a = 5, b = 6;
    kptest::fdcapture err(2, dir.file("err"));
    kptest::fdcapture out(1, dir.file("out"));
    EXPECT_STREQ(auto_answer_yes("Total estimated disk space needed for recover is 2 MB.", &a, &b,
                                 "Proceed with recover command at this time?", "n"),
                 "yes");
    std::string text = out.finish() + err.finish();
    EXPECT_EQ(a, 5);
    EXPECT_EQ(b, 6);
    EXPECT_NE(text.find("Total estimated disk space needed for recover is 2 MB."), std::string::npos) << text;
    // The estimate is printed but the question is not, since nobody is asked.
    EXPECT_EQ(text.find("Proceed"), std::string::npos);
}

} // namespace

namespace
{

TEST(RecoveryDestinations, PathsToRecoverAreMadeFullAndCanonicalWithinTheBuffer)
{
    kptest::tempdir dir;
    // The working folder is a shared buffer that the test overwrites directly. Both path functions
    // put their result into one other shared buffer, so a result has to be read before the next
    // call replaces it.
    char *cwd = asm_cwd_buf();
    strcpy(cwd, "/home/user/");
    EXPECT_TRUE(make_full_path("docs//a/./b.txt"));
    EXPECT_STREQ(recover_path_buffer(), "/home/user/docs/a/b.txt");
    EXPECT_TRUE(make_canonical_path("rel/x"));
    EXPECT_STREQ(recover_path_buffer(), "/home/user/rel/x");
    // An absolute path ignores the working folder; its doubled slashes, "." parts and closing
    // slash are removed.
    EXPECT_TRUE(make_canonical_path("/abs//y/./z/"));
    EXPECT_STREQ(recover_path_buffer(), "/abs/y/z");

    // The longest path that fits has 12287 characters, which leaves one byte of 12288 for the
    // terminator. A folder of 12280 plus a name of 7 is exactly 12287 and passes; with a name of
    // 10 it is 12290 and fails.
    struct {
        size_t folder, name;
        bool absolute, ok;
        const char *line;
    } cases[] = {
        {12280, 10, false, false, ": file name too long"},
        {12280, 7, false, true, nullptr},
        {0, 12288, true, false, ": file name too long"},
        {0, 12287, true, true, nullptr},
    };
    for (auto &c : cases) {
        // The test for zero keeps the unsigned subtraction from wrapping round to a huge length; a
        // folder size of 0 gives "/". These folders have no closing slash, and the lengths
        // expected below show that none is added when joining, so the working folder must bring
        // its own.
        std::string folder = "/" + std::string(c.folder > 0 ? c.folder - 1 : 0, 'f');
        strcpy(cwd, folder.c_str());
        std::string name = c.absolute ? "/" + std::string(c.name - 1, 'n') : std::string(c.name, 'n');
        // A marker text in the buffer reveals whether a refused path wrote anything there.
        strcpy(recover_path_buffer(), "before");
        kptest::fdcapture err(2, dir.file("err"));
        kptest::fdcapture out(1, dir.file("out"));
        bool ok = make_canonical_path(name.c_str());
        std::string text = out.finish() + err.finish();
        EXPECT_EQ(ok, c.ok) << c.folder << " + " << c.name;
        if (c.ok) {
            EXPECT_EQ(strlen(recover_path_buffer()), c.absolute ? c.name : c.folder + c.name);
        } else {
            // The expected line is null for the cases that pass, so it may be read just in this
            // branch. The output is cut to 200 characters because it can hold a path of some
            // twelve thousand.
            EXPECT_NE(text.find(c.line), std::string::npos) << text.substr(0, 200);
            EXPECT_STREQ(recover_path_buffer(), "before") << "a path that does not fit leaves the buffer";
        }
    }
}

} // namespace
