#pragma once

#include "platform/serial/unique_fd.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace link_bench {

// The value of "--name N" on the command line, or fallback.
inline long Flag(int argc, char** argv, const char* name, long fallback) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], name) == 0) {
            return std::strtol(argv[i + 1], nullptr, 10);
        }
    }
    return fallback;
}

struct Summary {
    double median;
    double p90;
    double p99;
    double max;
};

// Nearest-rank percentiles of the samples (which it sorts).
inline Summary Summarise(std::vector<double>& samples) {
    std::sort(samples.begin(), samples.end());
    auto rank = [&](double p) {
        const size_t i = static_cast<size_t>(p * static_cast<double>(samples.size() - 1) + 0.5);
        return samples[i];
    };
    return {rank(0.5), rank(0.9), rank(0.99), samples.back()};
}

// The byte at position i of the stream both sides agree on; 251 is prime, so a block that is
// lost, repeated or shifted by any multiple of a power of two shows.
inline unsigned char StreamByte(unsigned long long i) {
    return static_cast<unsigned char>(i % 251);
}

// A plain blocking descriptor on the slave in raw mode with the given VMIN and VTIME: the
// baseline against which the link is measured.
inline UniqueFd OpenPlain(const std::string& path, cc_t vmin, cc_t vtime) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    termios t{};
    if (!fd || ::tcgetattr(fd.Get(), &t) != 0) {
        std::fprintf(stderr, "cannot open %s\n", path.c_str());
        std::exit(1);
    }
    ::cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cc[VMIN] = vmin;
    t.c_cc[VTIME] = vtime;
    ::tcsetattr(fd.Get(), TCSANOW, &t);
    ::tcflush(fd.Get(), TCIOFLUSH);
    return fd;
}

} // namespace link_bench
