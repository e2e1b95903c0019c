// The failure of reading a recovery request: one text, what the reader found
// wrong, which the loader prints.
#pragma once

#include "quillet/base/platerror.h"

#include <string>

// Its code is -1: the reader's text is all it carries.
class RecoveryErrMsgException : public ufailure
{
  public:
    explicit RecoveryErrMsgException(const std::string &message) : ufailure(-1, message) {}
    // A null text gives an empty message.
    explicit RecoveryErrMsgException(const char *message) : ufailure(-1, message != nullptr ? message : "") {}
};
