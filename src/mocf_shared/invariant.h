// Invariant checks of the container parsers: they catch programming errors (a parser built
// over no buffer, a step before a walk started), never file content. A failed check reports
// the expression, the source unit and the line, then stops the process.
#pragma once

#include <cstdio>
#include <cstdlib>

[[noreturn]] inline void MocfInvariantFailed(const char* expression, const char* source, int line) {
    std::fprintf(stderr, "Invariant failed: %s, file %s, line %d\n", expression, source, line);
    std::fflush(stderr);
    std::abort();
}

#define MOCF_INVARIANT(expression, source)                                                                   \
    do {                                                                                                     \
        if (!(expression)) MocfInvariantFailed(#expression, source, __LINE__);                               \
    } while (0)
