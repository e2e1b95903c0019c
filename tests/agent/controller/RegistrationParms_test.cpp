// The registration parameters of each user type read from a parameter list
// with their value checks and errors, and the three login checks against
// the appliance stand-in, without a password in the clear in any log line.
#include "agent/controller/RegistrationParms.h"
#include "tests/bxr/lib/storage/zqsi_standin.h"
#include "tests/support/errcaught.h"
#include "tests/support/textfiles.h"

#include <map>
#include <string>

namespace
{

// One row of ReadByUserType: what goes into the parameter list and what the call must leave
// behind. The flags and the output are compared on failing rows too, because a failed reading
// still hands back the attributes it accepted.
struct Case {
    const char *what;
    int type;
    // Nonzero makes the appliance and virtual-disk style keys carry the suffix _SECONDARY in input
    // and output, as in DEVICE_HOST_SECONDARY; KEYCOFFER_PATH keeps its plain name.
    int secondary;
    std::map<std::string, std::string> set;
    int msgnum;  // 0: success
    int nothing; // the nothing-given flag after the call (starts at 7)
    int fc;      // the fibre-channel flag after the call (starts at 0)
    std::map<std::string, std::string>
        expected; // attributes of the output ("-" for an attribute without value)
};

// Flattens a list into one string so that two lists compare with a readable difference. A host
// followed by a store folder without value gives "DEVICE_HOST=zq1;KEYCOFFER_PATH=-;", and an empty
// list gives "". The text follows the list order, so order counts in the comparison, and just the
// first value of an attribute is seen.
std::string attrs(attrlist list)
{
    std::string out;
    for (attr *a = list; a != nullptr; a = a->next)
        out += std::string(a->name) + "=" + (a->values != nullptr ? a->values->text : "-") + ";";
    return out;
}

// Pairs accepted and refused values around the edges of the kinds. For kind 1 a lone slash and a
// path without leading slash fail, and "/abcdefghij" fails because its 11 characters pass the
// maximum of 10. Kind 4 takes true and false in mixed case, and kind 5 takes digits, a leading
// zero included.
TEST(RegistrationParms, ValueKinds)
{
    struct {
        const char *value;
        int kind;
        size_t max;
        int ok;
    } cases[] = {
        {nullptr, 2, 64, 0},       {"", 2, 64, 0},
        {"host", 2, 64, 1},        {"/", 1, 10, 0},
        {"/a", 1, 10, 1},          {"a/b", 1, 10, 0},
        {"/abcdefghij", 1, 10, 0}, {"True", 4, 5, 1},
        {"fALSE", 4, 5, 1},        {"yes", 4, 5, 0},
        {"0123", 5, 9, 1},         {"12a", 5, 9, 0},
        {"pool x", 6, 64, 1},      {"uuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuu", 3, 32, 1},
    };
    for (auto &c : cases)
        EXPECT_EQ(zqam_validate_parm_value(c.value, c.kind, c.max), c.ok) << (c.value ? c.value : "null");
    // One character past the maximum of 32 is refused, not cut.
    EXPECT_EQ(zqam_validate_parm_value(std::string(33, 'u').c_str(), 3, 32), 0);
}

// Runs the table through read_registration_parms, with a fresh parameter list for each row, and
// compares the error number, both flags and the attributes read.
TEST(RegistrationParms, ReadByUserType)
{
    // The user name is tried at 32 characters, which pass, and at 33, which fail. The service name
    // behaves differently: its 80 characters are accepted and shortened to the first 63.
    const std::string u32(32, 'u'), u33(33, 'u'), fc80(80, 'f');
    // The rows also fix the order of the checks. With a host but neither path nor user, the path's
    // error 159420 is reported; with nothing at all, the host's 159419. A refused value does not
    // stop the reading: after the path "/" the user is still in the output. KEYCOFFER_PATH is
    // missing when host, path or user failed, yet present when the fibre-channel service is what
    // lacks. For types 4 to 6 a missing user sets the nothing-given flag to 1 even though a host
    // was given.
    Case cases[] = {
        {"appliance account",
         1,
         0,
         {{"DEVICE_HOST", "zq1"},
          {"DEVICE_PATH", "/su1/f"},
          {"QUORALINK_USER", u32},
          {"KEYCOFFER_PATH", "/kc"}},
         0,
         0,
         0,
         {{"DEVICE_HOST", "zq1"},
          {"DEVICE_PATH", "/su1/f"},
          {"QUORALINK_USER", u32},
          {"KEYCOFFER_PATH", "/kc"}}},
        {"store folder always present",
         1,
         0,
         {{"DEVICE_HOST", "zq1"}, {"DEVICE_PATH", "/su1"}, {"QUORALINK_USER", "b"}},
         0,
         0,
         0,
         {{"DEVICE_HOST", "zq1"}, {"DEVICE_PATH", "/su1"}, {"QUORALINK_USER", "b"}, {"KEYCOFFER_PATH", "-"}}},
        {"secondary keys",
         1,
         1,
         {{"DEVICE_HOST_SECONDARY", "zq2"},
          {"DEVICE_PATH_SECONDARY", "/su1"},
          {"QUORALINK_USER_SECONDARY", "b"}},
         0,
         0,
         0,
         {{"DEVICE_HOST_SECONDARY", "zq2"},
          {"DEVICE_PATH_SECONDARY", "/su1"},
          {"QUORALINK_USER_SECONDARY", "b"},
          {"KEYCOFFER_PATH", "-"}}},
        {"device path of one slash",
         1,
         0,
         {{"DEVICE_HOST", "zq1"}, {"DEVICE_PATH", "/"}, {"QUORALINK_USER", "b"}},
         159420,
         0,
         0,
         {{"DEVICE_HOST", "zq1"}, {"QUORALINK_USER", "b"}}},
        {"user of 33 characters",
         1,
         0,
         {{"DEVICE_HOST", "zq1"}, {"DEVICE_PATH", "/su1"}, {"QUORALINK_USER", u33}},
         159421,
         0,
         0,
         {{"DEVICE_HOST", "zq1"}, {"DEVICE_PATH", "/su1"}}},
        {"no host",
         1,
         0,
         {{"DEVICE_PATH", "/su1"}, {"QUORALINK_USER", "b"}},
         159419,
         0,
         0,
         {{"DEVICE_PATH", "/su1"}, {"QUORALINK_USER", "b"}}},
        {"nothing given", 1, 0, {}, 159419, 1, 0, {}},
        {"secondary with a host is not empty",
         1,
         1,
         {{"DEVICE_HOST_SECONDARY", "zq2"}},
         159420,
         0,
         0,
         {{"DEVICE_HOST_SECONDARY", "zq2"}}},
        {"fibre channel without service",
         1,
         0,
         {{"DEVICE_HOST", "zq1"}, {"DEVICE_PATH", "/su1"}, {"QUORALINK_USER", "b"}, {"QUORALINK_FC", "TRUE"}},
         159424,
         0,
         0,
         {{"DEVICE_HOST", "zq1"}, {"DEVICE_PATH", "/su1"}, {"QUORALINK_USER", "b"}, {"KEYCOFFER_PATH", "-"}}},
        {"fibre channel service cut to 63",
         1,
         0,
         {{"DEVICE_HOST", "zq1"},
          {"DEVICE_PATH", "/su1"},
          {"QUORALINK_USER", "b"},
          {"QUORALINK_FC", "true"},
          {"DEVICE_FC_SERVICE", fc80}},
         0,
         0,
         1,
         {{"DEVICE_HOST", "zq1"},
          {"DEVICE_PATH", "/su1"},
          {"QUORALINK_USER", "b"},
          {"KEYCOFFER_PATH", "-"},
          {"DEVICE_FC_SERVICE", fc80.substr(0, 63)}}},
        {"virtual disk without pool",
         2,
         0,
         {{"DEVICE_HOST", "zq1"}, {"ZQVDISK_USER", "v"}},
         0,
         0,
         0,
         {{"DEVICE_HOST", "zq1"}, {"ZQVDISK_USER", "v"}, {"DEVICE_POOL", "-"}, {"KEYCOFFER_PATH", "-"}}},
        {"virtual disk without user",
         2,
         0,
         {{"DEVICE_HOST", "zq1"}, {"DEVICE_POOL", "p"}},
         159422,
         0,
         0,
         {{"DEVICE_HOST", "zq1"}, {"DEVICE_POOL", "p"}}},
        {"replication nothing given", 3, 0, {}, 159419, 1, 0, {}},
        {"replication without user",
         3,
         0,
         {{"RWL_MGMT_HOST", "r1"}},
         171989,
         0,
         0,
         {{"RWL_MGMT_HOST", "r1"}}},
        {"replication",
         3,
         0,
         {{"RWL_MGMT_HOST", "r1"}, {"RWL_USER", "ru"}},
         0,
         0,
         0,
         {{"RWL_MGMT_HOST", "r1"}, {"RWL_USER", "ru"}, {"KEYCOFFER_PATH", "-"}}},
        {"replication secondary leaves the flag", 3, 1, {}, 159419, 7, 0, {}},
        {"oracle user missing", 4, 0, {{"DEVICE_HOST", "db"}}, 171990, 1, 0, {{"DEVICE_HOST", "db"}}},
        {"grid user missing", 5, 0, {{"DEVICE_HOST", "db"}}, 171991, 1, 0, {{"DEVICE_HOST", "db"}}},
        {"rman user missing", 6, 0, {{"DEVICE_HOST", "db"}}, 172700, 1, 0, {{"DEVICE_HOST", "db"}}},
        {"rman",
         6,
         0,
         {{"DEVICE_HOST", "db"}, {"RMAN_CATALOG_USER", "cat"}},
         0,
         7,
         0,
         {{"DEVICE_HOST", "db"}, {"RMAN_CATALOG_USER", "cat"}, {"KEYCOFFER_PATH", "-"}}},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A new list per row keeps the parameters of one row from reaching the next, which matters
        // for rows that test a missing key.
        qvb_parms_list_t *list = qvb_parms_list_create(nullptr, QVB_PARMS_LIST_OVERWRITE);
        ASSERT_EQ(qvb_parms_list_init(list, zqam_registration_parm_defs), nullptr);
        for (auto &kv : c.set)
            ASSERT_EQ(qvb_parms_list_overwrite(list, kv.first.c_str(), kv.second.c_str()), nullptr)
                << kv.first;
        // Starting at 7 tells a flag the call never wrote from one it set to 0 or 1; the
        // successful rman row and the secondary replication row expect the 7 to survive.
        int fc = 0, nothing = 7;
        attrlist out = nullptr;
        EXPECT_EQ(kptest::si_msgnum(kptest::caught([&] {
                      read_registration_parms(nullptr, c.secondary, c.type, &fc, &nothing, &out, list);
                  })),
                  c.msgnum);
        EXPECT_EQ(nothing, c.nothing);
        EXPECT_EQ(fc, c.fc);
        // The expected attributes become a real list, so both sides pass through attrs(). A "-" in
        // the table is stored as a null value, which attrs() prints as "-" again.
        attrlist want = nullptr;
        for (auto &kv : c.expected)
            attrlist_set(&want, kv.first.c_str(), kv.second == "-" ? nullptr : kv.second.c_str());
        EXPECT_EQ(attrs(out), attrs(want));
        attrlist_free(want);
        // The output is released after failures as well, since a failing call can have filled it.
        attrlist_free(out);
        qvb_parms_list_free(list);
    }
}

// Type 7 lies just past the types 1 to 6 of the table above. Unlike the failures there that keep
// what was read, this one must leave the output null.
TEST(RegistrationParms, UnknownTypeFailsWithTheListError)
{
    qvb_parms_list_t *list = qvb_parms_list_create(nullptr, QVB_PARMS_LIST_OVERWRITE);
    ASSERT_EQ(qvb_parms_list_init(list, zqam_registration_parm_defs), nullptr);
    int fc = 0, nothing = 0;
    attrlist out = nullptr;
    // The error itself is kept here instead of being reduced to its number, so the test has to
    // free it.
    errinfo *e = kptest::caught([&] { read_registration_parms(nullptr, 0, 7, &fc, &nothing, &out, list); });
    EXPECT_NE(e, nullptr);
    err_free(e);
    EXPECT_EQ(out, nullptr);
    qvb_parms_list_free(list);
}

struct RegistrationLogins : kptest::sistandin {
    // Null until SetUp gets as far as creating it: googletest runs TearDown even after a fatal
    // failure in SetUp, and TearDown reads this pointer.
    qvb_logger_t *logger = nullptr;
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(kptest::sistandin::SetUp());
        ASSERT_NO_FATAL_FAILURE(users("zq1", "backup", "Pw-Login-7731"));
        logger = qvb_logger_create(dir.file("module.log").c_str(), 0, 9);
    }
    void TearDown() override
    {
        // Released before the base class tears down, the reverse of the order in SetUp.
        qvb_logger_free(logger);
        kptest::sistandin::TearDown();
    }
};

