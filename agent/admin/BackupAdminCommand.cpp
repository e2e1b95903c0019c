// The backup query command: options, time values, asset names and the
// opening of the local or the data target's record file.
#include "agent/admin/BackupAdminCommand.h"

#include "agent/admin/BackupListing.h"
#include "agent/admin/KeycofferAdminCommand.h"
#include "agent/backup/catalogue/FwdbConnection.h"
#include "agent/backup/main/AgentUtilities.h"
#include "agentbase/appcommon/JSONFile.h"
#include "agentbase/appcommon/ReportedFailure.h"
#include "agentbase/appcommon/logger.h"
#include "bxr/lib/bxrdirs.h"
#include "bxr/lib/media/zqlayout.h"
#include "bxr/lib/rap/rapcrypt.h"
#include "bxr/lib/resdb/serverhost.h"
#include "liblocal/debug.h"
#include "liblocal/kp_file.h"
#include "liblocal/kp_funcname.h"
#include "liblocal/kp_time.h"
#include "quillet/base/errfailure.h"

#include <boost/lexical_cast.hpp>
#include <ctype.h>
#include <errno.h>
#include <sqlite3.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

namespace po = boost::program_options;

BackupAdminCommand::BackupAdminCommand(int argc, char **argv) : argc_(argc), argv_(argv) {}

BackupAdminCommand::~BackupAdminCommand()
{
    if (db_ != nullptr) sqlite3_close(db_);
    if (connection_ != nullptr) {
        close_data_target_connection(connection_);
        delete connection_;
    }
    wipe_string(password_);
}

void BackupAdminCommand::usage()
{
    libappcommon::scopeTrace trace(KP_FUNC);
    print_text("usage: keladmin backup [options] \n");
    print_text("  query -help: to print the help.\n");
    print_text("  query -local [-v=<volume name>] [-t=<time value>[h = hour,d = days,w = weeks,m = months]: "
               "query the local record file for listing backups.\n");
    print_text(
        "  query -remote -d=<Veltrane ZQ system> -s=<storage_unit> -u=<username> [-p] [-f=<zq server "
        "certificate file path>]][-c=<hostname>] [-v=<volume name>] [-t=<time value>[h = hour,d = "
        "days,w = weeks,m = months]: query the record file on Veltrane ZQ System for listing backups.\n");
    print_text("Example: keladmin backup query -local -v=\"C:\\\\\" -t=5d\n");
}

void BackupAdminCommand::check_time_value(const std::string &value)
{
    if (value.size() <= 1) throw MyException("Invalid time format for parameter time given");
    char unit = (char)tolower((unsigned char)value.back());
    if (unit != 'h' && unit != 'd' && unit != 'w' && unit != 'm')
        throw MyException("Invalid duration time format for parameter time given");
    // lexical_cast refuses blanks, anything but one sign and digits, and a count past an int.
    int number = 0;
    try {
        number = boost::lexical_cast<int>(value.substr(0, value.size() - 1));
    } catch (const boost::bad_lexical_cast &) {
        throw MyException("Invalid numerical time value for parameter time given");
    }
    if (number < 0) throw MyException("Invalid numerical time value for parameter time given");
}

int64_t BackupAdminCommand::time_value_to_seconds(const std::string &value)
{
    if (value.empty()) return 0;
    int64_t number = boost::lexical_cast<int>(value.substr(0, value.size() - 1));
    int64_t unit = 0;
    switch (tolower((unsigned char)value.back())) {
    case 'h':
        unit = 3600;
        break;
    case 'd':
        unit = 86400;
        break;
    case 'w':
        unit = 604800;
        break;
    case 'm':
        unit = 2592000;
        break;
    }
    // In 64 bits no 32-bit count of any unit overflows, nor does now less it.
    return number * unit;
}

std::string BackupAdminCommand::normalize_volume_name(const std::string &name)
{
    std::string s = trim_right_slashes(name, "\\");
    if (s.empty()) return "\\";
    s = trim_right_slashes(s, "/");
    if (s.empty()) return "/";
    s[0] = (char)toupper((unsigned char)s[0]);
    bool drive = s.size() == 2 && s[0] >= 'A' && s[0] <= 'Z' && s[1] == ':';
    if (drive || s == "DISASTER_RECOVERY:") s += "\\";
    return s;
}

