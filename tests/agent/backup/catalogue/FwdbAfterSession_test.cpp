// The catalogue on the data target after a server-independent save session
// of the same process, as the backup program runs one asset after another:
// the session's first use of the appliance fixes the connection-table policy
// of the process (tables that outlive their users, counting none of them),
// and under it closing one catalogue connection must still leave another
// working. The catalogue work runs in a child process with a lock wait that
// ends it, so a connection that lost its table fails the case instead of
// waiting for a lock file that is not there; the rows it wrote are read back
// from the appliance folder with sqlite3.
#include "agent/backup/catalogue/FwdbConnection.h"
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/bxrsvr/bxrsession.h"
#include "bxr/lib/storage/libzqp.h"
#include "quillet/base/errfailure.h"
#include "tests/bxr/lib/media/zqindex_fixture.h"
#include "tests/support/freshprocess.h"
#include "tests/support/textfiles.h"

#include <errno.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

// The child's exit codes: which step of the catalogue work failed.
enum Step { DONE = 0, CONNECT = 10, FIRST_ROWS, SECOND_CONNECT, COUNT, LAST_ROW, LOCK_BUSY = 40 };

fwdb_transaction_record row(int64_t id)
{
    fwdb_transaction_record r;
    r.transactionID = r.startTime = id;
    r.savesetName = "/a";
    r.backupLevel = "full";
    r.technology = "FBB";
    r.sizeInBytes = 4096;
    r.devicePath = "/su";
    r.zqhostName = "zq1";
    r.files = "{\"files\": []}";
    r.jobId = "j";
    r.naturalId = "R01a";
    r.endTime = id + 5;
    r.basePath = "client";
    return r;
}

// No other process uses the catalogue folder, so any wait for its lock file
// means the lock could not be taken: the child stops there.
void lock_busy(unsigned)
{
    _exit(LOCK_BUSY);
}

// The catalogue work of the connection test: rows through one connection,
// a second connection, the first closed, a count and a row through the
// second. The step that failed, or DONE.
int catalogue_work(DataTargetStructure dt, const std::string &catalogue)
{
    fwdb_set_lock_wait(lock_busy);
    FwdbConnection *c = nullptr;
    try {
        c = create_data_target_connection(&dt);
    } catch (const errfailure &x) {
        err_print(x.info());
        return CONNECT;
    }
    for (int64_t id : {7, 8})
        try {
            insert_record_remote(c, dt, catalogue, row(id));
        } catch (const errfailure &x) {
            err_print(x.info());
            return FIRST_ROWS;
        }
    FwdbConnection *other = nullptr;
    try {
        other = create_data_target_connection(&dt);
    } catch (const errfailure &x) {
        err_print(x.info());
        return SECOND_CONNECT;
    }
    close_data_target_connection(c);
    delete c;
    int64_t count = 0;
    try {
        query_remote_catalog(other, dt, catalogue, "SELECT COUNT(*) FROM tbl_backups;", read_int64_row,
                             &count);
    } catch (const errfailure &x) {
        err_print(x.info());
        return COUNT;
    }
    if (count != 2) return COUNT;
    try {
        insert_record_remote(other, dt, catalogue, row(9));
    } catch (const errfailure &x) {
        err_print(x.info());
        return LAST_ROW;
    }
    close_data_target_connection(other);
    delete other;
    return DONE;
}

struct CatalogueAfterSession : zqfix::Appliance {
    std::string catalogue = "/su/tag7/fwdb.rec";
    std::string folder = dir.path() + "/zq1/su/tag7";

    void SetUp() override
    {
        appid = 1;
        ASSERT_NO_FATAL_FAILURE(Appliance::SetUp());
        std::filesystem::create_directories(folder);
        fwdb_set_local_catalog_path(dir.path() + "/local/fwdb.rec");
    }

    // A bare server-independent save session on the appliance stand-in,
    // ended and torn down as the block save cases do.
    void session()
    {
        bxr_t *t = get_bxr_t_varp();
        t->si_mode = 1;
        Use_direct = 1;
        ASSERT_EQ(bq_zqcl_init_ex((std::string(KP_PLATFORM_LIBDIR) + "/libQuoralink.so").c_str(), 0, nullptr),
                  nullptr);
        errinfo *e = bxr_init("backup.example");
        ASSERT_EQ(e, nullptr) << e->text;
        int64_t savetime = 1700000123;
        uint64_t esize = 4096;
        uint32_t isdirect = 0;
        e = bxr_start("client-a", "/vol", 1, CTX_SAVE, 0, 0, &savetime, &esize, 0, attrs, 0, 0, &isdirect);
        EXPECT_EQ(e, nullptr) << e->text;
        err_free(e);
        EXPECT_EQ(isdirect, 1u) << "the session saves directly to the appliance";
        ctxstatus_v2 st;
        e = bxr_end(&st);
        EXPECT_EQ(e, nullptr) << e->text;
        err_free(e);
        bxr_exit();
        idx_cleanup_rec_cache();
        zq_cleanup();
        bq_zqcl_fini();
        Use_direct = 0;
        t->si_mode = 0;
        t->appid = 0;
        t->dfa = 0;
    }

    // Runs the catalogue work in a child; its exit code, or -1 when it
    // had not ended after a bound no sound run comes near.
    int in_child(const DataTargetStructure &dt)
    {
        fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) _exit(catalogue_work(dt, catalogue));
        if (pid < 0) return -2;
        int pidfd = (int)syscall(SYS_pidfd_open, pid, 0);
        struct pollfd p = {pidfd, POLLIN, 0};
        int ready;
        while ((ready = poll(&p, 1, 300000)) < 0 && errno == EINTR) {
        }
        if (ready == 0) kill(pid, SIGKILL);
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (pidfd >= 0) close(pidfd);
        if (ready == 0) return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
};

TEST_F(CatalogueAfterSession, ClosingOneConnectionLeavesTheOtherWorking)
{
    // The table policy is fixed once per process, by its first appliance user.
    if (!kptest::in_fresh_process()) return;
    ASSERT_NO_FATAL_FAILURE(session());
    if (HasFatalFailure()) return;

    kptest::standin_root(dir.path());
    DataTargetStructure dt;
    dt.host = "zq1";
    dt.user = "backup";
    dt.password = "s3cret";
    rap_crypt_keyed(dt.password.data(), rap_default_key());
    dt.devicePath = "su";
    dt.tag = "tag7";
    int step = in_child(dt);
    EXPECT_NE(step, -1) << "the catalogue work hung";
    EXPECT_NE(step, LOCK_BUSY) << "the lock file could not be taken";
    EXPECT_EQ(step, DONE);

    std::ofstream(dir.path() + "/q.sql") << "SELECT transactionID, naturalId FROM tbl_backups;\n"
                                            "PRAGMA integrity_check;\n";
    EXPECT_EQ(kptest::command_output("sqlite3 '" + folder + "/fwdb.rec' < '" + dir.path() + "/q.sql'"),
              "7|R01a\n8|R01a\n9|R01a\nok\n");
    EXPECT_FALSE(std::filesystem::exists(folder + "/fwdb.rec.lck"));
}

} // namespace
