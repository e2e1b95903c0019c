// The interface calls on stores: items of any bytes and their errors, the
// host access list (a host prepared by the owner opens on its own values,
// also after a re-key, until it is removed), re-key and passphrase change that keep every item,
// a re-key failing part-way that leaves the store writable and whole, the
// settings calls, and import of another host's store.
#include "keycoffer/api/kcf_hosts.h"
#include "keycoffer/api/kcf_import.h"
#include "keycoffer/api/kcf_items.h"
#include "keycoffer/api/kcf_open.h"
#include "keycoffer/api/kcf_properties.h"
#include "keycoffer/api/kcf_register.h"
#include "keycoffer/api/kcf_rekey.h"
#include "keycoffer/core/store_file.h"
#include "keycoffer/core/store_items.h"
#include "tests/keycoffer/keycoffer_fixture.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

const char k_passphrase[] = "Harbour!Gate7";
const char k_other[] = "Beacon#Tide88";

// The host each context stands for; the import callbacks get no context and use g_importHost.
std::map<void *, std::string> &hosts()
{
    static std::map<void *, std::string> all;
    return all;
}
std::string g_importHost;

int host_values(const std::string &host, char ***out, int *count)
{
    auto **v = static_cast<char **>(calloc(8, sizeof(char *)));
    for (int i = 0; i < 7; i++)
        v[i] = strdup((host + "-stable-" + std::to_string(i)).c_str());
    *out = v;
    *count = 7;
    return 0;
}

int values(void *context, const char *, const char *, char ***out, int *count)
{
    return host_values(context ? hosts().at(context) : g_importHost, out, count);
}

int instance(void *context, const char *, const char *, char **name, uint32_t *length)
{
    const std::string &host = context ? hosts().at(context) : g_importHost;
    *name = strdup(host.c_str());
    *length = static_cast<uint32_t>(host.size() + 1);
    return 0;
}

class Session
{
  public:
    explicit Session(const std::string &host)
    {
        EXPECT_EQ(internal_kcf_createContext(&app, &context), 0);
        hosts()[context] = host;
        EXPECT_EQ(internal_kcf_registerCryptoProvider(context, kcftest::libdir(), "libObscurel-OpenSSL.so",
                                                      "OpenSSLObscurelProvider", 0, 0),
                  0);
        EXPECT_EQ(internal_kcf_registerStableValueProvider(context, "SYSTEM", "1.0", values,
                                                           internal_kcf_cbFreeSVs),
                  0);
        EXPECT_EQ(internal_kcf_registerSVInstanceNameProvider(context, "SYSTEM", "1.0", instance,
                                                              internal_kcf_cbFree),
                  0);
    }
    ~Session()
    {
        close();
        hosts().erase(context);
        EXPECT_EQ(internal_kcf_freeContext(context), 0);
    }
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    int create(const std::string &path, const char *passphrase = k_passphrase)
    {
        close();
        return internal_kcf_create(context, path.c_str(), passphrase, 1, &store);
    }
    int open(const std::string &path, const char *passphrase)
    {
        close();
        return internal_kcf_open(context, path.c_str(), passphrase, &store);
    }
    void close()
    {
        if (store) {
            EXPECT_EQ(internal_kcf_close(store), 0);
        }
        store = nullptr;
    }
    int put(const std::string &name, const std::string &value)
    {
        return internal_kcf_createItem(store, name.c_str(), value.data(),
                                       static_cast<uint32_t>(value.size()));
    }
    std::string get(const std::string &name)
    {
        unsigned char *value = nullptr;
        uint32_t length = 0;
        int status = internal_kcf_retrieveItem(store, name.c_str(), &value, &length);
        if (status != 0) return "<" + std::to_string(status) + ">";
        std::string out(reinterpret_cast<char *>(value), length);
        internal_kcf_shredBuffer(value, length);
        internal_kcf_free(value);
        return out;
    }
    store_state *state()
    {
        void *cell = nullptr;
        getKeycofferData(store, 3, &cell);
        return static_cast<store_state *>(cell);
    }
    // The passphrase the store keeps as its own item, in the library's own form.
    std::string stored_passphrase()
    {
        void *cell = state();
        unsigned char *value = nullptr;
        uint32_t length = 0;
        int status = internal_main_Retrieve(static_cast<store_state *>(cell), "____B251D505", &value, &length,
                                            nullptr);
        if (status != 0) return "<" + std::to_string(status) + ">";
        std::string out(reinterpret_cast<char *>(value), length);
        internal_kcf_shredBuffer(value, length);
        free(value);
        return out;
    }
    std::string list()
    {
        char *text = nullptr;
        int status = internal_kcf_listInstances(store, &text);
        if (status != 0) return "<" + std::to_string(status) + ">";
        std::string out = text;
        internal_kcf_free(text);
        return out;
    }

