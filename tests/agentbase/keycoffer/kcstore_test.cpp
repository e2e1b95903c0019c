// New stores made through the real store library: the folder made when
// missing, the store private from its first byte and holding its own pass
// phrase (generated, or supplied in obscured form under the setting's key),
// a store made meanwhile by someone else kept, refusals that create nothing;
// and the file pair copied, renamed and deleted, its version, the known
// names and the modes.
#include "agentbase/keycoffer/kcops.h"
#include "agentbase/keycoffer/kcstore.h"
#include "liblocal/kp_rapcrypt.h"
#include "quillet/base/errfailure.h"
#include "tests/support/envscope.h"
#include "tests/support/tempdir.h"

#include <ctype.h>
#include <gtest/gtest.h>
#include <optional>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

const char k_passphrase[] = "Quay!Lantern42";

// Owns one loaded library and at most one open store. The destructor body runs before the members
// are destroyed, so the store is closed and the library let go while the folder with its links
// still exists.
struct Binding {
    kptest::tempdir lib;
    keycoffer_init_param *param =
        static_cast<keycoffer_init_param *>(calloc(1, sizeof(keycoffer_init_param)));
    // The open store, or null when none is open. The destructor closes what it finds here, so code
    // that closes the store itself must set it back to null, as close() does.
    void *cell = nullptr;
    Binding()
    {
        // The initialize call is given a folder, not a file, so the store library and the crypto
        // library are both linked into one temporary folder under the names looked for there.
        EXPECT_EQ(symlink(KP_KEYCOFFER_LIBRARY, lib.file(KC_LIBRARY_NAME).c_str()), 0);
        std::string module = std::string(KP_OBSCUREL_LIBDIR) + "/" + KC_CRYPTO_LIBRARY;
        EXPECT_EQ(symlink(module.c_str(), lib.file(KC_CRYPTO_LIBRARY).c_str()), 0);
        EXPECT_EQ(libzq_keycoffer_initialize(lib.path().c_str(), &param, 0), nullptr);
    }
    ~Binding()
    {
        if (cell != nullptr) {
            EXPECT_EQ(libzq_keycoffer_close(param, &cell), 0);
        }
        libzq_keycoffer_destroy(param);
    }
    // Expects an open store. Tests call it before they reopen the same file, so that the next open
    // works from what is on disk.
    void close()
    {
        EXPECT_EQ(libzq_keycoffer_close(param, &cell), 0);
        cell = nullptr;
    }
    // Gives the item's value, or the failure status in angle brackets, such as "<-5>" for status
    // -5. A comparison with the wanted value then fails and shows the status.
    std::string read(const char *name)
    {
        char *value = nullptr;
        int status = libzq_keycoffer_retrieve_item(param, &cell, name, &value);
        if (status != 0) return "<" + std::to_string(status) + ">";
        // The copy has to be taken first: the next two calls wipe the library's buffer and give it
        // back.
        std::string out = value;
        libzq_keycoffer_shredString(param, value);
        libzq_keycoffer_free(param, value);
        return out;
    }
};

// The failure a step throws; none when it succeeds.
template <class Step> std::optional<errfailure> failure_of(Step step)
{
    try {
        step();
    } catch (const errfailure &x) {
        return x;
    }
    return std::nullopt;
}

// 0 stands for a step that threw nothing, so a comparison with an expected number also fails when
// the refusal did not happen.
int msgnum(const std::optional<errfailure> &x)
{
    return x ? x->info()->stx.msgnum : 0;
}

std::string text(const std::optional<errfailure> &x)
{
    return x && x->info()->text != nullptr ? x->info()->text : "";
}

// Permission bits without the file type, so that 0100600 from stat reads as 0600. A path that
// cannot be examined gives 0.
mode_t mode_of(const std::string &path)
{
    struct stat st {
    };
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// lstat looks at the name itself, so a symbolic link counts as existing even when its target is
// gone.
bool exists(const std::string &path)
{
    struct stat st {
    };
    return lstat(path.c_str(), &st) == 0;
}

// Opening with "wb" empties an older file of that name. ASSERT_NE only leaves this function, so
// callers wrap the call in ASSERT_NO_FATAL_FAILURE to stop the test as well.
void write_file(const std::string &path, const std::string &content)
{
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(content.data(), 1, content.size(), f);
    fclose(f);
}

// The clear text is changed in the string's own buffer, so the result has the same size as the
// input. The key is asked for at the time of the call, so a test that wants another key must set
// it beforehand.
std::string obscure(const char *clear)
{
    std::string out = clear;
    rap_crypt_keyed(&out[0], rap_default_key());
    return out;
}

// Wants eleven characters from '!' (33) to 'z' (122), with an upper-case letter, a lower-case
// letter, a digit and something else among them. "Abcdefghij1" has the right length but fails for
// want of the fourth kind.
void expect_strong(const std::string &p)
{
    ASSERT_EQ(p.size(), 11u) << p;
    bool upper = false, lower = false, digit = false, other = false;
    for (char c : p) {
        EXPECT_GE(c, 33);
        EXPECT_LE(c, 122);
        // The cast is needed because the ctype functions are undefined for negative values, which
        // a plain char can hold.
        upper |= isupper(static_cast<unsigned char>(c)) != 0;
        lower |= islower(static_cast<unsigned char>(c)) != 0;
        digit |= isdigit(static_cast<unsigned char>(c)) != 0;
        other |= !isalnum(static_cast<unsigned char>(c));
    }
    EXPECT_TRUE(upper && lower && digit && other) << p;
}

} // namespace

