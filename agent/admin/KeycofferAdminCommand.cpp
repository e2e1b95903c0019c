// The keycoffer command: options, hidden entry, query, set and remove.
#include "agent/admin/KeycofferAdminCommand.h"

#include "agent/backup/catalogue/FwdbConnection.h"
#include "agent/controller/KeycofferSecrets.h"
#include "agent/controller/ModuleUtils.h"
#include "agent/controller/RegistrationParms.h"
#include "agentbase/appcommon/JSONFile.h"
#include "agentbase/appcommon/appSettings.h"
#include "agentbase/appcommon/logger.h"
#include "agentbase/keycoffer/kcbinding.h"
#include "bxr/lib/bxrdirs.h"
#include "bxr/lib/rap/rapcrypt.h"
#include "bxr/lib/resdb/serverhost.h"
#include "liblocal/kp_encoding.h"
#include "liblocal/kp_file.h"
#include "liblocal/kp_funcname.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_string.h"
#include "liblocal/kp_structext.h"
#include "quillet/base/errfailure.h"

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <fstream>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <termios.h>
#include <unistd.h>
#include <wchar.h>

namespace po = boost::program_options;
namespace pt = boost::property_tree;

namespace
{
const size_t EntrySize = 1024;

// One hidden line, then the line end the terminal did not echo.
void read_entry(char *buf)
{
    if (read_password_line(buf, EntrySize) < 0) buf[0] = '\0';
    if (isatty(0)) tcflush(0, TCIFLUSH);
    msg_print_help(4690, "%s\n", STX_KIND_TEXT, "");
    fflush(stdout);
}

void message(int number, const char *text)
{
    msg_print_help(number, "%s", STX_KIND_TEXT, text);
    fflush(stdout);
}

// On standard output and in the message log.
void announce(const char *form, const char *host, const char *user)
{
    msg_print_help(0, form, STX_KIND_TEXT, host, STX_KIND_TEXT, user);
    msg_print(0, 50000, MSG_DEST_LOG, form, STX_KIND_TEXT, host, STX_KIND_TEXT, user);
}

// Zeroes a password copy the parameter list handed out, and frees it.
struct SecretCopy {
    char *text = nullptr;
    ~SecretCopy()
    {
        if (text != nullptr) {
            explicit_bzero(text, strlen(text));
            free(text);
        }
    }
};

pt::ptree settings_entry(const std::string &host, const std::string &device, const std::string &user)
{
    pt::ptree entry;
    entry.put("zqHostName", host);
    entry.put("devicePath", trim_right_slashes(device));
    entry.put("fcEnabled", "false");
    entry.put("fcServiceName", "");
    entry.put("zqUser", user);
    entry.put("type", "primary");
    entry.put("protocol", "quoralink");
    return entry;
}

// The process logger's module-library handle, or null without a log file.
qvb_logger_t *process_logger()
{
    return libappcommon::logger::exists() ? libappcommon::logger::handle() : nullptr;
}

// One login to the storage unit with password (clear); why gets the appliance's answer.
// The embedded appliance stand-in makes the appliance this login names, and no other:
// a mistyped name in a later run is an unknown host there, as on a network.
bool appliance_accepts(const std::string &host, const std::string &user, const std::string &unit,
                       const char *password, std::string &why)
{
    std::string scrambled = password != nullptr ? password : "";
    setrapcryptkey(rap_default_key());
    rap_crypt_single(&scrambled[0]);
    DataTargetStructure dt;
    dt.host = host;
    dt.user = user;
    dt.password = scrambled;
    wipe_string(scrambled);
    dt.devicePath = unit;
    const char *own = bxr_getserverhost();
    dt.tag = own != nullptr && *own != '\0' ? own : "keladmin";
    FwdbConnection *connection = nullptr;
    setenv("ZQPSTUB_MAKE_APPLIANCE", host.c_str(), 1);
    try {
        connection = create_data_target_connection(&dt);
    } catch (const errfailure &x) {
        why = trim_right_slashes(errToString(x.info()), "\n. ") + ".";
    }
    unsetenv("ZQPSTUB_MAKE_APPLIANCE");
    wipe_string(dt.password);
    if (connection == nullptr) return false;
    close_data_target_connection(connection);
    delete connection;
    return true;
}

std::string install_folder()
{
    const char *root = find_bxrdir();
    return root != nullptr ? root : "";
}
} // namespace

