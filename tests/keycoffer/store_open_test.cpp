// Stores created, reopened and changed through the whole open path: the
// host's stable values from a test provider table (drift within the
// threshold renews the share block, beyond it only the passphrase opens, a
// copy on another host needs the passphrase), nothing secret in the file or
// the trace, a failed passphrase path that keeps the store's key, the
// delayed key of a host converted under a write's own lock (and left for
// later by a reader when another writer came between), a renewed share
// block written at close when the open could not, and after what another
// writer stored, the policy change written with the store, and two
// processes storing into one file.
#include "keycoffer/api/kcf_open.h"
#include "keycoffer/api/kcf_register.h"
#include "keycoffer/core/map_text.h"
#include "keycoffer/core/passphrase_policy.h"
#include "keycoffer/core/store_file.h"
#include "keycoffer/core/store_items.h"
#include "keycoffer/core/store_keys.h"
#include "tests/keycoffer/keycoffer_fixture.h"

#include <cstdlib>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <locale.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

const char k_passphrase[] = "Harbour!Gate7";

// What the providers answer for one context.
struct Host {
    std::string instance;
    std::vector<std::string> values;
};

std::map<void *, Host> &hosts()
{
    static std::map<void *, Host> all;
    return all;
}

int table_values(void *context, const char *, const char *, char ***values, int *count)
{
    const Host &host = hosts().at(context);
    auto **out = static_cast<char **>(calloc(host.values.size() + 1, sizeof(char *)));
    for (size_t i = 0; i < host.values.size(); i++)
        out[i] = strdup(host.values[i].c_str());
    *values = out;
    *count = static_cast<int>(host.values.size());
    return 0;
}

int table_instance(void *context, const char *, const char *, char **name, uint32_t *length)
{
    const Host &host = hosts().at(context);
    *name = strdup(host.instance.c_str());
    *length = static_cast<uint32_t>(host.instance.size() + 1);
    return 0;
}

std::vector<std::string> seven(const std::string &prefix)
{
    std::vector<std::string> v;
    for (int i = 0; i < 7; i++)
        v.push_back(prefix + "-value-" + std::to_string(i));
    return v;
}

