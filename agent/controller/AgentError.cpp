// The error-type table and the error-list entries.
#include "agent/controller/AgentError.h"

const ErrorTypeRow errorTypeTable[27] = {
    {0, "null"},
    {1, "apiErr"},
    {2, "appErr"},
    {3, "appTypeErr"},
    {4, "badJsonErr"},
    {5, "commandLineErr"},
    {6, "configurationErr"},
    {7, "configurationTypeErr"},
    {8, "ConnectErr"},
    {9, "deleteErr"},
    {10, "deleteTypeErr"},
    {11, "discoveryTypeErr"},
    {12, "fileDeleteErr"},
    {13, "genericErr"},
    {14, "instanceErr"},
    {15, "internalErr"},
    {16, "janssonErr"},
    {17, "logInitErr"},
    {18, "notFoundErr"},
    {19, "ociErr"},
    {20, "outOfMemoryErr"},
    {21, "parameterErr"},
    {22, "spawnErr"},
    {23, "systemErr"},
    {24, "unknownErr"},
    {25, "XmlErr"},
    {27, "maxErr"},
};

std::string getErrorTypeName(int type)
{
    // By row, not by stored number: 26 is the last row, "maxErr".
    if (type >= 1 && type <= 26) return errorTypeTable[type].name;
    return "unknownErr";
}

AgentError::AgentError(int type, const std::string &message)
    : type(type), typeName(getErrorTypeName(type)), message(message)
{
}

AgentError::AgentError(const std::string &message) : AgentError(24, message) {}

AgentError::AgentError(const std::exception &e) : AgentError(13, e.what()) {}
