/*
** The retrieval of a file recover. It runs on one thread; the stream
** threads it starts share the recover state through its counters and the
** recover-list lock.
*/
#include "bxr/browser/recoverretrieve.h"

#include "agentbase/agentbus/progress.h"
#include "bxr/browser/browsemark.h"
#include "bxr/browser/indexbrowse.h"
#include "bxr/browser/ndmpretrieve.h"
#include "bxr/browser/recoverattrs.h"
#include "bxr/browser/recoverdest.h"
#include "bxr/browser/recoverexcl.h"
#include "bxr/browser/recoversession.h"
#include "bxr/browser/recoverstreams.h"
#include "bxr/browser/ssread.h"
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/bxrsvr/bxrrecover.h"
#include "bxr/lib/bxrsvr/bxrsession.h"
#include "bxr/lib/jobs/jobs.h"
#include "bxr/lib/resdb/svcdb.h"
#include "bxr/lib/rm/rmconn.h"
#include "bxr/lib/storage/dfrecover.h"
#include "bxr/libasm/asm_t.h"
#include "liblocal/debug.h"
#include "liblocal/kp_dbgintr.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_socket.h"
#include "liblocal/kp_string.h"
#include "liblocal/kp_structext.h"
#include "liblocal/kp_time.h"
#include "liblocal/kpinit.h"

#include <errno.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <strings.h>
#include <unistd.h>

// Takes a file recover from the marked tree entries to the final report. recoverfiles has
// prepare_recover build the list and enter the destination, prints the resulting text and hands
// over to recover_retrieve, which runs the NDMP entries first and then requests the other files
// and reads their streams. The returns of recover_retrieve go through finish_retrieve, which puts
// back the callout saved at the start. The steps share the counters in Recover and the Quit flag,
// which the signal handler sets and the steps test. The job functions at the end work on the
// session channel that recover_job_start opens when there is none.
static std::string dec(uint64_t v)
{
    return std::to_string(v);
}

// 1 for the namespace numbers at which prepare_recover takes the mark off the root entry, else 0.
static int windows_ns(uint32_t ns)
{
    return ns == 2 || ns == 5 || ns == 6 || ns == 7 || ns == 8 || ns == 10 || ns == 11;
}

// Gives an empty string when the name cannot be read, so callers can use the result without a test
// for failure.
static std::string local_host(void)
{
    char h[256] = "";
    if (kp_gethostname(h, sizeof h) != 0) h[0] = '\0';
    return h;
}

// Looks up the real user id, not the effective one, so a set-user-id program still names the user
// who started it. The name is copied out because getpwuid reuses its storage; a user without a
// password entry gives an empty string.
static std::string local_user(void)
{
    struct passwd *pw = getpwuid(getuid());
    return pw != nullptr && pw->pw_name != nullptr ? pw->pw_name : "";
}

/* Appends the text of message e to text (RECOVER_TEXT_SIZE bytes) and releases e. */
static void append_text(char *text, errinfo *e)
{
    // The limit is that of the whole buffer, so text has to be its start and not a position
    // further in.
    if (e != nullptr && e->text != nullptr) kp_strlcat(text, e->text, RECOVER_TEXT_SIZE);
    err_free(e);
}

