/*
 * Looks up the account to run as, then switches the process to it and reads the ids and groups
 * back to prove it. ResolveServiceUser must run first, as it fills the ids and the `drop` flag
 * that DropPrivileges acts on.
 */
#include "server/privileges.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace velk::server {
namespace {

// The supplementary groups that belong to `user`, its own group included.
std::vector<gid_t> GroupsOf(const ServiceUser& user) {
  std::vector<gid_t> groups(16);
  for (;;) {
    int count = static_cast<int>(groups.size());
    if (::getgrouplist(user.name.c_str(), user.gid, groups.data(), &count) >= 0) {
      groups.resize(static_cast<size_t>(count));
      return groups;
    }
    // A failed call may leave the needed number in `count`. Taking the larger of that and double
    // the size means the buffer grows each round: 16 places with 40 needed become 40.
    groups.resize(std::max(static_cast<size_t>(count), 2 * groups.size()));
  }
}

std::string Describe(const ServiceUser& user) { return "user " + user.name; }

}  // namespace

std::string ResolveServiceUser(const std::string& name, ServiceUser& user) {
  // Starts from the current ids, so an empty name or a failure leaves `drop` false.
  user = ServiceUser{};
  user.uid = ::geteuid();
  user.gid = ::getegid();
  if (name.empty()) return {};
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr) {
    return "user " + name + " does not exist";
  }
  if (::geteuid() != 0 && found->pw_uid != ::geteuid()) {
    return "user = " + name + " needs the server to start as root";
  }
  user.name = name;
  // Root that names a root account has nothing to give up, so `drop` stays false.
  user.drop = ::geteuid() == 0 && found->pw_uid != 0;
  user.uid = found->pw_uid;
  user.gid = found->pw_gid;
  return {};
}

std::string DropPrivileges(const ServiceUser& user) {
  if (!user.drop) return {};
  std::vector<gid_t> groups = GroupsOf(user);
  // Groups first: they can be set only while the process is still root.
  if (::setgroups(groups.size(), groups.data()) != 0) return "cannot set the groups of " + Describe(user);
  // The group id goes before the user id, because changing it needs the root rights that the next
  // step ends.
  if (::setresgid(user.gid, user.gid, user.gid) != 0) return "cannot set the group of " + Describe(user);
  if (::setresuid(user.uid, user.uid, user.uid) != 0) return "cannot become " + Describe(user);

  uid_t ruid = 0, euid = 0, suid = 0;
  gid_t rgid = 0, egid = 0, sgid = 0;
  if (::getresuid(&ruid, &euid, &suid) != 0 || ruid != user.uid || euid != user.uid ||
      suid != user.uid || ::getresgid(&rgid, &egid, &sgid) != 0 || rgid != user.gid ||
      egid != user.gid || sgid != user.gid) {
    return "the ids after the switch to " + Describe(user) + " are not its own";
  }
  // One spare place lets one group too many show up as a longer list; with more than that
  // getgroups fails, which is refused as well.
  std::vector<gid_t> now(groups.size() + 1);
  const int count = ::getgroups(static_cast<int>(now.size()), now.data());
  now.resize(count < 0 ? 0 : static_cast<size_t>(count));
  std::sort(groups.begin(), groups.end());
  std::sort(now.begin(), now.end());
  if (count < 0 || now != groups) return "the groups after the switch to " + Describe(user) + " are not its own";
  // The switch must be for good: no way back to root's ids.
  if (::setuid(0) == 0 || ::seteuid(0) == 0) return "root can be regained after the switch to " + Describe(user);
  // An account whose own group is 0 may set it again, so the test would prove nothing there.
  if (user.gid != 0 && (::setgid(0) == 0 || ::setegid(0) == 0)) {
    return "group root can be regained after the switch to " + Describe(user);
  }
  return {};
}

}  // namespace velk::server
