/*
 * Holds the shared steps of a recovery: building paths, limiting streams, reading the input list,
 * checking access and printing the closing messages. The path functions meet in one static buffer:
 * make_canonical_path and make_full_path fill it, and mark_paths_from_list reads the result back
 * before the next input overwrites it. That function pulls its inputs from list_reader, applies
 * times and exclusions as they arrive, binds the browse session at the first path and then marks
 * the entry found for a path. Library calls that report an error record are wrapped in
 * errfailure::raise, which throws on a failure and otherwise returns, so the line after it runs
 * only on success.
 */
#include "agent/recover/RecoverUtilities.h"

#include "agent/recover/RecoverCommandLine.h"
#include "bxr/browser/browsemark.h"
#include "bxr/browser/browsetree.h"
#include "bxr/browser/indexbrowse.h"
#include "bxr/browser/recoverattrs.h"
#include "bxr/browser/recoverexcl.h"
#include "bxr/browser/recoverlistfmt.h"
#include "bxr/browser/recoversession.h"
#include "bxr/browser/ssrecover.h"
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/bxrsvr/bxrquery.h"
#include "bxr/lib/media/index.h"
#include "bxr/lib/rap/rap_i18n.h"
#include "bxr/lib/resdb/bxrtext.h"
#include "bxr/lib/resdb/resdb.h"
#include "bxr/lib/resdb/svcdb.h"
#include "bxr/lib/storage/direntry.h"
#include "bxr/libasm/asm_t.h"
#include "bxr/libasm/asmperm.h"
#include "liblocal/debug.h"
#include "liblocal/kp_encoding.h"
#include "liblocal/kp_file.h"
#include "liblocal/kp_hostcache.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_path.h"
#include "liblocal/kp_structext.h"
#include "liblocal/kp_time.h"
#include "liblocal/kpinit.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <strings.h>
#include <unistd.h>

namespace
{

// Compared with strlen results, so one byte of a BROWSE_PATH_SIZE buffer stays free for the ending
// NUL.
const size_t PATH_LIMIT = BROWSE_PATH_SIZE - 1;

} // namespace

char *recover_path_buffer()
{
    // One buffer for the whole process: a pointer taken from here shows the new path after the
    // next make_canonical_path or make_full_path, so text that must last has to be copied first.
    static char buffer[BROWSE_PATH_SIZE];
    return buffer;
}

std::string recover_attribute(const char *name)
{
    // A missing attribute and an empty one look the same to callers, which is why they test with
    // empty() and never meet a null.
    const char *v = get_recover_attr(name);
    return v != nullptr ? v : "";
}

bool recover_attribute_true(const char *name)
{
    return strcasecmp(recover_attribute(name).c_str(), "True") == 0;
}

std::string recover_date_text(time64_t t)
{
    char buf[36] = {0};
    // A failed conversion may leave part of a text behind, so the first byte is cleared again
    // before the buffer becomes the result.
    if (i18n_date_time(t, buf, sizeof buf) == nullptr) buf[0] = '\0';
    return buf;
}

bool make_full_path(const char *name)
{
    const char *cwd = asm_cwd_buf();
    const char *n = name != nullptr ? name : "";
    const size_t cwdLength = cwd != nullptr ? strlen(cwd) : 0;
    // Two length checks are needed: this one works on the native folder before any conversion, the
    // second on the converted folder, which is what really gets joined. The path buffer is written
    // after both pass, so a refused name leaves the previous path in it.
    if (cwdLength + strlen(n) > PATH_LIMIT) {
        msg_print(39581, 2, 2, "%s%s: file name too long\n", STX_KIND_TEXT, cwd != nullptr ? cwd : "",
                  STX_KIND_TEXT, n);
        return false;
    }
    char joined[BROWSE_PATH_SIZE];
    native_to_browse(cwd != nullptr ? cwd : "", joined);
    // The converted folder may be longer than the one measured above.
    const size_t have = strlen(joined);
    if (have + strlen(n) > PATH_LIMIT) {
        msg_print(39581, 2, 2, "%s%s: file name too long\n", STX_KIND_TEXT, joined, STX_KIND_TEXT, n);
        return false;
    }
    // No separator is put in between, so the folder must bring its own: "/home/" and "a" give
    // "/home/a". The extra byte copies the NUL that ends the joined text.
    memcpy(joined + have, n, strlen(n) + 1);
    canon_dirsep(joined, recover_path_buffer(), '/');
    return true;
}

