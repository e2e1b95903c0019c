// kelrecover's entry: start-up, the two passes over the -h pairs, the
// data-target check and the hand-over to the recover run.
#include "agent/recover/RecoverEntry.h"

#include "agent/backup/bbcapture/WriteTracker.h"
#include "agent/backup/main/AgentUtilities.h"
#include "agent/backup/main/ErrorAlert.h"
#include "agent/recover/RecoverAgentBus.h"
#include "agent/recover/RecoverCommandLine.h"
#include "agent/recover/RecoverRun.h"
#include "agent/recover/RecoverUtilities.h"
#include "agent/recover/RunIdentity.h"
#include "agentbase/agentbus/progress.h"
#include "agentbase/keycoffer/kcpassword.h"
#include "bxr/browser/browselist.h"
#include "bxr/browser/indexbrowse.h"
#include "bxr/browser/recoverattrs.h"
#include "bxr/lib/bxrdirs.h"
#include "bxr/lib/bxrsvr/sessopts.h"
#include "bxr/lib/rap/bxr_auth.h"
#include "bxr/lib/rap/bxr_keysettings.h"
#include "bxr/lib/rap/rapcrypt.h"
#include "bxr/lib/resdb/setidentity.h"
#include "liblocal/debug.h"
#include "liblocal/kp_base64.h"
#include "liblocal/kp_dbgintr.h"
#include "liblocal/kp_format.h"
#include "liblocal/kp_locale.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_path.h"
#include "liblocal/kp_structext.h"
#include "liblocal/kpinit.h"
#include "quillet/base/errfailure.h"

#include <algorithm>
#include <errno.h>
#include <getopt.h>
#include <limits.h>
#include <openssl/crypto.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <unistd.h>