TEST(KeycofferStore, ANewStoreInAMissingFolderIsPrivateAndHoldsItsPassPhrase)
{
    Binding b;
    kptest::tempdir root;
    // Two levels are missing here, so the call has to make "a" as well as "a/b". Both are checked
    // for mode 0700 below.
    std::string folder = root.file("a/b");
    ASSERT_NO_THROW(
        libzq_create_keycoffer_store_passphrase(b.param, &b.cell, folder.c_str(), KC_STORE_NAME, nullptr));
    ASSERT_NE(b.cell, nullptr);
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(mode_of(root.file("a")), 0700u);
    EXPECT_EQ(mode_of(folder + "/agents.kcf"), 0600u);
    // Only the group and other bits are tested here, while the store file itself must be exactly
    // 0600.
    EXPECT_EQ(mode_of(folder + "/agents.kcf.FCD") & 077, 0u);
    b.close();
    // Opened by this host's stable values, the store gives its pass phrase back; it opens the store.
    ASSERT_EQ(libzq_keycoffer_open(b.param, (folder + "/agents.kcf").c_str(), nullptr, &b.cell), 0);
    std::string phrase = b.read(KC_PHRASE_ITEM);
    ASSERT_NO_FATAL_FAILURE(expect_strong(phrase));
    b.close();
    // Opening with the phrase just read shows that the stored item is the phrase that really
    // protects the file, not just some text of the right shape.
    ASSERT_EQ(libzq_keycoffer_open(b.param, (folder + "/agents.kcf").c_str(), phrase.c_str(), &b.cell), 0);
    int32_t lowest = 0;
    // A successful call on the cell shows that the second open gave a usable store.
    EXPECT_EQ(libzq_keycoffer_get_SSV_threshold(b.param, &b.cell, &lowest), 0);
}

TEST(KeycofferStore, ASuppliedPassPhraseIsRevealedWithTheSettingsKey)
{
    // The null round sets no key of its own. The second round puts one in the environment, so the
    // phrase must be revealed with the key in force and not with a fixed one.
    for (const char *key : {static_cast<const char *>(nullptr), "Other7k"}) {
        kptest::envscope keep("RAP_CRYPT_KEY");
        // This has to come before obscure() and the creation, so that the phrase is hidden and
        // revealed under the same setting.
        if (key != nullptr) setenv("RAP_CRYPT_KEY", key, 1);
        Binding b;
        kptest::tempdir folder;
        std::string obscured = obscure(k_passphrase);
        ASSERT_NO_THROW(libzq_create_keycoffer_store_passphrase(b.param, &b.cell, folder.path().c_str(),
                                                                KC_STORE_NAME, obscured.c_str()));
        EXPECT_EQ(b.read(KC_PHRASE_ITEM), k_passphrase);
        b.close();
        // The clear phrase opens the file, so the store was protected with the revealed text and
        // not with the obscured bytes.
        EXPECT_EQ(libzq_keycoffer_open(b.param, folder.file("agents.kcf").c_str(), k_passphrase, &b.cell), 0);
    }
}

TEST(KeycofferStore, AStoreMadeMeanwhileIsKept)
{
    Binding b;
    kptest::tempdir folder;
    std::string path = folder.file("agents.kcf");
    // This plays the other party: the file already exists with its own phrase and one item when
    // the creation call below comes to it.
    ASSERT_EQ(libzq_keycoffer_create(b.param, path.c_str(), k_passphrase, 0, &b.cell), 0);
    ASSERT_EQ(libzq_keycoffer_create_item(b.param, &b.cell, "u1@h1", "kept-password"), 0);
    b.close();
    ASSERT_NO_THROW(libzq_create_keycoffer_store_passphrase(b.param, &b.cell, folder.path().c_str(),
                                                            KC_STORE_NAME, nullptr));
    // Finding the file is not a failure. The call opens the existing store and hands it back in
    // the cell.
    ASSERT_NE(b.cell, nullptr);
    EXPECT_EQ(b.read("u1@h1"), "kept-password");
    b.close();
    // A null phrase asks for a generated one, yet the old phrase must still open the file, so the
    // existing store was not given a new one.
    EXPECT_EQ(libzq_keycoffer_open(b.param, path.c_str(), k_passphrase, &b.cell), 0);
}