// 1 when there is something to retrieve and, for a recover without NDMP entries, the destination
// has been entered; 0 when the recover must not start. text needs RECOVER_TEXT_SIZE bytes. It
// holds the reason after 0, but can also hold warnings and the announcement after 1.
int prepare_recover(char *text, const char *pool)
{
    text[0] = '\0';
    // These totals belong to one recover, while Recover lives as long as the process; without the
    // reset a second recover would add to the counts of the first.
    Recover.n.recovered_bytes = Recover.n.total_files = Recover.n.ndmp_bytes = 0;
    // A path chosen through set_common_path survives; any other is dropped, so that the new list
    // narrows it from nothing and not from the files of an earlier recover.
    if (!Recover.common_path_fixed) {
        free(Recover.common_path);
        Recover.common_path = nullptr;
    }
    int ndmp = has_marked_ndmp(Root);
    // Has to come before build_recover_list, which works from the marks left in the tree.
    if (exclusion_enabled() && !exclude_list_mode()) apply_exclusions_to_tree(Root);
    build_recover_list(pool);
    if (Recover.n.unexpanded != 0)
        append_text(text,
                    msg_create(43633, 0, "Warning: %s file(s) not fully expanded or not found in index\n",
                               STX_KIND_TEXT, dec(Recover.n.unexpanded).c_str()));
    // With marked NDMP entries an empty list does not end the recover, only a file count of 0
    // does. A null list with 3 NDMP files counted goes on; a null list without NDMP entries stops
    // here.
    if ((Recover.recover_list == nullptr && !ndmp) || (ndmp && Recover.n.total_files == 0)) {
        if (recover_verifying())
            append_text(text, msg_create(16285, 0, "Nothing to verify\n"));
        else
            append_text(text, msg_create(16267, 0, "Nothing to recover\n"));
        return 0;
    }
    // Done only after the list has been built from the marks, so the build still sees the root as
    // the user marked it.
    if (Root != nullptr && windows_ns(Root->e_namespace)) Root->e_flags &= ~(uint32_t)E_MARKED;
    char dest[BROWSE_PATH_SIZE];
    // The native form is asked for unless NDMP entries are marked. dest is filled in both cases:
    // for a recover into the original location it is the common path, and that is the folder
    // entered below.
    int original = get_destination(dest, !ndmp);
    if (original) {
        if (!recover_verifying() && Vflag) {
            if (Recover.n.total_files == 1)
                append_text(text, msg_create(16286, 0, "Recovering 1 file into its original location\n"));
            else
                append_text(text, msg_create(43699, 0, "Recovering %s files into their original locations\n",
                                             STX_KIND_TEXT, dec(Recover.n.total_files).c_str()));
        }
    } else if (Vflag) {
        char common[BROWSE_PATH_SIZE];
        to_index_path(get_common_path(), common);
        if (Recover.n.total_files == 1)
            append_text(text, msg_create(16288, 0, "Recovering 1 file from %s into %s\n", STX_KIND_PATH,
                                         common, STX_KIND_PATH, dest));
        else
            append_text(text, msg_create(43635, 0, "Recovering %s files within %s into %s\n", STX_KIND_TEXT,
                                         dec(Recover.n.total_files).c_str(), STX_KIND_PATH, common,
                                         STX_KIND_PATH, dest));
    }
    // Saved before enter_destination changes the working folder, since remove_created_dest needs
    // the way back. An empty string stands for a folder that could not be read.
    if (getcwd(Recover.start_dir, sizeof Recover.start_dir) == nullptr) Recover.start_dir[0] = '\0';
    // An NDMP recover leaves the local working folder as it is.
    if (ndmp) return 1;
    if (enter_destination(dest) == 0) return 1;
    // errno is copied first because building and appending the message can change it.
    int e = errno;
    append_text(text, msg_create(43648, 0, "Unable to relocate to %s: %s\n", STX_KIND_PATH, dest,
                                 STX_KIND_ERRTEXT, strerror(e)));
    return 0;
}

// Returns null after a retrieval without error and the count of failed files in failed_out; with
// an error, failed_out gets -1. failed_out may be null. A returned error belongs to the caller,
// although a refusal by prepare_recover has already been reported to stderr here.
errinfo *recoverfiles(int stop_on_error, int catch_signals, const char *pool, int *failed_out)
{
    if (KP_DEBUG_ON(1)) debugprintf("%s()\n", __func__);
    char *text = (char *)calloc(1, RECOVER_TEXT_SIZE);
    if (text == nullptr) {
        if (failed_out != nullptr) *failed_out = -1;
        return msg_create(0, 2, "%s", STX_KIND_ERRTEXT, strerror(ENOMEM));
    }
    if (!prepare_recover(text, pool)) {
        // The text contains paths, so it is passed as an argument of "%s"; used as the format
        // itself, a percent sign in a file name would be read as a conversion.
        errinfo *e = text[0] != '\0' ? msg_create(6211, 2, "%s", STX_KIND_TEXT, text) : nullptr;
        if (e != nullptr) err_free(job_report_structext(stderr, "libbrowse", 50, e));
        free(text);
        if (failed_out != nullptr) *failed_out = -1;
        return e;
    }
    if (text[0] != '\0') msg_print(0, 2, MSG_DEST_STDOUT | MSG_DEST_NOPREFIX, "%s", STX_KIND_TEXT, text);
    free(text);
    errinfo *e = recover_retrieve(stop_on_error, catch_signals);
    if (e == nullptr) {
        if (failed_out != nullptr) *failed_out = (int)Recover.n.failed_files;
        return nullptr;
    }
    if (KP_DEBUG_ON(1)) debugprintf("   exit recoverfiles(): err = %s\n", e->text != nullptr ? e->text : "");
    if (failed_out != nullptr) *failed_out = -1;
    return e;
}

// Exactly 1 counts as a request to stop; a null pointer or another value gives 0.
int quit_callout(void *unused, int *value)
{
    (void)unused;
    return value != nullptr && *value == 1;
}