bool make_canonical_path(const char *name)
{
    const char *n = name != nullptr ? name : "";
    // A null name counts as empty and therefore takes the relative road, which yields the current
    // folder itself.
    if (*n != '/') return make_full_path(n);
    if (strlen(n) > PATH_LIMIT) {
        msg_print(39580, 2, 2, "%s: file name too long\n", STX_KIND_TEXT, n);
        return false;
    }
    canon_dirsep(n, recover_path_buffer(), '/');
    return true;
}

void clamp_stream_count(int32_t &count, int64_t items)
{
    // The comparison is made in 64 bits, and items is narrowed only when it is below count, so the
    // cast cannot overflow. Negative items become 0 here.
    if ((int64_t)count > items) count = items <= 0 ? 0 : (int32_t)items;
    // Runs after the limit to items so that an empty list still gets one stream: 4 streams for 0
    // items become 0, then 1. Likewise 20 streams for 100 items pass both steps and end at 8, and
    // 16 for 3 items end at 3.
    if (count <= 0) count = 1;
    if (count > MAX_RECOVERY_STREAMS) count = MAX_RECOVERY_STREAMS;
    if (count == 1)
        msg_print(201484, 0, 1, "Running recovery in single stream mode. The stream count is 1. \n");
    else
        msg_print(201485, 0, 1, "Running recovery in multi stream mode. The stream count is %d.\n",
                  STX_KIND_INT, std::to_string(count).c_str());
}

int64_t recovery_elapsed_seconds(time64_t start, time64_t end)
{
    // An end equal to or before the start, as after a clock set back during the run, also gives 1,
    // so the duration is never zero or negative.
    return end > start ? (int64_t)(end - start) : 1;
}

int print_recovery_summary(bool success, RecoveryResult &result, int64_t startTime)
{
    if (success)
        msg_print(199434, 50000, 129,
                  "File level recovery is finished: the recovery of file based backup is completed.\n");
    else
        msg_print(199433, 50000, 129, "Unable to perform recovery of file based backup.\n");
    const int64_t end = (int64_t)kp_time(nullptr);
    // The times and duration go into the record before the statistics message below, which prints
    // them from there. dataTransferred is only read, so the caller must have set it before this
    // call.
    result.startTime = ustring(std::to_string(startTime));
    result.endTime = ustring(std::to_string(end));
    const int64_t d = recovery_elapsed_seconds(startTime, end);
    result.duration = (uint64_t)d;
    // The seconds are split by division and remainder: 3725 gives 3725 / 3600 = 1 hour, 125 / 60 =
    // 2 minutes and 5 seconds. Hours are not folded into days.
    msg_print(200972, 50000, 129,
              "Total time taken for file-based recovery of all backups is: %d hours %02d minutes %02d "
              "seconds.\n",
              STX_KIND_INT, std::to_string(d / 3600).c_str(), STX_KIND_INT,
              std::to_string(d % 3600 / 60).c_str(), STX_KIND_INT, std::to_string(d % 60).c_str());
    msg_print(200142, 50000, 1,
              "Recovery Stats: Start time %s; duration: %s; end time: %s; data transferred: %s \n",
              STX_KIND_TEXT, result.startTime.c_str(), STX_KIND_TEXT, std::to_string(result.duration).c_str(),
              STX_KIND_TEXT, result.endTime.c_str(), STX_KIND_TEXT,
              std::to_string(result.dataTransferred).c_str());
    return success ? 0 : -1;
}

const char *auto_answer_yes(const char *message, int *, int *, const char *, const char *)
{
    msg_print(4690, 2, 130, "%s\n", STX_KIND_TEXT, message != nullptr ? message : "");
    return "yes";
}

