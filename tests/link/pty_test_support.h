#pragma once

#include <dirent.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace pty_test {

// Writes all bytes to the master side of a pseudo-terminal.
inline bool WriteAll(int fd, const std::vector<unsigned char>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Reads from fd until want bytes have come or nothing came for timeout.
inline std::vector<unsigned char> ReadFor(int fd, size_t want, std::chrono::milliseconds timeout) {
    std::vector<unsigned char> got;
    unsigned char buffer[1024];
    while (got.size() < want) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0 || (p.revents & POLLIN) == 0) {
            break;
        }
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        got.insert(got.end(), buffer, buffer + n);
    }
    return got;
}

// Entries of a /proc directory, such as /proc/self/fd or /proc/self/task.
inline int CountEntries(const char* dir) {
    int count = 0;
    if (DIR* d = ::opendir(dir)) {
        while (const dirent* e = ::readdir(d)) {
            count += e->d_name[0] != '.';
        }
        ::closedir(d);
    }
    return count;
}

inline std::vector<unsigned char> Pattern(size_t size, unsigned seed = 0) {
    std::vector<unsigned char> bytes(size);
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<unsigned char>((i + seed) % 251);
    }
    return bytes;
}

} // namespace pty_test