KeycofferAdminCommand::KeycofferAdminCommand(int argc, char **argv) : argc_(argc), argv_(argv)
{
    memset(&record_, 0, sizeof record_);
}

KeycofferAdminCommand::~KeycofferAdminCommand()
{
    qvb_parms_list_free(parms_);
}

void KeycofferAdminCommand::usage()
{
    libappcommon::scopeTrace trace(KP_FUNC);
    print_text("usage: keladmin keycoffer [options] \n");
    print_text("Example: keladmin keycoffer -<set | remove> [options]\n");
    print_text("Example: keladmin keycoffer -help\n");
    print_text("Example: keladmin keycoffer -query\n");
    print_text(
        "Example: keladmin keycoffer -set -d=<Veltrane ZQ system> -u=<storage unit username> -s=<storage "
        "unit path> [-l=<keycoffer path>] \n");
    print_text("-l=<keycoffer path> is an optional parameter, if not provided default path will be used \n");
}

void KeycofferAdminCommand::parse()
{
    try {
        po::options_description desc;
        desc.add_options()("help", "")("set", "")("remove", "")("query", "")(
            "d", po::value<std::string>(), "")("u", po::value<std::string>(), "")(
            "s", po::value<std::string>(), "")("l", po::value<std::string>(), "");
        parse_admin_options(argc_, argv_, desc, options_);
        if (options_.count("help")) {
            mode_ = KeycofferHelp;
            return;
        }
        bool counted = argc_ == 3 || (argc_ > 5 && strcasecmp(argv_[1], "keycoffer") == 0);
        if (!counted) throw MyException("Invalid parameter added in keycoffer admin command");
        bool all = options_.count("d") && options_.count("u") && options_.count("s");
        if (options_.count("set")) {
            if (!all) throw MyException("Missing arguments for Keycoffer -set sub command");
            mode_ = Set;
        } else if (options_.count("remove")) {
            if (!all) throw MyException("Missing arguments for Keycoffer -remove sub command");
            mode_ = Remove;
        } else if (options_.count("query")) {
            mode_ = Query;
        } else {
            throw MyException("Invalid Keycoffer sub command argument");
        }
    } catch (const std::exception &e) {
        print_text(std::string("Error occured during parsing keycoffer sub command: ") + e.what() + "\n");
        usage();
        throw;
    }
}

void KeycofferAdminCommand::execute()
{
    // The store and the settings naming it are root's: an ordinary user is told
    // so before a password is asked for.
    if (mode_ == Set || mode_ == Remove || mode_ == Query) {
        int use = mode_ == Query ? R_OK | X_OK : R_OK | W_OK | X_OK;
        const char *own = find_keycofferdir();
        refuse_unusable_folder(mode_ == Query ? (own != nullptr ? own : "") : store_folder(), use);
        if (mode_ == Query || !options_.count("l"))
            refuse_unusable_folder(install_folder() + "/settings", use);
    }
    switch (mode_) {
    case Set:
        keycoffer_set();
        break;
    case Remove:
        keycoffer_remove();
        break;
    case Query:
        keycoffer_query();
        break;
    default:
        usage();
        break;
    }
}

