// Where the library's lines go. The process-wide module logger is not part of
// this build yet: until it is, every line is dropped, exactly as when a
// process has not set one up.
#include "ZQVDiskSDK/zqvlog.h"

namespace zqvlog
{

void debug(const char *, int, int, const char *, ...) {}

void record(const char *, int, const char *) {}

void error(const char *, int, const char *) {}

void error(const char *, int, errinfo *) {}

} // namespace zqvlog
