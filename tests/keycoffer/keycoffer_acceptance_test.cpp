// The library as the programs use it: loaded by name, its 41 functions bound
// with dlsym in their binding order, an appliance password stored with a
// passphrase and read back in another process through the host's stable
// values alone, a copy on another host refused without the passphrase, and
// no secret in the store file, its counter file or the trace.
#include "keycoffer/api/kcf_functions.h"
#include "keycoffer/core/store_state.h"
#include "tests/keycoffer/keycoffer_fixture.h"

#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

// The last test searches for both literals as plain substrings in the store file, the counter file
// and the trace, so they have to stay distinctive enough not to turn up there by chance.
const char k_passphrase[] = "Quay!Lantern42";
const char k_password[] = "s3cret-Appliance-Pw";

// The host the providers describe in this process.
std::string g_instance = "hosta";
// Changed together with g_instance to play another host. The providers read both at the moment
// they are called, so a change reaches the next use without a new registration.
std::string g_prefix = "a";

// Hands out an array of eight cells of which seven are filled, "a-stable-0" to "a-stable-6" for
// prefix "a"; calloc leaves the eighth null and the count leaves it out. The strings depend on
// g_prefix alone, so another process with the same prefix reports the same values. Array and
// strings come from malloc and go back through free_values.
int values(void *, const char *, const char *, char ***out, int *count)
{
    auto **v = static_cast<char **>(calloc(8, sizeof(char *)));
    for (int i = 0; i < 7; i++)
        v[i] = strdup((g_prefix + "-stable-" + std::to_string(i)).c_str());
    *out = v;
    *count = 7;
    return 0;
}

// Has to mirror values: first each string, then the array that holds their addresses.
int free_values(void *, char **v, int count)
{
    for (int i = 0; i < count; i++)
        free(v[i]);
    free(v);
    return 0;
}

// The length counts the terminator, so "hosta" gives 6. The copy is released by free_instance.
int instance(void *, const char *, const char *, char **name, uint32_t *length)
{
    *name = strdup(g_instance.c_str());
    *length = static_cast<uint32_t>(g_instance.size() + 1);
    return 0;
}

void free_instance(void *, void *buffer, uint32_t)
{
    free(buffer);
}

// A local static, so the list exists from its first use on. After the fork the child appends to
// its own copy, and the parent's list holds the parent's calls only.
std::vector<std::string> &trace_lines()
{
    static std::vector<std::string> lines;
    return lines;
}

int trace(uint64_t, const char *, const char *routine, const char *message)
{
    trace_lines().push_back(std::string(routine) + "|" + message);
    return 0;
}

// The table the programs fill, by slot.
struct Library {
    void *handle = nullptr;
    // Indexed by the slot number of a kcf_bindingOrder entry, not by the entry's position in that
    // table.
    void *slot[41] = {};
    // Finds the slot through the name and casts it to F. Nothing checks F against the real
    // function, so the aliases below must match the library's signatures. A name outside the table
    // gives null.
    template <typename F> F fn(const char *name) const
    {
        for (const auto &b : kcf_bindingOrder)
            if (strcmp(b.name, name) == 0) return reinterpret_cast<F>(slot[b.slot]);
        return nullptr;
    }
};

// Stops at the first name that dlsym can't find, so dlerror still tells the caller which one.
// RTLD_NOW makes unresolved symbols fail here and not at a later call. The handle stays open for
// the test to close.
bool bind(Library &lib)
{
    lib.handle = dlopen(KP_KEYCOFFER_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!lib.handle) return false;
    for (const auto &b : kcf_bindingOrder) {
        lib.slot[b.slot] = dlsym(lib.handle, b.name);
        if (!lib.slot[b.slot]) return false;
    }
    return true;
}

using createContext_t = int (*)(void *, void **);
using freeContext_t = int (*)(void *);
using registerCrypto_t = int (*)(void *, const char *, const char *, const char *, int, int);
using registerValues_t = int (*)(void *, const char *, const char *, void *, void *);
using create_t = int (*)(void *, const char *, const char *, uint8_t, void **);
using open_t = int (*)(void *, const char *, const char *, void **);
using close_t = int (*)(void *);
using createItem_t = int (*)(void *, const char *, const void *, uint32_t);
using retrieveItem_t = int (*)(void *, const char *, unsigned char **, uint32_t *);
using setHandle_t = int (*)(void *, void *);
using setTrace_t = void *(*)(void *);
using free_t = void (*)(void *);