namespace
{

// The service keys by which the recover client authenticates itself, the
// defaults of the settings RECOVER_SERVICE_KEY and RETRIEVE_SERVICE_KEY.
const unsigned char RECOVER_SERVICE_KEY[32] = {'k', 'e', 'l', 'r', 'e', 'c', 'o', 'v', 'e', 'r', '-',
                                               'f', 'i', 'l', 'e', '-', 'r', 'e', 'c', 'o', 'v', 'e',
                                               'r', '-', 's', 'e', 'r', 'v', 'i', 'c', 'e', '1'};
const unsigned char RETRIEVE_SERVICE_KEY[32] = {'k', 'e', 'l', 'r', 'e', 'c', 'o', 'v', 'e', 'r', '-',
                                                'a', 'r', 'c', 'h', 'i', 'v', 'e', '-', 'r', 'e', 't',
                                                'r', 'i', 'e', 'v', 'e', '-', 'k', 'e', 'y', '1'};

struct rename_row {
    const char *given;
    const char *written;
};

const rename_row RENAMES[] = {
    {"DFA_SI", "BXR_DFA_SI"},
    {"DFA_SI_DEVICE_PATH", "BXR_DFA_SI_DEVICE_PATH"},
    {"DFA_SI_ZQ_KEYCOFFER_PATH", "BXR_DFA_SI_ZQ_KEYCOFFER_PATH"},
    {"DFA_SI_SSID", "BXR_DFA_SI_SSID"},
    {"DFA_SI_ZQTAG", "BXR_DFA_SI_ZQTAG"},
    {"DFA_SI_USE_ZQ", "BXR_DFA_SI_USE_ZQ"},
    {"DFA_SI_ZQ_HOST", "BXR_DFA_SI_ZQ_HOST"},
    {"DFA_SI_ZQ_USER", "BXR_DFA_SI_ZQ_USER"},
    {"DFA_SI_ZQ_PASSWORD", "BXR_DFA_SI_ZQ_PASSWORD"},
    {"BXR_DFA_SI_ZQ_PASSWORD", "BXR_DFA_SI_ZQ_PASSWORD"},
    {"DFA_SI_ZQ_CERT_LOC", "BXR_DFA_SI_ZQ_CERT_LOC"},
    {"DFA_SI_DR_SSRONLY", "BXR_DFA_SI_DR_SSRONLY"},
    {"DFA_SI_DR_P2V", "BXR_DFA_SI_DR_P2V"},
    {"DFA_SI_EXCLUDE_NON_CRITICAL_DYNAMIC_DISK", "BXR_DFA_SI_DR_EXCLUDE_NON_CRITICAL_DYNAMIC_DISK"},
    {"DFA_SI_DR_PATCH_REG_PATH", "BXR_DFA_SI_DR_PATCH_REG_PATH"},
    {"DFA_SI_DR_INJECT_DRIVERS", "BXR_DFA_SI_DR_INJECT_DRIVERS"},
    {"DFA_SI_DR_TARGET_DISK", "BXR_DFA_SI_DR_TARGET_DISK"},
};

void on_quit_signal(int)
{
    Quit = 1;
}

// Stars over text, its length kept.
void star_out(char *text)
{
    for (; text != nullptr && *text != 0; text++)
        *text = '*';
}

// Whether the -h pair's name is the appliance password's.
bool is_password_pair(const char *arg)
{
    const char *equals = strchr(arg, '=');
    if (equals == nullptr) return false;
    std::string name(arg, (size_t)(equals - arg));
    return name.find("DFA_SI_ZQ_PASSWORD") != std::string::npos;
}

// The recover attribute of a second-pass key, with its side effects.
struct entry_flags {
    bool host_given = false, path_given = false, user_given = false, patch_path_given = false;
    std::string host, path;
};

// Turns the password value back into its clear form in place.
void make_password_readable(char *value)
{
    const char *mast = getenv("BXR_MAST");
    if (mast != nullptr && strcmp(mast, "winpe_bq_support") != 0 && strcmp(mast, "OSSR") != 0) {
        base64_dec(value, nullptr);
        return;
    }
    // A user who typed the password (or its Base64) here would only read
    // "invalid username or password": the line says what the pair is here.
    if (mast == nullptr)
        msg_print(0, 51000, 2,
                  "Warning: the -h DFA_SI_ZQ_PASSWORD pair is taken in Base64 only in a run the managing "
                  "service starts (BXR_MAST set); here it is read as the password's stored cipher form. "
                  "Otherwise the password comes from the credential store: the keycoffer file "
                  "-h DFA_SI_ZQ_KEYCOFFER_PATH=<file> names, or the agent's default one.\n");
    char key[KP_RAPKEY_MAX + 1] = {};
    try {
        errfailure::raise(bxr_rap_crypt_key(key));
    } catch (const errfailure &x) {
        msg_print(38008, x.info()->code, 2, "%s\n", STX_KIND_TEXT, error_text(x));
        snprintf(key, sizeof key, "%s", rap_default_key());
    }
    setrapcryptkey(key);
    OPENSSL_cleanse(key, sizeof key);
    rap_crypt_single(value);
}

void second_pass_pair(char *arg, entry_flags &f)
{
    char *name = nullptr, *value = nullptr;
    if (!parse_attr_assignment(arg, &name, &value)) return;
    std::string n = name;
    if (n == "BXR_DFA_SI_ZQ_HOST") {
        f.host_given = true;
        f.host = value;
    } else if (n == "BXR_DFA_SI_DEVICE_PATH") {
        f.path_given = true;
        f.path = value;
    } else if (n == "BXR_DFA_SI_ZQ_USER") {
        f.user_given = true;
    } else if (n == "BXR_DFA_SI_DR_PATCH_REG_PATH") {
        f.patch_path_given = true;
    } else if (n == "BXR_DFA_SI_ZQ_PASSWORD") {
        make_password_readable(value);
        set_recover_attr(n.c_str(), value);
        // The clear password lives in the recover attributes alone: the
        // argument buffer keeps stars, which the recover run's pass skips.
        if (char *equals = strchr(arg, '=')) star_out(equals + 1);
        OPENSSL_cleanse(value, strlen(value));
        free(name);
        free(value);
        return;
    } else if (n != "BXR_DFA_SI_ZQTAG" && n != "BXR_DFA_SI_ZQ_KEYCOFFER_PATH" &&
               n != "BXR_DFA_SI_ZQ_CERT_LOC") {
        free(name);
        free(value);
        return;
    }
    set_recover_attr(n.c_str(), value);
    free(name);
    free(value);
}

// Publishes the failure of the input step with the entry's alert.
void publish_entry_failure(const ErrorAlert &alert)
{
    publish_input_step("STEP_FAILED", &alert);
}

void alert_with_object(ErrorAlert &alert, const char *object)
{
    set_error_alert_code("ARF0018", &alert);
    set_error_alert_argument("objectName", object, &alert);
    write_error_alert_file(&alert);
}

} // namespace

