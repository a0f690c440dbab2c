#include "ctl/output.h"

#include "supply/exit_codes.h"
#include "supply/interrupt.h"
#include "supply/session.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <stdio_ext.h>

namespace orvane::ctl {
namespace {

int g_failed = kExitOk; // the exit code of the first failed write

bool Write(std::string_view text) {
    if (g_failed != kExitOk) {
        return false;
    }
    if (std::fwrite(text.data(), 1, text.size(), stdout) == text.size() &&
        std::fflush(stdout) == 0) {
        return true;
    }
    OutputFailed();
    return false;
}

} // namespace

bool PrintLine(std::string_view text) {
    return Write(std::string(text) + '\n');
}

bool PrintRaw(std::string_view text) {
    return Write(text);
}

int OutputFailed() {
    if (g_failed != kExitOk) {
        return g_failed;
    }
    const int error = errno;
    // Nothing is written any more; what is still buffered would only fail again at exit.
    __fpurge(stdout);
    if (error == EPIPE && supply::NoteSignal(SIGPIPE)) {
        // The reader has gone, as with `| head`: a stop, not an error worth a message.
        g_failed = kExitInterrupted;
    } else {
        g_failed = supply::Fail(kExitFailure, std::string("cannot write the output: ") +
                                                  std::strerror(error));
    }
    return g_failed;
}

int OpenCsv(supply::CsvLog& log, const std::string& path, std::string_view header) {
    if (path.empty()) {
        return kExitOk;
    }
    if (path == kStandardOutput) {
        return log.Open(stdout, header) ? kExitOk : OutputFailed();
    }
    if (!log.Open(path, header)) {
        return supply::Fail(kExitFailure, "cannot write " + path + ": " + std::strerror(errno));
    }
    return kExitOk;
}

int CsvWriteFailed(const std::string& path) {
    if (path == kStandardOutput) {
        return OutputFailed();
    }
    return supply::Fail(kExitFailure, "writing " + path + " failed: " + std::strerror(errno));
}

int FinishOutput(int code) {
    if (g_failed == kExitOk && std::fflush(stdout) != 0) {
        OutputFailed();
    }
    return g_failed != kExitOk ? g_failed : code;
}

} // namespace orvane::ctl
