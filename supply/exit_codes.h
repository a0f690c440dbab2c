#pragma once

// orvane-ctl's exit statuses. Scripts branch on them, so each failure a caller can act on has
// its own number, and the numbers never change meaning. The man page lists them.

enum ExitCode : int {
    kExitOk = 0,
    kExitFailure = 1,       // the port went away, an answer that makes no sense, a file error
    kExitBadArgument = 2,   // a bad option or value; nothing was sent
    kExitPort = 3,          // no port could be chosen, or it cannot be opened
    kExitTimeout = 4,       // no (complete) answer in time
    kExitModbus = 5,        // an exception answer, a CRC error or a malformed Modbus answer
    kExitVerify = 6,        // set --verify read back other values than were set
    kExitLimit = 7,         // a charge ended on its time, charge or voltage limit
    kExitBattery = 8,       // a charge ended on its battery: removed, or its voltage not rising
    kExitInterrupted = 130, // a sweep stopped by Ctrl+C (after restoring), as shells count it
};
