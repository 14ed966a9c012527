/* The update floor: parse a manifest into libyaml events and emit every
 * event again with libyaml's emitter into a memory buffer (unicode on, line
 * width unlimited, as the module writes). A libyaml-based update that reads
 * and rewrites the same bytes cannot be faster than this.
 *
 *     floor_emit FILE [--reps K] [--mem] [--out OUTFILE]
 *
 * The file is read into memory once, then parsed and emitted K times
 * (default 20), each repetition timed with the monotonic clock; prints one
 * JSON line with the median and the minimum in seconds. Every repetition
 * writes into a new buffer sized from the input, as a writer would. --out
 * writes the emitted text of the last repetition to OUTFILE; --mem instead
 * runs once and prints the peak resident memory above the process's
 * baseline, the input and output buffers included.
 *
 * For a rewrite whose output differs from its input, the library (built
 * with -DFLOOR_LIBRARY) also offers parse-the-input-then-emit-the-output:
 * the output document's events are collected once (floor_events_load) and
 * re-created and emitted in every repetition, the way a writer that builds
 * its events from records does. */
#include "floor_common.h"

struct out_buffer {
    unsigned char *data;
    size_t length, capacity;
};

static int write_handler(void *data, unsigned char *bytes, size_t size) {
    struct out_buffer *out = data;
    if (out->length + size > out->capacity) {
        size_t capacity = out->capacity ? out->capacity : 4096;
        while (out->length + size > capacity) capacity *= 2;
        unsigned char *bigger = realloc(out->data, capacity);
        if (bigger == NULL) return 0;
        out->data = bigger;
        out->capacity = capacity;
    }
    memcpy(out->data + out->length, bytes, size);
    out->length += size;
    return 1;
}

static int start_emitter(yaml_emitter_t *emitter, struct out_buffer *out, size_t expected) {
    out->length = 0;
    out->capacity = expected + expected / 4 + 4096;
    out->data = malloc(out->capacity);
    if (out->data == NULL || !yaml_emitter_initialize(emitter)) return 0;
    yaml_emitter_set_output(emitter, write_handler, out);
    yaml_emitter_set_unicode(emitter, 1);
    yaml_emitter_set_width(emitter, -1);
    return 1;
}

/* Parses `text` and emits each event as it comes into `out` (a new buffer
 * the caller frees). Returns the number of events, or -1 on failure. */
static long parse_emit(const unsigned char *text, size_t length, struct out_buffer *out) {
    yaml_parser_t parser;
    yaml_emitter_t emitter;
    yaml_event_t event;
    long events = 0;
    if (!start_emitter(&emitter, out, length)) return -1;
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
        /* The emitter owns the event from here on, failing or not. */
        if (!yaml_emitter_emit(&emitter, &event)) {
            events = -1;
            break;
        }
        if (done) break;
    }
    yaml_parser_delete(&parser);
    yaml_emitter_delete(&emitter);
    return events;
}

/* `reps` parse-and-emit runs of the same bytes; returns the seconds they took
 * together (or -1 on failure) and the output's length in *out_length. */
FLOOR_API double floor_parse_emit_reps(const unsigned char *text, size_t length, long reps, size_t *out_length) {
    const double start = floor_now();
    for (long i = 0; i < reps; ++i) {
        struct out_buffer out = {0};
        const long events = parse_emit(text, length, &out);
        *out_length = out.length;
        free(out.data);
        if (events < 0) return -1;
    }
    return floor_now() - start;
}

/* Writes the parse-and-emit output of the text to `path` (for a look at it). */
FLOOR_API int floor_parse_emit_to_file(const unsigned char *text, size_t length, const char *path) {
    struct out_buffer out = {0};
    const long events = parse_emit(text, length, &out);
    FILE *file = events < 0 ? NULL : fopen(path, "wb");
    const int ok = file != NULL && fwrite(out.data, 1, out.length, file) == out.length;
    if (file != NULL && fclose(file) != 0) return -1;
    free(out.data);
    return ok ? 0 : -1;
}

/* ---- a document's events, collected once and emitted many times -------- */

