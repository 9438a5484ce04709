// Drives the block libraries the way the simulator does: loaded with dlopen after libquesta,
// next to a stand-in of the host's cvstr_, against the real morva --simulate or a canned server.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

extern "C" {
#include <scicos_block4.h>
}

#include "block_test_support.h"
#include "morva_server.h"
#include "scripted_server.h"

using morvatest::oneReplyEach;
using morvatest::ScriptedServer;
using blocktest::packTexts;
using morvatest::requestPaths;
using morvatest::framed;

// ---- Stand-in of the host's codes-to-characters routine --------------------------------------

namespace {

// The mode is read afresh for each character written, so a test switches the behaviour simply by
// assigning gCvstrMode before it drives a block. Both fixtures set it back to kStub in SetUp, so
// one test's choice does not leak into the next.
enum class CvstrMode {
    kStub,      // what Scilab 6.1.1 does: NUL bytes
    kDecoding,  // a host whose routine works; it also knows code 100, which it gives as 'Z'
};
CvstrMode gCvstrMode = CvstrMode::kStub;

// The arguments of one call of cvstr_. The two pointers are kept as received, not what they point
// to, so a test can check that the block passed addresses inside its own ipar; they may be
// followed only while that Block is alive. The job arrives by pointer and is stored by value.
struct CvstrCall {
    int *n;
    int *codes;
    int job;
    unsigned long len;
};
// Fixed storage: recording must not allocate, or it would show in the heap measurement.
CvstrCall gCvstrCalls[16];
// Counts every call, also those past the sixteen that gCvstrCalls can hold, so it can exceed the
// number of valid records. A test that inspects the records sets it to zero first.
int gCvstrCallCount = 0;

// The reverse of blocktest::hostCodes for a small alphabet: each character is packed once and its
// code becomes the key. The table is built on the first call and kept, and a code outside it gives
// '?' instead of failing.
char decodeForHost(int code) {
    static const std::map<int, char> table = [] {
        std::map<int, char> t;
        for (char c : std::string("0123456789abcdefghijklmnopqrstuvwxyz.:"))
            t[blocktest::hostCodes(std::string(1, c))[0]] = c;
        // No character of the alphabet above is meant to own this code. A 'Z' in a request
        // therefore proves that the text came from this routine and not from the block's own
        // table.
        t[100] = 'Z';
        return t;
    }();
    auto it = table.find(code);
    return it == table.end() ? '?' : it->second;
}

}  // namespace

// C linkage and default visibility keep the plain name cvstr_ findable for libraries opened at run
// time. The last parameter is the length of str, passed by value after the other arguments as
// Fortran compilers do for character arguments.
extern "C" __attribute__((visibility("default"))) int cvstr_(int *n, int *codes, char *str,
                                                             int *job, unsigned long len) {
    // The bound protects the fixed array; later calls still work and still count, they are only
    // not recorded.
    if (gCvstrCallCount < 16) gCvstrCalls[gCvstrCallCount] = {n, codes, *job, len};
    ++gCvstrCallCount;
    // Exactly *n characters are written and no terminator is added, so ending the text is the
    // caller's business. In kStub mode the caller gets *n NUL bytes, which reads as an empty text.
    for (int i = 0; i < *n; ++i)
        str[i] = gCvstrMode == CvstrMode::kStub ? '\0' : decodeForHost(codes[i]);
    return 0;
}

// ---- Stand-in of the simulator's error routine ------------------------------------------------

namespace {
std::vector<std::string> gSimulationErrors;  // every message handed to Coserror, in order
}  // namespace

// Formats the message and stores it for the tests. It returns normally, so a block that reports an
// error carries on after the call and has to leave by itself. A message longer than 4095
// characters is cut by vsnprintf.
extern "C" __attribute__((visibility("default"))) void Coserror(const char *fmt, ...) {
    char text[4096];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    gSimulationErrors.push_back(text);
}

// ---- The libraries, loaded as the host loads them --------------------------------------------

namespace {

using BlockFn = void (*)(scicos_block *, int);
using GetNumDataFn = double (*)(const char *);

// Both libraries export their block function under the same name, so each pointer has to be looked
// up through its own handle. A pointer stays null when its library or symbol could not be found,
// and the fixtures assert on that before a test runs. physHandle is kept for the export check at
// the end.
struct Libraries {
    BlockFn phys = nullptr;
    BlockFn raw = nullptr;
    GetNumDataFn getNumData = nullptr;
    void *physHandle = nullptr;
};

// The libraries are opened on the first call and never closed, so all tests of the process share
// them and whatever state the block functions keep inside. That is why the fixtures end both
// bodies after each test.
const Libraries &libs() {
    static const Libraries loaded = [] {
        Libraries l;
        // libquesta's names must be global before a block library is loaded, as in the host.
        void *questa = dlopen(QUESTA_LIB, RTLD_NOW | RTLD_GLOBAL);
        EXPECT_NE(questa, nullptr) << dlerror();
        // RTLD_LOCAL keeps the equal names of the two block libraries from being offered to each
        // other or to later loads.
        l.physHandle = dlopen(TARNEL_LIB, RTLD_NOW | RTLD_LOCAL);
        EXPECT_NE(l.physHandle, nullptr) << dlerror();
        void *raw = dlopen(TARNEL_RAW_LIB, RTLD_NOW | RTLD_LOCAL);
        EXPECT_NE(raw, nullptr) << dlerror();
        // A null handle must not reach dlsym: glibc takes it as RTLD_DEFAULT and searches the
        // global scope, which could return a function from somewhere else.
        if (l.physHandle != nullptr)
            l.phys = reinterpret_cast<BlockFn>(dlsym(l.physHandle, "comedi_net_an_in"));
        if (raw != nullptr) {
            l.raw = reinterpret_cast<BlockFn>(dlsym(raw, "comedi_net_an_in"));
            l.getNumData = reinterpret_cast<GetNumDataFn>(dlsym(raw, "getNumData"));
        }
        return l;
    }();
    return loaded;
}

// Put into an output before a call to show whether the block wrote it. The value is exact in
// binary, so plain equality works, and no expected result in these tests equals it.
constexpr double kUntouched = -12345.5;

// A block record as the simulator hands it over: ipar and one output of one double.
class Block {
   public:
    // The record points into this object: ipar at the vector's storage and outptr at out_. The
    // vector must therefore not change size after construction. The remaining fields of the record
    // are zero from its initialiser.
    explicit Block(std::vector<int> ipar) : ipar_(std::move(ipar)) {
        outptr_[0] = out_;
        rec_.nipar = static_cast<int>(ipar_.size());
        rec_.ipar = ipar_.data();
        rec_.nout = 1;
        rec_.outptr = outptr_;
    }
    // A copied record would still point at the source object's parameters and output, so copying
    // is ruled out.
    Block(const Block &) = delete;
    Block &operator=(const Block &) = delete;