/* The callout installed while the request runs: an RPC wait ends once Quit is 1. */
static void quit_callout_fn(void *arg)
{
    (void)quit_callout(nullptr, (int *)arg);
}

// Only sets a flag, which is all a handler can do without risk to the code it interrupts. SIGXFSZ
// is caught but does not stop the recover: with a handler in place, a write past the file size
// limit fails with EFBIG instead of ending the process, and just that file is affected.
void recover_signal_handler(int sig)
{
    if (sig != SIGXFSZ) Quit = 1;
}

void catch_recover_signals(struct sigaction *action)
{
    // The zeroed sa_flags leave out SA_RESTART, so the action asks for a blocking call to fail
    // with EINTR when a signal arrives, which gives the caller a chance to look at Quit.
    memset(action, 0, sizeof *action);
    action->sa_handler = recover_signal_handler;
    sigemptyset(&action->sa_mask);
    const int sigs[] = {SIGINT, SIGTERM, SIGKILL, SIGXFSZ};
    for (int s : sigs)
        regevent(s, action); /* SIGKILL cannot be caught: its refusal changes nothing */
}

// Walks the subtree children first and leaves it without marks, ready for a new selection. An
// entry is named when it is still marked, lacks E_FULLPATH, Quit is 0 and there is a stream. With
// a null stream the walk only clears, which is how finish_retrieve uses it after an interrupt.
void report_unrecovered(entry *ep, FILE *stream)
{
    if (ep == nullptr) return;
    for (entry *c = ep->e_child; c != nullptr; c = c->e_next)
        report_unrecovered(c, stream);
    if ((ep->e_flags & E_MARKED) && !(ep->e_flags & E_FULLPATH) && !Quit && stream != nullptr) {
        char name[BROWSE_PATH_SIZE];
        newname(ep, name);
        err_free(job_report_indication(stream, "libbrowse", 30, 52973, "Didn't recover requested file %s\n",
                                       STX_KIND_PATH, name));
    }
    // The entries stay in the tree after the file-id hash is freed, so links kept here would lead
    // a later recover into chains that no longer exist.
    ep->e_hlnext = nullptr;
    ep->e_hashnext = nullptr;
    ep->e_flags &= ~(uint32_t)(E_MARKED | E_HASMARKS | E_REQUESTED | E_RECEIVED | E_FULLPATH);
}

// The lines about received files depend on Vflag, the result does not: null when no file failed,
// else a new message with the count, which the caller has to free.
errinfo *print_summary(void)
{
    const char *server = RecoverServer != nullptr ? RecoverServer : "";
    if (Vflag) {
        if (Root != nullptr && Root->e_child != nullptr && Recover.ss_paths != nullptr) {
            msg_print(43638, 2, MSG_DEST_STDOUT | MSG_DEST_NOPREFIX,
                      "Received %s matching file(s) from BXR server `%s'\n", STX_KIND_TEXT,
                      dec(Recover.n.recovered_files).c_str(), STX_KIND_HOST, server);
            msg_print(
                139373, 0, MSG_DEST_STDOUT | MSG_DEST_NOPREFIX,
                "Unneeded files and directory listings are discarded and excluded from the matching file "
                "count.\n");
            // recover_retrieve prints this total before the request when ss_paths is null; a
            // recover by backup ID gets it here, after the streams. The reset keeps the same
            // exclusions from being counted again in the next recover.
            if (exclusion_enabled()) {
                msg_print(64281, 0, MSG_DEST_STDOUT, "Total files excluded using exclusion list is `%d'\n",
                          STX_KIND_INT, inttostr((int)excluded_count()));
                reset_excluded_count();
            }
        } else {
            msg_print(43639, 2, MSG_DEST_STDOUT | MSG_DEST_NOPREFIX,
                      "Received %s file(s) from BXR server `%s'\n", STX_KIND_TEXT,
                      dec(Recover.n.recovered_files).c_str(), STX_KIND_HOST, server);
        }
    }
    if (Recover.n.failed_files == 0) return nullptr;
    if (recover_verifying())
        return msg_create(43641, 55000, "Verify errors with %s file(s)\n", STX_KIND_TEXT,
                          dec(Recover.n.failed_files).c_str());
    return msg_create(43640, 55000, "Recover errors with %s file(s)\n", STX_KIND_TEXT,
                      dec(Recover.n.failed_files).c_str());
}

