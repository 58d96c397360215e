/*
 * A host that loads the shared library, uses it, unloads it, and then must find none of its
 * pages mapped (/proc/self/maps): a library that exports a GNU-unique symbol, or anything else
 * that pins it, stays mapped after dlclose. Done twice, so a second load after an unload works.
 *
 *   unload_host LIBRARY FIRMWARE LOGFILE
 */
#include <dlfcn.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

typedef struct Tool Tool;
typedef struct {
    int32_t (*FlashScanner)(Tool*, intptr_t, const wchar_t*);
    int32_t (*GetFileVersion)(Tool*, const wchar_t*, void*);
    int32_t (*SetSetting)(Tool*, int32_t, void*, int32_t);
    int32_t (*GetSetting)(Tool*, int32_t, void*, int32_t);
    int32_t (*ReservedA)(Tool*, int32_t, int32_t, int32_t);
    int32_t (*ReservedB)(Tool*, int32_t, int32_t, int32_t);
} Ops;
struct Tool {
    const Ops* ops;
};
struct LogSettings {
    int32_t output;
    const wchar_t* name;
    int32_t level;
};

static int failures = 0;
#define CHECK(cond)                                                                                          \
    do {                                                                                                     \
        if (!(cond)) {                                                                                       \
            fprintf(stderr, "unload_host: check failed: %s (line %d)\n", #cond, __LINE__);                   \
            ++failures;                                                                                      \
        }                                                                                                    \
    } while (0)

static void widen(const char* s, wchar_t* out, size_t cap) {
    size_t i = 0;
    for (; s[i] && i + 1 < cap; ++i)
        out[i] = (wchar_t)(unsigned char)s[i];
    out[i] = 0;
}

/* The number of this process's mappings of the file at path. */
static int mappings_of(const char* path) {
    FILE* maps = fopen("/proc/self/maps", "r");
    if (!maps) {
        perror("unload_host: /proc/self/maps");
        exit(2);
    }
    char line[PATH_MAX + 256];
    int n = 0;
    const size_t len = strlen(path);
    while (fgets(line, sizeof line, maps)) {
        char* end = line + strcspn(line, "\n");
        *end = 0;
        if ((size_t)(end - line) >= len && strcmp(end - len, path) == 0 &&
            ((size_t)(end - line) == len || end[-(long)len - 1] == ' '))
            ++n;
    }
    fclose(maps);
    return n;
}

static void load_use_unload(const char* library, const char* real, const char* firmware,
                            const char* logfile) {
    void* lib = dlopen(library, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        fprintf(stderr, "unload_host: %s\n", dlerror());
        exit(2);
    }
    CHECK(mappings_of(real) > 0); /* the check below can see the library */
    Tool* (*create)(void) = (Tool * (*)(void)) dlsym(lib, "CreateFlashTool");
    void (*destroy)(Tool*) = (void (*)(Tool*))dlsym(lib, "DestroyFlashTool");
    int32_t (*check)(const wchar_t*, char*, int32_t) =
        (int32_t(*)(const wchar_t*, char*, int32_t))dlsym(lib, "Plovant03CheckFirmwareFile");
    CHECK(create != NULL && destroy != NULL && check != NULL);
    if (!create || !destroy || !check) exit(1);

    wchar_t fw[PATH_MAX];
    widen(firmware, fw, PATH_MAX);
    char reason[256] = "";
    CHECK(check(fw, reason, (int32_t)sizeof reason) == 0);

    Tool* tool = create();
    CHECK(tool != NULL);
    if (!tool) exit(1);
    wchar_t logName[PATH_MAX];
    widen(logfile, logName, PATH_MAX);
    struct LogSettings log = {1, logName, 3};
    CHECK(tool->ops->SetSetting(tool, 3, &log, (int32_t)sizeof log) == 0);
    char version[136];
    CHECK(tool->ops->GetFileVersion(tool, fw, version) == 0);
    /* No port name: the flash ends with result 1, after logging. */
    CHECK(tool->ops->FlashScanner(tool, 7, fw) == 1);
    destroy(tool);

    CHECK(dlclose(lib) == 0);
    const int left = mappings_of(real);
    if (left != 0) fprintf(stderr, "unload_host: %d mappings of %s left after dlclose\n", left, real);
    CHECK(left == 0);
}

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: unload_host LIBRARY FIRMWARE LOGFILE\n");
        return 2;
    }
    char real[PATH_MAX];
    if (!realpath(argv[1], real)) {
        perror(argv[1]);
        return 2;
    }
    CHECK(mappings_of(real) == 0);
    for (int round = 0; round < 2; ++round)
        load_use_unload(argv[1], real, argv[2], argv[3]);
    if (failures == 0) printf("unload_host: the library was unloaded whole, twice\n");
    return failures == 0 ? 0 : 1;
}
