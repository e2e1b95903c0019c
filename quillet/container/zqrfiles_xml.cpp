#include "quillet/container/zqrfiles_xml.h"

#include "liblocal/kp_funcname.h"
#include "quillet/base/debug.h"
#include "quillet/base/memman.h"
#include "quillet/base/xslots.h"

#include <new>
#include <stdio.h>

namespace
{

bool is_emd(const xml_messagep &e)
{
    return !e.isnull() && e->name.equalnocase("emd");
}

// The query path: elements joined with '/', normalised, read back as a Unix path.
upath query_path(const upath &path)
{
    ustring t = path.image('/').normalizeslashes(true).striptrailing('/');
    return upath(t, upath::unixkind);
}

} // namespace

zqrfiles_xml::zqrfiles_xml() : version(0)
{
    cursor = xmlBackupStreamEMDs.end();
}

zqrfiles_xml::~zqrfiles_xml()
{
    if (tracing()) debug::print("%s", KP_FUNC);
}

void *zqrfiles_xml::operator new(size_t size)
{
    return memman::getspace(size, "zqrfiles_xml");
}

void zqrfiles_xml::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "zqrfiles_xml");
}

bool zqrfiles_xml::tracing()
{
    return debugslot(25) & 0x10;
}

bool zqrfiles_xml::loadXmlBackupFileList(const fileref &file)
{
    if (tracing()) debug::print("%s()", KP_FUNC);
    try {
        xmlBackupFileList = xml_messagep(new xml_message(file, false, false, true));
    } catch (const std::bad_alloc &) {
        debug::print("%s() -- failed to alloc xmlBackupFileList", KP_FUNC);
        return false;
    }
    if (xmlBackupFileList->name.equalnocase("zqr_files")) version = xmlBackupFileList->getuint("version");
    if (tracing()) debug::print("%s() - Version %d", KP_FUNC, (int)version);
    bool result = loadXmlEMDs(xmlBackupFileList);
    if (tracing()) debug::print("%s() - completed - result: %d", KP_FUNC, (int)result);
    return result;
}

bool zqrfiles_xml::loadXmlEMDs(const xml_messagep &root)
{
    if (tracing()) debug::print("%s()", KP_FUNC);
    if (root.isnull() || !root->name.equalnocase("zqr_files")) {
        debug::print("%s() - xmlBackupFileList is NULL or XML element %s not found", KP_FUNC, "zqr_files");
        return false;
    }
    std::vector<xml_messagep> children = root->children;
    for (const xml_messagep &c : children) {
        if (!is_emd(c)) continue;
        uint32_t key = c->getuint("id");
        mtexscope g(lock);
        xmlBackupStreamEMDs.emplace(key, c);
    }
    if (tracing()) debug::print("%s() - completed", KP_FUNC);
    return true;
}

bool zqrfiles_xml::GetZQRFileNameForStream(uint32_t index, ustring &name)
{
    xml_messagep e;
    {
        mtexscope g(lock);
        if (tracing()) {
            debug::print("%s(): stream index: %u, size %s", KP_FUNC, index,
                         ustring::fromulong(xmlBackupStreamEMDs.size()).c_str());
            for (auto &kv : xmlBackupStreamEMDs)
                debug::print("xmlBackupStreamEMDs key %u: '%s'", kv.first,
                             kv.second.isnull() ? "" : kv.second->simage(" ", false).c_str());
        }
        auto it = xmlBackupStreamEMDs.find(index);
        if (it != xmlBackupStreamEMDs.end())
            e = it->second;
        else {
            debug::print("%s(): failed to locate child xml_messagep for index %u", KP_FUNC, index);
            return false;
        }
    }
    if (!is_emd(e)) {
        debug::print("%s(): failed to locate child XML element %s for index %u", KP_FUNC, "emd", index);
        return false;
    }
    name = e->get("zqrfile");
    if (tracing()) debug::print("%s(): stream index: %u, filename: %s", KP_FUNC, index, name.c_str());
    return true;
}

emd_elementp zqrfiles_xml::getEmdElementForStream(uint32_t index) const
{
    auto it = xmlBackupStreamEMDs.find(index);
    if (it == xmlBackupStreamEMDs.end() || !is_emd(it->second)) return emd_elementp();
    return emd_elementp(new emd_element(it->second));
}

bool zqrfiles_xml::getFirstEmdElement(emd_elementp &out)
{
    cursor = xmlBackupStreamEMDs.begin();
    return getNextEmdElement(out);
}

bool zqrfiles_xml::getNextEmdElement(emd_elementp &out)
{
    if (cursor == xmlBackupStreamEMDs.end() || !is_emd(cursor->second)) {
        out = emd_elementp(new emd_element());
        return false;
    }
    out = emd_elementp(new emd_element(cursor->second));
    ++cursor;
    return true;
}

emd_elementp zqrfiles_xml::getEmdElementForPath(const upath &path, bool nocase, bool &exact) const
{
    upath u = query_path(path);
    if (u.isempty() || xmlBackupStreamEMDs.empty()) return emd_elementp();
    upath best;
    emd_elementp result;
    int mode = nocase ? 3 : 2;
    for (auto &kv : xmlBackupStreamEMDs) {
        if (!is_emd(kv.second)) continue;
        emd_elementp e(new emd_element(kv.second));
        upath p = e->path();
        int n = p.numelems();
        if (n > u.numelems()) continue;
        if (n > 0 && !u.slice(0, n - 1).equals(p, mode)) continue;
        if (best.isempty() || n > best.numelems()) {
            best = p;
            result = e;
            exact = p.equals(u, mode);
        }
    }
    return result;
}

bool zqrfiles_xml::isAllRawContainer(const upath &) const
{
    // Every call answers from the entries themselves, whatever the path: a
    // remembered first answer, or "all raw" for an empty path without
    // looking, would let a backup with QMSF streams be read as raw.
    for (auto &kv : xmlBackupStreamEMDs) {
        if (kv.second.isnull()) continue;
        if (!xml_message::unentitify(kv.second->get("type")).equalnocase("raw")) {
            debug::print("%s all_raw_container_check_value false", KP_FUNC);
            return false;
        }
    }
    return true;
}

ustring zqrfiles_xml::simage() const
{
    if (xmlBackupFileList.isnull() || xmlBackupFileList->name.empty()) {
        debug::print("%s() -- xmlBackupFileList is NULL returning empty ustring for image", KP_FUNC);
        return ustring();
    }
    return xmlBackupFileList->simage("\n", true);
}
