// Who may use the server: the peer allowlist and the text form of a peer's address.
#include "access.h"

#include <netinet/in.h>

#include <cstdlib>
#include <cstring>

#include "address.h"

namespace {

// Parses a comma-separated allowlist into networks and tests peers against them. Both sides are
// brought to one form first: an IPv4 peer or network written as IPv4-mapped IPv6 is reduced to its
// four bytes, so a comparison of family and leading bits is enough. The text functions print from
// these reduced bytes too.
bool isMapped(const struct in6_addr &a) { return IN6_IS_ADDR_V4MAPPED(&a); }

// The address of an IPv4 peer as four bytes wherever it arrived; 16 bytes for IPv6.
int peerBytes(const struct sockaddr_storage &peer, unsigned char bytes[16]) {
    if (peer.ss_family == AF_INET) {
        memcpy(bytes, &reinterpret_cast<const struct sockaddr_in &>(peer).sin_addr, 4);
        return AF_INET;
    }
    const struct in6_addr &a = reinterpret_cast<const struct sockaddr_in6 &>(peer).sin6_addr;
    if (isMapped(a)) {
        memcpy(bytes, a.s6_addr + 12, 4);
        return AF_INET;
    }
    memcpy(bytes, a.s6_addr, 16);
    return AF_INET6;
}

// Compares whole bytes first, then the leftover high bits: a /20 compares two bytes, then the
// third under the mask 0xf0.
bool prefixMatches(const unsigned char *a, const unsigned char *b, int prefix) {
    int whole = prefix / 8, rest = prefix % 8;
    if (memcmp(a, b, static_cast<size_t>(whole)) != 0) return false;
    // With a full prefix (32 or 128) whole equals the address length, so a[whole] would lie past
    // the address.
    if (rest == 0) return true;
    unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
    return (a[whole] & mask) == (b[whole] & mask);
}

bool hostBitsSet(const unsigned char *bytes, int length, int prefix) {
    for (int bit = prefix; bit < length * 8; ++bit)
        if (bytes[bit / 8] & (0x80 >> (bit % 8))) return true;
    return false;
}

std::string trimmed(const std::string &text) {
    size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

bool parsePrefix(const std::string &text, int max, int &prefix) {
    // Digits only, so no sign gets through, and at most three of them, so atoi cannot overflow.
    if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    prefix = atoi(text.c_str());
    return prefix <= max;
}

// One entry other than "localhost"; why says what is wrong with it.
bool parseEntry(const std::string &entry, AllowEntry &out, std::string &why) {
    size_t slash = entry.find('/');
    std::string address = entry.substr(0, slash);
    if (address.size() > 2 && address.front() == '[' && address.back() == ']')
        address = address.substr(1, address.size() - 2);
    if (inet_pton(AF_INET, address.c_str(), out.bytes) == 1) {
        out.family = AF_INET;
    } else if (inet_pton(AF_INET6, address.c_str(), out.bytes) == 1) {
        out.family = AF_INET6;
    } else {
        why = "not an IPv4 or IPv6 address";
        return false;
    }
    int max = out.family == AF_INET ? 32 : 128;
    // Without a slash the entry stands for a single host.
    out.prefix = max;
    if (slash != std::string::npos && !parsePrefix(entry.substr(slash + 1), max, out.prefix)) {
        why = "the prefix length must be a number from 0 to " + std::to_string(max);
        return false;
    }
    if (hostBitsSet(out.bytes, max / 8, out.prefix)) {
        why = "address bits are set past the prefix length";
        return false;
    }
    // An IPv4 network written in its IPv6 form matches IPv4 peers.
    struct in6_addr a;
    memcpy(&a, out.bytes, 16);
    if (out.family == AF_INET6 && out.prefix >= 96 && isMapped(a)) {
        out.family = AF_INET;
        memmove(out.bytes, out.bytes + 12, 4);
        memset(out.bytes + 4, 0, 12);
        out.prefix -= 96;
    }
    return true;
}

}  // namespace

bool parseAllowList(const char *text, std::vector<AllowEntry> &out, std::string &why) {
    // Entries gather here first, so a bad one leaves out untouched.
    std::vector<AllowEntry> entries;
    std::string list = text;
    size_t start = 0;
    for (;;) {
        size_t comma = list.find(',', start);
        // For the last entry comma is npos, and substr stops at the end of the text. An empty text
        // or a trailing comma gives an empty entry, which is refused.
        std::string entry = trimmed(list.substr(start, comma - start));
        std::string problem;
        if (entry.empty()) {
            why = std::string("invalid allow list '") + text + "': an entry is empty";
            return false;
        }
        // Two entries are needed because a peer matches only within its own family.
        if (entry == "localhost") {
            AllowEntry v4, v6;
            parseEntry("127.0.0.0/8", v4, problem);
            parseEntry("::1", v6, problem);
            entries.push_back(v4);
            entries.push_back(v6);
        } else {
            AllowEntry e;
            if (!parseEntry(entry, e, problem)) {
                why = "invalid allow entry '" + entry + "': " + problem;
                return false;
            }
            entries.push_back(e);
        }
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    out.insert(out.end(), entries.begin(), entries.end());
    return true;
}

bool peerAllowed(const struct sockaddr_storage &peer, const std::vector<AllowEntry> &allow) {
    // An empty list restricts nobody.
    if (allow.empty()) return true;
    unsigned char bytes[16];
    int family = peerBytes(peer, bytes);
    // One match is enough, so the order of entries does not matter. Families must agree: ::/0 does
    // not admit an IPv4 peer, mapped or not.
    for (const AllowEntry &e : allow)
        if (e.family == family && prefixMatches(bytes, e.bytes, e.prefix)) return true;
    return false;
}

void peerAddressText(const struct sockaddr_storage &peer, char out[INET6_ADDRSTRLEN]) {
    unsigned char bytes[16];
    int family = peerBytes(peer, bytes);
    // getInAddr takes a non-const pointer, hence the copy of the peer.
    struct sockaddr_storage copy = peer;
    // An IPv4 peer of an IPv6 socket as its four bytes, any other through its address field.
    const void *field = family != peer.ss_family
                            ? static_cast<const void *>(bytes)
                            : getInAddr(reinterpret_cast<struct sockaddr *>(&copy));
    if (inet_ntop(family, field, out, INET6_ADDRSTRLEN) == nullptr) out[0] = '\0';
}

std::string allowEntryText(const AllowEntry &entry) {
    char text[INET6_ADDRSTRLEN];
    // A network given in mapped form is printed in its IPv4 form, with the reduced prefix.
    if (inet_ntop(entry.family, entry.bytes, text, sizeof text) == nullptr) text[0] = '\0';
    return std::string(text) + "/" + std::to_string(entry.prefix);
}
