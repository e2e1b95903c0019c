// The agent layer's failure: it carries its text and what() returns it, so a
// catcher that traces, alerts or re-raises it keeps its words. A failure
// printed where it was raised is thrown as one too: the tops of the programs
// do not print it a second time. Its code is -1: it carries no number.
#pragma once

#include "quillet/base/platerror.h"

#include <exception>
#include <string>

class ReportedFailure : public ufailure
{
  public:
    explicit ReportedFailure(const std::string &text) : ufailure(-1, text) {}

    // The text e carries, for a catcher that raises it again as a ReportedFailure.
    static std::string textOf(const std::exception &e) { return e.what(); }
};
