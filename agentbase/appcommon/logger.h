// The agent layer's process-wide logger: a thin owner of one module-library
// logger handle, with the agent log file's name, the start-up from a program
// name, logs folder, debug mode and trace identifier, and the scope traces
// that write "Entering." and "Exiting." lines.
//
// Thread safety: the process logger is set during single-threaded start-up
// and only read afterwards; writes from several threads are serialised per
// destination by the locks the logger enables. Without a process logger, or
// with an empty one, every write does nothing.
#pragma once

#include "agentbase/qvb/qvb_logger.h"

#include <boost/shared_ptr.hpp>
#include <string>

namespace libappcommon
{

// Flags of the agent log file and of the standard-error destination.
const int LogFileTraceFlags =
    QVB_LOG_TIMESTAMP | QVB_LOG_DEBUGFILE | QVB_LOG_THREAD_DEBUGFILE | QVB_LOG_TRACEID;
const int LogFileDebugFlags = QVB_LOG_TIMESTAMP | QVB_LOG_DEBUGFILE | QVB_LOG_THREAD_DEBUGFILE;
const int StderrFlags = QVB_LOG_DEBUGFILE | QVB_LOG_THREAD_DEBUGFILE;

class logger
{
  public:
    // An empty logger: it writes nothing.
    logger();
    // A logger whose one destination is destination (a path, "stdout" or
    // "stderr"); throws systemException when none can be made.
    logger(const std::string &destination, int flags, int level);
    ~logger();

    // Adds a destination with its own lock; a name already there changes
    // nothing. Throws systemException when it cannot be added.
    void addDestination(const std::string &name, int flags, int level);

    // The process logger's shared pointer.
    static boost::shared_ptr<logger> *instancePtr();
    // Whether a process logger is set (an empty one counts).
    static bool exists();
    // The process logger, or null.
    static logger *instance();
    // The process logger's handle (a process logger must exist).
    static qvb_logger_t *handle();
    // The process logger's log-file name (a process logger must exist).
    static std::string logFile();
    // The process logger's stored level (a process logger must exist).
    static int level();
    // Empties the process logger's handle, closing its files once no one else holds it.
    static void reset();

    // text at level 2.
    static void info(const std::string &text);
    // text at level.
    static void log(const std::string &text, int level);
    // text at level 0.
    static void error(const std::string &text);
    // The agent log file's level (every destination's when none was added).
    static void setLevel(int level);

    // Sets up the process logger at program start (see the agent's start-up).
    static void initialize(const std::string &path, bool debugMode, bool toStderr,
                           const std::string &traceId);
    // initialize on the log file that makeLogFileName names.
    static void create(const std::string &name, const std::string &folder, bool debugMode, bool toStderr,
                       const std::string &traceId, bool selfService);
    // Adds the agent log file later in the run, or makes a file logger when there is none.
    static void enableLogFile(const std::string &name, const std::string &folder, int level,
                              const std::string &traceId);

  private:
    boost::shared_ptr<qvb_logger_s> handle_; // the module library's logger; empty in an empty logger
    std::string logFile_;                    // destination name of the agent log file, or empty
    int level_;                              // the level stored at start-up
};

// The process logger; empty until start-up sets it.
extern boost::shared_ptr<logger> processLogger;

// The agent log file: folder/name, then "_self_" or "_cent_", a local time
// stamp and the trace identifier cleaned of colons and semicolons; without a
// trace identifier a dot, the second count, a dot and the process id; ".log".
std::string makeLogFileName(const std::string &name, const std::string &folder, const std::string &traceId,
                            bool selfService);

// Writes "name: Entering." at level 9.
void traceEnter(const std::string &name);
// Writes "name: Exiting." at level 9; never throws.
void traceExit(const std::string &name) noexcept;

// Traces a function's entry when made and its exit when it goes, also when
// the function is left by an exception.
class scopeTrace
{
  public:
    explicit scopeTrace(const std::string &function) : function_(function) { traceEnter(function_); }
    ~scopeTrace() { traceExit(function_); }
    scopeTrace(const scopeTrace &) = delete;
    scopeTrace &operator=(const scopeTrace &) = delete;

  private:
    std::string function_; // the traced function's name
};

} // namespace libappcommon
