// Request paths for the server functions the clients use, written into the caller's buffer.
#include <cstring>
#include <initializer_list>

#include "questa.h"

namespace {

// Writes into a zero-filled message buffer and never past it: what does not fit into its
// QUESTA_BUFFER_SIZE - 1 characters is cut off, and the terminator always stays.
class PathWriter {
   public:
    explicit PathWriter(char *buf) : buf_(buf) { memset(buf_, 0, QUESTA_BUFFER_SIZE); }

    PathWriter &add(const char *text) {
        if (text == nullptr) return *this;
        size_t room = QUESTA_BUFFER_SIZE - 1 - len_;
        size_t n = strnlen(text, room);
        memcpy(buf_ + len_, text, n);
        len_ += n;
        return *this;
    }

    // The function prefix, then the parameters separated by "/".
    PathWriter &items(const char *prefix, std::initializer_list<const char *> params) {
        add(prefix);
        const char *sep = "";
        for (const char *p : params) {
            add(sep).add(p);
            sep = "/";
        }
        return *this;
    }

   private:
    char *buf_;
    size_t len_ = 0;
};

// An option text of exactly one space stands for an option the caller leaves out.
bool leftOut(const char *option) {
    return option != nullptr && strcmp(option, " ") == 0;
}

}  // namespace

extern "C" QUESTA_API int remoteComediOpen(const char *device, char *buf) {
    PathWriter(buf).items("comedi_open/", {device}).add("/");
    return 0;
}

extern "C" QUESTA_API void remoteComediGetMaxdata(const char *device, const char *subdevice,
                                                  const char *channel, char *buf) {
    PathWriter(buf).items("comedi_get_maxdata/", {device, subdevice, channel});
}

extern "C" QUESTA_API void remoteComediGetRange(const char *device, const char *subdevice,
                                                const char *channel, const char *range, char *buf) {
    PathWriter(buf).items("comedi_get_range/", {device, subdevice, channel, range});
}

extern "C" QUESTA_API void remoteComediDataRead(const char *device, const char *subdevice,
                                                const char *channel, const char *range, char *buf) {
    PathWriter(buf).items("comedi_data_read/", {device, subdevice, channel, range});
}

extern "C" QUESTA_API void remoteComediToPhys(const char *data, const char *maxdata, char *buf) {
    PathWriter(buf).items("comedi_to_phys/", {data, maxdata});
}

extern "C" QUESTA_API int remoteModprobe(const char *board, char *buf) {
    PathWriter(buf).items("comedi_modprobe/-v/", {board}).add("/");
    return 0;
}

// comedi_config takes one options argument, its values separated by commas in a fixed order:
// io and irq together travel as "io,irq". The "/" after the board is always written, so io
// left out and irq given puts irq where the server looks for the options argument (confboard
// refuses that combination before anything is sent).
extern "C" QUESTA_API void remoteComediConfig(const char *device, const char *board, const char *io,
                                              const char *irq, char *buf) {
    PathWriter path(buf);
    path.items("comedi_config/-v/", {device, board}).add("/");
    bool ioWritten = !leftOut(io) && io != nullptr && *io != '\0';
    if (ioWritten) path.add(io);
    if (!leftOut(irq)) path.add(ioWritten ? "," : "/").add(irq);
}
