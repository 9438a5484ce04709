// The configuration file and --check-config through the real binary: every option as a key,
// comments, refusals named by file and line, the command line over the file, and a server that
// takes its access settings from the file alone.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "access_test_support.h"
#include "setup_test_support.h"

using namespace morvatest;
using namespace accesstest;

namespace {

// Lines of text, each of which must occur in out as a whole line.
::testing::AssertionResult hasLines(const std::string &out, const std::vector<std::string> &lines) {
    // Feeds configuration files and command lines to the real binary and checks what it reports.
    // Most tests write a file into a fresh MorvaServer directory, call runMorva with
    // --check-config and compare exit status, standard output and standard error; hasLines looks
    // for the settings as they are printed back. Accepted settings give status 0, refused ones
    // status 2 with a message on standard error. One test starts a server and connects from
    // several loopback addresses, to show that the file's access settings take effect.
    for (const std::string &line : lines)
        if (("\n" + out).find("\n" + line + "\n") == std::string::npos)
            return ::testing::AssertionFailure() << "no line '" << line << "' in:\n" << out;
    // The newlines put before out and around the wanted line let the first line of the output
    // match too, and keep "port = 3490" from being satisfied by "http-port = 3490".
    return ::testing::AssertionSuccess();
}

}  // namespace

TEST(ConfigFile, EveryOptionIsAKeyAndCheckConfigShowsItBack) {
    MorvaServer dir;
    // The spellings vary on purpose: spaces around the equals sign or none, blanks at either end
    // of a line, an indented comment, and yes, true and on for the same value. The keys listen and
    // allow may be repeated.
    dir.writeFile("morva.conf",
                  "# the lab's settings\n"
                  "\n"
                  "port = 4100\n"
                  "listen = 127.0.0.1\n"
                  "  listen=[::1]:4101  \n"
                  "allow = 10.0.0.0/8, 192.168.1.0/24\n"
                  "allow = localhost\n"
                  "no-setup = yes\n"
                  "read-only = true\n"
                  "simulate = on\n"
                  "modprobe = /opt/lab/modprobe\n"
                  "comedi-config = /usr/sbin/comedi_config\n"
                  "read-timeout = 2.5\n"
                  "setup-timeout = 30\n"
                  "quiet = no\n"
                  "\t# an indented comment = with an equals sign\n");
    RunResult run = runMorva(dir.dir(), {"--config", "morva.conf", "--check-config"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(hasLines(run.out, {
                                      "port = 4100",
                                      "listen = 127.0.0.1",
                                      "#   IPv4, port 4100",
                                      "listen = [::1]:4101",
                                      "#   IPv6, port 4101",
                                      "allow = 10.0.0.0/8, 192.168.1.0/24",
                                      "allow = localhost",
                                      "#   networks: 10.0.0.0/8 192.168.1.0/24 127.0.0.0/8 ::1/128",
                                      "no-setup = yes",
                                      "read-only = yes",
                                      "simulate = yes",
                                      "modprobe = /opt/lab/modprobe",
                                      "comedi-config = /usr/sbin/comedi_config",
                                      "read-timeout = 2.5",
                                      "setup-timeout = 30",
                                      "quiet = no",
                                      "#   traffic log: " + dir.dir() + "/log.txt",
                                      "#   debug file: " + dir.dir() + "/debug.txt",
                                      "#   driver table: " + dir.dir() + "/comedi-driver.conf",
                                  }));
    EXPECT_NE(run.out.find("(morva.conf, then the command line)"), std::string::npos);
}

// The directory holds no configuration file and none is named, so the values shown here are the
// built-in ones. A changed default has to be changed here as well.
TEST(ConfigFile, WithoutOptionsCheckConfigShowsTheDefaults) {
    MorvaServer dir;
    RunResult run = runMorva(dir.dir(), {"--check-config"});
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(hasLines(run.out, {"port = 3490", "no-setup = no", "read-only = no",
                                   "simulate = no", "modprobe = /sbin/modprobe",
                                   "comedi-config = /usr/local/sbin/comedi_config",
                                   "read-timeout = 5", "setup-timeout = 120", "quiet = no",
                                   "# allow: not set: every peer is served"}));
    EXPECT_NE(run.out.find("# listen: not set"), std::string::npos);
    // Nothing of a server: no socket, no log.
    EXPECT_EQ(run.out.find("socket principal"), std::string::npos);
    EXPECT_EQ(access((dir.dir() + "/log.txt").c_str(), F_OK), -1);
}

TEST(ConfigFile, CommandLineOverridesTheFileAndReplacesItsLists) {
    MorvaServer dir;
    dir.writeFile("morva.conf",
                  "port = 4000\nallow = 10.0.0.0/8\nallow = 127.0.0.1\nlisten = 127.0.0.1\n"
                  "quiet = yes\nread-timeout = 2\nno-setup = no\n");
    // --port stands before --config and still wins over the file's port = 4000, so the order of
    // the options does not decide which value counts.
    RunResult run = runMorva(dir.dir(), {"--port", "5000", "--config", "morva.conf", "--allow", "::1",
                                   "--read-timeout", "3", "--no-setup", "--allow", "127.0.0.2",
                                   "--check-config"});
    EXPECT_EQ(run.status, 0) << run.err;
    // The two --allow options replace the file's list as a whole instead of adding to it. No
    // --listen is given, so the file's address stays, but as it names no port it now takes 5000
    // from the command line.
    EXPECT_TRUE(hasLines(run.out, {"port = 5000", "allow = ::1", "allow = 127.0.0.2",
                                   "#   networks: ::1/128 127.0.0.2/32", "listen = 127.0.0.1",
                                   "#   IPv4, port 5000", "quiet = yes", "read-timeout = 3",
                                   "no-setup = yes"}));
    // Checked over the whole output, so that a network dropped from the allow lines cannot linger
    // in the summary of networks either.
    EXPECT_EQ(run.out.find("10.0.0.0"), std::string::npos) << run.out;
}

TEST(ConfigFile, BadFilesAreRefusedByFileAndLine) {
    MorvaServer dir;
    struct Bad {
        std::string text;
        std::string message;  // after "morva: morva.conf:"
    };
    const std::vector<Bad> cases = {
        {"lisen = 127.0.0.1\n", "1: unknown key 'lisen'"},
        {"# fine\nport = 3490\nallow = 10.0.0.1/8\n",
         "3: invalid allow entry '10.0.0.1/8': address bits are set past the prefix length"},
        {"listen = [::1\n", "1: invalid listen address '[::1'"},
        {"quiet = maybe\n", "1: invalid value 'maybe' for quiet (yes or no)"},
        {"no-setup =\n", "1: invalid value '' for no-setup (yes or no)"},
        {"port = 3490\n\nport = 3491\n", "3: 'port' is already set on line 1"},
        {"port 3490\n", "1: expected \"key = value\", found 'port 3490'"},
        {"port = 99999\n", "1: invalid port '99999'"},
        {"read-timeout = 0\n", "1: invalid read timeout '0' (seconds above 0, at most 86400)"},
        {"config = other.conf\n", "1: unknown key 'config'"},
        {"check-config = yes\n", "1: unknown key 'check-config'"},
        {"--port = 3490\n", "1: unknown key '--port'"},
        {"allow = 127.0.0.1 # the lab\n", "1: invalid allow entry '127.0.0.1 # the lab'"},
    };
    for (const Bad &b : cases) {
        SCOPED_TRACE(b.text);
        dir.writeFile("morva.conf", b.text);
        for (bool check : {false, true}) {
            // The command line sets a port of its own, yet port = 99999 in the file must still be
            // refused: an override does not excuse a bad line. Port 0 also keeps the runs from
            // competing for a fixed port.
            std::vector<std::string> args = {"--port", "0", "--simulate", "--config", "morva.conf"};
            if (check) args.push_back("--check-config");
            RunResult run = runMorva(dir.dir(), args);
            EXPECT_EQ(run.status, 2);
            // rfind with position 0 tests for a prefix, so text after the expected message, such
            // as a suggested key, is allowed here.
            EXPECT_EQ(run.err.rfind("morva: morva.conf:" + b.message, 0), 0u) << run.err;
            EXPECT_EQ(run.out, "");
        }
    }
    // A key a slip away from a known one is named; the whole line is checked here.
    const std::vector<Bad> slips = {
        {"lisen = 127.0.0.1\n", "1: unknown key 'lisen'; did you mean 'listen'?\n"},
        {"--port = 3490\n", "1: unknown key '--port'; did you mean 'port'?\n"},
        {"read_timeout = 3\n", "1: unknown key 'read_timeout'; did you mean 'read-timeout'?\n"},
        {"HTTP-PORT = 3491\n", "1: unknown key 'HTTP-PORT'; did you mean 'http-port'?\n"},
        {"config = other.conf\n", "1: unknown key 'config'\n"},
        {"colour = blue\n", "1: unknown key 'colour'\n"},
    };
    // A suggestion appears for leading dashes, an underscore in place of a dash, capitals or a
    // dropped letter. The word config is a command-line option but no key, and colour is near to
    // none, so neither gets one.
    for (const Bad &b : slips) {
        SCOPED_TRACE(b.text);
        dir.writeFile("morva.conf", b.text);
        RunResult run = runMorva(dir.dir(), {"--config", "morva.conf", "--check-config"});
        EXPECT_EQ(run.status, 2);
        // Compares the first line with its newline, so an unwanted suggestion fails the test too.
        // With no newline at all, npos + 1 wraps to 0 and the empty text fails the comparison.
        EXPECT_EQ(run.err.substr(0, run.err.find('\n') + 1), "morva: morva.conf:" + b.message);
    }
    // A missing file and a directory are both refused with the name as it was given. The reason
    // after the name is left open.
    for (const char *missing : {"absent.conf", "."}) {
        RunResult run = runMorva(dir.dir(), {"--config", missing, "--check-config"});
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err.rfind(std::string("morva: ") + missing + ": ", 0), 0u) << run.err;
    }
}

// Only a regular file of at most 1 MiB without NUL bytes is read: a FIFO held the server at start,
// a device fed it for ever (/dev/zero: gigabytes), a NUL byte cut a value unseen. Each is refused
// at once with status 2, naming the file (and the line of a NUL), before anything listens.
TEST(ConfigFile, OnlyABoundedRegularFileWithoutNulBytesIsRead) {
#if defined(__SANITIZE_ADDRESS__)
    const long memoryLimitMb = 0;  // the sanitizer's shadow memory needs the address space
#else
    const long memoryLimitMb = 512;  // what reading /dev/zero would reach before the 5 s are up
#endif
    MorvaServer dir;
    // Nothing ever opens the other end of this FIFO, so a plain blocking open for reading would
    // wait until runMorva gives up after 5 s and reports -1 instead of 2.
    ASSERT_EQ(0, mkfifo((dir.dir() + "/fifo.conf").c_str(), 0644));
    dir.writeFile("good.conf", "simulate = yes\n# allow = nobody\n");
    // The target is relative to the link's own directory. A symbolic link is accepted when what it
    // leads to is a regular file.
    ASSERT_EQ(0, symlink("good.conf", (dir.dir() + "/link.conf").c_str()));
    // Two characters, 1048576 x's and a newline make 1048579 bytes, three over the limit.
    dir.writeFile("big.conf", "# " + std::string(1 << 20, 'x') + "\n");
    const std::string setting = "simulate = yes\n# ";
    // The setting and the start of the comment take 17 bytes and the newline one, so 1048558 x's
    // bring the file to exactly 1048576 bytes, the largest size accepted.
    dir.writeFile("just-fits.conf", setting + std::string((1 << 20) - setting.size() - 1, 'x') + "\n");
    const char cut[] = "simulate = yes\nallow = 127.0.0.1\0,10.0.0.0/8\n";
    // The length has to be passed, since a string built from the bare array would end at the NUL.
    // Taking off 1 leaves out the terminator the compiler adds.
    dir.writeFile("nul-value.conf", std::string(cut, sizeof cut - 1));
    // A NUL is refused even inside a comment, where it could not change a setting.
    const char comment[] = "# a comment \0 with a NUL\nsimulate = yes\n";
    dir.writeFile("nul-comment.conf", std::string(comment, sizeof comment - 1));
    struct Case {
        const char *file;
        int status;
        const char *error;  // standard error, whole
    } cases[] = {
        {"fifo.conf", 2, "morva: fifo.conf: not a regular file\n"},
        {"/dev/zero", 2, "morva: /dev/zero: not a regular file\n"},
        {"/dev/null", 2, "morva: /dev/null: not a regular file\n"},
        {"big.conf", 2, "morva: big.conf: larger than 1048576 bytes\n"},
        {"nul-value.conf", 2, "morva: nul-value.conf:2: NUL byte in the line\n"},
        {"nul-comment.conf", 2, "morva: nul-comment.conf:1: NUL byte in the line\n"},
        {"just-fits.conf", 0, ""},
        {"link.conf", 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        RunResult run =
            runMorva(dir.dir(), {"--config", c.file, "--check-config"}, memoryLimitMb);
        EXPECT_EQ(run.status, c.status);
        // Compared whole, so a second message or a stray warning would fail the case as well.
        EXPECT_EQ(run.err, c.error);
        if (c.status == 0) {
            // Shows that the setting was really read: simulate is no by default, so ignoring the
            // file would not give this line.
            EXPECT_TRUE(hasLines(run.out, {"simulate = yes"}));
            // The accepted files skip the run below, which would start a server that keeps running
            // until the time limit.
            continue;
        }
        EXPECT_EQ(run.out, "");
        // Serving, too: refused before the port is bound.
        run = runMorva(dir.dir(), {"--config", c.file, "--port", "0"}, memoryLimitMb);
        // Status 2 also rules out that the server started: runMorva would have killed it after 5 s
        // and left the status at -1.
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err, c.error);
        EXPECT_EQ(run.out.find("listening"), std::string::npos) << run.out;
    }
}

TEST(ConfigFile, CheckConfigNamesTheFirstBadSettingOnTheCommandLine) {
    MorvaServer dir;
    // An IPv6 prefix has at most 128 bits, so ::1/200 is refused. The bad listen address comes
    // later on the line and must not be mentioned, as checking stops at the first error.
    RunResult run = runMorva(dir.dir(), {"--check-config", "--allow", "127.0.0.1", "--allow", "::1/200",
                                   "--listen", "nowhere"});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err.rfind("morva: invalid allow entry '::1/200'", 0), 0u) << run.err;
    EXPECT_EQ(run.err.find("nowhere"), std::string::npos);
    EXPECT_EQ(run.out, "");
}

