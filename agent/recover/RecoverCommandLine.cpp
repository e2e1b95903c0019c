/*
 * Turns the arguments of the recover and retrieve programs into settings. The scan looks up each
 * option letter in a table, and the handler found there writes to the caller's
 * recover_option_state, to the process-wide client settings, to the recover attributes or to
 * library globals such as Debug and Vflag. A handler returns false for a usage error and sets
 * exit_status to 255 to end the run; the scan stops at either. Checks that depend on several
 * options, the handed-over password and the encryption settings follow after the scan. Because
 * much of the result is process-wide, a second parse builds on the first;
 * reset_recover_client_settings clears only the client settings.
 */
#include "agent/recover/RecoverCommandLine.h"

#include "agent/backup/main/ErrorAlert.h"
#include "agent/recover/RunIdentity.h"
#include "agentbase/agentbus/secret_handover.h"
#include "agentbase/appcommon/AgentSettings.h"
#include "agentbase/keycoffer/kcpassword.h"
#include "bxr/browser/recoverattrs.h"
#include "bxr/lib/bxrdirs.h"
#include "bxr/lib/bxrsvr/sessopts.h"
#include "bxr/lib/media/index.h"
#include "bxr/libasm/asm_t.h"
#include "bxr/libasm/asmcrypt.h"
#include "liblocal/debug.h"
#include "liblocal/kp_attrtext.h"
#include "liblocal/kp_base64.h"
#include "liblocal/kp_dbgintr.h"
#include "liblocal/kp_encoding.h"
#include "liblocal/kp_getdate.h"
#include "liblocal/kp_hostcache.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_numtext.h"
#include "liblocal/kp_socket.h"
#include "liblocal/kp_structext.h"
#include "liblocal/kp_time.h"
#include "liblocal/kpinit.h"
#include "quillet/base/errfailure.h"

#include <getopt.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

// A colon after a letter means that it takes an argument. The string does not begin with a colon,
// so getopt returns '?' for an unknown letter and for a missing argument alike.
const char RECOVER_OPTION_STRING[] = "aA:b:c:Cd:D:E:fh:i:I:j:J:k:l:m:M:nR:p:P:r:s:S:t:TFuqvx:X:e:B:g";