void wipe_free(void *bytes, uint32_t length)
{
    internal_kcf_shredBuffer(bytes, length);
    free(bytes);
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

// A context with the crypto module of our build and the table's providers.
class Store
{
  public:
    explicit Store(const std::string &instance, std::vector<std::string> values = seven("host"))
    {
        EXPECT_EQ(internal_kcf_createContext(&app, &context), 0);
        void *cell = nullptr;
        getContextData(context, 0, &cell);
        state = static_cast<store_state *>(cell);
        hosts()[context] = Host{instance, std::move(values)};
        EXPECT_EQ(internal_kcf_registerCryptoProvider(context, kcftest::libdir(), "libObscurel-OpenSSL.so",
                                                      "OpenSSLObscurelProvider", 0, 0),
                  0);
        EXPECT_EQ(internal_kcf_registerStableValueProvider(context, "SYSTEM", "1.0", table_values,
                                                           internal_kcf_cbFreeSVs),
                  0);
        EXPECT_EQ(internal_kcf_registerSVInstanceNameProvider(context, "SYSTEM", "1.0", table_instance,
                                                              internal_kcf_cbFree),
                  0);
    }
    ~Store()
    {
        if (handle) {
            EXPECT_EQ(internal_kcf_close(handle), 0);
        }
        hosts().erase(context);
        EXPECT_EQ(internal_kcf_freeContext(context), 0);
    }
    Store(const Store &) = delete;
    Store &operator=(const Store &) = delete;

    Host &host() { return hosts()[context]; }
    int open(const std::string &path, const char *passphrase, int mode = 0)
    {
        if (handle) {
            EXPECT_EQ(close(), 0);
        }
        return internal_kcf_openEx(context, path.c_str(), passphrase, 0, mode, &handle);
    }
    int close()
    {
        int status = internal_kcf_close(handle);
        handle = nullptr;
        return status;
    }
    int put(const std::string &name, const std::string &value)
    {
        return internal_main_Store(state, name.c_str(), value.c_str(), static_cast<uint32_t>(value.size()));
    }
    // The item's value, or "<status>" when it does not open.
    std::string get(const std::string &name)
    {
        unsigned char *data = nullptr;
        uint32_t length = 0;
        int status = internal_main_Retrieve(state, name.c_str(), &data, &length, nullptr);
        if (status != 0) return "<" + std::to_string(status) + ">";
        std::string out(reinterpret_cast<char *>(data), length);
        wipe_free(data, length);
        return out;
    }

    kcf_application app{};
    kcf_context *context = nullptr;
    store_state *state = nullptr;
    kcf_store *handle = nullptr;
};

class StoreOpen : public ::testing::Test
{
  protected:
    kptest::tempdir dir;
    std::string path = dir.path() + "/store.kcf";
};

TEST_F(StoreOpen, TheHostsStableValuesOpenTheStoreWhileEnoughOfThemMatch)
{
    struct Case {
        const char *what;
        std::vector<int> changed; // which of the seven values the host now reports otherwise
        int expected;             // opening without the passphrase
    } cases[] = {
        {"the same seven values", {}, 0},
        {"two changed (five of seven match)", {1, 5}, 0},
        {"three changed", {0, 3, 6}, -9},
        {"all changed", {0, 1, 2, 3, 4, 5, 6}, -19},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        unlink(path.c_str());
        Store s("HostA");
        ASSERT_EQ(s.open(path, k_passphrase, 1), 0);
        ASSERT_EQ(s.put("appliance", "pa55-item"), 0);
        ASSERT_EQ(s.close(), 0);
        for (int i : c.changed)
            s.host().values[static_cast<size_t>(i)] = "drifted-" + std::to_string(i);
        ASSERT_EQ(s.open(path, nullptr), c.expected);
        if (c.expected == 0) {
            EXPECT_EQ(s.get("appliance"), "pa55-item");
            ASSERT_EQ(s.close(), 0);
            // The renewed block is the host's own now: two more changes still open it.
            s.host().values[2] = "later-2";
            s.host().values[4] = "later-4";
            ASSERT_EQ(s.open(path, nullptr), 0);
            EXPECT_EQ(s.get("appliance"), "pa55-item");
        } else {
            EXPECT_EQ(s.handle, nullptr);
            ASSERT_EQ(s.open(path, k_passphrase), 0);
            EXPECT_EQ(s.get("appliance"), "pa55-item");
            ASSERT_EQ(s.close(), 0);
            // The passphrase open protected the key with the values the host has now.
            ASSERT_EQ(s.open(path, nullptr), 0);
            EXPECT_EQ(s.get("appliance"), "pa55-item");
        }
    }
}

TEST_F(StoreOpen, ACopyOnAnotherHostOpensOnlyWithThePassphrase)
{
    {
        Store a("HostA", seven("a"));
        ASSERT_EQ(a.open(path, k_passphrase, 1), 0);
        ASSERT_EQ(a.put("appliance", "pa55-item"), 0);
    }
    std::string copy = dir.path() + "/copy.kcf";
    kcftest::write_file(copy, slurp(path));
    Store b("HostB", seven("b"));
    EXPECT_EQ(b.open(copy, nullptr), -11);
    // The same instance name with the other host's values matches no share.
    b.host().instance = "hosta";
    EXPECT_EQ(b.open(copy, nullptr), -19);
    b.host().instance = "HostB";
    ASSERT_EQ(b.open(copy, k_passphrase), 0);
    EXPECT_EQ(b.get("appliance"), "pa55-item");
    ASSERT_EQ(b.close(), 0);
    // Its passphrase open gave host b a block of its own.
    ASSERT_EQ(b.open(copy, nullptr), 0);
    EXPECT_EQ(b.get("appliance"), "pa55-item");
}

TEST_F(StoreOpen, NoSecretIsInTheFileDecodedOrNotNorInTheTrace)
{
    kcftest::TraceCapture trace;
    std::vector<std::string> secrets = {k_passphrase, "item-value-Zq81", "second-item-Yk72"};
    {
        Store s("HostA", seven("secret-host"));
        for (const auto &v : s.host().values)
            secrets.push_back(v);
        ASSERT_EQ(s.open(path, k_passphrase, 1), 0);
        ASSERT_EQ(s.put("first", "item-value-Zq81"), 0);
        ASSERT_EQ(s.put("second", "second-item-Yk72"), 0);
        EXPECT_EQ(s.get("first"), "item-value-Zq81");
        for (const auto &v : s.host().values) {
            char *hashed =
                internal_hashKey(s.state->encode, s.state->cryptoProvider, s.state->hash, v.c_str());
            ASSERT_NE(hashed, nullptr);
            secrets.push_back(hashed);
            free(hashed);
        }
        ASSERT_EQ(s.close(), 0);
        ASSERT_EQ(s.open(path, nullptr), 0);
        EXPECT_EQ(s.get("second"), "second-item-Yk72");
    }
    // Everything a reader of the file can get at: the raw text, the map text
    // its second field decodes to, and every value decoded.
    kcftest::CryptoContext c;
    std::string raw = slurp(path);
    std::vector<std::string> readable = {raw};
    size_t bar1 = raw.find('|'), bar2 = raw.find('|', bar1 + 1);
    ASSERT_NE(bar2, std::string::npos);
    uint32_t n = 0;
    int status = 0;
    unsigned char *text =
        internal_kcf_decode(c.state->encode, raw.substr(bar1 + 1, bar2 - bar1 - 1).c_str(), &n, &status);
    ASSERT_NE(text, nullptr);
    readable.emplace_back(reinterpret_cast<char *>(text), n);
    free(text);
    ASSERT_EQ(internal_kcf_loadMapFromBuffer(c.state->encode, c.module, c.state->hash, &c.state->entryMap,
                                             raw.data(), static_cast<int64_t>(raw.size()), nullptr, 4.0, 4.0),
              0);
    uint64_t cursor = 0, length = 0;
    const unsigned char *value = nullptr;
    int values = 0;
    while (internal_kcf_mapWalk(&c.state->entryMap, &value, &length, &cursor)) {
        std::string v(reinterpret_cast<const char *>(value), length);
        unsigned char *decoded = internal_kcf_decode(c.state->encode, v.c_str(), &n, &status);
        if (decoded) readable.emplace_back(reinterpret_cast<char *>(decoded), n);
        free(decoded);
        values++;
    }
    EXPECT_GT(values, 10);
    for (const auto &line : kcftest::TraceCapture::lines())
        readable.push_back(line);
    EXPECT_GT(trace.lines().size(), 20u);
    for (const auto &secret : secrets)
        for (const auto &r : readable)
            EXPECT_EQ(r.find(secret), std::string::npos) << secret;
}

TEST_F(StoreOpen, AFailedPassphrasePathKeepsTheStoresKey)
{
    Store s("HostA");
    ASSERT_EQ(s.open(path, k_passphrase, 1), 0);
    ASSERT_EQ(s.put("appliance", "pa55-item"), 0);
    ASSERT_EQ(s.close(), 0);
    std::string before = slurp(path);
    EXPECT_EQ(s.open(path, "Wrong!Pass9"), -46);

    // Without its wrapped key (and so its MAC) the passphrase path fails, and the store keeps its key.
    kcftest::CryptoContext c;
    ASSERT_EQ(internal_kcf_loadMapFromBuffer(c.state->encode, c.module, c.state->hash, &c.state->entryMap,
                                             before.data(), static_cast<int64_t>(before.size()), nullptr, 4.0,
                                             4.0),
              0);
    for (const char *name : {KCF_ENTRY_WRAPPED_KEY, KCF_ENTRY_KEY_MAC}) {
        uint64_t length = 0;
        free(internal_kcf_mapDeleteEntry(&c.state->entryMap, name, &length, 0, c.state->encode, c.module,
                                         c.state->hash));
        ASSERT_GT(length, 0u) << name;
    }
    char *text = nullptr;
    uint32_t n = 0;
    ASSERT_EQ(internal_kcf_storeMapToBuffer(c.state->encode, c.module, c.state->hash, &c.state->entryMap,
                                            &text, KCF_MAP_TEXT_LABEL, &n, 4.0),
              0);
    std::string damaged(text, n);
    free(text);
    kcftest::write_file(path, damaged);
    Store t("HostA");
    EXPECT_EQ(t.open(path, k_passphrase), -3);
    EXPECT_EQ(slurp(path), damaged);
    ASSERT_EQ(t.open(path, nullptr), 0);
    EXPECT_EQ(t.get("appliance"), "pa55-item");
}

TEST_F(StoreOpen, ArgumentsModesAndVersions)
{
    Store s("HostA");
    kcf_store *h = nullptr;
    EXPECT_EQ(internal_kcf_openEx(s.context, path.c_str(), "", 0, 1, &h), -1);
    EXPECT_EQ(internal_kcf_openEx(s.context, nullptr, k_passphrase, 0, 0, &h), -1);
    EXPECT_EQ(internal_kcf_openEx(s.context, path.c_str(), k_passphrase, 0, 0, nullptr), -1);
    EXPECT_EQ(s.open(path, k_passphrase, 0), -44);
    ASSERT_EQ(s.open(path, k_passphrase, 1), 0);
    EXPECT_EQ(std::string(s.state->passphrase, sizeof s.state->passphrase),
              std::string(sizeof s.state->passphrase, '\0'));
    EXPECT_EQ(s.get("____B251D505"), k_passphrase + std::string(1, '\0'));
    ASSERT_EQ(s.close(), 0);
    EXPECT_EQ(s.open(path, k_passphrase, 1), -51);

    // Access mode 2 is refused without the passphrase.
    ASSERT_EQ(s.open(path, k_passphrase), 0);
    ASSERT_EQ(internal_main_UpdateCache(s.state, 1, nullptr), 0);
    s.state->accessMode = 2;
    ASSERT_EQ(internal_main_UpdateKeyCoffer(s.state), 0);
    ASSERT_EQ(s.close(), 0);
    EXPECT_EQ(s.open(path, nullptr), -47);
    // Mode 2 proves the passphrase and still takes the key from the share block.
    std::vector<std::string> values = s.host().values;
    for (int i : {0, 2, 4})
        s.host().values[static_cast<size_t>(i)] = "drifted";
    EXPECT_EQ(s.open(path, k_passphrase), -9);
    s.host().values = values;
    ASSERT_EQ(s.open(path, k_passphrase), 0);
    EXPECT_EQ(s.get("____B251D505"), k_passphrase + std::string(1, '\0'));

    // A version entry of 3.2 is refused.
    ASSERT_EQ(internal_main_UpdateCache(s.state, 1, nullptr), 0);
    s.state->accessMode = 0;
    s.state->storeVersion = 3.2;
    ASSERT_EQ(internal_main_UpdateKeyCoffer(s.state), 0);
    ASSERT_EQ(s.close(), 0);
    EXPECT_EQ(s.open(path, k_passphrase), -39);

    // An in-memory store needs a passphrase and writes no file.
    std::string memory = dir.path() + "/memory";
    EXPECT_EQ(internal_kcf_openEx(s.context, memory.c_str(), nullptr, 1, 1, &h), -1);
    ASSERT_EQ(internal_kcf_openEx(s.context, nullptr, k_passphrase, 1, 1, &s.handle), 0);
    ASSERT_EQ(s.put("kept", "in-memory"), 0);
    EXPECT_EQ(s.get("kept"), "in-memory");
    EXPECT_EQ(access(memory.c_str(), F_OK), -1);
}

TEST_F(StoreOpen, ItemsReplaceRefuseAndKeepTheirMark)
{
    Store s("HostA");
    ASSERT_EQ(s.open(path, k_passphrase, 1), 0);
    ASSERT_EQ(s.put("appliance", "first"), 0);
    uint64_t entries = internal_kcf_mapGetUsedEntries(&s.state->entryMap);
    ASSERT_EQ(s.put("appliance", "second"), 0);
    EXPECT_EQ(internal_kcf_mapGetUsedEntries(&s.state->entryMap), entries);
    EXPECT_EQ(s.get("appliance"), "second");
    EXPECT_EQ(s.get("missing"), "<-31>");
    EXPECT_EQ(s.put("_SSVS_x", "v"), -14);
    EXPECT_EQ(s.put("empty", ""), -1);
    ASSERT_EQ(s.put("marked", "T:abc"), 0);
    EXPECT_EQ(s.get("marked"), "<-39>");
    // A plain-named entry is no item.
    ASSERT_GT(internal_kcf_mapSetEntry(&s.state->entryMap, "plain", "x", 2, 1, s.state->encode,
                                       s.state->cryptoProvider, s.state->hash),
              0);
    EXPECT_EQ(s.get("plain"), "<-31>");

    // A value sealed under another store's key does not open here.
    std::string other = dir.path() + "/other.kcf";
    Store t("HostA");
    ASSERT_EQ(t.open(other, k_passphrase, 1), 0);
    ASSERT_EQ(t.put("appliance", "foreign"), 0);
    uint64_t length = 0;
    unsigned char *foreign = internal_kcf_mapGetEntry(
        &t.state->entryMap, "appliance", &length, 0, t.state->encode, t.state->cryptoProvider, t.state->hash);
    ASSERT_NE(foreign, nullptr);
    unsigned char *data = nullptr;
    uint32_t n = 0;
    EXPECT_EQ(internal_main_decodeDataBuffer(s.state, reinterpret_cast<char *>(foreign),
                                             static_cast<uint32_t>(length), &data, &n),
              -17);
    free(foreign);

    // Every byte of a new master key is even.
    uint32_t keyLength = 0;
    unsigned char *key = internal_main_GenerateSecret(s.state, &keyLength);
    ASSERT_EQ(keyLength, 32u);
    for (uint32_t i = 0; i < keyLength; i++)
        EXPECT_EQ(key[i] & 1, 0);
    free(key);
}

// Host a gives host its key in the delayed form, sealed under the host's entry name, and writes the store.
void give_delayed_key(Store &a, const std::string &host)
{
    const std::string entry = "_*SF*_" + host;
    ASSERT_EQ(internal_main_UpdateCache(a.state, 1, nullptr), 0);
    uint32_t keyLength = 0;
    unsigned char *key = internal_kcf_GetMstrKeyEx(a.state, &keyLength, 0, 0);
    ASSERT_NE(key, nullptr);
    int status = 0;
    unsigned char *hostKey =
        internal_kcf_deriveKey(a.state, entry.c_str(), static_cast<uint32_t>(entry.size()), 32, &status);
    ASSERT_NE(hostKey, nullptr);
    char *sealed = nullptr;
    uint32_t sealedLength = 0;
    ASSERT_EQ(
        internal_kcf_encryptSecret(a.state->encryption, hostKey, 32, key, keyLength, &sealed, &sealedLength),
        0);
    char *encoded = internal_kcf_encode(a.state->encode, sealed, sealedLength, nullptr, &status);
    std::string delayed = std::string(KCF_DELAYED_MARK) + encoded;
    ASSERT_GT(internal_kcf_mapSetEntry(&a.state->entryMap, entry.c_str(), delayed.c_str(), delayed.size() + 1,
                                       0, a.state->encode, a.state->cryptoProvider, a.state->hash),
              0);
    free(encoded);
    free(sealed);
    wipe_free(hostKey, 32);
    wipe_free(key, keyLength);
    ASSERT_EQ(internal_main_UpdateKeyCoffer(a.state), 0);
}

TEST_F(StoreOpen, AHostsDelayedKeyIsConvertedUnderTheWritesOwnLock)
{
    Store a("HostA", seven("a"));
    Store b("HostB", seven("b"));
    ASSERT_EQ(a.open(path, k_passphrase, 1), 0);
    ASSERT_EQ(a.put("appliance", "pa55-item"), 0);
    ASSERT_EQ(b.open(path, k_passphrase), 0);

    // Host a gives host b its key in the delayed form, sealed under b's entry name.
    ASSERT_NO_FATAL_FAILURE(give_delayed_key(a, "hostb"));

    // Host b's next store reloads, converts the delayed key, and still writes under the lock.
    ASSERT_EQ(b.put("added", "by-b"), 0);
    EXPECT_EQ(b.state->fileLock, 0);
    EXPECT_EQ(a.get("added"), "by-b");
    ASSERT_EQ(b.close(), 0);
    ASSERT_EQ(b.open(path, nullptr), 0);
    EXPECT_EQ(b.get("appliance"), "pa55-item");
    EXPECT_EQ(slurp(path).find(KCF_DELAYED_MARK), std::string::npos);
}

TEST_F(StoreOpen, ThePolicyChangeIsWrittenWithTheStore)
{
    Store s("HostA");
    ASSERT_EQ(s.open(path, k_passphrase, 1), 0);
    kcf_passphrasePolicy strict{12, 40, 1, 1, 0};
    kcf_passphrasePolicy bad{9, 8, 1, 1, 1};
    EXPECT_EQ(internal_kcf_changeKeycofferPassphrasePolicy(s.handle, &bad), -1);
    EXPECT_EQ(internal_kcf_changeKeycofferPassphrasePolicy(nullptr, &strict), -1);
    ASSERT_EQ(internal_kcf_changeKeycofferPassphrasePolicy(s.handle, &strict), 0);
    ASSERT_EQ(s.close(), 0);

    Store t("HostA");
    ASSERT_EQ(t.open(path, k_passphrase), 0);
    kcf_passphrasePolicy read{};
    ASSERT_EQ(internal_kcf_getKeycofferPassphrasePolicy(t.handle, &read), 0);
    EXPECT_EQ(std::vector<int>({read.minimumLength, read.maximumLength, read.specialRequired,
                                read.digitAndLetterRequired, read.mixedCaseRequired}),
              std::vector<int>({12, 40, 1, 1, 0}));
    ASSERT_EQ(t.open(path, nullptr), 0);
    EXPECT_EQ(internal_kcf_changeKeycofferPassphrasePolicy(t.handle, &strict), -53);
}

TEST_F(StoreOpen, TheVersionIsWrittenWithAFullStopUnderADecimalCommaLocale)
{
    // A decimal-comma locale of the test's own, built from the system's sources.
    std::string locales = dir.path() + "/locales";
    ASSERT_EQ(mkdir(locales.c_str(), 0700), 0);
    int status = -1;
    kcftest::run("localedef -i de_DE -f UTF-8 " + locales + "/de_DE.UTF-8 >/dev/null 2>&1", &status);
    if (status != 0) GTEST_SKIP() << "localedef could not make a decimal-comma locale";
    // A child process uses it: the C library keeps the search path of
    // LOCPATH for good, which the leak check would count against us.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setenv("LOCPATH", locales.c_str(), 1);
        locale_t comma = newlocale(LC_ALL_MASK, "de_DE.UTF-8", nullptr);
        if (!comma) _exit(77);
        uselocale(comma);
        char probe[16];
        snprintf(probe, sizeof probe, "%.1f", 4.0);
        int failures = strcmp(probe, "4,0") != 0;
        {
            Store s("HostA");
            failures += s.open(path, k_passphrase, 1) != 0;
            failures += s.put("appliance", "pa55-item") != 0;
            failures += slurp(path).substr(0, 9) != "4.000000|";
            Store t("HostA");
            failures += t.open(path, nullptr) != 0;
            failures += t.get("appliance") != "pa55-item";
        }
        _exit(failures);
    }
    int wstatus = 0;
    ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
    ASSERT_TRUE(WIFEXITED(wstatus));
    if (WEXITSTATUS(wstatus) == 77) GTEST_SKIP() << "the decimal-comma locale made does not load";
    EXPECT_EQ(WEXITSTATUS(wstatus), 0);
}