namespace
{

bool list_traced()
{
    return Debug > 4 || (KpTrace & 0x10) != 0;
}

// The user's form of a path, made canonical in the path buffer; false after its message.
bool canonical_input(const char *text)
{
    // The conversion goes through a local array because make_canonical_path writes its result to
    // the shared path buffer.
    char browse[BROWSE_PATH_SIZE];
    native_to_browse(text, browse);
    return make_canonical_path(browse);
}

// One input of the list: a path, a time, or an exclusion pattern.
enum class input_kind { path, time, exclude };

// The list being read: the file's lines first, then the operands.
struct list_reader {
    FILE *file = nullptr;
    // Stays false for standard input, so close() drops the pointer without closing a stream the
    // reader did not open.
    bool own_file = false;
    std::string file_name;
    char **operands = nullptr;
    bool time_operands = false;
    // The parser's memory between lines: recover_list_state gets the previous state with each line
    // and returns the next one, so no line may bypass it.
    int state = RLIST_PLAIN;
    bool pending_time = false; // a plain "-t" line without its time: the next line is it
    char line[BROWSE_PATH_SIZE];

    ~list_reader() { close(); }
    // May run twice, at the end of the file and again from the destructor; clearing the pointer
    // makes the second call do nothing.
    void close()
    {
        if (file != nullptr && own_file) fclose(file);
        file = nullptr;
    }
    // The next input; false at the end of both sources.
    bool next(input_kind &kind, std::string &text)
    {
        while (file != nullptr) {
            char *got = nextline(file, file_name.c_str(), line, sizeof line, 1);
            if (got == nullptr) {
                // The state parser is told of the end with a null line before the file is closed;
                // the break then leads on to the operands.
                state = recover_list_state(nullptr, state);
                close();
                break;
            }
            state = recover_list_state(got, state);
            if (state == RLIST_PATH) return kind = input_kind::path, text = got, true;
            if (state == RLIST_TIME) return kind = input_kind::time, text = got, true;
            if (state == RLIST_EXCLUDE) return kind = input_kind::exclude, text = got, true;
            // States other than path, time, exclusion and plain carry no input of their own, so
            // their line is consumed and the next one read.
            if (state != RLIST_PLAIN) continue;
            // Tested before the "-t" prefix, so the plain line after a bare "-t" is taken as the
            // time whatever it starts with. If the file ends first, the flag is not consulted
            // again and no operand fills the gap.
            if (pending_time) {
                pending_time = false;
                return kind = input_kind::time, text = got, true;
            }
            // Blanks and tabs after the two characters are optional: "-t 03/04/24" and
            // "-t03/04/24" both give the time "03/04/24".
            if (strncmp(got, "-t", 2) == 0) {
                const char *rest = got + 2;
                while (*rest == ' ' || *rest == '\t')
                    rest++;
                if (*rest == '\0') {
                    pending_time = true;
                    continue;
                }
                return kind = input_kind::time, text = rest, true;
            }
            return kind = input_kind::path, text = got, true;
        }
        if (operands != nullptr && *operands != nullptr) {
            text = *operands++;
            struct tm tm = {};
            // The parsed tm is thrown away; the call only decides the kind. The whole operand must
            // match, so "01/02/24 10:00:00" is a time while "01/02/24" alone, or a time with text
            // after it, is a path.
            const char *end = time_operands ? kp_strptime(text.c_str(), "%m/%d/%y %H:%M:%S", &tm) : nullptr;
            kind = end != nullptr && *end == '\0' ? input_kind::time : input_kind::path;
            return true;
        }
        return false;
    }
};

} // namespace

