// The engine client of a file-based backup as the backup program's driver
// prepares it, for tests that run whole backups of one folder.
#pragma once

#include "bxr/fbb/context.h"
#include "bxr/fbb/savesetinfo.h"
#include "liblocal/kp_attrlist.h"
#include "quillet/base/ustringlist.h"
#include "quillet/run/client.h"

#include <filesystem>
#include <string>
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

} // namespace kptest
