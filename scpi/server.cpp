#include "scpi/server.h"

#include "platform/serial/unique_fd.h"
#include "platform/udev/udev_device_source.h"
#include "scpi/mdns.h"
#include "supply/exit_codes.h"
#include "supply/interrupt.h"
#include "supply/session.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <list>
#include <memory>

namespace orvane::scpi {
namespace {

using supply::Fail;

constexpr std::size_t kReadChunk = 4096;
// Read per client and turn, so one fast sender cannot starve the loop.
constexpr std::size_t kReadPerTurn = 64 * 1024;

std::uint16_t PortOf(const sockaddr_storage& address) {
    return ntohs(address.ss_family == AF_INET6
                     ? reinterpret_cast<const sockaddr_in6&>(address).sin6_port
                     : reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

std::string AddressText(const sockaddr_storage& address) {
    char host[INET6_ADDRSTRLEN] = "?";
    const std::string port = std::to_string(PortOf(address));
    if (address.ss_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, host,
                    sizeof host);
        return std::string(host) + ":" + port;
    }
    if (address.ss_family == AF_INET6) {
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, host,
                    sizeof host);
        return "[" + std::string(host) + "]:" + port;
    }
    return host;
}

// The peer's family and address bytes, an IPv4-mapped IPv6 address as the IPv4 one.
std::pair<int, std::array<std::uint8_t, 16>> PeerBytes(const sockaddr_storage& peer) {
    std::array<std::uint8_t, 16> bytes{};
    if (peer.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(peer);
        std::memcpy(bytes.data(), &v4.sin_addr, 4);
        return {AF_INET, bytes};
    }
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(peer);
    if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
        std::memcpy(bytes.data(), v6.sin6_addr.s6_addr + 12, 4);
        return {AF_INET, bytes};
    }
    std::memcpy(bytes.data(), v6.sin6_addr.s6_addr, 16);
    return {AF_INET6, bytes};
}

bool PrefixMatches(const std::array<std::uint8_t, 16>& a, const std::array<std::uint8_t, 16>& b,
                   int bits) {
    for (int i = 0; i < bits; ++i) {
        const int mask = 0x80 >> (i % 8);
        if ((a[static_cast<std::size_t>(i / 8)] & mask) != (b[static_cast<std::size_t>(i / 8)] & mask)) {
            return false;
        }
    }
    return true;
}

struct PendingMessage {
    std::string text;
    bool tooLong = false; // stands for a message refused with -223
};

struct Client {
    std::uint64_t id = 0;
    UniqueFd fd;
    std::string peer;
    std::string input;
    bool discarding = false; // skipping an over-long message up to its line feed
    std::size_t discarded = 0;
    bool inputClosed = false;
    bool dead = false;
    std::deque<PendingMessage> pending;
    std::string output;
    ClientState state;

    bool Blocked() const { return output.size() >= kMaxOutput; }
    bool WantsInput() const {
        return !inputClosed && !dead && pending.size() < kMaxPending && !Blocked();
    }
};

class Server {
public:
    Server(ServedSupply& supply, std::vector<AllowRule> rules)
        : m_supply(supply), m_rules(std::move(rules)) {}

    // Binds the first of the address's resolutions that can be bound; `bound` is where it
    // listens, with the port the system chose for port 0.
    int Listen(const ListenAddress& address, sockaddr_storage& bound);
    int Run();

private:
    void Accept();
    void ReadFrom(Client& client);
    void TakeInput(Client& client, const char* data, std::size_t size);
    void Flush(Client& client);
    // Runs the oldest message of a client that may go on; false when there was none.
    bool RunOne();
    void Drop(Client& client, const char* why);

    ServedSupply& m_supply;
    std::vector<AllowRule> m_rules;
    UniqueFd m_listen;
    std::list<Client> m_clients;
    // Client ids in the order their messages arrived: one entry per pending message.
    std::deque<std::uint64_t> m_order;
    std::uint64_t m_nextId = 1;
};

int Server::Listen(const ListenAddress& address, sockaddr_storage& bound) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const int status = ::getaddrinfo(address.host.c_str(), address.port.c_str(), &hints, &found);
    if (status != 0) {
        return Fail(kExitBadArgument, "cannot listen on " + address.host + ":" + address.port +
                                          ": " + ::gai_strerror(status));
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, &::freeaddrinfo);
    std::string error = "no address";
    for (const addrinfo* info = found; info != nullptr; info = info->ai_next) {
        UniqueFd fd(::socket(info->ai_family, info->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                             info->ai_protocol));
        if (!fd) {
            error = std::strerror(errno);
            continue;
        }
        const int on = 1;
        ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (::bind(fd.Get(), info->ai_addr, info->ai_addrlen) != 0 ||
            ::listen(fd.Get(), SOMAXCONN) != 0) {
            error = std::strerror(errno);
            continue;
        }
        socklen_t length = sizeof bound;
        ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&bound), &length);
        m_listen = std::move(fd);
        return kExitOk;
    }
    return Fail(kExitFailure,
                "cannot listen on " + address.host + ":" + address.port + ": " + error);
}

