// The store binding against the real store library and the crypto stand-in:
// a bound library keeps a password per user (opened with the pass phrase)
// and per system (opened by this host's stable values alone); a library
// missing a function, a crypto module that refuses, and folders that do not
// fit or do not exist all leave no binding and say why.
#include "agentbase/keycoffer/kcbinding.h"
#include "bxr/lib/bxrdirs.h"
#include "tests/support/envscope.h"
#include "tests/support/freshprocess.h"
#include "tests/support/installroot.h"
#include "tests/support/tempdir.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

const char k_passphrase[] = "Quay!Lantern42";

// A library folder as installed: the store library and the crypto module side by side.
struct LibraryFolder {
    kptest::tempdir dir;
    explicit LibraryFolder(const char *crypto = "libObscurel-OpenSSL.so",
                           const char *store = KP_KEYCOFFER_LIBRARY)
    {
        EXPECT_EQ(symlink(store, dir.file(KC_LIBRARY_NAME).c_str()), 0);
        if (crypto != nullptr) {
            std::string module = std::string(KP_OBSCUREL_LIBDIR) + "/" + crypto;
            EXPECT_EQ(symlink(module.c_str(), dir.file(KC_CRYPTO_LIBRARY).c_str()), 0);
        }
    }
};

struct Bound {
    keycoffer_init_param *param =
        static_cast<keycoffer_init_param *>(calloc(1, sizeof(keycoffer_init_param)));
    ~Bound() { libzq_keycoffer_destroy(param); }
    KeycofferApplication *table() const { return param->app->table; }
};

int msgnum(const errinfo *e)
{
    return e != nullptr ? e->stx.msgnum : 0;
}

std::string text(const errinfo *e)
{
    return e != nullptr && e->text != nullptr ? e->text : "";
}

std::string retrieve(const Bound &b, void *store, const char *name)
{
    unsigned char *value = nullptr;
    uint32_t length = 0;
    int status = b.table()->internal_kcf_retrieveItem(store, name, &value, &length);
    if (status != 0) return "<" + std::to_string(status) + ">";
    std::string out(reinterpret_cast<char *>(value), length);
    b.table()->internal_kcf_shredBuffer(value, length);
    b.table()->internal_kcf_free(value);
    return out;
}

bool library_loaded(const std::string &path)
{
    void *h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (h != nullptr) dlclose(h);
    return h != nullptr;
}

} // namespace

TEST(KeycofferBinding, BoundLibraryKeepsAPasswordPerUserAndPerSystem)
{
    LibraryFolder lib;
    kptest::tempdir stores;
    std::string path = stores.file("agents.kcf");
    {
        Bound b;
        ASSERT_EQ(libzq_keycoffer_initialize(lib.dir.path().c_str(), &b.param, 0), nullptr);
        const void *const *slots = reinterpret_cast<const void *const *>(b.table());
        for (int i = 0; i < KC_FUNCTION_COUNT; i++)
            EXPECT_NE(slots[i], nullptr) << "entry " << i;
        void *store = nullptr;
        ASSERT_EQ(b.table()->internal_kcf_create(b.param->context, path.c_str(), k_passphrase, 0, &store), 0);
        const char pw[] = "appliance-Pw-1";
        ASSERT_EQ(b.table()->internal_kcf_createItem(store, "u1@h1", pw, sizeof pw - 1), 0);
        EXPECT_EQ(b.table()->internal_kcf_setKeycofferMode(store, 0), 0);
        EXPECT_EQ(b.table()->internal_kcf_close(store), 0);
    }
    // A new binding reads it back with the pass phrase, and by the host's stable values alone.
    for (const char *phrase : {k_passphrase, static_cast<const char *>(nullptr)}) {
        Bound b;
        ASSERT_EQ(libzq_keycoffer_initialize(lib.dir.path().c_str(), &b.param, 0), nullptr);
        void *store = nullptr;
        ASSERT_EQ(b.table()->internal_kcf_open(b.param->context, path.c_str(), phrase, &store), 0)
            << (phrase ? "pass phrase" : "system mode");
        EXPECT_EQ(retrieve(b, store, "u1@h1"), "appliance-Pw-1");
        int flag = -1;
        EXPECT_EQ(b.table()->internal_kcf_containsItem(store, "u2@h1", &flag), 0);
        EXPECT_EQ(flag, 0);
        EXPECT_EQ(b.table()->internal_kcf_close(store), 0);
    }
}

