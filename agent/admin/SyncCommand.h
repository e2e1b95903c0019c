// "keladmin sync": brings the local record file and its copy on the data
// target into line through the catalogue's own synchronisation.
#pragma once

#include "agent/admin/AdminCommand.h"
#include "agent/backup/catalogue/FwdbCatalog.h"

#include <string>

class FwdbConnection;

enum SyncMode { Sync = 0, SyncHelp = 3, SyncNoAction = 4 };

class SyncCommand : public AdminCommand
{
  public:
    SyncCommand(int argc, char **argv);
    ~SyncCommand() override;
    void execute() override;
    void parse() override;
    void usage() override;

    SyncMode mode() const { return mode_; }
    const std::string &clientHost() const { return clientHost_; }

    // The command's texts into its data-target structure; the password text is then emptied.
    void fill_data_target_structure();
    // Connects and synchronises; throws after the failure's line.
    void sync_record_files();

  private:
    int argc_;
    char **argv_;
    SyncMode mode_ = SyncNoAction;
    boost::program_options::variables_map options_;
    std::string devicePath_, host_, user_, password_, certificate_, clientHost_, keycofferPath_;
    FwdbConnection *connection_ = nullptr;
    DataTargetStructure dt_;
};
