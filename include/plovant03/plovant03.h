/*
 * plovant03 — firmware flashing library for barcode scanners.
 *
 * The binary interface: a host creates a CFlashTool with CreateFlashTool, configures it
 * through numbered settings, flashes a firmware file or reads its version texts, and
 * destroys it with DestroyFlashTool. Every operation returns a CUR_ result code.
 *
 * Records have natural C layout with their fields in the documented order. Host values that
 * may carry a pointer (callback contexts) are intptr_t, so a 32-bit build has the documented
 * sizes (log settings 12, serial settings 56, DLL assist 12, FileVersionInfo 136) and a 64-bit
 * build the sizes given next to each setting id and record below.
 */
#ifndef PLOVANT03_PLOVANT03_H
#define PLOVANT03_PLOVANT03_H

#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

#if defined(PLOVANT03_STATIC)
#define PLOVANT03_API /* the library's code linked into the program itself */
#elif defined(_WIN32)
#if defined(PLOVANT03_BUILDING)
#define PLOVANT03_API __declspec(dllexport)
#else
#define PLOVANT03_API __declspec(dllimport)
#endif
#else
#define PLOVANT03_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes of every operation. */
enum {
    CUR_SUCCESS = 0,
    CUR_FAILURE = 1,
    CUR_CANCELLED = 2,
    CUR_FILE_ERROR = 3,
    CUR_NOT_SUPPORTED = 4,
    CUR_NO_DEVICE_FOUND = 9,
    CUR_USER_CANCELLED = 14
};

/* Setting ids of SetSetting and GetSetting. Any 32-bit value may be passed; ids that are not
 * listed give CUR_NOT_SUPPORTED. Every call needs a size of at least 4. Each id below says the
 * size to pass, on a 32-bit build and on a 64-bit one (a record holding a pointer is larger on
 * a 64-bit build: pass sizeof the record, never the 32-bit number). */
#ifdef __cplusplus
enum CONST_FLASHTOOL_SETTING : int32_t {
#else
typedef enum CONST_FLASHTOOL_SETTING {
#endif
    /* int32_t cancel request; set only. Size 4 on 32-bit builds, 4 on 64-bit. */
    CFS_CANCELIO = 0,
    /* The FlashProgressCallback itself in place of the value pointer; set only.
     * Size sizeof(FlashProgressCallback): 4 on 32-bit builds, 8 on 64-bit. */
    CFS_FWCALLBACK = 1,
    /* wchar_t text; get only. Size in characters on every build: the buffer's capacity less
     * its terminator (the text must fit size characters). */
    CFS_VERSION = 2,
    /* FlashLogSettings; set only, once. Size sizeof(FlashLogSettings): 12 on 32-bit builds,
     * 24 on 64-bit. */
    CFS_LOG_SETTINGS = 3,
    /* wchar_t port name or HID device path; set. Size in characters on every build: the
     * capacity less its terminator (the name must fit size characters). */
    CFS_PORTFILENAME = 4,
    /* wchar_t path of a settings file (.txt); set only. Size at least 4 on every build (the
     * path is read up to its terminator). */
    CFS_FLASH_PROTOCOL_SETTINGS = 5,
    /* wchar_t init-string list of the current interface: strings each ended by a NUL, closed
     * by an empty string. Size in characters on every build, at most 300: set takes a list of
     * length L (up to the NUL of its last string) when L - 1 <= size and reads at most
     * size + 2 characters; get needs size >= L + 1. */
    CFS_FLASH_INITSTRING = 6,
    /* int32_t interface type (FLASH_INTERFACE_); set and get. Size 4 on 32-bit builds, 4 on
     * 64-bit. */
    CFS_INTERFACE = 7,
    /* FlashSerialSettings; set only. Size sizeof(FlashSerialSettings): 56 on 32-bit builds,
     * 56 on 64-bit. */
    CFS_WIN32_232_SETTINGS = 8,
    /* FlashDllAssistSettings; set (get installs it too). Size at least
     * sizeof(FlashDllAssistSettings): 12 on 32-bit builds, 24 on 64-bit. */
    CFS_DLLASSIST_SETTINGS = 11
#ifdef __cplusplus
};
#else
} CONST_FLASHTOOL_SETTING;
#endif

/* Interface types (CFS_INTERFACE). */
enum { FLASH_INTERFACE_RS232 = 0, FLASH_INTERFACE_USB_HID = 1, FLASH_INTERFACE_USB_SERIAL = 2 };

/* Log outputs and level selectors (CFS_LOG_SETTINGS). */
enum { FLASH_LOG_DEBUGGER = 0, FLASH_LOG_FILE = 1, FLASH_LOG_CONSOLE = 2 };
enum { FLASH_LOG_SILENT = 0, FLASH_LOG_ERRORS = 1, FLASH_LOG_NORMAL = 2, FLASH_LOG_ALL = 3 };

/* Progress callback kinds and storage status values. */
enum { FLASH_PROGRESS_BYTES = 0, FLASH_PROGRESS_STORAGE = 2 };
enum { FLASH_STORAGE_STORED = 0, FLASH_STORAGE_REFUSED = 1, FLASH_STORAGE_SILENT = 2 };

/* Progress and storage-status callback: (callback context, kind, a, b). Result ignored. */
typedef int32_t (*FlashProgressCallback)(intptr_t context, int32_t kind, int32_t a, int32_t b);

/* DLL-assist callback: (context, request code 1, buffer, capacity in characters).
 * Returns 0 when it has written the device's current port name into the buffer. */
