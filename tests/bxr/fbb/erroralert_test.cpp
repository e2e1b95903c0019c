// Coded error records of assets: the first code set stays, named arguments
// are filled once, and a code's argument names come in their order.
#include "bxr/fbb/erroralert.h"

#include <gtest/gtest.h>

TEST(erroralert, the_first_code_and_the_first_value_of_each_argument_stay)
{
    ErrorAlert a;
    set_error_alert_code(a, "ABF0001");
    set_error_alert_argument(a, "errString", "first failure");
    set_error_alert_code(a, "ABF0008");
    set_error_alert_argument(a, "errString", "second failure");
    set_error_alert_argument(a, "assetName", "/data");
    set_error_alert_argument(a, "cmpName", "c1");
    EXPECT_EQ(a.code, ustring("ABF0001"));
    std::vector<std::pair<ustring, ustring>> want = {
        {"assetName", "/data"}, {"backupTime", ""}, {"errString", "first failure"}, {"cmpName", "c1"}};
    EXPECT_EQ(a.arguments, want);
}
