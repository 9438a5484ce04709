// An acquisition's stream to its client: the records of docs/acquisition.md sent on the client's
// socket (which its connection keeps) as the board takes the samples, served by the event loop
// beside every other connection. Any byte from the client, or the end of its sending side, stops
// the acquisition; a client that leaves ends it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "acquisition.h"
#include "request.h"

class AcquisitionStream : public PendingWork {
   public:
    // head: the reply's head, sent before the records.
    AcquisitionStream(std::unique_ptr<Acquisition> acquisition, std::string head);
    ~AcquisitionStream() override;  // stops the acquisition; the socket stays its owner's
    AcquisitionStream(const AcquisitionStream &) = delete;
    AcquisitionStream &operator=(const AcquisitionStream &) = delete;

    // Starts sending on sock: the head, then the records. The socket goes into epollFd with tag
    // as its data (`watched`: it is there already); once the stream is over, ended(owner) is
    // called from acquireTick, and the owner destroys the stream and closes the socket.
    void attach(int sock, int epollFd, void *tag, bool watched, void (*ended)(void *owner),
                void *owner);
    // An epoll event of the socket.
    void event(std::uint32_t events);

    const Acquisition &acquisition() const { return *acq_; }
    bool over() const { return phase_ == Phase::Over; }

    // Sends what there is to send, as far as the socket takes it. (For acquireTick.)
    void pump();
    void checkLinger(std::int64_t nowNs);
    void finish(const char *how);
    // Tells the owner that the stream is over.
    void handOver() {
        if (ended_ != nullptr) ended_(owner_);
    }

   private:
    enum class Phase { Streaming, Lingering, Over };
    void fill();
    void watch(std::uint32_t events);
    void readClient();

    std::unique_ptr<Acquisition> acq_;
    std::string head_;
    int sock_ = -1;
    int epollFd_ = -1;
    void *tag_ = nullptr;
    std::uint32_t watching_ = 0;  // events registered; 0: not in epoll
    bool registered_ = false;
    void (*ended_)(void *) = nullptr;
    void *owner_ = nullptr;
    Phase phase_ = Phase::Streaming;
    std::string out_;         // bytes made and not yet taken by the socket
    std::size_t sent_ = 0;    // of out_
    std::uint64_t next_ = 0;  // the next scan to send
    std::uint64_t lost_ = 0;
    bool endMade_ = false;
    std::int64_t lingerUntilNs_ = 0;
};

// Reads the boards of the running acquisitions and sends what they took to every stream; hands
// the streams that are over to their owners. The serving loop calls it after each wait.
void acquireTick();
// When the streams next need acquireTick (monotonic ns), INT64_MAX when there is none.
std::int64_t acquireNextWakeNs();
// Whether any stream exists.
bool acquireStreaming();
