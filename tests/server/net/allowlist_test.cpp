// The allowlist's matching in-process: prefix boundaries of both families, IPv4 peers of an
// IPv6 socket, and the text a peer is shown with.
#include <gtest/gtest.h>
#include <netdb.h>

#include "access.h"

namespace {

// Checks the allowlist functions directly, with no server or socket. peer() turns literal address
// text into the socket address an accepted connection would carry; the tests parse a list, then
// ask whether that peer matches it or how it is printed. Text that does not parse leaves the
// address zeroed, with no family set.
struct sockaddr_storage peer(const std::string &text) {
    struct sockaddr_storage addr {};
    struct addrinfo hints {};
    hints.ai_flags = AI_NUMERICHOST;
    struct addrinfo *info = nullptr;
    if (getaddrinfo(text.c_str(), nullptr, &hints, &info) == 0) {
        memcpy(&addr, info->ai_addr, info->ai_addrlen);
        freeaddrinfo(info);
    }
    return addr;
}

}  // namespace

TEST(Allowlist, MatchesAtThePrefixBoundaries) {
    struct Case {
        const char *list;
        const char *address;
        bool allowed;
    };
    const Case cases[] = {
        {"192.168.4.0/22", "192.168.4.0", true},   {"192.168.4.0/22", "192.168.7.255", true},
        {"192.168.4.0/22", "192.168.8.0", false},  {"192.168.4.0/22", "192.168.3.255", false},
        {"0.0.0.0/0", "203.0.113.9", true},        {"0.0.0.0/0", "::1", false},
        {"10.1.2.3", "10.1.2.3", true},            {"10.1.2.3", "10.1.2.4", false},
        {"10.1.2.3", "::ffff:10.1.2.3", true},     {"::ffff:10.1.2.3", "10.1.2.3", true},
        {"10.0.0.0/8", "::ffff:11.0.0.1", false},  {"::/0", "10.0.0.1", false},
        {"::/0", "2001:db8::1", true},             {"2001:db8::/33", "2001:db8:7fff::1", true},
        {"2001:db8::/33", "2001:db8:8000::", false}, {"[2001:db8::]/32", "2001:db8::5", true},
        {"fe80::/10", "febf::1", true},            {"fe80::/10", "fec0::1", false},
        {"localhost", "127.255.0.1", true},        {"localhost", "::1", true},
        {"localhost", "::2", false},               {"10.0.0.0/8, ::1", "::1", true},
        {"::1/128", "::ffff:0.0.0.1", false},
    };
    for (const Case &c : cases) {
        std::vector<AllowEntry> list;
        std::string why;
        ASSERT_TRUE(parseAllowList(c.list, list, why)) << c.list << ": " << why;
        EXPECT_EQ(peerAllowed(peer(c.address), list), c.allowed) << c.list << " / " << c.address;
    }
    EXPECT_TRUE(peerAllowed(peer("192.0.2.1"), {})) << "no list: everyone";
}

TEST(Allowlist, RefusedListsLeaveTheListAsItWas) {
    std::vector<AllowEntry> list;
    std::string why;
    ASSERT_TRUE(parseAllowList("10.0.0.0/8", list, why));
    EXPECT_FALSE(parseAllowList("127.0.0.1, 10.0.0.1/8", list, why));
    EXPECT_EQ(why, "invalid allow entry '10.0.0.1/8': address bits are set past the prefix length");
    EXPECT_EQ(list.size(), 1u);
}

TEST(Allowlist, PeersAreShownDottedWhereverTheyArrived) {
    char text[INET6_ADDRSTRLEN];
    const std::pair<const char *, const char *> cases[] = {
        {"127.0.0.1", "127.0.0.1"},
        {"::ffff:127.0.0.2", "127.0.0.2"},
        {"::1", "::1"},
        {"2001:db8::ffff:1.2.3.4", "2001:db8::ffff:102:304"},
    };
    for (const auto &[in, shown] : cases) {
        peerAddressText(peer(in), text);
        EXPECT_STREQ(text, shown) << in;
    }
}
