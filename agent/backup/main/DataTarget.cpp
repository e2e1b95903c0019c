// The data target of a kelsave run: the client attribute list the
// server-independent layers read, and the checks of the appliance's
// credentials, capability and retention lock made before any data moves.
#include "agent/backup/main/BackupRun.h"
#include "agent/common/agentbus/progress.h"
#include "bxr/lib/storage/bxrdirs.h"
#include "bxr/lib/storage/zqsi.h"
#include "liblocal/debug.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kpinit.h"

#include <stdio.h>
#include <strings.h>

namespace
{

constexpr const char *VERIFY_STEP = "Verifying the Deridodadu Ravuzir connection";
// The capability bit of the feature a run needs.
constexpr uint32_t CAPABILITY_FEATURE = 8;

void publish_step(const char *status, const ErrorAlert *alert)
{
    const BackupFrontState &front = backup_front();
    if (front.manualMode) return;
    for (size_t i = 0; i < front.assets.size(); ++i) {
        const char *id = i < front.assetIds.size() ? front.assetIds[i].c_str() : "";
        publish_progress(false, 0, front.progressHandle, front.assets[i].c_str(), "BACKUP", VERIFY_STEP,
                         front.jobIdText.c_str(), id, nullptr, 0, 0, status, nullptr, alert);
    }
}

const char *attrv(attrlist list, const char *name)
{
    return attrlist_getvalue(list, name);
}

void copy_attr(attrlist *list, const char *to, const char *from)
{
    const char *v = attrlist_getvalue(*list, from);
    if (v != nullptr) attrlist_set(list, to, v);
}

// Writes the alert of a failed check and ends the run with text.
[[noreturn]] void fail_credentials(const char *text)
{
    ErrorAlert alert{};
    set_error_alert_code("ABF0005", &alert);
    snprintf(alert.errorMessage, sizeof alert.errorMessage, "%s", text);
    fill_error_alert_arguments(&alert);
    write_error_alert_file(&alert, find_bxrtmpdir());
    publish_step("STEP_FAILED", &alert);
    throw SaveException(text);
}

} // namespace

void setup_client_attributes(BackupRunContext &ctx)
{
    ctx.hostName = backup_front().localHost.substr(0, 63);
    attrlist_free(ctx.clientAttributes);
    ctx.clientAttributes = ctx.options;
    ctx.options = nullptr;
    attrlist *a = &ctx.clientAttributes;
    attrlist_set(a, "Server independent client direct", "True");
    const char *tag = attrv(*a, "BXR_DFA_SI_ZQTAG");
    attrlist_set(a, "hostname", tag != nullptr ? tag : ctx.hostName.c_str());
    attrlist_set(a, "maxstreams", std::to_string(ctx.maxHostStreams).c_str());
    if (ctx.metadataOptimization) attrlist_set(a, "EnableZQMetadataOptimization", "TRUE");
    copy_attr(a, "Server independent device path", "BXR_DFA_SI_DEVICE_PATH");
    const char *useZq = attrv(*a, "BXR_DFA_SI_USE_ZQ");
    attrlist_set(a, "Disable DFA-ZQ", useZq != nullptr && strcasecmp(useZq, "True") == 0 ? "False" : "True");
    copy_attr(a, "hosts", "BXR_DFA_SI_ZQ_HOST");
    copy_attr(a, "username", "BXR_DFA_SI_ZQ_USER");
    copy_attr(a, "password", "BXR_DFA_SI_ZQ_PASSWORD");
    copy_attr(a, "zq cert", "BXR_DFA_SI_ZQ_CERT_LOC");
    if (Debug != 0) attrlist_set(a, "debugEnable", "TRUE");
    attrlist_set(a, "DFA only", "True");
    const char *fcow = attrv(*a, "ENABLE_FCOW");
    if (fcow != nullptr && strcasecmp(fcow, "False") == 0)
        msg_print(0, 0, MSG_DEST_STDOUT, "FCOW-FSS option is disabled.\n");
}

void export_encryption_environment(BackupRunContext &ctx)
{
    for (const char *name : {"ENCRYPT_USING_DEFAULT_VALUES", "ENCRYPTION_STRENGTH"}) {
        const char *v = attrv(ctx.clientAttributes, name);
        if (v == nullptr || *v == '\0') continue;
        std::string entry = std::string(name) + "=" + v;
        if (entry.size() > 4095) entry.resize(4095);
        kp_putenv2(entry.c_str());
    }
}

errinfo *get_data_target_password(BackupRunContext &ctx)
{
    attrlist_set(&ctx.clientAttributes, "BXR_DFA_SI_APP_TYPE", "1");
    errinfo *e = zq_check_init_connection(&ctx.clientAttributes, 1, nullptr);
    if (e != nullptr) {
        msg_print(38008, e->code, MSG_DEST_STDERR, "%s\n", STX_KIND_TEXT, e->text != nullptr ? e->text : "");
        err_free(e);
        return msg_create(
            202261, 55000,
            "Parameter provided has invalid value or parameter ('-a %s=the_password' or/and '-a "
            "%s=the_keycoffer_path') is not specified when performing a server-independent backup. If "
            "the latter parameter is not specified, the data target's password will be retrieved from "
            "default keycoffer path.\n",
            STX_KIND_TEXT, "DFA_SI_ZQ_PASSWORD", STX_KIND_TEXT, "DFA_SI_ZQ_KEYCOFFER_PATH");
    }
    copy_attr(&ctx.clientAttributes, "password", "BXR_DFA_SI_ZQ_PASSWORD");
    uint32_t capability = 0;
    e = zq_si_get_capability(ctx.clientAttributes, &capability);
    if (e != nullptr) {
        err_print(e);
        return e;
    }
    if ((capability & CAPABILITY_FEATURE) == 0) ctx.featureUnavailable = true;
    return nullptr;
}

void check_auto_retention_lock(BackupRunContext &ctx)
{
    int mode = 0;
    errinfo *e = zq_si_get_retention_info(ctx.clientAttributes, &mode);
    if (e != nullptr) {
        err_free(e);
        if (Debug >= 1) debugprintf("Failed to check auto retention lock setting.\n");
        throw SaveException("Failed to check auto retention lock setting on ZQ.");
    }
    if (mode != 1) return;
    if (Debug >= 1) debugprintf("Unable to backup asset, ZQ auto retention lock is set.\n");
    ErrorAlert alert{};
    set_error_alert_code("ABF0001", &alert);
    set_error_alert_argument("errString", "ZQ auto retention lock is set", &alert);
    write_error_alert_file(&alert, find_bxrtmpdir());
    publish_step("STEP_FAILED", &alert);
    throw SaveException("ZQ auto retention lock is set");
}

void verify_data_target(BackupRunContext &ctx)
{
    publish_step("STEP_STARTED", nullptr);
    if (attrv(ctx.clientAttributes, "BXR_DFA_SI_ZQ_PASSWORD") != nullptr) {
        uint32_t capability = 0;
        errinfo *e = zq_si_get_capability(ctx.clientAttributes, &capability);
        if (e != nullptr) {
            err_print(e);
            err_free(e);
            fail_credentials(
                "Data target credentials are invalid, or unable to fetch the data target capability.");
        }
        if ((capability & CAPABILITY_FEATURE) == 0) ctx.featureUnavailable = true;
    } else {
        errinfo *e = get_data_target_password(ctx);
        if (e != nullptr) {
            err_print(e);
            err_free(e);
            fail_credentials("Invalid data target credentials/password");
        }
    }
    check_auto_retention_lock(ctx);
    publish_step("STEP_COMPLETED", nullptr);
}