namespace
{

const size_t PATH_BUFFER = 12288;

// Tracing is on by level or by bit: level 8 goes with bit 0x80, just as level 3 goes with bit 0x4
// in set_browse_time, so level n pairs with bit n - 1.
bool traceOn8()
{
    return Debug >= 8 || (KpTrace & 0x80) != 0;
}

std::string progname()
{
    char buf[256];
    return kp_get_progname(buf, sizeof buf) != nullptr ? buf : "";
}

// A substring test, so a program name with a prefix or suffix around "retrieve" counts as well.
bool retrieveMode()
{
    return progname().find("retrieve") != std::string::npos;
}

// "key=value" split by the resource layer's rule (blanks around the equals
// sign trimmed); false when the text is no such pair.
bool splitPair(const char *text, std::string &key, std::string &value)
{
    char *n = nullptr, *v = nullptr;
    if (!parse_attr_assignment(text, &n, &v)) return false;
    key = n;
    value = v;
    // The value may be a password, so this heap copy is overwritten before it is freed;
    // explicit_bzero is used because a plain memset ahead of free may be optimized away. Both
    // copies belong to this function once the split has succeeded.
    explicit_bzero(v, strlen(v));
    free(n);
    free(v);
    return true;
}

// Returns the place itself, not its value, so that -f and -i write to the same answer: the one
// reply_ptr points to when it is set, otherwise the reply member.
char &overwriteAnswer()
{
    asm_t *t = get_asm_t_varp();
    return t->reply_ptr != nullptr ? *t->reply_ptr : t->reply;
}

// The input path as -I and -k store it: in the local path encoding, at
// most PATH_BUFFER - 1 bytes. False (message printed) when it does not fit.
bool storeInputPath(const char *text, int code, std::string &out)
{
    char buf[PATH_BUFFER];
    size_t length = 0;
    // The raw length is tested first and the conversion result after it, because the converted
    // text can be longer than the given one and overflow the buffer although the argument alone
    // would fit.
    if (strlen(text) >= PATH_BUFFER || kp_ensure_path_encoding(buf, text, sizeof buf, &length) != 0) {
        msg_print(69925, code, 2, "Path '%s' is too long in file 'recover'.\n", STX_KIND_TEXT, text);
        return false;
    }
    out.assign(buf, length);
    return true;
}

void setRecoverList(const char *name, const char *csv)
{
    // The change is made on a duplicate, which then replaces the attributes as a whole. The
    // duplicate and the value list are still owned here after the calls, so both are freed. An
    // argument of "a,b" becomes two values of one attribute.
    attrlist copy = attrlist_dup(get_recover_attrs());
    vallist values = vallist_new_from_csv(csv);
    attrlist_setlist(&copy, name, values);
    vallist_free(values);
    set_recover_attrs(copy);
    attrlist_free(copy);
}

// -E: "name=value[,value...]" groups separated by ';' make the list printed.
void dumpAttributes(const char *text)
{
    attrlist list = nullptr;
    std::string all = text;
    size_t pos = 0;
    // For "a=1,2;b=3" the first group ends at 5 and the next starts at 6; that one ends at the
    // text's size, 9, which moves pos to 10 and ends the loop. Empty groups, as after a trailing
    // ';', and groups without an equals sign are passed over silently.
    while (pos <= all.size()) {
        size_t end = all.find(';', pos);
        if (end == std::string::npos) end = all.size();
        std::string key, value;
        if (splitPair(all.substr(pos, end - pos).c_str(), key, value)) {
            vallist values = vallist_new_from_csv(value.c_str());
            attrlist_setlist(&list, key.c_str(), values);
            vallist_free(values);
        }
        pos = end + 1;
    }
    for (const attr *a = list; a != nullptr; a = a->next) {
        // The first call has no buffer and only yields the length; the second fills a line of that
        // length plus one byte for the terminating zero.
        int length = attr_sprintf(nullptr, 0, 80, a, 0, 1, 0);
        std::string line((size_t)length + 1, '\0');
        attr_sprintf(&line[0], line.size(), 80, a, 0, 0, 0);
        fputs(line.c_str(), stderr);
    }
    fflush(stderr);
    attrlist_free(list);
}

bool acceptedIndexType(int n)
{
    for (int ok : {1, 3, 14, 16, 19, 20, 25, 27, 60, 65, 67})
        if (n == ok) return true;
    return false;
}

// Keeps two forms of the destination: destination_raw as it was typed, cut to PATH_BUFFER - 1
// bytes, and destination in the local multibyte encoding. Text that is already valid in that
// encoding is the same in both.
void destinationForms(const char *text, recover_option_state &s)
{
    s.destination_raw = std::string(text).substr(0, PATH_BUFFER - 1);
    s.destination = s.destination_raw;
    if (!kp_ismbts(text)) {
        char buf[PATH_BUFFER];
        size_t length = 0;
        // Text that is not valid locally is taken as UTF-8 and converted. If the conversion fails,
        // destination keeps the raw form set above.
        if (kp_utf8s_to_mbts(buf, text, sizeof buf, &length) == 0) s.destination.assign(buf, length);
    }
    s.destination_given = true;
}

// -k: a mode, or the input file. False for a usage error.
bool mountModeOption(const char *arg, recover_option_state &s)
{
    recover_client_values &c = recover_client_settings();
    struct {
        const char *name;
        int mode;
        bool ui;
    } modes[] = {{"mount", 0, false}, {"mount-UI", 0, true}, {"unmount", 1, false}, {"unmount-UI", 1, true}};
    // The mode words are tried before the file system and without regard to case, so a file named
    // "mount" has to be given as "./mount" to be taken as input.
    for (auto &m : modes)
        if (strcasecmp(arg, m.name) == 0) {
            c.mount_mode = m.mode;
            if (m.ui) s.ui_mode = true;
            return true;
        }
    // "stdin" and "-" are accepted without a look at the file system; any other text has to name
    // something that exists, otherwise it is reported as an invalid mode.
    struct stat st;
    bool standardInput = strcasecmp(arg, "stdin") == 0;
    if (standardInput || strcmp(arg, "-") == 0 || stat(arg, &st) == 0) {
        if (!storeInputPath(arg, 55000, s.input_path)) {
            s.exit_status = 255;
            return false;
        }
        s.input_from_file = !standardInput;
        return true;
    }
    msg_print(95047, 55000, 2,
              "An invalid option has been specified with -k option. Valid options are -k mount/unmount\n");
    set_error_alert_code("ARF0022", &s.alert);
    fill_error_alert_arguments(&s.alert);
    set_error_alert_argument("paraName", arg, &s.alert);
    return false;
}

// A request names its backups, their paths and its destination itself: a
// -d, -S or -I beside it would be passed over. Ends the run at once after
// the message that names the first one.
void refuseBesideRequest(recover_option_state &s)
{
    if (s.request_path.empty()) return;
    // The order of the tests decides which option is named: with -S and -I both given beside -j,
    // the message names -S.
    const char *given = s.destination_given     ? "-d"
                        : !s.backup_ids.empty() ? "-S"
                        : !s.input_path.empty() ? "-I"
                                                : nullptr;
    if (given == nullptr) return;
    msg_print(0, 55000, 2,
              "A recovery request given with -j names its backups, its paths and its destination itself: "
              "%s is not taken beside it.\n",
              STX_KIND_TEXT, given);
    s.exit_status = 255;
}

// The option handlers, one per letter; each returns false for a usage error.

bool leaveBrowseMode(const char *, recover_option_state &s)
{
    s.browse_mode = false;
    return true;
}

bool addAnnotation(const char *arg, recover_option_state &s)
{
    s.annotations.push_back(arg);
    s.selection_given = true;
    return true;
}

bool setRequiredPools(const char *arg, recover_option_state &)
{
    setRecoverList("required pools", arg);
    return true;
}

bool setClient(const char *arg, recover_option_state &s)
{
    s.client = arg;
    return true;
}

bool askDecryptPassword(const char *, recover_option_state &s)
{
    s.decrypt_password = true;
    return true;
}

bool setDestination(const char *arg, recover_option_state &s)
{
    destinationForms(arg, s);
    return true;
}

bool setDebugLevel(const char *arg, recover_option_state &)
{
    Debug = atoi(arg);
    return true;
}

bool printAttributes(const char *arg, recover_option_state &)
{
    // A program named exactly "recover", in any case, refuses -E as a usage error; under another
    // name the attributes are printed and the scan goes on.
    if (strcasecmp(progname().c_str(), "recover") == 0) return false;
    dumpAttributes(arg);
    return true;
}

bool forceOverwrite(const char *, recover_option_state &s)
{
    // Gives the same answer as -i Y, and the later of the two options wins: "-f -i N" leaves 'N'
    // as the answer, while overwrite_flag stays set.
    overwriteAnswer() = 'Y';
    s.overwrite_flag = true;
    return true;
}

bool setRecoverAttribute(const char *arg, recover_option_state &)
{
    std::string key, value;
    // A malformed pair is only reported and the run goes on, whereas -X treats the same mistake as
    // a usage error.
    if (!splitPair(arg, key, value)) {
        msg_print(91117, 51000, 2, "Ignoring '%s' on -h option\n", STX_KIND_TEXT, arg);
        return true;
    }
    // The entry has already made the password readable and stored it.
    if (key != "BXR_DFA_SI_ZQ_PASSWORD") set_recover_attr(key.c_str(), value.c_str());
    return true;
}

bool setOverwriteAnswer(const char *arg, recover_option_state &s)
{
    // Accepts exactly one character out of the set. The test for an empty argument has to come
    // first, because strchr also finds the terminating zero and would let an empty text through.
    if (arg[0] == '\0' || arg[1] != '\0' || strchr("NORYnory", arg[0]) == nullptr) return false;
    overwriteAnswer() = arg[0];
    s.answer = arg[0];
    return true;
}

bool setInputPath(const char *arg, recover_option_state &s)
{
    // A name that does not fit ends the run at once, without the usage text.
    if (!storeInputPath(arg, 2, s.input_path)) s.exit_status = 255;
    return true;
}

bool setRequestPath(const char *arg, recover_option_state &s)
{
    s.request_path = arg;
    return true;
}

bool setStorageNode(const char *arg, recover_option_state &)
{
    recover_client_settings().storage_node = arg;
    return true;
}

bool setStagingPool(const char *arg, recover_option_state &)
{
    recover_client_values &c = recover_client_settings();
    c.staging_pool = true;
    c.staging_pool_name = arg;
    return true;
}

bool setMountPoint(const char *arg, recover_option_state &)
{
    recover_client_settings().mount_point = arg;
    if (traceOn8()) debugprintf("Original mount point = %s\n", arg);
    return true;
}

bool setMaxStreams(const char *arg, recover_option_state &s)
{
    // Prints the text as it was given, before it is limited to the accepted range below.
    msg_print(201482, 0, 1, "Setting the maximum stream count to %s from the -M option.\n", STX_KIND_TEXT,
              arg);
    long n = strtol(arg, nullptr, 10);
    // Limits the count to 1 through INT32_MAX. "0", "-5" and text that is no number give 1, "8x"
    // gives 8, and "9999999999" gives 2147483647.
    s.max_streams = n < 1 ? 1 : (n > INT32_MAX ? INT32_MAX : (int32_t)n);
    return true;
}

bool skipRecovering(const char *, recover_option_state &)
{
    get_asm_t_varp()->norecover++;
    return true;
}

bool setDirectedTarget(const char *arg, recover_option_state &s)
{
    // Naming this host, literally or under another name that samehost resolves to it, is no
    // directed recovery and leaves the settings as they are. It relies on local_host, which the
    // parser fills before the scan. The plain comparison comes first and spares the host lookup.
    if (!(strcmp(arg, s.local_host.c_str()) == 0 || samehost(arg, s.local_host.c_str()))) {
        recover_client_values &c = recover_client_settings();
        c.directed = true;
        c.directed_target = arg;
    }
    return true;
}

bool addPassPhrase(const char *arg, recover_option_state &s)
{
    aes_key_list_add_phrase(arg);
    s.pass_phrases.push_back(arg);
    return true;
}

bool ignoreOption(const char *, recover_option_state &)
{
    // The letter and its argument are accepted and dropped. Without a row in the table the option
    // would be a usage error.
    return true;
}

bool setTargetVolume(const char *arg, recover_option_state &s)
{
    // An empty argument or one that starts with a blank is a usage error, so target_volume is not
    // empty once -r has been taken.
    if (arg[0] == '\0' || arg[0] == ' ') return false;
    recover_client_settings().image_target = true;
    s.target_volume = arg;
    return true;
}

bool setServer(const char *arg, recover_option_state &s)
{
    s.server = arg;
    return true;
}

bool addBackupId(const char *arg, recover_option_state &s)
{
    s.backup_ids.push_back(arg);
    s.backup_id_count++;
    // last_backup_id holds at most the first 63 characters of the latest -S, while backup_ids
    // keeps the texts in full and in the order given.
    s.last_backup_id = std::string(arg).substr(0, 63);
    recover_client_settings().save_set_ids_given = true;
    s.selection_given = true;
    return true;
}

bool setBrowseTimeOption(const char *arg, recover_option_state &s)
{
    // set_browse_time takes only a time later than the one held. Without this reset a second -t
    // with an earlier time would be dropped; with it, the last valid -t decides.
    recover_client_settings().browse_time = 0;
    set_browse_time(arg);
    s.browse_time_given = true;
    return true;
}

bool takeTimeOperands(const char *, recover_option_state &s)
{
    s.time_operands = true;
    return true;
}

bool showFullNames(const char *, recover_option_state &)
{
    recover_client_settings().full_name = true;
    return true;
}

bool stopOnError(const char *, recover_option_state &)
{
    recover_client_settings().stop_on_error = true;
    return true;
}

bool quieten(const char *, recover_option_state &)
{
    // Sets the level rather than lowering it, so order matters: "-v -q" ends at 0 and "-q -v" at
    // 1.
    Vflag = 0;
    return true;
}

bool addVerbosity(const char *, recover_option_state &)
{
    Vflag++;
    return true;
}

bool setIndexType(const char *arg, recover_option_state &s)
{
    int n = itypetoi(arg);
    // An index type outside the accepted list is no usage error: it is reported and replaced by 1,
    // and namespace_given is set all the same.
    if (!acceptedIndexType(n)) {
        msg_print(6534, 2, 2, "ignoring unrecognized index namespace: %s\n", STX_KIND_TEXT, arg);
        n = 1;
    }
    recover_client_settings().index_type = n;
    s.namespace_given = true;
    return true;
}

bool setExtraAttribute(const char *arg, recover_option_state &s)
{
    std::string key, value;
    if (!splitPair(arg, key, value)) {
        msg_print(71486, 2, 2,
                  "Unable to extract key and value from command line argument '-X %s'. Expecting '-X "
                  "key=value' format.\n",
                  STX_KIND_TEXT, arg);
        return false;
    }
    // The state keeps only the pair of the last -X; the attribute list in the client settings
    // collects the pairs of all of them.
    s.extra_key = key;
    s.extra_value = value;
    attrlist_set(&recover_client_settings().extra_attributes, key.c_str(), value.c_str());
    return true;
}

bool addExcludeFile(const char *arg, recover_option_state &)
{
    recover_client_values &c = recover_client_settings();
    c.exclude_list = true;
    c.exclude_files.push_back(arg);
    return true;
}

bool warnDeprecatedBareMetal(const char *, recover_option_state &)
{
    msg_print(99096, 2, 2,
              "The -B option is deprecated. Use -e with the bare-metal recovery exclude file of the "
              "installation instead.\n");
    return true;
}

bool flattenHierarchy(const char *, recover_option_state &s)
{
    s.keepHierarchy = false;
    return true;
}

// Which programs an option is for: the retrieve program takes -A and refuses
// the options that only the recover program has.
enum class OptionProgram { Both, RetrieveOnly, RecoverOnly };

struct OptionRule {
    char letter;
    OptionProgram program;
    // Receives getopt's optarg, which has a value only for letters followed by a colon in
    // RECOVER_OPTION_STRING; a handler for any other letter must not read it.
    bool (*take)(const char *arg, recover_option_state &s);
};

// A new option needs both a row here and its letter in RECOVER_OPTION_STRING. A letter that is
// only in the string is a usage error, and a row without its letter there is not reached.
const OptionRule OPTION_RULES[] = {
    {'a', OptionProgram::Both, leaveBrowseMode},
    {'A', OptionProgram::RetrieveOnly, addAnnotation},
    {'b', OptionProgram::Both, setRequiredPools},
    {'c', OptionProgram::RecoverOnly, setClient},
    {'C', OptionProgram::Both, askDecryptPassword},
    {'d', OptionProgram::Both, setDestination},
    {'D', OptionProgram::Both, setDebugLevel},
    {'E', OptionProgram::Both, printAttributes},
    {'f', OptionProgram::Both, forceOverwrite},
    {'h', OptionProgram::Both, setRecoverAttribute},
    {'i', OptionProgram::Both, setOverwriteAnswer},
    {'I', OptionProgram::RecoverOnly, setInputPath},
    {'j', OptionProgram::Both, setRequestPath},
    {'J', OptionProgram::Both, setStorageNode},
    {'k', OptionProgram::Both, mountModeOption},
    {'l', OptionProgram::Both, setStagingPool},
    {'m', OptionProgram::Both, setMountPoint},
    {'M', OptionProgram::Both, setMaxStreams},
    {'n', OptionProgram::Both, skipRecovering},
    {'R', OptionProgram::RecoverOnly, setDirectedTarget},
    {'p', OptionProgram::Both, addPassPhrase},
    {'P', OptionProgram::Both, ignoreOption},
    {'r', OptionProgram::Both, setTargetVolume},
    {'s', OptionProgram::Both, setServer},
    {'S', OptionProgram::Both, addBackupId},
    {'t', OptionProgram::RecoverOnly, setBrowseTimeOption},
    {'T', OptionProgram::Both, takeTimeOperands},
    {'F', OptionProgram::Both, showFullNames},
    {'u', OptionProgram::Both, stopOnError},
    {'q', OptionProgram::Both, quieten},
    {'v', OptionProgram::Both, addVerbosity},
    {'x', OptionProgram::RecoverOnly, setIndexType},
    {'X', OptionProgram::Both, setExtraAttribute},
    {'e', OptionProgram::RecoverOnly, addExcludeFile},
    {'B', OptionProgram::Both, warnDeprecatedBareMetal},
    {'g', OptionProgram::Both, flattenHierarchy},
};

const OptionRule *findOptionRule(int letter)
{
    for (const OptionRule &rule : OPTION_RULES)
        if (rule.letter == letter) return &rule;
    return nullptr;
}

bool optionForThisProgram(const OptionRule &rule, bool retrieve)
{
    if (rule.program == OptionProgram::RetrieveOnly) return retrieve;
    if (rule.program == OptionProgram::RecoverOnly) return !retrieve;
    return true;
}

// One option; false for a usage error.
bool takeOption(int letter, const char *arg, recover_option_state &s)
{
    bool retrieve = retrieveMode();
    const OptionRule *rule = findOptionRule(letter);
    // An option that belongs to the other program is treated like an unknown letter: -I under the
    // retrieve program and -A under the recover program are usage errors.
    if (rule == nullptr || !optionForThisProgram(*rule, retrieve)) return false;
    return rule->take(arg, s);
}

// The appliance password the parent handed over in the install's tmp
// folder, stored readable as the recover attribute.
void takeHandedOverPassword()
{
    // The run identity's job id comes first, and the attribute JOB_ID stands in when it is empty.
    // The id matters twice below: it is the fallback key, and its hash names the handover file.
    std::string job = run_identity().jobId;
    if (job.empty()) {
        const char *v = get_recover_attr("JOB_ID");
        job = v != nullptr ? v : "";
    }
    char key[SECRET_HANDOVER_BUFFER] = {0};
    // A key handed over in the environment is preferred to the job identifier.
    if (!secret_handover_take_env_key(key, sizeof key)) snprintf(key, sizeof key, "%s", job.c_str());
    // The file name depends on the job id even when the key came from the environment, so the
    // parent has to derive the name from the same id.
    std::string name = std::to_string(hashstr(job.c_str(), 0));
    std::string secret(SECRET_HANDOVER_BUFFER, '\0');
    int r = secret_handover_tmpfile(key, &secret[0], name.c_str(), 0);
    explicit_bzero(key, sizeof key);
    // Only a result of 1 means that the secret was read. Anything else is reported, the password
    // attribute stays as it was and the run continues.
    if (r != 1) {
        msg_print(0, 2, 2, "Critical error: Failed during decryption");
    } else {
        size_t length = 0;
        // Decodes in place, which works because base64 output is shorter than its input. The
        // returned length marks the end of the password, since the rest of the buffer may still
        // hold undecoded text.
        base64_dec(&secret[0], &length);
        std::string clear(secret.data(), length);
        set_recover_attr("BXR_DFA_SI_ZQ_PASSWORD", clear.c_str());
        // The decoded copy, the key and the buffer are all overwritten before they go out of
        // scope, so the attribute is the copy meant to remain.
        explicit_bzero(&clear[0], clear.size());
    }
    explicit_bzero(&secret[0], secret.size());
}

} // namespace