bool KeycofferAdminCommand::read_hidden_password(char *buf, size_t size, int confirm)
{
    fflush(stdout);
    char first[EntrySize], second[EntrySize];
    bool accepted = false;
    for (int attempt = 1; attempt <= 3 && !accepted; attempt++) {
        memset(first, 0, sizeof first);
        memset(second, 0, sizeof second);
        read_entry(first);
        const char *failure = nullptr;
        int number = 0;
        if (first[0] != '\0' && is_ascii_string(first)) {
            if (!confirm) {
                accepted = true;
            } else {
                message(186441, "Type again to confirm:  ");
                read_entry(second);
                wchar_t a[EntrySize], b[EntrySize];
                size_t na = 0, nb = 0;
                kp_utf8s_to_wcs(a, first, EntrySize, &na);
                kp_utf8s_to_wcs(b, second, EntrySize, &nb);
                accepted = wcscmp(a, b) == 0;
                explicit_bzero(a, sizeof a);
                explicit_bzero(b, sizeof b);
                if (!accepted) {
                    failure = "Provided values do not match.\nType again: ";
                    number = 171400;
                }
            }
        } else {
            failure = "Invalid value was detected.\nType again: ";
            number = 171398;
        }
        if (!accepted && attempt < 3) message(number, failure);
    }
    if (accepted && buf != nullptr && size > 0) kp_strlcpy(buf, first, size);
    explicit_bzero(first, sizeof first);
    explicit_bzero(second, sizeof second);
    return accepted && buf != nullptr && size > 0;
}

std::vector<CredentialRow> KeycofferAdminCommand::read_credential_rows(std::istream &in)
{
    pt::ptree tree;
    pt::read_xml(in, tree, pt::xml_parser::trim_whitespace);
    std::vector<CredentialRow> rows;
    for (const auto &child : tree.get_child("settings").get_child("credentials")) {
        CredentialRow row;
        row.host = child.second.get<std::string>("zqHostName");
        row.devicePath = child.second.get<std::string>("devicePath");
        row.user = child.second.get<std::string>("zqUser");
        row.type = child.second.get<std::string>("type");
        rows.push_back(row);
    }
    return rows;
}

void KeycofferAdminCommand::measure_credential_rows(const std::vector<CredentialRow> &rows, int widths[3])
{
    widths[0] = widths[1] = widths[2] = 16;
    for (const CredentialRow &r : rows) {
        if (widths[0] < (int)r.user.size()) widths[0] = (int)r.user.size() + 2;
        if (widths[1] < (int)r.devicePath.size()) widths[1] = (int)r.devicePath.size() + 2;
        if (widths[2] < (int)r.host.size()) widths[2] = (int)r.host.size() + 2;
    }
}

void KeycofferAdminCommand::keycoffer_query()
{
    try {
        std::string path = install_folder() + "/" + "settings" + "/" + ".app.settings";
        if (kp_access(path.c_str(), F_OK) != 0) throw MyException(".app.settings file does not exist.");
        std::ifstream in(path);
        if (!in) throw MyException(".app.settings file cannot be read.");
        rows_ = read_credential_rows(in);
        int widths[3];
        measure_credential_rows(rows_, widths);
        bool header = false;
        for (const CredentialRow &r : rows_) {
            std::string password;
            if (!get_password_from_keycoffer(password, r.host, r.user, r.devicePath, "")) continue;
            wipe_string(password);
            if (!header) {
                printf("%-*s%-*s%-*s%-*s\n", widths[2], "ZQ_IP", widths[1], "Storage Unit", widths[0],
                       "ZQ_USERNAME", 16, "ZQ_Config_Type");
                header = true;
            }
            printf("%-*s%-*s%-*s%-*s\n", widths[2], r.host.c_str(), widths[1], r.devicePath.c_str(),
                   widths[0], r.user.c_str(), 16, r.type.c_str());
            fflush(stdout);
        }
    } catch (const std::exception &e) {
        print_text(std::string("Error occured during execution of Keycoffer query command: ") + e.what() +
                   "\n");
        throw;
    }
}

void KeycofferAdminCommand::init_parameter_list()
{
    qvb_parms_list_free(parms_);
    parms_ = qvb_parms_list_create(process_logger(), 0);
    if (parms_ == nullptr) throw MyException("Unable to create the parameter list.");
    if (qvb_err_t *e = qvb_parms_list_init(parms_, zqam_registration_parm_defs)) {
        qvb_err_free(e);
        throw MyException("Unable to initialize the parameter list.");
    }
}

