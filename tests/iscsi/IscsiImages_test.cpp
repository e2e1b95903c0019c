// The served disk: parent paths from parent locators (and those refused),
// a chain of local images read back through the merged stream byte for
// byte, and the disk map with its password.
#include "agent/backup/vhdx/VhdxMergeStream.h"
#include "agentbase/appcommon/AgentStringCrypt.h"
#include "iscsi/IscsiTarget.h"
#include "liblocal/kp_numtext.h"
#include "liblocal/kp_rapcrypt.h"
#include "tests/iscsi/targetfixture.h"
#include "tests/support/tempdir.h"

#include <fstream>
#include <gtest/gtest.h>
#include <pwd.h>

using namespace iscsitest;

namespace
{

// Follows an image from its parent locator to the bytes that are served, then turns to the disk
// map and its password. The first test checks the joining of paths as text alone; the served-disk
// tests write real images below a temporary folder, open them through Served and read the merged
// stream to its end. Failures of the target's functions are captured as text by failure_of, where
// an empty string means success. The map tests load the file into a connection first and ask for
// the password afterwards, since the two steps can fail separately.
TEST(IscsiParentPath, LocatorsBelowTheRootAreJoinedAndOthersRefused)
{
    struct row {
        // An empty expected string means that the locator is refused.
        const char *leaf, *locator, *expected;
    };
    // In the first row the two ".." take c and b off the leaf's folder /r/a/b/c, which leaves /r/a
    // for x/y/p.vhdx. With three folders in the tail, the third row expects the backslash between
    // x and y to stay. A leaf with a drive letter keeps backslashes throughout.
    const row rows[] = {
        {"/r/a/b/c/leaf.vhdx", "..\\..\\x\\y\\p.vhdx", "/r/a/x/y/p.vhdx"},
        {"/r/a/b/c/leaf.vhdx", "..\\..\\p.vhdx", "/r/a/p.vhdx"},
        {"/r/a/b/c/leaf.vhdx", "..\\..\\x\\y\\z\\p.vhdx", "/r/a/x\\y/z/p.vhdx"},
        {"C:\\r\\a\\b\\c\\leaf.vhdx", "..\\..\\x\\y\\p.vhdx", "C:\\r\\a\\x\\y\\p.vhdx"},
        // Climbing out of the root, an absolute tail, empty or dot components.
        {"/r/a/b/c/leaf.vhdx", "..\\..\\..\\x\\p.vhdx", ""},
        {"/r/a/b/c/leaf.vhdx", "xxxxxx../../etc/passwd", ""},
        {"/r/a/b/c/leaf.vhdx", "xxxxxx/etc/passwd", ""},
        {"/r/a/b/c/leaf.vhdx", "..\\..\\x\\.\\p.vhdx", ""},
        {"/r/a/b/c/leaf.vhdx", "..\\..\\", ""},
        {"/r/a/b/c/leaf.vhdx", "..\\..", ""},
        // A leaf too shallow to have a root.
        {"/b/leaf.vhdx", "..\\..\\x\\p.vhdx", ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.leaf) + " + " + r.locator);
        EXPECT_EQ(iscsi_parent_path(r.leaf, r.locator), r.expected);
    }
}

// A context of type 1 over the listed image, opened as the start-up opens it.
struct Served {
    iscsi_connection c;
    std::string error; // the text of the failure that stopped the opening; "" when none did
    explicit Served(const std::string &leaf)
    {
        c.opts.type = ISCSI_SRC_CIFS;
        // The four steps depend on this order, and the first failure ends the sequence with its
        // text in error. Only the leaf is added here; parents are found while the images are
        // opened.
        error = iscsitest::failure_of([&] {
            add_image_file(&c, leaf.c_str());
            bxriscsi_dfa_init(&c, "127.0.0.1", "None", "pw", 1, 1, "cifs", "unit", "", nullptr);
            open_image_handle(&c, leaf.c_str());
            create_image_steam(&c);
        });
    }
    // A failed opening does not stop the constructor from completing, so this also releases
    // whatever a partly opened chain holds.
    ~Served() { release_images(&c); }
};

std::vector<uint8_t> read_disk(Stream *s)
{
    std::vector<uint8_t> out(size_t(s->GetLength()));
    size_t at = 0;
    s->SetPosition(0);
    while (at < out.size()) {
        // Short reads are accepted and the loop goes on from where they ended. A length of 70000
        // is asked for as 65536 and then 4464 bytes.
        int32_t n = s->Read(out.data() + at, 0, int32_t(std::min<size_t>(out.size() - at, 65536)));
        if (n <= 0) break;
        at += size_t(n);
    }
    // Cut to what was really read, so a stream that ends early differs from the expected disk in
    // size instead of matching on trailing zeros.
    out.resize(at);
    return out;
}

