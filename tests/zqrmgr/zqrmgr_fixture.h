// A private appliance for each session-layer test: the stand-in library keeps
// it in the test's own folder; the layer's log lines are captured so that
// tests can look for the messages the layer promises (and for what it must
// never write).
#pragma once

#include "platform/quoralink/quoralink.h"
#include "tests/support/tempdir.h"
#include "zqrmgr/sessionmgr.h"
#include "zqrmgr/zqrapi.h"
#include "zqrmgr/zqrinstance.h"

#include <gtest/gtest.h>
#include <mutex>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <vector>

namespace zqrtest
{

struct logline {
    int level;
    int kind;
    std::string text;
};

inline std::mutex &log_lock()
{
    static std::mutex m;
    return m;
}

inline std::vector<logline> &log_lines()
{
    static std::vector<logline> v;
    return v;
}

// A format whose lines make the callback throw (to drive unhandled failures); null for none.
inline const char *&throw_on_format()
{
    static const char *f = nullptr;
    return f;
}

inline void capture(int level, int kind, const char *fmt, va_list args)
{
    if (throw_on_format() && strcmp(fmt, throw_on_format()) == 0) throw 42;
    char buf[8192];
    vsnprintf(buf, sizeof(buf), fmt, args);
    std::lock_guard<std::mutex> g(log_lock());
    log_lines().push_back({level, kind, buf});
}

// Lines containing text.
inline int count_lines(const std::string &text)
{
    std::lock_guard<std::mutex> g(log_lock());
    int n = 0;
    for (auto &l : log_lines())
        if (l.text.find(text) != std::string::npos) n++;
    return n;
}

// The level of the first line containing text, -1 when none.
inline int level_of(const std::string &text)
{
    std::lock_guard<std::mutex> g(log_lock());
    for (auto &l : log_lines())
        if (l.text.find(text) != std::string::npos) return l.level;
    return -1;
}

inline std::string all_lines()
{
    std::lock_guard<std::mutex> g(log_lock());
    std::string s;
    for (auto &l : log_lines())
        s += l.text + "\n";
    return s;
}

class appliance : public ::testing::Test
{
  protected:
    kptest::tempdir dir;
    zqr_params params;

    void SetUp() override
    {
        setenv("ZQPSTUB_ROOT", dir.file("root").c_str(), 1);
        unsetenv("ZQPSTUB_FAULTS");
        unsetenv("ZQPSTUB_VERSION");
        zqpstub_reset();
        {
            std::lock_guard<std::mutex> g(log_lock());
            log_lines().clear();
        }
        throw_on_format() = nullptr;
    }

    void TearDown() override
    {
        throw_on_format() = nullptr;
        if (zqr_sessionmgr()) {
            uint32_t rc = 0;
            ZQR_Shutdown(&rc);
        }
        zqpstub_faults(nullptr);
        unsetenv("ZQPSTUB_VERSION");
        zqpstub_reset();
    }

    // The appliance folder of this test.
    std::string host() const { return dir.file("app"); }

    // ZQR_Init with the fixture's parameters; asserts success.
    void init()
    {
        uint32_t rc = 0;
        ASSERT_TRUE(ZQR_Init(&params, capture, &rc)) << rc;
        ASSERT_EQ(rc, 0u);
    }

    // Opens a connection to the test's appliance; returns the handle (-1 on failure, code in *rc).
    int32_t open(const char *unit = "su", uint32_t *rcOut = nullptr, const char *user = "backup",
                 const char *password = "Sec-ret9")
    {
        int32_t h = -1;
        uint32_t rc = 0;
        ZQR_Open(host().c_str(), user, password, unit, &h, &rc);
        if (rcOut) *rcOut = rc;
        return h;
    }

    // Queues a record straight to an instance and waits for it (a write returns at once).
    static uint32_t invoke_on(ZQRInstance *inst, uint32_t command)
    {
        apicallsp rec(new APICALLS());
        rec->command = command;
        inst->Invoke(rec);
        return rec->result;
    }

    // Hands a record to the session manager and waits for it.
    static uint32_t invoke_manager(uint32_t command, int32_t handle = 0)
    {
        apicallsp rec(new APICALLS());
        rec->command = command;
        rec->handle = handle;
        zqr_sessionmgr()->Invoke(rec);
        return rec->result;
    }
};

} // namespace zqrtest
