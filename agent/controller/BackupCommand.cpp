// The "backup" command.
#include "agent/controller/BackupCommand.h"

#include "agent/backup/main/AgentUtilities.h"
#include "agent/backup/main/RunProgram.h"
#include "agent/controller/ControllerExceptions.h"
#include "agentbase/appcommon/logger.h"
#include "agentbase/json/JSONExtract.h"
#include "bxr/lib/bxrdirs.h"
#include "liblocal/debug.h"
#include "liblocal/kp_funcname.h"
#include "liblocal/kp_numtext.h"
#include "liblocal/kp_socket.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/make_shared.hpp>
#include <errno.h>
#include <string.h>
#include <unistd.h>

using libappcommon::logger;

namespace
{

const char *const Program = "kelsave";

std::string tmpFolder()
{
    const char *tmp = find_bxrtmpdir();
    return tmp != nullptr ? tmp : "";
}

boost::shared_ptr<std::list<std::string>> copyLines(const libcpp::ProgramOutput &lines)
{
    auto out = boost::make_shared<std::list<std::string>>();
    if (lines) *out = *lines;
    return out;
}

} // namespace

boost::shared_ptr<Command> BackupCommandFactory::create(const libcpp::JSONNode &request)
{
    libappcommon::scopeTrace trace(KP_FUNC);
    return boost::make_shared<BackupCommand>(request);
}

BackupCommand::~BackupCommand()
{
    removeJobFile(workOrderPath_);
}

void BackupCommand::parse()
{
    libappcommon::scopeTrace trace(KP_FUNC);
    libcpp::JSONNode arguments(request_.GetPath("arguments", nullptr), false);
    configuration_ = boost::make_shared<fsBackupCfg>(arguments, errors_);
    configuration_->password =
        convertPassword(configuration_->password, configuration_->aesEncrypted, configuration_->traceContext);

    json_t *backup = json_object_get(arguments.Value(), "backupArguments");
    libcpp::JSONExtract::ExtractRoot(backup).Extract(
        libcpp::JSONExtract::Node("parentSessionId", &jobId_, false));
    if (jobId_.empty())
        throw libcpp::JSONNode::JSONNodeException(
            (std::string("Cannot retrieve value for the mandatory parameter: ") + "parentSessionId").c_str());
    checkJobIdentifier(jobId_);

    // kelsave reads no password from the work order: the copy carries none.
    std::string path = tmpFolder() + "/backup_" + jobId_ + ".json";
    writeRequestCopy(request_, path);
    workOrderPath_ = path;
    try {
        commandLine_ = GenerateCLI();
    } catch (...) { // removes the job's file whatever was thrown, then passes it on
        removeJobFile(workOrderPath_);
        workOrderPath_.clear();
        throw;
    }
}

boost::shared_ptr<fwdbCmdParams> BackupCommand::GenerateCLI()
{
    libappcommon::scopeTrace trace(KP_FUNC);
    const fsBackupCfg &cfg = *configuration_;
    const fsBackupSourceInstance &source = *cfg.source;
    char host[64] = {0};
    kp_getlocalhost(host, sizeof host);
    auto line = boost::make_shared<fwdbCmdParams>(host, source.label);
    for (const fsBackupAsset &asset : source.assets)
        line->AddAssets(asset.name);
    line->AddPrefixToCommand(source.commandLinePrefix);
    line->AddFlag("-z", "");

    std::string safe;
    trace_id_for_file_names(safe, cfg.traceContext);
    std::string name = std::to_string(hashstr(safe.c_str(), 0));
    if (!handover_.write(name, cfg.password)) {
        logger::log("unable to encrypt zqpass.\n", 0);
        throw libcpp::APIException("unable to encrypt zqpass.\n");
    }
    line->AddFlag("-j", "");
    line->AddFlag("-l", ConvertBackupLevel(cfg.backupLevel));
    line->AddAFlag("DFA_SI", "TRUE");
    line->AddAFlag("DFA_SI_USE_ZQ", "TRUE");
    std::string technology = boost::algorithm::to_lower_copy(cfg.subTechnology);
    if (source.disasterRecovery)
        line->AddAFlag("DFA_SI_TECHNOLOGY", "fbb");
    else if (!technology.empty() && technology != "auto")
        line->AddAFlag("DFA_SI_TECHNOLOGY", technology);
    line->AddAFlag("DFA_SI_ZQ_HOST", cfg.zqHost);
    line->AddAFlag("DFA_SI_ZQ_USER", cfg.username);
    line->AddAFlag("DFA_SI_DEVICE_PATH", cfg.devicePath);
    if (cfg.password.empty()) line->AddAFlag("DFA_SI_ZQ_KEYCOFFER_PATH", source.keycofferFolder);
    std::string cert = tmpFolder() + "/" + cfg.zqHost + "_cert.pem";
    if (access(cert.c_str(), F_OK) == 0) line->AddAFlag("DFA_SI_ZQ_CERT_LOC", cert);
    line->AddAFlag("JOB_ID", jobId_);
    line->AddAFlag("DFA_SI_ZQTAG", cfg.zqTag);
    if (cfg.containerSize >= 0) line->AddAFlag("DFA_SI_CONTAINER_SIZE", std::to_string(cfg.containerSize));
    if (source.parallelism != 0) line->AddFlag("-M", std::to_string(source.parallelism));
    if (source.debugLevel > 0) line->AddFlag("-D", std::to_string(source.debugLevel));
    return line;
}