    scicos_block *rec() { return &rec_; }
    // Gives the very address the block sees, for comparison with the pointers that cvstr_
    // recorded.
    const int *ipar() const { return ipar_.data(); }
    double &out() { return out_[0]; }

   private:
    std::vector<int> ipar_;
    double out_[1] = {kUntouched};
    void *outptr_[1];
    scicos_block rec_{};
};

// Standard output written while fn runs.
std::string captured(const std::function<void()> &fn) {
    // Text already buffered has to go to the real standard output first, or it would end up in the
    // capture.
    std::fflush(stdout);
    FILE *tmp = std::tmpfile();
    int saved = dup(1);
    // The redirection works on descriptor 1, so it also catches what the loaded libraries print.
    // Standard error is left alone and does not appear in the result.
    dup2(fileno(tmp), 1);
    fn();
    // What fn printed may still sit in the stdio buffer; it must be flushed while descriptor 1 is
    // still the temporary file, or it would go to the restored output and be missing here.
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    // Descriptor 1 was a duplicate and shared its file offset with tmp, which now stands at the
    // end of the written text, so reading has to start over from the beginning.
    std::rewind(tmp);
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, tmp)) > 0) text.append(buf, n);
    std::fclose(tmp);
    return text;
}

// What one call of the block left: the simulation errors it raised and what it printed.
struct Outcome {
    std::vector<std::string> errors;
    std::string out;
};

Outcome running(const std::function<void()> &fn) {
    // Emptied first, so that the outcome holds only the errors of this fn. Errors raised under a
    // plain captured() call stay in the global list until the next running().
    gSimulationErrors.clear();
    Outcome o;
    o.out = captured(fn);
    o.errors = gSimulationErrors;
    return o;
}

// Descriptors this process holds open: a failed exchange must not leave its socket behind.
int openDescriptors() {
    int count = 0;
    // Reading the directory opens a descriptor that is listed too. It is counted the same way each
    // time, so the result is good for comparing two calls, not as an absolute number.
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++count;
    }
    return count;
}

// True when the lines appear in text in this order (other text may lie between them).
::testing::AssertionResult inOrder(const std::string &text, const std::vector<std::string> &lines) {
    // The search for each line starts behind the previous match, so a line given twice must really
    // occur twice. The initialisation test uses this for the two \"client: valor do socket fora\"
    // lines, one for the read and one for the conversion.
    size_t pos = 0;
    for (const std::string &line : lines) {
        size_t at = text.find(line, pos);
        if (at == std::string::npos)
            return ::testing::AssertionFailure() << "missing, in order: [" << line << "] in\n"
                                                 << text;
        pos = at + line.size();
    }
    return ::testing::AssertionSuccess();
}

// The length is checked first because the sizes are unsigned: with a shorter text the subtraction
// would wrap to a huge position and compare would throw.
bool endsWith(const std::string &text, const std::string &tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The entries from index from onward; an index at or past the end gives an empty list. Tests note
// requests().size() before a call and slice with it afterwards, which leaves just the requests of
// that call.
std::vector<std::string> slice(const std::vector<std::string> &v, size_t from) {
    return from >= v.size()
               ? std::vector<std::string>{}
               : std::vector<std::string>(v.begin() + static_cast<long>(from), v.end());
}

// VmRSS of this process, read without touching the heap; -1 when unavailable.
long residentKiB() {
    char buf[4096];
    int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    // One byte is left free for the terminator that strstr needs.
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) return -1;
    buf[n] = '\0';
    const char *line = std::strstr(buf, "VmRSS:");
    // Skips the six characters of \"VmRSS:\"; strtol then passes over the blanks and stops at the
    // unit after the number.
    return line == nullptr ? -1 : std::strtol(line + 6, nullptr, 10);
}

// Text the libraries print, compared byte for byte, so the odd spelling and the run of letters
// have to stay as they are.
const char kInitialSocket[] =
    "Valor inicial do socketttttttttttttttttttttttttttttttttttttttttttttttttt -1\n";
const char kReadFailed[] = "It was not possible to read from the device.\n";

// ---- Against the real server -----------------------------------------------------------------

class BlockOnServer : public ::testing::Test {
   protected:
    // The server is a member of the fixture and googletest builds a new fixture for each test, so
    // each test starts with its own server and an empty request log, while the libraries stay
    // loaded across tests.
    void SetUp() override {
        ASSERT_NE(libs().phys, nullptr);
        ASSERT_NE(libs().raw, nullptr);
        gCvstrMode = CvstrMode::kStub;
        ASSERT_TRUE(server.start());
    }
    void TearDown() override {
        // Flag 5 is the ending. Both bodies are ended whatever the test did, since an instance
        // left initialised would make the next test's block count as a second one. Ending a body
        // that holds nothing prints and sends nothing, so a repeated ending does no harm.
        Block none(packTexts({"", "", "", "", ""}));
        captured([&] {
            libs().phys(none.rec(), 5);
            libs().raw(none.rec(), 5);
        });
    }

    // Reads the whole log again on each call. It includes the requests of the helpers below, not
    // only those of the blocks.
    std::vector<std::string> requests() const { return requestPaths(server.readFile("log.txt")); }

    std::string call(const std::string &path) { return blocktest::call(server, path); }
    void setAnalogOutput0(unsigned sample) { blocktest::setAnalogOutput0(server, sample); }
    double serverVolts(unsigned sample) { return blocktest::serverVolts(server, sample); }
    // The order of the physical-units body: host, device, subdevice, channel, range. The raw body
    // expects the device before the host, so its tests pack their texts themselves.
    std::vector<int> physTexts() const { return packTexts({server.host(), "0", "0", "0", "0"}); }

    morvatest::MorvaServer server;
};

