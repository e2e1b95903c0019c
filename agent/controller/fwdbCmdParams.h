// The argument vector of a child program (kelsave, kelrecover) as a command
// builds it: flags, -a and -h key=value pairs, then the assets; and its
// one-line form for logs and reports, in which every secret is masked.
//
// The program name is not part of it: the process runner puts it in front.
// Used by the one command that builds it, on that command's thread.
#pragma once

#include <list>
#include <string>

class fwdbCmdParams
{
  public:
    // Both lists empty; an empty label reads as "Filesystem".
    fwdbCmdParams(const std::string &hostName, const std::string &label);

    // flag, then value unless it is empty.
    void AddFlag(const std::string &flag, const std::string &value);
    // flag ("-a", or "-h" for the recovery command's pairs) and key=value;
    // nothing at all when value is empty.
    void AddAFlag(const std::string &key, const std::string &value, const std::string &flag = "-a");
    // text cut at every blank into arguments, empty ones kept; nothing for an empty text.
    void AddPrefixToCommand(const std::string &text);
    // One asset; assets always come after every other argument.
    void AddAssets(const std::string &asset);
    // The first asset, or "".
    std::string GetAsset() const;
    // The label, or "Filesystem" when it is empty.
    std::string GetLabel() const;
    const std::string &GetHostName() const { return hostName_; }

    // The arguments (masked when mask is set), then the assets; in the
    // recovery form each asset after its own "-S".
    std::list<std::string> GetCmdLine(bool mask, bool recovery = false) const;
    // GetCmdLine(true, recovery) joined by single blanks.
    std::string GetCmdLineAsStr(bool recovery = false) const;

  private:
    std::list<std::string> assets_;    // asset names or backup identifiers, in order added
    std::list<std::string> arguments_; // flags, values and key=value texts, in order added
    std::string label_;                // the kind of asset
    std::string hostName_;             // the local host's name
};