std::string BackupCommand::ConvertBackupLevel(const std::string &level)
{
    return boost::algorithm::iequals(level, "CUMULATIVE_INCR") ? "INCR" : "FULL";
}

void BackupCommand::execute()
{
    libappcommon::scopeTrace trace(KP_FUNC);
    struct cleanup {
        BackupCommand &self;
        ~cleanup()
        {
            removeJobFile(self.workOrderPath_);
            self.workOrderPath_.clear();
            self.handover_.remove();
        }
    } atExit{*this};
    const char *install = find_bxrdir();
    if (install == nullptr || *install == '\0')
        throw logException("Install directory could not be located.\n");

    std::list<std::string> args = commandLine_->GetCmdLine(false);
    std::string commandText = std::string(Program) + " " + commandLine_->GetCmdLineAsStr();
    logger::log("Running the kelsave command.\n", 3);
    auto out = std::make_shared<std::list<std::string>>();
    auto err = std::make_shared<std::list<std::string>>();
    bool capture = Debug < 3;
    std::string keyEntry = handover_.environmentEntry();
    char *envp[] = {keyEntry.empty() ? nullptr : &keyEntry[0], nullptr};
    int status;
    try {
        status = libcpp::RunProgram(Program, args, {}, capture ? out : nullptr, capture ? err : nullptr, envp,
                                    nullptr, nullptr, !capture);
    } catch (const libcpp::RunProgramException &e) {
        int saved = errno;
        std::string text = std::string("The error '") + e.what() + "' occurred while executing the binary " +
                           Program + " due to '" + strerror(saved) + "'.\n";
        logger::log(text, 0);
        errors_.push_back(AgentError(23, text));
        explicit_bzero(&keyEntry[0], keyEntry.size());
        return;
    }
    explicit_bzero(&keyEntry[0], keyEntry.size());
    if (!capture) out->push_back("Debugging is enabled. Check kelsave.log on the agent for output messages.");
    if (status != 0)
        logger::log(std::string("The command '") + Program + "' failed with error code " +
                        std::to_string(status) + ".\n",
                    3);
    else
        logger::log(std::string("The command '") + Program + "' executed successfully.\n", 3);
    appendChildErrors(*err, errors_);
    removeJobFile(workOrderPath_);
    workOrderPath_.clear();
    addBackupReport(commandLine_->GetLabel(), commandText, out, errors_, err, status);
}

