// The record of one asset of a backup run: its counters, its periodic
// progress line and its progress records on the agent bus.
#include "quillet/fbb/savesetinfo.h"

#include "liblocal/kp_funcname.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"
#include "quillet/base/debug.h"
#include "quillet/base/platerror.h"
#include "quillet/base/upath.h"
#include "quillet/base/xslots.h"
#include "quillet/fbb/agenthooks.h"
#include "quillet/fbb/context.h"

#include <jansson.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

namespace
{

// Seconds since the epoch with a fractional part. It is the system's real-time clock, so the value
// can jump when the system time is set.
double wallclock()
{
    struct timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return (double)t.tv_sec + t.tv_nsec / 1e9;
}

bool counterdebug()
{
    // Tests the bit of value 8 in debug slot 1; the counter traces and the trace of a failed
    // publication depend on it.
    return (debugslot(1) & 8) != 0;
}

// The counters are doubles, so the cast drops any fraction before printing: 1536.7 becomes "1536".
ustring lu(double v)
{
    return ustring::sprintf("%lu", (unsigned long)v);
}

// json_object_set_new takes over the reference of the new string, so nothing has to be released
// here.
void setstr(json_t *o, const char *key, const ustring &value)
{
    json_object_set_new(o, key, json_string(value.c_str()));
}

} // namespace

// Both rate limits and the message creation time read the time through this pointer, so replacing
// it shifts all of them together.
double (*savesetinfo::clock)() = wallclock;

savesetinfo::savesetinfo() : stats(new backstats()) {}

// Delegating first means stats exists before the body runs, and the destructor still frees it if
// the body throws.
savesetinfo::savesetinfo(const ustring &path) : savesetinfo()
{
    assetname = path;
    if (isdisasterrecoverypath(path.c_str())) kind = 1;
}

savesetinfo::~savesetinfo()
{
    delete stats;
}

// Takes over what identifies and configures the asset, not the state of a run: stats, the alert,
// the timers and the container names stay as they are. The stats pointer must not be added here,
// because each record deletes its own and a shared one would be freed twice.
void savesetinfo::copyorder(const savesetinfo &o)
{
    assetname = o.assetname;
    backuptime = o.backuptime;
    datafolder = o.datafolder;
    metafolder = o.metafolder;
    metafilepath = o.metafilepath;
    prevbackupid = o.prevbackupid;
    parentnamed = o.parentnamed;
    prevcheckedrec = o.prevcheckedrec;
    savesetid = o.savesetid;
    naturalid = o.naturalid;
    sessionid = o.sessionid;
    taskid = o.taskid;
    itemdbpath = o.itemdbpath;
    kind = o.kind;
    msgrate = o.msgrate;
    filepathhashsize = o.filepathhashsize;
    sizeinbytes = o.sizeinbytes;
}

// The type appears only in the trace; skips of every type land in the same counter. The other
// counter methods below treat it the same way.
void savesetinfo::add_data_skip_files_count(int type, double value)
{
    if (counterdebug()) debug::print("%s type %d value %.0f", KP_FUNC, type, value);
    stats->dataskipfiles.add(value);
}

void savesetinfo::add_data_skip_folders_count(int type, double value)
{
    if (counterdebug()) debug::print("%s type %d value %.0f", KP_FUNC, type, value);
    stats->dataskipfolders.add(value);
}

void savesetinfo::add_acls_skip_files_count(int type, double value)
{
    if (counterdebug()) debug::print("%s type %d value %.0f", KP_FUNC, type, value);
    stats->aclskipfiles.add(value);
}

void savesetinfo::add_acls_skip_folders_count(int type, double value)
{
    if (counterdebug()) debug::print("context::add_acls_skip_folders_count type %d value %.0f", type, value);
    stats->aclskipfolders.add(value);
}

void savesetinfo::addfilebytes(int type, double bytes)
{
    if (counterdebug()) debug::print("context::addfilebytes type %d bytes %.0f", type, bytes);
    stats->bytesprocessed.add(bytes);
}

void savesetinfo::addprogbytes(int type, double bytes)
{
    if (counterdebug()) debug::print("%s type %d bytes %.0f", KP_FUNC, type, bytes);
    stats->bytesread.add(bytes);
}

// Goes through set where the neighbouring methods use add, so bytes is taken as a running total
// and not as an increment.
void savesetinfo::adddatatransferbytes(int type, double bytes)
{
    if (counterdebug()) debug::print("%s type %d bytes %.0f", KP_FUNC, type, bytes);
    stats->byteswritten.set(bytes);
}

