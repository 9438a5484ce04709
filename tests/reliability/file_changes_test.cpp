// Changes made to "log.txt" and "debug.txt" between two requests, while the server keeps its
// handles on them open: the next request must behave as if it had opened both names anew.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include "morva_server.h"
#include "reliability_support.h"

using morvatest::countOf;
using morvatest::framed;
using morvatest::MorvaServer;
using morvatest::request;

namespace {

const char kMaxdata[] = "comedi_get_maxdata/0/0/0/";

std::string path(const MorvaServer &srv, const std::string &name) { return srv.dir() + "/" + name; }

void append(const std::string &file, const std::string &text) {
    std::ofstream(file, std::ios::binary | std::ios::app) << text;
}

// A few executed requests, so that both files are past their first opening and kept.
void serveSome(MorvaServer &srv) {
    ASSERT_EQ(framed('0', "Comedi input opened successfully"),
              srv.exchange(request("comedi_open/0/")));
    for (int i = 0; i < 3; ++i) ASSERT_EQ(framed('0', "65535"), srv.exchange(request(kMaxdata)));
    srv.waitIdle();  // the last reply's record is written once the reply has left
}

bool holdsChangeWatch(pid_t pid) {
    std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR *dir = opendir(fds.c_str());
    if (dir == nullptr) return false;
    bool found = false;
    for (struct dirent *e; !found && (e = readdir(dir)) != nullptr;) {
        char target[64] = {};
        std::string link = fds + "/" + e->d_name;
        found = readlink(link.c_str(), target, sizeof target - 1) > 0 &&
                std::string(target) == "anon_inode:inotify";
    }
    closedir(dir);
    return found;
}

bool onLocalFileSystem(const std::string &dir) {
    struct statfs fs;
    if (statfs(dir.c_str(), &fs) != 0) return false;
    return fs.f_type == EXT4_SUPER_MAGIC || fs.f_type == XFS_SUPER_MAGIC ||
           fs.f_type == BTRFS_SUPER_MAGIC || fs.f_type == TMPFS_MAGIC;
}

// Without the watch the cases below would pass by opening every time; this shows they test the
// kept handles where the file system allows them.
TEST(KeptFiles, OnALocalFileSystemTheServerWatchesInsteadOfReopening) {
    MorvaServer srv;
    if (!onLocalFileSystem(srv.dir())) GTEST_SKIP() << srv.dir() << " is not on a local file system";
    ASSERT_TRUE(srv.start()) << srv.errors();
    serveSome(srv);
    EXPECT_TRUE(holdsChangeWatch(srv.pid()));
}

struct Change {
    const char *what;
    std::function<void(MorvaServer &)> make;
};

// Whatever happened to "debug.txt", the next executed request leaves the file under that name
// empty; a file that only used to be under the name keeps what it holds.
TEST(KeptFiles, DebugFileIsEmptiedAfterAnyChange) {
    const Change changes[] = {
        {"appended through another descriptor",
         [](MorvaServer &srv) { append(path(srv, "debug.txt"), "written by someone\n"); }},
        {"written through a hard link",
         [](MorvaServer &srv) {
             ASSERT_EQ(0, link(path(srv, "debug.txt").c_str(), path(srv, "linked.txt").c_str()));
             append(path(srv, "linked.txt"), "through the link\n");
         }},
        {"replaced by another file",
         [](MorvaServer &srv) {
             srv.writeFile("next.txt", "the next file\n");
             ASSERT_EQ(0, rename(path(srv, "next.txt").c_str(), path(srv, "debug.txt").c_str()));
         }},
        {"replaced by a symbolic link",
         [](MorvaServer &srv) {
             srv.writeFile("target.txt", "behind the link\n");
             ASSERT_EQ(0, unlink(path(srv, "debug.txt").c_str()));
             ASSERT_EQ(0, symlink("target.txt", path(srv, "debug.txt").c_str()));
         }},
        {"renamed away and written",
         [](MorvaServer &srv) {
             ASSERT_EQ(0, rename(path(srv, "debug.txt").c_str(), path(srv, "old.txt").c_str()));
             append(path(srv, "old.txt"), "kept\n");
         }},
    };
    for (const Change &c : changes) {
        SCOPED_TRACE(c.what);
        MorvaServer srv;
        ASSERT_TRUE(srv.start()) << srv.errors();
        serveSome(srv);
        c.make(srv);
        EXPECT_EQ(framed('0', "65535"), srv.exchange(request(kMaxdata)));
        EXPECT_EQ("", srv.readFile("debug.txt"));
        struct stat st {};
        if (stat(path(srv, "linked.txt").c_str(), &st) == 0) {
            EXPECT_EQ(0, st.st_size);
        }
        if (stat(path(srv, "target.txt").c_str(), &st) == 0) {
            EXPECT_EQ(0, st.st_size);
        }
        if (stat(path(srv, "old.txt").c_str(), &st) == 0) {
            EXPECT_EQ("kept\n", srv.readFile("old.txt"));
        }

        // Written again directly, behind the name: emptied again.
        append(path(srv, "debug.txt"), "once more\n");
        EXPECT_EQ(framed('0', "65535"), srv.exchange(request(kMaxdata)));
        EXPECT_EQ("", srv.readFile("debug.txt"));
        EXPECT_EQ(-1, srv.waitExit(0));
    }
}

// Both records of a request go to whatever file the name "log.txt" leads to when the request
// comes.
TEST(KeptFiles, RecordsFollowTheNameOfTheTrafficLog) {
    const Change changes[] = {
        {"replaced by a symbolic link",
         [](MorvaServer &srv) {
             srv.writeFile("target.txt", "");
             ASSERT_EQ(0, rename(path(srv, "log.txt").c_str(), path(srv, "old-log.txt").c_str()));
             ASSERT_EQ(0, symlink("target.txt", path(srv, "log.txt").c_str()));
         }},
        // The name leads through a link in another directory, which is switched to another
        // file there: nothing that a watch on this directory or on the old file sees.
        {"a chain of links switched elsewhere",
         [](MorvaServer &srv) {
             ASSERT_EQ(0, symlink("b.log", path(srv, "elsewhere/next").c_str()));
             ASSERT_EQ(0, rename(path(srv, "elsewhere/next").c_str(),
                                 path(srv, "elsewhere/current").c_str()));
         }},
    };
    for (const Change &c : changes) {
        SCOPED_TRACE(c.what);
        MorvaServer srv;
        bool linkedFromStart = std::string(c.what).find("chain") != std::string::npos;
        if (linkedFromStart) {
            ASSERT_EQ(0, mkdir(path(srv, "elsewhere").c_str(), 0755));
            std::ofstream(path(srv, "elsewhere/a.log")) << "";
            std::ofstream(path(srv, "elsewhere/b.log")) << "";
            srv.handOver("elsewhere/a.log");
            srv.handOver("elsewhere/b.log");
            ASSERT_EQ(0, symlink("a.log", path(srv, "elsewhere/current").c_str()));
            ASSERT_EQ(0, symlink("elsewhere/current", path(srv, "log.txt").c_str()));
        }
        ASSERT_TRUE(srv.start()) << srv.errors();
        serveSome(srv);
        c.make(srv);
        EXPECT_EQ(framed('0', "65535"), srv.exchange(request(kMaxdata)));

        std::string now = srv.readFile(linkedFromStart ? "elsewhere/b.log" : "target.txt");
        EXPECT_EQ(1, countOf(now, "IN~")) << now;
        EXPECT_EQ(1, countOf(now, "OUT~")) << now;
        std::string before = srv.readFile(linkedFromStart ? "elsewhere/a.log" : "old-log.txt");
        EXPECT_EQ(4, countOf(before, "IN~")) << before;
        EXPECT_EQ(4, countOf(before, "OUT~")) << before;
    }
}

// A set-up program runs while the request is served; what it does to the log before the reply
// is written decides where the OUT record goes.
TEST(KeptFiles, ChangesMadeByASetUpProgramAreSeenByItsReply) {
    MorvaServer srv;
    srv.writeFile("comedi-driver.conf", "boardA:modA:modelA\n");
    srv.writeFile("rotate.sh", "#!/bin/sh\nmv log.txt rotated.txt\nexit 0\n", 0755);
    srv.args = {"--simulate", "--comedi-config", srv.dir() + "/rotate.sh"};
    ASSERT_TRUE(srv.start()) << srv.errors();
    serveSome(srv);
    EXPECT_EQ(framed('0', "Device modelA configured."),
              srv.exchange(request("comedi_config/-v/0/boardA/")));
    std::string now = srv.readFile("log.txt");
    EXPECT_EQ(0, countOf(now, "IN~")) << now;
    EXPECT_EQ(1, countOf(now, "OUT~")) << now;
    EXPECT_EQ(5, countOf(srv.readFile("rotated.txt"), "IN~"));
}

// More changes than the watch queues: the lost ones may have been anything, so the next request
// opens the names again and finds the replaced log.
TEST(KeptFiles, AnOverflowingChangeQueueDropsTheKeptHandles) {
    long queued = 0;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queued;
    if (queued <= 0 || queued > 100000) GTEST_SKIP() << "event queue of " << queued;
    MorvaServer srv;
    ASSERT_TRUE(srv.start()) << srv.errors();
    serveSome(srv);
    std::string scratch = path(srv, "scratch");
    for (long i = 0; i <= queued; ++i) {
        int fd = open(scratch.c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        close(fd);
        ASSERT_EQ(0, unlink(scratch.c_str()));
    }
    ASSERT_EQ(0, rename(path(srv, "log.txt").c_str(), path(srv, "old-log.txt").c_str()));
    srv.writeFile("log.txt", "");
    EXPECT_EQ(framed('0', "65535"), srv.exchange(request(kMaxdata)));
    EXPECT_EQ(1, countOf(srv.readFile("log.txt"), "OUT~"));
    EXPECT_EQ(4, countOf(srv.readFile("old-log.txt"), "OUT~"));
}

// A working directory that can no longer be searched fails the next opening of either name.
TEST(KeptFiles, UnsearchableWorkingDirectoryEndsTheServerAtTheNextRequest) {
    MorvaServer srv;
    reliability::runUnprivileged(srv);
    ASSERT_TRUE(srv.start()) << srv.errors();
    serveSome(srv);
    struct stat st {};
    ASSERT_EQ(0, stat(srv.dir().c_str(), &st));
    ASSERT_EQ(0, chmod(srv.dir().c_str(), 0600));
    std::string reply = srv.exchange(request(kMaxdata));
    int status = srv.waitExit(5000);
    ASSERT_EQ(0, chmod(srv.dir().c_str(), st.st_mode & 07777));
    EXPECT_EQ("", reply);
    EXPECT_EQ(13, status);
    EXPECT_EQ("Permission denied: server debug file failure: debug.txt.\n", srv.errors());
}

// An immutable log refuses writes through an open handle as well as a new opening: the reply
// writer ends the server before the reply, as when the name cannot be opened.
TEST(KeptFiles, ImmutableTrafficLogEndsTheServerBeforeTheReply) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a file immutable";
    MorvaServer srv;
    ASSERT_TRUE(srv.start()) << srv.errors();
    serveSome(srv);
    std::string log = path(srv, "log.txt");
    if (system(("chattr +i '" + log + "' 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "the file system has no immutable files";
    std::string reply = srv.exchange(request(kMaxdata));
    int status = srv.waitExit(5000);
    EXPECT_EQ(0, system(("chattr -i '" + log + "'").c_str()));
    EXPECT_EQ("", reply);
    EXPECT_EQ(13, status);
    // The IN record could not be written either; that is reported, and the server went on.
    EXPECT_NE(std::string::npos,
              srv.errors().find("Operation not permitted: server log file failure: log.txt.\n"))
        << srv.errors();
    EXPECT_NE(std::string::npos, srv.console().find("Erro no log.txt\n"));
}

}  // namespace
