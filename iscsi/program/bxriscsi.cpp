// The iSCSI target program that the backup and recover programs start.
#include "iscsi/IscsiTarget.h"

int main(int argc, char **argv)
{
    return bxriscsi_main(argc, argv);
}