const char *rewritten_pair_name(const char *name)
{
    for (const rename_row &r : RENAMES)
        if (strcmp(name, r.given) == 0) return r.written;
    return name;
}

void hide_argument_secrets(int argc, char **argv)
{
    for (int i = 1; i < argc && argv[i] != nullptr; i++) {
        const char *previous = argv[i - 1];
        if (strcmp(previous, "-h") == 0 && is_password_pair(argv[i])) {
            star_out(strchr(argv[i], '=') + 1);
        } else if (strcmp(previous, "-p") == 0) {
            star_out(argv[i]);
        } else if (strncmp(argv[i], "-p", 2) == 0 && argv[i][2] != 0) {
            star_out(argv[i] + 2);
        }
    }
}

char **rewrite_recover_arguments(int argc, char **argv)
{
    char **copy = (char **)calloc((size_t)argc + 1, sizeof(char *));
    if (copy == nullptr) return nullptr;
    for (int i = 0; i < argc; i++) {
        // Never cut: a shortened destination or list would name another place.
        const size_t size = std::max(RECOVER_ARG_BUFFER, strlen(argv[i]) + 1);
        copy[i] = (char *)calloc(1, size);
        if (copy[i] == nullptr) {
            free_argument_vector(argc, copy);
            return nullptr;
        }
        snprintf(copy[i], size, "%s", argv[i]);
        if (i == 0 || strcmp(argv[i - 1], "-h") != 0) continue;
        char *name = nullptr, *value = nullptr;
        if (!parse_attr_assignment(copy[i], &name, &value)) {
            ErrorAlert alert;
            set_error_alert_code("ARF0016", &alert);
            fill_error_alert_arguments(&alert);
            const char *equals = strchr(argv[i], '=');
            std::string part = equals != nullptr ? std::string(argv[i], (size_t)(equals - argv[i])) : argv[i];
            while (!part.empty() && part.back() == ' ')
                part.pop_back();
            if (!part.empty()) set_error_alert_argument("paraName", part.c_str(), &alert);
            write_error_alert_file(&alert);
            free(name);
            free(value);
            free_argument_vector(argc, copy);
            errfailure::raise(msg_create(198713, 55000, "Attribute name is invalid or missing.\n"));
        }
        std::string pair = std::string(rewritten_pair_name(name)) + "=" + value;
        if (pair.size() + 1 > size) {
            OPENSSL_cleanse(copy[i], strlen(copy[i]));
            free(copy[i]);
            copy[i] = (char *)calloc(1, pair.size() + 1);
            if (copy[i] == nullptr) {
                OPENSSL_cleanse(&pair[0], pair.size());
                free(name);
                free(value);
                free_argument_vector(argc, copy);
                return nullptr;
            }
        }
        snprintf(copy[i], std::max(size, pair.size() + 1), "%s", pair.c_str());
        OPENSSL_cleanse(&pair[0], pair.size());
        OPENSSL_cleanse(value, strlen(value));
        free(name);
        free(value);
    }
    // The copy holds every secret now: the process list no longer needs to show them.
    hide_argument_secrets(argc, argv);
    copy[argc] = nullptr;
    return copy;
}

