// A backup's catalogue "zqr_files.xml" as the appliance readers fetch it: the
// input is the document. Whatever loads is queried as the readers query it:
// the container name of every stream, entries by stream and by path, the
// all-raw answer and the text image.
#include "fuzz/enginestart.h"
#include "fuzz/fuzzinput.h"
#include "quillet/container/zqrfiles_xml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fileref doc;
    doc.create_filemem_copy(data, (uint32_t)size);
    zqrfiles_xmlp cat(new zqrfiles_xml());
    bool loaded = cat->loadXmlBackupFileList(doc);
    kpfuzz::check(loaded || cat->emdCount() == 0, "a failed load keeps no entries");
    emd_elementp e;
    int seen = 0;
    for (bool more = cat->getFirstEmdElement(e); more; more = cat->getNextEmdElement(e)) {
        ustring name;
        kpfuzz::check(cat->GetZQRFileNameForStream(e->streamIndex, name), "every entry names its container");
        kpfuzz::check(!cat->getEmdElementForStream(e->streamIndex).isnull(),
                      "every entry is found by its stream");
        bool exact = false;
        upath p = e->path();
        if (!p.isempty()) kpfuzz::check(!cat->getEmdElementForPath(p, false, exact).isnull(), "an entry covers its own path");
        seen++;
    }
    kpfuzz::check(seen == cat->emdCount(), "iteration visits every entry");
    (void)cat->isAllRawContainer(upath("/"));
    (void)cat->simage();
    return 0;
}
