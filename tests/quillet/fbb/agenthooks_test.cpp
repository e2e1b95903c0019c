// An engine whose program registered none of the agent's routines fails
// where it needs them and says why: its catalogue calls fail (a backup is
// never taken for intact), the filter and work order readers throw, an
// alert keeps no code, nothing is throttled; a whole backup then ends failed
// and leaves no row in the catalogue, where the same backup with the routines
// succeeds.
#include "quillet/base/errfailure.h"
#include "quillet/fbb/agenthooks.h"
#include "quillet/fbb/backupfilters.h"
#include "tests/quillet/fbb/clientrun.h"
#include "tests/support/tempdir.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

// A fragment shared by all the messages, so the tests do not depend on the words around it.
const std::string Missing = "did not register its routines with the engine";

bool says_missing(const std::string &text)
{
    return text.find(Missing) != std::string::npos;
}

class WithoutEngineHooks : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_NE(get_fbb_agent_hooks(), nullptr);
        // The table is copied by value before the registration is cleared, so that TearDown has
        // something to put back. Registration holds for the whole process, and later tests would
        // otherwise run without the routines.
        saved = *get_fbb_agent_hooks();
        set_fbb_agent_hooks(nullptr);
    }
    void TearDown() override { set_fbb_agent_hooks(&saved); }
    fbb_agent_hooks saved{};
};

// Each method reports success without doing any work. A failure seen in the tests can therefore
// not be blamed on the data target and must come from the absent routines.
class notarget : public FwdbDataTarget
{
  public:
    // The assignment sets the output and is the return value at once. modifiedAt below does the
    // same with a comparison, because its assigned 0 alone would mean failure.
    bool exists(const std::string &, bool &present, std::string &) override { return present = true; }
    bool createExclusive(const std::string &, std::string &) override { return true; }
    bool modifiedAt(const std::string &, int64_t &seconds, std::string &) override { return (seconds = 0) == 0; }
    bool remove(const std::string &, std::string &) override { return true; }
    bool makeFolders(const std::string &, std::string &) override { return true; }
    bool fetch(const std::string &, const std::string &, std::string &) override { return true; }
    bool store(const std::string &, const std::string &, std::string &) override { return true; }
    bool rename(const std::string &, const std::string &, std::string &) override { return true; }
    bool touch(const std::string &, std::string &) override { return true; }
};

TEST_F(WithoutEngineHooks, EveryCatalogueCallFailsAndSaysWhy)
{
    notarget t;
    // Written as try and catch, not EXPECT_THROW, because the code and the text of the exception
    // are checked too. ADD_FAILURE catches the case where nothing is thrown.
    try {
        fbb_record_backup("/data", FwdbJob{}, "client1", 10, {"stub", "rec"}, "full", "FBB", "n", &t);
        ADD_FAILURE() << "a backup was recorded without the routines";
    } catch (const errfailure &x) {
        EXPECT_EQ(x.code(), 55000);
        EXPECT_TRUE(says_missing(x.what())) << x.what();
    }

    // Starts with an entry so that the check for an empty list shows the failed call clearing it.
    // A stale ID left there could be taken for a backup that exists.
    std::vector<uint64_t> ids{1};
    std::string why;
    EXPECT_FALSE(fbb_local_backups_of("/data", "su", "FBB", ids, why));
    EXPECT_TRUE(ids.empty());
    EXPECT_TRUE(says_missing(why)) << why;
    // Cleared so that the next call has to supply the reason itself and cannot pass on the text of
    // the previous one.
    why.clear();
    EXPECT_FALSE(fbb_target_backups_of(t, {}, "/data", "FBB", ids, why));
    EXPECT_TRUE(says_missing(why)) << why;
    // This function reports damage as text, so the missing routines must appear there: an empty
    // answer would read as no damage found.
    EXPECT_TRUE(says_missing(fbb_backup_damage(t, "/su/1.rec", 1, "")));

    std::vector<std::string> said;
    KilledRunsRoad road;
    road.say = [&](int level, const std::string &text) { said.push_back(std::to_string(level) + " " + text); };
    EXPECT_FALSE(fbb_clear_killed_runs("/nonexistent", "/data", "2", true, road));
    ASSERT_EQ(said.size(), 1u);
    // The callback above puts the level in front of the text, so this checks that the message was
    // sent at level 1.
    EXPECT_EQ(said[0].substr(0, 2), "1 ");
    EXPECT_TRUE(says_missing(said[0]));

    EXPECT_THROW(fbb_publish_progress(nullptr, "{}", 2), errfailure);
}

