// The store_state record: its defaults and the entry map it owns, the item
// names callers may not use, the last error read once, and the release of a
// held file lock through the registered close callback.
#include "keycoffer/api/kcf_register.h"
#include "keycoffer/core/store_state.h"
#include "keycoffer/cse/cse_platform.h"
#include "tests/keycoffer/keycoffer_fixture.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <thread>

namespace
{

int g_closed = 0;
int counting_close(void *)
{
    g_closed++;
    return 0;
}

TEST(StoreState, AFreshRecordAndWhatItOwns)
{
    kcftest::CryptoContext c;
    EXPECT_EQ(c.state->storeVersion, -1.0);
    EXPECT_EQ(c.state->shareThreshold, 5);
    EXPECT_EQ(c.state->shareCount, 7);
    EXPECT_STREQ(c.state->instanceKey, "");
    EXPECT_EQ(c.state->callbackUser, c.context);
    ASSERT_NE(c.state->entryMap, nullptr);
    EXPECT_EQ(c.state->entryMap->capacity, 50u);
    EXPECT_EQ(c.state->minPassphraseLength, 9);
    EXPECT_EQ(c.state->maxPassphraseLength, 0);
    // What the record owns goes with it (the leak check proves it).
    EXPECT_EQ(internal_kcf_mapSetEntry(&c.state->entryMap, "item", "v", 2, 0, c.state->encode, c.module,
                                       c.state->hash),
              1);
    c.state->stableValues = static_cast<char **>(calloc(2, sizeof(char *)));
    c.state->stableValues[0] = strdup("value one");
    c.state->stableValues[1] = strdup("value two");
    c.state->stableValuesLength = 2;
    c.state->shareBlock = static_cast<unsigned char *>(calloc(7 * 41, 1));
    c.state->shareBlockLength = 7 * 41;
}

TEST(StoreState, ReservedItemNames)
{
    struct Case {
        const char *name;
        int result;
    } cases[] = {
        {"____1F2E3D4C", -14},
        {"____0F561e47", -14},
        {"____56473829", -14},
        {"_SSVS_", -14},
        {"_SSVS_host", -14},
        {"_*SF*_host", -14},
        {"____0F561e47x", 0},
        {"____89417619", 0},
        {"____B251D505", 0},
        {"appliance", 0},
        {"", -1},
    };
    for (const auto &k : cases)
        EXPECT_EQ(internal_main_ValidateFieldName(k.name), k.result) << k.name;
    EXPECT_EQ(internal_main_ValidateFieldName(nullptr), -1);
}

TEST(StoreState, TheLastErrorIsReadOnce)
{
    kcftest::CryptoContext c;
    c.state->lastError = -31;
    EXPECT_EQ(internal_main_GetLastCtxError(c.state), -31);
    EXPECT_EQ(internal_main_GetLastCtxError(c.state), 0);
}

TEST(StoreState, AHeldFileLockIsReleasedThroughTheCloseCallback)
{
    kcftest::CryptoContext c;
    ASSERT_EQ(internal_kcf_registerIOHandlers(c.context, internal_kcf_cbIOInit, internal_kcf_cbOpenLock,
                                              internal_kcf_cbRead, internal_kcf_cbFree, internal_kcf_cbWrite,
                                              internal_kcf_cbRemove, counting_close, internal_kcf_cbIORelease,
                                              nullptr),
              0);
    internal_main_ReleaseFileLock(c.state);
    EXPECT_EQ(g_closed, 0);
    c.state->fileLock = 1;
    internal_main_ReleaseFileLock(c.state);
    EXPECT_EQ(g_closed, 1);
    EXPECT_EQ(c.state->fileLock, 0);
    internal_main_ReleaseFileLock(c.state);
    EXPECT_EQ(g_closed, 1);
}

TEST(StoreState, UnlockContextLetsAnotherThreadIn)
{
    kcftest::CryptoContext c;
    cse_lockMutex(c.state->lock);
    internal_main_unlockContext(&c.state);
    int got = -1;
    std::thread([&] {
        got = pthread_mutex_trylock(c.state->lock);
        if (got == 0) pthread_mutex_unlock(c.state->lock);
    }).join();
    EXPECT_EQ(got, 0);
    store_state *none = nullptr;
    internal_main_unlockContext(&none);
}

} // namespace
