/*
 * Linux-only hooks of plovant03.
 *
 * The library never reads the terminal on its own. A host that wants to ask its user the
 * notice question before a flash installs a handler here; with none installed the notice
 * text is written to the log at level 0 and the answer is OK.
 */
#ifndef PLOVANT03_PLOVANT03_LINUX_H
#define PLOVANT03_PLOVANT03_LINUX_H

#include "plovant03/plovant03.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { PLOVANT03_IDOK = 1, PLOVANT03_IDCANCEL = 2 };

/* Answers the notice box: returns PLOVANT03_IDOK or PLOVANT03_IDCANCEL. type is 49
 * (OK/Cancel with an exclamation icon). */
typedef int32_t (*Plovant03NoticeHandler)(void* context, const wchar_t* text, const wchar_t* title,
                                          uint32_t type);

/* Installs the process-wide notice handler; null removes it. With several tools flashing at
 * once the handler may be called from their threads at the same time: it must be safe for
 * that (the library takes no lock around the call). Change it only while no tool flashes. */
PLOVANT03_API void Plovant03SetNoticeHandler(Plovant03NoticeHandler handler, void* context);

/* What a scanner says it is, asked without sending an image. */
typedef struct Plovant03ScannerIdentity {
    int32_t answered;        /* 1 when the scanner answered the identification */
    int32_t flashType;       /* from the identification (3 or 5); 0 when not told */
    int32_t cordlessBase;    /* 1 for a cordless base */
    int32_t linkedScanners;  /* scanners linked to the base */
    int32_t compatId;        /* the device's compatible id; -1 when COMPID? was not acknowledged */
    int32_t scannerCompatId; /* the linked scanner's; -1 when there is none or it did not answer */
    /* With a firmware file, what the flash's gate would decide: CUR_SUCCESS when an image would
     * go (selectedImage; selectedFor 0 when a device that does not acknowledge COMPID? would take
     * a single-image file unchecked), CUR_NOT_SUPPORTED when none suits (or the file's size is not
     * a multiple of 4), CUR_NO_DEVICE_FOUND when it is for the cordless scanner and none is linked
     * to the base, CUR_FAILURE when a multi-image file meets a device that does not acknowledge
     * COMPID? or when the device does not answer COMPID?, CUR_FILE_ERROR when the file cannot be
     * read or is not firmware. -1 without a file. It is the gate's own decision, taken over the
     * replies the scanner gave. */
    int32_t fileResult;
    int32_t imageCount;    /* images in the file: 1 for a single-image file */
    int32_t selectedImage; /* the image that would go (0 = the outer part); -1 when none */
    int32_t selectedFor;   /* 10: for the device, 20: for the linked scanner (also when the device's
                            * id is listed too: the flash then writes the scanner), 0: none */
    char productName[256]; /* the product name the scanner reported (UTF-8), empty when none */
} Plovant03ScannerIdentity;

/* Opens the port or device the tool is set up for (interface, port name, line settings, log),
 * identifies the scanner with the flash's own dialogue (P_INFO with its RPTSCN fallback, then
 * COMPID? and, for a base with a linked scanner, :*:COMPID?), and closes it again as a flash
 * closes it. No notice, no link setting, no image is sent. With firmwarePath (may be null) the
 * file is checked against the ids the scanner reported. CUR_SUCCESS when the port was opened
 * and the scanner answered; CUR_FAILURE otherwise (identity tells how far it got); CUR_CANCELLED
 * when the tool's cancel request was set. Not to be called while the same tool flashes. */
PLOVANT03_API int32_t Plovant03IdentifyScanner(CFlashTool* tool, const wchar_t* firmwarePath,
                                               Plovant03ScannerIdentity* identity);

/* Checks a firmware file as a flash would before any port is opened. 0 when it is a sound
 * firmware file; otherwise CUR_FILE_ERROR (cannot be read) or CUR_FAILURE (not firmware,
 * truncated, digest wrong), with the reason in reason (UTF-8, cut to capacity, may be null). */
PLOVANT03_API int32_t Plovant03CheckFirmwareFile(const wchar_t* path, char* reason, int32_t capacity);

/* 1 when a write to the tool's log file failed (the log is not whole, e.g. the disk is full),
 * else 0. Ask after the operation has returned. */
PLOVANT03_API int32_t Plovant03LogIncomplete(CFlashTool* tool);

#ifdef __cplusplus
}
#endif

#endif
