// The HTTP clients people use, against the real server: each sees a failure as a failure, parses
// every reply, and gets a set-up command's output with its outcome in one reply.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

#include "morva_server.h"

namespace {

using morvatest::MorvaServer;

struct Ran {
    // Stays -1 when the shell could not be started or did not end by a normal exit, so it never
    // equals an expected code.
    int exit = -1;
    std::string out;
};

// Runs the command through the shell and collects standard output and standard error in one
// string. The redirection is appended last, so a command that already sends its output to
// /dev/null silences its errors too.
Ran run(const std::string &command) {
    Ran r;
    FILE *p = popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) return r;
    char chunk[4096];
    // Read to the end of the output before pclose, which waits for the command: one with more
    // output than the pipe holds would otherwise never finish.
    for (size_t n; (n = fread(chunk, 1, sizeof chunk, p)) > 0;) r.out.append(chunk, n);
    int status = pclose(p);
    r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

bool installed(const char *program) {
    return run(std::string("command -v ") + program + " >/dev/null").exit == 0;
}

class HttpClients : public ::testing::Test {
   protected:
    void SetUp() override {
        srv.writeFile("comedi-driver.conf", "boardA:modA:modelA\n");
        // Echoes its arguments and writes to both output streams: for boardA, which the
        // configuration maps to modA, the reply must carry "loading -v modA" and then "note".
        srv.writeFile("modprobe.sh", "#!/bin/sh\necho \"loading $1 $2\"\necho note >&2\nexit 0\n",
                      0755);
        srv.args = {"--simulate", "--modprobe", srv.dir() + "/modprobe.sh"};
        ASSERT_TRUE(srv.start()) << srv.errors();
        ASSERT_EQ(morvatest::framed('0', "Comedi input opened successfully"),
                  srv.exchange(morvatest::request("comedi_open/0")));
    }
    std::string url(const std::string &path) const {
        return "http://127.0.0.1:" + std::to_string(srv.port()) + "/" + path;
    }

