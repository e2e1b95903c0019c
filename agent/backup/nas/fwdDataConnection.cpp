// Reading the NAS parameters of a work order.
#include "agent/backup/nas/fwdDataConnection.h"

#include "agentbase/json/JSONExtract.h"
#include "bxr/nasfs/nasfswipe.h"

using namespace libcpp::JSONExtract;

NasLibParams::~NasLibParams()
{
    nasfslib::nasfsWipe(password);
}

fwdDataConnection::fwdDataConnection(json_t *params) : mUseNasapi(false)
{
    std::list<ExtractSpec> specs{
        Node("UseNasfsApi", &params_.useNasfsApi, true), Node("naslibServer", &params_.server, true),
        Node("naslibProto", &params_.protocol, true),    Node("naslibUserName", &params_.userName, true),
        Node("naslibPasswd", &params_.password, true),   Node("naslibExppath", &params_.exportPath, true),
        Node("naslibMntpath", &params_.mountPoint, true)};
    ExtractRoot(params).Extract(specs);
}

fwdDataConnection::~fwdDataConnection() = default;

NasLibParams fwdDataConnection::getArgs() const
{
    return params_;
}

std::shared_ptr<nasfslib::Nasfsbase> fwdDataConnection::getConnection(int32_t)
{
    return nullptr;
}

std::shared_ptr<nasfslib::Nasfsbase> fwdDataConnection::reconnect(int32_t)
{
    return nullptr;
}
