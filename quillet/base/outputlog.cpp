// The output log's entry points.
#include "quillet/base/outputlog.h"

#include <atomic>

namespace
{

// Publishes one borrowed table of log entry points through an atomic pointer that starts out null.
std::atomic<const uflags_outputlog *> installedlog{nullptr};

} // namespace

void outputlog_install(const uflags_outputlog *log)
{
    installedlog.store(log);
}

const uflags_outputlog *outputlog_current()
{
    return installedlog.load();
}
