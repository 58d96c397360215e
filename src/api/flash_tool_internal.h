// Access to the context behind a CFlashTool, for the library's own tests.
#pragma once

struct CFlashContext;
class CFlashTool;

// The tool's context; null for a null tool.
CFlashContext* FlashToolContext(CFlashTool* tool);