std::string KeycofferAdminCommand::store_folder() const
{
    if (options_.count("l")) return options_["l"].as<std::string>();
    const char *dir = find_keycofferdir();
    return dir != nullptr ? dir : "";
}

void KeycofferAdminCommand::set_registration_field(const std::string &key, const std::string &value)
{
    const char *k = key.c_str();
    if (strcasecmp(k, "zqUser") == 0)
        kp_strlcpy(record_.user, value.c_str(), sizeof record_.user);
    else if (strcasecmp(k, "zqHostName") == 0)
        kp_strlcpy(record_.deviceHost, value.c_str(), sizeof record_.deviceHost);
    else if (strcasecmp(k, "devicePath") == 0)
        kp_strlcpy(record_.devicePath, value.c_str(), sizeof record_.devicePath);
    else if (strcasecmp(k, "fcServiceName") == 0)
        kp_strlcpy(record_.fcServiceName, value.c_str(), sizeof record_.fcServiceName);
    else if (strcasecmp(k, "fcEnabled") == 0)
        record_.fcEnabled = 0;
}

void KeycofferAdminCommand::fill_request(const char *password, const std::string &folder)
{
    struct {
        const char *settingsKey, *requestKey;
        std::string value;
    } rows[] = {
        {"zqUser", "QUORALINK_USER", options_["u"].as<std::string>()},
        {"zqUserPwd", "QUORALINK_PASSWORD", password != nullptr ? password : ""},
        {"zqHostName", "DEVICE_HOST", options_["d"].as<std::string>()},
        {"devicePath", "DEVICE_PATH", storage_unit_path(options_["s"].as<std::string>())},
        {"fcEnabled", "QUORALINK_FC", "false"},
        {"fcServiceName", "DEVICE_FC_SERVICE", ""},
        {"keycofferPath", "KEYCOFFER_PATH", folder},
    };
    for (auto &r : rows) {
        bool secret = strcmp(r.settingsKey, "zqUserPwd") == 0;
        if (secret && password == nullptr) continue;
        qvb_err_t *e = qvb_parms_list_set(parms_, r.requestKey, r.value.c_str(), 0);
        if (secret) wipe_string(r.value);
        if (e != nullptr) {
            std::string text = e->message != nullptr ? errToString(e->message) : std::string("Empty error.");
            qvb_err_free(e);
            throw MyException(text);
        }
        if (!secret) set_registration_field(r.settingsKey, r.value);
    }
}