TEST(ConfigFile, ServerTakesItsAccessSettingsFromTheFileAlone) {
    MorvaServer server;
    server.writeFile("comedi-driver.conf", setuptest::kTable);
    server.writeFile("morva.conf", std::string("simulate = yes\nallow = 127.0.0.2\nno-setup = yes\n"
                                               "read-only = yes\nlisten = 127.0.0.1\n"
                                               "listen = 127.0.0.2\nmodprobe = ") +
                                       FAKE_TOOL + "\n");
    // Assigned, not appended: the file is the only source of settings given here, and even
    // simulate has to come from it.
    server.args = {"--config", "morva.conf"};
    ASSERT_TRUE(server.start()) << server.errors();
    const std::string open = request("comedi_open/0");
    EXPECT_EQ(exchangeFrom("127.0.0.1", "127.0.0.1", server.port(), open).reply, "");
    EXPECT_EQ(exchangeFrom("127.0.0.2", "127.0.0.2", server.port(), open).reply,
              framed('0', "Comedi input opened successfully"));
    EXPECT_EQ(exchangeFrom("127.0.0.2", "127.0.0.1", server.port(),
                           request("comedi_modprobe/-v/boardA/"))
                  .reply,
              framed('1', "comedi_modprobe: set-up commands are disabled on this server"));
    EXPECT_EQ(exchangeFrom("127.0.0.2", "127.0.0.1", server.port(),
                           request("comedi_data_write/0/1/0/0/1"))
                  .reply,
              framed('1', "comedi_data_write: writing is disabled on this server (read-only)"));
    // The refusal text alone would not prove that nothing ran; this shows the command was stopped
    // before its program was started.
    EXPECT_FALSE(setuptest::programRan(server));
    EXPECT_TRUE(server.waitConsole("morva: 127.0.0.1 is not allowed: connection closed\n"));
}

