// Registration with a context: the file callbacks with the optional cache
// check, the two host providers with their version texts, and the crypto
// module from our build's folder with each way its loading or its handles
// can fail (a missing file, a folder not given canonically, a module without
// its factory, a provider that refuses to initialise, a refused setting).
#include "keycoffer/api/kcf_register.h"
#include "keycoffer/core/entry_map.h"
#include "tests/keycoffer/keycoffer_fixture.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>

namespace
{

int fake_init(const char *, void *, int, void **)
{
    return 0;
}
int fake_open(void *, int)
{
    return 0;
}
int fake_read(void *, char **, uint32_t *)
{
    return 0;
}
void fake_free(void *, void *, uint32_t) {}
int fake_write(void *, const char *, uint32_t)
{
    return 0;
}
int fake_remove(void *, const char *)
{
    return 0;
}
int fake_close(void *)
{
    return 0;
}
void fake_release(void *) {}
int fake_values(void *, const char *, const char *, char ***, int *)
{
    return 0;
}
int fake_free_values(void *, char **, int)
{
    return 0;
}
int fake_name(void *, const char *, const char *, char **, uint32_t *)
{
    return 0;
}

struct Context {
    kcf_application app{};
    kcf_context *context = nullptr;
    store_state *state = nullptr;
    Context()
    {
        EXPECT_EQ(internal_kcf_createContext(&app, &context), 0);
        void *cell = nullptr;
        getContextData(context, 0, &cell);
        state = static_cast<store_state *>(cell);
    }
    ~Context() { EXPECT_EQ(internal_kcf_freeContext(context), 0); }
    lib_handle *module() const { return context->crypto; }
};

TEST(KcfRegister, ANewContextHoldsTheDefaults)
{
    Context c;
    EXPECT_EQ(c.state->shareThreshold, 5);
    EXPECT_EQ(c.state->shareCount, 7);
    EXPECT_STREQ(c.state->instanceNameVersion, "1.0");
    EXPECT_STREQ(c.state->stableValueVersion, "4.5.8");
    EXPECT_EQ(c.state->io.init, &internal_kcf_cbIOInit);
    EXPECT_EQ(c.state->io.inSync, &internal_kcf_cbIsCacheInSync);
    EXPECT_EQ(c.state->io.freeBuffer, &internal_kcf_cbFree);
    EXPECT_EQ(c.state->freeInstanceName, &internal_kcf_cbFree);
    char **values = nullptr;
    int count = 0;
    EXPECT_EQ(c.state->getStableValues(c.context, "SYSTEM", "4.5.8", &values, &count), -70);
    EXPECT_EQ(internal_kcf_cbGetStableValuesWithKCVersion(c.context, "SYSTEM", "4.5.8", &values, &count),
              -70);
    char *name = nullptr;
    uint32_t length = 0;
    EXPECT_EQ(c.state->getInstanceName(c.context, "SYSTEM", "1.0", &name, &length), -71);
    auto **array = static_cast<char **>(calloc(2, sizeof(char *)));
    array[0] = strdup("one");
    array[1] = strdup("two");
    EXPECT_EQ(c.state->freeStableValues(c.context, array, 2), 0);
}

TEST(KcfRegister, IoHandlersNeedAllButTheCacheCheck)
{
    Context c;
    EXPECT_EQ(internal_kcf_registerIOHandlers(c.context, fake_init, fake_open, fake_read, fake_free,
                                              fake_write, fake_remove, fake_close, nullptr, fake_close),
              -1);
    EXPECT_EQ(c.state->io.init, &internal_kcf_cbIOInit);
    EXPECT_EQ(internal_kcf_registerIOHandlers(nullptr, fake_init, fake_open, fake_read, fake_free, fake_write,
                                              fake_remove, fake_close, fake_release, nullptr),
              -72);
    kcf_context dead{};
    dead.tag = KCF_CONTEXT_DEAD_TAG;
    EXPECT_EQ(internal_kcf_registerIOHandlers(&dead, fake_init, fake_open, fake_read, fake_free, fake_write,
                                              fake_remove, fake_close, fake_release, nullptr),
              -1);
    EXPECT_EQ(internal_kcf_registerIOHandlers(c.context, fake_init, fake_open, fake_read, fake_free,
                                              fake_write, fake_remove, fake_close, fake_release, nullptr),
              0);
    EXPECT_EQ(c.state->io.init, &fake_init);
    EXPECT_EQ(c.state->io.freeBuffer, &fake_free);
    EXPECT_EQ(c.state->io.write, &fake_write);
    EXPECT_EQ(c.state->io.release, &fake_release);
    EXPECT_EQ(c.state->io.inSync, nullptr);
}

TEST(KcfRegister, ProviderVersionsAreRequiredAndCutTo31Characters)
{
    Context c;
    EXPECT_EQ(
        internal_kcf_registerStableValueProvider(c.context, "SYSTEM", "", fake_values, fake_free_values), -1);
    EXPECT_EQ(
        internal_kcf_registerStableValueProvider(c.context, "SYSTEM", nullptr, fake_values, fake_free_values),
        -1);
    EXPECT_EQ(internal_kcf_registerStableValueProvider(c.context, "SYSTEM", "1.0", nullptr, fake_free_values),
              -1);
    EXPECT_EQ(
        internal_kcf_registerStableValueProvider(nullptr, "SYSTEM", "1.0", fake_values, fake_free_values),
        -72);
    EXPECT_STREQ(c.state->stableValueVersion, "4.5.8");
    std::string forty(40, 'v');
    EXPECT_EQ(internal_kcf_registerStableValueProvider(c.context, "SYSTEM", forty.c_str(), fake_values,
                                                       fake_free_values),
              0);
    EXPECT_EQ(std::string(c.state->stableValueVersion), forty.substr(0, 31));
    EXPECT_EQ(c.state->getStableValues, &fake_values);

    EXPECT_EQ(internal_kcf_registerSVInstanceNameProvider(c.context, "SYSTEM", "", fake_name, fake_free), -1);
    EXPECT_EQ(internal_kcf_registerSVInstanceNameProvider(c.context, "SYSTEM", "2.0", fake_name, nullptr),
              -1);
    EXPECT_EQ(internal_kcf_registerSVInstanceNameProvider(nullptr, "SYSTEM", "2.0", fake_name, fake_free),
              -72);
    EXPECT_EQ(internal_kcf_registerSVInstanceNameProvider(c.context, "SYSTEM", "2.0", fake_name, fake_free),
              0);
    EXPECT_STREQ(c.state->instanceNameVersion, "2.0");
    EXPECT_EQ(c.state->getInstanceName, &fake_name);
}

TEST(KcfRegister, TheCryptoModuleOfOurBuildYieldsTheFourHandles)
{
    Context c;
    ASSERT_EQ(internal_kcf_registerCryptoProvider(c.context, kcftest::libdir(), "libObscurel-OpenSSL.so",
                                                  "OpenSSLObscurelProvider", 1, 1),
              0);
    ASSERT_NE(c.module(), nullptr);
    EXPECT_EQ(c.state->cryptoProvider, c.module());
    EXPECT_EQ(c.module()->randomGenerator, 4096);
    EXPECT_TRUE(c.state->hash && c.state->random && c.state->encode && c.state->encryption);
    char *hashed = internal_hashKey(c.state->encode, c.module(), c.state->hash, "name");
    EXPECT_NE(hashed, nullptr);
    free(hashed);
    // A second registration replaces the first.
    EXPECT_EQ(internal_kcf_registerCryptoProvider(c.context, kcftest::libdir(), "libObscurel-OpenSSL.so",
                                                  "OpenSSLObscurelProvider", 0, 0),
              0);
    EXPECT_EQ(c.module()->randomGenerator, 2048);
    EXPECT_EQ(internal_kcf_registerCryptoProvider(nullptr, kcftest::libdir(), nullptr, nullptr, 0, 0), -72);
}

TEST(KcfRegister, EachCryptoFailureGivesItsStatus)
{
    std::string dir = kcftest::libdir();
    struct Case {
        const char *what;
        std::string directory;
        const char *file;
        const char *fault;
        int random;
        int status;
        bool loaded;
    } cases[] = {
        {"a missing library file", dir, "libObscurel-Missing.so", nullptr, 0, -58, false},
        {"a folder not given canonically", dir + "/.", "libObscurel-OpenSSL.so", nullptr, 0, -58, false},
        {"a module without its factory", dir, "libObscurel-NoFactory.so", nullptr, 0, -48, false},
        {"a provider that refuses to initialise", dir, "libObscurel-OpenSSL.so", "initialise", 0, -48, false},
        {"a random algorithm the module lacks", dir, "libObscurel-OpenSSL.so", nullptr, 7, -1, true},
    };
    for (const auto &k : cases) {
        if (k.fault)
            setenv("OBSCURELSTUB_FAULT", k.fault, 1);
        else
            unsetenv("OBSCURELSTUB_FAULT");
        Context c;
        EXPECT_EQ(internal_kcf_registerCryptoProvider(c.context, k.directory.c_str(), k.file,
                                                      "OpenSSLObscurelProvider", 0, k.random),
                  k.status)
            << k.what;
        EXPECT_EQ(c.module() != nullptr, k.loaded) << k.what;
        EXPECT_EQ(c.state->hash, nullptr) << k.what;
        EXPECT_EQ(c.state->encryption, nullptr) << k.what;
    }
    unsetenv("OBSCURELSTUB_FAULT");
}

TEST(KcfRegister, LoadCryptoKeepsAModuleItAlreadyHolds)
{
    lib_handle *module = nullptr;
    EXPECT_EQ(internal_kcf_loadCrypto("/nonexistent-folder", nullptr, nullptr, &module), 95);
    EXPECT_EQ(module, nullptr);
    ASSERT_EQ(internal_kcf_loadCrypto(kcftest::libdir(), "libObscurel-OpenSSL.so", nullptr, &module), 0);
    lib_handle *held = module;
    EXPECT_EQ(internal_kcf_loadCrypto("/nonexistent-folder", nullptr, nullptr, &module), 0);
    EXPECT_EQ(module, held);
    EXPECT_EQ(internal_kcf_closeCrypto(&module), 0);
    EXPECT_EQ(module, nullptr);
}

TEST(KcfRegister, AmsMutexesAreRecursive)
{
    pthread_mutex_t m;
    ASSERT_EQ(internal_kcf_initAms(&m), 0);
    EXPECT_EQ(pthread_mutex_lock(&m), 0);
    EXPECT_EQ(pthread_mutex_trylock(&m), 0);
    pthread_mutex_unlock(&m);
    pthread_mutex_unlock(&m);
    EXPECT_EQ(internal_kcf_freeAms(&m), 0);
    EXPECT_EQ(internal_kcf_initAms(nullptr), -41);
}

} // namespace
