#include "agent/controller/DeleteConfig.h"

#include "agent/common/appcommon/logger.h"
#include "agent/controller/AgentError.h"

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
    libappcommon::scopeTrace trace("deletConfig::addError");
    errors_.push_back(deleteError{type, getErrorTypeName(type), message});
}
