// A connected session on the test's appliance for the stream tests: the
// connection and log of its primary, files placed in and read back from the
// appliance's folder, and the code of a failing call.
#pragma once
#include "zqrmgr/zqrio.h"
#include "zqrmgr_fixture.h"

#include <fstream>
#include <sstream>
#include <string>

namespace zqrtest
{

class stream_appliance : public appliance
{
  protected:
    int32_t handle = -1;

    // ZQR_Init and a connection with the default unit "su".
    void start()
    {
        ASSERT_NO_FATAL_FAILURE(init());
        handle = open();
        ASSERT_GT(handle, 0);
    }
    ZQRInstance *primary() { return zqr_sessionmgr()->FindByHandle(handle); }
    uint32_t conn() { return (uint32_t)primary()->Connection(); }
    ILog *log() { return zqr_sessionmgr(); }
    static zqrpath P(const std::string &name) { return zqrpath{"su", name.c_str()}; }
    static fileref bytes(const std::string &s)
    {
        fileref f;
        f.create_filemem_copy(s.data(), (uint32_t)s.size());
        return f;
    }
    // The appliance folder of a file of unit "su".
    std::string where(const std::string &name) const { return host() + "/su/" + name; }
    void put_file(const std::string &name, const std::string &content)
    {
        std::ofstream f(where(name), std::ios::binary);
        f << content;
    }
    // A file's bytes as the appliance stores them (copied ranges may lie in another file).
    std::string read_file(const std::string &name) const
    {
        std::string out;
        char buf[65536];
        uint64_t got = 0;
        while (zqpstub_read(where(name).c_str(), buf, sizeof buf, out.size(), &got) == 0 && got > 0)
            out.append(buf, got);
        return out;
    }
    // The code a call failed with, 0 when it did not.
    template <class Fn> static uint32_t code_of(Fn fn)
    {
        try {
            fn();
            return 0;
        } catch (const ZQRMgrException &e) {
            return e.code();
        }
    }
};

} // namespace zqrtest
