// The interface conventions: handle tags, the application record's handle
// cell, status messages, shredding, the store path a store handle keeps, the
// library version query and the table of functions the programs bind.
#include "keycoffer/api/kcf_functions.h"
#include "keycoffer/api/kcf_settings.h"
#include "keycoffer/cse/cse_platform.h"
#include "tests/keycoffer/keycoffer_fixture.h"

#include <cstring>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <set>
#include <string>

namespace
{

std::string message(int status)
{
    char *text = nullptr;
    internal_kcf_getErrorMessage(status, &text);
    std::string out = text ? text : "<none>";
    internal_kcf_free(text);
    return out;
}

TEST(KcfApi, StatusMessages)
{
    struct Case {
        int status;
        const char *text;
    } cases[] = {
        {0, "No error occurred."},
        {-1, "Invalid arguments provided to function."},
        {-48, "The cryptography library was not initialized."},
        {-58, "The Keycoffer or cryptography library could not be found."},
        {-71, "The Instance name for System Stable Values has not been registered with Keycoffer."},
        {-72, "Unknown error code."},
        {-4, "Unknown error code."},
        {3, "Unknown error code."},
    };
    for (const auto &c : cases)
        EXPECT_EQ(message(c.status), c.text) << c.status;
    internal_kcf_getErrorMessage(0, nullptr);
}

TEST(KcfApi, HandlesAreCheckedByTheirLiveTags)
{
    kcf_store *store = createKeycofferHandle();
    kcf_context *context = createContextHandle();
    ASSERT_TRUE(store && context);
    EXPECT_EQ(store->tag, KCF_STORE_TAG);
    EXPECT_EQ(context->tag, KCF_CONTEXT_TAG);
    void *out = nullptr;
    EXPECT_EQ(setKeycofferData(store, 2, context), 0);
    EXPECT_EQ(getKeycofferData(store, 2, &out), 0);
    EXPECT_EQ(out, context);
    EXPECT_EQ(getKeycofferData(store, 9, &out), 0);
    EXPECT_EQ(getKeycofferData(store, 0, nullptr), -1);
    // A handle of the other kind carries the wrong tag.
    EXPECT_EQ(getKeycofferData(reinterpret_cast<kcf_store *>(context), 0, &out), -1);
    EXPECT_EQ(getContextData(reinterpret_cast<kcf_context *>(store), 0, &out), -1);
    store->tag = KCF_STORE_DEAD_TAG;
    EXPECT_EQ(getKeycofferData(store, 0, &out), -1);
    EXPECT_EQ(setKeycofferData(store, 0, nullptr), -1);
    store->tag = KCF_STORE_TAG;
    freeKeycofferHandle(store);
    freeContextHandle(context);
    EXPECT_EQ(getKeycofferData(nullptr, 0, &out), -1);
}

TEST(KcfApi, StoreHandleRefusesAPathItCannotKeepWhole)
{
    kcf_store *store = createKeycofferHandle();
    std::string fits(KCF_HANDLE_PATH_MAX, 'p'), longer(KCF_HANDLE_PATH_MAX + 1, 'p');
    EXPECT_EQ(setKeycofferData(store, 1, fits.data()), 0);
    EXPECT_EQ(setKeycofferData(store, 1, longer.data()), -1);
    void *out = nullptr;
    ASSERT_EQ(getKeycofferData(store, 1, &out), 0);
    EXPECT_EQ(std::string(static_cast<char *>(out)), fits);
    EXPECT_EQ(setKeycofferData(store, 1, nullptr), -1);
    freeKeycofferHandle(store);
}

TEST(KcfApi, ApplicationRecordKeepsOneLibraryHandle)
{
    kcf_application app{};
    int library = 0;
    void *out = nullptr;
    EXPECT_EQ(internal_getHandle(&app, &out), -1);
    EXPECT_EQ(internal_setHandle(&app, &library), 0);
    EXPECT_EQ(internal_setHandle(&app, &library), -1);
    EXPECT_EQ(internal_getHandle(&app, &out), 0);
    EXPECT_EQ(out, &library);
    EXPECT_EQ(getInternalData(&app, &out), 0);
    EXPECT_EQ(setInternalData(&app, nullptr), 0);
    EXPECT_EQ(internal_getHandle(&app, &out), -1);
    EXPECT_EQ(internal_setHandle(&app, nullptr), 0);
    EXPECT_EQ(app.handleCell, nullptr);
    EXPECT_EQ(internal_getHandle(&app, &out), -1);
    EXPECT_EQ(setInternalData(&app, &library), -1);
    EXPECT_EQ(internal_setHandle(nullptr, &library), -1);
}

TEST(KcfApi, ContextIsMadeWithItsRecordAndFreedWithItsModule)
{
    kcf_context *context = nullptr;
    EXPECT_EQ(internal_kcf_createContext(nullptr, &context), -1);
    EXPECT_EQ(context, nullptr);
    kcf_application app{};
    EXPECT_EQ(internal_kcf_createContext(&app, nullptr), -1);
    ASSERT_EQ(internal_kcf_createContext(&app, &context), 0);
    void *out = nullptr;
    ASSERT_EQ(getContextData(context, 1, &out), 0);
    EXPECT_EQ(out, &app);
    ASSERT_EQ(getContextData(context, 0, &out), 0);
    auto *state = static_cast<store_state *>(out);
    EXPECT_EQ(state->shareThreshold, 5);
    EXPECT_EQ(state->shareCount, 7);
    EXPECT_EQ(state->storeVersion, -1.0);
    EXPECT_STREQ(state->stableValueVersion, "4.5.8");
    EXPECT_STREQ(state->instanceNameVersion, "1.0");
    EXPECT_EQ(state->callbackUser, context);
    state->lastError = -23;
    EXPECT_EQ(internal_main_GetLastCtxError(state), -23);
    EXPECT_EQ(internal_main_GetLastCtxError(state), 0);
    // The record lock is recursive.
    ASSERT_EQ(cse_lockMutex(state->lock), 0);
    ASSERT_EQ(cse_lockMutex(state->lock), 0);
    cse_unlockMutex(state->lock);
    cse_unlockMutex(state->lock);
    int status = 0;
    lib_handle *m =
        internal_crypto_loadCryptoModule(kcftest::libdir(), "libObscurel-OpenSSL.so", nullptr, &status);
    ASSERT_NE(m, nullptr);
    setContextData(context, 2, m);
    EXPECT_EQ(internal_kcf_freeContext(context), 0);
    EXPECT_EQ(internal_kcf_freeContext(nullptr), -1);
}

TEST(KcfApi, ShreddingZeroesExactlyWhatItIsGiven)
{
    char text[] = "passphrase";
    internal_kcf_shredString(text);
    for (char c : text)
        EXPECT_EQ(c, 0);
    unsigned char buf[4] = {1, 2, 3, 4};
    internal_kcf_shredBuffer(buf, 0);
    EXPECT_EQ(buf[0], 1);
    internal_kcf_shredBuffer(buf, 3);
    EXPECT_EQ(buf[2], 0);
    EXPECT_EQ(buf[3], 4);
    internal_kcf_shredBuffer(nullptr, 3);
    internal_kcf_shredString(nullptr);
    internal_kcf_free(nullptr);
}

TEST(KcfApi, VersionQueryOfAnotherLibrary)
{
    char *version = nullptr;
    EXPECT_EQ(internal_kcf_getLibraryVersion("", nullptr, &version), -1);
    EXPECT_EQ(internal_kcf_getLibraryVersion("x", nullptr, nullptr), -1);
    EXPECT_EQ(internal_kcf_getLibraryVersion("absentlibrary", kcftest::libdir(), &version), -58);
    EXPECT_EQ(internal_kcf_getLibraryVersion("corvcrypt", kcftest::libdir(), &version), -57);
    ASSERT_EQ(internal_kcf_getLibraryVersion(KP_CSP_PROBE, nullptr, &version), 0);
    EXPECT_STREQ(version, "9.8.7");
    internal_kcf_free(version);
    // a one-byte buffer is terminated, nothing more
    char one[2] = {'x', 'y'};
    internal_kcf_getHostName(one, 1);
    EXPECT_EQ(one[0], '\0');
    EXPECT_EQ(one[1], 'y');
    char host[4];
    internal_kcf_getHostName(host, sizeof host);
    EXPECT_LE(strlen(host), 3u);
    char whole[256];
    internal_kcf_getHostName(whole, sizeof whole);
    EXPECT_EQ(std::string(whole).substr(0, strlen(host)), host);
}

TEST(KcfApi, TheProgramsBindFortyOneNamesIntoFortyOneSlots)
{
    std::set<int> slots;
    std::set<std::string> names;
    for (const auto &b : kcf_bindingOrder) {
        slots.insert(b.slot);
        names.insert(b.name);
    }
    EXPECT_EQ(slots.size(), 41u);
    EXPECT_EQ(*slots.begin(), 0);
    EXPECT_EQ(*slots.rbegin(), 40);
    EXPECT_EQ(names.size(), 41u);
    EXPECT_EQ(kcf_bindingOrder[19].slot, 33);
    // The names of the library as built so far resolve by name, as the programs bind them.
    void *self = dlopen(KP_KEYCOFFER_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(self, nullptr) << dlerror();
    for (const char *name :
         {"internal_setHandle", "internal_getHandle", "internal_kcf_getErrorMessage",
          "internal_kcf_shredString", "internal_kcf_shredBuffer", "internal_kcf_free",
          "internal_kcf_getLibraryVersion", "internal_kcf_setTraceCallback", "internal_kcf_createContext",
          "internal_kcf_freeContext", "keycoffer_getVersionString"}) {
        EXPECT_NE(dlsym(self, name), nullptr) << name;
        if (strncmp(name, "keycoffer", 9) != 0) {
            EXPECT_EQ(names.count(name), 1u) << name;
        }
    }
    dlclose(self);
}

} // namespace
