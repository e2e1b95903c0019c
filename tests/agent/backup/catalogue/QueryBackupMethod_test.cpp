// A backup's row in the catalogue on the data target (the appliance
// stand-in): its method, asset, size, client, natural identifier and start
// time come back as the row holds them; an identifier that names no row, or
// is no decimal number, is an error with every output cleared.
#include "agent/backup/catalogue/FwdbConnection.h"
#include "bxr/lib/bxrdirs.h"
#include "liblocal/kp_rapcrypt.h"
#include "quillet/base/errfailure.h"
#include "tests/bxr/lib/support/standin_root.h"
#include "tests/support/errcaught.h"
#include "tests/support/tempdir.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <string>

namespace
{

struct QueryBackupMethod : ::testing::Test {
    kptest::tempdir dir;
    DataTargetStructure dt;
    std::map<std::string, std::string> attributes;
    FwdbConnection *connection = nullptr;

    void SetUp() override
    {
        kptest::standin_root(dir.path());
        set_zq_process_libs(KP_PLATFORM_LIBDIR);
        std::filesystem::create_directories(dir.path() + "/zq1/su/tag7");
        std::filesystem::create_directories(dir.path() + "/zq1/.zqpstub");
        fwdb_set_local_catalog_path(dir.path() + "/local/fwdb.rec");
        std::string password = "s3cret";
        // The attribute list carries the password encrypted, so it is transformed in place before
        // it is copied into the map below.
        rap_crypt_keyed(password.data(), rap_default_key());
        attributes = {{"BXR_DFA_SI_ZQ_HOST", "zq1"},
                      {"BXR_DFA_SI_ZQ_USER", "backup"},
                      {"password", password},
                      {"BXR_DFA_SI_DEVICE_PATH", "su"},
                      {"BXR_DFA_SI_ZQTAG", "tag7"}};
        ASSERT_NO_THROW(get_data_target_structure_from_attr_list(attributes, &dt));
        ASSERT_NO_THROW(connection = create_data_target_connection(&dt));
        // Fields set here are shared by the three rows; the loop overwrites the others on the same
        // record before each insert.
        fwdb_transaction_record r;
        r.backupLevel = "full";
        r.devicePath = "/su";
        r.zqhostName = "zq1";
        r.files = "{\"files\": []}";
        r.jobId = "j";
        struct {
            int64_t id;
            const char *name, *technology, *natural, *base;
            // The first size, 5000000000, is above 4294967295, so a size squeezed through 32 bits
            // on the way in or out would come back wrong.
            int64_t size;
        } rows[] = {{1798639541, "/data/projects", "FBB", "R01a", "client1", 5000000000},
                    {1798639542, "/dev/sdb1", "BBB", "R02b", "client2", 7},
                    {1798639543, "/odd", "XYZ", "", "", 0}};
        for (auto &row : rows) {
            r.transactionID = row.id;
            r.startTime = row.id;
            r.endTime = row.id + 5;
            r.savesetName = row.name;
            r.technology = row.technology;
            r.naturalId = row.natural;
            r.basePath = row.base;
            r.sizeInBytes = row.size;
            ASSERT_NO_THROW(insert_record_remote(connection, dt, "/su/tag7/fwdb.rec", r));
        }
    }
    void TearDown() override
    {
        close_data_target_connection(connection);
        delete connection;
        free_data_target_structure(&dt);
    }
};

TEST_F(QueryBackupMethod, RowsComeBackAsTheCatalogueHoldsThemAndUnknownIdentifiersFail)
{
    struct {
        const char *id;
        bool ok;
        // FBB reads as 1 and BBB as 0, while an unknown technology such as XYZ gives -1 without an
        // error. A failed lookup gives -1 too, so a caller has to tell the two apart by the error,
        // not by the method.
        int method;
        const char *asset;
        uint64_t size;
        const char *client, *natural, *time;
    } cases[] = {
        {"1798639541", true, 1, "/data/projects", 5000000000u, "client1", "R01a", "1798639541"},
        {"1798639542", true, 0, "/dev/sdb1", 7, "client2", "R02b", "1798639542"},
        {"1798639543", true, -1, "/odd", 0, "", "", "1798639543"},
        {"1798639549", false, -1, "", 0, "", "", ""},
        {"17986a", false, -1, "", 0, "", "", ""},
        {"-1798639541", false, -1, "", 0, "", "", ""},
        {"", false, -1, "", 0, "", "", ""},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.id);
        // The outputs start with values that no case expects (9, 99 and "x"), so a failed lookup
        // that left one untouched would show up.
        int method = 9;
        std::string asset = "x", client = "x", natural = "x", time = "x";
        uint64_t size = 99;
        // The helper hands back the error the call raised, or null when there was none; the test
        // owns it and frees it after its text has been used in the message.
        errinfo *e = kptest::caught([&] {
            query_backup_method(attributes, c.id, &method, &asset, &size, *connection, &client, &natural,
                                &time);
        });
        EXPECT_EQ(e == nullptr, c.ok) << (e != nullptr && e->text != nullptr ? e->text : "");
        err_free(e);
        EXPECT_EQ(method, c.method);
        EXPECT_EQ(asset, c.asset);
        EXPECT_EQ(size, c.size);
        EXPECT_EQ(client, c.client);
        EXPECT_EQ(natural, c.natural);
        EXPECT_EQ(time, c.time);
    }
    // The optional outputs may be left out.
    int method = 9;
    std::string asset;
    uint64_t size = 0;
    errinfo *e = kptest::caught([&] {
        // The client, natural identifier and time pointers may be null; method, asset and size are
        // still passed here.
        query_backup_method(attributes, "1798639541", &method, &asset, &size, *connection, nullptr, nullptr,
                            nullptr);
    });
    EXPECT_EQ(e, nullptr);
    err_free(e);
    EXPECT_EQ(method, 1);
}

} // namespace
