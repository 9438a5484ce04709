// The acquisition engine: checks a request against the board, runs its timed command, and reads
// what the board takes into the acquisition's ring at every tick of the serving loop.
#include "acquisition.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "board_comedi.h"
#include "clock.h"
#include "device.h"

namespace {

// The acquisitions whose board runs or whose reader still has samples to take.
std::vector<Acquisition *> &acquisitions() {
    // Plain pointers that own nothing: start() adds an acquisition once its command runs, and the
    // destructor takes it out. Ended ones stay listed until they are destroyed, so users of the
    // list check the state.
    static std::vector<Acquisition *> all;
    return all;
}

const Board &board() {
    return *deviceState().board;
}

// Reads the library's last error, so it is asked right after the call that failed.
std::string libraryText() {
    return boardErrorText(board().lastError());
}

// Rates as people write them: 2000000, 2999.850007, 0.2328306437.
std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.10g", value);
    return text;
}

std::string channelList(const std::vector<unsigned> &channels) {
    std::string text;
    for (unsigned c : channels) text += (text.empty() ? "" : ",") + std::to_string(c);
    return text;
}

// The realtime clock's time of a monotonic instant.
std::int64_t unixNsOf(std::int64_t monotonic) {
    // Carries the instant's age over to the realtime clock: an instant 5 ms old gives the realtime
    // now less 5000000 ns. The seconds are widened to 64 bits before the multiplication, which
    // would overflow a 32-bit type.
    timespec real{};
    clock_gettime(CLOCK_REALTIME, &real);
    std::int64_t realNow = static_cast<std::int64_t>(real.tv_sec) * 1000000000 + real.tv_nsec;
    return realNow - (monotonicNs() - monotonic);
}

// The wire carries samples little-endian; the device gives them in the host's order.
void toLittleEndian(unsigned char *bytes, std::size_t count, unsigned sampleBytes) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    for (std::size_t i = 0; i + sampleBytes <= count; i += sampleBytes)
        std::reverse(bytes + i, bytes + i + sampleBytes);
#else
    (void)bytes;
    (void)count;
    (void)sampleBytes;
#endif
}

constexpr std::size_t kChunkBytes = 64 * 1024;

}  // namespace

// The steps depend on their order: checkDevice opens dev_, timedCommand sets the sample size and
// period, and begin sizes the ring from both. When a step refuses, the unique_ptr destroys the
// object, whose destructor closes the device if it was opened.
std::unique_ptr<Acquisition> Acquisition::start(const AcquisitionRequest &rq, std::string &why,
                                                Refusal &kind) {
    // An acquisition that has ended no longer blocks its subdevice, even while its owner still
    // keeps it for the samples in the ring.
    for (const Acquisition *a : acquisitions()) {
        if (a->state_ == AcquisitionState::Running && a->rq_.path == rq.path &&
            a->rq_.subdevice == rq.subdevice) {
            why = "subdevice " + std::to_string(rq.subdevice) + " of " + rq.path +
                  " is acquiring already (" + a->description() + "); one acquisition per subdevice";
            kind = Refusal::Busy;
            return nullptr;
        }
    }
    std::unique_ptr<Acquisition> a(new Acquisition(rq));
    // The default for the checks below; checkDevice changes it to Device when the open fails.
    kind = Refusal::Parameter;
    BoardCommand cmd;
    if (!a->checkDevice(why, kind) || !a->checkChannels(why) || !a->timedCommand(cmd, why) ||
        !a->begin(cmd, why))
        return nullptr;
    // Registered after begin has succeeded, so that a poll finds the ring and the device in place.
    // The caller owns the object.
    acquisitions().push_back(a.get());
    return a;
}

