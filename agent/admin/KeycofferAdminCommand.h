// "keladmin keycoffer": -set and -remove of an appliance credential in the
// credential store and the controller's settings file, -query of the
// credentials both know, and the hidden password entry the other
// sub-commands share.
#pragma once

#include "agent/admin/AdminCommand.h"
#include "agentbase/qvb/qvb_parms_list.h"

#include <istream>
#include <stddef.h>
#include <string>
#include <vector>

enum KeycofferMode { Set = 0, Remove = 1, Query = 2, KeycofferHelp = 3, NoAction = 4 };

// One credential of the settings file.
struct CredentialRow {
    std::string user, devicePath, host, type;
};

// The registration fields keladmin fills, with their capacities.
struct RegistrationRecord {
    char deviceHost[64];
    char fcServiceName[64];
    int fcEnabled;
    char devicePath[12288];
    char user[32];
    char keycofferPath[12288];
};

class KeycofferAdminCommand : public AdminCommand
{
  public:
    KeycofferAdminCommand(int argc, char **argv);
    ~KeycofferAdminCommand() override;
    void execute() override;
    void parse() override;
    void usage() override;

    KeycofferMode mode() const { return mode_; }
    const RegistrationRecord &registration() const { return record_; }

    // Reads a password at the terminal without echo into buf (size bytes),
    // with a second entry to compare when confirm is 1; three attempts.
    // Both entry buffers are zeroed before every return.
    static bool read_hidden_password(char *buf, size_t size, int confirm);
    // The credentials of a settings file (settings, credentials, each child's
    // zqHostName, devicePath, zqUser and type) in document order; throws the
    // property tree's errors for a missing element or a file that is not XML.
    static std::vector<CredentialRow> read_credential_rows(std::istream &in);
    // The column widths (user, device path, host) of rows.
    static void measure_credential_rows(const std::vector<CredentialRow> &rows, int widths[3]);

    void keycoffer_query();
    void keycoffer_set();
    void keycoffer_remove();
    // Copies value into the registration field of key (any case).
    void set_registration_field(const std::string &key, const std::string &value);

  private:
    void init_parameter_list();
    // The request rows of -d, -u, -s and folder (with password when set).
    void fill_request(const char *password, const std::string &folder);
    std::string store_folder() const;

    int argc_;
    char **argv_;
    KeycofferMode mode_ = NoAction;
    boost::program_options::variables_map options_;
    std::vector<CredentialRow> rows_;
    RegistrationRecord record_;
    int kind_ = 1;
    int secondary_ = 0;
    std::string configType_ = "primary";
    qvb_parms_list_t *parms_ = nullptr;
};
