// The agent layer's process logger, its start-up and the scope traces.
#include "agentbase/appcommon/logger.h"

#include "agentbase/appcommon/msgException.h"
#include "liblocal/debug.h"
#include "liblocal/kp_time.h"

#include <unistd.h>

namespace libappcommon
{

boost::shared_ptr<logger> processLogger;

logger::logger() : level_(0) {}

logger::logger(const std::string &destination, int flags, int level) : level_(level)
{
    qvb_logger_t *made = qvb_logger_create(destination.c_str(), (uint32_t)flags, level);
    if (made == nullptr) throw systemException("Could not allocate the logger.");
    handle_.reset(made, qvb_logger_free);
    logFile_ = destination;
    qvb_logger_enable_locks(made);
}

logger::~logger() = default;

void logger::addDestination(const std::string &name, int flags, int level)
{
    qvb_err_t *err = qvb_logger_add_destination(handle_.get(), name.c_str(), (uint32_t)flags, level);
    if (err == nullptr) {
        qvb_logger_enable_locks(handle_.get());
        return;
    }
    char *text = qvb_err_text(err);
    std::string why = text != nullptr ? text : "";
    free(text);
    qvb_err_free(err);
    throw systemException(("The logger destination could not be added: '" + why + "'\n").c_str());
}

boost::shared_ptr<logger> *logger::instancePtr()
{
    return &processLogger;
}

bool logger::exists()
{
    return processLogger.get() != nullptr;
}

logger *logger::instance()
{
    return processLogger.get();
}

qvb_logger_t *logger::handle()
{
    return processLogger->handle_.get();
}

std::string logger::logFile()
{
    return processLogger->logFile_;
}

int logger::level()
{
    return processLogger->level_;
}

void logger::reset()
{
    if (processLogger) processLogger->handle_.reset();
}

void logger::log(const std::string &text, int level)
{
    if (!processLogger || !processLogger->handle_) return;
    qvb_logger_printf(processLogger->handle_.get(), level, "%s", text.c_str());
}

void logger::info(const std::string &text)
{
    log(text, 2);
}

void logger::error(const std::string &text)
{
    log(text, 0);
}

void logger::setLevel(int level)
{
    if (!processLogger || !processLogger->handle_) return;
    qvb_logger_t *h = processLogger->handle_.get();
    const std::string &file = processLogger->logFile_;
    qvb_err_t *err = qvb_logger_set_level(h, file.empty() ? nullptr : file.c_str(), level);
    if (err == nullptr) return;
    qvb_err_free(err);
    qvb_logger_printf(h, 0, "Unable to set logger level %d", level);
}

void logger::initialize(const std::string &path, bool debugMode, bool toStderr, const std::string &traceId)
{
    int flags;
    if (!traceId.empty()) {
        // A traced run logs information even without a debug level of its own.
        if (!debugMode && Debug == 0) Debug = 2;
        flags = LogFileTraceFlags;
    } else if (debugMode) {
        flags = LogFileDebugFlags;
    } else {
        processLogger.reset(new logger());
        return;
    }
    if (!processLogger) processLogger.reset(new logger(path, flags, 0));
    processLogger->level_ = Debug;
    setLevel(Debug);
    if (toStderr) {
        try {
            processLogger->addDestination("stderr", StderrFlags, 0);
        } catch (...) { // standard error is an extra destination: the logger starts without it
            info("Error opening 'stderr' for logging.\n");
        }
    }
    if (!traceId.empty()) qvb_logger_set_traceid(traceId.c_str());
}

void logger::create(const std::string &name, const std::string &folder, bool debugMode, bool toStderr,
                    const std::string &traceId, bool selfService)
{
    initialize(makeLogFileName(name, folder, traceId, selfService), debugMode, toStderr, traceId);
}

void logger::enableLogFile(const std::string &name, const std::string &folder, int level,
                           const std::string &traceId)
{
    std::string path = makeLogFileName(name, folder, traceId, false);
    if (processLogger && processLogger->handle_) {
        if (!processLogger->logFile_.empty()) {
            qvb_logger_write(processLogger->handle_.get(), "%s",
                             "The log file has already been added, ignoring the enabling of the log file.");
        } else {
            processLogger->addDestination(path, LogFileTraceFlags, level);
            processLogger->logFile_ = path;
        }
    } else {
        processLogger.reset(new logger(path, LogFileTraceFlags, 0));
    }
    if (!traceId.empty()) qvb_logger_set_traceid(traceId.c_str());
}

std::string makeLogFileName(const std::string &name, const std::string &folder, const std::string &traceId,
                            bool selfService)
{
    time64_t now = kp_time(nullptr);
    std::string seconds = std::to_string((long long)now);
    std::string stamp = seconds;
    struct tm *local = kp_localtime(now);
    char buf[64];
    if (local != nullptr && kp_strftime(buf, sizeof buf, "%Y%m%d%H%M%S", local) > 0) stamp = buf;

    std::string path = folder + "/" + name;
    if (!traceId.empty()) {
        std::string id = traceId;
        if (id.back() == ':' || id.back() == ';') id.pop_back();
        for (char &c : id)
            if (c == ':' || c == ';') c = '_';
        path += selfService ? "_self_" : "_cent_";
        path += stamp + "_" + id;
    } else {
        path += "." + seconds + "." + std::to_string((long)getpid());
    }
    return path + ".log";
}

void traceEnter(const std::string &name)
{
    logger::log(name + ": Entering.\n", 9);
}

void traceExit(const std::string &name) noexcept
{
    try {
        logger::log(name + ": Exiting.\n", 9);
    } catch (...) { // a trace must never take the function's own outcome away
    }
}

} // namespace libappcommon