/* Changes back to start_dir and removes the relocation folder this recover made. */
static void remove_created_dest(void)
{
    char native[BROWSE_PATH_SIZE];
    to_index_path(Dest, native);
    // The process may still stand in the folder to be removed, so it leaves first; if that fails,
    // no removal is tried. rmdir takes only an empty folder, so one that already holds files stays
    // and gives a warning.
    if (chdir(Recover.start_dir) != 0) {
        err_free(job_report_indication(
            stderr, "libbrowse", 30, 127990,
            "Could not change working directory to %s to remove relocate directory %s\n", STX_KIND_PATH,
            Recover.start_dir, STX_KIND_PATH, native));
    } else if (rmdir(native) != 0) {
        int e = errno;
        err_free(job_report_indication(stderr, "libbrowse", 30, 127991,
                                       "Cannot remove relocate directory '%s': %s\n", STX_KIND_PATH, native,
                                       STX_KIND_ERRTEXT, strerror(e)));
    }
    // Cleared after a failure too, so the removal is tried once per created folder.
    Recover.dest_created = 0;
}

/* Keeps the first error; a later one is posted and dropped. */
static errinfo *keep_first(errinfo *first, errinfo *later)
{
    // Takes over both errors: the caller goes on with the returned one only and must not use or
    // free the other.
    if (first == nullptr) return later;
    if (later != nullptr) {
        msg_post(MSG_DEST_STDERR, later);
        err_free(later);
    }
    return first;
}

/* Steps of recover_retrieve past the request: ending, rebinding, re-expanding and reporting. */
static errinfo *finish_retrieve(errinfo *err, int after_ndmp, const bxr_callout *saved, int ended_early);

