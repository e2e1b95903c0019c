// The process's one synthesis record and the lock of its synthetic backup.

#include "agent/backup/bbcapture/SyntheticExtentInfo.h"

SyntheticExtentInfo syntheticExtentInfo;
std::mutex syntheticBackupLock;
