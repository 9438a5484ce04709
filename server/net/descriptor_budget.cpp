// One budget of descriptors for the connections of both ports, and the shortage episodes.
#include "descriptor_budget.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "console.h"
#include "fd.h"
#include "stats.h"

namespace {

// Counts the open connections of both ports against one shared capacity and holds a spare
// descriptor for the moment accepting fails. budgetStart sizes the capacity and opens the spare;
// after that, a successful budgetTake is matched by one budgetRelease. Separately from these
// counts, acceptOutOfDescriptors and shortOfDescriptors open a shortage episode in the same state,
// and descriptorsAgain ends it.
struct Budget {
    std::size_t capacity = kMaxProtocolConnections;
    std::size_t inUse[2] = {};
    bool httpOn = false;
    Fd spare;  // given up to accept when descriptors run out
    bool shortage = false;
    std::uint64_t closedInShortage = 0;
};

Budget budget;

std::size_t &inUse(PortKind port) { return budget.inUse[port == PortKind::Http ? 1 : 0]; }

void openSpare() {
    if (!budget.spare.valid()) budget.spare.reset(open("/dev/null", O_RDONLY | O_CLOEXEC));
}

// Slots of the HTTP port's share that it does not use now. The share is at most a quarter of
// the budget, so that a server run with few descriptors still serves its protocol clients.
std::size_t keptForHttp() {
    // With a capacity of 20 the share is min(8, 5) = 5; with 2 HTTP connections open, 3 slots stay
    // kept.
    std::size_t share = std::min(kHttpShare, budget.capacity / 4);
    std::size_t used = budget.inUse[1];
    return budget.httpOn && used < share ? share - used : 0;
}

}  // namespace

void budgetStart(bool httpPortOn) {
    budget.httpOn = httpPortOn;
    budget.capacity = kMaxProtocolConnections + (httpPortOn ? kHttpShare : 0);
    struct rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        // The comparison keeps the unsigned subtraction from wrapping: a limit of 256 gives 224,
        // one of 32 or less gives 1.
        rlim_t room = limit.rlim_cur > static_cast<rlim_t>(kReservedDescriptors)
                          ? limit.rlim_cur - kReservedDescriptors
                          : 1;
        budget.capacity = std::min<std::size_t>(budget.capacity, room);
    }
    openSpare();
}

bool budgetRoom(PortKind port) {
    std::size_t total = budget.inUse[0] + budget.inUse[1];
    if (port == PortKind::Http) return total < budget.capacity;
    // With capacity 20 and 2 HTTP connections open, 3 slots are kept, so protocol connections stop
    // at 15.
    return budget.inUse[0] < kMaxProtocolConnections && total + keptForHttp() < budget.capacity;
}

bool budgetTake(PortKind port) {
    if (!budgetRoom(port)) {
        stats.overBudget++;
        return false;
    }
    inUse(port)++;
    return true;
}

void budgetRelease(PortKind port) {
    std::size_t &used = inUse(port);
    // An unmatched release must not wrap the unsigned count, which would leave the port without
    // room.
    if (used > 0) used--;
}

std::size_t budgetInUse(PortKind port) { return inUse(port); }

std::size_t budgetCapacity() { return budget.capacity; }

bool acceptOutOfDescriptors(int listenFd, int err) {
    if (err != EMFILE && err != ENFILE) return false;
    // Frees one descriptor for accept4. The temporary Fd closes the accepted connection within its
    // own statement, so the number is free again for openSpare.
    budget.spare.reset();
    bool taken = Fd(accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC)).valid();
    shortOfDescriptors("accept", err, taken);
    openSpare();
    return !taken || !budget.spare.valid();
}

void shortOfDescriptors(const char *what, int err, bool closedOne) {
    if (closedOne) {
        budget.closedInShortage++;
        stats.closedUnanswered++;
    }
    if (budget.shortage) return;
    budget.shortage = true;
    reportErrno(what, err);
}

bool descriptorsShort() { return budget.shortage; }

void descriptorsAgain() {
    if (!budget.shortage) return;
    budget.shortage = false;
    printf("morva: accepting again; %llu connections were closed unanswered for lack of "
           "descriptors\n",
           static_cast<unsigned long long>(budget.closedInShortage));
    budget.closedInShortage = 0;
    // The spare may have failed to reopen during the shortage; this does nothing when it is held.
    openSpare();
}
