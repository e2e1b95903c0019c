// The command factories.
#include "agent/controller/Command.h"

#include "agent/controller/ApplicationSystemDiscoverCommand.h"
#include "agent/controller/ApplicationSystemQueryCommand.h"
#include "agent/controller/BackupCommand.h"
#include "agent/controller/BackupDeleteCommand.h"
#include "agent/controller/BackupDiscoverCommand.h"
#include "agent/controller/ConfigureCommand.h"
#include "agent/controller/ControllerExceptions.h"
#include "agent/controller/HostDiscoverCommand.h"
#include "agent/controller/MonitorCommand.h"
#include "agent/controller/PreferredNodeCommand.h"
#include "agent/controller/RecoveryCommand.h"
#include "agent/controller/VersionCommand.h"
#include "agentbase/json/JSONExtract.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/make_shared.hpp>

namespace
{

typedef boost::shared_ptr<Command> (*commandMaker)(const libcpp::JSONNode &request);

template <typename T> boost::shared_ptr<Command> make(const libcpp::JSONNode &request)
{
    return boost::make_shared<T>(request);
}

boost::shared_ptr<Command> makeDiscover(const libcpp::JSONNode &request)
{
    return createDiscoverCommand(request);
}

// The commands this build runs; a command joins the table with its class.
const struct {
    const char *name;
    commandMaker maker;
} commandTable[] = {
    {"version", make<VersionCommand>},
    {"configure", make<ConfigureCommand>},
    {"discovery", makeDiscover},
    {"backup", BackupCommandFactory::create},
    {"recovery", RecoveryCommandFactory::create},
    {"delete", BackupDeleteCommandFactory::create},
    {"APPLICATION_SYSTEM_QUERY", ApplicationSystemQueryCommandFactory::create},
    {"getpreferrednode", make<PreferredNodeCommand>},
    {"setSelfServiceMonitoringConfiguration", make<MonitorCommand>},
};

} // namespace

boost::shared_ptr<Command> createCommand(const libcpp::JSONNode &request)
{
    std::string name;
    libcpp::JSONExtract::ExtractRoot(request.Value())
        .Extract(libcpp::JSONExtract::Node("command", &name, false));
    for (const auto &row : commandTable)
        if (boost::algorithm::iequals(name, row.name)) return row.maker(request);
    throw argsException("The command name " + name + " is not valid.\n");
}

boost::shared_ptr<DiscoverCommand> createDiscoverCommand(const libcpp::JSONNode &request)
{
    std::string type;
    json_t *arguments = request.GetPath("arguments", nullptr);
    if (arguments == nullptr) throw libcpp::JSONExtract::MissingMemberException("arguments");
    libcpp::JSONExtract::ExtractRoot(arguments).Extract(
        libcpp::JSONExtract::Node("discoveryType", &type, false));
    // The discovery commands join here, by type, as they are built.
    if (boost::algorithm::iequals(type, "ASSETS")) return boost::make_shared<HostDiscoverCommand>(request);
    if (boost::algorithm::iequals(type, "APPLICATION_SYSTEMS"))
        return boost::make_shared<ApplicationSystemDiscoverCommand>(request);
    if (boost::algorithm::iequals(type, "COPIES")) return boost::make_shared<BackupDiscoverCommand>(request);
    throw discoverException("The discovery type " + type + " is not valid.\n");
}