bool BackupCommand::addBackupReport(const std::string &label, const std::string &commandText,
                                    const libcpp::ProgramOutput &output, AgentErrorList &errorList,
                                    const libcpp::ProgramOutput &errorLines, int exitStatus)
{
    libappcommon::scopeTrace trace(KP_FUNC);
    try {
        const char *settings = find_bxrsettingsdir();
        std::string catalog = std::string(settings != nullptr ? settings : "") + "/fwdb.rec";
        report_ = boost::make_shared<fwdbResponse>(label, commandText, copyLines(output), exitStatus, catalog,
                                                   jobId_);
        report_->sources = configuration_->source->assets;
        // kelsave leaves its statistics under this name; they are removed once read.
        report_->read_backup_stats(tmpFolder() + "/backup_stats_" + jobId_ + ".json");
        if (errorLines)
            for (const std::string &line : *errorLines) {
                if (line.find("290913[ZQ_ERR_SO_NODE_UNAVAILABLE]") == std::string::npos) continue;
                size_t first = line.find('\'');
                size_t second = first == std::string::npos ? first : line.find('\'', first + 1);
                if (second == std::string::npos) continue;
                report_->addSourceErrorCode(line.substr(first + 1, second - first - 1), "TSTR0001");
            }
        report_->readResponce("backup", "");
        return true;
    } catch (const std::exception &e) {
        errorList.push_back(
            AgentError(23, std::string("An error has occurred while generating the backup report: ") +
                               e.what() + ".\n"));
    } catch (...) { // the report's failure is an entry of the error list, whatever its type
        errorList.push_back(AgentError(23, "An error has occurred while generating the backup report."));
    }
    return false;
}

int BackupCommand::DetermineBackupStatus(size_t successful, size_t assets) const
{
    if (successful == assets) return errors_.empty() ? 0 : 5;
    return successful > 0 ? 2 : 1;
}

libcpp::JSONNode BackupCommand::result()
{
    libappcommon::scopeTrace trace(KP_FUNC);
    json_t *instances = json_array();
    // Without a report (the child never ran, or its report could not be made) nothing was backed up.
    int status = 1;
    try {
        if (report_) {
            libcpp::JSONNode response = report_->getResponse();
            json_t *value = response.Value();
            if (value == nullptr) throw backupReportException("The backup report is empty");
            json_array_append(instances, value);
            json_t *successful = json_object_get(value, "successfulSources");
            if (configuration_->source->disasterRecovery && !errors_.empty()) {
                json_t *first = json_array_get(successful, 0);
                const char *s = json_string_value(json_object_get(first, "status"));
                if (s != nullptr && strcmp(s, "SUCCESS") == 0)
                    json_object_set_new(first, "status", json_string("SUCCESS_WITH_WARNINGS"));
            }
            size_t count = json_is_array(successful) ? json_array_size(successful) : 0;
            status = DetermineBackupStatus(count, configuration_->source->assets.size());
        }
    } catch (const std::exception &e) {
        logger::log(
            std::string("An error has occurred while retrieving the backup report: ") + e.what() + ".\n", 0);
        status = 1;
    } catch (...) { // the answer is still built, with status 1, whatever the reader threw
        logger::log("An unknown error has occurred while retrieving the backup report.\n", 0);
        status = 1;
    }
    json_t *errorItems = json_array();
    if (status != 0) {
        if (configuration_->source->debugLevel <= 0) {
            int taken = 0;
            for (auto it = errors_.rbegin(); it != errors_.rend() && taken < 20; ++it, ++taken) {
                logger::log(it->message, 0);
                json_t *item = json_object();
                json_object_set_new(item, "type", json_string(it->typeName.c_str()));
                json_object_set_new(item, "text", answerText(it->message));
                json_array_append_new(errorItems, item);
            }
        } else {
            json_t *item = json_object();
            json_object_set_new(item, "type", json_string("systemErr"));
            json_object_set_new(
                item, "text",
                json_string("Debug is enabled. Check kelsave.log on the agent for error messages."));
            json_array_append_new(errorItems, item);
        }
    }
    json_t *response = json_object();
    json_object_set_new(response, "jobId", answerText(jobId_));
    json_object_set_new(response, "status", json_string(Status2String(status).c_str()));
    json_object_set_new(response, "applicationInstances", instances);
    json_t *answer = json_object();
    json_object_set_new(answer, "response", response);
    json_object_set_new(answer, "errors", errorItems);
    return libcpp::JSONNode(answer, true);
}
