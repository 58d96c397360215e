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

/* Installs the process-wide notice handler; null removes it. */
PLOVANT03_API void Plovant03SetNoticeHandler(Plovant03NoticeHandler handler, void* context);

#ifdef __cplusplus
}
#endif

#endif
