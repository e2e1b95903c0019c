// The sync command: options, the password from the store or the hidden
// prompt, and the catalogue synchronisation over the data-target connection.
#include "agent/admin/SyncCommand.h"

#include "agent/admin/KeycofferAdminCommand.h"
#include "agent/backup/catalogue/FwdbConnection.h"
#include "agent/backup/main/AgentUtilities.h"
#include "agentbase/appcommon/JSONFile.h"
#include "agentbase/appcommon/ReportedFailure.h"
#include "agentbase/appcommon/logger.h"
#include "bxr/lib/bxrdirs.h"
#include "bxr/lib/rap/rapcrypt.h"
#include "bxr/lib/resdb/serverhost.h"
#include "liblocal/kp_funcname.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"
#include "quillet/base/errfailure.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

namespace po = boost::program_options;

namespace
{
// At most 1023 characters, as the record file paths have always been bounded.
std::string bounded(const std::string &path)
{
    return path.size() > 1023 ? path.substr(0, 1023) : path;
}
} // namespace

SyncCommand::SyncCommand(int argc, char **argv) : argc_(argc), argv_(argv) {}

SyncCommand::~SyncCommand()
{
    if (connection_ != nullptr) {
        close_data_target_connection(connection_);
        delete connection_;
    }
    wipe_string(password_);
    wipe_string(dt_.password);
}

void SyncCommand::usage()
{
    libappcommon::scopeTrace trace(KP_FUNC);
    print_text("usage: keladmin sync options] \n");
    print_text("  sync -help: To print the help\n");
    print_text("  options:\n");
    print_text("    -d=<ZQ host>: Veltrane ZQ system host IP\n");
    print_text("    -u=<ZQ username>: Veltrane ZQ system username\n");
    print_text("    -s=<ZQ device path>: Veltrane ZQ system device path\n");
    print_text("    -p: Veltrane ZQ system password, asked for at the terminal (Optional)\n");
    print_text("    -f=<ZQ server certificate file path>: Veltrane ZQ system server certificate file path "
               "(Optional)\n");
    print_text(
        "    -l=<keycoffer path>: is an optional parameter, if not provided default path will be used \n");
    print_text(
        "    -c=<hostname/clustername>: is an optional paramter, if not provided default hostname will be "
        "used.\n");
    print_text("Example: keladmin sync -d=x.x.x.x -u=username -s=/dev_path\n");
}

void SyncCommand::parse()
{
    try {
        po::options_description desc;
        desc.add_options()("help", "")("d", po::value<std::string>(), "")("u", po::value<std::string>(), "")(
            "s", po::value<std::string>(), "")("p", "")("f", po::value<std::string>(), "")(
            "c", po::value<std::string>(), "")("l", po::value<std::string>(), "");
        parse_admin_options(argc_, argv_, desc, options_);
        if (options_.count("help")) {
            mode_ = SyncHelp;
            return;
        }
        if (argc_ < 5) throw MyException("Insufficient parameters for sync command.");
        mode_ = Sync;
        if (options_.count("c")) {
            clientHost_ = options_["c"].as<std::string>();
            if (!client_folder_name(clientHost_))
                throw MyException("The client name '" + clientHost_ +
                                  "' given with -c names no folder of backups: it must be " +
                                  CLIENT_NAME_RULE + ".");
        } else {
            const char *own = bxr_getserverhost();
            clientHost_ = own != nullptr ? own : "";
        }
        if (!options_.count("d")) throw MyException("Option zqhost missing");
        if (!options_.count("u")) throw MyException("Option zquser missing");
        if (!options_.count("s")) throw MyException("Option -s missing");
        host_ = options_["d"].as<std::string>();
        user_ = options_["u"].as<std::string>();
        devicePath_ = storage_unit_path(options_["s"].as<std::string>());
        if (devicePath_.empty() || devicePath_[0] != '/')
            throw MyException("Option for device path should start with /");
        if (options_.count("l")) keycofferPath_ = options_["l"].as<std::string>();
        // Root's catalogue and store: an ordinary user is told so before a password is looked for.
        const char *settings = find_bxrsettingsdir();
        refuse_unusable_folder(settings != nullptr ? settings : "", R_OK | W_OK | X_OK);
        if (!options_.count("p")) {
            const char *own = find_bxrkeycofferdir();
            refuse_unusable_folder(!keycofferPath_.empty() ? keycofferPath_ : own != nullptr ? own : "",
                                   R_OK | X_OK);
            if (!get_password_from_keycoffer(password_, host_, user_, devicePath_, keycofferPath_)) {
                print_text(
                    "Error occurred in retrieving password from the keycoffer. Run keladmin utility to "
                    "create keycoffer or use -p option\n");
                throw MyException("Error occurred in retrieving password from the keycoffer.");
            }
        } else {
            print_prompt("Enter password: ");
            char clear[1024];
            if (!KeycofferAdminCommand::read_hidden_password(clear, sizeof clear, 0)) {
                explicit_bzero(clear, sizeof clear);
                throw MyException("Invalid password was provided.\n");
            }
            setrapcryptkey(rap_default_key());
            rap_crypt_single(clear);
            password_ = clear;
            explicit_bzero(clear, sizeof clear);
        }
        if (options_.count("f")) certificate_ = options_["f"].as<std::string>();
    } catch (const ReportedFailure &) {
        throw;
    } catch (const std::exception &e) {
        print_text(std::string("Error occured during parsing sync command: ") + e.what() + "\n");
        usage();
        throw ReportedFailure(std::string("Error occured during parsing sync command: ") + e.what() + "\n");
    }
}

void SyncCommand::execute()
{
    if (mode_ == Sync)
        sync_record_files();
    else
        usage();
}

void SyncCommand::fill_data_target_structure()
{
    dt_.host = host_;
    dt_.user = user_;
    dt_.password = password_;
    dt_.devicePath = devicePath_;
    dt_.tag = clientHost_;
    if (!certificate_.empty()) dt_.certificateLocation = certificate_;
    dt_.encryptionStrength.clear();
    dt_.cloud.reset();
    wipe_string(password_);
}

void SyncCommand::sync_record_files()
{
    std::string remote = bounded(devicePath_ + "/" + clientHost_ + "/" + "fwdb.rec");
    const char *settings = find_bxrsettingsdir();
    std::string local = bounded(std::string(settings != nullptr ? settings : "") + "/" + "fwdb.rec");
    fill_data_target_structure();
    try {
        connection_ = create_data_target_connection(&dt_);
    } catch (const errfailure &) {
        print_text("Error creating connection to Veltrane ZQ system. Make sure device path is correct.\n");
        throw MyException(
            "Error creating connection to Veltrane ZQ system. Make sure device path is correct.");
    }
    try {
        sync_catalogs(connection_, local, remote, dt_);
    } catch (const errfailure &x) {
        std::string text = errToString(x.info());
        msg_print_help(0, "Sync failed due to error: %s\n", STX_KIND_TEXT, text.c_str());
        fflush(stdout);
        throw MyException("Sync failed due to error");
    }
    print_text("Sync successful.\n");
}