void add_default_option(int *count, char **source, char **extended, const char *text)
{
    if (count == nullptr || *count < 1 || extended == nullptr)
        errfailure::raise(msg_create(187855, 15000, "Length is invalid or the array is empty.\n"));
    if (extended[0] == nullptr)
        for (int i = 0; i < *count; i++)
            extended[i] = source[i];
    char *flag = (char *)calloc(1, RECOVER_ARG_BUFFER);
    char *pair = (char *)calloc(1, RECOVER_ARG_BUFFER);
    if (flag == nullptr || pair == nullptr) {
        free(flag);
        free(pair);
        errfailure::raise(
            msg_create(187856, 15000, "Unable to allocate memory for adding default option.\n"));
    }
    snprintf(flag, RECOVER_ARG_BUFFER, "-h");
    snprintf(pair, RECOVER_ARG_BUFFER, "%s", text);
    extended[*count] = flag;
    extended[*count + 1] = pair;
    *count += 2;
    extended[*count] = nullptr;
}

void free_argument_vector(int count, char **vector)
{
    if (vector == nullptr) return;
    for (int i = 0; i <= count; i++) {
        if (vector[i] == nullptr) continue;
        OPENSSL_cleanse(vector[i], strlen(vector[i]));
        free(vector[i]);
    }
    free(vector);
}