typedef int32_t (*FlashDllAssistCallback)(intptr_t context, int32_t request, wchar_t* buffer,
                                          int32_t capacity);

/* CFS_LOG_SETTINGS record. Size 12 on 32-bit builds, 24 on 64-bit (the pointer and the
 * padding around it). */
typedef struct FlashLogSettings {
    int32_t output;          /* FLASH_LOG_DEBUGGER, FLASH_LOG_FILE or FLASH_LOG_CONSOLE */
    const wchar_t* fileName; /* file name, "-", "stdout" or "stderr"; used with FLASH_LOG_FILE */
    int32_t level;           /* level selector 0 to 3 */
} FlashLogSettings;

/* The serial control block, laid out as the Windows DCB. */
typedef struct FlashDcb {
    uint32_t DCBlength;
    uint32_t BaudRate;
    uint32_t flags; /* fBinary bit 0, fParity 1, fOutxCtsFlow 2, fOutxDsrFlow 3,
                       fDtrControl 4-5, fDsrSensitivity 6, fTXContinueOnXoff 7, fOutX 8,
                       fInX 9, fErrorChar 10, fNull 11, fRtsControl 12-13, fAbortOnError 14 */
    uint16_t wReserved;
    uint16_t XonLim;
    uint16_t XoffLim;
    uint8_t ByteSize;
    uint8_t Parity;   /* 0 none, 1 odd, 2 even, 3 mark, 4 space */
    uint8_t StopBits; /* 0 one, 1 one and a half, 2 two */
    char XonChar;
    char XoffChar;
    char ErrorChar;
    char EofChar;
    char EvtChar;
    uint16_t wReserved1;
} FlashDcb;

/* The serial time-out record, laid out as the Windows COMMTIMEOUTS. */
typedef struct FlashCommTimeouts {
    uint32_t ReadIntervalTimeout;
    uint32_t ReadTotalTimeoutMultiplier;
    uint32_t ReadTotalTimeoutConstant;
    uint32_t WriteTotalTimeoutMultiplier;
    uint32_t WriteTotalTimeoutConstant;
} FlashCommTimeouts;

/* CFS_WIN32_232_SETTINGS record. Size 56 on 32-bit builds, 56 on 64-bit. */
typedef struct FlashSerialSettings {
    FlashDcb dcb;
    FlashCommTimeouts timeouts;
    uint32_t dwInQueue;
    uint32_t dwOutQueue;
} FlashSerialSettings;

/* CFS_DLLASSIST_SETTINGS record. Size 12 on 32-bit builds, 24 on 64-bit (two pointer-sized
 * fields and the padding after enable). */
typedef struct FlashDllAssistSettings {
    FlashDllAssistCallback callback; /* must not be null */
    intptr_t context;                /* passed back as the callback's first argument */
    int32_t enable;                  /* must be non-zero */
} FlashDllAssistSettings;

/* GetFileVersion record. Size 136 on 32-bit builds, 136 on 64-bit. */
typedef struct FileVersionInfo {
    char firstText[68];  /* version text of the 0x60000001 image, without its first two characters */
    char secondText[68]; /* version text of the 0x60000000 image */
} FileVersionInfo;

#ifdef __cplusplus
} /* extern "C" */

/* The flash tool: six operations in this table order, no virtual destructor. */
class CFlashTool {
  public:
    virtual int32_t FlashScanner(intptr_t callbackContext, const wchar_t* firmwarePath) = 0;
    virtual int32_t GetFileVersion(const wchar_t* firmwarePath, FileVersionInfo* info) = 0;
    virtual int32_t SetSetting(CONST_FLASHTOOL_SETTING id, void* value, int32_t size) = 0;
    virtual int32_t GetSetting(CONST_FLASHTOOL_SETTING id, void* value, int32_t size) = 0;
    virtual int32_t ReservedA(int32_t a, int32_t b, int32_t c) = 0;
    virtual int32_t ReservedB(int32_t a, int32_t b, int32_t c) = 0;

  protected:
    CFlashTool() = default;
    ~CFlashTool() = default;
};

extern "C" {
#else
typedef struct CFlashTool CFlashTool;
#if !defined(_WIN32)
/* C hosts: the object starts with a pointer to its operation table, the six operations in
 * the order above, each taking the object first: tool->ops->SetSetting(tool, id, value, size).
 * (32-bit Windows passes the object of a C++ operation in a register; hosts there use C++.) */
typedef struct CFlashToolOps {
    int32_t (*FlashScanner)(CFlashTool* self, intptr_t callbackContext, const wchar_t* firmwarePath);
    int32_t (*GetFileVersion)(CFlashTool* self, const wchar_t* firmwarePath, FileVersionInfo* info);
    int32_t (*SetSetting)(CFlashTool* self, CONST_FLASHTOOL_SETTING id, void* value, int32_t size);
    int32_t (*GetSetting)(CFlashTool* self, CONST_FLASHTOOL_SETTING id, void* value, int32_t size);
    int32_t (*ReservedA)(CFlashTool* self, int32_t a, int32_t b, int32_t c);
    int32_t (*ReservedB)(CFlashTool* self, int32_t a, int32_t b, int32_t c);
} CFlashToolOps;
struct CFlashTool {
    const CFlashToolOps* ops;
};
#endif
#endif

PLOVANT03_API CFlashTool* CreateFlashTool(void);
PLOVANT03_API void DestroyFlashTool(CFlashTool* tool);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* PLOVANT03_PLOVANT03_H */
