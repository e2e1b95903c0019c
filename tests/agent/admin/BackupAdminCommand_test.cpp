// The backup query's value checks: time values with their units, signs and
// the errors of the format, the unit and the number, computed in 64 bits so
// that long periods do not wrap; and the asset names searched for.
#include "agent/admin/BackupAdminCommand.h"

#include <gtest/gtest.h>

// Every accepted value goes through both functions: the check must not throw, and the conversion
// must give the seconds. "4m" counts four months of 30 days, 4 * 2592000 = 10368000, and "5D"
// shows that the unit may be a capital. A value of fewer than two characters gets the time format
// error, a last character that is no unit gets the duration error ("55" ends in a digit), and the
// rest gets the numerical error.
TEST(BackupTimeValue, ChecksAndSecondsOfEachForm)
{
    struct {
        const char *value;
        const char *error; // null: accepted
        long long seconds;
    } cases[] = {
        {"1h", nullptr, 3600},
        {"2d", nullptr, 172800},
        {"3w", nullptr, 1814400},
        {"4m", nullptr, 10368000},
        {"5D", nullptr, 432000},
        {"+5d", nullptr, 432000},
        {"0h", nullptr, 0},
        // Past the 32-bit product, computed in full.
        {"30000d", nullptr, 2592000000LL},
        {"2147483647m", nullptr, 2147483647LL * 2592000},
        {"5x", "Invalid duration time format for parameter time given", 0},
        {"55", "Invalid duration time format for parameter time given", 0},
        {"5", "Invalid time format for parameter time given", 0},
        {"d", "Invalid time format for parameter time given", 0},
        {"", "Invalid time format for parameter time given", 0},
        {"-1d", "Invalid numerical time value for parameter time given", 0},
        {" 5d", "Invalid numerical time value for parameter time given", 0},
        {"5 d", "Invalid numerical time value for parameter time given", 0},
        {"++5d", "Invalid numerical time value for parameter time given", 0},
        {"2147483648d", "Invalid numerical time value for parameter time given", 0},
        {"1.5d", "Invalid numerical time value for parameter time given", 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.value);
        if (c.error == nullptr) {
            EXPECT_NO_THROW(BackupAdminCommand::check_time_value(c.value));
            EXPECT_EQ(BackupAdminCommand::time_value_to_seconds(c.value), c.seconds);
        } else {
            try {
                BackupAdminCommand::check_time_value(c.value);
                ADD_FAILURE() << "accepted";
            } catch (const std::exception &e) {
                // A position of 0 means the message must begin with the expected text; whatever
                // the command appends after it is not compared.
                EXPECT_EQ(std::string(e.what()).find(c.error), 0u) << e.what();
            }
        }
    }
}

TEST(BackupVolumeName, NormalisedAsTheCatalogueRecordsIt)
{
    // Trailing separators of both kinds are dropped, but a name made only of them keeps one. A
    // single letter with a colon is a drive and gets its backslash, while "cd:" only has its first
    // letter raised. DISASTER_RECOVERY: gets the backslash in capitals only.
    struct {
        const char *in, *out;
    } cases[] = {
        {"/home/", "/home"},
        {"/home", "/home"},
        {"home//", "Home"},
        {"c:", "C:\\"},
        {"C:\\\\", "C:\\"},
        {"c:\\", "C:\\"},
        {"\\\\\\", "\\"},
        {"///", "/"},
        {"DISASTER_RECOVERY:", "DISASTER_RECOVERY:\\"},
        {"disaster_recovery:", "Disaster_recovery:"},
        {"cd:", "Cd:"},
        {"/srv\\", "/srv"},
    };
    for (auto &c : cases)
        EXPECT_EQ(BackupAdminCommand::normalize_volume_name(c.in), c.out) << c.in;
}
