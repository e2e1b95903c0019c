// The secret hand-over file: a round trip leaves nothing behind and the file
// never holds the clear text; a wrong key, a second read, a planted link, a
// folder or file others can write, and a bad mode each fail with their line.
#include "agentbase/agentbus/secret_handover.h"
#include "tests/support/fdcapture.h"
#include "tests/support/filetext.h"
#include "tests/support/tempdir.h"
#include "tests/support/textfiles.h"

#include <fstream>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// Drives both directions of the hand-over through one helper: mode 1 seals the buffer's text into
// a named file in a folder, and mode 0 opens that file back into the buffer and removes it. The
// tests write with this key, then read with it, with another key, or after altering the file, and
// compare the return code, the captured error line and the buffer. A result of 1 is success, while
// 0 and -1 are failures. The helper's captured output goes to a folder of its own, so it never
// mixes with the hand-over files.
const char key[] = "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";

struct outcome {
    int result;
    std::string printed; // standard error
    std::string secret;  // what the buffer holds afterwards
};

// Runs one call on a fresh buffer. For a write, secret is the input; for a read the tests pass it
// empty, so text found in outcome.secret afterwards must have come from the file.
outcome handover(kptest::tempdir &log, const char *k, std::string secret, const char *name, int mode,
                 const std::string &folder)
{
    std::vector<char> buf(SECRET_HANDOVER_BUFFER, 0);
    // The terminating zero is copied as well, so secret must be shorter than
    // SECRET_HANDOVER_BUFFER; a longer one would run past the vector.
    memcpy(buf.data(), secret.c_str(), secret.size() + 1);
    kptest::fdcapture err(2, log.path() + "/stderr");
    int r = secret_handover_file(k, buf.data(), name, mode, folder.c_str());
    // The members are evaluated left to right after the call has returned, so the capture holds
    // its whole error output. The string ends at the buffer's first zero byte: an empty secret
    // here means that byte is zero.
    return {r, err.finish(), std::string(buf.data())};
}

// An empty part is found in any text, so a check for absence has to leave that case out.
bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

} // namespace

TEST(secret_handover, a_round_trip_gives_the_secret_back_and_leaves_no_file)
{
    kptest::tempdir dir, log;
    std::string path = dir.path() + "/4711";
    // A usual, an empty and a long secret share one file name; this works because the read at the
    // end of each round removes the file before the next write.
    for (const std::string &secret :
         {std::string("pass word!"), std::string(), std::string(SECRET_HANDOVER_BUFFER / 2 - 17, 'p')}) {
        outcome w = handover(log, key, secret, "4711", 1, dir.path());
        ASSERT_EQ(w.result, 1) << w.printed;
        // Two digits stand for each stored byte: the ten characters of "pass word!" give 2 * (1 +
        // 12 + 10 + 16) = 78 digits, and the empty secret still gives 58.
        std::string stored = kptest::filetext(path);
        EXPECT_FALSE(stored.empty());
        // Format byte, nonce, the sealed secret and its tag, in hexadecimal.
        EXPECT_EQ(stored.size(), 2 * (1 + 12 + secret.size() + 16));
        EXPECT_EQ(stored.find_first_not_of("0123456789abcdef"), std::string::npos) << stored;
        if (!secret.empty()) {
            EXPECT_FALSE(contains(stored, secret));
        }
        // lstat looks at the name itself, so a link left in its place would not pass for the file.
        // The mask 07777 also brings in the set-id and sticky bits, which must be clear.
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);

        outcome r = handover(log, key, "", "4711", 0, dir.path());
        EXPECT_EQ(r.result, 1) << r.printed;
        EXPECT_EQ(r.secret, secret);
        EXPECT_FALSE(kptest::pathexists(path));
    }
    // Gone after one read.
    outcome again = handover(log, key, "", "4711", 0, dir.path());
    EXPECT_EQ(again.result, -1);
    EXPECT_TRUE(contains(again.printed, "Critical error: file is not present " + path + "\n"))
        << again.printed;
}

TEST(secret_handover, a_wrong_or_missing_key_fails_and_the_file_is_gone)
{
    kptest::tempdir dir, log;
    std::string path = dir.path() + "/12";
    struct {
        const char *readkey;
    } cases[] = {{"another key"}, {""}, {nullptr}};
    // Each round needs a new write, because the failed read before it has already removed the
    // file.
    for (const auto &t : cases) {
        ASSERT_EQ(handover(log, key, "secret", "12", 1, dir.path()).result, 1);
        outcome r = handover(log, t.readkey, "", "12", 0, dir.path());
        // Either failure code is accepted on reading with a bad key; the write without a key
        // further down must give exactly 0.
        EXPECT_LE(r.result, 0) << (t.readkey ? t.readkey : "null");
        EXPECT_EQ(r.secret, "");
        EXPECT_TRUE(contains(r.printed, "Critical error: Failed to set mode 0 for " + path + " : "))
            << r.printed;
        EXPECT_FALSE(kptest::pathexists(path));
    }
    // Nothing is written without a key.
    outcome w = handover(log, "", "secret", "12", 1, dir.path());
    EXPECT_EQ(w.result, 0);
    EXPECT_TRUE(contains(w.printed, "Critical error: Failed to set mode 1 for " + path + " : ")) << w.printed;
    EXPECT_FALSE(kptest::pathexists(path));
}

