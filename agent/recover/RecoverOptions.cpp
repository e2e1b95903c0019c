// The recovery options' path mapping.
#include "agent/recover/RecoverOptions.h"

#include "quillet/base/upath.h"

#include <set>
#include <string>

ustring RecoverOptions::mapPath(const ustring &source) const
{
    if (keepHierarchy) return ustring::concat(targetPath, source.substr(1));
    if (restoreToSource) return source;
    upath p(source, upath::unixkind);
    p.settrailingsep(false);
    return ustring::concat(targetPath, p.image('/').basename());
}

ustring RecoverOptions::mapDirectory(const ustring &source) const
{
    return source.empty() ? ustring() : mapPath(source);
}

void RecoverOptions::destinationFor(const PathMap &renameMap, const PathMap &parentMap, ustring &source,
                                    ustring &destination) const
{
    ustring t = source;
    std::set<ustring> passed;
    for (PathMap::const_iterator p = parentMap.find(t); p != parentMap.end(); p = parentMap.find(t)) {
        // The maps as built never loop; a damaged one must not hang the recovery.
        if (!passed.insert(t).second)
            throw std::logic_error(std::string("The parent map of the recovered paths loops at '") +
                                   t.c_str() + "'");
        t = p->second;
    }
    PathMap::const_iterator r = renameMap.find(t);
    if (r != renameMap.end() && source.substr(0, (unsigned)t.length()) == t && source.length() >= t.length())
        source = ustring::concat(r->second, source.substr((unsigned)t.length()));
    destination = query ? mapDirectory(source) : mapPath(source);
}
