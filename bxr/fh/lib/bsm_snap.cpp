/*
** The snapshot ping and the deletion of snapshot save sets through the
** database agent's snapshot program; the logger they create when the
** process has none.
*/
#include "bxr/fh/lib/bsm_snap.h"

#include "bxr/fh/lib/bsm_common.h"
#include "bxr/lib/bxrdirs.h"
#include "bxr/lib/rap/rap_i18n.h"
#include "bxr/lib/storage/snapcmd.h"
#include "liblocal/fhlogger.h"
#include "bxr/storage/ssm/client/ssprovider.h"
#include "liblocal/debug.h"
#include "liblocal/kp_alloc.h"
#include "liblocal/kp_format.h"
#include "liblocal/kp_kpui.h"
#include "liblocal/kp_msgprint.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <strings.h>
#include <time.h>
#include <unistd.h>
#include <vector>

/* ---- shared helpers ---- */

const char *bsm_value(attrlist attrs, const char *name)
{
    attr *a = attrlist_find(attrs, name);
    return (a != nullptr && a->values != nullptr) ? a->values->text : nullptr;
}

void bsm_create_logger(attrlist attrs, bool cacheOnly)
{
    if (logger != nullptr) return;
    attrlist a = attrlist_dup(attrs);
    if (attrlist_find(a, "BXR_FH_DEBUG_LEVEL") == nullptr && Debug > 0) {
        std::string level = std::to_string(Debug);
        attrlist_set(&a, "BXR_DEBUG_LEVEL", level.c_str());
        if (Debug > 3) attrlist_set(&a, "BXR_FH_DEBUG_LEVEL", level.c_str());
    }
    if (attrlist_find(a, "BXR_FH_DEBUG_ID") == nullptr) {
        kpui_t id;
        kpui_create(&id, 6, static_cast<uint32_t>(time(nullptr)));
        char text[KPUI_STRING_SIZE];
        kpui_to_string(&id, text, 2);
        attrlist_set(&a, "BXR_FH_DEBUG_ID", text);
    }
    FHLogger *l = new FHLogger(nullptr);
    logger = l;
    if (cacheOnly)
        l->init("zqbsmd", a, MSG_DEST_STDOUT, MSG_DEST_LOG);
    else
        l->init("zqbsmd", a);
    attrlist_free(a);
}

void bsm_set_appliance_name(attrlist *attrs)
{
    const char *host = bsm_value(*attrs, "rwl management host"), *user = bsm_value(*attrs, "rwl username"),
               *pw = bsm_value(*attrs, "rwl password");
    if (host == nullptr || user == nullptr || pw == nullptr) return;
    std::string v = std::string(host) + "@" + user + "@" + pw;
    attrlist_set(attrs, "AMBRISOLRWL_APPLIANCE_NAME", v.c_str());
}

int bsm_failed_ids(const char *text, vallist *failed)
{
    int n = 0;
    const char *p = text != nullptr ? text : "";
    while (*p != 0) {
        size_t len = strcspn(p, "\r\n");
        if (len > 0) {
            std::string id(p, len);
            if (failed != nullptr) vallist_add(failed, id.c_str());
            if (KP_DEBUG_ON(1)) debugprintf("Failed to delete ssid %s\n", id.c_str());
            n++;
        }
        p += len;
        if (*p != 0) p++;
    }
    return n;
}

/* ---- ping ---- */

errinfo *BSM_PingRWL(attrlist attrs)
{
    return BSM_PingStorageArray(attrs);
}

errinfo *BSM_PingStorageArray(attrlist attrs)
{
    bsm_create_logger(attrs, true);
    if (KP_DEBUG_ON(5)) debugprintf("Entering BSM_PingStorageArray\n");
    errinfo *result = nullptr;
    const char *type = bsm_value(attrs, "BXR_SNAP_TYPE");
    if (attrs == nullptr) {
        result = msg_create(154316, 4999, "Invalid input passed to BSM_PingStorageArray: null attrs");
    } else if (type == nullptr || (strcasecmp(type, "ambrisol") != 0 && strcasecmp(type, "ovqrwl") != 0 &&
                                   strcasecmp(type, "ovq-zephlo") != 0)) {
        result = msg_create(154317, 4999, "Invalid BXR_SNAP_TYPE passed to BSM_PingStorageArray");
    }
    if (result != nullptr) {
        if (KP_DEBUG_ON(5)) debugprintf("Leaving BSM_PingStorageArray\n");
        return result;
    }
    attrlist work = attrlist_dup(attrs);
    if (attr_to_bool(attrlist_find(work, "Server independent client direct"), 0) &&
        attrlist_find(work, "AMBRISOLRWL_APPLIANCE_NAME") == nullptr)
        bsm_set_appliance_name(&work);
    if (strcasecmp(type, "ambrisol") == 0 && attrlist_find(work, "BXR_SNAP_TECH") == nullptr)
        attrlist_set(&work, "BXR_SNAP_TECH", "RWL_CDP");
    std::string stype = type;

    SSServiceProvider *provider = nullptr;
    SSServiceInstance *inst = nullptr;
    GenError *g = getSSServiceProvider(&provider);
    if (g == nullptr) {
        provider->init(work, nullptr, nullptr);
        g = provider->getSnapshotInstance(stype.c_str(), "COW", &inst, 0);
    }
    if (g != nullptr || inst == nullptr) {
        result = msg_create(148746, 15022, "Failed to initialize SCM : %s", STX_KIND_ERRTEXT,
                            g != nullptr ? g->getText() : "NULL");
        delete g;
    } else {
        SCInitStruct init;
        init.m_attrs = std::make_shared<SSAttrListHolder>(work, false);
        SSError *me = inst->initialize(&init);
        if (me != nullptr) {
            result = msg_create(148747, 4999, "Init of SC module failed, Error:%s", STX_KIND_ERRINFO,
                                me->record());
            delete me;
        }
    }
    delete inst;
    attrlist_free(work);
    if (KP_DEBUG_ON(5)) debugprintf("Leaving BSM_PingStorageArray\n");
    return result;
}

