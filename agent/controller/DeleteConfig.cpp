#include "agent/controller/DeleteConfig.h"

#include "agent/controller/AgentError.h"
#include "agentbase/appcommon/logger.h"
#include "liblocal/kp_funcname.h"

deleteConfig::deleteConfig()
{
    libappcommon::traceEnter("deletConfig::deleteConfig");
    libappcommon::traceExit("deletConfig::deleteConfig");
}

deleteConfig::~deleteConfig()
{
    libappcommon::traceEnter("deletConfig::~deleteConfig");
    libappcommon::traceExit("deletConfig::~deleteConfig");
}

void deleteConfig::addError(const std::string &message, int type)
{
    libappcommon::scopeTrace trace(KP_FUNC);
    errors_.push_back(deleteError{type, getErrorTypeName(type), message});
}
