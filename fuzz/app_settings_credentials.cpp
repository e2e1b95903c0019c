// The controller's settings file as keladmin's credential query reads it:
// the XML of ".app.settings", whoever wrote it last.
#include "agent/admin/KeycofferAdminCommand.h"

#include <sstream>
#include <stddef.h>
#include <stdint.h>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::istringstream in(std::string(reinterpret_cast<const char *>(data), size));
    try {
        std::vector<CredentialRow> rows = KeycofferAdminCommand::read_credential_rows(in);
        int widths[3];
        KeycofferAdminCommand::measure_credential_rows(rows, widths);
        for (int w : widths)
            if (w < 16) __builtin_trap();
    } catch (const std::exception &) {
    }
    return 0;
}
