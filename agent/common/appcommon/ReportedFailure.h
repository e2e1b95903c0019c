// The agent layer's failure whose text was already printed or traced where
// it was raised. Its what() is the generic word the catchers above it have
// always shown, so the text never appears a second time; text() carries it
// for a catcher that records rather than prints.
#pragma once

#include <exception>
#include <memory>
#include <string>

class ReportedFailure : public std::exception
{
  public:
    explicit ReportedFailure(const std::string &text) : text_(std::make_shared<const std::string>(text)) {}

    // The generic word of a failure told where it was raised.
    const char *what() const noexcept override { return "std::exception"; }
    // The text told where the failure was raised.
    const std::string &text() const noexcept { return *text_; }

    // The text e carries: a reported failure's own, else what() of e.
    static std::string textOf(const std::exception &e)
    {
        const ReportedFailure *r = dynamic_cast<const ReportedFailure *>(&e);
        return r != nullptr ? r->text() : std::string(e.what());
    }

  private:
    std::shared_ptr<const std::string> text_; // shared by the copies of one thrown failure
};