// Also runs for an acquisition that start() refused: it is not in the list, so the erase removes
// nothing. A null dev_ means that the open failed or that end() has already closed the device.
Acquisition::~Acquisition() {
    auto &all = acquisitions();
    all.erase(std::remove(all.begin(), all.end(), this), all.end());
    if (dev_ == nullptr) return;
    if (commandRuns_) board().cancel(dev_, rq_.subdevice);
    board().close(dev_);
}

// The device, and a subdevice of it that is an analog input.
bool Acquisition::checkDevice(std::string &why, Refusal &kind) {
    // Kept in the member at once, so that the destructor closes it whichever later check refuses.
    dev_ = board().open(rq_.path.c_str());
    if (dev_ == nullptr) {
        why = rq_.path + ": " + libraryText();
        kind = Refusal::Device;
        return false;
    }
    int subdevices = board().getNSubdevices(dev_);
    // The negative count of a failed call is tested before the cast, which would turn -1 into
    // 4294967295 and let every number pass.
    if (subdevices < 0 || rq_.subdevice >= static_cast<unsigned>(subdevices)) {
        why = "subdevice " + std::to_string(rq_.subdevice) + " does not exist (" +
              std::to_string(subdevices) + " subdevices)";
        return false;
    }
    if (board().getSubdeviceType(dev_, rq_.subdevice) != kSubdAi) {
        why = "subdevice " + std::to_string(rq_.subdevice) + " is not an analog input";
        return false;
    }
    return true;
}

// Every channel exists and has the range; they share one maximum, which gives the sample size.
bool Acquisition::checkChannels(std::string &why) {
    const std::string sub = "subdevice " + std::to_string(rq_.subdevice);
    int channels = board().getNChannels(dev_, rq_.subdevice);
    for (unsigned c : rq_.channels) {
        if (channels < 0 || c >= static_cast<unsigned>(channels)) {
            why = "channel " + std::to_string(c) + " does not exist on " + sub + " (" +
                  std::to_string(channels) + " channels: 0 to " + std::to_string(channels - 1) +
                  ")";
            return false;
        }
        int ranges = board().getNRanges(dev_, rq_.subdevice, c);
        if (ranges < 0 || rq_.range >= static_cast<unsigned>(ranges)) {
            why = "range " + std::to_string(rq_.range) + " does not exist on " + sub + " channel " +
                  std::to_string(c) + " (" + std::to_string(ranges) + " ranges: 0 to " +
                  std::to_string(ranges - 1) + ")";
            return false;
        }
        Sample maxdata = board().getMaxdata(dev_, rq_.subdevice, c);
        // 0 stands for no channel looked at yet, so the first channel sets the value the others
        // must match.
        if (maxdata_ != 0 && maxdata != maxdata_) {
            why = "the channels of one acquisition must share one maximum sample";
            return false;
        }
        maxdata_ = maxdata;
    }
    // Needs at least one channel in the request, as do the divisions by the channel count and the
    // scan size later. The first channel's range describes the whole acquisition.
    if (!board().getRange(dev_, rq_.subdevice, rq_.channels[0], rq_.range, &range_)) {
        why = sub + " gives no range " + std::to_string(rq_.range) + ": " + libraryText();
        return false;
    }
    return true;
}