recover_client_values &recover_client_settings()
{
    // Created on the first call, so code that runs during static initialization can use it as
    // well.
    static recover_client_values values;
    return values;
}

void reset_recover_client_settings()
{
    recover_client_values &c = recover_client_settings();
    // The list is held by a raw pointer that the assignment below overwrites, so it has to be
    // freed first or it would leak.
    attrlist_free(c.extra_attributes);
    c = recover_client_values();
}

// Returns true only when the browse time has moved forward. Bad text and a time that is not later
// both return false, and both leave the held value unchanged; only bad text prints a message.
bool set_browse_time(const char *text)
{
    int localeForm = 0;
    time64_t when = bxr_getdatetime_input(text, 1, &localeForm);
    recover_client_values &c = recover_client_settings();
    if (when == -1) {
        char format[600], current[128];
        msg_print(33046, 2, 2, "ignoring bad time value of `%s %s', time reset to %s\n", STX_KIND_TEXT, text,
                  STX_KIND_TEXT, get_date_display_format_string(format, sizeof format, localeForm),
                  STX_KIND_TEXT, i18n_date_time(c.browse_time, current, sizeof current));
        return false;
    }
    // With 1000 held, both 900 and 1000 are refused. A caller that wants to go back has to clear
    // browse_time first, as the -t handler does.
    if (when <= c.browse_time) return false;
    c.browse_time = when;
    if (Debug >= 3 || (KpTrace & 0x4) != 0) {
        char shown[128];
        debugprintf("valid date/time input (%s) = %s\n", localeForm ? "locale format" : "bxr_getdate format",
                    i18n_date_time(when, shown, sizeof shown));
    }
    return true;
}

