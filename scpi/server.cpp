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
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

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
        // Appended: GCC 12 at -O3 warns falsely (-Wrestrict) on a literal + string.
        return std::string(1, '[').append(host).append("]:").append(port);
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
    bool busy = false; // its oldest message is with the supply worker
    std::string output;
    ClientState state;

    bool Blocked() const { return output.size() >= kMaxOutput; }
    bool WantsInput() const {
        return !inputClosed && !dead && pending.size() < kMaxPending && !Blocked();
    }
};

// What a message that needs no supply is run with: it is never asked, and were it asked, the
// answer would be that the supply is not there rather than a second hand on the link.
class NoSupply final : public SupplyPort {
public:
    std::optional<supply::Exchange> Ask(const std::string&, const supply::AnswerShape&) override {
        return std::nullopt;
    }
    std::optional<supply::Exchange> Send(const std::string&) override { return std::nullopt; }
};

// Runs the messages that need the supply, one at a time, on a thread of its own, so that the
// loop goes on accepting, reading and answering while the supply takes its time. The loop
// hands a message over only while the worker is idle and touches neither the supply nor
// that client's state until the answer is back.
class SupplyWorker {
public:
    struct Done {
        std::uint64_t client = 0;
        std::optional<std::string> answer;
    };

    explicit SupplyWorker(SupplyPort& supply)
        : m_supply(supply), m_doneFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
          m_thread([this] { Work(); }) {}
    ~SupplyWorker() { Stop(); }
    SupplyWorker(const SupplyWorker&) = delete;
    SupplyWorker& operator=(const SupplyWorker&) = delete;

    // Readable once a message has been run.
    int DoneFd() const { return m_doneFd.Get(); }
    bool Idle() const { return !m_busy; }

    void Start(std::uint64_t client, ClientState& state, std::string message) {
        {
            const std::lock_guard lock(m_mutex);
            m_job = Job{client, &state, std::move(message)};
        }
        m_busy = true;
        m_wake.notify_one();
    }

    // The answer of the message handed over, once DoneFd is readable; nothing before.
    std::optional<Done> Take() {
        std::uint64_t count = 0;
        if (::read(m_doneFd.Get(), &count, sizeof count) != sizeof count) {
            return std::nullopt;
        }
        const std::lock_guard lock(m_mutex);
        std::optional<Done> done = std::move(m_done);
        m_done.reset();
        m_busy = m_busy && !done;
        return done;
    }

    // Ends the thread. A stop signal ends the supply's wait at once: the thread's waits let
    // it through, and it is sent there as well in case it was taken by the loop's wait.
    void Stop() {
        if (!m_thread.joinable()) {
            return;
        }
        {
            const std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_one();
        if (const int signal = supply::InterruptSignal(); signal != 0 && m_busy) {
            ::pthread_kill(m_thread.native_handle(), signal);
        }
        m_thread.join();
    }

private:
    struct Job {
        std::uint64_t client;
        ClientState* state;
        std::string message;
    };

    void Work() {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [this] { return m_stop || m_job; });
            if (m_stop) {
                return;
            }
            Job job = std::move(*m_job);
            m_job.reset();
            lock.unlock();
            std::optional<std::string> answer = job.state->Execute(job.message, m_supply);
            lock.lock();
            m_done = Done{job.client, std::move(answer)};
            const std::uint64_t one = 1;
            [[maybe_unused]] const ssize_t written = ::write(m_doneFd.Get(), &one, sizeof one);
        }
    }

    SupplyPort& m_supply;
    UniqueFd m_doneFd;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::optional<Job> m_job;
    std::optional<Done> m_done;
    bool m_stop = false;
    bool m_busy = false; // the loop's own view: a message handed over and not yet taken back
    std::thread m_thread; // last: it starts once everything it uses is there
};

class Server {
public:
    Server(ServedSupply& supply, std::vector<AllowRule> rules)
        : m_supply(supply), m_rules(std::move(rules)), m_worker(supply) {}

    // Binds the first of the address's resolutions that can be bound; `bound` is where it
    // listens, with the port the system chose for port 0.
    int Listen(const ListenAddress& address, sockaddr_storage& bound);
    int Run();

private:
    void Accept();
    void ReadFrom(Client& client);
    void TakeInput(Client& client, const char* data, std::size_t size);
    void Flush(Client& client);
    // Hands out the messages that may go now, oldest first: one that needs the supply to the
    // worker while it is idle, the others answered at once. A client's own messages keep
    // their order: while one is with the worker, those behind it wait.
    void Dispatch();
    void TakeAnswer();
    void Drop(Client& client, const char* why);

