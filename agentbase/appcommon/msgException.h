// The agent layer's exception base and its system-failure class: a ufailure
// whose code is the error type, which tells the controller which error type
// to answer with.
#pragma once

#include "quillet/base/platerror.h"

#include <string>

namespace libappcommon
{

class msgException : public ufailure
{
  public:
    // Keeps a copy of message (null gives an empty text) with the error type.
    msgException(const char *message, int type);
    ~msgException() override;

    // The error-type code of the exception; each thrown class has its own.
    int getErrorType() const { return (int)code(); }
};

// A failure of the operating system or of the module library (a file that
// cannot be opened, read or written, a logger that cannot be made), or one
// that fits no narrower class, such as a program's bad command line.
class systemException : public msgException
{
  public:
    // Error type 23.
    explicit systemException(const char *message) : msgException(message, 23) {}
};

} // namespace libappcommon
