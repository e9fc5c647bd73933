#include "pin_prompt.h"

#include "files.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace tool {
namespace {

// Longer than any token's PIN; the rest of a longer line is read and dropped.
constexpr size_t kMostPinBytes = 256;

// Every signal whose default action ends the run or stops it, the real-time
// ones included: each restores the terminal first, then meets the
// disposition it had before the prompt.  Only those that cannot be caught
// (SIGKILL, SIGSTOP) and those ignored or continuing by default are left.
bool endsOrStopsTheRun(int signal) {
    switch (signal) {
        case SIGKILL: case SIGSTOP: case SIGCHLD: case SIGCONT: case SIGURG: case SIGWINCH:
            return false;
        default:
            return true;
    }
}

// What a signal handler needs, set only while echo is off; indexed by the
// signal's number.
volatile sig_atomic_t gTerminal = -1;
struct termios gSaved, gQuiet;
struct sigaction gOurs;
struct sigaction gPrevious[NSIG];
bool gCaught[NSIG];

void restoreTerminal() {
    if (gTerminal >= 0) ::tcsetattr(gTerminal, TCSAFLUSH, &gSaved);
}

// The terminal as it was, then the signal as it would have been met without
// the prompt: the run ends, or stops (Ctrl-Z).  A run that goes on (continued
// after a stop, or a handler of the program's that returns) goes on quiet.
void restoreAndResend(int signal) {
    const int saved = errno;
    restoreTerminal();
    ::sigaction(signal, &gPrevious[signal], nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    ::raise(signal);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);  // delivered here, as it would have been
    ::sigprocmask(SIG_BLOCK, &only, nullptr);    // blocked again until the handler returns
    ::sigaction(signal, &gOurs, nullptr);
    if (gTerminal >= 0) ::tcsetattr(gTerminal, TCSAFLUSH, &gQuiet);
    errno = saved;
}

// Catches `signal` for the prompt unless the program ignores it, which then
// stays ignored.  The C library keeps a few numbers for itself and refuses them.
void catchForThePrompt(int signal) {
    gCaught[signal] = false;
    if (!endsOrStopsTheRun(signal) || ::sigaction(signal, nullptr, &gPrevious[signal]) != 0) return;
    if (gPrevious[signal].sa_handler == SIG_IGN) return;
    gCaught[signal] = ::sigaction(signal, &gOurs, nullptr) == 0;
}

void releaseFromThePrompt(int signal) {
    if (gCaught[signal]) ::sigaction(signal, &gPrevious[signal], nullptr);
    gCaught[signal] = false;
}

// Echo off from construction to destruction, whichever way the prompt ends.
class EchoOff {
public:
    explicit EchoOff(int terminal) {
        if (::tcgetattr(terminal, &gSaved) != 0) return;
        gOurs = {};
        gOurs.sa_handler = restoreAndResend;
        // No other signal in between: a second handler would restore and
        // resend over the first, and a background job's SIGTTOU, blocked,
        // lets the handler of SIGTTIN set the terminal back.
        sigfillset(&gOurs.sa_mask);
        gQuiet = gSaved;
        gQuiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
        gTerminal = terminal;
        for (int signal = 1; signal < NSIG; ++signal) catchForThePrompt(signal);
        on_ = ::tcsetattr(terminal, TCSAFLUSH, &gQuiet) == 0;
    }
    ~EchoOff() {
        if (gTerminal < 0) return;
        restoreTerminal();
        gTerminal = -1;
        for (int signal = 1; signal < NSIG; ++signal) releaseFromThePrompt(signal);
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;
    bool on() const { return on_; }

private:
    bool on_ = false;
};

void say(int terminal, const std::string& text) {
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(terminal, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// One line from the terminal, its end not included; false at once at end of file.
bool readLine(int terminal, std::string& line) {
    bool any = false;
    for (;;) {
        char c;
        const ssize_t n = ::read(terminal, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return any;
        any = true;
        if (c == '\n' || c == '\r') return true;
        if (line.size() < kMostPinBytes) line += c;
        c = 0;
    }
}

}  // namespace

std::optional<tessel::pkcs11::Pin> askPinAtTerminal(const std::string& tokenName) {
    if (!::isatty(STDIN_FILENO)) return std::nullopt;
    Fd terminal(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (terminal.get() < 0) return std::nullopt;
    // Room reserved up front: the PIN is never copied while the line grows,
    // and moves into the Pin without a copy left behind.
    std::string line;
    line.reserve(kMostPinBytes + 1);
    bool read = false;
    {
        EchoOff quiet(terminal.get());
        if (!quiet.on()) return std::nullopt;
        say(terminal.get(), "PIN for " + tokenName + ": ");
        read = readLine(terminal.get(), line);
        say(terminal.get(), "\n");
    }
    if (!read || line.empty()) {
        if (!line.empty()) OPENSSL_cleanse(&line[0], line.size());
        return std::nullopt;
    }
    return tessel::pkcs11::Pin(std::move(line));
}

}  // namespace tool
