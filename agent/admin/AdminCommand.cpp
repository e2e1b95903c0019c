// keladmin's frame: start-up, factory, dispatch, shared option style and
// the credential look-up.
#include "agent/admin/AdminCommand.h"

#include "agent/admin/BackupAdminCommand.h"
#include "agent/admin/CleanAdminCommand.h"
#include "agent/admin/KeycofferAdminCommand.h"
#include "agent/admin/SyncCommand.h"
#include "agent/backup/main/AgentUtilities.h"
#include "agent/controller/ControllerExceptions.h"
#include "agentbase/appcommon/AgentSettings.h"
#include "agentbase/appcommon/JSONFile.h"
#include "agentbase/appcommon/ReportedFailure.h"
#include "agentbase/appcommon/logger.h"
#include "agentbase/keycoffer/kcsecrets.h"
#include "bxr/lib/bxrdirs.h"
#include "bxr/lib/rap/bxr_keysettings.h"
#include "liblocal//debug.h"
#include "liblocal/kp_file.h"
#include "liblocal/kp_format.h"
#include "liblocal/kp_funcname.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_path.h"
#include "liblocal/kp_structext.h"
#include "liblocal/kp_thread.h"
#include "liblocal/kpinit.h"
#include "quillet/base/errfailure.h"

#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>
#include <vector>

namespace po = boost::program_options;

namespace
{
bool debugFlag = false;
const char *programOrigin = nullptr; // kept for the library's own look-ups

template <class T> std::shared_ptr<AdminCommand> make(const char *name, int argc, char **argv)
{
    libappcommon::traceEnter(name);
    std::shared_ptr<AdminCommand> cmd = std::make_shared<T>(argc, argv);
    libappcommon::traceExit(name);
    return cmd;
}

bool same_word(const std::string &a, const char *b)
{
    size_t n = strlen(b);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; i++)
        if (toupper((unsigned char)a[i]) != toupper((unsigned char)b[i])) return false;
    return true;
}
// Whether name is exactly one of desc's long or one-letter names, ignoring case.
bool known_option(const po::options_description &desc, const std::string &name)
{
    if (name.empty()) return false;
    for (const auto &o : desc.options()) {
        if (strcasecmp(o->long_name().c_str(), name.c_str()) == 0) return true;
        std::string shortName = o->canonical_display_name(po::command_line_style::allow_dash_for_short);
        if (shortName.size() == 2 && shortName[0] == '-' && name.size() == 1 &&
            toupper((unsigned char)shortName[1]) == toupper((unsigned char)name[0]))
            return true;
    }
    return false;
}
} // namespace

extern "C" const char *get_program_label(void)
{
    return "Fileward Admin";
}

std::shared_ptr<AdminCommand> BackupAdminCommandFactory::create(int argc, char **argv)
{
    return make<BackupAdminCommand>(KP_FUNC, argc, argv);
}
std::shared_ptr<AdminCommand> KeycofferCommandFactory::create(int argc, char **argv)
{
    return make<KeycofferAdminCommand>("KeycofferCommandFactory::create", argc, argv);
}
std::shared_ptr<AdminCommand> SyncCommandFactory::create(int argc, char **argv)
{
    return make<SyncCommand>("SyncCommandFactory::create", argc, argv);
}
std::shared_ptr<AdminCommand> CleanAdminCommandFactory::create(int argc, char **argv)
{
    return make<CleanAdminCommand>(KP_FUNC, argc, argv);
}

std::shared_ptr<AdminCommand> create_admin_command(const std::string &word, int argc, char **argv)
{
    if (same_word(word, "backup")) return BackupAdminCommandFactory::create(argc, argv);
    if (same_word(word, "keycoffer")) return KeycofferCommandFactory::create(argc, argv);
    if (same_word(word, "sync")) return SyncCommandFactory::create(argc, argv);
    if (same_word(word, "clean")) return CleanAdminCommandFactory::create(argc, argv);
    return nullptr;
}

// The words that ask for the main usage.
bool main_help_word(const std::string &word)
{
    return word == "-help" || word == "--help" || word == "-h" || same_word(word, "help");
}

void dispatch_command(int argc, char **argv)
{
    std::string word = argc > 1 && argv[1] != nullptr ? argv[1] : "";
    std::shared_ptr<AdminCommand> cmd = create_admin_command(word, argc, argv);
    if (!cmd) {
        if (main_help_word(word)) {
            print_main_usage();
            return;
        }
        // A mistyped sub-command did nothing: the status must say so.
        print_text("Unknown keladmin command '" + word + "'.\n");
        print_main_usage();
        throw MyException("Unknown keladmin command '" + word + "'.");
    }
    cmd->parse();
    cmd->execute();
}