TEST(KeycofferBinding, TheApplianceLibraryFolderSettingIsTheDefault)
{
    LibraryFolder lib;
    set_zq_process_libs(lib.dir.path().c_str());
    Bound b;
    EXPECT_EQ(libzq_keycoffer_initialize(nullptr, &b.param, 0), nullptr);
    EXPECT_NE(b.param->context, nullptr);
    set_zq_process_libs(nullptr);
}

TEST(KeycofferBinding, ALibraryMissingAFunctionIsClosedAndNotBound)
{
    struct Case {
        const char *omit;
        const char *named;
    } cases[] = {
        {"internal_kcf_importData", "internal_kcf_importData"},
        // Resolved right after the first 19: nothing after it is looked up.
        {"internal_kcf_setKeycofferMode", "internal_kcf_setKeycofferMode"},
    };
    for (const Case &c : cases) {
        std::string partial = std::string(KP_KCPARTIAL_DIR) + "/" + c.omit + "/" + KC_LIBRARY_NAME;
        LibraryFolder lib("libObscurel-OpenSSL.so", partial.c_str());
        auto *app = static_cast<keycoffer_application *>(calloc(1, sizeof(keycoffer_application)));
        errinfo *e = create_keycoffer_application(lib.dir.path().c_str(), &app);
        EXPECT_EQ(msgnum(e), 6211) << c.omit;
        EXPECT_NE(text(e).find(c.named), std::string::npos) << text(e);
        EXPECT_EQ(app, nullptr);
        EXPECT_FALSE(library_loaded(partial)) << c.omit;

        Bound b;
        e = libzq_keycoffer_initialize(lib.dir.path().c_str(), &b.param, 0);
        EXPECT_EQ(msgnum(e), 164716);
        EXPECT_NE(text(e).find(c.named), std::string::npos) << text(e);
        EXPECT_EQ(b.param->app, nullptr);
        EXPECT_EQ(b.param->context, nullptr);
    }
}

TEST(KeycofferBinding, ACryptoModuleThatCannotServeLeavesNoBinding)
{
    struct Case {
        const char *module; // null: no crypto module in the folder
        const char *fault;  // null: no injected fault
    } cases[] = {
        {nullptr, nullptr},
        {"libObscurel-NoFactory.so", nullptr},
        {"libObscurel-OpenSSL.so", "initialise"},
    };
    for (const Case &c : cases) {
        kptest::envscope keep("OBSCURELSTUB_FAULT");
        if (c.fault != nullptr) setenv("OBSCURELSTUB_FAULT", c.fault, 1);
        LibraryFolder lib(c.module);
        char *real = realpath(lib.dir.path().c_str(), nullptr);
        Bound b;
        errinfo *e = libzq_keycoffer_initialize(lib.dir.path().c_str(), &b.param, 0);
        EXPECT_EQ(msgnum(e), 157893) << (c.module ? c.module : "none");
        EXPECT_NE(text(e).find(std::string("'libObscurel-OpenSSL.so' in '") + real + "'"), std::string::npos)
            << text(e);
        EXPECT_EQ(b.param->app, nullptr);
        EXPECT_EQ(b.param->context, nullptr);
        free(real);
    }
}