// Flag 4 is the initialisation and flag 1 an output update. The initialisation alone already reads
// and converts one sample, so the output is right before the first update.
TEST_F(BlockOnServer, InitialisationThenUpdatesOutputTheVoltsOfInput0) {
    setAnalogOutput0(49152);
    double volts = serverVolts(49152);
    Block b(physTexts());
    // Taken after setAnalogOutput0 and serverVolts, whose own requests land in the same log and
    // would otherwise be counted as the block's.
    size_t before = requests().size();
    std::string out = captured([&] { libs().phys(b.rec(), 4); });

    EXPECT_EQ(b.out(), volts);
    // Three requests set the block up and two fetch the value. For sample 49152 of 65535 in the
    // range -10 to 10 the conversion is -10 + 20 * 49152 / 65535, about 5.00023, the number in the
    // printed reply below.
    EXPECT_EQ(slice(requests(), before),
              (std::vector<std::string>{"comedi_open/0/", "comedi_get_maxdata/0/0/0",
                                        "comedi_get_range/0/0/0/0", "comedi_data_read/0/0/0/0",
                                        "comedi_to_phys/49152/65535"}));
    std::string host = server.host();
    EXPECT_TRUE(inOrder(
        out, {"Imprimindo tudo pela primeira vez!!!\n",
              "IP: '" + host + "' tamanho: '" + std::to_string(host.size()) + "'\n",
              "dev: '0' tamanho: '1'\n", "subdev: '0' tamanho: '1'\n",
              "channel: '0' tamanho: '1'nrange: '0' tamanho: '1'\n,", "client:valor do socket ",
              "comedi_open message: 'Comedi input opened successfully'\n", "CHANNEL: '0'\n",
              "RECEBI: '65535'\n", "GET RANGE: 'Min:-10, Max: 10'\n", kInitialSocket,
              "client: valor do socket fora::::::::::::::::::::::::::::::::::::::::: ",
              "RECEBI: '49152'\n", "depois de fechar socket:",
              "client: valor do socket fora::::::::::::::::::::::::::::::::::::::::: ",
              "RECEBI: '5.00023'\n", "depois de fechar socket:"}));

    // The samples keep off 0 and 65535, the ends of the range, which have no conversion on the
    // server; 1 and 65534 are the nearest neighbours that still convert.
    for (unsigned sample : {16384u, 1u, 65534u, 32768u}) {
        setAnalogOutput0(sample);
        double expected = serverVolts(sample);
        before = requests().size();
        // Without this reset, an update that wrote nothing would leave the previous value behind
        // and be harder to tell from a wrong one.
        b.out() = kUntouched;
        out = captured([&] { libs().phys(b.rec(), 1); });
        EXPECT_EQ(b.out(), expected) << "sample " << sample;
        // An update asks only for the sample and its conversion. The maximum 65535 in the second
        // request is the one remembered from the initialisation.
        EXPECT_EQ(
            slice(requests(), before),
            (std::vector<std::string>{"comedi_data_read/0/0/0/0",
                                      "comedi_to_phys/" + std::to_string(sample) + "/65535"}));
        EXPECT_EQ(out.find("Imprimindo"), std::string::npos);
    }

    // One connection per request: every request of the log was accepted on its own.
    int logged = static_cast<int>(requests().size());
    // The console text comes from another process and can lag behind the replies, so the test
    // waits for the expected count before the next line demands that it is exact.
    EXPECT_TRUE(server.waitConsoleCount("Abrindo socket secundario", logged));
    EXPECT_EQ(morvatest::countOf(server.console(), "Abrindo socket secundario"), logged);
}

TEST_F(BlockOnServer, FlagsOtherThanOneFourFiveSendAndChangeNothing) {
    const int flags[] = {0, 2, 3, 6, 7, 9, 10, -5, 42};
    Block b(physTexts());
    Block raw(packTexts({"0", server.host(), "0", "0", "0"}));
    // Runs all the flags through both bodies and checks that nothing was printed, sent or written
    // to either output. It is called with and without an initialised block, because a body could
    // behave differently once it holds state.
    auto expectIdle = [&](const char *when) {
        size_t before = requests().size();
        b.out() = kUntouched;
        raw.out() = kUntouched;
        std::string out = captured([&] {
            for (int flag : flags) {
                libs().phys(b.rec(), flag);
                libs().raw(raw.rec(), flag);
            }
        });
        EXPECT_EQ(out, "") << when;
        EXPECT_EQ(requests().size(), before) << when;
        EXPECT_EQ(b.out(), kUntouched) << when;
        EXPECT_EQ(raw.out(), kUntouched) << when;
    };
    expectIdle("before the initialisation");
    captured([&] {
        libs().phys(b.rec(), 4);
        libs().raw(raw.rec(), 4);
    });
    expectIdle("after the initialisation");
}

TEST_F(BlockOnServer, EndingTwiceOrUninitialisedIsHarmlessAndANewCycleWorks) {
    Block b(physTexts());
    // Flag 5 without a preceding flag 4, and then once more: neither call may print or send
    // anything.
    std::string out = captured([&] {
        libs().phys(b.rec(), 5);
        libs().phys(b.rec(), 5);
    });
    EXPECT_EQ(out, "");
    EXPECT_TRUE(requests().empty());

    // Two full cycles, each with its own sample, show that the ending leaves the body ready for
    // another initialisation. The endings add no request to the seven counted below.
    for (unsigned sample : {1000u, 60000u}) {
        setAnalogOutput0(sample);
        double expected = serverVolts(sample);
        size_t before = requests().size();
        captured([&] {
            libs().phys(b.rec(), 4);
            libs().phys(b.rec(), 1);
            libs().phys(b.rec(), 5);
            libs().phys(b.rec(), 5);
        });
        EXPECT_EQ(b.out(), expected);
        EXPECT_EQ(requests().size() - before, 7u);  // open, maximum, range, 2 x (read, convert)
    }
}

