// The controller's own exceptions; the type each answers becomes the "type"
// of its entry in the answer's error list.
#pragma once

#include "agentbase/appcommon/msgException.h"

// A bad or missing request value: 4, "badJsonErr".
class argsException : public libappcommon::msgException
{
  public:
    explicit argsException(const char *message) : msgException(message, 4) {}
    explicit argsException(const std::string &message) : msgException(message.c_str(), 4) {}
};

// The install folders or the log could not be set up: 17, "logInitErr".
class logException : public libappcommon::msgException
{
  public:
    explicit logException(const char *message) : msgException(message, 17) {}
};

// A failure of the discovery commands: 11, "discoveryTypeErr".
class discoverException : public libappcommon::msgException
{
  public:
    explicit discoverException(const char *message) : msgException(message, 11) {}
    explicit discoverException(const std::string &message) : msgException(message.c_str(), 11) {}
};
