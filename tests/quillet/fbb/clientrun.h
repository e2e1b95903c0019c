// The engine client of a file-based backup as the backup program's driver
// prepares it, for tests that run whole backups of one folder.
#pragma once

#include "agent/backup/catalogue/FwdbCatalog.h"
#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_rapcrypt.h"
#include "quillet/base/ustringlist.h"
#include "quillet/fbb/context.h"
#include "quillet/fbb/savesetinfo.h"
#include "quillet/run/client.h"

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace kptest
{

// A client over argv (kept alive by the caller) with the work order, backing
// up folder as save set ssid (an incremental of previous when given), its
// temporary files in tmp. The caller runs and deletes it.
inline client *backupclient(std::vector<char *> &argv, attrlist order, const std::string &folder,
                            const std::string &tmp, const std::string &ssid, const std::string &previous)
{
    client *c = new client((int)argv.size(), argv.data());
    c->prepare_context("client1", nullptr, order);
    c->flags.hashthreads = 0;
    stringlist paths;
    paths.push_back(ustring(folder.c_str()));
    c->set_run_options(order, paths);
    c->flags.fwdquoralinktmpdir = (tmp + "/").c_str();
    std::filesystem::create_directories(tmp);
    savesetinfo *a = new savesetinfo();
    a->assetname = folder.c_str();
    a->savesetid = ssid.c_str();
    a->backuptime = "2026-12-18 06:00:00";
    a->prevbackupid = previous.c_str();
    c->ctx->add_asset(ssid.c_str(), a);
    return c;
}

// What a whole backup run onto the local-folder appliance reported.
struct demorun {
    int code = -1;
    long read = -1, reused = -1, failed = -1;
};

// Runs a backup of folder onto the local-folder appliance at appliance as
// the demo's driver does (its layout, work order, logs and catalogue), as
// save set id (an incremental of previous when given); adjust may change the
// client's options and the asset's record before the run. In the calling process: it sets the
// environment and the catalogue path, so tests call it in a child.
inline demorun applianceBackup(const std::string &folder, const std::string &appliance, const std::string &id,
                               const std::string &previous, const std::function<void(client &)> &adjust = {})
{
    namespace fs = std::filesystem;
    const char *const unit = "demo";
    for (const char *kind : {"data_ss", "meta_rec"})
        fs::create_directories(fs::path(appliance) / unit / "fbbdemo/1/2.0" / kind /
                               ("_ts10k_" + id.substr(0, 6)));
    std::string agent = appliance + "/.agent";
    for (const char *sub : {"/tmp", "/logs", "/settings"})
        fs::create_directories(agent + sub);
    setenv("BXR_DIR_PATH", agent.c_str(), 1);
    fwdb_set_local_catalog_path(agent + "/settings/fwdb.rec");
    std::string password = "fbbdemo";
    rap_crypt_keyed(password.data(), rap_default_key());
    attrlist order = nullptr;
    attrlist_set(&order, "hostname", "fbbdemo");
    attrlist_set(&order, "hosts", appliance.c_str());
    attrlist_set(&order, "username", "backup");
    attrlist_set(&order, "password", password.c_str());
    attrlist_set(&order, "Server independent device path", unit);
    attrlist_set(&order, "BXR_DFA_SI_DEVICE_PATH", unit);
    attrlist_set(&order, "BackupLevel", previous.empty() ? "0" : "1");
    char name[] = "kelsave";
    char *args[] = {name, nullptr};
    demorun r;
    {
        client c(1, args);
        c.startup(name, 0);
        c.prepare_context("fbbdemo", nullptr, order);
        stringlist assets;
        assets.push_back(ustring(folder.c_str()));
        c.set_run_options(order, assets);
        c.open_logs("fbbdemo.log", id.c_str());
        c.flags.fwdquoralinktmpdir = (agent + "/tmp/").c_str();
        savesetinfo *a = new savesetinfo();
        a->assetname = folder.c_str();
        a->savesetid = id.c_str();
        a->backuptime = "2026-01-01 00:00:00";
        if (!previous.empty()) a->prevbackupid = previous.c_str();
        c.ctx->add_asset(id.c_str(), a);
        if (adjust) adjust(c);
        r.code = c.runex();
        if (savesetinfo *done = c.ctx->asset(id.c_str())) {
            r.read = (long)done->files_read();
            r.reused = (long)done->files_reused();
            r.failed = (long)done->files_failed();
        }
    }
    attrlist_free(order);
    return r;
}

// What body gives, run in a child process, so that a run's process-wide
// state (its registered routines, its user, its exit) stays out of the
// test's. The child's failing to hand its answer back fails the test.
inline demorun inchild(const std::function<demorun()> &body)
{
    int pipefd[2];
    EXPECT_EQ(pipe(pipefd), 0);
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(pipefd[0]);
        demorun r = body();
        ssize_t w = write(pipefd[1], &r, sizeof r);
        _exit(w == (ssize_t)sizeof r ? 0 : 98);
    }
    close(pipefd[1]);
    demorun r;
    ssize_t n = read(pipefd[0], &r, sizeof r);
    close(pipefd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the run's process ended with " << status;
    EXPECT_EQ(n, (ssize_t)sizeof r);
    return r;
}

} // namespace kptest
