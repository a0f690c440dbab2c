#pragma once

#include <algorithm>
#include <chrono>
#include <ctime>

// A span as ppoll() takes it; a span already over is no wait at all.
inline timespec ToTimespec(std::chrono::nanoseconds span) {
    span = std::max(span, std::chrono::nanoseconds::zero());
    const auto whole = std::chrono::floor<std::chrono::seconds>(span);
    return timespec{static_cast<time_t>(whole.count()), static_cast<long>((span - whole).count())};
}
