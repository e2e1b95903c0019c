/* Stand-in for the file system's handle library the backup interface needs loaded first. */
int handle_library_version(void)
{
    return 1;
}
