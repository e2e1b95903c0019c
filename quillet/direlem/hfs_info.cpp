// The server-access interfaces' out-of-line members.

#include "quillet/direlem/hfs_info.h"

hfs_runcontext::~hfs_runcontext() = default;
hfs_cursor::~hfs_cursor() = default;
hfs_metadatainterface::~hfs_metadatainterface() = default;
hfs_metadatastore::~hfs_metadatastore() = default;
hfs_datareader::~hfs_datareader() = default;
hfs_sync::~hfs_sync() = default;
hfs_info::~hfs_info() = default;
hfs_owner::~hfs_owner() = default;

hfs_serverinfo hfs_info::getHfsInfo(const ustring &) const
{
    return hfs_serverinfo();
}