void mark_paths_from_list(const char *inputFile, char **operands, const char *client, const char *server,
                          bool timeOperands)
{
    list_reader list;
    list.operands = operands;
    list.time_operands = timeOperands;
    if (inputFile != nullptr) {
        // The comparison is exact, so a file that is really called "stdin" can be reached as
        // "./stdin".
        if (strcmp(inputFile, "stdin") == 0 || strcmp(inputFile, "-") == 0) {
            list.file = stdin;
            list.file_name = "stdin";
        } else {
            if (!canonical_input(inputFile))
                errfailure::raise(
                    msg_create(69923, 2, "Cannot find the full path name of %s", STX_KIND_PATH, inputFile));
            // Copied out at once, because the paths read from this list reuse the same buffer.
            list.file_name = recover_path_buffer();
            list.file = kp_fopen(list.file_name.c_str(), "r", 1);
            if (list.file == nullptr)
                errfailure::raise(msg_create(69924, 2, "Unable to open file \"%s\": %s\n", STX_KIND_PATH,
                                             list.file_name.c_str(), STX_KIND_ERRTEXT, strerror(errno)));
            list.own_file = true;
        }
    }
    recover_client_values &settings = recover_client_settings();
    bool first_time = true, first_path = true;
    input_kind kind;
    std::string text;
    while (list.next(kind, text)) {
        if (kind == input_kind::exclude) {
            enable_exclusion();
            add_exclude_pattern(text.c_str());
            continue;
        }
        if (kind == input_kind::time) {
            if (list_traced()) debugprintf("read time of %s\n", text.c_str());
            // Only the first time in the list discards a browse time set before this call; a later
            // one is applied on top of the time left by its predecessor.
            if (first_time) settings.browse_time = 0;
            first_time = false;
            if (set_browse_time(text.c_str())) {
                // the browse tree follows the recover client to the new time
                Browsetime = (time64_t)settings.browse_time;
                if (Root != nullptr) reset_expansion(Root);
            }
            continue;
        }
        if (list_traced()) debugprintf("read filename of %s\n", text.empty() ? "<NULL>" : text.c_str());
        // An input that does not fit has already printed its message. Without stop_on_error it is
        // skipped and the rest of the list still counts.
        if (!canonical_input(text.c_str())) {
            if (settings.stop_on_error)
                errfailure::raise(msg_create(69923, 2, "Cannot find the full path name of %s", STX_KIND_PATH,
                                             text.c_str()));
            continue;
        }
        char *path = recover_path_buffer();
        // Binding waits for a path because the session and the namespace are derived from it.
        // Later paths reuse both, so the first path decides the namespace for the whole list.
        if (first_path) {
            first_path = false;
            errfailure::raise(bind_recover_server(client, server, path, settings.index_type, 0));
            int ns;
            // Index types 1 and 2 serve directly as the namespace number, 0 derives it from the
            // path, and other values fall back to the native namespace.
            if (settings.index_type == 1 || settings.index_type == 2)
                ns = settings.index_type;
            else if (settings.index_type == 0)
                ns = get_fs_namespace(path);
            else
                ns = get_native_namespace();
            set_client_namespace(ns);
        }
        char marked[BROWSE_PATH_SIZE];
        const char *wanted = path;
        // In the Unix namespace the lookup uses the converted spelling, but if the conversion
        // fails the path is looked up unconverted. Messages below keep using path in either case.
        if (get_client_namespace() == NS_UNIX && kp_utf8s_to_mbts(marked, path, sizeof marked, nullptr) == 0)
            wanted = marked;
        const attr *alternate =
            attrlist_find(settings.extra_attributes, "INTERNAL_ALTERNATE_CONNDIR_RESTORE");
        entry *ep = createentries_any(wanted, attr_to_bool(alternate, 0) ? 1 : 5);
        char shown[BROWSE_PATH_SIZE];
        if (ep == nullptr) {
            msg_print(6469, 2, 2, "%s not in index\n", STX_KIND_PATH, to_index_path(path, shown));
            continue;
        }
        // Entries of other namespaces skip this check. A refusal concerns this one entry: its
        // message is printed and the loop goes on.
        if (ep->e_namespace == NS_UNIX &&
            recover_permission_check((uint32_t)ep->e_type, (uint32_t)entry_get_uid(ep), (uint32_t)ep->e_gid,
                                     (uint32_t)entry_get_mode(ep)) != 0) {
            if (ep->e_type & ET_ACL)
                msg_print(6473, 2, 2, "%s: Permission denied (has acl)\n", STX_KIND_PATH,
                          to_index_path(path, shown));
            else
                msg_print(6474, 2, 2, "%s: Permission denied\n", STX_KIND_PATH, to_index_path(path, shown));
            continue;
        }
        const bool junction = (ep->e_flags & (E_MOUNTED | E_JUNCTIONKIDS)) != 0;
        bool alone = false;
        if (!timeOperands) {
            alone = getenv("BXR_MAST") != nullptr && junction;
        } else if (entry_isdir(ep) && ep->e_child != nullptr) {
            bool child_marked = false;
            // With time operands a folder may already have children marked by an earlier input. If
            // so, only the folder's own flag is set below and mark_entry is not called for it:
            // after "/a/b" is marked, "/a" gets just E_MARKED.
            for (entry *c = ep->e_child; c != nullptr && !child_marked; c = c->e_next)
                child_marked = (c->e_flags & E_MARKED) != 0;
            alone = child_marked;
        }
        if (alone)
            ep->e_flags |= E_MARKED;
        else
            mark_entry(ep, 1, 0);
    }
}

