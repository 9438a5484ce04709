// The deliverables as built and as installed: the object modules define the names they are
// delivered for, with the same code as the program or library that contains them; the plug-ins
// depend on nothing but the C and C++ runtimes; an install lays everything out.
#include <elf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "morva_server.h"

namespace {

std::string capture(const std::string &command) {
    std::string out;
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, n);
    pclose(pipe);
    return out;
}

using morvatest::slurp;

bool exists(const std::string &path) {
    return std::ifstream(path).good();
}

struct Symbol {
    char type = '?';
    long size = -1;
};

// Defined symbols of an ELF file by plain name (C++ names without their parameter list).
// dynamic: the exported table only.
const std::map<std::string, Symbol> &definedSymbols(const std::string &path, bool dynamic = false) {
    static std::map<std::string, std::map<std::string, Symbol>> cache;
    const std::string key = (dynamic ? "D:" : "A:") + path;
    auto cached = cache.find(key);
    if (cached != cache.end()) return cached->second;
    std::map<std::string, Symbol> &symbols = cache[key];
    std::istringstream lines(
        capture("nm -S -C --defined-only " + std::string(dynamic ? "-D " : "") + "'" + path + "'"));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::vector<std::string> f;
        std::string word;
        while (f.size() < 3 && fields >> word) f.push_back(word);
        std::string name;
        std::getline(fields, name);
        Symbol sym;
        if (f.size() == 3 && f[2].size() == 1) {  // address, size, type, name
            sym.size = std::stol(f[1], nullptr, 16);
            sym.type = f[2][0];
            name = name.substr(name.find_first_not_of(' '));
        } else if (f.size() == 3 && f[1].size() == 1) {  // address, type, name: no size
            sym.type = f[1][0];
            name = f[2] + name;
        } else {
            continue;
        }
        if (name.find("[clone ") != std::string::npos) continue;  // split-off part of a function
        symbols[name.substr(0, name.find('('))] = sym;
    }
    return symbols;
}

int elfType(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    Elf64_Ehdr header{};
    in.read(reinterpret_cast<char *>(&header), sizeof header);
    if (!in || std::string(reinterpret_cast<char *>(header.e_ident), 4) != ELFMAG) return -1;
    return header.e_type;
}

struct ObjectModule {
    const char *name;    // installed as <name>.o
    const char *object;  // the object in the build tree
    std::vector<std::string> names;
    const char *container;  // the program or library linked from the same object, if any
};
void PrintTo(const ObjectModule &c, std::ostream *os) { *os << c.name; }

const std::vector<ObjectModule> &objectModules() {
    static const std::vector<ObjectModule> modules = {
        {"executor", OBJ_EXECUTOR, {"execComedi", "nullDev"}, MORVA_PROGRAM},
        {"listener", OBJ_LISTENER, {"getLocalSocket"}, MORVA_PROGRAM},
        {"reader", OBJ_READER, {"getClientData"}, MORVA_PROGRAM},
        {"address", OBJ_ADDRESS, {"getInAddr"}, MORVA_PROGRAM},
        {"connection", OBJ_CONNECTION, {"connectToServer"}, QUESTA_LIBRARY},
        {"confboard", OBJ_CONFBOARD, {"confboard"}, QUESTA_LIBRARY},
        {"block_phys", OBJ_BLOCK_PHYS, {"comedi_net_an_in"}, TARNEL_LIBRARY},
        {"block_raw", OBJ_BLOCK_RAW, {"comedi_net_an_in", "getNumData"}, nullptr},
        {"gateway_table", OBJ_GATEWAY_TABLE, {"libsorrel_", "Tab"}, SORREL_LIBRARY},
        {"strip_beg_space", OBJ_STRIP_BEG, {"stripBegSpace"}, nullptr},
        {"strip_end_space", OBJ_STRIP_END, {"stripEndSpace"}, nullptr},
    };
    return modules;
}

class ObjectModules : public testing::TestWithParam<ObjectModule> {};

