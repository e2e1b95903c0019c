// What the credential store's tests share: the crypto module of our build
// loaded from its folder, a context whose store_state holds the crypto
// handles, trace capture, and running the real openssl and python3 peers.
#pragma once

#include "keycoffer/api/kcf_api.h"
#include "keycoffer/api/kcf_crypto.h"
#include "keycoffer/api/kcf_trace.h"
#include "keycoffer/core/store_state.h"
#include "tests/support/tempdir.h"

#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace kcftest
{

inline const char *libdir()
{
    return KP_OBSCUREL_LIBDIR;
}

inline std::string hex(const void *bytes, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    const auto *p = static_cast<const unsigned char *>(bytes);
    for (size_t i = 0; i < n; i++) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

// Runs a shell command line of our own making; its standard output, and the exit status in *status.
inline std::string run(const std::string &command, int *status = nullptr)
{
    std::string out;
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0)
        out.append(buf, n);
    int rc = pclose(pipe);
    if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

inline void write_file(const std::string &path, const std::string &bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

// The lower-case hex of openssl's answer: the last field of its one line.
inline std::string openssl_hex(const std::string &command)
{
    int status = -1;
    std::string out = run(command, &status);
    EXPECT_EQ(status, 0) << command;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    size_t space = out.find_last_of(" =");
    std::string h = space == std::string::npos ? out : out.substr(space + 1);
    for (char &c : h)
        c = static_cast<char>(tolower(c));
    return h;
}

// Every trace line while it lives: "routine|message".
class TraceCapture
{
  public:
    TraceCapture() { internal_kcf_setTraceCallback(&TraceCapture::record); }
    ~TraceCapture()
    {
        internal_kcf_setTraceCallback(nullptr);
        lines().clear();
    }
    static std::vector<std::string> &lines()
    {
        static std::vector<std::string> all;
        return all;
    }
    bool saw(const std::string &line) const
    {
        for (const auto &l : lines())
            if (l == line) return true;
        return false;
    }

  private:
    static int record(uint64_t, const char *, const char *routine, const char *message)
    {
        static std::mutex lock;
        std::lock_guard<std::mutex> hold(lock);
        lines().push_back(std::string(routine) + "|" + message);
        return 0;
    }
};

// A context with the module of our build and its four crypto handles in the store_state record.
class CryptoContext
{
  public:
    CryptoContext()
    {
        EXPECT_EQ(internal_kcf_createContext(&app, &context), 0);
        void *cell = nullptr;
        getContextData(context, 0, &cell);
        state = static_cast<store_state *>(cell);
        int status = 0;
        module = internal_crypto_loadCryptoModule(libdir(), "libObscurel-OpenSSL.so",
                                                  "OpenSSLObscurelProvider", &status);
        EXPECT_NE(module, nullptr);
        module->fipsMode = 0;
        setContextData(context, 2, module);
        state->cryptoProvider = module;
        state->hash = internal_kcf_createHash(module, &status);
        state->random = internal_kcf_createRandom(module, &status);
        state->encode = internal_kcf_createEncode(module, &status);
        state->encryption = internal_kcf_createEncryption(module, &status);
        EXPECT_TRUE(state->hash && state->random && state->encode && state->encryption);
    }
    ~CryptoContext() { EXPECT_EQ(internal_kcf_freeContext(context), 0); }
    CryptoContext(const CryptoContext &) = delete;
    CryptoContext &operator=(const CryptoContext &) = delete;

    kcf_application app{};
    kcf_context *context = nullptr;
    store_state *state = nullptr;
    lib_handle *module = nullptr;
};

} // namespace kcftest
