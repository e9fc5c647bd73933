#include "support/other_user.h"

#include <grp.h>
#include <pwd.h>
#include <sys/inotify.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/files.h"

namespace testing_support {

OtherUser::OtherUser() {
    name_ = "tessel-u-" + std::to_string(::getpid() % 1000000);
    if (::geteuid() != 0 || run("command -v useradd >/dev/null && command -v userdel >/dev/null") != 0) return;
    if (run("useradd --system --no-create-home --shell /usr/sbin/nologin " + name_ + " >/dev/null 2>&1") != 0) return;
    made_ = true;
    if (const passwd* pw = ::getpwnam(name_.c_str())) {
        uid_ = pw->pw_uid;
        gid_ = pw->pw_gid;
    }
}

OtherUser::~OtherUser() {
    if (made_) run("userdel " + name_ + " >/dev/null 2>&1");
}

bool OtherUser::become() const {
    return ::setgroups(0, nullptr) == 0 && ::setgid(gid_) == 0 && ::setuid(uid_) == 0;
}

NameWatcher::NameWatcher(const std::string& dir) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ >= 0) ::inotify_add_watch(fd_, dir.c_str(), IN_CREATE | IN_MOVED_TO);
}

NameWatcher::~NameWatcher() {
    if (fd_ >= 0) ::close(fd_);
}

std::vector<std::string> NameWatcher::names() {
    std::vector<std::string> seen;
    alignas(inotify_event) char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd_, buffer, sizeof buffer)) > 0) {
        for (char* p = buffer; p < buffer + n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(p);
            if (event->len > 0) seen.emplace_back(event->name);
            p += sizeof(inotify_event) + event->len;
        }
    }
    return seen;
}

namespace {

bool stopAsked(int fd) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    timeval tick{0, 100};
    return ::select(fd + 1, &set, nullptr, nullptr, &tick) > 0;
}

}  // namespace

UserAtWork::UserAtWork(const OtherUser& user, const std::function<bool()>& ready,
                       const std::function<int()>& round, const std::function<int()>& last) {
    int readyPipe[2], donePipe[2];
    if (::pipe(readyPipe) != 0) return;
    if (::pipe(donePipe) != 0) {
        ::close(readyPipe[0]);
        ::close(readyPipe[1]);
        return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
        ::close(readyPipe[0]);
        ::close(donePipe[1]);
        int flags = 0;
        if (user.become() && ready()) {
            (void)!::write(readyPipe[1], "r", 1);
            // Until the caller is done: the closed pipe reads as ready.
            for (int i = 0; i < 10000000 && !stopAsked(donePipe[0]); ++i) flags |= round();
            flags |= last();
        } else {
            (void)!::write(readyPipe[1], "f", 1);
        }
        const unsigned char byte = static_cast<unsigned char>(flags);
        (void)!::write(readyPipe[1], &byte, 1);
        ::_exit(0);
    }
    ::close(readyPipe[1]);
    ::close(donePipe[0]);
    ready_ = readyPipe[0];
    done_ = donePipe[1];
    char state = 0;
    available_ = pid_ > 0 && ::read(ready_, &state, 1) == 1 && state == 'r';
}

int UserAtWork::stop() {
    if (done_ < 0) return -1;
    ::close(done_);
    done_ = -1;
    unsigned char flags = 0;
    const int result = ::read(ready_, &flags, 1) == 1 ? flags : -1;
    ::close(ready_);
    ready_ = -1;
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return result;
}

UserAtWork::~UserAtWork() {
    stop();
}

}  // namespace testing_support