void Server::Accept() {
    for (;;) {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        UniqueFd fd(::accept4(m_listen.Get(), reinterpret_cast<sockaddr*>(&peer), &length,
                              SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!fd) {
            return; // EAGAIN, or a connection that was reset before it was taken
        }
        const std::string shown = AddressText(peer);
        if (!PeerAllowed(m_rules, peer)) {
            std::fprintf(stderr, "orvane-ctl: refused %s: not in the allowed networks\n",
                         shown.c_str());
            continue;
        }
        if (m_clients.size() >= kMaxClients) {
            // Closed at once: a client sees the end of the connection, not a hang.
            std::fprintf(stderr, "orvane-ctl: refused %s: already %zu clients\n", shown.c_str(),
                         kMaxClients);
            continue;
        }
        Client& client = m_clients.emplace_back();
        client.id = m_nextId++;
        client.fd = std::move(fd);
        client.peer = shown;
        std::fprintf(stderr, "orvane-ctl: client %s connected\n", shown.c_str());
    }
}

void Server::Drop(Client& client, const char* why) {
    if (!client.dead) {
        std::fprintf(stderr, "orvane-ctl: client %s %s\n", client.peer.c_str(), why);
    }
    client.dead = true;
}

void Server::TakeInput(Client& client, const char* data, std::size_t size) {
    while (size > 0 && !client.dead) {
        const auto* newline = static_cast<const char*>(std::memchr(data, '\n', size));
        const std::size_t take = newline != nullptr ? static_cast<std::size_t>(newline - data) : size;
        if (client.discarding) {
            client.discarded += take;
            if (client.discarded > kMaxDiscard) {
                Drop(client, "dropped: no line feed after too much data");
                return;
            }
        } else if (client.input.size() + take > kMaxMessage) {
            client.input.clear();
            client.input.shrink_to_fit();
            client.discarding = true;
            client.discarded = take;
            client.pending.push_back({{}, true});
            m_order.push_back(client.id);
        } else {
            client.input.append(data, take);
        }
        if (newline == nullptr) {
            return;
        }
        if (!client.discarding) {
            std::string message = std::move(client.input);
            client.input.clear();
            if (message.ends_with('\r')) {
                message.pop_back();
            }
            client.pending.push_back({std::move(message), false});
            m_order.push_back(client.id);
        }
        client.discarding = false;
        client.discarded = 0;
        data += take + 1;
        size -= take + 1;
    }
}

void Server::ReadFrom(Client& client) {
    char buffer[kReadChunk];
    std::size_t total = 0;
    while (total < kReadPerTurn && client.WantsInput()) {
        const ssize_t got = ::recv(client.fd.Get(), buffer, sizeof buffer, 0);
        if (got > 0) {
            total += static_cast<std::size_t>(got);
            TakeInput(client, buffer, static_cast<std::size_t>(got));
            continue;
        }
        if (got == 0) {
            // The client sent all it will; what it asked is still answered.
            client.inputClosed = true;
            return;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            Drop(client, "disconnected");
        }
        return;
    }
}

void Server::Flush(Client& client) {
    while (!client.output.empty() && !client.dead) {
        const ssize_t sent = ::send(client.fd.Get(), client.output.data(), client.output.size(),
                                    MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            client.output.erase(0, static_cast<std::size_t>(sent));
            continue;
        }
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;
        }
        Drop(client, "disconnected");
    }
}

bool Server::RunOne() {
    for (auto entry = m_order.begin(); entry != m_order.end(); ++entry) {
        const auto client = std::ranges::find(m_clients, *entry, &Client::id);
        if (client == m_clients.end() || client->dead || client->pending.empty()) {
            continue; // dropped later, or its turn went with it
        }
        if (client->Blocked()) {
            continue; // it does not read its answers; the others go first
        }
        m_order.erase(entry);
        PendingMessage message = std::move(client->pending.front());
        client->pending.pop_front();
        if (message.tooLong) {
            client->state.Errors().Push(kTooMuchData);
        } else if (const auto answer = client->state.Execute(message.text, m_supply)) {
            client->output += *answer;
            client->output += '\n';
        }
        Flush(*client);
        return true;
    }
    return false;
}

