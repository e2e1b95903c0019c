// The working state of one delete request: the data target of the copy group
// being worked on, the save times to remove and the errors met on the way,
// which the answer reports in the order they happened.
//
// Used by the one thread that runs the delete command; no locking.
#pragma once

#include "agentbase/appcommon/msgException.h"

#include <list>
#include <stdint.h>
#include <string>

// One entry of the error list.
struct deleteError {
    int errorType;        // the number given by the caller
    std::string typeName; // its name, fixed when added
    std::string message;  // the text as given
};

class deleteConfig
{
  public:
    deleteConfig();
    ~deleteConfig();
    deleteConfig(const deleteConfig &) = delete;
    deleteConfig &operator=(const deleteConfig &) = delete;

    // Appends {type, its name ("unknownErr" outside 1 to 26), message}.
    void addError(const std::string &message, int type);
    void setHost(const char *host) { host_ = host; }
    void setUser(const char *user) { user_ = user; }
    void setDevicePath(const char *devicePath) { devicePath_ = devicePath; }

    const std::string &host() const { return host_; }
    const std::string &user() const { return user_; }
    const std::string &devicePath() const { return devicePath_; }
    const std::list<deleteError> &errors() const { return errors_; }

    std::list<int64_t> saveTimes; // start times of the backups to remove, in order

  private:
    std::string host_, devicePath_, user_;
    std::list<deleteError> errors_;
};

// A failure of the delete command: 10, "deleteTypeErr".
class deleteException : public libappcommon::msgException
{
  public:
    explicit deleteException(const std::string &message) : msgException(message.c_str(), 10) {}
};