TEST_P(ObjectModules, DefineTheirNamesWithTheCodeOfTheirContainer) {
    const ObjectModule &m = GetParam();
    ASSERT_EQ(elfType(m.object), ET_REL) << m.object << " is not a relocatable object";
    const auto &inObject = definedSymbols(m.object);
    const std::map<std::string, Symbol> none;
    const auto &inContainer = m.container ? definedSymbols(m.container) : none;
    for (const std::string &name : m.names) {
        auto sym = inObject.find(name);
        ASSERT_NE(sym, inObject.end()) << m.name << " does not define " << name;
        EXPECT_TRUE(isupper(sym->second.type)) << name << " is local to " << m.name;
        EXPECT_GT(sym->second.size, 0) << name;
        if (m.container == nullptr) continue;
        auto linked = inContainer.find(name);
        ASSERT_NE(linked, inContainer.end()) << m.container << " lacks " << name;
        EXPECT_EQ(linked->second.size, sym->second.size)
            << name << " differs between " << m.name << " and " << m.container;
    }
}

INSTANTIATE_TEST_SUITE_P(Layout, ObjectModules, testing::ValuesIn(objectModules()),
                         [](const testing::TestParamInfo<ObjectModule> &param) {
                             return std::string(param.param.name);
                         });

// Exported names of the shared libraries, the program's presence, and what the plug-ins record
// as their dependencies: nothing of the client library or of the scripting host.
// The libraries loaded into a host program never end it: none of them even refers to a routine
// that ends the process or raises a signal, nor to the C++ runtime's throwing helpers (which
// abort where exceptions are off).
TEST(Deliverables, LibrariesCannotEndTheirHost) {
    const std::set<std::string> enders = {"exit",  "_exit", "_Exit",       "quick_exit", "abort",
                                          "raise", "kill",  "pthread_kill", "tgkill",    "signal"};
    for (const char *library : {QUESTA_LIBRARY, TARNEL_LIBRARY, TARNEL_RAW_LIBRARY,
                                SORREL_LIBRARY}) {
        std::istringstream lines(capture(std::string("nm -D -u --format=posix '") + library + "'"));
        int imported = 0;
        for (std::string line; std::getline(lines, line); ++imported) {
            std::string name = line.substr(0, line.find_first_of(" @"));
            EXPECT_EQ(enders.count(name), 0u) << library << " imports " << name;
            EXPECT_NE(name.rfind("_ZSt", 0) == 0 && name.find("__throw_") != std::string::npos,
                      true)
                << library << " imports " << name;
            EXPECT_NE(name, "_ZSt9terminatev") << library;
        }
        EXPECT_GT(imported, 0) << library;
    }
}

TEST(Deliverables, ProgramAndLibraries) {
    const int programType = elfType(MORVA_PROGRAM);
    EXPECT_TRUE(programType == ET_EXEC || programType == ET_DYN) << programType;
    EXPECT_NE(capture(std::string("'") + MORVA_PROGRAM + "' --version"), "");

    const std::map<std::string, std::vector<std::string>> exports = {
        {QUESTA_LIBRARY,
         {"connectToServer", "clientSender", "clientReceiver", "checkCmdStatus", "getInAddr",
          "remoteComediOpen", "remoteComediGetMaxdata", "remoteComediGetRange",
          "remoteComediDataRead", "remoteComediToPhys", "remoteModprobe", "remoteComediConfig",
          "confboard", "questaConfboard", "questaSetTimeout"}},
        {TARNEL_LIBRARY, {"comedi_net_an_in"}},
        {SORREL_LIBRARY, {"libsorrel_"}},
    };
    for (const auto &[library, names] : exports) {
        EXPECT_EQ(elfType(library), ET_DYN) << library;
        const auto &exported = definedSymbols(library, true);
        for (const std::string &name : names) {
            auto sym = exported.find(name);
            EXPECT_TRUE(sym != exported.end() && sym->second.type == 'T')
                << library << " does not export " << name;
        }
    }

    // libsorrel exports its entry only: the interface function and the table stay inside.
    for (const auto &[name, sym] : definedSymbols(SORREL_LIBRARY, true)) {
        if (sym.type == 'T' || sym.type == 'D' || sym.type == 'B' || sym.type == 'R') {
            EXPECT_EQ(name, "libsorrel_") << "libsorrel exports " << name;
        }
    }

    const std::set<std::string> runtimes = {"libc.so.6", "libstdc++.so.6", "libm.so.6",
                                            "libgcc_s.so.1"};
    for (const char *plugin : {TARNEL_LIBRARY, SORREL_LIBRARY}) {
        std::istringstream lines(capture(std::string("readelf -d '") + plugin + "'"));
        std::string line;
        int needed = 0;
        while (std::getline(lines, line)) {
            if (line.find("(NEEDED)") == std::string::npos) continue;
            const size_t open = line.find('['), close = line.find(']');
            ASSERT_NE(open, std::string::npos) << line;
            const std::string lib = line.substr(open + 1, close - open - 1);
            EXPECT_TRUE(runtimes.count(lib)) << plugin << " depends on " << lib;
            ++needed;
        }
        EXPECT_GT(needed, 0) << plugin;
    }
}

