// keladmin's frame: the sub-command base, its exceptions, the factory and
// dispatcher by first argument, the option style the sub-commands share, the
// credential look-up of the backup query, the keycoffer query and the sync,
// and the program's start-up.
#pragma once

#include "quillet/base/platerror.h"

#include <boost/program_options.hpp>
#include <exception>
#include <memory>
#include <string>

// keladmin's exception for user errors and failed operations; its code is
// -1, the status keladmin ends with.
class MyException : public ufailure
{
  public:
    explicit MyException(const std::string &message) : ufailure(-1, message) {}
};

// One sub-command: parse reads the command line (throws on any problem),
// execute carries out what parse decided, usage prints its usage text.
class AdminCommand
{
  public:
    virtual ~AdminCommand() = default;
    virtual void execute() = 0;
    virtual void parse() = 0;
    virtual void usage() = 0;
};

struct BackupAdminCommandFactory {
    static std::shared_ptr<AdminCommand> create(int argc, char **argv);
};
struct KeycofferCommandFactory {
    static std::shared_ptr<AdminCommand> create(int argc, char **argv);
};
struct SyncCommandFactory {
    static std::shared_ptr<AdminCommand> create(int argc, char **argv);
};
struct CleanAdminCommandFactory {
    static std::shared_ptr<AdminCommand> create(int argc, char **argv);
};

// "Fileward Admin": this program's name in the client information of a credential check.
extern "C" const char *get_program_label(void);

// The command for word ("backup", "keycoffer", "sync", "clean", any case), or empty.
std::shared_ptr<AdminCommand> create_admin_command(const std::string &word, int argc, char **argv);
// Creates the command of argv[1] and runs parse and execute, or prints the general usage.
void dispatch_command(int argc, char **argv);
// The general usage (it does not name "clean").
void print_main_usage();
// The scrambled password of user at host for device from the store of folder
// (empty: the installation's own). False, after the retrieval message, when
// there is none. The password is never printed or logged.
bool get_password_from_keycoffer(std::string &password, const std::string &host, const std::string &user,
                                 const std::string &device, const std::string &folder);

// The program: start-up, dispatch, exit status (0, or -1 when an exception ended the run).
int keladmin_main(int argc, char **argv);
// The tmp and logs folders, the debug marker and the process logger.
void setup_logging();
// Whether the debug marker was found.
bool keladmin_debug();

// The sub-commands' option style: one dash, long names after one dash,
// values after "=" in the same word, names matched ignoring case; words
// without a dash are ignored. Throws the parser's exceptions.
void parse_admin_options(int argc, char **argv, const boost::program_options::options_description &desc,
                         boost::program_options::variables_map &vm);
// A folder of root's agent (or the one given instead) this user may not use
// with mode (access(2) bits): one line on standard error naming it, and for
// an ordinary user that keladmin must run as root, then ReportedFailure; called
// before anything is asked. A folder not there yet must be makeable in the
// nearest one that is.
void refuse_unusable_folder(const std::string &folder, int mode);
// msg_print of text on standard output (message 0, code 50000).
void print_text(const std::string &text);
// The same without a line end added (a prompt).
void print_prompt(const std::string &text);
// A storage unit as the appliance names it, in the one spelling (storage_unit_spelling).
std::string storage_unit_path(const std::string &unit);
// text without trailing characters of set.
std::string trim_right_slashes(const std::string &text, const std::string &set = "/");
// Overwrites s's characters with zeros, then empties it.
void wipe_string(std::string &s);