// The board's timed command for the request: the library's sources, the scan period, the
// converter as fast as the board allows (the test raises 0 to its shortest). The first test
// holds the arguments to the board's bounds, which tells a rate it cannot make; the next ones
// round the periods to its clock, which is the rate it sets.
bool Acquisition::timedCommand(BoardCommand &cmd, std::string &why) {
    const std::string sub = "subdevice " + std::to_string(rq_.subdevice);
    int flags = board().getSubdeviceFlags(dev_, rq_.subdevice);
    // A failed call gives a negative value whose bits could pass for flags, so the sign is tested
    // first.
    if (flags < 0 || !(flags & kSdfCmdRead)) {
        why = sub + " cannot run timed acquisitions: " +
              (flags < 0 ? libraryText() : std::string("it takes no commands"));
        return false;
    }
    sampleBytes_ = (flags & kSdfLsampl) ? 4 : 2;
    const auto k = static_cast<unsigned>(rq_.channels.size());
    double askedNs = std::round(1e9 / rq_.rate);
    // Periods are 32-bit nanoseconds, so the longest is about 4.29 s. A rate of 0.1 asks for
    // 10000000000 ns: the clamp below cuts that to 4294967295, and this flag remembers that the
    // request did not fit. The lower clamp keeps a very high rate from becoming a period of 0.
    bool tooSlow = askedNs > 4294967295.0;
    auto period = static_cast<unsigned>(std::clamp(askedNs, 1.0, 4294967295.0));
    if (board().cmdGenericTimed(dev_, rq_.subdevice, &cmd, k, period) < 0) {
        why = sub + " cannot run timed acquisitions: " + libraryText();
        return false;
    }
    // The channel goes in the low 16 bits and the range above them: channel 3 in range 1 is
    // 0x10003.
    for (unsigned i = 0; i < k; ++i)
        cmd.chanlist[i] = (rq_.channels[i] & 0xffffu) | (rq_.range << 16);
    cmd.chanlistLen = k;
    cmd.withChanlist = true;
    cmd.scanEndArg = k;
    cmd.stopSrc = rq_.scans > 0 ? kTrigCount : kTrigNone;
    cmd.stopArg = static_cast<unsigned>(rq_.scans);
    bool follow = cmd.scanBeginSrc == kTrigFollow;
    // When each scan follows the previous one directly, the converter alone sets the pace, so the
    // period is shared among the channels: 1000 scans/s of 4 channels is 1000000 ns a scan and
    // 250000 ns a conversion.
    if (follow) {
        cmd.convertArg = period / k;
    } else {
        cmd.scanBeginArg = period;
        if (cmd.convertSrc == kTrigTimer) cmd.convertArg = 0;
    }
    // The scan period in either form of command. The product is taken in 64 bits, as the
    // conversion time multiplied by the channels can pass 32.
    auto scanOf = [&](const BoardCommand &c) -> std::uint64_t {
        return follow ? std::uint64_t{c.convertArg} * k : c.scanBeginArg;
    };
    // Taken from the command and not from period, because the division above may lose a remainder:
    // 1000000 ns over 3 channels gives 333333, thus 999999 a scan. Compared with period, that loss
    // would look like a change made by the board.
    std::uint64_t before = scanOf(cmd);
    int result = board().commandTest(dev_, &cmd);
    std::uint64_t bounded = scanOf(cmd);
    // Step 3 is the test's check of argument bounds. If 2000 ns went in and 4000 came back, the
    // board cannot go faster than 250000 samples/s.
    if (result == 3 && bounded > before) {
        why = "rate " + number(rq_.rate) + " is above the board's limit of " +
              number(1e9 / static_cast<double>(bounded)) + " samples/s per channel with " +
              std::to_string(k) + (k == 1 ? " channel" : " channels");
        return false;
    }
    if ((result == 3 && bounded < before) || tooSlow) {
        why = "rate " + number(rq_.rate) + " is below the board's lowest rate of " +
              number(1e9 / static_cast<double>(std::min<std::uint64_t>(bounded, 4294967295u))) +
              " samples/s";
        return false;
    }
    // A test that fails at steps 1 to 4 may have adjusted the command, so it is tried again, at
    // most three times. Step 5 concerns the channel list, which repeating does not mend.
    for (int tries = 0; result > 0 && result <= 4 && tries < 3; ++tries)
        result = board().commandTest(dev_, &cmd);
    if (result != 0) {
        why = "the board refuses the command: " +
              (result < 0 ? libraryText() : "its test fails at step " + std::to_string(result));
        return false;
    }
    // Read after the last test, so it is the period the board will keep. With a 50 ns clock that
    // rounds up, 3000 scans/s asks for 333333 ns and gets 333350, and rateSet() reports
    // 2999.850007.
    periodNs_ = scanOf(cmd);
    convertNs_ = cmd.convertSrc == kTrigTimer ? cmd.convertArg : 0;
    return true;
}

