// "keladmin clean -metarec": the expiry of the local record cache by hand.
#pragma once

#include "agent/admin/AdminCommand.h"

enum CleanMode { Clean = 0, CleanHelp = 1 };

class CleanAdminCommand : public AdminCommand
{
  public:
    CleanAdminCommand(int argc, char **argv) : argc_(argc), argv_(argv) {}
    void execute() override;
    void parse() override;
    void usage() override;

    CleanMode mode() const { return mode_; }

  private:
    int argc_;
    char **argv_;
    CleanMode mode_ = CleanHelp;
    boost::program_options::variables_map options_;
};