TEST_F(BlockOnServer, HeapAfterTheThousandthUpdateEqualsHeapAfterTheFirst) {
#ifdef MORVA_SANITIZED
    GTEST_SKIP() << "the sanitizers' allocator keeps no mallinfo accounting; LeakSanitizer "
                    "checks the buffers instead";
#endif
    Block b(physTexts());
    setAnalogOutput0(40000);
    // The test redirects standard output by hand, to /dev/null, so a thousand updates' worth of
    // progress lines are not collected. The flush keeps earlier buffered text out of the
    // redirection.
    std::fflush(stdout);
    int saved = dup(1);
    int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(devnull, 1);
    libs().phys(b.rec(), 4);
    libs().phys(b.rec(), 1);
    // The first reading comes after one update, so that buffers allocated by the initialisation
    // and by the first update are in both readings. From then on, any growth would be memory an
    // update fails to give back or reuse.
    size_t heapAfterFirst = mallinfo2().uordblks;
    // Taken between the two heap readings, which is why residentKiB works with a stack buffer and
    // plain read calls.
    long rssAfterFirst = residentKiB();
    for (int i = 2; i <= 1000; ++i) libs().phys(b.rec(), 1);
    size_t heapAfterThousandth = mallinfo2().uordblks;
    long rssAfterThousandth = residentKiB();
    libs().phys(b.rec(), 5);
    size_t heapAfterEnding = mallinfo2().uordblks;
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    close(devnull);

    EXPECT_EQ(heapAfterThousandth, heapAfterFirst);
    // The ending gives back the nine initialisation and six update buffers of 1024 bytes.
    EXPECT_GE(heapAfterFirst - heapAfterEnding, 15u * 1024u);
    // Two requests from setting the analog output, three from the set-up of the block, and a read
    // and a conversion for each of 1001 values: one at the initialisation and 1000 from the
    // updates. That makes 2007.
    EXPECT_EQ(requests().size(), 2u + 3u + 2u * 1001u);
    RecordProperty("heap_in_use_after_update_1", std::to_string(heapAfterFirst));
    RecordProperty("heap_in_use_after_update_1000", std::to_string(heapAfterThousandth));
    // Resident size is reported, not compared: page faults of the stack and of libraries
    // touched late move it without any allocation by the block.
    RecordProperty("vmrss_kib_after_update_1", std::to_string(rssAfterFirst));
    RecordProperty("vmrss_kib_after_update_1000", std::to_string(rssAfterThousandth));
}

TEST_F(BlockOnServer, RawBodyOutputsTheRawSampleOfInput0) {
    setAnalogOutput0(12345);
    std::string host = server.host();
    Block b(packTexts({"0", host, "0", "0", "0"}));
    size_t before = requests().size();
    // The raw body only opens the device at its initialisation. It needs neither maximum nor range
    // because it does no conversion, and the first sample arrives with the first update.
    std::string out = captured([&] { libs().raw(b.rec(), 4); });
    EXPECT_EQ(slice(requests(), before), std::vector<std::string>{"comedi_open/0/"});
    EXPECT_EQ(b.out(), kUntouched);  // the initialisation leaves the output alone
    EXPECT_TRUE(inOrder(out, {"comedi_open message: 'Comedi input opened successfully'\n"}));

    // Unlike the physical-units test, this one includes both ends, 0 and 65535: a raw sample is
    // passed on without a conversion that could be refused there.
    for (unsigned sample : {12345u, 0u, 65535u, 1u}) {
        setAnalogOutput0(sample);
        before = requests().size();
        out = captured([&] { libs().raw(b.rec(), 1); });
        EXPECT_EQ(b.out(), static_cast<double>(sample));
        EXPECT_EQ(slice(requests(), before), std::vector<std::string>{"comedi_data_read/0/0/0/0"});
        std::string s = std::to_string(sample);
        EXPECT_TRUE(
            inOrder(out, {"IP: '" + host + "'\n", "dev: '0'\n", "subdev: '0'\n", "channel: '0'\n",
                          "range: '0'\n,", kInitialSocket,
                          "client: valor do socket fora::::::::::::::::::::::::::::::::::::::::: ",
                          "Antes do strrchr\n", "Dado numerico: '" + s + "'\n",
                          "Depois do atoi: '" + s + "'\n", "depois de fechar socket:"}));
        EXPECT_EQ(out.find("RECEBI"), std::string::npos);
    }
}

// Every failure stops the simulation with an error naming the block, carrying the server's own
// text where there is one; the block prints its old line, closes its socket, releases its state,
// and the next initialisation starts clean. The process lives on.
TEST_F(BlockOnServer, FailuresRaiseASimulationErrorAndReleaseEverything) {
    // One failing initialisation. sent lists the requests up to and including the one that failed,
    // which proves that the block stopped there and did not go on with the next step.
    struct Case {
        const char *name;
        std::vector<std::string> texts;  // physical-units body
        const char *line;                // the last line printed
        std::string error;               // the simulation error
        std::vector<std::string> sent;
    };
    const std::string host = server.host();
    const std::string nowhere = "127.0.0.1:" + std::to_string(morvatest::unusedPort());
    const std::vector<Case> cases = {
        {"unreachable server",
         {nowhere, "0", "0", "0", "0"},
         "It was not possible to open a connection with 127.0.0.1:",
         "COMEDI_NET_AN_IN: It was not possible to open a connection with " + nowhere,
         {}},
        {"failed open",
         {host, "7", "0", "0", "0"},
         "It was not possible to open the device!\n",
         "COMEDI_NET_AN_IN: comedi_open failed: No such file or directory",
         {"comedi_open/7/"}},
        {"failed maximum",
         {host, "0", "0", "99", "0"},
         kReadFailed,
         "COMEDI_NET_AN_IN: comedi_get_maxdata failed: Invalid channel",
         {"comedi_open/0/", "comedi_get_maxdata/0/0/99"}},
        {"failed range",
         {host, "0", "0", "0", "9"},
         kReadFailed,
         "COMEDI_NET_AN_IN: comedi_get_range failed: Invalid channel",
         {"comedi_open/0/", "comedi_get_maxdata/0/0/0", "comedi_get_range/0/0/0/9"}},
    };
    // The baseline is taken once, with the server already running, and each case has to come back
    // to it.
    const int descriptors = openDescriptors();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Block b(packTexts(c.texts));
        size_t before = requests().size();
        Outcome o = running([&] { libs().phys(b.rec(), 4); });
        EXPECT_EQ(o.errors, std::vector<std::string>{c.error});
        // The search starts two characters before the end to skip the final line feed. In
        // \"a\\nb\\n\" it starts at index 2, finds the line feed at 1 and keeps \"b\\n\". With a
        // single line nothing is found, and npos + 1 wraps to 0, which keeps the whole text.
        std::string lastLine = o.out.substr(o.out.rfind('\n', o.out.size() - 2) + 1);
        // Only the beginning is compared, since the line for the unreachable server goes on with a
        // port that differs from run to run.
        EXPECT_EQ(lastLine.rfind(c.line, 0), 0u) << o.out;
        EXPECT_EQ(slice(requests(), before), c.sent);
        // The server's failure text may not be shown as if it were a received value.
        EXPECT_EQ(o.out.find("RECEBI: 'Invalid"), std::string::npos);
        EXPECT_EQ(b.out(), kUntouched);
        EXPECT_EQ(openDescriptors(), descriptors);
        // The simulator then ends every block; the ending finds nothing left to release.
        EXPECT_EQ(running([&] { libs().phys(b.rec(), 5); }).out, "");
    }
    // A good simulation after the failures: nothing of them is left in the block.
    setAnalogOutput0(30000);
    double volts = serverVolts(30000);
    Block good(physTexts());
    Outcome o = running([&] {
        libs().phys(good.rec(), 4);
        libs().phys(good.rec(), 1);
    });
    EXPECT_TRUE(o.errors.empty());
    EXPECT_EQ(good.out(), volts);
}