// One side of the two-process run: a line on the pipe says "your turn".
void await(int fd)
{
    char c = 0;
    ASSERT_EQ(read(fd, &c, 1), 1);
}
void signal_turn(int fd)
{
    ASSERT_EQ(write(fd, "x", 1), 1);
}

TEST_F(StoreOpen, TwoProcessesStoreIntoOneFileAndLoseNothing)
{
    {
        Store s("HostA");
        ASSERT_EQ(s.open(path, k_passphrase, 1), 0);
    }
    const int rounds = 4;
    int toChild[2], toParent[2];
    ASSERT_EQ(pipe(toChild), 0);
    ASSERT_EQ(pipe(toParent), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child reports failure by its exit status; nothing of gtest's runs here.
        int failures = 0;
        {
            Store s("HostA");
            failures += s.open(path, nullptr) != 0;
            for (int i = 0; i < rounds; i++) {
                char c = 0;
                if (read(toChild[0], &c, 1) != 1) _exit(100);
                failures += s.get("parent-" + std::to_string(i)) != "p" + std::to_string(i);
                failures += s.put("child-" + std::to_string(i), "c" + std::to_string(i)) != 0;
                if (write(toParent[1], "x", 1) != 1) _exit(101);
            }
        }
        _exit(failures);
    }
    Store s("HostA");
    ASSERT_EQ(s.open(path, nullptr), 0);
    for (int i = 0; i < rounds; i++) {
        ASSERT_EQ(s.put("parent-" + std::to_string(i), "p" + std::to_string(i)), 0);
        ASSERT_NO_FATAL_FAILURE(signal_turn(toChild[1]));
        ASSERT_NO_FATAL_FAILURE(await(toParent[0]));
        EXPECT_EQ(s.get("child-" + std::to_string(i)), "c" + std::to_string(i));
    }
    int wstatus = 0;
    ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
    ASSERT_TRUE(WIFEXITED(wstatus));
    EXPECT_EQ(WEXITSTATUS(wstatus), 0);
    Store r("HostA");
    ASSERT_EQ(r.open(path, nullptr), 0);
    for (int i = 0; i < rounds; i++) {
        EXPECT_EQ(r.get("parent-" + std::to_string(i)), "p" + std::to_string(i));
        EXPECT_EQ(r.get("child-" + std::to_string(i)), "c" + std::to_string(i));
    }
    for (int fd : {toChild[0], toChild[1], toParent[0], toParent[1]})
        close(fd);
}

} // namespace

