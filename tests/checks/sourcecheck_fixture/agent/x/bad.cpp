void f()
{
    throw msg_create(1, 5, "text\n");
    throw std::exception();
    try {
        g();
    } catch (...) {
    }
    try {
        g();
    } catch (...) {
        result = 1;
        return -1;
    }
    try {
        g();
    }
    // cleanup: must not throw
    catch (...) {
    }
    try {
        g();
    } catch (...) {
        log("failed");
    }
    try {
        g();
    } catch (...) {
        throw;
    }
    const char *s = "throw msg_create(1, 5, \"quoted\")";
    /* throw std::exception(); */
}