bool Acquisition::begin(BoardCommand &cmd, std::string &why) {
    // For 1000 scans/s of 4 two-byte channels, four seconds are 32000 bytes, which the lower bound
    // raises to 1 MiB: 131072 scans of 8 bytes. The division below drops any remainder, so the
    // ring holds whole scans.
    double ringBytes = std::clamp(
        rateSet() * static_cast<double>(rq_.channels.size()) * sampleBytes_ * kRingSeconds,
        double{kRingMinBytes}, double{kRingMaxBytes});
    std::size_t scanBytes = rq_.channels.size() * sampleBytes_;
    ring_ =
        std::make_unique<SampleRing>(static_cast<std::size_t>(ringBytes) / scanBytes, scanBytes);
    chunk_.resize(kChunkBytes);
    if (board().command(dev_, &cmd) < 0) {
        why = "the board refuses the command: " + libraryText();
        return false;
    }
    // Set once the command has started, so that the destructor and end() cancel nothing that never
    // ran.
    commandRuns_ = true;
    t0UnixNs_ = unixNsOf(cmd.startedNs);
    return true;
}

// Drains the device in chunks. A short read leaves the acquisition running, while an end of data
// or an error other than EAGAIN and EINTR passes to end(), which closes the device; the loop must
// return after that.
void Acquisition::poll() {
    if (state_ != AcquisitionState::Running) return;
    // Until a read finds less than it asked for (what is left came after it began: the next
    // tick takes it), and at most a ring's worth at once: more would only overwrite itself.
    std::size_t budget = ring_->capacity() * ring_->scanBytes();
    while (budget > 0) {
        std::size_t asked = std::min(chunk_.size(), budget);
        BoardReadResult got = board().readAcquired(dev_, rq_.subdevice, chunk_.data(), asked);
        if (got.bytes > 0) {
            auto n = static_cast<std::size_t>(got.bytes);
            toLittleEndian(chunk_.data(), n, sampleBytes_);
            appendBytes(chunk_.data(), n);
            budget -= std::min(budget, n);
            if (n < asked) return;
            continue;
        }
        const std::string taken = std::to_string(ring_->written()) + " samples per channel";
        if (got.bytes == 0) {
            // Bytes are appended before the next read, so written() already counts the last scans
            // here. Fewer than asked for, or any end of a continuous acquisition, means the board
            // stopped by itself.
            if (rq_.scans > 0 && ring_->written() >= rq_.scans)
                end(AcquisitionState::Done, "done: " + taken);
            else
                end(AcquisitionState::DeviceError,
                    "device error: the board ended the acquisition after " + taken);
        } else if (got.err == EPIPE) {
            end(AcquisitionState::Overrun, "overrun: the board's buffer overflowed after " + taken);
        } else if (got.err != EAGAIN && got.err != EINTR) {
            end(AcquisitionState::DeviceError,
                std::string("device error: ") + std::strerror(got.err));
        }
        return;
    }
}

// Whole scans go to the ring; the start of a scan that the read cut waits for its rest.
void Acquisition::appendBytes(const unsigned char *bytes, std::size_t count) {
    // With scans of 8 bytes, 3 bytes waiting and 23 arriving, 5 complete the waiting scan, 16 go
    // in as two scans and 2 wait for the next read.
    const std::size_t scanBytes = ring_->scanBytes();
    if (!partial_.empty()) {
        std::size_t need = std::min(scanBytes - partial_.size(), count);
        partial_.insert(partial_.end(), bytes, bytes + need);
        bytes += need;
        count -= need;
        // The read was too short to complete the scan and all of its bytes are now in partial_, so
        // nothing is left to append.
        if (partial_.size() < scanBytes) return;
        ring_->append(partial_.data(), 1);
        partial_.clear();
    }
    ring_->append(bytes, count / scanBytes);
    std::size_t rest = count % scanBytes;
    partial_.assign(bytes + count - rest, bytes + count);
}

