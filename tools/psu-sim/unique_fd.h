/*
 * Move-only ownership of a POSIX descriptor: moving goes through Release, which leaves -1 in the
 * source, so its destructor closes nothing.
 */
#pragma once

#include <unistd.h>
#include <utility>

// Owns one file descriptor and closes it on destruction.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : m_fd(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : m_fd(other.Release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            Reset(other.Release());
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { Reset(); }

    int Get() const { return m_fd; }
    bool Valid() const { return m_fd >= 0; }
    // Closing the returned descriptor becomes the caller's job.
    int Release() { return std::exchange(m_fd, -1); }
    void Reset(int fd = -1) {
        // 0 is a valid descriptor, so only a negative value counts as empty and skips the close.
        if (m_fd >= 0) {
            ::close(m_fd);
        }
        m_fd = fd;
    }

private:
    int m_fd = -1;
};