errinfo *recover_retrieve(int stop_on_error, int catch_signals)
{
    // Expects the state prepare_recover leaves: the list, total_files and start_dir. The callout
    // is saved before the first possible return because finish_retrieve restores it from this copy
    // on every path.
    bxr_callout saved = {};
    bxr_get_callout(&saved);
    // failed_files is read here before it is set to 0 below, and it matters only when
    // stop_on_error is exactly 1.
    if (Quit || Root == nullptr || (stop_on_error == 1 && Recover.n.failed_files != 0)) {
        free_recover_list();
        return finish_retrieve(msg_create(67841, 2, "An interrupt was received.\n"), 0, &saved, 0);
    }
    if (!recover_verifying() && !confirm_space())
        return finish_retrieve(msg_create(69805, 2,
                                          "Disk space required for recover exceeds space available on the "
                                          "destination file system\n"),
                               0, &saved, 0);
    // recovered_bytes held the estimate made with the list and counts real bytes from here on, so
    // this has to follow confirm_space. Setting remaining_files to total_files makes the sum that
    // finish_retrieve checks true from the start: for 12 files, 0 + 12 + 0 = 12.
    Recover.n.recovered_bytes = Recover.n.recovered_files = Recover.n.failed_files = 0;
    Recover.n.remaining_files = Recover.n.total_files;
    prune_entries(Root);
    struct sigaction action;
    if (catch_signals) catch_recover_signals(&action);
    // A callout the caller has installed is left in place. Otherwise Quit is looked at every
    // 500000 microseconds, half a second, while a request waits.
    if (saved.fn == nullptr) bxr_set_callout(quit_callout_fn, (void *)&Quit, 0, 500000);
    if (Vflag && Recover.ss_paths == nullptr) {
        if (exclusion_enabled()) {
            msg_print(64281, 0, MSG_DEST_STDOUT, "Total files excluded using exclusion list is `%d'\n",
                      STX_KIND_INT, inttostr((int)excluded_count()));
            reset_excluded_count();
        }
        msg_print(43637, 2, MSG_DEST_STDOUT | MSG_DEST_NOPREFIX,
                  "Requesting %s file(s), this may take a while...\n", STX_KIND_TEXT,
                  dec(Recover.n.remaining_files).c_str());
    }
    int max_sessions = *max_recover_sessions();
    int after_ndmp = 0;
    errinfo *ndmp_err = nullptr;
    if (has_marked_ndmp(Root)) {
        ndmp_err = do_ndmp_retrieve(Root);
        after_ndmp = 1;
        if (Quit) {
            // recover_job_end adds ndmp_bytes to the size it records, so a run that was
            // interrupted or failed must leave 0 here.
            Recover.n.ndmp_bytes = 0;
            errinfo *ie = msg_create(67841, 2, "An interrupt was received.\n");
            // The arguments are in this order so that the interrupt becomes the result and an NDMP
            // error is only posted.
            return finish_retrieve(keep_first(ie, ndmp_err), 1, &saved, 0);
        }
        if (ndmp_err != nullptr) {
            /* the program's own output names what it restored; a failed run is no recovered file */
            Recover.n.failed_files = Recover.n.total_files;
            Recover.n.ndmp_bytes = 0;
        } else {
            // The NDMP run has one result for all its files: with 5 requested, either 5 are
            // recovered or 5 have failed, and none remain.
            Recover.n.recovered_files = Recover.n.total_files;
        }
        Recover.n.remaining_files = 0;
        if (KP_DEBUG_ON(1))
            debugprintf("NDMP : Total Bytes : %s , Total Files : %s \n", dec(Recover.n.ndmp_bytes).c_str(),
                        dec(Recover.n.total_files).c_str());
    }
    errinfo *err = ndmp_err;
    /* NDMP entries left in the tree were not taken by the NDMP retrieval: they have nothing to request */
    int left = Root != nullptr && Root->e_child != nullptr && (!after_ndmp || has_marked_non_ndmp(Root));
    // A recover by backup ID takes its paths from ss_paths, so it goes on even when the tree has
    // nothing to request.
    if (left || Recover.ss_paths != nullptr) {
        const char *client = recover_client != nullptr ? recover_client : "";
        if (Directed_recover)
            msg_print(179727, 50000, MSG_DEST_STDOUT,
                      "Verifying the path '%s' for relocation for recovery on the client '%s'.\n",
                      STX_KIND_PATH, Dest, STX_KIND_HOST, client);
        char dest[BROWSE_PATH_SIZE];
        if (set_relocation(Dest) != 0) {
            int e = errno;
            errinfo *re = msg_create(67842, 2, "Cannot relocate to %s: %s\n", STX_KIND_PATH, Dest,
                                     STX_KIND_ERRTEXT, strerror(e));
            err = keep_first(ndmp_err, re);
            return finish_retrieve(err, after_ndmp, &saved, 1);
        }
        // With a relocation folder set, both strings are meant to be its native form and nothing
        // more is entered. Without one, dest is the common path, differs from native_dest and has
        // to be entered here.
        get_destination(dest, 1);
        char native_dest[BROWSE_PATH_SIZE];
        to_index_path(Dest, native_dest);
        if (strcmp(dest, native_dest) != 0 && enter_destination(dest) != 0) {
            int e = errno;
            errinfo *re = msg_create(67842, 2, "Cannot relocate to %s: %s\n", STX_KIND_PATH, dest,
                                     STX_KIND_ERRTEXT, strerror(e));
            err = keep_first(ndmp_err, re);
            return finish_retrieve(err, after_ndmp, &saved, 1);
        }
        const char *server = RecoverServer != nullptr ? RecoverServer : "";
        // The tests run from left to right, so can_cross_platform_recover is called only when
        // neither the client's namespace nor asm_cross_platform settles the matter.
        if (!(get_client_namespace() == NS_UNIX || asm_cross_platform ||
              can_cross_platform_recover(server))) {
            errinfo *pe = msg_create(67843, 2, "Permission denied by server %s: %s not supported\n",
                                     STX_KIND_HOST, server, STX_KIND_TEXT, "Cross Platform Recovery");
            err = keep_first(ndmp_err, pe);
            // No stream has been read yet, so a relocation folder made for this recover is still
            // unused and is taken away again.
            if (Recover.dest_created) remove_created_dest();
            Recover.dest_created = 0;
            return finish_retrieve(err, after_ndmp, &saved, 0);
        }
        errinfo *be = rebindbxr();
        if (be != nullptr) {
            err = keep_first(
                ndmp_err,
                msg_create(
                    199831, be->code,
                    "Unable to initialize the recovery session with the Veltrane Data Manager server: %s.\n",
                    STX_KIND_ERRTEXT, be->text != nullptr ? be->text : ""));
            // Freed only now because the new message takes its code and text from it.
            err_free(be);
            return finish_retrieve(err, after_ndmp, &saved, 0);
        }
        rstart_reply reply;
        memset(&reply, 0, sizeof reply);
        // The lock is held for the whole request, which reads the recover list; a rebuild or
        // release by another thread in between would change the groups under it.
        rhead_lock();
        errinfo *se = nullptr;
        // When the request is left out, reply keeps the zeros set above, and
        // recover_streams_with_retry starts from that.
        if (!df_alltimes_cached()) se = bxr_rstart(Recover.recover_list, (uint32_t)max_sessions, &reply);
        rhead_unlock();
        if (se != nullptr) return finish_retrieve(keep_first(ndmp_err, se), after_ndmp, &saved, 0);
        if (!Recover.no_time_lines) {
            if (recover_verifying())
                msg_print(99289, 50000, MSG_DEST_STDOUT | MSG_DEST_NOPREFIX, "Verify start time: %s\n",
                          STX_KIND_TIME, kp_ctime(kp_time(nullptr)));
            else
                msg_print(94677, 50000, MSG_DEST_STDOUT | MSG_DEST_NOPREFIX, "Recover start time: %s\n",
                          STX_KIND_TIME, kp_ctime(kp_time(nullptr)));
        }
        // An earlier NDMP error stays the result; a stream error is then only posted. The streams
        // run in either case.
        err = keep_first(ndmp_err, recover_streams_with_retry(&reply, stop_on_error));
        if (!Recover.no_time_lines) {
            if (recover_verifying())
                msg_print(33709, 50000, MSG_DEST_STDOUT | MSG_DEST_NOPREFIX, "Verify completion time: %s\n",
                          STX_KIND_TIME, kp_ctime(kp_time(nullptr)));
            else
                msg_print(33708, 50000, MSG_DEST_STDOUT | MSG_DEST_NOPREFIX, "Recover completion time: %s\n",
                          STX_KIND_TIME, kp_ctime(kp_time(nullptr)));
        }
        return finish_retrieve(err, after_ndmp, &saved, 0);
    }
    return finish_retrieve(err, after_ndmp, &saved, 1);
}

