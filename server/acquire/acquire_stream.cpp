// An acquisition's stream to its client, and the tick that drives every stream.
#include "acquire_stream.h"

#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <vector>

#include "clock.h"
#include "console.h"
#include "stream_records.h"

namespace {

// What is made for the socket at once, at most; the ring holds the rest meanwhile.
constexpr std::size_t kMaxOutBytes = 256 * 1024;
// How long a stream that has sent its END waits for the client to close first, so that what it
// sent is not cut by a reset.
constexpr std::int64_t kLingerNs = 2000000000;

std::vector<AcquisitionStream *> &streams() {
    static std::vector<AcquisitionStream *> all;
    return all;
}

std::int64_t nextTickNs = 0;

EndReason reasonOf(AcquisitionState state) {
    switch (state) {
        case AcquisitionState::Stopped:
            return EndReason::Stopped;
        case AcquisitionState::Overrun:
            return EndReason::Overrun;
        case AcquisitionState::DeviceError:
            return EndReason::DeviceError;
        default:
            break;
    }
    return EndReason::Done;
}

}  // namespace

AcquisitionStream::AcquisitionStream(std::unique_ptr<Acquisition> acquisition, std::string head)
    : acq_(std::move(acquisition)), head_(std::move(head)) {}

AcquisitionStream::~AcquisitionStream() {
    auto &all = streams();
    all.erase(std::remove(all.begin(), all.end(), this), all.end());
    if (registered_) epoll_ctl(epollFd_, EPOLL_CTL_DEL, sock_, nullptr);
}

void AcquisitionStream::attach(int sock, int epollFd, void *tag, bool watched,
                               void (*ended)(void *), void *owner) {
    sock_ = sock;
    epollFd_ = epollFd;
    tag_ = tag;
    registered_ = watched;
    watching_ = watched ? static_cast<std::uint32_t>(EPOLLIN) : 0u;
    ended_ = ended;
    owner_ = owner;
    out_ = head_ + headRecord(*acq_);
    // The socket keeps at most this much for a reader that is slow: the ring holds the rest, and
    // tells the reader what it lost.
    const int sendBuffer = 512 * 1024;
    setsockopt(sock_, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    streams().push_back(this);
    if (nextTickNs == 0) nextTickNs = monotonicNs();
    watch(EPOLLIN);
    pump();
}

void AcquisitionStream::watch(std::uint32_t events) {
    if (events == watching_ && registered_) return;
    struct epoll_event ev {};
    ev.events = events;
    ev.data.ptr = tag_;
    if (epoll_ctl(epollFd_, registered_ ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, sock_, &ev) == 0) {
        registered_ = true;
        watching_ = events;
    }
}

void AcquisitionStream::event(std::uint32_t events) {
    if (phase_ == Phase::Over) return;
    if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) readClient();
    if (phase_ != Phase::Over && (events & EPOLLOUT)) pump();
}

// Any byte, or the end of the client's sending side, asks to stop; while lingering, the client's
// close is awaited. What a client sends is read a bounded amount at a time, then no more.
void AcquisitionStream::readClient() {
    char scratch[4096];
    ssize_t n = recv(sock_, scratch, sizeof scratch, MSG_DONTWAIT);
    if (n == -1 && (errno == EAGAIN || errno == EINTR)) return;
    if (phase_ == Phase::Lingering) {
        if (n <= 0) finish(nullptr);
        return;
    }
    if (n == -1) {
        finish("the client left");
        return;
    }
    acq_->stop();
    watch(watching_ & ~static_cast<std::uint32_t>(EPOLLIN));
    pump();
}

