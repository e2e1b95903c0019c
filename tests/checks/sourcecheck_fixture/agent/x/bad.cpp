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
void *h()
{
    try {
        g();
    } catch (const std::exception &) {
    }
    try {
        g();
    } catch (std::runtime_error &e) {
        ok = false;
    }
    try {
        g();
    } catch (const std::exception &e) {
        log(e.what());
    }
    try {
        g();
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
    try {
        g();
    } catch (const std::exception &) {
        // told below in the caller's words
        ok = false;
    }
    return nullptr;
}
