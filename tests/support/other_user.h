// Another user beside root: a throw-away unprivileged account for the tests
// of shared directories, and a watch on the names that appear in one.
#ifndef TESSEL_TESTS_SUPPORT_OTHER_USER_H
#define TESSEL_TESTS_SUPPORT_OTHER_USER_H

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace testing_support {

// A throw-away unprivileged user, made by useradd and removed with the object.
class OtherUser {
public:
    OtherUser();
    ~OtherUser();
    OtherUser(const OtherUser&) = delete;
    OtherUser& operator=(const OtherUser&) = delete;
    bool available() const { return made_ && uid_ != 0; }
    // In a child: become the user for good.
    bool become() const;
    uid_t uid() const { return uid_; }

private:
    std::string name_;
    bool made_ = false;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
};

// Every name that appears in the directory (created or moved in), in order.
class NameWatcher {
public:
    explicit NameWatcher(const std::string& dir);
    ~NameWatcher();
    NameWatcher(const NameWatcher&) = delete;
    NameWatcher& operator=(const NameWatcher&) = delete;
    bool watching() const { return fd_ >= 0; }
    // The names seen since the last call.
    std::vector<std::string> names();

private:
    int fd_;
};

// A child that acts as `user` while the caller works: `round` runs again and
// again until stop() is called, then `last` once; the flags they return,
// or-ed, are what stop() returns (-1 when the child could not tell).  `ready` runs once as the user
// before the caller goes on; a child that cannot become the user reports
// unavailable().
class UserAtWork {
public:
    UserAtWork(const OtherUser& user, const std::function<bool()>& ready, const std::function<int()>& round,
               const std::function<int()>& last);
    ~UserAtWork();
    UserAtWork(const UserAtWork&) = delete;
    UserAtWork& operator=(const UserAtWork&) = delete;
    bool available() const { return available_; }
    int stop();

private:
    int ready_ = -1, done_ = -1;
    int pid_ = -1;
    bool available_ = false;
};

}  // namespace testing_support

#endif