// An unknown path with the right password and a known path with the wrong one end in the same
// error number, so the check covers both the login and the path. A folder below "/su1" passes as
// well.
TEST_F(RegistrationLogins, ApplianceLoginChecksTheDevicePath)
{
    struct {
        const char *path;
        const char *password;
        int msgnum;
    } cases[] = {
        {"/su1", "Pw-Login-7731", 0},
        {"/su1/folder", "Pw-Login-7731", 0},
        {"/su9", "Pw-Login-7731", 202782},
        {"/su1", "Pw-Wrong-0000", 202782},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.password);
        // Declared inside the loop so that no message of an earlier row can satisfy the checks of
        // a later one.
        std::string text;
        EXPECT_EQ(kptest::si_msgnum(kptest::caught([&] {
                                        ping_device_host_and_verify_dev_path(logger, "zq1", c.path, nullptr,
                                                                             0, "backup", c.password);
                                    }),
                                    &text),
                  c.msgnum);
        if (c.msgnum != 0) {
            // The row's own path must appear in the message, for example '/su9' in the third row.
            // What follows the colon is left unchecked, as the cause differs between the rows.
            EXPECT_NE(
                text.find(std::string("Unable to verify the Quoralink credentials for access to the device "
                                      "path '") +
                          c.path + "' on device host 'zq1' because of an error: "),
                std::string::npos)
                << text;
            EXPECT_NE(
                text.find("Log in to the ZQ device host 'zq1' as user 'backup' and run the quoralink enable "
                          "command. \n"),
                std::string::npos);
        }
    }
    // The log is read while the logger is still open, since TearDown frees it later; the lines
    // must therefore have reached the file by now.
    std::string log = kptest::slurp(dir.file("module.log"));
    // Finding this line proves that the failures were logged, so the password searches below do
    // not pass merely on an empty file.
    EXPECT_NE(log.find("ping_device_host_and_verify_dev_path_secure: Error message from "
                       "zq_verify_device_path_access(): "),
              std::string::npos);
    EXPECT_EQ(log.find("Pw-Login-7731"), std::string::npos);
    EXPECT_EQ(log.find("Pw-Wrong-0000"), std::string::npos);
}

