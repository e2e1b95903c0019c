// The failures of the write-tracker file-system layer (volumes, sessions,
// snapshots, paths and mounts): one family whose message is composed when the
// exception is made, so that a catcher of std::exception reads it whole. The
// code is the failing call's result where the class takes one, else -1.
#pragma once

#include "quillet/base/platerror.h"

#include <string>

class WTFSException : public ufailure
{
  public:
    explicit WTFSException(const std::string &message, int code = -1) : ufailure(code, message) {}
};

// A volume that could not be mounted at a path.
class WTFSMountException : public WTFSException
{
  public:
    WTFSMountException(std::string volume, int code, std::string path);
    std::string volume;
    std::string path;
};

// A path that could not be unmounted.
class WTFSUnmountException : public WTFSException
{
  public:
    WTFSUnmountException(int code, std::string path);
    std::string path;
};

// A path that is no volume, or one that could not be parsed; the detail
// only shapes the message.
class WTFSInvalidPathException : public WTFSException
{
  public:
    WTFSInvalidPathException(int code, std::string path, const std::string &detail);
    std::string path;
};

// A volume whose file system the layer cannot read.
class WTFSUnsupportedFileSystemException : public WTFSException
{
  public:
    explicit WTFSUnsupportedFileSystemException(std::string volume);
    std::string volume;
};
