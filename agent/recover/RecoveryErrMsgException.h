// The failure of reading a recovery request: one text, what the reader found
// wrong, which the loader prints.
#pragma once

#include <exception>
#include <string>

class RecoveryErrMsgException : public std::exception
{
  public:
    explicit RecoveryErrMsgException(const std::string &message) : message_(message) {}
    // A null text gives an empty message.
    explicit RecoveryErrMsgException(const char *message) : message_(message != nullptr ? message : "") {}

    const char *what() const noexcept override { return message_.c_str(); }

  private:
    std::string message_; // the reader's text
};
