// TechSelector: checks the assets of a backup session (filters, existence,
// mount table, Linux HA cluster), validates them together and splits the valid ones
// between block-based (0) and file-based (1) backup, once per session.
//
// Thread safety: one selector is used by the run's thread. The driver answer
// and the mount table are fetched once per process.
#pragma once

#include "agentbase/records/alertrecord.h"
#include "quillet/base/exitcode.h"
#include "quillet/base/platerror.h"
#include "quillet/base/ustring.h"
#include "quillet/fbb/backupfilters.h"
#include "quillet/fbb/savesetinfo.h"

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

// Technology codes of the run's setting and of the technology map.
constexpr int BBB_TECHNOLOGY = 0;  // block-based
constexpr int FBB_TECHNOLOGY = 1;  // file-based
constexpr int AUTO_TECHNOLOGY = 2; // decided per session

// The session cannot be selected at all (block-based only asked for); its
// code is EXIT_BAD_FLAGS, the setting being one the engine cannot run.
class TechSelectException : public ufailure
{
  public:
    explicit TechSelectException(const std::string &text) : ufailure(EXIT_BAD_FLAGS, text) {}
};

// What the selector asks of the save core: the run fills it, since the
// per-path save states live there.
struct TechSelectorHost {
    std::function<ErrorAlert *(const std::string &)>
        savePathAlert; // the alert of the save path of a name, or null
};

// True when the write-tracking driver's control device exists; asked once per process.
bool is_bbb_driver_installed();
// The control device looked for ("/dev/bxrbbb-control"); for tests, before the first question.
void set_bbb_control_device(const char *path);

class TechSelector
{
  public:
    // Checks every name. assets: the run's per-asset records (their alerts and
    // excluded-folder counts are set for assets the filters exclude). Throws
    // TechSelectException for technology 0.
    TechSelector(const std::vector<std::string> &names, std::map<ustring, savesetinfo *> &assets,
                 const BackupFilters &filters, int technology, TechSelectorHost host);

    // Fills technologies (code -> asset names) and invalid (the names that
    // failed a check); clustered is set when a valid asset is clustered.
    // Throws errfailure for an invalid session (its alert then written as the
    // general error file; invalid filled all the same).
    void select(std::map<int, std::list<std::string>> &technologies, std::list<std::string> &invalid,
                bool &clustered);
    // Why the automatic choice put every asset on the file-based road
    // (its warning line), or empty when it did not.
    const std::string &fallback_reason() const { return fallback_; }

  private:
    void process_assets(const std::vector<std::string> &names);
    void process_asset(const std::string &name);
    void mark_excluded(const std::string &name);
    void mark_not_mounted(const std::string &name);
    void mark_inaccessible(const std::string &name, int err);
    // Throws errfailure, with its message, for a session of assets that cannot go together.
    void validate_assets();
    void decide_automatic(std::list<std::string> &fbb, std::list<std::string> &bbb);
    bool has_unsupported_asset();
    bool is_bbb_supported(const savesetinfo &s);

    std::list<std::string> invalid_;                 // names that failed a check, in order
    std::list<std::unique_ptr<savesetinfo>> states_; // the valid assets, in order
    BackupFilters filters_;                          // the session's filters (a copy)
    int technology_;                                 // the technology code
    bool clusterHost_ = false;                       // a Linux HA cluster is active here
    std::map<ustring, savesetinfo *> &assets_;       // the run's records, borrowed
    TechSelectorHost host_;
    std::string fallback_; // the warning of a session switched to file-based backup
};
