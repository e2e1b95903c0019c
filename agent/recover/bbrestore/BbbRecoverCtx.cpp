// The block-based recovery request, the image attributes of a save set and
// the job steps on the agent bus.
#include "agent/recover/bbrestore/BbbRecoverCtx.h"

#include "agent/recover/bbrestore/BbbMount.h"
#include "agentbase/agentbus/progress.h"
#include "bxr/browser/recoverattrs.h"
#include "bxr/lib/bxr_varp.h"
#include "liblocal/debug.h"
#include "liblocal/kp_alloc.h"

#include <stdlib.h>
#include <string.h>
#include <string>

// Owns the life of a recovery request record, turns a save set's image attributes into numbers and
// publishes job steps. The record is built by placement new in xcalloc memory, so it must be given
// back through bbb_recover_ctx_free, not with delete. In server-independent mode creating a record
// also makes the shared mount point store and freeing one destroys it, so mount points end with
// the first record freed. A step name has to be set with bbb_set_restore_step before
// bbb_publish_job_step, which reads it back from the session attributes together with the job and
// task ids.
bbb_recover_ctx *bbb_recover_ctx_new()
{
    void *room = xcalloc(1, sizeof(bbb_recover_ctx));
    bbb_recover_ctx *ctx = new (room) bbb_recover_ctx();
    ctx->mode = BBB_MODE_INTERACTIVE;
    ctx->streamCount = 1;
    ctx->streamIndex = 1;
    ctx->targetHandle = -1;
    if (get_bxr_t_varp()->si_mode) bbb_mount_point_store_create();
    return ctx;
}

void bbb_recover_ctx_free(bbb_recover_ctx *ctx)
{
    if (ctx == nullptr) return;
    free(ctx->mountPath);
    for (char *&r : ctx->reserved)
        free(r);
    free(ctx->listInput);
    free(ctx->ssName);
    free(ctx->backupId);
    bbb_clone_list_clear(ctx);
    if (get_bxr_t_varp()->si_mode) bbb_mount_point_store_destroy();
    // Placement new has no matching delete: the destructor runs by hand, then free releases the
    // room from xcalloc.
    ctx->~bbb_recover_ctx();
    free(ctx);
}

void bbb_clone_list_clear(bbb_recover_ctx *ctx)
{
    while (ctx != nullptr && ctx->cloneList != nullptr) {
        // The head moves on before its node is freed, so the list stays valid at each turn and
        // ends as null.
        bbb_clone_node *n = ctx->cloneList;
        ctx->cloneList = n->next;
        free(n->idText);
        free(n);
    }
}

int64_t bbb_get_image_attribute(attrlist attrs, const char *name)
{
    std::string key = std::string("*") + name;
    const char *v = attrlist_getvalue(attrs, key.c_str());
    if (v == nullptr || *v == '\0') return -1;
    int64_t n = 0;
    for (const char *p = v; *p != '\0'; p++) {
        // The bound is tested before multiplying, so n never overflows. With n at
        // 922337203685477580 a next digit 7 still fits and gives INT64_MAX, while an 8 is refused.
        // Signs, blanks and units such as "12k" are refused too.
        if (*p < '0' || *p > '9' || n > (INT64_MAX - (*p - '0')) / 10) {
            if (KP_DEBUG_ON(1)) debugprintf("Image attribute '%s' has no number: '%s'.\n", key.c_str(), v);
            return -1;
        }
        n = n * 10 + (*p - '0');
    }
    return n;
}

int bbb_is_vhdx_format(const ss_t *ss)
{
    attr *a = ss != nullptr ? attrlist_find(ss->ss_al, "*VHDX_GUID") : nullptr;
    int vhdx = a != nullptr && a->values != nullptr ? 1 : 0;
    if (KP_DEBUG_ON(3) || (KpTrace & 4) != 0)
        debugprintf(vhdx ? "Selected backup format is VHDX\n" : "Selected backup format is VHD\n");
    return vhdx;
}

int64_t bbb_get_bat_offset(const ss_t *ss)
{
    return ss != nullptr ? bbb_get_image_attribute(ss->ss_al, "BBB_VHDX_BAT_OFFSET") : -1;
}

int64_t bbb_get_bat_length(const ss_t *ss)
{
    return ss != nullptr ? bbb_get_image_attribute(ss->ss_al, "BBB_VHDX_BAT_LENGTH") : -1;
}

int64_t bbb_get_start_volume_offset(const ss_t *ss)
{
    return ss != nullptr ? bbb_get_image_attribute(ss->ss_al, "BBB_START_VOLUME_OFFSET") : -1;
}

int64_t bbb_get_backup_volume_length(const ss_t *ss)
{
    return ss != nullptr ? bbb_get_image_attribute(ss->ss_al, "BBB_BACKUP_VOLUME_LENGTH") : -1;
}

void bbb_set_restore_step(const char *step)
{
    set_recover_attr("RESTORE_STEP", step);
}

bool bbb_publish_job_step(const bbb_recover_ctx *ctx, const char *status, bool withSizes, const char *jobType)
{
    AgentBusHandle *bus = get_bxr_t_varp()->progress;
    if (bus == nullptr) return false;
    auto attr = [](const char *name) {
        const char *v = get_recover_attr(name);
        return v != nullptr ? v : "";
    };
    // One text serves as both total and done; an absent "SIZE_BYTE" is published as "0", as when
    // withSizes is false.
    const char *size =
        withSizes && get_recover_attr("SIZE_BYTE") != nullptr ? get_recover_attr("SIZE_BYTE") : "0";
    std::string sizeText = size; // the attribute list may change while the message is built
    return publish_progress_strings(false, 0, bus, ctx != nullptr && ctx->ssName ? ctx->ssName : "",
                                    jobType != nullptr ? jobType : attr("JOB_TYPE"), attr("RESTORE_STEP"),
                                    attr("JOB_ID"), attr("TASK_ID"), "", sizeText.c_str(), sizeText.c_str(),
                                    status, "", nullptr);
}