namespace
{

TEST_F(StoreOpen, ReprotectionGivesEachListedHostItsOwnBlockByWholeName)
{
    Store a("db1", seven("a"));
    Store b("db10", seven("b"));
    ASSERT_EQ(a.open(path, k_passphrase, 1), 0);
    ASSERT_EQ(b.open(path, k_passphrase), 0);
    ASSERT_EQ(internal_main_UpdateCache(b.state, 0, nullptr), 0);
    uint32_t length = 0;
    unsigned char *key = internal_main_GenerateSecret(b.state, &length);
    ASSERT_NE(key, nullptr);
    ASSERT_EQ(internal_main_SVRecode(b.handle, b.state, key, length), 0);

    // Host db10's own block and the one under db1's name each open with that host's values.
    unsigned char *own = internal_kcf_GetMstrKeyEx(b.state, &length, 0, 0);
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(kcftest::hex(own, 32), kcftest::hex(key, 32));
    wipe_free(own, 32);
    uint64_t stored = 0;
    unsigned char *value = internal_kcf_mapGetEntry(&b.state->entryMap, "_*SF*_db1", &stored, 0,
                                                    b.state->encode, b.state->cryptoProvider, b.state->hash);
    ASSERT_NE(value, nullptr);
    uint32_t n = 0;
    int status = 0;
    unsigned char *block = internal_kcf_decode(b.state->encode, reinterpret_cast<char *>(value), &n, &status);
    free(value);
    ASSERT_NE(block, nullptr);
    free(a.state->shareBlock);
    a.state->shareBlock = block;
    a.state->shareBlockLength = n;
    unsigned char *theirs = internal_kcf_GetMstrKeyEx(a.state, &length, 0, 0);
    ASSERT_NE(theirs, nullptr);
    EXPECT_EQ(kcftest::hex(theirs, 32), kcftest::hex(key, 32));
    wipe_free(theirs, 32);
    wipe_free(key, 32);
}

} // namespace