struct stored_event {
    yaml_event_type_t type;
    int implicit;             /* document start and end */
    yaml_scalar_style_t style;
    unsigned char *value;     /* scalar */
    size_t length;
};

struct stored_events {
    struct stored_event *items;
    size_t count;
    size_t text_length;       /* of the text they came from */
};

FLOOR_API void floor_events_free(struct stored_events *list) {
    if (list == NULL) return;
    for (size_t i = 0; i < list->count; ++i) free(list->items[i].value);
    free(list->items);
    free(list);
}

/* Collects the events of `text`. Returns NULL on a parse error. */
FLOOR_API struct stored_events *floor_events_load(const unsigned char *text, size_t length) {
    struct stored_events *list = calloc(1, sizeof *list);
    size_t capacity = 1024;
    yaml_parser_t parser;
    yaml_event_t event;
    if (list == NULL || (list->items = malloc(capacity * sizeof *list->items)) == NULL) return NULL;
    list->text_length = length;
    yaml_parser_initialize(&parser);
    yaml_parser_set_input_string(&parser, text, length);
    for (;;) {
        if (!yaml_parser_parse(&parser, &event)) {
            yaml_parser_delete(&parser);
            floor_events_free(list);
            return NULL;
        }
        if (list->count == capacity) {
            capacity *= 2;
            list->items = realloc(list->items, capacity * sizeof *list->items);
        }
        struct stored_event *item = &list->items[list->count++];
        memset(item, 0, sizeof *item);
        item->type = event.type;
        if (event.type == YAML_DOCUMENT_START_EVENT) item->implicit = event.data.document_start.implicit;
        if (event.type == YAML_DOCUMENT_END_EVENT) item->implicit = event.data.document_end.implicit;
        if (event.type == YAML_SCALAR_EVENT) {
            /* A writer leaves plain texts to the emitter's own choice. */
            item->style = event.data.scalar.style == YAML_PLAIN_SCALAR_STYLE ? YAML_ANY_SCALAR_STYLE
                                                                             : event.data.scalar.style;
            item->length = event.data.scalar.length;
            item->value = malloc(item->length + 1);
            memcpy(item->value, event.data.scalar.value, item->length + 1);
        }
        const int done = event.type == YAML_STREAM_END_EVENT;
        yaml_event_delete(&event);
        if (done) break;
    }
    yaml_parser_delete(&parser);
    return list;
}

/* Creates the stored events anew, as a writer does, and emits them into `out`. */
static int emit_events(const struct stored_events *list, struct out_buffer *out) {
    yaml_emitter_t emitter;
    yaml_event_t event;
    int ok = start_emitter(&emitter, out, list->text_length);
    for (size_t i = 0; ok && i < list->count; ++i) {
        const struct stored_event *item = &list->items[i];
        switch (item->type) {
            case YAML_STREAM_START_EVENT:
                ok = yaml_stream_start_event_initialize(&event, YAML_UTF8_ENCODING);
                break;
            case YAML_STREAM_END_EVENT:
                ok = yaml_stream_end_event_initialize(&event);
                break;
            case YAML_DOCUMENT_START_EVENT:
                ok = yaml_document_start_event_initialize(&event, NULL, NULL, NULL, item->implicit);
                break;
            case YAML_DOCUMENT_END_EVENT:
                ok = yaml_document_end_event_initialize(&event, item->implicit);
                break;
            case YAML_MAPPING_START_EVENT:
                ok = yaml_mapping_start_event_initialize(&event, NULL, NULL, 1, YAML_ANY_MAPPING_STYLE);
                break;
            case YAML_MAPPING_END_EVENT:
                ok = yaml_mapping_end_event_initialize(&event);
                break;
            case YAML_SEQUENCE_START_EVENT:
                ok = yaml_sequence_start_event_initialize(&event, NULL, NULL, 1, YAML_ANY_SEQUENCE_STYLE);
                break;
            case YAML_SEQUENCE_END_EVENT:
                ok = yaml_sequence_end_event_initialize(&event);
                break;
            case YAML_SCALAR_EVENT:
                ok = yaml_scalar_event_initialize(&event, NULL, NULL, item->value, (int)item->length, 1, 1,
                                                  item->style);
                break;
            default:
                continue;  /* aliases: a manifest written by the module has none */
        }
        if (ok) ok = yaml_emitter_emit(&emitter, &event);
    }
    yaml_emitter_delete(&emitter);
    return ok;
}