// A conversion the server refuses, away from the range limits, must not reach the output.
TEST_F(BlockOnServer, AFailedConversionDuringAnUpdateStopsTheSimulation) {
    setAnalogOutput0(20000);
    Block b(physTexts());
    captured([&] { libs().phys(b.rec(), 4); });
    // The block is already initialised and keeps its range and maximum; these two requests change
    // only what the server holds, from a valid range to a refused one. The next conversion then
    // fails although the block's parameters are good.
    call("comedi_get_range/0/0/0/0");
    std::string refused = server.exchange(morvatest::request("comedi_get_range/0/0/0/9"));
    // The status character of the reply: \"HTTP/1.0 200 OK\" has 15 characters and two line feeds
    // follow, so the status is at index 17. A '1' there is a refusal.
    ASSERT_EQ(refused.substr(17, 1), "1");  // the server now holds no range to convert with
    size_t before = requests().size();
    b.out() = kUntouched;
    Outcome o = running([&] { libs().phys(b.rec(), 1); });
    ASSERT_EQ(o.errors.size(), 1u);
    EXPECT_EQ(o.errors[0].rfind("COMEDI_NET_AN_IN: comedi_to_phys failed: ", 0), 0u)
        << o.errors[0];
    EXPECT_TRUE(endsWith(o.out, kReadFailed)) << o.out;
    // Both the read and the conversion were sent, so it was the second step that failed, and the
    // sample already read did not reach the output.
    EXPECT_EQ(slice(requests(), before).size(), 2u);
    EXPECT_EQ(b.out(), kUntouched);
}

TEST_F(BlockOnServer, AFailedRawReadStopsTheSimulation) {
    // Channel 99 does not exist, but the raw body asks nothing about the channel when it is
    // initialised, so the mistake shows only at the first update. The physical-units body already
    // fails on it when it asks for the maximum.
    Block b(packTexts({"0", server.host(), "0", "99", "0"}));
    captured([&] { libs().raw(b.rec(), 4); });
    size_t before = requests().size();
    Outcome o = running([&] { libs().raw(b.rec(), 1); });
    EXPECT_EQ(o.errors,
              std::vector<std::string>{"COMEDI_NET_AN_IN_RAW: comedi_data_read failed: Invalid argument"});
    EXPECT_TRUE(endsWith(o.out, kReadFailed)) << o.out;
    EXPECT_EQ(slice(requests(), before), std::vector<std::string>{"comedi_data_read/0/0/99/0"});
    // This line is the first that getNumData prints; its absence shows that the failed reply was
    // never parsed for a number.
    EXPECT_EQ(o.out.find("Antes do strrchr"), std::string::npos);
}

// Both bodies hold one instance's state: a second block in the same simulation is refused at its
// initialisation, and once the simulation has ended the next one starts clean.
TEST_F(BlockOnServer, ASecondInstanceIsRefusedAtItsInitialisation) {
    struct Body {
        BlockFn fn;
        std::vector<int> ipar;
        const char *name;
    };
    const Body bodies[] = {{libs().phys, physTexts(), "COMEDI_NET_AN_IN"},
                           {libs().raw, packTexts({"0", server.host(), "0", "0", "0"}),
                            "COMEDI_NET_AN_IN_RAW"}};
    for (const Body &body : bodies) {
        SCOPED_TRACE(body.name);
        // Two records with identical parameters, so the refusal can only depend on the instance
        // and not on the texts.
        Block first(body.ipar), second(body.ipar);
        Outcome o = running([&] {
            body.fn(first.rec(), 4);
            body.fn(second.rec(), 4);
        });
        EXPECT_EQ(o.errors,
                  std::vector<std::string>{
                      std::string(body.name) +
                      ": one instance per simulation is supported and this diagram has a "
                      "second one; use the MORVA_AI/AO/DI/DO blocks (the MORVA_AI block family) "
                      "for several channels"});
        size_t before = requests().size();
        // Both blocks are ended, as at the end of a simulation, and then the one refused before
        // becomes the only instance. It must now initialise and update without an error.
        o = running([&] {
            body.fn(first.rec(), 5);
            body.fn(second.rec(), 5);
            body.fn(second.rec(), 4);  // the next simulation
            body.fn(second.rec(), 1);
            body.fn(second.rec(), 5);
        });
        // The text after << is evaluated only when the check fails, and then there is at least one
        // error to index.
        EXPECT_TRUE(o.errors.empty()) << o.errors[0];
        EXPECT_FALSE(slice(requests(), before).empty());
    }
}

// QUESTA_QUIET=1: a good simulation prints nothing at all; a failure still says what happened,
// on standard error.
TEST_F(BlockOnServer, QuietModeSilencesTheProgressLines) {
    // The variable belongs to the whole process, so it is removed again below, before the checks,
    // or the later tests would miss the progress lines they look for.
    setenv("QUESTA_QUIET", "1", 1);
    Block b(physTexts());
    Block raw(packTexts({"0", server.host(), "0", "0", "0"}));
    Outcome o = running([&] {
        libs().phys(b.rec(), 4);
        libs().phys(b.rec(), 1);
        libs().phys(b.rec(), 5);
        libs().raw(raw.rec(), 4);
        libs().raw(raw.rec(), 1);
        libs().raw(raw.rec(), 5);
        // Called directly because it prints progress lines of its own; its result does not matter
        // here.
        libs().getNumData("HTTP/1.0 200 OK\n\n0\n\n5");
    });
    EXPECT_TRUE(o.errors.empty());
    EXPECT_EQ(o.out, "");
    Block bad(packTexts({server.host(), "0", "0", "99", "0"}));
    o = running([&] { libs().phys(bad.rec(), 4); });
    unsetenv("QUESTA_QUIET");
    // The captured text covers standard output only, so it must be empty even for the failure,
    // while the simulation error is still raised.
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.errors.size(), 1u);
}

