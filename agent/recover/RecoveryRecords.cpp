// The recovery records' few operations of their own.
#include "agent/recover/RecoveryRecords.h"

DataTargetParams::~DataTargetParams()
{
    // A clear password is not left behind in freed memory.
    volatile char *p = &password[0];
    for (size_t i = 0; i < password.size(); i++)
        p[i] = 0;
}

void RecoveryResult::reset()
{
    *this = RecoveryResult();
}
