// The NAS parameters of a backup work order ("naslibParams") and the base of
// the agent's NAS connection sources, which gives no connection.
#pragma once

#include "bxr/nasfs/nasfsbase.h"

#include <jansson.h>
#include <memory>
#include <string>

// The seven texts of the NAS parameters, in their order.
struct NasLibParams {
    std::string useNasfsApi; // "UseNasfsApi"
    std::string server;      // "naslibServer"
    std::string protocol;    // "naslibProto"
    std::string userName;    // "naslibUserName"
    std::string password;    // "naslibPasswd" (for CIFS in Base64)
    std::string exportPath;  // "naslibExppath"
    std::string mountPoint;  // "naslibMntpath"
    ~NasLibParams();
};

// Holds the NAS parameters read from the work order; reports that no NAS
// library is in use. Immutable after construction: const members may be
// called from several threads.
class fwdDataConnection
{
  public:
    // Reads the texts from params (a JSON object; absent keys leave their texts empty).
    // A value that is not a string raises the JSON extractor's exception.
    explicit fwdDataConnection(json_t *params);
    virtual ~fwdDataConnection();
    fwdDataConnection(const fwdDataConnection &) = delete;
    fwdDataConnection &operator=(const fwdDataConnection &) = delete;

    // A copy of the seven texts.
    virtual NasLibParams getArgs() const;
    // Whether the engine lists directories through a NAS backend.
    virtual bool isNasLibEnabled() const { return false; }
    // The backend of thread tid (0: the calling thread), or empty.
    virtual std::shared_ptr<nasfslib::Nasfsbase> getConnection(int32_t tid);
    // A fresh backend for thread tid after a failure, or empty.
    virtual std::shared_ptr<nasfslib::Nasfsbase> reconnect(int32_t tid);
    // Why the last connection could not be opened (the server's answer); empty when none failed.
    virtual std::string connectError() { return std::string(); }

  protected:
    NasLibParams params_; // the texts as read
    bool mUseNasapi;      // false in the base
};
