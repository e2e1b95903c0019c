// An export metadata document from outside: parsed, then every question the
// backup engine asks of it, the file list of both selectors included.
#include "quillet/container/exportstream.h"

#include "fuzz/enginestart.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fileref bytes;
    bytes.create_filemem_copy(data, (uint32_t)size);
    exportstream_xmlp x(new exportstream_xml(bytes));
    rhlLabel label;
    backupinfo info;
    pluginid pid;
    int32_t partial = 0;
    double total = 0;
    uint64_t when = 0;
    ustring version;
    uint8_t zqrindex = 0;
    (void)x->get_label(label);
    (void)x->get_backupinfo(info);
    (void)x->get_pluginid(pid);
    (void)x->get_partial(partial);
    (void)x->get_totalbytes(total);
    (void)x->get_created(when);
    (void)x->get_expires(when);
    (void)x->get_appversion(version, zqrindex);
    for (int release = 0; release <= 11; release++)
        (void)x->is_backup_equal_or_newer_to(release);
    (void)x->is_reference_allowed();
    (void)x->is_newer_than_7_1_100();
    for (int32_t selector : {1, 2})
        (void)x->emd_element_for_stream(selector, 1);
    return 0;
}