TEST_F(BlockOnServer, UnusableParametersAreRefusedBeforeAnythingIsSent) {
    std::vector<int> good = physTexts();
    std::vector<int> negative = good;
    // The first five integers are the lengths of the texts 0 to 4, so index 2 is the length of
    // text 2; the character codes of all texts follow from index 5.
    negative[2] = -1;
    std::vector<int> tooLong = packTexts({server.host(), std::string(1024, '1'), "0", "0", "0"});
    // The lengths still promise the full number of codes, so the vector is one entry short of what
    // they need.
    std::vector<int> beyond(good.begin(), good.end() - 1);  // last code missing
    std::vector<int> unknownCode = good;
    // Index 5 is the first code of text 0. The host routine yields only NUL bytes in this mode, so
    // the block has to look the code up in its own table, where it finds nothing.
    unknownCode[5] = 99;
    struct Case {
        const char *name;
        std::vector<int> ipar;
        int flag;
        std::string why;
    };
    const std::vector<Case> cases = {
        {"fewer than five lengths",
         {1, 2, 3},
         4,
         "the integer parameters hold 3 entries; the 5 text lengths need more"},
        {"negative length", negative, 4, "text 2 has a negative length (-1)"},
        {"text of 1024 characters", tooLong, 4, "text 1 has 1024 characters; at most 1023 fit"},
        {"texts beyond the vector", beyond, 4,
         "the texts need " + std::to_string(good.size()) + " integer parameters; the block has " +
             std::to_string(beyond.size())},
        {"code without a character", unknownCode, 4,
         "text 0 holds the code 99, which is no character"},
        {"update before the initialisation", good, 1, "output update before the initialisation"},
        {"update with bad parameters", negative, 1, "text 2 has a negative length (-1)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Both bodies must refuse with the same reason. The texts are packed in the order of the
        // physical-units body, which does not matter to the raw one here because the parameters
        // are rejected before they are used.
        for (BlockFn fn : {libs().phys, libs().raw}) {
            if (fn == libs().raw && c.flag == 1 && c.ipar == good)
                continue;  // raw needs no maximum
            // The simulation error names the block of each body, whereas the printed line starts
            // with comedi_net_an_in, the name of the function, for both.
            const std::string name = fn == libs().raw ? "COMEDI_NET_AN_IN_RAW" : "COMEDI_NET_AN_IN";
            Block b(c.ipar);
            Outcome o = running([&] { fn(b.rec(), c.flag); });
            EXPECT_EQ(o.errors, std::vector<std::string>{name + ": " + c.why});
            EXPECT_EQ(o.out, "comedi_net_an_in: " + c.why + "\n");
        }
    }
    EXPECT_TRUE(requests().empty());
}

// ---- Against a canned server: reply texts the simulated board never sends ---------------------

const std::string kOpened = framed('0', "Comedi input opened successfully");

// Each test, and often each row, makes its own ScriptedServer with one reply per expected request.
// The fixture only guards the shared state: the mode of cvstr_ and the instance that the libraries
// may still hold.
class BlockOnCannedServer : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_NE(libs().phys, nullptr);
        gCvstrMode = CvstrMode::kStub;
    }
    void TearDown() override {
        gCvstrMode = CvstrMode::kStub;
        Block none(packTexts({"", "", "", "", ""}));
        captured([&] {
            libs().phys(none.rec(), 5);
            libs().raw(none.rec(), 5);
        });
    }
};

TEST_F(BlockOnCannedServer, PhysicalValueIsTheLeadingDecimalNumberOfTheConversion) {
    // Leading blanks and a sign are accepted, and reading stops at the first character that does
    // not fit: \"2e\" gives 2 because the exponent has no digits, and \"-0x10\" stops at the x.
    // Words such as \"inf\" count as no number and give 0. The comparison treats -0.0 and 0.0 as
    // equal.
    const std::vector<std::pair<std::string, double>> rows = {
        {"2.5", 2.5},    {"-1.25", -1.25}, {"1e-05", 0.00001}, {"abc", 0.0},
        {" +3.5V", 3.5}, {"7.", 7.0},      {".5", 0.5},        {"2e", 2.0},
        {"inf", 0.0},    {"-0x10", -0.0},  {"1E+3x", 1000},    {"", 0.0}};
    for (const auto &[message, expected] : rows) {
        SCOPED_TRACE(message);
        // The replies answer the five requests of the initialisation in order: open, maximum,
        // range, sample, conversion. Only the last one varies between the rows.
        ScriptedServer canned(oneReplyEach({kOpened, framed('0', "4095"), framed('0', "Min:-10, Max: 10"),
                             framed('0', "2048"), framed('0', message)}));
        Block b(packTexts({canned.host(), "0", "0", "3", "0"}));
        captured([&] {
            libs().phys(b.rec(), 4);
            libs().phys(b.rec(), 5);
        });
        EXPECT_EQ(b.out(), expected);
        // The sample 2048 and the maximum 4095 in the last request come from the fourth and second
        // replies, so the block passes on what it received.
        EXPECT_EQ(canned.finish(),
                  (std::vector<std::string>{"comedi_open/0/", "comedi_get_maxdata/0/0/3",
                                            "comedi_get_range/0/0/3/0", "comedi_data_read/0/0/3/0",
                                            "comedi_to_phys/2048/4095"}));
    }
}