double savesetinfo::total_skip_count() const
{
    return data_skip_files() + data_skip_folders() + acls_skip_files() + acls_skip_folders();
}

void savesetinfo::log_progress_update()
{
    double now = clock();
    // At most one line per 300 seconds; a lastprogressline of 0 means none was written yet and
    // lets the line through at once.
    if (lastprogressline != 0 && now - lastprogressline < 300) return;
    lastprogressline = now;
    msg_print(
        0, 0, MSG_DEST_LOG,
        "Saveset Id: %s, Asset Name: %s, Progress Update: Processed(%s folders, %s files, %s bytes), Total "
        "bytes read: %s, Total bytes written: %s.\n",
        STX_KIND_TEXT, savesetid.c_str(), STX_KIND_TEXT, assetname.c_str(), STX_KIND_TEXT,
        lu(stats->foldersprocessed.get()).c_str(), STX_KIND_TEXT, lu(stats->filesprocessed.get()).c_str(),
        STX_KIND_TEXT, lu(stats->bytesprocessed.get()).c_str(), STX_KIND_TEXT,
        lu(stats->bytesread.get()).c_str(), STX_KIND_TEXT, lu(stats->byteswritten.get()).c_str());
}

// This text is also a key: resume_progress_text compares messages with it, so both must keep using
// this one method.
ustring savesetinfo::moving_message() const
{
    char buf[65536];
    snprintf(buf, sizeof buf, "Moving the data of asset %s to Deridodadu Ravuzir", assetname.c_str());
    return ustring(buf);
}

// Yields the count of traversed files only when the message is the moving message, ignoring case;
// any other message gives an empty string.
ustring savesetinfo::resume_progress_text(const ustring &message) const
{
    if (!message.equalnocase(moving_message())) return ustring();
    char buf[65536];
    snprintf(buf, sizeof buf, "Traversed through %lu files", (unsigned long)files_traversed);
    return ustring(buf);
}

void savesetinfo::publish_progress(libappcommon::JobStatus *job, const ustring &message, uint32_t step,
                                   bool force, uint32_t cancel, const ustring &description,
                                   const ustring &counts)
{
    // Comes before the early returns so that the log line keeps its own 300 second rhythm even
    // without a job or when no publication is due.
    log_progress_update();
    if (job == nullptr) return;
    double now = clock();
    if (!publication_due(force, now)) return;
    // Stamped before sending, so a failed attempt also waits out the interval instead of being
    // retried at the next call.
    lastpublish = now;

    // The counts come as "files,folders": "12,3" gives 12 files and 3 folders, and ",3" gives no
    // files and 3 folders. Without a comma both take the whole text, and empty parts are published
    // as "0".
    ustring files = counts, folders = counts;
    int comma = counts.find(",");
    if (comma >= 0) {
        files = counts.substr(0, (unsigned)comma);
        if (comma == 0) files = ustring();
        folders = counts.substr((unsigned)comma + 1);
    }
    json_t *rec = json_object();
    setstr(rec, "foldersProcessed", folders.empty() ? ustring("0") : folders);
    setstr(rec, "filesProcessed", files.empty() ? ustring("0") : files);
    json_t *filelist = json_array();
    file_entries(filelist);
    json_object_set_new(rec, "files", filelist);
    json_t *args = json_array();
    // Bounded by the array size as well as by the count, so a count that is too large can't read
    // past the arguments.
    for (uint64_t i = 0; i < alert.count && i < ERROR_ALERT_MAX_ARGS; i++) {
        json_t *arg = json_object();
        setstr(arg, "argumentName", alert.arguments[i].argumentName);
        setstr(arg, "argumentValue", alert.arguments[i].argumentValue);
        json_array_append_new(args, arg);
    }
    json_object_set_new(rec, "alertArguments", args);
    setstr(rec, "vendorSpecificErrorMessage", alert.vendorSpecificErrorMessage);
    setstr(rec, "remediation", alert.remediation);
    setstr(rec, "errorMessage", alert.errorMessage);
    setstr(rec, "errorCode", alert.errorCode);
    setstr(rec, "sizeBytes", lu(stats->expectedbytes.get()));
    setstr(rec, "description", description.empty() ? resume_progress_text(message) : description);
    setstr(rec, "progressedBytes", lu(stats->progressbytes.get()));
    // Precedence matters: step 3 wins over throttling, and throttling hides the cancel status.
    ustring substatus =
        step == 3 ? ustring("CANCEL_COMPLETED")
                  : (throttled ? ustring("INPROGRESS_THROTTLED") : context::cancel_status_to_string(cancel));
    setstr(rec, "subStatus", substatus);
    setstr(rec, "status", context::step_status_to_string(step, false));
    setstr(rec, "endTime", ustring());
    setstr(rec, "startTime", ustring());
    setstr(rec, "dataTransferred", lu(stats->byteswritten.get()));
    setstr(rec, "postCompressedBytes", ustring::sprintf("%lu", (unsigned long)postCompressedBytes));
    setstr(rec, "preCompressedBytes", ustring::sprintf("%lu", (unsigned long)preCompressedBytes));
    setstr(rec, "duration", ustring::sprintf("%lu", (unsigned long)duration));
    setstr(rec, "level", level != 0 ? ustring("CUMULATIVE_INCR") : ustring("FULL"));
    setstr(rec, "assetNaturalId", naturalid);
    setstr(rec, "assetName", assetname);
    setstr(rec, "sessionId", sessionid);
    setstr(rec, "taskId", taskid);
    setstr(rec, "messageCreationTime", ustring::sprintf("%ld", (long)now));
    setstr(rec, "step", message);
    setstr(rec, "operationType", ustring("BACKUP"));
    setstr(rec, "partId", ustring());
    setstr(rec, "appServerName", ustring());
    setstr(rec, "agentName", ustring("FILE_SYSTEM"));

    json_t *container = json_object();
    json_t *msgs = json_array();
    json_array_append_new(msgs, rec);
    json_object_set_new(container, "activityMsg", msgs);
    json_object_set_new(container, "activityMsgVer", json_string("1.0"));
    json_object_set_new(container, "ver", json_string("1.0"));
    json_t *top = json_object();
    json_object_set_new(top, "activityMsgContainer", container);
    char *text = json_dumps(top, JSON_PRESERVE_ORDER | JSON_COMPACT);
    // Every nested object was handed over to its parent, so this one release frees the whole tree;
    // the dumped text is a separate allocation, freed at the end.
    json_decref(top);
    if (text == nullptr) return;
    try {
        fbb_publish_progress(job, text, strlen(text));
    } catch (const ufailure &x) { // progress is a courtesy: its failure is only traced
        if (counterdebug()) debug::print("Unable to publish progress, Error: %s \n", x.what());
    }
    free(text);
}

