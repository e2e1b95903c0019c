// Locations of stored objects: an element read back from a backup on the
// appliance learns its backup, container, format and catalogue entry from
// its own location, its parent's and the backup's cached catalogue.
#include "liblocal/kp_funcname.h"
#include "quillet/base/debug.h"
#include "quillet/base/output.h"
#include "quillet/direlem/direlem.h"
#include "quillet/fbb/context.h"
#include "quillet/options/utar_flags_info.h"
#include "zqrmgr/zqr_interface.h"

#include <inttypes.h>

namespace
{

void warn(int channel, const ustring &text)
{
    if (output::global() != nullptr) output::global()->print(channel, "%s", text.c_str());
}

// Whether a trace line would be written; the location texts it prints are
// costly, so they are built only then.
bool traceon()
{
    debug *d = debug::global();
    return d == nullptr || d->enabled();
}

// Without a catalogue entry an unknown or raw location keeps the whole
// server-side path as its relative path; other formats are left alone.
void keepwholepath(::location &loc, const upath &peldpath, DIRELEM &de)
{
    if (loc.format != ::location::format_unknown && loc.format != ::location::format_raw) return;
    loc.relpath = peldpath;
    de.set_location(loc, false);
}

} // namespace

::location context::fill_in_location_clientid_and_backupid(const ::location &loc) const
{
    ::location l(loc);
    if (l.clientid.empty() || l.backupid == 0) {
        if (l.clientid.empty()) {
            static const unsigned char zeros[20] = {0};
            l.clientid = location_types::GenericId(zeros, sizeof zeros).hexdigest();
        }
        if (l.backupid == 0 && !prevbackup.isempty()) l.backupid = prevbackup.savesetid_value();
    }
    if (l.clientid.empty()) debug::print("%s clientid is empty", KP_FUNC);
    if (l.backupid == 0) debug::print("%s backupid is zero", KP_FUNC);
    return l;
}

zqrfiles_xmlp context::get_backup_zqrfiles_xmlp(const ::location &loc) const
{
    // Without container offsets (a read of system-info files) the file list is not consulted.
    if (nolookup || !useoffsets) return zqrfiles_xmlp();
    if (traceon())
        debug::print("%s for loc:%s loc.clientid:%s zdeMgr:%p", KP_FUNC, loc.image(false).c_str(),
                     loc.clientid.c_str(), zdemgr);
    ::location l2 = fill_in_location_clientid_and_backupid(loc);
    zqrfiles_xmlp xml;
    // Handle 0: only a catalogue registered when a container of this backup
    // was opened for reading; nothing is fetched from the appliance here.
    if (!l2.clientid.empty() && l2.backupid != 0)
        xml = zqr_interface::get_zqr_files(0, l2.clientid, l2.backupid, ustring("FWDB"), ustring("2.0"));
    if (!xml.isnull()) return xml;
    if (loc.media == ::location::media_zqr && flags->backupstate != 3 && zqrwarn)
        warn(2, ustring::sprintf("Unable to get %s for clientid %s and backupid %" PRIu64, "zqr_files.xml",
                                 l2.clientid.c_str(), l2.backupid));
    return zqrfiles_xmlp();
}

