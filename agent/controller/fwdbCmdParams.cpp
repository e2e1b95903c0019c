// The child program's argument vector and its masked one-line form.
#include "agent/controller/fwdbCmdParams.h"

#include "agentbase/appcommon/logger.h"
#include "liblocal/kp_funcname.h"

#include <boost/algorithm/string/predicate.hpp>

namespace
{

const char zqPasswordKey[] = "DFA_SI_ZQ_PASSWORD";

// The argument as logs may show it: the appliance password's pair as its
// key alone, and every other pair whose key names a password, a secret or a
// credential (the cloud tier's and the proxy's among them) with its value hidden.
std::string masked(const std::string &argument)
{
    if (argument.find(zqPasswordKey) != std::string::npos) return std::string(zqPasswordKey) + "=******";
    size_t eq = argument.find('=');
    if (eq == std::string::npos) return argument;
    std::string key = argument.substr(0, eq);
    for (const char *word : {"PASSWORD", "SECRET", "CREDENTIAL"})
        if (boost::algorithm::icontains(key, word)) return key + "=******";
    return argument;
}

std::string joined(const std::list<std::string> &parts)
{
    std::string out;
    for (const auto &p : parts) {
        if (&p != &parts.front()) out += ' ';
        out += p;
    }
    return out;
}

} // namespace

fwdbCmdParams::fwdbCmdParams(const std::string &hostName, const std::string &label)
    : label_(label), hostName_(hostName)
{
}

void fwdbCmdParams::AddFlag(const std::string &flag, const std::string &value)
{
    libappcommon::scopeTrace trace(KP_FUNC);
    arguments_.push_back(flag);
    if (!value.empty()) arguments_.push_back(value);
}

void fwdbCmdParams::AddAFlag(const std::string &key, const std::string &value, const std::string &flag)
{
    libappcommon::scopeTrace trace(KP_FUNC);
    if (value.empty()) return;
    arguments_.push_back(flag);
    arguments_.push_back(key + "=" + value);
}

void fwdbCmdParams::AddPrefixToCommand(const std::string &text)
{
    libappcommon::scopeTrace trace(KP_FUNC);
    if (text.empty()) return;
    size_t start = 0;
    for (;;) {
        size_t blank = text.find(' ', start);
        arguments_.push_back(
            text.substr(start, blank == std::string::npos ? std::string::npos : blank - start));
        if (blank == std::string::npos) break;
        start = blank + 1;
    }
}

void fwdbCmdParams::AddAssets(const std::string &asset)
{
    libappcommon::scopeTrace trace(KP_FUNC);
    assets_.push_back(asset);
}

std::string fwdbCmdParams::GetAsset() const
{
    libappcommon::scopeTrace trace(KP_FUNC);
    return assets_.empty() ? std::string() : assets_.front();
}

std::string fwdbCmdParams::GetLabel() const
{
    return label_.empty() ? std::string("Filesystem") : label_;
}

std::list<std::string> fwdbCmdParams::GetCmdLine(bool mask, bool recovery) const
{
    libappcommon::scopeTrace trace(KP_FUNC);
    std::list<std::string> out;
    for (const auto &a : arguments_)
        out.push_back(mask ? masked(a) : a);
    for (const auto &s : assets_) {
        if (recovery) out.push_back("-S");
        out.push_back(s);
    }
    return out;
}

std::string fwdbCmdParams::GetCmdLineAsStr(bool recovery) const
{
    libappcommon::scopeTrace trace(KP_FUNC);
    return joined(GetCmdLine(true, recovery));
}
