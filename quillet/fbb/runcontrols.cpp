// The run's controls around the loop: the chunker decision, the destination
// option set, the configuration hash, the close of the data-target
// connection and the texts of step and cancel states.
#include "liblocal/kp_funcname.h"
#include "quillet/base/debug.h"
#include "quillet/base/output.h"
#include "quillet/fbb/context.h"
#include "quillet/options/utar_flags_info.h"
#include "zqrmgr/zqr_target_mgr.h"
#include "zqrmgr/zqrapi.h"

#include <string.h>

namespace
{

// One of the two start-up decision lines ("enabling" or "disabling").
void decisionline(const char *verb, const utar_flags_info &f)
{
    if (output::global() == nullptr) return;
    output::global()->print(
        3, "EngageZDE %s ZDEChunker, create:%d streamformat_out:%d extract:%d pluginid:%s replicate:%d", verb,
        (int)f.create, f.streamformat_out, (int)f.extract, f.pluginid.text().c_str(), (int)f.replicate);
}

} // namespace

// Settles f.zdechunker, logs the connection lines and keeps the secondary flags for later
// restarts. Without f.zqr the chunker flag stays as it was. The context's flags must be set before
// the call; restart_chunker tests them first. The result is true on every path.
bool context::engageZDE(uflags *secondary)
{
    utar_flags_info &f = *flags;
    if (f.zqr) {
        // Only the last three digits of the plug-in number choose the case: 1048 and 48 both give
        // 48.
        int kind = f.pluginid.number() % 1000;
        bool enable = false; // the plain enable
        bool decided = false;
        if (f.create && !f.makeview) {
            // This case prints its own line and sets decided instead of enable. Without decided,
            // the last branch would switch the chunker off again whenever the zdechunker option
            // was not given.
            if (kind == 32 && f.wasgiven("streamformat-out") && f.streamformat_out == 12) {
                ustring pid = f.pluginid.text();
                if (output::global() != nullptr)
                    output::global()->print(3,
                                            "EngageZDE enabling ZDEChunker for %s backup, create:%d "
                                            "streamformat_out:%d extract:%d pluginid:%s replicate:%d",
                                            pid.c_str(), (int)f.create, f.streamformat_out, (int)f.extract,
                                            pid.c_str(), (int)f.replicate);
                f.zdechunker = true;
                decided = true;
            } else if (kind == 48 || kind == 16) {
                enable = true;
            }
        } else if (f.extract && (kind == 48 || kind == 16)) {
            enable = true;
        }
        if (enable) {
            decisionline("enabling", f);
            f.zdechunker = true;
            // An extract with the chunker enabled here reads format 12, whatever input format was
            // set before.
            if (f.extract) f.streamformat_in = 12;
        } else if (!decided && !f.wasgiven("zdechunker")) {
            // Reached when no case enabled the chunker and the option was not given. An explicit
            // zdechunker setting, on or off, is left alone.
            decisionline("disabling", f);
            f.zdechunker = false;
        }
    }
    debug::print("context::engageZde setting zdechunker to %d", (int)f.zdechunker);
    output *o = output::global();
    if (o != nullptr) {
        if (secondary != nullptr) o->print(3, "<9931>Secondary flags: %s", secondary->progname.c_str());
        if (!f.logfile.empty()) o->printlevel(3, 2, "<8474>Log file path: %s", f.logfile.c_str());
        if (f.zdechunker)
            o->print(3, "<8475>Initializing connections with chunker");
        else
            o->print(3, "<6555>Initializing connection");
    }
    secondaryflags = secondary;
    return true;
}

bool context::enableZDEChunker()
{
    flags->zdechunker = true;
    debug::print("%s: Restarting ZDE with Chunker enabled", KP_FUNC);
    // engageZDE overwrites secondaryflags with its argument, so the stored pointer is passed back
    // in to keep it.
    engageZDE(secondaryflags);
    return true;
}

void context::set_destination_flags(uflags *set)
{
    debug::print("Adding destination flags of %s", set != nullptr ? set->progname.c_str() : "nul");
    destflags = set;
}

void context::set_backup_config_hash()
{
    memset(confighash, 0, sizeof(confighash));
}

// Shuts the library down even when the close failed, and returns true only if both succeed; with
// no connection the answer is true at once. zqconn is neither freed nor cleared here: finish
// deletes it afterwards.
bool context::close_zq_connection()
{
    debug::print("%s", KP_FUNC);
    if (zqconn == nullptr) return true;
    bool result = true;
    uint32_t rc = 0;
    debug::print("Attempting to close the data target connection.");
    if (ZQR_Close(zqconn->handle(), &rc)) {
        debug::print("Data target connection closed successfully.");
    } else {
        debug::print("%s - zqr handle already closed. ZQR result code: %d, desc: %s", KP_FUNC, (int)rc,
                     ZQR_GetErrorString(rc));
        result = false;
    }
    debug::print("Attempting to shut down the data target connection.");
    // Cleared so that the shutdown does not start with the code left by the close.
    rc = 0;
    if (!ZQR_Shutdown(&rc)) {
        debug::print("%s - zqr shutdown failed. ZQR result code: %d, desc: %s", KP_FUNC, (int)rc,
                     ZQR_GetErrorString(rc));
        return false;
    }
    debug::print("Shutdown of data target connection completed successfully.");
    return result;
}

// With wording, codes 0 to 3 and 13 give plain words, while 4 to 12 keep their table name: 3 gives
// "cancelled" instead of "CANCELED", and 7 gives "STEP_FAILED" either way. A code above 13 gives
// an empty string, which keeps the index inside the table.
ustring context::step_status_to_string(uint32_t code, bool wording)
{
    static const char *const first[14] = {"FAILURE",      "SUCCESS",       "IN_PROGRESS",    "CANCELED",
                                          "STEP_STARTED", "STEP_RUNNING",  "STEP_COMPLETED", "STEP_FAILED",
                                          "STEP_WARNING", "STEP_CANCELED", "STEP_UNKNOWN",   "STEP_SKIPPED",
                                          "STEP_NA",      "FAILURE"};
    static const char *const second[4] = {"unsuccessful", "successful", "running", "cancelled"};
    if (code > 13) return ustring();
    if (wording && code < 4) return second[code];
    if (wording && code == 13) return second[0];
    return first[code];
}

ustring context::cancel_status_to_string(uint32_t code)
{
    static const char *const texts[3] = {"CANCEL_COMPLETED", "CANCEL_DENIED", "INPROGRESS_THROTTLED"};
    // Codes from 3 up have no text and give an empty string.
    return code < 3 ? ustring(texts[code]) : ustring();
}
