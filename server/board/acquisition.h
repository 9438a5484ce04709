// The acquisition engine: a timed command on a board's analog input, read without waiting into a
// ring of fixed size, for one client; one acquisition per subdevice of a device at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "board.h"
#include "ring.h"

// What a client asks for, its numbers already read from their texts.
struct AcquisitionRequest {
    std::string path;  // the device file, "/dev/comedi0"
    unsigned device = 0;
    unsigned subdevice = 0;
    std::vector<unsigned> channels;  // in the order of the samples of a scan
    unsigned range = 0;
    double rate = 0;          // scans per second asked for: finite and above 0
    std::uint64_t scans = 0;  // per channel; 0: until stopped
    std::string client;       // who asked, named to others while it runs
};

// Why a request is refused: its parameters, a subdevice that acquires already, or a device that
// cannot be opened.
enum class Refusal { Parameter, Busy, Device };

enum class AcquisitionState { Running, Done, Stopped, Overrun, DeviceError };

class Acquisition {
   public:
    // Checks the request against the board and starts it; null, with the reason (a text without
    // any function's name) and its kind, when it is refused: nothing runs then.
    static std::unique_ptr<Acquisition> start(const AcquisitionRequest &rq, std::string &why,
                                              Refusal &kind);
    // Ends the board's command if it still runs, and frees the subdevice.
    ~Acquisition();
    Acquisition(const Acquisition &) = delete;
    Acquisition &operator=(const Acquisition &) = delete;

    const AcquisitionRequest &request() const { return rq_; }
    // What the board set up.
    Sample maxdata() const { return maxdata_; }
    unsigned sampleBytes() const { return sampleBytes_; }
    const BoardRange &range() const { return range_; }
    std::uint64_t periodNs() const { return periodNs_; }
    unsigned convertNs() const { return convertNs_; }
    double rateSet() const { return 1e9 / static_cast<double>(periodNs_); }
    std::int64_t firstScanUnixNs() const { return t0UnixNs_; }

    const SampleRing &ring() const { return *ring_; }
    AcquisitionState state() const { return state_; }
    // How it ended, in words ("done: 5000 samples per channel"); empty while it runs.
    const std::string &endText() const { return endText_; }

    // The client asks to stop: what the board has taken is read, then its command ends.
    void stop();
    // Reads what the board has taken since the last time, without waiting.
    void poll();

    // "channels 0,1,2,3, range 0, 1000 samples/s, continuous, for ADDRESS"
    std::string description() const;
    // A single read of a channel of this subdevice: its latest sample if the acquisition takes
    // it in that range (true), else false with the text that refuses the read.
    bool latestSample(unsigned channel, unsigned range, Sample &sample, std::string &busy) const;

   private:
    explicit Acquisition(const AcquisitionRequest &rq) : rq_(rq) {}
    bool checkDevice(std::string &why, Refusal &kind);
    bool checkChannels(std::string &why);
    bool timedCommand(BoardCommand &cmd, std::string &why);
    bool begin(BoardCommand &cmd, std::string &why);
    void appendBytes(const unsigned char *bytes, std::size_t count);
    void end(AcquisitionState how, const std::string &text);

    AcquisitionRequest rq_;
    BoardDevice *dev_ = nullptr;
    bool commandRuns_ = false;
    Sample maxdata_ = 0;
    unsigned sampleBytes_ = 2;
    BoardRange range_{};
    std::uint64_t periodNs_ = 1;
    unsigned convertNs_ = 0;
    std::int64_t t0UnixNs_ = 0;
    std::unique_ptr<SampleRing> ring_;
    std::vector<unsigned char> partial_;  // the start of a scan that a read cut
    std::vector<unsigned char> chunk_;    // what one read of the device gives
    AcquisitionState state_ = AcquisitionState::Running;
    std::string endText_;
};

// Reads every running acquisition's board (the serving loop calls it every kAcquireTickNs).
void acquisitionsPoll();
// Whether any acquisition's board runs.
bool acquisitionsRunning();
constexpr std::int64_t kAcquireTickNs = 2000000;

// A single read of subdevice/channel/range on the device file path while an acquisition may run
// there. Free: no acquisition takes the subdevice, read the board. Served: sample is the
// acquisition's latest of that channel. Busy: the read cannot be served; busy says why.
enum class SingleRead { Free, Served, Busy };
SingleRead acquisitionSingleRead(const char *path, unsigned subdevice, unsigned channel,
                                 unsigned range, Sample &sample, std::string &busy);

// The ring's size for an acquisition: seconds of its samples, within bounds of bytes.
constexpr double kRingSeconds = 4;
constexpr std::size_t kRingMinBytes = 1 << 20, kRingMaxBytes = 16 << 20;
