// The "recovery" command.
#include "agent/controller/RecoveryCommand.h"

#include "agent/controller/ControllerExceptions.h"
#include "agent/controller/agent.h"
#include "agentbase/agentbus/progress.h"
#include "agentbase/appcommon/JSONFile.h"
#include "agentbase/appcommon/logger.h"
#include "agentbase/json/JSONExtract.h"
#include "bxr/lib/bxrdirs.h"
#include "liblocal/kp_funcname.h"
#include "liblocal/kp_numtext.h"
#include "liblocal/kp_process.h"
#include "liblocal/kp_socket.h"

#include <boost/make_shared.hpp>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <vector>

extern char **environ;
#include <unistd.h>

using libappcommon::logger;

namespace
{

const char *const Program = "kelrecover";

std::string tmpFolder()
{
    const char *tmp = find_bxrtmpdir();
    return tmp != nullptr ? tmp : "";
}

// Makes the folder a recovery of a whole backup goes into, and each folder missing above it,
// owner-only whatever the umask; an existing folder is taken as it is. Empty on success, else the
// line that says why not: kelrecover takes only an existing folder, and makes none itself.
std::string makeDestination(const std::string &path)
{
    if (path.empty() || path[0] != '/')
        return "The recovery destination '" + path + "' is no absolute path.\n";
    for (size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
        std::string level = path.substr(0, end);
        struct stat st;
        if (stat(level.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode))
                return "The recovery destination '" + path + "' cannot be made: '" + level +
                       "' is no folder.\n";
        } else if (errno != ENOENT) {
            return "The recovery destination '" + path + "' cannot be made: '" + level +
                   "': " + strerror(errno) + ".\n";
        } else {
            int fd = -1;
            if (mkdir(level.c_str(), 0700) == 0)
                fd = open(level.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0 || fchmod(fd, 0700) != 0) {
                int saved = errno;
                if (fd >= 0) close(fd);
                return "The recovery destination '" + path + "' cannot be made: '" + level +
                       "': " + strerror(saved) + ".\n";
            }
            close(fd);
        }
        if (end == std::string::npos) return "";
    }
}

} // namespace

boost::shared_ptr<Command> RecoveryCommandFactory::create(const libcpp::JSONNode &request)
{
    libappcommon::scopeTrace trace(KP_FUNC);
    return boost::make_shared<RecoveryCommand>(request);
}

RecoveryCommand::~RecoveryCommand()
{
    if (!serviceOwnsFiles) removeJobFile(requestCopyPath);
}

void RecoveryCommand::parse()
{
    libappcommon::scopeTrace trace(KP_FUNC);
    libcpp::JSONNode arguments(request_.GetPath("arguments", nullptr), false);
    configuration = boost::make_shared<fsRecoveryCfg>(arguments);
    configuration->password =
        convertPassword(configuration->password, configuration->aesEncrypted, configuration->traceContext);

    json_t *restore = json_object_get(arguments.Value(), "restoreArguments");
    libcpp::JSONExtract::ExtractRoot(restore).Extract(
        libcpp::JSONExtract::Node("parentSessionId", &jobId, false));
    if (jobId.empty())
        throw libcpp::JSONNode::JSONNodeException(
            (std::string("Cannot retrieve value for the mandatory parameter: ") + "jobId").c_str());
    checkJobIdentifier(jobId);
    const fsRecoverySourceInstance &source = *configuration->sourceInstance;
    // Without its list kelrecover would read the next argument as the list's name.
    if (source.restoreType == "FLR" && source.restoreItemsFile.empty())
        throw argsException("A file-level recovery needs its 'restoreItems'.\n");
    std::string path = tmpFolder() + "/recovery_" + jobId + ".json";
    writeRequestCopy(request_, path);
    requestCopyPath = path;
}

