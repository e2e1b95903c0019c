// Loading the crypto module: canonical folders only, the default file name,
// the FIPS module's folder, and the fault switch of our module (no factory,
// a failing initialise) reaching the caller as the loader's statuses.
#include "keycoffer/api/kcf_settings.h"
#include "tests/keycoffer/keycoffer_fixture.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace
{

using kcftest::libdir;

lib_handle *load(const std::string &dir, const char *file, int *status)
{
    *status = 0;
    return internal_crypto_loadCryptoModule(dir.c_str(), file, "OpenSSLObscurelProvider", status);
}

TEST(CryptoModule, OnlyACanonicalFolderLoads)
{
    kcftest::TraceCapture trace;
    int status = 0;
    lib_handle *m = load(std::string(libdir()) + "//", "libObscurel-OpenSSL.so", &status);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(status, 0);
    EXPECT_STREQ(m->providerName, "OpenSSLObscurelProvider");
    EXPECT_EQ(m->fipsMode, 1);
    EXPECT_EQ(m->randomGenerator, 2048);
    EXPECT_EQ(m->initialised, 0);
    EXPECT_EQ(std::string(m->fipsLocation), std::string(libdir()) + "//");
    EXPECT_EQ(internal_crypto_unloadCryptoModule(m), 0);

    kptest::tempdir dir;
    ASSERT_EQ(symlink(libdir(), dir.file("elsewhere").c_str()), 0);
    ASSERT_EQ(chdir(libdir()), 0);
    const std::string refused[] = {"..", "../obscurel", dir.file("elsewhere"), dir.file("absent")};
    for (const auto &d : refused) {
        EXPECT_EQ(load(d, "libObscurel-OpenSSL.so", &status), nullptr) << d;
        EXPECT_EQ(status, 95) << d;
    }
    EXPECT_EQ(internal_crypto_loadCryptoModule(nullptr, nullptr, nullptr, &status), nullptr);
    EXPECT_EQ(status, 95);
    EXPECT_TRUE(trace.saw("internal_crypto_loadCryptoModule|Failed to load library \n"));
    EXPECT_TRUE(trace.saw("internal_crypto_loadCryptoModule|Failed to load library ..\n"));
    EXPECT_EQ(load(libdir(), "libAbsent.so", &status), nullptr);
    EXPECT_EQ(status, 95);
    EXPECT_EQ(internal_crypto_unloadCryptoModule(nullptr), 15);
}

TEST(CryptoModule, WithoutAFileNameTheDefaultModuleIsOpened)
{
    kptest::tempdir dir;
    {
        std::ifstream in(std::string(libdir()) + "/libObscurel-OpenSSL.so", std::ios::binary);
        std::ofstream out(dir.file("libObscurel-MardexKiv433.so"), std::ios::binary);
        out << in.rdbuf();
    }
    char canonical[4096];
    ASSERT_NE(realpath(dir.path().c_str(), canonical), nullptr);
    int status = 0;
    lib_handle *m = internal_crypto_loadCryptoModule(canonical, nullptr, nullptr, &status);
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(m->providerName, "MardexObscurelProvider");
    m->fipsMode = 0;
    kcf_provider *p = internal_crypto_createCrypto(m, &status);
    EXPECT_NE(p, nullptr);
    EXPECT_EQ(status, 0);
    internal_crypto_deleteCryptoProvider(p);
    internal_crypto_unloadCryptoModule(m);
}

TEST(CryptoModule, FipsModuleFolderComesFromTheLoaderWithoutAFolder)
{
    char *found = shimutil_getFIPS140LibraryPath(nullptr, nullptr);
    ASSERT_NE(found, nullptr);
    char a[4096], b[4096];
    EXPECT_STREQ(realpath(found, a), realpath(libdir(), b));
    free(found);
    setenv("KCF_TEST_FIPS_DIR", "fips", 1);
    char *joined = shimutil_getLibraryPath("/opt/x", "KCF_TEST_FIPS_DIR");
    EXPECT_STREQ(joined, "/opt/x/fips");
    free(joined);
    char *alone = shimutil_getLibraryPath(nullptr, "KCF_TEST_FIPS_DIR");
    EXPECT_STREQ(alone, "fips");
    free(alone);
    EXPECT_EQ(shimutil_getLibraryPath("", nullptr), nullptr);
}

TEST(CryptoModule, AModuleWithoutFactoryFailsAtTheFirstProviderNotAtLoading)
{
    kcftest::TraceCapture trace;
    int status = 0;
    lib_handle *m = load(libdir(), "libObscurel-NoFactory.so", &status);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(internal_crypto_createCrypto(m, &status), nullptr);
    EXPECT_EQ(status, 15);
    EXPECT_TRUE(trace.saw("internal_crypto_createCrypto|provider 0x0\n"));
    EXPECT_EQ(internal_crypto_createHash(m, 3, &status), nullptr);
    EXPECT_EQ(status, 15);
    internal_crypto_unloadCryptoModule(m);
    EXPECT_EQ(internal_crypto_createCrypto(nullptr, &status), nullptr);
    EXPECT_EQ(status, 15);
}

TEST(CryptoModule, AFailingInitialiseDestroysTheProviderAndHandsOnTheModulesCode)
{
    kcftest::TraceCapture trace;
    setenv("OBSCURELSTUB_FAULT", "initialise", 1);
    int status = 0;
    lib_handle *m = load(libdir(), "libObscurel-OpenSSL.so", &status);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(internal_crypto_createCrypto(m, &status), nullptr);
    EXPECT_EQ(status, 12);
    EXPECT_TRUE(trace.saw("internal_crypto_createCrypto|crypto init failed initialise refused\n"));
    EXPECT_EQ(m->initialised, 0);
    EXPECT_EQ(internal_kcf_createEncryption(m, &status), nullptr);
    EXPECT_EQ(status, 12);
    unsetenv("OBSCURELSTUB_FAULT");
    internal_crypto_unloadCryptoModule(m);
}

TEST(CryptoModule, SettingsAreRefusedOnceAProviderWasInitialised)
{
    kcftest::CryptoContext c; // its handles initialised providers
    EXPECT_EQ(internal_kcf_setFIPSmode(c.context, 0), -1);
    EXPECT_EQ(internal_kcf_setRandomAlgorithm(c.context, 1), -1);

    kcf_application app{};
    kcf_context *context = nullptr;
    ASSERT_EQ(internal_kcf_createContext(&app, &context), 0);
    EXPECT_EQ(internal_kcf_setFIPSmode(context, 0), -1) << "no module yet";
    int status = 0;
    lib_handle *m = load(libdir(), "libObscurel-OpenSSL.so", &status);
    setContextData(context, 2, m);
    EXPECT_EQ(internal_kcf_setRandomAlgorithm(context, 3), -1);
    EXPECT_EQ(m->randomGenerator, 2048);
    for (auto [algorithm, code] : {std::pair{1, 4096}, {2, 8192}, {0, 2048}}) {
        EXPECT_EQ(internal_kcf_setRandomAlgorithm(context, algorithm), 0);
        EXPECT_EQ(m->randomGenerator, code);
    }
    EXPECT_EQ(internal_kcf_setFIPSmode(context, 7), 0);
    EXPECT_EQ(m->fipsMode, 7);
    EXPECT_EQ(internal_kcf_setFIPSmode(nullptr, 0), -1);
    EXPECT_EQ(internal_kcf_freeContext(context), 0);
}

} // namespace
