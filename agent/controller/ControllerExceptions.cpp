// The controller's exception types.
#include "agent/controller/ControllerExceptions.h"

int argsException::getErrorType() const
{
    return 4;
}

int logException::getErrorType() const
{
    return 17;
}

int discoverException::getErrorType() const
{
    return 11;
}
