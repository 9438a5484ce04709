// The HTTP port's timed acquisition, /api/acquire.
#include "http_acquire.h"

#include <set>

#include "acquire_params.h"
#include "acquisition.h"
#include "console.h"
#include "http_text.h"
#include "text.h"

namespace {

// The result is a std::string of its own, made before `token` goes out of scope, so callers can
// join it into `why`.
std::string quoted(const std::string &text) {
    char token[160];
    return quotedToken(text.c_str(), token, sizeof token);
}

// No Content-Length goes out, so the close of the connection is what ends the body.
constexpr const char *kHead =
    "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nCache-Control: no-store\r\n"
    "Connection: close\r\n\r\n";

// "0/0,0/1": channels of one subdevice, named as the live stream names them.
bool readChannels(const std::string &text, AcquisitionRequest &a, std::string &why) {
    std::string numbers;
    std::size_t at = 0;
    bool first = true;
    // With `<=` a trailing comma gives one more, empty element, which has no slash and is refused:
    // for "0/1," the second pass starts at 4, the size of the text.
    while (at <= text.size()) {
        std::size_t comma = std::min(text.find(',', at), text.size());
        std::string one = text.substr(at, comma - at);
        std::size_t slash = one.find('/');
        std::vector<unsigned> sub;
        if (slash == std::string::npos || !parseChannelList(one.substr(0, slash), sub, why)) {
            why = "channel '" + quoted(one) + "' is not SUBDEVICE/CHANNEL";
            return false;
        }
        if (!first && sub[0] != a.subdevice) {
            why = "the channels of one acquisition must be of one subdevice";
            return false;
        }
        a.subdevice = sub[0];
        first = false;
        // Only the part after the slash is kept: "0/0,0/1" leaves "0,1", which is checked as one
        // list after the loop.
        numbers += (numbers.empty() ? "" : ",") + one.substr(slash + 1);
        at = comma + 1;
    }
    if (!parseChannelList(numbers, a.channels, why)) {
        // parseChannelList saw only the joined channel numbers, so a message that quotes them is
        // replaced by one with the text as the client sent it. Its other messages stay as they
        // are.
        if (why.rfind("channels '", 0) == 0)
            why = "channels '" + quoted(text) + "' is not SUBDEVICE/CHANNEL,...";
        return false;
    }
    return true;
}

bool readRange(const std::string &text, unsigned &range, std::string &why) {
    std::vector<unsigned> one;
    // The comma is looked for first because parseChannelList reads lists, while a range is a
    // single number.
    if (text.find(',') != std::string::npos || !parseChannelList(text, one, why)) {
        why = "range '" + quoted(text) + "' is not a number";
        return false;
    }
    range = one[0];
    return true;
}

// The query's fields into a request; false with the text of the first that is wrong.
bool readQuery(const std::string &query, AcquisitionRequest &a, std::string &why) {
    std::string channels, rate, range = "0", samples = "0";
    std::set<std::string> seen;
    for (const auto &field : queryFields(query)) {
        // A repeated name is refused, so neither value silently wins over the other.
        if (!seen.insert(field.first).second) {
            why = "parameter '" + quoted(field.first) + "' is given twice";
            return false;
        }
        if (field.first == "channels")
            channels = field.second;
        else if (field.first == "rate")
            rate = field.second;
        else if (field.first == "range")
            range = field.second;
        else if (field.first == "samples")
            samples = field.second;
        else {
            why = "unknown parameter '" + quoted(field.first) + "'";
            return false;
        }
    }
    // A parameter given with an empty value counts as missing.
    if (channels.empty() || rate.empty()) {
        why = "channels=SUBDEVICE/CHANNEL,... and rate=SAMPLES_PER_SECOND are needed";
        return false;
    }
    // The readers stop at the first failure, so `why` is that one's text; `a` may be partly filled
    // by then.
    return readChannels(channels, a, why) && readRange(range, a.range, why) &&
           parseRate(rate, a.rate, why) && parseSamples(samples, a.scans, why);
}

}  // namespace

std::unique_ptr<AcquisitionStream> httpAcquire(const std::string &query, const char *client,
                                               int &code, std::string &why) {
    AcquisitionRequest asked;
    asked.path = "/dev/comedi0";
    asked.client = client;
    // This stays in `code` on success too, so it means something only with a null result.
    code = 400;
    if (!readQuery(query, asked, why)) return nullptr;
    Refusal kind = Refusal::Parameter;
    std::unique_ptr<Acquisition> acquisition = Acquisition::start(asked, why, kind);
    if (!acquisition) {
        code = kind == Refusal::Busy ? 409 : kind == Refusal::Device ? 503 : 400;
        return nullptr;
    }
    // The description has to be read before the move below empties `acquisition`.
    trace("morva: HTTP acquisition for %s: %s\n", client, acquisition->description().c_str());
    return std::make_unique<AcquisitionStream>(std::move(acquisition), kHead);
}
