// Leaving root: the user of --user, the file system identity of the server's files, and the drop
// of every privilege of the network-facing process.
#include "privileges.h"

#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "console.h"

namespace {

struct UserIds {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;  // supplementary groups, the primary one among them
};

UserIds target;                 // the user of filesAsUser
std::vector<gid_t> rootGroups;  // the process's groups before filesAsUser

bool lookUp(const std::string &name, UserIds &ids, std::string &why) {
    errno = 0;
    struct passwd *pw = getpwnam(name.c_str());
    if (pw == nullptr) {
        why =
            "no such user '" + name + "'" + (errno != 0 ? std::string(": ") + strerror(errno) : "");
        return false;
    }
    if (pw->pw_uid == 0) {
        why = "user '" + name + "' is root (uid 0): name an unprivileged user";
        return false;
    }
    ids.name = name;
    ids.uid = pw->pw_uid;
    ids.gid = pw->pw_gid;
    int count = 16;
    ids.groups.assign(static_cast<size_t>(count), 0);
    // getgrouplist says how many there are when the room was too small.
    if (getgrouplist(name.c_str(), ids.gid, ids.groups.data(), &count) == -1) {
        ids.groups.assign(static_cast<size_t>(count), 0);
        if (getgrouplist(name.c_str(), ids.gid, ids.groups.data(), &count) == -1) {
            why = "the groups of user '" + name + "' cannot be read";
            return false;
        }
    }
    ids.groups.resize(static_cast<size_t>(count));
    return true;
}

bool fail(const char *step) {
    int err = errno;
    printError("morva: --user %s: %s: %s\n", target.name.c_str(), step, strerror(err));
    return false;
}

// All three sets (effective, permitted, inheritable) of both 32-bit halves emptied.
bool clearCapabilitySets() {
    struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct data[2] = {};
    return syscall(SYS_capset, &header, data) == 0;
}

bool capabilitySetsEmpty() {
    struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0) return false;
    for (const auto &half : data)
        if (half.effective != 0 || half.permitted != 0 || half.inheritable != 0) return false;
    return true;
}

// While still root: nothing in the bounding set, so that no program executed later can gain a
// capability back, and nothing ambient.
bool emptyBoundingAndAmbient() {
    if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL)
        return false;
    for (int cap = 0; prctl(PR_CAPBSET_READ, cap, 0, 0, 0) >= 0; ++cap)
        if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) return false;
    return true;
}

bool boundingAndAmbientEmpty() {
    for (int cap = 0;; ++cap) {
        int inBounding = prctl(PR_CAPBSET_READ, cap, 0, 0, 0);
        if (inBounding < 0) return true;  // past the last capability the kernel knows
        int ambient = prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, cap, 0, 0);
        if (inBounding != 0 || ambient > 0) return false;
    }
}

bool idsAreTheUsers() {
    uid_t ruid, euid, suid;
    gid_t rgid, egid, sgid;
    if (getresuid(&ruid, &euid, &suid) != 0 || getresgid(&rgid, &egid, &sgid) != 0) return false;
    return ruid == target.uid && euid == target.uid && suid == target.uid && rgid == target.gid &&
           egid == target.gid && sgid == target.gid &&
           setfsuid(static_cast<uid_t>(-1)) == static_cast<int>(target.uid);
}

}  // namespace

bool userUsable(const std::string &name, std::string &why) {
    UserIds ids;
    return lookUp(name, ids, why);
}

bool filesAsUser(const std::string &name) {
    std::string why;
    if (!lookUp(name, target, why)) {
        printError("morva: --user: %s\n", why.c_str());
        return false;
    }
    int count = getgroups(0, nullptr);
    rootGroups.assign(static_cast<size_t>(count > 0 ? count : 0), 0);
    if (count > 0 && getgroups(count, rootGroups.data()) != count) return fail("getgroups");
    if (setgroups(target.groups.size(), target.groups.data()) != 0) return fail("setgroups");
    // setfsuid and setfsgid report the previous id, never an error: the result is read back.
    setfsgid(target.gid);
    setfsuid(target.uid);
    if (setfsgid(static_cast<gid_t>(-1)) != static_cast<int>(target.gid) ||
        setfsuid(static_cast<uid_t>(-1)) != static_cast<int>(target.uid)) {
        errno = EPERM;
        return fail("setfsuid");
    }
    return true;
}

void filesAsRoot() {
    setfsuid(0);
    setfsgid(0);
    if (setgroups(rootGroups.size(), rootGroups.data()) != 0) {
        // The helper then keeps the user's groups beside root's ids; it needs none of them.
    }
}

bool dropToUser() {
    if (!emptyBoundingAndAmbient()) return fail("emptying the capability bounding set");
    if (setgroups(target.groups.size(), target.groups.data()) != 0) return fail("setgroups");
    if (setresgid(target.gid, target.gid, target.gid) != 0) return fail("setresgid");
    if (setresuid(target.uid, target.uid, target.uid) != 0) return fail("setresuid");
    if (!clearCapabilitySets()) return fail("clearing the capability sets");
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return fail("PR_SET_NO_NEW_PRIVS");
    errno = EPERM;
    if (!idsAreTheUsers() || !capabilitySetsEmpty() || !boundingAndAmbientEmpty() ||
        prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) != 1 || setuid(0) == 0)
        return fail("privileges are still held after the drop");
    return true;
}

std::string userDescription() {
    return "user " + target.name + " (uid " + std::to_string(target.uid) + ", gid " +
           std::to_string(target.gid) + ")";
}