TEST(IscsiServedDisk, ALeafOverItsBaseServesTheMergedDisk)
{
    kptest::tempdir dir;
    const std::string unit = dir.path() + "/unit", leaf = unit + "/bbb/set1/leaf.vhdx";
    std::vector<uint8_t> expected;
    // The locator climbs from unit/bbb/set1 over set1 and bbb to unit, then goes down to
    // p/q/base.vhdx. expected receives the disk that both images form together.
    write_chain(unit + "/p/q/base.vhdx", leaf, "..\\..\\p\\q\\base.vhdx", &expected);
    Served s(leaf);
    ASSERT_EQ(s.error, "");
    ASSERT_EQ(s.c.image_handles.size(), 2u);
    // The leaf is at index 0 and its parent follows, with the path worked out from the locator.
    EXPECT_STREQ(s.c.image_handles[1]->path, (unit + "/p/q/base.vhdx").c_str());
    ASSERT_NE(s.c.image, nullptr);
    EXPECT_EQ(s.c.block_size, 512u);
    EXPECT_EQ(s.c.opened_images.size(), 2u);
    EXPECT_EQ(s.c.leaf_image, s.c.opened_images[0]);
    EXPECT_TRUE(read_disk(s.c.image) == expected);
}

TEST(IscsiServedDisk, ALeafWithoutParentIsServedAlone)
{
    kptest::tempdir dir;
    const std::string leaf = dir.path() + "/unit/bbb/set1/base.vhdx";
    std::vector<uint8_t> expected;
    write_chain(leaf, "", "", &expected);
    Served s(leaf);
    ASSERT_EQ(s.error, "");
    // One handle shows that no parent was looked for beyond the leaf itself.
    EXPECT_EQ(s.c.image_handles.size(), 1u);
    ASSERT_NE(s.c.image, nullptr);
    EXPECT_TRUE(read_disk(s.c.image) == expected);
}

TEST(IscsiServedDisk, AParentOutsideTheTreeIsRefusedWithItsMessage)
{
    kptest::tempdir dir;
    const std::string leaf = dir.path() + "/unit/bbb/set1/leaf.vhdx";
    // Three steps up leave unit altogether. The base does exist at the place the locator names, so
    // the refusal comes from the path and not from a missing file.
    write_chain(dir.path() + "/outside/base.vhdx", leaf, "..\\..\\..\\outside\\base.vhdx");
    Served s(leaf);
    EXPECT_EQ(s.error, "Unable to get the parent file path.\n");
    EXPECT_EQ(s.c.image, nullptr);
    // The leaf's own handle stays listed; the refused parent adds none.
    EXPECT_EQ(s.c.image_handles.size(), 1u);
}

std::string write_map(const std::string &path, const std::string &text, mode_t mode)
{
    std::ofstream(path) << text;
    // Set explicitly so that the umask has no say in the mode. The temporary stream above is
    // already closed, so the text is complete before the map is loaded.
    chmod(path.c_str(), mode);
    return path;
}