    kcf_application app{};
    kcf_context *context = nullptr;
    kcf_store *store = nullptr;
};

// Runs body in a child process with its own session of host; true when it returned true.
template <typename Body> bool in_child(const std::string &host, Body body)
{
    pid_t pid = fork();
    if (pid == 0) {
        bool ok = false;
        {
            Session s(host);
            ok = body(s);
        }
        _exit(ok ? 0 : 1);
    }
    int wstatus = 0;
    if (pid < 0 || waitpid(pid, &wstatus, 0) != pid) return false;
    return WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0;
}

std::string slurp(const std::string &path)
{
    std::string out;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return "<missing>";
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    fclose(f);
    return out;
}

class StoreInterface : public ::testing::Test
{
  protected:
    kptest::tempdir dir;
    std::string path = dir.path() + "/store.kcf";
};

} // namespace

TEST_F(StoreInterface, ItemsHoldAnyBytesAndRefuseWhatTheyMust)
{
    Session s("hosta");
    ASSERT_EQ(s.create(path), 0);
    const std::string bytes("a\0b\0c", 5);
    ASSERT_EQ(s.put("bus", bytes), 0);
    unsigned char *value = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(internal_kcf_retrieveItem(s.store, "bus", &value, &length), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(value), length), bytes);
    EXPECT_EQ(value[5], 0);
    internal_kcf_free(value);

    EXPECT_EQ(s.put("bus", "other"), -55);
    EXPECT_EQ(s.get("bus"), bytes);
    EXPECT_EQ(internal_kcf_updateItem(s.store, "missing", "x", 1), -31);
    ASSERT_EQ(internal_kcf_updateItem(s.store, "bus", "renewed", 7), 0);
    EXPECT_EQ(s.get("bus"), "renewed");

    int32_t found = 7;
    EXPECT_EQ(internal_kcf_containsItem(s.store, "missing", &found), 0);
    EXPECT_EQ(found, 0);
    EXPECT_EQ(internal_kcf_containsItem(s.store, "bus", &found), 0);
    EXPECT_EQ(found, 1);
    EXPECT_EQ(internal_kcf_getItemLength(s.store, "bus", &length), 0);
    EXPECT_EQ(length, 7u);
    EXPECT_EQ(internal_kcf_getItemLength(s.store, "missing", &length), -31);
    unsigned char buffer[8] = {};
    unsigned char *into = buffer;
    EXPECT_EQ(internal_kcf_getItem(s.store, "bus", 6, &into), -1);
    EXPECT_EQ(buffer[0], 0);
    EXPECT_EQ(internal_kcf_getItem(s.store, "bus", 7, &into), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buffer), 7), "renewed");

    const struct {
        int status;
        int expected;
    } refused[] = {
        {internal_kcf_removeItem(s.store, "_SSVS_x"), -14},
        {internal_kcf_retrieveItem(s.store, "_SSVS_x", &value, &length), -14},
        {internal_kcf_removeItem(s.store, "missing"), -31},
        {internal_kcf_removeItem(s.store, nullptr), -1},
        {internal_kcf_createItem(s.store, "empty", "x", 0), -1},
        {internal_kcf_createItem(nullptr, "none", "x", 1), -1},
    };
    for (const auto &r : refused)
        EXPECT_EQ(r.status, r.expected);

    ASSERT_EQ(s.put("appliance", "pw-1"), 0);
    ASSERT_EQ(internal_kcf_removeItem(s.store, "bus"), 0);
    EXPECT_EQ(s.get("bus"), "<-31>");
    // Another process of the host sees the change without the passphrase.
    EXPECT_TRUE(in_child("hosta", [&](Session &c) {
        return c.open(path, nullptr) == 0 && c.get("appliance") == "pw-1" && c.get("bus") == "<-31>";
    }));
}

