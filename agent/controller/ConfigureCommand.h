// The "configure" command: registers one appliance storage unit with the
// agent. It checks the login and the device path, stores the appliance
// credentials in the credential store, records the target in the
// controller's settings file (".app.settings", without password) and
// reports each step per protected asset as a "CONFIGURATION" activity.
//
// The password is held in memory only as long as the command needs it and
// is zeroed when the command goes.
#pragma once

#include "agent/backup/main/ErrorAlert.h"
#include "agent/controller/Command.h"
#include "agentbase/qvb/qvb_parms_list.h"

#include <map>
#include <string>

// The appliance target of one kind (protection or replication); texts cut to their buffers.
struct StorageTargetRecord {
    char host[64];               // appliance host
    char fcServiceName[64];      // fibre-channel service name
    int fcEnabled;               // fibre channel used for the connection check
    char devicePath[12288];      // storage unit and folder on the appliance
    char username[32];           // appliance user
    char certificatePath[12288]; // the certificate-authority file
};

class ConfigureCommand : public Command
{
  public:
    explicit ConfigureCommand(const libcpp::JSONNode &request);
    ~ConfigureCommand() override;

    // Reads "arguments"."configArguments" into the parameter list and the target records.
    void parse() override;
    // Checks the registration and the login, then stores the credentials.
    void execute() override;
    // Records the target in the settings file when nothing failed, publishes the
    // final steps and returns the result object.
    libcpp::JSONNode result() override;

    void createParmsList();
    // Copies one request value into the active target record.
    void setZQConfigOptions(const std::string &key, const std::string &value);
    // True when the appliance accepted the credentials (password in clear).
    bool pingDevice(const char *password);
    // One activity message per asset with status; the step text is left out with withoutMessage.
    void publishStep(const std::string &status, bool withoutMessage);
    // The step format after stepMessage ("" after the last).
    std::string nextStepMessage() const;
    // Keeps text unless a failure was recorded before.
    void setErrorString(const std::string &text);
    // The "stats" elements, one per asset in name order.
    libcpp::JSONNode buildAssetStats();
    // The temporary folder, "/", host and "_cert.pem".
    static std::string makeCertFilePath(const std::string &host);
    // A host name or an IP address literal: nothing a path could be built from.
    static bool isValidHost(const std::string &host);

  private:
    // Records a failure: message logged and kept, alert code with hostName, errString and args.
    void fail(const std::string &message, const char *code,
              std::initializer_list<std::pair<const char *, std::string>> args = {});
    // The alert code with hostName, args and errString = errorString.
    void setAlert(const char *code, std::initializer_list<std::pair<const char *, std::string>> args = {});
    // Writes the CA text for host; the path, or "" when it could not be written.
    std::string writeCertFile(const std::string &host, const std::string &text);
    StorageTargetRecord &active() { return isReplication ? secondaryTarget : primaryTarget; }

    std::string configType;
    StorageTargetRecord primaryTarget;
    StorageTargetRecord secondaryTarget;
    int userType = 0;
    int isReplication = 0;
    qvb_parms_list_t *parms = nullptr;
    std::string errorString;
    std::string parentSessionId;
    std::string traceContext;
    std::map<std::string, std::string> assetTasks; // asset name -> task id
    std::string stepMessage;
    ErrorAlert alert;
    char localHost[64];
};