namespace
{

// File callbacks over the library's own, with a write that fails and a step
// run just before an exclusive lock is taken.
struct Hooks {
    int failingWrites = 0;
    std::function<void()> beforeExclusive;
} g_hooks;

int hooked_lock(void *io, int readOnly)
{
    if (!readOnly && g_hooks.beforeExclusive) {
        auto step = std::move(g_hooks.beforeExclusive);
        g_hooks.beforeExclusive = nullptr;
        step();
    }
    return internal_kcf_cbOpenLock(io, readOnly);
}

int hooked_write(void *io, const char *buffer, uint32_t length)
{
    if (g_hooks.failingWrites > 0) {
        g_hooks.failingWrites--;
        return -43;
    }
    return internal_kcf_cbWrite(io, buffer, length);
}

void hook(Store &s)
{
    ASSERT_EQ(internal_kcf_registerIOHandlers(s.context, internal_kcf_cbIOInit, hooked_lock,
                                              internal_kcf_cbRead, internal_kcf_cbFree, hooked_write,
                                              internal_kcf_cbRemove, internal_kcf_cbCloseUnlock,
                                              internal_kcf_cbIORelease, internal_kcf_cbIsCacheInSync),
              0);
}

TEST_F(StoreOpen, ARenewedBlockThatCannotBeWrittenAtOpenIsWrittenAtClose)
{
    {
        Store s("HostA");
        ASSERT_EQ(s.open(path, k_passphrase, 1), 0);
        ASSERT_EQ(s.put("appliance", "pa55-item"), 0);
    }
    std::string before = slurp(path);
    Store d("HostA");
    ASSERT_NO_FATAL_FAILURE(hook(d));
    d.host().values[0] = "drifted-0";
    d.host().values[1] = "drifted-1";
    g_hooks.failingWrites = 1;
    ASSERT_EQ(d.open(path, nullptr), 0);
    EXPECT_EQ(d.state->stableValuesPending, 1);
    EXPECT_EQ(slurp(path), before);
    EXPECT_EQ(d.get("appliance"), "pa55-item");
    // What another writer stores before the close stays.
    {
        Store s("HostA");
        ASSERT_EQ(s.open(path, nullptr), 0);
        ASSERT_EQ(s.put("later", "by-the-other"), 0);
    }
    ASSERT_EQ(d.close(), 0);
    EXPECT_NE(slurp(path), before);
    d.host().values[2] = "later-2";
    d.host().values[3] = "later-3";
    ASSERT_EQ(d.open(path, nullptr), 0);
    EXPECT_EQ(d.get("appliance"), "pa55-item");
    EXPECT_EQ(d.get("later"), "by-the-other");
}

TEST_F(StoreOpen, TheRenewalWriteAtOpenKeepsWhatAnotherWriterStoredAfterTheLoad)
{
    Store s("HostA");
    ASSERT_EQ(s.open(path, k_passphrase, 1), 0);
    ASSERT_EQ(s.put("appliance", "pa55-item"), 0);
    Store d("HostA");
    ASSERT_NO_FATAL_FAILURE(hook(d));
    d.host().values[4] = "drifted-4";
    d.host().values[6] = "drifted-6";
    // Between d's load and its renewal write another writer stores an item.
    g_hooks.beforeExclusive = [&s] { EXPECT_EQ(s.put("later", "by-the-other"), 0); };
    ASSERT_EQ(d.open(path, nullptr), 0);
    EXPECT_FALSE(g_hooks.beforeExclusive);
    EXPECT_EQ(s.get("later"), "by-the-other");
    EXPECT_EQ(d.get("later"), "by-the-other");
    ASSERT_EQ(d.close(), 0);
    // And d's renewed block reached the file with it.
    d.host().values[0] = "later-0";
    d.host().values[1] = "later-1";
    ASSERT_EQ(d.open(path, nullptr), 0);
    EXPECT_EQ(d.get("later"), "by-the-other");
}

TEST_F(StoreOpen, AReaderLeavesTheDelayedKeyForLaterWhenAnotherWriterCameBetween)
{
    Store a("HostA", seven("a"));
    ASSERT_EQ(a.open(path, k_passphrase, 1), 0);
    ASSERT_EQ(a.put("appliance", "pa55-item"), 0);
    ASSERT_NO_FATAL_FAILURE(give_delayed_key(a, "hostb"));
    Store b("HostB", seven("b"));
    ASSERT_NO_FATAL_FAILURE(hook(b));
    // When b's open lets its shared lock go for the conversion, a stores an item.
    g_hooks.beforeExclusive = [&a] { EXPECT_EQ(a.put("later", "by-a"), 0); };
    ASSERT_EQ(b.open(path, nullptr), 0);
    EXPECT_FALSE(g_hooks.beforeExclusive);
    EXPECT_EQ(a.get("later"), "by-a");
    // b's next check reads a's store and converts then.
    EXPECT_EQ(b.get("later"), "by-a");
    EXPECT_EQ(slurp(path).find(KCF_DELAYED_MARK), std::string::npos);
    EXPECT_EQ(a.get("later"), "by-a");
    ASSERT_EQ(b.close(), 0);
    ASSERT_EQ(b.open(path, nullptr), 0);
    EXPECT_EQ(b.get("appliance"), "pa55-item");
}

} // namespace