int parse_recover_command_line(int argc, char **argv, recover_option_state &state)
{
    char host[64] = "";
    kp_gethostname(host, sizeof host);
    state.local_host = host;
    optind = 0; // a fresh scan from the first argument
    // Keeps getopt from printing its own messages; an illegal option is reported through
    // usage_error instead.
    opterr = 0;
    int letter;
    while ((letter = getopt(argc, argv, RECOVER_OPTION_STRING)) != -1) {
        bool known = letter != '?' && letter != ':';
        if (!known && traceOn8()) debugprintf("ttyrecover found illegal option  = %c\n", optopt);
        if (!known || !takeOption(letter, optarg, state)) {
            state.usage_error = true;
            break;
        }
        // Checked apart from the handler's result, because the -I handler returns true for a path
        // that does not fit and signals the end through exit_status alone.
        if (state.exit_status == 255) break;
    }
    // GNU getopt moves operands behind the options as it scans, so after a complete scan argv
    // holds the operands from this index on. After an early stop it is only the place where the
    // scan ended.
    state.first_operand = optind;
    // Done after the scan so that it does not matter whether -j stands before or after the options
    // it excludes.
    if (state.exit_status != 255 && !state.usage_error) refuseBesideRequest(state);
    if (state.exit_status == 255) return -1;
    // The password is fetched only when -C was given and BXR_MAST is in the environment; its value
    // does not matter, only that it is set.
    if (getenv("BXR_MAST") != nullptr && state.decrypt_password) takeHandedOverPassword();
    // The local encryption settings apply only to a run with neither BXR_MAST nor a request file.
    if (getenv("BXR_MAST") == nullptr && state.request_path.empty()) {
        bool overTheWire = false;
        char *level = nullptr;
        bool read = true;
        try {
            libappcommon::readEncryptionSettings(overTheWire, level);
        } catch (const errfailure &) { // settings not read leave the default encryption
            read = false;
        }
        if (read && overTheWire) {
            set_recover_attr("ENCRYPT_USING_DEFAULT_VALUES", "FALSE");
            set_recover_attr("ENCRYPTION_STRENGTH", level != nullptr ? level : "");
            msg_print(0, 0, 1, "Encryption over wire is enabled with encryption strength: '%s'.\n",
                      STX_KIND_TEXT, level != nullptr ? level : "");
        }
        // Frees the text on every path, also when the reader threw after allocating it; freeing
        // null does nothing.
        free(level);
    }
    // A usage error without exit status 255 gets this far, so the password and encryption steps
    // above have run before -1 is returned.
    return state.usage_error ? -1 : 0;
}