void KeycofferAdminCommand::keycoffer_set()
{
    attrlist attrs = nullptr;
    try {
        // A store that cannot be bound is named before the password is asked for, not after.
        keycoffer_init_param *probe =
            static_cast<keycoffer_init_param *>(calloc(1, sizeof(keycoffer_init_param)));
        if (probe == nullptr)
            throw MyException(std::string("Unable to bind the keycoffer: ") + strerror(errno));
        try {
            errfailure::raise(libzq_keycoffer_initialize(nullptr, &probe, 0));
        } catch (const errfailure &x) {
            free(probe);
            throw MyException(errToString(x.info()));
        }
        libzq_keycoffer_destroy(probe);
        print_prompt("Enter password: ");
        char entered[1024];
        bool ok = read_hidden_password(entered, sizeof entered, 1);
        if (!ok) {
            explicit_bzero(entered, sizeof entered);
            throw MyException("Invalid password was provided.\n");
        }
        init_parameter_list();
        kind_ = 1;
        secondary_ = 0;
        configType_ = "primary";
        std::string folder = store_folder();
        kp_strlcpy(record_.keycofferPath, folder.c_str(), sizeof record_.keycofferPath);
        try {
            fill_request(entered, folder);
        } catch (...) { // the passphrase is wiped whatever was thrown, then it goes on up
            explicit_bzero(entered, sizeof entered);
            throw;
        }
        explicit_bzero(entered, sizeof entered);
        int fc = 0, nothing = 0;
        try {
            read_registration_parms(process_logger(), secondary_, kind_, &fc, &nothing, &attrs, parms_);
        } catch (const errfailure &x) {
            throw MyException(errToString(x.info()));
        }
        SecretCopy copy;
        if (qvb_err_t *e = qvb_parms_list_get_string(parms_, "QUORALINK_PASSWORD", &copy.text)) {
            qvb_err_free(e);
            throw MyException("Invalid password was provided.\n");
        }
        // The store may wipe what it is given: the login below tries a copy of its own.
        SecretCopy tried;
        tried.text = strdup(copy.text != nullptr ? copy.text : "");
        try {
            zqam_store_keycoffer_secrets(process_logger(), attrs, copy.text, kind_, secondary_);
        } catch (const errfailure &x) {
            throw MyException(errToString(x.info()));
        }
        announce("Device host '%s' for Quoralink user '%s' has been added in the keycoffer.\n",
                 record_.deviceHost, record_.user);
        fflush(stdout);
        // Stored as the command promises; a password the appliance refuses is said at once,
        // not at the first backup.
        std::string why;
        if (!appliance_accepts(options_["d"].as<std::string>(), options_["u"].as<std::string>(),
                               storage_unit_path(options_["s"].as<std::string>()), tried.text, why))
            print_text("Warning: logging in to '" + options_["d"].as<std::string>() + "' as '" +
                       options_["u"].as<std::string>() + "' with this password failed: " + why +
                       "\nThe password was stored as typed; run keladmin keycoffer -set again with the "
                       "right one.\n");
        attrlist_free(attrs);
        attrs = nullptr;
        if (!options_.count("l")) {
            pt::ptree entry = settings_entry(options_["d"].as<std::string>(),
                                             storage_unit_path(options_["s"].as<std::string>()),
                                             options_["u"].as<std::string>());
            libappcommon::appSettings settings(install_folder());
            settings.addCredential(entry);
        }
    } catch (const std::exception &e) {
        attrlist_free(attrs);
        print_text(std::string("Error occured during execution of Keycoffer set command: ") + e.what() +
                   "\n");
        throw;
    }
}

void KeycofferAdminCommand::keycoffer_remove()
{
    attrlist attrs = nullptr;
    try {
        init_parameter_list();
        std::string host = options_["d"].as<std::string>();
        std::string user = options_["u"].as<std::string>();
        kind_ = 1;
        secondary_ = 0;
        configType_ = "primary";
        std::string folder = store_folder();
        kp_strlcpy(record_.keycofferPath, folder.c_str(), sizeof record_.keycofferPath);
        msg_print_help(0,
                       "Continue with the removal of the device host '%s' for Quoralink user '%s' from the "
                       "keycoffer? [y/n]: ",
                       STX_KIND_TEXT, host.c_str(), STX_KIND_TEXT, user.c_str());
        fflush(stdout);
        if (get_user_confirmation(process_logger()) != 1)
            throw MyException("Confirmation for the removal of the device host '" + host +
                              "' was not provided.\n");
        fill_request(nullptr, folder);
        int fc = 0, nothing = 0;
        try {
            read_registration_parms(process_logger(), secondary_, kind_, &fc, &nothing, &attrs, parms_);
        } catch (const errfailure &x) {
            throw MyException(errToString(x.info()));
        }
        try {
            zqam_delete_keycoffer_secrets(process_logger(), attrs, kind_, secondary_);
        } catch (const errfailure &x) {
            throw MyException(errToString(x.info()));
        }
        announce("Device host '%s' for Quoralink user '%s' has been removed from the keycoffer.\n",
                 record_.deviceHost, record_.user);
        fflush(stdout);
        attrlist_free(attrs);
        attrs = nullptr;
        if (!options_.count("l")) {
            pt::ptree entry = settings_entry(host, storage_unit_path(options_["s"].as<std::string>()), user);
            libappcommon::appSettings settings(install_folder());
            settings.removeCredential(entry);
        }
    } catch (const std::exception &e) {
        attrlist_free(attrs);
        print_text(std::string("Error occured during execution of Keycoffer remove command: ") + e.what() +
                   "\n");
        throw;
    }
}