// Takes over err and returns it or the error that replaces null. A nonzero skip_to_report leaves
// out the release of the list, the rebind and the new expansion of the tree, and goes straight to
// the callout, the counters and the report. after_ndmp turns off the check of the counters.
static errinfo *finish_retrieve(errinfo *err, int after_ndmp, const bxr_callout *saved, int skip_to_report)
{
    if (!skip_to_report) {
        if (Quit) {
            // Clears marks and links without naming files, and does so while the file-id hash
            // still exists; free_recover_list follows.
            report_unrecovered(Root, nullptr);
            mm_free_handle();
        }
        free_recover_list();
        // An error that is already there says more than the interrupt and is kept.
        if (Quit == 1 && err == nullptr) err = msg_create(73729, 2, "Recover interrupted");
        if (Quit || err != nullptr) {
            errinfo *re = rebindbxr();
            if (re != nullptr) {
                errinfo *rb = msg_create(103901, re->code, "Failed to rebind to BXR server: %s",
                                         STX_KIND_ERRTEXT, re->text != nullptr ? re->text : "");
                err_free(re);
                err = keep_first(err, rb);
            }
        } else if (Root != nullptr) {
            prune_entries(Root);
            // The attribute turns the expansion off only with the value "Yes", in any case; when
            // it is unset or has another value, the expansion runs.
            const char *off = get_recover_attr("Disable recover expand entries");
            if (off == nullptr || strcasecmp(off, "Yes") != 0) {
                // The browsing field is set just around the call, so that code running later does
                // not find it still on.
                asm_set_t_field(ASM_T_BROWSING, 1);
                entry *ep = createentries_follow(Cwd, 2);
                asm_set_t_field(ASM_T_BROWSING, 0);
                // The current folder may be gone from the index after pruning. The session then
                // falls back to "/", so that later browsing starts from a folder that exists; the
                // message comes first because it still needs the old name.
                if (ep == nullptr && Recover.ss_paths == nullptr && !Quit && strcmp(Cwd, "/") != 0) {
                    msg_print(0, 2, MSG_DEST_STDERR, "%s: %s\n", STX_KIND_PATH, Cwd, STX_KIND_ERRTEXT,
                              strerror(ENOENT));
                    kp_strlcpy(Cwd, "/", sizeof Cwd);
                }
            } else if (KP_DEBUG_ON(1)) {
                debugprintf("recover_retrieve: Expand entries follow has been disabled. Finishing recover "
                            "retrieve.\n");
            }
        } else {
            err = keep_first(err, msg_create(67844, 2, "Found empty index structure.\n"));
        }
    }
    // Also done when no callout was saved: the null function then replaces quit_callout_fn, which
    // should not outlive this recover.
    bxr_set_callout(saved->fn, saved->arg, saved->interval_sec, saved->interval_usec);
    if (KP_DEBUG_ON(1)) {
        const int w = 40;
        debugprintf("%-*s:%s\n", w, "Total file count", dec(Recover.n.total_files).c_str());
        debugprintf("%-*s:%s\n", w,
                    "Total files recovered successfully:", dec(Recover.n.recovered_files).c_str());
        debugprintf("%-*s:%s\n", w,
                    "Total files recovered unsuccessfully:", dec(Recover.n.failed_files).c_str());
        debugprintf("%-*s:%s\n", w,
                    "Total files remaining to be recovered:", dec(Recover.n.remaining_files).c_str());
        debugprintf(
            "%-*s:%s\n", w, "Total calculated:",
            dec(Recover.n.recovered_files + Recover.n.remaining_files + Recover.n.failed_files).c_str());
        debugprintf(
            "Unneeded files and directory listings are discarded but included in the \"remaining to be "
            "recovered\" file count.\n");
    }
    if (err != nullptr) err_free(job_report_structext(stderr, "libbrowse", 50, err));
    // Each file must be in exactly one of the three counters. With 10 files, 7 + 2 + 1 passes,
    // while 7 + 1 + 1 sets EINVAL and returns before an event is sent. After an NDMP run the check
    // is left out, because that run has already booked total_files as a whole and streams may have
    // added to it.
    if (!after_ndmp && Recover.n.recovered_files + Recover.n.remaining_files + Recover.n.failed_files !=
                           Recover.n.total_files) {
        errno = EINVAL;
        return err;
    }
    if (!Recover.server_independent) {
        errinfo *re = report_recover_event(RecoverServer, err);
        if (re != nullptr) {
            if (KP_DEBUG_ON(1))
                debugprintf("Failed to log recover completiion message to server: %s\n",
                            re->text != nullptr ? re->text : "");
            // A failure to log the event shows up in the debug output only and leaves the result
            // of the recover as it is.
            err_free(re);
        }
    }
    return err;
}