TEST(IscsiDiskMap, TheMapIsReadOnlyWhenItIsTheOwnersAlone)
{
    kptest::tempdir dir;
    struct row {
        const char *name, *text;
        mode_t mode;
        const char *error; // null: loads
    };
    // Each failing row has one defect: the broken texts are 0600, and the two with wider modes
    // hold a valid map.
    const row rows[] = {
        {"good", "{\"diskMap\":{\"localStore\":\"/x/l.vhdx\",\"bxriscsiRawDiskPath\":\"abc\"}}", 0600,
         nullptr},
        {"no raw path", "{\"diskMap\":{\"localStore\":\"/x/l.vhdx\"}}", 0600, nullptr},
        {"no diskMap", "{\"other\":1}", 0600, "Missing 'diskMap' key in JSON file.\n"},
        {"localStore a number", "{\"diskMap\":{\"localStore\":5}}", 0600,
         "Missing or invalid 'localStore' key in JSON file.\n"},
        {"not JSON", "{", 0600, "Unable to load JSON file:"},
        {"others may read it", "{\"diskMap\":{\"localStore\":\"/x/l.vhdx\"}}", 0644,
         "may be read or changed"},
        {"group may read it", "{\"diskMap\":{\"localStore\":\"/x/l.vhdx\"}}", 0640, "may be read or changed"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // A new connection for each row, so a local_store loaded earlier cannot make a later row
        // pass.
        iscsi_connection c;
        const std::string path = write_map(dir.path() + "/map.json", r.text, r.mode);
        const std::string e = iscsitest::failure_of([&] { load_disk_map(&c, path.c_str()); });
        if (r.error == nullptr) {
            EXPECT_EQ(e, "");
            EXPECT_EQ(c.local_store, L"/x/l.vhdx");
        } else {
            ASSERT_NE(e, "");
            // A search and not an equality, because some rows give only part of the message.
            EXPECT_NE(e.find(r.error), std::string::npos) << e;
        }
    }
    // A map another user owns is refused even when only its owner may read it.
    struct passwd *nobody = getpwnam("nobody");
    // Giving a file away takes root, so other users pass over this check. The text and mode are
    // those of the row that loads, which leaves the owner as the only difference.
    if (geteuid() == 0 && nobody != nullptr) {
        std::string path = write_map(dir.path() + "/theirs.json", rows[0].text, 0600);
        ASSERT_EQ(chown(path.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
        iscsi_connection c;
        const std::string e = iscsitest::failure_of([&] { load_disk_map(&c, path.c_str()); });
        EXPECT_NE(e.find("may be read or changed"), std::string::npos) << e;
    }
}

TEST(IscsiDiskMap, TheRawTypePasswordIsDecryptedWithTheTraceIdentifier)
{
    kptest::tempdir dir;
    const std::string trace = "trace-6";
    std::string scrambled = "appliance-secret";
    // Scrambles the text in place before it is encrypted. The password expected below is the plain
    // one, so both layers have to be undone.
    rap_crypt_keyed(scrambled.data(), rap_default_key());
    // The key is the hash of the trace identifier written as decimal text; the connection must
    // carry the same identifier to arrive at it.
    const std::string key = std::to_string(hashstr(trace.c_str(), 0));
    char encrypted[1024];
    ASSERT_EQ(
        agent_string_encrypt(trace.c_str(), encrypted, sizeof encrypted, key.c_str(), scrambled.c_str()), 1);
    const std::string map =
        write_map(dir.path() + "/map.json",
                  std::string("{\"diskMap\":{\"localStore\":\"/x/l.vhdx\",\"bxriscsiRawDiskPath\":\"") +
                      encrypted + "\"}}",
                  0600);

    iscsi_connection c;
    c.trace_id = trace;
    ASSERT_EQ(iscsitest::failure_of([&] { load_disk_map(&c, map.c_str()); }), "");
    char *password = get_image_password(ISCSI_SRC_RAW, map.c_str(), &c);
    ASSERT_NE(password, nullptr);
    EXPECT_STREQ(password, "appliance-secret");
    // The caller owns the returned string and releases it with free.
    free(password);
    // Another trace identifier derives another key: nothing comes out.
    c.trace_id = "trace-7";
    // The map is not loaded again, so the key must come from the trace_id at the time of the call.
    EXPECT_EQ(get_image_password(ISCSI_SRC_RAW, map.c_str(), &c), nullptr);
    // A map without the encrypted value fails the same way.
    iscsi_connection d;
    d.trace_id = trace;
    const std::string bare =
        write_map(dir.path() + "/bare.json", "{\"diskMap\":{\"localStore\":\"/x\"}}", 0600);
    // Loading succeeds without the encrypted value; its absence shows only when the password is
    // asked for.
    ASSERT_EQ(iscsitest::failure_of([&] { load_disk_map(&d, bare.c_str()); }), "");
    EXPECT_EQ(get_image_password(ISCSI_SRC_RAW, bare.c_str(), &d), nullptr);
}

TEST(IscsiDiskMap, AgentStringDecryptRefusesDamagedTexts)
{
    // The decrypting call is given no size for out, so the buffer has the full AGENT_DECRYPT_MAX.
    char encrypted[256], out[AGENT_DECRYPT_MAX];
    ASSERT_EQ(agent_string_encrypt("t", encrypted, sizeof encrypted, "k", "secret"), 1);
    EXPECT_EQ(agent_string_decrypt("t", out, "k", 0, encrypted), 1);
    EXPECT_STREQ(out, "secret");
    EXPECT_NE(agent_string_decrypt("t", out, "other", 0, encrypted), 1);
    // out held the decrypted text from the call before, so a failure must also empty it.
    EXPECT_STREQ(out, "");
    std::string damaged = encrypted;
    // Picks a character that is sure to differ from the one there: 'A' becomes 'B', and anything
    // else becomes 'A'.
    damaged[20] = damaged[20] == 'A' ? 'B' : 'A';
    EXPECT_NE(agent_string_decrypt("t", out, "k", 0, damaged.c_str()), 1);
    EXPECT_NE(agent_string_decrypt("t", out, "k", 0, "short"), 1);
    // The text and key are intact here; the changed fourth argument alone causes the refusal.
    EXPECT_NE(agent_string_decrypt("t", out, "k", 1, encrypted), 1);
    EXPECT_NE(agent_string_decrypt("t", out, "k", 0, ""), 1);
}

} // namespace