// One use of the bound library: a context with the crypto module and this process's providers.
struct Session {
    // Held by reference, so the Library must outlive the Session; the tests call dlclose only
    // after their Session blocks have ended.
    const Library &lib;
    void *app[2] = {nullptr, nullptr};
    void *context = nullptr;
    // Filled by the test through create or open. The destructor closes it only when it is not
    // null.
    void *store = nullptr;
    explicit Session(const Library &l) : lib(l)
    {
        // The context is created on the same app block that has just received the library handle,
        // and the three providers are registered before a test creates or opens a store. The
        // checks are EXPECT because the ASSERT macros return from the function, which a
        // constructor doesn't allow.
        EXPECT_EQ(lib.fn<setHandle_t>("internal_setHandle")(app, lib.handle), 0);
        EXPECT_EQ(lib.fn<createContext_t>("internal_kcf_createContext")(app, &context), 0);
        EXPECT_EQ(lib.fn<registerCrypto_t>("internal_kcf_registerCryptoProvider")(
                      context, kcftest::libdir(), "libObscurel-OpenSSL.so", "OpenSSLObscurelProvider", 0, 0),
                  0);
        EXPECT_EQ(lib.fn<registerValues_t>("internal_kcf_registerStableValueProvider")(
                      context, "SYSTEM", "1.0", reinterpret_cast<void *>(values),
                      reinterpret_cast<void *>(free_values)),
                  0);
        EXPECT_EQ(lib.fn<registerValues_t>("internal_kcf_registerSVInstanceNameProvider")(
                      context, "SYSTEM", "1.0", reinterpret_cast<void *>(instance),
                      reinterpret_cast<void *>(free_instance)),
                  0);
    }
    // Undoes the setup backwards: the store before the context it was opened in, the library
    // handle last.
    ~Session()
    {
        if (store) {
            EXPECT_EQ(lib.fn<close_t>("internal_kcf_close")(store), 0);
        }
        EXPECT_EQ(lib.fn<freeContext_t>("internal_kcf_freeContext")(context), 0);
        EXPECT_EQ(lib.fn<setHandle_t>("internal_setHandle")(app, nullptr), 0);
    }
    // Gives a failure as its status in angle brackets, "<-60>" for -60, so that a comparison with
    // the expected value fails and shows the code.
    std::string read(const char *name)
    {
        unsigned char *value = nullptr;
        uint32_t length = 0;
        int status = lib.fn<retrieveItem_t>("internal_kcf_retrieveItem")(store, name, &value, &length);
        if (status != 0) return "<" + std::to_string(status) + ">";
        std::string out(reinterpret_cast<char *>(value), length);
        // The shred needs the buffer and its length, so it comes before the free; out already
        // holds its own copy.
        lib.fn<void (*)(void *, uint32_t)>("internal_kcf_shredBuffer")(value, length);
        lib.fn<free_t>("internal_kcf_free")(value);
        return out;
    }
};

// A missing file and an empty one both give an empty string.
std::string slurp(const std::string &path)
{
    std::string out;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return "";
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    fclose(f);
    return out;
}

mode_t mode_of(const std::string &path)
{
    struct stat st {
    };
    if (stat(path.c_str(), &st) != 0) return 0;
    // Drops the file type bits: a regular file's 0100600 becomes 0600.
    return st.st_mode & 07777;
}

} // namespace

TEST(KeycofferAcceptance, ExportsTheFunctionsTheProgramsBindByName)
{
    Library lib;
    ASSERT_TRUE(bind(lib)) << dlerror();
    int status = -1;
    std::string listed = kcftest::run(std::string("nm -D --defined-only ") + KP_KEYCOFFER_LIBRARY, &status);
    ASSERT_EQ(status, 0);
    std::vector<std::string> names;
    for (const auto &b : kcf_bindingOrder)
        names.push_back(b.name);
    names.push_back("keycoffer_getVersionString");
    // nm ends each line with the symbol after a space, so the space and the newline around the
    // name keep a longer name that contains it from matching.
    for (const auto &name : names)
        EXPECT_NE(listed.find(" " + name + "\n"), std::string::npos) << name;
    dlclose(lib.handle);
}

TEST(KeycofferAcceptance, AnAppliancePasswordOpensOnItsOwnHostOrWithThePassphrase)
{
    Library lib;
    ASSERT_TRUE(bind(lib)) << dlerror();
    kptest::tempdir dir;
    const std::string path = dir.path() + "/agent.kcf";
    // Set before the first Session, so that the setup calls are traced too.
    lib.fn<setTrace_t>("internal_kcf_setTraceCallback")(reinterpret_cast<void *>(trace));
    {
        // The block ends the Session, which closes the store before the child opens the file.
        Session s(lib);
        ASSERT_EQ(lib.fn<create_t>("internal_kcf_create")(s.context, path.c_str(), k_passphrase, 0, &s.store),
                  0);
        ASSERT_EQ(lib.fn<createItem_t>("internal_kcf_createItem")(s.store, "userappliance", k_password,
                                                                  sizeof k_password - 1),
                  0);
    }

    // Another process of the same host reads it back without the passphrase.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        Session s(lib);
        int opened = lib.fn<open_t>("internal_kcf_open")(s.context, path.c_str(), nullptr, &s.store);
        // _exit skips destructors and exit handlers, so the child tears down neither dir nor the
        // test program's state. The parent sees nothing of the child but this exit status.
        _exit(opened == 0 && s.read("userappliance") == k_password ? 0 : 1);
    }
    int wstatus = 0;
    ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
    // The exit status has a meaning only after a normal exit; a child killed by a signal stops the
    // test here.
    ASSERT_TRUE(WIFEXITED(wstatus));
    EXPECT_EQ(WEXITSTATUS(wstatus), 0);

    // A copy on another host does not open through that host's values.
    const std::string copy = dir.path() + "/copy.kcf";
    kcftest::write_file(copy, slurp(path));
    // Changed only after the child has finished, and put back below.
    g_instance = "hostb";
    g_prefix = "b";
    {
        Session s(lib);
        EXPECT_NE(lib.fn<open_t>("internal_kcf_open")(s.context, copy.c_str(), nullptr, &s.store), 0);
        EXPECT_EQ(s.store, nullptr);
    }
    g_instance = "hosta";
    g_prefix = "a";
    lib.fn<setTrace_t>("internal_kcf_setTraceCallback")(nullptr);

    const std::string counter = path + ".FCD";
    // mode_of gives 0 for a missing file, so these two checks also show that the files exist;
    // slurp would give an empty string, in which no secret is ever found.
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(mode_of(counter), 0600u);
    // With an empty list the search through the trace below would pass without having looked at
    // anything.
    ASSERT_FALSE(trace_lines().empty());
    for (const std::string &secret : {std::string(k_password), std::string(k_passphrase)}) {
        EXPECT_EQ(slurp(path).find(secret), std::string::npos);
        EXPECT_EQ(slurp(counter).find(secret), std::string::npos);
        for (const auto &line : trace_lines())
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
    dlclose(lib.handle);
}