TEST(secret_handover, a_damaged_file_is_refused_and_removed)
{
    kptest::tempdir dir, log;
    std::string path = dir.path() + "/7";
    // The texts are no bytes at all, an odd number of digits, characters that are not hexadecimal,
    // and 16 well-formed bytes, fewer than the 29 that even an empty secret takes up.
    for (const char *text : {"", "abc", "zz", "00112233445566778899aabbccddeeff"}) {
        {
            std::ofstream(path) << text;
        }
        // The mode has to be 0600, as a file others may read is turned away for that alone and its
        // content would not be put to the test.
        chmod(path.c_str(), 0600);
        outcome r = handover(log, key, "", "7", 0, dir.path());
        EXPECT_LE(r.result, 0) << text;
        EXPECT_EQ(r.secret, "") << text;
        EXPECT_FALSE(kptest::pathexists(path)) << text;
    }
}

// A file changed anywhere, cut, or made longer is refused, never read as
// another secret, and removed.
TEST(secret_handover, a_changed_or_cut_file_is_refused_and_removed)
{
    kptest::tempdir dir, log;
    std::string path = dir.path() + "/21";
    ASSERT_EQ(handover(log, key, "appliance pass word", "21", 1, dir.path()).result, 1);
    const std::string sealed = kptest::filetext(path);
    ASSERT_EQ(unlink(path.c_str()), 0);
    // Puts '1' where there was '0' and '0' where there was anything else, so the digit always
    // changes and the text stays hexadecimal. The refusal then comes from the changed value and
    // not from the digit check.
    auto flip = [&](size_t at) {
        std::string t = sealed;
        t[at] = t[at] == '0' ? '1' : '0';
        return t;
    };
    // The 19 characters of the secret make 96 digits: 0-1 the format byte, 2-25 the nonce, 26-63
    // the secret, 64-95 the tag. Cutting 32 digits leaves 32 bytes, still above the minimum of 29,
    // so length alone does not give that case away.
    struct {
        const char *what;
        std::string text;
    } cases[] = {
        {"format byte", flip(1)},
        {"nonce", flip(2 + 5)},
        {"secret", flip(2 + 24 + 3)},
        {"tag", flip(sealed.size() - 1)},
        {"last byte cut", sealed.substr(0, sealed.size() - 2)},
        {"tag cut away", sealed.substr(0, sealed.size() - 32)},
        {"a byte more", sealed + "00"},
        {"twice the text", sealed + sealed},
        {"longer than any secret", sealed + std::string(2 * SECRET_HANDOVER_BUFFER, '0')},
    };
    for (const auto &t : cases) {
        {
            std::ofstream(path) << t.text;
        }
        chmod(path.c_str(), 0600);
        outcome r = handover(log, key, "", "21", 0, dir.path());
        EXPECT_LE(r.result, 0) << t.what;
        EXPECT_EQ(r.secret, "") << t.what;
        // The message is the one for a failed opening, not "Failed to read file", which shows that
        // the file passed the permission check and was refused for its content.
        EXPECT_TRUE(contains(r.printed, "Critical error: Failed to set mode 0 for " + path + " : "))
            << t.what << ": " << r.printed;
        EXPECT_FALSE(kptest::pathexists(path)) << t.what;
    }
    // The file as written still opens.
    {
        std::ofstream(path) << sealed;
    }
    chmod(path.c_str(), 0600);
    outcome r = handover(log, key, "", "21", 0, dir.path());
    // Same way of rewriting the file, but unchanged text: the refusals above are therefore due to
    // the changes and not to the file having been put back by hand.
    EXPECT_EQ(r.result, 1) << r.printed;
    EXPECT_EQ(r.secret, "appliance pass word");
}

