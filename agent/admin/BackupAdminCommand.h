// "keladmin backup query": the backups of the local record file or of the
// data target's copy, limited to one asset and to a recent period.
#pragma once

#include "agent/admin/AdminCommand.h"

#include <map>
#include <stdint.h>
#include <string>

struct sqlite3;
class FwdbConnection;

enum BackupQueryMode { Local = 0, Remote = 1, Help = 2, NoQuery = 3 };

class BackupAdminCommand : public AdminCommand
{
  public:
    BackupAdminCommand(int argc, char **argv);
    // Closes a record file still open and the data-target connection.
    ~BackupAdminCommand() override;
    void execute() override;
    void parse() override;
    void usage() override;

    BackupQueryMode mode() const { return mode_; }

    // Throws unless value is a number (32-bit, sign allowed, not negative) and one unit letter h, d, w, m.
    static void check_time_value(const std::string &value);
    // Seconds of a checked time value, in 64 bits (a 32-bit count of months would overflow 32 bits).
    static int64_t time_value_to_seconds(const std::string &value);
    // The asset name searched for the -v value.
    static std::string normalize_volume_name(const std::string &name);

  private:
    void query_local_backups();
    void query_remote_backups();
    // Prints the filters' messages and fills the map; throws after the time error line.
    void build_filters(std::map<int, std::string> &filters, bool remote);
    sqlite3 *open_local_record_file();
    sqlite3 *open_remote_record_file();

    int argc_;
    char **argv_;
    BackupQueryMode mode_ = NoQuery;
    boost::program_options::variables_map options_;
    std::string host_, storageUnit_, clientHost_, user_, password_, certificate_, localRecordFile_;
    sqlite3 *db_ = nullptr;
    FwdbConnection *connection_ = nullptr;
};
