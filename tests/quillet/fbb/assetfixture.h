// A run context connected to the appliance stand-in with one asset in its
// map: the options that name the asset's folders, the agent's temporary
// folder inside the test's folder, and the appliance folders the run's start
// would have made.
#pragma once

#include "quillet/base/runstage.h"
#include "quillet/fbb/context.h"
#include "quillet/fbb/savesetinfo.h"
#include "quillet/options/utar_flags_info.h"
#include "quillet/run/workelem.h"
#include "tests/quillet/fbb/appliancemanager.h"
#include "tests/quillet/options/flagrecorder.h"
#include "tests/quillet/outputlines.h"
#include "tests/zqrmgr/zqrio_fixture.h"
#include "zqrmgr/zqr_target_mgr.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>

namespace fbbtest
{

class assetcontext : public zqrtest::stream_appliance
{
  protected:
    kptest::quietflags<utar_flags_info> flags;
    kptest::outputlines out;
    zqr_target_mgr *mgr = nullptr;
    context *ctx = nullptr;
    const std::string S = "17344800001"; // the asset's save set ID
    const std::string P = "17343936001"; // its previous backup
    const std::string assetpath = "/data";

    void SetUp() override
    {
        RunStage::reset();
        stream_appliance::SetUp();
        mgr = fbbtest::openmanager(params, host());
        handle = mgr->handle();
        flags.zqr_storageunit = "su";
        flags.zqr_tag = "tag1";
        flags.clientid = "cid";
        flags.app_id = "FWDB";
        flags.version_number = "2.0";
        flags.tracecontext = "job7";
        flags.retain_metarec = true;
        flags.fwdquoralinktmpdir = dir.file("tmp/").c_str();
        std::filesystem::create_directories(dir.file("tmp"));
        for (const std::string &id : {S, P})
            for (const char *kind : {"data_ss", "meta_rec"})
                std::filesystem::create_directories(where(folder(kind, id).substr(1)));
        ctx = new context(&flags);
        ctx->open("cid", "cid", "", "");
        ctx->zqconn = mgr;
        addasset(S, assetpath);
    }
    void TearDown() override
    {
        delete ctx;
        fbbtest::closemanager(mgr);
        stream_appliance::TearDown();
        RunStage::reset();
    }

    savesetinfo *addasset(const std::string &s, const std::string &path)
    {
        savesetinfo *a = new savesetinfo();
        a->assetname = path.c_str();
        a->backuptime = "2026-12-18 06:00:00";
        a->savesetid = s.c_str();
        return ctx->add_asset(s.c_str(), a);
    }
    savesetinfo *asset() { return ctx->asset(S.c_str()); }
    // "/cid/FWDB/2.0/<kind>/_ts10k_<first six of id>"
    static std::string folder(const char *kind, const std::string &id)
    {
        return "/cid/FWDB/2.0/" + std::string(kind) + "/_ts10k_" + id.substr(0, 6);
    }
    // A work element of the asset for path (an element with that path).
    workelem *element(const std::string &path, const std::string &s)
    {
        DIRELEM *de = new DIRELEM();
        de->setpath(upath(path.c_str()));
        workelem *w = new workelem(nullptr, upath(path.c_str()), DIRELEMp(de), ctx->asset(s.c_str()));
        w->assetname = s.c_str();
        w->use_container = 1;
        return w;
    }
    std::string cachefile(const std::string &id)
    {
        return std::string(ctx->metadata_cache_folder(*asset()).c_str()) + "/" + id + ".rec";
    }
    std::string remotemeta(const std::string &id)
    {
        return folder("meta_rec", id).substr(1) + "/" + id + ".rec";
    }
    bool onappliance(const std::string &name) { return std::filesystem::exists(where(name)); }
};

} // namespace fbbtest
