// The agent's source of NAS connections: every walking thread gets a backend
// of its own from the process's connection manager, keyed by its kernel
// thread id, until 8 are open; beyond that NFS version 3 connections are
// shared and NFS version 4 ones keep being opened.
#pragma once

#include "agent/backup/nas/fwdDataConnection.h"
#include "bxr/nasfs/nasfsmngr.h"

#include <memory>
#include <mutex>

// Thread-safe: getConnection, reconnect and releaseAllConnections are
// serialised by the object's mutex, held across a whole connection set-up;
// the manager's mutex nests inside it.
class fwdNasLibConn : public fwdDataConnection
{
  public:
    static const int32_t MAX_OWN = 8; // connections opened before sharing

    // Reads params and chooses the protocol (UNKNOWN unless the use flag is "true" ignoring case).
    explicit fwdNasLibConn(json_t *params);
    // Disconnects every connection and shuts the protocol library down.
    ~fwdNasLibConn() override;

    bool isNasLibEnabled() const override;
    // The thread's own backend; a new one while fewer than 8 are open; else a shared one. Empty on failure.
    std::shared_ptr<nasfslib::Nasfsbase> getConnection(int32_t tid) override;
    // Closes the thread's own connection (never one it shares with another
    // thread), lowers the count by one and gets the thread a connection.
    std::shared_ptr<nasfslib::Nasfsbase> reconnect(int32_t tid) override;
    std::string connectError() override;
    nasfslib::nasfsProtocol getProtocol() const { return protocol_; }
    void releaseAllConnections();
    // The number of connections this object holds in the manager.
    int32_t openCount();
    // The manager's arguments (for CIFS with the decoded password).
    const nasfslib::NasfsConnArgs &connArgs() const { return args_; }

  private:
    std::mutex mutex_;                          // serialises the connection operations
    nasfslib::nasfsProtocol protocol_;          // UNKNOWN until recognised
    nasfslib::NasfsConnArgs args_;              // the manager's arguments
    std::shared_ptr<nasfslib::NasfsMngr> mngr_; // the process's manager
    int32_t count_;                             // connections opened and held in the manager
    std::string lastError_;                     // why the last connection failed; empty after a success
};
