// The data-target manager of a run's tests: connected to the test's
// appliance stand-in, storage unit "su".
#pragma once

#include "zqrmgr/zqr_target_mgr.h"

#include <gtest/gtest.h>
#include <string>

namespace fbbtest
{

// A manager opened on host with the test's login; the test deletes it.
inline zqr_target_mgr *openmanager(const zqr_params &params, const std::string &host)
{
    zqr_target_mgr *mgr = new zqr_target_mgr(params, "su");
    mgr->set_target_information(host.c_str(), "backup", "Sec-ret9", "FWDB", "2.0");
    EXPECT_TRUE(mgr->initialize());
    EXPECT_TRUE(mgr->open());
    return mgr;
}

// Closes (with shut-down) and deletes a manager of openmanager.
inline void closemanager(zqr_target_mgr *&mgr)
{
    mgr->close(true);
    delete mgr;
    mgr = nullptr;
}

} // namespace fbbtest