// Makes the next records from the ring: a LOST for what the ring no longer holds, the DATA
// there is, the END once the board has stopped and everything has been made.
void AcquisitionStream::fill() {
    const SampleRing &ring = acq_->ring();
    while (out_.size() - sent_ < kMaxOutBytes) {
        if (next_ < ring.oldest()) {
            // The reader goes on from the ring's newer half: from its oldest scan it would lose
            // again at the board's next read.
            std::uint64_t resume = std::max(ring.oldest(), ring.written() - ring.capacity() / 2);
            out_ += lostRecord(next_, resume - next_);
            lost_ += resume - next_;
            next_ = resume;
            continue;
        }
        std::uint64_t available = ring.written() - next_;
        if (available > 0) {
            std::size_t scanBytes = ring.scanBytes();
            std::size_t scans = static_cast<std::size_t>(std::min<std::uint64_t>(
                available, std::max<std::size_t>(1, kMaxDataSampleBytes / scanBytes)));
            appendDataStart(out_, next_, static_cast<std::uint32_t>(scans), scanBytes);
            std::size_t at = out_.size();
            out_.resize(at + scans * scanBytes);
            ring.copy(next_, scans, reinterpret_cast<unsigned char *>(&out_[at]));
            next_ += scans;
            continue;
        }
        if (acq_->state() != AcquisitionState::Running && !endMade_) {
            out_ += endRecord(reasonOf(acq_->state()), ring.written(), lost_, acq_->endText());
            endMade_ = true;
        }
        return;
    }
}

void AcquisitionStream::pump() {
    if (phase_ != Phase::Streaming) return;
    for (;;) {
        if (sent_ == out_.size()) {
            out_.clear();
            sent_ = 0;
            fill();
            if (out_.empty()) break;
        }
        ssize_t n =
            send(sock_, out_.data() + sent_, out_.size() - sent_, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent_ += static_cast<std::size_t>(n);
            continue;
        }
        if (n == -1 && (errno == EAGAIN || errno == EINTR)) {
            watch(watching_ | EPOLLOUT);
            return;
        }
        finish("the client left");
        return;
    }
    watch(watching_ & ~static_cast<std::uint32_t>(EPOLLOUT));
    if (!endMade_) return;
    // Everything is sent: the client sees the end, and its close is awaited.
    shutdown(sock_, SHUT_WR);
    phase_ = Phase::Lingering;
    lingerUntilNs_ = monotonicNs() + kLingerNs;
    trace("morva: acquisition for %s ended: %s\n", acq_->request().client.c_str(),
          acq_->endText().c_str());
    watch(EPOLLIN);
}

void AcquisitionStream::checkLinger(std::int64_t nowNs) {
    if (phase_ == Phase::Lingering && nowNs >= lingerUntilNs_) finish(nullptr);
}

// The stream is over: the acquisition stops now (a client that left gets nothing more).
void AcquisitionStream::finish(const char *how) {
    if (phase_ == Phase::Over) return;
    if (how != nullptr)
        trace("morva: acquisition for %s ended: %s\n", acq_->request().client.c_str(), how);
    acq_->stop();
    phase_ = Phase::Over;
    if (registered_) epoll_ctl(epollFd_, EPOLL_CTL_DEL, sock_, nullptr);
    registered_ = false;
}

void acquireTick() {
    std::int64_t now = monotonicNs();
    if (!streams().empty() && now >= nextTickNs) {
        nextTickNs = now + kAcquireTickNs;
        acquisitionsPoll();
        std::vector<AcquisitionStream *> all = streams();
        for (AcquisitionStream *s : all) {
            s->pump();
            s->checkLinger(now);
        }
    }
    // Handed over last: an owner destroys its stream, which leaves the list.
    std::vector<AcquisitionStream *> over;
    for (AcquisitionStream *s : streams())
        if (s->over()) over.push_back(s);
    for (AcquisitionStream *s : over) s->handOver();
    if (streams().empty()) nextTickNs = 0;
}

std::int64_t acquireNextWakeNs() {
    return streams().empty() ? INT64_MAX : nextTickNs;
}

bool acquireStreaming() {
    return !streams().empty();
}