void Acquisition::stop() {
    if (state_ != AcquisitionState::Running) return;
    poll();
    // The poll may have found that the acquisition finished or failed by itself; that outcome and
    // its text then stand.
    if (state_ != AcquisitionState::Running) return;
    end(AcquisitionState::Stopped,
        "stopped by the client after " + std::to_string(ring_->written()) + " samples per channel");
}

// Called while the acquisition runs. The command is cancelled before the device is closed, and the
// null dev_ keeps the destructor from closing it again. The ring stays, so a reader can still take
// the remaining samples.
void Acquisition::end(AcquisitionState how, const std::string &text) {
    state_ = how;
    endText_ = text;
    if (commandRuns_) board().cancel(dev_, rq_.subdevice);
    commandRuns_ = false;
    board().close(dev_);
    dev_ = nullptr;
}

std::string Acquisition::description() const {
    std::string text = "channels " + channelList(rq_.channels) + ", range " +
                       std::to_string(rq_.range) + ", " + number(rateSet()) + " samples/s, ";
    text += rq_.scans == 0 ? "continuous" : std::to_string(rq_.scans) + " samples per channel";
    return text + ", for " + rq_.client;
}

bool Acquisition::latestSample(unsigned channel, unsigned range, Sample &sample,
                               std::string &busy) const {
    auto at = std::find(rq_.channels.begin(), rq_.channels.end(), channel);
    // Without one whole scan in the ring there is no sample to give, and the read is refused even
    // for a matching channel and range.
    if (at != rq_.channels.end() && range == rq_.range && ring_->written() > 0) {
        std::vector<unsigned char> scan(ring_->scanBytes());
        ring_->copy(ring_->written() - 1, 1, scan.data());
        // Samples lie in the order of the request's channels: with channels 0,2,5 and two-byte
        // samples, channel 5 starts at byte 4. A channel listed twice is served from its first
        // place.
        const unsigned char *p = scan.data() + (at - rq_.channels.begin()) * sampleBytes_;
        sample = 0;
        // The ring holds little-endian samples on any host, so the value is built byte by byte:
        // 0x34 then 0x12 gives 0x1234.
        for (unsigned b = 0; b < sampleBytes_; ++b) sample |= Sample{p[b]} << (8 * b);
        return true;
    }
    busy = "subdevice " + std::to_string(rq_.subdevice) + " is acquiring channels " +
           channelList(rq_.channels) + " in range " + std::to_string(rq_.range) + " (for " +
           rq_.client + "); channel " + std::to_string(channel) + " range " +
           std::to_string(range) + " cannot be read until it ends";
    return false;
}

void acquisitionsPoll() {
    // Walks a copy, so a change of the list cannot upset the loop. The copy still holds plain
    // pointers, so no acquisition may be destroyed during the walk.
    std::vector<Acquisition *> all = acquisitions();
    for (Acquisition *a : all) a->poll();
}

bool acquisitionsRunning() {
    for (const Acquisition *a : acquisitions())
        if (a->state() == AcquisitionState::Running) return true;
    return false;
}

SingleRead acquisitionSingleRead(const char *path, unsigned subdevice, unsigned channel,
                                 unsigned range, Sample &sample, std::string &busy) {
    // start() allows one running acquisition per path and subdevice, so the first match decides
    // the answer.
    for (const Acquisition *a : acquisitions()) {
        if (a->state() != AcquisitionState::Running || a->request().path != path ||
            a->request().subdevice != subdevice)
            continue;
        return a->latestSample(channel, range, sample, busy) ? SingleRead::Served
                                                             : SingleRead::Busy;
    }
    return SingleRead::Free;
}
