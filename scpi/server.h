#pragma once

// The SCPI server: the supply on a raw TCP socket (port 5025 by the LXI convention, every
// message and every answer ending in a line feed). One poll loop serves at most kMaxClients
// clients; each has its own parser state and error queue, their messages go to the one link
// in the order they arrived, and each client's answers come back in its own order. The link's
// exchanges run on a worker thread, one at a time, so that a supply taking its time holds up
// only the messages that need it. Nothing a client sends reaches the supply except through
// the command tree.

#include "scpi/served_supply.h"

#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::scpi {

inline constexpr std::string_view kDefaultListen = "127.0.0.1:5025";
inline constexpr std::size_t kMaxClients = 8;
// A message longer than this is refused with -223 and skipped up to its line feed.
inline constexpr std::size_t kMaxMessage = 16 * 1024;
// A client that goes on without a line feed for this much after that is dropped.
inline constexpr std::size_t kMaxDiscard = 256 * 1024;
// Answers a client has not read yet; beyond this its further messages wait.
inline constexpr std::size_t kMaxOutput = 64 * 1024;
// Complete messages of one client waiting for the link; beyond this its input is not read.
inline constexpr std::size_t kMaxPending = 64;

struct ListenAddress {
    std::string host;
    std::string port;
};
// "127.0.0.1:5025", "[::]:5025", "0.0.0.0:5025". Nothing when malformed.
std::optional<ListenAddress> ParseListenAddress(std::string_view text);

// One --allow NET/BITS: a network that may connect.
struct AllowRule {
    int family = AF_INET; // AF_INET or AF_INET6
    std::array<std::uint8_t, 16> address{};
    int bits = 32;
};
// "192.168.1.0/24", "10.0.0.7" (one host), "fd00::/8". Nothing when malformed.
std::optional<AllowRule> ParseAllowRule(std::string_view text);
// Whether a peer may connect: any rule matches, or there are no rules. IPv4 peers on an IPv6
// socket (::ffff:a.b.c.d) are matched as IPv4.
bool PeerAllowed(const std::vector<AllowRule>& rules, const sockaddr_storage& peer);
bool IsLoopback(const sockaddr_storage& address);

struct ServeOptions {
    std::string listen{kDefaultListen};
    std::vector<std::string> allow;
    bool mdns = true;
};

// Serves `supply`, already open, until SIGINT, SIGTERM or SIGHUP. The exit code.
int Serve(ServedSupply& supply, const ServeOptions& options);

// orvane-ctl serve: opens the port and serves it.
int RunServe(const supply::LineOptions& line, const ServeOptions& options);

} // namespace orvane::scpi