int Server::Run() {
    // The stop signals are blocked outside the waits; the loop's wait lets them through.
    const sigset_t mask = supply::InterruptibleMask();
    while (!supply::Interrupted()) {
        // Entries of clients that have gone are dropped here, not while they are looked up.
        std::erase_if(m_order, [this](std::uint64_t id) {
            const auto client = std::ranges::find(m_clients, id, &Client::id);
            return client == m_clients.end() || client->dead;
        });
        m_clients.remove_if([](const Client& client) {
            return client.dead ||
                   (client.inputClosed && client.pending.empty() && client.output.empty());
        });

        const std::optional<std::chrono::milliseconds> retry = m_supply.Tend();
        std::vector<pollfd> fds;
        fds.push_back({m_listen.Get(), POLLIN, 0});
        fds.push_back({m_supply.DeviceFd(), POLLIN, 0});
        // Events 0: only a hang-up or an error of the idle line is of interest.
        fds.push_back({m_supply.LineFd(), 0, 0});
        for (const Client& client : m_clients) {
            short events = 0;
            if (client.WantsInput()) {
                events |= POLLIN;
            }
            if (!client.output.empty()) {
                events |= POLLOUT;
            }
            fds.push_back({client.fd.Get(), events, 0});
        }
        const bool work = std::ranges::any_of(m_clients, [](const Client& client) {
            return !client.pending.empty() && !client.Blocked() && !client.dead;
        });
        timespec wait{};
        const timespec* timeout = &wait;
        if (!work) {
            if (retry) {
                wait.tv_sec = static_cast<time_t>(retry->count() / 1000);
                wait.tv_nsec = static_cast<long>((retry->count() % 1000) * 1000000);
            } else {
                timeout = nullptr;
            }
        }
        if (::ppoll(fds.data(), fds.size(), timeout, &mask) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return Fail(kExitFailure, std::string("waiting failed: ") + std::strerror(errno));
        }
        if ((fds[0].revents & POLLIN) != 0) {
            Accept();
        }
        if ((fds[2].revents & (POLLHUP | POLLERR)) != 0) {
            m_supply.HungUp();
        }
        std::size_t index = 3;
        for (Client& client : m_clients) {
            if (index >= fds.size()) {
                break; // accepted in this turn
            }
            const short revents = fds[index++].revents;
            if ((revents & POLLIN) != 0) {
                ReadFrom(client);
            } else if ((revents & (POLLHUP | POLLERR)) != 0 && !client.dead) {
                // Nothing more to read and nowhere to write.
                Drop(client, "disconnected");
            }
            if ((revents & POLLOUT) != 0) {
                Flush(client);
            }
        }
        RunOne();
    }
    std::fprintf(stderr, "orvane-ctl: stopped serving\n");
    // Ctrl+C, SIGTERM (a service being stopped) and SIGHUP are how a server ends: a normal
    // end. Other signals end it as they end any program.
    if (const int signal = supply::InterruptSignal();
        signal == SIGINT || signal == SIGTERM || signal == SIGHUP) {
        supply::ForgetSignal();
    }
    return kExitOk;
}

} // namespace

std::optional<ListenAddress> ParseListenAddress(std::string_view text) {
    ListenAddress address;
    std::string_view port;
    if (text.starts_with('[')) {
        const auto close = text.find(']');
        if (close == std::string_view::npos || text.substr(close + 1, 1) != ":") {
            return std::nullopt;
        }
        address.host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        const auto colon = text.rfind(':');
        if (colon == std::string_view::npos) {
            return std::nullopt;
        }
        address.host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (address.host.find(':') != std::string::npos) {
            return std::nullopt; // an IPv6 address needs its brackets
        }
    }
    // Port 0 lets the system choose; the server says which it got.
    if (address.host.empty() || port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string_view::npos ||
        std::stoul(std::string(port)) > 65535) {
        return std::nullopt;
    }
    address.port = port;
    return address;
}

