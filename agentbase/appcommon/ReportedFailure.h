// The agent layer's failure: it carries its text and what() returns it, so a
// catcher that traces, alerts or re-raises it keeps its words. A failure
// printed where it was raised is thrown as one too: the tops of the programs
// do not print it a second time.
#pragma once

#include <exception>
#include <memory>
#include <string>

class ReportedFailure : public std::exception
{
  public:
    explicit ReportedFailure(const std::string &text) : text_(std::make_shared<const std::string>(text)) {}

    // The failure's text.
    const char *what() const noexcept override { return text_->c_str(); }
    const std::string &text() const noexcept { return *text_; }

    // The text e carries, for a catcher that raises it again as a ReportedFailure.
    static std::string textOf(const std::exception &e) { return e.what(); }

  private:
    std::shared_ptr<const std::string> text_; // shared by the copies of one thrown failure
};