TEST(secret_handover, links_and_files_or_folders_others_may_write_are_refused)
{
    kptest::tempdir dir, log;
    std::string path = dir.path() + "/9";
    std::string target = dir.path() + "/elsewhere";
    {
        std::ofstream(target) << "keep";
    }
    // A planted link: the writer replaces the link and leaves its target alone.
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    ASSERT_EQ(handover(log, key, "secret", "9", 1, dir.path()).result, 1);
    EXPECT_EQ(kptest::filetext(target), "keep");
    struct stat st;
    // With stat the link would be followed and its target reported as a regular file; lstat shows
    // that the link itself was replaced.
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));

    // A file that others may read is not taken, and is removed.
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    outcome r = handover(log, key, "", "9", 0, dir.path());
    EXPECT_EQ(r.result, -1);
    EXPECT_TRUE(contains(r.printed, "Critical error: Failed to read file " + path + "\n")) << r.printed;
    EXPECT_FALSE(kptest::pathexists(path));

    // A link to a good file is not followed on reading either.
    ASSERT_EQ(handover(log, key, "secret", "real", 1, dir.path()).result, 1);
    ASSERT_EQ(symlink((dir.path() + "/real").c_str(), path.c_str()), 0);
    // Only the link is removed. The file it points to stays, although its key and mode would have
    // let it be read under its own name.
    EXPECT_EQ(handover(log, key, "", "9", 0, dir.path()).result, -1);
    EXPECT_FALSE(kptest::pathexists(path));
    EXPECT_TRUE(kptest::pathexists(dir.path() + "/real"));

    // A folder that others may write: nothing is written or read there.
    std::string open = dir.path() + "/open";
    ASSERT_EQ(mkdir(open.c_str(), 0777), 0);
    // mkdir's mode is reduced by the umask, for example 0777 to 0755 under 022, so the write bits
    // for others must be set separately.
    ASSERT_EQ(chmod(open.c_str(), 0777), 0);
    outcome w = handover(log, key, "secret", "9", 1, open);
    EXPECT_EQ(w.result, -1);
    EXPECT_TRUE(contains(w.printed, "Critical error: Failed to write  into file " + open + "/9\n"))
        << w.printed;
    EXPECT_FALSE(kptest::pathexists(open + "/9"));
}

TEST(secret_handover, another_mode_touches_nothing)
{
    kptest::tempdir dir, log;
    outcome r = handover(log, key, "secret", "5", 2, dir.path());
    EXPECT_EQ(r.result, -1);
    EXPECT_TRUE(contains(r.printed, "Critical error: Invalid mode\n")) << r.printed;
    // The listing includes dot files, so a leftover temporary file would show too. It can be empty
    // only because the captured error output lies in log.
    EXPECT_EQ(kptest::command_output("ls -A " + dir.path()), "");
}

TEST(secret_handover, the_tmp_folder_is_the_installations)
{
    kptest::tempdir root;
    std::string tmp = root.path() + "/tmp";
    ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
    // The folder is not an argument here: it is found as "tmp" below this variable, which must be
    // set before the first call.
    setenv("BXR_DIR_PATH", root.path().c_str(), 1);
    char buf[SECRET_HANDOVER_BUFFER] = "in the tmp folder";
    EXPECT_EQ(secret_handover_tmpfile(key, buf, "31", 1), 1);
    EXPECT_TRUE(kptest::pathexists(tmp + "/31"));
    // Clears the text first, so that the comparison below can succeed only if the read filled the
    // buffer.
    memset(buf, 0, sizeof buf);
    EXPECT_EQ(secret_handover_tmpfile(key, buf, "31", 0), 1);
    EXPECT_STREQ(buf, "in the tmp folder");
    EXPECT_FALSE(kptest::pathexists(tmp + "/31"));
    // The environment belongs to the whole process; left set, the variable would point later tests
    // at a removed folder.
    unsetenv("BXR_DIR_PATH");
}

TEST(secret_handover, keys_are_fresh_and_travel_in_the_environment_once)
{
    // A key is 64 digits and a terminating zero, so 65 bytes are the least that will do and 64
    // must be refused.
    char a[65], b[65], small[64];
    ASSERT_TRUE(secret_handover_new_key(a, sizeof a));
    ASSERT_TRUE(secret_handover_new_key(b, sizeof b));
    EXPECT_FALSE(secret_handover_new_key(small, sizeof small));
    EXPECT_EQ(strlen(a), 64u);
    EXPECT_EQ(std::string(a).find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_STRNE(a, b);

    setenv(SECRET_HANDOVER_KEY_ENV, a, 1);
    char got[65];
    ASSERT_TRUE(secret_handover_take_env_key(got, sizeof got));
    EXPECT_STREQ(got, a);
    // Taking the key also removes the variable, so child processes started later do not inherit it
    // and a second take fails.
    EXPECT_EQ(getenv(SECRET_HANDOVER_KEY_ENV), nullptr);
    EXPECT_FALSE(secret_handover_take_env_key(got, sizeof got));
}
