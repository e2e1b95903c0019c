// A file-based backup made by fbbdemo on the local-folder appliance of a
// test, a connection to that appliance, a recovery task over the backup, and
// a walk that restores every element of its container below a destination
// through the task's operations, as the recovery's walks do.
#pragma once

#include "agent/recover/FbbRecoveryTask.h"
#include "platform/quoralink/quoralink.h"
#include "quillet/container/ucontainer.h"
#include "tests/support/tempdir.h"
#include "tests/support/textfiles.h"
#include "zqrmgr/sessionmgr.h"
#include "zqrmgr/zqrapi.h"

#include <functional>
#include <gtest/gtest.h>
#include <locale.h>
#include <map>
#include <regex>
#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace fbbtest
{

inline std::string q(const std::string &s)
{
    return "'" + s + "'";
}

// Runs a shell command; its output, and a test failure when it fails.
inline std::string sh(const std::string &cmd)
{
    auto [code, out] = kptest::command_result(cmd + " 2>&1");
    EXPECT_EQ(code, 0) << cmd << "\n" << out;
    return out;
}

// One element the walk met: where it went and what the task answered.
struct restored {
    std::string relative; // path below the source; "" for the top folder
    std::string written;  // the path written
    bool isdir = false;
    bool ok = false;
};

class backupfixture : public ::testing::Test
{
  protected:
    kptest::tempdir dir;
    std::string src = dir.file("source tree");
    std::string app = dir.file("app");
    std::string dest = dir.file("dest");
    std::string id;
    int32_t handle = -1;

    void SetUp() override
    {
        unsetenv("ZQPSTUB_FAULTS");
        // Paths are UTF-8, as in the recover program, so the portability
        // layer hands them to the system unchanged.
        ASSERT_NE(setlocale(LC_ALL, "C.UTF-8"), nullptr);
        setenv("ZQPSTUB_ROOT", dir.file("zqroot").c_str(), 1);
        sh("mkdir -p " + q(src) + " " + q(dest));
    }
    void TearDown() override
    {
        zqpstub_faults(nullptr);
        if (zqr_sessionmgr()) {
            uint32_t rc = 0;
            ZQR_Shutdown(&rc);
        }
    }
    // Backs the source tree up, with fbbdemo's backup options; the new backup's id.
    void backup(const std::string &options = "")
    {
        std::string out = sh(q(KP_FBBDEMO) + " backup " + q(src) + " " + q(app) + " " + options);
        std::smatch m;
        ASSERT_TRUE(std::regex_search(out, m, std::regex("backup ([0-9]+) of"))) << out;
        id = m[1];
        // The engine's appliance reader looks for a container in the folder
        // of its number / 10000, its backup writer in the one of the first six
        // digits: for the demo's eleven-digit ids they differ, so the container
        // gets a second name where the reader looks.
        std::string base = app + "/demo/fbbdemo/1/2.0/data_ss/_ts10k_";
        // A backup of several containers names them <id>_<n>.ss, which the
        // task finds where they were written.
        std::string readerfolder = base + std::to_string(std::stoull(id) / 10000);
        std::string written = base + id.substr(0, 6) + "/" + id + ".ss";
        if (access(written.c_str(), F_OK) == 0)
            sh("mkdir -p " + q(readerfolder) + " && ln " + q(written) + " " +
               q(readerfolder + "/" + id + ".ss"));
    }
    // Connects to the appliance (unit "demo").
    void connect()
    {
        zqr_params params;
        uint32_t rc = 0;
        ASSERT_TRUE(ZQR_Init(&params, nullptr, &rc)) << rc;
        ASSERT_TRUE(ZQR_Open(ustring(app), "backup", "fbbdemo", "demo", &handle, &rc)) << rc;
        ASSERT_GT(handle, 0);
    }
    DataTargetParams targetparams() const
    {
        DataTargetParams t;
        t.host = app;
        t.devicePath = "demo";
        t.connectionHandle = handle;
        return t;
    }
    BackupParams backupparams() const
    {
        BackupParams b;
        b.taskId = "task-1";
        b.naturalId = "natural-1";
        b.storageFolder = "fbbdemo";
        b.backupTime = ustring(id);
        b.containerName = ustring(id + ".ss");
        b.assetName = ustring(src);
        return b;
    }
    RecoverOptions recoveroptions() const
    {
        RecoverOptions o;
        o.targetPath = ustring(dest);
        return o;
    }
    // The backup's metadata database on the appliance.
    std::string metadatafile() const
    {
        return app + "/demo/fbbdemo/1/2.0/meta_rec/_ts10k_" + id.substr(0, 6) + "/" + id + ".rec";
    }
    // Copies the backup's metadata database to to as the appliance library reads it: an
    // incremental's shares blocks with its parent's, which are holes in its file on disk.
    void copymetadata(const std::string &to) const
    {
        std::string bytes;
        char buf[65536];
        for (;;) {
            uint64_t got = 0;
            ASSERT_EQ(zqpstub_read(metadatafile().c_str(), buf, sizeof buf, bytes.size(), &got), 0)
                << metadatafile();
            if (got == 0) break;
            bytes.append(buf, got);
        }
        FILE *f = fopen(to.c_str(), "wb");
        ASSERT_NE(f, nullptr) << to;
        size_t put = fwrite(bytes.data(), 1, bytes.size(), f);
        ASSERT_EQ(fclose(f), 0) << to;
        ASSERT_EQ(put, bytes.size()) << to;
    }
    std::string containerfile() const
    {
        return app + "/demo/fbbdemo/1/2.0/data_ss/_ts10k_" + id.substr(0, 6) + "/" + id + ".ss";
    }
};

// Restores every element of the task's current container below where, the
// folders' attributes last; stops at the first container error. beforedata,
// when given, runs with a file's relative path once its destination is
// prepared and before its data are written.
inline std::vector<restored> restoreall(FbbRecoveryTask &t, const std::string &where,
                                        const std::function<void(const std::string &)> &beforedata = {})
{
    std::vector<restored> out;
    std::vector<std::string> open;
    std::vector<std::pair<udirelemp, size_t>> folders; // element, its entry in out
    bool top = false;
    for (;;) {
        udirelemp e;
        fileoffset size = 0;
        int rc = t.current->getobj(e, size);
        if (rc == ucontainer::err_endofstream) break;
        EXPECT_EQ(rc, 0) << ucontainer_errortext(rc).c_str();
        if (rc != 0 || e.isnull()) break;
        if (e->isAscend()) {
            if (e->isdir() && !open.empty()) open.pop_back();
            continue;
        }
        restored r;
        for (size_t k = 1; k < open.size(); k++)
            r.relative += open[k] + "/";
        r.relative += e->getname().tostdstring();
        if (!top) r.relative = "";
        top = true;
        r.isdir = e->isdir();
        std::string path = where + (r.relative.empty() ? "" : "/" + r.relative);
        if (r.isdir) {
            open.push_back(e->getname().tostdstring());
            r.ok = t.createDirectory(ustring(path));
            r.written = path;
            folders.push_back({udirelemp(new udirelem(*e)), out.size()});
        } else {
            ustring written;
            r.ok = t.prepareFileDestination(ustring(path), written);
            r.written = written.tostdstring();
            if (r.ok && beforedata) beforedata(r.relative);
            if (r.ok) r.ok = t.restoreElement(written, e, size);
        }
        out.push_back(r);
    }
    // A folder counts as restored once its attributes are set too.
    for (auto f = folders.rbegin(); f != folders.rend(); ++f) {
        restored &r = out[f->second];
        r.ok = r.ok && t.restoreElementAttributes(f->first, ustring(r.written));
    }
    return out;
}

} // namespace fbbtest