boost::shared_ptr<fwdbCmdParams> RecoveryCommand::GenerateCLI(const std::string &mode)
{
    libappcommon::scopeTrace trace(KP_FUNC);
    const fsRecoveryCfg &cfg = *configuration;
    const fsRecoverySourceInstance &source = *cfg.sourceInstance;
    char host[64] = {0};
    kp_getlocalhost(host, sizeof host);
    auto line = boost::make_shared<fwdbCmdParams>(host, "");
    for (const SourceEntry &s : source.sources)
        line->AddAssets(s.name);
    line->AddAFlag("DFA_SI", "TRUE", "-h");
    line->AddAFlag("DFA_SI_USE_ZQ", "TRUE", "-h");
    line->AddAFlag("DFA_SI_ZQ_HOST", cfg.zqHost, "-h");
    line->AddAFlag("DFA_SI_ZQ_USER", cfg.username, "-h");
    if (!cfg.password.empty()) {
        std::string name = std::to_string(hashstr(jobId.c_str(), 0));
        if (!handover.write(name, cfg.password)) {
            logger::log("unable to encrypt zqpass.\n", 0);
            throw libcpp::APIException("unable to encrypt zqpass.\n");
        }
        line->AddFlag("-C", "");
    }
    line->AddAFlag("DFA_SI_DEVICE_PATH", cfg.devicePath, "-h");
    std::string cert = tmpFolder() + "/" + cfg.zqHost + "_cert.pem";
    if (access(cert.c_str(), F_OK) == 0) line->AddAFlag("DFA_SI_ZQ_CERT_LOC", cert, "-h");
    line->AddAFlag("JOB_ID", jobId, "-h");
    line->AddAFlag("DFA_SI_ZQTAG", cfg.zqTag, "-h");
    if (source.debugLevel > 0) line->AddFlag("-D", std::to_string(source.debugLevel));
    if (mode == "MOUNT") {
        line->AddFlag("-k", "mount");
    } else if (mode == "UNMOUNT") {
        line->AddFlag("-k", "unmount");
    } else if (mode == "FLR") {
        if (source.restoreItemsFile.empty())
            throw argsException("A file-level recovery needs its 'restoreItems'.\n");
        line->AddFlag("-i", cfg.allowOverwrite ? "y" : "r");
        if (cfg.sourceAssetName == "DISASTER_RECOVERY:\\") line->AddAFlag("DFA_SI_DR_SSRONLY", "TRUE", "-h");
        if (!source.assetName.empty()) line->AddFlag("-d", source.assetName);
        if (!cfg.retainFolderHierarchy) line->AddFlag("-g", "");
        line->AddFlag("-I", source.restoreItemsFile);
    } else {
        line->AddFlag("-i", "y");
        line->AddFlag("-r", source.assetName);
    }
    if (!source.clientName.empty()) line->AddFlag("-c", source.clientName);
    return line;
}

void RecoveryCommand::execute()
{
    libappcommon::scopeTrace trace(KP_FUNC);
    struct cleanup {
        RecoveryCommand &self;
        ~cleanup()
        {
            if (self.serviceOwnsFiles) return;
            removeJobFile(self.requestCopyPath);
            self.requestCopyPath.clear();
            self.handover.remove();
        }
    } atExit{*this};
    if (configuration->sourceInstance->restoreType == "MOUNT")
        RunMountService();
    else
        RunRecoverProgram();
}

void RecoveryCommand::RunRecoverProgram()
{
    libappcommon::scopeTrace trace(KP_FUNC);
    const char *install = find_bxrdir();
    if (install == nullptr || *install == '\0')
        throw logException("Install directory could not be located.\n");
    commandLine = GenerateCLI(configuration->sourceInstance->restoreType);
    std::list<std::string> args = commandLine->GetCmdLine(false, true);
    std::string commandText = std::string(Program) + " " + commandLine->GetCmdLineAsStr(true);
    // The destination of -r is the controller's to make: kelrecover refuses one that is not there.
    if (configuration->sourceInstance->restoreType == "IMAGE_LEVEL") {
        std::string why = makeDestination(configuration->sourceInstance->assetName);
        if (!why.empty()) {
            logger::log(why, 0);
            errors.push_back(AgentError(23, why));
            addRecoveryReport(commandLine->GetLabel(), commandText,
                              std::make_shared<std::list<std::string>>(), errors, -1);
            return;
        }
    }
    logger::log("Running the kelrecover command.\n", 2);
    auto out = std::make_shared<std::list<std::string>>();
    auto err = std::make_shared<std::list<std::string>>();
    std::string keyEntry = handover.environmentEntry();
    char *envp[] = {keyEntry.empty() ? nullptr : &keyEntry[0], nullptr};
    int status = -1;
    try {
        status = libcpp::RunProgram(Program, args, {}, out, err, envp);
    } catch (const libcpp::RunProgramException &e) {
        int saved = errno;
        std::string text = std::string("The error '") + e.what() + "' occurred while executing the binary " +
                           Program + " due to '" + strerror(saved) + "'.\n";
        logger::log(text, 2);
        errors.push_back(AgentError(23, text));
        explicit_bzero(&keyEntry[0], keyEntry.size());
        addRecoveryReport(commandLine->GetLabel(), commandText, out, errors, -1);
        return;
    }
    explicit_bzero(&keyEntry[0], keyEntry.size());
    if (status == 0) {
        logger::log(std::string("The command '") + Program + "' executed successfully.\n", 2);
    } else {
        logger::log(std::string("The command '") + Program + "' failed with error code " +
                        std::to_string(status) + ".\n",
                    2);
        appendChildErrors(*err, errors);
    }
    addRecoveryReport(commandLine->GetLabel(), commandText, out, errors, status);
}