namespace
{

// The library, the quit flag and the signals that set it.
void start_library_and_quit_signals(int argc, char **argv)
{
    _kpinit("bxr", argc, argv);
    Quit = 0;
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_quit_signal;
    for (int sig : {SIGINT, SIGTERM, SIGPIPE})
        regevent(sig, &action);
}

// The usage hint without arguments, the help when the last one asks for it: true when either
// was the answer.
bool answered_usage_or_help(int argc, char **argv)
{
    if (argc <= 1) {
        print_recover_usage_hint(argv[0]);
        return true;
    }
    if (strcmp(argv[argc - 1], "--help") == 0 || strcmp(argv[argc - 1], "-h") == 0) {
        print_help();
        return true;
    }
    return false;
}

// An ordinary user beside root's agent, whose folders (0700) are root's alone: one line, and
// the run ends before anything reads them. A user whose own folder BXR_DIR_PATH names goes on,
// told first what a restore without root cannot do. True when refused.
bool refuse_ordinary_user()
{
    if (geteuid() == 0) return false;
    bxr_backup_server_type_set(6);
    char line[PATH_MAX + 256];
    for (const char *folder : {find_bxrtmpdir(), find_bxrlogsdir()}) {
        if (bxr_folder_refusal("kelrecover", folder, W_OK | X_OK, line, sizeof line) == 0) continue;
        fprintf(stderr, "%s\n", line);
        return true;
    }
    fprintf(stderr,
            "kelrecover is not run as root: the restore cannot give the entries their recorded owners.\n");
    return false;
}

// The alerts, the recorded command line, the installation kind, the obfuscation key and the
// write-tracking driver.
void load_alerts_and_installation(int argc, char **argv)
{
    load_backup_alert_table();
    set_error_alert_context(nullptr, nullptr, argc, argv);
    bxr_backup_server_type_set(6);
    // The obfuscation key the controller and this program share, from the installation's settings.
    try {
        errfailure::raise(bxr_export_rap_crypt_key());
    } catch (const errfailure &x) {
        msg_print(38008, x.info()->code, 2, "%s\n", STX_KIND_TEXT, error_text(x));
    }
    // A machine without the write-tracking driver reaches its stand-in as kelsave does.
    (void)writetracker_driver_from_setting(nullptr);
}

// The run's identity, the agent bus and the maintenance check: false when the entry ends here.
bool settle_run_identity_and_maintenance(int argc, char **argv)
{
    if (!prepare_run(argc, argv)) return false;
    connect_agent_bus();
    try {
        check_maintenance_mode();
    } catch (const errfailure &x) {
        msg_print(0, 50000, 1, "%s", STX_KIND_TEXT, error_text(x));
        return false;
    }
    return true;
}

// The program's name and origin, and the switches of its children's output.
void set_identity_and_child_output(const char *program)
{
    kp_set_progname(program);
    setidentity(program, "1");
    find_origin(program);
    printby_utf8();
    const char *mast = getenv("BXR_MAST");
    if (getenv("BXR_CATCH_CHILD_STDOUT") != nullptr && mast != nullptr && strcmp(mast, "bxrarchive") == 0)
        print_timestamps(1);
    static char catchChild[] = "BXR_CATCH_CHILD_STDOUT=ON";
    kp_putenv(catchChild);
}

// The recover client and its authentication by the recover (or, under a name holding
// "retrieve", the retrieve) service key.
void start_recover_client(const char *program)
{
    Ls_markchar = '+';
    try {
        errfailure::raise(indexbr_init(program));
    } catch (const errfailure &) { // a browse set-up refused does not end the run
    }
    const char *base = strrchr(program, '/');
    bool retrieve = strstr(base != nullptr ? base + 1 : program, "retrieve") != nullptr;
    unsigned char key[32];
    try {
        errfailure::raise(bxr_key_setting(retrieve ? "RETRIEVE_SERVICE_KEY" : "RECOVER_SERVICE_KEY",
                                          retrieve ? RETRIEVE_SERVICE_KEY : RECOVER_SERVICE_KEY, key,
                                          sizeof key));
    } catch (const errfailure &x) {
        msg_print(38008, x.info()->code, 2, "%s\n", STX_KIND_TEXT, error_text(x));
    }
    krzm_authinit(nullptr, nullptr, retrieve ? 3 : 1, key);
    OPENSSL_cleanse(key, sizeof key);
}

// The first pass: the copy of argv with its pairs rewritten, or null with the failure printed.
char **copy_with_pairs_rewritten(int argc, char **argv)
{
    try {
        if (char **copy = rewrite_recover_arguments(argc, argv)) return copy;
        errfailure::raise(msg_create(187854, 15000, "Unable to allocate memory for option string.\n"));
    } catch (const errfailure &x) {
        msg_print(34245, x.info()->code, 2, "%s", STX_KIND_TEXT, error_text(x));
    }
    return nullptr;
}

// The second pass over the copy: the recover attributes of its -h pairs, and which were given.
entry_flags read_pairs_of_copy(int argc, char **copy)
{
    entry_flags flags;
    optind = 0;
    opterr = 0;
    std::string posix = std::string("+") + RECOVER_OPTION_STRING;
    int letter;
    while ((letter = getopt(argc, copy, posix.c_str())) != -1)
        if (letter == 'h' && optarg != nullptr) second_pass_pair(optarg, flags);
    return flags;
}

// The password of the environment, where no pair gave one; read and removed before anything
// is started that would inherit it. False, its reason printed, when it cannot be read.
bool take_environment_password()
{
    std::string clear, why;
    int given = kc_password_from_environment(clear, why);
    if (given < 0) {
        msg_print(0, 55000, 2, "%s\n", STX_KIND_TEXT, why.c_str());
        return false;
    }
    if (given > 0 && !clear.empty() && get_recover_attr("BXR_DFA_SI_ZQ_PASSWORD") == nullptr)
        set_recover_attr("BXR_DFA_SI_ZQ_PASSWORD", clear.c_str());
    OPENSSL_cleanse(&clear[0], clear.size());
    return true;
}

// The application type, and the host and device path the alerts name.
void record_application_and_alert_context(int argc, char **argv, const entry_flags &flags)
{
    set_recover_attr("BXR_DFA_SI_APP_TYPE", "1");
    set_error_alert_context(flags.host.c_str(), flags.path.c_str(), argc, argv);
}

// Appends the pairs BXR_DFA_SI=TRUE and BXR_DFA_SI_USE_ZQ=TRUE to extended; throws the
// failure of either, its alert written.
void add_data_target_defaults(int *count, char **copy, char **extended, ErrorAlert &alert)
{
    const struct {
        const char *name, *object;
    } defaults[] = {{"BXR_DFA_SI", "BXR_DFA_SI_VAR"}, {"BXR_DFA_SI_USE_ZQ", "BXR_DFA_SI_USE_ZQ_VAR"}};
    for (const auto &d : defaults) {
        std::string text = std::string(d.name) + "=TRUE";
        try {
            add_default_option(count, copy, extended, text.c_str());
        } catch (const errfailure &) {
            alert_with_object(alert, d.object);
            throw;
        }
    }
}

// Throws the failure that names the pairs a server-independent recovery needs, its alert written.
void missing_data_target(ErrorAlert &alert)
{
    set_error_alert_code("ARF0017", &alert);
    fill_error_alert_arguments(&alert);
    write_error_alert_file(&alert);
    errfailure::raise(
        msg_create(203617, 55000,
                   "Data target's hostname, device path and user must be specified with valid values using "
                   "parameters '-h %s=the_hostname', '-h %s=the_path', '-h %s=the_username' respectively "
                   "when performing a server independent recovery.\n",
                   STX_KIND_TEXT, "DFA_SI_ZQ_HOST", STX_KIND_TEXT, "DFA_SI_DEVICE_PATH", STX_KIND_TEXT,
                   "DFA_SI_ZQ_USER"));
}

// Frees the vectors of a failed data-target check: the extended one shares the copy's buffers,
// so only the two it added are its own.
void free_checked_vectors(int argc, char **copy, int count, char **extended)
{
    if (extended != nullptr && extended[0] != nullptr) {
        for (int i = argc; i <= count; i++)
            free(extended[i]);
        free(extended);
    } else {
        free(extended);
    }
    free_argument_vector(argc, copy);
}

// The data-target check: with a patch path, or the host, device path and user given, the copy
// extended by the two default pairs (*count grows by them). Null when the check fails, its
// failure printed and published and both vectors freed.
char **check_data_target_and_add_defaults(int argc, char **copy, const entry_flags &flags, ErrorAlert &alert,
                                          int *count)
{
    char **extended = nullptr;
    try {
        if (flags.patch_path_given || (flags.host_given && flags.path_given && flags.user_given)) {
            extended = (char **)calloc((size_t)argc + 7, sizeof(char *));
            if (extended == nullptr) {
                int err = errno;
                msg_print(186938, 15000 + err, 2, "Unable to allocate memory to perform the task: %s.\n",
                          STX_KIND_TEXT, strerror(err));
                alert_with_object(alert, "BXR_DFA_SI_USE_ZQ_VAR");
                publish_entry_failure(alert);
                free_argument_vector(argc, copy);
                return nullptr;
            }
            add_data_target_defaults(count, copy, extended, alert);
        } else {
            missing_data_target(alert);
        }
    } catch (const errfailure &x) {
        msg_print(38008, x.info()->code, 2, "%s\n", STX_KIND_TEXT, error_text(x));
        publish_entry_failure(alert);
        free_checked_vectors(argc, copy, *count, extended);
        return nullptr;
    }
    return extended;
}

// The hand-over to the recover run, then the catalogue's and the browser's ends; the run's
// status.
int hand_over_to_recover_run(char **copy, int count, char **extended)
{
    optind = 0;
    int status = run_recover(count, extended);
    kp_catclose(nullptr);
    indexbr_entry_done();
    free(copy); // its buffers are the extended vector's now
    free_argument_vector(count, extended);
    return status;
}

} // namespace

int recover_program_main(int argc, char **argv)
{
    start_library_and_quit_signals(argc, argv);
    if (answered_usage_or_help(argc, argv)) return 0;
    if (refuse_ordinary_user()) return 1;
    load_alerts_and_installation(argc, argv);
    ErrorAlert alert;
    if (!settle_run_identity_and_maintenance(argc, argv)) {
        publish_entry_failure(alert);
        return 1;
    }
    set_identity_and_child_output(argv[0]);
    start_recover_client(argv[0]);
    // The first step of the recovery.
    publish_input_step("STEP_STARTED", nullptr);
    char **copy = copy_with_pairs_rewritten(argc, argv);
    if (copy == nullptr) {
        publish_entry_failure(alert);
        return 1;
    }
    entry_flags flags = read_pairs_of_copy(argc, copy);
    if (!take_environment_password()) {
        publish_entry_failure(alert);
        free_argument_vector(argc, copy);
        return 1;
    }
    tell_no_credential_store();
    record_application_and_alert_context(argc, argv, flags);
    int count = argc;
    char **extended = check_data_target_and_add_defaults(argc, copy, flags, alert, &count);
    if (extended == nullptr) return 1;
    return hand_over_to_recover_run(copy, count, extended);
}