// Runs `cmake --install` of this build tree into a fresh prefix.
class Install : public testing::Test {
   protected:
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/morva-install-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        prefix_ = tmpl;
        const std::string command = std::string("'") + CMAKE_COMMAND + "' --install '" + BUILD_DIR +
                                    "' --prefix '" + prefix_ + "' >'" + prefix_ +
                                    "/.install.log' 2>&1";
        const int status = system(command.c_str());
        installed_ = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    static void TearDownTestSuite() {
        if (!prefix_.empty()) {
            const int rc = system(("rm -rf '" + prefix_ + "'").c_str());
            (void)rc;
        }
    }
    void SetUp() override { ASSERT_TRUE(installed_) << slurp(prefix_ + "/.install.log"); }
    static std::string at(const std::string &relative) { return prefix_ + "/" + relative; }

    static std::string prefix_;
    static bool installed_;
};
std::string Install::prefix_;
bool Install::installed_ = false;

TEST_F(Install, ServerWithManPageAndServiceUnit) {
    const std::string morva = at(INSTALL_BINDIR "/morva");
    ASSERT_TRUE(exists(morva));
    EXPECT_EQ(capture("'" + morva + "' --version"), "morva " MORVA_VERSION "\n");

    // The man page documents every option the program offers.
    const std::string page = slurp(at(INSTALL_MANDIR "/man8/morva.8"));
    ASSERT_FALSE(page.empty());
    std::istringstream help(capture("'" + morva + "' --help"));
    std::string word;
    int options = 0;
    while (help >> word) {
        if (word.rfind("--", 0) != 0) continue;
        ++options;
        std::string escaped;
        for (char c : word) escaped += (c == '-') ? std::string("\\-") : std::string(1, c);
        EXPECT_NE(page.find(escaped), std::string::npos) << word << " missing";
    }
    EXPECT_GE(options, 6);
    EXPECT_EQ(capture("groff -man -Tutf8 -ww '" + at(INSTALL_MANDIR "/man8/morva.8") +
                      "' 2>&1 >/dev/null"),
              "");

    // The unit runs the server of this installation with its configuration file, whatever
    // prefix it was installed under, as the user morva with a helper that keeps root.
    const std::string unit = slurp(at(INSTALL_DATADIR "/morva/morva.service"));
    EXPECT_NE(unit.find("\nExecStart=" + at(INSTALL_BINDIR "/morva") + " --config " +
                        at(INSTALL_SYSCONFDIR "/morva/morva.conf") + " --user morva\n"),
              std::string::npos)
        << unit;
    EXPECT_EQ(unit.find("\nUser="), std::string::npos) << unit;
    // The example configuration file is installed, is one the server takes, and names the
    // comedi_config found when the build was configured.
    const std::string conf = at(INSTALL_SYSCONFDIR "/morva/morva.conf");
    ASSERT_TRUE(exists(conf));
    EXPECT_EQ(capture("'" + morva + "' --config '" + conf + "' --check-config >/dev/null 2>&1; echo $?"),
              "0\n");
    EXPECT_NE(slurp(conf).find("\ncomedi-config = " MORVA_COMEDI_CONFIG "\n"), std::string::npos);
    EXPECT_NE(unit.find("\nWorkingDirectory="), std::string::npos);
    EXPECT_TRUE(exists(MORVA_COMEDI_CONFIG) || std::string(MORVA_COMEDI_CONFIG) ==
                                                   "/usr/sbin/comedi_config");
    // An example driver table to start from.
    EXPECT_NE(slurp(at(INSTALL_DATADIR "/morva/comedi-driver.conf")).find(':'), std::string::npos);
}

