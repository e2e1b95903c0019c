// The completion of nbackdir: the hidden metadata directory of a top-level
// directory, the container order of a finished group's elements, and the
// file index update of a finished directory.
#include "quillet/base/debug.h"
#include "quillet/base/debugkept.h"
#include "quillet/base/output.h"
#include "quillet/base/sqlitedb.h"
#include "quillet/base/xslots.h"
#include "quillet/cycles/backhidden.h"
#include "quillet/cycles/nbackdir.h"
#include "quillet/fbb/context.h"
#include "quillet/fbb/savesetinfo.h"
#include "quillet/options/utar_flags_info.h"
#include "quillet/restore/file_index.h"
#include "quillet/run/backstats.h"
#include "quillet/run/multivolumeroot.h"
#include "quillet/run/walkasset.h"
#include "quillet/run/workelem.h"

#include <algorithm>
#include <new>

namespace
{
output *out()
{
    return output::global();
}

// path without its trailing separator, as the index keys it.
upath bare(const upath &path)
{
    upath p = path;
    if (p.hastrailingsep()) p.settrailingsep(false);
    return p;
}
} // namespace

void nbackdir::starthidden()
{
    hidden_started = true;
    backstats *s = ctx != nullptr ? ctx->getstats(0, info->assetname) : nullptr;
    if (s != nullptr) {
        xml_messagep summary = s->summary(false);
        std::vector<xml_message *> messages;
        if (!summary.isnull()) messages.push_back(summary.get());
        xml_messagep errors;
        if (output *o = out()) errors = xml_messagep(o->errorsummary(-1));
        if (!errors.isnull()) messages.push_back(errors.get());
        debugkept::event("LOGSTATS", messages);
    }
    // The root writes the catalogue itself unless it hands its container to
    // the hidden directory. The container is not closed here: the footer of
    // this directory still follows the hidden directory into it.
    // The root cycle is the parallel-path root without a parent of its own.
    BackCycle *root =
        parent != nullptr && parent->parent == nullptr && dynamic_cast<multivolumeroot *>(parent) != nullptr
            ? dynamic_cast<BackCycle *>(parent)
            : nullptr;
    bool catalogue = root != nullptr && root->info != nullptr && root->info->use_container &&
                     root->info->container.get() != nullptr;
    debug::print("nbackdir::childdone calling backhidden nforked:%d ncollected:%d", nforked, ncollected);
    workelem *w = nullptr;
    try {
        w = new workelem(info, hidden_element, info->asset);
        w->use_container = 0;
        // With no dedup server the entries can only be stored in the container.
        bool intocontainer = info->use_container && info->container.get() != nullptr;
        backhidden *h = new backhidden(this, w, 0, intocontainer);
        if (h->dir != nullptr) h->dir->catalogue_on_close = catalogue;
    } catch (const std::bad_alloc &) {
        delete w;
        seterror(this, 1, "nbackdir::childdone Out of Memory");
        ncollected++;
    }
}

void nbackdir::sortelements()
{
    std::lock_guard<std::mutex> g(elements_lock);
    // Elements without a place in the container go last, in any order. Each
    // element's place is read once: the directory sorts at every flush point,
    // and what an earlier flush sorted is sorted still, so only the entries
    // since then are sorted and merged into it, as a stable sort would.
    struct place {
        bool placed;
        int64_t offset;
        size_t index;
        bool operator<(const place &o) const
        {
            if (placed != o.placed) return placed;
            return placed && offset < o.offset;
        }
    };
    std::vector<place> order(elements.size());
    for (size_t i = 0; i < elements.size(); i++) {
        place &p = order[i];
        p.placed = false;
        p.offset = 0;
        p.index = i;
        if (elements[i].get() == nullptr) continue;
        // Read where it lies, not held: no count is taken on every element at every flush.
        const std::shared_ptr<::location> &l = elements[i]->getdataloc();
        if (!l) continue;
        p.placed = true;
        p.offset = l->abs_offset;
    }
    auto sorted = std::is_sorted_until(order.begin(), order.end());
    if (sorted == order.end()) return;
    std::stable_sort(sorted, order.end());
    std::inplace_merge(order.begin(), sorted, order.end());
    std::vector<DIRELEMp> moved;
    moved.reserve(elements.size());
    for (const place &p : order) moved.push_back(std::move(elements[p.index]));
    elements.swap(moved);
}

void nbackdir::update_index()
{
    DIRELEMp de = info->direlemp;
    upath path = bare(de->getpath());
    ustring ptext = path.image('/');
    ustring target = bare(target_path).image('/');
    std::string t = target.c_str(), p = ptext.c_str();
    if (t.size() > p.size() && t.compare(0, p.size(), p) == 0 &&
        (p.empty() || p.back() == '/' || t[p.size()] == '/')) {
        debug::print("Ignoring metadata update for '%s' as the target asset is '%s'", ptext.c_str(),
                     target.c_str());
        return;
    }
    savesetinfo *a = info->asset;
    if (a == nullptr || !a->fileindex) return;
    bool sizelimited = uses_size_limited();
    std::shared_ptr<::location> loc = de->getdataloc();
    bool nocoverage = sizelimited && (!loc || loc->coverage_size == 0);
    upath saved = de->getpath();
    de->setpath(path);
    try {
        if (!nocoverage) {
            if (de->cachestate == 1 || de->cachestate == 2)
                a->fileindex->update_record(de);
            else if (de->cachestate == 0)
                a->fileindex->insert_record(de);
        }
        // A manual directory (the hidden one) is never a target of its own.
        if (ptext == target && !manual) {
            ustring name = de->getname();
            bool marked = de->is_marked();
            de->setname(ptext);
            if (!sizelimited || a->assetname == ptext) de->set_marked();
            if (!nocoverage) a->fileindex->update_record(de);
            de->setname(name);
            de->set_marked(marked);
            a->backupsize = (uint64_t)total; // the catalogue row's sizeInBytes
            if (asset != nullptr)
                if (output *o = out())
                    o->print(3, "Setting the backup size for '%s' to %llu .", ptext.c_str(),
                             (unsigned long long)total);
        }
    } catch (const Exception &x) {
        de->setpath(saved);
        if (output *o = out())
            o->print(1, "Exception occurred in updating metadata for '%s': %s (%d)", ptext.c_str(), x.what(),
                     x.errcode());
        if (asset != nullptr) {
            asset->set_backup_status(0, path);
            asset->erroralert(ustring::sprintf("Unable to update the metadata. Error: %s", x.what()));
        }
        seterror(this, 1, "");
        return;
    }
    de->setpath(saved);
}
