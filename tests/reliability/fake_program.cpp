// Stand-in for the programs the set-up commands run. It appends its argument vector, byte for
// byte (escaped), to fake-record.txt in its working directory, then behaves as the first of the
// words fail, kill, segv, silent, spew found in its arguments says (none: prints a line, exits 0).
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

static std::string escaped(const char *text) {
    std::string out;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p) {
        if (*p == '\\' || *p < 0x20 || *p >= 0x7f) {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", *p);
            out += hex;
        } else {
            out += static_cast<char>(*p);
        }
    }
    return out;
}

static void record(int argc, char *argv[]) {
    std::string text = "argc=" + std::to_string(argc) + "\n";
    for (int i = 0; i < argc; ++i)
        text += "argv[" + std::to_string(i) + "]=" + escaped(argv[i]) + "\n";
    text += "end\n";
    FILE *out = fopen("fake-record.txt", "ae");
    if (out == nullptr) return;
    fputs(text.c_str(), out);
    fclose(out);
}

// Writes until the connection refuses more (the client went away) or 64 MiB have gone out.
static int spew() {
    static char line[] = "fake: a long line of program output that the client may never read\n";
    for (size_t sent = 0; sent < (64u << 20); sent += sizeof line - 1) {
        if (write(1, line, sizeof line - 1) < 0) return errno == EPIPE ? 141 : 4;
    }
    return 0;
}

int main(int argc, char *argv[]) {
    record(argc, argv);
    auto has = [&](const char *word) {
        for (int i = 1; i < argc; ++i)
            if (strstr(argv[i], word) != nullptr) return true;
        return false;
    };
    if (has("silent")) return 0;
    if (has("spew")) return spew();
    printf("fake: %s %s\n", argv[0], argc > 1 ? argv[argc - 1] : "");
    fflush(stdout);
    if (has("fail")) return 3;
    if (has("kill")) raise(SIGKILL);
    if (has("segv")) {
        signal(SIGSEGV, SIG_DFL);
        raise(SIGSEGV);
    }
    return 0;
}
