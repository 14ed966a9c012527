/* Counts the libyaml parsers a process starts, for benchmarks/parses.py.
 * Preloaded (LD_PRELOAD) in front of libyaml: each yaml_parser_initialize
 * is counted, then handed on; at exit the count is appended to the file
 * named by PARSE_COUNT_FILE. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <yaml.h>

static unsigned long parsers;

int yaml_parser_initialize(yaml_parser_t *parser) {
    static int (*next)(yaml_parser_t *);
    if (next == NULL) {
        /* Python opens extension modules with RTLD_LOCAL: the libyaml they
         * bring is not in the global scope that RTLD_NEXT searches. */
        next = (int (*)(yaml_parser_t *))dlsym(RTLD_NEXT, "yaml_parser_initialize");
        if (next == NULL) {
            void *libyaml = dlopen("libyaml-0.so.2", RTLD_LAZY | RTLD_NOLOAD);
            if (libyaml == NULL) libyaml = dlopen("libyaml-0.so.2", RTLD_LAZY);
            if (libyaml != NULL) next = (int (*)(yaml_parser_t *))dlsym(libyaml, "yaml_parser_initialize");
        }
        if (next == NULL) abort();
    }
    __atomic_fetch_add(&parsers, 1, __ATOMIC_RELAXED);
    return next(parser);
}

__attribute__((destructor)) static void report(void) {
    const char *path = getenv("PARSE_COUNT_FILE");
    if (path == NULL) return;
    FILE *out = fopen(path, "a");
    if (out == NULL) return;
    fprintf(out, "%lu\n", __atomic_load_n(&parsers, __ATOMIC_RELAXED));
    fclose(out);
}
