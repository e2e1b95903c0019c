// The controller's request cycle and request preparation.
#include "agent/controller/agent.h"

#include "agent/backup/main/ErrorAlert.h"
#include "agent/backup/main/RunMessages.h"
#include "agent/backup/main/RunProgram.h"
#include "agent/controller/AgentBusTaskInfo.h"
#include "agent/controller/Command.h"
#include "agent/controller/ControllerExceptions.h"
#include "agentbase/appcommon/logger.h"
#include "agentbase/appcommon/msgException.h"
#include "agentbase/json/JSONExtract.h"
#include "bxr/lib/bxrdirs.h"
#include "liblocal/debug.h"
#include "liblocal/kp_funcname.h"
#include "liblocal/kpinit.h"
#include "quillet/base/errfailure.h"

#include <boost/algorithm/string/predicate.hpp>
#include <errno.h>
#include <getopt.h>
#include <stdexcept>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

using libappcommon::logger;

namespace
{

bool debugEnabled = false;
AgentBusHandle *progressPublisher = nullptr;

// Requests of these commands carry the appliance password: never logged.
bool isGuarded(const std::string &command)
{
    for (const char *name : {"configure", "backup", "recovery", "delete"})
        if (boost::algorithm::iequals(command, name)) return true;
    return false;
}

bool namesSecret(const char *member)
{
    for (const char *word : {"key", "password", "secret", "credential"})
        if (boost::algorithm::icontains(member, word)) return true;
    return false;
}

void hideSecrets(json_t *value)
{
    if (json_is_object(value)) {
        const char *name;
        json_t *member;
        json_object_foreach(value, name, member)
        {
            if (namesSecret(name))
                json_object_set_new(value, name, json_string("******"));
            else
                hideSecrets(member);
        }
    } else if (json_is_array(value)) {
        for (size_t i = 0; i < json_array_size(value); i++)
            hideSecrets(json_array_get(value, i));
    }
}

// Announces the controller's log file to the agent service: the log-details
// message of the agent layer, with no task identifiers.
bool announceLogFile(AgentBusHandle *bus, const std::string &folder, const std::string &logName,
                     const std::string &sessionId)
{
    if (bus == nullptr) return false;
    std::string text;
    if (!build_log_details_message(folder, logName, {}, sessionId, text)) return false;
    try {
        agentbus_topic_logdetails(bus, text.data(), text.size());
    } catch (const errfailure &) {
        logger::log("Unable to publish log details to Agent Bus.\n", 0);
        return false;
    }
    logger::log("Publish log details information to Agent Bus: " + text + ".\n", 5);
    return true;
}

// One guarded stage: a failure becomes an entry of errors.
// Runs one stage of the run; false when it failed, its error in errors.
// A fault both stages see is named once.
void addError(AgentErrorList &errors, const AgentError &error)
{
    for (const auto &e : errors)
        if (e.typeName == error.typeName && e.message == error.message) return;
    errors.push_back(error);
}

template <typename Stage> bool guarded(AgentErrorList &errors, const char *fallback, Stage stage)
{
    try {
        stage();
        return true;
    } catch (const libappcommon::msgException &e) {
        addError(errors, AgentError(e.getErrorType(), e.what()));
    } catch (const std::exception &e) {
        addError(errors, AgentError(e));
    } catch (...) { // a stage's failure of any type is its error entry in the answer
        addError(errors, AgentError(fallback));
    }
    return false;
}

// A write endpoint of the agent bus, or null with the reason logged.
AgentBusHandle *openWriteEndpoint(const std::string &config)
{
    AgentBusHandle *bus = nullptr;
    try {
        agentbus_init_write_endpoint(&bus, config.c_str());
    } catch (const errfailure &x) {
        logger::log("Unable to create the progress handle and publish the progress. Error:" +
                        std::string(x.what()) + "\n",
                    0);
        // The client may leave a half-made handle behind.
        if (bus != nullptr) agentbus_disconnect(bus);
        bus = nullptr;
    }
    return bus;
}

} // namespace

AgentBusHandle *getProgressPublisher()
{
    return progressPublisher;
}

bool isDebugEnabled()
{
    return debugEnabled;
}

void waitForDebugger()
{
    const char *wait = kp_getenv("KEL_DEBUG_WAIT");
    if (wait == nullptr) return;
    unsigned seconds = (unsigned)strtoul(wait, nullptr, 10);
    while ((seconds = sleep(seconds)) > 0) {
    }
}

agent::agent(int argc, char **argv) : argc_(argc), argv_(argv) {}

agent::~agent()
{
    disconnectPublisher();
}

