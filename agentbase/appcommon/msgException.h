// The agent layer's exception base and its system-failure class. Copies of
// one exception share its message, so it may be copied while it propagates;
// the error-type code tells the controller which error type to answer with.
#pragma once

#include <boost/shared_ptr.hpp>
#include <exception>
#include <string>

namespace libappcommon
{

class msgException : public std::exception
{
  public:
    // Keeps a copy of message (null gives an empty text).
    explicit msgException(const char *message);
    ~msgException() override;

    // The message text.
    const char *what() const noexcept override;
    // The error-type code of the exception; each thrown class has its own.
    virtual int getErrorType() const = 0;

  private:
    boost::shared_ptr<std::string> message_; // shared by the copies of one exception
};

// A failure of the operating system or of the module library: a file that
// cannot be opened, read or written, a logger that cannot be made.
class systemException : public msgException
{
  public:
    explicit systemException(const char *message) : msgException(message) {}
    // 23.
    int getErrorType() const override;
};

// A failure that fits no narrower class, such as a program's bad command line.
class genericException : public msgException
{
  public:
    explicit genericException(const char *message) : msgException(message) {}
    // 23.
    int getErrorType() const override;
};

} // namespace libappcommon
