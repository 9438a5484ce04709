// Stand-in for the programs that the set-up commands run: records what it was given into
// fake-record.txt in its working directory, then behaves as fake-script.sh there says.
#include <dirent.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// Every open descriptor but the one that lists them, with what it refers to.
static std::string describeDescriptors() {
    std::string text;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr) return "fd listing failed\n";
    std::string own = std::to_string(dirfd(dir));
    for (struct dirent *entry; (entry = readdir(dir)) != nullptr;) {
        std::string name = entry->d_name;
        if (name == "." || name == ".." || name == own) continue;
        char target[PATH_MAX] = {};
        ssize_t n = readlink(("/proc/self/fd/" + name).c_str(), target, sizeof target - 1);
        std::string what = n < 0 ? "?" : std::string(target, static_cast<size_t>(n));
        // Socket and pipe inode numbers differ from run to run.
        if (what.rfind("socket:", 0) == 0) what = "socket";
        if (what.rfind("pipe:", 0) == 0) what = "pipe";
        text += "fd " + name + " -> " + what + "\n";
    }
    closedir(dir);
    return text;
}

int main(int argc, char *argv[]) {
    std::string record = "argc=" + std::to_string(argc) + "\n";
    for (int i = 0; i < argc; ++i) record += "argv[" + std::to_string(i) + "]=" + argv[i] + "\n";
    record += "uid=" + std::to_string(getuid()) + " euid=" + std::to_string(geteuid()) + "\n";
    record += describeDescriptors();
    FILE *out = fopen("fake-record.txt", "we");
    if (out == nullptr) return 99;
    fputs(record.c_str(), out);
    fclose(out);

    if (access("fake-script.sh", R_OK) != 0) return 0;
    std::vector<char *> shellArgs{const_cast<char *>("sh"), const_cast<char *>("fake-script.sh")};
    for (int i = 1; i < argc; ++i) shellArgs.push_back(argv[i]);
    shellArgs.push_back(nullptr);
    execv("/bin/sh", shellArgs.data());
    return 98;
}
