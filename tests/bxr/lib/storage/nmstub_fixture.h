// The cloud gateway stand-in loaded through the wrapper, one mount of its
// folder share, and the stand-in's test helpers (fault rules, call counts,
// reset) reached through the loaded library.
#pragma once

#include "bxr/lib/storage/libnm.h"
#include "tests/support/tempdir.h"

#include <dlfcn.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <stdlib.h>
#include <string>

#define NM_OK(call)                                                                                          \
    do {                                                                                                     \
        errinfo *e_ = (call);                                                                                \
        ASSERT_EQ(e_, nullptr) << #call << ": " << (e_ && e_->text ? e_->text : "");                         \
    } while (0)

namespace kptest
{

#define NMSTUB_LIBRARY KP_PLATFORM_LIBDIR "/libtallowfswrapper.so"

// Message number of e and its text (then freed); 0 for success.
inline int nm_msgnum(errinfo *e, std::string *text = nullptr)
{
    if (e == nullptr) return 0;
    int n = e->stx.msgnum;
    if (text != nullptr) *text = e->text != nullptr ? e->text : "";
    err_free(e);
    return n;
}

struct nmstub : ::testing::Test {
    kptest::tempdir dir;
    void *mount = nullptr;
    vallist options = nullptr;

    // The library and the wrapper set up; no mount yet.
    void SetUp() override
    {
        unsetenv("NM_CACHE_LOCATION");
        unsetenv("NM_LOG_DIR_LOCATION");
        bq_nmcl_set_paths(NMSTUB_LIBRARY, dir.file("bxrnmconfig").c_str());
        NM_OK(bq_nmcl_init());
        reset();
        options = vallist_build(("cacheLocation=" + dir.file("cache")).c_str(),
                                ("log_dir=" + dir.file("log")).c_str(), nullptr);
    }
    void TearDown() override
    {
        faults("");
        if (mount != nullptr) err_free(bq_nmcl_disconnect(mount));
        vallist_free(options);
    }
    // Mounts the share "cloud" of the gateway folder gw.
    errinfo *connect() { return bq_nmcl_connect(&mount, hosts().c_str(), "user", "pw", options); }
    std::string hosts() const { return dir.file("gw"); }
    std::string on_share(const std::string &p) const { return dir.file("gw/cloud/" + p); }
    std::string read_share(const std::string &p) const
    {
        std::ifstream in(on_share(p), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    void put(const std::string &p, const std::string &data) const
    {
        ASSERT_EQ(system(("mkdir -p \"$(dirname '" + on_share(p) + "')\"").c_str()), 0);
        std::ofstream(on_share(p), std::ios::binary) << data;
    }
    // A function of this stand-in's build: the builds the loading cases map stay mapped, and
    // the first of them would answer a look-up in the global scope.
    static void *sym(const char *name)
    {
        void *h = dlopen(NMSTUB_LIBRARY, RTLD_LAZY | RTLD_NOLOAD);
        void *f = h != nullptr ? dlsym(h, name) : nullptr;
        if (h != nullptr) dlclose(h);
        return f;
    }
    static void faults(const char *rules)
    {
        auto f = (int (*)(const char *))sym("nmstub_faults");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(f(rules), 0) << rules;
    }
    static long calls(const char *fn)
    {
        auto f = (long (*)(const char *))sym("nmstub_calls");
        return f != nullptr ? f(fn) : -1;
    }
    static void reset()
    {
        auto f = (void (*)(void))sym("nmstub_reset");
        if (f != nullptr) f();
    }
    // The library's current value of an option ("" when it has none).
    static std::string option(const char *name)
    {
        auto get = (uint32_t(*)(const char *, char **))sym("tallowfs_getOption");
        auto release = (uint32_t(*)(void *))sym("tallowfs_freeMemory");
        char *v = nullptr;
        std::string out;
        if (get != nullptr && get(name, &v) == 0 && v != nullptr) out = v;
        if (release != nullptr) release(v);
        return out;
    }
};

} // namespace kptest