void BackupAdminCommand::parse()
{
    try {
        if (argc_ < 3) throw MyException("Insufficient parameters for a backup admin command.");
        std::string second = argv_[2];
        if (second.find("help") != std::string::npos) {
            mode_ = Help;
            return;
        }
        if (strcasecmp(second.c_str(), "query") != 0)
            throw MyException("Unexpected parameter '" + second +
                              "' encountered for a backup admin command.");
        po::options_description desc;
        desc.add_options()("help", "")("local,l", "")("remote,r", "")("v", po::value<std::string>(), "")(
            "t", po::value<std::string>()->notifier(&BackupAdminCommand::check_time_value),
            "")("d", po::value<std::string>(), "")("s", po::value<std::string>(), "")(
            "u", po::value<std::string>(), "")("c", po::value<std::string>(),
                                               "")("p", "")("f", po::value<std::string>(), "");
        parse_admin_options(argc_, argv_, desc, options_);
        if (options_.count("help")) {
            mode_ = Help;
            return;
        }
        if (options_.count("local") && options_.count("remote"))
            throw MyException("The options -local and -remote cannot be given together.");
        if (options_.count("local")) {
            mode_ = Local;
        } else if (options_.count("remote")) {
            mode_ = Remote;
            if (!options_.count("d") || !options_.count("u") || !options_.count("s"))
                throw MyException("Invalid arguments for remote backup query");
            host_ = options_["d"].as<std::string>();
            user_ = options_["u"].as<std::string>();
            storageUnit_ = storage_unit_path(options_["s"].as<std::string>());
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
            print_text("Querying the backup list for host: " + clientHost_ + "\n\n");
            if (!options_.count("p")) {
                if (!get_password_from_keycoffer(password_, host_, user_, storageUnit_, ""))
                    throw MyException("Unable to get credentials from Keycoffer");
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
        }
    } catch (const std::exception &e) {
        print_text(std::string("Error occurred during parsing backup sub command: ") + e.what() + "\n");
        usage();
        throw;
    }
}

void BackupAdminCommand::execute()
{
    const char *settings = find_bxrsettingsdir();
    localRecordFile_ = std::string(settings != nullptr ? settings : "") + "/" + "fwdb.rec";
    if (mode_ == Local)
        query_local_backups();
    else if (mode_ == Remote)
        query_remote_backups();
    else
        usage();
}

void BackupAdminCommand::build_filters(std::map<int, std::string> &filters, bool remote)
{
    if (!options_.count("v")) {
        print_text(remote ? "Querying backup details for all assets.\n\n"
                          : "Listing backup details for all assets.\n\n");
        filters[AllAssets] = " ";
    } else {
        std::string name = normalize_volume_name(options_["v"].as<std::string>());
        print_text("Querying the backup list for '" + name + "'\n\n");
        filters[AssetName] = name;
    }
    if (options_.count("t")) {
        try {
            std::string t = options_["t"].as<std::string>();
            // The period in words: a bare "1h" read like the name of an asset.
            const char *unit = "";
            switch (tolower((unsigned char)t.back())) {
            case 'h':
                unit = "hour(s)";
                break;
            case 'd':
                unit = "day(s)";
                break;
            case 'w':
                unit = "week(s)";
                break;
            case 'm':
                unit = "month(s) of 30 days";
                break;
            }
            print_text("Querying the backups started in the last " + t.substr(0, t.size() - 1) + " " + unit +
                       "\n\n");
            int64_t threshold = kp_time(nullptr) - time_value_to_seconds(t);
            filters[StartTimeThreshold] = std::to_string((long long)threshold);
        } catch (const std::exception &e) {
            print_text(
                std::string("Error occured in parsing the 'time' argument in backup admin command line: ") +
                e.what() + "\n");
            usage();
            throw;
        }
    }
}

namespace
{

// A record file that is there but cannot be read (the agent's folders are
// root's alone) fails the query with one line naming the cause, where
// saying it does not exist would report a failure as an empty listing.
void refuse_unreadable(const std::string &path)
{
    int err = 0;
    if (kp_access(path.c_str(), F_OK) != 0)
        err = errno == ENOENT || errno == ENOTDIR ? 0 : errno;
    else if (kp_access(path.c_str(), R_OK) != 0)
        err = errno;
    if (err == 0) return;
    std::string text = (geteuid() != 0 ? "keladmin must run as root: the record file '"
                                       : "Unable to read the record file '") +
                       path + "': " + strerror(err) + ".";
    fprintf(stderr, "%s\n", text.c_str());
    throw ReportedFailure(text); // told in its one line above
}

} // namespace

void BackupAdminCommand::query_local_backups()
{
    refuse_unreadable(localRecordFile_);
    std::map<int, std::string> filters;
    build_filters(filters, false);
    try {
        db_ = open_local_record_file();
        if (db_ != nullptr) {
            sqlite3 *db = db_;
            db_ = nullptr; // list_backups closes it
            list_backups(filters, db);
        }
    } catch (const std::exception &e) {
        print_text(std::string("Error occured in backup query: ") + e.what() + "\n");
        usage();
        throw;
    }
}

void BackupAdminCommand::query_remote_backups()
{
    std::map<int, std::string> filters;
    build_filters(filters, true);
    try {
        db_ = open_remote_record_file();
        if (db_ != nullptr) {
            sqlite3 *db = db_;
            db_ = nullptr;
            list_backups(filters, db);
        }
    } catch (const std::exception &e) {
        print_text(std::string("Error occured in backup query : ") + e.what() + "\n");
        usage();
        throw;
    }
}

sqlite3 *BackupAdminCommand::open_local_record_file()
{
    if (kp_access(localRecordFile_.c_str(), F_OK) != 0) {
        print_text("Record file '" + localRecordFile_ + "' does not exist.\n");
        return nullptr;
    }
    std::string path;
    try {
        path = make_local_catalog_path();
    } catch (const errfailure &x) {
        debugprintf("Unable to create the SQLite path on local host: %s.\n", errToString(x.info()).c_str());
        return nullptr;
    }
    try {
        return open_local_catalog(path.c_str(), true);
    } catch (const errfailure &x) {
        debugprintf("Unable to load the local SQLite database: %s.\n", errToString(x.info()).c_str());
        return nullptr;
    }
}

sqlite3 *BackupAdminCommand::open_remote_record_file()
{
    DataTargetStructure dt;
    dt.host = host_;
    dt.user = user_;
    dt.password = password_;
    dt.devicePath = storageUnit_;
    dt.tag = clientHost_;
    dt.certificateLocation = certificate_;
    try {
        connection_ = create_data_target_connection(&dt);
    } catch (const errfailure &x) {
        wipe_string(dt.password);
        debugprintf("Unable to create the data target connection. Error: %s.\n",
                    errToString(x.info()).c_str());
        throw MyException("Error occurred in initializing  zq connection.");
    }
    wipe_string(dt.password);
    if (connection_ == nullptr) return nullptr;
    std::string path;
    try {
        path = get_data_target_sqlite_path(&dt, nullptr);
    } catch (const errfailure &x) {
        debugprintf("Unable to create the SQLite path on data target device: %s.\n",
                    errToString(x.info()).c_str());
        close_data_target_connection(connection_);
        delete connection_;
        connection_ = nullptr;
        throw MyException("Error occurred in intializing data target connection.");
    }
    int present = 0;
    try {
        errfailure::raise(is_file_present(connection_->client(), path.c_str(), &present));
    } catch (const errfailure &x) {
        throw MyException("Unable to check presence of zq fwdb.rec in path : " + path +
                          " error: " + errToString(x.info()));
    }
    if (!present) {
        print_text("Record file '" + path + "' does not exist.\n");
        return nullptr;
    }
    try {
        return open_data_target_database(*connection_, path, true);
    } catch (const errfailure &x) {
        std::string text = errToString(x.info());
        debugprintf("Unable to load remote db from zq: %s.\n", text.c_str());
        throw MyException("Unable to load remote db from zq. Error: " + text);
    }
}
