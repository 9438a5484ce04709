// Connecting: host texts with and without a port, IPv4 and IPv6 loopback, and the failures.
#include <gtest/gtest.h>
#include <netdb.h>
#include <unistd.h>

#include <ostream>
#include <string>

#include "child_process.h"
#include "morva_server.h"
#include "questa.h"
#include "scripted_server.h"

namespace {

using morvatest::ChildResult;
using morvatest::runInChild;
using morvatest::ScriptedServer;

// Connects in a child; the result is "fd>0" or the returned number.
ChildResult connectInChild(const std::string &host) {
    // The host is captured by value, and the descriptor is closed in the child as soon as it is
    // known to work. That close ends the exchange for a server that is waiting for a request.
    return runInChild([host] {
        int fd = connectToServer(host.c_str());
        // Zero counts as a failure like a negative number, and either one comes back as text, such
        // as "-1".
        if (fd > 0) close(fd);
        return fd > 0 ? std::string("connected") : std::to_string(fd);
    });
}

// Gives the address family the resolver lists first for a name, or AF_UNSPEC when the lookup
// fails. The order depends on the machine's configuration, so it has to be asked for and not
// assumed.
int firstFamilyOf(const char *name) {
    addrinfo hints{};
    // Asking for stream sockets only avoids entries for other socket types. The service "1" is a
    // plain number, so no service name has to be known.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *list = nullptr;
    if (getaddrinfo(name, "1", &hints, &list) != 0) return AF_UNSPEC;
    // The family is copied before the list is freed, because the entry belongs to the list.
    int family = list->ai_family;
    freeaddrinfo(list);
    return family;
}

// The host text is made by a function because the server's port is known only once it listens.
// Lambdas without captures convert to this plain pointer.
struct FormCase {
    const char *name;
    int family;
    std::string (*host)(int port);  // the host text for the server's port
    const char *shownAddress;
};

// Failure messages name the case instead of dumping its bytes.
void PrintTo(const FormCase &c, std::ostream *os) {
    *os << c.name;
}

// Brackets are accepted around an IPv4 address too. In the last form the long spelling goes in but
// "::1" is shown, so the printed address is the normalised one and not the text given.
const FormCase kForms[] = {
    {"ipv4_with_port", AF_INET, [](int p) { return "127.0.0.1:" + std::to_string(p); },
     "127.0.0.1"},
    {"ipv4_in_brackets", AF_INET, [](int p) { return "[127.0.0.1]:" + std::to_string(p); },
     "127.0.0.1"},
    {"ipv6_in_brackets", AF_INET6, [](int p) { return "[::1]:" + std::to_string(p); }, "::1"},
    {"ipv6_long_form", AF_INET6, [](int p) { return "[0:0:0:0:0:0:0:1]:" + std::to_string(p); },
     "::1"},
};

// The cases share no state: each one starts its own server and its own child.
class HostForms : public testing::TestWithParam<FormCase> {};

TEST_P(HostForms, ConnectToTheGivenPort) {
    const FormCase &c = GetParam();
    if (c.family == AF_INET6 && !morvatest::ipv6LoopbackAvailable())
        GTEST_SKIP() << "IPv6 loopback address ::1 cannot be bound on this machine";
    // An empty list of steps is enough, since only the connection matters here and nothing has to
    // be answered.
    ScriptedServer server({}, c.family);
    ASSERT_TRUE(server.listening());
    ChildResult r = connectInChild(c.host(server.port()));
    EXPECT_EQ(r.result, "connected");
    // accepted() waits until the exchange is over, so it is asked after the child has finished.
    EXPECT_TRUE(server.accepted());
    // Only the start of the line is looked for, because the descriptor number behind it varies.
    EXPECT_NE(r.out.find("client:Abrindo socket "), std::string::npos) << r.out;
    // The line feed is part of the search, so a longer address that merely begins with the
    // expected one does not match.
    EXPECT_NE(r.out.find(std::string("client: connected to ") + c.shownAddress + "\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(Table, HostForms, testing::ValuesIn(kForms),
                         [](const testing::TestParamInfo<FormCase> &p) {
                             return std::string(p.param.name);
                         });

// A name with a port: the server listens where the name's first address is.
TEST(HostForms, NameWithPort) {
    int family = firstFamilyOf("localhost");
    // Without a family no server can be set up, so the test stops here.
    ASSERT_NE(family, AF_UNSPEC);
    if (family == AF_INET6 && !morvatest::ipv6LoopbackAvailable())
        GTEST_SKIP() << "localhost is ::1 first and IPv6 loopback cannot be bound";
    // The server listens in one family only, so it has to be the one the name resolves to first.
    ScriptedServer server({}, family);
    ASSERT_TRUE(server.listening());
    ChildResult r = connectInChild("localhost:" + std::to_string(server.port()));
    EXPECT_EQ(r.result, "connected");
    EXPECT_TRUE(server.accepted());
}

// Without a port, 3490 is used; skipped when something else already holds that port.
struct DefaultPortCase {
    const char *name;
    int family;
    const char *host;
};

void PrintTo(const DefaultPortCase &c, std::ostream *os) {
    *os << c.name;
}

// These cases give the host text alone, so reaching the server depends on the port the library
// picks by itself.
class DefaultPort : public testing::TestWithParam<DefaultPortCase> {};

TEST_P(DefaultPort, Is3490) {
    const DefaultPortCase &c = GetParam();
    if (c.family == AF_INET6 && !morvatest::ipv6LoopbackAvailable())
        GTEST_SKIP() << "IPv6 loopback address ::1 cannot be bound on this machine";
    // This is the one test of the file that needs a fixed port, so it can fail to listen for
    // reasons outside the library. That leads to a skip, not to a failure.
    ScriptedServer server({}, c.family, 3490);
    if (!server.listening()) GTEST_SKIP() << "port 3490 is in use on this machine";
    ChildResult r = connectInChild(c.host);
    EXPECT_EQ(r.result, "connected");
    EXPECT_TRUE(server.accepted());
}

// The bare "::1" is full of colons but must not be split into a host and a port.
INSTANTIATE_TEST_SUITE_P(Table, DefaultPort,
                         testing::Values(DefaultPortCase{"ipv4", AF_INET, "127.0.0.1"},
                                         DefaultPortCase{"bare_ipv6", AF_INET6, "::1"},
                                         DefaultPortCase{"ipv6_in_brackets", AF_INET6, "[::1]"}),
                         [](const testing::TestParamInfo<DefaultPortCase> &p) {
                             return std::string(p.param.name);
                         });

TEST(ConnectFailures, NoServerListening) {
    // The port was free a moment ago and has been released, so connecting to it is refused at once
    // instead of waiting for a timeout.
    int port = morvatest::unusedPort();
    ChildResult r = connectInChild("127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(r.result, "-1");
    // The first line ends before the colon, so the reason stands on a second line that begins with
    // ": ".
    EXPECT_EQ(r.err, "client: could not connect to socket\n: Connection refused\n");
    EXPECT_NE(r.out.find("client:Abrindo socket "), std::string::npos);
    EXPECT_EQ(r.out.find("connected to"), std::string::npos);
}

// Shows that the refusal is reported in the same words for the other address family.
TEST(ConnectFailures, NoServerOnIpv6Loopback) {
    if (!morvatest::ipv6LoopbackAvailable())
        GTEST_SKIP() << "IPv6 loopback address ::1 cannot be bound on this machine";
    int port = morvatest::unusedPort();  // free on IPv4; nothing listens there on ::1 either
    ChildResult r = connectInChild("[::1]:" + std::to_string(port));
    EXPECT_EQ(r.result, "-1");
    EXPECT_EQ(r.err, "client: could not connect to socket\n: Connection refused\n");
}

// The top-level name .invalid is reserved and never resolves. The reason behind the prefix differs
// between systems, so only the start of the line is compared, and the empty standard output shows
// that no socket was opened.
TEST(ConnectFailures, UnresolvableName) {
    ChildResult r = connectInChild("no-such-host.invalid");
    EXPECT_EQ(r.result, "-1");
    EXPECT_EQ(r.err.rfind("getaddrinfo error: ", 0), 0u) << r.err;
    EXPECT_EQ(r.out, "");
}

// Port texts that cannot name a port are refused before any lookup or socket.
TEST(ConnectFailures, BadHostTexts) {
    // The texts cover a missing port, 0, 65536 as the first number above the range, a service
    // name, a sign, an unclosed bracket, text behind the bracket, and a missing and an oversized
    // port behind brackets.
    for (const char *text : {"127.0.0.1:", "127.0.0.1:0", "127.0.0.1:65536", "127.0.0.1:http",
                             "127.0.0.1:+80", "[::1", "[::1]x", "[::1]:", "[::1]:99999"}) {
        ChildResult r = connectInChild(text);
        EXPECT_EQ(r.result, "-1") << text;
        EXPECT_EQ(r.err, std::string("client: bad host text '") + text +
                             "' (host, host:port or [address]:port)\n")
            << text;
        // Not even the line about opening a socket may appear.
        EXPECT_EQ(r.out, "") << text;
    }
}

// Callers take 0 for a failed connection, so a working one must never be descriptor 0.
TEST(ConnectFailures, SocketIsNeverDescriptorZero) {
    ScriptedServer server({});
    std::string host = server.host();
    ChildResult r = runInChild([host] {
        // A new descriptor takes the lowest free number, so with standard input closed a plain
        // socket call would return 0. The library has to end up with another number.
        close(STDIN_FILENO);
        return std::to_string(connectToServer(host.c_str()));
    });
    EXPECT_GT(std::stoi(r.result), 0);
    EXPECT_TRUE(server.accepted());
}

}  // namespace