TEST(KeycofferStore, RefusedCreationsLeaveNoStore)
{
    Binding b;
    kptest::tempdir root;
    std::string file = root.file("plain");
    ASSERT_NO_FATAL_FAILURE(write_file(file, "x"));
    std::string empty = obscure("");
    std::string weak = obscure("a");
    char *weak_text = nullptr;
    // The expected text for status -47 is fetched from the library itself, so the test does not
    // depend on its wording.
    libzq_keycoffer_get_error_message(b.param, -47, &weak_text);
    ASSERT_NE(weak_text, nullptr);
    // The rows are a folder that is really a file, a phrase that is empty once revealed, an empty
    // store name, and a one-letter phrase that the library finds too weak.
    struct Case {
        const char *folder;
        const char *name;
        const char *obscured;
        int msgid;
        // A std::string and not a pointer, because the last row takes its text from weak_text,
        // which is freed before the loop runs.
        std::string says;
    } cases[] = {
        {file.c_str(), KC_STORE_NAME, nullptr, 102070, "is not a directory"},
        {root.path().c_str(), KC_STORE_NAME, empty.c_str(), 168527, "could not be decrypted"},
        {root.path().c_str(), "", nullptr, 168526, "Keycoffer could not be created."},
        {root.path().c_str(), KC_STORE_NAME, weak.c_str(), 102072, weak_text},
    };
    libzq_keycoffer_free(b.param, weak_text);
    for (const Case &c : cases) {
        auto e = failure_of(
            [&] { libzq_create_keycoffer_store_passphrase(b.param, &b.cell, c.folder, c.name, c.obscured); });
        EXPECT_EQ(msgnum(e), c.msgid) << c.says;
        EXPECT_NE(text(e).find(c.says), std::string::npos) << text(e);
        // The cell stays null after a refusal, so the next row starts clean and the destructor has
        // nothing to close.
        EXPECT_EQ(b.cell, nullptr);
        EXPECT_FALSE(exists(root.file("agents.kcf"))) << c.says;
    }
}

TEST(KeycofferStore, GeneratedPassPhrasesMeetThePolicy)
{
    // The phrases are random, so a single one could meet the policy by luck. Many rounds make a
    // missing kind of character likely to show.
    for (int i = 0; i < 500; i++) {
        char p[KC_PASSPHRASE_LENGTH + 1];
        keycoffer_generate_passphrase(p);
        ASSERT_NO_FATAL_FAILURE(expect_strong(p));
    }
}

TEST(KeycofferStore, FilePairsAreCopiedRenamedAndDeleted)
{
    kptest::tempdir dir;
    // The two files differ in their first bytes, so the version read after the rename ("4st", not
    // "cou") also shows that the store and its counter file did not change places.
    ASSERT_NO_FATAL_FAILURE(write_file(dir.file("agents.kcf"), "4store"));
    ASSERT_NO_FATAL_FAILURE(write_file(dir.file("agents.kcf.FCD"), "counter"));
    const char *d = dir.path().c_str();
    ASSERT_NO_THROW(operate_on_keycoffer(d, "agents.kcf", "copy.kcf", KC_OP_COPY));
    EXPECT_TRUE(exists(dir.file("copy.kcf")) && exists(dir.file("copy.kcf.FCD")));
    EXPECT_TRUE(exists(dir.file("agents.kcf")));
    ASSERT_NO_THROW(operate_on_keycoffer(d, "copy.kcf", "moved.kcf", KC_OP_RENAME));
    // Neither half of the pair may remain under the old name. EXPECT_FALSE over an "or" fails if
    // even one of them is left.
    EXPECT_FALSE(exists(dir.file("copy.kcf")) || exists(dir.file("copy.kcf.FCD")));
    EXPECT_EQ(get_keycoffer_file_version(d, "moved.kcf"), "4st");
    ASSERT_NO_THROW(operate_on_keycoffer(d, "moved.kcf", nullptr, KC_OP_DELETE));
    EXPECT_FALSE(exists(dir.file("moved.kcf")) || exists(dir.file("moved.kcf.FCD")));

    // Copy and rename need a new name, and null and empty are refused alike with 168520. Delete
    // takes null, as above.
    EXPECT_EQ(msgnum(failure_of([&] { operate_on_keycoffer(d, "agents.kcf", nullptr, KC_OP_RENAME); })),
              168520);
    EXPECT_EQ(msgnum(failure_of([&] { operate_on_keycoffer(d, "agents.kcf", "", KC_OP_COPY); })), 168520);
    EXPECT_EQ(msgnum(failure_of([&] { operate_on_keycoffer("", "agents.kcf", "x", KC_OP_COPY); })), 168517);
    EXPECT_EQ(msgnum(failure_of([&] { operate_on_keycoffer(d, "", "x", KC_OP_COPY); })), 168518);
    // With half of the pair gone the copy must fail, name the missing file, and leave no x.kcf
    // behind.
    unlink(dir.file("agents.kcf.FCD").c_str());
    auto e = failure_of([&] { operate_on_keycoffer(d, "agents.kcf", "x.kcf", KC_OP_COPY); });
    EXPECT_EQ(msgnum(e), 168519);
    EXPECT_NE(text(e).find(dir.file("agents.kcf.FCD")), std::string::npos) << text(e);
    EXPECT_FALSE(exists(dir.file("x.kcf")));
}