TEST_F(BlockOnCannedServer, RawSampleIsTheNumberAfterTheLastLineFeedAsUnsigned32Bits) {
    // The text is read as a signed 32-bit number, limited to that range, and then taken as
    // unsigned. So \"-1\" gives 4294967295, while \"4294967295\" is first cut to 2147483647 and
    // stays there. A line feed at the very end leaves no digits after it, hence 0.
    const std::vector<std::pair<std::string, double>> rows = {
        {framed('0', "2048"), 2048.0},
        {framed('0', "-1"), 4294967295.0},
        {framed('0', "4294967295"), 2147483647.0},
        {framed('0', "-2147483648"), 2147483648.0},
        {framed('0', "12") + "\n", 0.0},
        {framed('0', " 77 volts"), 77.0}};
    for (const auto &[reply, expected] : rows) {
        SCOPED_TRACE(reply);
        ScriptedServer canned(oneReplyEach({kOpened, reply}));
        // The raw body takes the device first and the host second.
        Block b(packTexts({"10", canned.host(), "0", "2", "1"}));
        captured([&] {
            libs().raw(b.rec(), 4);
            libs().raw(b.rec(), 1);
            libs().raw(b.rec(), 5);
        });
        EXPECT_EQ(b.out(), expected);
        EXPECT_EQ(canned.finish(),
                  (std::vector<std::string>{"comedi_open/10/", "comedi_data_read/10/0/2/1"}));
    }
}

TEST_F(BlockOnCannedServer, RepliesThatCannotBeUsedStopTheSimulation) {
    // The replies are given up to the one that cannot be used. An empty reply means that the
    // server closes the connection without answering.
    struct Case {
        const char *name;
        std::vector<std::string> replies;
        const char *line;
        const char *error;
    };
    const std::vector<Case> cases = {
        {"no reply to the open", {""}, "It was not possible to receive message from server\n",
         "COMEDI_NET_AN_IN: comedi_open: no reply from the server (it closed the connection)"},
        {"open reply without a line feed", {"HTTP"}, "It was not possible to open the device!\n",
         "COMEDI_NET_AN_IN: comedi_open: the server's reply cannot be taken apart"},
        {"no reply to the maximum", {kOpened, ""},
         "It was not possible to receive msgs from the server\n",
         "COMEDI_NET_AN_IN: comedi_get_maxdata: no reply from the server (it closed the "
         "connection)"},
        {"conversion reports a failure",
         {kOpened, framed('0', "4095"), framed('0', "Min:-10, Max: 10"), framed('0', "2048"),
          framed('1', "-10")},
         kReadFailed, "COMEDI_NET_AN_IN: comedi_to_phys failed: -10"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer canned(oneReplyEach(c.replies));
        Block b(packTexts({canned.host(), "0", "0", "3", "0"}));
        Outcome o = running([&] { libs().phys(b.rec(), 4); });
        EXPECT_EQ(o.errors, std::vector<std::string>{c.error});
        EXPECT_TRUE(endsWith(o.out, c.line)) << o.out;
        // The last case sends a well-formed number with a failure status. The status decides: the
        // number is neither printed as received nor put out.
        EXPECT_EQ(o.out.find("RECEBI: '-10'"), std::string::npos);
        EXPECT_EQ(b.out(), kUntouched);
    }
}

// A sample at either end of the range has no conversion on the server: the block outputs that
// end of the range it fetched at initialisation and the simulation goes on. Anywhere else a
// refused conversion is an error.
TEST_F(BlockOnCannedServer, ASaturatedSampleOutputsTheEndOfTheRange) {
    // The same refusal text is sent for every row, also where the sample is not 0. The block
    // therefore has to judge by the sample and the maximum it knows, not by this wording.
    const std::string railed = "comedi_to_phys: sample 0 is at or beyond the range limit";
    struct Row {
        const char *sample;
        const char *range;
        double output;  // NAN: the simulation stops
    };
    // With the maximum 4095, sample 0 gives the Min of the fetched range and 4095 its Max; 4094 is
    // one short of the end and remains an error. In the last row the sample is at the end, but the
    // range text holds no limits to fall back on.
    const Row rows[] = {{"0", "Min:-10, Max: 10", -10.0},
                        {"4095", "Min:-10, Max: 10", 10.0},
                        {"0", "Min:0, Max: 5.5", 0.0},
                        {"4095", "Min:-0.05, Max: 1e+06", 1e6},
                        {"4094", "Min:-10, Max: 10", NAN},
                        {"0", "no range text", NAN}};
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.sample) + " " + row.range);
        ScriptedServer canned(oneReplyEach({kOpened, framed('0', "4095"), framed('0', row.range),
                             framed('0', row.sample), framed('1', railed)}));
        Block b(packTexts({canned.host(), "0", "0", "3", "0"}));
        Outcome o = running([&] { libs().phys(b.rec(), 4); });
        // NAN compares unequal to everything, itself included, so the stopping rows have to be
        // recognised with isnan.
        if (std::isnan(row.output)) {
            EXPECT_EQ(o.errors, std::vector<std::string>{"COMEDI_NET_AN_IN: " + railed});
            EXPECT_EQ(b.out(), kUntouched);
        } else {
            EXPECT_TRUE(o.errors.empty()) << o.errors[0];
            EXPECT_EQ(b.out(), row.output);
        }
        // Ends the instance before the next row, whose initialisation would otherwise be refused
        // as a second one.
        captured([&] { libs().phys(b.rec(), 5); });
    }
}

TEST_F(BlockOnCannedServer, TextsComeFromTheHostRoutineWhenItDecodes) {
    for (CvstrMode mode : {CvstrMode::kStub, CvstrMode::kDecoding}) {
        gCvstrMode = mode;
        // A single reply is enough, since the raw body sends only the open at its initialisation.
        ScriptedServer canned(oneReplyEach({kOpened}));
        // Code 100 is known only to the decoding stand-in: the block keeps the host's text.
        std::vector<int> ipar = packTexts({"0", canned.host(), "0", "0", "0"});
        // Index 5 is the first code of text 0, which is the device for the raw body, so the
        // changed character shows up in the path of the open request.
        if (mode == CvstrMode::kDecoding) ipar[5] = 100;
        Block b(ipar);
        gCvstrCallCount = 0;
        captured([&] { libs().raw(b.rec(), 4); });
        EXPECT_EQ(canned.finish(),
                  std::vector<std::string>{mode == CvstrMode::kDecoding ? "comedi_open/Z/"
                                                                        : "comedi_open/0/"});
        // Fatal on purpose: with another count the loop below would compare records left over from
        // earlier calls.
        ASSERT_EQ(gCvstrCallCount, 5);
        // The codes start behind the five lengths, and each text starts where the one before it
        // ends. The device has one character, so its code is at 5, the host starts at 6, and the
        // subdevice at 6 plus the host's length.
        int pos = 5;
        for (int k = 0; k < 5; ++k) {
            SCOPED_TRACE(k);
            // The pointers must lead into the block's own ipar: the length and the codes are
            // handed over in place, without copying them.
            EXPECT_EQ(gCvstrCalls[k].n, b.ipar() + k);
            EXPECT_EQ(gCvstrCalls[k].codes, b.ipar() + pos);
            EXPECT_EQ(gCvstrCalls[k].job, 1);
            EXPECT_EQ(gCvstrCalls[k].len, static_cast<unsigned long>(b.ipar()[k]));
            pos += b.ipar()[k];
        }
    }
}

