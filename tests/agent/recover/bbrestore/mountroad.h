// The recover session of a server-independent mount of save set 7 ("/data" of
// client "alpha", an ext4 volume) over the stand-in media database: what the
// mount-road tests share, whichever target serves the image.
#pragma once

#include "agent/recover/bbrestore/BbbMount.h"
#include "bxr/browser/recoverattrs.h"
#include "bxr/lib/bxr_varp.h"
#include "quillet/base/errfailure.h"
#include "tests/agent/recover/bbrestore/bbimage.h"
#include "tests/bxr/lib/media/mmdb_standin.h"

#include <gtest/gtest.h>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

// How a mount road ended: failed, with the text of its error.
struct MountRoadResult {
    bool failed = false;
    std::string text;
};

struct MountRoadSession : mmdbtest::StandinTest {
    mm_handle handle = {};
    bxr_sc saveContext = {};
    aftdinfo fileDevice = {};
    drfile_info_t record = {};
    ss_t *ss = nullptr;
    bbb_recover_ctx *ctx = nullptr;
    std::string mountPoint;

    // The session's server-independent attributes (the data device path, the
    // store's device path), save set 7 in the media database (with *VHDX_PATH
    // when vhdxPath is given) and the record the road is handed.
    void enter_session(const std::string &devicePath, const std::string &siPath, const char *vhdxPath)
    {
        bxr_t *t = get_bxr_t_varp();
        t->si_mode = 1;
        attrlist_set(&t->dfa_si_attrs, "BXR_DFA_SI_DEVICE_PATH", devicePath.c_str());
        attrlist_set(&t->dfa_si_attrs, "Server independent device path", siPath.c_str());
        attrlist_set(&t->dfa_si_attrs, "auth index", "alpha");
        attrlist_set(&t->dfa_si_attrs, "Server independent savetime", "1700000000");
        for (auto [name, value] :
             {std::pair<const char *, const char *>{"Server independent device path", siPath.c_str()},
              {"hosts", "dd.example"},
              {"username", "ddboost"},
              {"password", "pw-enc"},
              {"auth index", "alpha"},
              {"Server independent savetime", "1700000000"},
              {"Disable DFA-ZQ", "No"}})
            set_recover_attr(name, value);
        ss = mmdbtest::mkss(7, "alpha", "/data", 100);
        if (vhdxPath != nullptr) attrlist_set(&ss->ss_al, "*VHDX_PATH", vhdxPath);
        attrlist_set(&ss->ss_al, "*BBB_FS_TYPE", "ext4");
        add(ss);
        ss = mmdbtest::mkss(7, "alpha", "/data", 100);
        attrlist_set(&ss->ss_al, "*BBB_FS_TYPE", "ext4");
        saveContext.bxr_mm_handle = &handle;
        fileDevice.access_mode = AFTD_ACCESS_LOCAL;
        fileDevice.nfs_cd = -1;
        record.aftd = &fileDevice;
    }

    // The recover context of save set 7 and its mount point. The stand-ins answer
    // at once: the waits are the client's own, the port's without a limit.
    void open_context()
    {
        IscsiWaits waits;
        waits.portTimeoutMs = -1;
        bbb_set_iscsi_waits(waits);
        ctx = bbb_recover_ctx_new();
        ctx->ssName = strdup("/data");
        ctx->backupId = strdup("7");
        char *mp = bbb_get_mount_point("7");
        ASSERT_NE(mp, nullptr);
        mountPoint = mp;
        free(mp);
    }

    // Whatever the test left mounted at the mount point.
    void leave_mount()
    {
        if (mountPoint.empty()) return;
        bbimage::run("umount " + mountPoint);
        rmdir(mountPoint.c_str());
    }

    // The context, the records and the session's attributes; the server of a mount
    // the test left, if any, is reaped.
    // The road of c's mode over the session's record and save set.
    MountRoadResult road(bbb_recover_ctx *c)
    {
        try {
            bbb_mount_and_recover(c, &record, &saveContext, ss);
        } catch (const errfailure &x) {
            return {true, x.info()->text != nullptr ? x.info()->text : ""};
        }
        return {};
    }

    void leave_session()
    {
        bbb_recover_ctx_free(ctx);
        ctx = nullptr;
        if (ss != nullptr) {
            __krzm_xdr_free(mmdbxdr::thunk<ss_t, xdr_ss_t>, ss);
            free(ss);
            ss = nullptr;
        }
        bxr_t *t = get_bxr_t_varp();
        t->si_mode = 0;
        attrlist_free(t->dfa_si_attrs);
        t->dfa_si_attrs = nullptr;
        set_recover_attrs(nullptr);
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }
};
