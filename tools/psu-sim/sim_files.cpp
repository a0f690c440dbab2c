/*
 * Puts a file or a symbolic link at a path by building the new one beside it, then renaming it
 * over the old. Both public functions finish in RenameIntoPlace, which removes the temporary if
 * the rename fails. Errors come back as text built from errno, so the old entry stays in place
 * until the rename succeeds.
 */
#include "tools/psu-sim/sim_files.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Names tried for a link before giving up; each clash means someone else is
// making names in the directory at the same moment.
constexpr int kLinkNameTries = 64;

std::string Failure(std::string_view what, const std::string& path, int error) {
    return std::string(what) + " " + path + ": " + std::strerror(error);
}

std::string RenameIntoPlace(const std::string& temporary, const std::string& path) {
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        // Kept before unlink, which may overwrite errno.
        const int error = errno;
        unlink(temporary.c_str());
        return Failure("cannot rename onto", path, error);
    }
    return {};
}

} // namespace

std::string ReplaceFile(const std::string& path, std::string_view text) {
    // mkstemp creates with O_EXCL: nothing planted is ever opened.
    std::string temporary = path + ".XXXXXX";
    const int fd = mkstemp(temporary.data());
    if (fd < 0) {
        return Failure("cannot create a file beside", path, errno);
    }
    // mkstemp gives mode 0600, which would keep other users from reading the file; fchmod is not
    // subject to the umask.
    int error = fchmod(fd, 0644) == 0 ? 0 : errno;
    // A short write continues from where it stopped: 4 of 10 bytes taken leaves 6 from offset 4.
    // EINTR retries with done unchanged.
    for (std::size_t done = 0; error == 0 && done < text.size();) {
        const ssize_t wrote = write(fd, text.data() + done, text.size() - done);
        if (wrote < 0 && errno != EINTR) {
            error = errno;
        } else if (wrote > 0) {
            done += static_cast<std::size_t>(wrote);
        }
    }
    // Closes even after a failed write, but the first error is the one reported.
    if (close(fd) != 0 && error == 0) {
        error = errno;
    }
    if (error != 0) {
        unlink(temporary.c_str());
        return Failure("cannot write", temporary, error);
    }
    return RenameIntoPlace(temporary, path);
}

std::string ReplaceSymlink(const std::string& path, const std::string& target) {
    std::random_device random;
    // Both bounds are inclusive, so 35 picks 'z' and the terminating null is never reached.
    std::uniform_int_distribution<unsigned> digit(0, 35);
    constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    for (int attempt = 0; attempt < kLinkNameTries; ++attempt) {
        std::string temporary = path + ".";
        for (int i = 0; i < 8; ++i) {
            temporary.push_back(kDigits[digit(random)]);
        }
        // symlink() never follows or replaces what is there: EEXIST on any clash.
        if (symlink(target.c_str(), temporary.c_str()) == 0) {
            return RenameIntoPlace(temporary, path);
        }
        // Only a taken name earns another try.
        if (errno != EEXIST) {
            return Failure("cannot create a link beside", path, errno);
        }
    }
    return Failure("cannot create a link beside", path, EEXIST);
}