void print_main_usage()
{
    char name[4096];
    kp_get_progname(name, sizeof name);
    msg_print_help(
        0,
        "usage: %s [options] \n  backup:    Perform backup related admin tasks.\n  keycoffer:   Perform "
        "keycoffer related admin tasks.\n  sync:      Perform record file sync on local and "
        "remote.\n  clean:     Remove stale file based backup metarecs from the local cache.\nExample: %s "
        "backup [options]\n",
        STX_KIND_TEXT, name, STX_KIND_TEXT, name);
}

bool get_password_from_keycoffer(std::string &password, const std::string &host, const std::string &user,
                                 const std::string &device, const std::string &folder)
{
    std::string store = folder;
    if (store.empty()) {
        const char *own = find_bxrkeycofferdir();
        store = own != nullptr ? own : "";
    }
    char *secret = nullptr;
    bool failed = false;
    try {
        errfailure::raise(zq_retrieve_keycoffer_secrets_by_parameters(nullptr, store.c_str(), host.c_str(),
                                                                      device.c_str(), user.c_str(), nullptr,
                                                                      KC_KIND_APPLIANCE, &secret));
    } catch (const std::exception &) { // a copy that cannot be made fails too: the secret is still wiped
        failed = true;
    }
    if (failed || secret == nullptr) {
        print_text("Error retrieving password from keycoffer\n");
        if (secret != nullptr) {
            memset(secret, 0, strlen(secret));
            free(secret);
        }
        return false;
    }
    wipe_string(password);
    password = secret;
    memset(secret, 0, strlen(secret));
    free(secret);
    return true;
}

void parse_admin_options(int argc, char **argv, const po::options_description &desc, po::variables_map &vm)
{
    // Words without a dash go to a hidden positional option and are dropped.
    // The parser would take a value from the next word, and "--" forms are not this program's style.
    // "--help" is help in every sub-command, as "-help" is.
    std::vector<std::string> given;
    for (int i = 0; i < argc; i++)
        given.push_back(argv[i] == nullptr ? "" : strcmp(argv[i], "--help") == 0 ? "-help" : argv[i]);
    std::vector<char *> args;
    for (std::string &w : given)
        args.push_back(&w[0]);
    args.push_back(nullptr);
    argv = args.data();
    for (int i = 1; i < argc; i++) {
        std::string word = argv[i] != nullptr ? argv[i] : "";
        if (word.size() < 2 || word[0] != '-') continue;
        // The parser's messages put the word in by replacing "%...%" marks, and never end on a
        // word that holds one: an unknown option with a "%" is refused here with the same words.
        std::string name = word.substr(0, word.find('='));
        if (word.find('%') != std::string::npos && !known_option(desc, name.substr(1)))
            throw MyException("unrecognised option '" + name + "'");
        if (word[1] == '-') throw po::unknown_option(word);
        if (word.find('=') != std::string::npos) continue;
        const po::option_description *d = desc.find_nothrow(word.substr(1), false, true, true);
        if (d != nullptr && d->semantic()->min_tokens() > 0)
            throw po::invalid_command_line_syntax(po::invalid_command_line_syntax::missing_parameter, word);
    }
    po::options_description all;
    all.add(desc);
    all.add_options()("keladmin-words", po::value<std::vector<std::string>>()->multitoken(), "");
    po::positional_options_description words;
    words.add("keladmin-words", -1);
    int style = po::command_line_style::allow_long_disguise | po::command_line_style::long_allow_adjacent |
                po::command_line_style::allow_short | po::command_line_style::allow_dash_for_short |
                po::command_line_style::short_allow_adjacent | po::command_line_style::case_insensitive;
    po::store(po::command_line_parser(argc, argv).options(all).positional(words).style(style).run(), vm);
    po::notify(vm);
}

void refuse_unusable_folder(const std::string &folder, int mode)
{
    char line[PATH_MAX + 256];
    if (bxr_folder_refusal("keladmin", folder.c_str(), mode, line, sizeof line) == 0) return;
    fprintf(stderr, "%s\n", line);
    throw ReportedFailure(line);
}

// Plain output without the log's time stamp: people and scripts read it alike.
void print_text(const std::string &text)
{
    msg_print_help(0, "%s", STX_KIND_TEXT, text.c_str());
    fflush(stdout);
}

void print_prompt(const std::string &text)
{
    msg_print_help(0, "%s", STX_KIND_TEXT, text.c_str());
    fflush(stdout);
}