// The installed unit is one systemd takes, and its sandbox stays where it was measured:
// "systemd-analyze security" rates it 3.1 ("OK"; the unit as it was, with User=root, 9.2).
TEST_F(Install, ServiceUnitIsHardened) {
    if (system("command -v systemd-analyze >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no systemd-analyze";
    const std::string unit = at(INSTALL_DATADIR "/morva/morva.service");
    EXPECT_EQ(capture("systemd-analyze verify --man=no '" + unit + "' 2>&1"), "");
    const std::string report =
        capture("systemd-analyze security --offline=yes --no-pager '" + unit + "' 2>&1");
    const std::string mark = "Overall exposure level for morva.service: ";
    size_t found = report.find(mark);
    ASSERT_NE(found, std::string::npos) << report;
    EXPECT_LE(std::stod(report.substr(found + mark.size())), 3.1) << report;
}

TEST_F(Install, CommandLineClientWithManPage) {
    const std::string page = at(INSTALL_MANDIR "/man1/morva-call.1");
    ASSERT_TRUE(exists(page));
    EXPECT_EQ(capture("groff -man -Tutf8 -ww '" + page + "' 2>&1 >/dev/null"), "");
    const std::string text = slurp(page);
    for (const char *option : {"\\-\\-timeout", "\\-\\-help", "\\-\\-version", "QUESTA_QUIET",
                               "QUESTA_TIMEOUT_MS"})
        EXPECT_NE(text.find(option), std::string::npos) << option;
    // An unknown option is refused with status 2; --timeout is known.
    const std::string call = "'" + at(INSTALL_BINDIR "/morva-call") + "'";
    EXPECT_EQ(system((call + " --timeout 0.2 127.0.0.1:1 comedi_open 0 2>/dev/null").c_str()) >> 8,
              3);
    EXPECT_EQ(system((call + " --timeout 0 h f 2>/dev/null").c_str()) >> 8, 2);
}

TEST_F(Install, LibrariesWithHeaderAndPkgConfig) {
    EXPECT_EQ(elfType(at(INSTALL_LIBDIR "/libquesta.so")), ET_DYN);
    // The plug-ins, opened by path from the Scilab loader, stay out of the linker's directory.
    for (const char *lib : {"libtarnel.so", "libtarnel_raw.so", "libsorrel.so", "libmorva_blocks.so"}) {
        EXPECT_EQ(elfType(at(std::string(INSTALL_PLUGINDIR "/") + lib)), ET_DYN) << lib;
        EXPECT_FALSE(exists(at(std::string(INSTALL_LIBDIR "/") + lib))) << lib;
    }
    EXPECT_NE(slurp(at(INSTALL_INCLUDEDIR "/questa.h")).find("confboard("), std::string::npos);
    EXPECT_NE(slurp(at(INSTALL_INCLUDEDIR "/strip_space.h")).find("stripEndSpace("),
              std::string::npos);
    const std::string libs = capture("PKG_CONFIG_PATH='" + at(INSTALL_LIBDIR "/pkgconfig") +
                                     "' pkg-config --libs questa");
    EXPECT_NE(libs.find("-lquesta"), std::string::npos) << libs;
}

TEST_F(Install, ObjectModulesAreTheBuiltObjects) {
    for (const ObjectModule &m : objectModules()) {
        const std::string installed =
            at(std::string(INSTALL_LIBDIR "/morva/objects/") + m.name + ".o");
        ASSERT_TRUE(exists(installed)) << installed;
        EXPECT_TRUE(slurp(installed) == slurp(m.object))
            << installed << " differs from " << m.object;
    }
}

// The last step of the install says how programs find libquesta in a directory the dynamic
// linker does not search.
TEST_F(Install, SaysHowProgramsFindTheLibrary) {
    EXPECT_NE(slurp(at(".install.log")).find("LD_LIBRARY_PATH=" + at(INSTALL_LIBDIR)),
              std::string::npos)
        << slurp(at(".install.log"));
}

// The installed loader finds the installed libraries by itself: confbd is defined and runs
// (with nothing listening on its port, it returns two empty strings).
TEST_F(Install, ScilabLoaderRegistersConfbd) {
    const std::string dir = at(INSTALL_DATADIR "/morva/scilab/");
    ASSERT_TRUE(exists(dir + SCILAB_LOADER));
    ASSERT_TRUE(exists(dir + SCILAB_BLOCK_INTERFACE));
    std::ofstream(at("script.sce"))
        << "exec(\"" << dir + SCILAB_LOADER << "\", -1);\n"
        << "[m, c] = confbd(\"127.0.0.1:1\", \"boardA\", \"0\", \" \", \" \");\n"
        << "mputl(msprintf(\"[%s][%s]%d\", m, c, isdef(\"COMEDI_NET_AN_IN\")), \""
        << at("result.txt") << "\");\n"
        // The block family, its palette with the installed icons, and the script functions.
        << "try; morva_read(\"127.0.0.1:1\", 0, 0, 0); catch; e = lasterror(); end\n"
        << "mputl([strcat(morva_daq_palette.blockNames, \" \"); "
           "string(isdef(\"MORVA_AO\")); part(e, 1:35)], \""
        << at("family.txt") << "\");\n";
    const std::string command = "timeout 120 scilab-cli -nb -nwni -quit -f '" + at("script.sce") +
                                "' >'" + at("scilab.log") + "' 2>&1";
    const int status = system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << slurp(at("scilab.log"));
    EXPECT_EQ(slurp(at("result.txt")), "[][]1\n");
    EXPECT_EQ(slurp(at("family.txt")),
              "MORVA_AI MORVA_AO MORVA_DI MORVA_DO COMEDI_NET_AN_IN\nT\nmorva_read: no reply from 127.0.0.1\n");
}

// The install step decides where the configuration and the libraries go from the prefix given
// when installing, not the one of the configure step: under /usr the configuration is in /etc and
// the libraries in the multiarch directory. DESTDIR stages the install, as a package build does.
TEST(InstallUnderUsr, ConfigurationInEtcLibrariesInMultiarchDirectory) {
    ASSERT_STRNE(LIBRARY_ARCHITECTURE, "") << "not a multiarch system";
    char tmpl[] = "/tmp/morva-destdir-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string root = tmpl;
    const std::string log = root + ".log";
    const int status = system(("DESTDIR='" + root + "' '" CMAKE_COMMAND "' --install '" BUILD_DIR
                               "' --prefix /usr >'" + log + "' 2>&1").c_str());
    const std::string output = slurp(log);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;

    const std::string multiarch = std::string("/usr/lib/") + LIBRARY_ARCHITECTURE;
    EXPECT_TRUE(exists(root + "/etc/morva/morva.conf"));
    EXPECT_FALSE(exists(root + "/usr/etc/morva/morva.conf"));
    EXPECT_EQ(elfType(root + multiarch + "/libquesta.so.1"), ET_DYN);
    EXPECT_FALSE(exists(root + "/usr/lib/libquesta.so.1"));
    EXPECT_NE(slurp(root + multiarch + "/pkgconfig/questa.pc").find("-lquesta"), std::string::npos);
    EXPECT_EQ(elfType(root + multiarch + "/morva/libtarnel.so"), ET_DYN);
    const std::string unit = slurp(root + "/usr/share/morva/morva.service");
    EXPECT_NE(unit.find("\nExecStart=/usr/bin/morva --config /etc/morva/morva.conf --user morva\n"),
              std::string::npos)
        << unit;
    EXPECT_TRUE(exists(root + "/usr/lib/python3/dist-packages/morva/__init__.py"));
    // A staged install leaves ldconfig to the package.
    EXPECT_EQ(output.find("ldconfig"), std::string::npos) << output;
    EXPECT_EQ(output.find("LD_LIBRARY_PATH"), std::string::npos) << output;

    EXPECT_EQ(system(("rm -rf '" + root + "' '" + log + "'").c_str()), 0);
}

// The install's ldconfig step on its own, with a stand-in ldconfig that lists the directories it
// is told to and records being run: it runs ldconfig for a directory the dynamic linker searches,
// says what to do when that fails, explains LD_LIBRARY_PATH for any other directory, and does
// nothing for a staged install or an install without the library (other components only).
TEST(InstallLdconfigStep, RunsOrSaysWhatToDo) {
    char tmpl[] = "/tmp/morva-ldconfig-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::string prefix = dir + "/prefix", libdir = prefix + "/lib/arch";
    ASSERT_EQ(system(("mkdir -p '" + libdir + "'").c_str()), 0);
    const std::string fake = dir + "/ldconfig";
    std::ofstream(fake) << "#!/bin/sh\n"
                           "if [ \"$1\" = -v ]; then cat '" << dir << "/searched'; exit 0; fi\n"
                           "echo run >>'" << dir << "/runs'\n"
                           "[ -e '" << dir << "/fail' ] || exit 0\n"
                           "echo 'ldconfig: Permission denied' >&2; exit 1\n";
    ASSERT_EQ(chmod(fake.c_str(), 0755), 0);

    struct Case {
        const char *name;
        bool searched, fails, staged, library;
        const char *says;  // "" for nothing at all
        int runs;
    };
    const Case cases[] = {
        {"searched", true, false, false, true, "Ran ldconfig: libquesta in ", 1},
        {"searched, ldconfig refused", true, true, false, true, "run ldconfig as root", 1},
        {"not searched", false, false, false, true, "LD_LIBRARY_PATH=", 0},
        {"staged", true, false, true, true, "", 0},
        {"no library installed", true, false, false, false, "", 0},
    };
    for (const Case &c : cases) {
        if (c.library)
            std::ofstream(libdir + "/libquesta.so.1") << "";
        else
            unlink((libdir + "/libquesta.so.1").c_str());
        std::ofstream(dir + "/searched")
            << "/usr/lib: (from <builtin>:0)\n\tlibc.so.6 -> libc.so.6\n"
            << (c.searched ? prefix + "/lib/../lib/arch: (from x.conf:1)\n" : "");
        unlink((dir + "/runs").c_str());
        unlink((dir + "/fail").c_str());
        if (c.fails) std::ofstream(dir + "/fail") << "";
        const std::string output =
            capture(std::string(c.staged ? "DESTDIR=/tmp/staged " : "") + "'" CMAKE_COMMAND
                    "' -DCMAKE_INSTALL_PREFIX='" + prefix + "' -DMORVA_LDCONFIG_LIBDIR=lib/arch"
                    " -DMORVA_LDCONFIG='" + fake + "' -P '" LDCONFIG_STEP "' 2>&1");
        if (*c.says == '\0') {
            EXPECT_EQ(output, "") << c.name;
        } else {
            EXPECT_NE(output.find(c.says), std::string::npos) << c.name << ": " << output;
            EXPECT_NE(output.find(libdir), std::string::npos) << c.name << ": " << output;
        }
        const std::string runs = exists(dir + "/runs") ? slurp(dir + "/runs") : "";
        EXPECT_EQ(runs.size() / 4, static_cast<size_t>(c.runs)) << c.name;
    }
    EXPECT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
}

}  // namespace