void agent::run()
{
    AgentErrorList errors;
    libcpp::JSONNode result;
    std::string input;

    guarded(errors, "An unknown exception occurred while processing command line parameters.",
            [&] { parseOptions(); });
    // Without the agent's folders no command runs: the answer is the error naming the folder.
    bool setUp =
        guarded(errors, "An unknown exception occurred while setting up logging.", [&] { setupLogging(); });
    libappcommon::traceEnter("agent::run");
    if (setUp)
        guarded(errors, "An unknown exception occurred while reading input.", [&] {
            getStdin(input);
            prepareRequest(input);
        });
    try {
        if (setUp) {
            libcpp::JSONNode request(input);
            // A missing member is named by its path in the request, whatever part a command reads it from.
            libcpp::JSONExtract::DocumentScope scope(request.Value());
            result = runCommand(request);
        }
    } catch (const libappcommon::msgException &e) {
        addError(errors, AgentError(e.getErrorType(), e.what()));
    } catch (const std::invalid_argument &e) {
        addError(errors, AgentError(15, e.what()));
    } catch (const libcpp::SpawnException &e) {
        addError(errors, AgentError(23, e.what()));
    } catch (const std::exception &e) {
        addError(errors, AgentError(e));
    } catch (...) { // the JSON answer is built whatever run threw
        addError(errors, AgentError("An uknown exception occurred while running the command."));
    }
    std::string response = buildJSONResponse(result, errors);
    logger::log("Output:\n" + response + "\n", 3);
    fputs(response.c_str(), stdout);
    fputc('\n', stdout);
    fflush(stdout);
    logger::reset();
    libappcommon::traceExit("agent::run");
}

void agent::parseOptions()
{
    optind = 1;
    int c;
    while ((c = getopt(argc_, argv_, "d:t:")) != -1) {
        switch (c) {
        case 'd':
            Debug = (int)strtol(optarg, nullptr, 10);
            debugEnabled = true;
            break;
        case 't':
            logName_ = optarg;
            break;
        default:
            // Standard output carries the answer alone: the answer names the fault.
            throw libappcommon::systemException("Invalid parameter.\n");
        }
    }
}

void agent::printUsage()
{
    fputs("The kelcon binary should not be run manually unless debugging.\n\n", stdout);
    fputs("kelcon [-d(level)] < command_file\n\n", stdout);
    fputs("\t-d(level): Turns on debug logging with specified level.\n", stdout);
}

void agent::setupLogging()
{
    bxr_backup_server_type_set(BXR_INST_FWDQUORALINK);
    const char *tmp = find_bxrtmpdir();
    if (tmp == nullptr || *tmp == '\0') throw logException("Tmp directory could not be located.\n");
    if (access((std::string(tmp) + "/.kelcon.debug").c_str(), F_OK) == 0) {
        debugEnabled = true;
        Debug = 9;
    }
    const char *logs = find_bxrlogsdir();
    if (logs == nullptr || *logs == '\0') throw logException("Logs directory could not be located.\n");
    // A first run makes the agent's folders before anything is written there.
    try {
        errfailure::raise(bxr_make_run_dirs());
    } catch (const errfailure &x) {
        throw logException((std::string(x.what()) + "\n").c_str());
    }
    try {
        logger::create("kelcon", logs, debugEnabled, false, logName_, false);
    } catch (...) { // whatever create throws, the start fails as this logException
        throw logException("Failed to create the logger.\n");
    }
    // Log files the module library makes from now on are not writable by everyone.
    if (logger::exists() && logger::handle() != nullptr)
        qvb_err_free(qvb_logger_add_flags(logger::handle(), nullptr, QVB_LOG_NARROW_MODE));
}

