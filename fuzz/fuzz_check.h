#pragma once

// Property checks for the fuzz targets. A violated property must stop the run the same way
// a sanitizer report does, so libFuzzer keeps the input and the runner exits non-zero.

#include <cstdio>

namespace orvane::fuzz {

[[noreturn]] inline void PropertyViolated(const char* property, const char* file, int line) {
    std::fprintf(stderr, "property violated: %s (%s:%d)\n", property, file, line);
    __builtin_trap();
}

} // namespace orvane::fuzz

// A macro for the file and line: clang 14 has no std::source_location.
#define ORVANE_REQUIRE(holds, property)                                                            \
    ((holds) ? static_cast<void>(0)                                                                \
             : ::orvane::fuzz::PropertyViolated(property, __FILE__, __LINE__))