TEST_F(RegistrationLogins, VirtualDiskAndReplicationFailuresAreNamed)
{
    // Shared by both calls; the exact comparison at the end holds only if the second message
    // replaces the first.
    std::string text;
    // Without a user the virtual-disk library refuses before any connection.
    EXPECT_EQ(
        kptest::si_msgnum(
            kptest::caught([&] { ping_zqvdisk_host(logger, "zq1", nullptr, "", "Pw-Login-7731"); }), &text),
        177965);
    // Position 0 means the message starts with this text; the library's cause may follow.
    EXPECT_EQ(text.find("Error occurred in verifying the ZQ vdisk credentials for access to the device host "
                        "'zq1': "),
              0u)
        << text;
    // No snapshot module answers for the replication appliance here.
    EXPECT_EQ(kptest::si_msgnum(kptest::caught([&] { ping_rwl_host(logger, "rwl1", "ru", "Pw-Login-7731"); }),
                                &text),
              177878);
    // Compared whole, unlike the virtual-disk message: no cause is appended here.
    EXPECT_EQ(text, "Unable to log in to the Rewindel host 'rwl1' with Rewindel credentials.\n");
    // Both calls were given the same password, so one search covers them.
    EXPECT_EQ(kptest::slurp(dir.file("module.log")).find("Pw-Login-7731"), std::string::npos);
}

} // namespace
