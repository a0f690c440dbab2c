#pragma once

#include "platform/serial/unique_fd.h"

#include <sys/types.h>
#include <termios.h>

#include <filesystem>
#include <optional>
#include <string>

// What a serial call came to. Every errno of this folder goes through SerialOutcomeFromErrno.
enum class SerialOutcome {
    Ok,
    NotFound,    // no such device, or a path that is not a terminal
    InUse,       // another program holds the port
    NoAccess,    // no permission to open it
    Unsupported, // the driver refused the settings, or the speed is not offered
    Lost,        // the device went away under an open port (unplugged, pty master closed)
    Retry,       // interrupted, or nothing to do yet on the non-blocking descriptor
    Failed,      // anything else
};

SerialOutcome SerialOutcomeFromErrno(int err);

// The termios speed constant for a speed in bit/s; false if the speed is not a standard one.
bool SerialSpeedFromBaud(unsigned baud, speed_t& speed);

// Where minicom, cu and other UUCP-style programs leave their lock files (Debian's /var/lock).
inline constexpr const char* kUucpLockDir = "/var/lock";

// The live process, other than this one, whose UUCP lock file "LCK..NAME" in lockDir claims the
// device at path (NAME: the device's file name, after symbolic links). Such a program need not
// lock the device itself, so the lock file is the only sign that it is in use. A lock file
// whose process has ended (gone, or a zombie its parent has not reaped) is stale and claims
// nothing; it is left where it is, since this program writes no lock file of its own.
// The path with the symbolic links of its last component followed by hand (readlink) and
// lexically normalised. realpath, through std::filesystem::canonical or not, breaks under a
// preloaded wrapper of it (umockdev's testbed, and that wrapper under AddressSanitizer).
std::filesystem::path FollowLinks(const std::filesystem::path& path);

std::optional<pid_t> UucpLockHolder(const std::string& path,
                                    const std::string& lockDir = kUucpLockDir);

// One serial device opened for exclusive use, non-blocking, in raw 8N1 without flow control,
// with DTR and RTS asserted. Close (and the destructor) drops DTR, restores the termios
// settings found at open and releases the port.
class SerialDevice {
public:
    SerialDevice() = default;
    SerialDevice(const SerialDevice&) = delete;
    SerialDevice& operator=(const SerialDevice&) = delete;
    ~SerialDevice() { Close(); }

    // Opens path (a device such as /dev/ttyUSB0) at baud bit/s; closes what was open before.
    // Never creates a file. Fails with InUse while another program holds the port, or a live
    // UUCP lock file claims it.
    SerialOutcome Open(const std::string& path, unsigned baud);
    void Close();
    bool IsOpen() const { return static_cast<bool>(m_fd); }
    // The descriptor, for poll(); -1 when closed.
    int Fd() const { return m_fd.Get(); }

    // Discards input that arrived before it was wanted. Output is left alone: what was written
    // before counts as sent and must still reach the device.
    void DiscardInput();
    // Discards output that has not been sent yet.
    void DiscardOutput();
    // Bytes written but still held by the driver; 0 where the driver cannot tell (a
    // pseudo-terminal hands them to its other side at once).
    int OutputQueued() const;

    // One read of at most size bytes, never blocking. Ok with count > 0; Retry when nothing
    // is waiting; Lost when the device has hung up (end of file on a terminal).
    SerialOutcome Read(unsigned char* buffer, int size, int& count);
    // One write of at most count bytes, never blocking. Ok with written > 0; Retry when the
    // driver has no room.
    SerialOutcome WriteSome(const unsigned char* data, int count, int& written);
    // Writes all count bytes, waiting for room in the driver as long as it takes.
    SerialOutcome WriteAll(const unsigned char* data, int count);

private:
    UniqueFd m_fd;
    termios m_saved{}; // the settings found at open, put back at close
};
