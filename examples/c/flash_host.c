/*
 * flash_host: a first host of libplovant03. It flashes a firmware file into a scanner on a
 * serial port or a HID device, shows the progress, and cancels cleanly on Ctrl-C.
 *
 *   flash_host PORT FIRMWARE.moc [usb-serial|rs232|hid]
 *
 * Build it with pkg-config:
 *   cc flash_host.c $(pkg-config --cflags --libs plovant03) -lpthread -o flash_host
 * or with CMake (find_package(plovant03), see CMakeLists.txt beside this file):
 *   cmake -S . -B build && cmake --build build
 */
#include <plovant03/plovant03.h>

#include <locale.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The library takes paths and port names as wide strings. */
static wchar_t* widen(const char* text) {
    size_t n = mbstowcs(NULL, text, 0);
    if (n == (size_t)-1) return NULL;
    wchar_t* wide = calloc(n + 1, sizeof *wide);
    if (wide) mbstowcs(wide, text, n + 1);
    return wide;
}

/* Called on the flashing thread: kind 0 after each block the scanner took, kind 2 once when
 * a scanner of flash type 5 reports whether it stored the image. */
static int32_t on_progress(intptr_t context, int32_t kind, int32_t a, int32_t b) {
    (void)context; /* the first argument of FlashScanner: a host's own state */
    if (kind == FLASH_PROGRESS_BYTES)
        printf("\rsent %d of %d bytes (%d%%)", a, b, b > 0 ? (int)(100.0 * a / b) : 0);
    else if (kind == FLASH_PROGRESS_STORAGE)
        printf("\nstorage: %s\n", a == FLASH_STORAGE_STORED ? "stored" : "failed");
    fflush(stdout);
    return 0;
}

/* Ctrl-C: SIGINT is blocked in every thread and taken here, where it is safe to call the
 * library. Setting CFS_CANCELIO from another thread is the one call allowed during a flash;
 * the flash stops at its next step, sets the port back and returns CUR_CANCELLED. */
static void* watch_ctrl_c(void* arg) {
    CFlashTool* tool = arg;
    sigset_t set;
    int signo;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    if (sigwait(&set, &signo) == 0) {
        int32_t cancel = 1;
        fprintf(stderr, "\ncancelling...\n");
        tool->ops->SetSetting(tool, CFS_CANCELIO, &cancel, sizeof cancel);
    }
    return NULL;
}

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4) {
        fprintf(stderr, "usage: flash_host PORT FIRMWARE.moc [usb-serial|rs232|hid]\n");
        return 64;
    }
    setlocale(LC_ALL, "");
    const char* kind = argc > 3 ? argv[3] : "usb-serial";
    int32_t interface = strcmp(kind, "rs232") == 0        ? FLASH_INTERFACE_RS232
                        : strcmp(kind, "hid") == 0        ? FLASH_INTERFACE_USB_HID
                        : strcmp(kind, "usb-serial") == 0 ? FLASH_INTERFACE_USB_SERIAL
                                                          : -1;
    if (interface < 0) {
        fprintf(stderr, "flash_host: the interface is usb-serial, rs232 or hid, not %s\n", kind);
        return 64;
    }
    wchar_t* port = widen(argv[1]);
    wchar_t* firmware = widen(argv[2]);
    if (!port || !firmware) {
        fprintf(stderr, "flash_host: the arguments are not text of this locale\n");
        return 64;
    }

    /* Before any thread starts (the library's own included), so only watch_ctrl_c takes SIGINT. */
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, NULL);

    CFlashTool* tool = CreateFlashTool();
    if (!tool) return 1;

    /* The library's trail of every step, for when something needs explaining. Settings are
     * numbered; each takes a pointer to its value and the value's size. */
    FlashLogSettings log = {FLASH_LOG_FILE, L"flash_host.log", FLASH_LOG_ALL};
    if (tool->ops->SetSetting(tool, CFS_LOG_SETTINGS, &log, sizeof log) != CUR_SUCCESS)
        fprintf(stderr, "flash_host: cannot write flash_host.log; going on without a log\n");

    tool->ops->SetSetting(tool, CFS_INTERFACE, &interface, sizeof interface);
    /* A string's size is its length in characters (at least 4). */
    int32_t length = (int32_t)wcslen(port);
    tool->ops->SetSetting(tool, CFS_PORTFILENAME, port, length < 4 ? 4 : length);
    if (interface != FLASH_INTERFACE_USB_HID) {
        /* The line settings the port is left at when the flash is done; the library talks
         * to the scanner at its own 115200 baud, 8N1. */
        FlashSerialSettings line = {0};
        line.dcb.DCBlength = sizeof line.dcb;
        line.dcb.BaudRate = 115200;
        line.dcb.flags = 1; /* fBinary */
        line.dcb.ByteSize = 8;
        tool->ops->SetSetting(tool, CFS_WIN32_232_SETTINGS, &line, sizeof line);
    }
    /* The callback is passed in place of the value pointer. A scanner that comes back under
     * another port name after its reboot needs CFS_DLLASSIST_SETTINGS as well; a host that
     * wants to ask its user the notice question installs Plovant03SetNoticeHandler
     * (plovant03_linux.h): without one the answer is OK. */
    tool->ops->SetSetting(tool, CFS_FWCALLBACK, (void*)on_progress, sizeof(FlashProgressCallback));

    pthread_t watcher;
    int watching = pthread_create(&watcher, NULL, watch_ctrl_c, tool) == 0;

    /* Blocks until the file is written and the scanner is back, which may take minutes. */
    int32_t result = tool->ops->FlashScanner(tool, 0, firmware);
    printf("\nresult %d (%s)\n", result,
           result == CUR_SUCCESS     ? "done, the scanner is back on line"
           : result == CUR_CANCELLED ? "cancelled"
                                     : "failed");

    if (watching) {
        pthread_cancel(watcher); /* sigwait is a cancellation point */
        pthread_join(watcher, NULL);
    }
    DestroyFlashTool(tool);
    free(port);
    free(firmware);
    return result;
}
