// Small services of the per-run context: the appliance path texts a backup
// writes, verbose listing lines of saved elements, the packing of one
// element, container file names and the current path of the walk.
#include "quillet/base/debug.h"
#include "quillet/base/output.h"
#include "quillet/base/runstage.h"
#include "quillet/base/unixuser.h"
#include "quillet/base/xml_message.h"
#include "quillet/direlem/direlem.h"
#include "quillet/fbb/context.h"
#include "quillet/fbb/savesetinfo.h"
#include "quillet/options/utar_flags_info.h"

namespace
{

ustring stampfolder(const ustring &a, const ustring &b, const ustring &c, const char *kind,
                    const ustring &stamp)
{
    return ustring::sprintf("/%s/%s/%s/%s/_ts10k_%s", a.c_str(), b.c_str(), c.c_str(), kind,
                            stamp.substr(0, 6).c_str());
}

void error(const char *text)
{
    if (output::global() != nullptr) output::global()->print(1, "%s", text);
}

// A name that stays inside the folder it is joined to.
bool staysinside(const ustring &name)
{
    if (name.empty() || name.at(0) == '/') return false;
    stringlist parts = name.tokenize('/');
    for (uint32_t i = 0; i < parts.size(); i++)
        if (parts[i] == "..") return false;
    return true;
}

} // namespace

ustring context::previous_data_folder(const ustring &a, const ustring &b, const ustring &c,
                                      const ustring &stamp)
{
    return stampfolder(a, b, c, "data_ss", stamp);
}

ustring context::meta_rec_folder(const ustring &a, const ustring &b, const ustring &c, const ustring &stamp)
{
    return stampfolder(a, b, c, "meta_rec", stamp);
}

ustring context::appstaging_path()
{
    return "/appstaging";
}

ustring context::rec_path(const ustring &dir, const ustring &name)
{
    return ustring::sprintf("%s/%s.rec", dir.c_str(), name.c_str());
}

ustring context::slashjoin(const ustring &dir, const ustring &name)
{
    return ustring::sprintf("%s/%s", dir.c_str(), name.c_str());
}

ustring context::chunk_metadata_zq_path(const ustring &dir, const ustring &name)
{
    if (dir.empty() || name.empty()) {
        error(
            "Unable to get the chunk metadata path on the dovrel because clientId or appid or recFileName is "
            "empty.");
        return ustring();
    }
    return ustring::sprintf("%s/%s", dir.striptrailing('/').c_str(), name.c_str());
}

ustring context::chunk_metadata_local_path(const ustring &name) const
{
    // The local file is later replaced or removed: a name must not lead out
    // of the agent's temporary folder.
    if (!staysinside(name)) {
        error("Unable to get the chunk metadata local path because recFileName is empty.");
        return ustring();
    }
    return ustring::sprintf("%s/%s", flags->fwdquoralinktmpdir.striptrailing('/').c_str(), name.c_str());
}

// One verbose listing line of e under the path text shown: the text alone at
// level 1, the element's full listing line from level 2.
static void list_line(const DIRELEM &e, const ustring &shown)
{
    output *o = output::global();
    if (o == nullptr || o->level(5) <= 0 || !RunStage::notbeyond(RunStage::RSTAGE_RUNNING)) return;
    if (o->level(5) == 1) {
        o->print(5, "%s", shown.c_str());
        return;
    }
    // Owners are shown by name; an id the system cannot name stays a number.
    DIRELEM::idnames users, groups;
    ustring user = unixdb::username((int)e.get_uid()), group = unixdb::groupname((int)e.get_gid());
    if (!user.empty()) users[e.get_uid()] = user;
    if (!group.empty()) groups[e.get_gid()] = group;
    DIRELEM::listingcolumns cols;
    cols.path = shown;
    cols.users = &users;
    cols.groups = &groups;
    o->print(5, "%s", e.listing_line(cols).c_str());
}

void context::list_element(const DIRELEM &e)
{
    list_line(e, e.getpath().image('/'));
}

void context::list_element_with_hash(const DIRELEM &e, const ustring &hash)
{
    list_line(e, ustring::sprintf("[%s] %s", hash.substr(0, 20).c_str(), e.getpath().image('/').c_str()));
}

xml_messagep context::errorsummary(int level)
{
    // Counted, so no caller can leak the element.
    return xml_messagep(output::global() != nullptr ? output::global()->errorsummary(level) : nullptr);
}

bool context::layout_element(DIRELEM &e, fileref &records, bool inode)
{
    bool kept = e.dolayout(records, inode, 65000);
    if (!kept)
        debug::print("WARNING: direlem chunker larger than %d, discarded security attributes from %s.", 65000,
                     e.getpath().image('/').c_str());
    return kept;
}

ustring context::container_file_name(const ustring &s, uint32_t n)
{
    // The sub-assets of a split asset each write a container of their own:
    // one unnumbered name would let the second overwrite the first.
    savesetinfo *a = asset(s);
    if (uses_multiple_containers(s) || (a != nullptr && !a->subassets.empty()))
        return ustring::sprintf("%s_%u.ss", s.c_str(), n);
    if (asset(s) == nullptr) add_asset(s, new savesetinfo());
    return ustring::sprintf("%s.ss", s.c_str());
}

void context::set_current_path(const upath &p, bool trailing)
{
    mtexscope hold(pathmutex);
    currentpath = p;
    currenttrailing = trailing;
}

upath context::current_path(bool *trailing)
{
    mtexscope hold(pathmutex);
    if (trailing != nullptr) *trailing = currenttrailing;
    return currentpath;
}
