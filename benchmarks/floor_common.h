/* Shared helpers of the libyaml floor programs: reading a file, the clock,
 * medians and the peak-memory probe. Header-only, included by floor_parse.c
 * and floor_emit.c. */
#ifndef FLOOR_COMMON_H
#define FLOOR_COMMON_H

#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <yaml.h>

#ifdef FLOOR_LIBRARY
#define FLOOR_API __attribute__((visibility("default")))
#else
#define FLOOR_API static __attribute__((unused, noinline))
#endif

static inline double floor_now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

/* Reads the whole file into a new buffer the way a reader would: open, fstat
 * for the size, read until the end, close. Returns NULL on failure. */
static inline unsigned char *floor_read_file(const char *path, size_t *length) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return NULL;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        return NULL;
    }
    size_t capacity = st.st_size > 0 ? (size_t)st.st_size + 1 : 4096;
    unsigned char *buffer = malloc(capacity);
    size_t used = 0;
    while (buffer != NULL) {
        if (used == capacity) {
            capacity *= 2;
            unsigned char *bigger = realloc(buffer, capacity);
            if (bigger == NULL) {
                free(buffer);
                buffer = NULL;
                break;
            }
            buffer = bigger;
        }
        ssize_t n = read(fd, buffer + used, capacity - used);
        if (n < 0) {
            free(buffer);
            buffer = NULL;
            break;
        }
        if (n == 0) break;
        used += (size_t)n;
    }
    close(fd);
    *length = used;
    return buffer;
}

static inline int floor_compare_doubles(const void *a, const void *b) {
    const double x = *(const double *)a, y = *(const double *)b;
    return x < y ? -1 : x > y;
}

static inline double floor_median(double *values, int count) {
    qsort(values, (size_t)count, sizeof *values, floor_compare_doubles);
    return count % 2 ? values[count / 2] : (values[count / 2 - 1] + values[count / 2]) / 2;
}

/* Resident and peak resident memory of this process in KiB, from
 * /proc/self/status. */
static inline void floor_memory(long *rss_kib, long *hwm_kib) {
    FILE *status = fopen("/proc/self/status", "r");
    char line[256];
    *rss_kib = *hwm_kib = -1;
    if (status == NULL) return;
    while (fgets(line, sizeof line, status) != NULL) {
        if (strncmp(line, "VmRSS:", 6) == 0) *rss_kib = strtol(line + 6, NULL, 10);
        if (strncmp(line, "VmHWM:", 6) == 0) *hwm_kib = strtol(line + 6, NULL, 10);
    }
    fclose(status);
}

/* Resets the peak resident size to the current one (Linux 4.0 and later).
 * Returns 0 when that worked. */
static inline int floor_reset_peak(void) {
    FILE *refs = fopen("/proc/self/clear_refs", "w");
    if (refs == NULL) return -1;
    int ok = fputs("5", refs) >= 0;
    return fclose(refs) == 0 && ok ? 0 : -1;
}

#endif