bool RecoveryCommand::addRecoveryReport(const std::string &label, const std::string &commandText,
                                        const libcpp::ProgramOutput &output, AgentErrorList &errorList,
                                        int exitStatus)
{
    libappcommon::scopeTrace trace(KP_FUNC);
    try {
        auto lines = boost::make_shared<std::list<std::string>>();
        if (output) *lines = *output;
        report = boost::make_shared<fwdbResponse>(label, commandText, lines, exitStatus, "", jobId);
        report->volumeName = configuration->sourceInstance->assetName;
        report->sources = configuration->sourceInstance->sources;
        // kelrecover leaves its statistics under this name; they are removed once read.
        report->readRecoverStats(tmpFolder() + "/recovery_stats_" + jobId + ".json");
        report->readResponce("recovery", configuration->sourceInstance->restoreType);
        return true;
    } catch (const std::exception &e) {
        errorList.push_back(
            AgentError(23, std::string("An error has occurred while generating the recovery report: ") +
                               e.what() + ".\n"));
    } catch (...) { // as the backup's report: an entry of the error list, whatever its type
        errorList.push_back(AgentError(23, "An error has occurred while generating the recovery report."));
    }
    return false;
}

int RecoveryCommand::DetermineRecoveryStatus(size_t reported, size_t requested)
{
    if (reported == requested) return 0;
    return reported > 0 ? 2 : 1;
}

std::string RecoveryCommand::Status2String(int status)
{
    return status == 0 ? "SUCCESS" : "FAILURE";
}

libcpp::JSONNode RecoveryCommand::result()
{
    libappcommon::scopeTrace trace("RecoveryCommand::result()");
    json_t *instances = json_array();
    size_t reported = 0;
    try {
        if (!report) throw recoveryReportException("There is no recovery report");
        libcpp::JSONNode response = report->getResponse();
        if (response.Value() != nullptr) json_array_append(instances, response.Value());
        reported = report->successRecords.size();
    } catch (const std::exception &e) {
        logger::log(std::string("An error has occurred while retrieving the recovery report: ") + e.what() +
                        ".\n",
                    0);
    } catch (...) { // the answer is still built from what was reported, whatever was thrown
        logger::log("An unknown error has occurred while retrieving the recovery report.\n", 0);
    }
    size_t requested = configuration ? configuration->sourceInstance->sources.size() : 0;
    // No report means nothing was recovered, whatever was asked.
    int status = report ? DetermineRecoveryStatus(reported, requested) : 1;
    json_t *errorItems = json_array();
    for (const AgentError &e : errors) {
        logger::log(e.message, 0);
        json_t *item = json_object();
        json_object_set_new(item, "type", json_string(e.typeName.c_str()));
        json_object_set_new(item, "text", answerText(e.message));
        json_array_append_new(errorItems, item);
    }
    json_t *response = json_object();
    json_object_set_new(response, "jobId", answerText(jobId));
    json_object_set_new(response, "status", json_string(Status2String(status).c_str()));
    json_object_set_new(response, "mountUrl", json_string(mountUrl.c_str()));
    json_object_set_new(response, "authToken", json_string(resourceName.c_str()));
    json_object_set_new(response, "applicationInstances", instances);
    json_t *answer = json_object();
    json_object_set_new(answer, "response", response);
    json_object_set_new(answer, "errors", errorItems);
    return libcpp::JSONNode(answer, true);
}

const char *const RecoveryCommand::RecoverProgramPath = "/usr/bin/kelrecover";