TEST(KeycofferBinding, FoldersThatDoNotFitOrDoNotHoldTheLibraryAreRefused)
{
    kptest::tempdir empty;
    struct Case {
        std::string folder;
        int msgid;
    } cases[] = {
        {std::string(KC_PATH_SIZE, 'a'), 157886},
        // Fits the buffer, but there is no such folder.
        {"/" + std::string(KC_PATH_SIZE - 2, 'a'), 176386},
        {empty.file("missing"), 176386},
        {empty.path(), 164716},
    };
    for (const Case &c : cases) {
        Bound b;
        errinfo *e = libzq_keycoffer_initialize(c.folder.c_str(), &b.param, 0);
        EXPECT_EQ(msgnum(e), c.msgid) << c.folder.size();
        EXPECT_EQ(b.param->app, nullptr);
    }
    EXPECT_NE(text(libzq_keycoffer_initialize(empty.path().c_str(), nullptr, 0))
                  .find("Keycoffer initialization parameter was not found."),
              std::string::npos);
    char *real = realpath(empty.path().c_str(), nullptr);
    Bound b;
    EXPECT_EQ(
        text(libzq_keycoffer_initialize(empty.path().c_str(), &b.param, 0)),
        std::string("Error occurred in creating the keycoffer application. Library 'libKeycoffer.so' in the "
                    "directory '") +
            real + "' cannot be loaded.\n");
    free(real);
}

TEST(KeycofferBinding, VersionProbeReadsTheLibraryText)
{
    LibraryFolder lib;
    char *version = nullptr;
    EXPECT_EQ(libzq_keycoffer_get_library_version(lib.dir.path().c_str(), KC_LIBRARY_NAME,
                                                  "keycoffer_getVersionString", &version),
              nullptr);
    ASSERT_NE(version, nullptr);
    EXPECT_STREQ(version, "4.5.8");
    free(version);
    version = nullptr;
    EXPECT_EQ(libzq_keycoffer_get_library_version(lib.dir.path().c_str(), KC_LIBRARY_NAME, "no_such_function",
                                                  &version),
              nullptr);
    EXPECT_EQ(version, nullptr);
    EXPECT_EQ(msgnum(libzq_keycoffer_get_library_version(lib.dir.path().c_str(), "libNone.so",
                                                         "keycoffer_getVersionString", &version)),
              168525);
    // A version of another release only traces.
    EXPECT_EQ(
        get_libcsp_version(lib.dir.path().c_str(), KC_LIBRARY_NAME, "keycoffer_getVersionString", "5.", 1),
        nullptr);
    EXPECT_EQ(msgnum(get_libcsp_version(lib.dir.path().c_str(), "libNone.so", "keycoffer_getVersionString",
                                        "4.", 0)),
              168525);
}

TEST(KeycofferBinding, SystemPathGetsTheFolderInFrontOnce)
{
    struct Case {
        const char *before; // null: unset
        const char *folder;
        const char *after;
    } cases[] = {
        {"/a/lib:/usr/lib", "/a/lib", "/a/lib:/usr/lib"},
        {"/a/lib:/usr/lib", "/a", "/a:/a/lib:/usr/lib"},
        {nullptr, "/a", "/a:"},
        {"", "/a", "/a:"},
    };
    kptest::envscope keep("LD_LIBRARY_PATH");
    for (const Case &c : cases) {
        if (c.before != nullptr)
            setenv("LD_LIBRARY_PATH", c.before, 1);
        else
            unsetenv("LD_LIBRARY_PATH");
        libzq_append_to_system_path(c.folder);
        const char *now = getenv("LD_LIBRARY_PATH");
        ASSERT_NE(now, nullptr);
        EXPECT_STREQ(now, c.after);
    }
}

TEST(KeycofferBinding, TraceFileIsPrivateAndNeverFollowsALink)
{
    kptest::installroot root;
    if (!root.ok()) GTEST_SKIP() << root.why();
    std::string logs = root.folder("quenapps/dbgarrison/logs");
    kptest::tempdir elsewhere;
    std::string target = elsewhere.file("target");
    std::string trace = logs + "/" + KC_TRACE_LOG;
    // The hook opens its file once per process: a link in its place stops it for good.
    ASSERT_EQ(symlink(target.c_str(), trace.c_str()), 0);
    EXPECT_EQ(keycoffer4_trace_to_log(7, "12/28/26 10:00:00 AM", "kcf_open", "Entering\n"), 0);
    struct stat st {
    };
    EXPECT_NE(lstat(target.c_str(), &st), 0);
}

