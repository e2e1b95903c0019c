// Demonstration of the portability library, run by scripts/run: start-up,
// program name, environment copy, threads under a lock, a keyed table with an
// expiring entry, and the exit handlers running newest first.
#include "liblocal/kp_error.h"
#include "liblocal/kp_list.h"
#include "liblocal/kp_lock.h"
#include "liblocal/kp_thread.h"
#include "liblocal/kpinit.h"

#include <stdio.h>
#include <string.h>

static kp_mutex *counter_lock;
static long counter;

static uint64_t count_up(void *arg)
{
    long n = (long)(intptr_t)arg;
    for (long i = 0; i < n; i++) {
        kp_mutex_lock(counter_lock);
        counter++;
        kp_mutex_unlock(counter_lock);
    }
    return (uint64_t)n;
}

static int text_compare(const void *a, const void *b)
{
    return strcmp((const char *)a, (const char *)b);
}

static unsigned int text_hash(const void *key)
{
    unsigned int h = 5381;
    for (const char *s = (const char *)key; *s; s++)
        h = h * 33 + (unsigned char)*s;
    return h;
}

static void goodbye_second(void)
{
    printf("exit handler: registered second, runs first\n");
}
static void goodbye_first(void)
{
    printf("exit handler: registered first, runs last\n");
}

static const char usage[] = "usage: kpdemo\n"
                            "Runs the portability library's demonstration once; it takes no arguments.\n";

int main(int argc, char **argv)
{
    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        fputs(usage, stdout);
        return 0;
    }
    if (argc > 1) {
        fputs(usage, stderr);
        return 2;
    }
    _kpinit("kpdemo", argc, argv);
    char name[256];
    printf("%s %s, program name \"%s\"\n", kp_product_get_string(), kp_product_get_value("Release"),
           kp_get_progname(name, sizeof name));

    kp_putenv2("KPDEMO_GREETING=hello");
    printf("environment: KPDEMO_GREETING=%s, first entry of the library's copy: %s\n",
           kp_getenv("KPDEMO_GREETING"), get_liblocal_p_varp()->envp[0]);

    counter_lock = kp_mutex_new();
    kp_thread *threads[4];
    for (auto &t : threads) {
        t = kp_thread_new(count_up, (void *)(intptr_t)100000);
        kp_thread_start(t);
    }
    for (auto &t : threads) {
        kp_thread_join(t, nullptr);
        kp_thread_destroy(t);
    }
    kp_mutex_destroy(counter_lock);
    printf("threads: 4 x 100000 increments under one lock = %ld\n", counter);

    kp_table *cache = kp_table_new(nullptr, nullptr, text_compare, nullptr, text_hash, 16, 0);
    kp_table_add_with_ttl(cache, (void *)"backup-host", (void *)"127.0.0.1", 1, 0);
    kp_table_add(cache, (void *)"local", (void *)"::1");
    void *value = nullptr;
    kp_table_find(cache, "backup-host", &value);
    printf("table: backup-host -> %s (expires in 1 s)\n", (const char *)value);
    kp_thread_sleep(2100);
    unsigned int code = kp_table_find(cache, "backup-host", &value);
    printf("table: after 2 s backup-host -> code %u (%s), %u entry left\n", code,
           strerror(kp_error_to_errno(code)), kp_table_size(cache));
    kp_table_destroy(cache);

    kp_atexit(goodbye_first);
    kp_atexit(goodbye_second);
    kp_exit(0);
}