    struct Case {
        std::string path;
        std::string command;  // {url} and {path} are filled in
        int exit;
        // Standard output and standard error together, compared whole, so an unexpected warning
        // from the client fails the case.
        std::string out;
    };
    void expectRuns(const char *program, const std::vector<Case> &cases) {
        if (!installed(program)) GTEST_SKIP() << program << " is not installed";
        for (const Case &c : cases) {
            std::string command = c.command;
            // Filled in on a copy of the command. The single quotes keep the shell from
            // interpreting the address, and the inserted text holds no placeholder, so the loop
            // ends.
            for (size_t at; (at = command.find("{url}")) != std::string::npos;)
                command.replace(at, 5, "'" + url(c.path) + "'");
            // The slash is added here, so an empty path becomes '/', the request for the server's
            // root.
            for (size_t at; (at = command.find("{path}")) != std::string::npos;)
                command.replace(at, 6, "'/" + c.path + "'");
            SCOPED_TRACE(command);
            Ran r = run(command);
            EXPECT_EQ(c.exit, r.exit) << r.out;
            EXPECT_EQ(c.out, r.out);
        }
    }
    MorvaServer srv;
};

const char kSetup[] = "comedi_modprobe/-v/boardA";
const char kUnknown[] = "comedi_nothing/0";
const char kNotSupported[] =
    "server: function comedi_nothing is not supported by this server or does not exist.";

TEST_F(HttpClients, Curl) {
    // The code is printed right after the body, so "1\n\nInvalid argument" with a 422 reads
    // "1\n\nInvalid argument[422]", and a 204, which has no body, is just "[204]".
    const std::string codes = "curl -sS -w '[%{http_code}]' {url}";
    // With -f curl turns a code of 400 or more into exit 22 and drops the body; without -S it
    // prints no error either, hence the empty output.
    expectRuns("curl", {
        {"comedi_data_read/0/0/3/0", "curl -sSf {url}", 0, "0\n\n32768"},
        {"comedi_data_read/0/0/99/0", "curl -sf {url}", 22, ""},
        {"comedi_data_read/0/0/99/0", codes, 0, "1\n\nInvalid argument[422]"},
        {kUnknown, codes, 0, std::string("1\n\n") + kNotSupported + "[404]"},
        {"comedi_close/0", codes, 0, "[204]"},
        {kSetup, codes, 0, "0\n\nloading -v modA\nnote\nDriver modA configured.[200]"},
    });
}

// The script takes host, port and path separately, so these commands use {path}; it prints the
// body quoted, with its line ends escaped.
TEST_F(HttpClients, NodeStrictParser) {
    const std::string get = "node " CLIENTS_DIR "/node_get.js 127.0.0.1 " +
                            std::to_string(srv.port()) + " {path}";
    expectRuns("node", {
        {"comedi_data_read/0/0/3/0", get, 0, "200 \"0\\n\\n32768\"\n"},
        {"comedi_data_read/0/0/99/0", get, 0, "422 \"1\\n\\nInvalid argument\"\n"},
        {kUnknown, get, 0, "404 \"1\\n\\n" + std::string(kNotSupported) + "\"\n"},
        {"comedi_close/0", get, 0, "204 \"\"\n"},
        {"", get, 0,
         "400 \"1\\n\\nmorva: invalid string. Try '<IP>/comedi_function/par1/par2/par3...'\"\n"},
        {kSetup, get, 0, "200 \"0\\n\\nloading -v modA\\nnote\\nDriver modA configured.\"\n"},
    });
}

// urllib raises HTTPError for the 422 and the 404; the script prints it with the body and still
// exits with 0.
TEST_F(HttpClients, PythonUrllib) {
    const std::string get = "/usr/bin/python3 " CLIENTS_DIR "/urllib_get.py {url}";
    expectRuns("/usr/bin/python3", {
        {"comedi_data_read/0/0/3/0", get, 0, "200 b'0\\n\\n32768'\n"},
        {"comedi_data_read/0/0/99/0", get, 0, "HTTPError 422 b'1\\n\\nInvalid argument'\n"},
        {kUnknown, get, 0, "HTTPError 404 b'1\\n\\n" + std::string(kNotSupported) + "'\n"},
        {kSetup, get, 0, "200 b'0\\n\\nloading -v modA\\nnote\\nDriver modA configured.'\n"},
    });
}

TEST_F(HttpClients, ScilabHttpGet) {
    // The address reaches the script through the environment, set for this one command.
    const std::string get =
        "MORVA_URL={url} scilab-cli -nb -nwni -quit -f " CLIENTS_DIR "/http_get.sce";
    expectRuns("scilab-cli", {
        {"comedi_data_read/0/0/3/0", get, 0, "200 0\\n\\n32768\n"},
        {"comedi_data_read/0/0/99/0", get, 0, "422 1\\n\\nInvalid argument\n"},
        {kSetup, get, 0, "200 0\\n\\nloading -v modA\\nnote\\nDriver modA configured.\n"},
    });
}

// An unknown function is a 404 to wget, which then does not try again.
TEST_F(HttpClients, WgetDoesNotRetry) {
    srv.waitIdle();  // the console is written in batches
    // The comedi_open of SetUp has already left its line, so only the difference counts.
    int before = morvatest::countOf(srv.console(), "Abrindo socket secundario");
    // wget exits with 8 when the server answers with an error code; 20 tries are allowed, so a
    // single connection shows that it took the 404 as final.
    expectRuns("wget", {
        {kUnknown, "wget -q -O - --tries=20 --retry-connrefused {url}", 8, ""},
        {"comedi_data_read/0/0/3/0", "wget -q -O - {url}", 0, "0\n\n32768"},
    });
    srv.waitIdle();
    // One connection for each of the two cases; a retry would add another.
    EXPECT_EQ(before + 2, morvatest::countOf(srv.console(), "Abrindo socket secundario"));
}

}  // namespace