bool savesetinfo::publication_due(bool force, double now) const
{
    // A rate that is zero or negative falls back to 2 messages a minute. The division is in
    // integers: 2 gives 30 seconds between messages, 7 gives 8.
    int32_t rate = msgrate > 0 ? msgrate : 2;
    return force || now - lastpublish >= (double)(60 / rate);
}

void savesetinfo::publish_file_progress(libappcommon::JobStatus *job)
{
    // Checks the interval first to avoid building texts for a record that would be dropped. The
    // log line is still attempted here, since publish_progress, which normally does it, isn't
    // reached.
    if (job == nullptr || !publication_due(false, clock())) {
        log_progress_update();
        return;
    }
    ustring m = moving_message();
    publish_progress(job, m, 5, false, 3, resume_progress_text(m), ustring());
}

void savesetinfo::publish_moving_data(libappcommon::JobStatus *job, const ustring &text)
{
    // The first call is forced past the rate limit so that the start of the move is reported at
    // once; later calls obey the interval. An empty text is replaced by the traversed file count
    // in publish_progress.
    bool first = !movingdata;
    movingdata = true;
    publish_progress(job, moving_message(), 4, first, 3, text, ustring());
}

// Appends to the caller's array, the metadata file first and then one entry per container; without
// a data folder no data entries are written.
void savesetinfo::file_entries(json_t *list) const
{
    auto add = [list](const char *type, const ustring &path) {
        json_t *inner = json_object();
        json_object_set_new(inner, "type", json_string(type));
        json_object_set_new(inner, "name", json_string(upath(path).image('/').c_str()));
        json_t *entry = json_object();
        json_object_set_new(entry, "file", inner);
        json_array_append_new(list, entry);
    };
    if (!metafilepath.empty()) add("metadata", metafilepath);
    if (datafolder.empty()) return;
    for (const ustring &n : containernames)
        add("data", ustring::sprintf("%s/%s", datafolder.c_str(), n.c_str()));
}

savesetinfo &savesetinfo::xssinfo()
{
    // Created on the first call that finds a path and then kept, so a later change of itemdbpath
    // has no effect on an existing itemdb. With an empty path itemdb stays unset, which callers
    // must expect.
    if (!itemdb && !itemdbpath.empty()) itemdb = velmo::make_shared<xssinfoattr>(itemdbpath);
    return *this;
}
