// The appliance stand-in loaded by name through the wrapper, one connection
// to the unit "su" of appliance "zq1", and the stand-in's test helpers
// (fault rules, call counts, reset) reached through the loaded library.
#pragma once

#include "bxr/lib/storage/libzqp.h"
#include "tests/bxr/lib/support/standin_root.h"
#include "tests/support/tempdir.h"

#include <dlfcn.h>
#include <fstream>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string>

#define ZQ_OK(call)                                                                                          \
    do {                                                                                                     \
        errinfo *e_ = (call);                                                                                \
        ASSERT_EQ(e_, nullptr) << #call << ": " << (e_ && e_->text ? e_->text : "");                         \
    } while (0)

namespace kptest
{

// The message number of e (then freed); 0 for success.
inline int msgnum(errinfo *e)
{
    if (e == nullptr) return 0;
    int n = e->stx.msgnum;
    err_free(e);
    return n;
}

// Class and number of a message code (the severity digit aside): 10005 and 15005 are alike.
inline bool same_code(int got, int want)
{
    return got / 10000 == want / 10000 && got % 1000 == want % 1000;
}

struct zqstub : ::testing::Test {
    kptest::tempdir dir;
    int cd = -1;
    void SetUp() override
    {
        kptest::standin_root(dir.path());
        ZQ_OK(bq_zqcl_init_ex((std::string(KP_PLATFORM_LIBDIR) + "/libQuoralink.so").c_str(), 0, nullptr));
        ZQ_OK(bq_zqcl_connect_config(&cd, "zq1", "u", "pw", "su"));
    }
    void TearDown() override
    {
        faults("");
        if (cd >= 0) err_free(bq_zqcl_disconnect(cd));
        bq_zqcl_fini();
    }
    static void faults(const char *rules)
    {
        auto f = (int (*)(const char *))dlsym(RTLD_DEFAULT, "zqpstub_faults");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(f(rules), 0) << rules;
    }
    static long calls(const char *fn)
    {
        auto f = (long (*)(const char *))dlsym(RTLD_DEFAULT, "zqpstub_calls");
        return f != nullptr ? f(fn) : -1;
    }
    static void reset()
    {
        auto f = (void (*)(void))dlsym(RTLD_DEFAULT, "zqpstub_reset");
        if (f != nullptr) f();
    }
    std::string on_appliance(const std::string &p, const char *host = "zq1") const
    {
        return dir.path() + "/" + host + "/" + p;
    }
    void put(const std::string &p, const std::string &data, const char *host = "zq1") const
    {
        std::string full = on_appliance(p, host);
        ASSERT_EQ(system(("mkdir -p \"$(dirname '" + full + "')\"").c_str()), 0);
        std::ofstream(full, std::ios::binary) << data;
    }
    void mkdirs(const std::string &p) const
    {
        ASSERT_EQ(system(("mkdir -p '" + on_appliance(p) + "'").c_str()), 0);
    }
};

} // namespace kptest