TEST_F(StoreInterface, APreparedHostOpensOnItsOwnValuesUntilRemoved)
{
    Session a("hosta");
    ASSERT_EQ(a.create(path), 0);
    ASSERT_EQ(a.put("appliance", "pw-b"), 0);
    ASSERT_EQ(internal_kcf_addInstance(a.store, "hostb"), 0);
    EXPECT_EQ(internal_kcf_addInstance(a.store, "hostb"), -55);
    EXPECT_EQ(internal_kcf_addInstance(a.store, std::string(512, 'x').c_str()), -1);
    EXPECT_EQ(a.list(), "hosta,hostb");
    // A renewed key reaches the host that has not opened the store yet.
    ASSERT_EQ(internal_kcf_reKey(a.store), 0);

    // Host b opens with its own values, and its first open turns the delayed copy into its own.
    ASSERT_TRUE(in_child("hostb", [&](Session &b) {
        if (b.open(path, nullptr) != 0 || b.get("appliance") != "pw-b") return false;
        // Opened through the fingerprint: the owner's calls are refused, the identifier is not.
        char *id = nullptr;
        int32_t value = 0;
        bool refused = internal_kcf_addInstance(b.store, "hostc") == -53 && b.list() == "<-53>" &&
                       internal_kcf_getSSVMinThreshold(b.store, &value) == -53 &&
                       internal_kcf_setKeycofferMode(b.store, 1) == -53 &&
                       internal_kcf_changePassphrase(b.store, k_other) == -53 &&
                       internal_kcf_removeInstance(b.store, "hosta") == -53;
        bool named = internal_kcf_getKeycofferId(b.store, &id) == 0 && id == path;
        internal_kcf_free(id);
        return refused && named;
    }));
    EXPECT_EQ(slurp(path).find(KCF_DELAYED_MARK), std::string::npos);
    EXPECT_EQ(a.list(), "hosta,hostb");

    ASSERT_EQ(internal_kcf_removeInstance(a.store, "hostb"), 0);
    EXPECT_EQ(internal_kcf_removeInstance(a.store, "hostb"), -31);
    EXPECT_EQ(a.list(), "hosta");
    EXPECT_TRUE(in_child("hostb", [&](Session &b) { return b.open(path, nullptr) != 0 && !b.store; }));
}

TEST_F(StoreInterface, ReKeyAndPassphraseChangeKeepEveryItem)
{
    Session s("hosta");
    ASSERT_EQ(s.create(path), 0);
    ASSERT_EQ(s.put("one", "value-1"), 0);
    ASSERT_EQ(s.put("two", "value-2"), 0);
    store_state *state = s.state();
    const std::string salt(reinterpret_cast<char *>(state->salt), sizeof state->salt);
    ASSERT_EQ(internal_kcf_reKey(s.store), 0);
    EXPECT_EQ(s.get("one"), "value-1");
    // The store keeps its salt, and the passphrase key its rounds.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(state->salt), sizeof state->salt), salt);
    EXPECT_EQ(state->iterations, 1000000u);
    EXPECT_EQ(internal_kcf_changePassphrase(s.store, "short"), -47);
    ASSERT_EQ(internal_kcf_changePassphrase(s.store, k_other), 0);
    EXPECT_EQ(s.get("two"), "value-2");
    s.close();

    EXPECT_NE(s.open(path, k_passphrase), 0);
    ASSERT_EQ(s.open(path, k_other), 0);
    EXPECT_EQ(s.get("one"), "value-1");
    EXPECT_EQ(s.stored_passphrase(), std::string(k_other) + '\0');
    EXPECT_TRUE(in_child("hosta", [&](Session &c) {
        return c.open(path, nullptr) == 0 && c.get("one") == "value-1" && c.get("two") == "value-2";
    }));
    // On another host the key comes from the wrapped key alone.
    EXPECT_TRUE(in_child(
        "hostz", [&](Session &c) { return c.open(path, k_other) == 0 && c.get("two") == "value-2"; }));
}

TEST_F(StoreInterface, AReKeyFailingPartWayLeavesTheStoreWhole)
{
    Session s("hosta");
    ASSERT_EQ(s.create(path), 0);
    ASSERT_EQ(s.put("one", "value-1"), 0);
    ASSERT_EQ(s.put("two", "value-2"), 0);
    ASSERT_EQ(s.put("three", "value-3"), 0);
    // The wrapping of the new key and one item succeed; the next item's sealing fails.
    setenv("OBSCURELSTUB_FAULT", "encrypt:2", 1);
    int status = internal_kcf_reKey(s.store);
    unsetenv("OBSCURELSTUB_FAULT");
    EXPECT_NE(status, 0);
    ASSERT_EQ(s.put("after", "value-4"), 0);
    EXPECT_EQ(s.get("one"), "value-1");

    // What was written opens with the passphrase on another host, whose key comes from the
    // wrapped key alone, and through the host's values.
    EXPECT_TRUE(in_child("hostz", [&](Session &c) {
        return c.open(path, k_passphrase) == 0 && c.get("one") == "value-1" && c.get("three") == "value-3" &&
               c.get("after") == "value-4";
    }));
    EXPECT_TRUE(in_child("hosta", [&](Session &c) {
        return c.open(path, nullptr) == 0 && c.get("two") == "value-2" && c.get("after") == "value-4";
    }));
}