void agent::getStdin(std::string &input)
{
    libappcommon::scopeTrace trace(KP_FUNC);
    char buf[1024];
    // A request past the limit is refused at once instead of held whole in memory.
    while (input.size() <= MaxRequestBytes) {
        ssize_t n = read(0, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        input.append(buf, (size_t)n);
    }
    if (input.empty()) throw argsException("The JSON input message was empty.\n");
    if (input.size() > MaxRequestBytes)
        throw argsException(
            "The JSON input message is too large.  The input message must be less than a gigabyte "
            "in size.\n");
}

void agent::prepareRequest(const std::string &input)
{
    libcpp::JSONNode request(input);
    libcpp::JSONExtract::DocumentScope scope(request.Value());
    std::string command;
    libcpp::JSONExtract::ExtractRoot(request.Value())
        .Extract(libcpp::JSONExtract::Node("command", &command, false));
    if (command.empty()) throw argsException("The input attribute 'command' field does not have a value.\n");
    std::string sessionId;
    agentCmd::fetchZeroMqAndSessionId(*this, request, command, sessionId);
    if (!isGuarded(command)) {
        logger::log("The JSON message:\n", 3);
        logger::log(requestForLog(request) + "\n\n", 3);
    } else if (!logName_.empty()) {
        std::string path = logger::exists() ? logger::logFile() : std::string();
        size_t slash = path.rfind('/');
        std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
        if (name.size() > 12287) name.resize(12287);
        sendLogdetailsToAgentBus(name, sessionId);
    }
    createProgressPublisher();
}

void agentCmd::fetchZeroMqAndSessionId(agent &self, const libcpp::JSONNode &request,
                                       const std::string &command, std::string &sessionId)
{
    libappcommon::scopeTrace trace(KP_FUNC);
    json_t *arguments = request.GetPath("arguments", nullptr);
    // Only a command that reads its arguments misses them: an unknown name is named by the factory alone.
    bool readsArguments = boost::algorithm::iequals(command, "discovery");
    for (const char *name : {"backup", "recovery", "configure", "delete"})
        readsArguments = readsArguments || boost::algorithm::iequals(command, name);
    if (!readsArguments) return;
    if (arguments == nullptr) throw libcpp::JSONExtract::MissingMemberException("arguments");
    libcpp::JSONExtract::ExtractRoot checkArguments(arguments);
    static const struct {
        const char *command;
        const char *member;
    } argumentObjects[] = {{"backup", "backupArguments"},
                           {"recovery", "restoreArguments"},
                           {"configure", "configArguments"},
                           {"delete", "deleteArguments"}};
    json_t *object = nullptr;
    for (const auto &row : argumentObjects) {
        if (!boost::algorithm::iequals(command, row.command)) continue;
        object = json_object_get(arguments, row.member);
        if (object == nullptr)
            throw libcpp::JSONExtract::MissingMemberException(std::string("arguments.") + row.member);
        libcpp::JSONExtract::ExtractRoot root(object);
        try {
            root.Extract(libcpp::JSONExtract::Node("parentSessionId", &sessionId, false));
        } catch (const std::exception &e) {
            logger::log(e.what(), 0);
            logger::log(std::string("The input attribute '") + "parentSessionId" +
                            "' is missing from the input request.\n",
                        0);
        }
        break;
    }
    if (object == nullptr && boost::algorithm::iequals(command, "discovery")) object = arguments;
    try {
        self.readAgentBusConfig(libcpp::JSONNode(object, false));
    } catch (const libcpp::APIException &e) {
        logger::log(e.what(), 0);
        logger::log(std::string("The JsonNode '") + "agentBus" +
                        "' is missing from the input request or it's one of the parm is missing.\n",
                    0);
    }
}

void agent::readAgentBusConfig(const libcpp::JSONNode &arguments)
{
    json_t *bus =
        json_is_object(arguments.Value()) ? json_object_get(arguments.Value(), "agentBus") : nullptr;
    if (bus == nullptr) {
        logger::log("agentBusNode is missing \n", 5);
        return;
    }
    agentBusConfig_ = AgentBusTaskInfo(bus).agentBusConfig;
}

void agent::sendLogdetailsToAgentBus(const std::string &logName, const std::string &sessionId)
{
    libappcommon::scopeTrace trace(KP_FUNC);
    AgentBusHandle *bus = openWriteEndpoint(agentBusConfig_);
    const char *logs = find_bxrlogsdir();
    if (!announceLogFile(bus, logs != nullptr ? logs : "", logName, sessionId))
        logger::log("Unable to send log details to Agent Bus.\n", 0);
    progressPublisher = bus;
}

void agent::createProgressPublisher()
{
    if (progressPublisher != nullptr || agentBusConfig_.empty()) return;
    progressPublisher = openWriteEndpoint(agentBusConfig_);
}

void agent::disconnectPublisher()
{
    if (progressPublisher == nullptr) return;
    AgentBusHandle *bus = progressPublisher;
    progressPublisher = nullptr;
    try {
        agentbus_disconnect(bus);
    } catch (const errfailure &) {
        logger::log("Failed to disconnect publisher for log registration.\n", 0);
        return;
    }
    logger::log("Publisher disconnected successfully for log registration.\n", 5);
}

libcpp::JSONNode agent::runCommand(const libcpp::JSONNode &request)
{
    libappcommon::scopeTrace trace(KP_FUNC);
    boost::shared_ptr<Command> command = createCommand(request);
    command->parse();
    command->execute();
    libcpp::JSONNode result = command->result();
    command->publishStatus();
    return result;
}

std::string agent::buildJSONResponse(const libcpp::JSONNode &result, const AgentErrorList &errors)
{
    libappcommon::scopeTrace trace(KP_FUNC);
    if (result.Value() != nullptr) return result.ToString(true);
    json_t *list = json_array();
    for (const auto &e : errors) {
        json_t *entry = json_object();
        json_object_set_new(entry, "type", json_string(e.typeName.c_str()));
        json_object_set_new(entry, "text", json_string(e.message.c_str()));
        json_array_append_new(list, entry);
    }
    json_t *envelope = json_object();
    json_object_set_new(envelope, "response", json_string(""));
    json_object_set_new(envelope, "errors", list);
    return libcpp::JSONNode(envelope, true).ToString(true);
}

std::string requestForLog(const libcpp::JSONNode &request)
{
    json_t *copy = json_deep_copy(request.Value());
    hideSecrets(copy);
    return libcpp::JSONNode(copy, true).ToString(false);
}