/* ---- the recover job and the completion event ---- */

errinfo *recover_job_start(const char *server)
{
    // Only a failure to open the channel or to start the worker job is returned. Adding the user
    // id to the job record is an extra: when it fails, the debug output says so and the result is
    // still null.
    bxr_t *t = get_bxr_t_varp();
    if (t->ssnchn == nullptr) {
        errinfo *e = job_channel_open(server);
        if (e != nullptr) return e;
    }
    char prog[256];
    kp_get_progname(prog, sizeof prog);
    std::string host = local_host();
    errinfo *e = job_worker_start(3, t->parent_jobid, host.c_str(), prog);
    if (e != nullptr) return e;
    set_recover_attr("job id", dec(t->jobid).c_str());
    attrlist al = attrlist_build("userid", local_user().c_str(), nullptr, nullptr);
    uint32_t reqid = job_make_requestid();
    e = job_add_attrs(t->ssnchn, t->jobid, al, reqid);
    if (e == nullptr) {
        // Limits the wait for the reply to 10 seconds, so a silent server delays the recover but
        // cannot hold it up.
        struct timeval limit = {10, 0};
        job_reply r;
        // Zeroed because job_reply_free runs even when no reply has arrived and must not see stray
        // pointers.
        memset(&r, 0, sizeof r);
        e = job_recv_reply(t->ssnchn, &limit, &r);
        job_reply_free(&r);
    }
    if (e != nullptr && KP_DEBUG_ON(1))
        debugprintf("Failed to add attributes to recover job record: %s\n",
                    e->text != nullptr ? e->text : "");
    err_free(e);
    attrlist_free(al);
    return nullptr;
}

/* The parent job's recover job record from the jobs database, or null. */
static reslist *parent_recover_job(void)
{
    bxr_t *t = get_bxr_t_varp();
    // Without a parent job or a channel there is nothing to ask, and the callers treat that like a
    // record that was not found. A returned list is theirs to free with reslist_free.
    if (t->parent_jobid == 0 || t->ssnchn == nullptr) return nullptr;
    std::string id = dec(t->parent_jobid);
    attrlist q = attrlist_build("type", "recover job", nullptr, nullptr);
    attrlist_add(&q, "job id", id.c_str());
    uint32_t reqid = job_make_requestid();
    reslist *out = nullptr;
    errinfo *e = job_query(t->ssnchn, q, nullptr, 1, reqid);
    if (e == nullptr) {
        // The request id of the query is passed to the wait, which ties the result to this query
        // and not to another one on the same channel.
        struct timeval limit = job_get_reply_limit();
        e = job_wait_reslist(t->ssnchn, &limit, reqid, &out);
    }
    attrlist_free(q);
    if (e != nullptr) {
        if (KP_DEBUG_ON(1))
            debugprintf("Unable to query jobs database for parent user id: %s\n",
                        e->text != nullptr ? e->text : "");
        err_free(e);
        return nullptr;
    }
    if (out == nullptr && KP_DEBUG_ON(1)) debugprintf("The recover job '%s' was not found.\n", id.c_str());
    return out;
}

