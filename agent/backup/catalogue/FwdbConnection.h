// FwdbConnection: the catalogue's way to a data target over the appliance
// connection of the index layer. The connection reaches the data target's
// files through the storage access layer ("/<device path>/..." paths), so
// every catalogue operation on an FwdbDataTarget works through it; its
// catalogue files also open in place through the appliance's SQLite file
// system.
//
// Thread safety: a connection is used by one thread at a time. Closing one
// ends only its own use of the appliance library, never the library of the
// process that other threads may still use.
#pragma once

#include "agent/backup/catalogue/FwdbCatalog.h"
#include "bxr/lib/storage/fsys.h"
#include "rpc/lib/clnt.h"

class FwdbConnection : public FwdbDataTarget
{
  public:
    // Takes over clnt, a connection of zq_pconn.
    explicit FwdbConnection(CLIENT *clnt);
    // Closes the connection when still open and frees it.
    ~FwdbConnection() override;
    FwdbConnection(const FwdbConnection &) = delete;
    FwdbConnection &operator=(const FwdbConnection &) = delete;

    CLIENT *client() const { return clnt_; }
    // The storage handle of the appliance; null once closed.
    fsys_handle *storage() const;
    // Ends this connection's use of the appliance's connection table.
    void close();

    bool exists(const std::string &path, bool &present, std::string &error) override;
    bool createExclusive(const std::string &path, std::string &error) override;
    bool modifiedAt(const std::string &path, int64_t &seconds, std::string &error) override;
    bool sizeOf(const std::string &path, int64_t &bytes, std::string &error) override;
    bool readsBack(const std::string &path, std::string &error) override;
    bool remove(const std::string &path, std::string &error) override;
    bool makeFolders(const std::string &path, std::string &error) override;
    bool fetch(const std::string &remote, const std::string &local, std::string &error) override;
    bool store(const std::string &local, const std::string &remote, std::string &error) override;
    bool rename(const std::string &from, const std::string &to, std::string &error) override;
    bool touch(const std::string &path, std::string &error) override;
    bool list(const std::string &path, std::vector<std::string> &names, std::string &error) override;

  private:
    CLIENT *clnt_;
    bool open_ = true;
};

// Connects to the data target dt describes: host, user, password (handed on
// as given), device path, tag, certificate, encryption strength and, for a
// cloud target, its object-storage part, which is released afterwards so
// that a second connection from dt is a plain one. The new connection, the
// caller's to delete; errfailure (messages 187772 to 187779, or the
// appliance's) when there is none.
FwdbConnection *create_data_target_connection(DataTargetStructure *dt);
// Ends the connection's own use of the appliance; the caller then deletes
// it. Null is ignored.
void close_data_target_connection(FwdbConnection *connection);
// Opens the catalogue file path of the connection's data target in place,
// read-only or read-write, through the appliance's SQLite file system.
// errfailure 115057 on failure (value 15002 when the file cannot be opened).
sqlite3 *open_data_target_database(FwdbConnection &connection, const std::string &path, bool readonly);