TEST(KeycofferBinding, TraceHookAppendsTheLibraryLinesToAPrivateFile)
{
    // The store library stays loaded for the process once opened, with its trace set up.
    if (!kptest::in_fresh_process()) return;
    kptest::installroot root;
    if (!root.ok()) GTEST_SKIP() << root.why();
    std::string logs = root.folder("quenapps/dbgarrison/logs");
    LibraryFolder lib;
    kptest::tempdir stores;
    std::string path = stores.file("agents.kcf");
    {
        Bound b;
        ASSERT_EQ(libzq_keycoffer_initialize(lib.dir.path().c_str(), &b.param, 1), nullptr);
        void *store = nullptr;
        ASSERT_EQ(b.table()->internal_kcf_create(b.param->context, path.c_str(), k_passphrase, 0, &store), 0);
        const char pw[] = "never-in-the-trace";
        EXPECT_EQ(b.table()->internal_kcf_createItem(store, "u1@h1", pw, sizeof pw - 1), 0);
        EXPECT_EQ(b.table()->internal_kcf_close(store), 0);
        b.table()->internal_kcf_setTraceCallback(nullptr);
    }
    std::string trace = logs + "/" + KC_TRACE_LOG;
    struct stat st {
    };
    ASSERT_EQ(stat(trace.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    FILE *f = fopen(trace.c_str(), "r");
    ASSERT_NE(f, nullptr);
    std::string all;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        all.append(buf, n);
    fclose(f);
    EXPECT_NE(all.find("Entering"), std::string::npos);
    EXPECT_NE(all.find("Exiting with code: 0"), std::string::npos);
    EXPECT_EQ(all.find("never-in-the-trace"), std::string::npos);
    EXPECT_EQ(all.find(k_passphrase), std::string::npos);
    EXPECT_EQ(all.find("\n\n"), std::string::npos);
}

// Nothing of a binding outlives it: after a failed start or the end of a
// binding the library is closed, and where another holder keeps it loaded,
// the trace hook the binding installed is gone too.
TEST(KeycofferBinding, NoBindingLeavesTheLibraryLoadedOrItsTraceHookSet)
{
    struct Case {
        const char *what;
        const char *fault; // null: the binding succeeds and is destroyed
        int msgid;
    } cases[] = {
        {"a crypto module that refuses to initialise", "initialise", 157893},
        {"a binding that ends", nullptr, 0},
    };
    for (bool pinned : {false, true}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.what) + (pinned ? ", library held elsewhere" : ""));
            void *pin = pinned ? dlopen(KP_KEYCOFFER_LIBRARY, RTLD_NOW | RTLD_GLOBAL) : nullptr;
            void **hook = nullptr;
            if (pinned) {
                ASSERT_NE(pin, nullptr) << dlerror();
                void *set = dlsym(pin, "internal_kcf_setTraceCallback");
                ASSERT_NE(set, nullptr);
                void **(*set_trace)(void *) = nullptr;
                memcpy(&set_trace, &set, sizeof set);
                hook = set_trace(nullptr);
            }
            {
                kptest::envscope keep("OBSCURELSTUB_FAULT");
                if (c.fault != nullptr) setenv("OBSCURELSTUB_FAULT", c.fault, 1);
                LibraryFolder lib;
                Bound b;
                errinfo *e = libzq_keycoffer_initialize(lib.dir.path().c_str(), &b.param, 1);
                EXPECT_EQ(msgnum(e), c.msgid) << text(e);
                if (pinned) {
                    EXPECT_EQ(*hook == nullptr, c.fault != nullptr);
                }
            }
            if (pinned) {
                EXPECT_EQ(*hook, nullptr);
                dlclose(pin);
            }
            EXPECT_FALSE(library_loaded(KP_KEYCOFFER_LIBRARY));
        }
    }
}
