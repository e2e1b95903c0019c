// The helpers of the backup and recovery commands: the child's error lines,
// the job identifier's check, the password's forms, the request copies, and
// the statuses the answers carry.
#include "agent/controller/BackupCommand.h"
#include "agent/controller/ControllerExceptions.h"
#include "agent/controller/JobFiles.h"
#include "agent/controller/RecoveryCommand.h"
#include "tests/support/tempdir.h"
#include "tests/support/textfiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace
{

TEST(JobFiles, TheChildsLinesLoseTheirBracketedTag)
{
    // A tag counts only when the bracket is the line's first character, and it reaches to the last
    // closing bracket: "[a] b ] c" leaves " c". What remains gets a newline unless it has one, and
    // if nothing remains the result is empty.
    struct {
        const char *line, *text;
    } cases[] = {
        {"[E1] a message", " a message\n"},
        {"[only a tag]", ""},
        {"no tag at all", "no tag at all\n"},
        {"[a] b ] c", " c\n"},
        {" [a] leading blank", " [a] leading blank\n"},
        {"[unclosed tag", "[unclosed tag\n"},
        {"[t] ends already\n", " ends already\n"},
        {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(childErrorText(c.line), c.text) << c.line;
    AgentErrorList errors;
    appendChildErrors({"[x]", "[y] kept", "plain"}, errors);
    // "[x]" leaves no text and so makes no entry; the other two keep their order, with " kept" in
    // front.
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors.front().typeName, "systemErr");
    EXPECT_EQ(errors.front().message, " kept\n");
}

// Hex digits and hyphens are accepted without regard to the grouping of a UUID, so "1" passes. The
// identifier becomes part of file names in tmp, so a slash or a dot is refused.
TEST(JobFiles, OnlyUuidTextNamesTheJobsFiles)
{
    for (const char *good : {"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", "ABCDEF", "1"})
        EXPECT_NO_THROW(checkJobIdentifier(good)) << good;
    for (const char *bad : {"", "../x", "a/b", "..", "0f1e 2d", "g", "abc.json", "a\nb"})
        EXPECT_THROW(checkJobIdentifier(bad), argsException) << bad;
    // All 65 characters are allowed ones, so the length alone must be the reason for the refusal.
    EXPECT_THROW(checkJobIdentifier(std::string(65, 'a')), argsException);
}

TEST(JobFiles, ThePasswordStaysAsGivenUnlessEnciphered)
{
    EXPECT_EQ(convertPassword("cmlnaHQ=", false, "tc"), "cmlnaHQ=");
    // Enciphered, but no trace context to decipher it with: passed on as received.
    EXPECT_EQ(convertPassword("cmlnaHQ=", true, ""), "cmlnaHQ=");
    // The trace context "tc" written twice, hashed to 64 hex digits.
    std::string key = kptest::command_output("printf %s 'tctc' | sha256sum | cut -c1-64");
    key.pop_back();
    // "right" and 11 zero bytes fill one block of 16, and with the raw iv in front the result is
    // 32 bytes, or 44 characters of Base64. The first 20 of those hold 15 bytes, too few even for
    // the iv.
    std::string cipher = kptest::command_output(
        "{ printf '000102030405060708090a0b0c0d0e0f' | xxd -r -p; { printf right; head -c 11 /dev/zero; } | "
        "openssl enc -aes-256-cbc -nopad -K " +
        key + " -iv 000102030405060708090a0b0c0d0e0f; } | base64 -w0");
    EXPECT_EQ(convertPassword(cipher, true, "tc"), "cmlnaHQ=");
    // Cut short, or no cipher block at all, it is refused.
    for (const std::string &bad : {cipher.substr(0, 20), std::string("cmlnaHQ="), std::string("")})
        EXPECT_THROW(convertPassword(bad, true, "tc"), argsException) << bad;
    // Under another trace context it never gives the password.
    try {
        // A wrong key yields arbitrary bytes, which may be refused or may pass as some other text,
        // so both outcomes are accepted.
        EXPECT_NE(convertPassword(cipher, true, "other"), "cmlnaHQ=");
    } catch (const argsException &) {
    }
}

TEST(JobFiles, ARequestCopyIsNewTheOwnersAloneAndHoldsNoPassword)
{
    kptest::tempdir dir;
    std::string path = dir.file("backup_1.json");
    // Passwords at the top, in an object and in an object inside an array, so that taking out only
    // the outer ones would fail.
    libcpp::JSONNode request(std::string(
        R"({"a": {"password": "secret", "b": [{"password": "s2", "traceContext": "tc"}]}, "password": "s3"})"));
    // With no mask in force the mode found below must come from writeRequestCopy itself. The mask
    // belongs to the whole process, so it is set again right after the call.
    umask(0);
    writeRequestCopy(request, path);
    umask(022);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string text = kptest::slurp(path);
    EXPECT_EQ(text.find("password"), std::string::npos) << text;
    EXPECT_NE(text.find("traceContext"), std::string::npos) << text;
    // The request itself keeps its members.
    EXPECT_NE(request.ToString(false).find("s3"), std::string::npos);
    // An existing file (or a link in its place) is never written through.
    EXPECT_THROW(writeRequestCopy(request, path), libcpp::JSONNode::JSONNodeException);
    std::string link = dir.file("recovery_1.json");
    // The link points at a file that does not exist. Opening through it would create that file,
    // which the last check rules out.
    ASSERT_EQ(symlink(dir.file("elsewhere").c_str(), link.c_str()), 0);
    EXPECT_THROW(writeRequestCopy(request, link), libcpp::JSONNode::JSONNodeException);
    EXPECT_NE(access(dir.file("elsewhere").c_str(), F_OK), 0);
}

TEST(JobFiles, TheStatusesOfTheAnswers)
{
    // Equal counts give 0, even 0 of 0. None of those requested gives 1, and any other mismatch
    // gives 2, including 3 reported for 2 requested.
    struct {
        size_t reported, requested;
        int status;
    } recovery[] = {{2, 2, 0}, {0, 0, 0}, {1, 2, 2}, {0, 2, 1}, {3, 2, 2}};
    for (const auto &c : recovery)
        EXPECT_EQ(RecoveryCommand::DetermineRecoveryStatus(c.reported, c.requested), c.status)
            << c.reported << "/" << c.requested;
    EXPECT_EQ(RecoveryCommand::Status2String(0), "SUCCESS");
    EXPECT_EQ(RecoveryCommand::Status2String(2), "FAILURE");
    // Case does not matter for "Full", and a cumulative level is folded into INCR.
    EXPECT_EQ(BackupCommand::ConvertBackupLevel("cumulative_incr"), "INCR");
    EXPECT_EQ(BackupCommand::ConvertBackupLevel("Full"), "FULL");
    // DetermineBackupStatus is called on an object, and an empty request is enough to build one.
    BackupCommand command{libcpp::JSONNode(std::string("{}"))};
    EXPECT_EQ(command.DetermineBackupStatus(2, 2), 0);
    EXPECT_EQ(command.DetermineBackupStatus(1, 2), 2);
    EXPECT_EQ(command.DetermineBackupStatus(0, 2), 1);
    EXPECT_EQ(command.DetermineBackupStatus(3, 2), 2);
    EXPECT_EQ(BackupCommand::Status2String(5), "SUCCESS_WITH_WARNINGS");
}

} // namespace
