// The SCPI parser, the error queue and the command tree against a scripted supply: which
// line each command puts on the supply's line, what it answers, and which error it queues.

#include "scpi/command_tree.h"
#include "scpi/error_queue.h"
#include "scpi/parser.h"
#include "scpi/server.h"
#include "platform/serial/unique_fd.h"
#include "supply/exit_codes.h"
#include "supply/scpi_link.h"
#include "supply/session.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <thread>

namespace {

using namespace orvane::scpi;
using orvane::supply::Exchange;
using orvane::supply::ExchangeStatus;

// A supply that answers from a table and records every line it is given.
class ScriptedSupply final : public SupplyPort {
public:
    std::optional<Exchange> Ask(const std::string& line,
                                const orvane::supply::AnswerShape&) override {
        return Take(line, true);
    }
    std::optional<Exchange> Send(const std::string& line) override { return Take(line, false); }

    std::map<std::string, std::string> answers{
        {"*IDN?\n", "ORVANE PSU-SIM V1.0 SN:00000001"},
        {"VSET1?\n", "12.00"},
        {"ISET1?\n", "2.000"},
        {"VOUT1?\n", "05.00"},
        {"IOUT1?\n", "0.500"},
        {"OVP?\n", "0"},
        {"OCP?\n", "1"},
        {"STATUS?\n", "\x51"}, // output on in constant voltage, beeper on
    };
    bool present = true;
    ExchangeStatus status = ExchangeStatus::Ok;
    std::string wire;

private:
    std::optional<Exchange> Take(const std::string& line, bool answered) {
        if (!present) {
            return std::nullopt;
        }
        wire += line;
        Exchange exchange;
        exchange.status = status;
        if (answered && status == ExchangeStatus::Ok) {
            const std::string& answer = answers[line];
            exchange.answer.assign(answer.begin(), answer.end());
        }
        return exchange;
    }
};

struct Outcome {
    std::string response; // "(none)" when nothing was answered
    std::string wire;
    std::string errors; // every queued error, oldest first, joined by " | "
};

Outcome Execute(const std::string& message, ScriptedSupply supply = {}) {
    ClientState state;
    const auto response = state.Execute(message, supply);
    Outcome run{response.value_or("(none)"), supply.wire, {}};
    while (state.Errors().Count() > 0) {
        run.errors += (run.errors.empty() ? "" : " | ") + state.Errors().Pop();
    }
    return run;
}

TEST(ScpiTree, EachCommandSendsItsSupplyLineAndAnswersInScpiForm) {
    struct Case {
        std::string message;
        std::string response;
        std::string wire;
    };
    const Case cases[] = {
        {"*IDN?", "ORVANE,PSU-SIM,00000001,V1.0", "*IDN?\n"},
        {"*RST", "(none)", "OUT0\n"},
        {"*OPC?", "1", ""},
        {"*SAV 3", "(none)", "SAV3\n"},
        {"*RCL 5", "(none)", "RCL5\n"},
        {"*TST?", "0", "*IDN?\n"},
        // Long and short forms, any case, optional nodes, suffixes, numeric forms.
        {"VOLT 5", "(none)", "VSET1:5.00\n"},
        {"source:voltage:level:immediate:amplitude 12.345", "(none)", "VSET1:12.35\n"},
        {"SOUR:VOLT:LEV 500 mV", "(none)", "VSET1:0.50\n"},
        {"volt 1.5E1V", "(none)", "VSET1:15.00\n"},
        {"VOLT MAX", "(none)", "VSET1:61.00\n"},
        {"VOLT MIN", "(none)", "VSET1:0.00\n"},
        {"VOLT DEF", "(none)", "VSET1:12.00\n"},
        {"CURR 250mA", "(none)", "ISET1:0.250\n"},
        {"CURRent:AMPLitude 1.5 A", "(none)", "ISET1:1.500\n"},
        {"CURR #H2", "(none)", "ISET1:2.000\n"},
        {"VOLT?", "12.00", "VSET1?\n"},
        {"CURR?", "2.000", "ISET1?\n"},
        {"VOLT? MAX", "61.00", ""},
        {"CURR? MIN", "0.000", ""},
        {"VOLT:PROT:STAT ON", "(none)", "OVP1\n"},
        {"VOLT:PROT:STAT?", "0", "OVP?\n"},
        {"CURR:PROT:STAT 0", "(none)", "OCP0\n"},
        {"CURR:PROT:STAT?", "1", "OCP?\n"},
        {"OUTP ON", "(none)", "OUT1\n"},
        {"OUTPUT:STATE OFF", "(none)", "OUT0\n"},
        {"OUTP 1", "(none)", "OUT1\n"},
        {"OUTP?", "1", "STATUS?\n"},
        {"MEAS:VOLT?", "5.00", "VOUT1?\n"},
        {"MEASure:SCALar:CURRent:DC?", "0.500", "IOUT1?\n"},
        {"MEAS:POW?", "2.500", "VOUT1?\nIOUT1?\n"},
        {"SYST:BEEP:STAT OFF", "(none)", "BEEP0\n"},
        {"SYST:BEEP:STAT?", "1", "STATUS?\n"},
        {"SYST:KLOC ON", "(none)", "LOCK1\n"},
        {"SYST:KLOC?", "0", "STATUS?\n"},
        {"SYST:REM", "(none)", "LOCK1\n"},
        {"SYST:LOC", "(none)", "LOCK0\n"},
        {"SYST:VERS?", "1999.0", ""},
        // Several units: relative paths, ':' back to the root, one response message.
        {"VOLT 5;CURR 1;OUTP ON", "(none)", "VSET1:5.00\nISET1:1.000\nOUT1\n"},
        {"VOLT:PROT:STAT ON;:CURR:PROT:STAT ON", "(none)", "OVP1\nOCP1\n"},
        {"MEAS:VOLT?;CURR?", "5.00;0.500", "VOUT1?\nIOUT1?\n"},
        {"*IDN?;:VOLT?", "ORVANE,PSU-SIM,00000001,V1.0;12.00", "*IDN?\nVSET1?\n"},
        {"VOLT 5;", "(none)", "VSET1:5.00\n"},
    };
    for (const Case& c : cases) {
        const Outcome run = Execute(c.message);
        EXPECT_EQ(run.response, c.response) << c.message;
        EXPECT_EQ(run.wire, c.wire) << c.message;
        EXPECT_EQ(run.errors, "") << c.message;
    }
}

// The output, the beeper and the key lock come from the bits the command reference gives
// them, whatever the other bits say; SYST:STAT? passes the whole byte on.
TEST(ScpiTree, SwitchQueriesReadTheDocumentedStatusBits) {
    struct Case {
        char raw;
        std::string response; // OUTP?;SYST:BEEP:STAT?;SYST:KLOC?;SYST:STAT?
    };
    const Case cases[] = {
        {'\x00', "0;0;0;0x00"},
        {'\x01', "0;0;0;0x01"}, // constant voltage alone
        {'\x10', "0;1;0;0x10"},
        {'\x20', "0;0;1;0x20"},
        {'\x40', "1;0;0;0x40"},
        {'\x51', "1;1;0;0x51"},
        {'\x71', "1;1;1;0x71"},
        {'\x8E', "0;0;0;0x8E"}, // channel 2, tracking and the unused bit
    };
    for (const Case& c : cases) {
        ScriptedSupply supply;
        supply.answers["STATUS?\n"] = std::string(1, c.raw);
        const Outcome run = Execute("OUTP?;SYST:BEEP:STAT?;SYST:KLOC?;SYST:STAT?", supply);
        EXPECT_EQ(run.response, c.response) << c.response;
        EXPECT_EQ(run.wire, "STATUS?\nSTATUS?\nSTATUS?\nSTATUS?\n");
        EXPECT_EQ(run.errors, "");
    }
}

TEST(ScpiTree, MalformedOrRefusedCommandsQueueTheirErrorAndSendNothing) {
    struct Case {
        std::string message;
        std::string errors;
    };
    const Case cases[] = {
        {"VOLT 61.01", "-222,\"Data out of range\""},
        {"VOLT -0.1", "-222,\"Data out of range\""},
        {"CURR 10.5", "-222,\"Data out of range\""},
        {"CURR 20000 mA", "-222,\"Data out of range\""},
        {"*SAV 6", "-222,\"Data out of range\""},
        {"*RCL 0", "-222,\"Data out of range\""},
        {"VOLT 5 A", "-131,\"Invalid suffix\""},
        {"CURR 1 V", "-131,\"Invalid suffix\""},
        {"OUTP 1V", "-131,\"Invalid suffix\""},
        {"VOLT", "-109,\"Missing parameter\""},
        {"OUTP", "-109,\"Missing parameter\""},
        {"*SAV", "-109,\"Missing parameter\""},
        {"VOLT 5,6", "-108,\"Parameter not allowed\""},
        {"*IDN? 1", "-108,\"Parameter not allowed\""},
        {"OUTP? ON", "-108,\"Parameter not allowed\""},
        {"VOLT ON", "-104,\"Data type error\""},
        {"VOLT \"5\"", "-104,\"Data type error\""},
        {"OUTP MAYBE", "-104,\"Data type error\""},
        {"VOLT #15abcde", "-104,\"Data type error\""},
        {"VOLTAG 5", "-113,\"Undefined header\""},
        {"VOL 5", "-113,\"Undefined header\""},
        {"MEAS:VOLT 5", "-113,\"Undefined header\""},
        {"*RST?", "-113,\"Undefined header\""},
        {"*FOO", "-113,\"Undefined header\""},
        {"VOLT 1.2.3", "-102,\"Syntax error\""},
        {"VOLT 5 V!", "-102,\"Syntax error\""},
        {"VOLT::LEV 5", "-102,\"Syntax error\""},
        {"\x01\x02garbage\xff", "-102,\"Syntax error\""},
        {"VOLT \"open", "-102,\"Syntax error\""},
    };
    for (const Case& c : cases) {
        const Outcome run = Execute(c.message);
        EXPECT_EQ(run.errors, c.errors) << c.message;
        EXPECT_EQ(run.wire, "") << c.message;
        EXPECT_EQ(run.response, "(none)") << c.message;
    }
}

TEST(ScpiTree, ACommandErrorEndsTheMessageAnExecutionErrorDoesNot) {
    Outcome run = Execute("VOLT 5;FOO;CURR 1");
    EXPECT_EQ(run.wire, "VSET1:5.00\n");
    EXPECT_EQ(run.errors, "-113,\"Undefined header\"");

    // Units before a malformed one have run by the time it is reached.
    run = Execute("VOLT 1;;CURR 1");
    EXPECT_EQ(run.wire, "VSET1:1.00\n");
    EXPECT_EQ(run.errors, "-102,\"Syntax error\"");

    run = Execute("VOLT 99;CURR 1;VOLT?");
    EXPECT_EQ(run.wire, "ISET1:1.000\nVSET1?\n");
    EXPECT_EQ(run.errors, "-222,\"Data out of range\"");
    EXPECT_EQ(run.response, "12.00");
}

TEST(ScpiTree, ASupplyThatIsAwayOrSilentAnswersNotANumberAndQueuesADeviceError) {
    ScriptedSupply away;
    away.present = false;
    Outcome run = Execute("MEAS:VOLT?;*IDN?;OUTP ON", away);
    EXPECT_EQ(run.response, "9.91E+37;9.91E+37");
    EXPECT_EQ(run.errors, "-241,\"Hardware missing\" | -241,\"Hardware missing\" | "
                          "-241,\"Hardware missing\"");

    ScriptedSupply silent;
    silent.status = ExchangeStatus::Timeout;
    run = Execute("VOLT?", silent);
    EXPECT_EQ(run.response, "9.91E+37");
    EXPECT_EQ(run.errors, "-365,\"Time out error\"");

    ScriptedSupply garbled;
    garbled.answers["VOUT1?\n"] = "x5";
    garbled.answers["STATUS?\n"] = "ab";
    run = Execute("MEAS:VOLT?;SYST:BEEP:STAT?", garbled);
    EXPECT_EQ(run.response, "9.91E+37;9.91E+37");
    EXPECT_EQ(run.errors, "-230,\"Data corrupt or stale\" | -230,\"Data corrupt or stale\"");

    ScriptedSupply away2;
    away2.present = false;
    EXPECT_EQ(Execute("*TST?", away2).response, "1");
}

// The server answers a message at once, even while the supply is busy with another client's,
// when it needs no supply: the tree's column must say so for exactly the commands that put
// a line on the supply's line in some form.
TEST(ScpiTree, NeedsSupplyForExactlyTheCommandsThatReachIt) {
    for (const TreeEntry& entry : CommandTree()) {
        std::string header;
        for (std::size_t i = 0; i < entry.pattern.size(); ++i) {
            if (entry.pattern[i] == '[') {
                i = entry.pattern.find(']', i); // optional nodes left out
            } else {
                header += entry.pattern[i];
            }
        }
        std::vector<std::string> forms;
        if (entry.query) {
            forms.push_back(header + "?");
        }
        if (entry.set) {
            forms.push_back(header);
            forms.push_back(header + " 1");
        }
        bool reached = false;
        for (const std::string& form : forms) {
            const bool wire = !Execute(form).wire.empty();
            reached = reached || wire;
            EXPECT_TRUE(!wire || NeedsSupply(form)) << form;
        }
        EXPECT_EQ(reached, entry.supply) << entry.pattern;
    }
    // A message needs it when a unit that would run does.
    EXPECT_TRUE(NeedsSupply("*CLS;:SYST:ERR?;:MEAS:VOLT?"));
    EXPECT_TRUE(NeedsSupply("VOLT 5;LEV?"));
    EXPECT_FALSE(NeedsSupply("*CLS;*ESR?;SYST:ERR:COUN?;*OPC?"));
    EXPECT_FALSE(NeedsSupply("BOGUS;VOLT 5"));
    EXPECT_FALSE(NeedsSupply("*ESR?;;VOLT 5"));
    EXPECT_FALSE(NeedsSupply(""));
}

TEST(ScpiTree, IdentityFieldsFromTheSuppliesIdentity) {
    struct Case {
        std::string identity;
        std::string fields;
    };
    const Case cases[] = {
        {"ORVANE PSU-SIM V1.0 SN:00000001", "ORVANE,PSU-SIM,00000001,V1.0"},
        {"MAKER MODEL X2 V2.31", "MAKER,MODEL X2,0,V2.31"},
        {"A,B;C", "A_B_C,0,0,0"},
    };
    for (const Case& c : cases) {
        ScriptedSupply supply;
        supply.answers["*IDN?\n"] = c.identity;
        EXPECT_EQ(Execute("*IDN?", supply).response, c.fields) << c.identity;
    }
}

TEST(ScpiErrorQueue, OldestFirstOverflowAndEventRegisters) {
    ClientState state;
    ScriptedSupply supply;
    // Each class of error sets its event bit; *ESR? reads and clears them.
    state.Execute("FOO;VOLT 99", supply); // -113 ends the message: VOLT 99 is not run
    state.Execute("VOLT 99", supply);
    EXPECT_EQ(state.Execute("*ESR?", supply), "48"); // command 0x20 + execution 0x10
    EXPECT_EQ(state.Execute("*ESR?", supply), "0");
    EXPECT_EQ(state.Execute("*STB?", supply), "4"); // the queue holds errors
    EXPECT_EQ(state.Execute("SYST:ERR:COUN?", supply), "2");
    EXPECT_EQ(state.Execute("SYST:ERR?", supply), "-113,\"Undefined header\"");
    EXPECT_EQ(state.Execute("SYSTem:ERRor:NEXT?", supply), "-222,\"Data out of range\"");
    EXPECT_EQ(state.Execute("SYST:ERR?", supply), "0,\"No error\"");

    // *ESE enables the summary bit of *STB?.
    state.Execute("*ESE 32;FOO", supply);
    EXPECT_EQ(state.Execute("*STB?;*ESE?", supply), "36;32");
    state.Execute("*CLS", supply);
    EXPECT_EQ(state.Execute("*STB?;*ESR?", supply), "0;0");

    // A full queue keeps its oldest entries and says in its last one that more were lost.
    for (int i = 0; i < 20; ++i) {
        state.Execute("FOO", supply);
    }
    EXPECT_EQ(state.Errors().Count(), ErrorQueue::kCapacity);
    for (std::size_t i = 0; i + 1 < ErrorQueue::kCapacity; ++i) {
        EXPECT_EQ(state.Errors().Pop(), "-113,\"Undefined header\"");
    }
    EXPECT_EQ(state.Errors().Pop(), "-350,\"Queue overflow\"");
    EXPECT_EQ(state.Errors().Pop(), "0,\"No error\"");
}

TEST(ScpiParser, TakesTheMessageApart) {
    std::vector<ProgramUnit> units = ParseMessage("  :sour:VOLT  5.5 mV , MAX;*idn?;OUTP 'a''b'");
    ASSERT_EQ(units.size(), 3U);
    EXPECT_TRUE(units[0].absolute);
    EXPECT_EQ(units[0].mnemonics, (std::vector<std::string>{"SOUR", "VOLT"}));
    ASSERT_EQ(units[0].parameters.size(), 2U);
    EXPECT_DOUBLE_EQ(units[0].parameters[0].number, 5.5);
    EXPECT_EQ(units[0].parameters[0].suffix, "MV");
    EXPECT_EQ(units[0].parameters[1].word, "MAX");
    EXPECT_TRUE(units[1].common);
    EXPECT_TRUE(units[1].query);
    EXPECT_EQ(units[1].mnemonics, (std::vector<std::string>{"IDN"}));
    EXPECT_EQ(units[2].parameters.at(0).kind, Parameter::Kind::String);
    // A ';' inside a string does not split the message.
    EXPECT_EQ(ParseMessage("OUTP \"a;b\";VOLT?").size(), 2U);
    EXPECT_TRUE(ParseMessage("   ").empty());

    struct Number {
        std::string text;
        double value;
    };
    const Number numbers[] = {{"+.5", 0.5},  {"-2", -2.0},  {"1e3", 1000.0}, {"1.5 E-1", 0.15},
                              {"#B101", 5.0}, {"#q17", 15.0}, {"#HfF", 255.0}, {"5.", 5.0}};
    for (const Number& n : numbers) {
        const auto parsed = ParseMessage("VOLT " + n.text);
        ASSERT_EQ(parsed.size(), 1U);
        ASSERT_EQ(parsed[0].error, 0) << n.text;
        EXPECT_DOUBLE_EQ(parsed[0].parameters.at(0).number, n.value) << n.text;
    }
    for (const std::string bad : {"1e+", ".", "+", "#H", "#X1", "#B2", "1e999", "5 V 5"}) {
        EXPECT_EQ(ParseMessage("VOLT " + bad).at(0).error, kSyntaxError) << bad;
    }
}

TEST(ScpiServerOptions, ListenAddressesAndAllowRules) {
    EXPECT_EQ(ParseListenAddress("127.0.0.1:5025")->host, "127.0.0.1");
    EXPECT_EQ(ParseListenAddress("[::1]:0")->port, "0");
    for (const std::string bad : {"127.0.0.1", "::1:5025", ":5025", "a:70000", "a:x"}) {
        EXPECT_FALSE(ParseListenAddress(bad)) << bad;
    }

    const auto peer = [](const char* text) {
        sockaddr_storage address{};
        if (std::strchr(text, ':') != nullptr) {
            auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
            v6.sin6_family = AF_INET6;
            inet_pton(AF_INET6, text, &v6.sin6_addr);
        } else {
            auto& v4 = reinterpret_cast<sockaddr_in&>(address);
            v4.sin_family = AF_INET;
            inet_pton(AF_INET, text, &v4.sin_addr);
        }
        return address;
    };
    const std::vector<AllowRule> rules{*ParseAllowRule("192.168.1.0/24"),
                                       *ParseAllowRule("10.0.0.7"), *ParseAllowRule("fd00::/8")};
    struct Case {
        const char* peer;
        bool allowed;
    };
    const Case cases[] = {{"192.168.1.200", true}, {"192.168.2.1", false},
                          {"10.0.0.7", true},      {"10.0.0.8", false},
                          {"::ffff:192.168.1.9", true}, {"fd12::1", true},
                          {"fe80::1", false},      {"127.0.0.1", false}};
    for (const Case& c : cases) {
        EXPECT_EQ(PeerAllowed(rules, peer(c.peer)), c.allowed) << c.peer;
    }
    EXPECT_TRUE(PeerAllowed({}, peer("203.0.113.5")));
    EXPECT_TRUE(IsLoopback(peer("127.0.0.2")));
    EXPECT_TRUE(IsLoopback(peer("::1")));
    EXPECT_TRUE(IsLoopback(peer("::ffff:127.0.0.1")));
    EXPECT_FALSE(IsLoopback(peer("0.0.0.0")));
    for (const std::string bad : {"10.0.0.0/33", "fd00::/129", "10.0.0.0/", "host/8", "1.2.3.4/x"}) {
        EXPECT_FALSE(ParseAllowRule(bad)) << bad;
    }
}

// The client side of scpi://: every line the text subcommands send has a SCPI form that
// the server's tree maps back onto the same line, and the answers come back as the supply
// gives them.
TEST(ScpiLink, SupplyLinesRoundTripThroughTheServersTree) {
    using orvane::supply::FromScpi;
    using orvane::supply::ToScpi;
    const std::vector<std::string> lines{
        "*IDN?", "STATUS?", "VSET1?", "ISET1?", "VOUT1?", "IOUT1?", "OUT?", "OVP?", "OCP?",
        "VSET1:12.5", "ISET1:0.250", "OUT0", "OUT1", "OVP0", "OVP1", "OCP0", "OCP1",
        "BEEP0", "BEEP1", "LOCK0", "LOCK1", "SAV1", "SAV5", "RCL3"};
    for (const std::string& line : lines) {
        const auto message = ToScpi(line);
        ASSERT_TRUE(message) << line;
        EXPECT_EQ(message->query, line.ends_with('?')) << line;
        ScriptedSupply supply;
        const Outcome run = Execute(message->text, supply);
        EXPECT_EQ(run.errors, "") << line;
        if (line == "VSET1:12.5") {
            EXPECT_EQ(run.wire, "VSET1:12.50\n"); // the server writes the supply's decimals
        } else if (line == "OUT?") {
            EXPECT_EQ(run.wire, "STATUS?\n"); // the server reads the output from the status
        } else {
            EXPECT_EQ(run.wire, line + "\n") << line;
        }
        if (message->query) {
            const std::string answer = FromScpi(line, run.response);
            if (line == "VOUT1?") {
                EXPECT_EQ(answer, "5.00"); // "05.00" read as a number
            } else if (line == "OUT?") {
                EXPECT_EQ(answer, "1");
            } else {
                EXPECT_EQ(answer, supply.answers[line + "\n"]) << line;
            }
        }
    }
    for (const std::string bad : {"EXON?", "VSET1:1;OUT1", "VSET1:", "SAV", "RCL 1", "BEEP2"}) {
        EXPECT_FALSE(ToScpi(bad)) << bad;
    }
    EXPECT_EQ(ToScpi("vset1?")->text, "VOLT?");
    EXPECT_EQ(FromScpi("*IDN?", "MAKER,MODEL,0,V2"), "MAKER MODEL V2");
}

// Opens `session` over scpi:// to a server the test plays on the loopback interface, and
// gives the test its side of the connection. A receive buffer size, when given, is the
// server's.
testing::AssertionResult ConnectToTheTest(orvane::supply::Session& session,
                                          std::chrono::milliseconds timeout, UniqueFd& peer,
                                          int receiveBuffer = 0) {
    const UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener) {
        return testing::AssertionFailure() << "socket: " << std::strerror(errno);
    }
    if (receiveBuffer > 0) {
        ::setsockopt(listener.Get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.Get(), 1) != 0 ||
        ::getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return testing::AssertionFailure() << "listen: " << std::strerror(errno);
    }
    orvane::supply::LineOptions options;
    options.port = "scpi://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    options.timeout = timeout;
    if (const int code = session.Open(options); code != kExitOk) {
        return testing::AssertionFailure() << "open: exit " << code;
    }
    peer = UniqueFd(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!peer) {
        return testing::AssertionFailure() << "accept: " << std::strerror(errno);
    }
    return testing::AssertionSuccess();
}