std::string storage_unit_path(const std::string &unit)
{
    // An empty value stays empty: the options' check refuses it.
    return unit.empty() ? unit : storage_unit_spelling(unit);
}

std::string trim_right_slashes(const std::string &text, const std::string &set)
{
    size_t end = text.find_last_not_of(set);
    return end == std::string::npos ? std::string() : text.substr(0, end + 1);
}

void wipe_string(std::string &s)
{
    volatile char *p = s.empty() ? nullptr : &s[0];
    for (size_t i = 0; i < s.size(); i++)
        p[i] = 0;
    s.clear();
}

bool keladmin_debug()
{
    return debugFlag;
}

void setup_logging()
{
    const char *tmp = find_bxrtmpdir();
    if (tmp == nullptr || *tmp == '\0') throw logException("Tmp directory could not be located.\n");
    std::string marker = std::string(tmp) + "/.keladmin.debug";
    debugFlag = kp_access(marker.c_str(), F_OK) == 0;
    if (debugFlag) Debug = 9;
    const char *logs = find_bxrlogsdir();
    if (logs == nullptr || *logs == '\0') throw logException("Logs directory could not be located.\n");
    // A first run makes the agent's folders before anything is asked or written.
    try {
        errfailure::raise(bxr_make_run_dirs());
    } catch (const errfailure &x) {
        throw logException((std::string(x.what()) + "\n").c_str());
    }
    try {
        libappcommon::logger::create("keladmin", logs, debugFlag, false, "", false);
    } catch (...) { // whatever create throws, keladmin cannot start without its logger
        throw logException("Failed to create the logger.\n");
    }
    if (libappcommon::logger::exists() && libappcommon::logger::handle() != nullptr)
        qvb_err_free(qvb_logger_add_flags(libappcommon::logger::handle(), nullptr, QVB_LOG_NARROW_MODE));
}

namespace
{

// Whether a sub-command's words ask for its help (its options are matched ignoring case and
// the dashes before them): help makes no folder and opens no log.
bool sub_command_help(int argc, char **argv)
{
    for (int i = 2; i < argc; i++) {
        const char *word = argv[i] == nullptr ? "" : argv[i];
        while (*word == '-')
            word++;
        if (strcasecmp(word, "help") == 0) return true;
    }
    return false;
}

} // namespace

int keladmin_main(int argc, char **argv)
{
    _kpinit("FWD", argc, argv);
    programOrigin = find_origin(argv[0]);
    kp_set_progname(argv[0]);
    // The usage alone, before the agent's folders are made or a log is opened.
    if (argc < 2 || (argc == 2 && argv[1] != nullptr && main_help_word(argv[1]))) {
        print_main_usage();
        return 0;
    }
    int status = 0;
    try {
        printby_utf8();
        bxr_backup_server_type_set(BXR_INST_FWDQUORALINK);
        // The obfuscation key shared with the other programs, for the scrambled passwords.
        // A key not exported does not stop the command.
        try {
            errfailure::raise(bxr_export_rap_crypt_key());
        } catch (const errfailure &) {
        }
        if (const char *wait = getenv("KELADMIN_DEBUG_WAIT")) {
            unsigned long seconds = 0;
            for (const char *p = wait; *p >= '0' && *p <= '9' && seconds < 86400; p++)
                seconds = seconds * 10 + (unsigned long)(*p - '0');
            if (seconds > 0) kp_thread_sleep((unsigned)(seconds * 1000));
        }
        bool help = sub_command_help(argc, argv);
        try {
            if (!help) setup_logging();
        } catch (const std::exception &e) {
            // No log to tell it in: the user reads why, before anything is asked.
            fputs(e.what(), stderr);
            throw;
        }
        std::string auth;
        if (!help) libappcommon::readNewAuthSettings(auth);
        if (!auth.empty()) kp_putenv2(auth.c_str());
        try {
            check_maintenance_mode();
        } catch (const errfailure &x) {
            std::string text = errToString(x.info());
            print_text(text);
            libappcommon::logger::info(text);
            if (!text.empty()) text.erase(text.size() - 1);
            throw logException(text.c_str());
        }
        dispatch_command(argc, argv);
    } catch (const std::exception &) {
        // Reported: each step prints its failure before it throws (setup_logging's on standard error).
        status = -1;
    } catch (...) { // keladmin's edge: any throw ends in status -1, not std::terminate
        fputs("keladmin: ended by an unknown failure.\n", stderr);
        status = -1;
    }
    fflush(stdout);
    libappcommon::logger::reset();
    libappcommon::processLogger.reset();
    return status;
}