bool public_archives_enabled(const char *server)
{
    // A server that cannot be asked has no public archives.
    resdb *db = nullptr;
    try {
        errfailure::raise(bxr_resdb_net(server, &db));
    } catch (const errfailure &) {
        // No session exists yet at this point, so there is nothing to release before returning.
        return false;
    }
    attrlist query = attrlist_build("type", "BXR", nullptr, nullptr);
    attrlist wanted = attrlist_build("public archives", nullptr, nullptr);
    reslist *found = nullptr;
    bool answered = true;
    try {
        errfailure::raise(resdb_query(db, query, wanted, 1, &found));
    } catch (const errfailure &) {
        // The failure is noted rather than returned, so that the attribute lists and the session
        // are released on the same road as after an answer.
        answered = false;
    }
    attrlist_free(query);
    attrlist_free(wanted);
    const char *v =
        answered && found != nullptr ? attrlist_getvalue(found->rl_attrs, "public archives") : nullptr;
    // Must be worked out before reslist_free, since v is a value looked up in the result list.
    const bool on = v != nullptr && strcasecmp(v, "Enabled") == 0;
    reslist_free(found);
    resdb_close(&db);
    return on;
}

int archive_access_mode(const char *server, bool publicAllowed)
{
    // public archives let anyone the saved mode bits allow; otherwise only owners
    return publicAllowed && public_archives_enabled(server) ? 1 : 3;
}

bool may_recover_client(const char *server, const char *host)
{
    if (get_bxr_t_varp()->directed_recover_ok) return true;
    const char *current = recover_client;
    // Equal names are accepted before the server is asked. Past this line a host must be a client
    // of the server, and with a current client set, samehost must also match, which allows for two
    // names of one machine.
    if (current != nullptr && host != nullptr && strcmp(current, host) == 0) return true;
    return host != nullptr && bxr_is_valid_client(server, host) &&
           (current == nullptr || *current == '\0' || samehost(current, host));
}

void check_backup_access(const char *server, const ss_t *ss, uint64_t cloneId)
{
    if (ss == nullptr) return errfailure::raise(msg_create(0, 2, "No backup was named.\n"));
    if (Indexbr_retrieve) {
        if (ss->ss_retent != (uint32_t)KP_TIMEOFFSET_FOREVER)
            return errfailure::raise(msg_create(188763, 2, "Cannot retrieve backups\n"));
        if (ss->ss_level == -3)
            return errfailure::raise(msg_create(188764, 2, "Cannot retrieve migration backups\n"));
    }
    // With a client already current this whole block is skipped, including the superuser test.
    // Otherwise the session is bound to the backup's own host, with "/" as the path when the
    // backup has no name.
    if (recover_client == nullptr || *recover_client == '\0') {
        char path[BROWSE_PATH_SIZE];
        snprintf(path, sizeof path, "%s", ss->ss_name != nullptr ? ss->ss_name : "/");
        errfailure::raise(
            bind_recover_server(ss->ss_host, server, path, recover_client_settings().index_type, 1));
        // Retrieve mode does not need the superuser: public archives raise the privilege, and
        // without them the recovery goes on unprivileged.
        if (Indexbr_retrieve) {
            if (public_archives_enabled(server)) set_privileged();
        } else if (geteuid() != 0) {
            return errfailure::raise(
                msg_create(188765, 2,
                           "You are not authorized to use the '-S backup ID' backup recover or '-A text' "
                           "annotation key recover\n"));
        }
    }
    // Comes last because it sets the backup up for the client that the block above may just have
    // bound.
    if (!ss_recover_setup(ss, cloneId)) {
        char id[KPUI_STRING_SIZE] = "";
        kpui_to_string(&ss->ss_ssid, id, 0);
        return errfailure::raise(msg_create(69221, 5, "Unable to setup %s for recover.", STX_KIND_TEXT, id));
    }
}

const char *text_or_empty(const char *s)
{
    return s != nullptr ? s : "";
}

const char *error_text(const errfailure &x)
{
    // The failure must carry an info record, which is dereferenced untested; only its text may be
    // null.
    return x.info()->text != nullptr ? x.info()->text : "";
}

void post_failure(const errfailure &x)
{
    // The message library takes a writable message: post a copy of the failure's own.
    errinfo *e = err_dup(x.info());
    msg_post(2, e);
    err_free(e);
}