TEST(ConfigFile, TheInstalledExampleIsAValidFile) {
    MorvaServer dir;
    // The example's path must be absolute, because runMorva changes into the test directory before
    // the binary opens it.
    RunResult run = runMorva(dir.dir(), {"--config", MORVA_CONF_EXAMPLE, "--check-config"});
    EXPECT_EQ(run.status, 0) << run.err;
    // The built-in comedi-config path lies under /usr/local/sbin, so this line can come only from
    // the example itself.
    EXPECT_TRUE(hasLines(run.out, {"comedi-config = /usr/sbin/comedi_config", "no-setup = no"}));
    EXPECT_NE(run.out.find("# allow: not set"), std::string::npos) << run.out;
}

// The settings the example shows commented out (where the file does not set them already) make a
// valid file when taken in, with the ports that the README and the clients use.
TEST(ConfigFile, TheExamplesCommentedSettingsAreValidAndUseTheDocumentedPorts) {
    MorvaServer dir;
    std::vector<std::string> lines;
    // Keys are gathered in a first pass over the whole file, because an active setting may stand
    // below the commented line that repeats it.
    std::set<std::string> setKeys;
    std::ifstream in(MORVA_CONF_EXAMPLE);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
        // An active line starts with a lower-case letter, and its key runs up to the first space:
        // "port = 3490" gives "port".
        if (!line.empty() && line[0] >= 'a' && line[0] <= 'z') setKeys.insert(line.substr(0, line.find(' ')));
    }
    std::string text;
    for (const std::string &line : lines) {
        // A commented setting has its key right after the #, as in "#http-port = 3491"; prose
        // starts with "# " and stays a comment. Keys already set are left commented, since setting
        // one such as port twice is refused. The size test comes first so that line[1] exists.
        bool setting = line.size() > 1 && line[0] == '#' && line[1] >= 'a' && line[1] <= 'z' &&
                       line.find(" = ") != std::string::npos &&
                       setKeys.count(line.substr(1, line.find(' ') - 1)) == 0;
        std::string taken = setting ? line.substr(1) : line;
        // The packaged system user exists only where the package is installed: check the setting
        // with an account every machine has.
        if (taken == "user = morva") taken = "user = nobody";
        text += taken + "\n";
    }
    dir.writeFile("all.conf", text);
    RunResult run = runMorva(dir.dir(), {"--config", "all.conf", "--check-config"});
    EXPECT_EQ(run.status, 0) << run.err;
    // The ports are checked by value as well: a valid file with other numbers would still leave
    // clients calling the wrong port.
    EXPECT_TRUE(hasLines(run.out, {"port = 3490", "http-port = 3491", "user = nobody"})) << run.out;
}