// The block's own table against the host's, character by character: the decoded texts are
// what the initialisation prints before it first connects.
TEST_F(BlockOnCannedServer, EveryCharacterOfTheHostTableDecodes) {
    // The fixture leaves cvstr_ in kStub mode, so the characters can only come from the block's
    // own table. Placed as the device text, they are printed between quotes together with their
    // count, and a lost or changed character breaks the comparison.
    const std::string all = blocktest::kAllHostCharacters;
    const std::string nowhere = "127.0.0.1:" + std::to_string(morvatest::unusedPort());
    Block b(packTexts({nowhere, all, "x", "y", "z"}));
    Outcome o = running([&] { libs().phys(b.rec(), 4); });
    EXPECT_EQ(o.errors.size(), 1u);  // nothing listens there
    EXPECT_NE(o.out.find("dev: '" + all + "' tamanho: '" + std::to_string(all.size()) + "'\n"),
              std::string::npos)
        << o.out;
}

// ---- getNumData and the libraries themselves -------------------------------------------------

TEST(GetNumData, ReadsTheSigned32BitNumberAfterTheLastLineFeed) {
    ASSERT_NE(libs().getNumData, nullptr);
    // Values outside the signed 32-bit range are held at its ends. Only what follows the last line
    // feed counts, so \"a\\nb\\n  42xyz\" gives 42, and a text without a line feed is read from
    // its beginning.
    const std::vector<std::pair<std::string, double>> rows = {
        {framed('0', "2048"), 2048},
        {framed('0', "-1"), -1},
        {framed('0', "4294967295"), 2147483647},
        {"x\n-99999999999", -2147483648.0},
        {framed('0', "12") + "\n", 0},
        {"a\nb\n  42xyz", 42},
        {"123 without line feed", 123},
        {"", 0}};
    for (const auto &[text, expected] : rows) {
        double got = 0;
        captured([&] { got = libs().getNumData(text.c_str()); });
        EXPECT_EQ(got, expected) << text;
    }
    std::string out = captured([&] { libs().getNumData(framed('0', "2048").c_str()); });
    EXPECT_EQ(out,
              "Antes do strrchr\nDepois do strrchr. Char apontado '\n'\nchar apontado agora "
              "'2'\nDado numerico: '2048'\nDepois do atoi: '2048'\n");
}

std::string commandOutput(const std::string &command) {
    // Returns what the command writes to its standard output. The exit status is not looked at,
    // and a command that cannot run gives an empty text, so callers have to check that they got
    // something.
    std::string text;
    FILE *p = popen(command.c_str(), "r");
    if (p == nullptr) return text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    pclose(p);
    return text;
}

std::set<std::string> wordsAfter(const std::string &text, const std::string &marker, char open,
                                 char close) {
    // Collects, for each occurrence of marker, the text between the next open and close
    // characters. From a readelf line such as \"(NEEDED) Shared library: [libc.so.6]\" it takes
    // libc.so.6. An occurrence without both characters behind it is skipped.
    std::set<std::string> words;
    for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
        size_t b = text.find(open, at), e = text.find(close, b + 1);
        if (b != std::string::npos && e != std::string::npos)
            words.insert(text.substr(b + 1, e - b - 1));
    }
    return words;
}

TEST(BlockLibraries, NeedOnlyTheSystemLibrariesAndExportOnlyTheBlockNames) {
    // The libraries that may be needed, not those that must be: the check below accepts any
    // subset. libquesta is left out deliberately from the allowed names, so its symbols have to
    // come from the global scope set up in libs().
    std::set<std::string> system = {"libc.so.6", "libstdc++.so.6", "libm.so.6", "libgcc_s.so.1"};
#ifdef MORVA_SANITIZED
    system.insert({"libasan.so.8", "libubsan.so.1"});
#endif
    const std::vector<std::pair<const char *, std::set<std::string>>> libraries = {
        {TARNEL_LIB, {"comedi_net_an_in"}}, {TARNEL_RAW_LIB, {"comedi_net_an_in", "getNumData"}}};
    for (const auto &[path, exports] : libraries) {
        SCOPED_TRACE(path);
        std::set<std::string> needed =
            wordsAfter(commandOutput(std::string("readelf -d ") + path), "(NEEDED)", '[', ']');
        // Without this check, a readelf that failed would give an empty set and the loop below
        // would pass without testing anything.
        EXPECT_FALSE(needed.empty());
        for (const std::string &lib : needed) EXPECT_TRUE(system.count(lib)) << lib;
        std::string symbols =
            commandOutput(std::string("nm -D --defined-only --format=posix ") + path);
        std::set<std::string> defined;
        // Takes the nm output line by line. In the posix format the symbol name is the first word,
        // so the line is cut at its first blank; a last line without a line feed is handled by
        // moving b to the end.
        for (size_t b = 0; b < symbols.size();) {
            size_t e = symbols.find('\n', b);
            std::string line = symbols.substr(b, e - b);
            std::string name = line.substr(0, line.find(' '));
            if (!name.empty()) defined.insert(name);
            b = e == std::string::npos ? symbols.size() : e + 1;
        }
        // Equality in both directions: a missing block function fails, and so does a helper that
        // leaks out of the library.
        EXPECT_EQ(defined, exports);
    }
    // Asks the loader as well as nm. The lookup goes through the handle of the physical-units
    // library, so the getNumData of the raw library, opened with RTLD_LOCAL, cannot answer for it.
    EXPECT_EQ(dlsym(libs().physHandle, "getNumData"), nullptr);
}

}  // namespace
