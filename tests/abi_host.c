/*
 * A host built only from the interface description: its own declarations of the records, the
 * operation table and the exports, nothing of the library's headers. It loads the library at
 * run time, as a host application does, and drives every operation once.
 *
 *   abi_host LIBRARY FIRMWARE LOGFILE
 */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>

typedef struct Tool Tool;
/* The slots are reached by position, so their order and signatures are the contract. The host
   passes the tool itself as the first argument. */
typedef struct {
    int32_t (*FlashScanner)(Tool*, intptr_t, const wchar_t*);
    int32_t (*GetFileVersion)(Tool*, const wchar_t*, void*);
    int32_t (*SetSetting)(Tool*, int32_t, void*, int32_t);
    int32_t (*GetSetting)(Tool*, int32_t, void*, int32_t);
    int32_t (*ReservedA)(Tool*, int32_t, int32_t, int32_t);
    int32_t (*ReservedB)(Tool*, int32_t, int32_t, int32_t);
} Ops;
/* The host relies on the object's first word being the table pointer. It never allocates a Tool,
   so it need not know what follows. */
struct Tool {
    const Ops* ops;
};

/* With 64-bit pointers, padding follows output and level, which makes 24 bytes, the size
   SetSetting is told. */
struct LogSettings {
    int32_t output;
    const wchar_t* name;
    int32_t level;
};
/* GetFileVersion is given no size, so these two 68-byte fields must match what it writes. */
struct Version {
    char first[68];
    char second[68];
};

static int failures = 0;
/* A failed check is counted and the run goes on, which is why the pointers are tested again before
   use. */
#define CHECK(cond)                                                                                          \
    do {                                                                                                     \
        if (!(cond)) {                                                                                       \
            fprintf(stderr, "abi_host: check failed: %s (line %d)\n", #cond, __LINE__);                      \
            ++failures;                                                                                      \
        }                                                                                                    \
    } while (0)

/* Copies byte by byte, at most cap - 1 characters, and terminates the result; cap must be at least
   1. The cast through unsigned char keeps byte 0xE9 at 233 where char is signed. */
static void widen(const char* s, wchar_t* out, size_t cap) {
    size_t i = 0;
    for (; s[i] && i + 1 < cap; ++i)
        out[i] = (wchar_t)(unsigned char)s[i];
    out[i] = 0;
}

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: abi_host LIBRARY FIRMWARE LOGFILE\n");
        return 2;
    }
    void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        fprintf(stderr, "abi_host: %s\n", dlerror());
        return 2;
    }
    Tool* (*create)(void) = (Tool * (*)(void)) dlsym(lib, "CreateFlashTool");
    void (*destroy)(Tool*) = (void (*)(Tool*))dlsym(lib, "DestroyFlashTool");
    CHECK(create != NULL && destroy != NULL);
    if (!create || !destroy) return 1;

    Tool* tool = create();
    CHECK(tool != NULL);
    if (!tool) return 1;

    wchar_t logName[1024];
    widen(argv[3], logName, 1024);
    struct LogSettings log = {1, logName, 3};
    CHECK(tool->ops->SetSetting(tool, 3, &log, (int32_t)sizeof log) == 0);

    wchar_t version[128];
    memset(version, 0, sizeof version);
    /* The buffer holds 128 wide characters, so 100 fits whether counted in characters or in bytes.
       A size of 10 is refused with 1. */
    CHECK(tool->ops->GetSetting(tool, 2, version, 100) == 0);
    CHECK(wcsstr(version, L"PLOVANT03") != NULL);
    CHECK(tool->ops->GetSetting(tool, 2, version, 10) == 1);

    int32_t type = 0;
    CHECK(tool->ops->SetSetting(tool, 7, &type, 4) == 0);
    CHECK(tool->ops->GetSetting(tool, 7, &type, 4) == 0 && type == 0);
    CHECK(tool->ops->SetSetting(tool, 40, &type, 4) == 4);

    /* The differing results, 13 and 4, would show the last two slots swapped. */
    CHECK(tool->ops->ReservedA(tool, 1, 2, 3) == 13);
    CHECK(tool->ops->ReservedB(tool, 1, 2, 3) == 4);

    wchar_t fw[1024];
    widen(argv[2], fw, 1024);
    struct Version v;
    /* No byte starts as zero, so a terminator found in second was written by the call. */
    memset(&v, 0x55, sizeof v);
    CHECK(tool->ops->GetFileVersion(tool, fw, &v) == 0);
    CHECK(v.second[0] != 0 && memchr(v.second, 0, sizeof v.second) != NULL);

    /* No port name: result 1. */
    CHECK(tool->ops->FlashScanner(tool, 7, fw) == 1);

    destroy(tool);
    destroy(NULL);

    FILE* f = fopen(argv[3], "r");
    CHECK(f != NULL);
    if (f) {
        char text[65536];
        size_t n = fread(text, 1, sizeof text - 1, f);
        /* strstr needs a terminator and fread adds none; the read above leaves one byte for it. */
        text[n] = 0;
        fclose(f);
        CHECK(strstr(text, "FlashDLL Vers: 1.23 | 1.43.0 | PLOVANT03 | Aug  1 2025 15:21:14\n") != NULL);
        CHECK(strstr(text, "No portname specified\n") != NULL);
    }
    /* Comes after the last call into the library, whose code may be unmapped from here on. */
    dlclose(lib);
    if (failures == 0) printf("abi_host: all checks passed\n");
    return failures == 0 ? 0 : 1;
}