// A server that accepts and then stops reading: once the connection's buffers are full, a
// request can only wait for room, and the run's timeout bounds that wait. A message that went
// out only in part must never be completed later (the server would run it, glued to whatever
// came next), so the line is given up after it.
TEST(ScpiLink, AServerThatStopsReadingCostsTheTimeoutNotAHang) {
    orvane::supply::Session session;
    UniqueFd peer;
    ASSERT_TRUE(ConnectToTheTest(session, std::chrono::milliseconds(200), peer, 2048));
    // What earlier messages would have left in the kernel's buffers, until not one more byte
    // fits. A send buffer of a fixed size: the kernel grows one it sizes itself as the peer
    // acknowledges, which on a busy machine went on after the filling and made room again.
    const int sendBuffer = 16 * 1024;
    ASSERT_EQ(::setsockopt(session.Fd(), SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer), 0);
    const std::string filler(64 * 1024, 'x');
    for (int full = 0; full < 3;) {
        if (::send(session.Fd(), filler.data(), filler.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0 ||
            ::send(session.Fd(), filler.data(), 1, MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
            full = 0;
            continue;
        }
        ++full;
        ::poll(nullptr, 0, 50);
    }
    const auto run = [&session](const std::string& line, int code, const std::string& said) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(session.Send(line), code) << line.substr(0, 40);
        const std::string shown = testing::internal::GetCapturedStderr();
        EXPECT_NE(shown.find(said), std::string::npos) << shown.substr(0, 200);
    };
    // Not a byte of it fits: not taken, and the line stays usable.
    double value = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(session.AskNumber(orvane::supply::TextQuery::OutputVoltage, value), kExitTimeout);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("did not take"), std::string::npos);
    run("OUT1\n", kExitTimeout, "did not take");

    // The peer reads a little: a long command goes out in part, then time runs out.
    std::vector<char> buffer(64 * 1024);
    std::string received;
    const ssize_t got = ::recv(peer.Get(), buffer.data(), buffer.size(), 0);
    ASSERT_GT(got, 0);
    received.append(buffer.data(), static_cast<std::size_t>(got));
    run("VSET1:" + std::string(4 << 20, '0') + "5\n", kExitTimeout, "did not take");
    run("OUT1\n", kExitFailure, "went away");
    session.Close();

    // Everything that reached the peer: no message was ever completed.
    for (ssize_t n = 1; n > 0;) {
        n = ::recv(peer.Get(), buffer.data(), buffer.size(), 0);
        received.append(buffer.data(), static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    }
    EXPECT_EQ(received.find('\n'), std::string::npos);
    EXPECT_NE(received.find("VOLT 000"), std::string::npos); // the part that went out
}

// A server whose confirmation of a set command comes after the client stopped waiting for
// it: the command is not taken for done, and the late confirmation is never taken for the
// answer to the next query.
TEST(ScpiLink, ALateConfirmationIsNeverTakenForTheNextAnswer) {
    orvane::supply::Session session;
    UniqueFd peer;
    ASSERT_TRUE(ConnectToTheTest(session, std::chrono::milliseconds(300), peer));

    // The server: each line as it comes; the set command's confirmation is held back until
    // the next request has arrived, that is, until the client has given up on it.
    std::thread server([fd = peer.Get()] {
        std::string input;
        char buffer[512];
        const auto next = [&]() -> std::optional<std::string> {
            for (;;) {
                if (const auto end = input.find('\n'); end != std::string::npos) {
                    std::string line = input.substr(0, end);
                    input.erase(0, end + 1);
                    return line;
                }
                pollfd wait{fd, POLLIN, 0};
                if (::poll(&wait, 1, 30000) <= 0) {
                    return std::nullopt;
                }
                const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
                if (got <= 0) {
                    return std::nullopt;
                }
                input.append(buffer, static_cast<std::size_t>(got));
            }
        };
        const auto say = [fd](const std::string& text) {
            ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        };
        if (next() != "VOLT 5.00;:SYST:ERR?") {
            return;
        }
        const std::optional<std::string> query = next();
        say("0,\"No error\"\n"); // the confirmation, late
        if (query == "MEAS:VOLT?") {
            say("4.75\n");
        }
    });

    // The run's timeout bounds the confirmation too, and its end is a timeout.
    testing::internal::CaptureStderr();
    EXPECT_EQ(session.Send("VSET1:5.00\n"), kExitTimeout);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("no answer to VSET1:5.00 within 0.3 s"), std::string::npos) << said;
    double value = 0;
    testing::internal::CaptureStderr();
    const int asked = session.AskNumber(orvane::supply::TextQuery::OutputVoltage, value);
    // Taken whether or not the check fails, so that no capture outlives the test.
    const std::string askSaid = testing::internal::GetCapturedStderr();
    EXPECT_EQ(asked, kExitOk) << askSaid;
    EXPECT_EQ(value, 4.75);
    session.Close();
    server.join();
}

} // namespace