// Every store made here has a salt of its own in its file and derives its
// keys with it, also when the random draw begins with a zero byte (the mark
// of a store without salt).
TEST_F(StoreOpen, EveryNewStoreHasItsSaltAlsoWhenTheDrawBeginsWithZero)
{
    struct Case {
        const char *fault; // null: none
        const char *file;
    } cases[] = {{nullptr, "plain.kcf"}, {"random-lead-zero", "lead-zero.kcf"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fault ? c.fault : "no fault");
        std::string file = dir.path() + "/" + c.file;
        kcftest::TraceCapture trace;
        {
            Store s("HostA");
            if (c.fault) setenv("OBSCURELSTUB_FAULT", c.fault, 1);
            int created = s.open(file, k_passphrase, 1);
            unsetenv("OBSCURELSTUB_FAULT");
            ASSERT_EQ(created, 0);
            EXPECT_NE(s.state->salt[0], 0);
            EXPECT_EQ(s.state->iterations, 1000000u);
            ASSERT_EQ(s.put("appliance", "pa55-item"), 0);
        }
        EXPECT_FALSE(trace.saw("internal_kcf_deriveKey|Salt not found in Keycoffer."));

        // The file holds that salt, and both paths open with it.
        std::string text = slurp(file);
        kcftest::CryptoContext k;
        ASSERT_EQ(internal_kcf_loadMapFromBuffer(k.state->encode, k.module, k.state->hash, &k.state->entryMap,
                                                 text.data(), static_cast<int64_t>(text.size()), nullptr, 4.0,
                                                 4.0),
                  0);
        unsigned char salt[KCF_SALT_BYTES] = {};
        int status = 0;
        EXPECT_EQ(internal_readSalt(k.state->encode, k.module, k.state->hash, &k.state->entryMap,
                                    KCF_ENTRY_SALT, 0, &status, salt),
                  0);
        EXPECT_NE(salt[0], 0);
        Store t("HostA");
        ASSERT_EQ(t.open(file, k_passphrase), 0);
        EXPECT_EQ(memcmp(t.state->salt, salt, sizeof salt), 0);
        EXPECT_EQ(t.get("appliance"), "pa55-item");
        ASSERT_EQ(t.open(file, nullptr), 0);
        EXPECT_EQ(t.get("appliance"), "pa55-item");
        EXPECT_FALSE(trace.saw("internal_kcf_deriveKey|Salt not found in Keycoffer."));
    }
}
