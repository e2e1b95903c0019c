// The failures of the write-tracker file-system layer (volumes, sessions,
// snapshots, paths and mounts): one family whose message is composed when the
// exception is made, so that a catcher of std::exception reads it whole.
#pragma once

#include <exception>
#include <string>

class WTFSException : public std::exception
{
  public:
    explicit WTFSException(std::string message) : message(std::move(message)) {}
    const char *what() const noexcept override { return message.c_str(); }

  protected:
    std::string message;
};

// A volume that could not be mounted at a path.
class WTFSMountException : public WTFSException
{
  public:
    WTFSMountException(std::string volume, int code, std::string path);
    std::string volume;
    int code;
    std::string path;
};

// A path that could not be unmounted.
class WTFSUnmountException : public WTFSException
{
  public:
    WTFSUnmountException(int code, std::string path);
    int code;
    std::string path;
};

// A path that is no volume, or one that could not be parsed; the detail
// only shapes the message.
class WTFSInvalidPathException : public WTFSException
{
  public:
    WTFSInvalidPathException(int code, std::string path, const std::string &detail);
    int code;
    std::string path;
};

// A volume whose file system the layer cannot read.
class WTFSUnsupportedFileSystemException : public WTFSException
{
  public:
    explicit WTFSUnsupportedFileSystemException(std::string volume);
    std::string volume;
};
