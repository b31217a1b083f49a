// The account the server runs as. A server started as root binds its ports
// and reads its TLS key and credentials first, then gives root up for good
// to the account that `user =` names: its groups, its group id and its user
// id, each checked afterwards, and a way back to root checked to be closed.
#pragma once

#include <sys/types.h>

#include <string>

namespace velk::server {

struct ServiceUser {
  std::string name;  // empty: the current account
  uid_t uid = 0;
  gid_t gid = 0;
  bool drop = false;  // root now, and `name` is another account
};

// Resolves `name` (empty: stay the current account). Without root only the
// current account may be named. Empty text on success, else why not.
std::string ResolveServiceUser(const std::string& name, ServiceUser& user);

// Switches the process to `user` when `user.drop` is set. Empty text on
// success; on any failure the process must not go on.
std::string DropPrivileges(const ServiceUser& user);

}  // namespace velk::server
