/* The lookup floor: parse a manifest into libyaml events and discard them.
 * No libyaml-based reader of the same bytes can be faster than this.
 *
 *     floor_parse FILE [--reps K] [--read-each] [--mem]
 *
 * The file is read into memory once, then parsed K times (default 20), each
 * parse timed with the monotonic clock; prints one JSON line with the median
 * and the minimum in seconds. --read-each reads the file anew in every
 * repetition (as a reader that opens the manifest on each call does).
 * --mem instead parses once and prints the peak resident memory above the
 * process's baseline, the file's buffer included.
 *
 * Built with -DFLOOR_LIBRARY (together with floor_emit.c) it is a shared
 * library without main, for ctypes: run.py times it in the same process as
 * the module. */
#include "floor_common.h"

/* One parse of `length` bytes at `text`; returns the number of events, or -1
 * on a parse error. */
FLOOR_API long floor_parse(const unsigned char *text, size_t length) {
    yaml_parser_t parser;
    yaml_event_t event;
    long events = 0;
    if (!yaml_parser_initialize(&parser)) return -1;
    yaml_parser_set_input_string(&parser, text, length);
    yaml_parser_set_encoding(&parser, YAML_UTF8_ENCODING);
    for (;;) {
        if (!yaml_parser_parse(&parser, &event)) {
            events = -1;
            break;
        }
        ++events;
        const int done = event.type == YAML_STREAM_END_EVENT;
        yaml_event_delete(&event);
        if (done) break;
    }
    yaml_parser_delete(&parser);
    return events;
}

/* `reps` parses of the same bytes; returns the seconds they took together,
 * or -1 on a parse error. */
FLOOR_API double floor_parse_reps(const unsigned char *text, size_t length, long reps) {
    const double start = floor_now();
    for (long i = 0; i < reps; ++i) {
        if (floor_parse(text, length) < 0) return -1;
    }
    return floor_now() - start;
}

/* `reps` times: read the file at `path` into a new buffer, parse it, free
 * the buffer. Returns the seconds, or -1 on failure. */
FLOOR_API double floor_read_parse_reps(const char *path, long reps) {
    const double start = floor_now();
    for (long i = 0; i < reps; ++i) {
        size_t length;
        unsigned char *text = floor_read_file(path, &length);
        if (text == NULL) return -1;
        const long events = floor_parse(text, length);
        free(text);
        if (events < 0) return -1;
    }
    return floor_now() - start;
}

/* `reps` times: read the file into a new buffer and free it. The cost of the
 * read alone (from the page cache). */
FLOOR_API double floor_read_reps(const char *path, long reps) {
    const double start = floor_now();
    for (long i = 0; i < reps; ++i) {
        size_t length;
        unsigned char *text = floor_read_file(path, &length);
        if (text == NULL) return -1;
        free(text);
    }
    return floor_now() - start;
}

FLOOR_API const char *floor_libyaml_version(void) { return yaml_get_version_string(); }

#ifndef FLOOR_LIBRARY
int main(int argc, char **argv) {
    const char *path = NULL;
    long reps = 20;
    int read_each = 0, memory = 0;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--reps") == 0 && i + 1 < argc) {
            reps = strtol(argv[++i], NULL, 10);
        } else if (strcmp(argv[i], "--read-each") == 0) {
            read_each = 1;
        } else if (strcmp(argv[i], "--mem") == 0) {
            memory = 1;
        } else if (path == NULL && argv[i][0] != '-') {
            path = argv[i];
        } else {
            path = NULL;
            break;
        }
    }
    if (path == NULL || reps < 1) {
        fprintf(stderr, "usage: floor_parse FILE [--reps K] [--read-each] [--mem]\n");
        return 2;
    }
    if (memory) {
        long base_rss, base_hwm, rss, hwm;
        floor_memory(&base_rss, &base_hwm);
        const int reset = floor_reset_peak();
        size_t length;
        unsigned char *text = floor_read_file(path, &length);
        if (text == NULL) return perror(path), 1;
        const long events = floor_parse(text, length);
        floor_memory(&rss, &hwm);
        free(text);
        if (events < 0) return fprintf(stderr, "%s: parse error\n", path), 1;
        printf("{\"baseline_kib\": %ld, \"peak_kib\": %ld, \"extra_kib\": %ld, \"peak_reset\": %s, \"bytes\": %zu}\n",
               base_rss, hwm, hwm - (reset == 0 ? base_rss : base_hwm), reset == 0 ? "true" : "false", length);
        return 0;
    }
    size_t length;
    unsigned char *text = floor_read_file(path, &length);
    if (text == NULL) return perror(path), 1;
    const long events = floor_parse(text, length);
    if (events < 0) return fprintf(stderr, "%s: parse error\n", path), 1;
    double *seconds = malloc(sizeof(double) * (size_t)reps);
    for (long i = 0; i < reps; ++i) {
        seconds[i] = read_each ? floor_read_parse_reps(path, 1) : floor_parse_reps(text, length, 1);
    }
    const double median = floor_median(seconds, (int)reps);
    printf("{\"median_s\": %.9f, \"min_s\": %.9f, \"reps\": %ld, \"events\": %ld, \"bytes\": %zu, \"read_each\": %s}\n",
           median, seconds[0], reps, events, length, read_each ? "true" : "false");
    free(seconds);
    free(text);
    return 0;
}
#endif
