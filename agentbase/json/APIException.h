// The base exception of the agent layer's JSON classes; the job-report and
// settings exceptions of the agent layer derive from it too.
//
// Copies share one message text, freed with the last copy, so an exception
// can be copied while it propagates without copying or losing its text.
#pragma once

#include <boost/shared_ptr.hpp>
#include <exception>

namespace libcpp
{

class APIException : public std::exception
{
  public:
    // Keeps a copy of message; a null message, or a copy that fails, leaves no text.
    explicit APIException(const char *message);
    ~APIException() override;

    // The message text, or "" when there is none.
    const char *what() const noexcept override;

  private:
    boost::shared_ptr<char> text_; // strdup'ed message, released with free
};

} // namespace libcpp
