// Backups made by fbbdemo on the appliance stand-in "zq1" (storage unit
// "demo", tag "fbbdemo") with a "users" file, their catalogue rows written
// by the same run, the recover attributes that reach them through the
// storage access layer and the appliance session layer, and requests made
// from one document by jq filters.
#pragma once

#include "agent/recover/BackupPreparation.h"
#include "agent/recover/RecoverDataTarget.h"
#include "agent/recover/RecoveryJobs.h"
#include "agent/recover/RequestBatches.h"
#include "agent/recover/ResponseFile.h"
#include "agent/recover/RunIdentity.h"
#include "bxr/browser/recoverattrs.h"
#include "platform/quoralink/quoralink.h"
#include "tests/bxr/lib/storage/zqsi_standin.h"
#include "tests/support/textfiles.h"
#include "zqrmgr/sessionmgr.h"
#include "zqrmgr/zqrapi.h"

#include <fstream>
#include <gtest/gtest.h>
#include <locale.h>
#include <regex>
#include <string>
#include <vector>

namespace drivertest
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

// What the tools say of a tree: its ACLs and extended attributes, relative to it.
inline std::string attributesOf(const std::string &tree)
{
    return sh("cd " + q(tree) + " && getfacl -R -p . && getfattr -d -h -R .");
}

// The same trees under diff (links compared as links).
inline bool sameTree(const std::string &a, const std::string &b)
{
    auto [code, out] = kptest::command_result("diff -r --no-dereference " + q(a) + " " + q(b) + " 2>&1");
    EXPECT_EQ(code, 0) << out;
    return code == 0;
}

struct driverfixture : kptest::sistandin {
    std::string app = dir.file("zq1");
    std::string sources = dir.file("sources");

    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(kptest::sistandin::SetUp());
        unsetenv("ZQPSTUB_FAULTS");
        ASSERT_NE(setlocale(LC_ALL, "C.UTF-8"), nullptr);
        setenv("BXR_DIR_PATH", dir.path().c_str(), 1);
        sh("mkdir -p " + q(dir.file("tmp")) + " " + q(dir.file("logs")) + " " + q(sources));
        set_recover_attrs(nullptr);
        set_recover_attr("BXR_DFA_SI_ZQ_HOST", "zq1");
        set_recover_attr("BXR_DFA_SI_ZQ_USER", "backup");
        set_recover_attr("BXR_DFA_SI_ZQ_PASSWORD", "pw1");
        set_recover_attr("BXR_DFA_SI_DEVICE_PATH", "demo");
        set_recover_attr("BXR_DFA_SI_ZQTAG", "fbbdemo");
        set_recover_attr("JOB_ID", "job-7");
        run_identity().jobId = "job-7";
    }
    void TearDown() override
    {
        zqpstub_faults(nullptr);
        close_data_target();
        set_recover_attrs(nullptr);
        if (zqr_sessionmgr()) {
            uint32_t rc = 0;
            ZQR_Shutdown(&rc);
        }
        kptest::sistandin::TearDown();
    }
    // Only "backup" with the password pw1 may log in, to the unit "demo" alone.
    void lockAppliance()
    {
        ASSERT_NO_FATAL_FAILURE(users("zq1", "backup", "pw1"));
        sh("sed -i 's/:su1$/:demo/' " + q(app + "/.zqpstub/users"));
        set_recover_attr("BXR_DFA_SI_ZQ_KEYCOFFER_PATH", store.c_str());
        ASSERT_TRUE(check_data_target_credentials());
    }
    // Backs tree up with fbbdemo; the backup's id. Its container and metadata
    // database get a second name in the folder of id / 10000, where the
    // readers look (the demo's writer takes the first six digits).
    std::string backup(const std::string &tree)
    {
        std::string out = sh("ZQPSTUB_AUTOCREATE=1 " + q(KP_FBBDEMO) + " backup " + q(tree) + " " + q(app));
        std::smatch m;
        EXPECT_TRUE(std::regex_search(out, m, std::regex("backup ([0-9]+) of"))) << out;
        std::string id = m[1];
        for (const char *kind : {"data_ss", "meta_rec"}) {
            std::string base = app + "/demo/fbbdemo/1/2.0/" + kind + "/_ts10k_";
            std::string reader = base + std::to_string(std::stoull(id) / 10000);
            std::string name = id + (std::string(kind) == "data_ss" ? ".ss" : ".rec");
            sh("mkdir -p " + q(reader) + " && ln -f " + q(base + id.substr(0, 6) + "/" + name) + " " +
               q(reader + "/" + name));
        }
        return id;
    }
    // The backup's metadata database where the readers find it.
    std::string metadataFile(const std::string &id) const
    {
        return app + "/demo/fbbdemo/1/2.0/meta_rec/_ts10k_" + std::to_string(std::stoull(id) / 10000) + "/" +
               id + ".rec";
    }
    // A small tree with an ACL, an extended attribute, a link and a nested folder.
    void makeTree(const std::string &tree, const std::string &seed)
    {
        sh("mkdir -p " + q(tree + "/sub dir") + " && cd " + q(tree) + " && printf '%s\\n' " + q(seed) +
           " > a.txt && head -c 70000 /dev/urandom > 'sub dir/b.bin' && ln -s a.txt link"
           " && setfacl -m u:nobody:r-- a.txt && setfattr -n user.seed -v " +
           q(seed) + " 'sub dir/b.bin'");
    }
    // One container of a request (jq object text) for backup id of asset.
    static std::string container(const std::string &id, const std::string &asset, int n,
                                 const std::vector<std::string> &files = {})
    {
        std::string list = "[";
        for (size_t i = 0; i < files.size(); i++)
            list += std::string(i ? "," : "") + "{\"fileName\":\"" + files[i] + "\",\"fileSize\":\"1\"}";
        list += "]";
        return "{\"taskId\":\"task-" + std::to_string(n) + "\",\"naturalId\":\"nat-" + std::to_string(n) +
               "\",\"ssid\":\"" + id + "\",\"size\":\"1\",\"assetName\":\"" + asset +
               "\",\"clientName\":\"fbbdemo\",\"assetTraceContext\":\"trace-" + std::to_string(n) +
               "\",\"fileList\":" + list + "}";
    }
    // Writes a request of level ("Flr" or "Image") over containers to path
    // with jq, and loads it.
    std::unique_ptr<RecoveryRequest> request(const std::string &path, const std::string &level,
                                             const std::string &sourcePath, const std::string &recoveryPath,
                                             const std::vector<std::string> &containers)
    {
        std::string list = "[";
        for (size_t i = 0; i < containers.size(); i++)
            list += (i ? "," : "") + containers[i];
        list += "]";
        std::ofstream(dir.file("containers.json")) << list;
        sh("jq -n --arg level " + q(level) + " --arg src " + q(sourcePath) + " --arg dst " + q(recoveryPath) +
           " --slurpfile c " + q(dir.file("containers.json")) +
           " '{version: \"1.0\", recoveryLevel: $level, assetSourcePath: $src, assetRecoveryPath: $dst,"
           " flrTimestamp: \"1700000000\", traceContext: \"trace-0\", agentBus: {}, container: $c[0]}' > " +
           q(path));
        auto r = std::make_unique<RecoveryRequest>(path);
        r->parseFileLevelRequest();
        return r;
    }
    // jq's answer (raw) for filter over the file at path.
    std::string jq(const std::string &filter, const std::string &path)
    {
        return sh("jq -r " + q(filter) + " " + q(path));
    }
};

} // namespace drivertest
