/* A library with the version query another library answers, for the tests of the version query. */
__attribute__((visibility("default"))) const char *csp_getVersionString(void)
{
    return "9.8.7";
}