bool context::set_location_info_from_upath(const upath &peldpath, DIRELEM &de) const
{
    ::location loc = de.location();
    zqrfiles_xmlp xml = get_backup_zqrfiles_xmlp(loc);
    ustring depath = de.getpath().unix_image();
    if (xml.isnull()) {
        if (zqrwarn && !nolookup && useoffsets)
            warn(2, ustring::sprintf("Unable to retrieve ZQR info for '%s'", depath.c_str()));
        if (!nolookup && traceon())
            debug::print("%s failed to retrieve zqr_files.xml for %s", KP_FUNC, loc.image(false).c_str());
        return false;
    }
    ustring peldtext = peldpath.unix_image();
    if (flags->skip_search_zqrxml_for_dir && xml->isAllRawContainer(peldpath) && de.isdir()) {
        if (traceon())
            debug::print("%s all container is raw and de is dir, peldpath:'%s' for "
                         "de:'%s', loc:%s, zqrfilesxmlp->simage is:\n%s",
                         KP_FUNC, peldtext.c_str(), depath.c_str(), loc.image(false).c_str(),
                         xml->simage().c_str());
        keepwholepath(loc, peldpath, de);
        return false;
    }
    bool exact = true;
    loc.emd = xml->getEmdElementForPath(peldpath, de.iskind34(), exact);
    if (loc.emd.isnull()) {
        if (traceon())
            debug::print("%s unable to find emd for peldpath:'%s' for "
                         "de:'%s', loc:%s, "
                         "zqrfilesxmlp->simage is:\n%s",
                         KP_FUNC, peldtext.c_str(), depath.c_str(), loc.image(false).c_str(),
                         xml->simage().c_str());
        keepwholepath(loc, peldpath, de);
        return false;
    }
    const emd_element &emd = *loc.emd.get();
    debug::print("%s peldpath:'%s' (isroot:%d) de.fullpath:'%s' got emdp:'%s'", KP_FUNC, peldtext.c_str(),
                 (int)peldpath.isroot(), depath.c_str(), emd.peldFullPath.c_str());
    upath emdpath(emd.peldFullPath, upath::unixkind);
    if (peldpath == emdpath) {
        loc.relpath = upath();
    } else {
        // The elements of peldpath below the entry's own path (a lookup
        // without regard to case matches by count, not by text).
        upath rel;
        int n = emdpath.numelems(), total = peldpath.numelems();
        for (int i = n; i < total; i++)
            rel.push_back(peldpath.elem(i));
        loc.relpath = upath(rel.unix_image(), upath::unixkind);
        debug::print("%s peldpath:%s emdpath:%s slicing "
                     "peldpath.slice(emdpath.numelems():%d, peldpath.numelems():%d) -> %s (%d) [%d]",
                     KP_FUNC, peldtext.c_str(), emdpath.unix_image().c_str(), n, total,
                     loc.relpath.unix_image().c_str(), (int)loc.relpath.isabsolute(), loc.relpath.numelems());
    }
    loc.containerid = emd.streamIndex;
    if (loc.format == ::location::format_unknown) {
        loc.format = (uint32_t)emd.streamType;
    } else if (loc.format != (uint32_t)emd.streamType) {
        // The element's own format stands; the catalogue is only reported.
        warn(1, ustring::sprintf("Internal logic error: conflicting format information: %s != %s",
                                 ::location::formatname(loc.format), ::location::formatname(emd.streamType)));
    }
    de.set_location(loc, false);
    debug::print("%s ret peldpath:'%s' emd.peldFullPath:'%s' de.fullpath:'%s' "
                 "emd_relpath:'%s' loc.containerid:'%d'",
                 KP_FUNC, peldtext.c_str(), emd.peldFullPath.c_str(), depath.c_str(),
                 loc.relpath.unix_image().c_str(), (int)loc.containerid);
    return true;
}

bool context::set_location_info(const ustring &caller, const ::location &parent, DIRELEM &de) const
{
    if (traceon())
        debug::print("%s() called from %s, for de '%s' with parent loc:'%s'", KP_FUNC, caller.c_str(),
                     de.getpath().unix_image().c_str(), parent.image(false).c_str());
    ::location loc = de.location();
    upath path;
    bool ret;
    if (loc.media != ::location::media_zqr) {
        debug::print("%s() called for DIRELEM that is not on ZQR", KP_FUNC);
        ret = false;
    } else if (loc.format == ::location::format_raw && loc.containerid != 0 && de.hasdirrec(26)) {
        debug::print("%s() trusting container id of %d", KP_FUNC, (int)loc.containerid);
        return true;
    } else {
        path = parent.fullpath();
        const ustring &name = de.getname();
        if (path.isempty())
            path = upath(name, upath::unixkind);
        else if (!name.empty() && name != ustring("/"))
            path = upath(path, name);
        if (loc.backupid == 0) {
            // A whole subtree resolves against its parent's backup.
            loc.clientid = parent.clientid;
            loc.backupid = parent.backupid;
            de.set_location(loc, false);
        }
        ret = !path.isempty() && set_location_info_from_upath(path, de);
    }
    if (traceon())
        debug::print("%s() ret %d, full_peld_path '%s', loc %s", KP_FUNC, (int)ret, path.unix_image().c_str(),
                     de.location().image(false).c_str());
    return ret;
}
