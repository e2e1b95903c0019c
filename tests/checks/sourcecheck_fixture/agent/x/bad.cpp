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
    } catch (...) { // a thread's end: nothing may leave it
        log("failed");
    }
    try {
        g();
    } catch (...) { /* a clean-up: the caller gets what was thrown */
        throw;
    }
    const char *s = "throw msg_create(1, 5, \"quoted\") } catch (...) {";
    /* throw std::exception(); } catch (...) { */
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
void k()
{
    try {
        g();
    } catch (...) {
        log("failed");
    }
    try {
        g();
    } catch (...) {
        // inside the block is not where a reader looks for the reason
        throw;
    }
}
