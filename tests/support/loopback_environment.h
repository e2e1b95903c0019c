// A test program's environment that names ::1 before every case, so that the
// library's start-up check of the local host passes whatever the machine's
// hosts file holds. A program registers it once:
//   const ::testing::Environment *const names =
//       ::testing::AddGlobalTestEnvironment(new kptest::v6_loopback_environment);
#pragma once

#include "tests/support/loopback_names.h"

#include <gtest/gtest.h>

namespace kptest
{

struct v6_loopback_environment : ::testing::Environment {
    void SetUp() override { name_v6_loopback(); }
};

} // namespace kptest
