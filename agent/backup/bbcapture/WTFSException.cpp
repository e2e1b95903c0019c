// The messages of the write-tracker file-system layer's failures.
#include "agent/backup/bbcapture/WTFSException.h"

static std::string mount_message(const std::string &volume, int code, const std::string &path)
{
    std::string m = "Unable to mount volume " + volume;
    if (!path.empty()) m += "to path " + path;
    if (code != 0) m += " Error:" + std::to_string(code);
    return m;
}

WTFSMountException::WTFSMountException(std::string volume, int code, std::string path)
    : WTFSException(mount_message(volume, code, path), code), volume(std::move(volume)), path(std::move(path))
{
}

static std::string unmount_message(int code, const std::string &path)
{
    std::string m = "Unable to unmount path " + path;
    if (code != 0) m += ".Error:" + std::to_string(code);
    return m;
}

WTFSUnmountException::WTFSUnmountException(int code, std::string path)
    : WTFSException(unmount_message(code, path), code), path(std::move(path))
{
}

static std::string invalid_path_message(int code, const std::string &path, const std::string &detail)
{
    if (detail.empty()) return "Error accessing [" + path + "]";
    std::string m = "Path [" + path + "]" + detail;
    if (code != 0) m += " Error:" + std::to_string(code);
    return m;
}

WTFSInvalidPathException::WTFSInvalidPathException(int code, std::string path, const std::string &detail)
    : WTFSException(invalid_path_message(code, path, detail), code), path(std::move(path))
{
}

WTFSUnsupportedFileSystemException::WTFSUnsupportedFileSystemException(std::string volume)
    : WTFSException("Unsupported file system on volume " + volume), volume(std::move(volume))
{
}