/* `reps` times: emit the stored events into a new buffer. Returns the
 * seconds (or -1 on failure) and the output's length in *out_length. */
FLOOR_API double floor_emit_events_reps(const struct stored_events *list, long reps, size_t *out_length) {
    const double start = floor_now();
    for (long i = 0; i < reps; ++i) {
        struct out_buffer out = {0};
        const int ok = emit_events(list, &out);
        *out_length = out.length;
        free(out.data);
        if (!ok) return -1;
    }
    return floor_now() - start;
}

#ifdef FLOOR_LIBRARY
long floor_parse(const unsigned char *text, size_t length); /* floor_parse.c */

/* `reps` times: parse `text` and discard its events, then emit the stored
 * events of another document into a new buffer: the least libyaml work of an
 * update that reads `text` and writes that document. Returns the seconds, or
 * -1 on failure. */
FLOOR_API double floor_parse_then_emit_reps(const unsigned char *text, size_t length,
                                            const struct stored_events *list, long reps, size_t *out_length) {
    const double start = floor_now();
    for (long i = 0; i < reps; ++i) {
        if (floor_parse(text, length) < 0) return -1;
        struct out_buffer out = {0};
        const int ok = emit_events(list, &out);
        *out_length = out.length;
        free(out.data);
        if (!ok) return -1;
    }
    return floor_now() - start;
}
#else
int main(int argc, char **argv) {
    const char *path = NULL, *out_path = NULL;
    long reps = 20;
    int memory = 0;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--reps") == 0 && i + 1 < argc) {
            reps = strtol(argv[++i], NULL, 10);
        } else if (strcmp(argv[i], "--out") == 0 && i + 1 < argc) {
            out_path = argv[++i];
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
        fprintf(stderr, "usage: floor_emit FILE [--reps K] [--mem] [--out OUTFILE]\n");
        return 2;
    }
    if (memory) {
        long base_rss, base_hwm, rss, hwm;
        floor_memory(&base_rss, &base_hwm);
        const int reset = floor_reset_peak();
        size_t length;
        unsigned char *text = floor_read_file(path, &length);
        if (text == NULL) return perror(path), 1;
        struct out_buffer out = {0};
        const long events = parse_emit(text, length, &out);
        floor_memory(&rss, &hwm);
        free(out.data);
        free(text);
        if (events < 0) return fprintf(stderr, "%s: parse or emit error\n", path), 1;
        printf("{\"baseline_kib\": %ld, \"peak_kib\": %ld, \"extra_kib\": %ld, \"peak_reset\": %s, \"bytes\": %zu}\n",
               base_rss, hwm, hwm - (reset == 0 ? base_rss : base_hwm), reset == 0 ? "true" : "false", length);
        return 0;
    }
    size_t length, out_length = 0;
    unsigned char *text = floor_read_file(path, &length);
    if (text == NULL) return perror(path), 1;
    double *seconds = malloc(sizeof(double) * (size_t)reps);
    for (long i = 0; i < reps; ++i) {
        seconds[i] = floor_parse_emit_reps(text, length, 1, &out_length);
        if (seconds[i] < 0) return fprintf(stderr, "%s: parse or emit error\n", path), 1;
    }
    if (out_path != NULL && floor_parse_emit_to_file(text, length, out_path) != 0) return perror(out_path), 1;
    const double median = floor_median(seconds, (int)reps);
    printf("{\"median_s\": %.9f, \"min_s\": %.9f, \"reps\": %ld, \"bytes\": %zu, \"out_bytes\": %zu}\n", median,
           seconds[0], reps, length, out_length);
    free(seconds);
    free(text);
    return 0;
}
#endif