    ServedSupply& m_supply;
    std::vector<AllowRule> m_rules;
    UniqueFd m_listen;
    std::list<Client> m_clients;
    // Client ids in the order their messages arrived: one entry per pending message.
    std::deque<std::uint64_t> m_order;
    std::uint64_t m_nextId = 1;
    SupplyWorker m_worker;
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
    client.fd.Reset(); // the peer sees the end now, even while an answer is still on its way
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

void Server::Dispatch() {
    NoSupply none;
    for (auto entry = m_order.begin(); entry != m_order.end();) {
        const auto client = std::ranges::find(m_clients, *entry, &Client::id);
        // A client that has gone, or that waits for the worker or for its reader, is passed
        // over; its entries wait for it.
        if (client == m_clients.end() || client->dead || client->pending.empty() ||
            client->busy || client->Blocked()) {
            ++entry;
            continue;
        }
        PendingMessage& message = client->pending.front();
        if (!message.tooLong && NeedsSupply(message.text)) {
            if (!m_worker.Idle()) {
                ++entry; // the supply's turn comes in the order the messages arrived
                continue;
            }
            client->busy = true;
            m_worker.Start(client->id, client->state, std::move(message.text));
        } else if (message.tooLong) {
            client->state.Errors().Push(kTooMuchData);
        } else if (const auto answer = client->state.Execute(message.text, none)) {
            client->output += *answer;
            client->output += '\n';
        }
        client->pending.pop_front();
        entry = m_order.erase(entry);
        Flush(*client);
    }
}

void Server::TakeAnswer() {
    const std::optional<SupplyWorker::Done> done = m_worker.Take();
    if (!done) {
        return;
    }
    const auto client = std::ranges::find(m_clients, done->client, &Client::id);
    if (client == m_clients.end()) {
        return;
    }
    client->busy = false;
    if (done->answer && !client->dead) {
        client->output += *done->answer;
        client->output += '\n';
        Flush(*client);
    }
}

int Server::Run() {
    // The stop signals are blocked outside the waits; the loop's wait lets them through.
    const sigset_t mask = supply::InterruptibleMask();
    while (!supply::Interrupted()) {
        // Entries of clients that have gone are dropped here, not while they are looked up;
        // a client whose message is with the worker stays until its answer is back.
        std::erase_if(m_order, [this](std::uint64_t id) {
            const auto client = std::ranges::find(m_clients, id, &Client::id);
            return client == m_clients.end() || client->dead;
        });
        m_clients.remove_if([](const Client& client) {
            return !client.busy &&
                   (client.dead ||
                    (client.inputClosed && client.pending.empty() && client.output.empty()));
        });
        // The supply is the worker's while it runs a message: its hot-plug events and its
        // retries wait until the worker is idle again, and are seen to before the next
        // message goes, so that clients that always have one waiting cannot hold them off.
        std::optional<std::chrono::milliseconds> retry;
        if (m_worker.Idle()) {
            retry = m_supply.Tend();
        }
        Dispatch();
        const bool idle = m_worker.Idle();
        std::vector<pollfd> fds;
        fds.push_back({m_listen.Get(), POLLIN, 0});
        fds.push_back({m_worker.DoneFd(), POLLIN, 0});
        fds.push_back({idle ? m_supply.DeviceFd() : -1, POLLIN, 0});
        // Events 0: only a hang-up or an error of the idle line is of interest.
        fds.push_back({idle ? m_supply.LineFd() : -1, 0, 0});
        constexpr std::size_t kFirstClient = 4;
        for (const Client& client : m_clients) {
            short events = 0;
            if (client.WantsInput()) {
                events |= POLLIN;
            }
            if (!client.output.empty()) {
                events |= POLLOUT;
            }
            fds.push_back({client.dead ? -1 : client.fd.Get(), events, 0});
        }
        timespec wait{};
        if (retry) {
            wait.tv_sec = static_cast<time_t>(retry->count() / 1000);
            wait.tv_nsec = static_cast<long>((retry->count() % 1000) * 1000000);
        }
        if (::ppoll(fds.data(), fds.size(), retry ? &wait : nullptr, &mask) < 0) {
            if (errno == EINTR) {
                continue;
            }
            m_worker.Stop();
            return Fail(kExitFailure, std::string("waiting failed: ") + std::strerror(errno));
        }
        if ((fds[0].revents & POLLIN) != 0) {
            Accept();
        }
        if ((fds[1].revents & POLLIN) != 0) {
            TakeAnswer();
        }
        if ((fds[3].revents & (POLLHUP | POLLERR)) != 0) {
            m_supply.HungUp();
        }
        std::size_t index = kFirstClient;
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
    }
    m_worker.Stop();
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