errinfo *recover_job_end(int failed)
{
    bxr_t *t = get_bxr_t_varp();
    // Needs the channel opened by recover_job_start; without it no record is written and an error
    // is returned.
    if (t->ssnchn == nullptr) return err_set(16, 25);
    std::string host = local_host();
    attrlist al = nullptr;
    attrlist_set(&al, "completion status", failed ? "failed" : "succeeded");
    attrlist_set(&al, "completion severity", failed ? "50" : "10");
    // The local host stands in when no other destination host is recorded, and likewise below when
    // no client is set.
    attrlist_set(&al, "destination host", Recover.dest_host[0] != '\0' ? Recover.dest_host : host.c_str());
    attrlist_set(&al, "browse time", dec((uint64_t)Browsetime).c_str());
    const char *client = recover_client != nullptr ? recover_client : host.c_str();
    attrlist_set(&al, "BQ Client name/id", client);
    attrlist_set(&al, "source host", client);
    attrlist_set(&al, "number of files", dec(Recover.n.recovered_files).c_str());
    // Bytes from save streams and from NDMP are counted apart and added only here: 3000 and 2000
    // are recorded as 5000.
    uint64_t size = Recover.n.recovered_bytes + Recover.n.ndmp_bytes;
    attrlist_set(&al, "size", dec(size).c_str());
    if (KP_DEBUG_ON(1))
        debugprintf("Updating the Total Recover size: %s and Total Files: %s to jobdb\n", dec(size).c_str(),
                    dec(Recover.n.recovered_files).c_str());
    reslist *parent = parent_recover_job();
    if (parent != nullptr) {
        const char *user = attrlist_getvalue(parent->rl_attrs, "userid");
        // The field is set only when a parent record names a user, so a recover started without a
        // parent job has none.
        if (user != nullptr) attrlist_set(&al, "remote user", user);
        reslist_free(parent);
    }
    errinfo *e = job_worker_end((uint32_t)failed, al);
    attrlist_free(al);
    return e;
}

// Null on each path, and e is only read, so it stays with the caller. Nothing is sent when
// Directed_recover is set. The user and host come from the parent job when it is found, since that
// is where the request began, else from this process.
errinfo *report_recover_event(const char *server, const errinfo *e)
{
    if (Directed_recover) return nullptr;
    std::string user, host;
    reslist *parent = parent_recover_job();
    if (parent != nullptr) {
        const char *u = attrlist_getvalue(parent->rl_attrs, "userid");
        const char *h = attrlist_getvalue(parent->rl_attrs, "host");
        // The strings take copies, so the record can be freed before the message is built.
        user = u != nullptr ? u : "<unknown>";
        host = h != nullptr ? h : "<unknown>";
        reslist_free(parent);
    } else {
        user = local_user();
        host = local_host();
    }
    std::string here = local_host();
    const char *client = recover_client != nullptr ? recover_client : here.c_str();
    const char *why = e != nullptr && e->text != nullptr ? e->text : "";
    errinfo *m;
    // The names are compared as plain text, so "web1" and "web1.lan" count as two hosts and give
    // the directed wording. With no client set, client is the local name itself and the plain
    // wording is used.
    if (strcmp(client, here.c_str()) != 0) {
        if (e == nullptr)
            m = msg_create(73689, 0,
                           "User %s on %s successfully recovered %s's files to %s using directed recover\n",
                           STX_KIND_USER, user.c_str(), STX_KIND_HOST, host.c_str(), STX_KIND_HOST, client,
                           STX_KIND_HOST, here.c_str());
        else
            m = msg_create(73690, 0,
                           "User %s on %s failed to recover %s's files to %s using directed recover: %s\n",
                           STX_KIND_USER, user.c_str(), STX_KIND_HOST, host.c_str(), STX_KIND_HOST, client,
                           STX_KIND_HOST, here.c_str(), STX_KIND_ERRTEXT, why);
    } else if (e == nullptr) {
        m = msg_create(73687, 0, "User %s on %s successfully recovered %s's files\n", STX_KIND_USER,
                       user.c_str(), STX_KIND_HOST, host.c_str(), STX_KIND_HOST, client);
    } else {
        m = msg_create(73688, 0, "User %s on %s failed to recover %s's files: %s\n", STX_KIND_USER,
                       user.c_str(), STX_KIND_HOST, host.c_str(), STX_KIND_HOST, client, STX_KIND_ERRTEXT,
                       why);
    }
    if (m != nullptr) bxrrm_report_event_to_server(server, &m->stx, 7, "recover");
    err_free(m);
    return nullptr;
}