std::optional<AllowRule> ParseAllowRule(std::string_view text) {
    AllowRule rule;
    std::string address(text);
    std::optional<int> bits;
    if (const auto slash = text.find('/'); slash != std::string_view::npos) {
        address = std::string(text.substr(0, slash));
        const std::string_view digits = text.substr(slash + 1);
        if (digits.empty() || digits.size() > 3 ||
            digits.find_first_not_of("0123456789") != std::string_view::npos) {
            return std::nullopt;
        }
        bits = std::stoi(std::string(digits));
    }
    if (::inet_pton(AF_INET, address.c_str(), rule.address.data()) == 1) {
        rule.family = AF_INET;
        rule.bits = bits.value_or(32);
        if (rule.bits > 32) {
            return std::nullopt;
        }
    } else if (::inet_pton(AF_INET6, address.c_str(), rule.address.data()) == 1) {
        rule.family = AF_INET6;
        rule.bits = bits.value_or(128);
        if (rule.bits > 128) {
            return std::nullopt;
        }
        in6_addr v6{};
        std::memcpy(&v6, rule.address.data(), 16);
        if (IN6_IS_ADDR_V4MAPPED(&v6)) {
            // ::ffff:10.0.0.0/104 is the IPv4 network it maps.
            if (rule.bits < 96) {
                return std::nullopt;
            }
            std::memmove(rule.address.data(), rule.address.data() + 12, 4);
            std::fill(rule.address.begin() + 4, rule.address.end(), std::uint8_t{0});
            rule.family = AF_INET;
            rule.bits -= 96;
        }
    } else {
        return std::nullopt;
    }
    return rule;
}

bool PeerAllowed(const std::vector<AllowRule>& rules, const sockaddr_storage& peer) {
    if (rules.empty()) {
        return true;
    }
    const auto [family, bytes] = PeerBytes(peer);
    return std::ranges::any_of(rules, [&](const AllowRule& rule) {
        return rule.family == family && PrefixMatches(rule.address, bytes, rule.bits);
    });
}

bool IsLoopback(const sockaddr_storage& address) {
    const auto [family, bytes] = PeerBytes(address);
    if (family == AF_INET) {
        return bytes[0] == 127;
    }
    static constexpr std::array<std::uint8_t, 16> kLoopback6{0, 0, 0, 0, 0, 0, 0, 0,
                                                             0, 0, 0, 0, 0, 0, 0, 1};
    return bytes == kLoopback6;
}

int Serve(ServedSupply& supply, const ServeOptions& options) {
    const std::optional<ListenAddress> address = ParseListenAddress(options.listen);
    if (!address) {
        return Fail(kExitBadArgument, "--listen wants ADDRESS:PORT, e.g. 127.0.0.1:5025, not '" +
                                          options.listen + "'");
    }
    std::vector<AllowRule> rules;
    for (const std::string& text : options.allow) {
        const std::optional<AllowRule> rule = ParseAllowRule(text);
        if (!rule) {
            return Fail(kExitBadArgument,
                        "--allow wants NETWORK/BITS, e.g. 192.168.1.0/24, not '" + text + "'");
        }
        rules.push_back(*rule);
    }
    Server server(supply, std::move(rules));
    sockaddr_storage bound{};
    if (const int failed = server.Listen(*address, bound); failed != kExitOk) {
        return failed;
    }
    std::fprintf(stderr, "orvane-ctl: serving %s as a SCPI instrument on %s\n",
                 supply.PortName().c_str(), AddressText(bound).c_str());
    std::optional<MdnsAdvert> advert;
    if (!IsLoopback(bound)) {
        std::fprintf(stderr,
                     "orvane-ctl: warning: SCPI has no authentication; %s may drive the supply\n",
                     options.allow.empty() ? "anyone who can reach this address"
                                           : "any host in the allowed networks");
        if (options.mdns) {
            // The port it got, not the one asked for: port 0 lets the system choose.
            advert.emplace(PortOf(bound));
        }
    }
    return server.Run();
}

int RunServe(const supply::LineOptions& line, const ServeOptions& options) {
    // Hot-plug events only mean something for a device; a tcp:// port is simply retried.
    std::unique_ptr<DeviceSource> devices;
    if (!supply::IsTcpPort(line.port) && !supply::IsScpiPort(line.port)) {
        devices = std::make_unique<UdevDeviceSource>();
    }
    ServedSupply supply(line, std::move(devices));
    if (const int failed = supply.Open(); failed != kExitOk) {
        return failed;
    }
    return Serve(supply, options);
}

} // namespace orvane::scpi
