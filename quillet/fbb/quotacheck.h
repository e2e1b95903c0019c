// quotacheck: the quota pre-check of a file-system backup. Before the run
// starts, what it would save is measured on disk and compared with the hard
// and soft limits (bytes; 0 = none). Reaching the hard limit stops the run
// with 184; reaching the soft limit only warns; a hard limit below the soft
// one is a flag error (152).
//
// Thread safety: none; one check runs on the run's thread before the work
// loop starts and is deleted after its answer.
#pragma once

#include "quillet/base/fsinfo.h"
#include "quillet/base/ustring.h"

#include <stdint.h>
#include <vector>

class exclude;
class utar_flags_info;
class upath;

class quotacheck
{
  public:
    quotacheck(int64_t hard, int64_t soft) : hardlimit(hard), softlimit(soft) {}
    // Measures and compares: hard out when the size reaches the hard limit,
    // else soft out when it reaches the soft limit.
    virtual void precheck_quota_limit(bool &hardexceeded, bool &softexceeded);
    virtual ~quotacheck();
    // Measures the selection on disk, stores and returns the size.
    virtual int64_t get_size() = 0;

    // True lets the run go on; error out 152 or 184 when it must stop, soft
    // out when the soft limit was reached.
    bool get_quota_check_result(bool &soft, int &error);

    int64_t size() const { return measured; }

  protected:
    int64_t hardlimit;     // bytes; 0 when none
    int64_t softlimit;     // bytes; 0 when none
    int64_t measured = -1; // last measured size; -1 until measured
};

// What a file-system backup would save: its targets and rules.
struct backupselection {
    std::vector<ustring> targets; // Unix paths to back up; none = the whole file system
    ustring rootpath;             // the selection's root path
    exclude *excludes = nullptr;  // may be null
    exclude *includes = nullptr;  // may be null
};

class filesystem_quotacheck : public quotacheck
{
  public:
    filesystem_quotacheck(backupselection *selection, utar_flags_info *flags, int64_t hard, int64_t soft);
    int64_t get_size() override;

  private:
    void initialFileSystemInfor();
    int64_t getFileRawSize(const upath &path);
    int64_t getDirRawSize(const upath &path);
    bool excluded(const upath &path);
    bool included(const upath &path);

    backupselection *selection; // borrowed
    utar_flags_info *flags;     // borrowed
    file_system_info fsinfo;    // mount rules of the walk
};