namespace
{

const char ServiceFailure[] =
    "Failed to start RestServer, Please refer logs on the host. 1. Ensure that the RestServer port is not "
    "set to "
    "7001 for any services. If it is set, follow the steps that are provided in the user guide to reset the "
    "RestServer port. 2. Verify that the agent service is running with administrator privileges. 3. Retry "
    "the "
    "operation. If the issue persists, contact Marrow Customer Support.\n";

std::string joinTabs(const std::string &program, const std::list<std::string> &args)
{
    std::string out = program;
    for (const std::string &a : args)
        out += "\t" + a;
    return out;
}

// 32 hexadecimal digits from the system's random source: the token may not be guessed.
std::string randomToken()
{
    unsigned char bytes[16];
    size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw libcpp::APIException("The system's random source cannot be read.\n");
        got += (size_t)n;
    }
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

void pause(long ms)
{
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

} // namespace

void RecoveryCommand::publishMount(const std::string &description, const char *status)
{
    AgentBusHandle *bus = getProgressPublisher();
    if (bus == nullptr) return;
    const fsRecoverySourceInstance &source = *configuration->sourceInstance;
    std::string task = source.sources.empty() ? "" : source.sources.front().taskId;
    publish_progress_strings(false, 0, bus, source.assetName.c_str(), "MOUNT", description.c_str(),
                             jobId.c_str(), task.c_str(), "", "", "", status, "", nullptr);
}

void RecoveryCommand::PublishMountSteps()
{
    char mounting[12288];
    snprintf(mounting, sizeof mounting, "Mounting the %s backup copy",
             configuration->sourceInstance->assetName.c_str());
    for (const std::string &step : {std::string("Verifying the input parameters"),
                                    std::string("Verifying the Deridodadu Ravuzir connection"),
                                    std::string(mounting), std::string("Performing cleanup operation")})
        publishMount(step, "STEP_COMPLETED");
}

bool RecoveryCommand::BuildMountServiceArgs(const std::string &recoverProgram, std::list<std::string> &args,
                                            std::string &display)
{
    libappcommon::scopeTrace trace(KP_FUNC);
    commandLine = GenerateCLI("MOUNT");
    std::string mountLine = joinTabs(recoverProgram, commandLine->GetCmdLine(false, true));
    std::string mountText = commandLine->GetCmdLineAsStr(true);
    boost::shared_ptr<fwdbCmdParams> unmount = GenerateCLI("UNMOUNT");
    unmountLine = joinTabs(recoverProgram, unmount->GetCmdLine(false, true));
    std::string unmountText = unmount->GetCmdLineAsStr(true);
    display = "{ Mount->" + mountText + " }{ UnMount->" + unmountText + " }";
    resourceName = randomToken();

    const char *settings = find_bxrsettingsdir();
    std::string commandFile = std::string(settings != nullptr ? settings : "") + "/browsersvc.cmd";
    std::string secretFile = tmpFolder() + "/" + std::to_string(hashstr(jobId.c_str(), 0));
    std::string source = unmount->GetAsset();
    if (configuration->type == "FILE_SYSTEM_ORUVEL" && !source.empty())
        source = std::to_string(strtoull(source.c_str(), nullptr, 16));

    args.clear();
    args.push_back("-scheme=http");
    args.push_back("-ip=localhost");
    args.push_back("-port=7001");
    args.push_back("-product=Fileward/FLR");
    args.push_back("-reqver=v1");
    args.push_back("-resname=" + resourceName);
    args.push_back("-oninit=" + mountLine);
    args.push_back("-onexit=" + unmountLine);
    args.push_back("-authToken=" + resourceName);
    args.push_back("-tmppath=" + configuration->tmpFolder);
    args.push_back("-idletimeout=30");
    args.push_back("-resexpiry=30");
    args.push_back("-secretfile=" + secretFile);
    args.push_back("-source=" + source);
    if (isDebugEnabled()) {
        const char *logs = find_bxrlogsdir();
        args.push_back(std::string("-logfile=") + (logs != nullptr ? logs : "") + "/Restserver.log");
    }
    args.push_back("-cmdfile=" + commandFile);
    return true;
}

bool RecoveryCommand::stopService(pid_t pid, int *exitCode)
{
    int status = 0;
    *exitCode = -1;
    // SIGTERM lets the service run its unmount line; SIGKILL only when it does not go.
    kp_kill(pid, SIGTERM);
    for (int i = 0; i < 100; i++) {
        pid_t r = waitchild(pid, &status, WNOHANG);
        if (r == pid) {
            if (WIFEXITED(status)) *exitCode = WEXITSTATUS(status);
            return false;
        }
        if (r < 0) return false;
        pause(100);
    }
    kp_kill(pid, SIGKILL);
    waitchild(pid, &status, 0);
    return true;
}

void RecoveryCommand::RunMountService()
{
    libappcommon::scopeTrace trace(KP_FUNC);
    const char *install = find_bxrdir();
    if (install == nullptr || *install == '\0')
        throw logException("Install directory could not be located.\n");
    std::string servicePath = std::string(install) + "/" + "bin" + "/" + "RestServer";
    publishMount("", "IN_PROGRESS");
    publishMount("Starting the mount service", "STEP_STARTED");

    std::list<std::string> args;
    std::string display;
    BuildMountServiceArgs(RecoverProgramPath, args, display);
    // The service runs the mount lines: it gets the controller's environment and the hand-over key.
    std::string keyEntry = handover.environmentEntry();
    std::vector<char *> envp;
    for (char **e = environ; e != nullptr && *e != nullptr; e++)
        if (strncmp(*e, "BXR_HANDOVER_KEY=", 17) != 0) envp.push_back(*e);
    if (!keyEntry.empty()) envp.push_back(&keyEntry[0]);
    envp.push_back(nullptr);
    pid_t pid = -1;
    try {
        pid = libcpp::SpawnProgram(servicePath, args, envp.data());
    } catch (const libcpp::RunProgramException &e) {
        int saved = errno;
        explicit_bzero(&keyEntry[0], keyEntry.size());
        std::string text = std::string("The error '") + e.what() + "' occurred while executing the binary " +
                           servicePath + " due to '" + strerror(saved) + "'.\n";
        logger::log(text, 2);
        errors.push_back(AgentError(23, text));
        addRecoveryReport(commandLine->GetLabel(), "", std::make_shared<std::list<std::string>>(), errors,
                          mountUrl.empty() ? -1 : 0);
        publishMount("Starting the mount service", "STEP_FAILED");
        publishMount("", "FAILURE");
        return;
    }
    explicit_bzero(&keyEntry[0], keyEntry.size());
    publishMount("Starting the mount service", "STEP_COMPLETED");

    std::string output = configuration->tmpFolder + resourceName;
    long polls = 600;
    const char *settings = find_bxrsettingsdir();
    std::string commandFile = std::string(settings != nullptr ? settings : "") + "/browsersvc.cmd";
    if (access(commandFile.c_str(), F_OK) == 0) {
        libcpp::JSONNode cmd = libappcommon::readJSONFile(commandFile);
        std::string expiry;
        libcpp::JSONExtract::ExtractRoot(cmd.Value())
            .Extract(libcpp::JSONExtract::Node("-resexpiry", &expiry, true));
        if (!expiry.empty()) polls = (long)std::stoi(expiry) * 60;
    }

    bool mountExists = false, ended = false;
    int exitCode = -1;
    for (;;) {
        pause(1000);
        if (access(output.c_str(), F_OK) == 0) {
            mountUrl.clear();
            mountExists = false;
            try {
                libcpp::JSONNode answer = libappcommon::readJSONFile(output);
                libcpp::JSONExtract::ExtractRoot(answer.Value())
                    .Extract(libcpp::JSONExtract::Node("url", &mountUrl, true))
                    .Extract(libcpp::JSONExtract::Node("mountexist", &mountExists, false));
            } catch (...) { // a file the service is still writing is read again at the next poll
            }
        }
        int status = 0;
        pid_t r = waitchild(pid, &status, WNOHANG);
        if (r == pid) {
            ended = true;
            if (WIFEXITED(status)) exitCode = WEXITSTATUS(status);
        }
        if (ended || --polls <= 0 || !mountUrl.empty()) break;
    }
    if (mountExists) PublishMountSteps();

    int exitStatus = 0;
    if (!mountUrl.empty()) {
        serviceOwnsFiles = !ended;
        if (serviceOwnsFiles) handover.release();
        publishMount("Sending mount service output for browse", "STEP_COMPLETED");
        publishMount("", "SUCCESS");
    } else {
        bool killed = false;
        if (!ended) killed = stopService(pid, &exitCode);
        // A service that could not run its own unmount line leaves the mount: take it down here.
        if (killed) {
            std::list<std::string> parts;
            size_t at = 0;
            for (size_t tab; (tab = unmountLine.find('\t', at)) != std::string::npos; at = tab + 1)
                parts.push_back(unmountLine.substr(at, tab - at));
            parts.push_back(unmountLine.substr(at));
            std::string program = parts.front();
            parts.pop_front();
            std::string entry = handover.environmentEntry();
            char *childEnv[] = {entry.empty() ? nullptr : &entry[0], nullptr};
            try {
                libcpp::RunProgram(program, parts, {}, nullptr, nullptr, childEnv);
            } catch (const libcpp::RunProgramException &e) {
                logger::log(std::string("The unmount line could not be run: ") + e.what() + "\n", 2);
            }
            explicit_bzero(&entry[0], entry.size());
        }
        unlink(output.c_str());
        exitStatus = exitCode == 2 ? -2 : -1;
        logger::log(ServiceFailure, 2);
        errors.push_back(AgentError(23, ServiceFailure));
        publishMount("Sending mount service output for browse", "STEP_FAILED");
        publishMount("", "FAILURE");
    }
    addRecoveryReport(commandLine->GetLabel(), display, std::make_shared<std::list<std::string>>(), errors,
                      exitStatus);
}