void print_recover_usage_hint(const char *program)
{
    msg_print_help(186589, "Usage: %s [OPTION]... STRING\nEnter '%s --help' for more information.\n",
                   STX_KIND_TEXT, program, STX_KIND_TEXT, program);
    fflush(stdout);
}

void print_help()
{
    std::string name = progname();
    // Texts are passed as pairs, STX_KIND_TEXT followed by the string, so one "%s" in the format
    // takes two arguments. An added placeholder needs both.
    msg_print_help(186123, "Usage: %s [OPTION]... STRING\n", STX_KIND_TEXT, name.c_str());
    msg_print_help(186124, "STRING can be a file path string, key=value string, or a flag string.\n\n");
    msg_print_help(
        199336,
        "-c  <client> \t\t\t\t\tSpecifies the client index name, such as a hostname or clustername.\n");
    msg_print_help(
        199337,
        "-d  <destination> \t\t\t\tSpecifies the destination directory into which files are recovered. "
        "Combined with -I, specifies the file level recovery.\n");
    msg_print_help(199338, "-h  [<key>=<value>]\n");
    msg_print_help(203618, "\t%s=hostname \t\tData target hostname is mandatory.\n", STX_KIND_TEXT,
                   "DFA_SI_ZQ_HOST");
    msg_print_help(203619, "\t%s=username \t\tData target username is mandatory.\n", STX_KIND_TEXT,
                   "DFA_SI_ZQ_USER");
    msg_print_help(186140, "\t%s=device_path \t\tA device path is mandatory.\n", STX_KIND_TEXT,
                   "DFA_SI_DEVICE_PATH");
    // The default path is looked up when the help is printed, so the text shows this
    // installation's folder, or nothing in its place when none is found.
    const char *store = find_fwdquoralinkkeycofferdir();
    msg_print_help(
        202143,
        "\t%s=keycoffer_path \tIf credentials were not added in the default keycoffer path, a keycoffer "
        "path is mandatory. Default keycoffer path is %s.\n",
        STX_KIND_TEXT, "DFA_SI_ZQ_KEYCOFFER_PATH", STX_KIND_TEXT, store != nullptr ? store : "");
    msg_print_help(
        187267,
        "\t%s=TRUE|FALSE \tSpecifies whether to compress the data transfer. The TRUE setting specifies the "
        "compressed data transfer. The default value is FALSE.\n",
        STX_KIND_TEXT, "QUORALINK_COMPRESSED_RESTORE");
    msg_print_help(186128, "-i  [nNoOrRyY]\n");
    msg_print_help(
        186582,
        "\tN or n \t\t\t\t\tSpecifies to discard (do not overwrite) identical files during recovery.\n");
    msg_print_help(
        186583,
        "\tO or o \t\t\t\t\tSpecifies to overwrite, but if the file is locked, not overwrite at reboot.\n");
    msg_print_help(186584, "\tR or r \t\t\t\t\tSpecifies to rename if the recovered file is identical.\n");
    msg_print_help(186585,
                   "\tY or y \t\t\t\t\tSpecifies to overwrite and replace at reboot if file is locked.\n");
    msg_print_help(
        0, "\tWithout -i, N applies: an entry already at the destination is kept and the recovered one "
           "is written beside it under a new name.\n");
    msg_print_help(
        199339, "-I  <filename> \t\t\t\t\tSpecifies the file from which to extract the restored file names. "
                "Combined with -d, specifies the file level recovery.\n");
    msg_print_help(0,
                   "\tEach line is one path as the backup holds it, every byte kept ('\\' and a carriage "
                   "return are part of the name); only the line feed ends it, so a name holding a line feed "
                   "cannot be listed (restore its folder, or the whole backup). A path the backup does not "
                   "hold is named and the recovery ends with errors.\n");
    // The option takes a mounted volume, never a folder: the volume is written whole.
    msg_print_help(
        0, "-r  <volume>   \t\t\t\t\tSpecifies the mounted local volume, by its mount point such as /data, "
           "onto which a block-based backup is recovered: the volume is unmounted, written whole and mounted "
           "again. A file-based backup is recovered whole into an existing folder. Without -i Y the "
           "overwrite is asked on the terminal, and refused where none can be asked.\n");
    msg_print_help(
        199341, "-S  <backup>  \t\t\t\t\tSpecifies the backup ID that will be used to perform recovery.\n");
    msg_print_help(199342,
                   "-g            \t\t\t\t\tSpecifies to discard upward folder hierarchy during file level "
                   "recovery.\n");
    // The variable names come from the constants of the credential code, so the help stays correct
    // if they change there.
    msg_print_help(
        0,
        "\nThe data target password comes from the environment: %s=password, or %s=n to read its first line "
        "from the open descriptor n; without either, from the credential store.\n",
        STX_KIND_TEXT, KC_PASSWORD_ENV, STX_KIND_TEXT, KC_PASSWORD_FD_ENV);
    fflush(stdout);
}