TEST_F(WithoutEngineHooks, TheReadersThrowAndAnAlertKeepsNoCode)
{
    json_error_t err;
    json_t *filters = json_loads(R"([{"type": "EXCLUSION", "logical_operator": "OR", "conditions": [
        {"fieldName": "fileType", "operator": "IN", "values": ["*.tmp"]}]}])",
                                 0, &err);
    ASSERT_NE(filters, nullptr);
    std::vector<filter> in, out;
    try {
        BackupFilters::read_filters(filters, in, out);
        ADD_FAILURE() << "the filters were read without their conditions";
    } catch (const std::runtime_error &x) {
        EXPECT_TRUE(says_missing(x.what())) << x.what();
    }
    EXPECT_TRUE(in.empty() && out.empty());
    BackupFilters b;
    // Unlike read_filters, init_filters does not let the exception out: it returns 0, and no
    // filter is in force for "/data".
    EXPECT_EQ(b.init_filters(filters), 0);
    EXPECT_FALSE(b.has_filters("/data"));
    json_decref(filters);

    kptest::tempdir dir;
    std::string order = dir.file("order.json");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before read_input_from_json opens it.
    std::ofstream(order) << R"({"arguments": {"backupArguments": {"backupParameters": {}, "assetInfo": []}}})";
    b.set_work_order_path(order);
    try {
        b.read_input_from_json();
        ADD_FAILURE() << "the work order was read without its readers";
    } catch (const std::runtime_error &x) {
        EXPECT_TRUE(says_missing(x.what())) << x.what();
    }

    // Zeroed at the start, so an empty code and a count of 0 afterwards prove that neither call
    // wrote to it.
    ErrorAlert alert{};
    fbb_set_alert_code("ABF0001", &alert);
    fbb_set_alert_argument("assetName", "/data", &alert);
    EXPECT_EQ(alert.errorCode[0], '\0');
    EXPECT_EQ(alert.count, 0u);
    EXPECT_FALSE(fbb_cluster_host());
    EXPECT_EQ(fbb_nas_over_smb(nullptr), -1);
    // Nothing is throttled, and the loop's record stays as it was.
    int64_t lastcheck = 0;
    double lastutil = -1;
    EXPECT_EQ(fbb_throttle_on_cpu(1, &lastcheck, &lastutil, nullptr, nullptr), 0);
    EXPECT_EQ(lastcheck, 0);
    EXPECT_EQ(lastutil, -1);
}

// The code of a whole backup of folder onto the appliance stand-in, in a
// child process, with or without the routines.
int backup_code(const std::string &folder, const std::string &appliance, bool registered)
{
    // The routines are unregistered inside the child, so the parent keeps its own registration and
    // the next pass of the loop is not affected.
    return kptest::inchild([&] {
               if (!registered) set_fbb_agent_hooks(nullptr);
               return kptest::applianceBackup(folder, appliance, "17000000001", "");
           })
        .code;
}

TEST(EngineHooks, AWholeBackupWithoutTheRoutinesFailsAndRecordsNothing)
{
    namespace fs = std::filesystem;
    for (bool registered : {true, false}) {
        SCOPED_TRACE(registered ? "registered" : "not registered");
        // A new folder for each pass. The registered run comes first and leaves a catalogue, which
        // in a shared folder would be found again by the run without routines.
        kptest::tempdir dir;
        std::string src = dir.file("src"), app = dir.file("app");
        fs::create_directories(src);
        std::ofstream(src + "/a") << "some data";
        int code = backup_code(src, app, registered);
        // The exit code alone would not show whether a row was left behind, so the catalogue file
        // on the appliance is looked for as well.
        bool catalogued = fs::exists(app + "/.agent/settings/fwdb.rec");
        if (registered) {
            EXPECT_EQ(code, 0);
            EXPECT_TRUE(catalogued);
        } else {
            EXPECT_NE(code, 0) << "a backup without its catalogue is no success";
            EXPECT_FALSE(catalogued);
        }
    }
}

} // namespace