/* ---- deletion through the snapshot program ---- */

errinfo *BSM_DeleteSnapshot_SI(const char *client, attrlist attrs, int appid, int debuglevel,
                               const char *ssidfile, vallist ssids, vallist *failed)
{
    if (KP_DEBUG_ON(2)) debugprintf("Entering %s\n", "BSM_DeleteSnapshot_SI");
    bxr_backup_server_type_set(1);
    const char *home = find_zqmorahomedir();
    const char *tmp = find_bxrtmpdir();
    std::vector<std::string> args;
    args.push_back(std::string(home != nullptr ? home : "") + "/bin/zqbsmd");
    args.push_back(appid == BSM_APPID_ASM ? "-DeleteSnapshot_ASM" : "-DeleteSnapshot_SI");
    args.push_back("-client");
    args.push_back(client != nullptr ? client : "");
    if (debuglevel > 8) args.push_back("-D9");
    for (attr *a = attrs; a != nullptr; a = a->next)
        for (val *v = a->values; v != nullptr; v = v->next) {
            if (v->text[0] == 0) continue;
            args.push_back("-attr");
            args.push_back(std::string(a->name) + "=" + v->text);
        }
    args.push_back("-appid");
    args.push_back(std::to_string(appid));
    for (val *v = ssids; v != nullptr; v = v->next) {
        args.push_back("-ssid");
        args.push_back(v->text);
    }
    if (ssidfile != nullptr && *ssidfile != 0) {
        args.push_back("-ssidfilename");
        args.push_back(ssidfile);
    }
    std::string output = std::string(tmp != nullptr ? tmp : "") + "/BSM_DeleteSnapshot_SI." +
                         std::to_string(getpid()) + ".log";
    args.push_back("-output");
    args.push_back(output);
    std::vector<char *> argv;
    for (auto &s : args)
        argv.push_back(const_cast<char *>(s.c_str()));
    argv.push_back(nullptr);
    // The shown line never carries a password.
    std::string shown = snap_masked_command(argv.data());

    // An output file left by an earlier process of the same id is not this run's answer.
    unlink(output.c_str());
    utf8_fd(STDERR_FILENO);
    int estat = 0;
    errinfo *run =
        run_snapcmd(argv.data(), nullptr, nullptr, nullptr, 1, Debug, 0, STDERR_FILENO, nullptr, &estat);
    if (run == nullptr && estat == 0 && KP_DEBUG_ON(1)) debugprintf("Successfully ran: %s\n", shown.c_str());
    if (run != nullptr) run = err_dup(run);

    int fd = open(output.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (run != nullptr) debugprintf("error returned: %s\n", run->text != nullptr ? run->text : "NULL");
        if (KP_DEBUG_ON(2)) debugprintf("Leaving %s\n", "BSM_DeleteSnapshot_SI");
        if (run != nullptr) return run;
    } else {
        char buf[12288];
        ssize_t n = read(fd, buf, sizeof buf - 1);
        if (n < 0) {
            debugprintf("Unable to read output file from: %s; %s\n", output.c_str(), strerror(errno));
            close(fd);
        } else {
            buf[n] = 0;
            if (run != nullptr) {
                debugprintf("error returned: %s\n", run->text != nullptr ? run->text : "NULL");
                free(run->text);
                run->text = xstrdup(buf);
            }
            close(fd);
            unlink(output.c_str());
            bsm_failed_ids(buf, failed);
        }
    }
    errinfo *result = run;
    if (result == nullptr && estat != 0)
        result = msg_create(0, 5000, "%s: %s", STX_KIND_TEXT,
                            estat == BSM_EXIT_INVALID_COMMAND_LINE ? "Invalid command line" : "Unknown error",
                            STX_KIND_TEXT, shown.c_str());
    if (KP_DEBUG_ON(2)) debugprintf("Leaving %s\n", "BSM_DeleteSnapshot_SI");
    return result;
}