TEST_F(StoreInterface, SettingsOfAStore)
{
    Session s("hosta");
    int32_t mode = -1;
    EXPECT_EQ(internal_kcf_getKeycofferMode(s.context, path.c_str(), &mode), -28);
    kcftest::write_file(path, "");
    EXPECT_EQ(internal_kcf_getKeycofferMode(s.context, path.c_str(), &mode), 0);
    EXPECT_EQ(mode, 0);
    EXPECT_EQ(internal_kcf_getKeycofferMode(nullptr, path.c_str(), &mode), -72);

    ASSERT_EQ(s.create(path), 0);
    const struct {
        int status;
        int expected;
    } cases[] = {
        {internal_kcf_setSSVThresholds(s.store, 5, 4), -1},
        {internal_kcf_setSSVThresholds(s.store, 3, 9), -1},
        {internal_kcf_setSSVThreshold(s.store, 0), -1},
        {internal_kcf_setSSVThreshold(s.store, 8), -1},
        {internal_kcf_setKeycofferMode(s.store, 3), -1},
        {internal_kcf_setSSVThresholds(s.store, 3, 7), 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.status, c.expected);
    int32_t lower = 0, upper = 0;
    EXPECT_EQ(internal_kcf_getSSVMinThreshold(s.store, &lower), 0);
    EXPECT_EQ(internal_kcf_getSSVMaxThreshold(s.store, &upper), 0);
    EXPECT_EQ(lower, 3);
    EXPECT_EQ(upper, 7);

    char *text = nullptr;
    EXPECT_EQ(internal_kcf_getKeycofferProperty(s.store, "X", &text), -31);
    ASSERT_EQ(internal_kcf_getKeycofferProperty(s.store, "SV_PENDING", &text), 0);
    EXPECT_STREQ(text, "OFF");
    internal_kcf_free(text);

    ASSERT_EQ(internal_kcf_setKeycofferMode(s.store, 1), 0);
    const std::string written = slurp(path);
    ASSERT_EQ(internal_kcf_setKeycofferMode(s.store, 1), 0);
    EXPECT_EQ(slurp(path), written);
    s.close();
    Session other("hosta");
    EXPECT_EQ(internal_kcf_getKeycofferMode(other.context, path.c_str(), &mode), 0);
    EXPECT_EQ(mode, 1);

    ASSERT_EQ(other.create(""), 0);
    ASSERT_EQ(internal_kcf_getKeycofferId(other.store, &text), 0);
    EXPECT_STREQ(text, "InMemoryOnly");
    internal_kcf_free(text);
    EXPECT_EQ(other.create("", "weak"), -47);
}

TEST_F(StoreInterface, ImportTakesAnotherHostsItemsAndKeepsTheOwnPassphrase)
{
    const std::string sourcePath = dir.path() + "/source.kcf";
    {
        Session c("hostc");
        ASSERT_EQ(c.create(sourcePath, k_other), 0);
        ASSERT_EQ(c.put("imported", "from-c"), 0);
    }
    const std::string source = slurp(sourcePath);
    Session a("hosta");
    ASSERT_EQ(a.create(path), 0);
    ASSERT_EQ(a.put("own", "from-a"), 0);

    g_importHost = "hostd";
    EXPECT_EQ(internal_kcf_importData(a.store, source.data(), static_cast<uint32_t>(source.size()), nullptr,
                                      values, internal_kcf_cbFreeSVs, instance, internal_kcf_cbFree, "1.0"),
              -17);
    EXPECT_EQ(internal_kcf_importData(a.store, source.data(), static_cast<uint32_t>(source.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr, "1.0"),
              -1);
    g_importHost = "hostc";
    ASSERT_EQ(internal_kcf_importData(a.store, source.data(), static_cast<uint32_t>(source.size()), nullptr,
                                      values, internal_kcf_cbFreeSVs, instance, internal_kcf_cbFree, "1.0"),
              0);
    EXPECT_EQ(a.get("imported"), "from-c");
    EXPECT_EQ(a.stored_passphrase(), std::string(k_passphrase) + '\0');
    EXPECT_EQ(a.list(), "hosta,hostc");
    EXPECT_TRUE(in_child("hosta", [&](Session &c) {
        return c.open(path, k_passphrase) == 0 && c.get("imported") == "from-c" && c.get("own") == "from-a";
    }));
}