TEST(KeycofferStore, VersionIsTheFirstBytesOfTheStoreFile)
{
    kptest::tempdir dir;
    struct Case {
        std::string content;
        const char *version; // null: 168509
    } cases[] = {{"3", "3"}, {"41", "41"}, {"4.5xyz", "4.5"}, {"", nullptr}};
    // At most three bytes are taken: "4.5xyz" gives "4.5", while the shorter "3" comes back whole.
    // An empty file has no version and is refused.
    for (const Case &c : cases) {
        ASSERT_NO_FATAL_FAILURE(write_file(dir.file("v.kcf"), c.content));
        std::string version;
        auto e = failure_of([&] { version = get_keycoffer_file_version(dir.path().c_str(), "v.kcf"); });
        if (c.version == nullptr) {
            EXPECT_EQ(msgnum(e), 168509);
        } else {
            EXPECT_FALSE(e) << text(e);
            EXPECT_EQ(version, c.version);
        }
    }
    // A missing file has a different number from an empty one, and an empty folder name is refused
    // with a third.
    EXPECT_EQ(msgnum(failure_of([&] { get_keycoffer_file_version(dir.path().c_str(), "none.kcf"); })),
              182246);
    EXPECT_EQ(msgnum(failure_of([&] { get_keycoffer_file_version("", "v.kcf"); })), 168506);
}

TEST(KeycofferStore, TheKnownNameFoundFirstIsTheStore)
{
    kptest::tempdir dir;
    EXPECT_EQ(msgnum(failure_of([&] { find_keycoffer_name(dir.path().c_str()); })), 168511);
    ASSERT_NO_FATAL_FAILURE(write_file(dir.file("zqamadmin.kc"), "4"));
    EXPECT_EQ(find_keycoffer_name(dir.path().c_str()), "zqamadmin.kc");
    // The name found so far is still there. The answer changes all the same, so the order of the
    // known names decides and not which file was made first.
    ASSERT_NO_FATAL_FAILURE(write_file(dir.file("agents.kcf"), "4"));
    EXPECT_EQ(find_keycoffer_name(dir.path().c_str()), "agents.kcf");
    EXPECT_EQ(msgnum(failure_of([&] { find_keycoffer_name(""); })), 168510);
}

TEST(KeycofferStore, PermissionsArePrivateOrShared)
{
    struct Case {
        int private_modes;
        mode_t file, folder;
    } cases[] = {{1, 0600, 0700}, {0, 0660, 0770}};
    for (const Case &c : cases) {
        kptest::tempdir dir;
        ASSERT_NO_FATAL_FAILURE(write_file(dir.file("agents.kcf"), "4"));
        ASSERT_NO_FATAL_FAILURE(write_file(dir.file("agents.kcf.FCD"), "1"));
        // The caller's own group is used because an ordinary user may give a file only to a group
        // he belongs to.
        ASSERT_NO_THROW(
            update_keycoffer_permissions(dir.path().c_str(), "agents.kcf", getgid(), c.private_modes));
        EXPECT_EQ(mode_of(dir.file("agents.kcf")), c.file);
        EXPECT_EQ(mode_of(dir.file("agents.kcf.FCD")), c.file);
        EXPECT_EQ(mode_of(dir.path()), c.folder);
        chmod(dir.path().c_str(), 0700);
    }
    // This folder holds no store file, so the update must fail, and its text must carry both the
    // full path and the group number.
    kptest::tempdir dir;
    auto e = failure_of([&] { update_keycoffer_permissions(dir.path().c_str(), "agents.kcf", getgid(), 1); });
    EXPECT_EQ(msgnum(e), 126685);
    EXPECT_NE(
        text(e).find(dir.file("agents.kcf") + "' with group ownership " + std::to_string(getgid()) + "."),
        std::string::npos)
        << text(e);
}
